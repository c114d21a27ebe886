#include "front/task.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "front/testing/latch.h"

namespace front {
namespace {

// Threads that the system refuses, as when it runs out of them.
class RefusingThreads final : public platform::thread::Threads {
 public:
  std::expected<void, std::string> start(std::string_view, std::function<void()>) override {
    return std::unexpected(std::string("Resource temporarily unavailable"));
  }
};

platform::thread::Threads& threads() { return platform::thread::system(); }

TEST(Task, StartsOnceAtATimeAndAgainAfterTheRunEnds) {
  Task task;
  testing::Latch go(1);
  std::atomic<int> runs{0};
  const auto body = [&](Task::Run&) {
    ++runs;
    go.wait();
  };
  EXPECT_EQ(task.start(threads(), "orteg-test", body), true);
  EXPECT_TRUE(task.running());
  EXPECT_EQ(task.start(threads(), "orteg-test", body), false);
  const auto first = task.last_end();
  go.count_down();
  first->wait();
  EXPECT_FALSE(task.running());
  EXPECT_EQ(runs.load(), 1);

  EXPECT_EQ(task.start(threads(), "orteg-test", body), true);
  EXPECT_NE(task.last_end(), first);
  task.last_end()->wait();
  EXPECT_EQ(runs.load(), 2);
}

TEST(Task, AReleasedRunLetsTheNextStartInBeforeItEnds) {
  Task task;
  testing::Latch released(1);
  testing::Latch finish(1);
  ASSERT_EQ(task.start(threads(), "orteg-test",
                       [&](Task::Run& run) {
                         run.release();
                         run.release();  // a second release changes nothing
                         released.count_down();
                         finish.wait();
                       }),
            true);
  released.wait();
  const auto first = task.last_end();
  EXPECT_FALSE(task.running());
  EXPECT_EQ(task.start(threads(), "orteg-test", [](Task::Run&) {}), true);
  EXPECT_FALSE(first->ended());
  finish.count_down();
  first->wait();
  task.last_end()->wait();
}

// The body reads its token once the request is made instead of sleeping in a stop-token wait:
// on Windows the standard library's hand-over between a stop callback and its removal can lose
// its wake-up (see front/testing/latch.h), which is the library's fault, not the task's.
TEST(Task, ARunSeesAStopRequest) {
  Task task;
  testing::Latch started(1);
  testing::Latch asked(1);
  std::atomic<bool> stopped_at_start{true};
  std::atomic<bool> stopped{false};
  ASSERT_EQ(task.start(threads(), "orteg-test",
                       [&](Task::Run& run) {
                         stopped_at_start = run.stop_token().stop_requested();
                         started.count_down();
                         asked.wait();
                         stopped = run.stop_token().stop_requested();
                       }),
            true);
  started.wait();
  task.request_stop();
  asked.count_down();
  task.last_end()->wait();
  EXPECT_FALSE(stopped_at_start.load());
  EXPECT_TRUE(stopped.load());
}

// Whoever waits for the end may rely on the body's captures being gone: a front held by the
// body is released before the end is marked.
TEST(Task, TheBodysCapturesAreGoneWhenTheEndIsMarked) {
  Task task;
  auto held = std::make_shared<int>(7);
  const std::weak_ptr<int> weak = held;
  ASSERT_EQ(task.start(threads(), "orteg-test", [held = std::move(held)](Task::Run&) {}), true);
  task.last_end()->wait();
  EXPECT_TRUE(weak.expired());
}

TEST(Task, AThreadTheSystemRefusesLeavesTheTaskFree) {
  Task task;
  RefusingThreads refusing;
  bool ran = false;
  const auto started = task.start(refusing, "orteg-test", [&](Task::Run&) { ran = true; });
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error(), "Resource temporarily unavailable");
  EXPECT_FALSE(ran);
  EXPECT_FALSE(task.running());
  EXPECT_TRUE(task.last_end()->ended());
  EXPECT_EQ(task.start(threads(), "orteg-test", [](Task::Run&) {}), true);
  task.last_end()->wait();
}

TEST(WorkSlot, OneHolderAtATimeAndEveryReleaseRunsTheAfterWorkStep) {
  std::atomic<bool> taken{false};
  int after = 0;
  bool quitting = false;
  WorkSlot slot(taken, [&] {
    ++after;
    return quitting;
  });
  {
    std::optional<WorkSlot::Hold> first = slot.try_hold();
    ASSERT_TRUE(first);
    EXPECT_TRUE(slot.busy());
    EXPECT_FALSE(slot.try_hold());
    quitting = true;
    EXPECT_TRUE(first->release());
    EXPECT_FALSE(slot.busy());
    EXPECT_EQ(after, 1);
    EXPECT_FALSE(first->release());  // released once only
    EXPECT_EQ(after, 1);
  }
  EXPECT_EQ(after, 1);
  // A hold dropped unreleased releases the same way.
  { std::optional<WorkSlot::Hold> dropped = slot.try_hold(); }
  EXPECT_FALSE(slot.busy());
  EXPECT_EQ(after, 2);
  // A kept hold keeps the slot and runs nothing.
  {
    std::optional<WorkSlot::Hold> kept = slot.try_hold();
    ASSERT_TRUE(kept);
    kept->keep();
  }
  EXPECT_TRUE(slot.busy());
  EXPECT_FALSE(slot.try_hold());
  EXPECT_EQ(after, 2);
}

TEST(WorkSlot, AWaitingHolderGetsTheSlotWhenItIsReleased) {
  std::atomic<bool> taken{false};
  WorkSlot slot(taken, [] { return false; });
  std::optional<WorkSlot::Hold> first = slot.try_hold();
  ASSERT_TRUE(first);
  testing::Latch waiting(1);
  std::atomic<bool> got{false};
  std::thread waiter([&] {
    waiting.count_down();
    WorkSlot::Hold second = slot.hold();
    got = true;
  });
  waiting.wait();
  // The waiter cannot have the slot while the first holds it, whenever it got to its wait.
  EXPECT_FALSE(got.load());
  (void)first->release();
  waiter.join();
  EXPECT_TRUE(got.load());
  EXPECT_FALSE(slot.busy());
}

}  // namespace
}  // namespace front
