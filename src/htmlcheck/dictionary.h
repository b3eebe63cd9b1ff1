// Spelling dictionaries of the post text checker: the interface every word
// list offers, the set-up that loads the built-in lists (and an optional
// external one) in the background and registers the "spelling" rewriter, and
// that rewriter itself, which marks words no list knows.
//
// Dictionaries lock themselves; any thread may check words.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

namespace hx::htmlcheck {

class SpellingDictionary {
 public:
  virtual ~SpellingDictionary() = default;
  virtual bool CheckWord(std::string_view word) const = 0;
  // True once loading has ended.
  virtual bool Ready() const = 0;
  virtual std::size_t Size() const = 0;
};

// Lower-cases a word (Unicode simple case mapping).
std::string LowerWord(std::string_view word);

// Loads the built-in main and supplementary word lists and, when
// `external_path` is not empty, the word list in that file (a file that
// cannot be read is logged and left out); makes their composite and
// registers the "spelling" rewriter with it. Returns the composite.
std::shared_ptr<const SpellingDictionary> SetupDicts(const std::string& external_path);

// The markup put around a misspelt word.
inline constexpr std::string_view kMisspeltBegin = "<span class=\"text-red-600 font-bold\">";
inline constexpr std::string_view kMisspeltEnd = "</span>";

}  // namespace hx::htmlcheck
