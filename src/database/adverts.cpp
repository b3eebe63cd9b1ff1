/*
 * Serves adverts by id through a process-wide LRU cache, guarded by a mutex, in front of a
 * replaceable source made of a count function and a load function. The built-in source makes a
 * fixed number of adverts from image paths, and the database source reads the adverts table.
 * SetAdvertSource replaces the source and the cache together. HxGetRandomAd draws an id from 1 to
 * the source's count and loads it through HxGetAd, so it relies on ids running from 1 up to that
 * count.
 */
#include "database/adverts.h"

#include <memory>
#include <mutex>

#include "platform/cache/lru_cache.h"
#include "util/random.h"

namespace hx {

namespace {
struct State {
  std::mutex mu;
  AdvertSource src = BuiltinAdvertSource();
  std::unique_ptr<LruCache<std::int32_t, Advert>> cache = std::make_unique<LruCache<std::int32_t, Advert>>(30);
};
// A function-local static is built on first use, and its initialisation is thread-safe.
State& S() {
  static State s;
  return s;
}
}  // namespace

std::string Advert::ResolvePath() const {
  // Only the context-relative style yields a path, prefixed with "/"; every other style yields "".
  if (PathStyle == AdPathStyleContextRelative) return "/" + ImagePath;
  return "";
}

AdvertSource BuiltinAdvertSource() {
  AdvertSource s;
  s.count = [](const Context&) -> Result<std::int64_t> { return kBuiltinAdvertCount; };
  s.load = [](const Context&, std::int32_t id) -> Result<Advert> {
    // Ids outside 1..kBuiltinAdvertCount fail with a no-rows error, like a missing table row.
    if (id < 1 || id > kBuiltinAdvertCount) return Fail("sql: no rows in result set");
    Advert a;
    a.AdId = id;
    // For example, id 7 gives "images/ads/ad07.gif".
    a.ImagePath = fmt::format("images/ads/ad{:02}.gif", id);
    a.PathStyle = AdPathStyleContextRelative;
    return a;
  };
  return s;
}

void SetAdvertSource(AdvertSource src, long long cache_size) {
  auto& s = S();
  std::lock_guard lk(s.mu);
  s.src = std::move(src);
  // A cache size of zero or less falls back to 30; the new cache starts empty, so no advert from
  // the old source is served.
  s.cache = std::make_unique<LruCache<std::int32_t, Advert>>(cache_size > 0 ? static_cast<size_t>(cache_size) : 30);
}

Result<Advert> HxGetAd(const Context& ctx, std::int32_t adid) {
  auto& s = S();
  std::lock_guard lk(s.mu);
  // The lock is held across the load, so misses are serialised; a failed load is not cached and is
  // tried again on the next call.
  if (auto hit = s.cache->Get(adid)) return *hit;
  auto a = s.src.load(ctx, adid);
  if (!a) return a;
  s.cache->Put(adid, *a);
  return a;
}

Result<Advert> HxGetRandomAd(const Context& ctx) {
  // The count function is copied under the lock and called outside it, because HxGetAd takes the
  // same non-recursive mutex.
  std::function<Result<std::int64_t>(const Context&)> count;
  {
    auto& s = S();
    std::lock_guard lk(s.mu);
    count = s.src.count;
  }
  auto n = count(ctx);
  if (!n) return std::unexpected(n.error());
  if (*n <= 0) return Fail("no adverts available");
  // The draw is shifted up by one because ids start at 1.
  return HxGetAd(ctx, static_cast<std::int32_t>(RandomBelow(static_cast<std::uint64_t>(*n))) + 1);
}

}  // namespace hx

// ---- the database table -------------------------------------------------------

#include "database/base.h"
#include "platform/mysql/client.h"

namespace hx {

AdvertSource DatabaseAdvertSource() {
  AdvertSource s;
  s.count = [](const Context& ctx) -> Result<std::int64_t> {
    auto row = hxdb().QueryRow(ctx, "SELECT COUNT(*) FROM adverts");
    if (!row) return std::unexpected(row.error());
    return row->Get<std::int64_t>(0);
  };
  s.load = [](const Context& ctx, std::int32_t id) -> Result<Advert> {
    auto row = hxdb().QueryRow(ctx, "SELECT adid, imagepath, pathstyle, caption, linkurl FROM adverts WHERE adid = ?", id);
    if (!row) return std::unexpected(row.error());
    Advert a;
    // A failed column conversion throws; it becomes an error result, and a NULL caption or link
    // leaves that field unset.
    try {
      a.AdId = row->Get<std::int32_t>(0);
      a.ImagePath = row->Get<std::string>(1);
      a.PathStyle = row->Get<std::int16_t>(2);
      if (!row->IsNull(3)) a.Caption = row->Get<std::string>(3);
      if (!row->IsNull(4)) a.LinkURL = row->Get<std::string>(4);
    } catch (const std::exception& e) {
      return Fail("adverts row: {}", e.what());
    }
    return a;
  };
  return s;
}

}  // namespace hx
