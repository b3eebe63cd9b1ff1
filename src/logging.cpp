/*
 * Writes key=value log lines to a replaceable sink, filtered by a process-wide level. Write checks
 * the level, formats the line with FormatLine (timestamp, level, message, then fields sorted by
 * key) and passes it to the current sink. It copies that sink under g_sink_mu, so SetSink can swap
 * it from another thread. A Fatal call exits after the write. MeasureTime returns a closure that
 * logs the time elapsed since its creation at Debug.
 */
#include "logging.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "util/strings.h"

namespace hx::log {
namespace {

// Enabled lets through levels whose value is at most this one; the default is Debug.
std::atomic<int> g_level{static_cast<int>(Level::Debug)};

class FileSink : public Sink {
 public:
  explicit FileSink(std::FILE* f) : f_(f) {}
  void WriteLine(std::string_view line) override {
    std::fwrite(line.data(), 1, line.size(), f_);
    // Flushed after each line, so a line is out as soon as WriteLine returns.
    std::fflush(f_);
  }

 private:
  std::FILE* f_;
};

std::mutex g_sink_mu;
// Starts as the stdout sink; it is read and replaced only while g_sink_mu is held.
std::shared_ptr<Sink>& CurrentSink() {
  static std::shared_ptr<Sink> s = StdoutSink();
  return s;
}

bool NeedsQuoting(std::string_view v) {
  // An empty value is quoted so it still shows as a value; "x.y/z" stays bare, while "a b" is
  // quoted.
  if (v.empty()) return true;
  for (unsigned char c : v) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
              c == '.' || c == '_' || c == '/' || c == '@' || c == '^' || c == '+';
    if (!ok) return true;
  }
  return false;
}

void AppendValue(std::string& out, std::string_view v) {
  if (!NeedsQuoting(v)) {
    out += v;
    return;
  }
  out += QuoteString(v);
}

}  // namespace

std::optional<Level> ParseLevel(std::string_view name) {
  // Lower-casing first makes the match case-insensitive, so "WARN" also parses.
  std::string n = AsciiLower(name);
  if (n == "panic") return Level::Panic;
  if (n == "fatal") return Level::Fatal;
  if (n == "error") return Level::Error;
  if (n == "warning" || n == "warn") return Level::Warning;
  if (n == "info") return Level::Info;
  if (n == "debug") return Level::Debug;
  if (n == "trace") return Level::Trace;
  return std::nullopt;
}

std::string_view LevelName(Level l) {
  switch (l) {
    case Level::Panic: return "panic";
    case Level::Fatal: return "fatal";
    case Level::Error: return "error";
    case Level::Warning: return "warning";
    case Level::Info: return "info";
    case Level::Debug: return "debug";
    case Level::Trace: return "trace";
  }
  return "unknown";
}

Level GetLevel() { return static_cast<Level>(g_level.load(std::memory_order_relaxed)); }
void SetLevel(Level l) { g_level.store(static_cast<int>(l), std::memory_order_relaxed); }
bool Enabled(Level l) { return static_cast<int>(l) <= g_level.load(std::memory_order_relaxed); }

std::shared_ptr<Sink> StdoutSink() {
  static auto s = std::make_shared<FileSink>(stdout);
  return s;
}
std::shared_ptr<Sink> StderrSink() {
  static auto s = std::make_shared<FileSink>(stderr);
  return s;
}

std::shared_ptr<Sink> SetSink(std::shared_ptr<Sink> sink) {
  std::lock_guard lk(g_sink_mu);
  auto old = CurrentSink();
  // A null sink brings back stdout, so there is always a sink; the old one is returned so the
  // caller can put it back.
  CurrentSink() = sink ? std::move(sink) : StdoutSink();
  return old;
}

std::string FormatLine(Level level, std::string_view msg, const Fields& fields,
                       std::optional<std::int64_t> unix_time) {
  std::time_t t = unix_time ? static_cast<std::time_t>(*unix_time)
                            : std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  std::tm tm{};
  // unix_time, when given, pins the timestamp; it is shown in local time.
  localtime_r(&t, &tm);
  char ts[32];
  std::strftime(ts, sizeof ts, "%Y-%m-%d %H:%M:%S", &tm);
  std::string out;
  out.reserve(64 + msg.size());
  out += "time=\"";
  out += ts;
  out += "\" level=";
  out += LevelName(level);
  out += " msg=";
  AppendValue(out, msg);
  std::vector<const Field*> sorted;
  sorted.reserve(fields.size());
  for (const auto& f : fields) sorted.push_back(&f);
  // stable_sort keeps fields with the same key in order: {b=1, a=2, b=3} prints a=2 b=1 b=3.
  std::stable_sort(sorted.begin(), sorted.end(), [](const Field* a, const Field* b) { return a->key < b->key; });
  for (const Field* f : sorted) {
    out += ' ';
    out += f->key;
    out += '=';
    AppendValue(out, f->value);
  }
  out += '\n';
  return out;
}

void Write(Level level, std::string_view msg, Fields fields) {
  // Levels at or below Fatal are written whatever the current level is.
  if (Enabled(level) || level <= Level::Fatal) {
    std::string line = FormatLine(level, msg, fields);
    std::shared_ptr<Sink> sink;
    {
      std::lock_guard lk(g_sink_mu);
      sink = CurrentSink();
    }
    // Written outside the lock so a slow sink does not hold up SetSink; the copied shared_ptr
    // keeps this sink alive even if it is replaced in the meantime.
    sink->WriteLine(line);
  }
  if (level == Level::Fatal) std::exit(1);
}

std::function<void()> MeasureTime(std::string name) {
  // Steady clock, so changes to the wall clock do not skew the result; timing starts when
  // MeasureTime is called.
  auto start = std::chrono::steady_clock::now();
  return [name = std::move(name), start] {
    auto el = std::chrono::steady_clock::now() - start;
    // The level is checked when the closure runs, not when it was created.
    if (Enabled(Level::Debug))
      Write(Level::Debug, fmt::format("-- Time for function \"{}\" is {}", name, FormatDuration(el)));
  };
}

}  // namespace hx::log
