// Unit tests of the page layer's pieces: template helpers, menus, message
// box confirmation, and the processing of uploaded images.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <vips/vips.h>
#include <zlib.h>

#include "database/adverts.h"
#include "testing/web_support.h"
#include "ui/hxcontext.h"
#include "ui/images.h"
#include "ui/menus.h"
#include "ui/messagebox.h"
#include "ui/render_wrap.h"
#include "ui/templates.h"

namespace hx::ui {
namespace {

using ::testing::HasSubstr;
using ::testing::MatchesRegex;

// A bound context over a request, with a session of `store`.
struct Bound {
  http::Request req;
  http::Response resp;
  HxContext* ctx = nullptr;
  // Puts the store on the request under kSessionStoreKey, as SessionStoreInjector does, before
  // newContext builds the context. An optional cookie makes the context pick up an existing
  // session.
  Bound(HxSessionStore& store, std::string target, std::string cookie = {}) : req("GET", std::move(target)) {
    if (!cookie.empty()) req.headers().Add("Cookie", "HEXMOOR_SESSION=" + cookie);
    req.SetValue(std::string(kSessionStoreKey), &store);
    ctx = *newContext(req, resp);
  }
  // Hands the context back with RecycleContext when the Bound goes out of scope.
  ~Bound() { RecycleContext(req); }
};

TEST(TemplateHelpersTest, PostRewrite) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"see x-postlink:conf.12.3!", "see /go/conf.12.3!"},
      {"x-userlink:bob.", "/user/bob."},
      {"x-userlink:.dot", "x-userlink:.dot"},
      {"x-postlink:", "x-postlink:"},
      {"a x-postlink:a~b and x-userlink:c$d", "a /go/a~b and /user/c$d"},
  };
  // x-postlink:X becomes /go/X and x-userlink:X becomes /user/X. A trailing "!" or "." stays
  // outside the target. A target that is empty or starts with "." is left unchanged. "~" and "$"
  // count as part of the target.
  for (const auto& c : cases) EXPECT_EQ(PostRewrite(c.in), c.out) << c.in;
}

TEST(TemplateHelpersTest, YearRange) {
  // "year:-3" with 2026 gives four years counting down, from 2026 to 2023, and the text after the
  // marker is ignored. "year:-100" gives 101 years.
  auto r = MakeYearRange("year:-3 extra", 2026);
  ASSERT_TRUE(r);
  ASSERT_EQ(r->AsList().size(), 4u);
  EXPECT_EQ(r->AsList().front().AsInt(), 2026);
  EXPECT_EQ(r->AsList().back().AsInt(), 2023);
  EXPECT_EQ(MakeYearRange("year:-100", 2026)->AsList().size(), 101u);
  EXPECT_THAT(MakeYearRange("nothing", 2026).error().What(), HasSubstr("cannot locate year: marker in param nothing"));
  EXPECT_THAT(MakeYearRange("year:abc", 2026).error().What(), HasSubstr("bad string in yearRange: abc"));
}

TEST(TemplateHelpersTest, RenderedFunctionsAndPasswordsBlanked) {
  testing::SetUpWebLayer();
  auto render = [](std::string_view src) {
    auto t = Templates().FromString("t", src);
    EXPECT_TRUE(t) << t.error().What();
    auto out = t->RenderToString({});
    EXPECT_TRUE(out) << out.error().What();
    return out ? *out : std::string();
  };
  // The end of MakeIntRange is exclusive: 1 to 31 prints nine two-character entries and 22
  // three-character ones, 18 + 66 = 84 characters.
  EXPECT_EQ(render("{% for i in MakeIntRange(1, 32, 1) %}{{ i }},{% endfor %}").size(), std::string("1,").size() * 9 + 3 * 22);
  EXPECT_EQ(render("{{ iif(1, 'a', 'b') }}{{ iif(0, 'a', 'b') }}"), "ab");
  // The database password renders empty even though the configuration is reachable from templates.
  EXPECT_EQ(render("[{{ GlobalConfig.Database.Password }}]{{ HexmoorVersion }}"), "[]0.2.1");
  EXPECT_EQ(render("{{ HxMenu('top').Title }}/{{ HxMenu('nope') is none }}"), "Front Page/True");
  // A step of zero is accepted when the template is parsed but fails when it is rendered.
  auto zero = Templates().FromString("z", "{% for i in MakeIntRange(1, 5, 0) %}{% endfor %}");
  ASSERT_TRUE(zero);
  EXPECT_FALSE(zero->RenderToString({}));
}

TEST(MenuTest, PermissionLevelsAndFilters) {
  testing::SetUpWebLayer();
  auto defs = ParseMenuDefinitions(R"(
menudefs:
  - id: m
    title: T
    subtitle: "of [CNAME]"
    permSet: user
    items:
      - { text: a, link: "/comm/[CID]/x/[CONFID]", permission: "1000" }
      - { text: b, link: "/b" }
)");
  ASSERT_TRUE(defs) << defs.error().What();
  const MenuDefinition& m = *(*defs)[0];
  HxSessionStore store(std::chrono::hours(1));
  struct Case {
    std::int32_t uid;
    bool shown;
  } cases[] = {{2, true}, {3, false}};  // alice 1000, bob 999
  for (const auto& c : cases) {
    Bound b(store, "/");
    b.ctx->ReplaceUser(*Accounts().GetUser(Context::Background(), c.uid));
    // Item a needs level 1000, so only alice sees it. Item b names no permission and shows for
    // both users.
    EXPECT_EQ(m.Items[0].Show(*b.ctx), c.shown) << c.uid;
    EXPECT_TRUE(m.Items[1].Show(*b.ctx));
  }
  // FilterConference fills [CNAME], [CID] and [CONFID] into a copy, and the copy's items point
  // back at the copy, not at m.
  auto f = m.FilterConference("Club", "abc", "general");
  EXPECT_EQ(f->Subtitle, "of Club");
  EXPECT_EQ(f->Items[0].Link, "/comm/abc/x/general");
  EXPECT_EQ(f->Items[0].Menu, f.get());
  EXPECT_EQ(HxMenu("sysadmin")->Items.size(), 7u);
}

TEST(MessageBoxTest, ConfirmTokenServesOnceAndOnlyForTheRenderedBox) {
  testing::SetUpWebLayer();
  HxSessionStore store(std::chrono::hours(1));
  EXPECT_THAT(HxLoadMessageBox("nosuch").error().What(), "message box not found");

  std::string session_id, yes_link;
  {
    Bound b(store, "/t");
    session_id = b.ctx->Session()->ID();
    auto box = HxLoadMessageBox("nuke");
    ASSERT_TRUE(box);
    // Never rendered in this session: nothing validates.
    http::Request forged("GET", "/t?confirm=" + std::string(104, 'a'));
    // Binding the forged request lets Validate see its confirm parameter. The box was never
    // rendered in this session, so even a well-formed 104-character token fails.
    b.ctx->Bind(forged, b.resp);
    EXPECT_FALSE(box->Validate(*b.ctx, "yes"));
    // The real request is bound again before rendering, so the nonce is stored in this session.
    b.ctx->Bind(b.req, b.resp);
    box->SetLink("yes", "/x?y=1");
    box->SetLink("no", "/back");
    PageResult r = box->Render(*b.ctx);
    EXPECT_EQ(r.kind, "framed");
    EXPECT_EQ(r.text, "messagebox");
    EXPECT_EQ(b.ctx->FrameTitle(), "Nuke Message");
    const auto& links = b.ctx->VarMap().Find("buttonLinks")->AsList();
    yes_link = links[0].AsString();
    // The link already has a query, so the token is appended with "&confirm=".
    EXPECT_THAT(yes_link, MatchesRegex("/x\\?y=1&confirm=[0-9a-f]{104}"));
    EXPECT_EQ(links[1].AsString(), "/back");
    ASSERT_TRUE(b.ctx->SaveSession());  // the browser now knows the session
  }
  // Skips the eight characters of "confirm=" to keep only the token.
  const std::string confirm = yes_link.substr(yes_link.find("confirm=") + 8);
  for (int visit = 0; visit < 2; ++visit) {
    // Each visit builds a new context on the saved session. The first visit uses up the nonce, and
    // the second finds none.
    Bound b(store, "/x?y=1&confirm=" + confirm, session_id);
    auto box = HxLoadMessageBox("nuke");
    EXPECT_EQ(box->Validate(*b.ctx, "yes"), visit == 0) << visit;
  }
}

TEST(AdvertTest, RandomAdvertsComeFromTheBuiltInBanners) {
  SetAdvertSource(BuiltinAdvertSource(), 30);
  std::set<std::int32_t> seen;
  // 400 draws are enough to see every one of the 24 built-in banners.
  for (int i = 0; i < 400; ++i) {
    auto ad = HxGetRandomAd(Context::Background());
    ASSERT_TRUE(ad);
    seen.insert(ad->AdId);
    EXPECT_EQ(ad->ResolvePath(), fmt::format("/images/ads/ad{:02}.gif", ad->AdId));
  }
  EXPECT_EQ(seen.size(), 24u);
  Advert other;
  other.PathStyle = 1;
  other.ImagePath = "x.gif";
  // An advert with PathStyle 1 and a bare file name resolves to an empty path.
  EXPECT_EQ(other.ResolvePath(), "");
  AdvertSource empty;
  empty.count = [](const Context&) -> Result<std::int64_t> { return 0; };
  empty.load = [](const Context&, std::int32_t) -> Result<Advert> { return Fail("sql: no rows in result set"); };
  // With a count of 0 no advert can be picked, so HxGetRandomAd fails. The built-in source is set
  // again afterwards for later tests.
  SetAdvertSource(empty, 30);
  EXPECT_FALSE(HxGetRandomAd(Context::Background()));
  SetAdvertSource(BuiltinAdvertSource(), 30);
}

// ---- images -----------------------------------------------------------------

std::string EncodeWith(int width, int height, const char* suffix) {
  VipsImage* img = nullptr;
  // Makes a three-band black image and adds 120 to every value. It is cast to 8 bits so each
  // format can save it, then encoded by suffix. The buffer is freed with g_free and the images are
  // released in reverse order.
  EXPECT_EQ(vips_black(&img, width, height, "bands", 3, nullptr), 0);
  VipsImage* lit = nullptr;
  EXPECT_EQ(vips_linear1(img, &lit, 1.0, 120.0, nullptr), 0);
  VipsImage* u8 = nullptr;
  EXPECT_EQ(vips_cast_uchar(lit, &u8, nullptr), 0);
  void* buf = nullptr;
  size_t len = 0;
  EXPECT_EQ(vips_image_write_to_buffer(u8, suffix, &buf, &len, nullptr), 0);
  std::string out(static_cast<const char*>(buf), len);
  g_free(buf);
  g_object_unref(u8);
  g_object_unref(lit);
  g_object_unref(img);
  return out;
}

// A 24-bit BMP of w x h pixels.
std::string Bmp(int w, int h) {
  // Rows are padded to a multiple of four bytes: Bmp(5, 3) has 15-byte rows padded to 16, for 54 +
  // 16 * 3 = 102 bytes.
  const int stride = (w * 3 + 3) / 4 * 4;
  std::string b(54 + static_cast<size_t>(stride) * h, '\0');
  auto put32 = [&](size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + i] = static_cast<char>((v >> (8 * i)) & 255);
  };
  // These are the standard little-endian BMP header fields: file size at 2, pixel data offset at
  // 10, info header size 40 at 14, width at 18, height at 22, one plane at 26 and 24 bits per
  // pixel at 28.
  b[0] = 'B', b[1] = 'M';
  put32(2, static_cast<std::uint32_t>(b.size()));
  put32(10, 54);
  put32(14, 40);
  put32(18, static_cast<std::uint32_t>(w));
  put32(22, static_cast<std::uint32_t>(h));
  b[26] = 1;
  b[28] = 24;
  // Pixel bytes vary with their position, so the image is not uniform.
  for (size_t i = 54; i < b.size(); ++i) b[i] = static_cast<char>(i * 7);
  return b;
}

// A PNG whose header claims w x h pixels, without real pixel data.
std::string PngHeaderOnly(std::uint32_t w, std::uint32_t h) {
  std::string png("\x89PNG\r\n\x1A\n", 8);
  // Each chunk is a big-endian length, the four-character type, the data, and a CRC-32 over type
  // and data, as the PNG format requires.
  auto chunk = [&](const char* type, std::string data) {
    std::string body = std::string(type, 4) + data;
    auto be32 = [](std::uint32_t v) {
      return std::string{static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
                         static_cast<char>(v)};
    };
    png += be32(static_cast<std::uint32_t>(data.size())) + body;
    png += be32(static_cast<std::uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(body.data()), body.size())));
  };
  std::string ihdr;
  for (std::uint32_t v : {w, h})
    for (int s = 24; s >= 0; s -= 8) ihdr += static_cast<char>((v >> s) & 255);
  // After the big-endian width and height come bit depth 8, colour type 2 (RGB), and compression,
  // filter and interlace methods of 0.
  ihdr += std::string("\x08\x02\x00\x00\x00", 5);
  chunk("IHDR", ihdr);
  // The IDAT bytes hold no real image data, so only the header can be read.
  chunk("IDAT", std::string(8, '\0'));
  chunk("IEND", "");
  return png;
}

void ExpectSize(const ProcessedImage& p, int w, int h) {
  // The empty option string lets vips detect the format from the buffer.
  VipsImage* img = vips_image_new_from_buffer(p.data.data(), p.data.size(), "", nullptr);
  ASSERT_NE(img, nullptr);
  EXPECT_EQ(vips_image_get_width(img), w);
  EXPECT_EQ(vips_image_get_height(img), h);
  g_object_unref(img);
}

TEST(ImageTest, UploadsAreResizedAndReencodedByFormat) {
  ASSERT_EQ(VIPS_INIT("test"), 0);
  struct Case {
    std::string input;
    int w, h;
    const char* mime;
  } cases[] = {
      {EncodeWith(300, 200, ".png"), 100, 100, "image/png"},
      {EncodeWith(40, 30, ".gif"), 110, 60, "image/gif"},
      {EncodeWith(64, 64, ".jpg"), 100, 100, "image/jpeg"},
      {EncodeWith(20, 10, ".tif"), 110, 60, "image/jpeg"},
      {Bmp(5, 3), 100, 100, "image/jpeg"},
  };
  // PNG and GIF keep their format, while JPEG, TIFF and BMP come out as JPEG. Each output has
  // exactly the requested size, so a 300x200 PNG becomes 100x100.
  for (const auto& c : cases) {
    auto r = HxProcessUploadedImage(c.input, c.w, c.h, UserPhotoMaxBytes);
    ASSERT_TRUE(r) << c.mime << ": " << r.error().What();
    EXPECT_EQ(r->mime_type, c.mime);
    ExpectSize(*r, c.w, c.h);
  }
}

TEST(ImageTest, RefusalsBeforeDecoding) {
  // 3 << 20 is 3,145,728 bytes, refused by size before any parsing.
  EXPECT_EQ(HxProcessUploadedImage(std::string(3 << 20, 'x'), 100, 100, UserPhotoMaxBytes).error().What(),
            "file is too large; please try again");
  // Only the header claims 8000 x 6000 pixels; the size is refused from it before any decoding.
  EXPECT_EQ(HxProcessUploadedImage(PngHeaderOnly(8000, 6000), 100, 100, UserPhotoMaxBytes).error().What(),
            "image is too large; please try again");
  std::string huge_bmp = Bmp(2, 2);
  // Width and height are little-endian, so the bytes 0x10 and 0x27 give 0x2710.
  huge_bmp[18] = 0x10, huge_bmp[19] = 0x27;  // 10000 wide
  huge_bmp[22] = 0x10, huge_bmp[23] = 0x27;  // 10000 high
  EXPECT_EQ(HxProcessUploadedImage(huge_bmp, 100, 100, UserPhotoMaxBytes).error().What(),
            "image is too large; please try again");
  // SVG, PDF and WebP inputs are all refused.
  for (std::string bad : {std::string("<svg xmlns='http://www.w3.org/2000/svg'/>"), std::string("%PDF-1.4"),
                          std::string("RIFF....WEBPVP8 ")}) {
    EXPECT_FALSE(HxProcessUploadedImage(bad, 100, 100, UserPhotoMaxBytes)) << bad;
  }
  // A PNG signature followed by garbage fails once decoding begins.
  EXPECT_FALSE(HxProcessUploadedImage(std::string("\x89PNG\r\n\x1A\ngarbage", 15), 100, 100, UserPhotoMaxBytes));
}

}  // namespace
}  // namespace hx::ui
