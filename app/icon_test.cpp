// The program's icon as the window and the package carry it: the mark in the accent over the
// ground at every size, the same bytes on every drawing, and the icon files the build writes
// from it (each themed size a PNG of its size, the icon file a directory of all of them).
#include "app/icon.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include "app/testing/run_tool.h"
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

TEST(IconFiles, TheBuildWritesEveryThemedSizeAndTheIconFile) {
  if (std::string_view(ORTEG_ICONS_TOOL).empty()) {
    GTEST_SKIP() << "the generator is a program of the build machine, tested in its own build";
  }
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

  // The icon file: reserved 0, type 1, one entry per size whose side (0 for 256) and place lead
  // to a PNG of that side.
  const std::string ico = read_file(temp / "icon.ico");
  ASSERT_GE(ico.size(), 6u);
  EXPECT_EQ(le(ico, 0, 2), 0u);
  EXPECT_EQ(le(ico, 2, 2), 1u);
  ASSERT_EQ(le(ico, 4, 2), kSizes.size());
  std::size_t end = 6 + 16 * kSizes.size();
  for (std::size_t i = 0; i < kSizes.size(); ++i) {
    SCOPED_TRACE(kSizes[i]);
    const std::size_t entry = 6 + 16 * i;
    ASSERT_GE(ico.size(), entry + 16);
    const std::uint32_t side = kSizes[i] >= 256 ? 0 : static_cast<std::uint32_t>(kSizes[i]);
    EXPECT_EQ(le(ico, entry, 1), side);
    EXPECT_EQ(le(ico, entry + 1, 1), side);
    EXPECT_EQ(le(ico, entry + 6, 2), 32u);
    const std::uint32_t length = le(ico, entry + 8, 4), offset = le(ico, entry + 12, 4);
    EXPECT_EQ(offset, end) << "the pictures follow one another";
    ASSERT_LE(std::size_t{offset} + length, ico.size());
    EXPECT_EQ(png_side(std::string_view(ico).substr(offset, length)),
              static_cast<std::uint32_t>(kSizes[i]));
    end = std::size_t{offset} + length;
  }
  EXPECT_EQ(end, ico.size());
}

}  // namespace
}  // namespace app::icon
