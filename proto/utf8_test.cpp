#include "proto/utf8.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <utility>

namespace proto {
namespace {

constexpr std::string_view kFffd = "\xEF\xBF\xBD";

struct Case {
  std::string_view bytes;
  bool valid;
  std::string_view lossy;  // what replacement makes of it
};

// Each ill-formed maximal subpart is one U+FFFD; a byte that cannot begin one is one alone.
const Case kCases[] = {
    {"", true, ""},
    {"plain ascii, longer than one word", true, "plain ascii, longer than one word"},
    {"Ортег", true, "Ортег"},
    {"\xF0\x9F\x98\x80", true, "\xF0\x9F\x98\x80"},  // U+1F600
    {"\xF4\x8F\xBF\xBF", true, "\xF4\x8F\xBF\xBF"},  // U+10FFFF
    {"\xEF\xBF\xBF", true, "\xEF\xBF\xBF"},          // U+FFFF
    {"\xED\x9F\xBF", true, "\xED\x9F\xBF"},          // U+D7FF, below the surrogates
    {"a\xFF"
     "b",
     false,
     "a\xEF\xBF\xBD"
     "b"},
    {"\x80", false, kFffd},                                           // stray continuation byte
    {"\xC0\xAF", false, "\xEF\xBF\xBD\xEF\xBF\xBD"},                  // overlong two-byte form
    {"\xE0\x80\x80", false, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // overlong three-byte
    {"\xED\xA0\x80", false, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // a surrogate
    {"\xF4\x90\x80\x80", false, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // > U+10FFFF
    {"\xE2\x82", false, kFffd},             // truncated at the end
    {"\xE2\x82x", false, "\xEF\xBF\xBDx"},  // truncated before ASCII
    {"\xF0\x9F\x98", false, kFffd},
    {"12345678\xC3", false, "12345678\xEF\xBF\xBD"},  // after a whole ASCII word
    {"1234567\xC3\xA9", true, "1234567\xC3\xA9"},     // a character across a word end
};

TEST(Utf8, ValidatesAndReplacesEachIllFormedPart) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(testing::PrintToString(std::string(c.bytes)));
    EXPECT_EQ(utf8::is_valid(c.bytes), c.valid);
    EXPECT_EQ(utf8::lossy(c.bytes), c.lossy);
  }
}

TEST(Utf8, DecodesScalarValues) {
  const std::pair<std::string_view, char32_t> table[] = {
      {"A", U'A'}, {"\xD0\x9E", U'О'}, {"\xE2\x82\xAC", U'€'}, {"\xF0\x9F\x98\x80", U'\U0001F600'}};
  for (const auto& [bytes, value] : table) {
    const utf8::Decoded d = utf8::decode(bytes);
    EXPECT_TRUE(d.valid);
    EXPECT_EQ(d.value, value);
    EXPECT_EQ(d.length, bytes.size());
  }
}

TEST(Utf8, AppendsWhatItDecodes) {
  for (const char32_t c : {U'\0', U'\x7F', U'\x80', U'\x7FF', U'\x800', U'\xD7FF', U'\xE000',
                           U'\xFFFF', U'\U00010000', U'\U0010FFFF'}) {
    std::string text;
    utf8::append(text, c);
    const utf8::Decoded d = utf8::decode(text);
    EXPECT_TRUE(d.valid);
    EXPECT_EQ(d.value, c);
    EXPECT_EQ(d.length, text.size());
  }
}

TEST(Utf8, TrimsUnicodeWhiteSpaceAtBothEnds) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"", ""},
      {" \t\n", ""},
      {"  a b  ", "a b"},
      {"\u00a0\u3000Мир\u2029\u205f", "Мир"},  // no-break, ideographic and paragraph spaces
      {"\u200bx\u200b", "\u200bx\u200b"},      // a zero-width space is no white space
      {" \xff ", "\xff"},                      // ill-formed bytes stay
      {"x\x85", "x\x85"},                      // a lone continuation byte is no U+0085
      {"x\xc2\x85", "x"},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(proto::utf8::trim(text), want) << text;
}

}  // namespace
}  // namespace proto
