// The catalog refresh and the caches against the stand-in network: catalog mirrors serving current,
// lagging, damaged, expired and later-format copies, distribution sites over HTTP and over a TLS
// connection the launcher refuses, faults per path, and a data folder of the test's own. A stalled
// answer costs the agents' read time-out, shortened to 10 s; the clock is an argument.
#include "game/catalog_refresh.h"

#include <fmt/args.h>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "core/files/data_dir.h"
#include "core/testing/faulty_env.h"
#include "core/testing/glob.h"
#include "core/testing/temp_dir.h"
#include "core/version.h"
#ifndef _WIN32
#include "devnet/catalog.h"
#include "devnet/network.h"
#include "devnet/publish.h"
#include "devnet/site.h"
#include "platform/testing/self_process.h"
#endif

namespace game {
namespace {

using namespace std::chrono_literals;

using ::testing::ElementsAre;

#ifdef _WIN32
TEST(CatalogRefreshStandIn, RunsOnLinuxOnly) {
  GTEST_SKIP() << "these tests steer catalog mirrors and distribution sites of the stand-in "
                  "network from inside this process (faults, stalls, a TLS site, its demo "
                  "pictures) and race a second process; the stand-in is built on the Linux side "
                  "only";
}
#else
namespace fs = std::filesystem;
using devnet::Fault;
using devnet::Mirrors;
using devnet::Times;

const core::Env& sys = core::Env::system();

constexpr std::uint64_t kNow = 1'800'000'000;
constexpr std::uint64_t kDay = 24 * 3600;
constexpr std::string_view kUpdates = "https://updates.example.net/9";

// The read time-out is what the one stalled mirror (held by the stand-in until it stops) costs;
// it stays long enough for a TLS handshake to be refused by its certificate, not by the clock,
// on a loaded two-core machine under the sanitizers (2 s was not).
core::AgentOptions fast() {
  core::AgentOptions options;
  options.connect_timeout = 10s;
  options.read_timeout = 10s;
  options.get_timeout = 30s;
  return options;
}

template <class... Ts>
struct Overloaded : Ts... {
  using Ts::operator()...;
};

// A whole stand-in world for one case: three catalog mirrors over HTTP and two over TLS, two
// distribution sites over HTTP and one over TLS (all serving one folder with a published build, a
// poster and a video), and an empty data folder. The agents trust no test authority, so every TLS
// site is refused by a real handshake.
class Stand {
 public:
  Stand() { error_ = start(); }

  [[nodiscard]] const std::string& error() const { return error_; }

  // A signed copy of the base catalog issued as `sequence`, changed by `change`.
  [[nodiscard]] std::string copy(
      std::uint64_t sequence,
      const std::function<proto::Catalog(proto::Catalog)>& change = nullptr) const {
    auto record = devnet::catalog::reissue(catalog, sequence);
    if (change) record = change(std::move(record));
    return sign(devnet::catalog::payload(record));
  }
  [[nodiscard]] static std::string sign(std::string_view payload) {
    return devnet::catalog::sign(payload, {&devnet::catalog::development_key()});
  }
  [[nodiscard]] static std::string key_id() { return devnet::catalog::development_key().key_id(); }

  void keep(std::string_view copy) const {
    ASSERT_TRUE(core::files::write_atomic(sys, data.path() / "catalog.signed.json", copy));
  }
  void remember(std::uint64_t sequence) const {
    ASSERT_TRUE(data.save_sequences({{key_id(), sequence}}));
  }
  void stop_mirrors() const {
    for (auto* site : mirror_sites) site->stop();
  }

  [[nodiscard]] CatalogRefresh refresh(const std::vector<proto::Sha256>& in_use = {}) const {
    return catalog_refresh::refresh_catalog(data, agents, brand, keys,
                                            core::version::launcher_version(), kNow, in_use);
  }

  // The names a case's texts use: mirrors {m0}..{m2}, TLS mirrors {t0} {t1}, distribution addresses
  // {d0} {d1} {dt}, the manifest's path {mp}, the poster's object path {pp} and digest {poster},
  // the data folder {data}.
  [[nodiscard]] std::string expand(std::string_view pattern) const {
    fmt::dynamic_format_arg_store<fmt::format_context> names;
    names.push_back(fmt::arg("m0", mirrors->urls()[0]));
    names.push_back(fmt::arg("m1", mirrors->urls()[1]));
    names.push_back(fmt::arg("m2", mirrors->urls()[2]));
    names.push_back(fmt::arg("t0", mirrors->urls()[3]));
    names.push_back(fmt::arg("t1", mirrors->urls()[4]));
    names.push_back(fmt::arg("d0", dist[0]->url()));
    names.push_back(fmt::arg("d1", dist[1]->url()));
    names.push_back(fmt::arg("dt", dist[2]->url()));
    names.push_back(fmt::arg("mp", proto::hash::manifest_path(published.manifest.sha256)));
    names.push_back(fmt::arg("pp", proto::hash::object_path(poster.sha256)));
    names.push_back(fmt::arg("poster", poster.sha256.string()));
    names.push_back(fmt::arg("data", data.path().string()));
    return fmt::vformat(pattern, names);
  }

  // What the data folder holds: the remembered sequence of the development key, the sequence of the
  // kept catalog, whether the manifest and the poster are kept.
  [[nodiscard]] std::string kept() const {
    const auto sequences = data.load_sequences();
    std::string remembered = "none";
    if (sequences.size() == 1 && sequences.contains(key_id())) {
      remembered = std::to_string(sequences.at(key_id()));
    } else if (!sequences.empty()) {
      remembered = "other keys";
    }
    std::string catalog_text = "none";
    if (const auto kept_copy = data.read_catalog()) {
      const auto verified = proto::catalog::verify_catalog(*kept_copy, keys);
      catalog_text = verified ? std::to_string(verified->catalog.sequence) : "unusable";
    }
    const bool manifest = fs::exists(data.manifest_path(published.manifest.sha256));
    const bool art = fs::exists(data.art_path(poster.sha256));
    return fmt::format("sequences {}; catalog {}; manifest {}; poster {}", remembered, catalog_text,
                       manifest ? "kept" : "none", art ? "kept" : "none");
  }

  [[nodiscard]] std::size_t asked(std::string_view path) const {
    std::size_t count = 0;
    for (const auto* site : dist) {
      for (const auto& request : site->requests()) count += request.path == path ? 1 : 0;
    }
    return count;
  }

  core::testing::TempDir temp;
  core::testing::FaultyEnv env;
  core::DataDir data{env, temp / "data"};
  std::unique_ptr<devnet::Network> network;
  std::vector<devnet::Site*> mirror_sites;  // three over HTTP, then two over TLS
  std::unique_ptr<Mirrors> mirrors;
  std::vector<devnet::Site*> dist;  // two over HTTP, then one over TLS
  devnet::publish::Published published;
  proto::FileRef poster;
  proto::FileRef video;
  // The base catalog (sequence 1, valid until tomorrow); a case may change it before a manifest or
  // art fetch.
  proto::Catalog catalog;
  proto::TrustedKeys keys;
  proto::Brand brand;  // the three HTTP mirrors
  core::Agents agents{fast()};

 private:
  std::string start() {
    if (temp.path().empty()) return "no temporary folder";
    auto made = devnet::Network::create();
    if (!made) return made.error();
    network = std::move(*made);
    for (int i = 0; i < 5; ++i) {
      auto site = network->add(fmt::format("catalog-{}", i + 1), 0, /*tls=*/i >= 3);
      if (!site) return site.error();
      mirror_sites.push_back(*site);
    }
    mirrors = std::make_unique<Mirrors>(mirror_sites);
    for (int i = 0; i < 3; ++i) {
      auto site = network->add(i < 2 ? fmt::format("dist-{}", i + 1) : "dist-tls", 0, i == 2);
      if (!site) return site.error();
      (*site)->serve_folder(temp / "dist");
      dist.push_back(*site);
    }

    auto recipe = devnet::publish::write_demo_build(temp / "build");
    if (!recipe) return recipe.error();
    auto build = devnet::publish::publish_folder(temp / "build", *recipe, temp / "dist");
    if (!build) return build.error();
    published = *build;
    auto picture = devnet::publish::put_object(devnet::publish::demo_poster(), temp / "dist");
    if (!picture) return picture.error();
    poster = *picture;
    auto film = devnet::publish::put_object(devnet::publish::demo_video(), temp / "dist");
    if (!film) return film.error();
    video = *film;

    catalog = devnet::catalog::expiring_at(
        devnet::catalog::demo_catalog(1, "http://127.0.0.1:9", dist[0]->url(), poster, recipe->id,
                                      recipe->version, published.manifest, video),
        kNow + kDay);
    catalog.dist_urls = {dist[0]->url(), dist[1]->url()};

    keys.add(devnet::catalog::development_key().public_key());
    const auto urls = mirrors->urls();
    brand.catalog_urls = {urls[0], urls[1], urls[2]};
    return {};
  }

  std::string error_;
};

std::string failure_text(const core::Failure& failure) {
  return fmt::format("{} [{}]", failure.code, failure.detail);
}

std::string describe(const CatalogRefresh& refresh) {
  return std::visit(
      Overloaded{
          [](const CatalogRefresh::Ok& ok) {
            return fmt::format("ok {} {}; lagging [{}]; problems [{}]", ok.catalog.catalog.sequence,
                               ok.offline ? "offline" : "online", fmt::join(ok.lagging, ", "),
                               fmt::join(ok.problems, "; "));
          },
          [](const CatalogRefresh::NewerLauncherNeeded& newer) {
            return fmt::format("newer launcher [{}]", fmt::join(newer.update_urls, ", "));
          },
          [](const core::Failure& failure) { return failure_text(failure); },
      },
      refresh.outcome);
}

std::string act_refresh(Stand& s) { return describe(s.refresh()); }

std::string act_manifest(Stand& s) {
  const auto got =
      catalog_refresh::fetch_manifest(s.data, s.agents, s.catalog, s.catalog.servers[0]);
  const std::string text = got ? fmt::format("manifest {} {}", got->build.id, got->build.version)
                               : failure_text(got.error());
  const std::string path = "/" + proto::hash::manifest_path(s.published.manifest.sha256);
  return fmt::format("{}; asked {}", text, s.asked(path));
}

std::string act_poster(Stand& s) {
  const auto got = catalog_refresh::fetch_art(s.data, s.agents, s.catalog.dist_urls, s.poster);
  if (!got) return failure_text(got.error());
  return "art " + fs::relative(*got, s.data.path()).string();
}

struct Case {
  std::string_view name;
  std::function<void(Stand&)> arrange;
  std::function<std::string(Stand&)> act;
  std::string_view want;  // with the stand's names; "*" for a system's own text
  std::string_view kept;
};

// Every failure the refresh and the caches report, and the ways a catalog is still accepted.
TEST(CatalogRefresh, EveryOutcomeAgainstTheStandInNetwork) {
  const Case cases[] = {
      {"no network, a valid kept copy",
       [](Stand& s) {
         s.keep(s.copy(10));
         s.remember(10);
         s.stop_mirrors();
       },
       act_refresh,
       "ok 10 offline; lagging []; "
       "problems [{m0}: no answer: *; {m1}: no answer: *; {m2}: no answer: *]",
       "sequences 10; catalog 10; manifest none; poster none"},
      {"no network, the kept copy expired a second ago",
       [](Stand& s) {
         s.keep(s.copy(10, [](auto c) { return devnet::catalog::expiring_at(c, kNow - 1); }));
         s.remember(10);
         s.stop_mirrors();
       },
       act_refresh, "CAT-02 [the list № 10 has expired]",
       "sequences 10; catalog 10; manifest none; poster none"},
      {"a fetched copy that expires now is remembered and kept before it is refused",
       [](Stand& s) {
         s.keep(s.copy(10));
         s.remember(10);
         s.mirrors->publish(
             s.copy(11, [](auto c) { return devnet::catalog::expiring_at(c, kNow); }));
       },
       act_refresh, "CAT-02 [the list № 11 has expired]",
       "sequences 11; catalog 11; manifest none; poster none"},
      {"a lagging mirror and a broken one",
       [](Stand& s) {
         s.remember(10);
         s.mirrors->publish(s.copy(10));
         s.mirrors->publish(s.copy(11));
         s.mirrors->set_mode(1, Mirrors::Mode::Lagging);
         s.mirror_sites[2]->put(std::string(devnet::kCatalogPath), "not a catalog");
       },
       act_refresh, "ok 11 online; lagging [{m1}]; problems [{m2}: catalog envelope is malformed]",
       "sequences 11; catalog 11; manifest none; poster none"},
      {"every copy is older than the list seen before",
       [](Stand& s) {
         s.remember(12);
         s.mirrors->publish(s.copy(10));
         s.mirrors->publish(s.copy(11));
         s.mirrors->set_mode(2, Mirrors::Mode::Lagging);
       },
       act_refresh,
       "NET-01 [{m0}: older than the list seen before; {m1}: older than the list seen before; "
       "{m2}: older than the list seen before]",
       "sequences 12; catalog none; manifest none; poster none"},
      {"a bad signature and network errors",
       [](Stand& s) {
         s.mirrors->publish(s.copy(11));
         s.mirrors->set_mode(0, Mirrors::Mode::Damaged);
         s.mirror_sites[1]->stop();
         s.mirror_sites[2]->fault(std::string(devnet::kCatalogPath), Fault::answer(503),
                                  Times::Always);
       },
       act_refresh,
       "SIG-01 [{m1}: no answer: *; {m2}: server answered 503; "
       "{m0}: no valid signature by a trusted key]",
       "sequences none; catalog none; manifest none; poster none"},
      {"a TLS refusal and a time-out",
       [](Stand& s) {
         s.mirrors->publish(s.copy(11));
         s.brand.catalog_urls = {s.mirrors->urls()[3], s.mirrors->urls()[0]};
         s.mirror_sites[0]->fault(std::string(devnet::kCatalogPath), Fault::of(Fault::Kind::Stall),
                                  Times::Always);
       },
       act_refresh, "NET-01 [{t0}: secure connection refused: *; {m0}: no answer: *]",
       "sequences none; catalog none; manifest none; poster none"},
      {"every address refuses TLS",
       [](Stand& s) {
         s.mirrors->publish(s.copy(11));
         s.brand.catalog_urls = {s.mirrors->urls()[3], s.mirrors->urls()[4]};
       },
       act_refresh,
       "TLS-01 [{t0}: secure connection refused: *; {t1}: secure connection refused: *]",
       "sequences none; catalog none; manifest none; poster none"},
      {"the catalog asks for a newer launcher",
       [](Stand& s) {
         s.remember(10);
         s.mirrors->publish(s.copy(11, [](auto c) {
           return devnet::catalog::for_launchers_from(c, {9, 0, 0}, {std::string(kUpdates)});
         }));
       },
       act_refresh, "newer launcher [https://updates.example.net/9]",
       "sequences 11; catalog 11; manifest none; poster none"},
      {"a copy of a later catalog format",
       [](Stand& s) {
         s.keep(s.copy(10));
         s.remember(10);
         s.mirrors->publish(s.copy(11));
         s.mirrors->publish(Stand::sign(devnet::catalog::future_payload(20)));
         s.mirrors->set_mode(1, Mirrors::Mode::Lagging);
       },
       act_refresh, "newer launcher []", "sequences 10; catalog 10; manifest none; poster none"},
      {"the kept copy is newer than every mirror",
       [](Stand& s) {
         s.keep(s.copy(12));
         s.remember(10);
         s.mirrors->publish(s.copy(11));
       },
       act_refresh, "ok 12 online; lagging [{m0}, {m1}, {m2}]; problems []",
       "sequences 12; catalog 12; manifest none; poster none"},
      {"a fetched copy equal to the kept one is still fetched",
       [](Stand& s) {
         s.keep(s.copy(11));
         s.remember(11);
         s.mirrors->publish(s.copy(11));
       },
       act_refresh, "ok 11 online; lagging []; problems []",
       "sequences 11; catalog 11; manifest none; poster none"},
      {"a damaged kept copy is passed over without a word",
       [](Stand& s) {
         s.keep("{\"payload\": \"\", \"sigs\": []}");
         s.mirrors->publish(s.copy(11));
       },
       act_refresh, "ok 11 online; lagging []; problems []",
       "sequences 11; catalog 11; manifest none; poster none"},
      {"the catalog file cannot be written",
       [](Stand& s) {
         s.remember(10);
         s.mirrors->publish(s.copy(11));
         // A folder with a file in it stands where the catalog file goes.
         fs::create_directories(s.data.path() / "catalog.signed.json");
         core::testing::write_file(s.data.path() / "catalog.signed.json" / "x", "x");
       },
       act_refresh, "DSK-02 [{data}: Is a directory]",
       // Written first, the catalog's failure leaves the floor where it was.
       "sequences 10; catalog none; manifest none; poster none"},

      {"a manifest one byte too long at every address",
       [](Stand& s) {
         for (int i = 0; i < 2; ++i) {
           s.dist[i]->fault("/" + proto::hash::manifest_path(s.published.manifest.sha256),
                            Fault::of(Fault::Kind::Longer, 1), Times::Always);
         }
       },
       act_manifest,
       "CAT-03 [{d0}/{mp}: the body is larger than named; "
       "{d1}/{mp}: the body is larger than named]; asked 2",
       "sequences none; catalog none; manifest none; poster none"},
      {"wrong manifest bytes, then a network error",
       [](Stand& s) {
         const auto path = "/" + proto::hash::manifest_path(s.published.manifest.sha256);
         s.dist[0]->fault(path, Fault::of(Fault::Kind::WrongBytes), Times::Always);
         s.dist[1]->fault(path, Fault::answer(503), Times::Always);
       },
       act_manifest,
       "CAT-03 [{d0}/{mp}: manifest does not match the catalog; "
       "{d1}/{mp}: server answered 503]; asked 2",
       "sequences none; catalog none; manifest none; poster none"},
      {"the named manifest belongs to another build",
       [](Stand& s) { s.catalog.servers[0].build.id = "other"; }, act_manifest,
       "CAT-03 [{d0}/{mp}: manifest breaks the rules: *]; asked 1",
       "sequences none; catalog none; manifest none; poster none"},
      {"no distribution address", [](Stand& s) { s.catalog.dist_urls.clear(); }, act_manifest,
       "NET-02 []; asked 0", "sequences none; catalog none; manifest none; poster none"},
      {"a TLS refusal and a server error for the manifest",
       [](Stand& s) {
         s.catalog.dist_urls = {s.dist[2]->url(), s.dist[0]->url()};
         s.dist[0]->fault("/" + proto::hash::manifest_path(s.published.manifest.sha256),
                          Fault::answer(503), Times::Always);
       },
       act_manifest,
       "NET-02 [{dt}/{mp}: secure connection refused: *; {d0}/{mp}: server answered 503]; "
       "asked 1",
       "sequences none; catalog none; manifest none; poster none"},
      {"only TLS refusals for the manifest",
       [](Stand& s) { s.catalog.dist_urls = {s.dist[2]->url()}; }, act_manifest,
       "TLS-01 [{dt}/{mp}: secure connection refused: *]; asked 0",
       "sequences none; catalog none; manifest none; poster none"},
      {"wrong bytes at one address, the manifest at the next",
       [](Stand& s) {
         s.dist[0]->fault("/" + proto::hash::manifest_path(s.published.manifest.sha256),
                          Fault::of(Fault::Kind::WrongBytes), Times::Always);
       },
       act_manifest, "manifest demo 1; asked 2",
       "sequences none; catalog none; manifest kept; poster none"},

      {"every address fails for a picture",
       [](Stand& s) {
         const auto path = "/" + proto::hash::object_path(s.poster.sha256);
         s.dist[0]->fault(path, Fault::answer(503), Times::Always);
         s.dist[1]->fault(path, Fault::of(Fault::Kind::WrongBytes), Times::Always);
       },
       act_poster,
       "NET-02 [{d0}/{pp}: server answered 503; {d1}/{pp}: not the bytes the list names]",
       "sequences none; catalog none; manifest none; poster none"},
      {"only TLS refusals for a picture",
       [](Stand& s) { s.catalog.dist_urls = {s.dist[2]->url()}; }, act_poster,
       "TLS-01 [{dt}/{pp}: secure connection refused: *]",
       "sequences none; catalog none; manifest none; poster none"},
      {"a picture from the second address", [](Stand& s) { s.dist[0]->stop(); }, act_poster,
       "art art/{poster}", "sequences none; catalog none; manifest none; poster kept"},
  };

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Stand stand;
    ASSERT_EQ(stand.error(), "");
    c.arrange(stand);
    const std::string got = c.act(stand);
    const std::string want = stand.expand(c.want);
    EXPECT_TRUE(core::testing::glob(got, want)) << "got:  " << got << "\nwant: " << want;
    EXPECT_EQ(stand.kept(), c.kept);
  }
}

// The way through for a first start: the catalog, then the selected world's manifest, poster and
// video, each kept; a second pass asks the distribution for nothing.
TEST(CatalogRefresh, FirstStartKeepsEverythingAndTheSecondAsksNothing) {
  Stand s;
  ASSERT_EQ(s.error(), "");
  s.mirrors->publish(s.copy(11));

  const auto first = s.refresh();
  const auto* ok = std::get_if<CatalogRefresh::Ok>(&first.outcome);
  ASSERT_NE(ok, nullptr) << describe(first);
  const proto::Catalog& catalog = ok->catalog.catalog;
  const proto::Server& world = catalog.servers.at(0);
  auto verified = proto::catalog::verify_catalog(s.copy(11), s.keys);
  ASSERT_TRUE(verified);
  EXPECT_EQ(ok->catalog, *verified);
  EXPECT_EQ(s.data.read_catalog(), s.copy(11));
  EXPECT_EQ(s.data.load_sequences(), (core::Sequences{{Stand::key_id(), 11}}));

  auto manifest = catalog_refresh::fetch_manifest(s.data, s.agents, catalog, world);
  ASSERT_TRUE(manifest) << manifest.error().text();
  EXPECT_EQ(manifest->build.id, world.build.id);
  EXPECT_EQ(s.data.read_manifest(world.build.manifest.sha256), s.published.manifest_json);

  auto poster = catalog_refresh::fetch_art(s.data, s.agents, catalog.dist_urls, world.art.poster);
  ASSERT_TRUE(poster) << poster.error().text();
  EXPECT_EQ(*poster, s.data.path() / "art" / world.art.poster.sha256.str());
  auto video = catalog_refresh::fetch_art(s.data, s.agents, catalog.dist_urls, *world.art.video);
  ASSERT_TRUE(video) << video.error().text();

  const auto shown = catalog_refresh::read_art(s.data, world.art.poster.sha256.str());
  ASSERT_TRUE(shown);
  EXPECT_EQ(shown->mime, "image/png");
  EXPECT_EQ(shown->bytes, devnet::publish::demo_poster());
  const auto film = catalog_refresh::read_art(s.data, world.art.video->sha256.str());
  ASSERT_TRUE(film);
  EXPECT_EQ(film->mime, "video/mp4");

  for (auto* site : s.dist) site->clear_requests();
  EXPECT_TRUE(catalog_refresh::fetch_manifest(s.data, s.agents, catalog, world));
  EXPECT_TRUE(catalog_refresh::fetch_art(s.data, s.agents, catalog.dist_urls, world.art.poster));
  EXPECT_TRUE(catalog_refresh::fetch_art(s.data, s.agents, catalog.dist_urls, *world.art.video));
  for (const auto* site : s.dist) EXPECT_THAT(site->requests(), ::testing::IsEmpty());
}

// The names in the folder `name` of the data folder, sorted.
std::set<std::string> kept_in(const Stand& s, std::string_view name) {
  std::set<std::string> names;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(s.data.path() / name, ec)) {
    names.insert(entry.path().filename().string());
  }
  return names;
}

// Twenty catalogs in a row, each with a picture, a video and a build manifest of its own, as a
// launcher left running for twenty refreshes meets them: after each, the data folder holds the
// files of that catalog and the one before it alone, and what the launcher says is in use (the
// manifest of a running install, a picture still on show), which no catalog names any more.
TEST(CatalogRefresh, TwentyCatalogsInARowLeaveTheFilesOfTheLastTwo) {
  Stand s;
  ASSERT_EQ(s.error(), "");
  struct Files {
    proto::FileRef poster, video, manifest;
  };
  std::vector<Files> issued;
  const auto art_of = [](const Files& f) {
    return std::set<std::string>{f.poster.sha256.string(), f.video.sha256.string()};
  };
  const auto manifest_of = [](const Files& f) { return f.manifest.sha256.string() + ".json"; };
  std::vector<proto::Sha256> in_use;
  for (std::uint64_t sequence = 1; sequence <= 20; ++sequence) {
    SCOPED_TRACE(sequence);
    const std::string mark = " " + std::to_string(sequence);
    auto poster = devnet::publish::put_object(std::string(devnet::publish::demo_poster()) + mark,
                                              s.temp / "dist");
    auto video = devnet::publish::put_object(std::string(devnet::publish::demo_video()) + mark,
                                             s.temp / "dist");
    ASSERT_TRUE(poster && video);
    const std::string manifest_bytes = "{\"manifest\":" + std::to_string(sequence) + "}";
    const Files files{
        *poster, *video,
        proto::FileRef{proto::hash::sha256_hex(manifest_bytes).value(), manifest_bytes.size()}};
    issued.push_back(files);
    s.mirrors->publish(s.copy(sequence, [&files](proto::Catalog c) {
      c.servers.at(0).art = proto::Art{files.poster, files.video};
      c.servers.at(0).build.manifest = files.manifest;
      return c;
    }));

    const auto refreshed = s.refresh(in_use);
    ASSERT_TRUE(std::holds_alternative<CatalogRefresh::Ok>(refreshed.outcome))
        << describe(refreshed);
    // What the launcher then fetches, as the background loop and an install do.
    for (const auto& art : {files.poster, files.video}) {
      auto kept = catalog_refresh::fetch_art(s.data, s.agents, s.catalog.dist_urls, art);
      ASSERT_TRUE(kept) << kept.error().text();
    }
    ASSERT_TRUE(core::files::write_atomic(sys, s.data.manifest_path(files.manifest.sha256),
                                          manifest_bytes));
    if (sequence == 2) in_use.push_back(files.manifest.sha256);  // a running install's
    if (sequence == 3) in_use.push_back(files.poster.sha256);    // a picture still on show

    std::set<std::string> art = art_of(files);
    std::set<std::string> manifests{manifest_of(files)};
    if (sequence > 1) {
      art.merge(art_of(issued[sequence - 2]));
      manifests.insert(manifest_of(issued[sequence - 2]));
    }
    if (sequence > 2) manifests.insert(manifest_of(issued[1]));
    if (sequence > 3) art.insert(issued[2].poster.sha256.string());
    EXPECT_EQ(kept_in(s, "art"), art);
    EXPECT_EQ(kept_in(s, "manifests"), manifests);
  }
  EXPECT_EQ(kept_in(s, "art").size(), 5U);
  EXPECT_EQ(kept_in(s, "manifests").size(), 3U);
}

// No refresh that keeps no newer copy removes anything: offline, or with the same catalog again.
TEST(CatalogRefresh, ARefreshThatKeepsNoNewerCopyRemovesNothing) {
  Stand s;
  ASSERT_EQ(s.error(), "");
  s.keep(s.copy(5));
  s.remember(5);
  const std::string stray = std::string(64, 'e');
  ASSERT_TRUE(core::files::write_atomic(sys, s.data.path() / "art" / stray, "old picture"));
  ASSERT_TRUE(
      core::files::write_atomic(sys, s.data.path() / "manifests" / (stray + ".json"), "{}"));
  s.mirrors->publish(s.copy(5));
  EXPECT_EQ(describe(s.refresh()), "ok 5 online; lagging []; problems []");
  s.stop_mirrors();
  EXPECT_TRUE(std::holds_alternative<CatalogRefresh::Ok>(s.refresh().outcome));
  EXPECT_EQ(kept_in(s, "art"), std::set<std::string>{stray});
  EXPECT_EQ(kept_in(s, "manifests"), std::set<std::string>{stray + ".json"});
}

// A kept manifest or picture is trusted only by its hash: one changed byte, a cut file, or a file
// of another content sends the launcher to the distribution and the file is replaced.
TEST(CatalogRefresh, DamagedCacheFilesAreFetchedAgainAndReplaced) {
  const std::pair<std::string_view, std::function<std::string(std::string)>> damages[] = {
      {"one byte changed",
       [](std::string bytes) {
         bytes[bytes.size() / 2] ^= 0x20;
         return bytes;
       }},
      {"cut short", [](std::string bytes) { return bytes.substr(0, bytes.size() - 1); }},
      {"a byte more", [](std::string bytes) { return bytes + " "; }},
      {"empty", [](std::string) { return std::string(); }},
  };
  for (const auto& [name, damage] : damages) {
    SCOPED_TRACE(name);
    Stand s;
    ASSERT_EQ(s.error(), "");
    const auto& world = s.catalog.servers.at(0);
    const fs::path manifest_file = s.data.manifest_path(world.build.manifest.sha256);
    const fs::path poster_file = s.data.art_path(world.art.poster.sha256);
    ASSERT_TRUE(core::files::write_atomic(sys, manifest_file, damage(s.published.manifest_json)));
    ASSERT_TRUE(core::files::write_atomic(sys, poster_file,
                                          damage(std::string(devnet::publish::demo_poster()))));

    EXPECT_TRUE(catalog_refresh::fetch_manifest(s.data, s.agents, s.catalog, world));
    EXPECT_EQ(core::testing::read_file(manifest_file), s.published.manifest_json);
    auto art = catalog_refresh::fetch_art(s.data, s.agents, s.catalog.dist_urls, world.art.poster);
    ASSERT_TRUE(art) << art.error().text();
    EXPECT_EQ(core::testing::read_file(poster_file), devnet::publish::demo_poster());
    EXPECT_EQ(s.asked("/" + proto::hash::manifest_path(world.build.manifest.sha256)), 1U);
    EXPECT_EQ(s.asked("/" + proto::hash::object_path(world.art.poster.sha256)), 1U);
  }
}

// A picture that changed on disk after it was kept (another program, a failing disk) is never
// served, and the next fetch replaces it.
TEST(CatalogRefresh, AKeptPictureChangedAfterItsWriteIsFetchedAgain) {
  Stand s;
  ASSERT_EQ(s.error(), "");
  const std::string name = s.poster.sha256.string();
  s.env.files().change_after_write(name, "changed");
  auto art = catalog_refresh::fetch_art(s.data, s.agents, s.catalog.dist_urls, s.poster);
  ASSERT_TRUE(art) << art.error().text();
  EXPECT_EQ(core::testing::read_file(*art), "changed");
  EXPECT_EQ(catalog_refresh::read_art(s.data, name), std::nullopt);

  auto again = catalog_refresh::fetch_art(s.data, s.agents, s.catalog.dist_urls, s.poster);
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_EQ(core::testing::read_file(*again), devnet::publish::demo_poster());
  EXPECT_TRUE(catalog_refresh::read_art(s.data, name));
  EXPECT_EQ(s.asked("/" + proto::hash::object_path(s.poster.sha256)), 2U);
}

// The refresh's two writes, the catalog first: a process that stops after "catalog.signed.json"
// is written leaves a kept copy above the floor, which the next refresh, even offline, uses and
// remembers; an older copy replayed by the mirrors changes nothing.
TEST(CatalogRefresh, AStopBetweenTheTwoWritesLeavesASoundFolder) {
  Stand s;
  ASSERT_EQ(s.error(), "");
  s.keep(s.copy(10));
  s.remember(10);
  s.mirrors->publish(s.copy(11));

  // The floor's write fails at its rename, after "catalog.signed.json" is in place.
  s.env.files().fail(core::testing::Op::Rename, "sequences.json",
                     core::IoError::make(core::IoKind::Other, "the process stopped"));
  EXPECT_EQ(describe(s.refresh()), s.expand("DSK-02 [{data}: the process stopped]"));
  EXPECT_EQ(s.kept(), "sequences 10; catalog 11; manifest none; poster none");

  // Offline: the kept copy is the catalog, and the floor catches up with it.
  for (auto* site : s.mirror_sites) {
    site->fault(std::string(devnet::kCatalogPath), Fault::answer(503), Times::Always);
  }
  EXPECT_EQ(describe(s.refresh()),
            s.expand("ok 11 offline; lagging []; problems [{m0}: server answered 503; "
                     "{m1}: server answered 503; {m2}: server answered 503]"));
  EXPECT_EQ(s.kept(), "sequences 11; catalog 11; manifest none; poster none");

  // A mirror replaying the older copy changes nothing.
  for (auto* site : s.mirror_sites) site->clear_faults();
  s.mirrors->publish(s.copy(10));
  EXPECT_EQ(describe(s.refresh()),
            s.expand("ok 11 online; lagging [{m0}, {m1}, {m2}]; problems []"));
  EXPECT_EQ(s.kept(), "sequences 11; catalog 11; manifest none; poster none");
}

// A launcher process refreshing the data folder of a race below from one catalog address; it
// waits for the address as long as the other side holds it.
TEST(CatalogRefreshRaceChild, RefreshesTheDataFolder) {
  const char* folder = std::getenv("ORTEG_RACE_DATA");
  const char* url = std::getenv("ORTEG_RACE_URL");
  if (folder == nullptr || url == nullptr) GTEST_SKIP() << "runs only as a child of a race";
  const core::DataDir data(sys, folder);
  const core::Agents agents(core::AgentOptions{.read_timeout = 300s, .get_timeout = 300s});
  proto::Brand brand;
  brand.catalog_urls = {url};
  proto::TrustedKeys keys;
  keys.add(devnet::catalog::development_key().public_key());
  const auto refresh = catalog_refresh::refresh_catalog(
      data, agents, brand, keys, core::version::launcher_version(), kNow, {});
  EXPECT_TRUE(std::holds_alternative<CatalogRefresh::Ok>(refresh.outcome)) << describe(refresh);
}

// Two launcher processes refresh one data folder at once: the first fetches the older copy 11
// while the second fetches 12 and keeps it. The first must then see what the second wrote, so
// the remembered sequence is not lowered to 11 (after which a replayed 11 would be taken) and the
// kept 12 is not replaced.
TEST(CatalogRefresh, TwoProcessesRefreshingOneFolderNeverLowerTheFloor) {
  Stand s;
  ASSERT_EQ(s.error(), "");
  s.keep(s.copy(10));
  s.remember(10);
  auto slow = s.network->add("slow-mirror");
  auto quick = s.network->add("quick-mirror");
  ASSERT_TRUE(slow && quick);
  std::mutex mutex;
  std::condition_variable changed;
  bool asked = false;
  bool released = false;
  (*slow)->route("GET", std::string(devnet::kCatalogPath), [&](const devnet::Asked&) {
    std::unique_lock lock(mutex);
    asked = true;
    changed.notify_all();
    changed.wait(lock, [&] { return released; });
    return devnet::Reply{.status = 200, .body = s.copy(11)};
  });
  const std::string newer = s.copy(12);
  (*quick)->route("GET", std::string(devnet::kCatalogPath), [&](const devnet::Asked&) {
    return devnet::Reply{.status = 200, .body = newer};
  });
  const std::string data = "ORTEG_RACE_DATA=" + s.data.path().string();
  const std::string path(devnet::kCatalogPath);

  platform::testing::SelfProcess first("CatalogRefreshRaceChild.*",
                                       {data, "ORTEG_RACE_URL=" + (*slow)->url(path)});
  {
    std::unique_lock lock(mutex);
    ASSERT_TRUE(changed.wait_for(lock, 120s, [&] { return asked; }));
  }
  const int second = platform::testing::run_self("CatalogRefreshRaceChild.*",
                                                 {data, "ORTEG_RACE_URL=" + (*quick)->url(path)});
  EXPECT_EQ(s.kept(), "sequences 12; catalog 12; manifest none; poster none");
  {
    std::lock_guard lock(mutex);
    released = true;
  }
  changed.notify_all();
  EXPECT_EQ(second, 0);
  EXPECT_EQ(first.wait(), 0);
  EXPECT_EQ(s.kept(), "sequences 12; catalog 12; manifest none; poster none");
}

// Every catalog address is asked at the same time: each mirror answers only once all three have
// been asked, so asking them one after another would fail every one of them.
TEST(CatalogRefresh, CatalogAddressesAreAskedAllAtOnce) {
  Stand s;
  ASSERT_EQ(s.error(), "");
  std::mutex mutex;
  std::condition_variable arrived;
  int waiting = 0;
  for (int i = 0; i < 3; ++i) {
    s.mirror_sites[i]->route(
        "GET", std::string(devnet::kCatalogPath), [&, i](const devnet::Asked&) {
          std::unique_lock lock(mutex);
          ++waiting;
          arrived.notify_all();
          const bool all = arrived.wait_for(lock, 10s, [&] { return waiting >= 3; });
          return devnet::Reply{.status = all ? 200 : 504, .body = fmt::format("copy {}", i)};
        });
  }
  auto agents = core::Agents(core::AgentOptions{.read_timeout = 20s});
  const auto results = catalog_refresh::fetch_catalogs(s.brand, agents);
  ASSERT_EQ(results.size(), 3U);
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(results[i]) << results[i].error().text();
    EXPECT_EQ(*results[i], fmt::format("copy {}", i));
    EXPECT_EQ(s.mirror_sites[i]->requests().size(), 1U);
  }
  EXPECT_THAT(catalog_refresh::fetch_catalogs(proto::Brand{}, agents), ::testing::IsEmpty());
}

#endif

TEST(CatalogRefresh, ArtTypeIsToldByTheFirstBytes) {
  using namespace std::string_literals;
  const std::pair<std::string, std::optional<std::string_view>> cases[] = {
      {"", std::nullopt},
      {"\xFF\xD8"s, std::nullopt},
      {"\xFF\xD8\xFF"s, "image/jpeg"},
      {"\xFF\xD8\xFF\xE0 rest"s, "image/jpeg"},
      {"\x89PNG\r\n\x1A"s, std::nullopt},
      {"\x89PNG\r\n\x1A\n"s, "image/png"},
      {"\x89PNG\r\n\x1A\r"s, std::nullopt},
      {"RIFF\x10\0\0\0WEB"s, std::nullopt},
      {"RIFF\x10\0\0\0WEBP"s, "image/webp"},
      {"RIFF\x10\0\0\0AVI "s, std::nullopt},
      {"\0\0\0\x18"
       "ftypiso"s,
       std::nullopt},
      {"\0\0\0\x18"
       "ftypisom"s,
       "video/mp4"},
      {"RIFFftypWEBX"s, "video/mp4"},
      {"GIF89a......"s, std::nullopt},
      {"<svg xmlns='http://www.w3.org/2000/svg'/>"s, std::nullopt},
  };
  for (const auto& [bytes, mime] : cases) {
    EXPECT_EQ(catalog_refresh::sniff_art(bytes), mime) << ::testing::PrintToString(bytes);
  }
}

#ifndef _WIN32
TEST(CatalogRefresh, ReadArtServesOnlyFilesThatHashToTheirName) {
  core::testing::TempDir temp;
  const core::DataDir data(sys, temp / "data");
  const std::string png(devnet::publish::demo_poster());
  const std::string mp4(devnet::publish::demo_video());
  const auto png_hash = proto::hash::sha256_hex(png).value();
  const auto mp4_hash = proto::hash::sha256_hex(mp4).value();
  const std::string gif = "GIF89a\x01\x00\x01\x00";
  const auto gif_hash = proto::hash::sha256_hex(gif).value();
  ASSERT_TRUE(core::files::write_atomic(sys, data.art_path(png_hash), png));
  ASSERT_TRUE(core::files::write_atomic(sys, data.art_path(gif_hash), gif));
  // The video's name holds the poster's bytes.
  ASSERT_TRUE(core::files::write_atomic(sys, data.art_path(mp4_hash), png));
  core::testing::write_file(temp / "outside", png);

  EXPECT_EQ(catalog_refresh::read_art(data, png_hash.str()), (ArtFile{png, "image/png"}));
  EXPECT_EQ(catalog_refresh::read_art(data, mp4_hash.str()), std::nullopt);
  EXPECT_EQ(catalog_refresh::read_art(data, gif_hash.str()), std::nullopt);
  EXPECT_EQ(catalog_refresh::read_art(data, std::string(64, '0')), std::nullopt);
  EXPECT_EQ(catalog_refresh::read_art(data, "../../outside"), std::nullopt);
  std::string upper(png_hash.str());
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(catalog_refresh::read_art(data, upper), std::nullopt);
}
#endif

TEST(CatalogRefresh, ObjectAddressesAndTimeOuts) {
  const auto digest = proto::hash::sha256_hex(std::string_view("poster")).value();
  const std::string d = digest.string();
  EXPECT_THAT(catalog_refresh::object_urls(
                  {"https://dist.example.net/v1", "http://127.0.0.1:8080/"}, digest),
              ElementsAre("https://dist.example.net/v1/objects/" + d.substr(0, 2) + "/" + d,
                          "http://127.0.0.1:8080//objects/" + d.substr(0, 2) + "/" + d));
  EXPECT_THAT(catalog_refresh::object_urls({}, digest), ::testing::IsEmpty());

  EXPECT_EQ(catalog_refresh::content_timeout(0), 30s);
  EXPECT_EQ(catalog_refresh::content_timeout(16383), 30s);
  EXPECT_EQ(catalog_refresh::content_timeout(16384), 31s);
  EXPECT_EQ(catalog_refresh::content_timeout(16 * 1048576), 1054s);
  EXPECT_GT(catalog_refresh::content_timeout(UINT64_MAX), 1054s);
}

}  // namespace
}  // namespace game
