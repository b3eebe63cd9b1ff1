// The tag table of the post text checker: every HTML tag the checker knows,
// how it behaves (closing form, pairing on the tag stack, line breaks, the
// text that closes it automatically, a function that rewrites its inside),
// the tag groups ("set ids") and the named tag sets built from them, and the
// attribute rules that decide what a kept tag may carry into the output.
//
// The registry is built once, on first use, and is immutable afterwards:
// safe to read from any thread without locks.
#pragma once

#include <any>
#include <bitset>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace hx::htmlcheck {

// What a tag's contents function may ask of the checker that runs it.
class CheckerBackend {
 public:
  virtual ~CheckerBackend() = default;
  virtual void AddExternalRef(std::string_view address) = 0;
  virtual void AddInternalRef(std::string_view text) = 0;
  // "ANCHORTAIL" gives the configuration's anchor tail; other names give "".
  virtual std::string GetCheckerAttrValue(std::string_view name) const = 0;
  // The value stored with SetContext under `name`, or nullptr.
  virtual const std::any* GetCheckerContextValue(std::string_view name) const = 0;
  // "NOBR", "/NOBR" and "WBR" steer line breaking; others are ignored.
  virtual void SendTagMessage(std::string_view message) = 0;
};

struct Tag {
  std::string name;  // upper case, the registry key
  int index = -1;    // registration position
  bool line_break = false;
  bool allow_close = false;
  bool balance_tags = false;
  // Replaces line_break when set.
  std::function<bool(const Tag&, bool closing)> clb;
  // The closing text written for a tag left open; none means "".
  std::function<std::string(const Tag&)> ct;
  // Rewrites the inside of the tag (name and attributes as written); an empty
  // result removes the tag.
  std::function<std::string(const Tag&, std::string_view contents, bool closing,
                            CheckerBackend& backend)>
      rwc;

  bool CauseLineBreak(bool closing) const { return clb ? clb(*this, closing) : line_break; }
  std::string MakeClosingTag() const { return ct ? ct(*this) : std::string(); }
};

inline constexpr std::size_t kTagSetCapacity = 26;
using TagSet = std::bitset<kTagSetCapacity>;

// True when `set_id` is one of the ids in `set` (ids beyond the capacity never are).
inline bool TagSetHas(const TagSet& set, int set_id) {
  return set_id >= 0 && static_cast<std::size_t>(set_id) < kTagSetCapacity &&
         set.test(static_cast<std::size_t>(set_id));
}

class TagRegistry {
 public:
  static const TagRegistry& Global();

  // Tag by upper-case name, or nullptr.
  const Tag* Find(std::string_view upper_name) const;
  int SetIdOf(const Tag& tag) const { return set_ids_[static_cast<std::size_t>(tag.index)]; }
  const Tag& ByIndex(std::size_t index) const { return *tags_[index]; }
  std::size_t size() const { return tags_.size(); }
  // Tag set by name ("normal", "restricted"), or nullptr.
  const TagSet* FindSet(std::string_view name) const;
  // Length of the longest registered name; longer names are never tags.
  std::size_t MaxNameLength() const { return max_length_; }

 private:
  TagRegistry();
  void Enshrine(std::unique_ptr<Tag> tag, int set_id);

  std::vector<std::unique_ptr<Tag>> tags_;
  std::vector<int> set_ids_;
  std::unordered_map<std::string, std::size_t> by_name_;
  std::unordered_map<std::string, TagSet> sets_;
  std::size_t max_length_ = 0;
};

// One attribute of a tag inside, name lower-cased, value with character
// references decoded.
struct TagAttribute {
  std::string name;
  std::string value;
};

// Parses the attributes that follow the tag name in `rest` (the inside of
// the tag after its name), HTML-style: names up to blank, "/" or "="; values
// quoted with either quote or unquoted up to a blank.
std::vector<TagAttribute> ParseTagAttributes(std::string_view rest);

// Decodes character references (&amp; &#106; &#x6A; and a few named ones).
// References it does not know stay as written.
std::string DecodeCharacterReferences(std::string_view s);

// The address with tabs and line breaks removed and blanks and controls
// trimmed, when its scheme (if it has one) is http, https, ftp, mailto, news
// or one of the system's own link schemes; nothing otherwise.
std::optional<std::string> SafeLinkAddress(std::string_view decoded);

// The text to write for a kept tag, from its (possibly rewritten) inside:
// "<" name-as-written, the attributes the tag may carry, each written as
// name="value" with the value escaped, and ">". Closing tags carry no
// attributes. An opening A also gets rel="noopener noreferrer".
std::string SafeTagText(const Tag& tag, std::string_view contents, bool closing);

// Escapes & < > " ' for use inside a double-quoted attribute value.
void AppendAttributeEscaped(std::string& out, std::string_view value);

}  // namespace hx::htmlcheck
