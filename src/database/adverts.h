// Banner adverts: one is drawn at random for every framed page. Adverts are
// read once and kept in a small cache. Where the rows come from is a
// pluggable source: the database table once the storage layer installs its
// reader (SetAdvertSource), else the built-in list of banners.
//
// Thread safety: all functions may be called from any thread; the cache
// holds its own lock across a miss's read.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "util/context.h"
#include "util/error.h"

namespace hx {

inline constexpr std::int16_t AdPathStyleContextRelative = 0;
inline constexpr int kBuiltinAdvertCount = 24;

struct Advert {
  std::int32_t AdId = -1;
  std::string ImagePath;
  std::int16_t PathStyle = -1;
  std::optional<std::string> Caption;
  std::optional<std::string> LinkURL;

  // "/" + ImagePath for site-relative paths; "" otherwise (no image).
  std::string ResolvePath() const;
};

struct AdvertSource {
  std::function<Result<std::int64_t>(const Context&)> count;
  // Fails with the "no rows" error when there is no such advert.
  std::function<Result<Advert>(const Context&, std::int32_t)> load;
};

// The built-in banners: ids 1 to 24, "images/ads/adNN.gif".
AdvertSource BuiltinAdvertSource();
// The table "adverts" through the shared pool.
AdvertSource DatabaseAdvertSource();
// Installs the source and a fresh cache of `cache_size` entries.
void SetAdvertSource(AdvertSource src, long long cache_size);

Result<Advert> HxGetAd(const Context& ctx, std::int32_t adid);
Result<Advert> HxGetRandomAd(const Context& ctx);

}  // namespace hx
