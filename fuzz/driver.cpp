// A small stand-alone driver for libFuzzer-style targets when libFuzzer is
// not available (g++ builds): runs each file given on the command line, or,
// with --mutate N DIR..., N random mutations of the files in the seed
// directories (byte flips, insertions of template syntax, splices).
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace {

// Reads the whole file as raw bytes. A file that cannot be opened yields an empty string, which is
// still run as an input.
std::string Read(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Hands over the string's own buffer and its size(), so embedded zero bytes reach the target.
void Run(const std::string& s) {
  LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  // The mutate mode needs at least the run count; the seed directories are optional. A lone
  // "--mutate" falls through to the file mode below and is read as a file name.
  if (args.size() >= 2 && args[0] == "--mutate") {
    // std::stol throws on text that is not a number, which ends the program.
    long runs = std::stol(args[1]);
    std::vector<std::string> seeds;
    for (size_t i = 2; i < args.size(); ++i) {
      // The iterator throws if a path does not exist or is not a readable directory.
      for (const auto& e : std::filesystem::recursive_directory_iterator(args[i])) {
        if (e.is_regular_file()) seeds.push_back(Read(e.path()));
      }
    }
    // With no seed files, every mutation starts from this one small template.
    if (seeds.empty()) seeds.push_back("{{ x }}");
    static const char* kTokens[] = {"{{", "}}", "{%", "%}", "{#", "#}", "-", "(", ")", "[", "]",
                                    "{", "}", "'", "\"", "|", ".", ",", ":", "~", "*", "**",
                                    " if ", " else ", " for ", " in ", " endfor ", " endif ",
                                    " block ", " endblock ", " macro ", " set ", " include ",
                                    " extends ", " import ", "super()", "loop.index", "\\",
                                    " not ", " is ", " defined ", "\n", "\xff", "0", "9e999"};
    // The fixed seed makes every run with the same seeds and count produce the same inputs.
    std::mt19937_64 rng(42);
    for (long r = 0; r < runs; ++r) {
      std::string s = seeds[rng() % seeds.size()];
      int edits = 1 + static_cast<int>(rng() % 8);
      for (int e = 0; e < edits; ++e) {
        // pos runs from 0 to size() inclusive, so an insertion may append; overwriting and erasing
        // need pos < size().
        size_t pos = s.empty() ? 0 : rng() % (s.size() + 1);
        switch (rng() % 4) {
          case 0:
            if (!s.empty() && pos < s.size()) s[pos] = static_cast<char>(rng());
            break;
          case 1: s.insert(pos, kTokens[rng() % std::size(kTokens)]); break;
          case 2:
            // erase clamps the count at the end of the string, so a cut near the end removes fewer
            // than 1 to 8 bytes.
            if (!s.empty() && pos < s.size()) s.erase(pos, 1 + rng() % 8);
            break;
          default: {
            const std::string& o = seeds[rng() % seeds.size()];
            // from is below o.size(), so substr never throws. A length of 0 from rng() % 64 makes
            // the splice a no-op.
            size_t from = o.empty() ? 0 : rng() % o.size();
            s.insert(pos, o.substr(from, rng() % 64));
          }
        }
      }
      Run(s);
    }
    std::cout << runs << " mutated inputs ran\n";
    return 0;
  }
  // Without --mutate, every argument is read as a file, flags included.
  for (const std::string& a : args) Run(Read(a));
  std::cout << args.size() << " inputs ran\n";
  return 0;
}
