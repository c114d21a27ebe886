// The work engine against the stand-in distribution: a headless front with the recording shell
// installs a published build, refuses a second work, cancels a download and keeps what it
// fetched, retries a failed work, signs out on AUTH-02 and ends after a confirmed quit.
//
// The front's clock is the manual one; every emitted view moves it on by 300 ms, so the speed
// meter sees time pass exactly as fast as the front reports. A case that needs the download to
// hold still stalls one object on the distribution until the case releases it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/testing/random_content.h"
#include "core/testing/temp_dir.h"
#include "devnet/publish.h"
#include "devnet/site.h"
#include "front/front.h"
#include "front/speed.h"
#include "front/testing/front_world.h"
#include "proto/manifest.h"

namespace front {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::Contains;
using testing::eventually;
using testing::FrontWorld;
using ::testing::HasSubstr;
using ::testing::Not;

// Together with runtime/java and runtime/game.jar this makes a build of 26 files, which is the
// count the install case looks for as kFiles + 2.
constexpr std::size_t kFiles = 24;
constexpr std::size_t kFileBytes = 96 * 1024;

bool downloading(const View& view) { return view.button.kind == Kind::kLoad; }

// Each case gets a build published to a folder, a site that serves it and a front signed in as
// steve on an empty game root. The build stays out of the front until a case puts it into
// slots.build, so a case can also start a work with no build. A work runs on its own thread, so
// the cases wait with ended() before they check its result.
class WorkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const fs::path build_dir = world.temp / "build";
    for (std::size_t i = 0; i < kFiles; ++i) {
      const fs::path file = build_dir / "data" / ("part" + std::to_string(i) + ".bin");
      fs::create_directories(file.parent_path());
      // Each part has its own seed, 7 through 30, so the parts differ in content from one another.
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
    // A fatal failure here skips the case body, but TearDown still runs, so it has to cope with an
    // empty site_ and front_.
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
    // The id and version match the pair the manifest was verified against above.
    data.server.build.id = "demo";
    data.server.build.version = 1;
    data.manifest = std::move(*manifest);
    data.dist_urls = {site_->url()};
    data.sequence = 10;
    build_ = std::make_shared<const BuildData>(std::move(data));

    front_ = world.make({.game_root = world.temp / "game"});
    // Pressing the button does nothing while no one is signed in, so the cases start with a nick.
    front_->state.lock()->nick = "steve";
    world.shell->on_emit([this](const View&) { world.env.clock().advance(300ms); });
  }

  void TearDown() override {
    // A work still waiting on a stalled object would go on holding the front, so the stalls go
    // before the wait for the end.
    if (site_) site_->release_stalls();
    if (front_) {
      EXPECT_TRUE(ended());
    }
  }

  // The work thread has let the front go: only this case holds it.
  bool ended() {
    // This counts owners, so a case must not keep a second copy of the pointer, or the count never
    // falls to 1. It also holds when no work was started.
    return eventually([this] { return front_.use_count() == 1; });
  }

  // Stalls the first object of the build until the case releases it.
  void stall_one() {
    // The directory order is unspecified, so the stalled object may be a large part or one of the
    // tiny runtime files. No case may depend on which one it is.
    for (const auto& entry : fs::recursive_directory_iterator(dist_ / "objects")) {
      if (!entry.is_regular_file()) continue;
      const std::string path = "/" + fs::relative(entry.path(), dist_).generic_string();
      // The fault applies to repeated requests too, so a case that installs again clears it first.
      site_->fault(path, devnet::Fault::of(devnet::Fault::Kind::Stall, 1), devnet::Times::Always);
      return;
    }
  }

  bool seen_download() {
    return eventually([this] {
      // All recorded views are searched, not just the latest, so a download view that was already
      // replaced still counts. Only with a stalled object does this also mean that the download is
      // still going.
      for (const View& view : world.shell->views())
        if (downloading(view)) return true;
      return false;
    });
  }

  std::vector<std::string> log() const { return FrontWorld::log_texts(*front_); }

  // Declared first because dist_ is initialised from world.temp, and so destroyed last, after the
  // front and the site that use it.
  FrontWorld world;
  fs::path dist_ = world.temp / "dist";
  std::unique_ptr<devnet::Site> site_;
  std::shared_ptr<const BuildData> build_;
  std::shared_ptr<Front> front_;
};

TEST_F(WorkTest, InstallsWithRateAndTimeLeftInTheViews) {
  front_->slots.build.set(build_);
  front_->start_work(WorkKind::kInstall);
  ASSERT_TRUE(ended());

  bool rate_and_left = false;
  for (const View& view : world.shell->views()) {
    // The rate in the title and the time left must appear in the same view. One such view is
    // enough, as early ones may lack them.
    if (downloading(view) && view.line.title.find(" · ") != std::string::npos &&
        view.line.detail.starts_with("Осталось ")) {
      rate_and_left = true;
    }
  }
  EXPECT_TRUE(rate_and_left);
  // The state is copied under the lock, so the checks below run without holding it.
  const FrontState state = *front_->state.lock();
  EXPECT_TRUE(state.phase.idle());
  EXPECT_EQ(state.installed, std::optional<std::uint64_t>(1));
  EXPECT_TRUE(std::holds_alternative<BuildCheck::Ready>(state.check.value));
  EXPECT_FALSE(state.failure);
  // Success empties this slot, while a failure leaves the kind in it for retry().
  EXPECT_FALSE(front_->slots.last_work.get());
  EXPECT_FALSE(front_->flags.work_busy.load());
  EXPECT_THAT(log(), Contains("work: Install"));
  // The 17 extra bytes are the two runtime files: 10 for the script line with its newline and 7
  // for "classes". The total is 24 * 98304 + 17 = 2359313 bytes.
  EXPECT_THAT(log(), Contains(fmt::format("the files are ready: {} fetched, {} bytes", kFiles + 2,
                                          kFiles * kFileBytes + 17)));
  EXPECT_TRUE(fs::exists(world.temp / "game/instances/s1/data/part0.bin"));
}

TEST_F(WorkTest, RefusesASecondWorkWithoutAWord) {
  front_->slots.build.set(build_);
  stall_one();
  front_->start_work(WorkKind::kInstall);
  ASSERT_TRUE(seen_download());
  // Taken only once the download is visible, so the lines of the work's start are already in the
  // snapshot.
  const auto lines = log();
  const auto views = world.shell->views().size();
  front_->start_work(WorkKind::kVerify);
  front_->start_work(WorkKind::kInstall);
  EXPECT_EQ(log(), lines);
  // The refused verify must not replace the kind of the running work, or a later retry would
  // repeat the wrong one.
  EXPECT_EQ(front_->slots.last_work.get(), std::optional(WorkKind::kInstall));
  EXPECT_LE(world.shell->views().size(), views + 1);  // a progress report may land meanwhile
  site_->release_stalls();
  site_->clear_faults();
}

TEST_F(WorkTest, CancelDuringTheDownloadKeepsStaging) {
  front_->slots.build.set(build_);
  stall_one();
  front_->start_work(WorkKind::kInstall);
  // Half the build is fetched: everything but the stalled object arrives.
  ASSERT_TRUE(eventually([this] {
    for (const View& view : world.shell->views())
      if (downloading(view) && view.button.progress.value_or(0) >= 50) return true;
    return false;
  }));
  // Cancelled while one object is still held back, so the work cannot complete the build before it
  // meets the flag.
  front_->act(ActId::kCancel);
  EXPECT_TRUE(front_->flags.cancel.load());
  site_->release_stalls();
  ASSERT_TRUE(ended());

  const FrontState state = *front_->state.lock();
  EXPECT_TRUE(state.phase.idle());
  EXPECT_FALSE(state.failure);
  EXPECT_FALSE(std::holds_alternative<BuildCheck::Ready>(state.check.value));
  std::size_t kept = 0;
  for (const auto& entry : fs::recursive_directory_iterator(world.temp / "game/staging")) {
    if (entry.is_regular_file()) ++kept;
  }
  EXPECT_GT(kept, 0U);
  // The busy marker was let go: the next work takes the folder.
  site_->clear_faults();
  front_->start_work(WorkKind::kInstall);
  ASSERT_TRUE(ended());
  EXPECT_TRUE(std::holds_alternative<BuildCheck::Ready>(front_->state.lock()->check.value));
}

TEST_F(WorkTest, RetryAfterAFailureStartsTheSameWork) {
  front_->start_work(WorkKind::kInstall);  // no build read yet
  ASSERT_TRUE(ended());
  {
    const FrontState state = *front_->state.lock();
    ASSERT_TRUE(state.failure);
    EXPECT_EQ(state.failure->code, core::FailureCode::Cat03);
    EXPECT_EQ(state.failure->detail, "the build is not read yet");
  }
  // The failed work leaves its kind behind, and retry(), which takes no argument, depends on it.
  EXPECT_EQ(front_->slots.last_work.get(), std::optional(WorkKind::kInstall));

  front_->slots.build.set(build_);
  front_->retry();
  ASSERT_TRUE(ended());
  const FrontState state = *front_->state.lock();
  EXPECT_FALSE(state.failure);
  EXPECT_TRUE(std::holds_alternative<BuildCheck::Ready>(state.check.value));
  const auto lines = log();
  // One line comes from the start that failed for want of a build, the other from the retry.
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "work: Install"), 2);
}

TEST_F(WorkTest, RetryWithoutAFailureOnlyRefreshes) {
  // With no failure and no last work there is nothing to repeat, so retry() puts the failed
  // listing back to loading instead.
  front_->state.lock()->listing = CatalogState{CatalogState::Failed{}};
  front_->retry();
  EXPECT_FALSE(front_->flags.work_busy.load());
  EXPECT_TRUE(front_->flags.just_shown.load());
  EXPECT_TRUE(std::holds_alternative<CatalogState::Loading>(front_->state.lock()->listing.value));
  EXPECT_THAT(log(), Not(Contains(HasSubstr("work: "))));
}

TEST_F(WorkTest, Auth02DuringAWorkSignsOutLocally) {
  // No thread runs here: the marks of a running work are set by hand and its result is handed
  // straight to finish_work().
  front_->flags.work_busy.store(true);
  front_->slots.last_work.set(WorkKind::kInstall);
  front_->finish_work(WorkResult::failed({core::FailureCode::Auth02, "the session ended"}));
  const FrontState state = *front_->state.lock();
  EXPECT_FALSE(state.failure);
  EXPECT_FALSE(state.nick);
  EXPECT_TRUE(state.form.banner);
  // Unlike after other failures, the kind is dropped, so nothing is left to retry after the
  // sign-out.
  EXPECT_FALSE(front_->slots.last_work.get());
  EXPECT_FALSE(front_->flags.work_busy.load());
}

TEST_F(WorkTest, AConfirmedQuitDuringADownloadEndsWithoutALastPublish) {
  front_->slots.build.set(build_);
  stall_one();
  front_->start_work(WorkKind::kInstall);
  ASSERT_TRUE(seen_download());
  // The answer 2 means that a question was raised and the window has to wait for confirm(). The
  // last case but one shows the others: 0 when idle, 1 when the launcher hides behind a running
  // game.
  EXPECT_EQ(front_->close_requested(), 2);
  EXPECT_EQ(front_->state.lock()->pending, PendingConfirm::kQuit);
  front_->confirm(true);
  EXPECT_TRUE(front_->flags.cancel.load());
  EXPECT_TRUE(front_->flags.end_game.load());
  // The download has to come loose for the work to reach its end, where the quit is carried out.
  site_->release_stalls();
  ASSERT_TRUE(ended());

  EXPECT_TRUE(front_->flags.quitting.load());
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
  front_->flags.work_busy.store(true);
  front_->state.lock()->phase = WorkPhase{WorkPhase::InGame{}};
  EXPECT_EQ(front_->close_requested(), 1);
  EXPECT_TRUE(front_->flags.minimized_by_close.load());
  EXPECT_FALSE(front_->flags.shown.load());
  EXPECT_EQ(front_->state.lock()->pending, PendingConfirm::kNone);
  // In the same phase a close only hides the window, but an exit would end the program, so it asks
  // first.
  EXPECT_EQ(front_->exit_requested(), 2);
  EXPECT_EQ(front_->state.lock()->pending, PendingConfirm::kQuit);
  // The answer no takes the question away and raises nothing.
  front_->confirm(false);
  EXPECT_EQ(front_->state.lock()->pending, PendingConfirm::kNone);
  EXPECT_FALSE(front_->flags.cancel.load());
  // Nothing pending: nothing published.
  const auto views = world.shell->views().size();
  // A yes with no question open must have no effect, even right after an earlier question was
  // answered.
  front_->confirm(true);
  EXPECT_EQ(world.shell->views().size(), views);
  front_->flags.work_busy.store(false);
}

TEST_F(WorkTest, APressWhileSignedOutDoesNothingAndAStalePressIsLogged) {
  front_->state.lock()->nick.reset();
  const auto lines = log();
  front_->press(Kind::kInstall);
  EXPECT_EQ(log(), lines);
  front_->state.lock()->nick = "steve";
  // Restart is not the button this state shows, so the press is logged and starts no work.
  front_->press(Kind::kRestart);
  EXPECT_THAT(log(), Contains("a press on Restart, which is not shown any more"));
  EXPECT_FALSE(front_->flags.work_busy.load());
}

}  // namespace
}  // namespace front
