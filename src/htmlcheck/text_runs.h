// UTF-8 measuring helpers for the post text checker: decoding one code point,
// counting code points, and cutting a text into runs of word characters
// (letters, hyphen, apostrophe) and runs of everything else. Invalid UTF-8
// bytes count as one character each, so every byte sequence can be measured.
// Pure functions, safe from any thread.
#pragma once

#include <cstddef>
#include <string_view>

namespace hx::htmlcheck {

// The code point at the start of `s` and its length in bytes (at least 1 for a
// non-empty text). An invalid or truncated sequence yields U+FFFD and length 1.
struct DecodedRune {
  char32_t rune;
  std::size_t size;
};
DecodedRune DecodeRune(std::string_view s);

// Number of code points in `s`.
std::size_t RuneCount(std::string_view s);

// Byte length of the first `n` code points of `s` (all of `s` when shorter).
std::size_t RunesToBytes(std::string_view s, std::size_t n);

// A Unicode letter, the hyphen or the apostrophe.
bool IsRuneWord(char32_t c);

// The run at the start of `s` whose code points are all word characters or
// all not: its length in code points and whether it is a word run. The first
// code point always counts; an empty text gives {0, false}.
struct WordRun {
  std::size_t runes;
  bool is_word;
};
WordRun WordRunLength(std::string_view s);

// The same, measured after skipping the first `n` code points; {0, false}
// when nothing is left.
WordRun WordRunLengthAfterPrefix(std::string_view s, std::size_t n);

}  // namespace hx::htmlcheck
