/*
 * Answers spelling checks by asking several shared word lists in turn, all of them given the same
 * lowered word. A word is accepted when any member knows it. A word ending in "'s" is also tried
 * with that suffix removed, and a hyphenated word is tried part by part. Ready and Size combine
 * the members.
 */
#include "htmlcheck/dict_composite.h"

namespace hx::htmlcheck {

CompositeDictionary::CompositeDictionary(
    std::vector<std::shared_ptr<const SpellingDictionary>> members)
    : members_(std::move(members)) {}

bool CompositeDictionary::AnyKnows(std::string_view lowered) const {
  for (const auto& m : members_) {
    if (m->CheckWord(lowered)) return true;
  }
  return false;
}

// For example, "re-do" asks for "re" and "do". In "x-ray" the one-byte "x" is skipped and only
// "ray" must be known. A word with no hyphen always fails here.
bool CompositeDictionary::CheckHyphenates(std::string_view lowered) const {
  if (lowered.find('-') == std::string_view::npos) return false;
  std::size_t start = 0;
  for (;;) {
    std::size_t dash = lowered.find('-', start);
    std::string_view part = lowered.substr(start, dash == std::string_view::npos
                                                      ? std::string_view::npos
                                                      : dash - start);
    if (part.size() > 1 && !AnyKnows(part)) return false;
    if (dash == std::string_view::npos) return true;
    start = dash + 1;
  }
}

bool CompositeDictionary::CheckWord(std::string_view word) const {
  // The size is in bytes, so a single multi-byte character is at least 2 and still gets checked.
  if (word.size() < 2) return true;
  std::string lowered = LowerWord(word);
  if (AnyKnows(lowered)) return true;
  std::string_view w = lowered;
  // For "dog's", "dog" is asked. If that fails, the hyphen rules run on the stem, so
  // "well-known's" can pass.
  if (w.ends_with("'s")) {
    std::string_view stem = w.substr(0, w.size() - 2);
    if (AnyKnows(stem)) return true;
    return CheckHyphenates(stem);
  }
  return CheckHyphenates(w);
}

bool CompositeDictionary::Ready() const {
  for (const auto& m : members_) {
    if (!m->Ready()) return false;
  }
  return true;
}

std::size_t CompositeDictionary::Size() const {
  std::size_t n = 0;
  // A word held by two members counts twice.
  for (const auto& m : members_) n += m->Size();
  return n;
}

}  // namespace hx::htmlcheck
