#include "platform/text_path.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <string_view>
#include <type_traits>

namespace platform::text_path {
namespace {

using namespace std::string_view_literals;

// Text and its UTF-16, both ways.
struct Both {
  std::string_view text;
  std::u16string_view utf16;
};

// UTF-16 as its code units in hexadecimal, for readable failures.
std::string units(std::u16string_view utf16) {
  std::string out;
  for (const char16_t c : utf16) {
    char piece[8];
    std::snprintf(piece, sizeof piece, "%04X ", static_cast<unsigned>(c));
    out += piece;
  }
  return out;
}

TEST(TextPath, TextAndUtf16RoundTrip) {
  const Both cases[] = {
      {"", u""},
      {"C:\\Users\\Игры", u"C:\\Users\\Игры"},
      {"Пётр/Ёж 😀 x", u"Пётр/Ёж 😀 x"},
      // A lone surrogate of a Windows name travels as its three bytes, both high and low.
      {"a\xED\xA0\x80z"sv, u"a\xD800z"},
      {"\xED\xBF\xBF"sv, u"\xDFFF"},
      // A high surrogate with nothing after it.
      {"x\xED\xA0\xBD"sv, u"x\xD83D"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.text));
    EXPECT_EQ(units(utf16_of(c.text)), units(c.utf16));
    EXPECT_EQ(text_of(c.utf16), c.text);
  }
}

TEST(TextPath, BytesThatFormNoCharacterBecomeReplacements) {
  const Both cases[] = {
      {"a\xFFz"sv, u"a\xFFFDz"},
      {"\xC3"sv, u"\xFFFD"},                      // cut short at the end
      {"\xE0\x80\x80"sv, u"\xFFFD\xFFFD\xFFFD"},  // overlong
      {"\xED\xA0"sv, u"\xFFFD\xFFFD"},            // a surrogate's bytes cut short
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.text));
    EXPECT_EQ(units(utf16_of(c.text)), units(c.utf16));
  }
}

TEST(TextPath, PathsKeepTheirText) {
  for (const std::string_view text :
       {"/home/Пётр/.local/share/Ортег"sv, "C:\\users\\Пётр\\AppData\\Local"sv, "relative/Игры"sv,
        "a;b"sv}) {
    SCOPED_TRACE(std::string(text));
    const std::filesystem::path path = to_path(text);
    EXPECT_EQ(to_text(path), text);
    const std::u8string u8 = path.u8string();
    EXPECT_EQ(std::string(u8.begin(), u8.end()), text);
  }
}

TEST(TextPath, IllFormedBytesStayOnlyWherePathsAreBytes) {
  const std::string text = to_text(to_path("a\xFFz"));
  if constexpr (std::is_same_v<std::filesystem::path::value_type, wchar_t>) {
    EXPECT_EQ(text, "a\uFFFDz");
  } else {
    EXPECT_EQ(text, "a\xFFz");
  }
}

TEST(TextPath, JoinedPathsKeepEachPiece) {
  const std::filesystem::path joined = to_path("Игры") / to_path("Ёлка.txt");
  EXPECT_EQ(to_text(joined.filename()), "Ёлка.txt");
  EXPECT_EQ(to_text(joined.parent_path()), "Игры");
}

}  // namespace
}  // namespace platform::text_path
