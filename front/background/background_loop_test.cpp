// The background loop's cadence over the stand-in network, its passes run one by one on the paced
// clock: the catalog is read again every 60 s while the window is shown and no work runs, the
// server pinged every 30 s while shown, the session checked every 60 s while shown, signed in
// and idle; a hidden window does none of it, and showing it again refreshes at once.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <thread>

#include "core/testing/random_content.h"
#ifndef _WIN32
#include "devnet/network.h"
#endif
#include "front/front.h"
#include "front/testing/front_world.h"
#ifndef _WIN32
#include "front/testing/play_world.h"
#endif
#include "proto/hash.h"

namespace front {
namespace {

#ifdef _WIN32
TEST(BackgroundLoopStandIn, RunsOnLinuxOnly) {
  GTEST_SKIP() << "these tests count and fault the requests of a stand-in network started in "
                  "this process; the stand-in network is built on the Linux side only";
}
#else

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
    testing::FrontWorld::skip_checks(*front_);
  }

  // The window comes up as the shell shows it: the page tells the front once it is drawn.
  void show() { front_->shown(true); }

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

// Until the window is shown for the first time the launcher only reads the catalog (the first
// pass always does); the first showing refreshes at once and starts the pings and checks.
TEST_F(BackgroundCadence, NothingButTheFirstReadBeforeTheWindowIsFirstShown) {
  EXPECT_EQ(pass_after(0ms), (Seen{1, 0, 0}));
  ASSERT_TRUE(net_.sign_in(front_));
  ASSERT_TRUE(settled());
  net_.accounts().clear_log();
  EXPECT_EQ(pass_after(120s), (Seen{0, 0, 0}));
  show();
  EXPECT_EQ(pass_after(0ms), (Seen{1, 1, 1}));
}

TEST_F(BackgroundCadence, RefreshesPingsAndChecksOnTheirOwnPeriods) {
  show();
  // The first pass reads the catalog and pings; nobody is signed in to check.
  EXPECT_EQ(pass_after(0ms), (Seen{1, 1, 0}));
  ASSERT_TRUE(front::testing::FrontWorld::state(*front_).lock()->listing.listing());
  EXPECT_TRUE(std::holds_alternative<PingState::Answered>(
      front::testing::FrontWorld::state(*front_).lock()->ping.value));
  ASSERT_TRUE(net_.sign_in(front_));
  ASSERT_TRUE(settled());
  net_.accounts().clear_log();

  EXPECT_EQ(pass_after(0ms), (Seen{0, 0, 0}));  // the sign-in has just checked
  EXPECT_EQ(pass_after(29s), (Seen{0, 0, 0}));  // nothing is due yet
  EXPECT_EQ(pass_after(1s), (Seen{0, 1, 0}));   // 30 s: the ping
  EXPECT_EQ(pass_after(29s), (Seen{0, 0, 0}));  //
  EXPECT_EQ(pass_after(1s), (Seen{1, 1, 1}));   // 60 s: all three
  EXPECT_EQ(pass_after(0ms), (Seen{0, 0, 0}));  // each only once
  EXPECT_EQ(front::testing::FrontWorld::state(*front_).lock()->nick, testing::kPlayer);
}

TEST_F(BackgroundCadence, AHiddenWindowWaitsAndShowingItAgainRefreshesAtOnce) {
  show();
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
  show();
  EXPECT_EQ(pass_after(0ms), (Seen{1, 1, 0}));
  ASSERT_TRUE(net_.sign_in(front_));
  ASSERT_TRUE(settled());
  std::optional<WorkSlot::Hold> work = testing::FrontWorld::hold_work(*front_);
  ASSERT_TRUE(work);
  EXPECT_EQ(pass_after(60s), (Seen{0, 1, 0}));
  work.reset();
  EXPECT_EQ(pass_after(0ms), (Seen{1, 0, 1}));
}

// The selected world's video: fetched when the catalog gives it at most 16 MiB, never when more;
// a video whose download failed is asked for again only after 600 s, however often the catalog
// is accepted meanwhile.
class BackgroundVideo : public ::testing::Test {
 protected:
  // Requests for `hash` the distribution saw.
  std::size_t asked(const std::string& hash) {
    std::size_t count = 0;
    for (const auto& request : net_.dist().requests()) {
      count += request.path.find(hash) != std::string::npos ? 1 : 0;
    }
    return count;
  }
  std::shared_ptr<Front> open(std::string content, std::uint64_t announced) {
    net_.set_video(std::move(content), announced);
    const auto error = net_.publish();
    EXPECT_FALSE(error) << *error;
    auto front = net_.make_front();
    testing::FrontWorld::skip_checks(*front);
    front->shown(true);
    return front;
  }
  PlayWorld net_;
};

TEST(BackgroundVideoSize, SixteenMebibytesAtMost) {
  constexpr std::uint64_t kLargest = 16ULL * 1024 * 1024;
  struct Case {
    std::string name;
    std::uint64_t announced;
    bool fetched;
  };
  const Case cases[] = {{"exactly 16 MiB", kLargest, true}, {"one byte more", kLargest + 1, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PlayWorld net;
    ASSERT_TRUE(net.ready()) << net.error();
    const std::string content = core::testing::random_content(kLargest, 5);
    const std::string hash = proto::hash::sha256_hex(content)->string();
    net.set_video(content, c.announced);
    ASSERT_FALSE(net.publish());
    auto front = net.make_front();
    testing::FrontWorld::skip_checks(*front);
    front->shown(true);
    net.pass(*front);
    ASSERT_TRUE(testing::settled(front));
    std::size_t asked = 0;
    for (const auto& request : net.dist().requests()) {
      asked += request.path.find(hash) != std::string::npos ? 1 : 0;
    }
    EXPECT_EQ(asked > 0, c.fetched);
    EXPECT_EQ(front::testing::FrontWorld::state(*front).lock()->video,
              c.fetched ? std::optional(hash) : std::nullopt);
  }
}

TEST_F(BackgroundVideo, AFailedVideoWaits600SecondsBeforeItIsAskedAgain) {
  ASSERT_TRUE(net_.ready()) << net_.error();
  // The catalog names a size the object does not have: every download of it fails.
  const std::string content = core::testing::random_content(4096, 6);
  const std::string hash = proto::hash::sha256_hex(content)->string();
  auto front = open(content, 1000);
  const auto pass_after = [&](std::chrono::seconds wait) {
    net_.clock.sleep(wait);
    net_.pass(*front);
    EXPECT_TRUE(testing::settled(front));
    return asked(hash) > 0;
  };
  ASSERT_TRUE(pass_after(0s));
  net_.dist().clear_requests();
  EXPECT_FALSE(pass_after(61s));   // a new refresh, the same video: not yet
  EXPECT_FALSE(pass_after(480s));  // 541 s after the attempt
  EXPECT_TRUE(pass_after(61s));    // 602 s: asked again
  EXPECT_FALSE(front::testing::FrontWorld::state(*front).lock()->video);
}

#endif  // _WIN32
}  // namespace
}  // namespace front
