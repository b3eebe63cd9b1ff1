/*
 * Parses JSON text into a Value in one pass. ParseJson builds a JsonReader over the borrowed text,
 * and Document reads one value, then requires that only whitespace remain. The reader keeps a
 * single cursor p_. ReadValue dispatches on the first character and recurses into object members
 * and array elements. ReadString decodes escapes into UTF-8, and ReadNumber chooses between an
 * integer and a double. Every failure returns an error that carries the cursor offset where
 * reading stopped.
 */
#include "platform/template/json.h"

#include <cmath>
#include <cstdlib>

namespace hx::tmpl {

namespace {

// The depth passed to ReadValue grows by one per enclosing object or array. Any value that would
// sit deeper than this is rejected before it is read, which bounds the recursion.
constexpr int kMaxDepth = 200;

class JsonReader {
 public:
  explicit JsonReader(std::string_view s) : s_(s) {}

  // A top-level value followed by anything other than whitespace fails. For example, "1 2" reads
  // the 1, skips the space and stops at offset 2.
  Result<Value> Document() {
    auto v = ReadValue(0);
    if (!v) return v;
    SkipSpace();
    if (p_ != s_.size()) return Err("trailing characters");
    return v;
  }

 private:
  // Reports p_ as it stands at the moment of failure, so the offset points at the character that
  // could not be used.
  std::unexpected<Error> Err(std::string_view what) const {
    return Fail("JSON: {} at offset {}", what, p_);
  }
  void SkipSpace() {
    while (p_ < s_.size() && (s_[p_] == ' ' || s_[p_] == '\t' || s_[p_] == '\n' || s_[p_] == '\r')) ++p_;
  }
  // Only advances the cursor on a full match, so a failed "true" check leaves p_ where the "false"
  // and "null" checks expect it.
  bool Literal(std::string_view word) {
    if (s_.substr(p_, word.size()) != word) return false;
    p_ += word.size();
    return true;
  }

  Result<Value> ReadValue(int depth) {
    // Checked first so that even an empty container beyond the limit fails.
    if (depth > kMaxDepth) return Err("nested too deeply");
    SkipSpace();
    if (p_ >= s_.size()) return Err("unexpected end");
    char c = s_[p_];
    if (c == '{') {
      ++p_;
      Map m;
      SkipSpace();
      // Handles "{}" before the loop, because the loop demands a key right away.
      if (p_ < s_.size() && s_[p_] == '}') {
        ++p_;
        return Value(std::move(m));
      }
      while (true) {
        SkipSpace();
        if (p_ >= s_.size() || s_[p_] != '"') return Err("expected a key");
        auto key = ReadString();
        if (!key) return std::unexpected(key.error());
        SkipSpace();
        if (p_ >= s_.size() || s_[p_] != ':') return Err("expected ':'");
        ++p_;
        auto v = ReadValue(depth + 1);
        if (!v) return v;
        m.Set(std::move(*key), std::move(*v));
        SkipSpace();
        if (p_ < s_.size() && s_[p_] == ',') {
          ++p_;
          continue;
        }
        if (p_ < s_.size() && s_[p_] == '}') {
          ++p_;
          return Value(std::move(m));
        }
        return Err("expected ',' or '}'");
      }
    }
    if (c == '[') {
      ++p_;
      List l;
      SkipSpace();
      if (p_ < s_.size() && s_[p_] == ']') {
        ++p_;
        return Value(std::move(l));
      }
      while (true) {
        auto v = ReadValue(depth + 1);
        if (!v) return v;
        l.push_back(std::move(*v));
        SkipSpace();
        if (p_ < s_.size() && s_[p_] == ',') {
          ++p_;
          continue;
        }
        if (p_ < s_.size() && s_[p_] == ']') {
          ++p_;
          return Value(std::move(l));
        }
        return Err("expected ',' or ']'");
      }
    }
    if (c == '"') {
      auto str = ReadString();
      if (!str) return std::unexpected(str.error());
      return Value(std::move(*str));
    }
    // Letters that begin no literal fall through to ReadNumber, which reports them as an
    // unexpected character.
    if (Literal("true")) return Value(true);
    if (Literal("false")) return Value(false);
    if (Literal("null")) return Value();
    return ReadNumber();
  }

  Result<Value> ReadNumber() {
    size_t start = p_;
    if (p_ < s_.size() && s_[p_] == '-') ++p_;
    // Only the digits after an optional minus are counted. At least one is required, so a lone "-"
    // or any other character fails here.
    size_t digits = p_;
    while (p_ < s_.size() && s_[p_] >= '0' && s_[p_] <= '9') ++p_;
    if (p_ == digits) return Err("unexpected character");
    bool is_float = false;
    if (p_ < s_.size() && s_[p_] == '.') {
      is_float = true;
      ++p_;
      while (p_ < s_.size() && s_[p_] >= '0' && s_[p_] <= '9') ++p_;
    }
    if (p_ < s_.size() && (s_[p_] == 'e' || s_[p_] == 'E')) {
      is_float = true;
      ++p_;
      if (p_ < s_.size() && (s_[p_] == '+' || s_[p_] == '-')) ++p_;
      while (p_ < s_.size() && s_[p_] >= '0' && s_[p_] <= '9') ++p_;
    }
    std::string text(s_.substr(start, p_ - start));
    // A run of digits with no fraction or exponent becomes a 64-bit integer. If strtoll reports
    // ERANGE, for example for "9223372036854775808", the same text is read again as a double
    // instead.
    if (!is_float) {
      errno = 0;
      long long v = std::strtoll(text.c_str(), nullptr, 10);
      if (errno != ERANGE) return Value(v);
    }
    return Value(std::strtod(text.c_str(), nullptr));
  }

  // Standard UTF-8 encoding of one code point, from one to four bytes by size.
  static void AppendUtf8(std::string& out, std::uint32_t cp) {
    if (cp < 0x80) {
      out += static_cast<char>(cp);
    } else if (cp < 0x800) {
      out += static_cast<char>(0xC0 | (cp >> 6));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      out += static_cast<char>(0xE0 | (cp >> 12));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (cp >> 18));
      out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    }
  }

  // Consumes exactly four hex digits, advancing p_ as it goes, so that after a failure the
  // reported offset is just past the bad digit.
  Result<std::uint32_t> Hex4() {
    if (p_ + 4 > s_.size()) return Err("truncated \\u escape");
    std::uint32_t v = 0;
    for (int i = 0; i < 4; ++i) {
      char c = s_[p_++];
      v <<= 4;
      if (c >= '0' && c <= '9') v |= static_cast<std::uint32_t>(c - '0');
      else if (c >= 'a' && c <= 'f') v |= static_cast<std::uint32_t>(c - 'a' + 10);
      else if (c >= 'A' && c <= 'F') v |= static_cast<std::uint32_t>(c - 'A' + 10);
      else return Err("bad \\u escape");
    }
    return v;
  }

  Result<std::string> ReadString() {
    // The caller has already checked that the current character is a quote.
    ++p_;  // opening quote
    std::string out;
    while (true) {
      if (p_ >= s_.size()) return Err("unterminated string");
      char c = s_[p_++];
      if (c == '"') return out;
      if (c != '\\') {
        out += c;
        continue;
      }
      if (p_ >= s_.size()) return Err("unterminated string");
      char e = s_[p_++];
      switch (e) {
        case '"': out += '"'; break;
        case '\\': out += '\\'; break;
        case '/': out += '/'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'u': {
          auto cp = Hex4();
          if (!cp) return std::unexpected(cp.error());
          std::uint32_t v = *cp;
          if (v >= 0xD800 && v <= 0xDBFF && p_ + 1 < s_.size() && s_[p_] == '\\' && s_[p_ + 1] == 'u') {
            p_ += 2;
            auto low = Hex4();
            if (!low) return std::unexpected(low.error());
            if (*low >= 0xDC00 && *low <= 0xDFFF) {
              v = 0x10000 + ((v - 0xD800) << 10) + (*low - 0xDC00);
            } else {
              // The high surrogate had no low partner, so it becomes U+FFFD and the second escape
              // is then treated as a character of its own.
              AppendUtf8(out, 0xFFFD);
              v = *low;
            }
          }
          // Any surrogate left unpaired at this point, whether lone or from a failed pairing, is
          // replaced with U+FFFD so that the output stays valid UTF-8.
          if (v >= 0xD800 && v <= 0xDFFF) v = 0xFFFD;
          AppendUtf8(out, v);
          break;
        }
        default: return Err("bad escape");
      }
    }
  }

  std::string_view s_;
  size_t p_ = 0;
};

}  // namespace

// Builds a fresh reader for each call, so the cursor state never carries over between texts.
Result<Value> ParseJson(std::string_view text) { return JsonReader(text).Document(); }

}  // namespace hx::tmpl
