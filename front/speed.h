// The transfer rate and the time left of a work's downloads, from the bytes done so far.
//
// Install's download workers report from up to eight threads at once, so reports arrive out of
// order: a worker may hand in a smaller "done" after another handed in a larger one. Only a fall
// far below the newest sample is a new round (a repair pass starting its downloads again); a
// small step back is a late report and is merged into the window. Every sample is taken and
// read under one lock.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <utility>

#include "platform/clock.h"

namespace front {

class SpeedMeter {
 public:
  // The oldest sample is dropped once it is older than this and at least two remain.
  static constexpr std::chrono::seconds kWindow{5};

  explicit SpeedMeter(platform::clock::Clock& clock) : clock_(clock) {}

  struct Reading {
    std::uint64_t rate = 0;            // bytes per second; 0 when unknown
    std::optional<std::uint64_t> eta;  // whole seconds left, rounded up
    friend bool operator==(const Reading&, const Reading&) = default;
  };

  // Takes one sample of `done` out of `total` bytes and reads the rate over the window: none
  // until a second of samples lies between the oldest and now.
  Reading sample(std::uint64_t done, std::uint64_t total);

 private:
  platform::clock::Clock& clock_;
  std::mutex mutex_;
  std::deque<std::pair<std::chrono::steady_clock::time_point, std::uint64_t>> samples_;
  std::uint64_t total_ = 0;  // of the round the samples belong to
};

}  // namespace front
