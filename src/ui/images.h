// Images: the built-in pictures and advert banners, images kept in the
// database image store, and the processing of uploaded pictures into stored
// images of a fixed size. Uploads are checked before any decoder sees them:
// the first bytes must be a GIF, JPEG, PNG, BMP or TIFF signature (each goes
// straight to its own decoder), and a picture above 40 megapixels is
// refused from its header, before decoding.
//
// Thread safety: the handlers and HxProcessUploadedImage may run on any
// number of threads; SetImageLoader is called once at start-up.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "platform/http/router.h"
#include "util/context.h"
#include "util/error.h"

namespace hx::ui {

inline constexpr int UserPhotoWidth = 100;
inline constexpr int UserPhotoHeight = 100;
inline constexpr std::int64_t UserPhotoMaxBytes = 2097152;
inline constexpr int CommunityLogoWidth = 110;
inline constexpr int CommunityLogoHeight = 60;
inline constexpr std::int64_t CommunityLogoMaxBytes = 2097152;
inline constexpr std::int64_t kMaxUploadPixels = 40'000'000;

struct StoredImage {
  std::string mime_type;
  std::string data;
};
// Loads a stored image by id (the image store of the storage layer).
using ImageLoader = std::function<Result<StoredImage>(const Context&, std::int32_t id)>;
void SetImageLoader(ImageLoader loader);

// GET /img/* and /images/*: "store/<id>", "builtin/<name>", "ads/<name>".
http::Handler HxServeImage();
// GET /ostrel/imagedata/:id.
http::Handler HxServeOstrelCompatibleImage();

enum class ImageFormat { kUnknown, kGif, kJpeg, kPng, kBmp, kTiff };
// The format named by the first bytes of `data`.
ImageFormat SniffImageFormat(std::string_view data);

struct ProcessedImage {
  std::string data;
  std::string mime_type;
};
// Resizes an uploaded picture to exactly width x height (Lanczos); GIF stays
// GIF, PNG stays PNG, everything else becomes JPEG at quality 90.
Result<ProcessedImage> HxProcessUploadedImage(std::string_view file, int width, int height, std::int64_t maxbytes);

}  // namespace hx::ui
