// A fixed-size two-queue cache: entries seen once wait in a short "recent"
// queue, entries used again move to the "frequent" queue, and the keys of
// entries pushed out of the recent queue are remembered for a while (the
// ghost queue) so that a key coming back soon goes straight to the frequent
// queue. One scan over many records thus cannot flush the records used all
// the time (users, communities, contact records).
//
// One mutex guards the whole cache and is held across a miss's load, so two
// threads asking for the same missing key load it once; a loader must never
// call back into the same cache. All operations are thread-safe.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <type_traits>
#include <utility>
#include <vector>

#include "platform/cache/lru_cache.h"
#include "platform/cache/lru_list.h"
#include "util/error.h"

namespace hx {

template <class K, class V, class Hash = std::hash<K>>
class TwoQueueCache {
 public:
  static constexpr double kDefaultRecentRatio = 0.25;
  static constexpr double kDefaultGhostRatio = 0.5;

  // A cache of `size` entries, `recent_ratio` of them for the recent queue
  // and room for `ghost_ratio` × size remembered keys. Bad sizes or ratios
  // are refused.
  static Result<std::unique_ptr<TwoQueueCache>> New(long long size,
                                                    double recent_ratio = kDefaultRecentRatio,
                                                    double ghost_ratio = kDefaultGhostRatio) {
    if (size <= 0) return Fail("invalid cache size {}", size);
    if (!(recent_ratio >= 0 && recent_ratio <= 1)) return Fail("invalid recent ratio {}", recent_ratio);
    if (!(ghost_ratio >= 0 && ghost_ratio <= 1)) return Fail("invalid ghost ratio {}", ghost_ratio);
    return std::make_unique<TwoQueueCache>(static_cast<std::size_t>(size), recent_ratio,
                                           ghost_ratio);
  }

  explicit TwoQueueCache(std::size_t size, double recent_ratio = kDefaultRecentRatio,
                         double ghost_ratio = kDefaultGhostRatio)
      : size_(size),
        recent_size_(static_cast<std::size_t>(static_cast<double>(size) * recent_ratio)),
        ghost_size_(static_cast<std::size_t>(static_cast<double>(size) * ghost_ratio)) {
    if (size == 0) throw std::invalid_argument("cache size must be positive");
  }

  // The cached value, or nothing. A hit in the recent queue promotes the
  // entry to the frequent queue.
  std::optional<V> Get(const K& key) {
    std::lock_guard lock(mu_);
    if (V* v = FindLocked(key)) return *v;
    return std::nullopt;
  }
  std::optional<V> Peek(const K& key) const {
    std::lock_guard lock(mu_);
    if (const V* v = frequent_.Find(key)) return *v;
    if (const V* v = recent_.Find(key)) return *v;
    return std::nullopt;
  }
  bool Contains(const K& key) const {
    std::lock_guard lock(mu_);
    return frequent_.Contains(key) || recent_.Contains(key);
  }

  void Put(const K& key, V value) {
    std::lock_guard lock(mu_);
    PutLocked(key, std::move(value));
  }

  V PutIfAbsent(const K& key, V value) {
    std::lock_guard lock(mu_);
    if (V* v = FindLocked(key)) return *v;
    PutLocked(key, value);
    return value;
  }

  template <class F>
  bool Update(const K& key, F&& fn) {
    std::lock_guard lock(mu_);
    V* v = frequent_.Find(key, false);
    if (!v) v = recent_.Find(key, false);
    if (!v) return false;
    fn(*v);
    return true;
  }

  // As LruCache::GetOrLoad.
  template <class F>
  Result<V> GetOrLoad(const K& key, F&& load) {
    std::lock_guard lock(mu_);
    if (V* v = FindLocked(key)) return *v;
    auto r = load();
    if (!r) return std::unexpected(std::move(r.error()));
    if constexpr (cache_detail::IsCacheLoad<std::remove_cvref_t<decltype(*r)>>::value) {
      if (r->keep) PutLocked(key, r->value);
      return std::move(r->value);
    } else {
      PutLocked(key, *r);
      return std::move(*r);
    }
  }

  bool Remove(const K& key) {
    std::lock_guard lock(mu_);
    bool found = frequent_.Remove(key).has_value();
    found = recent_.Remove(key).has_value() || found;
    ghost_.Remove(key);
    return found;
  }
  template <class Pred>
  void RemoveIf(Pred pred) {
    std::lock_guard lock(mu_);
    frequent_.RemoveIf(pred);
    recent_.RemoveIf(pred);
  }
  void Clear() {
    std::lock_guard lock(mu_);
    frequent_.Clear();
    recent_.Clear();
    ghost_.Clear();
  }

  std::size_t Size() const {
    std::lock_guard lock(mu_);
    return frequent_.Size() + recent_.Size();
  }
  std::size_t Capacity() const { return size_; }

  // For tests: keys of each queue, newest first.
  std::vector<K> RecentKeys() const {
    std::lock_guard lock(mu_);
    return recent_.Keys();
  }
  std::vector<K> FrequentKeys() const {
    std::lock_guard lock(mu_);
    return frequent_.Keys();
  }
  std::vector<K> GhostKeys() const {
    std::lock_guard lock(mu_);
    return ghost_.Keys();
  }

 private:
  struct Nothing {};

  V* FindLocked(const K& key) {
    if (V* v = frequent_.Find(key, true)) return v;
    if (auto v = recent_.Remove(key)) {
      frequent_.Put(key, std::move(*v));
      return frequent_.Find(key, false);
    }
    return nullptr;
  }

  void PutLocked(const K& key, V value) {
    if (frequent_.Contains(key)) {
      frequent_.Put(key, std::move(value));
      return;
    }
    if (recent_.Remove(key)) {
      frequent_.Put(key, std::move(value));
      return;
    }
    if (ghost_.Remove(key)) {
      MakeRoom(true);
      frequent_.Put(key, std::move(value));
      return;
    }
    MakeRoom(false);
    recent_.Put(key, std::move(value));
  }

  // Frees one place when the cache is full: from the recent queue when it is
  // over its share (its key then goes to the ghost queue), else the least
  // recently used frequent entry.
  void MakeRoom(bool for_ghost_hit) {
    std::size_t recent = recent_.Size();
    if (recent + frequent_.Size() < size_) return;
    if (recent > 0 &&
        (recent > recent_size_ || (recent == recent_size_ && !for_ghost_hit) || frequent_.Size() == 0)) {
      auto old = recent_.RemoveOldest();
      if (ghost_size_ > 0) {
        ghost_.Put(old->first, Nothing{});
        if (ghost_.Size() > ghost_size_) ghost_.RemoveOldest();
      }
      return;
    }
    frequent_.RemoveOldest();
  }

  const std::size_t size_;
  const std::size_t recent_size_;
  const std::size_t ghost_size_;
  mutable std::mutex mu_;
  cache_detail::LruList<K, V, Hash> recent_;
  cache_detail::LruList<K, V, Hash> frequent_;
  cache_detail::LruList<K, Nothing, Hash> ghost_;
};

}  // namespace hx
