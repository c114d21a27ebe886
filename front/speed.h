// The transfer rate and the time left of a work's downloads, from the bytes done so far.
//
// A meter follows one round of downloads at a time. Install's download workers report from up to
// eight threads at once, so reports of one round arrive out of order: a worker may hand in a
// smaller "done" after another handed in a larger one. Such a late report adds nothing the newest
// sample does not already say, and never empties the meter. A new round (a repair pass fetching
// its contents again from 0) is told by the caller, who knows the round of every report; its
// samples start afresh. Every sample is taken and read under one lock, which is taken under no
// other lock but the front's state and takes none itself.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <utility>

#include "front/lock_rank.h"
#include "platform/clock.h"

namespace front {

class SpeedMeter {
 public:
  // The oldest sample is dropped once it is older than this and at least two remain.
  static constexpr std::chrono::seconds kWindow{5};

  // Whether a sample continues the round the meter follows or opens a new one.
  enum class Round : std::uint8_t { kSame, kNew };

  explicit SpeedMeter(platform::clock::Clock& clock) : clock_(clock) {}

  struct Reading {
    std::uint64_t rate = 0;            // bytes per second; 0 when unknown
    std::optional<std::uint64_t> eta;  // whole seconds left, rounded up
    friend bool operator==(const Reading&, const Reading&) = default;
  };

  // Takes one sample of `done` out of `total` bytes and reads the rate over the window: none
  // until a second of samples lies between the oldest and now. `kNew` drops the samples of the
  // round before first.
  Reading sample(std::uint64_t done, std::uint64_t total, Round round = Round::kSame);

 private:
  platform::clock::Clock& clock_;
  lock_rank::Mutex mutex_{lock_rank::Rank::kMeter};
  std::deque<std::pair<std::chrono::steady_clock::time_point, std::uint64_t>> samples_;
};

}  // namespace front
