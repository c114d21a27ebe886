// icons: the build-time writer of the package's icon files.
//
//   icons <folder> <brand.toml>
//       writes into <folder> the program's icon (app/icon.h) at every size a desktop asks for,
//       as the icon theme lays it out and names it after the edition's application identifier
//       ("hicolor/{size}x{size}/apps/{app_id}.png"), and the package's own files: "icon.png" at
//       the largest size, "icon.ico", the Windows icon, and "welcome.bmp", the picture of the
//       Windows installer's first page (below).
//
// "icon.ico" holds every size Windows asks for: the small icon (16 at 100 % of the screen's
// scale, 20, 24 and 32 at 125, 150 and 200 %), the large one (32, 40, 48, 64 and 96 at 100 to
// 300 %) and the shell's jumbo view (256). It is what the Windows programs carry as their icon
// resource (compiled by windres) and the installer's and uninstaller's icon (makensis). Each
// picture below 256 is a 32-bit bitmap with its alpha and a mask, which every reader of icons
// takes; the 256 picture is a PNG file, which every Windows since Vista, windres and makensis
// take, and which keeps the file small (as a bitmap it alone would take more than 260 KiB).
//
// "welcome.bmp" is the strip down the left of the installer's welcome and finish pages, 164 ×
// 314 pixels as those pages lay it out at 100 % of the screen's scale: the page's inks from the
// lighter at the top to the darkest at the bottom, with the icon above the middle. It is a
// 24-bit bitmap file (rows from the bottom up, blue, green and red), the one kind makensis takes
// for it.
//
// Files are rewritten only when their bytes change.
#include <fmt/format.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "app/brand.h"
#include "app/icon.h"
#include "app/tools/ico.h"
#include "app/tools/png.h"
#include "app/tools/tool_files.h"

namespace {

namespace fs = std::filesystem;
using app::tools::Result;

// The sizes of the Windows icon, smallest first; see above.
constexpr std::array<int, 9> kWindowsSizes = {16, 20, 24, 32, 40, 48, 64, 96, 256};
// From this side on a picture of the icon file is a PNG file.
constexpr int kPngFrom = 256;

// The welcome picture: its size, the icon's side and top in it, and the inks it runs between
// (the page's --ink-3 and --ink-0).
constexpr int kWelcomeWidth = 164, kWelcomeHeight = 314;
constexpr int kWelcomeIcon = 96, kWelcomeIconTop = 72;
constexpr std::array<double, 3> kWelcomeTop = {0x20, 0x25, 0x2d};
constexpr std::array<double, 3> kWelcomeBottom = {0x0b, 0x0d, 0x10};

Result<std::string> windows_icon() {
  std::vector<app::tools::IconPicture> pictures;
  for (const int size : kWindowsSizes) {
    const app::icon::Picture picture = app::icon::draw(size);
    if (size < kPngFrom) {
      pictures.push_back({size, app::tools::encode_icon_bitmap(picture)});
      continue;
    }
    auto png = app::tools::encode_png(size, size, 4, picture.rgba.data());
    if (!png) return std::unexpected(png.error());
    pictures.push_back({size, std::move(*png)});
  }
  return app::tools::encode_ico(pictures);
}

std::string welcome_picture() {
  using app::tools::put_u16le;
  using app::tools::put_u32le;
  const app::icon::Picture icon = app::icon::draw(kWelcomeIcon);
  const int left = (kWelcomeWidth - kWelcomeIcon) / 2;
  constexpr std::uint32_t kRow = kWelcomeWidth * 3;  // a multiple of 4: no padding
  static_assert(kRow % 4 == 0);
  constexpr std::uint32_t kPixels = kRow * kWelcomeHeight;
  std::string out = "BM";
  put_u32le(out, 14 + 40 + kPixels);  // the file's size
  put_u32le(out, 0);                  // reserved
  put_u32le(out, 14 + 40);            // where the pixels begin
  put_u32le(out, 40);                 // the header's size
  put_u32le(out, kWelcomeWidth);
  put_u32le(out, kWelcomeHeight);  // positive: rows from the bottom up
  put_u16le(out, 1);               // planes
  put_u16le(out, 24);              // bits per pixel
  put_u32le(out, 0);               // not compressed
  put_u32le(out, kPixels);
  for (int i = 0; i < 4; ++i) put_u32le(out, 0);  // resolution and palette: none
  for (int y = kWelcomeHeight; y-- > 0;) {
    const double share = static_cast<double>(y) / (kWelcomeHeight - 1);
    for (int x = 0; x < kWelcomeWidth; ++x) {
      std::array<double, 3> colour{};
      for (std::size_t c = 0; c < 3; ++c) {
        colour[c] = kWelcomeTop[c] + (kWelcomeBottom[c] - kWelcomeTop[c]) * share;
      }
      const int ix = x - left, iy = y - kWelcomeIconTop;
      if (ix >= 0 && ix < kWelcomeIcon && iy >= 0 && iy < kWelcomeIcon) {
        const std::uint8_t* pixel =
            icon.rgba.data() + (static_cast<std::size_t>(iy) * kWelcomeIcon + ix) * 4;
        const double alpha = pixel[3] / 255.0;
        for (std::size_t c = 0; c < 3; ++c) colour[c] += (pixel[c] - colour[c]) * alpha;
      }
      for (std::size_t c = 3; c-- > 0;) {
        out.push_back(static_cast<char>(std::lround(colour[c])));
      }
    }
  }
  return out;
}

Result<void> write_icons(const fs::path& folder, const fs::path& brand_file) {
  auto text = app::tools::read_file(brand_file);
  if (!text) return std::unexpected(text.error());
  auto brand = app::read_brand(*text);
  if (!brand) {
    return app::tools::fail(fmt::format("{}: {}", brand_file.string(), brand.error().text));
  }
  std::string largest;  // kSizes runs smallest first
  for (const int size : app::icon::kSizes) {
    const app::icon::Picture picture = app::icon::draw(size);
    auto png = app::tools::encode_png(size, size, 4, picture.rgba.data());
    if (!png) return std::unexpected(png.error());
    const fs::path themed =
        folder / "hicolor" / fmt::format("{0}x{0}", size) / "apps" / (brand->app_id + ".png");
    auto written = app::tools::write_if_changed(themed, *png);
    if (!written) return std::unexpected(written.error());
    largest = std::move(*png);
  }
  auto png = app::tools::write_if_changed(folder / "icon.png", largest);
  if (!png) return std::unexpected(png.error());
  auto windows = windows_icon();
  if (!windows) return std::unexpected(windows.error());
  auto ico = app::tools::write_if_changed(folder / "icon.ico", *windows);
  if (!ico) return std::unexpected(ico.error());
  auto welcome = app::tools::write_if_changed(folder / "welcome.bmp", welcome_picture());
  if (!welcome) return std::unexpected(welcome.error());
  return {};
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fputs("usage: icons <folder> <brand.toml>\n", stderr);
    return 2;
  }
  if (auto done = write_icons(argv[1], argv[2]); !done) {
    std::fprintf(stderr, "icons: %s\n", done.error().text.c_str());
    return 1;
  }
  return 0;
}
