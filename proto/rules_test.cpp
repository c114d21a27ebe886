#include "proto/rules.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace proto {
namespace {

using rules::is_valid_id;
using rules::is_valid_text;
using rules::is_valid_url;

TEST(Rules, Identifiers) {
  for (std::string_view id : {"a", "0", "a-b", "1-2-3", "a--b", "123", "server-01"}) {
    EXPECT_TRUE(is_valid_id(id)) << id;
  }
  EXPECT_TRUE(is_valid_id(std::string(32, 'z')));

  const std::string refused[] = {
      "",  std::string(33, 'a'),   "-a",  "a-", "-", "aB", "a_b", "a.b", "a b", "\xd0\xb0",
      "é", std::string("a\0b", 3), "a/b", "a\n"};
  for (const auto& id : refused) EXPECT_FALSE(is_valid_id(id)) << id;
}

TEST(Rules, AddressesThatPass) {
  const std::string_view passed[] = {
      "https://localhost",
      "http://localhost",
      "http://127.0.0.1:8080/x",
      "http://[::1]/x",
      "http://[::1]:9000",
      "https://[::1]:443/x",
      "https://[2001:db8::1]/catalog",
      "https://[::ffff:1.2.3.4]",
      "https://a..b",
      "https://host:65535",
      "https://host:0080",
      "https://host:1",
      "https://Example.COM/",
      "https://1.2.3.4",
      "https://host?q=1",
      "https://host#frag",
      "https://host/a/b?c=d&e=%20#!$&'()*+,;=:@[]{}|\\^`~\"<>",
  };
  for (auto url : passed) EXPECT_TRUE(is_valid_url(url)) << url;

  std::string longest = "https://host/";
  longest.append(2048 - longest.size(), 'p');
  EXPECT_TRUE(is_valid_url(longest));
  EXPECT_FALSE(is_valid_url(longest + "p"));
}

TEST(Rules, AddressesThatFail) {
  const std::string_view refused[] = {
      "",
      "http://192.168.0.1",  // plain http to another host
      "http://127.0.0.2",
      "http://LOCALHOST",
      "http://localhost.",
      "http://[::1%eth0]",
      "http://[0:0:0:0:0:0:0:1]",  // the same address, but not spelled "[::1]"
      "https://",
      "https:///path",
      "https://?q",
      "https://host:",
      "https://host:0",
      "https://host:00000",
      "https://host:65536",
      "https://host:123456",
      "https://host:+80",
      "https://host:-1",
      "https://host:80:80",
      "https://host:8a",
      "https://-host",
      "https://host-",
      "https://.host",
      "https://host.",
      "https://user@host",
      "https://user:pass@host/x",
      "https://ho_st",
      "https://host/a b",
      "https://host\t/",
      "https://host/\x7f",
      "https://host/\xc3\xa9",
      "https://хост.рф",
      "HTTPS://host",
      "Https://host",
      "ftp://host",
      "https:/host",
      "https:host",
      "//host",
      "https://[::1",
      "https://[::1]x",
      "https://[::1]:",
      "https://[::1]:0",
      "https://[1.2.3.4]",  // no colon inside the brackets
      "https://[]",
      "https://[:]",  // 3 bytes with the brackets
      "https://[::g]",
      "https://[::1]]",
  };
  for (auto url : refused) EXPECT_FALSE(is_valid_url(url)) << url;

  // Host lengths at their limits: 47 bytes with the brackets, 253 bytes without.
  EXPECT_TRUE(is_valid_url("https://[" + std::string(45, ':') + "]"));
  EXPECT_FALSE(is_valid_url("https://[" + std::string(46, ':') + "]"));
  EXPECT_TRUE(is_valid_url("https://" + std::string(253, 'a')));
  EXPECT_FALSE(is_valid_url("https://" + std::string(254, 'a')));
  EXPECT_TRUE(is_valid_url("https://[::]"));
}

TEST(Rules, TextCountsCharactersNotBytes) {
  const std::string five = "абвгд";  // ten bytes
  EXPECT_TRUE(is_valid_text(five, 5, LineFeeds::kRefused));
  EXPECT_FALSE(is_valid_text(five + "е", 5, LineFeeds::kRefused));
  EXPECT_FALSE(is_valid_text(five, 4, LineFeeds::kRefused));
  // A four-byte character (an emoji) counts once.
  EXPECT_TRUE(is_valid_text("\xf0\x9f\x98\x80", 1, LineFeeds::kRefused));
  for (std::size_t max : {std::size_t{0}, std::size_t{1}, std::size_t{100}}) {
    EXPECT_TRUE(is_valid_text("", max, LineFeeds::kRefused));
    EXPECT_TRUE(is_valid_text("", max, LineFeeds::kAllowed));
  }
  EXPECT_FALSE(is_valid_text("a", 0, LineFeeds::kAllowed));
}

TEST(Rules, TextControlCharacters) {
  struct Case {
    std::string text;
    bool single_line;
    bool multi_line;
  };
  const Case cases[] = {
      {"a\nb", false, true},
      {"\n", false, true},
      {"a\rb", false, false},
      {"a\r\nb", false, false},
      {"a\tb", false, false},
      {std::string("a\0b", 3), false, false},
      {"\x1f", false, false},
      {"\x7f", false, false},
      {"\xc2\x80", false, false},  // U+0080
      {"\xc2\x85", false, false},  // U+0085, next line
      {"\xc2\x9f", false, false},  // U+009F
      {"\xc2\xa0", true, true},    // U+00A0, no-break space
      {"Привет, мир", true, true},
      {" leading and trailing ", true, true},
      {"\xe2\x80\xa8\xe2\x80\xa9", true, true},  // line and paragraph separators
      {"\xe2\x80\x8b\xe2\x80\xae", true, true},  // zero-width space, right-to-left override
      {"\xef\xbb\xbf", true, true},              // U+FEFF
      {"\xf4\x8f\xbf\xbf", true, true},          // U+10FFFF
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_valid_text(c.text, 100, LineFeeds::kRefused), c.single_line) << c.text;
    EXPECT_EQ(is_valid_text(c.text, 100, LineFeeds::kAllowed), c.multi_line) << c.text;
  }
}

TEST(Rules, TextRefusesMalformedUtf8) {
  const std::string_view malformed[] = {
      "\x80",              // stray continuation byte
      "a\xbf",             //
      "\xc2",              // truncated
      "\xe0\xa0",          //
      "\xf0\x90\x80",      //
      "\xc0\x80",          // overlong NUL
      "\xc1\xbf",          // overlong
      "\xe0\x9f\xbf",      // overlong three-byte form
      "\xf0\x8f\xbf\xbf",  // overlong four-byte form
      "\xed\xa0\x80",      // U+D800, a surrogate
      "\xed\xbf\xbf",      // U+DFFF
      "\xf4\x90\x80\x80",  // above U+10FFFF
      "\xf5\x80\x80\x80",
      "\xff",
      "\xc3\x28",  // lead byte followed by ASCII
  };
  for (auto text : malformed) {
    EXPECT_FALSE(is_valid_text(text, 100, LineFeeds::kAllowed)) << testing::PrintToString(text);
  }
  // The neighbours of the refused ranges are fine.
  for (std::string_view text :
       {"\xed\x9f\xbf", "\xee\x80\x80", "\xe0\xa0\x80", "\xf0\x90\x80\x80"}) {
    EXPECT_TRUE(is_valid_text(text, 1, LineFeeds::kRefused)) << testing::PrintToString(text);
  }
}

}  // namespace
}  // namespace proto
