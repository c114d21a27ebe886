/*
 * Runs lookup, connect, send and receive against real sockets on the loopback interface. Port
 * plays the remote side: a test connects to its address, takes the other end as a raw descriptor
 * from accept, and drives that end with plain socket calls. One thread is enough, because the
 * system completes a connection into the listen queue before accept is called.
 */
#include "platform/tcp.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace platform::tcp {
namespace {

using namespace std::chrono_literals;

// A socket of the test's own on 127.0.0.1 with a free port: listening, or only bound (so that
// connections to its port are refused while nobody else can take the port).
class Port {
 public:
  enum class State { Listening, Refusing };

  // A failed step leaves port_ at 0, as a constructor has no result to return; the destructor
  // still closes a socket that was opened.
  explicit Port(State state) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    // The port in the address is still zero here, which makes bind pick a free one; getsockname
    // then overwrites the address with the port chosen. The conditions short-circuit, so each call
    // runs only if those before it succeeded.
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
        (state == State::Listening && ::listen(fd_, 8) != 0) ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
      return;
    }
    port_ = ntohs(address.sin_port);
  }
  ~Port() {
    if (fd_ >= 0) ::close(fd_);
  }
  // A copy would close the same descriptor a second time.
  Port(const Port&) = delete;
  Port& operator=(const Port&) = delete;

  [[nodiscard]] Address address() const { return {.ip = "127.0.0.1", .port = port_}; }
  // The next connection's socket (the test closes it).
  [[nodiscard]] int accept() const { return ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC); }

 private:
  int fd_;
  std::uint16_t port_ = 0;
};

// The span borrows the text's memory, so the text must outlive it; the string literals passed here
// do.
std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

TEST(TcpResolve, GivesNumericAddressesAsThemselvesWithThePort) {
  struct Case {
    std::string host;
    std::string ip;
  };
  // Equality with a one-element list relies on lookup asking for stream sockets only; without that
  // hint getaddrinfo can repeat an address for each socket type.
  for (const Case& c : std::vector<Case>{{"127.0.0.1", "127.0.0.1"}, {"::1", "::1"}}) {
    auto found = resolve(c.host, 25565);
    ASSERT_TRUE(found.has_value()) << c.host << ": " << found.error().text;
    EXPECT_EQ(*found, (std::vector<Address>{{.ip = c.ip, .port = 25565}})) << c.host;
  }
}

TEST(TcpResolve, RefusesANameWithANulInside) {
  // The length is explicit because a view built from the bare literal would end at the NUL: 9
  // bytes of address, 1 NUL and 4 letters make 14. Cut short, the name would be a valid address
  // and resolve.
  auto found = resolve(std::string_view("127.0.0.1\0evil", 14), 80);
  ASSERT_FALSE(found.has_value());
  EXPECT_EQ(found.error().kind, Error::Kind::Resolve);
  EXPECT_FALSE(found.error().text.empty());
}

TEST(TcpConnect, ARefusedConnectionIsTheSystemsError) {
  Port refusing(Port::State::Refusing);
  auto connection = Connection::connect(refusing.address(), 5s);
  ASSERT_FALSE(connection.has_value());
  EXPECT_EQ(connection.error().kind, Error::Kind::System);
  EXPECT_EQ(connection.error().code, ECONNREFUSED);
  EXPECT_EQ(connection.error().text, "Connection refused");
}

TEST(TcpConnect, NoTimeLeftIsATimeOutWithoutTrying) {
  Port listening(Port::State::Listening);
  // The port does listen, so only the check of the limit can make this fail.
  auto connection = Connection::connect(listening.address(), 0s);
  ASSERT_FALSE(connection.has_value());
  EXPECT_EQ(connection.error().kind, Error::Kind::TimedOut);
  EXPECT_EQ(connection.error().code, ETIMEDOUT);
}

TEST(TcpConnect, AnAddressThatIsNotNumericIsRefused) {
  // Connection::connect looks up with AI_NUMERICHOST, so even a name the system knows fails
  // without a name query.
  auto connection = Connection::connect({.ip = "localhost", .port = 80}, 5s);
  ASSERT_FALSE(connection.has_value());
  EXPECT_EQ(connection.error().kind, Error::Kind::Resolve);
}

TEST(TcpConnection, SendsAndReceivesThenSeesThePeerClose) {
  Port listening(Port::State::Listening);
  auto connection = Connection::connect(listening.address(), 5s);
  ASSERT_TRUE(connection.has_value()) << connection.error().text;
  ASSERT_TRUE(connection->set_no_delay().has_value());
  const int peer = listening.accept();
  ASSERT_GE(peer, 0);

  ASSERT_TRUE(connection->send_all(bytes_of("ping"), 5s).has_value());
  char got[4] = {};
  // TCP keeps no message boundaries; MSG_WAITALL holds the call until all four bytes are in.
  ASSERT_EQ(::recv(peer, got, sizeof got, MSG_WAITALL), 4);
  EXPECT_EQ(std::string(got, sizeof got), "ping");
  ASSERT_EQ(::send(peer, "pong", 4, 0), 4);
  std::uint8_t buffer[16] = {};
  auto received = connection->receive(buffer, 5s);
  ASSERT_TRUE(received.has_value()) << received.error().text;
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(buffer), *received), "pong");

  ::close(peer);
  // An orderly close is a success of zero bytes, not an error.
  received = connection->receive(buffer, 5s);
  ASSERT_TRUE(received.has_value()) << received.error().text;
  EXPECT_EQ(*received, 0U);
}

TEST(TcpConnection, ReceiveWaitsOnlyItsWaitWhenThePeerSendsNothing) {
  Port listening(Port::State::Listening);
  auto connection = Connection::connect(listening.address(), 5s);
  ASSERT_TRUE(connection.has_value()) << connection.error().text;
  // The peer is accepted and kept open, and the test never writes to it.
  const int peer = listening.accept();
  ASSERT_GE(peer, 0);
  std::uint8_t buffer[4] = {};
  auto received = connection->receive(buffer, 20ms);
  ASSERT_FALSE(received.has_value());
  EXPECT_EQ(received.error().kind, Error::Kind::TimedOut);
  EXPECT_EQ(received.error().text, "Connection timed out");

  // A zero wait fails before the socket is polled or read.
  received = connection->receive(buffer, 0ms);
  ASSERT_FALSE(received.has_value());
  EXPECT_EQ(received.error().kind, Error::Kind::TimedOut);
  ::close(peer);
}

TEST(TcpConnection, WritingToAClosedPeerIsAnErrorNotASignal) {
  Port listening(Port::State::Listening);
  auto connection = Connection::connect(listening.address(), 5s);
  ASSERT_TRUE(connection.has_value()) << connection.error().text;
  const int peer = listening.accept();
  ASSERT_GE(peer, 0);
  // Closed with a reset, so that the connection is broken rather than half closed.
  const linger abort{.l_onoff = 1, .l_linger = 0};
  ASSERT_EQ(::setsockopt(peer, SOL_SOCKET, SO_LINGER, &abort, sizeof abort), 0);
  ::close(peer);
  // The reset reaches this side on its own time; a write after it fails.
  std::expected<void, Error> sent;
  // A default-made expected holds success, so the loop starts; writes made before the reset
  // arrives can still succeed, hence the repeats up to the first failure.
  for (int i = 0; i < 1000 && sent.has_value(); ++i) sent = connection->send_all(bytes_of("x"), 5s);
  ASSERT_FALSE(sent.has_value());
  EXPECT_TRUE(sent.error().code == EPIPE || sent.error().code == ECONNRESET) << sent.error().text;
}

}  // namespace
}  // namespace platform::tcp
