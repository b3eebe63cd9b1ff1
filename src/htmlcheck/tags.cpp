/*
 * Describes the tags the post checker knows and rebuilds the tags it keeps. The kTags rows become
 * Tag objects through MakeTag. TagRegistry stores them in row order and names two sets of them,
 * "normal" and "restricted", by set id. For a kept tag, SafeTagText parses the attributes,
 * decoding character references in each value. It screens link values with SafeLinkAddress, keeps
 * only the attributes allowed for that tag, and writes them back escaped. The A, NOBR and WBR rows
 * also carry content rewriters that report links, the anchor tail and tag messages to the checker
 * backend.
 */
#include "htmlcheck/tags.h"

#include <algorithm>
#include <array>

#include <boost/url/parse.hpp>
#include <fmt/format.h>

#include "htmlcheck/text_runs.h"
#include "util/strings.h"

namespace hx::htmlcheck {
namespace {

// Each kind decides, in MakeTag, whether a closing tag is accepted, whether tags are balanced, and
// which hooks the tag gets.
enum class Kind { kSimple, kOpenClose, kBalanced, kListElement, kAnchor, kNoBreak, kWordBreak };

// set_id groups rows for the named sets built in the TagRegistry constructor. line_break is copied
// to the Tag, except for list elements, where it is forced on.
struct TagRow {
  const char* name;
  int set_id;
  Kind kind;
  bool line_break;
};

// Short aliases that keep the table rows to one line each.
constexpr Kind S = Kind::kSimple;
constexpr Kind OC = Kind::kOpenClose;
constexpr Kind B = Kind::kBalanced;
constexpr Kind LE = Kind::kListElement;

// Registration order fixes the indices.
constexpr TagRow kTags[] = {
    {"!DOCTYPE", 6, S, false}, {"%", 23, S, false}, {"%=", 23, S, false}, {"%@", 23, S, false},
    {"A", 2, Kind::kAnchor, false}, {"ABBR", 1, B, false}, {"ACRONYM", 1, B, false},
    {"ADDRESS", 3, B, true}, {"APPLET", 4, B, false}, {"AREA", 5, S, false}, {"B", 1, B, false},
    {"BASE", 6, S, false}, {"BASEFONT", 6, S, false}, {"BDO", 1, B, false},
    {"BEAN", 24, B, false}, {"BGSOUND", 19, S, false}, {"BIG", 7, B, false},
    {"BLINK", 14, B, false}, {"BLOCKQUOTE", 3, B, true}, {"BODY", 6, OC, false},
    {"BR", 3, S, true}, {"BUTTON", 8, OC, false}, {"CAPTION", 9, B, true},
    {"CENTER", 3, B, true}, {"CITE", 1, B, false}, {"CODE", 1, B, false},
    {"COL", 9, S, true}, {"COLGROUP", 9, OC, true}, {"COMMENT", 20, B, false},
    {"DD", 3, LE, true}, {"DEL", 10, B, false}, {"DFN", 1, B, false}, {"DIR", 3, B, true},
    {"DIV", 3, B, true}, {"DL", 3, B, true}, {"DT", 3, LE, true}, {"EM", 1, B, false},
    {"EMBED", 4, S, false}, {"FIELDSET", 8, B, false}, {"FONT", 7, B, false},
    {"FORM", 8, B, false}, {"FRAME", 11, S, true}, {"FRAMESET", 11, B, false},
    {"H1", 7, B, true}, {"H2", 7, B, true}, {"H3", 7, B, true}, {"H4", 7, B, true},
    {"H5", 7, B, true}, {"H6", 7, B, true}, {"HEAD", 6, OC, false}, {"HR", 3, S, true},
    {"HTML", 6, OC, false}, {"I", 1, B, false}, {"IFRAME", 11, B, true},
    {"ILAYER", 15, B, true}, {"IMG", 12, S, false}, {"INPUT", 8, S, false},
    {"INS", 10, B, false}, {"ISINDEX", 8, S, false}, {"KBD", 1, B, false},
    {"KEYGEN", 16, S, false}, {"LABEL", 8, B, false}, {"LAYER", 15, B, true},
    {"LEGEND", 8, B, false}, {"LI", 3, LE, true}, {"LINK", 6, S, false},
    {"LISTING", 20, B, false}, {"MAP", 5, B, false}, {"MARQUEE", 21, B, true},
    {"MENU", 3, B, true}, {"META", 6, S, false}, {"MULTICOL", 17, B, false},
    {"NOBR", 3, Kind::kNoBreak, false}, {"NOEMBED", 4, B, false}, {"NOFRAMES", 11, B, false},
    {"NOLAYER", 15, B, false}, {"NOSCRIPT", 4, B, false}, {"OBJECT", 4, B, false},
    {"OL", 3, B, true}, {"OPTGROUP", 8, B, false}, {"OPTION", 8, LE, true},
    {"P", 3, OC, true}, {"PARAM", 4, S, false}, {"PLAINTEXT", 13, S, false},
    {"PRE", 13, B, false}, {"Q", 1, B, false}, {"RT", 22, S, false}, {"RUBY", 22, B, false},
    {"S", 1, B, false}, {"SAMP", 1, B, false}, {"SCRIPT", 4, B, false},
    {"SELECT", 8, B, false}, {"SERVER", 18, B, false}, {"SERVLET", 24, B, false},
    {"SMALL", 7, B, false}, {"SPACER", 14, S, false}, {"SPAN", 1, B, false},
    {"STRIKE", 1, B, false}, {"STRONG", 1, B, false}, {"STYLE", 6, B, false},
    {"SUB", 1, B, false}, {"SUP", 1, B, false}, {"TABLE", 9, B, true},
    {"TBODY", 9, OC, true}, {"TD", 9, B, true}, {"TEXTAREA", 8, B, true},
    {"TFOOT", 9, OC, true}, {"TH", 9, B, true}, {"THEAD", 9, OC, true},
    {"TITLE", 6, B, false}, {"TR", 9, B, true}, {"TT", 1, B, false}, {"U", 1, B, false},
    {"UL", 3, B, true}, {"VAR", 1, B, false}, {"WBR", 3, Kind::kWordBreak, false},
    {"XML", 22, B, false}, {"XMP", 14, B, false},
};

// Built from the table name, so it is always upper case ("</B>"), however the user typed the tag.
std::string StdClosingTag(const Tag& t) { return fmt::format("</{}>", t.name); }

// Only ASCII white space ends a tag name; a non-ASCII space is taken as part of the name.
bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// Where the tag name ends: the first white-space byte.
std::size_t NameEnd(std::string_view contents) {
  std::size_t i = 0;
  while (i < contents.size() && !IsSpace(contents[i])) ++i;
  // For "/B" the result is 2, so a closing tag's name part keeps its slash. With no white space,
  // the whole string is the name.
  return i;
}

std::string RewriteATagContents(const Tag&, std::string_view contents, bool closing,
                                CheckerBackend& backend) {
  // A closing tag has nothing to check and is passed on as written.
  if (closing) return std::string(contents);
  auto attrs = ParseTagAttributes(contents.substr(NameEnd(contents)));
  bool has_target = false;
  bool seen_href = false;
  for (const auto& a : attrs) {
    if (a.name == "href" && !seen_href) {
      seen_href = true;
      auto safe = SafeLinkAddress(a.value);
      // Only http and https addresses that also parse as absolute URIs are reported as external
      // references. Relative, mailto and rejected addresses are not reported.
      if (safe && (safe->starts_with("http:") || safe->starts_with("https:"))) {
        auto u = boost::urls::parse_absolute_uri(*safe);
        if (u) backend.AddExternalRef(u->buffer());
      }
    } else if (a.name == "target" && !a.value.empty()) {
      has_target = true;
    }
  }
  // A non-empty target keeps the tag as written. Otherwise the configured tail is added after one
  // space, and an empty tail leaves the tag unchanged.
  if (has_target) return std::string(contents);
  std::string out(contents);
  std::string tail = backend.GetCheckerAttrValue("ANCHORTAIL");
  if (!tail.empty()) {
    out += ' ';
    out += tail;
  }
  return out;
}

std::string RewriteNOBRContents(const Tag&, std::string_view contents, bool closing,
                                CheckerBackend& backend) {
  // Tells the backend whether a no-break region opens or closes; the tag text itself is left as it
  // is.
  backend.SendTagMessage(closing ? "/NOBR" : "NOBR");
  return std::string(contents);
}

std::string RewriteWBRContents(const Tag&, std::string_view contents, bool,
                               CheckerBackend& backend) {
  // The closing flag is ignored: WBR sends the same message either way.
  backend.SendTagMessage("WBR");
  return std::string(contents);
}

// kSimple sets only the name and line_break, so such tags accept no closing tag. Every kind except
// kSimple and kWordBreak sets allow_close and the standard closing tag.
std::unique_ptr<Tag> MakeTag(const TagRow& row) {
  auto t = std::make_unique<Tag>();
  t->name = row.name;
  t->line_break = row.line_break;
  switch (row.kind) {
    case Kind::kSimple:
      break;
    case Kind::kOpenClose:
      t->allow_close = true;
      t->ct = StdClosingTag;
      break;
    case Kind::kBalanced:
      t->allow_close = true;
      t->balance_tags = true;
      t->ct = StdClosingTag;
      break;
    case Kind::kListElement:
      t->allow_close = true;
      t->ct = StdClosingTag;
      t->line_break = true;
      // A list element breaks the line before its opening tag only, never at its closing tag.
      t->clb = [](const Tag&, bool closing) { return !closing; };
      break;
    case Kind::kAnchor:
      t->allow_close = true;
      t->balance_tags = true;
      t->ct = StdClosingTag;
      t->rwc = RewriteATagContents;
      break;
    case Kind::kNoBreak:
      t->allow_close = true;
      t->balance_tags = true;
      t->ct = StdClosingTag;
      t->rwc = RewriteNOBRContents;
      break;
    case Kind::kWordBreak:
      t->rwc = RewriteWBRContents;
      break;
  }
  return t;
}

// Attributes each kept tag may carry; every other attribute is dropped.
struct AttributeRule {
  std::string_view tag;
  std::array<std::string_view, 6> names;
};
constexpr AttributeRule kAttributeRules[] = {
    {"A", {"href", "title", "target"}},
    {"IMG", {"src", "alt", "width", "height", "border", "align"}},
    {"FONT", {"color", "size", "face"}},
};

// Values of these attributes are addresses and must pass SafeLinkAddress; all other kept
// attributes are only escaped.
bool IsLinkAttribute(std::string_view name) { return name == "href" || name == "src"; }

// A linear, case-sensitive search on the upper-case tag names. A tag with no rule keeps no
// attributes at all.
const AttributeRule* RuleFor(std::string_view tag) {
  for (const auto& r : kAttributeRules) {
    if (r.tag == tag) return &r;
  }
  return nullptr;
}

// Callers pass only values up to 0x10FFFF that are not surrogates. For example, 0xA9 gives the
// bytes C2 A9.
void AppendUtf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

struct NamedReference {
  std::string_view name;
  char32_t rune;
};
// A small fixed set, matched case-sensitively and only when followed by ";". "&Tab;" is decoded,
// but "&tab;" and "&amp" are left as written.
constexpr NamedReference kNamedReferences[] = {
    {"amp", '&'},    {"lt", '<'},        {"gt", '>'},        {"quot", '"'},
    {"apos", '\''},  {"nbsp", 0xA0},     {"colon", ':'},     {"Tab", '\t'},
    {"NewLine", '\n'}, {"sol", '/'},     {"lpar", '('},      {"rpar", ')'},
    {"period", '.'}, {"comma", ','},     {"semi", ';'},      {"excl", '!'},
    {"quest", '?'},  {"num", '#'},       {"percnt", '%'},    {"equals", '='},
    {"copy", 0xA9},  {"reg", 0xAE},      {"hellip", 0x2026}, {"mdash", 0x2014},
    {"ndash", 0x2013},
};

// ASCII-only tests; non-ASCII bytes never count as digits or name characters.
bool IsAsciiDigit(char c) { return c >= '0' && c <= '9'; }
bool IsHexDigit(char c) {
  return IsAsciiDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
bool IsAsciiAlnum(char c) {
  return IsAsciiDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

}  // namespace

TagRegistry::TagRegistry() {
  for (const auto& row : kTags) Enshrine(MakeTag(row), row.set_id);
  TagSet normal;
  for (int id : {1, 2, 3, 7, 12}) normal.set(static_cast<std::size_t>(id));
  TagSet restricted;
  restricted.set(1);
  sets_.emplace("normal", normal);
  sets_.emplace("restricted", restricted);
}

void TagRegistry::Enshrine(std::unique_ptr<Tag> tag, int set_id) {
  // The index equals the row's position in kTags, and set_ids_ stays parallel to tags_.
  // max_length_ ends as 10, the length of "BLOCKQUOTE".
  tag->index = static_cast<int>(tags_.size());
  max_length_ = std::max(max_length_, tag->name.size());
  // emplace does not overwrite, so a repeated name would keep mapping to its first row.
  by_name_.emplace(tag->name, tags_.size());
  tags_.push_back(std::move(tag));
  set_ids_.push_back(set_id);
}

const TagRegistry& TagRegistry::Global() {
  // Built once on the first call and never changed afterwards.
  static const TagRegistry registry;
  return registry;
}

// Exact match against the upper-case table names, so "b" finds nothing and callers must upper-case
// first.
const Tag* TagRegistry::Find(std::string_view upper_name) const {
  auto it = by_name_.find(std::string(upper_name));
  return it == by_name_.end() ? nullptr : tags_[it->second].get();
}

const TagSet* TagRegistry::FindSet(std::string_view name) const {
  auto it = sets_.find(std::string(name));
  // The pointer refers into sets_ and stays valid for as long as the registry lives. Names other
  // than "normal" and "restricted" give nullptr.
  return it == sets_.end() ? nullptr : &it->second;
}

// Copies the text and replaces numeric references and a few named references with their UTF-8
// bytes. Anything that does not form a reference is copied as written.
std::string DecodeCharacterReferences(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    char c = s[i];
    if (c != '&') {
      out += c;
      ++i;
      continue;
    }
    std::size_t j = i + 1;
    if (j < s.size() && s[j] == '#') {
      ++j;
      bool hex = j < s.size() && (s[j] == 'x' || s[j] == 'X');
      if (hex) ++j;
      std::size_t start = j;
      std::uint32_t value = 0;
      while (j < s.size() && (hex ? IsHexDigit(s[j]) : IsAsciiDigit(s[j]))) {
        char d = s[j];
        unsigned digit = IsAsciiDigit(d) ? static_cast<unsigned>(d - '0')
                                         : static_cast<unsigned>((d | 0x20) - 'a' + 10);
        // Digits are still consumed once the value passes 0x10FFFF, but it stops growing. A long
        // run such as "&#99999999" therefore cannot wrap around to a valid code point; it stays
        // out of range and becomes U+FFFD.
        if (value <= 0x10FFFF) value = value * (hex ? 16 : 10) + digit;
        ++j;
      }
      // The '#' and what follows are scanned again as plain text on the next pass.
      if (j == start) {  // "&#" without digits stays as written
        out += '&';
        ++i;
        continue;
      }
      // The semicolon is optional for numeric references: "&#65x" gives "Ax".
      if (j < s.size() && s[j] == ';') ++j;
      // NUL, values beyond Unicode and surrogates become U+FFFD instead of the bytes they name.
      if (value == 0 || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) value = 0xFFFD;
      AppendUtf8(out, value);
      i = j;
      continue;
    }
    std::size_t start = j;
    while (j < s.size() && IsAsciiAlnum(s[j])) ++j;
    std::string_view name = s.substr(start, j - start);
    bool decoded = false;
    if (j < s.size() && s[j] == ';') {
      for (const auto& ref : kNamedReferences) {
        if (ref.name == name) {
          AppendUtf8(out, ref.rune);
          i = j + 1;
          decoded = true;
          break;
        }
      }
    }
    // The '&' is copied and scanning resumes at the next byte, so the name that follows is copied
    // as ordinary text.
    if (!decoded) {
      out += '&';
      ++i;
    }
  }
  return out;
}

// Splits the text after a tag name into lower-cased names and decoded values. A name without "="
// gets an empty value.
std::vector<TagAttribute> ParseTagAttributes(std::string_view rest) {
  std::vector<TagAttribute> attrs;
  std::size_t i = 0;
  const std::size_t n = rest.size();
  while (i < n) {
    while (i < n && (IsSpace(rest[i]) || rest[i] == '/')) ++i;
    if (i >= n) break;
    std::size_t name_start = i;
    // Taking the first byte without testing it means "=x" gives an attribute named "=x" and never
    // an empty name.
    ++i;  // a leading "=" belongs to the name
    while (i < n && !IsSpace(rest[i]) && rest[i] != '/' && rest[i] != '=') ++i;
    std::string name = AsciiLower(rest.substr(name_start, i - name_start));
    std::size_t j = i;
    while (j < n && IsSpace(rest[j])) ++j;
    std::string value;
    if (j < n && rest[j] == '=') {
      ++j;
      while (j < n && IsSpace(rest[j])) ++j;
      if (j < n && (rest[j] == '"' || rest[j] == '\'')) {
        char q = rest[j];
        std::size_t end = rest.find(q, j + 1);
        // An unclosed quote makes the value run to the end of the tag.
        if (end == std::string_view::npos) end = n;
        value = DecodeCharacterReferences(rest.substr(j + 1, end - j - 1));
        i = end < n ? end + 1 : n;
      } else {
        std::size_t start = j;
        while (j < n && !IsSpace(rest[j])) ++j;
        value = DecodeCharacterReferences(rest.substr(start, j - start));
        i = j;
      }
    }
    // The first non-empty occurrence of a name wins.
    auto same = std::find_if(attrs.begin(), attrs.end(),
                             [&](const TagAttribute& a) { return a.name == name; });
    if (same == attrs.end()) {
      attrs.push_back({std::move(name), std::move(value)});
    } else if (same->value.empty()) {
      same->value = std::move(value);
    }
  }
  return attrs;
}

// Gives the address to keep, or nullopt to drop the attribute. Tabs, newlines and carriage returns
// are removed everywhere, and bytes up to 0x20 are trimmed from both ends. A control byte left
// after that rejects the address.
std::optional<std::string> SafeLinkAddress(std::string_view decoded) {
  std::string v;
  v.reserve(decoded.size());
  for (char c : decoded) {
    if (c != '\t' && c != '\n' && c != '\r') v += c;
  }
  auto is_trim = [](char c) { return static_cast<unsigned char>(c) <= 0x20; };
  std::size_t b = 0;
  while (b < v.size() && is_trim(v[b])) ++b;
  std::size_t e = v.size();
  while (e > b && is_trim(v[e - 1])) --e;
  v = v.substr(b, e - b);
  for (char c : v) {
    auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7F) return std::nullopt;
  }
  std::size_t stop = v.find_first_of(":/?#\\");
  if (stop != std::string::npos && v[stop] == ':') {
    std::string scheme = AsciiLower(std::string_view(v).substr(0, stop));
    static constexpr std::string_view kSchemes[] = {"http",  "https", "ftp",        "mailto",
                                                    "news",  "x-postlink", "x-userlink"};
    if (std::find(std::begin(kSchemes), std::end(kSchemes), scheme) == std::end(kSchemes)) {
      return std::nullopt;
    }
  }
  return v;
}

// Escapes the five HTML-special characters and drops control bytes other than tab, LF and CR.
// Bytes 0x7F and above are kept, so UTF-8 passes through.
void AppendAttributeEscaped(std::string& out, std::string_view value) {
  for (char c : value) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default:
        // Tab, LF and CR are kept because they pass the check below 0x20.
        if (static_cast<unsigned char>(c) >= 0x20 || c == '\t' || c == '\n' || c == '\r') out += c;
        break;
    }
  }
}

// Rebuilds the tag from parsed attributes instead of copying the text, so only allowed names reach
// the output. Each value is written once, in double quotes and escaped, and a link value that
// fails SafeLinkAddress drops its attribute. Closing tags get no attributes.
std::string SafeTagText(const Tag& tag, std::string_view contents, bool closing) {
  std::size_t name_end = NameEnd(contents);
  std::string out = "<";
  // The name part is copied as the user typed it, case included; only its bytes up to the first
  // white space are used.
  out.append(contents.substr(0, name_end));  // includes the "/" of a closing tag
  if (!closing) {
    if (const AttributeRule* rule = RuleFor(tag.name)) {
      for (const auto& a : ParseTagAttributes(contents.substr(name_end))) {
        if (std::find(rule->names.begin(), rule->names.end(), a.name) == rule->names.end()) {
          continue;
        }
        std::string value = a.value;
        if (IsLinkAttribute(a.name)) {
          auto safe = SafeLinkAddress(value);
          if (!safe) continue;
          value = std::move(*safe);
        }
        out += ' ';
        out += a.name;
        out += "=\"";
        AppendAttributeEscaped(out, value);
        out += '"';
      }
    }
    // rel is not among the A rule's names, so a rel from the input never reaches this point and
    // the attribute is never doubled.
    if (tag.name == "A") out += " rel=\"noopener noreferrer\"";
  }
  out += '>';
  return out;
}

}  // namespace hx::htmlcheck
