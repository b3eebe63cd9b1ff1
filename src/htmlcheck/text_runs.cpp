/*
 * Decodes UTF-8 by hand, one code point at a time, and builds the counting and word-run helpers on
 * top of that. RuneCount and RunesToBytes move ahead by DecodeRune's byte size and step over ASCII
 * bytes directly; WordRunLength sorts each decoded code point with IsRuneWord, which hands
 * non-ASCII to ICU's letter test.
 */
#include "htmlcheck/text_runs.h"

#include <unicode/uchar.h>

namespace hx::htmlcheck {

DecodedRune DecodeRune(std::string_view s) {
  // Size 0 only for empty input; the loops below check the length first, so they always advance.
  if (s.empty()) return {U'\uFFFD', 0};
  auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 < 0x80) return {b0, 1};
  std::size_t len;
  char32_t cp;
  char32_t min;
  // Example: lead 0xC3 masks to 0xC0, so the sequence is 2 bytes long and the payload starts as
  // 0x03.
  if ((b0 & 0xE0) == 0xC0) {
    len = 2; cp = b0 & 0x1F; min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3; cp = b0 & 0x0F; min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4; cp = b0 & 0x07; min = 0x10000;
  } else {
    // A stray continuation byte or a lead of 0xF8 and above takes one byte, so the caller picks up
    // again at the next byte.
    return {U'\uFFFD', 1};
  }
  if (s.size() < len) return {U'\uFFFD', 1};
  for (std::size_t i = 1; i < len; ++i) {
    auto b = static_cast<unsigned char>(s[i]);
    if ((b & 0xC0) != 0x80) return {U'\uFFFD', 1};
    cp = (cp << 6) | (b & 0x3F);
  }
  // min refuses overlong forms: C0 80 decodes to 0, which is below 0x80, so it becomes U+FFFD with
  // length 1.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return {U'\uFFFD', 1};
  return {cp, len};
}

std::size_t RuneCount(std::string_view s) {
  std::size_t n = 0;
  std::size_t i = 0;
  while (i < s.size()) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
    } else {
      i += DecodeRune(s.substr(i)).size;
    }
    ++n;
  }
  return n;
}

std::size_t RunesToBytes(std::string_view s, std::size_t n) {
  std::size_t i = 0;
  while (n > 0 && i < s.size()) {
    // Stops when n or the text runs out, so asking for more code points than exist returns
    // s.size().
    i += static_cast<unsigned char>(s[i]) < 0x80 ? 1 : DecodeRune(s.substr(i)).size;
    --n;
  }
  return i;
}

bool IsRuneWord(char32_t c) {
  if (c < 0x80) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-' || c == '\'';
  }
  return u_isalpha(static_cast<UChar32>(c)) != 0;
}

WordRun WordRunLength(std::string_view s) {
  // The first code point sets the run's kind even when it is U+FFFD, so a non-empty text always
  // gives at least 1.
  if (s.empty()) return {0, false};
  DecodedRune first = DecodeRune(s);
  bool word = IsRuneWord(first.rune);
  std::size_t n = 1;
  std::size_t i = first.size;
  while (i < s.size()) {
    DecodedRune r = DecodeRune(s.substr(i));
    if (IsRuneWord(r.rune) != word) break;
    i += r.size;
    ++n;
  }
  return {n, word};
}

WordRun WordRunLengthAfterPrefix(std::string_view s, std::size_t n) {
  // RunesToBytes never goes past s.size(), so substr cannot throw; an n that is too large leaves
  // an empty text and {0, false}.
  std::size_t skip = RunesToBytes(s, n);
  return WordRunLength(s.substr(skip));
}

}  // namespace hx::htmlcheck
