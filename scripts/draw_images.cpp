// Draws the built-in pictures (icons, logos, default photo and community
// logo, advert banners, HTML reference swatches) from SVG with libvips and
// writes them under src/ui/. Run by hand when the artwork changes; the
// results are committed, so the build never runs this.
//
//   g++ -std=c++20 -O1 scripts/draw_images.cpp $(pkg-config --cflags --libs vips) -o /tmp/draw_images
//   /tmp/draw_images src/ui
#include <vips/vips.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

namespace {

// The output directory. main sets it before the first Save, and WriteFile joins it to each
// relative path.
std::string g_root;

// Rasterises an SVG document held in memory. On a parse error it prints the libvips error and
// exits, so callers never receive a null image.
VipsImage* Raster(const std::string& svg) {
  VipsImage* img = nullptr;
  if (vips_svgload_buffer(const_cast<char*>(svg.data()), svg.size(), &img, nullptr) != 0) {
    std::fprintf(stderr, "svg: %s\n", vips_error_buffer());
    std::exit(1);
  }
  return img;
}

// The target subdirectories must already exist. A failed open is not reported: the write on the
// unopened stream does nothing.
void WriteFile(const std::string& rel, const void* data, size_t len) {
  std::ofstream out(g_root + "/" + rel, std::ios::binary);
  out.write(static_cast<const char*>(data), static_cast<std::streamsize>(len));
}

// Picks the encoder by file extension: PNG at the highest zlib compression, GIF with defaults, and
// JPEG for anything else.
void Save(const std::string& svg, const std::string& rel) {
  VipsImage* img = Raster(svg);
  void* buf = nullptr;
  size_t len = 0;
  int rc = 0;
  if (rel.ends_with(".png")) {
    rc = vips_pngsave_buffer(img, &buf, &len, "compression", 9, nullptr);
  } else if (rel.ends_with(".gif")) {
    rc = vips_gifsave_buffer(img, &buf, &len, nullptr);
  } else {
    // JPEG has no alpha channel, so the image is first flattened onto a white background. For
    // example, a transparent pixel becomes 255,255,255.
    VipsImage* flat = nullptr;
    double white[3] = {255, 255, 255};
    VipsArrayDouble* bg = vips_array_double_new(white, 3);
    vips_flatten(img, &flat, "background", bg, nullptr);
    // The background array is no longer needed once vips_flatten has been called, so this
    // reference is dropped here.
    vips_area_unref(VIPS_AREA(bg));
    rc = vips_jpegsave_buffer(flat, &buf, &len, "Q", 90, nullptr);
    g_object_unref(flat);
  }
  // An encoder error stops the program and names the file it was writing.
  if (rc != 0) {
    std::fprintf(stderr, "%s: %s\n", rel.c_str(), vips_error_buffer());
    std::exit(1);
  }
  // The encoded buffer belongs to this function. It is freed with g_free after writing, and the
  // source image is released last.
  WriteFile(rel, buf, len);
  g_free(buf);
  g_object_unref(img);
}

// An ICO file holding one PNG image.
void SaveIco(const std::string& svg, const std::string& rel, int size) {
  // The PNG encoder's return value is not checked here, unlike in Save.
  VipsImage* img = Raster(svg);
  void* buf = nullptr;
  size_t len = 0;
  vips_pngsave_buffer(img, &buf, &len, nullptr);
  std::string ico;
  // Both helpers append little-endian fields: u16 adds two bytes, u32 adds four.
  auto u16 = [&](int v) { ico += char(v & 255); ico += char((v >> 8) & 255); };
  auto u32 = [&](unsigned v) { for (int i = 0; i < 4; ++i) ico += char((v >> (8 * i)) & 255); };
  // The 6-byte ICONDIR header: reserved 0, type 1 (icon) and an image count of 1.
  u16(0); u16(1); u16(1);
  // The entry's width and height are single bytes, where 0 means 256. For example, size 32 writes
  // 32, and 256 or more writes 0.
  ico += char(size >= 256 ? 0 : size);
  ico += char(size >= 256 ? 0 : size);
  // The palette colour count and the reserved byte are both 0.
  ico += char(0); ico += char(0);
  // One colour plane and 32 bits per pixel.
  u16(1); u16(32);
  u32(static_cast<unsigned>(len));
  // The PNG data starts right after the 6-byte header and the 16-byte directory entry, so the
  // offset is 6 + 16 = 22.
  u32(22);
  ico.append(static_cast<const char*>(buf), len);
  WriteFile(rel, ico.data(), ico.size());
  g_free(buf);
  g_object_unref(img);
}

// The mark: a hexagon with a stylised H, in a box of `s` pixels at (x, y).
std::string Mark(double x, double y, double s, const std::string& fill = "#4f46e5") {
  // The artwork is drawn in a 100-unit square and then scaled by s/100. For example, s = 32 gives
  // scale 0.32, so the hexagon spans 32 pixels.
  char b[1024];
  std::snprintf(b, sizeof b,
                "<g transform='translate(%g %g) scale(%g)'>"
                "<polygon points='50,2 92,26 92,74 50,98 8,74 8,26' fill='%s'/>"
                "<polygon points='50,12 83,31 83,69 50,88 17,69 17,31' fill='none' stroke='#c7d2fe' stroke-width='3'/>"
                "<path d='M34 30 V70 M66 30 V70 M34 50 H66' stroke='white' stroke-width='10' stroke-linecap='round' fill='none'/>"
                "</g>",
                x, y, s / 100.0, fill.c_str());
  return b;
}

// The width, height and viewBox match, so one SVG user unit is one output pixel.
std::string Svg(int w, int h, const std::string& body) {
  char head[256];
  std::snprintf(head, sizeof head, "<svg xmlns='http://www.w3.org/2000/svg' width='%d' height='%d' viewBox='0 0 %d %d'>", w,
                h, w, h);
  return std::string(head) + body + "</svg>";
}

// One banner: the start and end colours of its left-to-right gradient, then its two lines of text.
struct Ad {
  const char* from;
  const char* to;
  const char* headline;
  const char* tagline;
};

}  // namespace

int main(int argc, char** argv) {
  // The usage text and exit code 2 cover both a wrong argument count and a VIPS_INIT failure,
  // which returns nonzero.
  if (argc != 2 || VIPS_INIT(argv[0])) {
    std::fprintf(stderr, "usage: %s <src/ui>\n", argv[0]);
    return 2;
  }
  g_root = argv[1];
  const std::string font = "font-family='Lato, DejaVu Sans, sans-serif'";

  // Icons.
  Save(Svg(32, 32, Mark(0, 0, 32)), "static_images/HexmoorIcon32.png");
  // The same 32-pixel artwork as the PNG above, wrapped in an ICO container.
  SaveIco(Svg(32, 32, Mark(0, 0, 32)), "static_images/HexmoorIcon32.ico", 32);
  // A 140-pixel mark at (20, 20) leaves a 20-pixel margin on each side of the 180-pixel rounded
  // tile.
  Save(Svg(180, 180, "<rect width='180' height='180' rx='36' fill='#eef2ff'/>" + Mark(20, 20, 140)),
       "static_images/HexmoorAppleIcon.png");

  // The big logo and the header logo.
  Save(Svg(512, 512,
           "<rect width='512' height='512' fill='none'/>" + Mark(96, 40, 320) +
               "<text x='256' y='440' text-anchor='middle' " + font +
               " font-size='88' font-weight='900' fill='#1e1b4b'>Hexmoor</text>" +
               "<text x='256' y='490' text-anchor='middle' " + font +
               " font-size='30' fill='#4338ca' letter-spacing='6'>COMMUNITIES</text>"),
       "static_images/HexmoorLogo.png");
  // Header logo: an 88-pixel mark at (4, 4) fills the 96-pixel height, and the text starts at x =
  // 104, just past the mark's right edge at 92.
  Save(Svg(384, 96,
           Mark(4, 4, 88) + "<text x='104' y='58' " + font +
               " font-size='52' font-weight='900' fill='#1e1b4b'>Hexmoor</text>" + "<text x='106' y='84' " + font +
               " font-size='17' fill='#4f46e5' letter-spacing='3'>POWERED COMMUNITIES</text>"),
       "static_images/powered-by-hexmoor.png");
  // A round emblem with a triangle, followed by a single line of text.
  Save(Svg(300, 80,
           "<circle cx='40' cy='40' r='34' fill='#0f766e'/><path d='M22 52 L40 22 L58 52 Z' fill='#ccfbf1'/>"
           "<text x='88' y='52' " + font + " font-size='38' font-weight='700' fill='#134e4a'>Quenmark</text>"),
       "static_images/Quenmark-logo.png");

  // Default community logo and user photo.
  Save(Svg(110, 60,
           "<defs><linearGradient id='g' x1='0' y1='0' x2='1' y2='1'><stop offset='0' stop-color='#6366f1'/>"
           "<stop offset='1' stop-color='#0ea5e9'/></linearGradient></defs>"
           "<rect width='110' height='60' fill='url(#g)'/>"
           "<circle cx='40' cy='24' r='9' fill='#e0e7ff'/><circle cx='70' cy='24' r='9' fill='#e0e7ff'/>"
           "<circle cx='55' cy='20' r='10' fill='white'/>"
           "<path d='M25 50 Q40 32 55 44 Q70 32 85 50 Z' fill='#e0e7ff'/><path d='M38 52 Q55 30 72 52 Z' fill='white'/>"),
       "static_images/default-community.jpg");
  // Default user photo: a grey head and shoulders on a light square.
  Save(Svg(100, 100,
           "<rect width='100' height='100' fill='#e2e8f0'/><circle cx='50' cy='38' r='20' fill='#94a3b8'/>"
           "<path d='M14 100 Q14 64 50 64 Q86 64 86 100 Z' fill='#94a3b8'/>"),
       "static_images/no-user.png");

  // Advert banners.
  const Ad ads[24] = {
      {"#4f46e5", "#7c3aed", "Start a community today", "Conferences, topics and friends in one place"},
      {"#0ea5e9", "#2563eb", "Talk it over", "Threaded conferences that keep every reply"},
      {"#059669", "#0d9488", "Gardeners Unite", "Swap seeds, tips and harvest stories"},
      {"#d97706", "#dc2626", "Chili Cook-Off Forum", "Recipes hot enough to melt your keyboard"},
      {"#7c3aed", "#db2777", "Night Sky Watchers", "Share your best telescope sightings"},
      {"#0891b2", "#0e7490", "Sailing Circle", "Charts, knots and tall tales from the sea"},
      {"#65a30d", "#15803d", "Trail Runners", "Routes, races and muddy shoes"},
      {"#be123c", "#9f1239", "Book Club Central", "This month: the classics, reread"},
      {"#1d4ed8", "#1e3a8a", "Code Review Lounge", "Friendly eyes on your pull requests"},
      {"#ea580c", "#c2410c", "Bread Bakers", "Sourdough starters welcome"},
      {"#0f766e", "#115e59", "Birding Notes", "Log every warbler, share every photo"},
      {"#9333ea", "#6b21a8", "Retro Games Guild", "Pixels, cartridges and high scores"},
      {"#0284c7", "#0369a1", "Weather Nerds", "Fronts, forecasts and cloud spotting"},
      {"#b45309", "#92400e", "Woodshop Talk", "Measure twice, post once"},
      {"#16a34a", "#166534", "Hexmoor Helpers", "Ask the community anything"},
      {"#e11d48", "#be185d", "Film Society", "Reviews, retrospectives and rewatches"},
      {"#2563eb", "#4338ca", "Chess Corner", "Openings, endgames and friendly matches"},
      {"#ca8a04", "#a16207", "Beekeepers' Hive", "Everything about honey and hives"},
      {"#0d9488", "#0f766e", "Language Exchange", "Practice with native speakers"},
      {"#7e22ce", "#581c87", "Poetry Workshop", "Verse, critique and encouragement"},
      {"#dc2626", "#991b1b", "Cycling Club", "Group rides every weekend"},
      {"#4338ca", "#312e81", "History Buffs", "From antiquity to yesterday"},
      {"#059669", "#047857", "Home Cooks", "Weeknight dinners made easy"},
      {"#475569", "#1e293b", "Your banner here", "Reach every page of this site"},
  };
  // The files are named ad01.gif to ad24.gif, since %02d formats i + 1. In each 468×60 banner, the
  // 48-pixel white mark at (8, 6) ends at x = 56, and the text starts at x = 68.
  for (int i = 0; i < 24; ++i) {
    const Ad& a = ads[i];
    char name[64];
    std::snprintf(name, sizeof name, "adbanners/ad%02d.gif", i + 1);
    std::string body = std::string("<defs><linearGradient id='g' x1='0' y1='0' x2='1' y2='0'><stop offset='0' stop-color='") +
                       a.from + "'/><stop offset='1' stop-color='" + a.to + "'/></linearGradient></defs>" +
                       "<rect width='468' height='60' fill='url(#g)'/>" + Mark(8, 6, 48, "#ffffff") +
                       "<text x='68' y='28' " + font + " font-size='21' font-weight='700' fill='white'>" + a.headline +
                       "</text><text x='68' y='48' " + font + " font-size='14' fill='#f1f5f9'>" + a.tagline + "</text>";
    // Each GIF is drawn through Save, so an encoding error stops the run partway through the
    // series.
    Save(Svg(468, 60, body), name);
  }

  // HTML reference pictures: 16 colour swatches, a smiley and a year badge.
  const char* colors[16] = {"#000000", "#800000", "#008000", "#808000", "#000080", "#800080", "#008080", "#c0c0c0",
                            "#808080", "#ff0000", "#00ff00", "#ffff00", "#0000ff", "#ff00ff", "#00ffff", "#ffffff"};
  // %x names the swatches ref-c0 to ref-cf, one hexadecimal digit per colour index 0 to 15.
  for (int i = 0; i < 16; ++i) {
    char name[64];
    std::snprintf(name, sizeof name, "static/htmlref/ref-c%x.gif", i);
    Save(Svg(32, 16, std::string("<rect width='32' height='16' fill='") + colors[i] +
                         "' stroke='#64748b' stroke-width='1'/>"),
         name);
  }
  // A 32-pixel smiley face drawn from circles and one curved stroke.
  Save(Svg(32, 32,
           "<circle cx='16' cy='16' r='15' fill='#facc15' stroke='#a16207'/>"
           "<circle cx='11' cy='12' r='2.5' fill='#422006'/><circle cx='21' cy='12' r='2.5' fill='#422006'/>"
           "<path d='M9 19 Q16 27 23 19' stroke='#422006' stroke-width='2.5' fill='none' stroke-linecap='round'/>"),
       "static/htmlref/ref32smi.gif");
  // A 64×32 rounded badge with centred text.
  Save(Svg(64, 32,
           "<rect x='1' y='1' width='62' height='30' rx='6' fill='#4f46e5'/>"
           "<text x='32' y='22' text-anchor='middle' " + font + " font-size='15' font-weight='700' fill='white'>YEAR</text>"),
       "static/htmlref/ref64yr.gif");
  // Runs only on the normal path. The std::exit calls in Raster and Save end the program without
  // it.
  vips_shutdown();
  return 0;
}
