// TCP client connections with time-outs: resolving a name, connecting within a limit, sending
// whole buffers and receiving with a wait. Only what a short request-and-answer exchange needs.
//
// Contract:
// - Every wait is given as a duration and never exceeded by more than the system's timer
//   slack; a wait of zero or less gives `TimedOut` at once, without asking the system.
// - Nothing here reads a clock to shorten a caller's deadline: callers that hold one deadline
//   over several calls compute each wait themselves.
// - A connection is closed when its `Connection` is dropped. Writing to a connection the peer
//   has closed is an error, never a signal.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace platform::tcp {

// Why an operation failed. `code` is the system's error number (for `Resolve`, the resolver's
// own code); `text` is the system's message for it.
struct Error {
  enum class Kind : std::uint8_t {
    System,       // a failed system call
    Resolve,      // the name could not be resolved
    TimedOut,     // the wait ran out
    Interrupted,  // a signal arrived before anything happened; the call may be repeated
  };
  Kind kind = Kind::System;
  int code = 0;
  std::string text;

  friend bool operator==(const Error&, const Error&) = default;
};

// One address to connect to: a numeric IPv4 or IPv6 address ("127.0.0.1", "::1",
// "fe80::1%eth0") and a port.
struct Address {
  std::string ip;
  std::uint16_t port = 0;

  friend bool operator==(const Address&, const Address&) = default;
};

// The four bytes of an IPv4 address written as four decimal numbers ("127.0.0.1"), read as the
// system reads such a literal; none when `text` is not one.
[[nodiscard]] std::optional<std::array<std::uint8_t, 4>> ipv4_literal(const std::string& text);
// The sixteen bytes of an IPv6 address written without brackets or zone ("::1",
// "::ffff:127.0.0.1"), read as the system reads such a literal; none when `text` is not one.
[[nodiscard]] std::optional<std::array<std::uint8_t, 16>> ipv6_literal(const std::string& text);

// The addresses the system's name resolution gives for `host` (a name or a numeric address),
// in the order given, each with `port`. The list may be empty.
[[nodiscard]] std::expected<std::vector<Address>, Error> resolve(std::string_view host,
                                                                 std::uint16_t port);

// An open connection.
class Connection {
 public:
  // Connects to `address`, waiting at most `limit` for the peer to accept.
  [[nodiscard]] static std::expected<Connection, Error> connect(const Address& address,
                                                                std::chrono::nanoseconds limit);

  ~Connection();
  Connection(Connection&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Connection& operator=(Connection&& other) noexcept;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Sends small writes at once instead of gathering them (TCP no-delay).
  [[nodiscard]] std::expected<void, Error> set_no_delay();

  // Sends all of `bytes`; each wait for room to write lasts at most `limit`.
  [[nodiscard]] std::expected<void, Error> send_all(std::span<const std::uint8_t> bytes,
                                                    std::chrono::nanoseconds limit);

  // Receives up to `buffer.size()` bytes, waiting at most `wait` for the first of them. Gives
  // the number received; 0 means the peer closed the connection.
  [[nodiscard]] std::expected<std::size_t, Error> receive(std::span<std::uint8_t> buffer,
                                                          std::chrono::nanoseconds wait);

 private:
  explicit Connection(int fd) : fd_(fd) {}
  int fd_ = -1;
};

// Name resolution and connecting, the two ways to reach a peer, behind an interface so that a
// test can give a name the addresses it wants; `system()` is the real one.
class Network {
 public:
  virtual ~Network() = default;

  // As `tcp::resolve`.
  [[nodiscard]] virtual std::expected<std::vector<Address>, Error> resolve(std::string_view host,
                                                                           std::uint16_t port) = 0;
  // As `Connection::connect`.
  [[nodiscard]] virtual std::expected<Connection, Error> connect(
      const Address& address, std::chrono::nanoseconds limit) = 0;
};

// The system's resolution and connections; lives for the process and may be used from any
// thread.
[[nodiscard]] Network& system();

}  // namespace platform::tcp
