// The system's network as an object: name resolution and connections of the system's side, for
// callers that take a `Network` so that tests can give their own.
#include "platform/tcp.h"

namespace platform::tcp {
namespace {

class SystemNetwork final : public Network {
 public:
  std::expected<std::vector<Address>, Error> resolve(std::string_view host,
                                                     std::uint16_t port) override {
    return tcp::resolve(host, port);
  }
  std::expected<Connection, Error> connect(const Address& address,
                                           std::chrono::nanoseconds limit) override {
    return Connection::connect(address, limit);
  }
};

}  // namespace

Network& system() {
  static SystemNetwork network;
  return network;
}

}  // namespace platform::tcp
