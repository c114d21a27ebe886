// The program's icon as the window and the package carry it: the mark in the accent over the
// ground at every size, the same bytes on every drawing, and the icon files the build writes
// from it (each themed size a PNG of its size; the Windows icon file every size Windows asks
// for, read back here picture by picture and held against the drawing; the picture of the
// Windows installer's first page).
#include "app/icon.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "app/testing/run_tool.h"
#include "app/tools/ico.h"
#include "core/testing/temp_dir.h"

namespace app::icon {
namespace {

namespace fs = std::filesystem;
using app::testing::quoted;
using core::testing::read_file;

struct Pixel {
  int red, green, blue, alpha;
};

Pixel at(const Picture& picture, int x, int y) {
  const std::uint8_t* p =
      picture.rgba.data() + (static_cast<std::size_t>(y) * picture.size + x) * 4;
  return {p[0], p[1], p[2], p[3]};
}

bool is_accent(Pixel p) { return p.alpha == 255 && p.red > 200 && p.green > 160 && p.blue < 90; }
bool is_ground(Pixel p) { return p.alpha == 255 && p.red == 11 && p.green == 13 && p.blue == 16; }

TEST(Icon, TheMarkStandsInTheAccentOnTheGroundAtEverySize) {
  for (const int size : kSizes) {
    SCOPED_TRACE(size);
    const Picture picture = draw(size);
    ASSERT_EQ(picture.size, size);
    ASSERT_EQ(picture.rgba.size(), static_cast<std::size_t>(size) * size * 4);
    const int middle = size / 2;
    const int left_side = size * 2375 / 10000;  // in the middle of the square's left stroke
    // The line across the middle, through the square's sides.
    EXPECT_TRUE(is_accent(at(picture, middle, middle)));
    EXPECT_TRUE(is_accent(at(picture, left_side, middle)));
    // Inside the square above the line, and the margin outside the mark: the ground.
    EXPECT_TRUE(is_ground(at(picture, middle, size * 37 / 100)));
    EXPECT_TRUE(is_ground(at(picture, middle, 0)));
    EXPECT_TRUE(is_ground(at(picture, 0, middle)));
    // The ground's corners are rounded off: the corner pixel is mostly or wholly transparent.
    EXPECT_LT(at(picture, 0, 0).alpha, 128);
    EXPECT_LT(at(picture, size - 1, size - 1).alpha, 128);
    // The square's left side, above the line.
    const Pixel side = at(picture, left_side, size * 30 / 100);
    EXPECT_TRUE(is_accent(side)) << side.red << "," << side.green << "," << side.blue;
    // The same turned half round, within one sample point of a pixel (an edge that falls on a
    // point may land on either side of it).
    for (int y = 0; y < size; ++y) {
      for (int x = 0; x < size; ++x) {
        const Pixel p = at(picture, x, y), q = at(picture, size - 1 - x, size - 1 - y);
        ASSERT_LE(std::abs(p.red - q.red), 11) << x << "," << y;
        ASSERT_LE(std::abs(p.alpha - q.alpha), 11) << x << "," << y;
      }
    }
    EXPECT_EQ(draw(size).rgba, picture.rgba) << "a second drawing differs";
  }
}

std::uint32_t be32(std::string_view bytes, std::size_t at) {
  std::uint32_t value = 0;
  for (std::size_t i = 0; i < 4; ++i)
    value = value << 8 | static_cast<unsigned char>(bytes[at + i]);
  return value;
}
std::uint32_t le(std::string_view bytes, std::size_t at, std::size_t length) {
  std::uint32_t value = 0;
  for (std::size_t i = length; i-- > 0;)
    value = value << 8 | static_cast<unsigned char>(bytes[at + i]);
  return value;
}
constexpr std::string_view kPngSignature("\x89PNG\r\n\x1a\n", 8);

// The side a PNG's header gives when it is square, else 0.
std::uint32_t png_side(std::string_view png) {
  if (png.size() < 24 || png.substr(0, 8) != kPngSignature) return 0;
  return be32(png, 16) == be32(png, 20) ? be32(png, 16) : 0;
}

// A picture of an icon file read back, or why it could not be.
struct Read {
  Picture picture;
  std::string fault;  // empty when read
};

Read fault(std::string text) { return {.picture = {}, .fault = std::move(text)}; }

// A bitmap picture: the header, the pixels from the bottom row up in blue, green, red and alpha,
// and the mask, which must be set exactly where the alpha is 0.
Read read_bitmap(std::string_view bytes) {
  if (bytes.size() < 40 || le(bytes, 0, 4) != 40) return fault("no bitmap header");
  const std::uint32_t side = le(bytes, 4, 4);
  if (side == 0 || side > 256) return fault("a side of " + std::to_string(side));
  if (le(bytes, 8, 4) != 2 * side) return fault("a height that is not twice the width");
  if (le(bytes, 12, 2) != 1 || le(bytes, 14, 2) != 32 || le(bytes, 16, 4) != 0) {
    return fault("not one plane of 32 uncompressed bits");
  }
  const std::size_t mask_row = (side + 31) / 32 * 4;
  const std::size_t pixels = std::size_t{side} * side * 4, mask = mask_row * side;
  if (le(bytes, 20, 4) != pixels + mask) return fault("an image size that is not its own");
  if (bytes.size() != 40 + pixels + mask) return fault("a length that is not its own");
  Picture picture{.size = static_cast<int>(side), .rgba = std::vector<std::uint8_t>(pixels)};
  for (std::uint32_t y = 0; y < side; ++y) {
    const std::size_t row = 40 + std::size_t{side - 1 - y} * side * 4;
    const std::size_t mask_at = 40 + pixels + std::size_t{side - 1 - y} * mask_row;
    for (std::uint32_t x = 0; x < side; ++x) {
      std::uint8_t* out = picture.rgba.data() + (std::size_t{y} * side + x) * 4;
      const auto byte = [&](std::size_t i) {
        return static_cast<std::uint8_t>(bytes[row + x * 4 + i]);
      };
      out[0] = byte(2);
      out[1] = byte(1);
      out[2] = byte(0);
      out[3] = byte(3);
      const bool masked =
          (static_cast<unsigned char>(bytes[mask_at + x / 8]) >> (7 - x % 8) & 1) != 0;
      if (masked != (out[3] == 0)) {
        return fault("the mask at " + std::to_string(x) + "," + std::to_string(y) +
                     " disagrees with the alpha");
      }
    }
  }
  return {.picture = std::move(picture), .fault = {}};
}

// A PNG picture as the build's tools write it (8-bit RGBA, not interlaced, rows unfiltered).
Read read_png(std::string_view bytes) {
  const std::uint32_t side = png_side(bytes);
  if (side == 0) return fault("no square PNG");
  if (bytes[24] != 8 || bytes[25] != 6 || bytes[28] != 0) return fault("not 8-bit RGBA");
  std::string packed;
  for (std::size_t at = 8; at + 12 <= bytes.size();) {
    const std::uint32_t length = be32(bytes, at);
    if (at + 12 + length > bytes.size()) return fault("a chunk past the end");
    if (bytes.substr(at + 4, 4) == "IDAT") packed += bytes.substr(at + 8, length);
    at += 12 + length;
  }
  const std::size_t row = std::size_t{side} * 4 + 1;
  std::string raw(row * side, '\0');
  uLongf size = static_cast<uLongf>(raw.size());
  if (uncompress(reinterpret_cast<Bytef*>(raw.data()), &size,
                 reinterpret_cast<const Bytef*>(packed.data()),
                 static_cast<uLong>(packed.size())) != Z_OK ||
      size != raw.size()) {
    return fault("pixels that do not inflate to the picture's size");
  }
  Picture picture{.size = static_cast<int>(side), .rgba = {}};
  for (std::uint32_t y = 0; y < side; ++y) {
    if (raw[y * row] != '\0') return fault("a filtered row");
    picture.rgba.insert(picture.rgba.end(), raw.begin() + y * row + 1, raw.begin() + (y + 1) * row);
  }
  return {.picture = std::move(picture), .fault = {}};
}

// One entry of an icon file's directory and the picture it leads to.
struct IconEntry {
  std::uint32_t width, height, planes, bits;
  std::string_view bytes;
};

// The icon file's directory; fails the test when it is not one or leads outside the file, or
// when its pictures do not follow one another to the file's end.
std::vector<IconEntry> read_directory(std::string_view ico) {
  std::vector<IconEntry> entries;
  EXPECT_GE(ico.size(), 6u);
  if (ico.size() < 6) return entries;
  EXPECT_EQ(le(ico, 0, 2), 0u);
  EXPECT_EQ(le(ico, 2, 2), 1u) << "an icon, not a cursor";
  const std::size_t count = le(ico, 4, 2);
  std::size_t end = 6 + 16 * count;
  EXPECT_LE(end, ico.size());
  if (end > ico.size()) return entries;
  for (std::size_t i = 0; i < count; ++i) {
    const std::size_t at = 6 + 16 * i;
    const std::uint32_t length = le(ico, at + 8, 4), offset = le(ico, at + 12, 4);
    EXPECT_EQ(offset, end) << "picture " << i << " does not follow the one before";
    EXPECT_LE(std::size_t{offset} + length, ico.size());
    if (std::size_t{offset} + length > ico.size()) return {};
    entries.push_back({le(ico, at, 1), le(ico, at + 1, 1), le(ico, at + 4, 2), le(ico, at + 6, 2),
                       ico.substr(offset, length)});
    end = std::size_t{offset} + length;
  }
  EXPECT_EQ(end, ico.size()) << "bytes after the last picture";
  return entries;
}

// The icons tool; none in a build that cannot run it (the Windows one).
constexpr std::string_view kIconsTool = ORTEG_ICONS_TOOL;
constexpr const char* kNoIconsTool =
    "the generator is a program of the build machine, tested in its own build";

TEST(IconFiles, TheBuildWritesEveryThemedSizeAndTheIconFile) {
  if (kIconsTool.empty()) GTEST_SKIP() << kNoIconsTool;
  core::testing::TempDir temp;
  const auto ran = app::testing::run(std::string(ORTEG_ICONS_TOOL) + " " + quoted(temp.path()) +
                                     " " + quoted(ORTEG_SOURCE_DIR "/brand.toml"));
  ASSERT_EQ(ran.status, 0) << ran.output;

  for (const int size : kSizes) {
    SCOPED_TRACE(size);
    const fs::path themed = temp / "hicolor" / (std::to_string(size) + "x" + std::to_string(size)) /
                            "apps" / "dev.orteg.launcher.png";
    EXPECT_EQ(png_side(read_file(themed)), static_cast<std::uint32_t>(size));
  }
  EXPECT_EQ(png_side(read_file(temp / "icon.png")), 256u);

  // The Windows icon: the small icon at 100 to 200 % of the screen's scale, the large one at
  // 100 to 300 %, the shell's largest view; bitmaps below 256, a PNG file at 256. Each picture
  // is the drawing at its size, pixel for pixel.
  constexpr std::array<int, 9> kWindows = {16, 20, 24, 32, 40, 48, 64, 96, 256};
  const std::string ico = read_file(temp / "icon.ico");
  const std::vector<IconEntry> entries = read_directory(ico);
  ASSERT_EQ(entries.size(), kWindows.size());
  for (std::size_t i = 0; i < kWindows.size(); ++i) {
    const int size = kWindows[i];
    SCOPED_TRACE(size);
    const IconEntry& entry = entries[i];
    const std::uint32_t side = size >= 256 ? 0 : static_cast<std::uint32_t>(size);
    EXPECT_EQ(entry.width, side);
    EXPECT_EQ(entry.height, side);
    EXPECT_EQ(entry.planes, 1u);
    EXPECT_EQ(entry.bits, 32u);
    const bool png = entry.bytes.starts_with(kPngSignature);
    EXPECT_EQ(png, size >= 256) << "a PNG picture only at 256";
    const Read read = png ? read_png(entry.bytes) : read_bitmap(entry.bytes);
    ASSERT_EQ(read.fault, "");
    EXPECT_EQ(read.picture.size, size);
    EXPECT_TRUE(read.picture.rgba == draw(size).rgba) << "the pixels are not the drawing's";
  }

  // The installer's welcome picture: a 24-bit bitmap file of the size the page lays out, rows
  // from the bottom up, the lighter ink at the top, the icon's mark above the middle.
  const std::string bmp = read_file(temp / "welcome.bmp");
  ASSERT_GE(bmp.size(), 54u);
  EXPECT_EQ(bmp.substr(0, 2), "BM");
  EXPECT_EQ(le(bmp, 2, 4), bmp.size());
  const std::uint32_t offset = le(bmp, 10, 4), width = le(bmp, 18, 4), height = le(bmp, 22, 4);
  EXPECT_EQ(le(bmp, 14, 4), 40u);
  ASSERT_EQ(width, 164u);
  ASSERT_EQ(height, 314u);  // positive: from the bottom up
  EXPECT_EQ(le(bmp, 26, 2), 1u);
  EXPECT_EQ(le(bmp, 28, 2), 24u);
  EXPECT_EQ(le(bmp, 30, 4), 0u) << "not compressed";
  ASSERT_EQ(bmp.size(), offset + std::size_t{width} * height * 3);
  // (x, y) from the top left, as red, green and blue.
  const auto pixel = [&](std::uint32_t x, std::uint32_t y) {
    const std::size_t at = offset + (std::size_t{height - 1 - y} * width + x) * 3;
    return Pixel{static_cast<unsigned char>(bmp[at + 2]), static_cast<unsigned char>(bmp[at + 1]),
                 static_cast<unsigned char>(bmp[at]), 255};
  };
  const Pixel top = pixel(0, 0), bottom = pixel(0, height - 1);
  EXPECT_EQ((std::array{top.red, top.green, top.blue}), (std::array{0x20, 0x25, 0x2d}));
  EXPECT_EQ((std::array{bottom.red, bottom.green, bottom.blue}), (std::array{0x0b, 0x0d, 0x10}));
  // The 96-pixel icon, centred across, 72 pixels from the top: its line through the middle.
  EXPECT_TRUE(is_accent(pixel(width / 2, 72 + 48)));
  EXPECT_FALSE(is_accent(pixel(width / 2, 72 + 48 + 30)));
  EXPECT_FALSE(is_accent(pixel(width / 2, height / 2 + 60)));
}

// A second run that draws the same bytes leaves the files as they were: what is built from the
// icon file (the Windows programs' resources, the installers) is not built again for nothing.
TEST(IconFiles, ASecondRunLeavesUnchangedFilesAlone) {
  if (kIconsTool.empty()) GTEST_SKIP() << kNoIconsTool;
  core::testing::TempDir temp;
  const std::string command = std::string(ORTEG_ICONS_TOOL) + " " + quoted(temp.path()) + " " +
                              quoted(ORTEG_SOURCE_DIR "/brand.toml");
  ASSERT_EQ(app::testing::run(command).status, 0);
  const fs::file_time_type old = fs::file_time_type::clock::now() - std::chrono::hours(1);
  for (const char* name : {"icon.ico", "icon.png", "welcome.bmp"}) {
    fs::last_write_time(temp / name, old);
  }

  const auto ran = app::testing::run(command);
  ASSERT_EQ(ran.status, 0) << ran.output;
  for (const char* name : {"icon.ico", "icon.png", "welcome.bmp"}) {
    EXPECT_EQ(fs::last_write_time(temp / name), old) << name;
  }
}

// What the tool cannot read or write ends it with a status and a line that says so.
TEST(IconFiles, TheToolSaysWhatItCouldNotReadOrWrite) {
  if (kIconsTool.empty()) GTEST_SKIP() << kNoIconsTool;
  const struct {
    const char* name;
    std::string brand;       // the brand file's text; none: no file
    const char* in_the_way;  // a folder where the tool writes this file, or a file for the
                             // output folder ("."); none: nothing
    const char* says;
  } cases[] = {
      {"no_brand_file", "", nullptr, "cannot read"},
      {"brand_breaks_the_rules", "name = 1\n", nullptr, "brand.toml: "},
      {"output_folder_is_a_file", "*", ".", "cannot write"},
      {"icon_file_is_a_folder", "*", "icon.ico", "cannot write"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    core::testing::TempDir temp;
    const fs::path brand = temp / "brand.toml";
    if (c.brand == "*") {
      fs::copy_file(ORTEG_SOURCE_DIR "/brand.toml", brand);
    } else if (!c.brand.empty()) {
      std::ofstream(brand) << c.brand;
    }
    fs::path out = temp / "icons";
    if (c.in_the_way != nullptr && std::string_view(c.in_the_way) == ".") {
      std::ofstream(out) << "a file where the folder must be";
    } else if (c.in_the_way != nullptr) {
      fs::create_directories(out / c.in_the_way);
    }
    const auto ran =
        app::testing::run(std::string(ORTEG_ICONS_TOOL) + " " + quoted(out) + " " + quoted(brand));
    EXPECT_NE(ran.status, 0);
    EXPECT_TRUE(ran.output.starts_with("icons: ")) << ran.output;
    EXPECT_NE(ran.output.find(c.says), std::string::npos) << ran.output;
  }
}

// The icon file's bitmaps on pictures that show each fault: a row or a column the wrong way
// round, colours out of order, the alpha lost, a mask bit misplaced in a row of more than 32
// pixels (padded to the next four bytes), a half-transparent pixel masked.
TEST(IconFiles, BitmapPicturesKeepEveryPixelInItsPlace) {
  const auto picture = [](int size) {
    Picture p{.size = size, .rgba = std::vector<std::uint8_t>(std::size_t(size) * size * 4)};
    for (int y = 0; y < size; ++y) {
      for (int x = 0; x < size; ++x) {
        std::uint8_t* out = p.rgba.data() + (std::size_t(y) * size + x) * 4;
        out[0] = static_cast<std::uint8_t>(x * 7 + 1);
        out[1] = static_cast<std::uint8_t>(y * 5 + 2);
        out[2] = static_cast<std::uint8_t>(x * 3 + y * 11 + 3);
        // Wholly transparent on a diagonal band, half so beside it, else opaque.
        const int band = (x + 2 * y) % 5;
        out[3] = band == 0 ? 0 : band == 1 ? 128 : 255;
      }
    }
    return p;
  };
  for (const int size : {1, 2, 3, 31, 32, 33, 64}) {
    SCOPED_TRACE(size);
    const Picture drawn = picture(size);
    const Read read = read_bitmap(app::tools::encode_icon_bitmap(drawn));
    ASSERT_EQ(read.fault, "");
    EXPECT_EQ(read.picture.size, size);
    EXPECT_TRUE(read.picture.rgba == drawn.rgba);
  }
  // The directory: sides as one byte, 256 as 0, and each entry leading to its own bytes.
  const std::string ico = app::tools::encode_ico(
      {{.size = 3, .bytes = "abc"}, {.size = 255, .bytes = "defg"}, {.size = 256, .bytes = "h"}});
  const std::vector<IconEntry> entries = read_directory(ico);
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0].width, 3u);
  EXPECT_EQ(entries[1].height, 255u);
  EXPECT_EQ(entries[2].width, 0u);
  EXPECT_EQ(entries[0].bytes, "abc");
  EXPECT_EQ(entries[1].bytes, "defg");
  EXPECT_EQ(entries[2].bytes, "h");
}

}  // namespace
}  // namespace app::icon
