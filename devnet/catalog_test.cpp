// Catalog copies made by the stand-in read and verify with the launcher's own protocol code;
// the mirrors serve the copies they are told to.
#include "devnet/catalog.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <toml++/toml.h>
#include <fstream>
#include <sstream>

#include "devnet/network.h"
#include "proto/base64.h"
#include "proto/brand.h"
#include "proto/json.h"
#include "proto/keys.h"

namespace devnet {
namespace {

// Builds demo catalogs with fixed contents, turns them into signed envelopes and feeds these to
// the protocol's decoder and verifier, so that writer and reader are checked against each other.
// Most cases follow the path from record to payload text to envelope, then compare what comes back
// with the starting record. One case compares the brand file with the development key, and the
// last publishes envelopes through local HTTP sites. Records are rebuilt where needed instead of
// shared, which works because equal arguments give equal records.
proto::FileRef ref(char digit, std::uint64_t size) {
  return {.sha256 = *proto::Sha256::parse(std::string(64, digit)), .size = size};
}

// The fixed default time lets separate calls compare equal. The poster and the manifest get
// different digits and sizes, so a mix-up of the two would show in a comparison.
proto::Catalog sample(std::uint64_t now = 1'800'000'000) {
  return catalog::demo_catalog(now, "http://127.0.0.1:18713", "http://127.0.0.1:18711",
                               ref('a', 67), "demo", 3, ref('b', 900));
}

// Whether the envelope's first signature verifies its payload under `key`.
bool verifies(const std::string& copy, const catalog::SigningKey& key) {
  auto envelope = proto::json::decode<proto::SignedCatalog>(copy);
  // The emptiness check has to come before `sigs[0]` is read below.
  if (!envelope || envelope->sigs.empty()) return false;
  auto payload = proto::base64::decode(envelope->payload);
  auto public_key = proto::TrustedKeys::decode_public_key(key.public_key_text());
  auto signature = proto::TrustedKeys::decode_signature(envelope->sigs[0].sig);
  if (!payload || !public_key || !signature) return false;
  // The key id must match as well as the signature, so an envelope whose first entry names another
  // key gives false even if its signature would hold.
  return envelope->sigs[0].key == key.key_id() &&
         proto::TrustedKeys::verify_signature(*public_key, *payload, *signature);
}

TEST(DevnetCatalog, PayloadReadsBackAsTheSameRecord) {
  auto record = sample();
  // The demo record leaves the optional and list members set here empty, so they are filled in to
  // make the round trip cover them too.
  record.servers[0].status = {
      .state = proto::ServerState::kMaintenance, .message = "работы", .until = 1'800'000'100};
  record.servers[0].art.video = ref('c', 5000);
  record.servers[0].build.also_accepted = {{.version = 2, .manifest = ref('d', 800)}};
  record.launcher.notice = "notice";
  record.launcher.update_urls = {"https://updates.example/latest.json"};
  const auto text = catalog::payload(record);
  auto read = proto::json::decode<proto::Catalog>(text);
  ASSERT_TRUE(read) << read.error().message;
  // Comparing whole records catches a member that the writer drops or misnames, even when the text
  // still decodes.
  EXPECT_EQ(*read, record);
}

TEST(DevnetCatalog, SignedEnvelopeVerifiesWithTheLaunchersKeys) {
  const auto& key = catalog::development_key();
  const auto payload = catalog::payload(sample());
  const auto copy = catalog::sign(payload, {&key});
  EXPECT_TRUE(verifies(copy, key));

  auto envelope = proto::json::decode<proto::SignedCatalog>(copy);
  ASSERT_TRUE(envelope);
  auto decoded = proto::base64::decode(envelope->payload);
  ASSERT_TRUE(decoded);
  // The signature covers these bytes, so the envelope must hand back the payload exactly, not
  // merely equivalent JSON.
  EXPECT_EQ(std::string(decoded->begin(), decoded->end()), payload);

  // A key id is the first 8 bytes of the public key's SHA-256.
  const auto public_key = proto::TrustedKeys::decode_public_key(key.public_key_text());
  ASSERT_TRUE(public_key);
  EXPECT_EQ(proto::TrustedKeys::key_id(*public_key).str(), key.key_id());
  // The literal pins the seed: changing it alters this id and also the public key that the brand
  // file has to list.
  EXPECT_EQ(key.key_id(), "dd916ac956417393");

  // Several keys sign in the given order.
  const catalog::SigningKey other(proto::testing::test_seed(7));
  // The development key goes second here, so an envelope that put it first regardless of the
  // arguments would fail the checks below.
  auto both = proto::json::decode<proto::SignedCatalog>(catalog::sign(payload, {&other, &key}));
  ASSERT_TRUE(both);
  ASSERT_EQ(both->sigs.size(), 2U);
  EXPECT_EQ(both->sigs[0].key, other.key_id());
  EXPECT_EQ(both->sigs[1].key, key.key_id());
}

TEST(DevnetCatalog, DemoCatalogPassesTheLaunchersVerification) {
  proto::Brand brand;
  brand.build_keys = {catalog::development_key().public_key_text()};
  // The keys are loaded from the brand's text form, so the public key text of the signer is tested
  // along with the signature.
  auto keys = proto::load_build_keys(brand);
  ASSERT_TRUE(keys);
  const auto copy = catalog::sign(catalog::payload(sample()), {&catalog::development_key()});
  auto verified = proto::catalog::verify_catalog(copy, *keys);
  ASSERT_TRUE(verified) << verified.error().text();
  EXPECT_EQ(verified->catalog, sample());
  // The same key set refuses the copy once its signature is damaged, which shows that the success
  // above depended on the signature.
  EXPECT_FALSE(proto::catalog::verify_catalog(damage_signature(copy), *keys));
}

TEST(DevnetCatalog, DamagedCopyIsWellFormedButDoesNotVerify) {
  const auto& key = catalog::development_key();
  const auto copy = catalog::sign(catalog::payload(sample()), {&key});
  const auto damaged = damage_signature(copy);
  EXPECT_NE(damaged, copy);
  // The damaged copy must still decode, so that the failure below comes from the key or signature
  // checks and not from broken JSON.
  EXPECT_TRUE(proto::json::decode<proto::SignedCatalog>(damaged));
  EXPECT_FALSE(verifies(damaged, key));
}

// The development edition trusts the development key and asks the default catalog mirror.
TEST(DevnetCatalog, DevelopmentBrandTrustsTheDevelopmentKey) {
  // The path is joined from adjacent literals, so `ORTEG_SOURCE_DIR` must be defined as a string
  // literal. A file that cannot be opened leaves the text empty, and the comparisons at the end
  // then fail.
  std::ifstream in(ORTEG_SOURCE_DIR "/brand.toml", std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  auto table = toml::parse(text.str(), std::string_view{"brand.toml"});
  auto strings = [&](const char* name) {
    std::vector<std::string> values;
    if (auto* array = table[name].as_array()) {
      // An element that is not a string becomes an empty one instead of being skipped, so it still
      // counts in the comparisons below.
      for (auto& element : *array) values.push_back(element.value_or(std::string{}));
    }
    return values;
  };
  auto string = [&](const char* name) { return table[name].value_or(std::string{}); };
  const proto::Brand brand{.name = string("name"),
                           .folder = string("folder"),
                           .app_id = string("app_id"),
                           .catalog_urls = strings("catalog_urls"),
                           .update_urls = strings("update_urls"),
                           .build_keys = strings("build_keys"),
                           .update_key = string("update_key"),
                           .telegram_bot = string("telegram_bot"),
                           .rules_url = string("rules_url"),
                           .consent_url = string("consent_url"),
                           .privacy_url = string("privacy_url")};
  EXPECT_EQ(proto::check_brand(brand), std::nullopt);
  // Whole lists are compared, so a second build key in the brand file fails the test even when the
  // development key is present.
  EXPECT_EQ(brand.build_keys,
            std::vector<std::string>{catalog::development_key().public_key_text()});
  EXPECT_EQ(brand.catalog_urls,
            std::vector<std::string>{"http://127.0.0.1:18710/catalog.signed.json"});
}

// Every issue the stand-in makes for the launcher's cases verifies; only the copy of a later
// format is refused, as unknown, with its sequence still told.
TEST(DevnetCatalog, IssuesForTheLaunchersCasesPassItsVerification) {
  proto::Brand brand;
  brand.build_keys = {catalog::development_key().public_key_text()};
  auto keys = proto::load_build_keys(brand);
  ASSERT_TRUE(keys);
  const auto& key = catalog::development_key();
  // Each record is signed afresh, since changing a member after signing would invalidate the
  // envelope.
  auto verify = [&](const proto::Catalog& record) {
    return proto::catalog::verify_catalog(catalog::sign(catalog::payload(record), {&key}), *keys);
  };

  const auto again = catalog::reissue(sample(), 1'800'000'005);
  auto verified = verify(again);
  ASSERT_TRUE(verified) << verified.error().text();
  EXPECT_EQ(verified->catalog.sequence, 1'800'000'005U);
  // Both issues start from equal records and differ by one in their number, so the inequality
  // rests on the sequence and the notice made from it.
  EXPECT_NE(catalog::payload(again), catalog::payload(catalog::reissue(sample(), 1'800'000'006)));

  // The issue time moves back to 1,799,913,600, while the sequence stays at the sample's
  // 1,800,000,000.
  const auto expired = catalog::expiring_at(sample(), 1'800'000'000);
  verified = verify(expired);
  ASSERT_TRUE(verified) << verified.error().text();
  EXPECT_EQ(verified->catalog.expires_at, 1'800'000'000U);

  const auto newer =
      catalog::for_launchers_from(sample(), {9, 0, 0}, {"https://updates.example/9"});
  verified = verify(newer);
  ASSERT_TRUE(verified) << verified.error().text();
  EXPECT_EQ(verified->catalog.launcher.min_version, (proto::Version{9, 0, 0}));
  EXPECT_EQ(verified->catalog.launcher.update_urls,
            std::vector<std::string>{"https://updates.example/9"});

  auto future =
      proto::catalog::verify_catalog(catalog::sign(catalog::future_payload(77), {&key}), *keys);
  ASSERT_FALSE(future);
  // The pointer refers into `future`, which must outlive it, and is null when the error is of
  // another kind; hence the assertion before its members are read.
  const auto* unknown = std::get_if<proto::CatalogError::UnknownFormat>(&future.error().kind);
  ASSERT_NE(unknown, nullptr) << future.error().text();
  EXPECT_EQ(unknown->format, 2U);
  EXPECT_EQ(unknown->sequence, 77U);
}

TEST(DevnetMirrors, ServeCurrentLaggingDamagedAndReplayedCopies) {
  auto network = Network::create();
  ASSERT_TRUE(network) << network.error();
  std::vector<Site*> sites;
  // Names count from 1 and indexes from 0, so "catalog-2" is `sites[1]`.
  for (int i = 1; i <= 4; ++i) {
    auto site = (*network)->add("catalog-" + std::to_string(i));
    ASSERT_TRUE(site) << site.error();
    sites.push_back(*site);
  }
  EXPECT_EQ((*network)->find("catalog-2"), sites[1]);
  EXPECT_EQ((*network)->find("accounts"), nullptr);
  // A name already in use is refused.
  EXPECT_FALSE((*network)->add("catalog-1"));

  Mirrors mirrors(sites);
  const auto& key = catalog::development_key();
  // The modes are set before anything is published. Site 0 gets none and serves as the current
  // mirror.
  mirrors.set_mode(1, Mirrors::Mode::Lagging);
  mirrors.set_mode(2, Mirrors::Mode::Replay, 0);
  mirrors.set_mode(3, Mirrors::Mode::Damaged);
  // The times 100 and 200 also become the sequences, so the two copies differ in their bytes and
  // the answers can be told apart.
  const auto first = catalog::sign(catalog::payload(sample(100)), {&key});
  const auto second = catalog::sign(catalog::payload(sample(200)), {&key});
  mirrors.publish(first);
  mirrors.publish(second);

  // No answer and any status other than 200 both give nullopt, so the missing mirror below is
  // recognised without telling which of them happened.
  auto fetch = [&](std::size_t i) -> std::optional<std::string> {
    httplib::Client client("127.0.0.1", sites[i]->port());
    auto answer = client.Get(std::string(kCatalogPath));
    if (!answer || answer->status != 200) return std::nullopt;
    return answer->body;
  };
  EXPECT_EQ(fetch(0), second);
  // With two copies published, the lagging mirror is one behind and the replaying one is held at
  // index 0, so both answer with the first.
  EXPECT_EQ(fetch(1), first);
  EXPECT_EQ(fetch(2), first);
  EXPECT_EQ(fetch(3), damage_signature(second));
  // The switch applies to the next request, with no new publish in between.
  mirrors.set_mode(0, Mirrors::Mode::Missing);
  EXPECT_EQ(fetch(0), std::nullopt);
  EXPECT_EQ(mirrors.urls()[1], sites[1]->url("/catalog.signed.json"));
}

}  // namespace
}  // namespace devnet
