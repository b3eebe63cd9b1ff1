/*
 * Rewrites statement text so that list and named arguments become plain "?" placeholders.
 * ScanPlaceholders walks the text, skips quoted strings, backticked identifiers and comments, and
 * reports each "?" or ":name" to a callback. RewritePlaceholders copies the text between
 * placeholders and emits one "?" per scalar. It collects pointers into the caller's arguments
 * (list items included) in bind order, so those arguments must outlive the BoundText.
 */
#include "platform/mysql/sql_text.h"

#include <cctype>

namespace hx::mysql {

namespace {

bool IdentChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

// Calls on_placeholder(pos, len, name) for every "?" (name empty) and, when
// `named`, every ":name" outside quotes and comments.
template <class F>
void ScanPlaceholders(std::string_view s, bool named, F&& on_placeholder) {
  std::size_t i = 0;
  const std::size_t n = s.size();
  while (i < n) {
    char c = s[i];
    // Backslash escapes skip two characters except inside backticks. A doubled quote stays inside
    // the string. An unterminated string consumes the rest of the text.
    if (c == '\'' || c == '"' || c == '`') {
      char q = c;
      ++i;
      while (i < n) {
        if (s[i] == '\\' && q != '`' && i + 1 < n) {
          i += 2;
          continue;
        }
        if (s[i] == q) {
          if (i + 1 < n && s[i + 1] == q) {  // doubled quote
            i += 2;
            continue;
          }
          break;
        }
        ++i;
      }
      ++i;
    } else if (c == '#' || (c == '-' && i + 2 < n && s[i + 1] == '-' &&
                            std::isspace(static_cast<unsigned char>(s[i + 2])))) {
      while (i < n && s[i] != '\n') ++i;
    } else if (c == '/' && i + 1 < n && s[i + 1] == '*') {
      // An unterminated block comment consumes the rest of the text.
      std::size_t end = s.find("*/", i + 2);
      i = end == std::string_view::npos ? n : end + 2;
    } else if (c == '?') {
      on_placeholder(i, 1, std::string_view());
      ++i;
    } else if (named && c == ':' && i + 1 < n && (std::isalpha(static_cast<unsigned char>(s[i + 1])) || s[i + 1] == '_') &&
               (i == 0 || s[i - 1] != ':')) {
      // A name must start with a letter or underscore and must not follow another ':'. So "::x" is
      // not a placeholder, and ":00" outside quotes is not either. The name runs over letters,
      // digits and '_'. The reported length includes the colon; the name does not.
      std::size_t j = i + 1;
      while (j < n && IdentChar(s[j])) ++j;
      on_placeholder(i, j - i, s.substr(i + 1, j - i - 1));
      i = j;
    } else {
      ++i;
    }
  }
}

}  // namespace

bool NeedsRewrite(std::span<const Arg> args) {
  for (const Arg& a : args)
    if (a.kind() == Arg::Kind::List || !a.name().empty()) return true;
  return false;
}

Result<BoundText> RewritePlaceholders(std::string_view sql, std::span<const Arg> args) {
  bool named = false, positional = false;
  // Each argument marks the statement positional or named, depending on whether it has a name.
  for (const Arg& a : args) (a.name().empty() ? positional : named) = true;
  if (named && positional) return Fail("sql: named and positional arguments can't be mixed");

  BoundText out;
  out.sql.reserve(sql.size() + 16);
  // copied is the offset up to which sql has been copied to out; next is the index of the next
  // positional argument.
  std::size_t copied = 0, next = 0;
  // Only the first error is kept. Scanning still runs to the end, but the output is discarded.
  std::optional<Error> err;

  // A scalar becomes one "?". An empty list becomes the literal NULL with no bound argument. A
  // list of three becomes "?,?,?" with one pointer per item.
  auto emit = [&](const Arg& a) {
    if (a.kind() != Arg::Kind::List) {
      out.sql += '?';
      out.args.push_back(&a);
      return;
    }
    if (a.list().empty()) {
      out.sql += "NULL";
      return;
    }
    for (std::size_t k = 0; k < a.list().size(); ++k) {
      const Arg& item = a.list()[k];
      if (item.kind() == Arg::Kind::List) {
        if (!err) err = Error("sql: a list inside a list can't be bound");
        return;
      }
      if (k > 0) out.sql += ',';
      out.sql += '?';
      out.args.push_back(&item);
    }
  };

  ScanPlaceholders(sql, named, [&](std::size_t pos, std::size_t len, std::string_view name) {
    out.sql.append(sql.substr(copied, pos - copied));
    // copied moves past the placeholder text even after an error, so the copy stays in step.
    copied = pos + len;
    if (err) return;
    if (name.empty()) {
      if (named) {
        if (!err) err = Error("sql: \"?\" placeholder in a statement with named arguments");
        return;
      }
      if (next >= args.size()) {
        if (!err) err = Error(fmt::format("sql: more placeholders than the {} arguments", args.size()));
        return;
      }
      emit(args[next++]);
      return;
    }
    // If several arguments share a name, the last one wins, since the loop does not stop at the
    // first match.
    const Arg* found = nullptr;
    for (const Arg& a : args)
      if (a.name() == name) found = &a;
    if (!found) {
      if (!err) err = Error(fmt::format("sql: no argument for :{}", name));
      return;
    }
    emit(*found);
  });
  out.sql.append(sql.substr(copied));
  if (err) return std::unexpected(*err);
  // A positional count mismatch is checked only after the scan, e.g. 2 arguments for 1
  // placeholder. Named arguments that no placeholder uses are not reported.
  if (!named && next != args.size())
    return Fail("sql: {} arguments for {} placeholders", args.size(), next);
  return out;
}

}  // namespace hx::mysql
