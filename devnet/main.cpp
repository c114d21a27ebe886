// The `devnet` program: starts the whole stand-in network with one command for running the
// launcher locally, or publishes a build folder into a distribution folder.
//
//   devnet [--ports BASE] [--request-log FILE] [--throttle KIB] [--release FILE VERSION]
//          [build options]
//   devnet publish FOLDER DIST [build options]
//
// Build options: --build FOLDER --id ID --version N --platform P --java PATH --main-class CLASS
// --classpath A,B --strict-dirs A,B --seed A,B. Without --build a small demo build is published.
//
// The network's sites listen on 127.0.0.1: the catalog mirror on BASE (18710, the address the
// development brand names), the distribution on BASE+1, the distribution over TLS on BASE+2,
// the account service on BASE+3 (which also serves the world's discovery document), the update
// host on BASE+4 and the demo world's status port (the server-list ping) on BASE+5; --ports 0
// picks free ports.
// Everything the program makes lives in one fresh temporary folder, removed when it stops (Ctrl-C
// or SIGTERM). With --request-log every request is written to FILE as it arrives, one line each:
// the site's role, the method and the path (an end-to-end run reads it to tell what the launcher
// asked for, during the run and after it). With --throttle the distribution sends the build's
// files at KIB KiB/s, as a slow network would, until SIGUSR1 lifts the throttle. With --release
// the update host offers FILE as the launcher's release VERSION for every target, signed by a key
// made for the run, which it prints (the Windows tests update an installed launcher with it);
// without, it offers only an old release.
//
// Development seed: the account service starts with one account "dev", one invite and one reset
// code for "dev", all made at random on each start and printed, so that the launcher can sign in,
// register and reset against the stand-in. No password is written in the program. A reset code
// used, a new one is printed. A Telegram link the launcher asks for is made at once, as if the
// player had pressed the bot's button; with it linked, the password change takes the reset code
// as the bot's code.
#include <fcntl.h>
#include <fmt/format.h>
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <expected>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "devnet/accounts.h"
#include "devnet/catalog.h"
#include "devnet/discovery.h"
#include "devnet/network.h"
#include "devnet/ping.h"
#include "devnet/publish.h"
#include "devnet/updates.h"
#include "proto/hash.h"
#include "proto/version.h"

namespace {

namespace fs = std::filesystem;

constexpr std::uint16_t kDefaultPorts = 18710;
// The throttle in KiB a second, from 1 to a GiB. Under twice 1 KiB/s a download falls under the
// launcher's speed floor and ends as too slow: what a test of a slow source wants, and what
// scripts/run, which starts the network for a player, does not take.
constexpr unsigned long kMaxThrottle = 1024UL * 1024UL;

constexpr std::string_view kUsage =
    "usage: devnet [--ports BASE] [--request-log FILE] [--throttle KIB]\n"
    "              [--release FILE VERSION] [build options]\n"
    "       devnet publish FOLDER DIST [build options]\n"
    "build options: --build FOLDER --id ID --version N --platform P --java PATH\n"
    "               --main-class CLASS\n"
    "               --classpath A,B --strict-dirs A,B --seed A,B\n";

std::vector<std::string> split(std::string_view list) {
  std::vector<std::string> parts;
  while (!list.empty()) {
    const auto comma = list.find(',');
    if (comma != 0) parts.emplace_back(list.substr(0, comma));
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return parts;
}

// The development edition's art that the build draws (its poster, and the video made from it),
// or the small demo stand-ins when the build made none.
#ifndef ORTEG_DEV_POSTER
#define ORTEG_DEV_POSTER ""
#endif
#ifndef ORTEG_DEV_VIDEO
#define ORTEG_DEV_VIDEO ""
#endif

std::string art_or(std::string_view built, std::string_view stand_in) {
  if (!built.empty()) {
    std::ifstream in{fs::path(built), std::ios::binary};
    std::string bytes{std::istreambuf_iterator<char>(in), {}};
    if (in.is_open() && !bytes.empty()) return bytes;
    fmt::print(stderr, "devnet: cannot read {}; publishing a stand-in\n", built);
  }
  return std::string(stand_in);
}

struct Options {
  bool publish_only = false;
  std::optional<fs::path> build;
  std::optional<fs::path> dist;
  std::optional<fs::path> request_log;
  std::uint64_t throttle = 0;       // bytes a second; 0 for none
  std::optional<fs::path> release;  // the package of the release offered, …
  std::string release_version;      // … and its version
  std::uint16_t ports = kDefaultPorts;
  devnet::publish::BuildRecipe recipe;
};

std::optional<Options> parse(int argc, char** argv) {
  Options options;
  std::vector<std::string_view> args(argv + 1, argv + argc);
  std::size_t i = 0;
  if (!args.empty() && args[0] == "publish") {
    if (args.size() < 3) return std::nullopt;
    options.publish_only = true;
    options.build = fs::path(args[1]);
    options.dist = fs::path(args[2]);
    i = 3;
  }
  for (; i < args.size(); ++i) {
    const auto name = args[i];
    if (i + 1 >= args.size()) return std::nullopt;
    const std::string value(args[++i]);
    auto& recipe = options.recipe;
    try {
      if (name == "--ports") {
        const unsigned long base = std::stoul(value);
        if (base > 65530) return std::nullopt;
        options.ports = static_cast<std::uint16_t>(base);
      } else if (name == "--request-log" && !options.publish_only) {
        options.request_log = fs::path(value);
      } else if (name == "--throttle" && !options.publish_only) {
        if (value.empty() || value.find_first_not_of("0123456789") != std::string::npos) {
          return std::nullopt;
        }
        const unsigned long kib = std::stoul(value);
        if (kib == 0 || kib > kMaxThrottle) return std::nullopt;
        options.throttle = std::uint64_t{kib} * 1024;
      } else if (name == "--release" && !options.publish_only) {
        if (i + 1 >= args.size()) return std::nullopt;
        options.release = fs::path(value);
        options.release_version = std::string(args[++i]);
        if (!proto::catalog::parse_version(options.release_version)) return std::nullopt;
      } else if (name == "--build") {
        options.build = fs::path(value);
      } else if (name == "--id") {
        recipe.id = value;
      } else if (name == "--version") {
        recipe.version = std::stoull(value);
      } else if (name == "--platform") {
        recipe.platform = value;
      } else if (name == "--java") {
        recipe.java = value;
      } else if (name == "--main-class") {
        recipe.main_class = value;
      } else if (name == "--classpath") {
        recipe.classpath = split(value);
      } else if (name == "--strict-dirs") {
        recipe.strict_dirs = split(value);
      } else if (name == "--seed") {
        recipe.seed_files = split(value);
      } else {
        return std::nullopt;
      }
    } catch (const std::exception&) {
      return std::nullopt;
    }
  }
  return options;
}

// A fresh folder of this run, removed (with everything in it) when the run ends.
class WorkFolder {
 public:
  static std::optional<WorkFolder> make() {
    std::string name = (fs::temp_directory_path() / "orteg-devnet-XXXXXX").string();
    if (::mkdtemp(name.data()) == nullptr) return std::nullopt;
    return WorkFolder(name);
  }
  WorkFolder(WorkFolder&& other) noexcept : path_(std::exchange(other.path_, {})) {}
  WorkFolder(const WorkFolder&) = delete;
  ~WorkFolder() {
    std::error_code ignored;
    if (!path_.empty()) fs::remove_all(path_, ignored);
  }
  [[nodiscard]] const fs::path& path() const { return path_; }

 private:
  explicit WorkFolder(fs::path path) : path_(std::move(path)) {}
  fs::path path_;
};

int fail(std::string_view message) {
  fmt::print(stderr, "devnet: {}\n", message);
  return 1;
}

int publish_only(const Options& options) {
  auto published = devnet::publish::publish_folder(*options.build, options.recipe, *options.dist);
  if (!published) return fail(published.error());
  fmt::print("devnet: published {} files; manifest {} ({} bytes)\n", published->files,
             published->manifest.sha256.str(), published->manifest.size);
  return 0;
}

// Every request of the sites, "role METHOD path" per line, written as it arrives with one write
// each (so a reader during the run sees whole lines). Queries are cut off: the account service's
// calls carry nothing there, and a line stays free of whatever a caller appends.
class RequestLog {
 public:
  static std::expected<std::unique_ptr<RequestLog>, std::string> open(const fs::path& file) {
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) {
      return std::unexpected(
          fmt::format("cannot write {}: {}", file.string(), std::strerror(errno)));
    }
    return std::unique_ptr<RequestLog>(new RequestLog(fd, file));
  }
  ~RequestLog() { ::close(fd_); }
  RequestLog(const RequestLog&) = delete;
  RequestLog& operator=(const RequestLog&) = delete;

  // Tells every site's requests to this log under the site's role.
  void watch(const std::string& role, devnet::Site& site) {
    site.on_request([this, role](const devnet::LoggedRequest& request) { write(role, request); });
  }

 private:
  RequestLog(int fd, fs::path file) : fd_(fd), file_(std::move(file)) {}

  void write(const std::string& role, const devnet::LoggedRequest& request) {
    const std::string_view path = std::string_view(request.path).substr(0, request.path.find('?'));
    const std::string line = fmt::format("{} {} {}\n", role, request.method, path);
    std::lock_guard guard(mutex_);
    const ssize_t written = ::write(fd_, line.data(), line.size());
    if (written != static_cast<ssize_t>(line.size()) && !failed_) {
      // Said once: the network goes on serving without its log.
      failed_ = true;
      fmt::print(stderr, "devnet: cannot write {}: {}\n", file_.string(),
                 written < 0 ? std::strerror(errno) : "a short write");
    }
  }

  int fd_;
  fs::path file_;
  std::mutex mutex_;
  bool failed_ = false;
};

std::uint16_t port_of(std::uint16_t base, std::uint16_t offset) {
  return base == 0 ? 0 : static_cast<std::uint16_t>(base + offset);
}

int serve(Options options, const sigset_t& signals) {
  auto work = WorkFolder::make();
  if (!work) return fail("cannot make a temporary folder");
  const fs::path dist = work->path() / "dist";
  if (!options.build) {
    options.build = work->path() / "demo-build";
    auto demo = devnet::publish::write_demo_build(*options.build);
    if (!demo) return fail(demo.error());
    options.recipe = *demo;
  }
  auto published = devnet::publish::publish_folder(*options.build, options.recipe, dist);
  if (!published) return fail(published.error());
  // The build's files, which a throttle holds: the objects published so far. The world's
  // pictures and video, put next, come at full speed (the launcher gives them a short time).
  std::vector<std::string> build_objects;
  {
    std::error_code error;
    for (fs::recursive_directory_iterator it(dist / "objects", error), end; !error && it != end;
         it.increment(error)) {
      if (it->is_regular_file(error)) {
        build_objects.push_back("/" + it->path().lexically_relative(dist).generic_string());
      }
    }
    if (error) return fail(fmt::format("cannot list {}: {}", dist.string(), error.message()));
  }
  auto poster =
      devnet::publish::put_object(art_or(ORTEG_DEV_POSTER, devnet::publish::demo_poster()), dist);
  if (!poster) return fail(poster.error());
  auto video =
      devnet::publish::put_object(art_or(ORTEG_DEV_VIDEO, devnet::publish::demo_video()), dist);
  if (!video) return fail(video.error());

  // Opened before anything is served, so that a log that cannot be written stops the start.
  std::unique_ptr<RequestLog> request_log;
  if (options.request_log) {
    auto opened = RequestLog::open(*options.request_log);
    if (!opened) return fail(opened.error());
    request_log = std::move(*opened);
  }

  auto network = devnet::Network::create();
  if (!network) return fail(network.error());
  auto& net = **network;
  const auto base = options.ports;
  auto catalog_site = net.add("catalog-1", port_of(base, 0));
  auto dist_site = net.add("dist", port_of(base, 1));
  auto tls_site = net.add("dist-tls", port_of(base, 2), /*tls=*/true);
  auto accounts_site = net.add("accounts", port_of(base, 3));
  auto updates_site = net.add(std::string(devnet::kUpdatesRole), port_of(base, 4));
  for (const auto* started :
       {&catalog_site, &dist_site, &tls_site, &accounts_site, &updates_site}) {
    if (!*started) return fail(started->error());
  }
  (*dist_site)->serve_folder(dist);
  (*tls_site)->serve_folder(dist);
  if (request_log) {
    const std::vector<std::pair<std::string, devnet::Site*>> roles{{"catalog-1", *catalog_site},
                                                                   {"dist", *dist_site},
                                                                   {"dist-tls", *tls_site},
                                                                   {"accounts", *accounts_site},
                                                                   {"updates", *updates_site}};
    for (const auto& [role, site] : roles) request_log->watch(role, *site);
  }
  if (options.throttle > 0) {
    for (const auto& object : build_objects) {
      (*dist_site)->throttle(object, options.throttle);
      (*tls_site)->throttle(object, options.throttle);
    }
  }

  const auto now =
      static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                     std::chrono::system_clock::now().time_since_epoch())
                                     .count());
  auto ping = devnet::PingResponder::start({.port = port_of(base, 5)});
  if (!ping) return fail(ping.error());

  auto catalog = devnet::catalog::demo_catalog(now, (*accounts_site)->url(), (*dist_site)->url(),
                                               *poster, options.recipe.id, options.recipe.version,
                                               published->manifest, *video);
  // The world answers the server-list ping on the status port started above.
  for (auto& server : catalog.servers) server.address.port = (*ping)->port();
  devnet::Mirrors mirrors({*catalog_site});
  const auto& key = devnet::catalog::development_key();
  const std::string payload = devnet::catalog::payload(catalog);
  mirrors.publish(devnet::catalog::sign(payload, {&key}));

  const auto payload_digest = proto::hash::sha256_hex(payload);
  if (!payload_digest) return fail(payload_digest.error().text());
  // Nobody has the network's bot here: the stand-in links the account a link is asked for.
  devnet::Accounts accounts(**accounts_site, {.bot_links_at_once = true});
  accounts.set_catalog(catalog.sequence, payload_digest->string(), catalog.expires_at);
  for (const auto& server : catalog.servers) {
    accounts.set_server(server.id, {server.build.version});
  }
  const auto seed = devnet::seed_development(accounts);
  // The bot gives a new code whenever it is asked; here a new reset code is printed once the
  // last one is used, so that one run can both reset the password and change it.
  accounts.on_answer("/auth/reset", [&accounts, &seed](const devnet::Exchange& exchange) {
    if (exchange.status != 200) return;
    fmt::print("devnet: reset code {} for {} (the last one was used)\n",
               accounts.issue_reset_code(seed.username), seed.username);
    std::fflush(stdout);
  });
  // Every world's game server tells where to join, at the address its catalog entry names.
  for (const auto& server : catalog.servers) {
    const std::string prefix = (*accounts_site)->url();
    if (server.discovery_url.starts_with(prefix)) {
      (void)devnet::serve_discovery(**accounts_site, server.discovery_url.substr(prefix.size()),
                                    devnet::join_uri(server.address.host, server.address.port));
    }
  }

  // An old release only, unless one is given: a launcher that asks here learns that nothing
  // newer exists.
  const proto::testing::ReleaseSigner signer;
  devnet::Updates updates(**updates_site, signer);
  devnet::Release release{.version = "0.0.1", .package = "demo package"};
  if (options.release) {
    std::ifstream in{*options.release, std::ios::binary};
    release.version = options.release_version;
    release.package.assign(std::istreambuf_iterator<char>(in), {});
    if (!in.is_open() || release.package.empty()) {
      fmt::print(stderr, "devnet: cannot read the release {}\n", options.release->string());
      return 1;
    }
  }
  updates.publish(release);

  fmt::print("devnet: catalog  {}\n", mirrors.urls().front());
  fmt::print("devnet: dist     {}\n", (*dist_site)->url());
  fmt::print("devnet: dist-tls {} (certificate of a test authority the launcher does not trust)\n",
             (*tls_site)->url());
  fmt::print("devnet: accounts {}\n", (*accounts_site)->url());
  fmt::print("devnet: ping     127.0.0.1:{} (the demo world's status port)\n", (*ping)->port());
  // The development edition names no update address and no update key, so its launcher never
  // asks here: the answer is there to be looked at by hand, and its key, made for this run, is
  // in no brand file.
  fmt::print("devnet: updates  {} (not asked by the development edition: it has no update key)\n",
             (*updates_site)->url(release.answer_path));
  if (options.release) {
    fmt::print("devnet: release  {} of {} bytes, update key {}\n", release.version,
               release.package.size(), signer.update_key());
  }
  fmt::print("devnet: sign-in  {} / {}, invite {}, reset code {} (made at random for this run)\n",
             seed.username, seed.password, seed.invite, seed.reset_code);
  fmt::print(
      "devnet: telegram a link the launcher asks for is made at once (a stand-in of @{}); the "
      "reset code is also the bot's code for a new password\n",
      devnet::AccountsOptions{}.telegram_bot);
  fmt::print("devnet: build    {} {}, manifest {} ({} bytes), {} files\n", options.recipe.id,
             options.recipe.version, published->manifest.sha256.str(), published->manifest.size,
             published->files);
  if (options.throttle > 0) {
    fmt::print("devnet: throttle {} KiB/s on the build's files, until SIGUSR1 (kill -USR1 {})\n",
               options.throttle / 1024, ::getpid());
  }
  fmt::print("devnet: signed by the development key {}; stop with Ctrl-C\n", key.key_id());
  std::fflush(stdout);

  int signal = 0;
  while (sigwait(&signals, &signal) == 0 && signal == SIGUSR1) {
    (*dist_site)->lift_throttles();
    (*tls_site)->lift_throttles();
    fmt::print("devnet: the build's files are sent at full speed\n");
    std::fflush(stdout);
  }
  fmt::print("devnet: stopping\n");
  std::fflush(stdout);
  net.stop();
  (*ping)->stop();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  auto options = parse(argc, argv);
  if (!options) {
    fmt::print(stderr, "{}", kUsage);
    return 2;
  }
  if (options->publish_only) return publish_only(*options);

  // Every thread the sites start inherits this mask, so the stop signals and the throttle's
  // lift reach only sigwait.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGUSR1);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  return serve(std::move(*options), signals);
}
