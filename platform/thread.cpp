// Threads that run on their own, through the standard library, each named as it starts; the
// naming itself and threads with a stack of a chosen size are the system side's.
#include "platform/thread.h"

#include <string>
#include <system_error>
#include <thread>
#include <utility>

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

Threads& system() {
  static SystemThreads threads;
  return threads;
}

}  // namespace platform::thread
