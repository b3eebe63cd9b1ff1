// Text helpers shared by the storage layer, the pages and the post checker:
// SQL string escaping, capitalisation, and measuring runs of word and
// non-word characters in UTF-8 text. Pure functions, thread-safe.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

namespace hx {

// `s` with its first character upper-cased (Unicode rules).
std::string CapitalizeString(std::string_view s);

// Escapes NUL, LF, CR, '"', '\'' and '\\' with a backslash and Ctrl-Z as
// "\Z"; with `wildcards`, also '%' and '_' (for LIKE patterns bound as
// parameters).
std::string SqlEscape(std::string_view s, bool wildcards);

// Byte length of the first `n` characters of `s` (all of `s` if shorter).
std::size_t RunesToBytes(std::string_view s, std::size_t n);

// Letters, '-' and '\''.
bool IsRuneWord(char32_t c);

// Length in characters of the run at the start of `s` whose characters are
// all word characters or all not, and whether it is a word run. An empty
// text gives {0, false}.
std::pair<std::size_t, bool> WordRunLength(std::string_view s);
// The same, after skipping the first `n` characters; past the end gives {0, false}.
std::pair<std::size_t, bool> WordRunLengthAfterPrefix(std::string_view s, std::size_t n);

// Decodes one UTF-8 character at `s[i]`, advancing `i`; invalid bytes decode
// as U+FFFD, one byte at a time.
char32_t DecodeUtf8(std::string_view s, std::size_t& i);
void AppendUtf8(std::string& out, char32_t c);

}  // namespace hx
