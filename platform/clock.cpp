// The system's clocks: the standard library's steady and system clocks, and its sleep.
#include "platform/clock.h"

#include <thread>

namespace platform::clock {
namespace {

class SystemClock final : public Clock {
 public:
  std::chrono::steady_clock::time_point now() override { return std::chrono::steady_clock::now(); }
  std::chrono::system_clock::time_point wall() override { return std::chrono::system_clock::now(); }
  void sleep(std::chrono::milliseconds pause) override { std::this_thread::sleep_for(pause); }
};

}  // namespace

Clock& system() {
  static SystemClock clock;
  return clock;
}

}  // namespace platform::clock
