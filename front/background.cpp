// The background thread: one pass a second for as long as the front exists. It holds the front
// only for the length of a pass, so the front ends when the shell lets it go; the thread then
// ends at its next pass.
#include <chrono>
#include <utility>

#include "front/front.h"
#include "platform/thread.h"

namespace front {

void Front::background_thread(std::weak_ptr<Front> weak, platform::clock::Clock& clock,
                              std::shared_ptr<ThreadEnd> end) {
  platform::thread::name_current("orteg-background");
  while (true) {
    {
      const std::shared_ptr<Front> front = weak.lock();
      if (!front) break;
      front->background_pass();
    }
    clock.sleep(std::chrono::seconds(1));
  }
  end->mark();
}

// Until the refresh, the ping and the idle duties join it, a pass only publishes what the other
// threads changed.
void Front::background_pass() { publish(); }

}  // namespace front
