// Output filters of the post text checker: each one replaces a few special
// characters of the text it is given (the "html" filter escapes < > &), and
// the registry that finds them by name. Filters are stateless and the
// registry is immutable after its first use: safe from any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace hx::htmlcheck {

class OutputFilter {
 public:
  virtual ~OutputFilter() = default;
  // Byte length of the leading part of `text` that holds no special character.
  virtual std::size_t LengthNoMatch(std::string_view text) const = 0;
  virtual bool MatchRune(char32_t c) const = 0;
  // Writes the replacement of a special code point; false when `c` is not one.
  virtual bool TryOutputRune(std::string& out, char32_t c) const = 0;
};

// The registered filter called `name`, or nullptr. Registered: "html"
// (< > & as entities) and "quotes" (" and ' as entities, for text that is put
// back into form fields).
const OutputFilter* FindOutputFilter(std::string_view name);

}  // namespace hx::htmlcheck
