// For tests that need the system to drop folder change events: a gate that holds a watcher's
// thread inside its handler, and a flood of more events than the system's queue holds.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>

namespace platform::testing {

// The handler calls `hold`, which keeps it (and so the watcher's thread) until `release`.
class HandlerGate {
 public:
  void hold() {
    std::unique_lock lock(mutex_);
    held_ = true;
    cv_.notify_all();
    cv_.wait(lock, [&] { return released_; });
  }
  // Whether the handler is held within `cap`.
  [[nodiscard]] bool wait_held(std::chrono::seconds cap) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, cap, [&] { return held_; });
  }
  void release() {
    std::lock_guard lock(mutex_);
    released_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool held_ = false;
  bool released_ = false;
};

// Two files in `folder`, opened before the flood so that their creation can be the event that
// `gate` holds the handler on.
class Flood {
 public:
  explicit Flood(const std::filesystem::path& folder)
      : a_(::open((folder / "flood-a").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644)),
        b_(::open((folder / "flood-b").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644)) {}
  ~Flood() {
    if (a_ >= 0) ::close(a_);
    if (b_ >= 0) ::close(b_);
  }
  Flood(const Flood&) = delete;
  Flood& operator=(const Flood&) = delete;

  // Writes the two files in turn, so that no two events can merge, one round more than the
  // system's queue holds. False when a write fails.
  [[nodiscard]] bool overflow() {
    int queue_size = 16384;
    std::ifstream("/proc/sys/fs/inotify/max_queued_events") >> queue_size;
    for (int i = 0; i <= queue_size; ++i) {
      if (::pwrite(a_, "1", 1, 0) != 1 || ::pwrite(b_, "1", 1, 0) != 1) return false;
    }
    return true;
  }

 private:
  int a_;
  int b_;
};

}  // namespace platform::testing
