// Several word lists asked as one, with the rules for possessives ("word's")
// and hyphenated words. Immutable after construction; the member lists lock
// themselves, and a check holds at most one member's lock at a time.
#pragma once

#include <memory>
#include <string_view>
#include <vector>

#include "htmlcheck/dictionary.h"

namespace hx::htmlcheck {

class CompositeDictionary final : public SpellingDictionary {
 public:
  explicit CompositeDictionary(std::vector<std::shared_ptr<const SpellingDictionary>> members);

  // Words under 2 bytes are always correct; otherwise a word is correct when
  // some member knows it, or it is a possessive of a known word, or each of
  // its hyphen-separated parts longer than one byte is known.
  bool CheckWord(std::string_view word) const override;
  bool Ready() const override;
  std::size_t Size() const override;

 private:
  bool AnyKnows(std::string_view lowered) const;
  bool CheckHyphenates(std::string_view lowered) const;

  std::vector<std::shared_ptr<const SpellingDictionary>> members_;
};

}  // namespace hx::htmlcheck
