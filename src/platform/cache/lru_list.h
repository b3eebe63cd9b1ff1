// The recency-ordered map both caches are built from: a hash map into a
// doubly linked list, newest entry at the front. Not thread-safe: each cache
// guards its lists with its own lock.
#pragma once

#include <cstddef>
#include <functional>
#include <list>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

namespace hx::cache_detail {

template <class K, class V, class Hash = std::hash<K>>
class LruList {
 public:
  using Entry = std::pair<K, V>;

  // The entry's value, moved to the front when `touch` is set; nullptr when absent.
  V* Find(const K& key, bool touch) {
    auto it = index_.find(key);
    if (it == index_.end()) return nullptr;
    if (touch && it->second != order_.begin()) order_.splice(order_.begin(), order_, it->second);
    return &it->second->second;
  }
  const V* Find(const K& key) const {
    auto it = index_.find(key);
    return it == index_.end() ? nullptr : &it->second->second;
  }
  bool Contains(const K& key) const { return index_.contains(key); }

  // Inserts at the front, or replaces the value and moves it to the front.
  void Put(const K& key, V value) {
    auto it = index_.find(key);
    if (it != index_.end()) {
      it->second->second = std::move(value);
      order_.splice(order_.begin(), order_, it->second);
      return;
    }
    order_.emplace_front(key, std::move(value));
    index_.emplace(key, order_.begin());
  }

  std::optional<V> Remove(const K& key) {
    auto it = index_.find(key);
    if (it == index_.end()) return std::nullopt;
    V v = std::move(it->second->second);
    order_.erase(it->second);
    index_.erase(it);
    return v;
  }

  std::optional<Entry> RemoveOldest() {
    if (order_.empty()) return std::nullopt;
    Entry e = std::move(order_.back());
    index_.erase(e.first);
    order_.pop_back();
    return e;
  }

  void Clear() {
    index_.clear();
    order_.clear();
  }
  std::size_t Size() const { return order_.size(); }

  // Keys from newest to oldest.
  std::vector<K> Keys() const {
    std::vector<K> keys;
    keys.reserve(order_.size());
    for (const auto& e : order_) keys.push_back(e.first);
    return keys;
  }

  template <class Pred>
  void RemoveIf(Pred pred) {
    for (auto it = order_.begin(); it != order_.end();) {
      if (pred(it->first, it->second)) {
        index_.erase(it->first);
        it = order_.erase(it);
      } else {
        ++it;
      }
    }
  }

 private:
  std::list<Entry> order_;
  std::unordered_map<K, typename std::list<Entry>::iterator, Hash> index_;
};

}  // namespace hx::cache_detail
