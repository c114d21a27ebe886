// HTTP for every network call of the launcher except the game server ping: two agents (one for
// remote hosts, one for this computer), six request operations and one error type into which
// every failure of the HTTP client is mapped. The rules on addresses it keeps (which may be
// asked, which redirect may be followed) are in address.h.
//
// Contract:
// - Every operation blocks its caller until done and never retries; retrying and choosing among
//   several addresses is the callers' business. Each operation takes its own handle on the agent
//   chosen by the address's host, so one `Agents` serves any number of threads at once. A
//   `DownloadGroup` runs several downloads on one thread, each as its own operation would.
// - The agent for remote hosts speaks https alone: a plain http address of a remote host, or one
//   of an unsafe form (`net::is_safe_url`), is refused before anything is sent, as every caller
//   refuses it ("no answer: the address is neither secure nor of this computer").
// - The agents trust only the public web roots compiled into the program (never the system's
//   certificate store), speak HTTP/1.1 over http and https only, send the user agent
//   "launcher/0.1.0", connect within 20 s and wait at most 30 s for each piece of incoming data.
//   A download into a file must also keep above a speed floor (`AgentOptions::min_speed`).
// - Redirects: `request_json` follows none (it may carry a password or a token). The other
//   operations follow at most `kMaxRedirects` hops, as `net::may_redirect` allows; the answer
//   of a hop that redirects is left at the end of its head, its body unread. The operations
//   that follow send neither an authorization header nor a body, so nothing secret travels to
//   another origin.
// - A TLS failure is `Tls` whether it comes in the handshake or later (an alert while the
//   answer is read); a connection that merely ends is `NoAnswer`.
// - Memory: every block that libcurl and OpenSSL free is zeroed first (`net::init_process`),
//   so a request body or a header that held a secret leaves no copy in freed memory; after an
//   account request (`request_json`) the stack below it and the vector registers are wiped, and
//   the header that carries a token is put together in a wiping buffer.
// - Limits are counted in the write path: a body without a length is cut off as soon as it
//   passes the limit, never read whole first.
// - Hooks (`TransferHooks`, the size function) are called only on the calling thread, between
//   reads of the body.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/files/files.h"
#include "core/net/address.h"

namespace core {

// Why a request failed. The kinds, in this order, and their texts:
//   Status     "server answered {}"               (`status`)
//   TooLarge   "the body is larger than named"
//   Tls        "secure connection refused: {}"    (`detail`: the TLS failure)
//   NoAnswer   "no answer: {}"                    (`detail`: what went wrong)
//   File       "file not written: {}"             (`detail`: the message; `io`: the error)
//   Cancelled  "cancelled"
//   TooSlow    "too slow: {}"                     (`detail`: the speed floor it fell under)
// A body that keeps coming under the speed floor is `TooSlow`, not `NoAnswer`: the source did
// answer, and what the player is told of it must not say that it was silent.
struct NetError {
  enum class Kind : std::uint8_t { Status, TooLarge, Tls, NoAnswer, File, Cancelled, TooSlow };

  Kind kind = Kind::NoAnswer;
  std::uint16_t status = 0;
  std::string detail{};
  // For `File`: the file-system error itself, so that a full disk can be told from other write
  // failures.
  IoError io{};

  [[nodiscard]] static NetError status_of(std::uint16_t code);
  [[nodiscard]] static NetError too_large();
  [[nodiscard]] static NetError tls(std::string text);
  [[nodiscard]] static NetError no_answer(std::string text);
  // `File` from a file-system error, whose text becomes the message.
  [[nodiscard]] static NetError from_io(IoError error);
  [[nodiscard]] static NetError cancelled();
  // A body slower than the speed floor; `text` says which floor.
  [[nodiscard]] static NetError too_slow(std::string text);

  // The display form.
  [[nodiscard]] std::string text() const;

  friend bool operator==(const NetError&, const NetError&) = default;
};

// The answer of `net::request_json`. `body` holds the bytes as they came; decoding is the
// caller's.
struct JsonReply {
  std::uint16_t status = 0;
  std::string body{};
  std::optional<std::string> date{};
};

// The answer of `net::probe`.
struct ProbeReply {
  std::uint16_t status = 0;
  std::optional<std::string> date{};
};

// What a caller passes to the streaming downloads. Either function may be empty (never
// cancelled; no progress wanted).
struct TransferHooks {
  // True when the transfer is to stop; asked before each read of the body.
  std::function<bool()> cancelled{};
  // The number of bytes the file (or buffer) holds, after each read.
  std::function<void(std::uint64_t)> progress{};
};

// The durations and trust of an agent. The defaults are the launcher's; tests shorten the
// durations so that no test waits for a real time-out.
struct AgentOptions {
  std::chrono::milliseconds connect_timeout = std::chrono::seconds{20};
  // The longest wait for each piece of incoming data (per read).
  std::chrono::milliseconds read_timeout = std::chrono::seconds{30};
  // The whole call, unless an operation sets its own.
  std::chrono::milliseconds call_timeout = std::chrono::seconds{7200};
  // The whole call of `net::request_json` and `net::probe`.
  std::chrono::milliseconds account_timeout = std::chrono::seconds{15};
  // The whole call of `net::get_bytes`.
  std::chrono::milliseconds get_timeout = std::chrono::seconds{30};
  // The speed floor of the downloads into a file: a body that brings fewer than `min_speed`
  // bytes a second over a `speed_window` (measured from the end of the head, window after
  // window) ends with `TooSlow`, so that the caller turns to its next source instead of being
  // held for hours by one that answers but trickles. 0 turns it off.
  //
  // 1 KiB/s: a build is hundreds of MiB, and at that speed a single 1 MiB library takes a
  // quarter of an hour and the build days, so any other source is the better bet (the slow one
  // is asked again in a later round); a connection a player can play over (the game itself needs
  // tens of KiB/s) never comes near it. 20 s: four times the few seconds over which the client
  // library averages its own speed, and long enough for a connection to ride out what it
  // recovers from by itself (losses and their back-off, a roaming Wi-Fi) without losing a
  // healthy source; short enough that a trickling mirror costs the player seconds, not hours.
  std::uint64_t min_speed = 1024;
  std::chrono::milliseconds speed_window = std::chrono::seconds{20};
  // PEM certificates trusted besides the built-in web roots. Empty in the program; tests put
  // the stand-in network's test authority here.
  std::string extra_roots{};
  // The clock the per-read time-out is measured by; empty means the steady clock. Tests give a
  // clock they move by hand, so that a time-out is shown without waiting for one.
  std::function<std::chrono::steady_clock::time_point()> clock{};
};

// Whether an agent takes the proxy that the process environment names for the address
// (`net::environment_proxy`: `HTTP_PROXY`, `HTTPS_PROXY`, `ALL_PROXY`, each in upper or lower
// case, with `NO_PROXY` exempting hosts).
enum class Proxy : std::uint8_t { FromEnvironment, None };

// One configured HTTP client with its pool of idle connections (at most 8 per host are kept).
class Agent {
 public:
  Agent(Proxy proxy, AgentOptions options);
  ~Agent();
  Agent(Agent&&) noexcept;
  Agent& operator=(Agent&&) noexcept;

  [[nodiscard]] Proxy proxy() const;
  [[nodiscard]] const AgentOptions& options() const;

  // The client's handles and pool; defined and used only inside the module.
  struct State;
  [[nodiscard]] State& state() const { return *state_; }

 private:
  std::unique_ptr<State> state_;
};

// The two agents, built once and then shared by every network call on every thread.
class Agents {
 public:
  // The launcher's agents: built-in roots only, the launcher's durations.
  Agents();
  explicit Agents(AgentOptions options);

  [[nodiscard]] const Agent& remote() const { return remote_; }
  [[nodiscard]] const Agent& loopback() const { return loopback_; }
  // The loopback agent when the address's host is exactly "[::1]", "127.0.0.1" or "localhost"
  // (byte for byte), else the remote agent.
  [[nodiscard]] const Agent& for_url(std::string_view url) const;

 private:
  Agent remote_;
  Agent loopback_;
};

// The open file that `net::download_to_file` fills. The caller owns it and keeps it between
// attempts; the download only cuts it, moves its write position and writes to it.
class DownloadFile {
 public:
  virtual ~DownloadFile() = default;
  // Cuts the file to `length` bytes and puts the write position there.
  [[nodiscard]] virtual std::expected<void, IoError> cut(std::uint64_t length) = 0;
  // Writes all of `bytes` at the write position and moves past them.
  [[nodiscard]] virtual std::expected<void, IoError> write(std::span<const std::uint8_t> bytes) = 0;
};

// A `DownloadFile` over a file open for writing, cut and written through a file system of the
// environment. The file stays the caller's (never closed here) and must outlive the value.
class DescriptorFile final : public DownloadFile {
 public:
  DescriptorFile(platform::files::FileSystem& files, const OpenFile& file)
      : files_(&files), file_(&file) {}
  // Over an open, writable and seekable descriptor, through the system's file system.
  explicit DescriptorFile(int fd);
  ~DescriptorFile() override;
  DescriptorFile(DescriptorFile&& other) noexcept;
  DescriptorFile& operator=(DescriptorFile&& other) noexcept;

  [[nodiscard]] std::expected<void, IoError> cut(std::uint64_t length) override;
  [[nodiscard]] std::expected<void, IoError> write(std::span<const std::uint8_t> bytes) override;

 private:
  platform::files::FileSystem* files_;
  OpenFile borrowed_;  // the descriptor given alone, let go of unclosed
  const OpenFile* file_;
};

// One download of a `DownloadGroup`: a file filled from its start. The caller owns it and keeps
// it until the group has given it back.
struct GroupDownload {
  std::string_view url;
  DownloadFile* file = nullptr;
  std::uint64_t size = 0;
  TransferHooks hooks{};
  // Set when the group gives it back: what `net::download_to_file` from offset 0 would have
  // given.
  std::expected<void, NetError> result{};
};

// Downloads run together on one thread: one event loop drives them all, so the thread wakes for
// whichever answers have come instead of once per download, and each download's connection is
// kept for the next one the group starts. Each download ends as `net::download_to_file` from
// offset 0 would (status, limits, time-outs, redirects, the same texts); a download for another
// agent than the group's first one runs alone when it is started. The hooks are called on the
// thread that calls `wait`. At most `net::kGroupLanes` run at once; a start beyond that ends at
// once with `NoAnswer`. Downloads still running when the group goes are dropped unfinished.
class DownloadGroup {
 public:
  explicit DownloadGroup(const Agents& agents);
  ~DownloadGroup();
  DownloadGroup(const DownloadGroup&) = delete;
  DownloadGroup& operator=(const DownloadGroup&) = delete;

  // Starts `download`, or ends it at once (it then comes back from the next `wait`).
  void start(GroupDownload& download);
  // The downloads started and not yet given back by `wait`.
  [[nodiscard]] std::size_t running() const;
  // Drives the running downloads until at least one has ended, and gives back those that
  // ended, their results set; empty when nothing runs.
  [[nodiscard]] std::vector<GroupDownload*> wait();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

namespace net {

// The most downloads a `DownloadGroup` runs at once.
inline constexpr std::size_t kGroupLanes = 32;
inline constexpr std::string_view kUserAgent = "launcher/0.1.0";
inline constexpr int kMaxRedirects = 5;

enum class Method : std::uint8_t { Get, Post };

// GET; the whole call must end within `timeout`. A status from 400 to 599 is `Status`; any
// other final answer's body is read whole, and more than `limit` bytes is `TooLarge` (exactly
// `limit` is accepted).
[[nodiscard]] std::expected<std::string, NetError> get_bytes_timed(
    const Agents& agents, std::string_view url, std::uint64_t limit,
    std::chrono::milliseconds timeout);

// `get_bytes_timed` with the agents' get time-out (30 s).
[[nodiscard]] std::expected<std::string, NetError> get_bytes(const Agents& agents,
                                                             std::string_view url,
                                                             std::uint64_t limit);

// The account service's request. POST or GET; with a token the header "authorization" is
// "Bearer " and the token; with a body the body is sent as it is (from the caller's buffer,
// never copied by this layer) with "content-type: application/json" (a POST without body
// sends an empty one). Within 15 s; every status comes back; at most 64 KiB of answer; no
// redirect is followed.
[[nodiscard]] std::expected<JsonReply, NetError> request_json(
    const Agents& agents, Method method, std::string_view url,
    std::optional<std::string_view> bearer, std::optional<std::string_view> body);

// GET within 15 s without reading the body; every status comes back with the "date" header.
[[nodiscard]] std::expected<ProbeReply, NetError> probe(const Agents& agents, std::string_view url);

// Streams the answer into `file` with resume: `from` is what the file already holds, `size`
// the length the complete file must have. Asks for "bytes={from}-" when `from` is not 0 and
// accepts a 206 answer only when its content-range starts at `from`; any other success
// rewrites the file from 0. What was written stays in the file on failure; the file is neither
// flushed nor closed here, and checking its content is the caller's.
[[nodiscard]] std::expected<void, NetError> download_to_file(const Agents& agents,
                                                             std::string_view url,
                                                             DownloadFile& file, std::uint64_t from,
                                                             std::uint64_t size,
                                                             const TransferHooks& hooks);

// Streams the answer into memory, at most `limit` bytes. `size` is called once, before the
// body, with the length the answer announces (none when it announces none); an announced
// length above `limit` fails before that call.
[[nodiscard]] std::expected<std::string, NetError> download_to_memory(
    const Agents& agents, std::string_view url, std::uint64_t limit,
    const std::function<void(std::optional<std::uint64_t>)>& size, const TransferHooks& hooks);

// The "date" header's text when it is present and made of printable ASCII or tabs.
[[nodiscard]] std::optional<std::string> date_header(std::optional<std::string_view> value);

// How `environment_proxy` reads a variable; none when it is unset.
using Lookup = std::function<std::optional<std::string>(std::string_view)>;

// The proxy the remote agent takes for `url` from the environment (the process's own variables
// unless `lookup` is given): for an "http://" address `http_proxy`, else `HTTP_PROXY`; for an
// "https://" one `https_proxy`, else `HTTPS_PROXY`; failing those `all_proxy`, else
// `ALL_PROXY`. An empty variable counts as unset. The hosts of `no_proxy` / `NO_PROXY` are
// exempted from it by the client.
[[nodiscard]] std::optional<std::string> environment_proxy(std::string_view url,
                                                           const Lookup& lookup = {});

// One agent with the launcher's settings.
[[nodiscard]] Agent make_agent(Proxy proxy);

// The process-wide set-up of libcurl and OpenSSL, which this module owns: both libraries are
// given allocator functions that zero every block before it goes back to the heap (libcurl
// copies small request bodies and every header into buffers of its own, OpenSSL copies what
// it encrypts), then libcurl is initialised. OpenSSL accepts allocator functions only before
// its first allocation, so this runs from a static initialiser of this module, before `main`,
// in every program that links the HTTP layer; it runs once, and later calls (each `Agent`
// makes one; a program may make one first thing in `main` to say where it starts) only
// report. The process is also kept out of core dumps (`platform::keep_out_of_core_dumps`).
// True when both libraries took the wiping functions and the process is out of core dumps;
// false when a library loaded with the program allocated through OpenSSL in its own start-up
// (cpp-httplib built with OpenSSL does), which leaves OpenSSL's blocks unwiped. The launcher
// loads no such library.
bool init_process();

}  // namespace net
}  // namespace core
