// The clocks of this computer and the pause of the calling thread.
//
// The core reads time only through a `Clock`, so that a test can put a clock in place that moves
// only when the code under test pauses; `system()` is the real one.
#pragma once

#include <chrono>

namespace platform::clock {

class Clock {
 public:
  virtual ~Clock() = default;

  // The monotonic clock: never set back, for deadlines and durations.
  [[nodiscard]] virtual std::chrono::steady_clock::time_point now() = 0;
  // The wall clock: the date and time the system believes, for comparing with dates from the
  // network.
  [[nodiscard]] virtual std::chrono::system_clock::time_point wall() = 0;
  // Blocks the calling thread for `pause`.
  virtual void sleep(std::chrono::milliseconds pause) = 0;
};

// The system's clocks and real pauses; lives for the process and may be used from any thread.
[[nodiscard]] Clock& system();

}  // namespace platform::clock
