/*
 * Drives catalog verification from signed text to verdict, then its two parts by themselves: the
 * rule check on an already decoded catalog, and the payload's Base64 decoder. The verification
 * tests sign sample payloads with fixed test keys and compare the whole refusal, data included, so
 * they also pin which step refuses first. The rule tests skip signing: they alter a sample JSON
 * document, decode it and compare the path of the first broken rule. The decoder test compares two
 * decoders over many generated and damaged texts.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <string>

#include "proto/base64.h"
#include "proto/catalog.h"
#include "proto/json.h"
#include "proto/testing/catalog_sample.h"
#include "proto/testing/catalog_signer.h"

namespace proto {
namespace {

using nlohmann::ordered_json;
using testing::CatalogSigner;
using testing::compact;
using testing::envelope;
using testing::envelope_text;
using testing::sample_catalog;
using testing::sign_catalog;
using testing::test_seed;

using Verdict = std::expected<VerifiedCatalog, CatalogError>;

// Holds two trusted signers, one signer left out of the key set, and one sample payload. The tests
// only read these members, and each test gets a fresh fixture, so no case can affect another.
class CatalogVerify : public ::testing::Test {
 protected:
  // The signers are declared further down but are already built here, because every member is
  // initialised before the constructor's body runs. untrusted_ must stay out of keys_, or the
  // cases that expect its signatures to be skipped would be accepted.
  CatalogVerify() {
    keys_.add(a_.public_key());
    keys_.add(b_.public_key());
  }

  [[nodiscard]] Verdict verify(std::string_view file) const {
    return catalog::verify_catalog(file, keys_);
  }

  // The refusal of `file`, or none when it is accepted.
  [[nodiscard]] std::optional<CatalogError> refusal(std::string_view file) const {
    // A test that expects acceptance compares the result with std::nullopt. Since the error is
    // returned whole, a comparison also covers the data inside it, such as a message, a format
    // number or a path.
    auto verdict = verify(file);
    if (verdict) return std::nullopt;
    return verdict.error();
  }

  // The seeds must differ: with equal ones the trusted and untrusted signers would share a key,
  // and the signer order tests could not tell a_ from b_.
  const CatalogSigner a_{test_seed(1)};
  const CatalogSigner b_{test_seed(2)};
  const CatalogSigner untrusted_{test_seed(3)};
  // The argument 5 is the catalog's sequence. The exact bytes matter as well as the content, since
  // signatures cover this text and one case below needs its Base64 form to end in padding.
  const std::string payload_ = compact(sample_catalog(5));
  TrustedKeys keys_;
};

// Refusals that carry no data, so one constant serves every comparison. kUnsigned stands for every
// way of ending with no verified signer, including a list of entries that were all skipped.
const CatalogError kTooLarge{CatalogError::TooLarge{}};
const CatalogError kMalformed{CatalogError::Malformed{}};
const CatalogError kUnsigned{CatalogError::NoValidSignature{}};

// Changes the first character only, so the length is kept and the result always differs from the
// input: "0ab" gives "1ab" and "7ab" gives "0ab". The id must not be empty.
std::string other_key_id(std::string id) {
  id[0] = id[0] == '0' ? '1' : '0';
  return id;
}

TEST_F(CatalogVerify, AcceptsASignedCatalogWithItsPayloadAndSigners) {
  auto verdict = verify(sign_catalog(payload_, a_));
  // The assertion has to stop the test here, as the lines below dereference the verdict, which is
  // undefined when it holds an error. The error text is only built when the assertion fails.
  ASSERT_TRUE(verdict) << verdict.error().text();
  EXPECT_EQ(verdict->catalog, *json::decode<Catalog>(payload_));
  // The returned payload must be the signed bytes themselves. Writing the decoded catalog out
  // again could give other bytes, over which the signature would no longer hold.
  EXPECT_EQ(std::string(verdict->payload.begin(), verdict->payload.end()), payload_);
  ASSERT_EQ(verdict->signers.size(), 1u);
  EXPECT_EQ(verdict->signers[0].str(), a_.key_id());
}

TEST_F(CatalogVerify, EnvelopeAndSignatureCases) {
  const CatalogSig good_a = a_.sign(payload_);
  const CatalogSig good_b = b_.sign(payload_);
  // This differs from the real id only if the id contains a letter. The cast to unsigned char is
  // needed because toupper is undefined for negative char values.
  std::string upper = a_.key_id();
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // One byte less and one byte more than 64. Both strings are proper Base64, so the length is what
  // these two cases put to the test, unlike the entry whose text is not Base64 at all.
  const std::string sig_63 = base64::encode(std::string(63, 'x'));
  const std::string sig_65 = base64::encode(std::string(65, 'x'));
  const std::string b64 = base64::encode(payload_);
  // Without its padding the length is no longer a multiple of four, which decode_payload refuses
  // before it looks at any character. If the sample needed no padding, this text would equal the
  // good one and the case would test nothing, hence the assertion.
  std::string unpadded = b64;
  while (unpadded.ends_with('=')) unpadded.pop_back();
  ASSERT_NE(unpadded, b64) << "the sample payload's length must call for padding";
  // The same catalog written with other white space: equal as JSON, other bytes.
  const std::string reformatted = sample_catalog(5).dump(2);

  // An empty refusal means that the file must be accepted.
  struct Case {
    std::string name;
    std::string file;
    std::optional<CatalogError> refusal;
  };
  // The limit counts entries, not different signers: nine copies of one valid signature are
  // refused as malformed before any is verified, while eight copies pass and yield a single
  // signer.
  const std::vector<CatalogSig> nine(9, good_a);
  const std::vector<CatalogSig> eight(8, good_a);
  // Faults of the envelope, of the payload's Base64 or of the entry count give kMalformed; a fault
  // inside one signature entry only skips that entry, and gives kUnsigned when no other entry
  // verifies. "e30" has three characters and fails the length test, even with no signatures, so
  // decoding comes before verification. "-_-_" has a good length but letters outside the alphabet.
  // The last case needs the loop to go on past two bad entries to reach b_.
  const Case cases[] = {
      {"eight signatures", envelope(payload_, eight), std::nullopt},
      {"nine signatures, all valid", envelope(payload_, nine), kMalformed},
      {"not JSON", "payload", kMalformed},
      {"envelope as an array", "[\"" + b64 + "\",[]]", kMalformed},
      {"no sigs member", R"({"payload":")" + b64 + R"("})", kMalformed},
      {"trailing bytes after the envelope", sign_catalog(payload_, a_) + "x", kMalformed},
      {"payload without its padding", envelope_text(unpadded, {&good_a, 1}), kMalformed},
      {"payload with URL-safe letters", envelope_text("-_-_", {&good_a, 1}), kMalformed},
      {"no signature and a payload that is not Base64", envelope_text("e30", {}), kMalformed},
      {"no signature", envelope(payload_, {}), kUnsigned},
      {"valid signature by an untrusted key", sign_catalog(payload_, untrusted_), kUnsigned},
      {"trusted key id written in upper case", envelope(payload_, {{{upper, good_a.sig}}}),
       kUnsigned},
      {"key id of no trusted key", envelope(payload_, {{{other_key_id(a_.key_id()), good_a.sig}}}),
       kUnsigned},
      {"untrusted signature under a trusted key id",
       envelope(payload_, {{{a_.key_id(), untrusted_.signature(payload_)}}}), kUnsigned},
      {"valid signature over other bytes",
       envelope(payload_, {{{a_.key_id(), a_.signature(payload_ + " ")}}}), kUnsigned},
      {"signature over the same JSON with other white space", envelope(reformatted, {{good_a}}),
       kUnsigned},
      {"signature that is not Base64", envelope(payload_, {{{a_.key_id(), "not base64!"}}}),
       kUnsigned},
      {"signature of 63 bytes", envelope(payload_, {{{a_.key_id(), sig_63}}}), kUnsigned},
      {"signature of 65 bytes", envelope(payload_, {{{a_.key_id(), sig_65}}}), kUnsigned},
      {"good signature after bad ones",
       envelope(payload_, {{{upper, good_a.sig}, {a_.key_id(), sig_63}, good_b}}), std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(refusal(c.file), c.refusal) << c.name;
}

TEST_F(CatalogVerify, SizeIsTestedFirstAndTheLimitIsInclusive) {
  // White space after the envelope is allowed, so spaces can bring a valid file to exactly the
  // limit without changing its meaning. This relies on the signed file being shorter than the
  // limit; otherwise resize would cut it.
  std::string file = sign_catalog(payload_, a_);
  file.resize(catalog::kMaxFileSize, ' ');
  EXPECT_EQ(refusal(file), std::nullopt);
  file.push_back(' ');
  EXPECT_EQ(refusal(file), kTooLarge);
  // Read as JSON, this text would be malformed. Getting kTooLarge instead shows that the size is
  // tested before parsing.
  EXPECT_EQ(refusal(std::string(catalog::kMaxFileSize + 1, '{')), kTooLarge);
}

TEST_F(CatalogVerify, SignersAreListedOnceInOrderOfFirstValidEntry) {
  // The untrusted entry is skipped, b_ is added, a_ is added, and the second b_ is found in the
  // list already: four entries give two signers, b_ then a_. The fixture adds a_ to the key set
  // first, so an order taken from the keys would fail here.
  const std::vector<CatalogSig> sigs = {untrusted_.sign(payload_), b_.sign(payload_),
                                        a_.sign(payload_), b_.sign(payload_)};
  auto verdict = verify(envelope(payload_, sigs));
  ASSERT_TRUE(verdict) << verdict.error().text();
  ASSERT_EQ(verdict->signers.size(), 2u);
  EXPECT_EQ(verdict->signers[0].str(), b_.key_id());
  EXPECT_EQ(verdict->signers[1].str(), a_.key_id());

  const std::vector<CatalogSig> twice = {a_.sign(payload_), a_.sign(payload_)};
  verdict = verify(envelope(payload_, twice));
  ASSERT_TRUE(verdict);
  EXPECT_EQ(verdict->signers.size(), 1u);
}

TEST_F(CatalogVerify, PayloadIsJudgedOnlyOnceSigned) {
  // Signs any text with a trusted key, even text that is not JSON, so that a case gets past the
  // signature step and is refused for its content.
  const auto sign = [&](const std::string& payload) { return sign_catalog(payload, a_); };
  // Each variant starts from a new sample with sequence 7, so changes do not add up. That 7 comes
  // back in the refusal of format 2 below.
  const auto with = [](const std::function<void(ordered_json&)>& change) {
    ordered_json doc = sample_catalog(7);
    change(doc);
    return compact(doc);
  };
  const std::string no_servers = with([](ordered_json& c) { c.erase("servers"); });
  // The format itself cannot be read, so the probe for the format alone fails too and its message
  // is the one reported. Column 13 is the closing quote of "1" in {"format":"1", which also fixes
  // format as the first member of the sample.
  const std::string string_format = with([](ordered_json& c) { c["format"] = "1"; });
  const std::string format_2 = with([](ordered_json& c) { c["format"] = 2; });
  // The whole catalog no longer reads, but the probe still finds format 2. The refusal therefore
  // names the format instead of the missing member, and carries no sequence.
  const std::string format_2_unsequenced = with([](ordered_json& c) {
    c["format"] = 2;
    c.erase("sequence");
  });
  const std::string format_2_bad_sequence = with([](ordered_json& c) {
    c["format"] = 2;
    c["sequence"] = -1;
  });
  // Expiry must be later than issue: equal times are refused, and a later test shows that one more
  // is enough.
  const std::string expired = with([](ordered_json& c) { c["expires_at"] = c["issued_at"]; });

  struct Case {
    std::string file;
    CatalogError refusal;
    std::string text;
  };
  // A payload that does not read as a catalog is probed for its format. {"format":0} lacks nearly
  // everything, yet is reported as format 0. The text without servers has format 1, so the
  // catalog's own error is kept; its column is the length of the text because a missing member is
  // noticed at the closing brace. The unsigned entries repeat bad payloads to show that none of
  // these messages appears before a signature verifies.
  const Case cases[] = {
      {sign("not json"),
       {CatalogError::DoesNotParse{"expected ident at line 1 column 2"}},
       "catalog payload does not parse: expected ident at line 1 column 2"},
      {sign(string_format),
       {CatalogError::DoesNotParse{"invalid type: string \"1\", expected u32 at line 1 column 13"}},
       "catalog payload does not parse: invalid type: string \"1\", expected u32 at line 1 column "
       "13"},
      {sign(R"({"sequence":3})"),
       {CatalogError::DoesNotParse{"missing field `format` at line 1 column 14"}},
       "catalog payload does not parse: missing field `format` at line 1 column 14"},
      {sign(format_2), {CatalogError::UnknownFormat{2, 7}}, "unknown catalog format 2"},
      {sign(format_2_unsequenced),
       {CatalogError::UnknownFormat{2, std::nullopt}},
       "unknown catalog format 2"},
      {sign(format_2_bad_sequence),
       {CatalogError::UnknownFormat{2, std::nullopt}},
       "unknown catalog format 2"},
      {sign(R"({"format":0})"),
       {CatalogError::UnknownFormat{0, std::nullopt}},
       "unknown catalog format 0"},
      {sign(no_servers),
       {CatalogError::DoesNotParse{
           fmt::format("missing field `servers` at line 1 column {}", no_servers.size())}},
       fmt::format("catalog payload does not parse: missing field `servers` at line 1 column {}",
                   no_servers.size())},
      {sign(expired),
       {CatalogError::BreaksRules{"expires_at"}},
       "catalog field breaks the rules: expires_at"},
      // Unsigned, the same damaged payloads are refused before they are read.
      {envelope("not json", {}), kUnsigned, "no valid signature by a trusted key"},
      {envelope(format_2, {}), kUnsigned, "no valid signature by a trusted key"},
      {"{}", kMalformed, "catalog envelope is malformed"},
      {std::string(catalog::kMaxFileSize + 1, ' '), kTooLarge, "catalog is larger than the limit"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(refusal(c.file), c.refusal) << c.text;
    // The sentence is built from the expected refusal, which the line above compares with the real
    // one, so both the value and its wording are covered.
    EXPECT_EQ(c.refusal.text(), c.text);
  }
}

// --- rules ----------------------------------------------------------------------------------

// The path of the first rule the sample catalog (two servers of three news items) breaks
// after `change`, or "ok".
std::string rule_path(const std::function<void(ordered_json&)>& change) {
  // The arguments are the sequence, the number of servers and the number of news items in each.
  // The changed document goes through text and the typed decoder, as a real payload does, so a
  // change that breaks a type comes back as "unreadable: ..." and cannot pass for a rule's path.
  ordered_json doc = sample_catalog(1, 2, 3);
  change(doc);
  auto catalog = json::decode<Catalog>(compact(doc));
  if (!catalog) return "unreadable: " + catalog.error().message;
  auto checked = catalog::check_catalog_rules(*catalog);
  if (checked) return "ok";
  // get_if gives null for any other kind of error, which is then spelled out instead of being read
  // as a path.
  const auto* breaks = std::get_if<CatalogError::BreaksRules>(&checked.error().kind);
  return breaks ? breaks->path : "not a rule: " + checked.error().text();
}

// The count is of pieces, not bytes. "ж" takes two bytes in UTF-8, so 500 of them make 1000 bytes
// and still pass the notice limit, while 501 fail: the limits count characters.
std::string repeat(std::string_view piece, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += piece;
  return out;
}

// The index at the end makes every address different, so a list that is too long is refused for
// its length and not for a repeated entry.
ordered_json urls(std::size_t count, std::string_view base) {
  ordered_json list = ordered_json::array();
  for (std::size_t i = 0; i < count; ++i) list.push_back(fmt::format("{}/{}", base, i));
  return list;
}

// The digest is a fixed, well-formed one, so only the size decides whether a reference passes.
ordered_json ref(std::uint64_t size) { return {{"sha256", std::string(64, 'c')}, {"size", size}}; }

TEST(CatalogRules, EachRuleRefusesWithItsPath) {
  using Change = std::function<void(ordered_json&)>;
  // Turns a change to one server into a change to the catalog, applied to servers[0]. The inner
  // lambda copies the change because it outlives this call; a captured reference would dangle once
  // the table is built.
  const auto s0 = [](const Change& change) {
    return [change](ordered_json& c) { change(c["servers"][0]); };
  };
  // Paths are coarser than members: a bad host and a bad port both give servers[0].address, and a
  // bad date or title gives only the news item's index. Many values sit one step past a limit
  // whose last good value is in the next test, such as 8388609 for a poster, where 8388608 passes,
  // or 65 letters in a title, where 64 pass.
  const std::pair<Change, std::string> cases[] = {
      // The catalog's own members, in the order they are checked.
      {[](ordered_json& c) { c["format"] = 2; }, "format"},
      {[](ordered_json& c) { c["expires_at"] = c["issued_at"]; }, "expires_at"},
      {[](ordered_json& c) { c["expires_at"] = 1; }, "expires_at"},
      {[](ordered_json& c) { c["accounts_url"] = "https://accounts.example.net/"; },
       "accounts_url"},
      {[](ordered_json& c) { c["accounts_url"] = "https://accounts.example.net/api?x=1"; },
       "accounts_url"},
      {[](ordered_json& c) { c["accounts_url"] = "https://accounts.example.net/api#x"; },
       "accounts_url"},
      {[](ordered_json& c) { c["accounts_url"] = "http://192.168.0.1/api"; }, "accounts_url"},
      {[](ordered_json& c) { c["dist_urls"] = ordered_json::array(); }, "dist_urls"},
      {[](ordered_json& c) { c["dist_urls"] = urls(9, "https://d.example.net"); }, "dist_urls"},
      {[](ordered_json& c) { c["dist_urls"][1] = "https://d.example.net/x?y"; }, "dist_urls"},
      {[](ordered_json& c) { c["dist_urls"][1] = "https://d.example.net/"; }, "dist_urls"},
      {[](ordered_json& c) { c["launcher"]["update_urls"] = urls(9, "https://u.example.net"); },
       "launcher.update_urls"},
      {[](ordered_json& c) { c["launcher"]["update_urls"][0] = "ftp://u.example.net"; },
       "launcher.update_urls"},
      {[](ordered_json& c) { c["launcher"]["notice"] = repeat("ж", 501); }, "launcher.notice"},
      {[](ordered_json& c) { c["launcher"]["notice"] = "a\rb"; }, "launcher.notice"},
      {[](ordered_json& c) { c["servers"] = ordered_json::array(); }, "servers"},
      {[](ordered_json& c) {
         // Adds 15 servers to the sample's two, making 17, one more than the 16 that the next test
         // shows to pass.
         for (std::size_t i = 2; i < 17; ++i) c["servers"].push_back(testing::sample_server(i));
       },
       "servers"},
      // A server's id, then its members in order.
      {s0([](ordered_json& s) { s["id"] = "S0"; }), "servers[0].id"},
      {[](ordered_json& c) { c["servers"][1]["id"] = "s0"; }, "servers[1].id"},
      // The id names a folder: Windows device names are refused (ids hold no dot or capital).
      {s0([](ordered_json& s) { s["id"] = "con"; }), "servers[0].id"},
      {s0([](ordered_json& s) { s["id"] = "nul"; }), "servers[0].id"},
      {s0([](ordered_json& s) { s["id"] = "aux"; }), "servers[0].id"},
      {s0([](ordered_json& s) { s["id"] = "prn"; }), "servers[0].id"},
      {s0([](ordered_json& s) { s["id"] = "com1"; }), "servers[0].id"},
      {s0([](ordered_json& s) { s["id"] = "lpt9"; }), "servers[0].id"},
      {s0([](ordered_json& s) { s["title"] = ""; }), "servers[0].title"},
      {s0([](ordered_json& s) { s["title"] = repeat("ж", 65); }), "servers[0].title"},
      {s0([](ordered_json& s) { s["title"] = "a\nb"; }), "servers[0].title"},
      {s0([](ordered_json& s) { s["tagline"] = repeat("x", 161); }), "servers[0].tagline"},
      {s0([](ordered_json& s) { s["tagline"] = "a\nb"; }), "servers[0].tagline"},
      {s0([](ordered_json& s) { s["address"]["host"] = "-host"; }), "servers[0].address"},
      {s0([](ordered_json& s) { s["address"]["host"] = "host-"; }), "servers[0].address"},
      {s0([](ordered_json& s) { s["address"]["host"] = "a_b"; }), "servers[0].address"},
      {s0([](ordered_json& s) { s["address"]["host"] = ""; }), "servers[0].address"},
      {s0([](ordered_json& s) { s["address"]["host"] = repeat("a", 254); }), "servers[0].address"},
      {s0([](ordered_json& s) { s["address"]["port"] = 0; }), "servers[0].address"},
      {s0([](ordered_json& s) { s["discovery_url"] = "http://example.net/d"; }),
       "servers[0].discovery_url"},
      {s0([](ordered_json& s) { s["accent"] = "a1b2c3"; }), "servers[0].accent"},
      {s0([](ordered_json& s) { s["accent"] = "#a1b2c"; }), "servers[0].accent"},
      {s0([](ordered_json& s) { s["accent"] = "#a1b2c3f"; }), "servers[0].accent"},
      {s0([](ordered_json& s) { s["accent"] = "#g1b2c3"; }), "servers[0].accent"},
      {s0([](ordered_json& s) { s["status"]["message"] = repeat("x", 301); }), "servers[0].status"},
      {s0([](ordered_json& s) { s["status"]["message"] = "a\tb"; }), "servers[0].status"},
      {s0([](ordered_json& s) { s["art"]["poster"] = ref(0); }), "servers[0].art"},
      {s0([](ordered_json& s) { s["art"]["poster"] = ref(8388609); }), "servers[0].art"},
      {s0([](ordered_json& s) { s["art"]["video"] = ref(0); }), "servers[0].art"},
      {s0([](ordered_json& s) { s["build"]["id"] = "Build"; }), "servers[0].build"},
      {s0([](ordered_json& s) { s["build"]["version"] = 0; }), "servers[0].build"},
      {s0([](ordered_json& s) { s["build"]["manifest"] = ref(0); }), "servers[0].build"},
      {s0([](ordered_json& s) { s["build"]["manifest"] = ref(16777217); }), "servers[0].build"},
      {s0([](ordered_json& s) { s["build"]["also_accepted"][0]["version"] = 3; }),
       "servers[0].build.also_accepted"},
      {s0([](ordered_json& s) { s["build"]["also_accepted"][0]["version"] = 0; }),
       "servers[0].build.also_accepted"},
      {s0([](ordered_json& s) {
         s["build"]["also_accepted"].push_back({{"version", 2}, {"manifest", ref(10)}});
       }),
       "servers[0].build.also_accepted"},
      {s0([](ordered_json& s) { s["build"]["also_accepted"][0]["manifest"] = ref(0); }),
       "servers[0].build.also_accepted"},
      {s0([](ordered_json& s) {
         // The build's own version is raised to 100 to keep it clear of versions 1 to 9, so that
         // the number of entries is what breaks the rule.
         s["build"]["version"] = 100;
         // The assignment returns the element inside the document, so the entries pushed through
         // list end up in the catalog and not in a copy.
         auto& list = s["build"]["also_accepted"] = ordered_json::array();
         for (int v = 1; v <= 9; ++v) list.push_back({{"version", v}, {"manifest", ref(10)}});
       }),
       "servers[0].build.also_accepted"},
      {s0([](ordered_json& s) { s["news"] = testing::sample_server(0, 21)["news"]; }),
       "servers[0].news"},
      // News items: the path names the item.
      {[](ordered_json& c) { c["servers"][1]["news"][2]["date"] = "2024/01/05"; },
       "servers[1].news[2]"},
      {[](ordered_json& c) { c["servers"][1]["news"][2]["date"] = "2024-1-05"; },
       "servers[1].news[2]"},
      {[](ordered_json& c) { c["servers"][1]["news"][2]["date"] = "2024-01-05 "; },
       "servers[1].news[2]"},
      {[](ordered_json& c) { c["servers"][1]["news"][2]["date"] = "２０２４-01-05"; },
       "servers[1].news[2]"},
      {[](ordered_json& c) { c["servers"][1]["news"][0]["title"] = ""; }, "servers[1].news[0]"},
      {[](ordered_json& c) { c["servers"][1]["news"][0]["title"] = repeat("x", 121); },
       "servers[1].news[0]"},
      {[](ordered_json& c) { c["servers"][1]["news"][0]["title"] = "a\nb"; }, "servers[1].news[0]"},
      {[](ordered_json& c) { c["servers"][0]["news"][1]["body"] = repeat("x", 2001); },
       "servers[0].news[1]"},
      {[](ordered_json& c) { c["servers"][0]["news"][1]["body"] = "a\r\nb"; },
       "servers[0].news[1]"},
  };
  for (const auto& [change, path] : cases) EXPECT_EQ(rule_path(change), path) << path;
}

// The counterpart of the test above: values exactly at a limit must pass, and so must odd values
// that no rule looks at. It guards against rules that become too strict and would refuse catalogs
// that are in use.
TEST(CatalogRules, LimitsAreInclusiveAndUncheckedFieldsPass) {
  using Change = std::function<void(ordered_json&)>;
  // Some entries mark where a rule ends. A date is tested for its shape only, so "2024-13-45"
  // passes; "com10" and "console" merely begin like device names; update addresses may hold a
  // query and a fragment, which dist_urls may not. The status message of 150 pairs is exactly 300
  // characters and shows that line feeds are allowed there, although a tab is not.
  const Change passing[] = {
      [](ordered_json& c) { c["expires_at"] = c["issued_at"].get<std::uint64_t>() + 1; },
      [](ordered_json& c) { c["dist_urls"] = urls(8, "https://d.example.net"); },
      [](ordered_json& c) { c["launcher"]["update_urls"] = ordered_json::array(); },
      [](ordered_json& c) { c["launcher"]["update_urls"] = urls(8, "https://u.example.net/?a#b"); },
      [](ordered_json& c) { c["launcher"]["notice"] = repeat("ж", 500); },
      [](ordered_json& c) { c["launcher"]["notice"] = ""; },
      [](ordered_json& c) {
        // Adds 14 servers to the sample's two, which gives the largest accepted number, 16.
        for (std::size_t i = 2; i < 16; ++i) c["servers"].push_back(testing::sample_server(i));
      },
      [](ordered_json& c) { c["servers"][0]["id"] = "0--0"; },
      [](ordered_json& c) { c["servers"][0]["id"] = "com10"; },
      [](ordered_json& c) { c["servers"][0]["id"] = "console"; },
      [](ordered_json& c) { c["servers"][0]["title"] = repeat("ж", 64); },
      [](ordered_json& c) { c["servers"][0]["tagline"] = ""; },
      [](ordered_json& c) { c["servers"][0]["address"]["host"] = repeat("a", 253); },
      [](ordered_json& c) {
        c["servers"][0]["address"] = {{"host", "10.0.0.1"}, {"port", 65535}};
      },
      [](ordered_json& c) { c["servers"][0]["accent"] = "#ABCDEF"; },
      [](ordered_json& c) { c["servers"][0]["status"]["message"] = repeat("ж\n", 150); },
      [](ordered_json& c) {
        // Replaces the whole status, so the message is gone as well: its absence passes, and so
        // does a time of 0.
        c["servers"][0]["status"] = {{"state", "maintenance"}, {"until", 0}};
      },
      [](ordered_json& c) { c["servers"][0]["art"]["poster"] = ref(8388608); },
      [](ordered_json& c) { c["servers"][0]["art"]["video"] = ref(104857600); },
      [](ordered_json& c) { c["servers"][0]["build"]["manifest"] = ref(16777216); },
      [](ordered_json& c) {
        auto& list = c["servers"][0]["build"]["also_accepted"] = ordered_json::array();
        for (int v = 1; v <= 2; ++v) list.push_back({{"version", v}, {"manifest", ref(16777216)}});
      },
      [](ordered_json& c) { c["servers"][0]["news"] = testing::sample_server(0, 20)["news"]; },
      [](ordered_json& c) { c["servers"][0]["news"][0]["date"] = "2024-13-45"; },
      [](ordered_json& c) { c["servers"][0]["news"][0]["body"] = repeat("ж", 2000); },
      [](ordered_json& c) { c["sequence"] = 0; },
  };
  for (std::size_t i = 0; i < std::size(passing); ++i) {
    // The cases have no names, so the index is the only clue to which one failed.
    EXPECT_EQ(rule_path(passing[i]), "ok") << "case " << i;
  }
}

// Each document breaks one or more rules, and the reported path shows which check ran first. The
// order matters because only one path is ever returned.
TEST(CatalogRules, FirstFailingFieldWinsInOrder) {
  // A duplicate id at index 3 is reported only once servers 0 to 2 pass.
  const auto four_servers = [](ordered_json& c) {
    c["servers"].push_back(testing::sample_server(2, 1));
    c["servers"].push_back(testing::sample_server(3, 1));
    // servers[1] already has the id "s1", so the repeat is reported at the later of the two.
    c["servers"][3]["id"] = "s1";
  };
  EXPECT_EQ(rule_path(four_servers), "servers[3].id");
  // A fault in the last part of servers[2], its news, comes before the repeated id of servers[3].
  // Ids are thus compared as each server is reached, not in a pass of their own beforehand.
  EXPECT_EQ(rule_path([&](ordered_json& c) {
              four_servers(c);
              c["servers"][2]["news"][0]["title"] = "";
              c["servers"][3]["title"] = "";
            }),
            "servers[2].news[0]");
  EXPECT_EQ(rule_path([&](ordered_json& c) {
              four_servers(c);
              c["servers"][1]["accent"] = "red";
            }),
            "servers[1].accent");
  // Within a catalog and within a server, the earlier rule wins.
  EXPECT_EQ(rule_path([](ordered_json& c) {
              // The three faults are written in the reverse of the order in which they are
              // checked, so the result cannot follow from the order of the edits.
              c["servers"][0]["news"][0]["title"] = "";
              c["launcher"]["notice"] = "\r";
              c["expires_at"] = 0;
            }),
            "expires_at");
  EXPECT_EQ(rule_path([](ordered_json& c) {
              c["servers"][0]["build"]["version"] = 0;
              c["servers"][0]["art"]["poster"] = ref(0);
              c["servers"][0]["address"]["port"] = 0;
            }),
            "servers[0].address");
  // Every part of servers[0], down to its last news item, is checked before the title of
  // servers[1].
  EXPECT_EQ(rule_path([](ordered_json& c) {
              c["servers"][1]["title"] = "";
              c["servers"][0]["news"][2]["date"] = "";
            }),
            "servers[0].news[2]");
}

// Ties the two halves together: a rule's error must leave verify_catalog unchanged, with the
// server's index in its path. It also signs with b_, so the second trusted key is enough by
// itself.
TEST_F(CatalogVerify, RuleFailureThroughVerification) {
  ordered_json doc = sample_catalog(1, 3);
  doc["servers"][2]["art"]["poster"]["size"] = 0;
  const auto refused = refusal(sign_catalog(compact(doc), b_));
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->text(), "catalog field breaks the rules: servers[2].art");
}

// The payload's table decoder reads exactly what the strict constant-time one reads: the same
// bytes from every ASCII text that decoder takes, and a refusal of every text it refuses. The
// texts are the encodings of random bytes of every length up to 40 and each of them with one
// character changed (to each of the alphabet's, "=", a space, a newline and a dash), cut short or
// lengthened. A byte beyond ASCII is refused wherever it stands (the constant-time decoder takes
// some of them for letters).
TEST(CatalogPayload, DecodesExactlyAsTheStrictDecoder) {
  // A fixed seed with this engine gives the same numbers on every platform, so a failing text
  // turns up again on the next run.
  std::mt19937 random(7);
  const std::string others =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/= \n-_";
  std::size_t texts = 0;
  std::size_t refused = 0;
  // The fatal assertion leaves only this lambda, not the test, and keeps the comparison below from
  // dereferencing an empty result. The trace adds the text to any failure, as the loops themselves
  // report nothing.
  const auto same = [&](const std::string& text) {
    SCOPED_TRACE(text);
    const auto ours = catalog::decode_payload(text);
    const auto strict = base64::decode(text);
    ++texts;
    refused += !strict.has_value();
    ASSERT_EQ(ours.has_value(), strict.has_value());
    if (strict) {
      EXPECT_EQ(*ours, *strict);
    }
  };
  // Lengths from 0 to 40 cover all three forms of the last group: no padding, one "=" and two.
  // Length 0 encodes to an empty text, which skips the inner loop and must decode to no bytes.
  for (std::size_t length = 0; length <= 40; ++length) {
    std::vector<std::uint8_t> bytes(length);
    for (auto& byte : bytes) byte = static_cast<std::uint8_t>(random());
    const std::string text = base64::encode(bytes);
    same(text);
    for (std::size_t at = 0; at < text.size(); ++at) {
      // Changing the last letter before the padding reaches the test of the left-over bits: a zero
      // byte is "AA==", and "AB==" would give the same byte but is refused because the low four
      // bits of B are not zero.
      for (const char other : others) {
        std::string changed = text;
        changed[at] = other;
        same(changed);
      }
      // These are negative where char is signed, so the decoder must convert to unsigned char
      // before it indexes its table of 256 values.
      for (const char beyond : {'\x80', '\xd0', '\xff'}) {
        std::string changed = text;
        changed[at] = beyond;
        EXPECT_FALSE(catalog::decode_payload(changed).has_value()) << changed;
        same(changed);  // the strict decoder refuses them too
      }
      // A cut at a multiple of four leaves whole groups that still decode; any other cut fails the
      // length test.
      same(text.substr(0, at));
    }
    same(text + "=");
    // After a text without padding this adds three zero bytes. After a padded one it leaves "=" in
    // a group that is no longer the last, which must be refused.
    same(text + "AAAA");
    same(text + "====");
  }
  // Agreement alone would prove little if nearly every text were accepted, so more than a tenth of
  // them must be refused.
  EXPECT_GT(refused, texts / 10) << "the cases must reach the refusals";
}

}  // namespace
}  // namespace proto
