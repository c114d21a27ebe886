/*
 * Checks the JSON records from both sides: fixed texts are decoded and compared with structs, and
 * the same structs are encoded and compared with the texts byte for byte. The fixtures at the top
 * therefore pin the file formats, so a change of member order, indentation or escaping shows up as
 * a failure. Further tests feed the readers slightly wrong input and expect the whole record to be
 * refused, in some cases with the exact message and column. Nothing touches the disk, and the
 * tests share only constants, so they can run in any order.
 */
#include "core/files/records.h"

#include <gtest/gtest.h>

namespace core {
namespace {

using proto::PresetId;

// The same digits stand in both entries of `kScanCache`, so the structs built with this value can
// be compared with that text.
const proto::Sha256 kDigest =
    *proto::Sha256::parse("e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");

// Fixtures: each file exactly as the launcher writes it (data folder files indented, no final
// line feed; instance files and the kept session compact).
constexpr std::string_view kSettingsDefault = R"({
  "game_root": null,
  "memory_mb": null,
  "preset": "medium"
})";
// In a raw string the doubled backslashes are JSON's own escapes, so the decoded path is
// `D:\Games\Orteg`.
constexpr std::string_view kSettingsFull = R"({
  "game_root": "D:\\Games\\Orteg",
  "memory_mb": 6144,
  "preset": "high"
})";
constexpr std::string_view kAskedEmpty = R"({
  "accounts": []
})";
constexpr std::string_view kAskedTwo = R"({
  "accounts": [
    "8f14e45f",
    "c9f0f895"
  ]
})";
// The second number is the largest 64-bit unsigned value. It would lose digits if it passed
// through a floating-point number, so it shows that integers are carried exactly.
constexpr std::string_view kSequences = R"({
  "0123456789abcdef": 5,
  "fedcba9876543210": 18446744073709551615
})";
constexpr std::string_view kKept =
    R"({"account":{"id":"42","username":"Стив"},"refresh_token":"rt-1"})";
// Adjacent literals join into one text without a break, as the compact form needs. 999999999 is
// the largest count of nanoseconds below a full second.
constexpr std::string_view kScanCache =
    R"({"config/a.cfg":{"size":0,"modified":[0,0],"sha256":"e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},)"
    R"("mods/a.jar":{"size":3,"modified":[1700000000,999999999],"sha256":"e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"}})";
constexpr std::string_view kLock =
    R"({"pid":4242,"started":1700000000,"java":"C:\\Program Files\\Java\\bin\\javaw.exe",)"
    R"("start_mark":123456})";

TEST(Records, SettingsRoundTrip) {
  const std::pair<std::string_view, Settings> table[] = {
      {kSettingsDefault, Settings{}},
      {kSettingsFull, Settings{std::filesystem::path("D:\\Games\\Orteg"), 6144, PresetId::kHigh}},
  };
  for (const auto& [text, settings] : table) {
    auto decoded = records::decode_settings(text);
    // Stops the test here on failure, since the next line dereferences the result.
    ASSERT_TRUE(decoded) << decoded.error().message;
    EXPECT_EQ(*decoded, settings);
    EXPECT_EQ(records::encode(settings).value(), text);
  }
}

TEST(Records, DataFolderFilesRoundTrip) {
  EXPECT_EQ(records::encode(Asked{}), kAskedEmpty);
  EXPECT_EQ(records::decode_asked(kAskedEmpty).value(), Asked{});
  const Asked two{{"8f14e45f", "c9f0f895"}};
  EXPECT_EQ(records::encode(two), kAskedTwo);
  EXPECT_EQ(records::decode_asked(kAskedTwo).value(), two);

  // Listed in descending order on purpose of the comparison: the text has "0123456789abcdef"
  // first, so the order must come from the map and not from the insertion.
  const Sequences sequences{{"fedcba9876543210", 18446744073709551615u}, {"0123456789abcdef", 5}};
  EXPECT_EQ(records::encode(sequences), kSequences);
  EXPECT_EQ(records::decode_sequences(kSequences).value(), sequences);
  EXPECT_EQ(records::encode(Sequences{}), "{}");
  EXPECT_EQ(records::decode_sequences("{}").value(), Sequences{});
  // Two equal keys: the later value.
  EXPECT_EQ(records::decode_sequences(R"({"a":1,"a":2})").value(), (Sequences{{"a", 2}}));
}

TEST(Records, CompactFilesRoundTrip) {
  const Kept kept{{"42", "Стив"}, platform::Secret("rt-1")};
  EXPECT_EQ(records::encode(kept).view(), kKept);
  EXPECT_EQ(records::decode_kept(kKept).value(), kept);

  const ScanCache cache{{"mods/a.jar", Seen{3, {1700000000, 999999999}, kDigest}},
                        {"config/a.cfg", Seen{0, {0, 0}, kDigest}}};
  EXPECT_EQ(records::encode(cache), kScanCache);
  EXPECT_EQ(records::decode_scan_cache(kScanCache).value(), cache);
  EXPECT_EQ(records::encode(ScanCache{}), "{}");

  const Lock lock{4242, 1700000000, "C:\\Program Files\\Java\\bin\\javaw.exe", 123456};
  EXPECT_EQ(records::encode(lock), kLock);
  EXPECT_EQ(records::decode_lock(kLock).value(), lock);

  // Only the round trip is checked for a note, so the order of its written members is not pinned
  // here.
  const Note note{1, "disconnect", "maintenance", "Сервер на обслуживании"};
  EXPECT_EQ(records::decode_note(records::encode(note)).value(), note);
  const Answer answer{{20, 3}};
  EXPECT_EQ(records::encode(answer), R"({"players":{"max":20,"online":3}})");
  EXPECT_EQ(records::decode_answer(records::encode(answer)).value(), answer);
}

TEST(Records, TextsAreEscapedAsJsonRequires) {
  const Asked asked{{std::string("q\"b\\s\b\f\n\r\t\x01\x1f\x7f/Ж")}};
  const std::string text = records::encode(asked);
  EXPECT_EQ(text,
            "{\n  \"accounts\": [\n    \"q\\\"b\\\\s\\b\\f\\n\\r\\t\\u0001\\u001f\x7f/Ж\"\n  ]\n}");
  EXPECT_EQ(records::decode_asked(text).value(), asked);
}

TEST(Records, SettingsDecoding) {
  struct Case {
    std::string_view text;
    std::optional<Settings> expected;  // none: fails
  };
  // The accepted cases come first, then the refused ones. The limits sit side by side: 4294967295
  // fits the 32-bit memory field and 4294967296 is one too many. `1.0` and `1e3` are refused
  // although their values are whole, because the field takes only integer notation.
  const Case cases[] = {
      {"{}", Settings{}},
      {R"({"preset":"low"})", Settings{std::nullopt, std::nullopt, PresetId::kLow}},
      {R"({"preset":{"high":null}})", Settings{std::nullopt, std::nullopt, PresetId::kHigh}},
      {R"({"theme":"dark","memory_mb":4096})", Settings{std::nullopt, 4096, PresetId::kMedium}},
      {R"({"game_root":null,"memory_mb":null})", Settings{}},
      {R"( {"memory_mb":4294967295} )", Settings{std::nullopt, 4294967295u, PresetId::kMedium}},
      {R"({"preset":"ultra","game_root":"C:\\G"})", std::nullopt},
      {R"({"preset":null})", std::nullopt},
      {R"({"preset":"Low"})", std::nullopt},
      {R"({"memory_mb":-1})", std::nullopt},
      {R"({"memory_mb":4294967296})", std::nullopt},
      {R"({"memory_mb":1.0})", std::nullopt},
      {R"({"memory_mb":1e3})", std::nullopt},
      {R"({"memory_mb":"1"})", std::nullopt},
      {R"({"game_root":5})", std::nullopt},
      {R"({"preset":"low","preset":"high"})", std::nullopt},
      {"\xEF\xBB\xBF{}", std::nullopt},  // a byte-order mark is no white space
      {"{} {}", std::nullopt},
      {"[]", std::nullopt},
  };
  for (const auto& c : cases) {
    // `c.text` is added to each message because all cases share these lines, and the text is what
    // tells them apart.
    auto decoded = records::decode_settings(c.text);
    if (c.expected) {
      ASSERT_TRUE(decoded) << c.text << ": " << decoded.error().message;
      EXPECT_EQ(*decoded, *c.expected) << c.text;
    } else {
      EXPECT_FALSE(decoded) << c.text;
    }
  }
  // An unknown key is dropped by the next save.
  EXPECT_EQ(records::encode(records::decode_settings(R"({"theme":"dark"})").value()).value(),
            kSettingsDefault);
  // Column 24 is the closing quote of the second `preset` key, so the duplicate is reported before
  // its value is read.
  EXPECT_EQ(records::decode_settings(R"({"preset":"low","preset":"high"})").error().message,
            "duplicate field `preset` at line 1 column 24");
}

TEST(Records, SettingsRefuseToWriteAPathThatIsNotUtf8) {
#ifdef _WIN32
  // A Windows name may hold a lone surrogate, which no UTF-8 text can say.
  const Settings bad{std::filesystem::path(L"C:\\games\\\xD800"), std::nullopt, PresetId::kMedium};
#else
  // The byte 0xFF cannot occur anywhere in UTF-8, so this path has no valid text form.
  const Settings bad{std::filesystem::path("/games/\xFF"), std::nullopt, PresetId::kMedium};
#endif
  EXPECT_EQ(records::encode(bad).error().text, "path contains invalid UTF-8 characters");
}

TEST(Records, StrictReadingOfTheOtherRecords) {
  // Absence can only be known once the object ends, hence column 2, the closing brace.
  EXPECT_EQ(records::decode_asked("{}").error().message,
            "missing field `accounts` at line 1 column 2");
  EXPECT_FALSE(records::decode_asked(R"({"accounts":null})"));

  // A complete, valid entry. The next line proves that it decodes, so the refusals in the loop can
  // be put down to what each variant changes.
  const std::string seen = R"({"size":1,"modified":[1,2],"sha256":")" + kDigest.string() + "\"}";
  EXPECT_TRUE(records::decode_scan_cache(R"({"a":)" + seen + "}"));
  // In turn: three elements, one element, nanoseconds of 2^32, an object in place of the array,
  // and a digest whose first two digits become "E3", which keeps its length and changes only the
  // case. The last puts a good entry before one with a negative size, showing that one bad entry
  // costs the whole cache.
  for (const std::string& bad : {
           R"({"a":{"size":1,"modified":[1,2,3],"sha256":")" + kDigest.string() + "\"}}",
           R"({"a":{"size":1,"modified":[1],"sha256":")" + kDigest.string() + "\"}}",
           R"({"a":{"size":1,"modified":[1,4294967296],"sha256":")" + kDigest.string() + "\"}}",
           R"({"a":{"size":1,"modified":{"0":1,"1":2},"sha256":")" + kDigest.string() + "\"}}",
           R"({"a":{"size":1,"modified":[1,2],"sha256":"E3)" + kDigest.string().substr(2) + "\"}}",
           R"({"a":)" + seen + R"(,"b":{"size":-1,"modified":[1,2],"sha256":")" + kDigest.string() +
               "\"}}",
       }) {
    EXPECT_FALSE(records::decode_scan_cache(bad)) << bad;
  }

  auto note = records::decode_note(R"({"format":1,"kind":"disconnect"})");
  ASSERT_TRUE(note);
  // The two absent texts come back empty; the following lines show that `kind` may not be absent
  // and that null does not count as absent.
  EXPECT_EQ(*note, (Note{1, "disconnect", "", ""}));
  EXPECT_FALSE(records::decode_note(R"({"format":1})"));
  EXPECT_FALSE(records::decode_note(R"({"format":1,"kind":"x","reason":null})"));

  // Unknown members are skipped, whether text or object, and without `players` both counts stay 0.
  EXPECT_EQ(records::decode_answer(R"({"version":{"name":"1.21"},"description":"hi"})").value(),
            Answer{});
  EXPECT_EQ(records::decode_answer(R"({"players":{"online":2,"sample":[]}})").value(),
            (Answer{{0, 2}}));
  EXPECT_FALSE(records::decode_answer(R"({"players":{"max":-1}})"));

  // White space after the value is allowed, so a final line feed does no harm, while a second
  // value after the first is refused.
  EXPECT_TRUE(records::decode_kept(std::string(kKept) + "\n"));
  EXPECT_FALSE(records::decode_kept(std::string(kKept) + std::string(kKept)));
  // The array holds the right two texts, yet only the object form of an account is accepted.
  EXPECT_FALSE(records::decode_kept(R"({"account":["42","Стив"],"refresh_token":"rt"})"));
  EXPECT_FALSE(records::decode_kept(R"({"account":{"id":"42"},"refresh_token":"rt"})"));

  EXPECT_FALSE(records::decode_lock(R"({"pid":4294967296,"started":1,"java":"j"})"));
  EXPECT_FALSE(records::decode_lock(R"({"pid":1,"started":1})"));
  // A lock of an earlier launcher, which did not mark the process's start, names no game.
  EXPECT_FALSE(records::decode_lock(R"({"pid":1,"started":1,"java":"j"})"));
}

}  // namespace
}  // namespace core
