// The play sequence against the stand-in network (the distribution and the account service on
// 127.0.0.1) with the stand-in Java as the build's runtime and game, and one play on a real Java
// runtime.
//
// The clock is the paced one: the sequence's seconds (looks, grace, heartbeat periods, waits
// between ticket requests) pass in a moment, while the game and the servers run in real time.
// Every moment a case acts at is a latch: a watcher of the account service's answers (after the
// first heartbeat, while the ticket is asked for), or the game itself, which runs until the
// test lets it go. A watchdog lets every game go after a minute, so a broken case fails rather
// than hangs.
#include "game/run/play.h"

#ifndef _WIN32
#include <pthread.h>
#include <sys/stat.h>
#endif

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "core/account/session.h"
#include "core/files/data_dir.h"
#include "core/testing/faulty_env.h"
#include "core/testing/paced_clock.h"
#ifndef _WIN32
#include "core/testing/standin_java.h"
#endif
#include "core/testing/temp_dir.h"
#ifndef _WIN32
#include "devnet/accounts.h"
#include "devnet/discovery.h"
#include "devnet/publish.h"
#include "devnet/site.h"
#endif
#include "game/java/launch.h"
#include "game/run/gamelog.h"

namespace game::play {
namespace {

#ifdef _WIN32
// On Windows this skip is the one test of the file: the fixture, the play table and the discovery
// tests all sit in the #else branch, which runs down to the last #endif. The run therefore shows a
// skip with its reason instead of an empty list.
TEST(PlayStandIn, RunsOnLinuxOnly) {
  GTEST_SKIP() << "these tests steer the stand-in account service and distribution from inside "
                  "this process (answers watched per heartbeat, kicks, faults) and play the "
                  "stand-in Java, a Linux program; the stand-in network is built on the Linux "
                  "side only";
}
#else

namespace fs = std::filesystem;
using core::testing::read_file;
using core::testing::TempDir;
using core::testing::write_file;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using namespace std::chrono_literals;

// One name used in three places that must agree: the recipe that publishes the build, the lookup
// in the verified manifest, and the play request.
constexpr std::string_view kPlatform = "linux-x86_64";
constexpr std::string_view kUser = "steve";
constexpr std::string_view kPassword = "correct horse";
// Given both to the service in SetUp and to the play request in run(), so by default the two
// agree. A case that wants a service behind the launcher sets kSequence - 1, that is 9 against 10.
constexpr std::uint64_t kSequence = 10;
// Fills `${memory_mb}` in the JVM options: 64 turns "-Xmx${memory_mb}M" into the "-Xmx64M" looked
// for in the game's log, and it bounds the heap measured on the real runtime.
constexpr std::uint32_t kMemoryMb = 64;
// Paths in the form the account service logs and watches them, without the "/api/v1" prefix.
// Faults are set on the site itself and need the full path, as in "/api/v1/launch/heartbeat".
constexpr std::string_view kTicket = "/launch/ticket";
constexpr std::string_view kStatus = "/status";
constexpr std::string_view kBeat = "/launch/heartbeat";
constexpr std::string_view kRelease = "/launch/release";

// Whole events, so that recorded lists can be compared with == and ElementsAre instead of being
// taken apart by kind.
const PlayEvent kChecking{PlayEvent::Checking{}};
const PlayEvent kLaunching{PlayEvent::Launching{}};
const PlayEvent kEnded{PlayEvent::Ended{}};
PlayEvent beat(bool ok) { return {PlayEvent::Heartbeat{ok}}; }

// Makes the parent folders first, because cases put files into folders that may not exist yet,
// such as the crash-report folder of an instance that has not been installed.
void put(const fs::path& path, std::string_view bytes) {
  fs::create_directories(path.parent_path());
  write_file(path, bytes);
}

// Names the calling thread. Linux limits a thread name to 15 characters and a terminator, so 32
// bytes hold it whole, and the zeroed buffer gives an empty string if the call fails.
std::string thread_name() {
  char name[32] = {};
  (void)pthread_getname_np(pthread_self(), name, sizeof name);
  return name;
}

// Every event but the install's progress, in order.
class Events {
 public:
  // The returned function keeps a pointer to this recorder, so the recorder must outlive the play
  // it is given to. Install events are dropped before the lock is taken, which lets a case compare
  // the complete list exactly, however many progress steps an install reports.
  PlayEventFn fn() {
    return [this](const PlayEvent& event) {
      if (std::holds_alternative<PlayEvent::Install>(event.value)) return;
      std::lock_guard lock(mutex_);
      seen_.push_back(event);
    };
  }
  // Returns a copy made under the lock, so the caller can walk it while further events are still
  // being recorded.
  [[nodiscard]] std::vector<PlayEvent> seen() const {
    std::lock_guard lock(mutex_);
    return seen_;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    seen_.clear();
  }

 private:
  mutable std::mutex mutex_;
  std::vector<PlayEvent> seen_;
};

// A small build (the stand-in Java as its runtime, the game's library in a strict folder), the
// distribution and the account service that knows the player, the server and its discovery
// document, and the player's session.
class PlayTest : public ::testing::Test {
 protected:
  // The interval goes to the account service when SetUp creates it, so a derived fixture has to
  // choose it here, in the constructor; setting it in a test body would come too late.
  explicit PlayTest(std::uint64_t heartbeat_sec = 1) : heartbeat_sec_(heartbeat_sec) {}

  // The order matters: the account service must be up and know the player before the login, base_
  // must be set before client() is called, and the watchdog starts last. fresh() runs this again
  // for each row of a table, so whatever is set here must bear being set twice on the same
  // fixture.
  void SetUp() override {
    auto dist = devnet::Site::start({});
    ASSERT_TRUE(dist) << dist.error();
    dist_site_ = std::move(*dist);
    dist_site_->serve_folder(dist_);
    dist_urls_ = {dist_site_->url()};
    auto accounts = devnet::Site::start({});
    ASSERT_TRUE(accounts) << accounts.error();
    accounts_site_ = std::move(*accounts);
    accounts_.emplace(*accounts_site_, devnet::AccountsOptions{.heartbeat_sec = heartbeat_sec_});
    accounts_->add_account(std::string(kUser), std::string(kPassword));
    accounts_->set_catalog(kSequence, std::string(64, 'a'), 4'000'000'000);
    // The build number matches the 1 that use_build() verifies the manifest with. Cases that want
    // the service to go on refusing the build set {2} instead.
    accounts_->set_server("s1", {1});
    base_ = accounts_site_->url();
    fs::create_directories(root_);  // the front prepares the game folder before any play

    server_.id = "s1";
    server_.title = "Мир";
    server_.address = {.host = "127.0.0.1", .port = 25565};
    server_.status.state = proto::ServerState::kOnline;
    server_.discovery_url = devnet::serve_discovery(*accounts_site_, "/discovery/s1.json",
                                                    devnet::join_uri("127.0.0.1", 25565));

    auto session = core::account::login(client(), kUser, kPassword);
    ASSERT_TRUE(session) << session.error().text();
    session_.emplace(std::move(*session));
    // Drops the login's own exchanges, so that paths() and count() start at the first request of
    // the play. Without it, front() would not be the ticket request.
    accounts_->clear_log();

    // The predicate is constantly false, so the wait ends in two ways only: a stop request, or 60
    // real seconds gone by. It returns false in both, which is why stop_requested() is asked as
    // well: the quit file is written on the timeout alone. The mutex is local because nothing is
    // shared; the condition variable merely requires one.
    watchdog_ = std::jthread([this](std::stop_token stop) {
      std::mutex mutex;
      std::condition_variable_any wake;
      std::unique_lock lock(mutex);
      if (!wake.wait_for(lock, stop, 60s, [] { return false; }) && !stop.stop_requested()) {
        let_quit();
      }
    });
  }

  void TearDown() override {
    // Assigning an empty jthread requests a stop and joins, so once this line is done the watchdog
    // can no longer write the quit file. fresh() relies on that when it removes the file.
    watchdog_ = {};
    // Heartbeat watchers capture locals of a test body by reference, so they must be gone before
    // the next case or the end of the fixture. The check covers a SetUp that failed before the
    // service existed, since TearDown runs then too.
    if (accounts_) accounts_->on_answer(std::string(kBeat), {});
  }

  // A fresh service, session and game folder for the next case of a table.
  void fresh() {
    // Teardown comes first so the old watchdog is joined and the old watcher is dropped before the
    // servers are replaced. The caller must publish again afterwards, and any catalog, server or
    // watcher setting made for the previous case has to be repeated.
    TearDown();
    SetUp();
    events_.clear();
    clock_.clear_pauses();
    // The previous case's instance goes as a whole, so each row installs from nothing, and files
    // it left behind, such as crash reports, cannot be taken for those of the next game.
    fs::remove_all(root_);
    fs::create_directories(root_);
    // A quit file left by the previous case would let the next game end as soon as it looked,
    // before the heartbeat the case wants to act on.
    fs::remove(quit_file());
    // game_ready() searches every log in this folder, so an old log with "standin ready" in it
    // would make the next game look ready too early.
    fs::remove_all(logs());
    cancel_ = false;
    end_game_ = false;
  }

  // Built on each call from the current base_, because fresh() starts a new service with a new
  // address.
  core::AccountClient client() const { return {.agents = agents_, .base = base_, .data = data_}; }

  // Publishes the build with `steering` among the game's JVM options; by default the game runs
  // until the test lets it quit.
  void publish(std::vector<std::string> steering = {}, bool until_let_go = true) {
    // The game looks for this file, so a case ends its game by calling let_quit(). Pass false for
    // a game that ends by itself, such as one steered to crash; otherwise it would wait for the
    // file as well.
    if (until_let_go) steering.push_back("-Dstandin.until=" + quit_file().string());
    // Must be the path that recipe.java names below, and it lies in "runtime", one of the strict
    // folders, so the runtime is under the same check as the game's library.
    core::testing::place_standin_java(build_, "runtime/bin/java");
    put(build_ / "libraries/game.jar", "the game's classes");
    devnet::publish::BuildRecipe recipe;
    recipe.platform = kPlatform;
    recipe.strict_dirs = {"libraries", "runtime"};
    recipe.java = "runtime/bin/java";
    recipe.main_class = "game.Main";
    recipe.classpath = {"libraries/game.jar"};
    // The placeholders are left for the launch to fill. The steering options follow the memory
    // option and precede the main class, where Java takes them as system properties and not as
    // arguments of the game.
    recipe.jvm_args = {"-Xmx${memory_mb}M"};
    recipe.jvm_args.insert(recipe.jvm_args.end(), steering.begin(), steering.end());
    recipe.game_args = {"--gameDir",        "${game_dir}", "--discovery",
                        "${discovery_url}", "--name",      "${player_name}"};
    use_build(recipe);
  }

  // Publishes the folder into dist_, which the distribution already serves, then verifies the
  // signed result as build 1 of "demo" before keeping it. The recipe must name kPlatform: the
  // platform is looked up by that name and dereferenced without a check. Call it before run(),
  // which passes on whatever manifest_ and platform_ hold.
  void use_build(const devnet::publish::BuildRecipe& recipe) {
    auto published = devnet::publish::publish_folder(build_, recipe, dist_);
    ASSERT_TRUE(published) << published.error();
    auto manifest =
        proto::manifest::verify_manifest(published->manifest_json, published->manifest, "demo", 1);
    ASSERT_TRUE(manifest) << manifest.error().text();
    manifest_ = std::move(*manifest);
    platform_ = *manifest_.platform(kPlatform);
  }

  // Plays; `also` sees every event after the recorder.
  PlayOutcome run(PlayEventFn also = {}) {
    // Blocks until the play is over, so a case has to arrange beforehand everything that is to
    // happen meanwhile: watchers, faults, or `also`. cancel_ and end_game_ stay connected to the
    // running play, which is how a watcher can stop it from another thread.
    const BuildTarget target{.retry_base = 1ms,
                             .agents = agents_,
                             .root = root_,
                             .server_id = "s1",
                             .dist_urls = dist_urls_,
                             .manifest = manifest_,
                             .platform = platform_,
                             .cancel = cancel_,
                             .logs = temp_ / "logs"};
    const core::AccountClient account = client();
    PlayRequest request{.target = target,
                        .account = account,
                        .server = server_,
                        .platform = std::string(kPlatform),
                        .logs = logs(),
                        .end_game = end_game_,
                        .catalog_sequence = kSequence,
                        .memory_mb = kMemoryMb};
    // The echo thread's own probes would only add noise; the cases here never wait that long.
    request.timing.watch.reprobe = 24h;
    request.timing.watch.deaf = 48h;
    request.timing.watch.probe_wait = 60s;
    request.timing.probe_limit = 1h;
    return play(env_, request, *session_,
                [record = events_.fn(), also = std::move(also)](const PlayEvent& event) {
                  // Recording comes first, so the event is already in events() when `also` acts on
                  // it, and an action that changes files cannot alter what was recorded.
                  record(event);
                  if (also) also(event);
                });
  }

  // The paths the account service saw since the login, in order.
  std::vector<std::string> paths() const {
    std::vector<std::string> all;
    for (const auto& exchange : accounts_->log()) all.push_back(exchange.path);
    return all;
  }
  // Matches the whole path, so "/launch/ticket" does not count other requests under "/launch".
  std::size_t count(std::string_view path) const {
    std::size_t n = 0;
    for (const auto& exchange : accounts_->log()) n += exchange.path == path ? 1 : 0;
    return n;
  }

  // Runs `actions[n]` when the service has answered its n-th heartbeat, before the answer goes.
  void at_beats(std::map<std::size_t, std::function<void(const devnet::Exchange&)>> actions) {
    // The counter is shared because a std::function must be copyable and an atomic is not; copies
    // of the watcher then go on with one count. It is raised before the lookup, so keys start at
    // 1: with {{3, let_quit}} the first two beats find no action and the third lets the game go.
    auto beats = std::make_shared<std::atomic<std::size_t>>(0);
    accounts_->on_answer(std::string(kBeat),
                         [beats, actions = std::move(actions)](const devnet::Exchange& exchange) {
                           const std::size_t n = ++*beats;
                           if (auto found = actions.find(n); found != actions.end())
                             found->second(exchange);
                         });
  }
  // Throws if the body is not JSON or has no ticket_id, so it is meant for heartbeat exchanges,
  // whose bodies carry the id.
  static std::string ticket_id_of(const devnet::Exchange& exchange) {
    return nlohmann::json::parse(exchange.body).at("ticket_id").get<std::string>();
  }

  // Whether the game has done its work and only waits now.
  bool game_ready() const {
    // With an error code the iterator over a missing folder is simply empty. Before the game has a
    // log the answer is therefore false, not an exception on the thread that asks.
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(logs(), ec)) {
      if (read_file(entry.path()).find("standin ready") != std::string::npos) return true;
    }
    return false;
  }

  // The one path shared by the game's JVM option, let_quit(), the watchdog and fresh(). The game
  // reacts to it only if publish() was told to wait for it.
  fs::path quit_file() const { return temp_ / "quit"; }
  void let_quit() const { write_file(quit_file(), "go"); }
  // The folder is named after the server's id, "s1" as SetUp sets it. The game's own folder is
  // "game" inside it, beside the strict folders of the build.
  fs::path instance() const { return root_ / "instances/s1"; }
  fs::path logs() const { return temp_ / "logs"; }

  std::vector<PlayEvent> events() const { return events_.seen(); }
  // The events with the started game's one replaced by what the test cannot know beforehand.
  std::vector<PlayEvent> events_shown(const PlayOutcome& outcome) const {
    // Checks the varying fields first, the log path against the outcome and the process id for
    // being non-zero, and then blanks them. A case can thus expect a bare Started{} in its list.
    // Called with a failed outcome, it reports a test failure if a game had started.
    std::vector<PlayEvent> shown = events();
    for (auto& event : shown) {
      if (auto* started = std::get_if<PlayEvent::Started>(&event.value)) {
        EXPECT_TRUE(outcome.has_value() && started->log == outcome->log);
        EXPECT_GT(started->pid, 0u);
        *started = PlayEvent::Started{};
      }
    }
    return shown;
  }

  const std::uint64_t heartbeat_sec_;
  // Declaration order is construction order here: the paths below need temp_, env_ needs clock_
  // and faulty_, and data_ needs env_. The watchdog is declared last so that it is destroyed, and
  // joined, before the folder it writes into goes away.
  TempDir temp_;
  fs::path build_ = temp_ / "build";
  fs::path dist_ = temp_ / "dist";
  fs::path root_ = temp_ / "root";
  core::testing::FaultyEnv faulty_;
  core::testing::PacedClock clock_;
  // Only time is replaced by the paced clock; processes come from the real system, so the game is
  // a real child process with a real id. Files and credentials go through faulty_, which no case
  // here tells to fail.
  core::Env env_{.clock = clock_,
                 .files = faulty_.files(),
                 .credentials = faulty_.credentials(),
                 .processes = platform::process::system()};
  core::DataDir data_{env_, temp_ / "Orteg"};
  core::Agents agents_;
  std::unique_ptr<devnet::Site> dist_site_;
  std::unique_ptr<devnet::Site> accounts_site_;
  std::optional<devnet::Accounts> accounts_;
  std::string base_;
  std::vector<std::string> dist_urls_;
  proto::Manifest manifest_;
  proto::Platform platform_;
  proto::Server server_;
  std::optional<core::Session> session_;
  // Atomic because they are set in watchers of the account service's answers while the play is
  // running. fresh() puts both back to false, or the next case would be cancelled or closed from
  // the start.
  std::atomic<bool> cancel_{false};
  std::atomic<bool> end_game_{false};
  Events events_;
  std::jthread watchdog_;
};

// Null both when the play failed and when the game ended in another way, so one ASSERT_NE covers
// the two. The pointer leads into `outcome` and is valid only as long as that is.
const core::GameEnd::Refused* refused(const PlayOutcome& outcome) {
  return outcome ? std::get_if<core::GameEnd::Refused>(&outcome->end.ending) : nullptr;
}
const core::GameEnd::Crashed* crashed(const PlayOutcome& outcome) {
  return outcome ? std::get_if<core::GameEnd::Crashed>(&outcome->end.ending) : nullptr;
}
bool quit(const PlayOutcome& outcome) {
  return outcome && std::holds_alternative<core::GameEnd::Quit>(outcome->end.ending);
}
// Text for assertion messages only: a real failure gives its own words, while refusals without
// one, such as a cancel or maintenance, share a single phrase.
std::string failure_text(const PlayOutcome& outcome) {
  if (outcome) return "a game that ran";
  if (const core::Failure* failure = outcome.error().failure()) return failure->text();
  return "another refusal";
}

// --- the play table ---------------------------------------------------------------------------

TEST_F(PlayTest, AFullPlayBeatsWhileTheGameRunsAndReleasesTheTicket) {
  publish();
  at_beats({{3, [this](const devnet::Exchange&) { let_quit(); }}});

  const auto outcome = run();
  ASSERT_TRUE(outcome) << failure_text(outcome);
  EXPECT_TRUE(quit(outcome));
  EXPECT_EQ(outcome->strict_change, std::nullopt);
  EXPECT_THAT(events_shown(outcome),
              ElementsAre(kChecking, kLaunching, PlayEvent{PlayEvent::Started{}}, kEnded));

  // One ticket, its heartbeats while the game ran, then the release; no status was asked.
  const auto seen = paths();
  // One ticket, at least three beats and one release make five. More beats are allowed, since the
  // game may still be running for a moment after the third one has let it go.
  ASSERT_GE(seen.size(), 5u);
  EXPECT_EQ(seen.front(), kTicket);
  EXPECT_EQ(seen.back(), kRelease);
  EXPECT_GE(count(kBeat), 3u);
  // Adding 2 for the ticket and the release must give the whole log. With three beats that is 5 of
  // 5; a stray request of another kind would break the equation.
  EXPECT_EQ(count(kBeat) + 2, seen.size());
  for (const auto& exchange : accounts_->log()) {
    if (exchange.path == kBeat) {
      EXPECT_THAT(exchange.body, HasSubstr(R"("integrity":"ok")"));
    }
  }
  // Shows the effect of the release on the service's side, not merely that the request was sent.
  EXPECT_TRUE(accounts_->live_tickets(kUser).empty());

  // The game had its ticket line on its input and nothing of it on its command line.
  const std::string log = read_file(outcome->log);
  EXPECT_THAT(log, HasSubstr(R"("after":0,"bytes":64,"line_end":true)"));
  EXPECT_THAT(log, HasSubstr("\"-Xmx64M\""));
  EXPECT_THAT(log, HasSubstr(server_.discovery_url));
  EXPECT_THAT(log, HasSubstr((instance() / "libraries/game.jar").string()));
  // The lock file marks a running game, and a later play treats it as a sign of an earlier one, so
  // it must be gone once this game has ended.
  EXPECT_FALSE(fs::exists(instance() / launch::kLockFile));
  EXPECT_EQ(outcome->log.parent_path(), logs());
}

// Four ways for a ticket to end on the service's side, all of which have to reach the player as a
// refusal with the matching reason. Each row ends the ticket in its own way and returns what to
// expect. An empty optional message, as for the ban, means the exact text is not compared, only
// that there is one.
TEST_F(PlayTest, AKickByTheServiceClosesTheGameAndReleasesNothing) {
  struct Case {
    std::string name;
    bool ignores_close = false;
    // Ends the ticket the way the service would; gives the reason and the message expected.
    std::function<std::pair<std::string, std::optional<std::string>>(devnet::Accounts&,
                                                                     const std::string&)>
        end_ticket;
  };
  const std::vector<Case> cases = {
      {"revoked, the game closes when asked", false,
       [](devnet::Accounts& service, const std::string& id) {
         service.revoke_ticket(id, "maintenance", "Перезапуск сервера");
         return std::pair{std::string("maintenance"),
                          std::optional<std::string>("Перезапуск сервера")};
       }},
      {"revoked, the game ignores the request", true,
       [](devnet::Accounts& service, const std::string& id) {
         service.revoke_ticket(id, "client_mismatch", "");
         return std::pair{std::string("client_mismatch"), std::optional<std::string>("")};
       }},
      {"the session was closed", false,
       [](devnet::Accounts& service, const std::string&) {
         service.expire_sessions(kUser);
         return std::pair{std::string("session_closed"), std::optional<std::string>("")};
       }},
      {"the account was banned", false,
       [](devnet::Accounts& service, const std::string&) {
         service.ban(kUser, proto::Ban{.reason = "читы", .until = std::nullopt});
         return std::pair{std::string("account_banned"), std::optional<std::string>()};
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fresh();
    publish(c.ignores_close ? std::vector<std::string>{"-Dstandin.ignore_term=true"}
                            : std::vector<std::string>{});
    // The first beat after the game is ready (a game asked to close while it still starts
    // ends at once, whatever it would do later).
    std::pair<std::string, std::optional<std::string>> expected;
    bool ended = false;
    accounts_->on_answer(std::string(kBeat), [&](const devnet::Exchange& exchange) {
      // A beat that arrives too early is let through unchanged and the next one tries again; the
      // game waits for its quit file, so later beats do come. `ended` keeps a further beat from
      // ending the ticket twice and overwriting the expected values.
      if (ended || !game_ready()) return;
      ended = true;
      expected = c.end_ticket(*accounts_, ticket_id_of(exchange));
    });

    const auto outcome = run();
    ASSERT_TRUE(outcome) << failure_text(outcome);
    const auto* end = refused(outcome);
    ASSERT_NE(end, nullptr);
    EXPECT_EQ(end->reason, expected.first);
    if (expected.second) {
      EXPECT_EQ(end->text, core::account::kick_text(expected.first, *expected.second));
    }
    EXPECT_FALSE(end->text.empty());
    // The service has already ended the ticket, so there is nothing left to release. When the
    // front closes the game, the ticket is still live and the release must follow.
    EXPECT_THAT(paths(), Not(Contains(kRelease)));
    EXPECT_EQ(events().back(), kEnded);
    if (c.ignores_close) {
      // Asked first, and forced only once the grace had passed on the play's clock.
      EXPECT_THAT(read_file(outcome->log), HasSubstr("standin asked to close"));
      EXPECT_GE(clock_.paused(50ms), 10s);
    }
  }
}

// The flag is raised while the first heartbeat is being answered, so the game is certainly running
// by then. The ending has to be Closed, not Quit, though the player's side asked for it, and the
// ticket is given back as the last request.
TEST_F(PlayTest, TheFrontClosesTheGame) {
  publish();
  at_beats({{1, [this](const devnet::Exchange&) { end_game_ = true; }}});
  const auto outcome = run();
  ASSERT_TRUE(outcome) << failure_text(outcome);
  EXPECT_TRUE(std::holds_alternative<core::GameEnd::Closed>(outcome->end.ending));
  EXPECT_EQ(paths().back(), kRelease);
}

// A refusal as outdated is followed by a status request that tells whether waiting can help. At
// sequence 9 against 10 it can, so the pair repeats: one ticket request and then 12 rounds of
// status and ticket, 13 and 12 in total. At 10 against 10 the service already knows the catalog,
// and the play gives up after one of each.
TEST_F(PlayTest, AServiceBehindTheCatalogIsWaitedFor) {
  struct Case {
    std::string name;
    std::uint64_t service_sequence;
    int refusals;  // build_outdated answers before the service knows the build; -1: never
    std::size_t tickets;
    std::size_t statuses;
    bool plays;
  };
  const std::vector<Case> cases = {
      {"behind, never catches up", kSequence - 1, -1, 13, 12, false},
      {"as new as the launcher's", kSequence, -1, 1, 1, false},
      {"behind, then admits", kSequence - 1, 2, 3, 2, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fresh();
    publish();
    accounts_->set_catalog(c.service_sequence, std::string(64, 'a'), 4'000'000'000);
    if (c.refusals < 0) {
      // The service now holds another build for the server than the one published, so each ticket
      // request is refused, however often it is repeated.
      accounts_->set_server("s1", {2});
    } else {
      for (int i = 0; i < c.refusals; ++i) {
        // Each call stands for one refused answer. Two of them make the first two requests fail
        // and the third succeed, although the status still reports sequence 9: the ticket's answer
        // decides, not the status.
        accounts_->refuse(std::string(kTicket),
                          devnet::refusal(proto::ErrorCode::kBuildOutdated, "old build"));
      }
      at_beats({{1, [this](const devnet::Exchange&) { let_quit(); }}});
    }

    const auto outcome = run();
    EXPECT_EQ(count(kTicket), c.tickets);
    EXPECT_EQ(count(kStatus), c.statuses);
    // A lower bound on the waiting, five seconds a round on the play's clock. Giving up after 12
    // statuses needs at least 5 s * 11 = 55 s, the single status of the second row 0 s, and the
    // admitted play 5 s * 2 = 10 s.
    EXPECT_GE(clock_.paused(20ms), 5s * static_cast<int>(c.statuses - (c.plays ? 0 : 1)));
    if (c.plays) {
      EXPECT_TRUE(quit(outcome)) << failure_text(outcome);
    } else {
      ASSERT_FALSE(outcome);
      ASSERT_NE(outcome.error().failure(), nullptr);
      EXPECT_EQ(outcome.error().failure()->code, core::FailureCode::Tkt01);
      EXPECT_THAT(paths(), Not(Contains(kRelease)));
    }
  }
}

// The cancel arrives with the status answer, just before the wait that would lead to the second
// ticket request. The exact list of two paths shows that the wait is given up and not sat out.
// There is no release, as no ticket was ever given.
TEST_F(PlayTest, CancelWhileWaitingForTheServiceAsksNoMore) {
  publish();
  accounts_->set_catalog(kSequence - 1, std::string(64, 'a'), 4'000'000'000);
  accounts_->set_server("s1", {2});
  accounts_->on_answer(std::string(kStatus), [this](const devnet::Exchange&) { cancel_ = true; });
  const auto outcome = run();
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error(), PlayError{PlayError::Cancelled{}});
  EXPECT_EQ(paths(), (std::vector<std::string>{std::string(kTicket), std::string(kStatus)}));
}

// Maintenance can be learnt from two sources. From the catalog it stops the play before anything
// is installed, reported or asked; from the service it comes as the answer to the ticket request,
// so exactly one request is logged.
TEST_F(PlayTest, AServerUnderMaintenanceIsNotPlayed) {
  publish();
  server_.status.state = proto::ServerState::kMaintenance;
  server_.status.message = "Обновляем карту";
  auto outcome = run();
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error(), PlayError{PlayError::Maintenance{"Обновляем карту"}});
  EXPECT_FALSE(fs::exists(root_ / "instances"));
  EXPECT_TRUE(events().empty());
  EXPECT_TRUE(paths().empty());

  // The catalog said online, but the service knows better.
  server_.status.state = proto::ServerState::kOnline;
  accounts_->set_maintenance("s1", true);
  outcome = run();
  ASSERT_FALSE(outcome);
  // The catalog's message is still set in server_ at this point, yet the expected text is empty:
  // the refusal carries what the service said and does not borrow the catalog's words.
  EXPECT_EQ(outcome.error(), PlayError{PlayError::Maintenance{""}});
  EXPECT_EQ(paths(), (std::vector<std::string>{std::string(kTicket)}));
}

TEST_F(PlayTest, AStrictChangeWhileTheTicketIsAskedForInstallsAgainWithTheSameTicket) {
  publish();
  auto changed = std::make_shared<std::atomic<bool>>(false);
  accounts_->on_answer(std::string(kTicket), [this, changed](const devnet::Exchange&) {
    // Only the first ticket answer plants the file. It lands in a strict folder after the first
    // verification has passed, so it is the check between ticket and start that has to find it.
    if (!changed->exchange(true)) put(instance() / "libraries/extra.jar", "not of the build");
  });
  at_beats({{1, [this](const devnet::Exchange&) { let_quit(); }}});

  const auto outcome = run();
  ASSERT_TRUE(outcome) << failure_text(outcome);
  EXPECT_TRUE(quit(outcome));
  EXPECT_EQ(count(kTicket), 1u);
  // The second Checking is the repeated install and verification; Launching is not reported again,
  // since the ticket in hand is kept. The stray jar has to be gone before the game starts.
  EXPECT_THAT(events_shown(outcome), ElementsAre(kChecking, kLaunching, kChecking,
                                                 PlayEvent{PlayEvent::Started{}}, kEnded));
  EXPECT_FALSE(fs::exists(instance() / "libraries/extra.jar"));
  EXPECT_EQ(outcome->strict_change, std::nullopt);
}

TEST_F(PlayTest, AStrictChangeWhileTheGameRunsIsReportedOnce) {
  publish();
  // The game is not let go here. The change itself must end it: the play notices the file, tells
  // the service with a heartbeat, and the service ends the ticket.
  at_beats({{1, [this](const devnet::Exchange&) {
               put(instance() / "libraries/late.jar", "put in while the game ran");
             }}});
  const auto outcome = run();
  ASSERT_TRUE(outcome) << failure_text(outcome);
  // The change is reported relative to the root folder, not to the instance, so the path starts
  // with "instances/s1".
  const std::string path = "instances/s1/libraries/late.jar";
  EXPECT_EQ(outcome->strict_change, path);
  EXPECT_THAT(events_shown(outcome),
              ElementsAre(kChecking, kLaunching, PlayEvent{PlayEvent::Started{}},
                          PlayEvent{PlayEvent::StrictChanged{path}}, kEnded));
  // The service heard "changed" at once and ended the ticket for it.
  EXPECT_THAT(accounts_->log().back().body, HasSubstr(R"("integrity":"changed")"));
  const auto* end = refused(outcome);
  ASSERT_NE(end, nullptr);
  EXPECT_EQ(end->reason, "integrity");
}

// A crash is told by the exit code or by a report the game left, so a report turns even "exit
// code: 0" into a crash. In the third row a report exists too, but it is a day old and the ending
// has to be a plain quit.
TEST_F(PlayTest, HowTheGameEndedIsTold) {
  struct Case {
    std::string name;
    std::vector<std::string> steering;
    bool old_report = false;  // a report of an earlier game lies in the folder
    std::optional<std::string> crashed_with;
    std::optional<std::string> report;
  };
  const std::vector<Case> cases = {
      {"out of memory, with a report",
       {"-Dstandin.oom=true", "-Dstandin.crash_report=crash-1.txt", "-Dstandin.exit=1"},
       false,
       "exit code: 1",
       "crash-1.txt"},
      {"a clean exit that left a report",
       {"-Dstandin.crash_report=crash-2.txt"},
       false,
       "exit code: 0",
       "crash-2.txt"},
      {"a clean exit beside an old report", {}, true, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fresh();
    // These games end by themselves, and their exit code is part of what is tested, so they must
    // not wait for the quit file.
    publish(c.steering, /*until_let_go=*/false);
    if (c.old_report) {
      const fs::path old = instance() / "game/crash-reports/crash-0.txt";
      put(old, "---- Crash Report ----\nfrom yesterday\n");
      // The file was written just now and would look like a report of the coming game; setting its
      // time back by 24 hours makes it one of an earlier game.
      fs::last_write_time(old, fs::file_time_type::clock::now() - 24h);
    }
    const auto outcome = run();
    ASSERT_TRUE(outcome) << failure_text(outcome);
    EXPECT_EQ(paths().back(), kRelease);
    if (!c.crashed_with) {
      EXPECT_TRUE(quit(outcome));
      continue;
    }
    const auto* end = crashed(outcome);
    ASSERT_NE(end, nullptr);
    EXPECT_EQ(end->status, *c.crashed_with);
    ASSERT_TRUE(end->report.has_value());
    EXPECT_EQ(end->report->filename(), *c.report);
    EXPECT_EQ(end->report->parent_path(), instance() / "game/crash-reports");
    if (c.name.starts_with("out of memory")) {
      // Feeds the real log and report of this play to the analysis, so the row also covers the way
      // from the game's output to the cause shown, including how error and stack lines are marked.
      const auto analysis = gamelog::analyse_exit(env_, outcome->log, end->report, end->status);
      EXPECT_EQ(analysis.cause, CrashCause{CrashCause::Memory{}});
      EXPECT_THAT(analysis.lines,
                  Contains(CrashLine{
                      "Exception in thread \"main\" java.lang.OutOfMemoryError: Java heap space",
                      LineMark::Error}));
      EXPECT_THAT(analysis.lines,
                  Contains(CrashLine{"    at java.base/java.util.Arrays.copyOf(Arrays.java:3537)",
                                     LineMark::Stack}));
    }
  }
}

// A service whose heartbeat interval is a day: every beat after the first comes from the wall
// clock.
class PlayWallClockTest : public PlayTest {
 protected:
  PlayWallClockTest() : PlayTest(1'000'000) {}
};

// A small state machine driven by the pauses of the heartbeat thread. One beat seen: the wall
// clock jumps 48 hours ahead. Two beats: it goes back 96, to 48 hours before where it began. Three
// beats: the game is let go. Each jump has to bring the next beat, or the stage stops there and
// the final count is wrong.
TEST_F(PlayWallClockTest, AWallClockThatJumpsBringsABeatAtOnce) {
  publish();
  // Acts on the heartbeat thread's pause after each beat, when it has read both clocks.
  auto stage = std::make_shared<std::atomic<int>>(0);
  clock_.on_sleep([this, stage] {
    // The hook is also called for pauses of other threads, and a jump made there could fall
    // between this thread's readings of the two clocks. The name has 14 characters, so Linux keeps
    // it whole and the comparison is exact.
    if (thread_name() != "play-heartbeat") return;
    const std::size_t beats = count(kBeat);
    // The stage is checked along with the count because the thread may pause many times between
    // two beats; with the count alone each pause would shift the clock again.
    if (beats == 1 && *stage == 0) {
      clock_.shift_wall(48h);  // forward, by more than the interval
      *stage = 1;
    } else if (beats == 2 && *stage == 1) {
      clock_.shift_wall(-96h);  // set back
      *stage = 2;
    } else if (beats == 3 && *stage == 2) {
      let_quit();
      *stage = 3;
    }
  });
  const auto outcome = run();
  // The hook captures this fixture, so it is removed right after the play and before an assertion
  // can leave the test.
  clock_.on_sleep({});
  ASSERT_TRUE(outcome) << failure_text(outcome);
  EXPECT_TRUE(quit(outcome));
  EXPECT_EQ(count(kBeat), 3u);
  EXPECT_EQ(*stage, 3);
}

// A lost connection must not end the game, and it is told as a change of state: two failed beats
// give one Heartbeat{false}, and the first success after them one Heartbeat{true}.
TEST_F(PlayTest, TheGameKeepsRunningWhileTheNetworkIsLost) {
  publish();
  at_beats({{1,
             [this](const devnet::Exchange&) {
               // The next two beats find no service.
               accounts_site_->fault("/api/v1/launch/heartbeat", devnet::Fault::answer(503));
               accounts_site_->fault("/api/v1/launch/heartbeat", devnet::Fault::answer(503));
             }},
            {2, [this](const devnet::Exchange&) { let_quit(); }}});
  const auto outcome = run();
  ASSERT_TRUE(outcome) << failure_text(outcome);
  EXPECT_TRUE(quit(outcome));
  EXPECT_THAT(events_shown(outcome),
              ElementsAre(kChecking, kLaunching, PlayEvent{PlayEvent::Started{}}, beat(false),
                          beat(true), kEnded));
  // The failed beats were retried after the attempt delay, not after the interval.
  EXPECT_EQ(paths().back(), kRelease);
}

// Each Checking event plants the file anew, so each verification fails and the play starts over.
// It gives up after four rounds, which the four equal events prove. The ticket is asked for only
// after a verification has passed, hence the empty list of paths.
TEST_F(PlayTest, ABuildThatKeepsMovingIsAV01WithoutATicket) {
  publish();
  // Something puts a file into a strict folder after every install, before the verification.
  const auto outcome = run([this](const PlayEvent& event) {
    if (std::holds_alternative<PlayEvent::Checking>(event.value)) {
      put(instance() / "libraries/meddler.jar", "again");
    }
  });
  ASSERT_FALSE(outcome);
  ASSERT_NE(outcome.error().failure(), nullptr);
  EXPECT_EQ(outcome.error().failure()->code, core::FailureCode::Av01);
  EXPECT_THAT(outcome.error().failure()->detail,
              ::testing::StartsWith("files keep changing before the game starts: "));
  EXPECT_EQ(events(), std::vector<PlayEvent>(4, kChecking));
  EXPECT_TRUE(paths().empty());
}

// Uses a real hanging process and a lock file that describes it, because the play has to recognise
// a game that is still alive. It must stop before the first event, request or download, so neither
// events nor a staging folder may appear.
TEST_F(PlayTest, AGameOfAnEarlierRunIsFoundBeforeAnythingElse) {
  publish();
  const fs::path java = core::testing::place_standin_java(instance(), "runtime/bin/java");
  auto earlier = platform::process::system().spawn({.program = java,
                                                    .args = {"-Dstandin.hang=true", "game.Main"},
                                                    .dir = instance(),
                                                    .output = platform::process::Sink::pipe()});
  ASSERT_TRUE(earlier) << earlier.error().text;
  // Waits on the pipe until the earlier game reports itself, so that the play meets a fully
  // started process and not one still being launched.
  ASSERT_TRUE(core::testing::wait_standin_ready(earlier->output()))
      << "the earlier game ended before it was ready";
  const core::Lock lock{
      .pid = earlier->id(),
      .started = 1,
      .java = java.string(),
      .start_mark = platform::process::system().start_mark(earlier->id()).value_or(0)};
  write_file(instance() / launch::kLockFile, core::records::encode(lock));

  // The earlier game is killed and waited for before the first assertion: an ASSERT leaves the
  // test at once, and a game that hangs by design would be left running.
  const auto outcome = run();
  (void)earlier->kill(platform::process::Stop::Forced);
  (void)earlier->wait();
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error(), PlayError{PlayError::EarlierGame{lock}});
  EXPECT_TRUE(events().empty());
  EXPECT_TRUE(paths().empty());
  EXPECT_FALSE(fs::exists(root_ / "staging"));
}

// The document is fetched after the files are checked and before the ticket is asked for, so a
// failure here leaves no ticket to give back. The failure carries the full address and the status
// the server gave.
TEST_F(PlayTest, AServerWithoutADiscoveryDocumentIsNotAskedForATicket) {
  publish();
  server_.discovery_url = accounts_site_->url("/discovery/gone.json");
  const auto outcome = run();
  ASSERT_FALSE(outcome);
  const PlayError expected{
      core::Failure{core::FailureCode::Acc02, server_.discovery_url + ": server answered 404"}};
  EXPECT_EQ(outcome.error(), expected);
  EXPECT_THAT(events(), ElementsAre(kChecking));
  EXPECT_TRUE(paths().empty());
}

// --- a real Java runtime ----------------------------------------------------------------------

TEST_F(PlayTest, OnARealJavaRuntime) {
#ifndef ORTEG_REAL_JAVA_BUILD
  GTEST_SKIP() << "no JDK 17 (javac, jar, jlink) was found when the build was configured";
#else
  // A runtime made by jlink and the game's archive, published as a build ships them.
  build_ = ORTEG_REAL_JAVA_BUILD;
  devnet::publish::BuildRecipe recipe;
  recipe.platform = kPlatform;
  recipe.strict_dirs = {"libraries", "runtime"};
  recipe.java = "runtime/bin/java";
  recipe.main_class = "StandinGame";
  recipe.classpath = {"libraries/game.jar"};
  recipe.jvm_args = {"-Xmx${memory_mb}M"};
  // The last pair tells the game which reason to leave in its note. It is the source of the
  // "maintenance" expected below; the account service refuses nothing in this test.
  recipe.game_args = {"--gameDir",      "${game_dir}", "--name",
                      "${player_name}", "--reason",    "maintenance"};
  use_build(recipe);

  const auto outcome = run();
  ASSERT_TRUE(outcome) << failure_text(outcome);
  // The game read its ticket and left its note: a disconnect for maintenance.
  const auto* end = refused(outcome);
  ASSERT_NE(end, nullptr) << read_file(outcome->log);
  EXPECT_EQ(end->reason, "maintenance");
  EXPECT_EQ(end->text, core::account::kick_text("maintenance", ""));
  EXPECT_EQ(paths().front(), kTicket);
  // The reason came from the game's own note and not from the service, so the ticket was still
  // live and is released. This is the difference from a kick, after which no release follows.
  EXPECT_EQ(paths().back(), kRelease);

  const std::string log = read_file(outcome->log);
  EXPECT_THAT(log, HasSubstr("game version 17\n"));
  EXPECT_THAT(log, HasSubstr("game arg --gameDir\ngame arg " + (instance() / "game").string() +
                             "\ngame arg --name\ngame arg steve\n"));
  EXPECT_THAT(log,
              HasSubstr("game class-path " + (instance() / "libraries/game.jar").string() + "\n"));
  EXPECT_THAT(log, HasSubstr("game ticket bytes 64 line-end true sha256 "));
  // The heap limit reached the JVM.
  const auto at = log.find("game max-memory ");
  ASSERT_NE(at, std::string::npos);
  // 16 is the length of "game max-memory " with its final space, so the substring begins at the
  // number; stoull stops at the first character that is not a digit.
  const auto heap = std::stoull(log.substr(at + 16));
  // In bytes the limit is 64 * 1024 * 1024 = 67,108,864. A JVM may report somewhat less than -Xmx
  // as its maximum, so anything above half of it, 33,554,432, is accepted. A default heap, if
  // larger, would fail the upper bound.
  EXPECT_LE(heap, std::uint64_t{kMemoryMb} * 1024 * 1024);
  EXPECT_GT(heap, std::uint64_t{kMemoryMb} * 1024 * 1024 / 2);
#endif
}

// --- the discovery document -------------------------------------------------------------------

TEST(PlayDiscovery, NamesWhereToJoin) {
  struct Case {
    std::string document;
    std::expected<bool, std::string> named;
  };
  const std::vector<Case> cases = {
      {devnet::discovery_document("game://127.0.0.1:25565"), true},
      {R"( {"discovery":{"session":{"endpoints":{"join":{"uri":"x"}}}}} )", true},
      {R"({"discovery":{"session":{"endpoints":{"join":{"uri":""}}}}})", false},
      {R"({"discovery":{"session":{"endpoints":{"join":{"uri":5}}}}})", false},
      {R"({"discovery":{"session":{"endpoints":{"join":{}}}}})", false},
      {R"({"discovery":{"session":[{"endpoints":{}}]}})", false},
      {R"({"discovery":"session"})", false},
      {R"(["discovery"])", false},
  };
  for (const auto& c : cases) EXPECT_EQ(names_join(c.document), c.named) << c.document;
  // A document cut short and one with text after its end are both errors: the input has to be one
  // JSON value and nothing more.
  EXPECT_FALSE(names_join(R"({"discovery":)").has_value());
  EXPECT_FALSE(names_join(R"({"discovery":{}} x)").has_value());
}

// Three different causes share one code: no such page, JSON without a place to join, and text that
// does not parse. The detail begins with the address in each, so the player's report tells which
// document was meant.
TEST(PlayDiscovery, AnAddressThatGivesNoDocumentIsACC02) {
  auto site = devnet::Site::start({});
  ASSERT_TRUE(site) << site.error();
  (*site)->put("/numbers.json", R"({"discovery":{"session":{"endpoints":{"join":{"uri":7}}}}})");
  (*site)->put("/broken.json", "{");
  const core::Agents agents;
  EXPECT_EQ(check_discovery(agents, (*site)->url("/missing.json")).error(),
            (core::Failure{core::FailureCode::Acc02,
                           (*site)->url("/missing.json") + ": server answered 404"}));
  EXPECT_EQ(check_discovery(agents, (*site)->url("/numbers.json")).error(),
            (core::Failure{core::FailureCode::Acc02,
                           (*site)->url("/numbers.json") + ": not a discovery document"}));
  const auto broken = check_discovery(agents, (*site)->url("/broken.json"));
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().code, core::FailureCode::Acc02);
  // Only the beginning is compared, because what follows the address is the description of the
  // parse error, whose wording is not fixed here.
  EXPECT_THAT(broken.error().detail, ::testing::StartsWith((*site)->url("/broken.json") + ": "));
}

#endif

}  // namespace
}  // namespace game::play
