// TCP connections on non-blocking Winsock sockets: every wait is a WSAPoll with the caller's
// duration (rounded up to the millisecond, the poll's unit), so a time-out never depends on
// socket options. Winsock is started once, on the first use, and left running for the process.
//
// A socket is kept in the `int` the header holds: a socket is a kernel handle, and Windows
// documents that handles fit in 32 bits (they are shared that way with 32-bit processes), so
// the value survives the round trip; INVALID_SOCKET becomes -1.
// clang-format off
#include "platform/windows/system.h"  // a lean windows.h: winsock2.h may follow it
#include <winsock2.h>
#include <ws2tcpip.h>
// clang-format on

#include <cstring>
#include <memory>
#include <string>

#include "platform/tcp.h"

namespace platform::tcp {
namespace {

using Clock = std::chrono::steady_clock;

bool started() {
  static const bool ready = [] {
    WSADATA data{};
    return ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  return ready;
}

SOCKET as_socket(int fd) { return static_cast<SOCKET>(static_cast<std::intptr_t>(fd)); }

Error system_error(int code) {
  return {.kind = code == WSAETIMEDOUT ? Error::Kind::TimedOut : Error::Kind::System,
          .code = code,
          .text = windows::message(static_cast<DWORD>(code))};
}

std::unexpected<Error> last_error() { return std::unexpected(system_error(::WSAGetLastError())); }
std::unexpected<Error> timed_out() { return std::unexpected(system_error(WSAETIMEDOUT)); }

Error resolve_error(int code) {
  return {.kind = Error::Kind::Resolve, .code = code, .text = windows::message(code)};
}

struct AddrInfoFree {
  void operator()(ADDRINFOW* list) const { ::FreeAddrInfoW(list); }
};
using AddrInfoList = std::unique_ptr<ADDRINFOW, AddrInfoFree>;

std::expected<AddrInfoList, Error> lookup(const std::string& host, std::uint16_t port, int flags) {
  if (!started()) return std::unexpected(system_error(WSANOTINITIALISED));
  ADDRINFOW hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  hints.ai_flags = flags | AI_NUMERICSERV;
  // The resolver reads a C string: a name with a NUL inside would be looked up cut short.
  if (host.find('\0') != std::string::npos)
    return std::unexpected(resolve_error(WSAHOST_NOT_FOUND));
  ADDRINFOW* found = nullptr;
  const int rc =
      ::GetAddrInfoW(windows::wide(host).c_str(), std::to_wstring(port).c_str(), &hints, &found);
  if (rc != 0) return std::unexpected(resolve_error(rc));
  return AddrInfoList(found);
}

// Waits until `fd` is ready for `events` (POLLRDNORM or POLLWRNORM), at most `wait`. An error
// or a hang-up on the socket also counts as ready: the call that follows reports it.
std::expected<void, Error> wait_ready(int fd, short events, std::chrono::nanoseconds wait) {
  if (wait <= std::chrono::nanoseconds::zero()) return timed_out();
  const auto millis = std::chrono::ceil<std::chrono::milliseconds>(wait).count();
  WSAPOLLFD entry{.fd = as_socket(fd), .events = events, .revents = 0};
  const int rc = ::WSAPoll(&entry, 1, static_cast<INT>(std::min<long long>(millis, 0x7FFFFFFF)));
  if (rc > 0) return {};
  if (rc == 0) return timed_out();
  return last_error();
}

}  // namespace

std::expected<std::vector<Address>, Error> resolve(std::string_view host, std::uint16_t port) {
  auto list = lookup(std::string(host), port, 0);
  if (!list) return std::unexpected(list.error());
  std::vector<Address> addresses;
  for (const ADDRINFOW* entry = list->get(); entry != nullptr; entry = entry->ai_next) {
    wchar_t ip[NI_MAXHOST] = {};
    const int rc = ::GetNameInfoW(entry->ai_addr, static_cast<socklen_t>(entry->ai_addrlen), ip,
                                  NI_MAXHOST, nullptr, 0, NI_NUMERICHOST);
    if (rc != 0) return std::unexpected(resolve_error(rc));
    addresses.push_back({.ip = windows::narrow(ip), .port = port});
  }
  return addresses;
}

std::expected<Connection, Error> Connection::connect(const Address& address,
                                                     std::chrono::nanoseconds limit) {
  auto list = lookup(address.ip, address.port, AI_NUMERICHOST);
  if (!list) return std::unexpected(list.error());
  if (limit <= std::chrono::nanoseconds::zero()) return timed_out();
  const ADDRINFOW& target = *list->get();
  // Not inherited by the programs this one starts.
  const SOCKET socket = ::WSASocketW(target.ai_family, SOCK_STREAM, IPPROTO_TCP, nullptr, 0,
                                     WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
  if (socket == INVALID_SOCKET) return last_error();
  Connection connection(static_cast<int>(socket));
  u_long non_blocking = 1;
  if (::ioctlsocket(socket, FIONBIO, &non_blocking) != 0) return last_error();
  if (::connect(socket, target.ai_addr, static_cast<int>(target.ai_addrlen)) == 0) {
    return connection;
  }
  if (::WSAGetLastError() != WSAEWOULDBLOCK) return last_error();
  if (auto ready = wait_ready(connection.fd_, POLLWRNORM, limit); !ready) {
    return std::unexpected(ready.error());
  }
  int code = 0;
  int size = sizeof code;
  if (::getsockopt(socket, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&code), &size) != 0) {
    return last_error();
  }
  if (code != 0) return std::unexpected(system_error(code));
  return connection;
}

Connection::~Connection() {
  if (fd_ >= 0) ::closesocket(as_socket(fd_));
}

Connection& Connection::operator=(Connection&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::closesocket(as_socket(fd_));
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

std::expected<void, Error> Connection::set_no_delay() {
  const BOOL on = TRUE;
  if (::setsockopt(as_socket(fd_), IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&on),
                   sizeof on) != 0) {
    return last_error();
  }
  return {};
}

std::expected<void, Error> Connection::send_all(std::span<const std::uint8_t> bytes,
                                                std::chrono::nanoseconds limit) {
  while (!bytes.empty()) {
    const int piece = static_cast<int>(std::min<std::size_t>(bytes.size(), 1 << 30));
    const int sent = ::send(as_socket(fd_), reinterpret_cast<const char*>(bytes.data()), piece, 0);
    if (sent >= 0) {
      bytes = bytes.subspan(static_cast<std::size_t>(sent));
      continue;
    }
    if (::WSAGetLastError() != WSAEWOULDBLOCK) return last_error();
    if (auto ready = wait_ready(fd_, POLLWRNORM, limit); !ready) {
      return std::unexpected(ready.error());
    }
  }
  return {};
}

std::expected<std::size_t, Error> Connection::receive(std::span<std::uint8_t> buffer,
                                                      std::chrono::nanoseconds wait) {
  const auto until = Clock::now() + wait;
  for (;;) {
    if (auto ready = wait_ready(fd_, POLLRDNORM, wait); !ready) {
      return std::unexpected(ready.error());
    }
    const int piece = static_cast<int>(std::min<std::size_t>(buffer.size(), 1 << 30));
    const int got = ::recv(as_socket(fd_), reinterpret_cast<char*>(buffer.data()), piece, 0);
    if (got >= 0) return static_cast<std::size_t>(got);
    if (::WSAGetLastError() != WSAEWOULDBLOCK) return last_error();
    wait = until - Clock::now();
  }
}

std::optional<std::array<std::uint8_t, 4>> ipv4_literal(const std::string& text) {
  if (!started()) return std::nullopt;
  in_addr address{};
  if (::inet_pton(AF_INET, text.c_str(), &address) != 1) return std::nullopt;
  std::array<std::uint8_t, 4> out{};
  std::memcpy(out.data(), &address, out.size());  // network order: the bytes as written
  return out;
}

std::optional<std::array<std::uint8_t, 16>> ipv6_literal(const std::string& text) {
  if (!started()) return std::nullopt;
  in6_addr address{};
  if (::inet_pton(AF_INET6, text.c_str(), &address) != 1) return std::nullopt;
  std::array<std::uint8_t, 16> out{};
  std::memcpy(out.data(), &address, out.size());
  return out;
}

}  // namespace platform::tcp
