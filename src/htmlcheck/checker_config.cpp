/*
 * Reads checker configurations from YAML into HTMLCheckerConfig records and serves them from a
 * registry built once from the built-in file. ParseCheckerConfigs turns each record of the
 * "configs" list into a record, and a missing key takes its default. Registry parses the built-in
 * text on first use and stops the program if that text is absent or fails to parse.
 * FindCheckerConfig and CheckerConfigNames only read the finished map.
 */
#include "htmlcheck/checker_config.h"

#include <yaml-cpp/yaml.h>

#include "logging.h"
#include "platform/builtin.h"

namespace hx::htmlcheck {
namespace {

constexpr std::string_view kBuiltinPath = "htmlcheck/checker_configs.yaml";

// A missing node gives an empty list. Each item of a present node is converted to a string, and an
// item that is not a scalar throws.
std::vector<std::string> StringList(const YAML::Node& node) {
  std::vector<std::string> out;
  if (!node) return out;
  for (const auto& item : node) out.push_back(item.as<std::string>());
  return out;
}

// A missing key gives the fallback. A value of the wrong type throws, and ParseCheckerConfigs
// turns that into an error.
template <class T>
T Get(const YAML::Node& rec, const char* key, T fallback) {
  const YAML::Node n = rec[key];
  return n ? n.as<T>() : fallback;
}

const std::map<std::string, HTMLCheckerConfig, std::less<>>& Registry() {
  // A function-local static, so only the first call runs the parse and later calls, from any
  // thread, reuse the map. When two records share a name, the later one replaces the earlier.
  static const auto registry = [] {
    std::map<std::string, HTMLCheckerConfig, std::less<>> m;
    auto data = builtin::Find(kBuiltinPath);
    if (!data) log::Fatal("built-in file {} is missing", kBuiltinPath);
    auto parsed = ParseCheckerConfigs(*data);
    if (!parsed) log::Fatal("failed to parse {}: {}", kBuiltinPath, parsed.error());
    for (auto& c : *parsed) {
      // The key is copied out first because moving both the key and the record out of c could
      // leave the stored record's Name empty.
      std::string name = c.Name;
      m.insert_or_assign(std::move(name), std::move(c));
    }
    return m;
  }();
  return registry;
}

}  // namespace

Result<std::vector<HTMLCheckerConfig>> ParseCheckerConfigs(std::string_view yaml) {
  try {
    YAML::Node root = YAML::Load(std::string(yaml));
    std::vector<HTMLCheckerConfig> out;
    const YAML::Node configs = root["configs"];
    // A missing or non-list "configs" fails the whole parse. One bad record also fails it, and no
    // partial list is returned.
    if (!configs || !configs.IsSequence()) return Fail("the key \"configs\" must hold a list");
    for (const auto& rec : configs) {
      HTMLCheckerConfig c;
      c.Name = Get<std::string>(rec, "name", "");
      if (c.Name.empty()) return Fail("a configuration has no name");
      c.WordWrap = Get<int>(rec, "wordWrap", 0);
      c.Rewrap = Get<bool>(rec, "rewrap", false);
      c.Angles = Get<bool>(rec, "angles", false);
      c.Parens = Get<bool>(rec, "parens", false);
      c.DiscardHTML = Get<bool>(rec, "discardHTML", false);
      c.DiscardRejected = Get<bool>(rec, "discardRejected", false);
      c.DiscardComments = Get<bool>(rec, "discardComments", false);
      c.DiscardXML = Get<bool>(rec, "discardXML", false);
      c.OutputFilters = StringList(rec["outputFilters"]);
      c.RawOutputFilters = StringList(rec["rawOutputFilters"]);
      c.StringRewriters = StringList(rec["stringRewriters"]);
      c.WordRewriters = StringList(rec["wordRewriters"]);
      c.TagRewriters = StringList(rec["tagRewriters"]);
      c.ParenRewriters = StringList(rec["parenRewriters"]);
      c.TagSet = Get<std::string>(rec, "tagSet", "");
      c.DisallowTags = StringList(rec["disallowTags"]);
      c.AnchorTail = Get<std::string>(rec, "anchorTail", "");
      // An explicit empty anchorTail is treated the same as a missing one, so the default always
      // fills it.
      if (c.AnchorTail.empty()) c.AnchorTail = kDefaultAnchorTail;
      out.push_back(std::move(c));
    }
    return out;
  } catch (const YAML::Exception& e) {
    return Fail("{}", e.what());
  }
}

const HTMLCheckerConfig* FindCheckerConfig(std::string_view name) {
  const auto& r = Registry();
  auto it = r.find(name);
  return it == r.end() ? nullptr : &it->second;
}

std::vector<std::string> CheckerConfigNames() {
  std::vector<std::string> out;
  // Registry is an ordered map, so the names come out sorted.
  for (const auto& [name, c] : Registry()) out.push_back(name);
  return out;
}

}  // namespace hx::htmlcheck
