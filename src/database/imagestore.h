// Stored images (user photos, community logos) in table imagestore: one
// image per kind and owner. Storing again replaces the content and keeps the
// identifier, so URLs handed out stay valid; concurrent stores for one
// owner serialise on a per-owner database lock, so they never create a
// second row.
//
// Thread safety: all functions may be called from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "util/context.h"
#include "util/error.h"

namespace hx {

inline constexpr std::int16_t kImageTypeUserPhoto = 1;
inline constexpr std::int16_t kImageTypeCommunityLogo = 2;

struct ImageStore {
  std::int32_t ImgId = -1;
  std::int16_t TypeCode = 0;
  std::optional<std::int32_t> OwnerID;
  std::string MimeType;
  std::int32_t Length = 0;
  std::string Data;

  // Updates an image with an id above 0, else inserts it and takes the new id.
  Result<void> Save(const Context& ctx);
};

Result<ImageStore> HxStoreImage(const Context& ctx, std::int16_t kind, std::int32_t owner, std::string mime_type,
                                std::string data);
// Fails with the "no rows" error when there is no such image.
Result<ImageStore> HxLoadImage(const Context& ctx, std::int32_t id);

}  // namespace hx
