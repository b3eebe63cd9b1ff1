// A fixed-size least-recently-used cache of shared records (users' properties,
// community members and the like). One mutex guards the whole cache and is
// held across a miss's load, so two threads asking for the same missing key
// load it once. A loader must therefore never call back into the same cache.
// All operations are thread-safe.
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

#include "platform/cache/lru_list.h"
#include "util/error.h"

namespace hx {

// What a loader may return instead of a bare value: `keep` false hands the
// value to the caller without caching it (answers that must be recomputed
// on each call).
template <class V>
struct CacheLoad {
  V value;
  bool keep = true;
};

namespace cache_detail {
template <class T>
struct IsCacheLoad : std::false_type {};
template <class V>
struct IsCacheLoad<CacheLoad<V>> : std::true_type {};
}  // namespace cache_detail

template <class K, class V, class Hash = std::hash<K>>
class LruCache {
 public:
  // A cache of `size` entries; a size of 0 or less is refused.
  static Result<std::unique_ptr<LruCache>> New(long long size) {
    if (size <= 0) return Fail("invalid cache size {}", size);
    return std::make_unique<LruCache>(static_cast<std::size_t>(size));
  }
  explicit LruCache(std::size_t size) : size_(size) {
    if (size == 0) throw std::invalid_argument("cache size must be positive");
  }

  // The cached value (and marks it used), or nothing.
  std::optional<V> Get(const K& key) {
    std::lock_guard lock(mu_);
    if (V* v = list_.Find(key, true)) return *v;
    return std::nullopt;
  }
  // The cached value without changing its age.
  std::optional<V> Peek(const K& key) const {
    std::lock_guard lock(mu_);
    if (const V* v = list_.Find(key)) return *v;
    return std::nullopt;
  }
  bool Contains(const K& key) const {
    std::lock_guard lock(mu_);
    return list_.Contains(key);
  }

  void Put(const K& key, V value) {
    std::lock_guard lock(mu_);
    PutLocked(key, std::move(value));
  }

  // Caches `value` unless the key is present; returns what the cache holds.
  V PutIfAbsent(const K& key, V value) {
    std::lock_guard lock(mu_);
    if (V* v = list_.Find(key, true)) return *v;
    PutLocked(key, value);
    return value;
  }

  // Runs `fn(V&)` on the cached value under the cache lock; false when absent.
  template <class F>
  bool Update(const K& key, F&& fn) {
    std::lock_guard lock(mu_);
    V* v = list_.Find(key, false);
    if (!v) return false;
    fn(*v);
    return true;
  }

  // The cached value, or the loader's: `load()` returns Result<V> or
  // Result<CacheLoad<V>> and runs under the cache lock. A failed load caches
  // nothing and returns the loader's error.
  template <class F>
  Result<V> GetOrLoad(const K& key, F&& load) {
    std::lock_guard lock(mu_);
    if (V* v = list_.Find(key, true)) return *v;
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
    return list_.Remove(key).has_value();
  }
  // Drops every entry for which `pred(key, value)` holds.
  template <class Pred>
  void RemoveIf(Pred pred) {
    std::lock_guard lock(mu_);
    list_.RemoveIf(pred);
  }
  void Clear() {
    std::lock_guard lock(mu_);
    list_.Clear();
  }

  std::size_t Size() const {
    std::lock_guard lock(mu_);
    return list_.Size();
  }
  std::size_t Capacity() const { return size_; }
  // Keys from most to least recently used.
  std::vector<K> Keys() const {
    std::lock_guard lock(mu_);
    return list_.Keys();
  }

 private:
  void PutLocked(const K& key, V value) {
    list_.Put(key, std::move(value));
    if (list_.Size() > size_) list_.RemoveOldest();
  }

  const std::size_t size_;
  mutable std::mutex mu_;
  cache_detail::LruList<K, V, Hash> list_;
};

}  // namespace hx
