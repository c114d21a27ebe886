// The server-list ping: asks a game server how many players are on it, how many it takes and
// how long an answer takes, over the game's own status protocol on TCP.
//
// Wire format: integers are VarInts (7-bit groups, least significant first, high bit set when
// another byte follows, at most 5 bytes, negative numbers as their 32-bit two's complement); a
// packet is VarInt(length of the rest) and the rest, which starts with a one-byte packet id.
// The exchange: handshake (id 0, protocol -1, the host as given, the port big-endian, next
// state 1), status request (01 00), status answer (id 0, VarInt-long JSON text, anything after it
// ignored), ping (id 1, Unix milliseconds as 8 bytes big-endian) and its pong (the same 9 bytes).
//
// Contract:
// - One exchange has one deadline, the time-out after connecting: every read of the exchange
//   ends before it, the pong included. Each connect attempt has a time-out of its own, and
//   every wait for room to write lasts at most the time-out.
// - Every failure is a `PingError` whose text is an English sentence of this module or the
//   system's text of a network error; nothing is logged here.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/env.h"
#include "platform/clock.h"
#include "platform/tcp.h"
#include "proto/json.h"

namespace game {

// What a game server answered.
struct ServerPing {
  std::uint32_t online = 0;      // players on the server
  std::uint32_t max = 0;         // player slots
  std::uint32_t latency_ms = 0;  // round trip of the ping packet; the largest u32 when larger

  friend bool operator==(const ServerPing&, const ServerPing&) = default;
};

// Why a ping failed. The caller treats every error alike (no answer); the kinds tell tests and
// logs apart what went wrong.
struct PingError {
  enum class Kind : std::uint8_t {
    InvalidData,    // the protocol was broken, or the name gave no address (a text below)
    TimedOut,       // the deadline or a connect or write limit passed
    UnexpectedEnd,  // the server closed the connection before the answer was whole
    Network,        // the system refused: resolution, connection, sending or receiving
  };
  Kind kind = Kind::InvalidData;
  std::optional<int> os_code{};  // the system's error number, when a system call failed
  std::string text{};

  friend bool operator==(const PingError&, const PingError&) = default;
};

namespace ping {

using Deadline = std::chrono::steady_clock::time_point;

// The largest length an incoming packet may name (1 MiB).
inline constexpr std::uint32_t kMaxPacket = 1048576;

// The players part of a status answer.
struct Players {
  std::uint32_t max = 0;
  std::uint32_t online = 0;

  friend bool operator==(const Players&, const Players&) = default;
};

// One exchange with the server at `host` and `port`: the addresses the environment's network
// gives for the name are tried in order, each with `timeout` to connect; the exchange then has
// `timeout` in all, on the environment's monotonic clock.
[[nodiscard]] std::expected<ServerPing, PingError> ping(const core::Env& env, std::string_view host,
                                                        std::uint16_t port,
                                                        std::chrono::nanoseconds timeout);

// Writes VarInt(payload length) and the payload as one buffer; a payload of 2^31 bytes or more is
// refused. Each wait for room to write lasts at most `write_limit`.
[[nodiscard]] std::expected<void, PingError> send_packet(platform::tcp::Connection& socket,
                                                         std::span<const std::uint8_t> payload,
                                                         std::chrono::nanoseconds write_limit);

// Reads one packet's rest (its length VarInt read byte by byte), all before `deadline` on
// `clock`.
[[nodiscard]] std::expected<std::vector<std::uint8_t>, PingError> read_packet(
    platform::clock::Clock& clock, platform::tcp::Connection& socket, Deadline deadline);

// Fills `buffer` before `deadline` on `clock`.
[[nodiscard]] std::expected<void, PingError> read_exact_until(platform::clock::Clock& clock,
                                                              platform::tcp::Connection& socket,
                                                              std::span<std::uint8_t> buffer,
                                                              Deadline deadline);

// Reads a VarInt from the front of `bytes` and moves `bytes` past it. Bits beyond the 32nd are
// dropped.
[[nodiscard]] std::expected<std::uint32_t, PingError> read_varint(
    std::span<const std::uint8_t>& bytes);

// The players of a status answer's rest.
[[nodiscard]] std::expected<Players, PingError> decode_status(std::span<const std::uint8_t> rest);

// A JSON reader's error as an invalid-data error with the reader's text.
[[nodiscard]] PingError json_error(const proto::json::Error& error);

// The ping packet's rest for the wall-clock instant `now`: 0x01 and the Unix time in
// milliseconds as 8 bytes big-endian (0 before 1970).
[[nodiscard]] std::array<std::uint8_t, 9> ping_payload(std::chrono::system_clock::time_point now);

// A round trip in whole milliseconds, the largest u32 when it is larger.
[[nodiscard]] std::uint32_t latency_ms(std::chrono::nanoseconds round_trip);

}  // namespace ping
}  // namespace game
