// TCP connections on non-blocking sockets: every wait is a ppoll with the caller's duration, so
// a time-out never depends on socket options that the system rounds to its own tick. Signals
// that interrupt a wait or a call are absorbed here; the wait then goes on for what is left of
// its duration.
#include "platform/tcp.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>

namespace platform::tcp {
namespace {

using Clock = std::chrono::steady_clock;

Error system_error(int code) {
  char buffer[256] = {};
  // The GNU strerror_r gives its text either in the buffer or as a static string.
  const char* text = ::strerror_r(code, buffer, sizeof buffer);
  return {.kind = code == ETIMEDOUT ? Error::Kind::TimedOut : Error::Kind::System,
          .code = code,
          .text = text};
}

std::unexpected<Error> last_error() { return std::unexpected(system_error(errno)); }
std::unexpected<Error> timed_out() { return std::unexpected(system_error(ETIMEDOUT)); }

Error resolve_error(int code) {
  if (code == EAI_SYSTEM) return system_error(errno);
  return {.kind = Error::Kind::Resolve, .code = code, .text = ::gai_strerror(code)};
}

struct AddrInfoFree {
  void operator()(addrinfo* list) const { ::freeaddrinfo(list); }
};
using AddrInfoList = std::unique_ptr<addrinfo, AddrInfoFree>;

std::expected<AddrInfoList, Error> lookup(const std::string& host, std::uint16_t port, int flags) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  hints.ai_flags = flags | AI_NUMERICSERV;
  // The resolver reads a C string: a name with a NUL inside would be looked up cut short.
  if (host.find('\0') != std::string::npos) return std::unexpected(resolve_error(EAI_NONAME));
  addrinfo* found = nullptr;
  const int rc = ::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found);
  if (rc != 0) return std::unexpected(resolve_error(rc));
  return AddrInfoList(found);
}

// Waits until `fd` is ready for `events` (POLLIN or POLLOUT), at most `wait`. An error or a
// hang-up on the socket also counts as ready: the call that follows reports it.
std::expected<void, Error> wait_ready(int fd, short events, std::chrono::nanoseconds wait) {
  const auto until = Clock::now() + wait;
  for (;;) {
    if (wait <= std::chrono::nanoseconds::zero()) return timed_out();
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(wait);
    const timespec limit{.tv_sec = static_cast<time_t>(seconds.count()),
                         .tv_nsec = static_cast<long>((wait - seconds).count())};
    pollfd entry{.fd = fd, .events = events, .revents = 0};
    const int rc = ::ppoll(&entry, 1, &limit, nullptr);
    if (rc > 0) return {};
    if (rc == 0) return timed_out();
    if (errno != EINTR) return last_error();
    wait = until - Clock::now();
  }
}

}  // namespace

std::expected<std::vector<Address>, Error> resolve(std::string_view host, std::uint16_t port) {
  auto list = lookup(std::string(host), port, 0);
  if (!list) return std::unexpected(list.error());
  std::vector<Address> addresses;
  for (const addrinfo* entry = list->get(); entry != nullptr; entry = entry->ai_next) {
    char ip[NI_MAXHOST] = {};
    const int rc =
        ::getnameinfo(entry->ai_addr, entry->ai_addrlen, ip, sizeof ip, nullptr, 0, NI_NUMERICHOST);
    if (rc != 0) return std::unexpected(resolve_error(rc));
    addresses.push_back({.ip = ip, .port = port});
  }
  return addresses;
}

std::expected<Connection, Error> Connection::connect(const Address& address,
                                                     std::chrono::nanoseconds limit) {
  auto list = lookup(address.ip, address.port, AI_NUMERICHOST);
  if (!list) return std::unexpected(list.error());
  if (limit <= std::chrono::nanoseconds::zero()) return timed_out();
  const addrinfo& target = *list->get();
  const int fd =
      ::socket(target.ai_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP);
  if (fd < 0) return last_error();
  Connection connection(fd);
  if (::connect(fd, target.ai_addr, target.ai_addrlen) == 0) return connection;
  // An interrupted connect goes on in the background like one in progress.
  if (errno != EINPROGRESS && errno != EINTR) return last_error();
  if (auto ready = wait_ready(fd, POLLOUT, limit); !ready) return std::unexpected(ready.error());
  int code = 0;
  socklen_t size = sizeof code;
  if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &code, &size) != 0) return last_error();
  if (code != 0) return std::unexpected(system_error(code));
  return connection;
}

Connection::~Connection() {
  if (fd_ >= 0) ::close(fd_);
}

Connection& Connection::operator=(Connection&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

std::expected<void, Error> Connection::set_no_delay() {
  const int on = 1;
  if (::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) != 0) return last_error();
  return {};
}

std::expected<void, Error> Connection::send_all(std::span<const std::uint8_t> bytes,
                                                std::chrono::nanoseconds limit) {
  while (!bytes.empty()) {
    const ssize_t sent = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (sent >= 0) {
      bytes = bytes.subspan(static_cast<std::size_t>(sent));
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return last_error();
    if (auto ready = wait_ready(fd_, POLLOUT, limit); !ready) return std::unexpected(ready.error());
  }
  return {};
}

std::expected<std::size_t, Error> Connection::receive(std::span<std::uint8_t> buffer,
                                                      std::chrono::nanoseconds wait) {
  const auto until = Clock::now() + wait;
  for (;;) {
    if (auto ready = wait_ready(fd_, POLLIN, wait); !ready) return std::unexpected(ready.error());
    const ssize_t got = ::recv(fd_, buffer.data(), buffer.size(), 0);
    if (got >= 0) return static_cast<std::size_t>(got);
    if (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) return last_error();
    wait = until - Clock::now();
  }
}

std::optional<std::array<std::uint8_t, 4>> ipv4_literal(const std::string& text) {
  in_addr address{};
  if (::inet_pton(AF_INET, text.c_str(), &address) != 1) return std::nullopt;
  std::array<std::uint8_t, 4> out{};
  std::memcpy(out.data(), &address, out.size());  // network order: the bytes as written
  return out;
}

std::optional<std::array<std::uint8_t, 16>> ipv6_literal(const std::string& text) {
  in6_addr address{};
  if (::inet_pton(AF_INET6, text.c_str(), &address) != 1) return std::nullopt;
  std::array<std::uint8_t, 16> out{};
  std::memcpy(out.data(), address.s6_addr, out.size());
  return out;
}

}  // namespace platform::tcp
