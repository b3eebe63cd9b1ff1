// A last-in-first-out list (open tags of the post checker and the like).
// Not safe for concurrent use.
#pragma once

#include <optional>
#include <utility>
#include <vector>

namespace hx {

template <class T>
class Stack {
 public:
  void Push(T x) { items_.push_back(std::move(x)); }
  std::optional<T> Pop() {
    if (items_.empty()) return std::nullopt;
    T x = std::move(items_.back());
    items_.pop_back();
    return x;
  }
  std::optional<T> Peek() const {
    if (items_.empty()) return std::nullopt;
    return items_.back();
  }
  bool IsEmpty() const { return items_.empty(); }
  void Clear() { items_.clear(); }
  std::size_t Size() const { return items_.size(); }
  // Removes the topmost element equal to `x`, keeping the others' order.
  bool RemoveMostRecent(const T& x) {
    for (auto it = items_.rbegin(); it != items_.rend(); ++it) {
      if (*it == x) {
        items_.erase(std::next(it).base());
        return true;
      }
    }
    return false;
  }

 private:
  std::vector<T> items_;
};

}  // namespace hx
