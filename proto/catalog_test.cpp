/*
 * Checks how JSON text becomes catalog records, and the messages given when it does not. Most
 * cases edit a fresh copy of the sample document, print it compactly and decode it; the others use
 * short literal texts whose error columns can be counted by hand. The records covered are the
 * catalog, the signed envelope around it, the head that holds just the format, and the probe that
 * looks for a sequence. Signatures and the catalog rules play no part, so a value of the right
 * type passes here even if a rule would refuse it later.
 */
#include "proto/catalog.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "proto/json.h"
#include "proto/testing/catalog_sample.h"

namespace proto {
namespace {

using nlohmann::ordered_json;
using testing::compact;
using testing::sample_catalog;

// Success becomes the text "ok", so one table can hold accepted and refused documents.
std::string error_of(const std::string& doc) {
  auto result = json::decode<Catalog>(doc);
  return result ? "ok" : result.error().message;
}

// The sample catalog after `change`, as text.
std::string changed(const std::function<void(ordered_json&)>& change) {
  // The sample is built anew on each call, so the edits of one case cannot reach another.
  ordered_json doc = sample_catalog();
  change(doc);
  return compact(doc);
}

// Asks for sequence 41, two servers and three news items, then compares the members with literal
// values, so a member that is left out or read into the wrong place shows up.
TEST(CatalogRecords, ReadsEveryMember) {
  auto catalog = json::decode<Catalog>(compact(sample_catalog(41, 2, 3)));
  // Stops the test here on failure, since the lines below dereference the result.
  ASSERT_TRUE(catalog) << catalog.error().message;
  EXPECT_EQ(catalog->format, 1u);
  EXPECT_EQ(catalog->sequence, 41u);
  EXPECT_EQ(catalog->issued_at, 1700000000u);
  EXPECT_EQ(catalog->expires_at, 1900000000u);
  EXPECT_EQ(catalog->accounts_url, "https://accounts.example.net/api");
  EXPECT_THAT(catalog->dist_urls,
              ::testing::ElementsAre("https://dist.example.net/v1", "http://127.0.0.1:8080"));
  EXPECT_EQ(catalog->launcher.min_version, (Version{0, 1, 0}));
  EXPECT_THAT(catalog->launcher.update_urls,
              ::testing::ElementsAre("https://updates.example.net/feed?channel=stable"));
  EXPECT_EQ(catalog->launcher.notice, "Добро пожаловать!\nПриятной игры.");
  ASSERT_EQ(catalog->servers.size(), 2u);
  // The second server is read because its values carry the index 1, which would differ if the
  // first server's had been taken instead.
  const Server& s = catalog->servers[1];
  EXPECT_EQ(s.id, "s1");
  EXPECT_EQ(s.title, "Мир 1");
  EXPECT_EQ(s.tagline, "Выживание вдвоём");
  EXPECT_EQ(s.address, (Address{"s1.play.example.net", 25565}));
  EXPECT_EQ(s.discovery_url, "https://s1.play.example.net/discovery.json");
  EXPECT_EQ(s.accent, "#a1B2c3");
  EXPECT_EQ(s.status, (Status{ServerState::kOnline, "", std::nullopt}));
  EXPECT_EQ(s.art.poster, (FileRef{hash::sha256_hex("s1-poster").value(), 4096}));
  EXPECT_FALSE(s.art.video);
  EXPECT_EQ(s.build.id, "s1-build");
  EXPECT_EQ(s.build.version, 3u);
  EXPECT_EQ(s.build.manifest, (FileRef{hash::sha256_hex("s1-manifest-3").value(), 2048}));
  EXPECT_THAT(s.build.also_accepted, ::testing::ElementsAre(AcceptedBuild{
                                         2, {hash::sha256_hex("s1-manifest-2").value(), 2000}}));
  ASSERT_EQ(s.news.size(), 3u);
  // The line feed inside the body must come through decoding unchanged.
  EXPECT_EQ(s.news[2], (News{"2024-03-03", "Новость 2", "Первая строка.\nВторая строка."}));

  // The sample leaves the optional members unset, so a second document fills them. "until" is
  // placed before "state" to show that the order of members does not matter.
  auto set = json::decode<Catalog>(changed([](ordered_json& c) {
    auto& status = c["servers"][0]["status"];
    status = {{"until", 1800000000}, {"state", "maintenance"}, {"message", "Работы"}};
    c["servers"][0]["art"]["video"] = {{"size", 104857600}, {"sha256", std::string(64, 'f')}};
  }));
  ASSERT_TRUE(set) << set.error().message;
  EXPECT_EQ(set->servers[0].status,
            (Status{ServerState::kMaintenance, "Работы", std::uint64_t{1800000000}}));
  EXPECT_EQ(set->servers[0].art.video, (FileRef{*Sha256::parse(std::string(64, 'f')), 104857600}));
}

// Absent text reads as "", an absent list as an empty list, and an absent optional member as no
// value. The other members are required; their absence is an error, as the next test shows.
TEST(CatalogRecords, AbsentDefaultedAndOptionalMembersTakeTheirEmptyValues) {
  auto bare = json::decode<Catalog>(changed([](ordered_json& c) {
    c["launcher"].erase("update_urls");
    c["launcher"].erase("notice");
    auto& s = c["servers"][0];
    for (const char* name : {"tagline", "news"}) s.erase(name);
    s["status"].erase("message");
    // Erasing a key that is not there does nothing, so this line holds whether or not the sample
    // sets the member.
    s["status"].erase("until");
    s["art"].erase("video");
    s["build"].erase("also_accepted");
    // Members the catalog does not name are ignored, whatever they hold.
    c["comment"] = {{"nested", {1.5e300, nullptr, "x"}}};
  }));
  ASSERT_TRUE(bare) << bare.error().message;
  EXPECT_TRUE(bare->launcher.update_urls.empty());
  EXPECT_EQ(bare->launcher.notice, "");
  const Server& s = bare->servers[0];
  EXPECT_EQ(s.tagline, "");
  EXPECT_TRUE(s.news.empty());
  EXPECT_EQ(s.status, (Status{ServerState::kOnline, "", std::nullopt}));
  EXPECT_FALSE(s.art.video);
  EXPECT_TRUE(s.build.also_accepted.empty());
}

TEST(CatalogRecords, UnreadablePayloadsNameTheProblemAndItsPlace) {
  // Columns count from 1 and point at the last character read. The 12 characters of the first text
  // put the missing field at its closing brace, and the second "format" is reported at column 20,
  // its closing quote. An array in place of the catalog is refused before any character is
  // consumed, hence column 0.
  const std::pair<std::string, std::string> cases[] = {
      {R"({"format":1})", "missing field `sequence` at line 1 column 12"},
      {R"({"format":1,"format":1})", "duplicate field `format` at line 1 column 20"},
      {R"({"format":1.0})", "invalid type: floating point `1.0`, expected u32 at line 1 column 13"},
      {R"([1,2,3,4,"a",[],{},[]])",
       "invalid type: sequence, expected struct Catalog at line 1 column 0"},
  };
  for (const auto& [doc, message] : cases) EXPECT_EQ(error_of(doc), message) << doc;
  const std::string whole = compact(sample_catalog());
  EXPECT_EQ(error_of(whole + "\n {}"), "trailing characters at line 2 column 2");

  // Messages of members deep inside: the place is checked where it is worth it, the rest by
  // their words.
  const std::pair<std::function<void(ordered_json&)>, std::string> deep[] = {
      {[](ordered_json& c) { c["servers"][0].erase("title"); }, "missing field `title`"},
      {[](ordered_json& c) { c["servers"][0].erase("accent"); }, "missing field `accent`"},
      {[](ordered_json& c) { c.erase("issued_at"); }, "missing field `issued_at`"},
      // Several absent: the first in the record's order is named.
      {[](ordered_json& c) {
         // The later member is erased first, so the expected message cannot come from the order of
         // erasing.
         c["servers"][0].erase("build");
         c["servers"][0].erase("id");
       },
       "missing field `id`"},
      {[](ordered_json& c) { c["servers"][0]["status"]["state"] = "Online"; },
       "unknown variant `Online`, expected `online` or `maintenance`"},
      {[](ordered_json& c) {
         // A pair inside double braces builds an object, so the decoder meets a map where it
         // expects a string.
         c["servers"][0]["status"]["state"] = {{"online", nullptr}};
       },
       "invalid type: map, expected a string"},
      {[](ordered_json& c) { c["servers"][0]["address"]["port"] = 70000; },
       "invalid value: integer `70000`, expected u16"},
      {[](ordered_json& c) { c["servers"][0]["address"]["port"] = -1; },
       "invalid value: integer `-1`, expected u16"},
      {[](ordered_json& c) {
         // A text and a number in single braces build an array, not an object. The members are not
         // accepted by position.
         c["servers"][0]["address"] = {"h", 1};
       },
       "invalid type: sequence, expected struct Address"},
      {[](ordered_json& c) { c["servers"][0]["tagline"] = nullptr; },
       "invalid type: null, expected a string"},
      {[](ordered_json& c) { c["servers"][0]["news"] = nullptr; },
       "invalid type: null, expected a sequence"},
      {[](ordered_json& c) { c["launcher"]["min_version"] = "1.2"; },
       "expected a version of three numbers separated by dots"},
      {[](ordered_json& c) { c["servers"][0]["art"]["poster"]["sha256"] = std::string(64, 'A'); },
       "expected 64 lowercase hex digits"},
      {[](ordered_json& c) { c["sequence"] = "5"; }, "invalid type: string \"5\", expected u64"},
      {[](ordered_json& c) { c["servers"][0]["build"]["version"] = 18446744073709551615U; }, "ok"},
  };
  for (const auto& [change, words] : deep) {
    const std::string doc = changed(change);
    // The largest 64-bit build version decodes, as the type is the sole limit at this stage.
    if (words == "ok") {
      EXPECT_EQ(error_of(doc), "ok");
      continue;
    }
    // The column depends on the sample's length, so only the words before it are compared. The
    // line is 1 because compact text holds no raw line feeds.
    EXPECT_THAT(error_of(doc), ::testing::StartsWith(words + " at line 1 column ")) << doc;
  }

  // The first "]}]}" closes the news, the server, the server list and the catalog. find gives the
  // offset of the first "]" counted from 0; the server's brace is one further on, and counting
  // from 1 adds another, hence + 2. An offset of 500 means column 502.
  const std::string missing_title =
      changed([](ordered_json& c) { c["servers"][0].erase("title"); });
  // Reported where the server's object closes.
  EXPECT_EQ(error_of(missing_title), "missing field `title` at line 1 column " +
                                         std::to_string(missing_title.find("]}]}") + 2));
}

// The envelope is read as plain text: the payload is not decoded and keys and signatures are not
// examined. Unknown members are skipped at both levels.
TEST(CatalogRecords, EnvelopeMembersInAnyOrderWithExtras) {
  const auto plain = json::decode<SignedCatalog>(
      R"({"payload":"e30=","sigs":[{"key":"0123456789abcdef","sig":"AA=="}]})");
  ASSERT_TRUE(plain) << plain.error().message;
  EXPECT_EQ(plain->payload, "e30=");
  EXPECT_THAT(plain->sigs, ::testing::ElementsAre(CatalogSig{"0123456789abcdef", "AA=="}));
  // The same envelope with its members reordered, extra ones added and a line feed between them;
  // it must compare equal to the plain one.
  const auto other = json::decode<SignedCatalog>(
      "{\"comment\":{\"who\":[\"release\"]},\n \"sigs\":[{\"sig\":\"AA==\",\"note\":1,"
      "\"key\":\"0123456789abcdef\"}],\"payload\":\"e30=\"}");
  ASSERT_TRUE(other) << other.error().message;
  EXPECT_EQ(*plain, *other);

  // Any text is read as a key or signature; what counts is decided when verifying. So is any
  // number of signatures.
  std::string nine = R"({"payload":"","sigs":[)";
  // The comma goes before each entry but the first, as JSON allows none at the end.
  for (int i = 0; i < 9; ++i) nine += std::string(i ? "," : "") + R"({"key":"K","sig":"-"})";
  nine += "]}";
  EXPECT_EQ(json::decode<SignedCatalog>(nine)->sigs.size(), 9u);

  // A missing member is reported at the brace that closes its own object: column 37 for "sig",
  // inside the list. A value of the wrong shape is reported before it is entered, so the inner
  // array that starts at column 27 gives column 26.
  const std::pair<std::string_view, std::string_view> refused[] = {
      {R"({"payload":"e30="})", "missing field `sigs` at line 1 column 18"},
      {R"({"sigs":[]})", "missing field `payload` at line 1 column 11"},
      {R"({"payload":"e30=","sigs":[{"key":"k"}]})", "missing field `sig` at line 1 column 37"},
      {R"({"payload":"e30=","sigs":[["k","s"]]})",
       "invalid type: sequence, expected struct CatalogSig at line 1 column 26"},
      {R"(["e30=",[]])",
       "invalid type: sequence, expected struct SignedCatalog at line 1 column 0"},
      {R"({"payload":"e30=","sigs":null})",
       "invalid type: null, expected a sequence at line 1 "
       "column 29"},
  };
  for (const auto& [doc, message] : refused) {
    auto result = json::decode<SignedCatalog>(doc);
    // Stops before error() is read, which would be undefined on a result that holds a value.
    ASSERT_FALSE(result) << doc;
    EXPECT_EQ(result.error().message, message) << doc;
  }
}

// Other members are skipped whatever their shape, so the format of a document can be read even
// when the rest no longer fits the catalog record. The format itself must be present and a number.
TEST(CatalogRecords, HeadReadsOnlyTheFormat) {
  EXPECT_EQ(json::decode<Head>(R"({"x":[{}],"format":2,"servers":"anything"})")->format, 2u);
  EXPECT_EQ(json::decode<Head>(R"({"format":"1"})").error().message,
            "invalid type: string \"1\", expected u32 at line 1 column 13");
  EXPECT_EQ(json::decode<Head>(R"({"sequence":1})").error().message,
            "missing field `format` at line 1 column 14");
}

TEST(CatalogRecords, ProbeSequence) {
  // The sequence is returned only when it is a plain unsigned 64-bit integer: 18446744073709551615
  // is the largest that fits, and one more gives none. So do 41.0, the text "41" and null. The
  // whole payload must be well formed too: a repeated "sequence", trailing text or an unclosed
  // array further on gives none, even though a good 41 came first.
  const std::pair<std::string_view, std::optional<std::uint64_t>> cases[] = {
      {R"({"format":2,"sequence":41,"servers":{"new":"shape"}})", 41},
      {R"({"sequence":0})", 0},
      {R"({"sequence":18446744073709551615})", 18446744073709551615U},
      {R"({"sequence":18446744073709551616})", std::nullopt},
      {R"({"format":2,"sequence":-1})", std::nullopt},
      {R"({"format":2,"sequence":"41"})", std::nullopt},
      {R"({"format":2,"sequence":41.0})", std::nullopt},
      {R"({"format":2,"sequence":null})", std::nullopt},
      {R"({"format":2})", std::nullopt},
      {R"([41])", std::nullopt},
      {R"({"sequence":41,"sequence":42})", std::nullopt},
      {R"({"sequence":41} x)", std::nullopt},
      {R"({"sequence":41,"x":[})", std::nullopt},
      {"not json", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [payload, sequence] : cases)
    EXPECT_EQ(catalog::probe_sequence(payload), sequence) << payload;
}

}  // namespace
}  // namespace proto
