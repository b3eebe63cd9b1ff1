// Rewriting of statement text for binding: lists for "IN (?)" and named
// placeholders (":name") become plain "?" placeholders. Only placeholders
// outside quotes, identifiers in backticks and comments count. Pure
// functions, thread-safe.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/mysql/types.h"
#include "util/error.h"

namespace hx::mysql {

struct BoundText {
  std::string sql;                 // the text with only "?" placeholders
  std::vector<const Arg*> args;    // one scalar argument per "?", in order
};

// True when `args` needs a rewrite (a list or a named argument).
bool NeedsRewrite(std::span<const Arg> args);

// Expands the placeholders of `sql` for `args`. Positional and named
// arguments can't be mixed; a named placeholder without an argument, a
// count mismatch and a nested list are errors. An empty list becomes NULL.
Result<BoundText> RewritePlaceholders(std::string_view sql, std::span<const Arg> args);

}  // namespace hx::mysql
