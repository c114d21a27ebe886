/*
 * Decodes small documents and compares either the values read or the exact error text, so both the
 * wording of a message and its line and column are pinned. Two nearly identical records drive most
 * checks: one accepts objects only, the other also an array of values. A document goes through
 * `decode`, which finds the matching `read_value` overload, runs the reader and then requires the
 * end of the document. Failures come back as text, which lets tables pair a document with the
 * message expected for it. Later tests use bare strings, maps, variants, digests and versions, and
 * one drives a `Reader` directly.
 */
#include "proto/json.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

#include "proto/hash.h"
#include "proto/version.h"

namespace proto::json {
namespace {

using namespace std::string_view_literals;

enum class Level { kLow, kMedium, kHigh };
// Spellings stand in the same order as the enumerators of `Level`, because the index of the
// matched name is cast straight to the enumeration. Reordering one list without the other would
// read "low" as another level without any error.
constexpr std::string_view kLevels[] = {"low", "medium", "high"};

// No catch-all is passed, so an unlisted spelling fails the read. The cast value then does not
// matter, since `decode` returns the error instead of the record.
void read_value(Reader& r, Level& level) { level = static_cast<Level>(r.read_variant(kLevels)); }

// The initial values are what absent defaulted members keep: `tags` stays empty and `level` stays
// `kMedium`, which is deliberately not the first enumerator, so a kept default differs from a
// zeroed one.
struct Sample {
  std::string name;
  std::uint32_t count = 0;
  std::vector<std::string> tags;
  std::optional<std::string> note;
  Level level = Level::kMedium;
};

// The order of the fields decides which missing member is named: `{}` lacks both `name` and
// `count`, and `name` is reported because it is declared first.
void read_value(Reader& r, Sample& s) {
  r.read_record("struct Sample", Form::kObject, required("name", s.name),
                required("count", s.count), defaulted("tags", s.tags), optional("note", s.note),
                defaulted("level", s.level));
}

// The same members, also accepted as an array of values.
struct Loose : Sample {};

// A `Loose` also converts to `Sample&`, but this overload is the exact match and wins. `note` is
// `optional_defaulted` here because a plain `optional` must be present in the array form: `["a",
// 2]` would then fail with an invalid length of 2.
void read_value(Reader& r, Loose& s) {
  r.read_record("struct Loose", Form::kObjectOrArray, required("name", s.name),
                required("count", s.count), defaulted("tags", s.tags),
                optional_defaulted("note", s.note), defaulted("level", s.level));
}

// Gives "ok" for a document that decodes, so a table case that unexpectedly succeeds shows up as a
// text mismatch rather than as access to an error that is not there.
std::string error_of(std::string_view doc) {
  auto result = decode<Sample>(doc);
  return result ? "ok" : result.error().message;
}

TEST(JsonReader, ReadsRecordsWithDefaultsAndOptionals) {
  // Members come in another order than declared, and `extra` is unnamed, so its 1e400 is skipped
  // without a range check. As the value of `count` the same number would be an error.
  auto full = decode<Sample>(
      R"( {"tags":["x","y"],"count":7,"note":null,"name":"Мир","level":"high","extra":[1e400,{"a":null}]} )");
  ASSERT_TRUE(full) << full.error().message;
  EXPECT_EQ(full->name, "Мир");
  EXPECT_EQ(full->count, 7u);
  EXPECT_THAT(full->tags, testing::ElementsAre("x", "y"));
  EXPECT_FALSE(full->note);
  EXPECT_EQ(full->level, Level::kHigh);

  // 4294967295 is the largest value 32 bits hold; one more is refused in the integer test below.
  auto bare = decode<Sample>(R"({"name":"a","count":4294967295,"note":"n"})");
  ASSERT_TRUE(bare) << bare.error().message;
  EXPECT_EQ(bare->count, 4294967295u);
  EXPECT_TRUE(bare->tags.empty());
  EXPECT_EQ(bare->note, "n");
  EXPECT_EQ(bare->level, Level::kMedium);
}

TEST(JsonReader, RecordProblemsAreNamedAndPlaced) {
  // Columns show when each problem is noticed. The second `count` is refused at column 29, right
  // after its name, so the invalid `x` behind it is not reached. An unknown variant is placed by
  // the enclosing object: "ultra" ends at column 37 but the closing brace after it is counted,
  // giving 38, while "Low" is followed by a comma and stays at 35. A sequence in place of the
  // record is refused before its bracket is consumed, hence column 0.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {R"({})", "missing field `name` at line 1 column 2"},
      {R"({"count":1})", "missing field `name` at line 1 column 11"},
      {R"({"name":"a"})", "missing field `count` at line 1 column 12"},
      {"{\n  \"name\": \"a\"\n}", "missing field `count` at line 3 column 1"},
      {R"({"name":"a","name":"b","count":1})", "duplicate field `name` at line 1 column 18"},
      {R"({"name":"a","count":1,"count":x})", "duplicate field `count` at line 1 column 29"},
      {R"({"name":"a","count":1,"level":"ultra"})",
       "unknown variant `ultra`, expected one of `low`, `medium`, `high` at line 1 column 38"},
      {R"({"name":"a","count":1,"level":"Low", "x":1})",
       "unknown variant `Low`, expected one of `low`, `medium`, `high` at line 1 column 35"},
      {R"({"name":null,"count":1})", "invalid type: null, expected a string at line 1 column 12"},
      {R"({"name":"a","count":1,"tags":null})",
       "invalid type: null, expected a sequence at line 1 column 33"},
      {R"({"name":"a","count":1,"tags":[1]})",
       "invalid type: integer `1`, expected a string at line 1 column 31"},
      {R"({"name":"a","count":1,"level":3})", "expected value at line 1 column 31"},
      {R"(["a",1])", "invalid type: sequence, expected struct Sample at line 1 column 0"},
      {R"("a")", "invalid type: string \"a\", expected struct Sample at line 1 column 3"},
      {R"({"name":"a","count":1,"x":[1,]})", "expected value at line 1 column 30"},
      {R"({"name":"a","count":1,"x":{"y":1,}})", "key must be a string at line 1 column 34"},
      {R"({"name":"a","count":1,"x":01})", "invalid number at line 1 column 28"},
      {R"({"name":"a","count":1,"x":"\q"})", "invalid escape at line 1 column 29"},
  };
  for (const auto& [doc, message] : cases) EXPECT_EQ(error_of(doc), message) << doc;
}

TEST(JsonReader, IntegersFitTheirWidthExactly) {
  // Out-of-width integers are an invalid value, while a fraction or exponent makes the number a
  // floating point and so an invalid type, even when it is whole: `1e2` is shown as `100.0`. `-0`
  // also counts as floating point, since an integer could not keep its sign.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {R"({"name":"a","count":-1})",
       "invalid value: integer `-1`, expected u32 at line 1 column 22"},
      {R"({"name":"a","count":4294967296})",
       "invalid value: integer `4294967296`, expected u32 at line 1 column 30"},
      {R"({"name":"a","count":1.5})",
       "invalid type: floating point `1.5`, expected u32 at line 1 column 23"},
      {R"({"name":"a","count":1e2})",
       "invalid type: floating point `100.0`, expected u32 at line 1 column 23"},
      {R"({"name":"a","count":-0})",
       "invalid type: floating point `-0.0`, expected u32 at line 1 column 22"},
      {R"({"name":"a","count":"1"})",
       "invalid type: string \"1\", expected u32 at line 1 column 23"},
      {R"({"name":"a","count":true})",
       "invalid type: boolean `true`, expected u32 at line 1 column 24"},
      {R"({"name":"a","count":1e400})", "number out of range at line 1 column 25"},
      {R"({"name":"a","count":01})", "invalid number at line 1 column 22"},
      {R"({"name":"a","count":1.})", "invalid number at line 1 column 23"},
      {R"({"name":"a","count":+1})", "expected value at line 1 column 21"},
  };
  for (const auto& [doc, message] : cases) EXPECT_EQ(error_of(doc), message) << doc;

  EXPECT_EQ(*decode<std::uint64_t>("18446744073709551615"), 18446744073709551615u);
  // One above the 64-bit maximum no longer fits any integer the reader handles, so it is reported
  // as a floating point of the wrong type. 65536 for a `u16` below is still held as an integer and
  // gets the invalid value message instead.
  EXPECT_EQ(decode<std::uint64_t>("18446744073709551616").error().message,
            "invalid type: floating point `1.8446744073709552e19`, expected u64 at line 1 "
            "column 20");
  // The lowest signed value must be accepted although its magnitude, 9223372036854775808, is one
  // more than the largest positive value.
  EXPECT_EQ(*decode<std::int64_t>("-9223372036854775808"), INT64_MIN);
  EXPECT_FALSE(decode<std::int64_t>("-9223372036854775809"));
  EXPECT_EQ(decode<std::uint16_t>("65536").error().message,
            "invalid value: integer `65536`, expected u16 at line 1 column 5");
  EXPECT_EQ(*decode<std::uint16_t>("65535"), 65535);
}

TEST(JsonReader, DocumentIsOneValueWithWhiteSpaceAround) {
  // At the end of input the column is the count of bytes consumed, so the unclosed object of 21
  // bytes reports 21; an unexpected byte is itself counted. A line feed restarts the column at 0.
  // The last document needs the `sv` suffix: without it the view would stop at the zero byte and
  // the case would test a valid document.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {" \n", "EOF while parsing a value at line 2 column 0"},
      {R"({"name":"a","count":1} x)", "trailing characters at line 1 column 24"},
      {R"({"name":"a","count":1}{})", "trailing characters at line 1 column 23"},
      {R"({"name":"a","count":1,})", "trailing comma at line 1 column 23"},
      {R"({"name":"a" "count":1})", "expected `,` or `}` at line 1 column 13"},
      {R"({"name" "a"})", "expected `:` at line 1 column 9"},
      {R"({"name":"a","count":1)", "EOF while parsing an object at line 1 column 21"},
      {R"({"name":"a)", "EOF while parsing a string at line 1 column 10"},
      {"{\"name\":\"a\",\"count\":1}\x00"sv, "trailing characters at line 1 column 23"},
  };
  for (const auto& [doc, message] : cases) EXPECT_EQ(error_of(doc), message) << doc;
  EXPECT_TRUE(decode<Sample>(" \t\r\n{\"name\":\"a\",\"count\":1}\n\t "));
}

TEST(JsonReader, StringsAreUtf8WithWholeEscapes) {
  // The second escape is a surrogate pair, which must come out as one four-byte character and not
  // as two three-byte ones.
  EXPECT_EQ(*decode<std::string>(R"("a\u00e9\n\"\\\/")"), "a\xc3\xa9\n\"\\/");
  EXPECT_EQ(*decode<std::string>(R"("\ud83d\ude00")"), "\xf0\x9f\x98\x80");
  // Bad escapes and control characters are reported where they are met, but invalid UTF-8 only
  // after the closing quote: `\xff` is the second byte and the column is 3. The last two byte
  // sequences look like multi-byte characters yet are not allowed: an overlong form of `/` and an
  // encoded surrogate.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {R"("\ude00")", "lone leading surrogate in hex escape at line 1 column 7"},
      {R"("\ud83dx")", "unexpected end of hex escape at line 1 column 8"},
      {R"("\ud83d\u0041")", "lone leading surrogate in hex escape at line 1 column 13"},
      {R"("\u12G4")", "invalid escape at line 1 column 7"},
      {R"("\u12)", "EOF while parsing a string at line 1 column 5"},
      {"\"a\x01\"",
       "control character (\\u0000-\\u001F) found while parsing a string at line 1 "
       "column 3"},
      {"\"\xff\"", "invalid unicode code point at line 1 column 3"},
      {"\"\xc0\xaf\"", "invalid unicode code point at line 1 column 4"},
      {"\"\xed\xa0\x80\"", "invalid unicode code point at line 1 column 5"},
  };
  for (const auto& [doc, message] : cases) {
    auto result = decode<std::string>(doc);
    ASSERT_FALSE(result) << doc;
    EXPECT_EQ(result.error().message, message) << doc;
  }
}

TEST(JsonReader, SkippedStringsAreHeldToTheSameRules) {
  // A member the record does not name is skipped, but its value (and the names inside it) must
  // still be well-formed: UTF-8, with escapes that form whole characters.
  const std::pair<std::string_view, std::string_view> bad[] = {
      {R"("\ude00")", "lone leading surrogate in hex escape"},
      {R"("\ud83d\u0041")", "lone leading surrogate in hex escape"},
      {R"("\ud83dx")", "unexpected end of hex escape"},
      {"\"\xff\"", "invalid unicode code point"},
      {"\"ab\xc0\xaf\"", "invalid unicode code point"},
      {"\"\xed\xa0\x80\"", "invalid unicode code point"},
      {"\"\xe2\x82\\n\xac\"", "invalid unicode code point"},  // a character cut by an escape
  };
  for (const auto& [text, message] : bad) {
    const std::string t(text);
    // Puts the bad string in each place a skip can meet one: as an unnamed member's value, nested
    // in an array and object, as a name inside a skipped object, and as a name in the record
    // itself. Only the start of the message is compared because the column differs between them.
    for (const std::string& doc : {R"({"name":"a","count":1,"extra":)" + t + "}",
                                   R"({"name":"a","count":1,"extra":[1,{"k":)" + t + "}]}",
                                   R"({"name":"a","count":1,"extra":{)" + t + ":1}}",
                                   R"({"name":"a",)" + t + R"(:2,"count":1})"}) {
      EXPECT_THAT(error_of(doc), testing::StartsWith(std::string(message) + " at line 1")) << doc;
    }
  }
  EXPECT_EQ(error_of(R"({"name":"a","count":1,"extra":"\ud83d\ude00\u00e9 ok"})"), "ok");
}

TEST(JsonReader, VariantsAsObjectsOnlyWhereAllowed) {
  const std::string_view names[] = {"active", "revoked"};
  // Gives the index as text on success and the message on failure. `index` starts at 99, outside
  // the indexes expected here, so a read that left it untouched would not pass for a match.
  auto read = [&](std::string_view doc, VariantForm form, std::optional<std::size_t> other) {
    std::size_t index = 99;
    auto result = decode_with(doc, [&](Reader& r) { index = r.read_variant(names, other, form); });
    return result ? std::to_string(index) : result.error().message;
  };
  const auto kObj = VariantForm::kStringOrObject;
  EXPECT_EQ(read(R"("revoked")", VariantForm::kString, std::nullopt), "1");
  EXPECT_EQ(read(R"( { "revoked" : null } )", kObj, std::nullopt), "1");
  EXPECT_EQ(read(R"({"revoked":null})", VariantForm::kString, std::nullopt),
            "invalid type: map, expected a string at line 1 column 0");
  // The catch-all index is 2, one past the two names, so an unknown text can be told from a known
  // one. It applies to the object form too.
  EXPECT_EQ(read(R"({"gone":null})", kObj, 2), "2");
  EXPECT_EQ(read(R"("Active")", kObj, std::nullopt),
            "unknown variant `Active`, expected `active` or `revoked` at line 1 column 8");
  EXPECT_EQ(read(R"({"active":1})", kObj, std::nullopt),
            "invalid type: integer `1`, expected unit at line 1 column 11");
  // After the null only the closing brace may come, so a second member is refused at the end of
  // the null, column 14, before the comma is counted.
  EXPECT_EQ(read(R"({"active":null,"x":1})", kObj, std::nullopt),
            "expected value at line 1 column 14");
  EXPECT_EQ(read(R"({1:null})", kObj, std::nullopt),
            "invalid type: integer `1`, expected variant identifier at line 1 column 2");
}

TEST(JsonReader, StringScanFindsEveryBreakWherever) {
  // Long strings are scanned sixteen bytes at a time; a quote, backslash or control character
  // must be found at any offset, and bytes above 0x7f must never be taken for one.
  for (std::size_t at = 0; at < 40; ++at) {
    std::string plain(41, 'x');
    // Both bytes are above 0x7f and would be negative in a signed comparison, hence below 0x20
    // like a control character. `plain` has 41 bytes so that `at + 1` stays inside when `at` is
    // 39.
    plain[at] = '\xd0';  // "М"
    plain[at + 1] = '\x9c';
    auto good = decode<std::string>("\"" + plain + "\"");
    ASSERT_TRUE(good) << at;
    EXPECT_EQ(*good, plain);
    std::string escaped(40, 'y');
    escaped.insert(at, "\\n");
    auto unescaped = decode<std::string>("\"" + escaped + "\"");
    ASSERT_TRUE(unescaped) << at;
    EXPECT_EQ(unescaped->find('\n'), at);
    std::string control(40, 'z');
    control[at] = '\x1f';
    // The opening quote is column 1, so the byte at index `at` is column `at + 2`.
    EXPECT_EQ(decode<std::string>("\"" + control + "\"").error().message,
              "control character (\\u0000-\\u001F) found while parsing a string at line 1 column " +
                  std::to_string(at + 2));
    std::string cut(40, 'w');
    cut[at] = '"';
    // The early quote closes the string at column `at + 2`, and the next byte is the first
    // trailing one. When `at` is 39 that byte is the quote added at the end.
    EXPECT_EQ(decode<std::string>("\"" + cut + "\"").error().message,
              "trailing characters at line 1 column " + std::to_string(at + 3));
    // A byte that cannot be UTF-8 is found at any offset, kept or skipped, before or after
    // an escape.
    for (const std::string& bad :
         {std::string(40, 'v'), std::string(20, 'v') + "\\t" + std::string(18, 'v')}) {
      std::string text = bad;
      // Overwriting either byte of `\t`, at offsets 20 and 21, would test a broken escape instead
      // of bad UTF-8.
      if (text[at] != 'v') continue;  // not in the escape
      text[at] = '\xff';
      const std::string doc = "\"" + text + "\"";
      EXPECT_THAT(decode<std::string>(doc).error().message,
                  testing::StartsWith("invalid unicode code point"))
          << at;
      EXPECT_THAT(error_of(R"({"name":"a","count":1,"x":)" + doc + "}"),
                  testing::StartsWith("invalid unicode code point"))
          << at;
    }
  }
}

TEST(JsonReader, MapsKeepTheLastOfEqualKeysInKeyOrder) {
  auto map = decode<std::map<std::string, std::string>>(R"({"b":"1","a":"2","b":"3"})");
  ASSERT_TRUE(map);
  EXPECT_THAT(*map, testing::ElementsAre(testing::Pair("a", "2"), testing::Pair("b", "3")));
  using Texts = std::map<std::string, std::string>;
  // A map's values obey their own type: the integer is refused in place, not turned into text.
  EXPECT_EQ(decode<Texts>(R"({"a":1})").error().message,
            "invalid type: integer `1`, expected a string at line 1 column 6");
  EXPECT_EQ(decode<Texts>("[]").error().message,
            "invalid type: sequence, expected a map at line 1 column 0");
}

TEST(JsonReader, ArrayFormOnlyWhereTheRecordAllowsIt) {
  auto loose = decode<Loose>(R"(["a", 2])");
  ASSERT_TRUE(loose) << loose.error().message;
  EXPECT_EQ(loose->name, "a");
  EXPECT_EQ(loose->count, 2u);
  EXPECT_EQ(loose->level, Level::kMedium);
  auto all = decode<Loose>(R"(["a", 2, ["t"], "n", "low"])");
  ASSERT_TRUE(all) << all.error().message;
  EXPECT_EQ(all->level, Level::kLow);
  // The length reported is the number of elements found. One is too few because `count`, the
  // second member, is required; the position is after the closing bracket.
  EXPECT_EQ(decode<Loose>(R"(["a"])").error().message,
            "invalid length 1, expected struct Loose with 5 elements at line 1 column 5");
  // Once five members are read no sixth element is asked for, so the extra 5 is met while closing
  // the array and reported as trailing characters, not as a wrong length.
  EXPECT_EQ(decode<Loose>(R"(["a",1,[],null,"low",5])").error().message,
            "trailing characters at line 1 column 22");
}

TEST(JsonReader, IgnoredValuesAreSkippedAtAnyDepth) {
  std::string deep = R"({"name":"a","count":1,"x":)";
  // Far beyond the 127 levels allowed for typed values: skipped nesting does not count towards
  // that limit.
  deep += std::string(100000, '[') + std::string(100000, ']') + "}";
  EXPECT_TRUE(decode<Sample>(deep));
  EXPECT_EQ(decode<std::vector<std::vector<std::vector<std::string>>>>("[[[]]]")->size(), 1u);
  // Typed nesting is bounded; the limit is reported at the opening bracket.
  std::string nested;
  // 130 brackets are more than enough: 127 arrays may be open, so the 128th bracket is refused and
  // the missing closing brackets are never reached.
  for (int i = 0; i < 130; ++i) nested += "[";
  Reader r(nested);
  // Each element is read by the same function, so the nesting has no fixed type. It must be a
  // `std::function` captured by reference, since a lambda cannot name itself.
  std::function<void(Reader&)> read_nest = [&](Reader& reader) { reader.read_array(read_nest); };
  read_nest(r);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message, "recursion limit exceeded at line 1 column 128");
}

TEST(JsonReader, DigestsAndVersionsCarryTheirOwnMessages) {
  const std::string digest(64, 'a');
  auto ref = decode<FileRef>(R"({"size":3,"sha256":")" + digest + R"("})");
  ASSERT_TRUE(ref) << ref.error().message;
  EXPECT_EQ(ref->sha256.str(), digest);
  // The digest's own message is placed right after its closing quote, column 14, and is reported
  // although `size` has not been read yet.
  EXPECT_EQ(decode<FileRef>(R"({"sha256":"AB","size":3})").error().message,
            "expected 64 lowercase hex digits at line 1 column 14");
  EXPECT_EQ(decode<FileRef>(R"({"size":3})").error().message,
            "missing field `sha256` at line 1 column 10");
  EXPECT_EQ(decode<FileRef>("5").error().message,
            "invalid type: integer `5`, expected struct FileRef at line 1 column 1");
  EXPECT_EQ(*decode<Version>(R"("0.3.2")"), (Version{0, 3, 2}));
  EXPECT_EQ(decode<Version>(R"("1.2")").error().message,
            "expected a version of three numbers separated by dots at line 1 column 5");
  // A null is taken by the optional before the record's reader runs, so the missing members of
  // `FileRef` are not reported.
  EXPECT_EQ(decode<std::optional<FileRef>>("null")->has_value(), false);
}

// A digest or a version is converted from the document's own bytes when it has no escape, and
// from its decoded text otherwise: both read alike, and a fault is reported where it lies.
TEST(JsonReader, ConvertedStringsReadAlikeWithAndWithoutEscapes) {
  const std::string digest(64, 'e');
  EXPECT_EQ(decode<Sha256>(R"("\u0065)" + std::string(63, 'e') + '"')->str(), digest);
  // `\/` decodes to a slash, so the text has the right length, 1 + 62 + 1 = 64, and fails only for
  // its last character. The column counts document bytes, not decoded ones: 1 + 6 + 62 + 2 + 1 =
  // 72.
  EXPECT_EQ(decode<Sha256>(R"("\u0065)" + std::string(62, 'e') + R"(\/")").error().message,
            "expected 64 lowercase hex digits at line 1 column 72");
  EXPECT_EQ(*decode<Version>(R"("0.\u0033.2")"), (Version{0, 3, 2}));
  // Most of these strings would also be bad digests, but a fault in the string itself is reported
  // first because conversion starts only after the text was read whole. The empty string is
  // well-formed, so it reaches the conversion and gets the digest message.
  const struct {
    std::string document;
    std::string message;
  } faults[] = {
      {'"' + std::string(63, 'e') + "\x01\"",
       "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 65"},
      {'"' + std::string(63, 'e') + "\xff\"", "invalid unicode code point at line 1 column 66"},
      {'"' + std::string(63, 'e') + R"(\x")", "invalid escape at line 1 column 66"},
      {'"' + std::string(64, 'e'), "EOF while parsing a string at line 1 column 65"},
      {"\"\"", "expected 64 lowercase hex digits at line 1 column 2"},
      {"[]", "invalid type: sequence, expected a string at line 1 column 0"},
      {" ", "EOF while parsing a value at line 1 column 1"},
  };
  for (const auto& fault : faults) {
    const auto read = decode<Sha256>(fault.document);
    ASSERT_FALSE(read) << fault.document;
    EXPECT_EQ(read.error().message, fault.message) << fault.document;
  }
}

}  // namespace
}  // namespace proto::json
