// A small stand-in for libFuzzer's driver, for compilers without it: runs
// LLVMFuzzerTestOneInput on the seed files given, then on random mutations
// of them (byte flips, insertions of interesting tokens, cuts and splices)
// until the time is up. Build with sanitizers so a fault stops the run; the
// input that caused it is written to the file crash-input.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <sanitizer/common_interface_defs.h>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

const std::string* g_current = nullptr;

void SaveCurrent() {
  if (!g_current) return;
  std::ofstream f("crash-input", std::ios::binary | std::ios::trunc);
  f << *g_current;
  std::fprintf(stderr, "input written to crash-input\n");
}

const char* const kTokens[] = {"\r\n", "\r\n\r\n", "--", "%", "%2", "%zz", "=", "&", ";", ":", "/", "*", "?", "\"",
                               "\\", "[", "]", ",", "::", "::ffff:", "127.0.0.1", "10.0.0.1", "fe80::1%eth0",
                               "Content-Disposition: form-data; name=\"a\"", "; filename=\"f\"", "Content-Type: x",
                               "/comm/", "/conf/", "/passrecovery/", "confirm=", "hxm_csrf=", "\0", "\xff"};

std::string Mutate(std::string s, std::mt19937_64& rng, const std::vector<std::string>& pool) {
  int steps = 1 + static_cast<int>(rng() % 4);
  for (int i = 0; i < steps; ++i) {
    size_t pos = s.empty() ? 0 : rng() % (s.size() + 1);
    switch (rng() % 6) {
      case 0:
        if (!s.empty()) s[pos % s.size()] = static_cast<char>(rng());
        break;
      case 1: s.insert(pos, kTokens[rng() % (sizeof kTokens / sizeof *kTokens)]); break;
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

}  // namespace

int main(int argc, char** argv) {
  int seconds = 30;
  std::vector<std::string> pool;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a.rfind("-max_total_time=", 0) == 0) {
      seconds = std::atoi(a.c_str() + 16);
      continue;
    }
    std::ifstream f(a, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    pool.push_back(ss.str());
  }
  if (pool.empty()) pool.push_back("");
  __sanitizer_set_death_callback(SaveCurrent);
  for (const auto& s : pool) LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(s.data()), s.size());
  std::mt19937_64 rng{std::random_device{}()};
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  long runs = 0;
  while (std::chrono::steady_clock::now() < until) {
    for (int k = 0; k < 256; ++k, ++runs) {
      std::string in = Mutate(pool[rng() % pool.size()], rng, pool);
      g_current = &in;
      LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(in.data()), in.size());
      if (rng() % 64 == 0 && pool.size() < 4096) pool.push_back(std::move(in));
    }
  }
  std::printf("%ld runs, no fault\n", runs);
  return 0;
}
