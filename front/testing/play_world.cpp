#include "front/testing/play_world.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <utility>

#include "core/testing/random_content.h"
#include "core/testing/standin_java.h"
#include "core/testing/temp_dir.h"
#include "devnet/catalog.h"
#include "devnet/discovery.h"
#include "devnet/publish.h"
#include "platform/platform.h"
#include "platform/process.h"
#include "proto/brand.h"
#include "proto/hash.h"

namespace front::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Makes missing parent folders first, so callers can name a file in a tree that does not exist
// yet.
void put(const fs::path& path, std::string_view bytes) {
  fs::create_directories(path.parent_path());
  core::testing::write_file(path, bytes);
}

// Real seconds since the epoch, not the paced clock's; publish dates the catalog with them.
std::uint64_t unix_now() {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                        std::chrono::system_clock::now().time_since_epoch())
                                        .count());
}

}  // namespace

// Files and credentials come from world, but processes are the system's own. env_ is built from
// world and clock, so both must stay declared before it in the class.
PlayWorld::PlayWorld()
    : env_{.clock = clock,
           .files = world.env.files(),
           .credentials = world.env.credentials(),
           .processes = platform::process::system()} {
  data_.emplace(env_, world.temp / "data");
  auto network = devnet::Network::create();
  if (!network) {
    error_ = network.error();
    return;
  }
  network_ = std::move(*network);
  auto catalog = network_->add("catalog-1");
  auto dist = network_->add("dist");
  auto accounts = network_->add(std::string(devnet::kAccountsRole));
  for (const auto* started : {&catalog, &dist, &accounts}) {
    if (!*started) {
      error_ = started->error();
      return;
    }
  }
  catalog_site_ = *catalog;
  dist_site_ = *dist;
  accounts_site_ = *accounts;
  dist_site_->serve_folder(dist_);
  accounts_ = std::make_unique<devnet::Accounts>(*accounts_site_,
                                                 devnet::AccountsOptions{.heartbeat_sec = 1});
  accounts_->add_account(std::string(kPlayer), std::string(kPlayerPassword));
  mirrors_ = std::make_unique<devnet::Mirrors>(std::vector<devnet::Site*>{catalog_site_});
  auto ping = devnet::PingResponder::start({});
  if (!ping) {
    error_ = ping.error();
    return;
  }
  // Set after the other servers, so a non-null ping_ tells ready() that the earlier steps worked.
  ping_ = std::move(*ping);

  watchdog_ = std::jthread([this](std::stop_token stop) {
    std::mutex mutex;
    std::condition_variable_any wake;
    std::unique_lock lock(mutex);
    // The predicate is never true, so the wait ends only after 60 s or on a stop, and returns
    // false both ways; stop_requested tells them apart, so a normal teardown does not write the
    // quit file.
    if (!wake.wait_for(lock, stop, 60s, [] { return false; }) && !stop.stop_requested()) {
      let_quit();
    }
  });
}

PlayWorld::~PlayWorld() {
  // Assigning an empty jthread stops and joins the old one, so the watchdog is gone before the
  // members it uses. dist_site_ is still null if the constructor gave up early.
  watchdog_ = {};
  if (dist_site_ != nullptr) dist_site_->release_stalls();
}

std::optional<std::string> PlayWorld::publish(std::vector<std::string> steering, bool until_let_go,
                                              std::size_t extra_files, std::size_t file_bytes) {
  file_bytes_ = file_bytes;
  if (until_let_go) steering.push_back("-Dstandin.until=" + quit_file_.string());
  core::testing::place_standin_java(build_, "runtime/bin/java");
  put(build_ / "libraries/game.jar", "the game's classes");
  for (std::size_t i = 0; i < extra_files; ++i) {
    put(build_ / "data" / ("part" + std::to_string(i) + ".bin"),
        core::testing::random_content(file_bytes, 11 + i));
  }
  devnet::publish::BuildRecipe recipe;
  recipe.platform = std::string(platform::kPlatformName);
  recipe.min_mb = 64;
  recipe.recommended_mb = 64;
  recipe.max_mb = 128;
  recipe.strict_dirs = {"libraries", "runtime"};
  recipe.java = "runtime/bin/java";
  recipe.main_class = "game.Main";
  recipe.classpath = {"libraries/game.jar"};
  recipe.jvm_args.insert(recipe.jvm_args.end(), steering.begin(), steering.end());
  recipe.game_args = {"--gameDir", "${game_dir}", "--name", "${player_name}"};
  auto published = devnet::publish::publish_folder(build_, recipe, dist_);
  if (!published) return published.error();
  auto poster = devnet::publish::put_object(devnet::publish::demo_poster(), dist_);
  if (!poster) return poster.error();

  const std::string accounts_url = accounts_site_->url();
  proto::Catalog catalog =
      devnet::catalog::demo_catalog(unix_now(), accounts_url, dist_site_->url(), *poster, recipe.id,
                                    recipe.version, published->manifest);
  for (proto::Server& server : catalog.servers) server.address.port = ping_->port();
  // The hash is that of the stored bytes while the size is the announced one, so a test can make
  // the catalog promise a size the content does not have.
  if (video_) {
    auto video = devnet::publish::put_object(video_->first, dist_);
    if (!video) return video.error();
    catalog.servers.front().art.video =
        proto::FileRef{.sha256 = video->sha256, .size = video_->second};
  }
  // One payload string is both signed and hashed, so the digest the account service holds matches
  // the catalog on the mirrors.
  const std::string payload = devnet::catalog::payload(catalog);
  mirrors_->publish(devnet::catalog::sign(payload, {&devnet::catalog::development_key()}));
  auto digest = proto::hash::sha256_hex(payload);
  if (!digest) return std::string(digest.error().text());
  accounts_->set_catalog(catalog.sequence, digest->string(), catalog.expires_at);
  // The discovery path is what follows accounts_url in the server's discovery URL, so that URL
  // must begin with accounts_url.
  for (const proto::Server& server : catalog.servers) {
    accounts_->set_server(server.id, {server.build.version});
    (void)devnet::serve_discovery(*accounts_site_, server.discovery_url.substr(accounts_url.size()),
                                  devnet::join_uri(server.address.host, server.address.port));
  }
  return std::nullopt;
}

std::shared_ptr<Front> PlayWorld::make_front() {
  FrontConfig config = world.config({.game_root = world.temp / "game"});
  config.data_dir = *data_;
  config.brand.catalog_urls = mirrors_->urls();
  config.brand.build_keys = {devnet::catalog::development_key().public_key_text()};
  // If the keys do not load, config.build_keys stays as world.config gave it.
  if (auto keys = proto::load_build_keys(config.brand)) config.build_keys = std::move(*keys);
  // The paced clock runs the probe's limit out in well under a second of real time, which a
  // loaded machine may need just to start the stand-in Java: the limit becomes only a hang bound.
  config.play_timing.probe_limit = std::chrono::hours(1);
  return Front::create(std::move(config), world.shell);
}

void PlayWorld::pass(Front& front) { FrontWorld::background(front).pass(marks_); }

bool PlayWorld::sign_in(const std::shared_ptr<Front>& front) {
  front->login(std::string(kPlayer), platform::Secret(kPlayerPassword));
  // The limit is in real time, since the paced clock would use up a minute in moments. The state
  // is locked only while the loop condition is evaluated, not during the sleep, so the sign-in can
  // change it between looks.
  const auto limit = std::chrono::steady_clock::now() + 60s;
  while (FrontWorld::state(*front).lock()->form.busy) {
    if (std::chrono::steady_clock::now() > limit) return false;
    std::this_thread::sleep_for(1ms);
  }
  return FrontWorld::state(*front).lock()->nick == kPlayer;
}

bool PlayWorld::game_ready() const {
  std::error_code ec;
  // With the error code, a log folder that does not exist yet gives an empty loop, and so false,
  // instead of an exception.
  for (const auto& entry : fs::directory_iterator(logs(), ec)) {
    if (core::testing::read_file(entry.path()).find("standin ready") != std::string::npos) {
      return true;
    }
  }
  return false;
}

void PlayWorld::let_quit() const { core::testing::write_file(quit_file_, "go"); }

std::vector<std::string> PlayWorld::paths() const {
  std::vector<std::string> all;
  for (const auto& exchange : accounts_->log()) all.push_back(exchange.path);
  return all;
}

std::size_t PlayWorld::count(std::string_view path) const {
  std::size_t n = 0;
  for (const auto& exchange : accounts_->log()) n += exchange.path == path ? 1 : 0;
  return n;
}

void PlayWorld::stall_one() {
  // Files are told apart by size alone, so publish must have been given extra files of a size no
  // other object has. Without a match nothing is stalled.
  for (const auto& entry : fs::recursive_directory_iterator(dist_ / "objects")) {
    // One of the build's data files, never the manifest or the poster a background pass reads.
    if (!entry.is_regular_file() || entry.file_size() != file_bytes_) continue;
    const std::string path = "/" + fs::relative(entry.path(), dist_).generic_string();
    dist_site_->fault(path, devnet::Fault::of(devnet::Fault::Kind::Stall, 1),
                      devnet::Times::Always);
    return;
  }
}

fs::path PlayWorld::instance() const { return world.temp / "game/instances" / kWorld; }

}  // namespace front::testing
