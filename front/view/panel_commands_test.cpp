// The commands that the settings sheet and the crash screen gate, on a headless front with the
// stand-in network: the distribution serves a build whose game is the stand-in Java, which runs
// out of memory and ends with exit code 1; the account service gives the game its ticket.
//
// `verify` and `root_chosen` must take exactly what the panel offers; the crash screen's buttons
// must raise the memory and play again, check the files, or only close the screen. Every work
// here ends by itself; a case waits for the work thread to let the front go.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/account/session.h"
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
#include "front/front.h"
#include "front/view/main_view.h"
#include "front/view/panels.h"
#include "front/testing/front_world.h"
#include "proto/manifest.h"

namespace front {
namespace {

#ifdef _WIN32
// On Windows this skipped case is all that the preprocessor keeps, so the run reports a skip with
// its reason instead of no cases at all.
TEST(PanelCommandsStandIn, RunsOnLinuxOnly) {
  GTEST_SKIP() << "these tests publish a build, steer the account service and run the "
                  "stand-in Java from inside this process; the stand-in network is built on "
                  "the Linux side only";
}
#else

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::Contains;
using testing::FrontWorld;
using ::testing::HasSubstr;
using ::testing::Not;

// The name serves both as the login at the account service and as the nick in the front's state;
// changing it in one place only would sign in one player and show another.
constexpr std::string_view kUser = "steve";
constexpr std::string_view kPassword = "correct horse";
// Given to the account service's catalog and to the build data alike, so the front's build and the
// served catalog agree on the sequence.
constexpr std::uint64_t kSequence = 10;
// This prefix and kOutput are matched against the text of the front's log. If that wording
// changes, game_outputs finds no games and the case that plays fails on its size checks.
constexpr std::string_view kStartedLine = "the game started: process ";
constexpr std::string_view kOutput = ", its output ";

// True once `done` holds, polled for up to a minute of real time.
template <typename F>
bool eventually(F done) {
  // 6000 tries with 10 ms between them make the 60 s. The sleep is real and does not move the
  // world's clock.
  for (int i = 0; i < 6000; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(10ms);
  }
  // One more look after the last sleep, so a condition that came true during it still counts.
  return done();
}

void put(const fs::path& path, std::string_view bytes) {
  fs::create_directories(path.parent_path());
  core::testing::write_file(path, bytes);
}

// Every case starts from a state where playing is on offer: a nick, a loaded list, a build checked
// as ready and no work. Cases then change one thing and watch the log, the state and the emitted
// views. The build and the list are placed in the front directly, so no case has to load a catalog
// first.
class PanelCommandsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto dist = devnet::Site::start({});
    ASSERT_TRUE(dist) << dist.error();
    dist_site_ = std::move(*dist);
    // The folder is still empty at this point; publish_folder fills it further down, before a
    // front exists that could ask for a file.
    dist_site_->serve_folder(dist_);
    auto accounts = devnet::Site::start({});
    ASSERT_TRUE(accounts) << accounts.error();
    accounts_site_ = std::move(*accounts);
    // The service tells the time of the front's own clock, so its tokens are fresh to it.
    accounts_.emplace(*accounts_site_,
                      devnet::AccountsOptions{.clock = [this] { return wall_seconds(); }});
    accounts_->add_account(std::string(kUser), std::string(kPassword));
    // The catalog expires one day (86,400 s) ahead on the front's clock, as does the listing
    // below.
    accounts_->set_catalog(kSequence, std::string(64, 'a'), wall_seconds() + 86'400);
    accounts_->set_server("s1", {1});

    const fs::path build_dir = world.temp / "build";
    // The path must equal recipe.java, since that is the program the build names to run.
    core::testing::place_standin_java(build_dir, "runtime/bin/java");
    put(build_dir / "libraries/game.jar", "the game's classes");
    devnet::publish::BuildRecipe recipe;
    recipe.platform = std::string(platform::kPlatformName);
    recipe.min_mb = 1024;
    recipe.recommended_mb = 2048;
    // The upper bound matters to the crash cases: 4096 leaves room to raise the memory, 8192 does
    // not.
    recipe.max_mb = 8192;
    recipe.strict_dirs = {"libraries", "runtime"};
    recipe.java = "runtime/bin/java";
    recipe.main_class = "game.Main";
    recipe.classpath = {"libraries/game.jar"};
    recipe.jvm_args = {"-Xmx${memory_mb}M", "-Dstandin.oom=true", "-Dstandin.exit=1"};
    recipe.game_args = {"--gameDir", "${game_dir}", "--discovery", "${discovery_url}"};
    auto published = devnet::publish::publish_folder(build_dir, recipe, dist_);
    ASSERT_TRUE(published) << published.error();
    // The id and version checked here are the ones put into data.server.build below.
    auto manifest =
        proto::manifest::verify_manifest(published->manifest_json, published->manifest, "demo", 1);
    ASSERT_TRUE(manifest) << manifest.error().text();

    BuildData data;
    data.server.id = "s1";
    data.server.title = "Мир";
    data.server.build.id = "demo";
    data.server.build.version = 1;
    data.server.address = {.host = "127.0.0.1", .port = 25565};
    data.server.status.state = proto::ServerState::kOnline;
    data.server.discovery_url = devnet::serve_discovery(*accounts_site_, "/discovery/s1.json",
                                                        devnet::join_uri("127.0.0.1", 25565));
    data.manifest = std::move(*manifest);
    data.dist_urls = {dist_site_->url()};
    data.accounts_url = accounts_site_->url();
    data.sequence = kSequence;
    // The listing and the build info are copied out of data before it is moved into build_; below
    // that move data must not be read.
    listing_.server = data.server;
    listing_.titles = {data.server.title};
    listing_.expires_at = wall_seconds() + 86'400;
    build_info_ = BuildInfo{.total_bytes = 1, .memory = data.manifest.memory};
    build_ = std::make_shared<const BuildData>(std::move(data));

    front_ = world.make({.game_root = world.temp / "game"});
    FrontWorld::slots(*front_).build.set(build_);
    {
      // The guard lives in its own block, so the state is unlocked before anything else uses the
      // front.
      auto s = FrontWorld::state(*front_).lock();
      s->nick = std::string(kUser);
      s->listing = CatalogState::loaded(listing_);
      s->check = BuildCheck{BuildCheck::Ready{.checked_at = wall_seconds()}};
      s->build_info = build_info_;
    }
    // Time on the world's clock moves 300 ms with each view the front emits. The hook captures the
    // fixture, so it may run only while the fixture lives, which the wait in TearDown sees to.
    world.shell->on_emit([this](const View&) { world.env.clock().advance(300ms); });
  }

  void TearDown() override {
    // A failed ASSERT in SetUp returns early and leaves front_ null, yet TearDown still runs.
    // Otherwise the wait keeps a work thread from using the sites and the world while they are
    // destroyed.
    if (front_) {
      EXPECT_TRUE(ended());
    }
  }

  // Whole seconds, rounded down, from the world's clock and not the system's, so expiry times stay
  // in step with what the front sees.
  std::uint64_t wall_seconds() {
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                          world.env.clock().wall().time_since_epoch())
                                          .count());
  }

  // Signs the player in at the account service and gives the front the session.
  void sign_in() {
    // Only the case that really plays a game needs this; the others get by with the nick set in
    // SetUp. A failed ASSERT returns from this helper alone, so the caller has to wrap it in
    // ASSERT_NO_FATAL_FAILURE.
    const std::string base = accounts_site_->url();
    const core::AccountClient client{
        .agents = front::testing::FrontWorld::agents(*front_), .base = base, .data = world.data};
    auto session = core::account::login(client, kUser, kPassword);
    ASSERT_TRUE(session) << std::string(session.error().text());
    testing::FrontWorld::session(*front_).set(std::move(*session));
  }

  // The work thread has let the front go and the work is over.
  bool ended() {
    // The count of 1 is the fixture's own front_. A case that kept another copy of the pointer
    // would make this wait the full minute and fail.
    return eventually(
        [this] { return front_.use_count() == 1 && !FrontWorld::work_runs(*front_); });
  }

  std::vector<std::string> log() const { return FrontWorld::log_texts(*front_); }
  // Compares whole lines, and the log grows through a case, so a second run of the same work is
  // expected as 2 and not as 1.
  std::size_t count(std::string_view line) const {
    const auto lines = log();
    return static_cast<std::size_t>(std::count(lines.begin(), lines.end(), line));
  }

  // The output files of every game started, in order.
  std::vector<fs::path> game_outputs() const {
    // The path is all that follows the marker: "the game started: process 12, its output
    // /tmp/a.txt" yields "/tmp/a.txt". A start line without the marker is skipped.
    std::vector<fs::path> out;
    for (const std::string& line : log()) {
      if (!line.starts_with(kStartedLine)) continue;
      const auto at = line.find(kOutput);
      if (at != std::string::npos) out.emplace_back(line.substr(at + kOutput.size()));
    }
    return out;
  }

  // Puts a crash into the state without running a game, replacing one already there. The default
  // of 4096 MB lies below the build's maximum of 8192.
  void set_crash(game::CrashCause cause, std::uint32_t memory_mb = 4096) {
    FrontWorld::state(*front_).lock()->crash = CrashState{.lines = {},
                                                          .game_log = world.temp / "latest.log",
                                                          .cause = std::move(cause),
                                                          .log_save = SaveStatus{},
                                                          .played_secs = 30,
                                                          .memory_mb = memory_mb};
  }

  // Members are built in this order and destroyed in reverse. dist_ is derived from world.temp,
  // and accounts_ uses both accounts_site_ and the world's clock, so world must stay first and
  // accounts_ after its site.
  FrontWorld world;
  fs::path dist_ = world.temp / "dist";
  std::unique_ptr<devnet::Site> dist_site_;
  std::unique_ptr<devnet::Site> accounts_site_;
  std::optional<devnet::Accounts> accounts_;
  // Kept so that a case can put the loaded list back after replacing it.
  Listing listing_;
  BuildInfo build_info_;
  std::shared_ptr<const BuildData> build_;
  std::shared_ptr<Front> front_;
};

const core::Lock kEarlierGame{.pid = 7, .started = 0, .java = "java"};

// --- the settings sheet's commands ------------------------------------------------------------

TEST_F(PanelCommandsTest, VerifyStartsOnlyWhatThePanelOffers) {
  struct Case {
    std::string name;
    std::function<void(FrontState&)> setup;
  };
  // Each setup spoils one thing in the otherwise playable state, so a refusal can be put down to
  // that thing alone.
  const std::vector<Case> refused = {
      {"the game runs", [](FrontState& s) { s.phase = WorkPhase{WorkPhase::InGame{}}; }},
      {"an earlier game runs", [](FrontState& s) { s.earlier_game = kEarlierGame; }},
      {"the build is not checked", [](FrontState& s) { s.check = BuildCheck{}; }},
      {"nothing installed",
       [](FrontState& s) { s.check = BuildCheck{BuildCheck::Needs{.files = 4, .fresh = true}}; }},
      {"the server list loads", [](FrontState& s) { s.listing = CatalogState{}; }},
      {"signed out", [](FrontState& s) { s.nick.reset(); }},
  };
  for (const Case& c : refused) {
    // The guard from lock() is a temporary that ends with the statement, so the copy is taken
    // under the lock and the state is free again when verify is called.
    const FrontState before = *FrontWorld::state(*front_).lock();
    c.setup(*FrontWorld::state(*front_).lock());
    const auto panel = panels::settings_panel(*FrontWorld::state(*front_).lock(),
                                              front::testing::FrontWorld::now_unix(*front_));
    // No panel at all and a panel with the files button disabled both count as not offered.
    EXPECT_FALSE(panel && panel->files.enabled) << c.name;
    front_->verify();
    EXPECT_FALSE(FrontWorld::work_runs(*front_)) << c.name;
    EXPECT_EQ(count("work: Verify"), 0U) << c.name;
    *FrontWorld::state(*front_).lock() = before;
  }

  // Files missing but something installed: the check is offered and runs.
  FrontWorld::state(*front_).lock()->check = BuildCheck{BuildCheck::Needs{.files = 3, .bytes = 10}};
  // The fresh flag is left out here, which is what sets this state apart from the refused "nothing
  // installed" one.
  front_->verify();
  // The line is in the log by the time verify returns, so no wait is needed before counting it.
  EXPECT_EQ(count("work: Verify"), 1U);
  // The first check must be over before the state is read and before the second verify, which
  // would otherwise meet running work.
  ASSERT_TRUE(ended());
  const FrontState after = *FrontWorld::state(*front_).lock();
  EXPECT_FALSE(after.failure);
  EXPECT_TRUE(std::holds_alternative<BuildCheck::Ready>(after.check.value));

  // A build already found ready can be checked again. TearDown waits for this run.
  front_->verify();
  EXPECT_EQ(count("work: Verify"), 2U);
}

TEST_F(PanelCommandsTest, RootChosenIsDroppedWhenNoChangeIsOffered) {
  const fs::path picked = world.temp / "elsewhere";
  struct Case {
    std::string name;
    std::function<void(FrontState&)> setup;
  };
  const std::vector<Case> refused = {
      {"the game runs", [](FrontState& s) { s.phase = WorkPhase{WorkPhase::InGame{}}; }},
      {"a download runs",
       [](FrontState& s) {
         s.phase = WorkPhase{WorkPhase::Working{
             .progress = {game::InstallProgress::Fetching{.done = 1, .total = 2}}}};
       }},
      {"an earlier game runs", [](FrontState& s) { s.earlier_game = kEarlierGame; }},
      {"the old folder is removed",
       [](FrontState& s) {
         s.old_root = "/nowhere/old";
         s.old_root_removing = true;
       }},
      {"signed out", [](FrontState& s) { s.nick.reset(); }},
  };
  // While the test holds the folder lock a started change waits for it, holding the front: a
  // front held by nobody else proves that no change was started.
  for (const Case& c : refused) {
    const FrontState before = *FrontWorld::state(*front_).lock();
    c.setup(*FrontWorld::state(*front_).lock());
    {
      // The lock is taken anew for each case and dropped before the state is restored.
      const std::lock_guard folder(FrontWorld::folder_lock(*front_));
      front_->root_chosen(picked);
      EXPECT_EQ(front_.use_count(), 1) << c.name;
    }
    *FrontWorld::state(*front_).lock() = before;
  }
  EXPECT_EQ(FrontWorld::slots(*front_).game_root.get(), world.temp / "game");

  // Offered: the change is started and, once the lock is free, applied.
  {
    // Without the lock the change could finish before the next check, and the count might already
    // be back at 1.
    const std::lock_guard folder(FrontWorld::folder_lock(*front_));
    front_->root_chosen(picked);
    EXPECT_GT(front_.use_count(), 1);
  }
  // The wait has to come after the block above: with the folder lock still held the change could
  // not finish.
  ASSERT_TRUE(ended());
  const FrontState after = *FrontWorld::state(*front_).lock();
  EXPECT_FALSE(after.root_refused) << after.root_refused.value_or("");
  EXPECT_NE(FrontWorld::slots(*front_).game_root.get(), world.temp / "game");
}

// --- the crash screen's buttons ---------------------------------------------------------------

TEST_F(PanelCommandsTest, FirstRaisesTheMemoryAndPlaysAgain) {
  // The launcher's waits on its clock pass in a moment, but each lets a little real time pass,
  // as the paced clock of the play tests does, so the real Java probe and game get to answer
  // (the probe's 30 s limit becomes 6 s of real time).
  world.env.clock().on_sleep([] { std::this_thread::sleep_for(10ms); });
  ASSERT_NO_FATAL_FAILURE(sign_in());
  // Within the build's range of 1024 to 8192, and low enough that a raise is still possible.
  front_->set_memory(4096);
  // Starts the work directly, without going through the play button.
  FrontWorld::start_work(*front_, WorkKind::kPlay);
  ASSERT_TRUE(ended());
  {
    const FrontState state = *FrontWorld::state(*front_).lock();
    ASSERT_TRUE(state.crash) << (state.failure ? state.failure->detail : "no failure either");
    EXPECT_EQ(state.crash->cause, game::CrashCause{game::CrashCause::Memory{}});
    EXPECT_EQ(state.crash->memory_mb, 4096U);
    const auto panel = panels::crash_panel(state);
    ASSERT_TRUE(panel);
    // The label gives the raised value in gigabytes: 6144 / 1024 = 6.
    EXPECT_EQ(panel->first, "6 ГБ и играть");
  }
  ASSERT_EQ(game_outputs().size(), 1U);

  // The action is logged, the setting saved and the work started before this returns, so the three
  // checks below need no wait. Only the game's end does.
  front_->crash_act(CrashAct::kFirst);
  EXPECT_THAT(log(), Contains("after the crash: Raise(6144)"));
  // Read back from the data folder, so the raise is proved to be saved and not just held in the
  // state.
  EXPECT_EQ(world.data.load_settings().memory_mb, std::optional<std::uint32_t>(6144));
  EXPECT_EQ(count("work: Play"), 2U);
  ASSERT_TRUE(ended());

  // The second game was given the raised memory, and ran out of it again.
  const auto outputs = game_outputs();
  // Has to be an ASSERT, as outputs[0] and outputs[1] are indexed below.
  ASSERT_EQ(outputs.size(), 2U);
  const auto argv = core::testing::standin_echo(core::testing::read_file(outputs[1]), "argv");
  EXPECT_THAT(argv.dump(), HasSubstr("\"-Xmx6144M\""));
  const auto first_argv = core::testing::standin_echo(core::testing::read_file(outputs[0]), "argv");
  EXPECT_THAT(first_argv.dump(), HasSubstr("\"-Xmx4096M\""));
  const FrontState state = *FrontWorld::state(*front_).lock();
  ASSERT_TRUE(state.crash);
  EXPECT_EQ(state.crash->memory_mb, 6144U);
}

TEST_F(PanelCommandsTest, PlayStartsNothingWhenTheButtonOffersSomethingElse) {
  // With files missing the main button no longer offers to play, though the crash screen's second
  // button still stands for Play.
  FrontWorld::state(*front_).lock()->check = BuildCheck{BuildCheck::Needs{.files = 3, .bytes = 10}};
  set_crash(game::CrashCause{game::CrashCause::Memory{}});
  front_->crash_act(CrashAct::kSecond);
  EXPECT_THAT(log(), Contains("after the crash: Play"));
  // The choice is logged and the screen closes, but no work begins: the crash screen cannot start
  // a game that the main button would not.
  EXPECT_EQ(count("work: Play"), 0U);
  EXPECT_FALSE(FrontWorld::work_runs(*front_));
  EXPECT_FALSE(FrontWorld::state(*front_).lock()->crash);
}

TEST_F(PanelCommandsTest, FirstOnAnUnknownCrashChecksTheFilesOnlyWithTheList) {
  struct Case {
    std::string name;
    bool listed;
  };
  // The order matters, since the log is cumulative: the count of Verify works is 0 after the first
  // case and 1 after the second.
  const Case cases[] = {{"no server list", false}, {"server list loaded", true}};
  for (const Case& c : cases) {
    if (!c.listed)
      FrontWorld::state(*front_).lock()->listing = CatalogState{CatalogState::Failed{}};
    set_crash(game::CrashCause{game::CrashCause::Unknown{"SIGSEGV"}});
    // Counted before the press, because closing the screen must show a new view even when no check
    // can start.
    const auto views = world.shell->views().size();
    front_->crash_act(CrashAct::kFirst);
    EXPECT_EQ(count("work: Verify"), c.listed ? 1U : 0U) << c.name;
    EXPECT_GT(world.shell->views().size(), views) << c.name;
    ASSERT_TRUE(ended());
    EXPECT_FALSE(FrontWorld::state(*front_).lock()->crash) << c.name;
    FrontWorld::state(*front_).lock()->listing = CatalogState::loaded(listing_);
  }
  // Both presses chose Verify; only the one with a loaded list turned into work.
  EXPECT_EQ(count("after the crash: Verify"), 2U);
}

TEST_F(PanelCommandsTest, LeaveOnlyClosesTheScreen) {
  set_crash(game::CrashCause{game::CrashCause::Memory{}});
  const auto views = world.shell->views().size();
  front_->crash_act(CrashAct::kLeave);
  EXPECT_THAT(log(), Contains("after the crash: Leave"));
  EXPECT_THAT(log(), Not(Contains(HasSubstr("work: "))));
  EXPECT_FALSE(FrontWorld::state(*front_).lock()->crash);
  // The raise that the first button would have saved must not happen, so the setting stays unset.
  EXPECT_EQ(world.data.load_settings().memory_mb, std::nullopt);
  const auto after = world.shell->views();
  // Exactly one new view: the main screen without the crash.
  ASSERT_EQ(after.size(), views + 1);
  EXPECT_EQ(after.back().screen, Screen::kMain);
  EXPECT_FALSE(after.back().crash);
}

TEST_F(PanelCommandsTest, NoScreenNoAction) {
  struct Case {
    std::string name;
    std::function<void(FrontState&)> setup;
    CrashAct act;
  };
  // The last case sits at the recipe's max_mb of 8192, where kSecond does nothing; at 4096 the
  // same button is accepted and means Play.
  const std::vector<Case> cases = {
      {"no crash", [](FrontState& s) { s.crash.reset(); }, CrashAct::kFirst},
      {"signed out", [](FrontState& s) { s.nick.reset(); }, CrashAct::kLeave},
      {"the game runs", [](FrontState& s) { s.phase = WorkPhase{WorkPhase::InGame{}}; },
       CrashAct::kFirst},
      {"an earlier game runs", [](FrontState& s) { s.earlier_game = kEarlierGame; },
       CrashAct::kSecond},
      {"second at the memory limit", [](FrontState& s) { s.crash->memory_mb = 8192; },
       CrashAct::kSecond},
  };
  for (const Case& c : cases) {
    // Set afresh in each round, since a setup may remove the crash or change its memory.
    set_crash(game::CrashCause{game::CrashCause::Memory{}});
    c.setup(*FrontWorld::state(*front_).lock());
    // Taken after the setup, so the comparisons below show only what crash_act itself changed.
    const FrontState before = *FrontWorld::state(*front_).lock();
    const auto lines = log();
    const auto views = world.shell->views().size();
    front_->crash_act(c.act);
    // A refused press leaves no trace at all, not even the "after the crash" line that accepted
    // ones write.
    EXPECT_EQ(log(), lines) << c.name;
    EXPECT_EQ(world.shell->views().size(), views) << c.name;
    EXPECT_EQ(FrontWorld::state(*front_).lock()->crash, before.crash) << c.name;
    EXPECT_FALSE(FrontWorld::work_runs(*front_)) << c.name;
    *FrontWorld::state(*front_).lock() = before;
    {
      // The copy in before already holds the setup's change, so restoring it is not enough; the
      // nick, the phase and the earlier game are reset by hand, and set_crash renews the crash
      // next round.
      auto s = FrontWorld::state(*front_).lock();
      s->nick = std::string(kUser);
      s->phase = WorkPhase{};
      s->earlier_game.reset();
    }
  }
}

#endif  // _WIN32
}  // namespace
}  // namespace front
