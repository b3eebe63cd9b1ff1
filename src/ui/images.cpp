/*
 * Serves images from three sources (stored images through a replaceable loader, built-in pictures
 * and advert banners looked up with builtin::Find) and turns uploaded picture bytes into a resized
 * GIF, PNG or JPEG. HxServeImage splits the request path and dispatches on its third piece; stored
 * ids go through ParseId and the loader that SetImageLoader swaps into a function-local static.
 * HxProcessUploadedImage checks byte size and signature, starts libvips once through InitVips,
 * decodes (BMPs through DecodeBmp into RGB memory), checks the pixel count, resizes with Lanczos
 * and a gravity correction, then encodes. VipsRef owns each intermediate libvips image and drops
 * its reference when it leaves scope or is reused through out().
 */
#include "ui/images.h"

#include <vips/vips.h>

#include <charconv>
#include <cstring>
#include <mutex>
#include <vector>

#include "platform/builtin.h"
#include "ui/static.h"

namespace hx::ui {

namespace {

// Function-local static, so the loader exists before first use; until SetImageLoader replaces it,
// every id fails with the fixed error text below, and store requests answer 404.
ImageLoader& Loader() {
  static ImageLoader loader = [](const Context&, std::int32_t) -> Result<StoredImage> {
    return Fail("sql: no rows in result set");
  };
  return loader;
}

void NotFoundText(http::Response& resp, std::string text) {
  resp.String(404, std::move(text), "text/plain; charset=UTF-8");
}

// Only a whole decimal string within int32 range is accepted: "5" gives 5, and "5x" is invalid
// syntax because p stops before the end. "99999999999" is out of range, and an empty string also
// gets the out-of-range message because that test comes first.
Result<std::int32_t> ParseId(std::string_view s) {
  std::int32_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec == std::errc::result_out_of_range)
    return Fail("strconv.Atoi: parsing \"{}\": value out of range", s);
  if (ec != std::errc() || p != s.data() + s.size()) return Fail("strconv.Atoi: parsing \"{}\": invalid syntax", s);
  return v;
}

// Every failure, a bad id or a loader error, becomes a 404 with the error text as its body;
// success sends the stored bytes with their stored MIME type.
void ServeStored(const Context& ctx, std::string_view id_text, http::Response& resp) {
  auto id = ParseId(id_text);
  if (!id) return NotFoundText(resp, id.error().What());
  auto img = Loader()(ctx, *id);
  if (!img) return NotFoundText(resp, img.error().What());
  resp.Blob(200, img->mime_type, std::move(img->data));
}

// ---- libvips ---------------------------------------------------------------

void InitVips() {
  // call_once starts libvips exactly once even when uploads arrive on several threads together; if
  // VIPS_INIT fails the lambda still returns normally, so the flag is consumed and no later call
  // tries again.
  static std::once_flag once;
  std::call_once(once, [] {
    if (VIPS_INIT("hexmoor") != 0) return;
    // Uploads are small; one worker thread per operation keeps the
    // request threads from fanning out.
    vips_concurrency_set(1);
    // A cache size of zero keeps no finished operations between calls, so nothing from one upload
    // is held for the next.
    vips_cache_set_max(0);
  });
}

// Holds one reference to a VipsImage; copying is deleted so that reference is dropped exactly
// once, in the destructor.
struct VipsRef {
  VipsImage* img = nullptr;
  VipsRef() = default;
  explicit VipsRef(VipsImage* i) : img(i) {}
  VipsRef(const VipsRef&) = delete;
  VipsRef& operator=(const VipsRef&) = delete;
  ~VipsRef() {
    if (img) g_object_unref(img);
  }
  // Hands the slot to a libvips call that writes a new image; any image already held is
  // unreferenced first, so reusing a VipsRef as an output does not keep the old one alive.
  VipsImage** out() {
    if (img) g_object_unref(img);
    img = nullptr;
    return &img;
  }
};

// Reads and then clears the libvips error buffer so the next failure does not repeat this text;
// trailing newlines and spaces are trimmed, and an empty buffer becomes "unknown error".
Error VipsError(std::string_view what) {
  std::string detail = vips_error_buffer();
  vips_error_clear();
  while (!detail.empty() && (detail.back() == '\n' || detail.back() == ' ')) detail.pop_back();
  return Error(fmt::format("{}: {}", what, detail.empty() ? std::string("unknown error") : detail));
}

// Little-endian read; p[3] is widened before the shift by 24 so a set high bit lands in the
// unsigned result, e.g. bytes 36 00 00 00 give 54.
std::uint32_t U32le(const unsigned char* p) {
  return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}
std::uint16_t U16le(const unsigned char* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }

// libvips has no BMP reader of its own, so uncompressed BMPs (1, 4, 8, 24
// and 32 bits per pixel) are decoded here into RGB bytes.
Result<std::vector<unsigned char>> DecodeBmp(std::string_view data, int& w, int& h) {
  const auto* p = reinterpret_cast<const unsigned char*>(data.data());
  const size_t n = data.size();
  // 54 bytes is a 14-byte file header plus a 40-byte info header, the smallest layout; every field
  // read below, up to offset 49, lies within it.
  if (n < 54) return Fail("bmp: truncated header");
  const std::uint32_t pixel_off = U32le(p + 10);
  const std::uint32_t hdr = U32le(p + 14);
  // hdr is the info header size; below 40 the fields read here are absent, and 14 + hdr must fit
  // in the file because the palette starts right after it.
  if (hdr < 40 || 14 + static_cast<size_t>(hdr) > n) return Fail("bmp: unsupported header");
  const auto width = static_cast<std::int32_t>(U32le(p + 18));
  const auto height = static_cast<std::int32_t>(U32le(p + 22));
  const int bpp = U16le(p + 28);
  const std::uint32_t compression = U32le(p + 30);
  std::uint32_t colors = U32le(p + 46);
  // A negative height marks rows stored top to bottom; INT32_MIN is refused because negating it
  // would overflow.
  if (width <= 0 || height == 0 || height == INT32_MIN) return Fail("bmp: bad dimensions");
  const bool top_down = height < 0;
  w = width;
  h = top_down ? -height : height;
  // The product is taken in 64 bits: 8000 x 6000 = 48,000,000 exceeds kMaxUploadPixels and is
  // refused before any pixel buffer is allocated.
  if (static_cast<std::int64_t>(w) * h > kMaxUploadPixels) return Fail("image is too large; please try again");
  // Compression 3 is let through only at 32 bpp, whose pixels are then read as plain B, G, R bytes
  // with the fourth byte skipped.
  if (compression != 0 && !(compression == 3 && bpp == 32)) return Fail("bmp: compressed bitmaps are not supported");
  if (bpp != 1 && bpp != 4 && bpp != 8 && bpp != 24 && bpp != 32) return Fail("bmp: unsupported depth {}", bpp);
  std::vector<std::array<unsigned char, 3>> palette;
  if (bpp <= 8) {
    // A zero or too-large colour count means the full palette for the depth, e.g. 16 entries at 4
    // bpp; each 4-byte entry stored as B, G, R, reserved is kept as R, G, B.
    if (colors == 0 || colors > (1u << bpp)) colors = 1u << bpp;
    const size_t pal_off = 14 + hdr;
    if (pal_off + colors * 4 > n) return Fail("bmp: truncated palette");
    for (std::uint32_t i = 0; i < colors; ++i) {
      const unsigned char* c = p + pal_off + i * 4;
      palette.push_back({c[2], c[1], c[0]});
    }
  }
  // Rows are padded to whole 4-byte words: w=3 at 24 bpp is 72 bits, (72+31)/32 = 3 words, so the
  // stride is 12 bytes.
  const size_t stride = ((static_cast<size_t>(w) * bpp + 31) / 32) * 4;
  // pixel_off is checked first so that n - pixel_off cannot wrap, and the subtraction keeps
  // pixel_off + stride*h from overflowing.
  if (pixel_off > n || stride * h > n - pixel_off) return Fail("bmp: truncated pixel data");
  std::vector<unsigned char> rgb(static_cast<size_t>(w) * h * 3);
  for (int y = 0; y < h; ++y) {
    // Bottom-up files store the last image row first, so output row y reads file row h-1-y.
    const unsigned char* row = p + pixel_off + stride * static_cast<size_t>(top_down ? y : h - 1 - y);
    unsigned char* out = rgb.data() + static_cast<size_t>(y) * w * 3;
    for (int x = 0; x < w; ++x) {
      if (bpp >= 24) {
        const unsigned char* px = row + static_cast<size_t>(x) * (bpp / 8);
        out[x * 3] = px[2];
        out[x * 3 + 1] = px[1];
        out[x * 3 + 2] = px[0];
      } else {
        // Packed pixels take the high bits first: at 4 bpp per_byte is 2, so x=2 reads byte 1 with
        // shift 4 and x=3 reads byte 1 with shift 0.
        const int per_byte = 8 / bpp;
        const int byte = row[x / per_byte];
        const int shift = (per_byte - 1 - x % per_byte) * bpp;
        const size_t idx = (byte >> shift) & ((1 << bpp) - 1);
        // An index past a short palette falls back to entry 0; the palette holds at least one
        // entry because colors is never left at zero.
        const auto& c = idx < palette.size() ? palette[idx] : palette[0];
        out[x * 3] = c[0];
        out[x * 3 + 1] = c[1];
        out[x * 3 + 2] = c[2];
      }
    }
  }
  return rgb;
}

}  // namespace

// Runs without a lock, so it has to happen before any request reaches the loader.
void SetImageLoader(ImageLoader loader) { Loader() = std::move(loader); }

http::Handler HxServeImage() {
  return [](http::Request& req, http::Response& resp) -> Result<void> {
    // "/img/store/5" -> "/", "img/", "store/", "5".
    std::vector<std::string_view> pieces;
    std::string_view path = req.path();
    size_t start = 0;
    // Each piece keeps its trailing slash, so the kind compares as "store/" and only the last
    // piece is a bare name; a trailing slash or an extra segment changes the count and ends in the
    // 404 below.
    while (start < path.size()) {
      size_t slash = path.find('/', start);
      if (slash == std::string_view::npos) {
        pieces.push_back(path.substr(start));
        break;
      }
      pieces.push_back(path.substr(start, slash + 1 - start));
      start = slash + 1;
    }
    // Exactly four pieces: "/", a prefix, the kind and the name, e.g. "/images/builtin/logo.png".
    if (pieces.size() == 4) {
      std::string_view kind = pieces[2], name = pieces[3];
      if (kind == "store/") {
        ServeStored(req.ctx(), name, resp);
        return {};
      }
      if (kind == "builtin/" || kind == "ads/") {
        // The name is joined to a fixed directory and looked up with builtin::Find; a miss answers
        // 404 with the name in the text.
        const char* dir = kind == "builtin/" ? "ui/static_images/" : "ui/adbanners/";
        auto data = builtin::Find(fmt::format("{}{}", dir, name));
        if (!data) {
          NotFoundText(resp, fmt::format("open {}: file does not exist", name));
          return {};
        }
        // Only built-in files get an hour of public caching; stored images are sent without this
        // header.
        resp.SetHeader("Cache-Control", "public, max-age=3600");
        resp.Blob(200, ContentTypeFor(name), std::string(*data));
        return {};
      }
    }
    NotFoundText(resp, fmt::format("image not found: {}", req.path()));
    return {};
  };
}

http::Handler HxServeOstrelCompatibleImage() {
  return [](http::Request& req, http::Response& resp) -> Result<void> {
    // Same stored-image path as "store/", with the id taken from the "id" route parameter instead
    // of the path.
    ServeStored(req.ctx(), req.Param("id"), resp);
    return {};
  };
}

ImageFormat SniffImageFormat(std::string_view d) {
  // substr clamps at the end of the data, so input shorter than a signature simply fails to match.
  auto starts = [&](std::string_view sig) { return d.substr(0, sig.size()) == sig; };
  if (starts("GIF87a") || starts("GIF89a")) return ImageFormat::kGif;
  if (starts("\xFF\xD8\xFF")) return ImageFormat::kJpeg;
  if (starts("\x89PNG\r\n\x1A\n")) return ImageFormat::kPng;
  // BMP additionally needs 26 bytes, enough to reach width and height; DecodeBmp still demands its
  // own 54.
  if (starts("BM") && d.size() >= 26) return ImageFormat::kBmp;
  // The TIFF signatures contain a NUL byte, so their lengths are given explicitly; a plain C
  // string would end at it.
  if (starts(std::string_view("II*\0", 4)) || starts(std::string_view("MM\0*", 4))) return ImageFormat::kTiff;
  return ImageFormat::kUnknown;
}

Result<ProcessedImage> HxProcessUploadedImage(std::string_view file, int width, int height, std::int64_t maxbytes) {
  // Checked before sniffing or decoding, so an oversized file is refused at once; callers pass
  // limits such as UserPhotoMaxBytes.
  if (static_cast<std::int64_t>(file.size()) > maxbytes) return Fail("file is too large; please try again");
  if (width <= 0 || height <= 0) return Fail("invalid image size {}x{}", width, height);
  const ImageFormat fmt_in = SniffImageFormat(file);
  if (fmt_in == ImageFormat::kUnknown) return Fail("image: unknown format");
  InitVips();

  VipsRef in;
  std::vector<unsigned char> bmp_pixels;  // must outlive `in` for BMPs
  const void* buf = file.data();
  const size_t len = file.size();
  int rc = 0;
  switch (fmt_in) {
    // Sequential access lets libvips stream rows from top to bottom rather than decode the whole
    // image up front.
    case ImageFormat::kGif: rc = vips_gifload_buffer(const_cast<void*>(buf), len, in.out(), "access", VIPS_ACCESS_SEQUENTIAL, nullptr); break;
    case ImageFormat::kJpeg: rc = vips_jpegload_buffer(const_cast<void*>(buf), len, in.out(), "access", VIPS_ACCESS_SEQUENTIAL, nullptr); break;
    case ImageFormat::kPng: rc = vips_pngload_buffer(const_cast<void*>(buf), len, in.out(), "access", VIPS_ACCESS_SEQUENTIAL, nullptr); break;
    case ImageFormat::kTiff: rc = vips_tiffload_buffer(const_cast<void*>(buf), len, in.out(), "access", VIPS_ACCESS_SEQUENTIAL, nullptr); break;
    case ImageFormat::kBmp: {
      int w = 0, h = 0;
      auto px = DecodeBmp(file, w, h);
      if (!px) return std::unexpected(px.error());
      bmp_pixels = std::move(*px);
      *in.out() = vips_image_new_from_memory(bmp_pixels.data(), bmp_pixels.size(), w, h, 3, VIPS_FORMAT_UCHAR);
      rc = in.img ? 0 : -1;
      break;
    }
    // Cannot be reached after the earlier return; rc stays 0 with no image, so the check below
    // would report a decode failure.
    case ImageFormat::kUnknown: break;
  }
  if (rc != 0 || !in.img) return std::unexpected(VipsError("image: cannot decode"));
  // The loaders above read only the header so far: check the size before
  // any pixel is decoded.
  const std::int64_t pixels = static_cast<std::int64_t>(vips_image_get_width(in.img)) * vips_image_get_height(in.img);
  // For BMPs this repeats the limit already checked in DecodeBmp.
  if (pixels > kMaxUploadPixels) return Fail("image is too large; please try again");

  VipsRef resized;
  // Separate factors stretch to the exact target shape: 400x300 to 100x100 gives hscale 0.25 and
  // vscale 0.333.
  const double hscale = static_cast<double>(width) / vips_image_get_width(in.img);
  const double vscale = static_cast<double>(height) / vips_image_get_height(in.img);
  if (vips_resize(in.img, resized.out(), hscale, "vscale", vscale, "kernel", VIPS_KERNEL_LANCZOS3, nullptr) != 0)
    return std::unexpected(VipsError("image: cannot resize"));
  // Rounding in the resize can leave a pixel too many or too few.
  if (vips_image_get_width(resized.img) != width || vips_image_get_height(resized.img) != height) {
    VipsRef exact;
    // Anchored at the top left, gravity crops or pads by copying edge pixels, e.g. a 99-pixel-wide
    // result becomes 100 with its last column repeated.
    if (vips_gravity(resized.img, exact.out(), VIPS_COMPASS_DIRECTION_NORTH_WEST, width, height, "extend",
                     VIPS_EXTEND_COPY, nullptr) != 0)
      return std::unexpected(VipsError("image: cannot resize"));
    // The swap moves the corrected image into resized; the previous one is released when exact
    // leaves scope.
    std::swap(resized.img, exact.img);
  }

  void* out_buf = nullptr;
  size_t out_len = 0;
  ProcessedImage result;
  // GIF and PNG keep their format; JPEG, BMP and TIFF input all become JPEG.
  if (fmt_in == ImageFormat::kGif) {
    rc = vips_gifsave_buffer(resized.img, &out_buf, &out_len, nullptr);
    result.mime_type = "image/gif";
  } else if (fmt_in == ImageFormat::kPng) {
    rc = vips_pngsave_buffer(resized.img, &out_buf, &out_len, nullptr);
    result.mime_type = "image/png";
  } else {
    VipsRef flat;
    VipsImage* src = resized.img;
    // JPEG carries no alpha, so transparency is flattened first; flat must stay alive through the
    // save because src points at its image.
    if (vips_image_hasalpha(src)) {
      if (vips_flatten(src, flat.out(), nullptr) != 0) return std::unexpected(VipsError("image: cannot encode"));
      src = flat.img;
    }
    rc = vips_jpegsave_buffer(src, &out_buf, &out_len, "Q", 90, nullptr);
    result.mime_type = "image/jpeg";
  }
  if (rc != 0 || !out_buf) return std::unexpected(VipsError("image: cannot encode"));
  // The bytes are copied into the result and the buffer libvips allocated is released with g_free.
  result.data.assign(static_cast<const char*>(out_buf), out_len);
  g_free(out_buf);
  return result;
}

}  // namespace hx::ui
