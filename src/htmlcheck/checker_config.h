// Named configurations of the post text checker ("post-body", "post-pseud",
// "preview", "escaper", "mail-post", "post-from-email"), read from the
// built-in checker_configs.yaml. The registry is parsed once, on first use,
// and is immutable afterwards: safe to read from any thread.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"

namespace hx::htmlcheck {

inline constexpr std::string_view kDefaultAnchorTail = "TARGET=\"Wander\"";

struct HTMLCheckerConfig {
  std::string Name;
  int WordWrap = 0;
  bool Rewrap = false;
  bool Angles = false;
  bool Parens = false;
  bool DiscardHTML = false;
  bool DiscardRejected = false;
  bool DiscardComments = false;
  bool DiscardXML = false;
  std::vector<std::string> OutputFilters;
  std::vector<std::string> RawOutputFilters;
  std::vector<std::string> StringRewriters;
  std::vector<std::string> WordRewriters;
  std::vector<std::string> TagRewriters;
  std::vector<std::string> ParenRewriters;
  std::string TagSet;
  std::vector<std::string> DisallowTags;
  std::string AnchorTail{kDefaultAnchorTail};
};

// Parses a configuration file (root key "configs", a list of records).
Result<std::vector<HTMLCheckerConfig>> ParseCheckerConfigs(std::string_view yaml);

// The configuration registered under `name`, or nullptr. The built-in file is
// parsed on first use; if it does not parse, the program stops.
const HTMLCheckerConfig* FindCheckerConfig(std::string_view name);

// Names of every registered configuration, sorted.
std::vector<std::string> CheckerConfigNames();

}  // namespace hx::htmlcheck
