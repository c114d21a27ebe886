// Catalog signing with libsodium and catalog JSON with nlohmann's ordered writer.
#include "devnet/catalog.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/launcher_version.h"
#include "proto/base64.h"
#include "proto/hash.h"
#include "proto/version.h"

namespace devnet::catalog {
namespace {

using Json = nlohmann::ordered_json;

// DEVELOPMENT KEY — NOT A SECRET. The seed of the key that signs the stand-in network's
// catalogs; the development edition (brand.toml at the repository root) trusts its public key
// 7+bJ3ZgOJsq0n9Myk98L09355r/BP6VRcl4N70FRhpY= (key id dd916ac956417393). A release edition
// trusts only keys whose secrets never enter this repository.
constexpr std::array<std::uint8_t, 32> kDevelopmentSeed = {
    0xaa, 0x3f, 0xb5, 0x2f, 0x4d, 0x70, 0xa4, 0x5f, 0xd0, 0x17, 0xf2, 0xc3, 0x93, 0xbc, 0x2c, 0x3e,
    0x61, 0x62, 0x1c, 0xa1, 0x53, 0x80, 0x33, 0xeb, 0xe4, 0xd6, 0xda, 0x75, 0x92, 0x26, 0xe4, 0x38};

// Both members come from the same reference, with `sha256` written as text and `size` as a number.
// Posters, videos and manifests all go through here, so they share one shape, and a change to it
// alters the bytes of each catalog.
Json file_ref(const proto::FileRef& ref) {
  return Json{{"sha256", ref.sha256.str()}, {"size", ref.size}};
}

}  // namespace

// The key is built from the seed on the first call and kept until the program ends, so callers may
// hold its address, as the pointer list of `sign` needs.
const SigningKey& development_key() {
  static const SigningKey key(kDevelopmentSeed);
  return key;
}

// Each pointer is followed unchecked, so none may be null, and the keys need to live only for the
// call. The signatures cover the bytes of `payload` exactly as given; text that is serialized
// again with other spacing or member order no longer matches them.
std::string sign(std::string_view payload, std::initializer_list<const SigningKey*> keys) {
  std::vector<proto::CatalogSig> sigs;
  for (const SigningKey* key : keys) sigs.push_back(key->sign(payload));
  return proto::testing::envelope(payload, sigs);
}

std::string payload(const proto::Catalog& catalog) {
  // Starting from an explicit array makes a catalog without servers write `[]` rather than `null`;
  // `accepted` and `news` below rely on the same.
  Json servers = Json::array();
  for (const auto& server : catalog.servers) {
    Json status{
        {"state", server.status.state == proto::ServerState::kOnline ? "online" : "maintenance"},
        {"message", server.status.message}};
    // The ordered object appends new members, so `until` lands after `message`. The member order
    // is part of the signed bytes.
    if (server.status.until) status["until"] = *server.status.until;
    Json art{{"poster", file_ref(server.art.poster)}};
    if (server.art.video) art["video"] = file_ref(*server.art.video);
    Json accepted = Json::array();
    for (const auto& older : server.build.also_accepted) {
      accepted.push_back(Json{{"version", older.version}, {"manifest", file_ref(older.manifest)}});
    }
    Json news = Json::array();
    for (const auto& item : server.news) {
      news.push_back(Json{{"date", item.date}, {"title", item.title}, {"body", item.body}});
    }
    // The nested values are finished before they are moved in here; anything added to `status`,
    // `art`, `accepted` or `news` after this point would not reach the output.
    servers.push_back(Json{
        {"id", server.id},
        {"title", server.title},
        {"tagline", server.tagline},
        {"address", Json{{"host", server.address.host}, {"port", server.address.port}}},
        {"discovery_url", server.discovery_url},
        {"accent", server.accent},
        {"status", std::move(status)},
        {"art", std::move(art)},
        {"build", Json{{"id", server.build.id},
                       {"version", server.build.version},
                       {"manifest", file_ref(server.build.manifest)},
                       {"also_accepted", std::move(accepted)}}},
        {"news", std::move(news)},
    });
  }
  // `dump()` without arguments writes no line breaks or indentation, and throws when a string is
  // not valid UTF-8.
  return Json{
      {"format", catalog.format},
      {"sequence", catalog.sequence},
      {"issued_at", catalog.issued_at},
      {"expires_at", catalog.expires_at},
      {"accounts_url", catalog.accounts_url},
      {"dist_urls", catalog.dist_urls},
      {"launcher", Json{{"min_version", proto::to_string(catalog.launcher.min_version)},
                        {"update_urls", catalog.launcher.update_urls},
                        {"notice", catalog.launcher.notice}}},
      {"servers", std::move(servers)},
  }
      .dump();
}

proto::Catalog demo_catalog(std::uint64_t now, std::string accounts_url, std::string dist_url,
                            proto::FileRef poster, std::string build_id,
                            std::uint64_t build_version, proto::FileRef manifest,
                            std::optional<proto::FileRef> video) {
  // 30 days are 2,592,000 seconds, so a `now` of 1,800,000,000 gives an expiry of 1,802,592,000.
  constexpr std::uint64_t kThirtyDays = 30ULL * 24 * 3600;
  proto::Server world;
  world.id = "demo";
  world.title = "Демо-мир";
  world.tagline = "Мир стенда разработки";
  world.address = {.host = "127.0.0.1", .port = 25565};
  // This copies `accounts_url` and must stay ahead of the move into the catalog further down, or
  // the address could lose its host part.
  world.discovery_url = accounts_url + "/discovery/demo.json";
  world.accent = "#3a7bd5";
  world.status.state = proto::ServerState::kOnline;
  world.art.poster = poster;
  world.art.video = video;
  world.build.id = std::move(build_id);
  world.build.version = build_version;
  world.build.manifest = manifest;
  world.news.push_back({.date = "2026-01-01",
                        .title = "Стенд запущен",
                        .body = "Каталог, раздача и сертификаты здесь учебные."});

  proto::Catalog catalog;
  catalog.format = 1;
  // Two catalogs made within the same second carry the same number; use `reissue` when a distinct
  // one is needed.
  catalog.sequence = now;
  catalog.issued_at = now;
  catalog.expires_at = now + kThirtyDays;
  catalog.accounts_url = std::move(accounts_url);
  catalog.dist_urls = {std::move(dist_url)};
  // Launchers of this build's version and newer; no other version is written in the tree.
  catalog.launcher.min_version =
      proto::catalog::parse_version(core::LAUNCHER_VERSION).value_or(proto::Version{});
  catalog.servers.push_back(std::move(world));
  return catalog;
}

// The catalog is taken by value, so the caller's record stays as it was. The issue and expiry
// times are kept, while an earlier notice is overwritten.
proto::Catalog reissue(proto::Catalog catalog, std::uint64_t sequence) {
  catalog.sequence = sequence;
  catalog.launcher.notice = fmt::format("Выпуск списка № {}", sequence);
  return catalog;
}

proto::Catalog expiring_at(proto::Catalog catalog, std::uint64_t expires_at) {
  constexpr std::uint64_t kDay = 24 * 3600;
  catalog.expires_at = expires_at;
  // The guard keeps the unsigned subtraction from wrapping: 1,800,000,000 gives 1,799,913,600,
  // while 50,000 gives 0.
  catalog.issued_at = expires_at > kDay ? expires_at - kDay : 0;
  return catalog;
}

proto::Catalog for_launchers_from(proto::Catalog catalog, proto::Version min_version,
                                  std::vector<std::string> update_urls) {
  catalog.launcher.min_version = min_version;
  // The list is replaced, not extended, so an empty argument also clears the addresses the catalog
  // had.
  catalog.launcher.update_urls = std::move(update_urls);
  return catalog;
}

std::string future_payload(std::uint64_t sequence, std::uint32_t format) {
  // With 77 and the default format the text is `{"format":2,"sequence":77}`, so a reader must
  // judge the format before it looks for the other catalog members.
  return Json{{"format", format}, {"sequence", sequence}}.dump();
}

}  // namespace devnet::catalog
