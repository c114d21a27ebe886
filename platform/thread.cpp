// Threads that run on their own, through the standard library, each named as it starts, and
// names cut to what every system keeps; giving the name to the system and threads with a stack
// of a chosen size are the system side's.
#include "platform/thread.h"

#include <algorithm>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "platform/side.h"

namespace platform::thread {
namespace {

class SystemThreads final : public Threads {
 public:
  std::expected<void, std::string> start(std::string_view name,
                                         std::function<void()> body) override {
    try {
      std::thread([name = std::string(name), body = std::move(body)] {
        name_current(name);
        body();
      }).detach();
    } catch (const std::system_error& error) {
      return std::unexpected(std::string(error.what()));
    }
    return {};
  }
};

}  // namespace

// Not in the middle of a character: continuation bytes are 10xxxxxx.
void name_current(std::string_view name) {
  std::size_t cut = std::min<std::size_t>(name.size(), 15);
  while (cut > 0 && cut < name.size() && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) {
    --cut;
  }
  side::name_thread(name.substr(0, cut));
}

Threads& system() {
  static SystemThreads threads;
  return threads;
}

}  // namespace platform::thread
