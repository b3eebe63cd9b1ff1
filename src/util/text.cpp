/*
 * Decodes and encodes UTF-8 by hand and builds the other helpers on it: capitalisation through
 * ICU's title-case mapping, byte-wise SQL escaping, and counting characters in runs of word or
 * non-word characters. A bad sequence never stops a scan, because it consumes a single byte and
 * decodes as U+FFFD.
 */
#include "util/text.h"

#include <unicode/uchar.h>

namespace hx {

char32_t DecodeUtf8(std::string_view s, std::size_t& i) {
  auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) {
    ++i;
    return b0;
  }
  // The lead byte gives the length: 110xxxxx two, 1110xxxx three, 11110xxx four; anything else, or
  // a sequence running past the end, is invalid. The caller keeps i below s.size().
  int len = (b0 >> 5) == 0x6 ? 2 : (b0 >> 4) == 0xe ? 3 : (b0 >> 3) == 0x1e ? 4 : 0;
  if (len == 0 || i + static_cast<std::size_t>(len) > s.size()) {
    ++i;
    return 0xFFFD;
  }
  // Keeps the payload bits of the lead byte: mask 0x1f for two bytes, 0x0f for three, 0x07 for
  // four.
  char32_t c = b0 & (0xff >> (len + 1));
  for (int k = 1; k < len; ++k) {
    auto b = static_cast<unsigned char>(s[i + static_cast<std::size_t>(k)]);
    if ((b & 0xc0) != 0x80) {
      ++i;
      return 0xFFFD;
    }
    c = (c << 6) | (b & 0x3f);
  }
  static constexpr char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  // Rejects overlong forms (C0 80 would give 0, below 0x80), values beyond U+10FFFF and
  // surrogates.
  if (c < kMin[len] || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) {
    ++i;
    return 0xFFFD;
  }
  i += static_cast<std::size_t>(len);
  return c;
}

void AppendUtf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xc0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3f));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xe0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (c & 0x3f));
  } else {
    out += static_cast<char>(0xf0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3f));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (c & 0x3f));
  }
}

std::string CapitalizeString(std::string_view s) {
  if (s.empty()) return {};
  std::size_t i = 0;
  char32_t c = DecodeUtf8(s, i);
  std::string out;
  AppendUtf8(out, static_cast<char32_t>(u_totitle(static_cast<UChar32>(c))));
  out.append(s.substr(i));
  return out;
}

std::string SqlEscape(std::string_view s, bool wildcards) {
  std::string out;
  out.reserve(s.size() + 8);
  // Byte by byte: UTF-8 bytes above 0x7f match no case and are copied.
  for (char c : s) {
    switch (c) {
      case '\0': case '\n': case '\r': case '"': case '\'': case '\\':
        out += '\\';
        out += c;
        break;
      case '\x1a':
        out += "\\Z";
        break;
      case '%': case '_':
        if (wildcards) out += '\\';
        out += c;
        break;
      default:
        out += c;
    }
  }
  return out;
}

std::size_t RunesToBytes(std::string_view s, std::size_t n) {
  std::size_t i = 0;
  for (std::size_t k = 0; k < n && i < s.size(); ++k) DecodeUtf8(s, i);
  return i;
}

bool IsRuneWord(char32_t c) { return c == '-' || c == '\'' || u_isalpha(static_cast<UChar32>(c)); }

std::pair<std::size_t, bool> WordRunLength(std::string_view s) {
  if (s.empty()) return {0, false};
  std::size_t i = 0;
  bool word = IsRuneWord(DecodeUtf8(s, i));
  std::size_t n = 1;
  // Decodes into j and commits it only when the character is in the same class, so i stops at the
  // first character of the next run.
  while (i < s.size()) {
    std::size_t j = i;
    if (IsRuneWord(DecodeUtf8(s, j)) != word) break;
    i = j;
    ++n;
  }
  return {n, word};
}

std::pair<std::size_t, bool> WordRunLengthAfterPrefix(std::string_view s, std::size_t n) {
  std::size_t skip = RunesToBytes(s, n);
  return WordRunLength(s.substr(skip));
}

}  // namespace hx
