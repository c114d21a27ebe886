// The stand-in game server's status port: a TCP server on 127.0.0.1 that speaks the server-list
// ping (handshake, status request, status answer, ping, pong) and can be made to misbehave in
// the ways a real server or the network between does.
//
// Contract:
// - The responder reads the client's packets whole and keeps their bytes, length prefix
//   included, before it answers them; a client that breaks the protocol is disconnected.
// - Connections are served one after another on the responder's own thread.
// - A hold makes the responder wait at that point until `release` or `stop`; `wait_held` lets a
//   test act at exactly the moment the client is waiting for that answer.
// - `stop` (also run on destruction) wakes every wait, closes the sockets and joins the thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace devnet {

// What the responder answers.
enum class PingMode : std::uint8_t {
  Normal,       // the status with its players, then the pong
  WrongEcho,    // the pong with the ping's timestamp changed
  NoPong,       // the status, then nothing until stopped
  EmptyPacket,  // a packet of length 0 in place of the status
  LongLength,   // a length VarInt of six bytes in place of the status
  JunkInJson,   // the status JSON followed by a non-space character inside its length
  NoPlayers,    // a status JSON without `players`
  EarlyClose,   // the first bytes of the status packet, then the connection closed
  Trailing,     // the status JSON followed by more bytes inside the packet, which is allowed
  Raw,          // `PingOptions::raw` in place of the status packet, then the pong
};

// Where the responder waits for `release`.
enum class PingHold : std::uint8_t {
  None,
  Status,  // after reading the status request, before answering it (a slow answer)
  Pong,    // after reading the ping, before answering it
};

struct PingOptions {
  PingMode mode = PingMode::Normal;
  PingHold hold = PingHold::None;
  std::uint32_t online = 3;
  std::uint32_t max = 20;
  std::string raw{};       // for `PingMode::Raw`: the bytes sent as the status packet
  std::uint16_t port = 0;  // the port to listen on; 0 for a free one
};

// The packets one client sent, each as it came (length prefix included); empty when it never
// came.
struct PingSeen {
  std::vector<std::uint8_t> handshake{};
  std::vector<std::uint8_t> status_request{};
  std::vector<std::uint8_t> ping{};

  friend bool operator==(const PingSeen&, const PingSeen&) = default;
};

class PingResponder {
 public:
  // Binds 127.0.0.1 on the options' port (a free one when 0) and starts serving; the error names
  // what failed.
  [[nodiscard]] static std::expected<std::unique_ptr<PingResponder>, std::string> start(
      PingOptions options = {});

  ~PingResponder();
  PingResponder(const PingResponder&) = delete;
  PingResponder& operator=(const PingResponder&) = delete;

  [[nodiscard]] std::uint16_t port() const { return port_; }

  // The status JSON the responder answers with in the modes that send a sound one.
  [[nodiscard]] std::string status_json() const;

  // What every client sent, one entry per connection in the order they came.
  [[nodiscard]] std::vector<PingSeen> seen() const;

  // Blocks until the responder waits at its hold (true), or at most `limit` (false).
  [[nodiscard]] bool wait_held(std::chrono::milliseconds limit);
  // Blocks until a client's ping has been read (true), or at most `limit` (false).
  [[nodiscard]] bool wait_pinged(std::chrono::milliseconds limit);
  // Lets the held answer go (and every later one of the same hold).
  void release();

  void stop();

 private:
  PingResponder(PingOptions options, int listener, int wake_read, int wake_write,
                std::uint16_t port);
  void serve();
  void serve_one(int client);
  [[nodiscard]] bool hold_here(PingHold point);
  // Waits until released or stopped; true when released.
  [[nodiscard]] bool wait_until_stopped_or_released();
  [[nodiscard]] bool read_exact(int client, std::uint8_t* data, std::size_t size);
  [[nodiscard]] bool read_packet(int client, std::vector<std::uint8_t>& packet);
  [[nodiscard]] bool write_all(int client, const std::vector<std::uint8_t>& bytes);
  void record(std::vector<std::uint8_t> PingSeen::*field, std::vector<std::uint8_t> bytes);

  const PingOptions options_;
  const int listener_;
  const int wake_read_;
  const int wake_write_;
  const std::uint16_t port_;

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  bool stopping_ = false;
  bool held_ = false;
  bool released_ = false;
  std::vector<PingSeen> seen_;

  std::thread thread_;
};

// A port on 127.0.0.1 that refuses connections: bound by this object, so nobody else takes it,
// and never listening.
class RefusingPort {
 public:
  RefusingPort();
  ~RefusingPort();
  RefusingPort(const RefusingPort&) = delete;
  RefusingPort& operator=(const RefusingPort&) = delete;

  // 0 when the port could not be bound.
  [[nodiscard]] std::uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

}  // namespace devnet
