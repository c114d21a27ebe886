// icons: the build-time writer of the package's icon files.
//
//   icons <folder> <brand.toml>
//       writes into <folder> the program's icon (app/icon.h) at every size a desktop asks for,
//       as the icon theme lays it out and names it after the edition's application identifier
//       ("hicolor/{size}x{size}/apps/{app_id}.png"), and the package's own two files:
//       "icon.png" at the largest size and "icon.ico", the Windows icon (below).
//
// "icon.ico" holds every size Windows asks for: the small icon (16 at 100 % of the screen's
// scale, 20, 24 and 32 at 125, 150 and 200 %), the large one (32, 40, 48, 64 and 96 at 100 to
// 300 %) and the shell's jumbo view (256). It is what the Windows programs carry as their icon
// resource (compiled by windres) and the installer's and uninstaller's icon (makensis). Each
// picture below 256 is a 32-bit bitmap with its alpha and a mask, which every reader of icons
// takes; the 256 picture is a PNG file, which every Windows since Vista, windres and makensis
// take, and which keeps the file small (as a bitmap it alone would take more than 260 KiB).
//
// Files are rewritten only when their bytes change.
#include <fmt/format.h>

#include <array>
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
