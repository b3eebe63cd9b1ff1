/*
 * Tests both caches: the LRU cache's eviction order, size checks, single loading under concurrent
 * misses and uncached loads; and the two-queue cache's moves between its recent, frequent and
 * ghost lists, its resistance to scans, and its load, update and remove calls.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/cache/lru_cache.h"
#include "platform/cache/two_queue_cache.h"

namespace hx {
namespace {

using Keys = std::vector<int>;

TEST(LruCacheTest, EvictsLeastRecentlyUsed) {
  LruCache<int, std::string> c(3);
  c.Put(1, "a");
  c.Put(2, "b");
  c.Put(3, "c");
  EXPECT_EQ(c.Get(1), "a");        // 1 is now the newest
  EXPECT_EQ(c.Peek(2), "b");       // a peek does not refresh 2
  c.Put(4, "d");                    // pushes out 2
  // Trace: after the three puts the order is 3,2,1; Get(1) makes it 1,3,2; the peek leaves it;
  // Put(4) goes over three and drops the oldest, 2.
  EXPECT_EQ(c.Keys(), (Keys{4, 1, 3}));
  EXPECT_FALSE(c.Get(2).has_value());
  c.Put(3, "c2");                   // replacing refreshes too
  c.Put(5, "e");
  // Replacing 3 gives 3,4,1; Put(5) makes four entries and drops 1.
  EXPECT_EQ(c.Keys(), (Keys{5, 3, 4}));
  EXPECT_EQ(c.Get(3), "c2");
  EXPECT_TRUE(c.Remove(3));
  EXPECT_FALSE(c.Remove(3));
  EXPECT_EQ(c.Size(), 2u);
}

TEST(LruCacheTest, SizeMustBePositive) {
  EXPECT_FALSE((LruCache<int, int>::New(0).has_value()));
  // New takes a signed size, so a negative one is refused instead of being converted to a huge
  // unsigned size.
  EXPECT_FALSE((LruCache<int, int>::New(-5).has_value()));
  EXPECT_TRUE((LruCache<int, int>::New(1).has_value()));
}

TEST(LruCacheTest, LoadsOnceAndKeepsNoFailures) {
  LruCache<int, std::shared_ptr<int>> c(4);
  int loads = 0;
  auto loader = [&](int v) {
    return [&loads, v]() -> Result<std::shared_ptr<int>> {
      ++loads;
      if (v < 0) return Fail("no such thing {}", v);
      return std::make_shared<int>(v);
    };
  };
  auto a = c.GetOrLoad(1, loader(10));
  auto b = c.GetOrLoad(1, loader(99));
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->get(), b->get());  // the same shared record
  EXPECT_EQ(loads, 1);

  // A failed load returns the loader's error and leaves the key uncached, so the next call loads
  // again.
  auto bad = c.GetOrLoad(2, loader(-1));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "no such thing -1");
  EXPECT_FALSE(c.Contains(2));

  // An answer the loader asks not to keep is returned but not cached.
  auto transient = c.GetOrLoad(3, [&]() -> Result<CacheLoad<std::shared_ptr<int>>> {
    return CacheLoad<std::shared_ptr<int>>{std::make_shared<int>(7), false};
  });
  ASSERT_TRUE(transient);
  EXPECT_EQ(**transient, 7);
  EXPECT_FALSE(c.Contains(3));
}

// Eight threads miss the same key at once; the lock held across the load lets one loader run, and
// all eight get the same pointer.
TEST(LruCacheTest, ConcurrentMissesLoadOnce) {
  LruCache<int, std::shared_ptr<int>> c(4);
  std::atomic<int> loads{0};
  std::vector<std::shared_ptr<int>> got(8);
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&, i] {
      auto r = c.GetOrLoad(42, [&]() -> Result<std::shared_ptr<int>> {
        ++loads;
        return std::make_shared<int>(42);
      });
      got[static_cast<size_t>(i)] = *r;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(loads.load(), 1);
  for (auto& p : got) EXPECT_EQ(p.get(), got[0].get());
}

TEST(TwoQueueCacheTest, EvictionOrder) {
  // Size 4: one place for the recent queue, two remembered keys.
  TwoQueueCache<int, int> c(4, 0.25, 0.5);
  for (int k : {1, 2, 3, 4}) c.Put(k, k);
  EXPECT_EQ(c.RecentKeys(), (Keys{4, 3, 2, 1}));

  struct Step {
    const char* what;
    int key;
    bool get;  // Get instead of Put
    Keys recent, frequent, ghost;
  };
  // Each step starts from the state the previous one left; every list is given newest first.
  const Step steps[] = {
      {"full: oldest recent goes to the ghosts", 5, false, {5, 4, 3, 2}, {}, {1}},
      {"a second use promotes", 2, true, {5, 4, 3}, {2}, {1}},
      {"recent over its share gives way", 6, false, {6, 5, 4}, {2}, {3, 1}},
      {"a remembered key comes back as frequent", 1, false, {6, 5}, {1, 2}, {4, 3}},
      {"ghost list keeps two keys", 7, false, {7, 6}, {1, 2}, {5, 4}},
      {"again", 8, false, {8, 7}, {1, 2}, {6, 5}},
      {"promote 7", 7, true, {8}, {7, 1, 2}, {6, 5}},
      {"recent at its share gives way", 9, false, {9}, {7, 1, 2}, {8, 6}},
      {"promote 9", 9, true, {}, {9, 7, 1, 2}, {8, 6}},
      {"empty recent: the oldest frequent goes", 10, false, {10}, {9, 7, 1}, {8, 6}},
  };
  for (const auto& s : steps) {
    if (s.get) {
      EXPECT_TRUE(c.Get(s.key).has_value()) << s.what;
    } else {
      c.Put(s.key, s.key);
    }
    EXPECT_EQ(c.RecentKeys(), s.recent) << s.what;
    EXPECT_EQ(c.FrequentKeys(), s.frequent) << s.what;
    EXPECT_EQ(c.GhostKeys(), s.ghost) << s.what;
    // After every step the cache holds no more than its four entries.
    EXPECT_LE(c.Size(), 4u) << s.what;
  }
}

TEST(TwoQueueCacheTest, ScanDoesNotFlushFrequentEntries) {
  TwoQueueCache<int, int> c(10);
  for (int k = 0; k < 5; ++k) {
    c.Put(k, k);
    c.Get(k);
  }
  // The 900 one-time keys only pass through the recent queue; the five keys promoted by Get stay.
  for (int k = 100; k < 1000; ++k) c.Put(k, k);  // a long scan of one-time keys
  for (int k = 0; k < 5; ++k) EXPECT_TRUE(c.Contains(k)) << k;
  EXPECT_EQ(c.Size(), 10u);
}

TEST(TwoQueueCacheTest, LoadRemoveAndUpdate) {
  TwoQueueCache<int, std::shared_ptr<std::string>> c(8);
  int loads = 0;
  auto load = [&]() -> Result<std::shared_ptr<std::string>> {
    ++loads;
    return std::make_shared<std::string>("x");
  };
  ASSERT_TRUE(c.GetOrLoad(1, load));
  ASSERT_TRUE(c.GetOrLoad(1, load));
  EXPECT_EQ(loads, 1);
  // Update runs the function on the stored value itself, so the next Get sees "y"; an absent key
  // gives false and runs nothing.
  EXPECT_TRUE(c.Update(1, [](auto& v) { v = std::make_shared<std::string>("y"); }));
  EXPECT_EQ(**c.Get(1), "y");
  EXPECT_FALSE(c.Update(2, [](auto&) {}));
  EXPECT_TRUE(c.Remove(1));
  // After Remove the key is a miss again, so the loader runs a second time.
  ASSERT_TRUE(c.GetOrLoad(1, load));
  EXPECT_EQ(loads, 2);
  EXPECT_FALSE((TwoQueueCache<int, int>::New(0).has_value()));
}

}  // namespace
}  // namespace hx
