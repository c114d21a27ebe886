// One stand-in service over cpp-httplib.
//
// httplib slices bodies by the request's Range header on its own; the pre-routing handler
// clears the parsed ranges so that this file alone decides what a range answer holds (a faulty
// answer must be able to ignore or misname the range). Bodies always go out through content
// providers, so files are read piece by piece and a fault can cut, slow or stop a body midway.
//
// Locks: `State::mutex` guards the content, routes, faults, log and the stop and release
// flags; it is never held while a body is written, except inside the condition waits of
// stalled and dripping answers.
#include "devnet/site.h"

#include <fcntl.h>
#include <httplib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <ctime>
#include <deque>
#include <mutex>
#include <thread>
#include <utility>

#include "devnet/authority.h"

namespace devnet {
namespace {

constexpr std::size_t kPiece = 65536;
// A throttled answer goes out in a piece per tenth of a second.
constexpr int kPacesPerSecond = 10;
constexpr auto kPace = std::chrono::milliseconds(1000 / kPacesPerSecond);
constexpr std::size_t kServerThreads = 48;

struct Fd {
  int fd = -1;
  explicit Fd(int f) : fd(f) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// What a path holds: bytes in memory or a file read when asked.
struct Content {
  std::shared_ptr<const std::string> bytes{};
  std::filesystem::path file{};
};

// The bytes of one answer: `length` bytes of the content from `base`, with bytes past the
// content's end reading as "x" and, optionally, one byte changed.
struct Body {
  std::shared_ptr<const std::string> bytes;
  std::shared_ptr<Fd> file;
  std::uint64_t size = 0;             // of the content
  std::uint64_t base = 0;             // where the answer starts in the content
  std::uint64_t length = 0;           // of the answer
  std::optional<std::uint64_t> flip;  // index in the answer of a changed byte

  // Reads up to `n` bytes at `at` of the answer; false when the file cannot be read.
  bool read(std::uint64_t at, char* out, std::size_t n) const {
    std::size_t done = 0;
    while (done < n) {
      const std::uint64_t pos = base + at + done;
      if (pos >= size) {
        std::fill(out + done, out + n, 'x');
        done = n;
        break;
      }
      const std::size_t want =
          static_cast<std::size_t>(std::min<std::uint64_t>(n - done, size - pos));
      if (bytes) {
        std::copy_n(bytes->data() + pos, want, out + done);
        done += want;
      } else {
        const ssize_t got = ::pread(file->fd, out + done, want, static_cast<off_t>(pos));
        if (got <= 0) return false;
        done += static_cast<std::size_t>(got);
      }
    }
    if (flip && *flip >= at && *flip < at + n)
      out[*flip - at] = static_cast<char>(out[*flip - at] ^ 0x5a);
    return true;
  }
};

// "bytes=N-" or "bytes=N-M": the first and, when given, the last byte.
std::optional<std::pair<std::uint64_t, std::optional<std::uint64_t>>> parse_range(
    std::string_view h) {
  if (!h.starts_with("bytes=")) return std::nullopt;
  h.remove_prefix(6);
  const auto dash = h.find('-');
  if (dash == std::string_view::npos || dash == 0) return std::nullopt;
  auto number = [](std::string_view s) -> std::optional<std::uint64_t> {
    if (s.empty() || s.size() > 19) return std::nullopt;
    std::uint64_t v = 0;
    for (char c : s) {
      if (c < '0' || c > '9') return std::nullopt;
      v = v * 10 + static_cast<std::uint64_t>(c - '0');
    }
    return v;
  };
  const auto first = number(h.substr(0, dash));
  if (!first) return std::nullopt;
  const auto rest = h.substr(dash + 1);
  if (rest.empty()) return std::pair{*first, std::optional<std::uint64_t>{}};
  const auto last = number(rest);
  if (!last || *last < *first) return std::nullopt;
  return std::pair{*first, last};
}

// The time now as an HTTP date: "Sun, 06 Nov 1994 08:49:37 GMT".
std::string http_date() {
  const std::time_t now = std::time(nullptr);
  std::tm utc{};
  gmtime_r(&now, &utc);
  std::array<char, 64> text{};
  const auto n = std::strftime(text.data(), text.size(), "%a, %d %b %Y %H:%M:%S GMT", &utc);
  return std::string(text.data(), n);
}

bool is_safe_relative(std::string_view path) {
  if (path.empty() || path.find('\\') != std::string_view::npos ||
      path.find('\0') != std::string_view::npos) {
    return false;
  }
  std::size_t start = 0;
  while (start <= path.size()) {
    const auto end = std::min(path.find('/', start), path.size());
    const auto part = path.substr(start, end - start);
    if (part.empty() || part == "." || part == "..") return false;
    start = end + 1;
  }
  return true;
}

}  // namespace

struct Site::State {
  SiteOptions options;
  std::unique_ptr<httplib::Server> server;
  std::thread thread;
  std::uint16_t port = 0;
  bool tls = false;

  mutable std::mutex mutex;
  std::condition_variable wake;
  bool stopping = false;
  // Set by `release_stalls`, cleared when a stall is queued again.
  bool released = false;
  // Answers waiting at a stall now; `held_changed` tells a test that waits for them.
  std::size_t held = 0;
  std::condition_variable held_changed;
  std::map<std::string, Content> content;
  std::optional<std::filesystem::path> folder;
  std::map<std::pair<std::string, std::string>, std::function<Reply(const Asked&)>> routes;
  std::map<std::string, std::deque<std::pair<Fault, Times>>> faults;
  std::vector<LoggedRequest> log;
  std::function<void(const LoggedRequest&)> observer;
  // Bytes a second of the throttled paths.
  std::map<std::string, std::uint64_t, std::less<>> rates;

  // The throttle of `path`'s answers now; 0 when there is none.
  std::uint64_t rate_of(const std::string& path) {
    std::lock_guard guard(mutex);
    const auto it = rates.find(path);
    return it == rates.end() ? 0 : it->second;
  }

  // Waits one pace of `path`'s throttle of `paced`, less when the throttle changes meanwhile;
  // false when the site stops.
  bool pace(const std::string& path, std::uint64_t paced) {
    std::unique_lock lock(mutex);
    wake.wait_for(lock, kPace, [&] {
      const auto it = rates.find(path);
      return stopping || (it == rates.end() ? 0 : it->second) != paced;
    });
    return !stopping;
  }

  std::optional<Fault> next_fault(const std::string& path) {
    std::lock_guard guard(mutex);
    auto it = faults.find(path);
    if (it == faults.end() || it->second.empty()) return std::nullopt;
    auto [fault, times] = it->second.front();
    if (times == Times::Once) it->second.pop_front();
    return fault;
  }

  std::optional<Content> content_of(const std::string& path) {
    std::lock_guard guard(mutex);
    if (auto it = content.find(path); it != content.end()) return it->second;
    if (folder && path.starts_with('/') && is_safe_relative(std::string_view(path).substr(1))) {
      auto file = *folder / path.substr(1);
      std::error_code error;
      if (std::filesystem::is_regular_file(file, error)) return Content{.file = std::move(file)};
    }
    return std::nullopt;
  }

  // Waits `pause`; false when the site stops meanwhile.
  bool pause_for(std::chrono::milliseconds pause) {
    std::unique_lock lock(mutex);
    return !wake.wait_for(lock, pause, [&] { return stopping; });
  }

  void wait_release() {
    std::unique_lock lock(mutex);
    ++held;
    held_changed.notify_all();
    wake.wait(lock, [&] { return stopping || released; });
    --held;
    held_changed.notify_all();
  }

  void dispatch(const httplib::Request& req, httplib::Response& res) {
    const auto fault = next_fault(req.path);
    if (fault && fault->kind == Fault::Kind::Status) {
      res.status = fault->status;
      return;
    }
    if (fault && fault->kind == Fault::Kind::Dated) {
      res.status = fault->status;
      // An empty date tells the post-routing handler to send none.
      res.set_header("Date", fault->date);
      return;
    }
    if (fault && fault->kind == Fault::Kind::Redirect) {
      answer_endless_redirect(*fault, res);
      return;
    }
    std::function<Reply(const Asked&)> handler;
    {
      std::lock_guard guard(mutex);
      if (auto it = routes.find({req.method, req.path}); it != routes.end()) handler = it->second;
    }
    if (handler) {
      answer_route(handler, req, res);
      return;
    }
    if (req.method != "GET" && req.method != "HEAD") {
      res.status = 405;
      return;
    }
    auto found = content_of(req.path);
    if (!found) {
      res.status = 404;
      return;
    }
    answer_content(*found, req, res, fault);
  }

  void answer_endless_redirect(const Fault& fault, httplib::Response& res) {
    res.status = fault.status;
    res.set_header("Location", fault.location);
    res.set_chunked_content_provider("text/html", [this](std::size_t, httplib::DataSink& sink) {
      {
        std::lock_guard guard(mutex);
        if (stopping) return false;
      }
      const std::string piece(kPiece, 'x');
      return sink.write(piece.data(), piece.size());
    });
  }

  static void answer_route(const std::function<Reply(const Asked&)>& handler,
                           const httplib::Request& req, httplib::Response& res) {
    Asked asked{.method = req.method, .path = req.path, .body = req.body};
    for (const auto& [name, value] : req.headers) {
      std::string lower = name;
      std::ranges::transform(lower, lower.begin(), [](unsigned char c) { return std::tolower(c); });
      asked.headers.emplace(std::move(lower), value);
    }
    Reply reply = handler(asked);
    res.status = reply.status;
    for (auto& [name, value] : reply.headers) res.set_header(name, value);
    res.set_content(std::move(reply.body), reply.content_type);
  }

  void answer_content(const Content& found, const httplib::Request& req, httplib::Response& res,
                      const std::optional<Fault>& fault) {
    Body body;
    if (found.bytes) {
      body.bytes = found.bytes;
      body.size = found.bytes->size();
    } else {
      auto fd = std::make_shared<Fd>(::open(found.file.c_str(), O_RDONLY | O_CLOEXEC));
      struct stat st {};
      if (fd->fd < 0 || ::fstat(fd->fd, &st) != 0) {
        res.status = 500;
        return;
      }
      body.file = std::move(fd);
      body.size = static_cast<std::uint64_t>(st.st_size);
    }
    const auto kind = fault ? std::optional(fault->kind) : std::nullopt;

    // The asked range.
    std::uint64_t first = 0;
    std::uint64_t last = body.size == 0 ? 0 : body.size - 1;
    bool ranged = false;
    if (kind != Fault::Kind::IgnoreRange && req.has_header("Range")) {
      if (auto range = parse_range(req.get_header_value("Range"))) {
        if (range->first >= body.size) {
          res.status = 416;
          res.set_header("Content-Range", "bytes */" + std::to_string(body.size));
          return;
        }
        ranged = true;
        first = range->first;
        if (range->second) last = std::min(*range->second, body.size - 1);
      }
    }
    body.base = first;
    body.length = body.size == 0 ? 0 : last - first + 1;
    res.status = ranged ? 206 : 200;
    if (ranged) {
      res.set_header("Content-Range", "bytes " + std::to_string(first) + "-" +
                                          std::to_string(last) + "/" + std::to_string(body.size));
    }
    if (kind == Fault::Kind::WrongContentRange) {
      res.status = 206;
      res.headers.erase("Content-Range");
      const std::uint64_t named = first == 0 ? 1 : 0;
      res.set_header("Content-Range", "bytes " + std::to_string(named) + "-" +
                                          std::to_string(named + body.length) + "/" +
                                          std::to_string(body.size + 1));
    }
    const std::uint64_t cut = fault ? fault->bytes : 0;
    switch (kind.value_or(Fault::Kind::Status)) {
      case Fault::Kind::Longer:
        body.length += cut;
        break;
      case Fault::Kind::Shorter:
      case Fault::Kind::Unframed:
      case Fault::Kind::Chunked:
        body.length -= std::min(cut, body.length);
        break;
      case Fault::Kind::WrongBytes:
        if (body.length > 0) body.flip = body.length / 2;
        break;
      default:
        break;
    }
    const std::string type = "application/octet-stream";
    if (kind == Fault::Kind::Chunked) {
      res.set_chunked_content_provider(type, [body](std::size_t offset, httplib::DataSink& sink) {
        if (offset >= body.length) {
          sink.done();
          return true;
        }
        std::string piece(std::min<std::uint64_t>(kPiece, body.length - offset), '\0');
        return body.read(offset, piece.data(), piece.size()) &&
               sink.write(piece.data(), piece.size());
      });
      return;
    }
    if (kind == Fault::Kind::Unframed) {
      res.set_content_provider(type, [body](std::size_t offset, httplib::DataSink& sink) {
        // Failing at the end closes the connection, which is what ends this body for the reader.
        if (offset >= body.length) return false;
        std::string piece(std::min<std::uint64_t>(kPiece, body.length - offset), '\0');
        return body.read(offset, piece.data(), piece.size()) &&
               sink.write(piece.data(), piece.size());
      });
      return;
    }

    // httplib frames a provided body by its length only when there is one; an empty body goes
    // out as plain content, which it names "Content-Length: 0", or the reader would wait for
    // the connection to close.
    if (body.length == 0) {
      res.set_content(std::string(), type);
      return;
    }
    const Fault shape = fault.value_or(Fault{});
    res.set_content_provider(
        static_cast<std::size_t>(body.length), type,
        [this, body, kind, shape, path = req.path](std::size_t offset, std::size_t length,
                                                   httplib::DataSink& sink) {
          std::size_t want = std::min(length, kPiece);
          if (kind == Fault::Kind::Drop || kind == Fault::Kind::Stall) {
            if (offset >= shape.bytes) {
              if (kind == Fault::Kind::Stall) wait_release();
              return false;
            }
            want = static_cast<std::size_t>(std::min<std::uint64_t>(want, shape.bytes - offset));
          }
          if (kind == Fault::Kind::Drip) {
            want = std::min(want, std::max<std::size_t>(shape.piece, 1));
            if (offset > 0 && !pause_for(shape.pause)) return false;
          } else if (!kind) {
            const std::uint64_t paced = rate_of(path);
            if (paced > 0) {
              want = static_cast<std::size_t>(std::min<std::uint64_t>(
                  want, std::max<std::uint64_t>(paced / kPacesPerSecond, 1)));
              if (offset > 0 && !pace(path, paced)) return false;
            }
          }
          std::string piece(want, '\0');
          return body.read(offset, piece.data(), want) && sink.write(piece.data(), want);
        });
  }
};

Site::Site(std::unique_ptr<State> state) : state_(std::move(state)) {}

Site::~Site() { stop(); }

std::expected<std::unique_ptr<Site>, std::string> Site::start(SiteOptions options) {
  auto state = std::make_unique<State>();
  state->options = options;
  if (options.tls != nullptr) {
    std::vector<std::string> names = options.tls_names;
    if (names.empty()) names = {"127.0.0.1", "localhost"};
    auto issued = options.tls->issue(names);
    if (!issued) return std::unexpected(issued.error());
    auto server = std::make_unique<httplib::SSLServer>(issued->certificate(), issued->key());
    if (!server->is_valid())
      return std::unexpected("the TLS server did not accept its certificate");
    state->server = std::move(server);
    state->tls = true;
  } else {
    state->server = std::make_unique<httplib::Server>();
  }
  auto& server = *state->server;
  State* self = state.get();
  // httplib takes ownership of the queue it is given.
  server.new_task_queue = [] { return new httplib::ThreadPool(kServerThreads); };
  server.set_tcp_nodelay(true);
  // httplib listens with a backlog of 5, which drops the connections of a burst of parallel
  // downloads (each then waits a second for its retry); the listening socket is noted here and
  // given a full backlog once bound.
  auto listener = std::make_shared<std::atomic<int>>(-1);
  server.set_socket_options([listener](socket_t sock) {
    httplib::default_socket_options(sock);
    int expected = -1;
    listener->compare_exchange_strong(expected, sock);
  });
  server.set_keep_alive_max_count(100000);
  server.set_keep_alive_timeout(1);
  // httplib waits 5 s for a request (the TLS handshake included) and for each write; a client
  // under the sanitizers on a busy machine can take longer, and no test waits for these.
  server.set_read_timeout(std::chrono::seconds(60));
  server.set_write_timeout(std::chrono::seconds(60));
  server.set_pre_routing_handler([self](const httplib::Request& req, httplib::Response&) {
    LoggedRequest seen{.method = req.method,
                       .path = req.path,
                       .range = req.get_header_value("Range"),
                       .user_agent = req.get_header_value("User-Agent")};
    std::function<void(const LoggedRequest&)> observer;
    {
      std::lock_guard guard(self->mutex);
      self->log.push_back(seen);
      observer = self->observer;
    }
    if (observer) observer(seen);
    // The request object is the server's own, not constant; the ranges are decided here.
    const_cast<httplib::Request&>(req).ranges.clear();
    return httplib::Server::HandlerResponse::Unhandled;
  });
  // Every answer is dated, as real servers' answers are; the launcher compares clocks by it.
  server.set_post_routing_handler([](const httplib::Request&, httplib::Response& res) {
    if (!res.has_header("Date")) {
      res.set_header("Date", http_date());
    } else if (res.get_header_value("Date").empty()) {
      res.headers.erase("Date");  // an undated answer (`Fault::dated` with no date)
    }
  });
  auto handler = [self](const httplib::Request& req, httplib::Response& res) {
    self->dispatch(req, res);
  };
  server.Get(".*", handler);
  server.Post(".*", handler);
  server.Put(".*", handler);
  server.Delete(".*", handler);
  server.Patch(".*", handler);

  int port = options.port;
  if (port == 0) {
    port = server.bind_to_any_port("127.0.0.1");
    if (port <= 0) return std::unexpected("cannot bind 127.0.0.1");
  } else if (!server.bind_to_port("127.0.0.1", port)) {
    return std::unexpected("cannot bind 127.0.0.1:" + std::to_string(port));
  }
  state->port = static_cast<std::uint16_t>(port);
  int accepting = 0;
  socklen_t length = sizeof accepting;
  if (const int sock = listener->load();
      sock >= 0 && ::getsockopt(sock, SOL_SOCKET, SO_ACCEPTCONN, &accepting, &length) == 0 &&
      accepting) {
    ::listen(sock, SOMAXCONN);
  }
  auto ended = std::make_shared<std::atomic<bool>>(false);
  state->thread = std::thread([self, ended] {
    self->server->listen_after_bind();
    ended->store(true);
  });
  // `stop` only reaches a server whose accept loop runs; wait for it so that a quick stop
  // cannot miss it.
  while (!server.is_running() && !ended->load()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return std::unique_ptr<Site>(new Site(std::move(state)));
}

std::uint16_t Site::port() const { return state_->port; }

std::string Site::url() const {
  return std::string(state_->tls ? "https" : "http") +
         "://127.0.0.1:" + std::to_string(state_->port);
}

std::string Site::url(std::string_view path) const { return url() + std::string(path); }

void Site::put(std::string path, std::string bytes) {
  std::lock_guard guard(state_->mutex);
  state_->content[std::move(path)] =
      Content{.bytes = std::make_shared<const std::string>(std::move(bytes))};
}

void Site::put_file(std::string path, std::filesystem::path file) {
  std::lock_guard guard(state_->mutex);
  state_->content[std::move(path)] = Content{.file = std::move(file)};
}

void Site::serve_folder(std::filesystem::path root) {
  std::lock_guard guard(state_->mutex);
  state_->folder = std::move(root);
}

void Site::remove(const std::string& path) {
  std::lock_guard guard(state_->mutex);
  state_->content.erase(path);
}

void Site::route(std::string method, std::string path, std::function<Reply(const Asked&)> handler) {
  std::lock_guard guard(state_->mutex);
  state_->routes[{std::move(method), std::move(path)}] = std::move(handler);
}

void Site::fault(std::string path, Fault fault, Times times) {
  std::lock_guard guard(state_->mutex);
  if (fault.kind == Fault::Kind::Stall) state_->released = false;
  state_->faults[std::move(path)].emplace_back(fault, times);
}

void Site::clear_faults() {
  std::lock_guard guard(state_->mutex);
  state_->faults.clear();
}

void Site::release_stalls() {
  {
    std::lock_guard guard(state_->mutex);
    state_->released = true;
  }
  state_->wake.notify_all();
}

std::size_t Site::stalled() const {
  std::lock_guard guard(state_->mutex);
  return state_->held;
}

bool Site::wait_for_stalls(std::size_t count, std::chrono::milliseconds limit) {
  std::unique_lock lock(state_->mutex);
  return state_->held_changed.wait_for(lock, limit, [&] { return state_->held >= count; });
}

std::vector<LoggedRequest> Site::requests() const {
  std::lock_guard guard(state_->mutex);
  return state_->log;
}

void Site::throttle(std::string path, std::uint64_t bytes_per_second) {
  {
    std::lock_guard guard(state_->mutex);
    if (bytes_per_second == 0) {
      state_->rates.erase(path);
    } else {
      state_->rates[std::move(path)] = bytes_per_second;
    }
  }
  state_->wake.notify_all();
}

void Site::lift_throttles() {
  {
    std::lock_guard guard(state_->mutex);
    state_->rates.clear();
  }
  state_->wake.notify_all();
}

void Site::on_request(std::function<void(const LoggedRequest&)> observer) {
  std::lock_guard guard(state_->mutex);
  state_->observer = std::move(observer);
}

void Site::clear_requests() {
  std::lock_guard guard(state_->mutex);
  state_->log.clear();
}

void Site::stop() {
  if (!state_) return;
  {
    std::lock_guard guard(state_->mutex);
    state_->stopping = true;
  }
  state_->wake.notify_all();
  if (state_->thread.joinable()) {
    state_->server->stop();
    state_->thread.join();
  }
}

}  // namespace devnet
