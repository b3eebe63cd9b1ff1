// A set of boolean flags numbered 0 to 89, stored in the database as a short
// string: one character of a fixed 90-character alphabet per set flag, in
// increasing flag order. Not safe for concurrent use; owners lock around it.
#pragma once

#include <bitset>
#include <string>
#include <string_view>

namespace hx {

class OptionSet {
 public:
  static constexpr int kSize = 90;
  static constexpr std::string_view kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789"
      "!#$&()*+,-./:;<=>?@[]^_`{|}~";

  OptionSet() = default;

  bool Get(int n) const { return n >= 0 && n < kSize && bits_[static_cast<size_t>(n)]; }
  // Only flags 0 to 89 exist; other numbers are ignored.
  void Set(int n, bool v) {
    if (n >= 0 && n < kSize) bits_[static_cast<size_t>(n)] = v;
  }
  std::string AsString() const;
  OptionSet Clone() const { return *this; }
  bool operator==(const OptionSet&) const = default;

 private:
  std::bitset<kSize> bits_;
};

// Characters outside the alphabet are ignored; "" gives the empty set.
OptionSet OptionSetFromString(std::string_view s);

}  // namespace hx
