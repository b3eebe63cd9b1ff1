// Cost of a cached lookup in the two record caches, as the storage layer
// calls them on every request (users, communities, members).
#include <benchmark/benchmark.h>

#include <memory>

#include "platform/cache/lru_cache.h"
#include "platform/cache/two_queue_cache.h"

namespace {

struct Record {
  int id;
};

constexpr int kKeys = 100;

template <class Cache>
Cache& Filled() {
  static Cache cache(kKeys);
  static bool once = [] {
    for (int k = 0; k < kKeys; ++k) {
      cache.Put(k, std::make_shared<Record>(Record{k}));
      cache.Get(k);
    }
    return true;
  }();
  (void)once;
  return cache;
}

template <class Cache>
void BM_Hit(benchmark::State& state) {
  auto& cache = Filled<Cache>();
  int k = static_cast<int>(state.thread_index());
  for (auto _ : state) {
    auto r = cache.GetOrLoad(k, []() -> hx::Result<std::shared_ptr<Record>> {
      return std::make_shared<Record>(Record{-1});
    });
    benchmark::DoNotOptimize(r);
    k = (k + 7) % kKeys;
  }
}

using Lru = hx::LruCache<int, std::shared_ptr<Record>>;
using TwoQ = hx::TwoQueueCache<int, std::shared_ptr<Record>>;

BENCHMARK(BM_Hit<Lru>)->Name("LruCache/hit")->Threads(1)->Threads(2)->UseRealTime();
BENCHMARK(BM_Hit<TwoQ>)->Name("TwoQueueCache/hit")->Threads(1)->Threads(2)->UseRealTime();

}  // namespace
