// The paced clock of the tests; see paced_clock.h.
#include "core/testing/paced_clock.h"

#include <thread>
#include <utility>

namespace core::testing {

std::chrono::steady_clock::time_point PacedClock::now() {
  std::lock_guard lock(mutex_);
  return now_;
}

std::chrono::system_clock::time_point PacedClock::wall() {
  std::lock_guard lock(mutex_);
  // Shifts add up and stay in force: moving by 5000 ms and then by -2000 ms leaves this 3000 ms
  // ahead of the system.
  return std::chrono::system_clock::now() + shift_;
}

void PacedClock::sleep(std::chrono::milliseconds pause) {
  std::function<void()> hook;
  {
    std::lock_guard lock(mutex_);
    // Copied out so that it runs without the lock: a hook that calls `now` or `shift_wall` on this
    // clock would otherwise wait for itself.
    hook = hook_;
  }
  if (hook) hook();
  std::this_thread::sleep_for(real_pause_);
  std::lock_guard lock(mutex_);
  now_ += pause;
  pauses_.push_back(pause);
}

void PacedClock::shift_wall(std::chrono::milliseconds by) {
  std::lock_guard lock(mutex_);
  shift_ += by;
}

void PacedClock::on_sleep(std::function<void()> hook) {
  std::lock_guard lock(mutex_);
  hook_ = std::move(hook);
}

std::chrono::milliseconds PacedClock::paused(std::chrono::milliseconds length) const {
  std::lock_guard lock(mutex_);
  std::chrono::milliseconds sum{0};
  for (const auto pause : pauses_) {
    // Exact lengths only: after pauses of 50, 50 and 200 ms, asking for 50 gives 100 and asking
    // for 100 gives 0.
    if (pause == length) sum += pause;
  }
  return sum;
}

void PacedClock::clear_pauses() {
  std::lock_guard lock(mutex_);
  pauses_.clear();
}

}  // namespace core::testing
