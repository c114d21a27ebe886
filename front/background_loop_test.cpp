// The background loop's cadence over the stand-in network, its passes run one by one on the paced
// clock: the catalog is read again every 60 s while the window is shown and no work runs, the
// server pinged every 30 s while shown, the session checked every 60 s while shown, signed in
// and idle; a hidden window does none of it, and showing it again refreshes at once.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <ostream>
#include <string>
#include <thread>

#include "devnet/network.h"
#include "front/front.h"
#include "front/testing/front_world.h"
#include "front/testing/play_world.h"

namespace front {
namespace {

using namespace std::chrono_literals;
using testing::PlayWorld;

class BackgroundCadence : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(net_.ready()) << net_.error();
    const auto error = net_.publish();
    ASSERT_FALSE(error) << *error;
    front_ = net_.make_front();
    // The computer checks, run once after the first catalog, ask the mirrors too; they have
    // tests of their own.
    front_->flags.checks_started = true;
  }

  void TearDown() override {
    if (front_) {
      EXPECT_TRUE(settled());
    }
  }

  bool settled() { return testing::settled(front_); }

  // What the network saw so far: catalog reads, pings and session checks.
  struct Seen {
    std::size_t catalogs = 0;
    std::size_t pings = 0;
    std::size_t checks = 0;
    friend bool operator==(const Seen&, const Seen&) = default;
    friend void PrintTo(const Seen& seen, std::ostream* out) {
      *out << "{catalogs " << seen.catalogs << ", pings " << seen.pings << ", checks "
           << seen.checks << "}";
    }
  };
  Seen seen() {
    Seen out;
    for (const auto& request : net_.catalog().requests()) {
      out.catalogs += request.path == devnet::kCatalogPath ? 1 : 0;
    }
    out.pings = net_.ping().seen().size();
    out.checks = net_.count("/me");
    return out;
  }

  // One pass after `wait` on the front's clock; gives what it added to what the network saw.
  Seen pass_after(std::chrono::milliseconds wait) {
    net_.clock.sleep(wait);
    const Seen before = seen();
    net_.pass(*front_);
    EXPECT_TRUE(settled());
    const Seen after = seen();
    return {after.catalogs - before.catalogs, after.pings - before.pings,
            after.checks - before.checks};
  }

  PlayWorld net_;
  std::shared_ptr<Front> front_;
};

TEST_F(BackgroundCadence, RefreshesPingsAndChecksOnTheirOwnPeriods) {
  // The first pass reads the catalog and pings; nobody is signed in to check.
  EXPECT_EQ(pass_after(0ms), (Seen{1, 1, 0}));
  ASSERT_TRUE(front_->state.lock()->listing.listing());
  EXPECT_TRUE(std::holds_alternative<PingState::Answered>(front_->state.lock()->ping.value));
  ASSERT_TRUE(net_.sign_in(front_));
  ASSERT_TRUE(settled());
  net_.accounts().clear_log();

  EXPECT_EQ(pass_after(0ms), (Seen{0, 0, 0}));  // the sign-in has just checked
  EXPECT_EQ(pass_after(29s), (Seen{0, 0, 0}));  // nothing is due yet
  EXPECT_EQ(pass_after(1s), (Seen{0, 1, 0}));   // 30 s: the ping
  EXPECT_EQ(pass_after(29s), (Seen{0, 0, 0}));  //
  EXPECT_EQ(pass_after(1s), (Seen{1, 1, 1}));   // 60 s: all three
  EXPECT_EQ(pass_after(0ms), (Seen{0, 0, 0}));  // each only once
  EXPECT_EQ(front_->state.lock()->nick, testing::kPlayer);
}

TEST_F(BackgroundCadence, AHiddenWindowWaitsAndShowingItAgainRefreshesAtOnce) {
  EXPECT_EQ(pass_after(0ms), (Seen{1, 1, 0}));
  ASSERT_TRUE(net_.sign_in(front_));
  ASSERT_TRUE(settled());
  front_->shown(false);
  EXPECT_EQ(pass_after(120s), (Seen{0, 0, 0}));
  EXPECT_EQ(pass_after(120s), (Seen{0, 0, 0}));
  front_->shown(true);
  EXPECT_EQ(pass_after(0ms), (Seen{1, 1, 1}));
}

TEST_F(BackgroundCadence, AWorkHoldsBackTheRefreshAndTheCheckButNotThePing) {
  EXPECT_EQ(pass_after(0ms), (Seen{1, 1, 0}));
  ASSERT_TRUE(net_.sign_in(front_));
  ASSERT_TRUE(settled());
  front_->flags.work_busy.store(true);
  EXPECT_EQ(pass_after(60s), (Seen{0, 1, 0}));
  front_->flags.work_busy.store(false);
  EXPECT_EQ(pass_after(0ms), (Seen{1, 0, 1}));
}

}  // namespace
}  // namespace front
