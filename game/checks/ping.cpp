// The server-list ping. The deadline is taken once, after connecting, and every read compares
// against it through the environment's clock, so a server that answers the status and then
// drips or withholds the pong cannot stretch the exchange past one time-out.
#include "game/checks/ping.h"

#include <algorithm>
#include <limits>
#include <utility>

namespace game {
namespace {

namespace tcp = platform::tcp;

// The module's own sentences.
namespace text {
constexpr std::string_view kNoAddress = "the name gave no address";
constexpr std::string_view kTooLong = "a packet too long";
constexpr std::string_view kLengthOverFive = "the length of a packet runs over five bytes";
constexpr std::string_view kBadSize = "a packet of a size no status has";
constexpr std::string_view kNotStatus = "the answer is not a status";
constexpr std::string_view kNegativeLength = "a negative length";
constexpr std::string_view kStatusPastPacket = "the status runs past its packet";
constexpr std::string_view kNumberOverFive = "a number runs over five bytes";
constexpr std::string_view kNumberPastPacket = "a number runs past its packet";
constexpr std::string_view kEchoDiffers = "the echo differs from the ping";
constexpr std::string_view kTimedOut = "the answer did not come in time";
constexpr std::string_view kClosedEarly = "the server closed the connection early";
}  // namespace text

// The status packet and the handshake share the number 0; what it means depends on how far the
// connection has come, handshake first and status after it.
constexpr std::uint8_t kStatusId = 0x00;
constexpr std::uint8_t kHandshakeId = 0x00;
constexpr std::uint8_t kPingId = 0x01;
constexpr std::int32_t kAnyProtocol = -1;
constexpr std::int32_t kNextStateStatus = 1;
// Each byte carries seven bits, so 32 bits take up to five bytes.
constexpr std::size_t kMaxVarIntBytes = 5;
constexpr std::uint64_t kMaxPayload = std::uint64_t{1} << 31;

// The return type holds just the error, so one helper serves functions with different results: it
// converts to any `std::expected` whose error is a `PingError`.
std::unexpected<PingError> fail(PingError::Kind kind, std::string_view sentence) {
  return std::unexpected(PingError{.kind = kind, .text = std::string(sentence)});
}
std::unexpected<PingError> invalid(std::string_view sentence) {
  return fail(PingError::Kind::InvalidData, sentence);
}

// A failed name lookup becomes a network error without `os_code`, since its code is not treated as
// one of the system's. Other failures keep their code, and a time-out keeps its own kind so
// callers can tell it apart.
PingError from_tcp(const tcp::Error& error) {
  const bool system = error.kind != tcp::Error::Kind::Resolve;
  return {.kind = error.kind == tcp::Error::Kind::TimedOut ? PingError::Kind::TimedOut
                                                           : PingError::Kind::Network,
          .os_code = system ? std::optional<int>(error.code) : std::nullopt,
          .text = error.text};
}

// Seven bits go out at a time, lowest first, and the high bit says that more follow. 300 becomes
// AC 02: its low seven bits are 2C, marked with 80, and 300 >> 7 is 2. Zero still writes one byte.
void put_varint(std::vector<std::uint8_t>& out, std::uint32_t value) {
  while (value >= 0x80) {
    out.push_back(static_cast<std::uint8_t>(value | 0x80));
    value >>= 7;
  }
  out.push_back(static_cast<std::uint8_t>(value));
}

void put_signed_varint(std::vector<std::uint8_t>& out, std::int32_t value) {
  // The cast makes the right shift bring in zeros; shifting a negative number would keep the sign
  // and the loop would not end. -1 goes out as FF FF FF FF 0F.
  put_varint(out, static_cast<std::uint32_t>(value));
}

// Gives the body without its length, which `send_packet` puts in front. The host's length counts
// bytes, not letters, and the port goes high byte first: 25565 is 63 DD.
std::vector<std::uint8_t> handshake(std::string_view host, std::uint16_t port) {
  std::vector<std::uint8_t> rest{kHandshakeId};
  put_signed_varint(rest, kAnyProtocol);
  put_varint(rest, static_cast<std::uint32_t>(host.size()));
  rest.insert(rest.end(), host.begin(), host.end());
  rest.push_back(static_cast<std::uint8_t>(port >> 8));
  rest.push_back(static_cast<std::uint8_t>(port & 0xFF));
  put_signed_varint(rest, kNextStateStatus);
  return rest;
}

}  // namespace

namespace ping {

// The status JSON; every member but these is skipped.
struct Answer {
  Players players;
};

void read_value(proto::json::Reader& r, Players& v) {
  r.read_record("struct Players", proto::json::Form::kObject, proto::json::required("max", v.max),
                proto::json::required("online", v.online));
}

void read_value(proto::json::Reader& r, Answer& v) {
  r.read_record("struct Answer", proto::json::Form::kObject,
                proto::json::required("players", v.players));
}

std::expected<ServerPing, PingError> ping(const core::Env& env, std::string_view host,
                                          std::uint16_t port, std::chrono::nanoseconds timeout) {
  platform::clock::Clock& clock = env.clock;
  auto addresses = env.tcp.resolve(host, port);
  if (!addresses) return std::unexpected(from_tcp(addresses.error()));
  // An empty list has to stop here: the loop below would not run, and `last` would be returned
  // without any error in it.
  if (addresses->empty()) return invalid(text::kNoAddress);

  std::optional<tcp::Connection> socket;
  PingError last;
  // The addresses are tried in order until one connects. Each attempt gets the full time-out, so
  // three dead addresses can take three of them, and the error returned is that of the last.
  for (const tcp::Address& address : *addresses) {
    auto connected = env.tcp.connect(address, timeout);
    if (connected) {
      socket.emplace(std::move(*connected));
      break;
    }
    last = from_tcp(connected.error());
  }
  if (!socket) return std::unexpected(std::move(last));

  const Deadline deadline = clock.now() + timeout;
  // These packets are tiny. Without this the system may hold one back to join it with later data,
  // and that wait would count as latency.
  if (auto set = socket->set_no_delay(); !set) return std::unexpected(from_tcp(set.error()));

  // The handshake puts the server into its status state, so it must go before the request. It has
  // no answer of its own, hence no read between the two.
  if (auto sent = send_packet(*socket, handshake(host, port), timeout); !sent) {
    return std::unexpected(sent.error());
  }
  const std::uint8_t status_request[] = {kStatusId};
  if (auto sent = send_packet(*socket, status_request, timeout); !sent) {
    return std::unexpected(sent.error());
  }
  auto status = read_packet(clock, *socket, deadline);
  if (!status) return std::unexpected(status.error());
  auto players = decode_status(*status);
  if (!players) return std::unexpected(players.error());

  // The wall time merely fills the payload; the latency is the difference of two `now()` readings.
  const auto payload = ping_payload(clock.wall());
  const auto sent_at = clock.now();
  if (auto sent = send_packet(*socket, payload, timeout); !sent) {
    return std::unexpected(sent.error());
  }
  auto pong = read_packet(clock, *socket, deadline);
  if (!pong) return std::unexpected(pong.error());
  // The whole packet is compared, so a wrong id or length fails as well as wrong echoed bytes.
  if (!std::ranges::equal(*pong, payload)) return invalid(text::kEchoDiffers);

  return ServerPing{.online = players->online,
                    .max = players->max,
                    .latency_ms = latency_ms(clock.now() - sent_at)};
}

std::expected<void, PingError> send_packet(platform::tcp::Connection& socket,
                                           std::span<const std::uint8_t> payload,
                                           std::chrono::nanoseconds write_limit) {
  // Checked before the size is narrowed to 32 bits, where a larger one would lose its high bits
  // and announce a wrong length.
  if (payload.size() >= kMaxPayload) return invalid(text::kTooLong);
  std::vector<std::uint8_t> packet;
  packet.reserve(kMaxVarIntBytes + payload.size());
  put_varint(packet, static_cast<std::uint32_t>(payload.size()));
  packet.insert(packet.end(), payload.begin(), payload.end());
  if (auto sent = socket.send_all(packet, write_limit); !sent) {
    return std::unexpected(from_tcp(sent.error()));
  }
  return {};
}

std::expected<std::vector<std::uint8_t>, PingError> read_packet(platform::clock::Clock& clock,
                                                                platform::tcp::Connection& socket,
                                                                Deadline deadline) {
  std::uint32_t length = 0;
  // The length is read byte by byte, because its own size is not known beforehand and a larger
  // read would swallow the start of the body.
  for (std::size_t i = 0;; ++i) {
    std::uint8_t byte = 0;
    if (auto read = read_exact_until(clock, socket, {&byte, 1}, deadline); !read) {
      return std::unexpected(read.error());
    }
    length |= static_cast<std::uint32_t>(byte & 0x7F) << (7 * i);
    if ((byte & 0x80) == 0) break;
    // Reached when the byte says that more follow; after the fifth that is an error, which also
    // keeps the shift at 28 or below.
    if (i + 1 == kMaxVarIntBytes) return invalid(text::kLengthOverFive);
  }
  // Tested before the buffer is made, so the server's number cannot cause an allocation above
  // `kMaxPacket`. A packet holds at least its id, so zero is refused too.
  if (length < 1 || length > kMaxPacket) return invalid(text::kBadSize);
  std::vector<std::uint8_t> rest(length);
  if (auto read = read_exact_until(clock, socket, rest, deadline); !read) {
    return std::unexpected(read.error());
  }
  return rest;
}

std::expected<void, PingError> read_exact_until(platform::clock::Clock& clock,
                                                platform::tcp::Connection& socket,
                                                std::span<std::uint8_t> buffer, Deadline deadline) {
  while (!buffer.empty()) {
    // Worked out again for each receive: bytes that trickle in use up the same allowance and do
    // not renew it.
    const auto left = deadline - clock.now();
    if (left <= Deadline::duration::zero()) return fail(PingError::Kind::TimedOut, text::kTimedOut);
    auto got = socket.receive(buffer, left);
    if (!got) {
      if (got.error().kind == tcp::Error::Kind::TimedOut) {
        return fail(PingError::Kind::TimedOut, text::kTimedOut);
      }
      return std::unexpected(from_tcp(got.error()));
    }
    // Zero bytes means the other side has closed in good order. Going on would leave the buffer
    // unchanged and repeat the read until the deadline.
    if (*got == 0) return fail(PingError::Kind::UnexpectedEnd, text::kClosedEarly);
    buffer = buffer.subspan(*got);
  }
  return {};
}

// Takes the bytes it reads off the front of the caller's span, so calls in a row read one number
// after another. AC 02 gives 2C + (2 << 7) = 300. After a failure the span stays where reading
// stopped.
std::expected<std::uint32_t, PingError> read_varint(std::span<const std::uint8_t>& bytes) {
  std::uint32_t value = 0;
  for (std::size_t i = 0; i < kMaxVarIntBytes; ++i) {
    if (bytes.empty()) return invalid(text::kNumberPastPacket);
    const std::uint8_t byte = bytes.front();
    bytes = bytes.subspan(1);
    value |= static_cast<std::uint32_t>(byte & 0x7F) << (7 * i);
    if ((byte & 0x80) == 0) return value;
  }
  return invalid(text::kNumberOverFive);
}

std::expected<Players, PingError> decode_status(std::span<const std::uint8_t> rest) {
  auto id = read_varint(rest);
  if (!id) return std::unexpected(id.error());
  if (*id != kStatusId) return invalid(text::kNotStatus);
  auto length = read_varint(rest);
  if (!length) return std::unexpected(length.error());
  const auto n = static_cast<std::int32_t>(*length);
  // The sign is tested before the conversion to `size_t`, which would turn -1 into a huge length.
  if (n < 0) return invalid(text::kNegativeLength);
  // Bytes left over after the JSON are accepted; just a packet that is too short is refused.
  if (rest.size() < static_cast<std::size_t>(n)) return invalid(text::kStatusPastPacket);
  const std::string_view json(reinterpret_cast<const char*>(rest.data()),
                              static_cast<std::size_t>(n));
  auto answer = proto::json::decode<Answer>(json);
  if (!answer) return std::unexpected(json_error(answer.error()));
  return answer->players;
}

PingError json_error(const proto::json::Error& error) {
  return {.kind = PingError::Kind::InvalidData, .text = error.message};
}

std::array<std::uint8_t, 9> ping_payload(std::chrono::system_clock::time_point now) {
  using namespace std::chrono;
  std::uint64_t millis = 0;
  const auto since_epoch = now.time_since_epoch();
  // A time before 1970 leaves the payload's number at 0, as does one too large for the sum below.
  if (since_epoch >= system_clock::duration::zero()) {
    const auto whole = duration_cast<seconds>(since_epoch);
    const auto seconds_part = static_cast<std::uint64_t>(whole.count());
    const auto nanos =
        static_cast<std::uint64_t>(duration_cast<nanoseconds>(since_epoch - whole).count());
    // The bound leaves room for the product and for up to 999 ms on top, so the sum cannot
    // overflow. 1.5 s gives 1000 + 500 = 1500.
    if (seconds_part <= (std::numeric_limits<std::uint64_t>::max() - 999) / 1000) {
      millis = seconds_part * 1000 + nanos / 1000000;
    }
  }
  std::array<std::uint8_t, 9> payload{kPingId};
  for (std::size_t i = 0; i < 8; ++i) {
    // High byte first, after the id at index 0: the first turn shifts by 56, the last by 0, and
    // 1500 ends in 05 DC.
    payload[1 + i] = static_cast<std::uint8_t>(millis >> (8 * (7 - i)));
  }
  return payload;
}

std::uint32_t latency_ms(std::chrono::nanoseconds round_trip) {
  // A negative span would become a huge number in the unsigned cast below. Parts of a millisecond
  // are cut off, so 1,999,999 ns count as 1, and a span too long for 32 bits gives the largest
  // value.
  if (round_trip <= std::chrono::nanoseconds::zero()) return 0;
  const auto millis = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(round_trip).count());
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint32_t>::max();
  return static_cast<std::uint32_t>(millis > kMax ? kMax : millis);
}

}  // namespace ping
}  // namespace game
