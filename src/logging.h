// The process-wide leveled logger. Lines are key=value text:
//   time="2026-03-01 14:05:09" level=info msg="..." key=value ...
// Any thread may log; writes to the output are serialised. Logging at fatal
// level ends the process after the line is written; logging at panic level
// writes the line and throws hx::log::PanicError.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "util/error.h"

namespace hx::log {

enum class Level : int { Panic = 0, Fatal = 1, Error = 2, Warning = 3, Info = 4, Debug = 5, Trace = 6 };

struct Field {
  std::string key;
  std::string value;
};
using Fields = std::vector<Field>;

struct PanicError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Level names as used in configuration and in lines ("warn" is accepted too).
std::optional<Level> ParseLevel(std::string_view name);
std::string_view LevelName(Level l);

Level GetLevel();
void SetLevel(Level l);
bool Enabled(Level l);

// Where formatted lines go. The default sink writes to standard output.
class Sink {
 public:
  virtual ~Sink() = default;
  virtual void WriteLine(std::string_view line) = 0;
};
// Replaces the output; nullptr restores standard output. The previous sink
// is returned so it can be restored.
std::shared_ptr<Sink> SetSink(std::shared_ptr<Sink> sink);
std::shared_ptr<Sink> StdoutSink();
std::shared_ptr<Sink> StderrSink();

// Formats one line (exposed for tests and the HTTP layer's bridge).
std::string FormatLine(Level level, std::string_view msg, const Fields& fields,
                       std::optional<std::int64_t> unix_time = std::nullopt);

void Write(Level level, std::string_view msg, Fields fields = {});

template <class... A>
void Logf(Level level, fmt::format_string<A...> f, A&&... args) {
  if (!Enabled(level) && level > Level::Fatal) return;
  Write(level, fmt::format(f, std::forward<A>(args)...));
}

template <class... A> void Trace(fmt::format_string<A...> f, A&&... a) { Logf(Level::Trace, f, std::forward<A>(a)...); }
template <class... A> void Debug(fmt::format_string<A...> f, A&&... a) { Logf(Level::Debug, f, std::forward<A>(a)...); }
template <class... A> void Info(fmt::format_string<A...> f, A&&... a) { Logf(Level::Info, f, std::forward<A>(a)...); }
template <class... A> void Warn(fmt::format_string<A...> f, A&&... a) { Logf(Level::Warning, f, std::forward<A>(a)...); }
template <class... A> void Err(fmt::format_string<A...> f, A&&... a) { Logf(Level::Error, f, std::forward<A>(a)...); }
template <class... A> [[noreturn]] void Fatal(fmt::format_string<A...> f, A&&... a) {
  Write(Level::Fatal, fmt::format(f, std::forward<A>(a)...));
  std::abort();  // not reached: Write exits at fatal level
}
template <class... A> [[noreturn]] void Panic(fmt::format_string<A...> f, A&&... a) {
  std::string m = fmt::format(f, std::forward<A>(a)...);
  Write(Level::Panic, m);
  throw PanicError(m);
}

// Set-up and closing of the configured output (log file with rotation).
// Returns the closing function.
std::function<void()> SetupLogging();

// Runs a function and logs its duration at debug level when the returned
// callable is invoked: auto done = MeasureTime("render"); ...; done();
std::function<void()> MeasureTime(std::string name);

}  // namespace hx::log
