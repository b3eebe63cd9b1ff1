/*
 * Holds the two output filters and the lookup that hands them out by name. Each filter scans
 * forward for its special bytes with LengthNoMatch and replaces each one through TryOutputRune.
 * Because every special character is ASCII and every byte of a multi-byte UTF-8 sequence is 0x80
 * or above, the byte scan never stops inside a multi-byte character.
 */
#include "htmlcheck/filter.h"

namespace hx::htmlcheck {
namespace {

class HtmlEncodingFilter final : public OutputFilter {
 public:
  std::size_t LengthNoMatch(std::string_view text) const override {
    std::size_t i = 0;
    while (i < text.size() && text[i] != '<' && text[i] != '>' && text[i] != '&') ++i;
    return i;
  }
  // Must report exactly the characters that LengthNoMatch stops at and that TryOutputRune
  // replaces, or text would pass through unescaped.
  bool MatchRune(char32_t c) const override { return c == '<' || c == '>' || c == '&'; }
  bool TryOutputRune(std::string& out, char32_t c) const override {
    switch (c) {
      case '<': out += "&lt;"; return true;
      case '>': out += "&gt;"; return true;
      case '&': out += "&amp;"; return true;
      default: return false;
    }
  }
};

class QuoteEncodingFilter final : public OutputFilter {
 public:
  std::size_t LengthNoMatch(std::string_view text) const override {
    std::size_t i = 0;
    while (i < text.size() && text[i] != '"' && text[i] != '\'') ++i;
    return i;
  }
  bool MatchRune(char32_t c) const override { return c == '"' || c == '\''; }
  bool TryOutputRune(std::string& out, char32_t c) const override {
    switch (c) {
      case '"': out += "&quot;"; return true;
      case '\'': out += "&#39;"; return true;
      default: return false;
    }
  }
};

}  // namespace

// The filters are function-local statics, built once on the first call as the language guarantees.
// Any name other than "html" or "quotes" gives nullptr.
const OutputFilter* FindOutputFilter(std::string_view name) {
  static const HtmlEncodingFilter html;
  static const QuoteEncodingFilter quotes;
  if (name == "html") return &html;
  if (name == "quotes") return &quotes;
  return nullptr;
}

}  // namespace hx::htmlcheck
