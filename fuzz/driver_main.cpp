// A small stand-in for libFuzzer's driver, for compilers without it: runs
// LLVMFuzzerTestOneInput on the seeds given (files, or folders read
// recursively), then on random mutations of them (byte flips, insertions of
// tokens of the formats the targets read, cuts and splices) until the time
// or the number of runs is up. Build with sanitizers so that a fault stops
// the run; the input that caused it is written to the file crash-input.
//
//   TARGET [-max_total_time=SECONDS] [-runs=N] [-seed=N] SEED...
// Other libFuzzer flags (-max_len=...) are accepted and ignored. -runs=0
// only replays the seeds.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/common_interface_defs.h>
#endif

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

const std::string* g_current = nullptr;

// Also called from signal handlers: plain system calls only.
void SaveCurrent() {
  if (g_current == nullptr) return;
  int fd = ::open("crash-input", O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) return;
  const char* p = g_current->data();
  std::size_t left = g_current->size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n <= 0) break;
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  ::close(fd);
  static const char kMsg[] = "input written to crash-input\n";
  (void)!::write(2, kMsg, sizeof kMsg - 1);
}

void OnFatalSignal(int sig) {
  SaveCurrent();
  std::signal(sig, SIG_DFL);
  std::raise(sig);
}

// Pieces of the formats the targets read: HTTP requests, templates, HTML.
const char* const kTokens[] = {
    "\r\n", "\r\n\r\n", "--", "%", "%2", "%zz", "=", "&", ";", ":", "/", "*", "?", "\"", "'",
    "\\", "[", "]", ",", "::", "::ffff:", "127.0.0.1", "10.0.0.1", "fe80::1%eth0",
    "Content-Disposition: form-data; name=\"a\"", "; filename=\"f\"", "Content-Type: x",
    "/comm/", "/conf/", "/passrecovery/", "confirm=", "hxm_csrf=",
    "{{", "}}", "{%", "%}", "{#", "#}", "|", ".", "~", "**", " if ", " else ", " for ", " in ",
    " endfor ", " endif ", " block ", " endblock ", " macro ", " set ", " include ", " extends ",
    " import ", "super()", "loop.index", " not ", " is ", " defined ", "9e999",
    "<", ">", "</", "/>", "<!--", "-->", "<a href=", "<img src=", " onerror=", " style=",
    "javascript:", "&#106;", "&#x6a;", "&colon;", "&Tab;", "&amp;", "(", ")", "\\(", "\\<",
    "<b>", "</b>", "<nobr>", "<wbr>", "<li>", "<font color=", "x-userlink:", ":)", "\t", "\n",
    " ", "\0", "\xff", "\xC3\xA9"};

std::string Mutate(std::string s, std::mt19937_64& rng, const std::vector<std::string>& pool) {
  int steps = 1 + static_cast<int>(rng() % 4);
  for (int i = 0; i < steps; ++i) {
    size_t pos = s.empty() ? 0 : rng() % (s.size() + 1);
    switch (rng() % 6) {
      case 0:
        if (!s.empty()) s[pos % s.size()] = static_cast<char>(rng());
        break;
      case 1: {
        const char* t = kTokens[rng() % std::size(kTokens)];
        s.insert(pos, t, *t == '\0' ? 1 : std::char_traits<char>::length(t));
        break;
      }
      case 2:
        if (!s.empty()) s.erase(pos % s.size(), 1 + rng() % 8);
        break;
      case 3: {
        const std::string& other = pool[rng() % pool.size()];
        if (!other.empty()) s.insert(pos, other.substr(rng() % other.size(), 1 + rng() % 32));
        break;
      }
      case 4:
        if (!s.empty()) s.insert(pos, std::string(1 + rng() % 64, s[pos % s.size()]));
        break;
      default: s.insert(pos, 1, static_cast<char>(rng() % 128)); break;
    }
    if (s.size() > 8192) s.resize(8192);
  }
  return s;
}

std::string Read(const std::filesystem::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

void Run(const std::string& in) {
  g_current = &in;
  LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(in.data()), in.size());
  g_current = nullptr;
}

}  // namespace

int main(int argc, char** argv) {
  long seconds = 30;
  long runs_limit = -1;
  unsigned long long seed = std::random_device{}();
  std::vector<std::string> pool;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a.rfind("-max_total_time=", 0) == 0) {
      seconds = std::atol(a.c_str() + 16);
    } else if (a.rfind("-runs=", 0) == 0) {
      runs_limit = std::atol(a.c_str() + 6);
    } else if (a.rfind("-seed=", 0) == 0) {
      seed = std::strtoull(a.c_str() + 6, nullptr, 10);
    } else if (a.rfind("-", 0) == 0) {
      continue;  // a libFuzzer flag this driver has no use for
    } else if (std::filesystem::is_directory(a)) {
      for (const auto& e : std::filesystem::recursive_directory_iterator(a)) {
        if (e.is_regular_file()) pool.push_back(Read(e.path()));
      }
    } else {
      pool.push_back(Read(a));
    }
  }
#if defined(__SANITIZE_ADDRESS__)
  __sanitizer_set_death_callback(SaveCurrent);
#endif
  std::signal(SIGABRT, OnFatalSignal);
  std::signal(SIGSEGV, OnFatalSignal);
  std::signal(SIGFPE, OnFatalSignal);
  std::size_t seeds = pool.size();
  for (const auto& s : pool) Run(s);
  if (pool.empty()) pool.push_back("");
  std::mt19937_64 rng{seed};
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  long runs = 0;
  while (std::chrono::steady_clock::now() < until && (runs_limit < 0 || runs < runs_limit)) {
    for (int k = 0; k < 64 && (runs_limit < 0 || runs < runs_limit); ++k, ++runs) {
      std::string in = Mutate(pool[rng() % pool.size()], rng, pool);
      Run(in);
      if (rng() % 64 == 0 && pool.size() < 4096) pool.push_back(std::move(in));
    }
  }
  std::printf("%zu seeds and %ld mutated inputs ran (seed %llu), no fault\n", seeds, runs, seed);
  return 0;
}
