#include "game/checks/ping.h"

#ifndef _WIN32
#include <sys/mman.h>
#endif

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <future>
#include <limits>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/testing/faulty_env.h"
#ifndef _WIN32
#include "devnet/ping.h"
#endif

namespace game {

// Readable failures of the tests below.
void PrintTo(const PingError& error, std::ostream* out) {
  *out << "PingError{kind " << static_cast<int>(error.kind) << ", os_code "
       << (error.os_code ? std::to_string(*error.os_code) : "none") << ", \"" << error.text
       << "\"}";
}

namespace ping {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;
using Kind = PingError::Kind;
using platform::tcp::Address;
using SteadyTime = std::chrono::steady_clock::time_point;

// The braces choose the iterator-pair constructor, since iterators do not convert to bytes.
// Characters become unsigned bytes, so text outside ASCII keeps its UTF-8 bytes.
Bytes bytes_of(std::string_view text) { return {text.begin(), text.end()}; }

Bytes join(std::initializer_list<Bytes> parts) {
  Bytes all;
  for (const Bytes& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

// A status answer's rest naming `json`'s whole length (under 128 bytes).
Bytes status_rest(std::string_view json) {
  // One byte is a whole VarInt just up to 127. A size of 128 would be written as 0x80, whose high
  // bit announces another length byte, and the JSON's first character would be read as part of the
  // length.
  return join({{0x00, static_cast<std::uint8_t>(json.size())}, bytes_of(json)});
}

#ifndef _WIN32
Address loopback(std::uint16_t port) { return {.ip = "127.0.0.1", .port = port}; }
#endif

// The wall clock of `ManualClock`: 2023-11-14 22:13:20.123 UTC.
constexpr std::chrono::system_clock::time_point kWall{1700000000123ms};

// A monotonic clock that stands still until the test moves it, nanosecond by nanosecond; its wall
// clock stands at `kWall`.
class ManualClock final : public platform::clock::Clock {
 public:
  // The result depends on nothing but the last `set`, so two readings with no `set` between them
  // are equal, however much real time has passed.
  SteadyTime now() override { return base_ + std::chrono::nanoseconds(offset_.load()); }
  std::chrono::system_clock::time_point wall() override { return kWall; }
  // Returns at once and leaves the time as it is; code that sleeps until a deadline gets no nearer
  // to it through this call.
  void sleep(std::chrono::milliseconds) override {}
  // Sets the distance from the start and does not add to it: `set(5s)` after `set(3s)` gives 5
  // seconds, not 8. A smaller value than before would turn a monotonic clock back.
  void set(std::chrono::nanoseconds since_start) { offset_.store(since_start.count()); }

 private:
  const SteadyTime base_ = std::chrono::steady_clock::now();
  // Atomic because the test's thread stores it while the thread running `ping` reads it.
  std::atomic<std::int64_t> offset_{0};
};

// A network whose names give `answer`, and that records the names it was asked; connections are
// the system's.
class NamedNetwork final : public platform::tcp::Network {
 public:
  using Answer = std::expected<std::vector<Address>, platform::tcp::Error>;
  explicit NamedNetwork(std::vector<Address> addresses) : answer(std::move(addresses)) {}

  // Gives the same answer to whatever name is asked. The port is recorded but not put into the
  // addresses, which bring their own; that is how a test can ask for port 25565 and still reach a
  // responder on another port.
  Answer resolve(std::string_view host, std::uint16_t port) override {
    asked.emplace_back(std::string(host), port);
    return answer;
  }
  std::expected<platform::tcp::Connection, platform::tcp::Error> connect(
      const Address& address, std::chrono::nanoseconds limit) override {
    return platform::tcp::system().connect(address, limit);
  }

  // Public so that a test can put an error in place of the addresses after construction.
  Answer answer;
  std::vector<std::pair<std::string, std::uint16_t>> asked;
};

// The ping's environment with a name that gives `addresses`, on `clock` (the system's when
// none), and the names it was asked.
struct TestEnv {
  // `env` takes its parts from `faulty` and `network`, and `asked` refers into `network`. Members
  // are initialised in the order of their declaration, so these two must stay declared before the
  // others. A given `clock` is borrowed and has to outlive the object.
  explicit TestEnv(std::vector<Address> addresses, ManualClock* clock = nullptr)
      : network(std::move(addresses)),
        env{.clock = clock != nullptr ? static_cast<platform::clock::Clock&>(*clock)
                                      : platform::clock::system(),
            .files = faulty.files(),
            .credentials = faulty.credentials(),
            .processes = faulty.env().processes,
            .tcp = network},
        asked(network.asked) {}
  // A copied `asked` would still refer to the list inside the object it was copied from, so
  // copying is ruled out.
  TestEnv(const TestEnv&) = delete;
  TestEnv& operator=(const TestEnv&) = delete;

  core::testing::FaultyEnv faulty;
  NamedNetwork network;
  core::Env env;
  // A reference, not a copy, so names recorded during a ping show up here afterwards.
  const std::vector<std::pair<std::string, std::uint16_t>>& asked;
};

#ifndef _WIN32
// ASSERT macros cannot be used in a function that returns a value, so a failed start is recorded
// with ADD_FAILURE and answered with null. Callers therefore check the pointer themselves before
// they use it.
std::unique_ptr<devnet::PingResponder> start(devnet::PingOptions options = {}) {
  auto responder = devnet::PingResponder::start(std::move(options));
  if (!responder) ADD_FAILURE() << responder.error();
  return responder ? std::move(*responder) : nullptr;
}

// Text for failure messages, where an unexpected result has to be shown whichever side it holds.
std::string describe(const std::expected<ServerPing, PingError>& result) {
  if (result) {
    return "online " + std::to_string(result->online) + ", max " + std::to_string(result->max);
  }
  return "error " + std::to_string(static_cast<int>(result.error().kind)) + ": " +
         result.error().text;
}
#endif

// --- pieces -------------------------------------------------------------------------------

TEST(PingReadVarint, ReadsGroupsAndRefusesCutOrLongNumbers) {
  struct Case {
    Bytes bytes;
    // The alternative held decides the check: a number means success with that value, a string
    // means refusal with that text.
    std::variant<std::uint32_t, std::string> expected;
    // Counts the bytes a successful read takes from the front; refusals leave it at 0 and it is
    // not compared for them.
    std::size_t consumed = 0;
  };
  // Groups add up from the least significant: DD C7 01 is 93 + 71 * 128 + 1 * 16384 = 25565. The
  // fifth group starts at bit 28, so four of its seven bits fit: 0x7F there gives the same value
  // as 0x0F, and 0x10 lands on bit 32 and leaves 0. The last two cases show that a fifth byte with
  // its high bit set is refused whether or not a sixth follows.
  const std::vector<Case> cases = {
      {{0x00}, 0U, 1},
      {{0x7F, 0xAA}, 127U, 1},
      {{0x80, 0x01}, 128U, 2},
      {{0xDD, 0xC7, 0x01}, 25565U, 3},
      {{0xFF, 0xFF, 0xFF, 0xFF, 0x0F}, 0xFFFFFFFFU, 5},
      // Bits beyond the 32nd are dropped.
      {{0xFF, 0xFF, 0xFF, 0xFF, 0x7F}, 0xFFFFFFFFU, 5},
      {{0x80, 0x80, 0x80, 0x80, 0x10}, 0U, 5},
      {{}, "a number runs past its packet"},
      {{0x80}, "a number runs past its packet"},
      {{0xFF, 0xFF, 0xFF, 0xFF}, "a number runs past its packet"},
      {{0x80, 0x80, 0x80, 0x80, 0x80}, "a number runs over five bytes"},
      {{0x80, 0x80, 0x80, 0x80, 0x80, 0x00}, "a number runs over five bytes"},
  };
  for (const Case& c : cases) {
    // A fresh view for each case, because `read_varint` moves its front. What it lost in size is
    // the number of bytes consumed: 7F AA shrinks from 2 to 1, so the byte after the number stays
    // for the next read.
    std::span<const std::uint8_t> bytes = c.bytes;
    auto value = read_varint(bytes);
    if (const auto* number = std::get_if<std::uint32_t>(&c.expected)) {
      ASSERT_TRUE(value.has_value()) << value.error().text;
      EXPECT_EQ(*value, *number);
      EXPECT_EQ(c.bytes.size() - bytes.size(), c.consumed);
    } else {
      ASSERT_FALSE(value.has_value()) << *value;
      // Compares the whole error, so an `os_code` set by mistake fails the case too.
      EXPECT_EQ(value.error(),
                (PingError{.kind = Kind::InvalidData, .text = std::get<std::string>(c.expected)}));
    }
  }
}

TEST(PingDecodeStatus, TakesThePlayersAndRefusesWhatNoStatusIs) {
  // Holds a field the ping has no use for and names `online` before `max`, so neither extra fields
  // nor the order of fields may matter. It is 56 bytes long, within the single length byte.
  const std::string json = R"({"version":{"name":"x"},"players":{"online":3,"max":20}})";
  const Bytes sound = status_rest(json);
  struct Case {
    std::string name;
    Bytes rest;
    std::variant<Players, std::string> expected;
  };
  // The length named before the JSON draws the line: bytes after it are ignored, while junk within
  // it is an error. A length of FF FF FF FF 0F is -1 as a signed number. Columns count from 1 and
  // point at where the reader stopped: the first valid object of the junk case is 32 bytes long,
  // so the `x` stands at column 33, and a missing field is reported at the brace that closes its
  // object.
  const std::vector<Case> cases = {
      {"sound", sound, Players{.max = 20, .online = 3}},
      {"bytes after the JSON inside the packet", join({sound, {0x01, 'x', 0xFF}}),
       Players{.max = 20, .online = 3}},
      {"white space after the JSON",
       status_rest(R"({"players":{"max":1,"online":0}})"
                   " \n\t\r"),
       Players{.max = 1, .online = 0}},
      {"largest counts", status_rest(R"({"players":{"max":4294967295,"online":4294967295}})"),
       Players{.max = 0xFFFFFFFF, .online = 0xFFFFFFFF}},
      {"empty", {}, "a number runs past its packet"},
      {"packet id 1", join({{0x01, static_cast<std::uint8_t>(json.size())}, bytes_of(json)}),
       "the answer is not a status"},
      {"packet id over five bytes",
       {0x80, 0x80, 0x80, 0x80, 0x80, 0x00},
       "a number runs over five bytes"},
      {"length cut off", {0x00, 0x80}, "a number runs past its packet"},
      {"negative length", join({{0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0x0F}, bytes_of(json)}),
       "a negative length"},
      {"length past the packet",
       join({{0x00, static_cast<std::uint8_t>(json.size() + 1)}, bytes_of(json)}),
       "the status runs past its packet"},
      {"junk after the JSON inside its length", status_rest(R"({"players":{"max":1,"online":0}}x)"),
       "trailing characters at line 1 column 33"},
      {"no players", status_rest(R"({"description":"hello"})"),
       "missing field `players` at line 1 column 23"},
      {"no online", status_rest(R"({"players":{"max":20}})"),
       "missing field `online` at line 1 column 21"},
      {"negative count", status_rest(R"({"players":{"max":20,"online":-1}})"),
       "invalid value: integer `-1`, expected u32 at line 1 column 32"},
      {"count above u32", status_rest(R"({"players":{"max":4294967296,"online":1}})"),
       "invalid value: integer `4294967296`, expected u32 at line 1 column 28"},
  };
  for (const Case& c : cases) {
    auto players = decode_status(c.rest);
    if (const auto* expected = std::get_if<Players>(&c.expected)) {
      ASSERT_TRUE(players.has_value()) << c.name << ": " << players.error().text;
      EXPECT_EQ(*players, *expected) << c.name;
    } else {
      ASSERT_FALSE(players.has_value()) << c.name;
      EXPECT_EQ(players.error(),
                (PingError{.kind = Kind::InvalidData, .text = std::get<std::string>(c.expected)}))
          << c.name;
    }
  }
}

TEST(PingPayload, IsTheUnixMillisecondsBigEndianAndZeroBefore1970) {
  using std::chrono::system_clock;
  struct Case {
    system_clock::time_point when;
    Bytes expected;
  };
  // Parts of a millisecond are cut off, not rounded: 1999.999 ms is sent as 1999, which is 0x07CF.
  // Instants before 1970 give 0; a negative count cast to unsigned would be a huge number instead.
  const std::vector<Case> cases = {
      {system_clock::time_point{}, {0x01, 0, 0, 0, 0, 0, 0, 0, 0}},
      {system_clock::time_point{1999ms + 999us}, {0x01, 0, 0, 0, 0, 0, 0, 0x07, 0xCF}},
      {system_clock::time_point{1700000000123ms},
       {0x01, 0x00, 0x00, 0x01, 0x8B, 0xCF, 0xE5, 0x68, 0x7B}},
      {system_clock::time_point{-1ms}, {0x01, 0, 0, 0, 0, 0, 0, 0, 0}},
      {system_clock::time_point{-100s}, {0x01, 0, 0, 0, 0, 0, 0, 0, 0}},
  };
  for (const Case& c : cases) {
    const auto payload = ping_payload(c.when);
    EXPECT_EQ(Bytes(payload.begin(), payload.end()), c.expected)
        << c.when.time_since_epoch().count();
  }
}

TEST(PingLatency, IsWholeMillisecondsAndSaturates) {
  struct Case {
    std::chrono::nanoseconds round_trip;
    std::uint32_t expected;
  };
  // 0xFFFFFFFF ms is the last value that fits. One more millisecond would wrap to 0 in a plain
  // cast to 32 bits, which would look like a perfect connection. The 100 years are about 3.15e18
  // ns and still fit the signed 64-bit count of nanoseconds.
  const std::vector<Case> cases = {
      {0ns, 0},
      {999999ns, 0},
      {1ms, 1},
      {1999999ns, 1},
      {1234ms, 1234},
      {std::chrono::milliseconds(0xFFFFFFFFLL), 0xFFFFFFFFU},
      {std::chrono::milliseconds(0x100000000LL), 0xFFFFFFFFU},
      {std::chrono::hours(24 * 365 * 100), 0xFFFFFFFFU},
  };
  for (const Case& c : cases)
    EXPECT_EQ(latency_ms(c.round_trip), c.expected) << c.round_trip.count();
}

#ifdef _WIN32
TEST(PingStandIn, AnswersOnLinuxOnly) {
  GTEST_SKIP() << "the exchanges are with the stand-in server-list responder started inside this "
                  "process (answers, holds and refusing ports steered by the test); the stand-in "
                  "network is built on the Linux side only";
}
#else
TEST(PingSendPacket, RefusesAPayloadOf2GiBWithoutSendingIt) {
  auto responder = start();
  ASSERT_TRUE(responder);
  // `send_packet` needs a real connection, and the responder supplies its other end.
  auto socket = platform::tcp::Connection::connect(loopback(responder->port()), 30s);
  ASSERT_TRUE(socket.has_value()) << socket.error().text;
  // Reserved, never touched: the payload is refused by its size before a byte is read.
  constexpr std::size_t kSize = std::size_t{1} << 31;
  void* memory =
      ::mmap(nullptr, kSize, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  // `mmap` reports failure with MAP_FAILED, which is not a null pointer, so a null check would
  // miss it.
  ASSERT_NE(memory, MAP_FAILED);
  auto sent = send_packet(*socket, {static_cast<const std::uint8_t*>(memory), kSize}, 30s);
  ::munmap(memory, kSize);
  // The mapping is given back before this check, since a failed ASSERT leaves the function at once
  // and would skip any cleanup below it.
  ASSERT_FALSE(sent.has_value());
  EXPECT_EQ(sent.error(), (PingError{.kind = Kind::InvalidData, .text = "a packet too long"}));
}

// --- the exchange against the stand-in server ------------------------------------------------

TEST(Ping, EveryWayOfAnsweringGivesItsResult) {
  const std::string big_json = R"({"players":{"max":7,"online":5}})";
  // A status packet of exactly the largest size: the JSON, then padding inside the packet.
  Bytes largest = join(
      {{0x80, 0x80, 0x40, 0x00, static_cast<std::uint8_t>(big_json.size())}, bytes_of(big_json)});
  // The packet's length does not count its own three bytes, hence the 3. Those bytes, 80 80 40,
  // mean 64 * 16384 = 1048576, which is `kMaxPacket`. The spaces lie beyond the JSON's own length
  // of 32 and are ignored.
  largest.resize(3 + kMaxPacket, ' ');
  Bytes too_large = largest;
  too_large[2] = 0x40;
  // 81 80 40 is 1 + 64 * 16384 = 1048577, one more than the limit.
  too_large[0] = 0x81;
  // Keeps the packet as long as its new length says, so its size is the one thing wrong with it.
  too_large.push_back(' ');

  struct Case {
    std::string name;
    devnet::PingOptions options;
    std::variant<ServerPing, PingError> expected;
  };
  auto invalid = [](std::string text) {
    return PingError{.kind = Kind::InvalidData, .text = std::move(text)};
  };
  // Length 0 and a length above the limit share one error text, while a length VarInt that does
  // not end within five bytes has its own. The "not a status" bytes are a sound packet of length 3
  // whose id is 1. Of the failures here, just the early close is no broken protocol and has the
  // kind `UnexpectedEnd`.
  const std::vector<Case> cases = {
      {"sound", {.online = 3, .max = 20}, ServerPing{.online = 3, .max = 20}},
      {"bytes after the JSON",
       {.mode = devnet::PingMode::Trailing, .online = 0, .max = 100},
       ServerPing{.online = 0, .max = 100}},
      {"largest packet",
       {.mode = devnet::PingMode::Raw, .raw = std::string(largest.begin(), largest.end())},
       ServerPing{.online = 5, .max = 7}},
      {"wrong echo",
       {.mode = devnet::PingMode::WrongEcho},
       invalid("the echo differs from the ping")},
      {"length 0",
       {.mode = devnet::PingMode::EmptyPacket},
       invalid("a packet of a size no status has")},
      {"length over 1 MiB",
       {.mode = devnet::PingMode::Raw, .raw = std::string(too_large.begin(), too_large.end())},
       invalid("a packet of a size no status has")},
      {"six-byte length",
       {.mode = devnet::PingMode::LongLength},
       invalid("the length of a packet runs over five bytes")},
      {"junk inside the JSON",
       {.mode = devnet::PingMode::JunkInJson},
       invalid("trailing characters at line 1 column 242")},
      {"no players",
       {.mode = devnet::PingMode::NoPlayers},
       invalid("missing field `players` at line 1 column 80")},
      {"not a status",
       {.mode = devnet::PingMode::Raw, .raw = std::string("\x03\x01\x01 ", 4)},
       invalid("the answer is not a status")},
      {"early close",
       {.mode = devnet::PingMode::EarlyClose},
       PingError{.kind = Kind::UnexpectedEnd, .text = "the server closed the connection early"}},
  };
  // A new responder and environment for each case, so no connection or setting carries over.
  for (const Case& c : cases) {
    auto responder = start(c.options);
    ASSERT_TRUE(responder);
    TestEnv test({loopback(responder->port())});
    // The connection goes to the responder's port from the address above; 25565 is what the
    // handshake tells the server.
    auto result = ping(test.env, "play.example.org", 25565, 30s);
    if (const auto* expected = std::get_if<ServerPing>(&c.expected)) {
      ASSERT_TRUE(result.has_value()) << c.name << ": " << result.error().text;
      // The counts are compared one by one because `latency_ms` comes from the system's clock here
      // and differs from run to run.
      EXPECT_EQ(result->online, expected->online) << c.name;
      EXPECT_EQ(result->max, expected->max) << c.name;
    } else {
      ASSERT_FALSE(result.has_value()) << c.name << ": " << describe(result);
      EXPECT_EQ(result.error(), std::get<PingError>(c.expected)) << c.name;
    }
  }
}

TEST(Ping, SendsTheHostAsGivenAndThePortBigEndian) {
  auto responder = start();
  ASSERT_TRUE(responder);
  TestEnv test({loopback(responder->port())});
  // Taken just before and after the exchange, these two payloads enclose the time stamp that the
  // ping must carry.
  const auto before = ping_payload(std::chrono::system_clock::now());
  auto result = ping(test.env, "Play.Example.ORG", 25565, 30s);
  const auto after = ping_payload(std::chrono::system_clock::now());
  ASSERT_TRUE(result.has_value()) << result.error().text;
  // One entry means that the name was resolved once, with its capitals kept.
  EXPECT_EQ(test.asked,
            (std::vector<std::pair<std::string, std::uint16_t>>{{"Play.Example.ORG", 25565}}));

  const auto seen = responder->seen();
  ASSERT_EQ(seen.size(), 1U);
  // The length 26 is 1 for the id, 5 for protocol -1, 1 for the host's length, 16 for the host, 2
  // for the port and 1 for the next state. Port 25565 is 0x63DD, high byte first, unlike the
  // VarInts around it.
  EXPECT_EQ(seen[0].handshake, join({{26, 0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0x0F, 16},
                                     bytes_of("Play.Example.ORG"),
                                     {0x63, 0xDD, 0x01}}));
  EXPECT_EQ(seen[0].status_request, (Bytes{0x01, 0x00}));
  ASSERT_EQ(seen[0].ping.size(), 10U);
  EXPECT_EQ(seen[0].ping[0], 9);
  // Drops the length byte, leaving the same 9 bytes that `ping_payload` builds.
  const Bytes stamp(seen[0].ping.begin() + 1, seen[0].ping.end());
  // Vectors compare byte by byte from the front. With equal sizes, the same id first and the time
  // big-endian, that order is the order of the times.
  EXPECT_GE(stamp, Bytes(before.begin(), before.end()));
  EXPECT_LE(stamp, Bytes(after.begin(), after.end()));
}

TEST(Ping, ALongHostHasItsByteLengthAsAVarInt) {
  auto responder = start();
  ASSERT_TRUE(responder);
  TestEnv test({loopback(responder->port())});
  // 200 bytes: 100 Cyrillic letters of two bytes each.
  std::string host;
  // Each letter is two bytes in UTF-8, so a length counted in letters would give 100 and fail
  // below.
  for (int i = 0; i < 100; ++i) host += "я";
  auto result = ping(test.env, host, 1, 30s);
  ASSERT_TRUE(result.has_value()) << result.error().text;
  const auto seen = responder->seen();
  ASSERT_EQ(seen.size(), 1U);
  // The host's length is 200, written C8 01 (72 + 128). The packet's is 1 + 5 + 2 + 200 + 2 + 1 =
  // 211, written D3 01 (83 + 128): the host's length now takes two bytes, and that has to be
  // counted as well.
  EXPECT_EQ(seen[0].handshake, join({{0xD3, 0x01, 0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0x0F, 0xC8, 0x01},
                                     bytes_of(host),
                                     {0x00, 0x01, 0x01}}));
}

TEST(Ping, ASlowAnswerEndsWithATimeOut) {
  devnet::PingOptions options{.hold = devnet::PingHold::Status};
  auto responder = start(options);
  ASSERT_TRUE(responder);
  TestEnv test({loopback(responder->port())});
  // The responder holds its answer until released after the ping has given up.
  auto result = ping(test.env, "play.example.org", 25565, 100ms);
  // Shows that the responder had come to its hold, so the time ran out on the awaited status and
  // not earlier.
  EXPECT_TRUE(responder->wait_held(30s));
  responder->release();
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(),
            (PingError{.kind = Kind::TimedOut, .text = "the answer did not come in time"}));
  // Without a status no ping may go out. `at` throws when no exchange was seen at all, which also
  // fails the test.
  EXPECT_TRUE(responder->seen().at(0).ping.empty());
}

TEST(Ping, ThePongIsAwaitedOnlyUntilTheFirstDeadline) {
  devnet::PingOptions options{.mode = devnet::PingMode::NoPong, .hold = devnet::PingHold::Status};
  auto responder = start(options);
  ASSERT_TRUE(responder);
  ManualClock clock;
  TestEnv test({loopback(responder->port())}, &clock);
  constexpr auto kTimeout = 60s;
  // Real time, since `clock` stands still between calls of `set` and could not show how long the
  // ping took.
  const auto started = std::chrono::steady_clock::now();
  // `ping` blocks, so it needs a thread of its own while this one steers clock and responder. The
  // future's destructor waits for that thread; being declared last, it does so before the
  // environment and clock that the thread uses are destroyed, even when an ASSERT leaves early.
  auto pinging = std::async(std::launch::async,
                            [&] { return ping(test.env, "play.example.org", 25565, kTimeout); });
  // The exchange's deadline was taken before the status request went out. With the status still
  // held, the clock moves to 1 ms before that deadline; then the status is answered, and the
  // pong never is.
  ASSERT_TRUE(responder->wait_held(30s));
  // From here 1 ms of the 60 s is left on the ping's clock. As the clock then stands still, a
  // deadline taken anew for the pong would allow another full 60 s.
  clock.set(kTimeout - 1ms);
  responder->release();
  auto result = pinging.get();
  const auto took = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(result.has_value()) << describe(result);
  EXPECT_EQ(result.error(),
            (PingError{.kind = Kind::TimedOut, .text = "the answer did not come in time"}));
  // The ping went out, so the time-out came while the pong was awaited, and it came after the
  // millisecond that was left, not after a fresh time-out.
  EXPECT_TRUE(responder->wait_pinged(30s));
  // A renewed time-out would last at least 60 s of real waiting, far beyond this bound of 30 s.
  EXPECT_LT(took, kTimeout / 2);
}

TEST(Ping, TheLatencyIsTheRoundTripOfThePing) {
  devnet::PingOptions options{.hold = devnet::PingHold::Pong, .online = 1, .max = 2};
  auto responder = start(options);
  ASSERT_TRUE(responder);
  ManualClock clock;
  TestEnv test({loopback(responder->port())}, &clock);
  auto pinging =
      std::async(std::launch::async, [&] { return ping(test.env, "play.example.org", 25565, 1h); });
  ASSERT_TRUE(responder->wait_held(30s));
  // The pong is held, so the ping has already gone out with the clock at 0. Moving the clock
  // before the release makes the round trip 1234.999 ms, which is cut to 1234.
  clock.set(1234ms + 999us);
  responder->release();
  auto result = pinging.get();
  ASSERT_TRUE(result.has_value()) << result.error().text;
  // Here the whole result can be compared, latency included, because the test decides what the
  // clock shows.
  EXPECT_EQ(*result, (ServerPing{.online = 1, .max = 2, .latency_ms = 1234}));
  // The ping carries the environment's wall clock.
  const auto sent = ping_payload(kWall);
  // The length byte comes first: 9 for the id and the 8 bytes of time.
  Bytes packet{0x09};
  packet.insert(packet.end(), sent.begin(), sent.end());
  EXPECT_EQ(responder->seen().at(0).ping, packet);
}

TEST(Ping, ANameWhoseFirstAddressRefusesIsAnsweredThroughItsSecond) {
  auto responder = start();
  ASSERT_TRUE(responder);
  devnet::RefusingPort refusing;
  ASSERT_NE(refusing.port(), 0);
  // The order matters: the refusing address must come first for the ping to have to move on to the
  // second.
  TestEnv test({loopback(refusing.port()), loopback(responder->port())});
  auto result = ping(test.env, "play.example.org", 25565, 30s);
  ASSERT_TRUE(result.has_value()) << result.error().text;
  EXPECT_EQ(result->max, 20U);
  // The failed attempt leaves no trace at the responder, and the exchange is not repeated.
  EXPECT_EQ(responder->seen().size(), 1U);
}

TEST(Ping, WhenNoAddressConnectsTheLastErrorIsTheResult) {
  devnet::RefusingPort first;
  devnet::RefusingPort second;
  TestEnv test({loopback(first.port()), loopback(second.port())});
  auto result = ping(test.env, "play.example.org", 25565, 30s);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(
      result.error(),
      (PingError{.kind = Kind::Network, .os_code = ECONNREFUSED, .text = "Connection refused"}));
}

#endif

TEST(Ping, ANameWithoutAddressesOrThatDoesNotResolveFails) {
  TestEnv empty({});
  EXPECT_EQ(ping(empty.env, "play.example.org", 25565, 30s).error(),
            (PingError{.kind = Kind::InvalidData, .text = "the name gave no address"}));

  TestEnv unresolved({});
  // Replaces the empty list set by the constructor. The resolver's code is not a system error
  // number, and the error expected below accordingly has no `os_code`, just the text.
  unresolved.network.answer =
      std::unexpected(platform::tcp::Error{.kind = platform::tcp::Error::Kind::Resolve,
                                           .code = -2,
                                           .text = "Name or service not known"});
  EXPECT_EQ(ping(unresolved.env, "play.example.org", 25565, 30s).error(),
            (PingError{.kind = Kind::Network, .text = "Name or service not known"}));
}

#ifndef _WIN32
TEST(Ping, TheSystemsResolutionAndClockServeANumericHost) {
  auto responder = start({.online = 4, .max = 9});
  ASSERT_TRUE(responder);
  // The one exchange with the real environment: a numeric address resolves without a name server,
  // and the responder's actual port must be given because no `NamedNetwork` supplies it.
  auto result = ping(core::Env::system(), "127.0.0.1", responder->port(), 30s);
  ASSERT_TRUE(result.has_value()) << result.error().text;
  EXPECT_EQ(result->online, 4U);
  EXPECT_EQ(result->max, 9U);
  // The exchange has 30 s in all, so the round trip within it must be shorter than 30000 ms.
  EXPECT_LT(result->latency_ms, 30000U);
}
#endif

}  // namespace
}  // namespace ping
}  // namespace game
