// Internals shared by the template set, the renderer and the built-in
// filters. Not for use outside src/platform/template/.
#pragma once

#include <shared_mutex>
#include <unordered_map>

#include "platform/template/ast.h"
#include "platform/template/template.h"

namespace hx::tmpl {

struct TemplateSet::Impl {
  Options opts;
  detail::Registry registry;

  struct Entry {
    std::shared_ptr<const detail::Compiled> compiled;
    Source source;
  };
  mutable std::shared_mutex mu;
  mutable std::unordered_map<std::string, Entry> cache;

  // The compiled template `name`, from the cache or freshly parsed.
  Result<std::shared_ptr<const detail::Compiled>> Load(std::string_view name) const;
};

struct Template::Impl {
  std::shared_ptr<const TemplateSet::Impl> set;
  std::shared_ptr<const detail::Compiled> compiled;
};

namespace detail {

// Renders `t` with `vars` into `out` (and on to `sink` when given).
Result<void> RenderCompiled(const TemplateSet::Impl& set, std::shared_ptr<const Compiled> t,
                            const Map& vars, std::string& out, Sink* sink,
                            const RenderOptions& opts);

// obj.name as templates see it: a map key or a host object's attribute;
// undefined (with a message) when there is none.
Value GetAttribute(const Value& obj, std::string_view name);
// Python's "fmt % args" for %s %d %i %f %x %o %e %g %r %% with flags,
// width and precision.
// `mapping` serves "%(name)s" specs (the filter's keyword arguments).
Result<std::string> PercentFormat(std::string_view fmt, const std::vector<Value>& args,
                                  bool autoescape, const Map* mapping = nullptr);
// Ordering for < <= > >= and sort: numbers, strings, lists.
Result<int> CompareValues(const Value& a, const Value& b);
// `item in container`.
Result<bool> Contains(const Value& container, const Value& item);
// The items a for loop visits: list items, map keys, string characters.
Result<Value::ListPtr> Iterate(const Value& v);

enum class CaseMode { kLower, kUpper, kCapitalize, kTitle };
// Unicode case mapping of UTF-8 text (one code point to one, as the simple
// mappings do). kTitle starts a word after blanks, dashes and opening
// brackets; kCapitalize only the first character.
std::string CaseMap(std::string_view s, CaseMode mode);

// UTF-8 helpers: code points, not bytes, as template authors count.
size_t Utf8Length(std::string_view s);
std::vector<std::string_view> Utf8Chars(std::string_view s);
// Byte offset of the character at index `n` (the size when there are fewer).
size_t Utf8Offset(std::string_view s, size_t n);

}  // namespace detail
}  // namespace hx::tmpl
