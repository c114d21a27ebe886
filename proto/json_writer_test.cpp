/*
 * Checks the JSON writer by comparing its output byte for byte with hand-written documents. One
 * shared series of calls runs through both layouts and two kinds of sink, so a difference in the
 * results comes from the layout or the sink alone. The escaping tests also parse the output again
 * with `decode`, which shows that ill-formed input still gives readable JSON.
 */
#include "proto/json_writer.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include "proto/json.h"

namespace proto::json {
namespace {

// A sink other than std::string, as the secret buffer of the core is: only the two calls.
struct Bytes {
  std::vector<char> data;
  void push_back(char c) { data.push_back(c); }
  void append(std::string_view bytes) { data.insert(data.end(), bytes.begin(), bytes.end()); }
  [[nodiscard]] std::string str() const { return {data.begin(), data.end()}; }
};

template <class Out>
void write_sample(Writer<Out>& w) {
  w.begin_object();
  w.member("name", "Мир");
  w.key("count");
  // 2^64 - 1, the largest 64-bit value: a detour through a signed type or a double would change
  // its digits.
  w.number(std::uint64_t{18446744073709551615U});
  w.key("delta");
  w.number(std::int32_t{-720});
  w.key("tags");
  // The pending key makes this bracket follow ": " directly; inside, "a" gets no comma as the
  // first element and 7 gets one.
  w.begin_array();
  w.text("a");
  // An 8-bit integer is a character type in C++, so this pins that the digit 7 is written and not
  // the byte 0x07.
  w.number(std::uint8_t{7});
  w.end_array();
  w.key("none");
  w.begin_array();
  w.end_array();
  w.key("inner");
  w.begin_object();
  w.end_object();
  w.key("flag");
  w.boolean(true);
  w.key("note");
  w.null();
  w.end_object();
}

TEST(JsonWriter, WritesTheCompactForm) {
  std::string out;
  Writer w(out);
  write_sample(w);
  EXPECT_EQ(out, R"({"name":"Мир","count":18446744073709551615,"delta":-720,"tags":["a",7],)"
                 R"("none":[],"inner":{},"flag":true,"note":null})");
}

TEST(JsonWriter, WritesTheIndentedForm) {
  std::string out;
  Writer w(out, Layout::kIndented);
  write_sample(w);
  EXPECT_EQ(out,
            "{\n"
            "  \"name\": \"Мир\",\n"
            "  \"count\": 18446744073709551615,\n"
            "  \"delta\": -720,\n"
            "  \"tags\": [\n"
            "    \"a\",\n"
            "    7\n"
            "  ],\n"
            "  \"none\": [],\n"
            "  \"inner\": {},\n"
            "  \"flag\": true,\n"
            "  \"note\": null\n"
            "}");
}

TEST(JsonWriter, AnySinkGetsTheSameBytes) {
  std::string text;
  Writer to_string(text, Layout::kIndented);
  write_sample(to_string);
  Bytes bytes;
  Writer to_bytes(bytes, Layout::kIndented);
  write_sample(to_bytes);
  EXPECT_EQ(bytes.str(), text);
}

TEST(JsonWriter, EscapesTextsAndReplacesIllFormedBytes) {
  // The row with \x00 gives its length because a plain literal would end at the NUL. A cut-off
  // sequence (E2 82) becomes one U+FFFD, while the encoded surrogate ED A0 80 becomes three.
  const std::pair<std::string_view, std::string_view> table[] = {
      {"plain", R"("plain")"},
      {"q\"b\\s/", R"("q\"b\\s/")"},
      {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {std::string_view("\x00\x01\x1f\x7f", 4), "\"\\u0000\\u0001\\u001f\x7f\""},
      {"Ортег \xF0\x9F\x98\x80", "\"Ортег \xF0\x9F\x98\x80\""},
      {"a\xFF"
       "b",
       "\"a\xEF\xBF\xBD"
       "b\""},
      {"\xE2\x82\n", "\"\xEF\xBF\xBD\\n\""},
      {"\xED\xA0\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},
  };
  for (const auto& [text, written] : table) {
    std::string out;
    write_string(out, text);
    EXPECT_EQ(out, written) << testing::PrintToString(std::string(text));
    // Whatever is written reads back, as the text itself when it was well-formed.
    const auto back = decode<std::string>(out);
    ASSERT_TRUE(back) << back.error().message;
    // Ill-formed texts come back with U+FFFD in place of the bad bytes, so they cannot equal the
    // input.
    if (utf8::is_valid(text)) {
      EXPECT_EQ(*back, text);
    }
  }
}

TEST(JsonWriter, KeysAreEscapedLikeTexts) {
  std::string out;
  Writer w(out);
  w.begin_object();
  w.key("a\"\n\xFF");
  w.number(1);
  w.end_object();
  EXPECT_EQ(out, "{\"a\\\"\\n\xEF\xBF\xBD\":1}");
  const auto back = decode<std::map<std::string, std::uint32_t>>(out);
  ASSERT_TRUE(back);
  // The parsed key holds U+FFFD where the written one had the byte FF.
  EXPECT_EQ(back->at("a\"\n\xEF\xBF\xBD"), 1u);
}

}  // namespace
}  // namespace proto::json
