// A clock for tests in which several threads poll something real (a game process, a stand-in
// server) while they pause on the environment's clock.
//
// The monotonic time moves on by every pause, as the manual clock's does, so durations of
// seconds pass in a moment and a test never waits for them; each pause also lets a little real
// time pass (1 ms by default), so that polling threads do not spin while a real process does
// its work. The wall clock is the system's, shifted by what the test sets, so that it agrees with
// the times files are written at and can still be made to jump.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <vector>

#include "platform/clock.h"

namespace core::testing {

class PacedClock final : public platform::clock::Clock {
 public:
  explicit PacedClock(std::chrono::milliseconds real_pause = std::chrono::milliseconds(1))
      : real_pause_(real_pause) {}

  std::chrono::steady_clock::time_point now() override;
  std::chrono::system_clock::time_point wall() override;
  // Runs the hook, lets `real_pause` pass, then moves the monotonic time on by `pause`.
  void sleep(std::chrono::milliseconds pause) override;

  // Moves the wall clock by `by` (forward or back); the monotonic time stays.
  void shift_wall(std::chrono::milliseconds by);
  // Runs on the pausing thread before each pause; none by default.
  void on_sleep(std::function<void()> hook);
  // The sum of the pauses of exactly `length` so far.
  [[nodiscard]] std::chrono::milliseconds paused(std::chrono::milliseconds length) const;
  void clear_pauses();

 private:
  const std::chrono::milliseconds real_pause_;
  mutable std::mutex mutex_;
  std::chrono::steady_clock::time_point now_{};
  std::chrono::milliseconds shift_{0};
  std::function<void()> hook_;
  std::vector<std::chrono::milliseconds> pauses_;
};

}  // namespace core::testing
