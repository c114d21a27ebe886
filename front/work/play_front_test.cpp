// The front end to end over the stand-in network: a headless front with the recording shell reads
// the signed catalog in a background pass, checks the build, signs in, installs and plays the
// stand-in game, and shows how the game ended (quit, crash, kick, maintenance); a sign-out asked
// during a game or a download waits for the player's answer and for the work to return.
//
// Every moment a case acts at is a latch: the game's "ready" line in its log, a heartbeat the
// account service answers, a download object the distribution holds back.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "core/account/session.h"
#include "front/front.h"
#ifndef _WIN32
#include "front/testing/play_world.h"
#endif
#include "front/work/play_work.h"
#include "game/build/install.h"
#include "game/java/launch.h"

namespace front {
namespace {

#ifdef _WIN32
TEST(PlayFrontStandIn, RunsOnLinuxOnly) {
  GTEST_SKIP() << "these tests publish a build, steer the account service and run the "
                  "stand-in Java from inside this process; the stand-in network is built on "
                  "the Linux side only";
}
#else

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::Contains;
using testing::eventually;
using testing::FrontWorld;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::PlayWorld;
using ::testing::StartsWith;

constexpr std::string_view kBeat = "/launch/heartbeat";

bool in_game(Front& front) {
  return std::holds_alternative<WorkPhase::InGame>(FrontWorld::state(front).lock()->phase.value);
}

// A world with the build published, a front that has read the catalog and a signed-in player.
class PlayFront : public ::testing::Test {
 protected:
  void open(std::vector<std::string> steering = {}, bool until_let_go = true,
            std::size_t extra_files = 0, std::size_t file_bytes = 0) {
    ASSERT_TRUE(net_->ready()) << net_->error();
    const auto error = net_->publish(std::move(steering), until_let_go, extra_files, file_bytes);
    ASSERT_FALSE(error) << *error;
    front_ = net_->make_front();
    net_->pass(*front_);
    ASSERT_TRUE(FrontWorld::slots(*front_).build.get()) << ::testing::PrintToString(log());
    ASSERT_TRUE(net_->sign_in(front_));
    ASSERT_TRUE(settled());
    net_->accounts().clear_log();
  }

  void TearDown() override {
    if (front_) {
      net_->let_quit();
      net_->dist().release_stalls();
      EXPECT_TRUE(settled());
    }
  }

  bool settled() { return testing::settled(front_); }
  // Opens a world whose download the stand-in distribution holds, starts the install and waits
  // until it shows as loading.
  bool start_held_download() {
    open({}, true, 6, 64 * 1024);
    net_->stall_one();
    FrontWorld::start_work(*front_, WorkKind::kInstall);
    return eventually([this] {
      const auto views = shell().views();
      return std::ranges::any_of(views, [](const View& v) { return v.button.kind == Kind::kLoad; });
    });
  }

  // Plays until the stand-in game has started and done its work.
  void play_until_ready() {
    FrontWorld::start_work(*front_, WorkKind::kPlay);
    ASSERT_TRUE(eventually([this] { return net_->game_ready() && in_game(*front_); }))
        << ::testing::PrintToString(log());
  }

  std::vector<std::string> log() const { return FrontWorld::log_texts(*front_); }
  // What the account service was asked, without the status the computer checks ask for: they
  // run again whenever a work ends, at a moment of their own.
  std::vector<std::string> service_paths() const {
    std::vector<std::string> paths = net_->paths();
    std::erase(paths, "/status");
    return paths;
  }
  FrontState state() { return *FrontWorld::state(*front_).lock(); }
  testing::RecordingShell& shell() { return *net_->world.shell; }

  std::unique_ptr<PlayWorld> net_ = std::make_unique<PlayWorld>();
  std::shared_ptr<Front> front_;
};

TEST_F(PlayFront, TheFirstPassReadsTheCatalogAndChecksTheBuild) {
  open();
  const FrontState s = state();
  const Listing* listing = s.listing.listing();
  ASSERT_NE(listing, nullptr);
  EXPECT_EQ(listing->server.id, testing::kWorld);
  EXPECT_FALSE(listing->offline);
  EXPECT_TRUE(s.poster);
  EXPECT_TRUE(s.build_info);
  EXPECT_FALSE(s.failure);
  EXPECT_FALSE(std::holds_alternative<BuildCheck::Ready>(s.check.value));
  EXPECT_NE(s.check, BuildCheck{});  // the check ran
  EXPECT_EQ(FrontWorld::accounts_url(*front_),
            std::optional(FrontWorld::slots(*front_).build.get()->accounts_url));
  const View last = shell().views().back();
  EXPECT_EQ(last.button.kind, Kind::kInstall);
}

TEST_F(PlayFront, APlayInstallsStartsTheGameHidesTheWindowAndShowsItAgainAtTheEnd) {
  open();
  play_until_ready();
  EXPECT_THAT(shell().windows(), Contains(Shell::kMinimize));
  EXPECT_FALSE(FrontWorld::window_shown(*front_));
  EXPECT_NE(FrontWorld::game_started_at(*front_), 0U);
  EXPECT_THAT(log(), Contains(StartsWith("the game started: process ")));

  // While the game holds the folder a pass neither checks nor refreshes; the owed check runs
  // once the work is over.
  FrontWorld::work(*front_).check_build();
  EXPECT_TRUE(FrontWorld::quick_check_owed(*front_));
  net_->pass(*front_);
  EXPECT_TRUE(FrontWorld::quick_check_owed(*front_));

  net_->let_quit();
  ASSERT_TRUE(settled());
  const FrontState s = state();
  EXPECT_TRUE(s.phase.idle());
  EXPECT_FALSE(s.failure);
  EXPECT_FALSE(s.crash);
  EXPECT_EQ(s.installed, std::optional<std::uint64_t>(1));
  EXPECT_TRUE(std::holds_alternative<BuildCheck::Ready>(s.check.value));
  EXPECT_FALSE(FrontWorld::last_work(*front_));
  const auto windows = shell().windows();
  ASSERT_THAT(windows, Contains(Shell::kReveal));
  EXPECT_LT(std::ranges::find(windows, Shell::kMinimize) - windows.begin(),
            std::ranges::find(windows, Shell::kReveal) - windows.begin());
  EXPECT_TRUE(FrontWorld::window_shown(*front_));
  EXPECT_THAT(log(), Contains(StartsWith("the game ended: Quit; its output: ")));
  // One ticket, kept alive while the game ran and released after it.
  const auto seen = service_paths();
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(net_->count("/launch/ticket"), 1U);
  EXPECT_GE(net_->count(std::string(kBeat)), 1U);
  EXPECT_EQ(seen.back(), "/launch/release");
  EXPECT_FALSE(fs::exists(net_->instance() / game::launch::kLockFile));
  // The session went back to its slot: the player is still signed in.
  EXPECT_EQ(s.nick, testing::kPlayer);
  EXPECT_TRUE(FrontWorld::session(*front_).lock()->has_value());

  net_->pass(*front_);
  EXPECT_FALSE(FrontWorld::quick_check_owed(*front_));

  // The button went through each step once, never back to an earlier one: the checks after the
  // download and before the start are part of the preparing.
  std::vector<std::string> labels;
  for (const View& view : shell().views()) {
    if (labels.empty() || labels.back() != view.button.label) labels.push_back(view.button.label);
  }
  const auto press = std::ranges::find(labels.rbegin(), labels.rend(), "Установить").base();
  const auto played = std::ranges::find(press, labels.end(), "Играть");
  ASSERT_NE(played, labels.end());
  EXPECT_THAT(std::vector(press, played + 1),
              ::testing::ElementsAre("Проверка файлов", "Загрузка", "Подготовка", "Запуск",
                                     "В игре", "Завершение", "Играть"));
}

TEST_F(PlayFront, ACrashFillsTheCrashScreen) {
  struct Case {
    std::string name;
    std::vector<std::string> steering;
    game::CrashCause cause;
    std::string line;  // a line of the game's output the crash screen shows
  };
  const std::vector<Case> cases = {
      {"an exception",
       {"-Dstandin.exception=java.lang.IllegalStateException", "-Dstandin.exit=1"},
       {game::CrashCause::Unknown{"IllegalStateException"}},
       "IllegalStateException"},
      {"out of memory",
       {"-Dstandin.oom=true", "-Dstandin.exit=1"},
       {game::CrashCause::Memory{}},
       "OutOfMemoryError"},
      // Nothing in the output names it: the cause is how the process ended.
      {"a signal",
       {"-Dstandin.signal=11"},
       {game::CrashCause::Unknown{"signal: 11 (SIGSEGV)"}},
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (front_) {
      EXPECT_TRUE(settled());
      front_.reset();
    }
    net_ = std::make_unique<PlayWorld>();
    open(c.steering, /*until_let_go=*/false);
    FrontWorld::start_work(*front_, WorkKind::kPlay);
    ASSERT_TRUE(settled());

    const FrontState s = state();
    EXPECT_TRUE(s.phase.idle());
    EXPECT_FALSE(s.failure);
    ASSERT_TRUE(s.crash) << ::testing::PrintToString(log());
    EXPECT_EQ(s.crash->cause, c.cause) << debug_text(s.crash->cause);
    EXPECT_EQ(s.crash->memory_mb, 64U);
    EXPECT_EQ(s.crash->game_log.parent_path(), net_->logs());
    EXPECT_TRUE(fs::exists(s.crash->game_log));
    EXPECT_FALSE(s.crash->lines.empty());
    if (!c.line.empty()) {
      EXPECT_TRUE(std::ranges::any_of(s.crash->lines, [&](const game::CrashLine& line) {
        return line.text.find(c.line) != std::string::npos;
      }));
    }
    EXPECT_THAT(log(), Contains(StartsWith("the game crashed: ")));
    EXPECT_THAT(shell().windows(), Contains(Shell::kReveal));
    // A new work forgets the crash.
    FrontWorld::start_work(*front_, WorkKind::kVerify);
    ASSERT_TRUE(settled());
    EXPECT_FALSE(state().crash);
  }
}

TEST_F(PlayFront, AKickClosesTheGameAtOnceAndShowsGame02) {
  open();
  std::atomic<bool> kicked{false};
  net_->accounts().on_answer(std::string(kBeat), [&](const devnet::Exchange& exchange) {
    if (kicked.load() || !net_->game_ready()) return;
    kicked.store(true);
    net_->accounts().revoke_ticket(
        nlohmann::json::parse(exchange.body).at("ticket_id").get<std::string>(), "kicked",
        "Вас выгнали с сервера");
  });
  FrontWorld::start_work(*front_, WorkKind::kPlay);
  // The game waits for a file nobody writes: only the launcher can end it.
  ASSERT_TRUE(eventually([&] { return kicked.load(); }));
  ASSERT_TRUE(eventually([this] { return state().phase.idle(); }));
  net_->accounts().on_answer(std::string(kBeat), {});
  ASSERT_TRUE(settled());

  const FrontState s = state();
  ASSERT_TRUE(s.failure);
  EXPECT_EQ(s.failure->code, core::FailureCode::Game02);
  EXPECT_EQ(s.failure->detail, "Вас выгнали с сервера [kicked]");
  EXPECT_FALSE(s.crash);
  EXPECT_EQ(s.nick, testing::kPlayer);
  EXPECT_EQ(FrontWorld::last_work(*front_), std::optional(WorkKind::kPlay));
  EXPECT_THAT(shell().windows(), Contains(Shell::kReveal));
  EXPECT_THAT(net_->paths(), Not(Contains("/launch/release")));
  EXPECT_FALSE(fs::exists(net_->instance() / game::launch::kLockFile));

  // Retry plays again: a new ticket and a new game, which the player then quits.
  FrontWorld::retry(*front_);
  ASSERT_TRUE(eventually([this] { return in_game(*front_); }));
  EXPECT_FALSE(state().failure);
  net_->let_quit();
  ASSERT_TRUE(settled());
  EXPECT_FALSE(state().failure);
  const auto lines = log();
  EXPECT_EQ(std::ranges::count(lines, std::string("work: Play")), 2);
  EXPECT_EQ(
      std::ranges::count_if(
          lines, [](const std::string& line) { return line.starts_with("the game started"); }),
      2);
  EXPECT_EQ(net_->count("/launch/ticket"), 2U);
}

TEST_F(PlayFront, MaintenanceStartsNoGameAndShowsTheServersState) {
  open();
  net_->accounts().set_maintenance(testing::kWorld, true);
  FrontWorld::start_work(*front_, WorkKind::kPlay);
  ASSERT_TRUE(settled());
  const FrontState s = state();
  EXPECT_TRUE(s.phase.idle());
  EXPECT_FALSE(s.failure);
  EXPECT_TRUE(s.maintenance.has_value());
  EXPECT_THAT(log(), Not(Contains(StartsWith("the game started"))));
  EXPECT_THAT(shell().windows(), Not(Contains(Shell::kMinimize)));
  EXPECT_EQ(net_->count("/launch/release"), 0U);
  // The next accepted catalog lifts it.
  net_->accounts().set_maintenance(testing::kWorld, false);
  front_->shown(false);
  front_->shown(true);
  net_->pass(*front_);
  EXPECT_FALSE(state().maintenance);
}

TEST_F(PlayFront, ASignOutDuringAGameAsksAndClosesTheGameOnlyOnYes) {
  open();
  play_until_ready();

  front_->logout();
  ASSERT_TRUE(shell().views().back().confirm);
  EXPECT_EQ(shell().views().back().confirm->title, "Закрыть игру и выйти из аккаунта?");
  front_->confirm(false);
  EXPECT_FALSE(shell().views().back().confirm);
  EXPECT_FALSE(FrontWorld::game_end_asked(*front_));
  EXPECT_EQ(state().nick, testing::kPlayer);
  EXPECT_TRUE(in_game(*front_));
  EXPECT_EQ(net_->count("/auth/logout"), 0U);

  front_->logout();
  front_->confirm(true);
  EXPECT_TRUE(FrontWorld::game_end_asked(*front_));
  // The launcher closes the game (it never lets it quit by itself here).
  ASSERT_TRUE(settled());
  const FrontState s = state();
  EXPECT_FALSE(s.nick);
  EXPECT_FALSE(s.failure);
  EXPECT_TRUE(s.phase.idle());
  EXPECT_THAT(log(), Contains(StartsWith("the game ended: Closed; ")));
  EXPECT_EQ(net_->count("/auth/logout"), 1U);
  const auto seen = service_paths();
  EXPECT_EQ(seen.back(), "/auth/logout");
  EXPECT_THAT(seen, Contains("/launch/release"));
  EXPECT_FALSE(FrontWorld::session(*front_).lock()->has_value());
  EXPECT_FALSE(fs::exists(net_->instance() / game::launch::kLockFile));
}

TEST_F(PlayFront, ASignOutDuringADownloadAsksAndCancelsItOnlyOnYes) {
  // What is kept is what had arrived: a whole file waits in staging or, verified, is already in
  // its place in the instance (beside the install's own marker, written before any download). On
  // a loaded machine the first views come before any file is whole.
  const auto arrived = [this] {
    std::size_t whole = 0;
    for (const fs::path& folder : {net_->world.temp / "game/staging", net_->instance()}) {
      std::error_code error;
      for (fs::recursive_directory_iterator entry(folder, error), end; !error && entry != end;
           entry.increment(error)) {
        const fs::path& path = entry->path();
        whole += entry->is_regular_file() && path.extension() != ".part" &&
                         path.filename() != game::install::kPresetDue
                     ? 1
                     : 0;
      }
    }
    return whole;
  };
  const std::size_t before = arrived();
  ASSERT_TRUE(start_held_download());
  ASSERT_TRUE(eventually([&] { return arrived() > before; }));

  // While the download runs the views it publishes are the loading kind, which the paced clock
  // holds back; the `view` command shows the picture as it stands.
  front_->logout();
  EXPECT_EQ(state().pending, PendingConfirm::kLogout);
  ASSERT_TRUE(front_->view().confirm);
  EXPECT_EQ(front_->view().confirm->title, "Прервать загрузку и выйти из аккаунта?");
  front_->confirm(false);
  EXPECT_FALSE(front_->view().confirm);
  EXPECT_FALSE(FrontWorld::cancel_asked(*front_));
  EXPECT_EQ(state().nick, testing::kPlayer);

  front_->logout();
  front_->confirm(true);
  EXPECT_TRUE(FrontWorld::cancel_asked(*front_));
  // Still signed in until the work has returned.
  EXPECT_EQ(state().nick, testing::kPlayer);
  net_->dist().release_stalls();
  ASSERT_TRUE(settled());
  const FrontState s = state();
  EXPECT_FALSE(s.nick);
  EXPECT_FALSE(s.failure);
  EXPECT_TRUE(s.phase.idle());
  EXPECT_FALSE(std::holds_alternative<BuildCheck::Ready>(s.check.value));
  EXPECT_EQ(service_paths(), std::vector<std::string>{"/auth/logout"});
  EXPECT_GT(arrived(), before);
}

// A sign-out and then a quit, both confirmed while one download runs: when the work returns the
// player is signed out on this computer (the next start holds no login) and then the program
// ends; the service is not waited for.
TEST_F(PlayFront, ASignOutAndAQuitConfirmedDuringOneWorkBothHappen) {
  ASSERT_TRUE(start_held_download());
  ASSERT_TRUE(core::Session::restore(front::testing::FrontWorld::config(*front_).data_dir));

  front_->logout();
  front_->confirm(true);
  EXPECT_EQ(front_->close_requested(), 2);
  EXPECT_EQ(state().pending, PendingConfirm::kQuit);
  front_->confirm(true);
  EXPECT_EQ(state().nick, testing::kPlayer);  // nothing happens before the work returns
  net_->dist().release_stalls();
  ASSERT_TRUE(settled());

  EXPECT_FALSE(state().nick);
  EXPECT_FALSE(FrontWorld::session(*front_).lock()->has_value());
  EXPECT_FALSE(core::Session::restore(front::testing::FrontWorld::config(*front_).data_dir));
  EXPECT_THAT(shell().windows(), Contains(Shell::kQuit));
  const auto lines = log();
  const auto signed_out =
      std::ranges::find(lines, "signed out here; the program ends before the service is told");
  const auto quit =
      std::ranges::find(lines, "the program ends after the work, as the player asked");
  ASSERT_NE(signed_out, lines.end());
  ASSERT_NE(quit, lines.end());
  EXPECT_LT(signed_out, quit);
}

#endif  // _WIN32
}  // namespace
}  // namespace front
