/*
 * Small helpers for tests: a temporary directory removed on destruction, whole-file reading,
 * polling with backoff, environment lookup, and locating the running test binary and programs
 * built beside it. RunProgram ties them together: it writes the input into a Sandbox, spawns the
 * program with descriptors 0, 1 and 2 opened on files there, waits for it to finish, and reads the
 * output files back before the Sandbox is removed.
 */
#include "testing/support.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

namespace hx::testing {

Sandbox::Sandbox() {
  std::random_device rd;
  // create_directory returns false for an existing path, so up to 100 random names are tried
  // before aborting.
  for (int i = 0; i < 100; ++i) {
    auto p = std::filesystem::temp_directory_path() /
             ("hxtest-" + std::to_string(getpid()) + "-" + std::to_string(rd()));
    std::error_code ec;
    if (std::filesystem::create_directory(p, ec)) {
      path_ = p;
      return;
    }
  }
  std::abort();
}

Sandbox::~Sandbox() {
  std::error_code ec;
  // Errors go into `ec` and are ignored, so destruction never throws.
  std::filesystem::remove_all(path_, ec);
}

std::filesystem::path Sandbox::Write(const std::string& name, const std::string& content) const {
  auto p = path_ / name;
  // Lets `name` hold subdirectories, e.g. "conf/a.txt"; this overload throws on failure.
  std::filesystem::create_directories(p.parent_path());
  std::ofstream f(p, std::ios::binary);
  f << content;
  return p;
}

std::string ReadFile(const std::filesystem::path& p) {
  // A file that cannot be opened gives an empty string.
  std::ifstream f(p, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

bool WaitFor(const std::function<bool()>& pred, std::chrono::milliseconds timeout) {
  auto until = std::chrono::steady_clock::now() + timeout;
  auto step = std::chrono::milliseconds(1);
  while (true) {
    if (pred()) return true;
    // The predicate gets one last check at the deadline.
    if (std::chrono::steady_clock::now() >= until) return pred();
    std::this_thread::sleep_for(step);
    // Sleeps grow 1, 2, 4 ... 64 ms and then stay at 64 ms.
    if (step < std::chrono::milliseconds(50)) step *= 2;
  }
}

std::string Getenv(const char* name, const std::string& fallback) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : fallback;
}

std::string BinaryName() {
  char buf[4096];
  // readlink does not add a terminating NUL, so the returned length bounds the string.
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return "hexmoor_test";
  return std::filesystem::path(std::string(buf, static_cast<size_t>(n))).filename().string();
}

std::filesystem::path BuiltProgram(const std::string& name) {
  char buf[4096];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  // When the link cannot be read the bare name is returned.
  if (n <= 0) return name;
  return std::filesystem::path(std::string(buf, static_cast<size_t>(n))).parent_path() / name;
}

ProgramRun RunProgram(const std::filesystem::path& program, const std::vector<std::string>& args,
                      std::string_view input) {
  Sandbox sb;
  auto in_path = sb.Write("stdin", std::string(input));
  auto out_path = sb / "stdout";
  auto err_path = sb / "stderr";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, in_path.c_str(), O_RDONLY, 0);
  // Output files are created with mode 0600 and truncated in the child.
  posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  std::vector<std::string> argv_store;
  argv_store.push_back(program.string());
  argv_store.insert(argv_store.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // posix_spawn needs mutable char pointers; argv_store keeps those strings alive until the spawn.
  for (auto& a : argv_store) argv.push_back(a.data());
  argv.push_back(nullptr);
  ProgramRun run;
  pid_t pid = 0;
  // The child inherits this process's environment.
  int rc = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawn returns the error number itself rather than setting errno.
  if (rc != 0) {
    run.err = "cannot start " + program.string() + ": " + std::strerror(rc);
    return run;
  }
  int status = 0;
  // waitpid is retried when a signal interrupts it.
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // exit_code is set only on a normal exit, signal only when a signal ended the child.
  if (WIFEXITED(status)) run.exit_code = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) run.signal = WTERMSIG(status);
  run.out = ReadFile(out_path);
  run.err = ReadFile(err_path);
  return run;
}

}  // namespace hx::testing
