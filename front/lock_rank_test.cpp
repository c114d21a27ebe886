#include "front/lock_rank.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace front::lock_rank {
namespace {

TEST(LockRank, TheOrderAndItsPaths) {
  struct Case {
    Rank held;
    Rank taken;
    bool may;
  };
  const Case cases[] = {
      {Rank::kLast, Rank::kState, true},
      {Rank::kState, Rank::kLast, false},
      {Rank::kFolder, Rank::kLast, true},
      {Rank::kFolder, Rank::kSession, true},  // through account_lock or the state
      {Rank::kFolder, Rank::kMeter, true},    // a progress report on the work thread
      {Rank::kUpdatePublished, Rank::kState, true},
      {Rank::kAccount, Rank::kLast, false},
      {Rank::kState, Rank::kFolder, false},
      {Rank::kSession, Rank::kState, false},
      {Rank::kMeter, Rank::kState, false},
      {Rank::kFolder, Rank::kWaitingReport, true},  // the install's own reports
      {Rank::kWaitingReport, Rank::kState, false},
      {Rank::kState, Rank::kState, false},
      {Rank::kCatalog, Rank::kState, false},
      {Rank::kState, Rank::kCatalog, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(kNames[static_cast<std::size_t>(c.held)]) + " then " +
                 std::string(kNames[static_cast<std::size_t>(c.taken)]));
    EXPECT_EQ(may_nest(c.held, c.taken), c.may);
  }
}

#ifndef NDEBUG
TEST(LockRank, ATakeAgainstTheOrderStopsTheProgram) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  Mutex last(Rank::kLast);
  Mutex state(Rank::kState);
  Mutex folder(Rank::kFolder);
  {
    // In order, and a try that waits for nothing, pass.
    const std::scoped_lock outer(last);
    const std::scoped_lock inner(state);
    std::unique_lock tried(folder, std::try_to_lock);
    EXPECT_TRUE(tried.owns_lock());
  }
  EXPECT_DEATH(
      {
        const std::scoped_lock outer(state);
        const std::scoped_lock inner(last);
      },
      "lock order broken: last is taken while state is held");
  // Two locks of one rank held: releasing one leaves the rank held.
  Mutex other_state(Rank::kState);
  EXPECT_DEATH(
      {
        const std::scoped_lock outer(state);
        std::unique_lock tried(other_state, std::try_to_lock);
        tried.unlock();
        const std::scoped_lock inner(last);
      },
      "lock order broken: last is taken while state is held");
  // Released locks are forgotten: the same take alone passes.
  { const std::scoped_lock outer(state); }
  const std::scoped_lock alone(last);
}

// Each thread keeps its own record of what it holds, and a thread that held ranked locks ends
// cleanly: the record leaves nothing to undo at the thread's exit, where the statically linked
// Windows build may already have freed the thread's own storage.
TEST(LockRank, ThreadsThatHeldRankedLocksEndCleanly) {
  Mutex last(Rank::kLast);
  Mutex state(Rank::kState);
  for (int round = 0; round < 20; ++round) {
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
      threads.emplace_back([&] {
        const std::scoped_lock outer(last);
        const std::scoped_lock inner(state);
      });
    }
    // While the workers take the locks, this thread holds none of them: the state first passes.
    { const std::scoped_lock alone(state); }
    for (std::thread& thread : threads) thread.join();
  }
  const std::scoped_lock outer(last);
  const std::scoped_lock inner(state);
}
#endif

}  // namespace
}  // namespace front::lock_rank
