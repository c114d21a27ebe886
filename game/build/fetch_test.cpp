// The downloads against the stand-in network: two plain sites and one whose TLS the launcher
// refuses, faults queued per path, staging in a fresh temporary folder and the fault-injecting
// environment, whose clock records the waits between rounds instead of sleeping them. No test
// bounds a real duration; a download held at a stall waits on the stand-in's latch.
#include "game/build/fetch.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <numeric>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/testing/faulty_env.h"
#include "core/testing/random_content.h"
#include "core/testing/system_probe.h"
#include "core/testing/temp_dir.h"
#ifndef _WIN32
#include "devnet/authority.h"
#include "devnet/site.h"
#endif

namespace game {
namespace {

using namespace std::chrono_literals;

namespace fs = std::filesystem;
using ::testing::IsEmpty;

#ifdef _WIN32
TEST(FetchStandIn, RunsOnLinuxOnly) {
  GTEST_SKIP() << "these tests download from stand-in sites started inside this process (faults "
                  "and stalls per path, a TLS site) and put named pipes at the staged names; the "
                  "stand-in network is built on the Linux side only";
}
#else
using devnet::Fault;
using devnet::Times;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using Code = core::FailureCode;
using core::testing::random_content;

constexpr std::uint64_t kMiB = 1024 * 1024;

// Durations no busy machine runs out of; no test waits for them.
core::AgentOptions generous() {
  core::AgentOptions options;
  options.connect_timeout = 60s;
  options.read_timeout = 60s;
  options.call_timeout = 300s;
  return options;
}

DownloadJob job_of(std::string_view bytes, std::vector<std::string> urls) {
  return {.sha256 = proto::hash::sha256_hex(bytes).value(),
          .urls = std::move(urls),
          .size = bytes.size()};
}

std::vector<std::string> ranges_of(const devnet::Site& site) {
  std::vector<std::string> ranges;
  for (const auto& request : site.requests()) ranges.push_back(request.range);
  return ranges;
}

class FetchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (auto* site : {&a_, &b_}) {
      auto started = devnet::Site::start({});
      ASSERT_TRUE(started) << started.error();
      *site = std::move(*started);
    }
    fs::create_directories(staging_);
    env_.clock().on_sleep([this] {
      std::lock_guard lock(mutex_);
      waits_at_.push_back(a_->requests().size() + b_->requests().size());
      if (on_sleep_) on_sleep_();
    });
  }

  DownloadContext context() { return context(agents_); }
  DownloadContext context(const core::Agents& agents) {
    return {.env = env_.env(),
            .agents = agents,
            .staging = staging_,
            .progress =
                [this](std::uint64_t done, std::uint64_t total) {
                  std::lock_guard lock(mutex_);
                  reports_.push_back(done);
                  total_ = total;
                  if (on_progress_) on_progress_(done);
                },
            .retry_base = 1s};
  }

  std::expected<void, FetchError> fetch(const DownloadJob& job) {
    DoneCount done;
    done.total = job.size;
    const std::function<bool()> stop = [this] { return cancel_.load(); };
    auto got = fetch::fetch_file(context(), job, done, stop);
    done_ = done.bytes.load();
    return got;
  }

  // The milliseconds slept before each request, by how many requests had been made before.
  std::map<std::size_t, std::int64_t> waits() {
    std::map<std::size_t, std::int64_t> sums;
    const auto pauses = env_.clock().pauses();
    std::lock_guard lock(mutex_);
    for (std::size_t i = 0; i < pauses.size(); ++i) sums[waits_at_[i]] += pauses[i].count();
    return sums;
  }

  [[nodiscard]] std::string staged(const DownloadJob& job) const {
    return core::testing::read_file(fetch::complete_path(staging_, job));
  }
  [[nodiscard]] bool has_part(const DownloadJob& job) const {
    return fs::exists(fetch::part_path(staging_, job));
  }

  std::unique_ptr<devnet::Site> a_;
  std::unique_ptr<devnet::Site> b_;
  core::Agents agents_{generous()};
  core::testing::TempDir temp_;
  fs::path staging_ = temp_ / "staging";
  core::testing::FaultyEnv env_;
  std::atomic<bool> cancel_{false};
  std::uint64_t done_ = 0;

  std::mutex mutex_;
  std::vector<std::uint64_t> reports_;
  std::uint64_t total_ = 0;
  std::vector<std::size_t> waits_at_;
  std::function<void()> on_sleep_;
  std::function<void(std::uint64_t)> on_progress_;
};

// --- resume --------------------------------------------------------------------------------

struct ResumeCase {
  std::string name;
  std::uint64_t size;
  std::uint64_t kept;               // bytes of the content already in the part file
  std::vector<Fault> faults;        // queued once each on the one source
  std::vector<std::string> ranges;  // the Range headers the source saw
  bool resumed;                     // the kept bytes were counted at once
};

class FetchResume : public FetchTest, public ::testing::WithParamInterface<ResumeCase> {};

TEST_P(FetchResume, ContinuesOrRestartsThePartFile) {
  const auto& c = GetParam();
  const std::string bytes = random_content(c.size);
  a_->put("/c", bytes);
  for (const auto& fault : c.faults) a_->fault("/c", fault);
  const auto job = job_of(bytes, {a_->url("/c")});
  if (c.kept > 0)
    core::testing::write_file(fetch::part_path(staging_, job), bytes.substr(0, c.kept));

  ASSERT_TRUE(fetch(job));
  EXPECT_EQ(staged(job), bytes);
  EXPECT_FALSE(has_part(job));
  EXPECT_EQ(ranges_of(*a_), c.ranges);
  ASSERT_FALSE(reports_.empty());
  if (c.resumed) {
    EXPECT_EQ(reports_.front(), c.kept);
  } else {
    EXPECT_LE(reports_.front(), 65536u);  // one piece of the body
  }
  EXPECT_EQ(reports_.back(), c.size);
  EXPECT_EQ(done_, c.size);
  EXPECT_EQ(total_, c.size);
  EXPECT_THAT(env_.clock().pauses(), IsEmpty());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FetchResume,
    ::testing::Values(
        ResumeCase{"ResumedAt5MiB", 20 * kMiB, 5 * kMiB, {}, {"bytes=5242880-"}, true},
        ResumeCase{"RangeRefusedWith416RestartsFromZero",
                   20 * kMiB,
                   5 * kMiB,
                   {Fault::answer(416)},
                   {"bytes=5242880-", ""},
                   false},
        ResumeCase{"RangeIgnoredRewritesFromZero",
                   20 * kMiB,
                   5 * kMiB,
                   {Fault::of(Fault::Kind::IgnoreRange)},
                   {"bytes=5242880-"},
                   false},
        ResumeCase{"SmallContentNeverResumed", 2 * kMiB, 1 * kMiB, {}, {""}, false},
        ResumeCase{"JustAbove8MiBResumed", 8 * kMiB + 1, 8 * kMiB, {}, {"bytes=8388608-"}, true},
        ResumeCase{"Exactly8MiBNotResumed", 8 * kMiB, 4 * kMiB, {}, {""}, false}),
    [](const auto& param) { return param.param.name; });

TEST_F(FetchTest, PartLongerThanTheContentIsWrittenOverFromZero) {
  for (const std::uint64_t size : {2 * kMiB, 20 * kMiB}) {
    SCOPED_TRACE(size);
    const std::string bytes = random_content(size);
    a_->put("/c", bytes);
    a_->clear_requests();
    const auto job = job_of(bytes, {a_->url("/c")});
    core::testing::write_file(fetch::part_path(staging_, job), random_content(size + 3 * kMiB, 7));

    ASSERT_TRUE(fetch(job));
    EXPECT_EQ(staged(job), bytes);
    EXPECT_THAT(ranges_of(*a_), ElementsAre(""));
  }
}

TEST_F(FetchTest, ResumeHashesTheKeptPartOnceAndNothingAfterTheDownload) {
  const std::string bytes = random_content(20 * kMiB);
  a_->put("/c", bytes);
  const auto job = job_of(bytes, {a_->url("/c")});
  core::testing::write_file(fetch::part_path(staging_, job), bytes.substr(0, 5 * kMiB));

  ASSERT_TRUE(fetch(job));
  // Five reads of 1 MiB, the open and the read that would find the end: never the whole file.
  EXPECT_LE(env_.files().calls(core::testing::Op::Read), 7);
  EXPECT_EQ(staged(job), bytes);
}

TEST_F(FetchTest, LaterAttemptContinuesTheJobsOwnDigestWithoutReading) {
  const std::string bytes = random_content(20 * kMiB);
  a_->put("/c", bytes);
  b_->put("/c", bytes);
  a_->fault("/c", Fault::of(Fault::Kind::Drop, 6 * kMiB));
  const auto job = job_of(bytes, {a_->url("/c"), b_->url("/c")});

  ASSERT_TRUE(fetch(job));
  EXPECT_EQ(staged(job), bytes);
  EXPECT_THAT(ranges_of(*a_), ElementsAre(""));
  // The part kept what the dropped answer brought, and the next source continued it.
  EXPECT_THAT(ranges_of(*b_), ElementsAre("bytes=6291456-"));
  EXPECT_EQ(env_.files().calls(core::testing::Op::Read), 0);
}

TEST_F(FetchTest, ResumedDownloadEndingWrongLeavesTheSourceUsable) {
  const std::string bytes = random_content(20 * kMiB);
  a_->put("/c", bytes);
  a_->fault("/c", Fault::of(Fault::Kind::WrongBytes));
  const auto job = job_of(bytes, {a_->url("/c")});
  core::testing::write_file(fetch::part_path(staging_, job), bytes.substr(0, 5 * kMiB));

  ASSERT_TRUE(fetch(job));
  EXPECT_EQ(staged(job), bytes);
  EXPECT_THAT(ranges_of(*a_), ElementsAre("bytes=5242880-", ""));
  EXPECT_EQ(waits(), (std::map<std::size_t, std::int64_t>{{1, 1000}}));
}

// --- retries and marks ---------------------------------------------------------------------

struct RetryCase {
  std::string name;
  Fault fault;
};

class FetchRetry : public FetchTest, public ::testing::WithParamInterface<RetryCase> {};

TEST_P(FetchRetry, TriedAgainAfterOneThreeAndNineSeconds) {
  const std::string bytes = random_content(100'000);
  a_->put("/c", bytes);
  for (int i = 0; i < 3; ++i) a_->fault("/c", GetParam().fault);
  const auto job = job_of(bytes, {a_->url("/c")});

  ASSERT_TRUE(fetch(job));
  EXPECT_EQ(staged(job), bytes);
  EXPECT_EQ(a_->requests().size(), 4u);
  EXPECT_EQ(waits(), (std::map<std::size_t, std::int64_t>{{1, 1000}, {2, 3000}, {3, 9000}}));
  for (auto pause : env_.clock().pauses()) EXPECT_LE(pause, 50ms);
}

INSTANTIATE_TEST_SUITE_P(Cases, FetchRetry,
                         ::testing::Values(RetryCase{"Status503", Fault::answer(503)},
                                           RetryCase{"Status408", Fault::answer(408)},
                                           RetryCase{"Status429", Fault::answer(429)},
                                           RetryCase{"NoAnswer", Fault::of(Fault::Kind::Drop, 0)}),
                         [](const auto& param) { return param.param.name; });

TEST_F(FetchTest, NotFoundIsNeverRetriedAndLeavesOneNote) {
  const std::string bytes = random_content(1000);
  const auto job = job_of(bytes, {a_->url("/missing")});

  auto got = fetch(job);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(),
            FetchError::failed({Code::Net02, a_->url("/missing") + ": server answered 404"}));
  EXPECT_EQ(a_->requests().size(), 1u);
  EXPECT_THAT(env_.clock().pauses(), IsEmpty());
  EXPECT_FALSE(has_part(job));
}

TEST_F(FetchTest, WrongBytesFromOneMirrorAndTheRightOnesFromTheNextInTheSameRound) {
  const std::string bytes = random_content(300'000);
  a_->put("/c", bytes);
  b_->put("/c", bytes);
  a_->fault("/c", Fault::of(Fault::Kind::WrongBytes), Times::Always);
  const auto job = job_of(bytes, {a_->url("/c"), b_->url("/c")});

  ASSERT_TRUE(fetch(job));
  EXPECT_EQ(staged(job), bytes);
  EXPECT_EQ(a_->requests().size(), 1u);
  EXPECT_EQ(b_->requests().size(), 1u);
  EXPECT_THAT(env_.clock().pauses(), IsEmpty());
}

TEST_F(FetchTest, MirrorThatSentWrongBytesIsNotAskedAgain) {
  const std::string bytes = random_content(300'000);
  a_->put("/c", bytes);
  b_->put("/c", bytes);
  a_->fault("/c", Fault::of(Fault::Kind::WrongBytes), Times::Always);
  b_->fault("/c", Fault::answer(503), Times::Always);
  const auto job = job_of(bytes, {a_->url("/c"), b_->url("/c")});

  auto got = fetch(job);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(),
            FetchError::failed({Code::Net02, a_->url("/c") + ": not the file that was named; " +
                                                 b_->url("/c") + ": server answered 503"}));
  EXPECT_EQ(a_->requests().size(), 1u);
  EXPECT_EQ(b_->requests().size(), 4u);
  EXPECT_FALSE(has_part(job));
  EXPECT_EQ(done_, 0u);
}

TEST_F(FetchTest, TooLongAnswerMarksTheSourceBad) {
  const std::string bytes = random_content(1000);
  a_->put("/c", bytes);
  a_->fault("/c", Fault::of(Fault::Kind::Longer, 10), Times::Always);
  const auto job = job_of(bytes, {a_->url("/c")});

  auto got = fetch(job);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(),
            FetchError::failed({Code::Net02, a_->url("/c") + ": the body is larger than named"}));
  EXPECT_EQ(a_->requests().size(), 1u);
}

TEST_F(FetchTest, LargeContentKeepsItsPartAfterEveryRoundFailed) {
  const std::string bytes = random_content(9 * kMiB);
  a_->put("/c", bytes);
  a_->fault("/c", Fault::of(Fault::Kind::Drop, 3 * kMiB));
  a_->fault("/c", Fault::answer(503), Times::Always);
  const auto job = job_of(bytes, {a_->url("/c")});

  auto got = fetch(job);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().failure.code, Code::Net02);
  EXPECT_EQ(fs::file_size(fetch::part_path(staging_, job)), 3 * kMiB);
  EXPECT_EQ(done_, 3 * kMiB);
  // Every later round asked for the rest.
  EXPECT_THAT(ranges_of(*a_),
              ElementsAre("", "bytes=3145728-", "bytes=3145728-", "bytes=3145728-"));
}

TEST_F(FetchTest, NoSourceEndsAtOnceWithNoDetail) {
  auto got = fetch(job_of(random_content(10), {}));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), FetchError::failed({Code::Net02, ""}));
}

// --- TLS ----------------------------------------------------------------------------------

class FetchTlsTest : public FetchTest {
 protected:
  void SetUp() override {
    FetchTest::SetUp();
    auto authority = devnet::Authority::create();
    ASSERT_TRUE(authority) << authority.error();
    authority_ = std::make_unique<devnet::Authority>(std::move(*authority));
    for (auto* site : {&tls1_, &tls2_}) {
      // The agents do not trust this authority: every handshake is refused.
      auto started = devnet::Site::start({.tls = authority_.get()});
      ASSERT_TRUE(started) << started.error();
      *site = std::move(*started);
    }
  }

  std::unique_ptr<devnet::Authority> authority_;
  std::unique_ptr<devnet::Site> tls1_;
  std::unique_ptr<devnet::Site> tls2_;
};

TEST_F(FetchTlsTest, EverySourceRefusedByTlsIsTls01) {
  const auto job = job_of(random_content(1000), {tls1_->url("/c"), tls2_->url("/c")});
  auto got = fetch(job);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().failure.code, Code::Tls01);
  // One note per source, not one per round.
  EXPECT_EQ(std::ranges::count(got.error().failure.detail, ';'), 1);
  EXPECT_EQ(env_.clock().pauses().size(), (1000u + 3000u + 9000u) / 50u);
}

TEST_F(FetchTlsTest, TlsMixedWithAnotherErrorIsNet02) {
  a_->fault("/c", Fault::answer(503), Times::Always);
  const auto job = job_of(random_content(1000), {tls1_->url("/c"), a_->url("/c")});
  auto got = fetch(job);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().failure.code, Code::Net02);
}

TEST_F(FetchTlsTest, TlsWithWrongBytesIsNet02) {
  const std::string bytes = random_content(1000);
  a_->put("/c", bytes);
  a_->fault("/c", Fault::of(Fault::Kind::WrongBytes), Times::Always);
  const auto job = job_of(bytes, {a_->url("/c"), tls1_->url("/c")});
  auto got = fetch(job);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().failure.code, Code::Net02);
}

// --- cancel -------------------------------------------------------------------------------

TEST_F(FetchTest, CancelDuringTheNineSecondWaitEndsAtTheNextSlice) {
  a_->fault("/c", Fault::answer(503), Times::Always);
  const auto job = job_of(random_content(1000), {a_->url("/c")});
  std::size_t cancelled_at = 0;
  on_sleep_ = [&] {
    // Inside the third wait, two seconds in.
    if (waits_at_.size() == (1000 + 3000 + 2000) / 50) {
      cancel_ = true;
      cancelled_at = waits_at_.size();
    }
  };

  auto got = fetch(job);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), FetchError::cancelled());
  // The slice during which the cancel came was the last one.
  EXPECT_EQ(env_.clock().pauses().size(), cancelled_at);
  EXPECT_EQ(a_->requests().size(), 3u);
}

TEST_F(FetchTest, CancelWhileTheAnswerIsHeldKeepsALargePart) {
  const std::string bytes = random_content(9 * kMiB);
  a_->put("/c", bytes);
  a_->fault("/c", Fault::of(Fault::Kind::Stall, 2 * kMiB));
  const auto job = job_of(bytes, {a_->url("/c")});
  // Cancelled once everything before the stall is in the file and the answer is held.
  std::promise<void> written;
  on_progress_ = [&](std::uint64_t done) {
    if (done == 2 * kMiB) written.set_value();
  };
  std::thread canceller([&] {
    written.get_future().wait();
    if (a_->wait_for_stalls(1, 600s)) cancel_ = true;
  });

  auto got = fetch(job);
  canceller.join();
  a_->release_stalls();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), FetchError::cancelled());
  EXPECT_EQ(fs::file_size(fetch::part_path(staging_, job)), 2 * kMiB);
}

// --- a source that trickles ------------------------------------------------------------------

// Agents whose clock moves only by what a trickling source `from` sends: 10 ms a byte, 100 bytes
// a second, well under the speed floor of 1 KiB/s, while `healthy` has not been asked; what it
// sends afterwards (the next source, which has been asked by then) moves nothing. A download is
// told slow by the agents' clock alone, so no test waits the floor's 20 s.
class TricklingClock {
 public:
  explicit TricklingClock(const devnet::Site& healthy) : healthy_(healthy) {}

  [[nodiscard]] core::AgentOptions options() {
    core::AgentOptions options = generous();
    // The clock leaps by minutes at a piece of a large drip: only the floor may end it.
    options.read_timeout = std::chrono::hours(1);
    options.min_speed = 1024;
    options.speed_window = 20s;
    options.clock = [this] { return start_ + std::chrono::milliseconds(offset_.load()); };
    return options;
  }
  // For the progress callback: the done count is now `done`.
  void counted(std::uint64_t done) {
    const std::uint64_t before = last_.exchange(done);
    if (done > before && healthy_.requests().empty())
      offset_ += static_cast<std::int64_t>(done - before) * 10;
  }

 private:
  const devnet::Site& healthy_;
  const std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
  std::atomic<std::int64_t> offset_{0};
  std::atomic<std::uint64_t> last_{0};
};

// A mirror that answers but trickles is given up after the floor's window, as a failing one is,
// and the next source brings the file in the same round.
TEST_F(FetchTest, ASourceSlowerThanTheFloorGivesWayToTheNext) {
  const std::string bytes = random_content(9000);
  a_->put("/c", bytes);
  b_->put("/c", bytes);
  a_->fault("/c", Fault::drip(100, 1ms));
  TricklingClock clock(*b_);
  const core::Agents agents(clock.options());
  on_progress_ = [&](std::uint64_t done) { clock.counted(done); };
  const auto job = job_of(bytes, {a_->url("/c"), b_->url("/c")});
  DoneCount done;
  done.total = job.size;
  const std::function<bool()> stop = [] { return false; };

  auto got = fetch::fetch_file(context(agents), job, done, stop);

  ASSERT_TRUE(got) << got.error().failure.text();
  EXPECT_EQ(staged(job), bytes);
  EXPECT_EQ(done.bytes.load(), job.size);
  EXPECT_THAT(ranges_of(*b_), ElementsAre(""));
  EXPECT_THAT(env_.clock().pauses(), IsEmpty());
}

// In a round new to staging (whose first attempts run in a download group) a large content that
// trickles from its first source keeps what came: the next source continues it from there, and
// the player's progress never goes back.
TEST_F(FetchTest, ALargeContentThatTricklesIsContinuedByTheNextSource) {
  const std::string large = random_content(9 * kMiB);
  a_->put("/large", large);
  b_->put("/large", large);
  a_->fault("/large", Fault::drip(64 * 1024, 1ms));
  TricklingClock clock(*b_);
  const core::Agents agents(clock.options());
  on_progress_ = [&](std::uint64_t done) { clock.counted(done); };
  const std::vector<DownloadJob> jobs = {job_of(large, {a_->url("/large"), b_->url("/large")})};
  FetchRound round(context(agents), cancel_, fetch::total_size(jobs));

  fetch::run_workers(jobs, round);

  ASSERT_FALSE(round.first_failure) << round.first_failure->failure.text();
  EXPECT_TRUE(staged(jobs[0]) == large);
  const auto ranges = ranges_of(*b_);
  ASSERT_EQ(ranges.size(), 1U);
  EXPECT_TRUE(ranges[0].starts_with("bytes=") && ranges[0] != "bytes=0-") << ranges[0];
  std::lock_guard lock(mutex_);
  EXPECT_TRUE(std::ranges::is_sorted(reports_));
  EXPECT_EQ(reports_.back(), large.size());
}

// A source the stand-in network throttles under the speed floor answered: once every round has
// found it too slow, the job fails as too slow (NET-03), not as a source that does not answer
// (NET-02), which is what a source that sends nothing, or one among slow ones, still gives. The
// floor is scaled to 1 MiB/s over 100 ms and the throttle sends 16 KiB/s (a piece of 1.6 KiB
// every 100 ms): the throttle waits between its pieces, so no machine, however busy, brings a
// window of it up to the floor.
TEST_F(FetchTest, ASourceUnderTheFloorIsToldTooSlowNotSilent) {
  struct Case {
    std::string name;
    bool slow_a;    // a_ sends under the floor
    bool silent_b;  // b_ is a second source that closes without a byte
    Code code;
  };
  const std::string bytes = random_content(64 * 1024);
  core::AgentOptions options = generous();
  options.min_speed = 1024 * 1024;
  options.speed_window = 100ms;
  const core::Agents agents(options);
  const std::string slow = "too slow: under 1048576 bytes a second for 100 ms";
  for (const auto& [name, slow_a, silent_b, code] :
       std::vector<Case>{{"under the floor", true, false, Code::Net03},
                         {"silent", false, true, Code::Net02},
                         {"under the floor and silent", true, true, Code::Net02}}) {
    SCOPED_TRACE(name);
    a_->clear_faults();
    b_->clear_faults();
    std::vector<std::string> urls;
    std::vector<std::string> notes;
    if (slow_a) {
      a_->put("/c", bytes);
      a_->throttle("/c", 16 * 1024);
      urls.push_back(a_->url("/c"));
      notes.push_back(a_->url("/c") + ": " + slow);
    }
    if (silent_b) {
      b_->put("/c", bytes);
      b_->fault("/c", Fault::of(Fault::Kind::Drop, 0), Times::Always);
      urls.push_back(b_->url("/c"));
    }
    const auto job = job_of(bytes, urls);
    DoneCount done;
    done.total = job.size;
    const std::function<bool()> stop = [] { return false; };

    auto got = fetch::fetch_file(context(agents), job, done, stop);

    ASSERT_FALSE(got);
    ASSERT_EQ(got.error().kind, FetchError::Kind::Failure);
    EXPECT_EQ(got.error().failure.code, code) << got.error().failure.text();
    // Every round asked the slow source again (it is not refused), and its note says what it was.
    if (slow_a) {
      EXPECT_EQ(a_->requests().size(), static_cast<std::size_t>(fetch::kRounds));
      EXPECT_TRUE(got.error().failure.detail.starts_with(notes.front()))
          << got.error().failure.detail;
    }
    EXPECT_FALSE(has_part(job));
    a_->throttle("/c", 0);
    a_->clear_requests();
    b_->clear_requests();
  }
}

// --- what staging already holds --------------------------------------------------------------

TEST_F(FetchTest, CompleteFileIsKeptAndCountedAtOnce) {
  const std::string bytes = random_content(5000);
  const auto job = job_of(bytes, {a_->url("/c")});
  core::testing::write_file(fetch::complete_path(staging_, job), bytes);

  ASSERT_TRUE(fetch(job));
  EXPECT_THAT(a_->requests(), IsEmpty());
  EXPECT_THAT(reports_, ElementsAre(5000u));
}

TEST_F(FetchTest, CompletePartFileIsRenamedWithoutADownload) {
  const std::string bytes = random_content(5000);
  const auto job = job_of(bytes, {a_->url("/c")});
  core::testing::write_file(fetch::part_path(staging_, job), bytes);

  ASSERT_TRUE(fetch(job));
  EXPECT_THAT(a_->requests(), IsEmpty());
  EXPECT_EQ(staged(job), bytes);
  EXPECT_FALSE(has_part(job));
  EXPECT_THAT(reports_, ElementsAre(5000u));
}

TEST_F(FetchTest, DamagedCompleteFileIsReplaced) {
  const std::string bytes = random_content(5000);
  a_->put("/c", bytes);
  const auto job = job_of(bytes, {a_->url("/c")});
  core::testing::write_file(fetch::complete_path(staging_, job), random_content(5000, 2));
  fs::create_directories(fetch::part_path(staging_, job) / "inside");

  ASSERT_TRUE(fetch(job));
  EXPECT_EQ(staged(job), bytes);
  EXPECT_EQ(a_->requests().size(), 1u);
}

// Pipes put at the complete and the part file's names (staging is in the game folder) hold no
// download: both go without a wait for a writer or a reader, and the content is downloaded.
TEST_F(FetchTest, PipesAtTheStagedNamesAreReplacedWithoutWaiting) {
  const std::string bytes = random_content(5000);
  a_->put("/c", bytes);
  const auto job = job_of(bytes, {a_->url("/c")});
  const fs::path complete = fetch::complete_path(staging_, job);
  const fs::path part = fetch::part_path(staging_, job);
  core::testing::make_fifo(complete);
  core::testing::make_fifo(part);

  bool fetched = false;
  EXPECT_TRUE(core::testing::ends_without_writer({complete, part},
                                                 [&] { fetched = fetch(job).has_value(); }));
  EXPECT_TRUE(fetched);
  EXPECT_EQ(staged(job), bytes);
  EXPECT_FALSE(has_part(job));
}

// A round looks at staging once, before its workers start, and finds there what a job fetched
// alone finds: each entry gets the answer it gets from `fetch_file`.
TEST_F(FetchTest, RoundFindsWhatStagingHeldAsAJobAloneDoes) {
  struct Case {
    std::string name;
    std::function<void(const DownloadJob&, const std::string& bytes)> put;
    bool downloaded;
  };
  const std::vector<Case> cases = {
      {"nothing", [](const auto&, const auto&) {}, true},
      {"complete file",
       [&](const auto& job, const auto& bytes) {
         core::testing::write_file(fetch::complete_path(staging_, job), bytes);
       },
       false},
      {"complete part file",
       [&](const auto& job, const auto& bytes) {
         core::testing::write_file(fetch::part_path(staging_, job), bytes);
       },
       false},
      {"damaged complete file, folder at the part",
       [&](const auto& job, const auto& bytes) {
         core::testing::write_file(fetch::complete_path(staging_, job),
                                   random_content(bytes.size(), 9));
         fs::create_directories(fetch::part_path(staging_, job) / "inside");
       },
       true},
      {"part longer than the content",
       [&](const auto& job, const auto& bytes) {
         core::testing::write_file(fetch::part_path(staging_, job), bytes + "and more");
       },
       true},
      {"pipes at both names",
       [&](const auto& job, const auto&) {
         core::testing::make_fifo(fetch::complete_path(staging_, job));
         core::testing::make_fifo(fetch::part_path(staging_, job));
       },
       true},
  };
  std::vector<DownloadJob> jobs;
  std::vector<std::string> contents;
  std::vector<fs::path> fifos;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    contents.push_back(random_content(4000 + i * 1000, static_cast<unsigned>(i)));
    const std::string path = "/c" + std::to_string(i);
    a_->put(path, contents[i]);
    jobs.push_back(job_of(contents[i], {a_->url(path)}));
    cases[i].put(jobs[i], contents[i]);
  }
  FetchRound round(context(), cancel_, fetch::total_size(jobs));
  EXPECT_TRUE(core::testing::ends_without_writer(
      {fetch::complete_path(staging_, jobs.back()), fetch::part_path(staging_, jobs.back())},
      [&] { fetch::run_workers(jobs, round); }));

  ASSERT_FALSE(round.first_failure) << round.first_failure->failure.text();
  EXPECT_EQ(round.done.bytes.load(), round.done.total);
  std::vector<std::string> asked;
  for (const auto& request : a_->requests()) asked.push_back(request.path);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    EXPECT_EQ(staged(jobs[i]), contents[i]);
    EXPECT_FALSE(has_part(jobs[i]));
    EXPECT_EQ(std::ranges::count(asked, "/c" + std::to_string(i)), cases[i].downloaded ? 1 : 0);
  }
}

// What another program puts at a part file's name after the round listed staging is found when
// the part file is made, and treated as a job alone treats it: the download starts from 0 in a
// regular file of its own, and nothing of what stood there stays in the content.
TEST_F(FetchTest, PartNameTakenAfterTheRoundsListingIsWrittenOverFromZero) {
  struct Case {
    std::string name;
    std::function<void(const fs::path& part)> put;
  };
  const std::vector<Case> cases = {
      {"longer file",
       [](const fs::path& part) { core::testing::write_file(part, random_content(9000, 7)); }},
      {"shorter file", [](const fs::path& part) { core::testing::write_file(part, "junk"); }},
      {"folder", [](const fs::path& part) { fs::create_directories(part / "inside"); }},
      {"pipe", [](const fs::path& part) { core::testing::make_fifo(part); }},
  };
  env_.files().hide_from_lists(".part");
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    const std::string bytes = random_content(5000, static_cast<unsigned>(20 + i));
    const std::string path = "/taken" + std::to_string(i);
    a_->put(path, bytes);
    const std::vector<DownloadJob> jobs = {job_of(bytes, {a_->url(path)})};
    const fs::path part = fetch::part_path(staging_, jobs[0]);
    cases[i].put(part);
    FetchRound round(context(), cancel_, fetch::total_size(jobs));
    EXPECT_TRUE(
        core::testing::ends_without_writer({part}, [&] { fetch::run_workers(jobs, round); }));

    ASSERT_FALSE(round.first_failure) << round.first_failure->failure.text();
    EXPECT_EQ(staged(jobs[0]), bytes);
    EXPECT_FALSE(has_part(jobs[0]));
  }
}

// --- disk and antivirus --------------------------------------------------------------------

TEST_F(FetchTest, PartVanishingBeforeItIsHashedIsAv01) {
  const std::string bytes = random_content(200'000);
  a_->put("/c", bytes);
  const auto job = job_of(bytes, {a_->url("/c")});
  on_progress_ = [&](std::uint64_t done) {
    if (done == bytes.size()) fs::remove(fetch::part_path(staging_, job));
  };

  auto got = fetch(job);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().failure.code, Code::Av01);
  EXPECT_EQ(got.error().failure.detail,
            fetch::part_path(staging_, job).string() + ": No such file or directory");
}

TEST_F(FetchTest, PartChangedAfterItWasWrittenIsReadBackAndRefused) {
  const std::string bytes = random_content(200'000);
  a_->put("/c", bytes);
  b_->put("/c", bytes);
  env_.files().change_after_write(".part", "changed");
  const auto job = job_of(bytes, {a_->url("/c"), b_->url("/c")});

  ASSERT_TRUE(fetch(job));
  EXPECT_EQ(staged(job), bytes);
  EXPECT_EQ(a_->requests().size(), 1u);
  EXPECT_EQ(b_->requests().size(), 1u);
}

TEST_F(FetchTest, DiskFailuresEndTheJob) {
  struct Case {
    std::string name;
    std::function<void(core::testing::FaultyFiles&)> fault;
    Code code;
  };
  const std::vector<Case> cases = {
      {"full disk", [](auto& f) { f.fill_disk(core::IoError::from_errno(ENOSPC)); }, Code::Dsk01},
      {"quota", [](auto& f) { f.fill_disk(core::IoError::from_errno(EDQUOT)); }, Code::Dsk01},
      {"write fails",
       [](auto& f) { f.fail(core::testing::Op::Write, ".part", core::IoError::from_errno(EIO)); },
       Code::Dsk02},
  };
  const std::string bytes = random_content(100'000);
  a_->put("/c", bytes);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    core::testing::FaultyEnv env;
    c.fault(env.files());
    const auto job = job_of(bytes, {a_->url("/c")});
    DownloadContext ctx{.env = env.env(), .agents = agents_, .staging = staging_};
    DoneCount done;
    auto got = fetch::fetch_file(ctx, job, done, [] { return false; });
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().failure.code, c.code);
    EXPECT_TRUE(got.error().failure.detail.starts_with(fetch::part_path(staging_, job).string()))
        << got.error().failure.detail;
    fs::remove(fetch::part_path(staging_, job));
  }
}

TEST_F(FetchTest, RenameFailureNamesTheCompleteFile) {
  const std::string bytes = random_content(1000);
  a_->put("/c", bytes);
  const auto job = job_of(bytes, {a_->url("/c")});
  env_.files().fail(core::testing::Op::Rename, job.sha256.string(), core::IoError::from_errno(EIO));

  auto got = fetch(job);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().failure, core::Failure::disk(fetch::complete_path(staging_, job),
                                                     core::IoError::from_errno(EIO)));
}

// --- the round -----------------------------------------------------------------------------

TEST_F(FetchTest, WorkersBringEveryJobAndCountEveryByte) {
  std::vector<DownloadJob> jobs;
  for (unsigned i = 0; i < 30; ++i) {
    const std::string bytes = random_content(1000 + i * 7919, i);
    const std::string path = "/c" + std::to_string(i);
    (i % 2 == 0 ? a_ : b_)->put(path, bytes);
    jobs.push_back(job_of(bytes, {a_->url(path), b_->url(path)}));
  }
  FetchRound round(context(), cancel_, fetch::total_size(jobs));
  fetch::run_workers(jobs, round);

  EXPECT_FALSE(round.first_failure);
  EXPECT_EQ(round.done.bytes.load(), round.done.total);
  for (const auto& job : jobs)
    EXPECT_TRUE(fetch::is_complete(env_, fetch::complete_path(staging_, job), job));
}

// A content is offered to the round's take once its bytes proved to be it, whichever way it came
// (downloaded after wrong bytes from another source, found complete from an earlier run, in a
// round new to staging or not), and what the take leaves is kept as "{hash}". The take sees each
// file it is offered hold its content.
TEST_F(FetchTest, TheRoundOffersEachVerifiedContentToItsTake) {
  for (const bool earlier : {false, true}) {
    SCOPED_TRACE(earlier ? "staging holds a content of an earlier run" : "staging is empty");
    fs::remove_all(staging_);
    fs::create_directories(staging_);
    const fs::path taken = temp_ / (earlier ? "taken-earlier" : "taken-new");
    fs::create_directories(taken);
    const std::string tag = earlier ? "e" : "n";
    const std::string wrong_first = random_content(30'000, 1);
    const std::string right = random_content(20'000, 2);
    const std::string left = random_content(10'000, 3);
    for (const auto* site : {&a_, &b_}) {
      (*site)->put("/w" + tag, wrong_first);
      (*site)->put("/r" + tag, right);
      (*site)->put("/l" + tag, left);
    }
    a_->fault("/w" + tag, Fault::of(Fault::Kind::WrongBytes), Times::Always);
    std::vector<DownloadJob> jobs = {
        job_of(wrong_first, {a_->url("/w" + tag), b_->url("/w" + tag)}),
        job_of(right, {a_->url("/r" + tag)}), job_of(left, {a_->url("/l" + tag)})};
    if (earlier) core::testing::write_file(fetch::complete_path(staging_, jobs[1]), right);
    std::mutex offers_mutex;
    std::map<std::string, std::string> offered;  // by content: the name it was offered under
    DownloadContext downloads = context();
    downloads.take = [&](const DownloadJob& job, const platform::files::Dir&,
                         const std::string& name) {
      const std::string hash(job.sha256.str());
      EXPECT_EQ(proto::hash::sha256_hex(core::testing::read_file(staging_ / name)).value(),
                job.sha256);
      {
        const std::lock_guard lock(offers_mutex);
        EXPECT_TRUE(offered.emplace(hash, name).second) << "offered twice";
      }
      if (job.sha256 == jobs[2].sha256) return Taken::Left;
      fs::rename(staging_ / name, taken / hash);
      return Taken::Placed;
    };
    FetchRound round(std::move(downloads), cancel_, fetch::total_size(jobs));
    fetch::run_workers(jobs, round);

    EXPECT_FALSE(round.first_failure);
    EXPECT_EQ(round.done.bytes.load(), round.done.total);
    const auto name = [](const DownloadJob& job, bool part) {
      return std::string(job.sha256.str()) + (part ? ".part" : "");
    };
    EXPECT_EQ(offered,
              (std::map<std::string, std::string>{{name(jobs[0], false), name(jobs[0], true)},
                                                  {name(jobs[1], false), name(jobs[1], !earlier)},
                                                  {name(jobs[2], false), name(jobs[2], true)}}));
    EXPECT_EQ(core::testing::read_file(taken / name(jobs[0], false)), wrong_first);
    EXPECT_EQ(core::testing::read_file(taken / name(jobs[1], false)), right);
    EXPECT_EQ(core::testing::names_in(staging_), std::set<std::string>{name(jobs[2], false)});
    EXPECT_EQ(staged(jobs[2]), left);
  }
}

TEST_F(FetchTest, FirstFailureWinsAndStopsTheOtherWorkers) {
  const std::string held = random_content(9 * kMiB);
  a_->put("/held", held);
  a_->fault("/held", Fault::of(Fault::Kind::Stall, kMiB), Times::Always);
  const std::vector<DownloadJob> jobs = {job_of(held, {a_->url("/held")}),
                                         job_of(random_content(10), {a_->url("/missing")})};
  FetchRound round(context(), cancel_, fetch::total_size(jobs));
  fetch::run_workers(jobs, round);
  a_->release_stalls();

  ASSERT_TRUE(round.first_failure);
  EXPECT_EQ(round.first_failure->failure.code, Code::Net02);
  EXPECT_TRUE(round.stop.load());
}

// --- a round new to staging: first attempts run in groups ------------------------------------

// Whatever a job meets on its first source, a round that finds staging empty ends it as a job
// fetched alone would: the bytes checked, a wrong or refused source left for the next one, a
// passing failure tried again after the wait; every byte counted once and no part file left.
TEST_F(FetchTest, NewRoundEndsEveryJobAsAJobAloneDoes) {
  struct Case {
    std::string name;
    std::optional<Fault> fault;  // on the first source, every time
    Times times = Times::Always;
    std::size_t first_asked;   // requests to the first source
    std::size_t second_asked;  // to the second
  };
  const std::vector<Case> cases = {
      {"right bytes", std::nullopt, Times::Always, 1, 0},
      {"wrong bytes", Fault::of(Fault::Kind::WrongBytes), Times::Always, 1, 1},
      {"not found", Fault::answer(404), Times::Always, 1, 1},
      {"too long", Fault::of(Fault::Kind::Longer, 5), Times::Always, 1, 1},
      {"busy once", Fault::answer(503), Times::Once, 1, 1},
      // Dropped by the second source as well, once: the job comes back after the wait.
      {"dropped", Fault::of(Fault::Kind::Drop, 100), Times::Always, 2, 2},
  };
  std::vector<DownloadJob> jobs;
  std::vector<std::string> paths;
  std::vector<std::string> contents;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    contents.push_back(random_content(20'000 + i * 1000, static_cast<unsigned>(i)));
    paths.push_back("/n" + std::to_string(i));
    a_->put(paths[i], contents[i]);
    b_->put(paths[i], contents[i]);
    if (cases[i].fault) a_->fault(paths[i], *cases[i].fault, cases[i].times);
    if (cases[i].name == "dropped") b_->fault(paths[i], *cases[i].fault, Times::Once);
    jobs.push_back(job_of(contents[i], {a_->url(paths[i]), b_->url(paths[i])}));
  }
  FetchRound round(context(), cancel_, fetch::total_size(jobs));
  fetch::run_workers(jobs, round);

  EXPECT_FALSE(round.first_failure);
  EXPECT_EQ(round.done.bytes.load(), round.done.total);
  {
    std::lock_guard lock(mutex_);
    ASSERT_FALSE(reports_.empty());
    EXPECT_EQ(reports_.back(), round.done.total);
  }
  auto asked = [](const devnet::Site& site, const std::string& path) {
    std::size_t count = 0;
    for (const auto& request : site.requests()) count += request.path == path ? 1 : 0;
    return count;
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    const auto& job = jobs[i];
    EXPECT_TRUE(staged(job) == contents[i]);
    EXPECT_FALSE(has_part(job));
    EXPECT_EQ(asked(*a_, paths[i]), cases[i].first_asked);
    EXPECT_EQ(asked(*b_, paths[i]), cases[i].second_asked);
  }
  EXPECT_EQ(env_.clock().pauses().size(), 1000 / 50U);
}

TEST_F(FetchTest, NewRoundKeepsTheFirstFailureWithItsNote) {
  std::vector<DownloadJob> jobs;
  for (unsigned i = 0; i < 12; ++i) {
    const std::string bytes = random_content(5000 + i, i);
    a_->put("/g" + std::to_string(i), bytes);
    jobs.push_back(job_of(bytes, {a_->url("/g" + std::to_string(i))}));
  }
  const auto lost = job_of(random_content(777, 99), {a_->url("/lost")});
  jobs.push_back(lost);
  std::ranges::sort(jobs, {}, [](const DownloadJob& job) { return job.sha256.str(); });
  FetchRound round(context(), cancel_, fetch::total_size(jobs));
  fetch::run_workers(jobs, round);

  ASSERT_TRUE(round.first_failure);
  EXPECT_EQ(*round.first_failure,
            FetchError::failed({Code::Net02, a_->url("/lost") + ": server answered 404"}));
  EXPECT_TRUE(round.stop.load());
  EXPECT_FALSE(has_part(lost));
  EXPECT_THAT(env_.clock().pauses(), IsEmpty());
}

// A disk that fills while a new round's downloads are written ends the round with the disk's
// failure, named by the part file it hit, as a job fetched alone does.
TEST_F(FetchTest, NewRoundEndsOnAFullDiskWithTheDisksFailure) {
  std::vector<DownloadJob> jobs;
  for (unsigned i = 0; i < 6; ++i) {
    const std::string bytes = random_content(40'000 + i, i);
    a_->put("/d" + std::to_string(i), bytes);
    jobs.push_back(job_of(bytes, {a_->url("/d" + std::to_string(i))}));
  }
  core::testing::FaultyEnv env;
  env.files().fill_disk(core::IoError::from_errno(ENOSPC));
  FetchRound round({.env = env.env(), .agents = agents_, .staging = staging_}, cancel_,
                   fetch::total_size(jobs));
  fetch::run_workers(jobs, round);

  ASSERT_TRUE(round.first_failure);
  EXPECT_EQ(round.first_failure->failure.code, Code::Dsk01);
  EXPECT_TRUE(std::ranges::any_of(jobs, [&](const DownloadJob& job) {
    return round.first_failure->failure.detail.starts_with(
        fetch::part_path(staging_, job).string());
  })) << round.first_failure->failure.detail;
  EXPECT_TRUE(round.stop.load());
  for (const auto& job : jobs) EXPECT_FALSE(fs::exists(fetch::complete_path(staging_, job)));
}

// A cancel reaches a download held in the middle of its answer while others of the round are
// under way; the round ends with it.
TEST_F(FetchTest, NewRoundSeesTheCancelWhileAnAnswerIsHeld) {
  std::vector<DownloadJob> jobs;
  for (unsigned i = 0; i < 6; ++i) {
    const std::string bytes = random_content(300'000, i);
    a_->put("/h" + std::to_string(i), bytes);
    if (i == 3) a_->fault("/h3", Fault::of(Fault::Kind::Stall, 100'000), Times::Always);
    jobs.push_back(job_of(bytes, {a_->url("/h" + std::to_string(i))}));
  }
  std::thread canceller([&] {
    if (a_->wait_for_stalls(1, 600s)) cancel_ = true;
  });
  FetchRound round(context(), cancel_, fetch::total_size(jobs));
  fetch::run_workers(jobs, round);
  canceller.join();
  a_->release_stalls();

  ASSERT_TRUE(round.first_failure);
  EXPECT_EQ(*round.first_failure, FetchError::cancelled());
}

// A round that finds anything of its jobs in staging fetches each job alone, as before: a kept
// part of a large content is resumed.
TEST_F(FetchTest, RoundWithAKeptPartResumesIt) {
  const std::string large = random_content(9 * kMiB);
  const std::string small = random_content(5000, 3);
  a_->put("/large", large);
  a_->put("/small", small);
  std::vector<DownloadJob> jobs = {job_of(large, {a_->url("/large")}),
                                   job_of(small, {a_->url("/small")})};
  core::testing::write_file(fetch::part_path(staging_, jobs[0]), large.substr(0, 5 * kMiB));
  FetchRound round(context(), cancel_, fetch::total_size(jobs));
  fetch::run_workers(jobs, round);

  EXPECT_FALSE(round.first_failure);
  EXPECT_TRUE(staged(jobs[0]) == large);
  EXPECT_TRUE(staged(jobs[1]) == small);
  EXPECT_THAT(ranges_of(*a_), ::testing::UnorderedElementsAre("bytes=5242880-", ""));
}

TEST_F(FetchTest, CancelledRoundTakesNoJob) {
  cancel_ = true;
  const std::vector<DownloadJob> jobs = {job_of(random_content(10), {a_->url("/c")})};
  FetchRound round(context(), cancel_, fetch::total_size(jobs));
  fetch::run_workers(jobs, round);
  EXPECT_FALSE(round.first_failure);
  EXPECT_THAT(a_->requests(), IsEmpty());
}

TEST_F(FetchTest, EmptyRoundStartsNothing) {
  FetchRound round(context(), cancel_, 0);
  fetch::run_workers({}, round);
  EXPECT_FALSE(round.first_failure);
}

#endif

// --- planning ------------------------------------------------------------------------------

proto::FileEntry entry(std::string path, std::string_view bytes, proto::Source source) {
  return {.path = std::move(path),
          .size = bytes.size(),
          .sha256 = proto::hash::sha256_hex(bytes).value(),
          .source = std::move(source)};
}

proto::Source download(std::vector<std::string> urls) {
  return {proto::Source::Download{std::move(urls)}};
}

TEST(FetchPlan, OneJobPerContentWithItsSourcesUnitedInFirstSeenOrder) {
  const std::string one = "one";
  const std::string two = "two";
  proto::Platform platform;
  platform.files = {
      entry("a/x.jar", one, download({"https://m1/x", "https://m2/x"})),
      entry("b/y.jar", two, {proto::Source::Dist{}}),
      entry("c/z.jar", one, download({"https://m2/x", "https://m3/x"})),
      entry("d/w.jar", one, {proto::Source::Dist{}}),
      entry("e/made.jar", "made", {proto::Source::Derived{"step"}}),
      entry("f/unasked.jar", "unasked", download({"https://m9/u"})),
  };
  ScanPlan plan;
  plan.files_to_bring = {0, 1, 2, 3, 4};
  const std::vector<std::string> dist = {"https://d1", "https://d2"};

  const auto jobs = fetch::plan_jobs(platform, plan, dist);
  const auto h1 = proto::hash::sha256_hex(one).value();
  const auto h2 = proto::hash::sha256_hex(two).value();
  auto object = [](std::string base, const proto::Sha256& h) {
    return base + "/" + proto::hash::object_path(h);
  };
  std::vector<DownloadJob> expected = {
      {h1,
       {"https://m1/x", "https://m2/x", "https://m3/x", object("https://d1", h1),
        object("https://d2", h1)},
       3},
      {h2, {object("https://d1", h2), object("https://d2", h2)}, 3},
  };
  std::ranges::sort(expected, {}, &DownloadJob::sha256);
  EXPECT_EQ(jobs, expected);
}

TEST(FetchPlan, NothingToBringIsNoJob) {
  proto::Platform platform;
  platform.files = {entry("a", "a", download({"u"}))};
  EXPECT_THAT(fetch::plan_jobs(platform, ScanPlan{}, {}), IsEmpty());
}

TEST(FetchStaged, CountsTheLargerOfCompleteAndPartUpToTheSize) {
  core::testing::TempDir temp;
  const auto& env = core::Env::system();
  auto job = [](std::string_view name, std::uint64_t size) {
    return DownloadJob{.sha256 = proto::hash::sha256_hex(name).value(), .urls = {}, .size = size};
  };
  const std::vector<DownloadJob> jobs = {job("a", 100), job("b", 100), job("c", 10), job("d", 100),
                                         job("e", 100)};
  core::testing::write_file(fetch::part_path(temp.path(), jobs[0]), std::string(30, 'x'));
  core::testing::write_file(fetch::complete_path(temp.path(), jobs[1]), std::string(100, 'x'));
  core::testing::write_file(fetch::part_path(temp.path(), jobs[1]), std::string(40, 'x'));
  core::testing::write_file(fetch::part_path(temp.path(), jobs[2]), std::string(50, 'x'));
  fs::create_directories(fetch::complete_path(temp.path(), jobs[3]));
  // A link in place of a part is not followed to what it names.
  core::testing::write_file(temp / "elsewhere", std::string(100, 'x'));
  if (core::testing::links_are_seen()) {
    core::testing::make_symlink(temp / "elsewhere", fetch::part_path(temp.path(), jobs[4]));
  }

  EXPECT_EQ(fetch::staged_bytes(env, temp.path(), jobs), 30u + 100u + 10u);
  EXPECT_EQ(fetch::staged_bytes(env, temp / "missing", jobs), 0u);
}

}  // namespace
}  // namespace game
