// hexmoor-htmlcheck: runs standard input through a named configuration of
// the post text checker and prints the output, then the counters.
//
//   hexmoor-htmlcheck [--dict FILE] [--text-only] CONFIG
//
// --dict names an extra word list for the spelling check; --text-only prints
// the output alone (no counters). Exit status 2 for a usage error or an
// unknown configuration.
#include <algorithm>
#include <cstdio>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "htmlcheck/checker.h"
#include "htmlcheck/checker_config.h"
#include "htmlcheck/dictionary.h"
#include "logging.h"

namespace {

int Usage() {
  std::string names;
  for (const auto& n : hx::htmlcheck::CheckerConfigNames()) names += " " + n;
  fmt::print(stderr, "usage: hexmoor-htmlcheck [--dict FILE] [--text-only] CONFIG\nconfigurations:{}\n",
             names);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string dict;
  std::string config;
  bool text_only = false;
  std::vector<std::string> args(argv + 1, argv + argc);
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--dict" && i + 1 < args.size()) {
      dict = args[++i];
    } else if (args[i] == "--text-only") {
      text_only = true;
    } else if (args[i].starts_with("-") || !config.empty()) {
      return Usage();
    } else {
      config = args[i];
    }
  }
  if (config.empty()) return Usage();

  hx::log::SetSink(hx::log::StderrSink());  // standard output carries the result
  hx::log::SetLevel(hx::log::Level::Warning);
  auto composite = hx::htmlcheck::SetupDicts(dict);
  auto checker = hx::HxNewHTMLChecker(hx::Context::Background(), config);
  if (!checker) {
    fmt::print(stderr, "hexmoor-htmlcheck: {}\n", checker.error());
    return 2;
  }
  std::string input((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
  hx::HTMLChecker& c = **checker;
  if (auto r = c.Append(input); !r) {
    fmt::print(stderr, "hexmoor-htmlcheck: {}\n", r.error());
    return 1;
  }
  if (auto r = c.Finish(); !r) {
    fmt::print(stderr, "hexmoor-htmlcheck: {}\n", r.error());
    return 1;
  }
  std::string out = *c.Value();
  std::fwrite(out.data(), 1, out.size(), stdout);
  if (text_only) return 0;
  fmt::print("\n-- lines: {}\n-- length: {}\n", *c.Lines(), *c.Length());
  const auto* cfg = hx::htmlcheck::FindCheckerConfig(config);
  std::vector<std::string> names;
  for (const auto* list : {&cfg->StringRewriters, &cfg->WordRewriters, &cfg->TagRewriters,
                           &cfg->ParenRewriters}) {
    for (const auto& n : *list) {
      if (std::find(names.begin(), names.end(), n) == names.end()) names.push_back(n);
    }
  }
  for (const auto& n : names) fmt::print("-- counter {}: {}\n", n, *c.Counter(n));
  // The lists come back by value inside a Result: keep them alive for the
  // loops (a range-for over *c.ExternalRefs() would walk a destroyed vector).
  const auto external = c.ExternalRefs();
  const auto internal = c.InternalRefs();
  for (const auto& r : *external) fmt::print("-- external: {}\n", r);
  for (const auto& r : *internal) fmt::print("-- internal: {}\n", r);
  return 0;
}
