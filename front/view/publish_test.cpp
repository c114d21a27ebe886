// Publication of the view: numbering, equality without `seq`, the gap between loading views on
// the injected clock, and the order of emits under several publishing threads.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "front/front.h"
#include "front/testing/front_world.h"

namespace front {
namespace {

using std::chrono::milliseconds;
using ::testing::ElementsAre;
using testing::FrontWorld;

constexpr std::uint64_t kMiB = 1ULL << 20;

// Builds a working phase that is fetching `done` of `total` bytes with no time estimate. `rate`
// stays 0 unless a test needs a speed in the title.
WorkPhase fetching(std::uint64_t done, std::uint64_t total, std::uint64_t rate = 0) {
  return WorkPhase{WorkPhase::Working{
      .eta = std::nullopt,
      .progress = {game::InstallProgress::Fetching{.done = done, .total = total}},
      .rate = rate}};
}

// Each test gets its own world and front. `front` is declared after `world` because it is made
// from it, and members are destroyed in reverse, so the fixture lets go of the front first.
class PublishTest : public ::testing::Test {
 protected:
  // The view lines of the launcher log.
  std::vector<std::string> view_lines() const {
    std::vector<std::string> out;
    for (std::string& text : FrontWorld::log_texts(*front)) {
      // The prefix is the fixed start of the line `log_view` formats; other launcher log lines
      // must not disturb the counts.
      if (text.starts_with("view ")) out.push_back(std::move(text));
    }
    return out;
  }
  // Only writes the state; nothing is published until the test does so. The lock is a temporary
  // that ends with the statement, so the next `publish` can take it.
  void set_phase(WorkPhase phase) { FrontWorld::state(*front).lock()->phase = std::move(phase); }
  void advance(milliseconds by) { world.env.clock().advance(by); }

  FrontWorld world;
  std::shared_ptr<Front> front = world.make();
};

TEST_F(PublishTest, EqualPublishesEmitOnce) {
  front::testing::FrontWorld::publish(*front);
  front::testing::FrontWorld::publish(*front);
  EXPECT_THAT(world.shell->seqs(), ElementsAre(1U));
  EXPECT_EQ(FrontWorld::last(*front).lock()->seq, 1U);
  // The view is not loading, so the title follows the button label in the log line.
  EXPECT_THAT(view_lines(),
              ElementsAre("view Login Wait «Подключение» «Загружаю список серверов»"));
}

// The clock is not advanced between the two publishes: the gap applies only from one loading view
// to another, so this change leaves at once.
TEST_F(PublishTest, ChangedPictureGetsTheNextNumber) {
  front::testing::FrontWorld::publish(*front);
  FrontWorld::state(*front).lock()->nick = "bob";
  front::testing::FrontWorld::publish(*front);
  const std::vector<View> views = world.shell->views();
  ASSERT_EQ(views.size(), 2U);
  EXPECT_EQ(views[1].seq, 2U);
  EXPECT_EQ(views[1].screen, Screen::kMain);
  EXPECT_EQ(views[1].nick, "bob");
}

TEST_F(PublishTest, ViewCommandSharesTheNumberingAndIsNotEmitted) {
  // `view` stores its answer as the last view, just as an emit would, so the publish below finds
  // an equal picture and sends nothing.
  const View first = front->view();
  EXPECT_EQ(first.seq, 1U);
  EXPECT_TRUE(world.shell->views().empty());
  EXPECT_EQ(view_lines().size(), 1U);

  front::testing::FrontWorld::publish(*front);  // the same picture
  EXPECT_TRUE(world.shell->views().empty());

  const View again = front->view();  // unchanged: the current number, no new log line
  EXPECT_EQ(again.seq, 1U);
  EXPECT_EQ(again, first);
  EXPECT_EQ(view_lines().size(), 1U);

  FrontWorld::state(*front).lock()->nick = "bob";
  front::testing::FrontWorld::publish(*front);
  // Number 1 went out in the reply, so the first emit carries 2.
  EXPECT_THAT(world.shell->seqs(), ElementsAre(2U));
  EXPECT_EQ(front->view().seq, 2U);
}

TEST_F(PublishTest, ViewCommandNumbersAChangedPicture) {
  front::testing::FrontWorld::publish(*front);
  FrontWorld::state(*front).lock()->nick = "bob";
  const View answered = front->view();
  EXPECT_EQ(answered.seq, 2U);
  front::testing::FrontWorld::publish(*front);  // what the page already has from the reply
  EXPECT_THAT(world.shell->seqs(), ElementsAre(1U));
}

TEST_F(PublishTest, LoadingViewsKeepAGapOfATenthOfASecond) {
  set_phase(fetching(0, 100 * kMiB));
  front::testing::FrontWorld::publish(*front);
  set_phase(fetching(10 * kMiB, 100 * kMiB));
  advance(milliseconds(50));
  // The stored view is loading, 50 ms old, and the state is downloading, so `publish` returns
  // before building anything.
  front::testing::FrontWorld::publish(*front);
  EXPECT_THAT(world.shell->seqs(), ElementsAre(1U));

  advance(milliseconds(100));  // 150 ms after the emit
  front::testing::FrontWorld::publish(*front);
  EXPECT_THAT(world.shell->seqs(), ElementsAre(1U, 2U));
  // 10 of 100 MiB gives 10 percent; the emit carries the state as it is now, including the step
  // that was held back.
  EXPECT_EQ(world.shell->views().back().button.progress, 10);
  // The bar moved, the line did not: one log line for the whole download.
  EXPECT_THAT(view_lines(), ElementsAre("view Login Load «Загрузка»"));
}

// Only `stamp` moves the emit time, so a dropped publish leaves it alone. Nine attempts reach 90
// ms and are dropped; the tenth comes at 100 ms, which is no longer less than the gap, and is
// sent.
TEST_F(PublishTest, GapIsMeasuredFromTheLastEmitNotTheLastAttempt) {
  set_phase(fetching(0, 100 * kMiB));
  front::testing::FrontWorld::publish(*front);
  for (int i = 1; i <= 9; ++i) {  // ten events a second do not push the next view further off
    advance(milliseconds(10));
    set_phase(fetching(static_cast<std::uint64_t>(i) * kMiB, 100 * kMiB));
    front::testing::FrontWorld::publish(*front);
  }
  EXPECT_THAT(world.shell->seqs(), ElementsAre(1U));
  advance(milliseconds(10));
  set_phase(fetching(10 * kMiB, 100 * kMiB));
  front::testing::FrontWorld::publish(*front);
  EXPECT_THAT(world.shell->seqs(), ElementsAre(1U, 2U));
}

// The new view is not loading, so neither gap check applies 10 ms after the emit and the
// difference alone sends it.
TEST_F(PublishTest, EndOfADownloadIsNeverHeldBack) {
  set_phase(fetching(0, 100 * kMiB));
  front::testing::FrontWorld::publish(*front);
  advance(milliseconds(10));
  set_phase(WorkPhase{WorkPhase::Launching{}});
  front::testing::FrontWorld::publish(*front);
  EXPECT_THAT(world.shell->seqs(), ElementsAre(1U, 2U));
  EXPECT_EQ(world.shell->views().back().button.kind, Kind::kLaunch);
}

TEST_F(PublishTest, TitleChangeUnderTheSameLoadingLabelWaitsForTheGap) {
  set_phase(fetching(10 * kMiB, 100 * kMiB, kMiB));
  front::testing::FrontWorld::publish(*front);
  set_phase(fetching(10 * kMiB, 100 * kMiB, 2 * kMiB));  // only the speed in the title
  advance(milliseconds(99));
  front::testing::FrontWorld::publish(*front);
  EXPECT_THAT(world.shell->seqs(), ElementsAre(1U));
  // 99 ms is still inside the gap and 100 ms is not: the comparison is strict.
  advance(milliseconds(1));
  front::testing::FrontWorld::publish(*front);
  EXPECT_THAT(world.shell->seqs(), ElementsAre(1U, 2U));
  EXPECT_EQ(world.shell->views().back().line.title, "10 из 100 МБ · 2 МБ/с");
  // Loading lines leave the title out, so both views give the same text and the log holds it once.
  EXPECT_EQ(view_lines().size(), 1U);
}

// Covers the second gap check in `publish`: the early return needs a downloading state, so here
// the view is built and then dropped for its equal label and its age. A dropped view is not
// stored, so the next publish still sees the changed nick as a difference.
TEST_F(PublishTest, LoadingViewWithTheSameLabelWaitsForTheGapAlsoWhenNotDownloading) {
  set_phase(WorkPhase{WorkPhase::Working{.progress = {game::InstallProgress::Placing{}}}});
  front::testing::FrontWorld::publish(*front);
  advance(milliseconds(10));
  FrontWorld::state(*front).lock()->nick = "bob";  // the same label, "Подготовка"
  front::testing::FrontWorld::publish(*front);
  EXPECT_THAT(world.shell->seqs(), ElementsAre(1U));
  advance(milliseconds(90));
  front::testing::FrontWorld::publish(*front);
  EXPECT_THAT(world.shell->seqs(), ElementsAre(1U, 2U));
  EXPECT_EQ(world.shell->views().back().nick, "bob");
}

// A download report drops its publish before any lock; it must emit exactly when `publish`
// would: two fronts take the same steps, one publishing every step as any change does, the
// other publishing the download's reports as reports, and they send the same views.
TEST(PublishDownloadTest, EmitsExactlyWhenAPublishWould) {
  struct Step {
    const char* what;
    WorkPhase phase;
    milliseconds after{0};
    bool report = true;       // a download report; otherwise a change that publishes itself
    bool answer = false;      // the page asks for the view first (numbered, never emitted)
    std::size_t emitted = 0;  // the views sent so far
  };
  const auto at = [](std::uint64_t mib) { return fetching(mib * kMiB, 100 * kMiB); };
  // With the clock starting at 0, views leave at 1 ms (age unchecked after idle), 111 ms and 371
  // ms. The answer at 261 ms takes a number and restarts the gap, so the report at 321 ms is only
  // 60 ms old and is dropped, while the one at 371 ms is 110 ms old and is sent.
  const Step steps[] = {
      {"idle", WorkPhase{WorkPhase::Idle{}}, milliseconds(0), false, false, 1},
      {"the first report right after an idle view", at(0), milliseconds(1), true, false, 2},
      {"a report inside the gap", at(1), milliseconds(50), true, false, 2},
      {"a report past the gap", at(2), milliseconds(60), true, false, 3},
      {"a report after an answer, inside its gap", at(3), milliseconds(150), true, true, 3},
      {"the gap counts from the answer", at(4), milliseconds(60), true, false, 3},
      {"and ends 0.1 s after it", at(5), milliseconds(50), true, false, 4},
      {"the download ends", WorkPhase{WorkPhase::Launching{}}, milliseconds(1), false, false, 5},
      {"a report after a view that is not loading", at(6), milliseconds(1), true, false, 6},
  };
  FrontWorld as_change;
  FrontWorld as_report;
  const std::shared_ptr<Front> changed = as_change.make();
  const std::shared_ptr<Front> reported = as_report.make();
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    for (FrontWorld* world : {&as_change, &as_report}) {
      Front& front = world == &as_change ? *changed : *reported;
      world->env.clock().advance(step.after);
      FrontWorld::state(front).lock()->phase = step.phase;
      // Asked after the phase is written, so the answer already holds this step's progress and the
      // publish that follows has nothing to send.
      if (step.answer) (void)front.view();
      // Changes that are not reports use `publish` in both worlds. `publish_download` looks only
      // at the age of the loading view, so the end of the download, 1 ms after an emit, would be
      // dropped there.
      if (world == &as_report && step.report) {
        FrontWorld::publish_download(front);
      } else {
        FrontWorld::publish(front);
      }
    }
    EXPECT_EQ(as_change.shell->seqs().size(), step.emitted);
    // Numbers are compared here because equality of views, used after the loop, ignores `seq`.
    EXPECT_EQ(as_report.shell->seqs(), as_change.shell->seqs());
  }
  EXPECT_TRUE(as_report.shell->views() == as_change.shell->views());
}

TEST_F(PublishTest, ViewsLeaveInOrderUnderSeveralPublishingThreads) {
  std::atomic<int> inside{0};
  std::atomic<bool> overlapped{false};
  world.shell->on_emit([&](const View&) {
    // `fetch_add` returns the count before this call, so anything but 0 means another thread is
    // inside an emit; the yield gives others a chance to enter.
    if (inside.fetch_add(1) != 0) overlapped = true;
    std::this_thread::yield();
    inside.fetch_sub(1);
  });
  constexpr int kThreads = 4;
  constexpr int kEach = 50;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // `t` is captured by value because the loop changes it while the threads run.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        // The values 0 to 199 are all different, yet a thread may overwrite another's value before
        // it is published, so the number of emits is not fixed and the checks below do not assume
        // 200.
        FrontWorld::state(*front).lock()->bot = std::to_string(t * kEach + i);
        front::testing::FrontWorld::publish(*front);
      }
    });
  }
  // The emit callback refers to locals of this test and the checks read the results, so all
  // publishing must have ended first.
  for (std::thread& thread : threads) thread.join();

  EXPECT_FALSE(overlapped);
  const std::vector<std::uint64_t> seqs = world.shell->seqs();
  ASSERT_FALSE(seqs.empty());
  // Nothing calls `view` here, so each number taken belongs to an emit and the sequence runs from
  // 1 without holes.
  for (std::size_t i = 0; i < seqs.size(); ++i) EXPECT_EQ(seqs[i], i + 1);
  EXPECT_EQ(FrontWorld::last(*front).lock()->seq, seqs.size());
}

}  // namespace
}  // namespace front
