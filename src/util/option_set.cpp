/*
 * Encodes flag n as the nth alphabet character. AsString emits the set flags in order, and
 * OptionSetFromString reverses that through a compile-time lookup table; flags 0 and 27 give "Ab".
 */
#include "util/option_set.h"

#include <array>

namespace hx {
namespace {

constexpr std::array<signed char, 256> MakeIndex() {
  std::array<signed char, 256> ix{};
  // -1 marks bytes outside the alphabet, which parsing skips.
  for (auto& v : ix) v = -1;
  for (size_t i = 0; i < OptionSet::kAlphabet.size(); ++i)
    ix[static_cast<unsigned char>(OptionSet::kAlphabet[i])] = static_cast<signed char>(i);
  return ix;
}
constexpr auto kIndex = MakeIndex();
static_assert(OptionSet::kAlphabet.size() == OptionSet::kSize);

}  // namespace

std::string OptionSet::AsString() const {
  std::string out;
  for (int i = 0; i < kSize; ++i)
    if (bits_[static_cast<size_t>(i)]) out += kAlphabet[static_cast<size_t>(i)];
  return out;
}

OptionSet OptionSetFromString(std::string_view s) {
  OptionSet o;
  for (unsigned char c : s) {
    int n = kIndex[c];
    if (n >= 0) o.Set(n, true);
  }
  return o;
}

}  // namespace hx
