#include "proto/hash.h"

#include <gtest/gtest.h>

#include <cctype>
#include <string>

namespace proto {
namespace {

constexpr std::string_view kEmpty =
    "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

TEST(Sha256, ParseAcceptsOnlyLowerHexOfExactLength) {
  EXPECT_TRUE(Sha256::parse(kEmpty));
  std::string upper(kEmpty);
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const std::string refused[] = {upper,
                                 std::string(kEmpty.substr(1)),
                                 std::string(kEmpty) + "0",
                                 " " + std::string(kEmpty.substr(1)),
                                 "",
                                 std::string(64, 'g')};
  for (const auto& text : refused) EXPECT_FALSE(Sha256::parse(text)) << text;
  EXPECT_FALSE(Sha256::from_string(std::string(upper)));
  EXPECT_EQ(Sha256::from_string(std::string(kEmpty))->str(), kEmpty);
}

TEST(Hash, HexAndDigests) {
  const std::uint8_t bytes[] = {0x00, 0xff, 0x10};
  EXPECT_EQ(hash::to_hex(bytes), "00ff10");
  EXPECT_EQ(hash::to_hex(std::span<const std::uint8_t>{}), "");
  EXPECT_EQ(hash::sha256_hex(std::string_view{}).str(), kEmpty);
  EXPECT_EQ(hash::sha256_hex("abc").str(),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(Hash, StreamMatchesOneShot) {
  hash::Sha256Stream stream;
  stream.update("a");
  stream.update("bc");
  EXPECT_EQ(stream.finish(), hash::sha256_hex("abc"));
  EXPECT_EQ(stream.finish().str(), kEmpty);  // starts over
}

TEST(Hash, CheckFileComparesSizeThenDigest) {
  const FileRef abc{hash::sha256_hex("abc"), 3};
  EXPECT_TRUE(hash::check_file(abc, "abc"));
  EXPECT_FALSE(hash::check_file(abc, "ab"));
  EXPECT_FALSE(hash::check_file(abc, "abd"));
  EXPECT_FALSE(hash::check_file(FileRef{abc.sha256, 2}, "ab"));
  EXPECT_TRUE(hash::check_file(FileRef{*Sha256::parse(kEmpty), 0}, ""));
}

TEST(Hash, ContentPaths) {
  const auto digest =
      *Sha256::parse("ab00000000000000000000000000000000000000000000000000000000000001");
  EXPECT_EQ(hash::object_path(digest), "objects/ab/" + digest.string());
  EXPECT_EQ(hash::manifest_path(digest), "manifests/" + digest.string() + ".json");
}

}  // namespace
}  // namespace proto
