// The computer checks as the front runs them, against the stand-in network on 127.0.0.1 (a
// catalog mirror, the account service answering with a date the test sets, the distribution
// with a published build) and a game folder in the test's own temporary folder. A run that a
// case needs to catch under way is held by a stalled answer of the distribution's address,
// which the case releases.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/files/game_root.h"
#include "core/testing/faulty_env.h"
#include "core/testing/temp_dir.h"
#include "core/version.h"
#ifndef _WIN32
#include "devnet/catalog.h"
#include "devnet/network.h"
#include "devnet/publish.h"
#endif
#include "front/front.h"
#include "front/testing/front_world.h"
#include "front/view/panels.h"

namespace front {
namespace {

#ifdef _WIN32
TEST(ChecksStandIn, RunsOnLinuxOnly) {
  GTEST_SKIP() << "these tests sign a catalog of their own and date the stand-in sites' "
                  "answers from inside this process; the stand-in network is built on the "
                  "Linux side only";
}
#else

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::Contains;
using ::testing::Each;
using ::testing::Field;
using testing::FrontWorld;
using ::testing::Not;

// True once `done` holds, polled for up to a minute of real time.
template <typename F>
bool eventually(F done) {
  for (int i = 0; i < 6000; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return done();
}

std::string http_date(std::uint64_t seconds) {
  const auto when = static_cast<std::time_t>(seconds);
  std::tm utc{};
  gmtime_r(&when, &utc);
  char text[64];
  const auto n = std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &utc);
  return {text, n};
}

constexpr std::string_view kDone = "the checks of the computer: ";

class ComputerChecks : public ::testing::Test {
 protected:
  void SetUp() override {
    auto network = devnet::Network::create();
    ASSERT_TRUE(network) << network.error();
    network_ = std::move(*network);
    for (const char* role : {"catalog-1", "accounts", "dist"}) {
      auto site = network_->add(role);
      ASSERT_TRUE(site) << site.error();
    }
    dist()->serve_folder(world_.temp / "dist");
    auto recipe = devnet::publish::write_demo_build(world_.temp / "build");
    ASSERT_TRUE(recipe) << recipe.error();
    recipe->platform = std::string(platform::kPlatformName);
    auto published =
        devnet::publish::publish_folder(world_.temp / "build", *recipe, world_.temp / "dist");
    ASSERT_TRUE(published) << published.error();
    auto poster = devnet::publish::put_object(devnet::publish::demo_poster(), world_.temp / "dist");
    ASSERT_TRUE(poster) << poster.error();
    now_ = core::version::unix_seconds(world_.env.clock().wall());
    catalog_ = devnet::catalog::sign(devnet::catalog::payload(devnet::catalog::demo_catalog(
                                         now_, site("accounts")->url(), dist()->url(), *poster,
                                         recipe->id, recipe->version, published->manifest)),
                                     {&devnet::catalog::development_key()});
    site("accounts")->put("/api/v1/status", "{}");
    // The service's clock is 400 s behind the computer's.
    site("accounts")
        ->fault("/api/v1/status", devnet::Fault::dated(200, http_date(now_ - 400)),
                devnet::Times::Always);
  }

  void TearDown() override {
    gate_.open();
    if (front_) {
      EXPECT_TRUE(eventually([this] { return front_.use_count() == 1; }));
    }
  }

  [[nodiscard]] devnet::Site* site(std::string_view role) const { return network_->find(role); }
  [[nodiscard]] devnet::Site* dist() const { return site("dist"); }

  void publish_catalog() { site("catalog-1")->put(std::string(devnet::kCatalogPath), catalog_); }
  // Holds every check of the distribution's address in the stand-in until the case opens the
  // gate.
  void hold_dist() {
    dist()->route("GET", "/", [this](const devnet::Asked&) {
      gate_.pass();
      return devnet::Reply{
          .status = 200, .headers = {}, .body = "{}", .content_type = "text/plain"};
    });
  }

  void make(const fs::path& root) {
    FrontConfig config = world_.config({.game_root = root});
    config.brand.catalog_urls = {site("catalog-1")->url(devnet::kCatalogPath)};
    config.build_keys.add(devnet::catalog::development_key().public_key());
    front_ = Front::create(std::move(config), world_.shell);
  }

  std::vector<CheckRow> rows() { return panels::check_rows(*FrontWorld::state(*front_).lock()); }
  bool running() { return FrontWorld::state(*front_).lock()->checks_running; }
  std::size_t runs_logged() const {
    std::size_t n = 0;
    for (const std::string& line : FrontWorld::log_texts(*front_)) n += line.starts_with(kDone);
    return n;
  }
  // Runs the checks once and waits for their results.
  std::vector<CheckRow> run_once() {
    EXPECT_TRUE(front::testing::FrontWorld::run_checks(*front_));
    EXPECT_TRUE(eventually([this] { return !running(); }));
    return rows();
  }

  FrontWorld world_;
  core::testing::Gate gate_;  // outlives the network, whose threads may wait at it
  std::unique_ptr<devnet::Network> network_;
  std::string catalog_;
  std::uint64_t now_ = 0;
  std::shared_ptr<Front> front_;
};

CheckRow ok(std::string title, std::string right) {
  return {std::move(title), RowState::kOk, std::move(right), std::nullopt};
}

TEST_F(ComputerChecks, TheBackgroundLoopRunsThemOnceAfterTheFirstCatalogResult) {
  publish_catalog();
  hold_dist();
  make(world_.temp / "game");
  EXPECT_THAT(rows(), Each(Field(&CheckRow::right, "—")));

  // Before any catalog result the loop leaves them alone.
  front_->shown(false);
  Background::Marks later{.refreshed_at = front::testing::FrontWorld::clock(*front_).now(),
                          .pinged_at = std::nullopt};
  FrontWorld::background(*front_).pass(later);
  EXPECT_FALSE(FrontWorld::checks_started(*front_));
  EXPECT_FALSE(running());

  Background::Marks marks;
  FrontWorld::background(*front_).pass(marks);
  EXPECT_TRUE(FrontWorld::checks_started(*front_));
  gate_.wait_for_arrivals(1);
  ASSERT_TRUE(running());
  EXPECT_THAT(rows(), Each(Field(&CheckRow::right, "Проверяю")));
  EXPECT_THAT(rows(), Each(Field(&CheckRow::state, RowState::kWait)));

  gate_.open();
  ASSERT_TRUE(eventually([this] { return !running(); }));
  const auto after = rows();
  ASSERT_EQ(after.size(), 9U);
  EXPECT_EQ(after[0].state, RowState::kOk);
  EXPECT_THAT(after[0].right, ::testing::EndsWith(" свободно"));
  EXPECT_EQ(after[1], ok("Запись в папку игры", "Хорошо"));
  EXPECT_EQ(after[2], ok("Путь к папке игры", "Хорошо"));
  for (const std::size_t i : {3, 4, 5}) {
    EXPECT_EQ(after[i].state, RowState::kOk) << after[i].title;
    EXPECT_THAT(after[i].right, ::testing::EndsWith(" мс")) << after[i].title;
  }
  // The build's files all come from the distribution, and it is not installed yet.
  EXPECT_EQ(after[6],
            panels::skipped_row("Серверы Mojang и NeoForge", "Сборке не нужны чужие источники"));
  EXPECT_EQ(after[7], panels::skipped_row("Java сборки запускается", "Игра ещё не установлена"));
  EXPECT_EQ(after[8].state, RowState::kWarn);
  EXPECT_EQ(after[8].right, "CLK-01");
  EXPECT_THAT(after[8].text,
              ::testing::Optional(::testing::StartsWith("Спешат на 7 мин относительно сервера.")));
  // Counted by the nine rows that the sheet's heading names: eight answers came (no source
  // row, as the build needs none), but the log speaks of the rows the player reads.
  EXPECT_THAT(FrontWorld::log_texts(*front_),
              Contains("the checks of the computer: 7 of 9 done, 2 skipped, 1 found something"));

  // Later passes run them no more.
  FrontWorld::background(*front_).pass(marks);
  EXPECT_FALSE(running());
  EXPECT_EQ(runs_logged(), 1U);
}

// Results shown before an install describe a folder without the game: the end of the work runs
// them again, so the build's Java is checked instead of being reported as not installed.
TEST_F(ComputerChecks, AFinishedInstallRunsThemAgain) {
  publish_catalog();
  make(world_.temp / "game");
  Background::Marks marks;
  FrontWorld::background(*front_).pass(marks);
  ASSERT_TRUE(FrontWorld::checks_started(*front_));
  ASSERT_TRUE(eventually([this] { return !running() && runs_logged() == 1; }));
  const CheckRow not_installed =
      panels::skipped_row("Java сборки запускается", "Игра ещё не установлена");
  ASSERT_EQ(rows()[7], not_installed);

  FrontWorld::start_work(*front_, WorkKind::kInstall);
  ASSERT_TRUE(eventually([this] {
    const bool idle = FrontWorld::state(*front_).lock()->phase.idle();
    return idle && !running() && runs_logged() == 2;
  })) << ::testing::PrintToString(FrontWorld::log_texts(*front_));
  EXPECT_TRUE(FrontWorld::state(*front_).lock()->installed);
  EXPECT_NE(rows()[7], not_installed);
}

TEST_F(ComputerChecks, WithoutACatalogTheAddressesOfTheCatalogAreSkippedAndTheFolderIsMade) {
  const fs::path root = world_.temp / "new" / "game";
  make(root);
  Background::Marks marks;
  FrontWorld::background(*front_).pass(marks);  // the mirror serves no catalog
  ASSERT_TRUE(FrontWorld::checks_started(*front_));
  ASSERT_TRUE(eventually([this] { return !running(); }));
  const auto after = rows();
  const CheckRow skipped_accounts =
      panels::skipped_row("Сервис аккаунтов", "Нет списка серверов: адреса взять неоткуда");
  const CheckRow skipped_dist =
      panels::skipped_row("Раздача файлов", "Нет списка серверов: адреса взять неоткуда");
  EXPECT_EQ(after[4], skipped_accounts);
  EXPECT_EQ(after[5], skipped_dist);
  EXPECT_EQ(after[6].text, "Сборка сервера ещё не прочитана");
  EXPECT_EQ(after[3].right, "NET-01");  // the mirror answered 404
  EXPECT_EQ(after[1], ok("Запись в папку игры", "Хорошо"));
  EXPECT_EQ(core::testing::read_file(root / core::game_root::kRootMarker),
            core::game_root::kRootMarkerContent);
  EXPECT_TRUE(fs::is_directory(root / "staging"));
}

TEST_F(ComputerChecks, AFolderOfAnotherProgramWarnsAndIsLeftAsItWas) {
  const fs::path root = world_.temp / "photos";
  fs::create_directories(root);
  core::testing::write_file(root / "holiday.jpg", "jpeg");
  make(root);
  const auto after = run_once();
  EXPECT_EQ(after[1].state, RowState::kWarn);
  EXPECT_EQ(after[1].right, "DSK-02");
  EXPECT_EQ(core::testing::names_in(root), std::set<std::string>{"holiday.jpg"});
  EXPECT_EQ(core::testing::read_file(root / "holiday.jpg"), "jpeg");
}

TEST_F(ComputerChecks, ADiagnoseDuringAWorkChangesNothing) {
  make(world_.temp / "game");
  FrontWorld::state(*front_).lock()->phase = WorkPhase{WorkPhase::Working{}};
  const auto views = world_.shell->views().size();
  front_->diagnose();
  EXPECT_FALSE(front::testing::FrontWorld::run_checks(*front_));
  EXPECT_FALSE(running());
  EXPECT_FALSE(FrontWorld::state(*front_).lock()->checks);
  EXPECT_EQ(world_.shell->views().size(), views);
  EXPECT_FALSE(fs::exists(world_.temp / "game"));
}

// What is asked of the checks while a run of them is under way (held at the distribution's
// address), and what follows once it is let go.
struct AskedDuringARun {
  const char* name;
  void (*ask)(Front& front);
  std::size_t runs;  // the runs logged once the held one ends
  int arrivals;      // the checks of the distribution's address by then
};

class ComputerChecksDuringARun : public ComputerChecks,
                                 public ::testing::WithParamInterface<AskedDuringARun> {};

const AskedDuringARun kAskedDuringARun[] = {
    // Checks that were under way while a work ran may have looked at the folder before it
    // changed: they run once more when they end.
    {"ChecksUnderWayWhenAWorkEndsRunOnceMore",
     [](Front& front) { FrontWorld::checks_after_work(front); }, 2, 2},
    // A second diagnose joins the run under way: it starts nothing and publishes nothing.
    {"ASecondDiagnoseDuringARunStartsNothingAndPublishesNothing",
     [](Front& front) {
       front.diagnose();
       EXPECT_TRUE(FrontWorld::run_checks(front));
     },
     1, 1},
};

TEST_P(ComputerChecksDuringARun, WaitsForTheRunUnderWay) {
  const AskedDuringARun& c = GetParam();
  hold_dist();
  make(world_.temp / "game");
  proto::Catalog catalog;
  catalog.dist_urls = {dist()->url()};
  FrontWorld::set_catalog(*front_, std::make_shared<const proto::Catalog>(std::move(catalog)));
  front_->diagnose();
  gate_.wait_for_arrivals(1);
  const auto views = world_.shell->views().size();
  const auto before = rows();
  c.ask(*front_);
  EXPECT_EQ(gate_.arrivals(), 1);
  EXPECT_EQ(world_.shell->views().size(), views);
  EXPECT_EQ(rows(), before);

  gate_.open();
  ASSERT_TRUE(eventually([&] { return !running() && runs_logged() >= c.runs; }));
  EXPECT_EQ(runs_logged(), c.runs);
  EXPECT_EQ(gate_.arrivals(), c.arrivals);
  // A later run replaces the results whole.
  EXPECT_EQ(run_once().size(), 9U);
  EXPECT_EQ(runs_logged(), c.runs + 1);
}

INSTANTIATE_TEST_SUITE_P(Asked, ComputerChecksDuringARun, ::testing::ValuesIn(kAskedDuringARun),
                         [](const ::testing::TestParamInfo<AskedDuringARun>& asked) {
                           return std::string(asked.param.name);
                         });

#endif  // _WIN32
}  // namespace
}  // namespace front
