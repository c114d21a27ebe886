// The work engine against the stand-in distribution: a headless front with the recording shell
// installs a published build, refuses a second work, cancels a download and keeps what it
// fetched, retries a failed work, signs out on AUTH-02 and ends after a confirmed quit.
//
// The front's clock is the manual one; every emitted view moves it on by 300 ms, so the speed
// meter sees time pass exactly as fast as the front reports. A case that needs the download to
// hold still stalls one object on the distribution until the case releases it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#ifndef _WIN32
#include <pthread.h>
#endif

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/env.h"
#include "core/files/data_dir.h"
#include "core/testing/random_content.h"
#include "core/testing/temp_dir.h"
#ifndef _WIN32
#include "devnet/publish.h"
#include "devnet/site.h"
#endif
#include "front/front.h"
#include "front/speed.h"
#include "front/testing/front_world.h"
#include "front/testing/latch.h"
#include "front/view/main_view.h"
#include "game/build/install.h"
#include "platform/clock.h"
#include "platform/process.h"
#include "platform/thread.h"
#include "proto/hash.h"
#include "proto/manifest.h"

namespace front {
namespace {

#ifdef _WIN32
TEST(WorkStandIn, RunsOnLinuxOnly) {
  GTEST_SKIP() << "these tests publish builds of their own and fault or stall the stand-in "
                  "distribution from inside this process; the stand-in network is built on "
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

constexpr std::size_t kFiles = 24;
constexpr std::size_t kFileBytes = 96 * 1024;
constexpr std::string_view kCounting = "Считаю, сколько осталось";

bool downloading(const View& view) { return view.button.kind == Kind::kLoad; }

// A clock that runs a hook whenever the time is read, so a test can hold a thread at the moment
// it next reads it (every log line and every publication reads it).
class HookedClock final : public platform::clock::Clock {
 public:
  HookedClock(platform::clock::Clock& inner, std::function<void()> hook)
      : inner_(inner), hook_(std::move(hook)) {}
  std::chrono::steady_clock::time_point now() override {
    hook_();
    return inner_.now();
  }
  std::chrono::system_clock::time_point wall() override {
    hook_();
    return inner_.wall();
  }
  void sleep(std::chrono::milliseconds pause) override { inner_.sleep(pause); }

 private:
  platform::clock::Clock& inner_;
  std::function<void()> hook_;
};

std::string thread_name() {
  std::array<char, 16> name{};
  (void)pthread_getname_np(pthread_self(), name.data(), name.size());
  return name.data();
}

// Threads the system refuses, as when it has run out of them.
class RefusingThreads final : public platform::thread::Threads {
 public:
  std::expected<void, std::string> start(std::string_view, std::function<void()>) override {
    ++refused;
    return std::unexpected(std::string("Resource temporarily unavailable"));
  }
  std::atomic<int> refused{0};
};

class WorkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const fs::path build_dir = world.temp / "build";
    for (std::size_t i = 0; i < files_; ++i) {
      const fs::path file = build_dir / "data" / ("part" + std::to_string(i) + ".bin");
      fs::create_directories(file.parent_path());
      core::testing::write_file(file, core::testing::random_content(kFileBytes, 7 + i));
    }
    fs::create_directories(build_dir / "runtime");
    core::testing::write_file(build_dir / "runtime/java", "#!/bin/sh\n");
    core::testing::write_file(build_dir / "runtime/game.jar", "classes");
    devnet::publish::BuildRecipe recipe;
    recipe.platform = std::string(platform::kPlatformName);
    recipe.java = "runtime/java";
    recipe.strict_dirs = {"runtime"};
    recipe.main_class = "game.Main";
    recipe.classpath = {"runtime/game.jar"};
    auto published = devnet::publish::publish_folder(build_dir, recipe, dist_);
    ASSERT_TRUE(published) << published.error();
    auto manifest =
        proto::manifest::verify_manifest(published->manifest_json, published->manifest, "demo", 1);
    ASSERT_TRUE(manifest) << manifest.error().text();
    auto site = devnet::Site::start({});
    ASSERT_TRUE(site) << site.error();
    site_ = std::move(*site);
    site_->serve_folder(dist_);

    BuildData data;
    data.server.id = "s1";
    data.server.title = "Мир";
    data.server.build.id = "demo";
    data.server.build.version = 1;
    data.manifest = std::move(*manifest);
    data.dist_urls = {site_->url()};
    data.sequence = 10;
    build_ = std::make_shared<const BuildData>(std::move(data));

    front_ = world.make({.game_root = world.temp / "game"});
    FrontWorld::state(*front_).lock()->nick = "steve";
    world.shell->on_emit([this](const View&) { world.env.clock().advance(300ms); });
  }

  void TearDown() override {
    if (site_) site_->release_stalls();
    if (front_) {
      EXPECT_TRUE(ended());
    }
  }

  // The work thread has let the front go: only this case holds it.
  bool ended() {
    return eventually([this] { return front_.use_count() == 1; });
  }

  // Stalls the first object of the build until the case releases it.
  void stall_one() { fault_one(devnet::Fault::of(devnet::Fault::Kind::Stall, 1)); }
  void fault_one(const devnet::Fault& fault) {
    for (const auto& entry : fs::recursive_directory_iterator(dist_ / "objects")) {
      if (!entry.is_regular_file()) continue;
      const std::string path = "/" + fs::relative(entry.path(), dist_).generic_string();
      site_->fault(path, fault, devnet::Times::Always);
      return;
    }
  }

  bool seen_download() {
    return eventually([this] {
      for (const View& view : world.shell->views())
        if (downloading(view)) return true;
      return false;
    });
  }

  std::vector<std::string> log() const { return FrontWorld::log_texts(*front_); }

  std::size_t files_ = kFiles;
  FrontWorld world;
  fs::path dist_ = world.temp / "dist";
  std::unique_ptr<devnet::Site> site_;
  std::shared_ptr<const BuildData> build_;
  std::shared_ptr<Front> front_;
};

// The main button's labels of the views while the work ran (a check or a download; the idle
// button before and after it depends on a catalog these cases have none of), each run of one
// label counted once.
std::vector<std::string> button_labels(const std::vector<View>& views) {
  std::vector<std::string> labels;
  for (const View& view : views) {
    const Kind kind = view.button.kind;
    if (kind != Kind::kVerify && kind != Kind::kLoad) continue;
    if (labels.empty() || labels.back() != view.button.label) labels.push_back(view.button.label);
  }
  return labels;
}

TEST_F(WorkTest, InstallsWithRateAndTimeLeftInTheViews) {
  FrontWorld::slots(*front_).build.set(build_);
  FrontWorld::start_work(*front_, WorkKind::kInstall);
  ASSERT_TRUE(ended());

  bool rate_and_left = false;
  for (const View& view : world.shell->views()) {
    if (downloading(view) && view.line.title.find(" · ") != std::string::npos &&
        view.line.detail.starts_with("Осталось ")) {
      rate_and_left = true;
    }
  }
  EXPECT_TRUE(rate_and_left);
  // Each step once, in order: the check after the download is part of the preparing and does
  // not send the button back to its first step.
  EXPECT_THAT(button_labels(world.shell->views()),
              ::testing::ElementsAre("Проверка файлов", "Загрузка", "Подготовка"));
  const FrontState state = *FrontWorld::state(*front_).lock();
  EXPECT_TRUE(state.phase.idle());
  EXPECT_EQ(state.installed, std::optional<std::uint64_t>(1));
  EXPECT_TRUE(std::holds_alternative<BuildCheck::Ready>(state.check.value));
  EXPECT_FALSE(state.failure);
  EXPECT_FALSE(FrontWorld::last_work(*front_));
  EXPECT_FALSE(FrontWorld::work_runs(*front_));
  EXPECT_THAT(log(), Contains("work: Install"));
  EXPECT_THAT(log(), Contains(fmt::format("the files are ready: {} fetched, {} bytes", kFiles + 2,
                                          kFiles * kFileBytes + 17)));
  EXPECT_TRUE(fs::exists(world.temp / "game/instances/s1/data/part0.bin"));
}

// The download views of a work, split into the runs of views that show one fix round each: a
// round's views stand together between a view of another label ("Подготовка", "Проверка
// файлов") and the next.
std::vector<std::vector<View> > download_runs(const std::vector<View>& views) {
  std::vector<std::vector<View> > runs;
  bool in_run = false;
  for (const View& view : views) {
    const bool fetching = downloading(view) &&
                          (view.button.label == "Загрузка" || view.button.label == "Исправление");
    if (fetching && !in_run) runs.emplace_back();
    if (fetching) runs.back().push_back(view);
    in_run = fetching;
  }
  return runs;
}

// A repair round fetches again what another program keeps changing: every round opens without a
// rate, counting its time left afresh, rather than carrying the speed of the round before.
TEST_F(WorkTest, EveryRepairRoundCountsItsTimeLeftAfresh) {
  FrontWorld::slots(*front_).build.set(build_);
  const fs::path one = world.temp / "build/data/part3.bin";
  world.env.files().change_after_write(
      proto::hash::sha256_hex(core::testing::read_file(one))->string(),
      core::testing::random_content(kFileBytes, 99), core::testing::Turns::always());
  FrontWorld::start_work(*front_, WorkKind::kInstall);
  ASSERT_TRUE(ended());
  const auto failure = FrontWorld::state(*front_).lock()->failure;
  ASSERT_TRUE(failure);
  EXPECT_EQ(failure->code, core::FailureCode::Av01);

  const auto runs = download_runs(world.shell->views());
  ASSERT_EQ(runs.size(), 3U) << "one run of download views per repair round";
  // Between the rounds the button says what happens: the first round downloads, the later
  // ones repair, and the checks after a round belong to preparing the game.
  EXPECT_THAT(button_labels(world.shell->views()),
              ::testing::ElementsAre("Проверка файлов", "Загрузка", "Подготовка", "Исправление",
                                     "Подготовка", "Исправление", "Подготовка"));
  for (std::size_t round = 0; round < runs.size(); ++round) {
    SCOPED_TRACE(round + 1);
    const View& first = runs[round].front();
    EXPECT_EQ(first.line.detail, kCounting);
    EXPECT_EQ(first.line.title.find(" · "), std::string::npos) << first.line.title;
  }
}

// Reports of one round that land out of order: the bar holds the most it has shown, and only a
// new round starts it from 0 again.
TEST_F(WorkTest, TheBarNeverStepsBackWithinARound) {
  using Fetching = game::InstallProgress::Fetching;
  struct Report {
    Fetching fetching;
    std::uint64_t shown;  // the done the state shows after it
  };
  const Report reports[] = {
      {{.done = 0, .total = 1000, .round = 1}, 0},
      {{.done = 500, .total = 1000, .round = 1}, 500},
      {{.done = 400, .total = 1000, .round = 1}, 500},  // a worker's late report
      {{.done = 600, .total = 1000, .round = 1}, 600},
      {{.done = 0, .total = 1000, .round = 2}, 0},  // the next round fetches again
      {{.done = 300, .total = 1000, .round = 2}, 300},
      {{.done = 200, .total = 1000, .round = 2}, 300},
  };
  SpeedMeter meter(world.env.clock());
  for (const Report& r : reports) {
    SCOPED_TRACE(r.fetching.done);
    FrontWorld::apply_progress(*front_, {r.fetching}, meter);
    const WorkPhase phase = FrontWorld::state(*front_).lock()->phase;
    const auto* working = std::get_if<WorkPhase::Working>(&phase.value);
    ASSERT_NE(working, nullptr);
    const auto* fetching = std::get_if<Fetching>(&working->progress.value);
    ASSERT_NE(fetching, nullptr);
    EXPECT_EQ(fetching->done, r.shown);
    EXPECT_EQ(fetching->round, r.fetching.round);
  }
}

// A worker that finds the state held by another leaves its report waiting instead of sleeping on
// the lock; the next report applies the most bytes that waited.
TEST_F(WorkTest, AReportThatFindsTheStateHeldWaitsForTheNextOne) {
  using Fetching = game::InstallProgress::Fetching;
  SpeedMeter meter(world.env.clock());
  const auto shown = [&]() -> std::optional<Fetching> {
    const WorkPhase phase = FrontWorld::state(*front_).lock()->phase;
    const auto* working = std::get_if<WorkPhase::Working>(&phase.value);
    const auto* fetching = working ? std::get_if<Fetching>(&working->progress.value) : nullptr;
    return fetching ? std::optional(*fetching) : std::nullopt;
  };
  const auto report_while_held = [&](Fetching report) {
    const auto held = FrontWorld::state(*front_).lock();
    // Would never end if the report waited for the state this thread holds.
    std::thread([&] { FrontWorld::apply_progress(*front_, {report}, meter); }).join();
  };
  FrontWorld::apply_progress(*front_, {Fetching{.done = 100, .total = 1000, .round = 1}}, meter);
  report_while_held({.done = 700, .total = 1000, .round = 1});
  report_while_held({.done = 400, .total = 1000, .round = 1});
  EXPECT_EQ(shown()->done, 100U) << "applied although the state was held";

  FrontWorld::apply_progress(*front_, {Fetching{.done = 500, .total = 1000, .round = 1}}, meter);
  EXPECT_EQ(shown()->done, 700U) << "the most that waited";

  // A new round's first report replaces what waits of the round before.
  report_while_held({.done = 900, .total = 1000, .round = 1});
  FrontWorld::apply_progress(*front_, {Fetching{.done = 0, .total = 1000, .round = 2}}, meter);
  ASSERT_TRUE(shown().has_value());
  EXPECT_EQ(shown()->round, 2U);
  EXPECT_EQ(shown()->done, 0U);
}

// A report that counts less than one before it, with nothing waiting, moves nothing and ends
// without taking a lock, so a worker that fell behind never queues for the bar; one that counts
// more still joins what waits.
TEST_F(WorkTest, AReportThatCountsLessTakesNoLock) {
  using Fetching = game::InstallProgress::Fetching;
  SpeedMeter meter(world.env.clock());
  const auto shown = [&] {
    const WorkPhase phase = FrontWorld::state(*front_).lock()->phase;
    return std::get<Fetching>(std::get<WorkPhase::Working>(phase.value).progress.value);
  };
  FrontWorld::apply_progress(*front_, {Fetching{.done = 500, .total = 1000, .round = 1}}, meter);
  {
    const auto waiting = FrontWorld::waiting_report(*front_).lock();
    // Would never end if the late reports waited for the lock this thread holds.
    std::thread([&] {
      FrontWorld::apply_progress(*front_, {Fetching{.done = 400, .total = 1000, .round = 1}},
                                 meter);
      FrontWorld::apply_progress(*front_, {Fetching{.done = 500, .total = 1000, .round = 1}},
                                 meter);
    }).join();
  }
  EXPECT_EQ(shown().done, 500U);
  // After a step the count starts afresh: the next install's first round is round 1 again.
  FrontWorld::apply_progress(*front_, {game::InstallProgress::Checking{}}, meter);
  FrontWorld::apply_progress(*front_, {Fetching{.done = 0, .total = 800, .round = 1}}, meter);
  FrontWorld::apply_progress(*front_, {Fetching{.done = 200, .total = 800, .round = 1}}, meter);
  EXPECT_EQ(shown().done, 200U);
  EXPECT_EQ(shown().total, 800U);
}

// The same through many workers of a real install: every view sent shows no less of its round
// than the one before.
class ManyFilesWorkTest : public WorkTest {
 protected:
  ManyFilesWorkTest() { files_ = 64; }
};

TEST_F(ManyFilesWorkTest, PublishedProgressNeverFallsWithinARound) {
  FrontWorld::slots(*front_).build.set(build_);
  struct Seen {
    int install;
    std::uint32_t round;
    std::uint64_t done;
  };
  std::atomic<int> install_now{0};
  std::mutex mutex;
  std::vector<Seen> seen;  // also under `last`, which every emit holds
  world.shell->on_emit([this, &mutex, &seen, &install_now](const View&) {
    world.env.clock().advance(300ms);
    const WorkPhase phase = FrontWorld::state(*front_).lock()->phase;
    if (const auto* working = std::get_if<WorkPhase::Working>(&phase.value)) {
      if (const auto* f = std::get_if<game::InstallProgress::Fetching>(&working->progress.value)) {
        const std::scoped_lock lock(mutex);
        seen.push_back({install_now.load(), f->round, f->done});
      }
    }
  });
  for (int install = 0; install < 4; ++install) {
    SCOPED_TRACE(install);
    install_now.store(install);
    FrontWorld::start_work(*front_, WorkKind::kInstall);
    ASSERT_TRUE(ended());
    ASSERT_FALSE(FrontWorld::state(*front_).lock()->failure);
    ASSERT_GT(world.shell->views().size(), 0U);
    // The next install fetches everything again.
    fs::remove_all(world.temp / "game/instances");
  }
  world.shell->on_emit({});
  const std::scoped_lock lock(mutex);
  std::size_t falls = 0;
  for (std::size_t i = 1; i < seen.size(); ++i) {
    const Seen& a = seen[i - 1];
    const Seen& b = seen[i];
    if (a.install == b.install && a.round == b.round && b.done < a.done) ++falls;
  }
  EXPECT_EQ(falls, 0U);
  EXPECT_GT(seen.size(), 4U);
}

// The finishing step of a failed work, held right after the work slot is free, while a new work
// takes the slot: the new work starts clean (no failure of the old one, its own kind kept for
// Retry), whenever the old finishing step goes on.
TEST_F(WorkTest, AWorkStartedAsTheLastOneFinishesInheritsNothing) {
  std::atomic<bool> armed{false};
  std::atomic<const Front*> busy{nullptr};
  testing::Latch arrived(1);
  testing::Latch release(1);
  HookedClock clock(world.env.clock(), [&] {
    const Front* slot = busy.load();
    if (!armed.load() || slot == nullptr || FrontWorld::work_runs(*slot) ||
        thread_name() != "orteg-work") {
      return;
    }
    if (!armed.exchange(false)) return;
    arrived.count_down();
    release.wait();
  });
  const core::Env env{.clock = clock,
                      .files = world.env.files(),
                      .credentials = world.env.credentials(),
                      .processes = platform::process::system()};
  FrontConfig config = world.config({.game_root = world.temp / "game"});
  config.data_dir = core::DataDir(env, world.temp / "data");
  auto front = Front::create(std::move(config), world.shell);
  FrontWorld::state(*front).lock()->nick = "steve";
  FrontWorld::slots(*front).build.set(build_);
  busy.store(front.get());

  // The first work fails: the distribution refuses an object.
  fault_one(devnet::Fault::answer(404));
  armed.store(true);
  FrontWorld::start_work(*front, WorkKind::kVerify);
  arrived.wait();
  site_->clear_faults();
  stall_one();
  // The new work is started from another thread: the held step may hold the view's lock.
  std::jthread starter([&front] { FrontWorld::start_work(*front, WorkKind::kInstall); });
  ASSERT_TRUE(eventually([&front] {
    return FrontWorld::last_work(*front) == std::optional(WorkKind::kInstall) &&
           !FrontWorld::state(*front).lock()->phase.idle();
  }));
  release.count_down();
  starter.join();
  ASSERT_TRUE(
      eventually([&front] { return FrontWorld::state(*front).lock()->phase.downloading(); }));

  {
    const FrontState state = *FrontWorld::state(*front).lock();
    EXPECT_FALSE(state.failure) << state.failure->text();
    EXPECT_EQ(FrontWorld::last_work(*front), std::optional(WorkKind::kInstall));
  }
  EXPECT_THAT(FrontWorld::log_texts(*front), Contains(HasSubstr("failure NET-02")));
  site_->release_stalls();
  EXPECT_TRUE(eventually([&front] { return front.use_count() == 1; }));
}

// A work or a close of an earlier game whose thread the system refuses: the command returns, the
// launcher is idle again with the work slot free, and the log says why.
TEST_F(WorkTest, AThreadTheSystemRefusesEndsTheWorkItWasFor) {
  RefusingThreads threads;
  const core::Env env{.clock = world.env.clock(),
                      .files = world.env.files(),
                      .credentials = world.env.credentials(),
                      .processes = platform::process::system(),
                      .threads = threads};
  FrontConfig config = world.config({.game_root = world.temp / "game"});
  config.data_dir = core::DataDir(env, world.temp / "data");
  auto front = Front::create(std::move(config), world.shell);
  FrontWorld::state(*front).lock()->nick = "steve";
  FrontWorld::slots(*front).build.set(build_);

  const auto at_rest = [&front] {
    EXPECT_FALSE(FrontWorld::work_runs(*front));
    EXPECT_TRUE(FrontWorld::state(*front).lock()->phase.idle());
    EXPECT_FALSE(FrontWorld::state(*front).lock()->failure);
  };
  FrontWorld::start_work(*front, WorkKind::kInstall);
  EXPECT_EQ(threads.refused.load(), 1);
  at_rest();
  EXPECT_FALSE(FrontWorld::last_work(*front));
  EXPECT_THAT(FrontWorld::log_texts(*front),
              Contains("the work thread did not start: Resource temporarily unavailable"));

  // A game of an earlier run holds the instance folder: the ready line offers to close it.
  FrontWorld::set_earlier_instance(*front, world.temp / "game/instances/s1");
  FrontWorld::state(*front).lock()->earlier_game =
      core::Lock{.pid = 1, .started = 1, .java = "java"};
  ASSERT_EQ(
      line_act(*FrontWorld::state(*front).lock(), front::testing::FrontWorld::now_unix(*front)),
      std::optional(ActId::kCloseGame));
  front->act(ActId::kCloseGame);
  EXPECT_EQ(threads.refused.load(), 2);
  at_rest();
  EXPECT_THAT(FrontWorld::log_texts(*front),
              Contains("the earlier game was not closed: Resource temporarily unavailable"));
  // The slot is free: the next start is tried again.
  FrontWorld::start_work(*front, WorkKind::kInstall);
  EXPECT_EQ(threads.refused.load(), 3);
  EXPECT_EQ(front.use_count(), 1);
}

// The quick check's verdicts on the folder as it stands: nothing of the build, all of it, one
// file changed by hand.
TEST_F(WorkTest, TheQuickCheckTellsWhatTheFolderNeeds) {
  FrontWorld::slots(*front_).build.set(build_);
  const auto check = [this] {
    FrontWorld::work(*front_).check_build();
    return FrontWorld::state(*front_).lock()->check;
  };
  EXPECT_EQ(check(), (BuildCheck{BuildCheck::Needs{
                         .files = kFiles + 2, .bytes = kFiles * kFileBytes + 17, .fresh = true}}));

  // What a first install cut short leaves: a file in its place and the install's marker. That is
  // no game the player had, here or after a restart: the button still offers an install.
  const fs::path instance = world.temp / "game/instances/s1";
  fs::create_directories(instance / "data");
  fs::copy_file(world.temp / "build/data/part0.bin", instance / "data/part0.bin");
  core::testing::write_file(instance / game::install::kPresetDue, "");
  EXPECT_EQ(check(),
            (BuildCheck{BuildCheck::Needs{
                .files = kFiles + 1, .bytes = (kFiles - 1) * kFileBytes + 17, .fresh = true}}));

  FrontWorld::start_work(*front_, WorkKind::kInstall);
  ASSERT_TRUE(ended());
  world.env.clock().advance(60s);
  // Its own publication moves the clock on: the check's time lies between these two.
  const std::uint64_t before = front::testing::FrontWorld::now_unix(*front_);
  const BuildCheck ready = check();
  const auto* checked = std::get_if<BuildCheck::Ready>(&ready.value);
  ASSERT_NE(checked, nullptr);
  EXPECT_GE(checked->checked_at, before);
  EXPECT_LE(checked->checked_at, front::testing::FrontWorld::now_unix(*front_));
  EXPECT_EQ(FrontWorld::state(*front_).lock()->installed, std::optional<std::uint64_t>(1));

  core::testing::write_file(world.temp / "game/instances/s1/data/part5.bin", "short");
  EXPECT_EQ(check(),
            (BuildCheck{BuildCheck::Needs{.files = 1, .bytes = kFileBytes, .fresh = false}}));
  EXPECT_EQ(FrontWorld::state(*front_).lock()->build_files, kFiles + 2);
}

// Publishes the folder `folder` as build `version` of the world "s1" and gives what the front
// reads of it.
std::shared_ptr<const BuildData> publish_build(const fs::path& folder, std::uint64_t version,
                                               const fs::path& dist, const std::string& url) {
  devnet::publish::BuildRecipe recipe;
  recipe.version = version;
  recipe.platform = std::string(platform::kPlatformName);
  recipe.java = "runtime/java";
  recipe.strict_dirs = {"runtime"};
  recipe.main_class = "game.Main";
  recipe.classpath = {"runtime/game.jar"};
  auto published = devnet::publish::publish_folder(folder, recipe, dist);
  EXPECT_TRUE(published) << published.error();
  if (!published) return nullptr;
  auto manifest = proto::manifest::verify_manifest(published->manifest_json, published->manifest,
                                                   "demo", version);
  EXPECT_TRUE(manifest) << manifest.error().text();
  if (!manifest) return nullptr;
  BuildData data;
  data.server.id = "s1";
  data.server.title = "Мир";
  data.server.build.id = "demo";
  data.server.build.version = version;
  data.manifest = std::move(*manifest);
  data.dist_urls = {url};
  data.sequence = 10 + version;
  return std::make_shared<const BuildData>(std::move(data));
}

// A loaded catalog of the world, so that the main screen shows the check's verdict and a
// failure's line, as the window does.
Listing world_listing(std::uint64_t version) {
  Listing listing;
  listing.server.id = "s1";
  listing.server.title = "Мир";
  listing.server.build.version = version;
  listing.titles = {"Мир"};
  listing.expires_at = std::numeric_limits<std::uint64_t>::max();
  return listing;
}

// An update cut during its download (the launcher ended, or the player cancelled) leaves the
// installed game in place: the button offers the update again, not a first install, here and at
// the next start; a small update is worded in kilobytes.
TEST_F(WorkTest, ACutUpdateStillOffersTheUpdate) {
  FrontWorld::slots(*front_).build.set(build_);
  FrontWorld::start_work(*front_, WorkKind::kInstall);
  ASSERT_TRUE(ended());
  ASSERT_TRUE(
      std::holds_alternative<BuildCheck::Ready>(FrontWorld::state(*front_).lock()->check.value));

  // The next build changes one file, of 45,046 bytes; its download holds still until cut.
  const std::string changed = core::testing::random_content(45'046, 99);
  core::testing::write_file(world.temp / "build/data/part3.bin", changed);
  auto next = publish_build(world.temp / "build", 2, dist_, site_->url());
  ASSERT_TRUE(next);
  const std::string object = proto::hash::sha256_hex(changed).value().string();
  site_->fault("/objects/" + object.substr(0, 2) + "/" + object,
               devnet::Fault::of(devnet::Fault::Kind::Stall, 1), devnet::Times::Always);
  FrontWorld::slots(*front_).build.set(next);
  FrontWorld::state(*front_).lock()->listing = CatalogState::loaded(world_listing(2));
  FrontWorld::work(*front_).check_build();
  const auto offered = [this] { return button_line(*FrontWorld::state(*front_).lock(), 0); };
  EXPECT_EQ(offered().button.label, "Обновить · 44 КБ");

  const std::size_t before = world.shell->views().size();
  FrontWorld::start_work(*front_, WorkKind::kInstall);
  ASSERT_TRUE(eventually([&] {
    const auto views = world.shell->views();
    return std::any_of(views.begin() + static_cast<std::ptrdiff_t>(before), views.end(),
                       [](const View& view) {
                         return downloading(view) && view.line.title.starts_with("0 из 44 КБ");
                       });
  }));
  front_->act(ActId::kCancel);
  site_->release_stalls();
  ASSERT_TRUE(ended());

  for (const char* when : {"after the cut", "at the next start"}) {
    SCOPED_TRACE(when);
    FrontWorld::work(*front_).check_build();
    const FrontState state = *FrontWorld::state(*front_).lock();
    EXPECT_EQ(state.check,
              (BuildCheck{BuildCheck::Needs{.files = 1, .bytes = 45'046, .fresh = false}}));
    const ButtonLine line = button_line(state, 0);
    EXPECT_EQ(line.button.kind, Kind::kUpdate);
    EXPECT_EQ(line.button.label, "Обновить · 44 КБ");
  }
  site_->clear_faults();
  FrontWorld::start_work(*front_, WorkKind::kInstall);
  ASSERT_TRUE(ended());
  EXPECT_TRUE(
      std::holds_alternative<BuildCheck::Ready>(FrontWorld::state(*front_).lock()->check.value));
}

// What the player keeps where an update puts something stays, and the window names it from the
// game folder and asks to move it out and press again (not to choose another folder); each press
// after that goes on, and once the way is clear the update finishes. A build file the game
// rewrote where a folder goes, and a folder of the build the player added a file to where a file
// goes.
TEST_F(WorkTest, TheWindowNamesWhatThePlayerKeepsInTheUpdatesWay) {
  const auto put = [](const fs::path& file, std::string_view content) {
    fs::create_directories(file.parent_path());
    core::testing::write_file(file, content);
  };
  const fs::path first = world.temp / "first";
  put(first / "runtime/java", "#!/bin/sh\n");
  put(first / "runtime/game.jar", "classes");
  put(first / "config/opts.cfg", "fov = 70\n");
  put(first / "shaders/water.glsl", "void main() {}\n");
  auto one = publish_build(first, 1, dist_, site_->url());
  ASSERT_TRUE(one);
  FrontWorld::slots(*front_).build.set(one);
  FrontWorld::start_work(*front_, WorkKind::kInstall);
  ASSERT_TRUE(ended());
  ASSERT_FALSE(FrontWorld::state(*front_).lock()->failure);

  const fs::path instance = world.temp / "game/instances/s1";
  put(instance / "config/opts.cfg", "fov = 110\n");  // the game's own
  put(instance / "shaders/mine.glsl", "the player's");

  const fs::path second = world.temp / "second";
  put(second / "runtime/java", "#!/bin/sh\n");
  put(second / "runtime/game.jar", "classes");
  put(second / "config/opts.cfg/video.cfg", "fov = 70\n");
  put(second / "shaders", "packed shaders");
  auto two = publish_build(second, 2, dist_, site_->url());
  ASSERT_TRUE(two);
  FrontWorld::slots(*front_).build.set(two);
  FrontWorld::state(*front_).lock()->listing = CatalogState::loaded(world_listing(2));

  const fs::path moved = world.temp / "moved";
  fs::create_directories(moved);
  const struct {
    std::string shown;
    fs::path entry;
  } in_the_way[] = {{"instances/s1/config/opts.cfg", instance / "config/opts.cfg"},
                    {"instances/s1/shaders", instance / "shaders"}};
  bool first_press = true;
  for (const auto& entry : in_the_way) {
    SCOPED_TRACE(entry.shown);
    if (first_press) {
      FrontWorld::start_work(*front_, WorkKind::kInstall);
      first_press = false;
    } else {
      front_->act(ActId::kRetry);
    }
    ASSERT_TRUE(ended());
    const FrontState state = *FrontWorld::state(*front_).lock();
    ASSERT_TRUE(state.failure);
    EXPECT_EQ(state.failure->code, core::FailureCode::Dsk02) << state.failure->detail;
    EXPECT_FALSE(state.failure->in_the_way.empty()) << state.failure->detail;
    const View view = build_view(state, 0);
    EXPECT_EQ(view.button.label, "Ошибка · DSK-02");
    EXPECT_EQ(view.line.title, "Мешает «" + entry.shown +
                                   "»: лаунчер не удаляет то, что положил не он. Перенесите это "
                                   "из папки игры и нажмите «Повторить»");
    EXPECT_EQ(view.line.detail, "Код DSK-02");
    ASSERT_TRUE(view.line.act);
    EXPECT_EQ(view.line.act->id, ActId::kRetry);
    EXPECT_TRUE(fs::exists(entry.entry));  // nothing of the player's went
    fs::rename(entry.entry, moved / entry.entry.filename());
  }
  front_->act(ActId::kRetry);
  ASSERT_TRUE(ended());
  const FrontState state = *FrontWorld::state(*front_).lock();
  EXPECT_FALSE(state.failure);
  EXPECT_TRUE(std::holds_alternative<BuildCheck::Ready>(state.check.value));
  EXPECT_EQ(core::testing::read_file(instance / "shaders"), "packed shaders");
  EXPECT_EQ(core::testing::read_file(moved / "shaders/mine.glsl"), "the player's");
  EXPECT_EQ(core::testing::read_file(moved / "opts.cfg"), "fov = 110\n");
}

// The ready line's close-game act: taken only while it is offered and no work runs; the close
// ends idle with the quick check run again.
TEST_F(WorkTest, TheCloseGameActClosesAndChecksAgain) {
  FrontWorld::slots(*front_).build.set(build_);
  const fs::path instance = world.temp / "game/instances/s1";
  const auto offer = [&] {
    FrontWorld::set_earlier_instance(*front_, instance);
    FrontWorld::state(*front_).lock()->earlier_game =
        core::Lock{.pid = 1, .started = 1, .java = "java"};
  };

  offer();
  std::optional<WorkSlot::Hold> work = FrontWorld::hold_work(*front_);
  ASSERT_TRUE(work);
  front_->act(ActId::kCloseGame);
  EXPECT_TRUE(FrontWorld::state(*front_).lock()->phase.idle());
  work.reset();

  front_->act(ActId::kCloseGame);
  ASSERT_TRUE(ended());
  const FrontState state = *FrontWorld::state(*front_).lock();
  EXPECT_TRUE(state.phase.idle());
  EXPECT_FALSE(FrontWorld::work_runs(*front_));
  EXPECT_FALSE(state.earlier_game);  // the check found no game left
  EXPECT_TRUE(std::holds_alternative<BuildCheck::Needs>(state.check.value));
  const auto views = world.shell->views();
  EXPECT_TRUE(std::ranges::any_of(views, [](const View& v) {
    return v.button.kind == Kind::kLaunch && v.button.label == "Закрываю игру";
  }));

  // Not offered (no earlier game): nothing happens.
  front_->act(ActId::kCloseGame);
  EXPECT_FALSE(FrontWorld::work_runs(*front_));
}

TEST_F(WorkTest, RefusesASecondWorkWithoutAWord) {
  FrontWorld::slots(*front_).build.set(build_);
  stall_one();
  FrontWorld::start_work(*front_, WorkKind::kInstall);
  ASSERT_TRUE(seen_download());
  const auto lines = log();
  const auto views = world.shell->views().size();
  FrontWorld::start_work(*front_, WorkKind::kVerify);
  FrontWorld::start_work(*front_, WorkKind::kInstall);
  EXPECT_EQ(log(), lines);
  EXPECT_EQ(FrontWorld::last_work(*front_), std::optional(WorkKind::kInstall));
  // Progress reports of the running download may land meanwhile (more of them on a busy
  // machine); the refusals themselves show nothing else.
  const auto after = world.shell->views();
  for (std::size_t i = views; i < after.size(); ++i) {
    EXPECT_TRUE(downloading(after[i])) << "view " << i << " after the refusals";
  }
  site_->release_stalls();
  site_->clear_faults();
}

TEST_F(WorkTest, CancelDuringTheDownloadKeepsStaging) {
  FrontWorld::slots(*front_).build.set(build_);
  stall_one();
  FrontWorld::start_work(*front_, WorkKind::kInstall);
  // Half the build is fetched: everything but the stalled object arrives.
  ASSERT_TRUE(eventually([this] {
    for (const View& view : world.shell->views())
      if (downloading(view) && view.button.progress.value_or(0) >= 50) return true;
    return false;
  }));
  front_->act(ActId::kCancel);
  EXPECT_TRUE(FrontWorld::cancel_asked(*front_));
  site_->release_stalls();
  ASSERT_TRUE(ended());

  const FrontState state = *FrontWorld::state(*front_).lock();
  EXPECT_TRUE(state.phase.idle());
  EXPECT_FALSE(state.failure);
  // Whatever the cut first install placed, the button still offers an install.
  const auto* needs = std::get_if<BuildCheck::Needs>(&state.check.value);
  ASSERT_NE(needs, nullptr);
  EXPECT_TRUE(needs->fresh);
  std::size_t kept = 0;
  for (const auto& entry : fs::recursive_directory_iterator(world.temp / "game/staging")) {
    if (entry.is_regular_file()) ++kept;
  }
  EXPECT_GT(kept, 0U);
  // The busy marker was let go: the next work takes the folder.
  site_->clear_faults();
  FrontWorld::start_work(*front_, WorkKind::kInstall);
  ASSERT_TRUE(ended());
  EXPECT_TRUE(
      std::holds_alternative<BuildCheck::Ready>(FrontWorld::state(*front_).lock()->check.value));
}

TEST_F(WorkTest, RetryAfterAFailureStartsTheSameWork) {
  FrontWorld::start_work(*front_, WorkKind::kInstall);  // no build read yet
  ASSERT_TRUE(ended());
  {
    const FrontState state = *FrontWorld::state(*front_).lock();
    ASSERT_TRUE(state.failure);
    EXPECT_EQ(state.failure->code, core::FailureCode::Cat03);
    EXPECT_EQ(state.failure->detail, "the build is not read yet");
  }
  EXPECT_EQ(FrontWorld::last_work(*front_), std::optional(WorkKind::kInstall));

  FrontWorld::slots(*front_).build.set(build_);
  FrontWorld::retry(*front_);
  ASSERT_TRUE(ended());
  const FrontState state = *FrontWorld::state(*front_).lock();
  EXPECT_FALSE(state.failure);
  EXPECT_TRUE(std::holds_alternative<BuildCheck::Ready>(state.check.value));
  const auto lines = log();
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "work: Install"), 2);
}

TEST_F(WorkTest, RetryWithoutAFailureOnlyRefreshes) {
  FrontWorld::state(*front_).lock()->listing = CatalogState{CatalogState::Failed{}};
  FrontWorld::retry(*front_);
  EXPECT_FALSE(FrontWorld::work_runs(*front_));
  EXPECT_TRUE(FrontWorld::refresh_owed(*front_));
  EXPECT_TRUE(std::holds_alternative<CatalogState::Loading>(
      FrontWorld::state(*front_).lock()->listing.value));
  EXPECT_THAT(log(), Not(Contains(HasSubstr("work: "))));
}

TEST_F(WorkTest, Auth02DuringAWorkSignsOutLocally) {
  std::optional<WorkSlot::Hold> work = FrontWorld::hold_work(*front_);
  ASSERT_TRUE(work);
  FrontWorld::set_last_work(*front_, WorkKind::kInstall);
  FrontWorld::finish_work(
      *front_, WorkResult::failed({core::FailureCode::Auth02, "the session ended"}), *work);
  const FrontState state = *FrontWorld::state(*front_).lock();
  EXPECT_FALSE(state.failure);
  EXPECT_FALSE(state.nick);
  EXPECT_TRUE(state.form.banner);
  EXPECT_FALSE(FrontWorld::last_work(*front_));
  EXPECT_FALSE(FrontWorld::work_runs(*front_));
}

TEST_F(WorkTest, AConfirmedQuitDuringADownloadEndsWithoutALastPublish) {
  FrontWorld::slots(*front_).build.set(build_);
  stall_one();
  FrontWorld::start_work(*front_, WorkKind::kInstall);
  ASSERT_TRUE(seen_download());
  EXPECT_EQ(front_->close_requested(), 2);
  EXPECT_EQ(FrontWorld::state(*front_).lock()->pending, PendingConfirm::kQuit);
  front_->confirm(true);
  EXPECT_TRUE(FrontWorld::cancel_asked(*front_));
  EXPECT_TRUE(FrontWorld::game_end_asked(*front_));
  site_->release_stalls();
  ASSERT_TRUE(ended());

  EXPECT_THAT(world.shell->windows(), Contains(Shell::kQuit));
  EXPECT_THAT(log(), Contains("the program ends after the work, as the player asked"));
  // No view of the idle launcher ever left (it would wait for the server list): the last one
  // still shows the work.
  const auto views = world.shell->views();
  ASSERT_FALSE(views.empty());
  EXPECT_NE(views.back().line.title, "Загружаю список серверов");
}

TEST_F(WorkTest, AnswersTheShellsQuestionsByThePhase) {
  EXPECT_EQ(front_->close_requested(), 0);
  EXPECT_EQ(front_->exit_requested(), 0);
  std::optional<WorkSlot::Hold> work = FrontWorld::hold_work(*front_);
  ASSERT_TRUE(work);
  FrontWorld::state(*front_).lock()->phase = WorkPhase{WorkPhase::InGame{}};
  EXPECT_EQ(front_->close_requested(), 1);
  EXPECT_TRUE(FrontWorld::minimized_by_close(*front_));
  EXPECT_FALSE(FrontWorld::window_shown(*front_));
  EXPECT_EQ(FrontWorld::state(*front_).lock()->pending, PendingConfirm::kNone);
  EXPECT_EQ(front_->exit_requested(), 2);
  EXPECT_EQ(FrontWorld::state(*front_).lock()->pending, PendingConfirm::kQuit);
  // The answer no takes the question away and raises nothing.
  front_->confirm(false);
  EXPECT_EQ(FrontWorld::state(*front_).lock()->pending, PendingConfirm::kNone);
  EXPECT_FALSE(FrontWorld::cancel_asked(*front_));
  // Nothing pending: nothing published.
  const auto views = world.shell->views().size();
  front_->confirm(true);
  EXPECT_EQ(world.shell->views().size(), views);
}

TEST_F(WorkTest, APressWhileSignedOutDoesNothingAndAStalePressIsLogged) {
  FrontWorld::state(*front_).lock()->nick.reset();
  const auto lines = log();
  front_->press(Kind::kInstall);
  EXPECT_EQ(log(), lines);
  FrontWorld::state(*front_).lock()->nick = "steve";
  front_->press(Kind::kRestart);
  EXPECT_THAT(log(), Contains("a press on Restart, which is not shown any more"));
  EXPECT_FALSE(FrontWorld::work_runs(*front_));
}

#endif  // _WIN32
}  // namespace
}  // namespace front
