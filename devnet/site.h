// One service of the stand-in network: an HTTP (or HTTPS) server on 127.0.0.1 that serves
// bytes and files by path with range requests, answers routes that a role adds (the account
// service, the update host), injects faults per path and per request, and logs every request.
//
// Contract:
// - A site listens from `start` until `stop` (or its destruction); `stop` wakes every stalled or
//   dripping answer, closes the listener and joins every thread it started.
// - Content answers: a GET (or HEAD) of a path that holds content answers 200 with the whole
//   body, or 206 with "content-range: bytes {first}-{last}/{size}" for a "Range: bytes=N-" or
//   "bytes=N-M" header; a range starting at or past the end answers 416 with
//   "content-range: bytes */{size}". Other paths answer 404.
// - Every answer names its length ("content-length: 0" when it is empty) and keeps the
//   connection for the next request, except the faults whose subject is the framing
//   (`Unframed`, `Chunked`, `Redirect`).
// - A fault queued for a path replaces the next answer(s) on that path; faults of one path are
//   used in the order they were queued.
// - A throttle paces the content answers of its path that no fault shapes, the answers under way
//   included: a piece of a tenth of the rate, then a tenth of a second, until it is lifted.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace devnet {

class Authority;

// One request as the site saw it.
struct LoggedRequest {
  std::string method{};
  std::string path{};
  std::string range{};       // the "Range" header, empty when absent
  std::string user_agent{};  // the "User-Agent" header, empty when absent
  friend bool operator==(const LoggedRequest&, const LoggedRequest&) = default;
};

// How a faulty answer differs from the right one.
struct Fault {
  enum class Kind : std::uint8_t {
    Status,             // `status` with an empty body
    IgnoreRange,        // 200 with the whole body, whatever the Range header asks
    WrongContentRange,  // 206 with the asked bytes, but a content-range naming another start
    Longer,             // `bytes` more than the content (filled with "x"), length named truly
    Shorter,            // `bytes` fewer than the content, length named truly
    WrongBytes,         // the right length with the middle byte changed
    Drop,               // names the whole length, sends `bytes` of the body, closes the connection
    Drip,               // sends the body `piece` bytes at a time with `pause` between pieces
    Stall,              // sends the head and `bytes` of the body, then nothing until released
    Unframed,           // neither content-length nor chunked: the body ends when the connection
                        // closes, `bytes` short of the content
    Chunked,            // chunked body, `bytes` short of the content
    Redirect,           // `status` with "location: {location}" and a chunked body of "x" that
                        // never ends: sent until the reader goes away or the site stops
    Dated,              // `status` with an empty body and "date: {date}" instead of the time
                        // now; no date header at all when `date` is empty
  };

  Kind kind = Kind::Status;
  int status = 500;
  std::uint64_t bytes = 0;
  std::size_t piece = 1024;
  std::chrono::milliseconds pause{10};
  std::string location{};
  std::string date{};

  [[nodiscard]] static Fault answer(int status) { return {.kind = Kind::Status, .status = status}; }
  [[nodiscard]] static Fault of(Kind kind, std::uint64_t bytes = 0) {
    return {.kind = kind, .bytes = bytes};
  }
  [[nodiscard]] static Fault drip(std::size_t piece, std::chrono::milliseconds pause) {
    return {.kind = Kind::Drip, .piece = piece, .pause = pause};
  }
  [[nodiscard]] static Fault endless_redirect(int status, std::string location) {
    return {.kind = Kind::Redirect, .status = status, .location = std::move(location)};
  }
  [[nodiscard]] static Fault dated(int status, std::string date) {
    return {.kind = Kind::Dated, .status = status, .date = std::move(date)};
  }
};

// How many requests a queued fault serves.
enum class Times : std::uint8_t { Once, Always };

// A request handed to a role's route.
struct Asked {
  std::string method{};
  std::string path{};
  std::map<std::string, std::string> headers{};  // names in lower case; the first of each name
  std::string body{};
};

// A role's answer.
struct Reply {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers{};
  std::string body{};
  std::string content_type = "application/json";
};

struct SiteOptions {
  // 0 picks a free port.
  std::uint16_t port = 0;
  // With an authority the site speaks HTTPS with a certificate it issues for 127.0.0.1 and
  // localhost.
  const Authority* tls = nullptr;
  // Names the certificate is issued for instead (to test a name mismatch).
  std::vector<std::string> tls_names{};
};

class Site {
 public:
  // Binds 127.0.0.1 and starts serving; the error names what failed.
  [[nodiscard]] static std::expected<std::unique_ptr<Site>, std::string> start(SiteOptions options);

  ~Site();
  Site(const Site&) = delete;
  Site& operator=(const Site&) = delete;

  [[nodiscard]] std::uint16_t port() const;
  // "http://127.0.0.1:{port}" or "https://127.0.0.1:{port}".
  [[nodiscard]] std::string url() const;
  // `url()` followed by `path` ("/x").
  [[nodiscard]] std::string url(std::string_view path) const;

  // Serves `bytes` at exactly `path` ("/catalog.signed.json").
  void put(std::string path, std::string bytes);
  // Serves the file's content at `path`, read when asked.
  void put_file(std::string path, std::filesystem::path file);
  // Serves every file under `root` at "/" and its relative path ("objects/ab/ab12…").
  void serve_folder(std::filesystem::path root);
  void remove(const std::string& path);

  // A role's handler for `method` and exactly `path`; it runs on a server thread.
  void route(std::string method, std::string path, std::function<Reply(const Asked&)> handler);

  void fault(std::string path, Fault fault, Times times = Times::Once);
  void clear_faults();
  // Lets every stalled answer go on (it then closes its connection), and every later one until
  // a stall is queued again.
  void release_stalls();
  // How many answers are held at a stall now.
  [[nodiscard]] std::size_t stalled() const;
  // Waits until at least `count` answers are held at a stall (the latch a test holds a client
  // on); false when `limit` passed first.
  [[nodiscard]] bool wait_for_stalls(std::size_t count, std::chrono::milliseconds limit);

  // Sends the content at `path` at about `bytes_per_second`, from the next piece of every
  // answer on; 0 lifts that throttle. An answer that waits between two pieces when its throttle
  // is lifted goes on at once.
  void throttle(std::string path, std::uint64_t bytes_per_second);
  // Lifts every throttle.
  void lift_throttles();

  [[nodiscard]] std::vector<LoggedRequest> requests() const;
  void clear_requests();
  // Called with each request as it arrives, before it is answered, on the server's thread that
  // answers it (so at once from several threads); replaces the one set before.
  void on_request(std::function<void(const LoggedRequest&)> observer);

  void stop();

  struct State;

 private:
  explicit Site(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace devnet
