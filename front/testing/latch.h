// `Latch`: std::latch's single-use count-down, built on a mutex and a condition variable.
//
// The front's tests hand steps between threads with it instead of std::latch. On a system
// without a futex (Windows), GCC 12's libstdc++ makes std::latch, the semaphores and the stop
// callbacks' hand-over wait through a pool of condition variables whose notifier neither takes
// the pool's mutex nor is seen by a waiter that has read the value and not yet slept: a wake-up
// can be lost, and the waiting thread then sleeps for ever. Here the count changes and is told
// under the one mutex the waiters sleep on, so no wake-up is lost anywhere.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <mutex>

namespace front::testing {

class Latch {
 public:
  explicit Latch(std::ptrdiff_t count) : count_(count) {}
  Latch(const Latch&) = delete;
  Latch& operator=(const Latch&) = delete;

  void count_down(std::ptrdiff_t by = 1) {
    std::scoped_lock lock(mutex_);
    count_ -= by;
    if (count_ <= 0) reached_.notify_all();
  }
  [[nodiscard]] bool try_wait() const {
    std::scoped_lock lock(mutex_);
    return count_ <= 0;
  }
  void wait() const {
    std::unique_lock lock(mutex_);
    reached_.wait(lock, [&] { return count_ <= 0; });
  }

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable reached_;
  std::ptrdiff_t count_;
};

}  // namespace front::testing
