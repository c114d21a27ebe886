#include "front/lock_rank.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>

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
  // Released locks are forgotten: the same take alone passes.
  { const std::scoped_lock outer(state); }
  const std::scoped_lock alone(last);
}
#endif

}  // namespace
}  // namespace front::lock_rank
