// icons: the build-time writer of the package's icon files.
//
//   icons <folder> <brand.toml>
//       writes into <folder> the program's icon (app/icon.h) at every size a desktop asks for,
//       as the icon theme lays it out and names it after the edition's application identifier
//       ("hicolor/{size}x{size}/apps/{app_id}.png"), and the package's own two files:
//       "icon.png" at the largest size and "icon.ico", which holds every size as a PNG picture.
//
// Files are rewritten only when their bytes change.
#include <fmt/format.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "app/brand.h"
#include "app/icon.h"
#include "app/tools/png.h"
#include "app/tools/tool_files.h"

namespace {

namespace fs = std::filesystem;
using app::tools::Result;

void put_u16le(std::string& out, std::uint32_t value) {
  out.push_back(static_cast<char>(value & 0xff));
  out.push_back(static_cast<char>(value >> 8 & 0xff));
}
void put_u32le(std::string& out, std::uint32_t value) {
  put_u16le(out, value & 0xffff);
  put_u16le(out, value >> 16);
}

// An icon file: its directory (a six-byte header and one sixteen-byte entry per picture), then
// the pictures, each a whole PNG file; a side of 256 is written as 0.
std::string encode_ico(const std::vector<std::pair<int, std::string>>& pngs) {
  std::string out;
  put_u16le(out, 0);  // reserved
  put_u16le(out, 1);  // an icon
  put_u16le(out, static_cast<std::uint32_t>(pngs.size()));
  std::uint32_t offset = 6 + 16 * static_cast<std::uint32_t>(pngs.size());
  for (const auto& [size, png] : pngs) {
    out.push_back(static_cast<char>(size >= 256 ? 0 : size));  // width
    out.push_back(static_cast<char>(size >= 256 ? 0 : size));  // height
    out.push_back('\0');                                       // no palette
    out.push_back('\0');                                       // reserved
    put_u16le(out, 1);                                         // colour planes
    put_u16le(out, 32);                                        // bits per pixel
    put_u32le(out, static_cast<std::uint32_t>(png.size()));
    put_u32le(out, offset);
    offset += static_cast<std::uint32_t>(png.size());
  }
  for (const auto& [size, png] : pngs) out += png;
  return out;
}

Result<void> write_icons(const fs::path& folder, const fs::path& brand_file) {
  auto text = app::tools::read_file(brand_file);
  if (!text) return std::unexpected(text.error());
  auto brand = app::read_brand(*text);
  if (!brand) {
    return app::tools::fail(fmt::format("{}: {}", brand_file.string(), brand.error().text));
  }
  std::vector<std::pair<int, std::string>> pngs;
  for (const int size : app::icon::kSizes) {
    const app::icon::Picture picture = app::icon::draw(size);
    auto png = app::tools::encode_png(size, size, 4, picture.rgba.data());
    if (!png) return std::unexpected(png.error());
    const fs::path themed =
        folder / "hicolor" / fmt::format("{0}x{0}", size) / "apps" / (brand->app_id + ".png");
    auto written = app::tools::write_if_changed(themed, *png);
    if (!written) return std::unexpected(written.error());
    pngs.emplace_back(size, std::move(*png));
  }
  auto largest = app::tools::write_if_changed(folder / "icon.png", pngs.back().second);
  if (!largest) return std::unexpected(largest.error());
  auto ico = app::tools::write_if_changed(folder / "icon.ico", encode_ico(pngs));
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
