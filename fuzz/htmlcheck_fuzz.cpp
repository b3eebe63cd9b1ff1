// Fuzz target for the post text checker: every input goes through each
// configuration; nothing may crash or hang, and the output of each
// configuration that makes display HTML is parsed the way a browser parses
// it (gumbo, an HTML5 parser) and must hold no element outside the
// configuration's tag set, no event handler or style attribute and no
// address that can run script. Any of those aborts with the input and the
// output on standard error.
// Built with -DHEXMOOR_FUZZ=ON (see cmake/gen_fuzz.cmake); run with
// scripts/fuzz.sh. libFuzzer-style entry point, driven by fuzz/driver_main.cpp
// under g++.
#include <gumbo.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "htmlcheck/checker.h"
#include "htmlcheck/checker_config.h"
#include "htmlcheck/dictionary.h"
#include "htmlcheck/rewriter.h"
#include "htmlcheck/tags.h"
#include "logging.h"
#include "util/strings.h"

namespace {

namespace hc = hx::htmlcheck;

// Stand-ins for the link and emoticon rewriters, so that groups, tag insides
// and token passes are exercised: a user link for short lower-case names (its
// markup is the checker's to trust, as the real one's is), and a smile that
// asks for another pass with markup that must go through the tag rules.
class UserLink final : public hc::Rewriter {
 public:
  std::string Name() const override { return "userlink"; }
  std::optional<hc::MarkupData> Rewrite(const hc::CheckerContext&, std::string_view text,
                                        hc::RewriterServices&) const override {
    if (text.empty() || text.size() > 20) return std::nullopt;
    for (char c : text) {
      if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) return std::nullopt;
    }
    std::string t(text);
    return hc::MarkupData{"<a href=\"x-userlink:" + t + "\">", t, "</a>", false};
  }
};

class Smile final : public hc::Rewriter {
 public:
  std::string Name() const override { return "emoticon"; }
  std::optional<hc::MarkupData> Rewrite(const hc::CheckerContext&, std::string_view text,
                                        hc::RewriterServices&) const override {
    std::size_t p = text.find(":)");
    if (p == std::string_view::npos) return std::nullopt;
    std::string t(text);
    t.replace(p, 2, "<b>smile</b>");
    return hc::MarkupData{"", t, "", true};
  }
};

struct Display {
  const char* config;
  bool html;  // the output is HTML (false: text for mail)
};
constexpr Display kConfigs[] = {{"post-body", true},  {"post-pseud", true}, {"preview", true},
                                {"escaper", true},    {"post-from-email", true},
                                {"mail-post", false}};

[[noreturn]] void Fault(const char* config, std::string_view input, std::string_view output,
                        const std::string& what) {
  std::fprintf(stderr, "htmlcheck_fuzz: %s: %s\n-- input:\n%.*s\n-- output:\n%.*s\n", config,
               what.c_str(), static_cast<int>(input.size()), input.data(),
               static_cast<int>(output.size()), output.data());
  std::abort();
}

// The address as a browser reads it: tabs and line breaks anywhere are
// dropped, blanks and controls at either end trimmed (the parser has already
// decoded character references).
std::string BrowserUrl(std::string_view v) {
  std::string s;
  for (char c : v) {
    if (c != '\t' && c != '\n' && c != '\r') s += c;
  }
  std::size_t b = 0;
  while (b < s.size() && static_cast<unsigned char>(s[b]) <= 0x20) ++b;
  std::size_t e = s.size();
  while (e > b && static_cast<unsigned char>(s[e - 1]) <= 0x20) --e;
  return s.substr(b, e - b);
}

bool ScriptCapable(std::string_view value) {
  std::string u = hx::AsciiLower(BrowserUrl(value));
  std::size_t colon = u.find(':');
  if (colon == std::string::npos) return false;
  std::string scheme = u.substr(0, colon);
  while (!scheme.empty() && static_cast<unsigned char>(scheme.back()) <= 0x20) scheme.pop_back();
  return scheme == "javascript" || scheme == "vbscript" || scheme == "data" ||
         scheme == "livescript";
}

// The lower-case names of the tags of the configuration's tag set.
bool InTagSet(const hc::TagSet& set, std::string_view lower_name) {
  const auto& reg = hc::TagRegistry::Global();
  const hc::Tag* tag = reg.Find(hx::AsciiUpper(lower_name));
  return tag != nullptr && hc::TagSetHas(set, reg.SetIdOf(*tag));
}

std::string ElementName(const GumboElement& e) {
  if (e.tag != GUMBO_TAG_UNKNOWN) return gumbo_normalized_tagname(e.tag);
  GumboStringPiece piece = e.original_tag;
  gumbo_tag_from_original_text(&piece);
  return hx::AsciiLower(std::string_view(piece.data, piece.length));
}

void CheckNode(const GumboNode* node, const Display& d, const hc::TagSet& set, bool root,
               std::string_view input, std::string_view output) {
  if (node->type != GUMBO_NODE_ELEMENT) return;
  const GumboElement& e = node->v.element;
  if (!root) {
    std::string name = ElementName(e);
    if (e.tag_namespace != GUMBO_NAMESPACE_HTML) Fault(d.config, input, output, "foreign element " + name);
    if (std::string_view(d.config) == "escaper") Fault(d.config, input, output, "element " + name);
    if (!InTagSet(set, name)) Fault(d.config, input, output, "element " + name + " outside the tag set");
    for (unsigned i = 0; i < e.attributes.length; ++i) {
      const auto* a = static_cast<const GumboAttribute*>(e.attributes.data[i]);
      std::string an = hx::AsciiLower(a->name);
      if (an.starts_with("on") || an == "style") {
        Fault(d.config, input, output, "attribute " + an + " on " + name);
      }
      if (ScriptCapable(a->value)) {
        Fault(d.config, input, output, "script-capable address in " + an + " on " + name);
      }
    }
  }
  for (unsigned i = 0; i < e.children.length; ++i) {
    CheckNode(static_cast<const GumboNode*>(e.children.data[i]), d, set, false, input, output);
  }
}

void CheckHtml(const Display& d, std::string_view input, const std::string& output) {
  const auto* cfg = hc::FindCheckerConfig(d.config);
  const hc::TagSet* set =
      hc::TagRegistry::Global().FindSet(cfg->TagSet.empty() ? "normal" : cfg->TagSet);
  if (set == nullptr) Fault(d.config, input, output, "no tag set");
  GumboOptions opts = kGumboDefaultOptions;
  opts.fragment_context = GUMBO_TAG_DIV;
  opts.fragment_namespace = GUMBO_NAMESPACE_HTML;
  GumboOutput* parsed = gumbo_parse_with_options(&opts, output.data(), output.size());
  CheckNode(parsed->root, d, *set, true, input, output);
  gumbo_destroy_output(&opts, parsed);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool ready = [] {
    hx::log::SetSink(hx::log::StderrSink());
    hx::log::SetLevel(hx::log::Level::Warning);
    hc::SetupDicts("");  // the spelling rewriter of "preview"
    hc::RegisterRewriter(std::make_shared<UserLink>());
    hc::RegisterRewriter(std::make_shared<Smile>());
    return true;
  }();
  (void)ready;
  std::string_view input(reinterpret_cast<const char*>(data), size);
  for (const Display& d : kConfigs) {
    auto out = hx::HxCheckText(hx::Context::Background(), d.config, input);
    if (!out) Fault(d.config, input, "", "checker error: " + out.error().What());
    if (d.html) CheckHtml(d, input, *out);
  }
  return 0;
}
