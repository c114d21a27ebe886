/*
 * Appends each report to a window of samples, trims the old end, and divides the bytes gained
 * since the oldest sample by the time between them.
 */
#include "front/speed.h"

#include <cmath>
#include <limits>
#include <mutex>

namespace front {

SpeedMeter::Reading SpeedMeter::sample(std::uint64_t done, std::uint64_t total, Round round) {
  const std::lock_guard lock(mutex_);
  const auto now = clock_.now();
  if (round == Round::kNew) samples_.clear();
  if (samples_.empty() || done >= samples_.back().second) {
    samples_.emplace_back(now, done);
  } else {
    done = samples_.back().second;  // a late report of this round: the newest says more
  }
  while (samples_.size() > 2 && now - samples_.front().first > kWindow) samples_.pop_front();

  const auto [t0, d0] = samples_.front();
  const double elapsed = std::chrono::duration<double>(now - t0).count();
  if (done <= d0 || elapsed < 1.0) return {};
  const double per_second = static_cast<double>(done - d0) / elapsed;
  std::uint64_t rate = 0;
  // Converting a double beyond the integer's range is undefined, so such a rate is capped.
  if (per_second >= static_cast<double>(std::numeric_limits<std::uint64_t>::max())) {
    rate = std::numeric_limits<std::uint64_t>::max();
  } else if (per_second > 0) {
    rate = static_cast<std::uint64_t>(per_second);
  }
  if (rate == 0) return {};
  const std::uint64_t left = total > done ? total - done : 0;
  // Rounds up: 700 bytes left at 300 per second give 2 + 1 = 3 seconds.
  return {.rate = rate, .eta = left / rate + (left % rate != 0 ? 1 : 0)};
}

}  // namespace front
