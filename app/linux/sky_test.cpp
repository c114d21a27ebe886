// The development edition's art and the sky of its poster, as the build draws them: the page
// table carries the sky under the poster's hash, every picture has its size, and drawing again
// gives the same bytes, so the poster's hash (the sky's folder name) never drifts.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "app/generated.h"
#include "app/testing/run_tool.h"
#include "core/testing/temp_dir.h"
#include "proto/hash.h"

namespace {

namespace fs = std::filesystem;
using app::testing::quoted;
using app::testing::run;
using core::testing::read_file;

const fs::path kArt = ORTEG_DEV_ART_FOLDER;
const fs::path kPage = ORTEG_PAGE_BUILD_FOLDER;

// The name of the sky's folder: the SHA-256 of the poster file's bytes in hex. A failed hash gives
// an empty string, not a test failure, so a caller that needs a real name must check its length.
std::string poster_hash() {
  auto hash = proto::hash::sha256_hex(read_file(kArt / "poster.png"));
  return hash ? hash->string() : std::string();
}

// Four bytes from `at`, highest first, as PNG stores its numbers: 00 00 07 78 gives 7 * 256 + 120
// = 1912. The cast keeps a byte above 7f from being sign-extended over the bytes already gathered.
// The caller makes sure that `at + 4` is within `bytes`.
std::uint32_t be32(std::string_view bytes, std::size_t at) {
  std::uint32_t value = 0;
  for (std::size_t i = 0; i < 4; ++i)
    value = value << 8 | static_cast<unsigned char>(bytes[at + i]);
  return value;
}

// The defaults stand for "not a PNG": no expected picture has a zero side or a colour of -1, so an
// unreadable file fails the size checks.
struct PngHead {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  int colour = -1;  // 2 RGB, 6 RGBA
};

PngHead head_of(const std::string& png) {
  // 33 bytes are the 8 of the signature and the whole IHDR chunk: 4 of length, 4 of type, 13 of
  // data, 4 of checksum. Past this check the fixed offsets below cannot run off the end.
  if (png.size() < 33 || png.compare(0, 8, "\x89PNG\r\n\x1a\n") != 0 ||
      png.compare(12, 4, "IHDR") != 0) {
    return {};
  }
  // The chunk's data starts at 16: width, height at 20, bit depth at 24 (not read), colour type at
  // 25.
  return {be32(png, 16), be32(png, 20), static_cast<unsigned char>(png[25])};
}

struct PictureCase {
  const char* name;
  std::uint32_t width;
  std::uint32_t height;
};

TEST(Sky, EveryPictureOfThePostersSkyHasItsSize) {
  const std::string hash = poster_hash();
  // Fatal, because with an empty hash the paths below would point at the wrong folder.
  ASSERT_EQ(hash.size(), 64u);
  const fs::path sky = kPage / "sky" / hash;
  const PictureCase pictures[] = {
      {"cloud-far-a.png", 96, 65}, {"cloud-far-b.png", 102, 60},  {"cloud-far-c.png", 102, 56},
      {"cloud-tiny.png", 68, 34},  {"cloud-small.png", 98, 50},   {"cloud-mid.png", 164, 60},
      {"cloud-big.png", 297, 129}, {"cloud-tower.png", 194, 110}, {"mask.png", 1912, 1080},
  };
  for (const auto& picture : pictures) {
    SCOPED_TRACE(picture.name);
    const PngHead head = head_of(read_file(sky / picture.name));
    EXPECT_EQ(head.width, picture.width);
    EXPECT_EQ(head.height, picture.height);
    EXPECT_EQ(head.colour, 6);
  }
  const PngHead poster = head_of(read_file(kArt / "poster.png"));
  EXPECT_EQ(poster.width, 1912u);
  EXPECT_EQ(poster.height, 1080u);
  EXPECT_EQ(read_file(sky / "mask.png"), read_file(kArt / "mask.png"));
}

TEST(Sky, SkyJsonListsThirteenCloudsOfItsOwnPictures) {
  const fs::path sky = kPage / "sky" / poster_hash();
  const auto about = nlohmann::json::parse(read_file(sky / "sky.json"));
  ASSERT_TRUE(about.is_object());
  EXPECT_EQ(about.size(), 2u);
  EXPECT_NE(about.at("about").get<std::string>().find(poster_hash()), std::string::npos);
  const auto& clouds = about.at("clouds");
  ASSERT_EQ(clouds.size(), 13u);
  for (const auto& cloud : clouds) {
    // The name is joined to the sky's folder; one starting with a slash would replace that folder
    // instead.
    EXPECT_TRUE(fs::exists(sky / cloud.at("src").get<std::string>())) << cloud.dump();
    EXPECT_LT(cloud.at("delay").get<double>(), 0) << cloud.dump();
    EXPECT_DOUBLE_EQ(cloud.at("to").get<double>(), 102.092);
  }
  // Later clouds are nearer: higher up and faster.
  EXPECT_LT(clouds.back().at("top").get<double>(), clouds.front().at("top").get<double>());
  // Only the two ends of the list are compared; the order of the clouds between them is not
  // checked.
  EXPECT_LT(clouds.back().at("period").get<double>(), clouds.front().at("period").get<double>());
}

TEST(Sky, ThePageTableCarriesThePostersSky) {
  // Built as text, since the table's paths are compared as strings, leading slash included.
  const std::string folder = "/sky/" + poster_hash() + "/";
  const auto files = app::generated::page_files();
  for (const char* name : {"sky.json", "mask.png", "cloud-big.png", "cloud-tower.png"}) {
    const std::string key = folder + name;
    EXPECT_TRUE(std::ranges::any_of(files, [&](const auto& f) { return f.path == key; })) << key;
  }
}

TEST(Sky, DrawingAgainGivesTheSameBytes) {
  core::testing::TempDir temp;
  const auto drawn = run(quoted(ORTEG_SKY_TOOL) + " art " + quoted(temp.path()));
  ASSERT_EQ(drawn.status, 0) << drawn.output;
  EXPECT_EQ(read_file(temp / "poster.png"), read_file(kArt / "poster.png"));
  EXPECT_EQ(read_file(temp / "mask.png"), read_file(kArt / "mask.png"));
  // Fed with the poster and mask just drawn, not the built ones, so the whole chain is repeated.
  const auto sky = run(quoted(ORTEG_SKY_TOOL) + " sky " + quoted(temp / "poster.png") + " " +
                       quoted(temp / "mask.png") + " " + quoted(temp / "page"));
  ASSERT_EQ(sky.status, 0) << sky.output;
  // Named by the built poster's hash: had the new poster differed, its sky would lie in another
  // folder and the comparisons below would fail too.
  const fs::path again = temp / "page" / "sky" / poster_hash();
  const fs::path built = kPage / "sky" / poster_hash();
  for (const char* name : {"sky.json", "cloud-far-a.png", "cloud-tower.png"}) {
    EXPECT_EQ(read_file(again / name), read_file(built / name)) << name;
  }
}

// A build folder used again: the skies of earlier posters go, only as far as the files the
// tool writes reach.
TEST(Sky, DrawingOverAnEarlierSkyRemovesIt) {
  core::testing::TempDir temp;
  const fs::path root = temp / "page" / "sky";
  // 64 hex digits, the shape of a real hash, so both names pass for skies of other posters.
  const std::string earlier(64, 'a');
  const std::string foreign(64, 'b');
  for (const auto& name : {earlier, foreign, std::string("not-a-hash")}) {
    fs::create_directories(root / name);
    for (const char* file : {"sky.json", "mask.png", "cloud-big.png"}) {
      core::testing::write_file(root / name / file, "earlier");
    }
  }
  core::testing::write_file(root / foreign / "notes.txt", "somebody's");
  const auto sky = run(quoted(ORTEG_SKY_TOOL) + " sky " + quoted(kArt / "poster.png") + " " +
                       quoted(kArt / "mask.png") + " " + quoted(temp / "page"));
  ASSERT_EQ(sky.status, 0) << sky.output;
  EXPECT_TRUE(fs::exists(root / poster_hash() / "sky.json"));
  EXPECT_FALSE(fs::exists(root / earlier));
  EXPECT_TRUE(fs::exists(root / foreign / "notes.txt"));
  // The tool's own file goes even here; the folder stays because of the note in it.
  EXPECT_FALSE(fs::exists(root / foreign / "sky.json"));
  // A name that is not a hash protects the folder, though its files are named like the tool's.
  EXPECT_TRUE(fs::exists(root / "not-a-hash" / "sky.json"));
}

TEST(Sky, RefusesWhatItCannotDraw) {
  core::testing::TempDir temp;
  const auto usage = run(quoted(ORTEG_SKY_TOOL) + " sky");
  EXPECT_NE(usage.status, 0);
  EXPECT_NE(usage.output.find("usage"), std::string::npos) << usage.output;
  const auto missing = run(quoted(ORTEG_SKY_TOOL) + " sky " + quoted(temp / "none.png") + " " +
                           quoted(temp / "none.png") + " " + quoted(temp / "page"));
  EXPECT_NE(missing.status, 0);
  EXPECT_NE(missing.output.find("none.png"), std::string::npos) << missing.output;
  // A failed run leaves no half-made output folder behind.
  EXPECT_FALSE(fs::exists(temp / "page"));
}

}  // namespace
