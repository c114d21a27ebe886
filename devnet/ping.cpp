// The stand-in status port. Every wait of the serving thread (for a connection, for bytes, at a
// hold) also watches one wake pipe or the stop flag, so `stop` ends it wherever it is. The
// packet codec here is written apart from the launcher's on purpose: a shared mistake would
// pass both sides.
#include "devnet/ping.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string_view>
#include <utility>

namespace devnet {
namespace {

// Serves the server-list ping on one thread, one connection at a time, and lets other threads
// watch and steer it. A connection runs through handshake, status request, answer and ping, with
// each packet recorded before it is judged; a failed step ends that connection. The mutex guards
// the flags and the recorded packets, and one condition variable announces changes to them. A stop
// sets its flag and writes to the wake pipe, so both kinds of wait end before the thread is
// joined. Apart from this, a small class keeps a port bound without listening on it.
constexpr std::size_t kLargestClientPacket = 65536;

// Writes seven bits at a time, lowest first, with the high bit set while more follow: 300 gives
// 0xAC, 0x02. The loop runs at least once, so 0 becomes a single 0x00.
void append_varint(std::vector<std::uint8_t>& out, std::uint32_t value) {
  do {
    std::uint8_t group = value & 0x7F;
    value >>= 7;
    if (value != 0) group |= 0x80;
    out.push_back(group);
  } while (value != 0);
}

void append(std::vector<std::uint8_t>& out, std::string_view bytes) {
  out.insert(out.end(), bytes.begin(), bytes.end());
}

// A packet: its length, then `rest`.
std::vector<std::uint8_t> framed(const std::vector<std::uint8_t>& rest) {
  std::vector<std::uint8_t> packet;
  append_varint(packet, static_cast<std::uint32_t>(rest.size()));
  packet.insert(packet.end(), rest.begin(), rest.end());
  return packet;
}

// The status answer's rest: id 0, the JSON's length as `named_length`, then `body`.
std::vector<std::uint8_t> status_rest(std::size_t named_length, std::string_view body) {
  // The named length is given apart from the body, so that an answer can claim fewer bytes than it
  // carries.
  std::vector<std::uint8_t> rest{0x00};
  append_varint(rest, static_cast<std::uint32_t>(named_length));
  append(rest, body);
  return rest;
}

// Reads a VarInt at `at` in `bytes`, moving `at` past it.
bool take_varint(const std::vector<std::uint8_t>& bytes, std::size_t& at, std::uint32_t& value) {
  value = 0;
  // Shifts run 0, 7, 14, 21, 28, so a value has at most five bytes; a fifth byte that still has
  // its high bit set fails.
  for (int shift = 0; shift < 35; shift += 7) {
    if (at >= bytes.size()) return false;
    const std::uint8_t byte = bytes[at++];
    value |= static_cast<std::uint32_t>(byte & 0x7F) << shift;
    if ((byte & 0x80) == 0) return true;
  }
  return false;
}

// Whether `packet` (length prefix included) is a handshake asking for the status.
bool is_status_handshake(const std::vector<std::uint8_t>& packet) {
  std::size_t at = 0;
  std::uint32_t length = 0, id = 0, protocol = 0, host_length = 0, next = 0;
  if (!take_varint(packet, at, length) || length != packet.size() - at) return false;
  if (!take_varint(packet, at, id) || id != 0) return false;
  if (!take_varint(packet, at, protocol) || !take_varint(packet, at, host_length)) return false;
  // The host's bytes are followed by a two-byte port. Widening to size_t first keeps a huge host
  // length from wrapping in the sum.
  if (packet.size() - at < std::size_t{host_length} + 2) return false;
  at += std::size_t{host_length} + 2;
  return take_varint(packet, at, next) && next == 1 && at == packet.size();
}

}  // namespace

std::expected<std::unique_ptr<PingResponder>, std::string> PingResponder::start(
    PingOptions options) {
  auto failed = [](std::string_view what) {
    return std::unexpected(std::string(what) + ": " + std::strerror(errno));
  };
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listener < 0) return failed("socket");
  // A fixed port is taken again right after an earlier run that closed its connections first.
  const int reuse = 1;
  (void)::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(options.port);
  socklen_t size = sizeof address;
  // With port 0 the bind picks a free one, and getsockname writes it back into `address`, from
  // where it goes to the responder.
  if (::bind(listener, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
      ::listen(listener, 16) != 0 ||
      ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
    // The error text is made before the close, which may change errno.
    auto error = failed("listen on 127.0.0.1");
    ::close(listener);
    return error;
  }
  int wake[2];
  if (::pipe2(wake, O_CLOEXEC) != 0) {
    auto error = failed("pipe");
    ::close(listener);
    return error;
  }
  return std::unique_ptr<PingResponder>(
      new PingResponder(std::move(options), listener, wake[0], wake[1], ntohs(address.sin_port)));
}

PingResponder::PingResponder(PingOptions options, int listener, int wake_read, int wake_write,
                             std::uint16_t port)
    : options_(std::move(options)),
      listener_(listener),
      wake_read_(wake_read),
      wake_write_(wake_write),
      port_(port) {
  // Started in the body, once every member is initialised, since the thread uses them at once.
  thread_ = std::thread([this] { serve(); });
}

PingResponder::~PingResponder() { stop(); }

void PingResponder::stop() {
  {
    std::lock_guard lock(mutex_);
    // A second call, such as the destructor's after an explicit stop, returns here and closes
    // nothing twice.
    if (stopping_) return;
    stopping_ = true;
  }
  changed_.notify_all();
  // The pipe stays readable from now on, so every later poll wakes too.
  const std::uint8_t byte = 1;
  while (::write(wake_write_, &byte, 1) < 0 && errno == EINTR) {
  }
  // The thread polls two of these descriptors, so it must have ended before they are closed.
  if (thread_.joinable()) thread_.join();
  ::close(listener_);
  ::close(wake_read_);
  ::close(wake_write_);
}

std::string PingResponder::status_json() const {
  return R"({"version":{"name":"1.20.1","protocol":763},"players":{"max":)" +
         std::to_string(options_.max) + R"(,"online":)" + std::to_string(options_.online) +
         R"(,"sample":[{"name":"steve","id":"4566e69f-c907-48ee-8d71-d7ba5aa00d20"}]},)"
         R"("description":{"text":"Ортег: тестовый сервер"},"enforcesSecureChat":true})";
}

std::vector<PingSeen> PingResponder::seen() const {
  std::lock_guard lock(mutex_);
  return seen_;
}

bool PingResponder::wait_held(std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, limit, [this] { return held_; });
}

bool PingResponder::wait_pinged(std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  // An entry is added with an empty ping when its client connects, so only a non-empty one shows
  // that a ping was read.
  return changed_.wait_for(lock, limit, [this] {
    return std::ranges::any_of(seen_, [](const PingSeen& one) { return !one.ping.empty(); });
  });
}

void PingResponder::release() {
  {
    std::lock_guard lock(mutex_);
    // Never reset, so later connections pass the same hold without waiting.
    released_ = true;
  }
  changed_.notify_all();
}

void PingResponder::serve() {
  for (;;) {
    pollfd entries[2] = {{.fd = listener_, .events = POLLIN, .revents = 0},
                         {.fd = wake_read_, .events = POLLIN, .revents = 0}};
    if (::poll(entries, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // Checked before the listener, so a stop wins over a client that is already waiting.
    if (entries[1].revents != 0) return;
    const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) continue;
    {
      // The entry is made before the first read, so a client that sends nothing still counts, and
      // `record` has a last entry to fill.
      std::lock_guard lock(mutex_);
      seen_.emplace_back();
    }
    serve_one(client);
    ::close(client);
  }
}

void PingResponder::serve_one(int client) {
  std::vector<std::uint8_t> packet;
  if (!read_packet(client, packet)) return;
  record(&PingSeen::handshake, packet);
  if (!is_status_handshake(packet)) return;
  if (!read_packet(client, packet)) return;
  record(&PingSeen::status_request, packet);
  if (packet != std::vector<std::uint8_t>{0x01, 0x00}) return;
  if (!hold_here(PingHold::Status)) return;

  const std::string json = status_json();
  std::vector<std::uint8_t> answer;
  switch (options_.mode) {
    case PingMode::Normal:
    case PingMode::WrongEcho:
    case PingMode::NoPong:
    case PingMode::EarlyClose:
      answer = framed(status_rest(json.size(), json));
      break;
    case PingMode::EmptyPacket:
      answer = {0x00};
      break;
    case PingMode::LongLength:
      // Five bytes with the high bit set carry the VarInt into a sixth byte, past the five that a
      // 32-bit value can need.
      answer = {0x80, 0x80, 0x80, 0x80, 0x80, 0x00};
      break;
    case PingMode::JunkInJson:
      answer = framed(status_rest(json.size() + 1, json + "x"));
      break;
    case PingMode::NoPlayers: {
      const std::string bare =
          R"({"version":{"name":"1.20.1","protocol":763},"description":{"text":"Ортег"}})";
      answer = framed(status_rest(bare.size(), bare));
      break;
    }
    case PingMode::Trailing:
      // Here the named length stops at the JSON, and only the packet's own length covers the extra
      // bytes.
      answer = framed(status_rest(json.size(), json + "\x01\x02 and more"));
      break;
    case PingMode::Raw:
      answer.assign(options_.raw.begin(), options_.raw.end());
      break;
  }
  if (options_.mode == PingMode::EarlyClose) {
    // The length and part of the rest, then the connection goes.
    answer.resize(answer.size() / 2);
    (void)write_all(client, answer);
    return;
  }
  if (!write_all(client, answer)) return;

  if (!read_packet(client, packet)) return;
  record(&PingSeen::ping, packet);
  if (options_.mode == PingMode::NoPong) {
    std::unique_lock lock(mutex_);
    // Holds the connection open without an answer; `release` does not end this wait, only a stop
    // does.
    changed_.wait(lock, [this] { return stopping_; });
    return;
  }
  if (!hold_here(PingHold::Pong)) return;
  // An ordinary ping ends with its timestamp, so flipping the lowest bit of the last byte leaves
  // the length and id as they came.
  if (options_.mode == PingMode::WrongEcho) packet.back() ^= 0x01;
  (void)write_all(client, packet);
}

bool PingResponder::hold_here(PingHold point) {
  if (options_.hold != point) return true;
  std::unique_lock lock(mutex_);
  held_ = true;
  changed_.notify_all();
  changed_.wait(lock, [this] { return released_ || stopping_; });
  // When released and stopped together, the stop wins and no answer is sent.
  return !stopping_;
}

bool PingResponder::read_exact(int client, std::uint8_t* data, std::size_t size) {
  while (size > 0) {
    pollfd entries[2] = {{.fd = client, .events = POLLIN, .revents = 0},
                         {.fd = wake_read_, .events = POLLIN, .revents = 0}};
    if (::poll(entries, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (entries[1].revents != 0) return false;
    const ssize_t got = ::recv(client, data, size, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    data += got;
    size -= static_cast<std::size_t>(got);
  }
  return true;
}

bool PingResponder::read_packet(int client, std::vector<std::uint8_t>& packet) {
  packet.clear();
  std::uint32_t length = 0;
  // The prefix is read byte by byte, so nothing of the following data is taken before its length
  // is known.
  for (int shift = 0;; shift += 7) {
    if (shift == 35) return false;
    std::uint8_t byte = 0;
    if (!read_exact(client, &byte, 1)) return false;
    packet.push_back(byte);
    length |= static_cast<std::uint32_t>(byte & 0x7F) << shift;
    if ((byte & 0x80) == 0) break;
  }
  // Checked before the resize, so no buffer is made for a length above the limit.
  if (length > kLargestClientPacket) return false;
  const std::size_t prefix = packet.size();
  packet.resize(prefix + length);
  return read_exact(client, packet.data() + prefix, length);
}

bool PingResponder::write_all(int client, const std::vector<std::uint8_t>& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    pollfd entries[2] = {{.fd = client, .events = POLLOUT, .revents = 0},
                         {.fd = wake_read_, .events = POLLIN, .revents = 0}};
    if (::poll(entries, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (entries[1].revents != 0) return false;
    // MSG_DONTWAIT keeps a full send buffer from blocking here, where the wake pipe is not
    // watched; the loop goes back to poll instead. MSG_NOSIGNAL turns a write to a closed
    // connection into an error rather than SIGPIPE.
    const ssize_t sent =
        ::send(client, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (sent < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
    if (sent <= 0) return false;
    done += static_cast<std::size_t>(sent);
  }
  return true;
}

void PingResponder::record(std::vector<std::uint8_t> PingSeen::*field,
                           std::vector<std::uint8_t> bytes) {
  {
    std::lock_guard lock(mutex_);
    // Only the serving thread adds entries, one connection at a time, so the last entry is the
    // current client's.
    seen_.back().*field = std::move(bytes);
  }
  changed_.notify_all();
}

RefusingPort::RefusingPort() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  // The address asks for port 0, so the system picks a free one; without a listen call,
  // connections to it are refused. If a step fails, the port stays 0.
  if (fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&address), size) == 0 &&
      ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size) == 0) {
    port_ = ntohs(address.sin_port);
  }
}

RefusingPort::~RefusingPort() {
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace devnet
