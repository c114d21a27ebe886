/*
 * Feeds the speed meter tables of timed samples on a manual clock and compares the reading after
 * each one. A second, separate test checks how game ends and crash causes are spelled in the log.
 */
#include "front/speed.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "core/testing/faulty_env.h"
#include "front/work/play_work.h"
#include "game/run/gamelog.h"

namespace front {
namespace {

using namespace std::chrono_literals;
using Reading = SpeedMeter::Reading;

using Round = SpeedMeter::Round;

// One report and the reading it must give; an empty `want` means rate 0 and no time left.
struct Sample {
  std::chrono::milliseconds after;  // since the previous sample
  std::uint64_t done;
  std::uint64_t total;
  Reading want;
  Round round = Round::kSame;
};

TEST(SpeedMeterTest, ReadsRateAndTimeLeftOverItsWindow) {
  struct Case {
    std::string name;
    std::vector<Sample> samples;
  };
  // In the window case the samples fall at 0, 3 and 6 s. The second reads 3000 / 3 = 1000 with
  // 7000 left, so 7 s. At the third the first is 6 s old and dropped, leaving 600 bytes over 3 s:
  // rate 200, and 6400 / 200 = 32 s.
  const Case cases[] = {
      {"first sample", {{0ms, 100, 1000, {}}}},
      {"under a second", {{0ms, 0, 1000, {}}, {999ms, 500, 1000, {}}}},
      {"a second", {{0ms, 0, 1000, {}}, {1000ms, 100, 1000, {100, 9}}}},
      {"time left rounds up", {{0ms, 0, 1000, {}}, {1000ms, 300, 1000, {300, 3}}}},
      {"stalled", {{0ms, 100, 1000, {}}, {2000ms, 100, 1000, {}}}},
      {"total below done", {{0ms, 0, 100, {}}, {1000ms, 200, 100, {200, 0}}}},
      {"a new round empties the meter",
       {{0ms, 0, 1000, {}}, {1000ms, 800, 1000, {800, 1}}, {1000ms, 10, 500, {}, Round::kNew}}},
      // A repair round fetches the same contents again: same total, counted from 0 again.
      {"a new round of the same size starts afresh",
       {{0ms, 0, 1000, {}},
        {1000ms, 1000, 1000, {1000, 0}},
        {500ms, 0, 1000, {}, Round::kNew},
        {600ms, 100, 1000, {}},
        {400ms, 300, 1000, {300, 3}}}},
      // Eight workers hand in their counts out of order: a late smaller count is no restart.
      {"a late report keeps the samples",
       {{0ms, 0, 1000, {}},
        {1000ms, 400, 1000, {400, 2}},
        {0ms, 350, 1000, {400, 2}},
        {1000ms, 600, 1000, {300, 2}}}},
      {"a late report below the oldest sample keeps them too",
       {{0ms, 100, 1000, {}}, {1000ms, 500, 1000, {400, 2}}, {0ms, 50, 1000, {400, 2}}}},
      // The self-update's download may not know its size and hands in what it has as the total.
      {"a total that moves within the round keeps the samples",
       {{0ms, 0, 0, {}}, {1000ms, 300, 300, {300, 0}}, {1000ms, 500, 500, {250, 0}}}},
      {"the window drops samples older than 5 s",
       {{0ms, 0, 10000, {}}, {3000ms, 3000, 10000, {1000, 7}}, {3000ms, 3600, 10000, {200, 32}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own clock and meter, so no samples carry over.
    core::testing::ManualClock clock;
    SpeedMeter meter(clock);
    for (std::size_t i = 0; i < c.samples.size(); ++i) {
      SCOPED_TRACE(i);
      const Sample& s = c.samples[i];
      // The clock moves before the sample is taken, so `after` is the gap to the sample before.
      clock.advance(s.after);
      EXPECT_EQ(meter.sample(s.done, s.total, s.round), s.want);
    }
  }
}

// Quotes inside a text are escaped, Cyrillic letters stay as they are, and an absent report is
// spelled `None`.
TEST(PlayWordsTest, SpellsEndsAndCausesForTheLog) {
  using core::GameEnd;
  EXPECT_EQ(debug_text(GameEnd{GameEnd::Quit{}}), "Quit");
  EXPECT_EQ(debug_text(GameEnd{GameEnd::Closed{}}), "Closed");
  EXPECT_EQ(debug_text(GameEnd{GameEnd::Refused{.reason = "banned", .text = "Бан \"x\""}}),
            R"(Refused { reason: "banned", text: "Бан \"x\"" })");
  EXPECT_EQ(debug_text(GameEnd{GameEnd::Crashed{.status = "exit code 1", .report = std::nullopt}}),
            R"(Crashed { status: "exit code 1", report: None })");
  EXPECT_EQ(debug_text(game::CrashCause{game::CrashCause::Memory{}}), "Memory");
  EXPECT_EQ(debug_text(game::CrashCause{game::CrashCause::Unknown{"SIGSEGV"}}),
            R"(Unknown { sign: "SIGSEGV" })");
}

}  // namespace
}  // namespace front
