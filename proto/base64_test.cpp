#include "proto/base64.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace proto {
namespace {

std::vector<std::uint8_t> bytes_of(std::string_view text) { return {text.begin(), text.end()}; }

TEST(Base64, RoundTripsTheStandardVectors) {
  const std::pair<std::string_view, std::string_view> vectors[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
  };
  for (auto [plain, text] : vectors) {
    EXPECT_EQ(base64::encode(plain), text);
    EXPECT_EQ(base64::encode(plain).size(), base64::encoded_size(plain.size()));
    EXPECT_EQ(base64::decode(text), bytes_of(plain)) << text;
  }
  // Every byte value, so "+" and "/" both occur.
  std::vector<std::uint8_t> all(256);
  for (std::size_t i = 0; i < all.size(); ++i) all[i] = static_cast<std::uint8_t>(i);
  const std::string text = base64::encode(all);
  EXPECT_NE(text.find('+'), std::string::npos);
  EXPECT_NE(text.find('/'), std::string::npos);
  EXPECT_EQ(base64::decode(text), all);
}

TEST(Base64, RefusesEverythingButTheCanonicalForm) {
  const std::string refused[] = {
      "Zg",          // padding left out
      "Zg=",         // too little padding
      "Zg===",       // too much
      "Zm8",         //
      "Zm8==",       //
      "Zm9v=",       // padding where none is due
      "Zm9v====",    //
      "=",           //
      "====",        //
      "Z",           // a lone character holds no whole byte
      "Z===",        //
      "Zh==",        // non-zero unused bits after one byte
      "Zm9=",        // non-zero unused bits after two bytes
      "Zg==Zg==",    // data after the padding
      "Zg==x",       // trailing garbage
      "Zm9vYg==\n",  // white space anywhere
      " Zm9v",       //
      "Zm 9v",       //
      "Zm9v\r\n",    //
      "-_8=",        // the URL-safe alphabet
      "+-8=",        //
      "Zm9*",        //
      std::string("Zm9v\0", 5),
      std::string("Zg\0=", 4),
      "Zm9v\xc3\xa9",  //
  };
  for (const auto& text : refused) {
    EXPECT_FALSE(base64::decode(text)) << testing::PrintToString(text);
  }
  EXPECT_TRUE(base64::decode("+/8="));  // the same bytes in the standard alphabet
}

// Every byte that is neither a letter of the alphabet nor "=", in place of a letter at the start,
// inside and at the end of a text (and in a padded one), in both decoders. libsodium alone takes
// each byte above 0x7F for some letter, so a text other than the one stored or signed would
// decode to the same bytes.
TEST(Base64, RefusesEveryByteOutsideTheAlphabet) {
  const std::string_view alphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  const std::pair<std::string_view, std::size_t> places[] = {
      {"Zm9vYmFy", 0}, {"Zm9vYmFy", 5}, {"Zm9vYmFy", 7}, {"Zm8=", 2}};
  std::vector<std::string> accepted;
  for (int value = 0; value < 256; ++value) {
    const char c = static_cast<char>(value);
    if (c == '=' || alphabet.find(c) != std::string_view::npos) continue;
    for (const auto& [canonical, at] : places) {
      std::string text(canonical);
      text[at] = c;
      std::vector<std::uint8_t> exact(base64::decode(canonical)->size());
      if (base64::decode(text) || base64::decode_exact(text, exact)) accepted.push_back(text);
    }
  }
  EXPECT_TRUE(accepted.empty()) << accepted.size() << " accepted, among them "
                                << testing::PrintToString(accepted.front());
}

TEST(Base64, DecodeExactWantsTheExactLength) {
  std::array<std::uint8_t, 3> three{};
  EXPECT_TRUE(base64::decode_exact("Zm9v", three));
  EXPECT_EQ(three, (std::array<std::uint8_t, 3>{'f', 'o', 'o'}));
  EXPECT_FALSE(base64::decode_exact("Zm8=", three));
  EXPECT_FALSE(base64::decode_exact("Zm9vYg==", three));
  EXPECT_FALSE(base64::decode_exact("Zm9=", three));

  std::array<std::uint8_t, 2> two{};
  EXPECT_TRUE(base64::decode_exact("Zm8=", two));
  EXPECT_FALSE(base64::decode_exact("Zm9v", two));
  EXPECT_TRUE(base64::decode_exact("", std::span<std::uint8_t>{}));
  EXPECT_FALSE(base64::decode_exact("Zg==", std::span<std::uint8_t>{}));
}

}  // namespace
}  // namespace proto
