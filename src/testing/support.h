// Test fixtures shared by every test binary: a sandbox directory removed at
// the end, the private services started by scripts/test.sh, and waiting for
// a condition instead of sleeping.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace hx::testing {

// A fresh directory under the system temp folder, removed with everything in
// it when the object goes away.
class Sandbox {
 public:
  Sandbox();
  ~Sandbox();
  Sandbox(const Sandbox&) = delete;
  Sandbox& operator=(const Sandbox&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }
  // Writes `content` to `name` (creating folders) and returns the full path.
  std::filesystem::path Write(const std::string& name, const std::string& content) const;

 private:
  std::filesystem::path path_;
};

std::string ReadFile(const std::filesystem::path& p);

// Polls `pred` until it holds or `timeout` passes; returns its last value.
bool WaitFor(const std::function<bool()>& pred,
             std::chrono::milliseconds timeout = std::chrono::seconds(10));

// Settings of the private services (from scripts/test.sh). `Getenv` returns
// `fallback` when the variable is unset.
std::string Getenv(const char* name, const std::string& fallback = "");

// The name of the running test binary ("test_util"), for per-binary names.
std::string BinaryName();

// A program of the same build (tools/<name>.cpp, the server): the build puts
// it beside the test binaries.
std::filesystem::path BuiltProgram(const std::string& name);

// What a program run by RunProgram did: its exit status (-1 when it did not
// exit normally, e.g. killed by a signal) and its two output streams.
struct ProgramRun {
  int exit_code = -1;
  int signal = 0;  // the signal that ended it, or 0
  std::string out;
  std::string err;
};

// Runs `program` with `args`, `input` on its standard input, and waits for
// it. The streams go through files in a sandbox, so nothing can block.
ProgramRun RunProgram(const std::filesystem::path& program, const std::vector<std::string>& args,
                      std::string_view input = {});

}  // namespace hx::testing
