// The HTTP layer over libcurl.
//
// Each call takes a slot (an easy handle and the multi handle that drives it, whose connection
// cache keeps the slot's last connection) from its agent's pool, runs one exchange per hop with
// its own event loop, and puts the slot back. Driving the multi handle here, instead of
// curl_easy_perform, lets the loop wake exactly when the per-read time-out runs out: libcurl's
// own low-speed check averages over seconds, which cannot say "no byte for 30 s".
//
// Locks: `Agent::State::pool_mutex` guards the idle slots and is never held during a transfer;
// the share locks (one per kind of shared data: DNS cache, TLS sessions) are taken by libcurl
// alone. No lock is taken while another is held.
//
// Redirects are followed here rather than by libcurl so that every hop is checked against the
// redirect rule and goes through the agent its own host calls for.
#include "core/net.h"

#include <curl/curl.h>
#include <fmt/format.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <mutex>
#include <utility>
#include <vector>

#include "core/web_roots.h"

namespace core {
namespace {

namespace text {
constexpr std::string_view kStatus = "server answered {}";
constexpr std::string_view kTooLarge = "the body is larger than named";
constexpr std::string_view kTls = "secure connection refused: {}";
constexpr std::string_view kNoAnswer = "no answer: {}";
constexpr std::string_view kFile = "file not written: {}";
constexpr std::string_view kCancelled = "cancelled";
constexpr std::string_view kOtherPlace = "the server continued the file from another place";
constexpr std::string_view kEndedAt = "the answer ended at {} of {} bytes";
constexpr std::string_view kNoByteSeconds = "no byte for {} s";
constexpr std::string_view kNoByteMillis = "no byte for {} ms";
constexpr std::string_view kRedirectRefused =
    "the server redirected to an address that is not allowed";
constexpr std::string_view kTooManyRedirects = "the server redirected more than {} times";
constexpr std::string_view kNoHead = "the answer had no head";
}  // namespace text

constexpr std::uint64_t kJsonLimit = 65536;
constexpr long kReadSize = 65536;
constexpr std::size_t kIdleSlots = 8;

// The cast matters where char is signed: bytes from 0x80 up would otherwise compare as negative.
// An empty text passes.
bool is_printable_or_tab(std::string_view s) {
  return std::ranges::all_of(s, [](char c) {
    const auto b = static_cast<unsigned char>(c);
    return (b >= 0x20 && b <= 0x7e) || b == '\t';
  });
}

std::string_view trim(std::string_view s) {
  constexpr std::string_view kWhite = " \t\r\n\f\v";
  const auto first = s.find_first_not_of(kWhite);
  if (first == std::string_view::npos) return {};
  const auto last = s.find_last_not_of(kWhite);
  return s.substr(first, last - first + 1);
}

// A decimal u64 with an optional leading "+", digits only.
std::optional<std::uint64_t> parse_u64(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tests for overflow before multiplying. At 1844674407370955161 a further digit 5 gives
    // exactly UINT64_MAX and is accepted; for a digit 6 the bound drops to 1844674407370955160 and
    // the number is refused.
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

// The length an answer announces: a "content-length" of printable text that reads as a number.
std::optional<std::uint64_t> announced_length(const std::optional<std::string>& header) {
  // A header that is absent or unreadable means "length unknown", not an error; the receivers
  // still enforce their limit on the bytes that arrive.
  if (!header || !is_printable_or_tab(*header)) return std::nullopt;
  return parse_u64(trim(*header));
}

std::string no_byte_text(std::chrono::milliseconds wait) {
  // 30000 ms reads "no byte for 30 s", while 1500 ms is not a whole number of seconds and reads
  // "no byte for 1500 ms".
  if (wait.count() % 1000 == 0)
    return fmt::format(fmt::runtime(text::kNoByteSeconds), wait.count() / 1000);
  return fmt::format(fmt::runtime(text::kNoByteMillis), wait.count());
}

struct EasyDeleter {
  void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
struct MultiDeleter {
  void operator()(CURLM* multi) const { curl_multi_cleanup(multi); }
};
struct ShareDeleter {
  void operator()(CURLSH* share) const { curl_share_cleanup(share); }
};

// Header lines given to libcurl; their text is overwritten before it is released, since one may
// hold a token.
class HeaderList {
 public:
  HeaderList() = default;
  HeaderList(const HeaderList&) = delete;
  HeaderList& operator=(const HeaderList&) = delete;
  ~HeaderList() {
    for (curl_slist* node = list_; node != nullptr; node = node->next) {
      // explicit_bzero, unlike memset, is not removed by the compiler although the memory is
      // released right after.
      explicit_bzero(node->data, strlen(node->data));
    }
    curl_slist_free_all(list_);
  }
  void add(std::string line) {
    // curl_slist_append copies the text and returns null when it fails. The old list is kept in
    // that case, so it is still wiped and freed; the line itself is then left out.
    if (curl_slist* grown = curl_slist_append(list_, line.c_str()); grown != nullptr) {
      list_ = grown;
    }
    // Wipes this function's own copy; the copy in the list is wiped by the destructor, so the list
    // must live until the transfer is over.
    explicit_bzero(line.data(), line.size());
  }
  [[nodiscard]] curl_slist* get() const { return list_; }

 private:
  curl_slist* list_ = nullptr;
};

// curl_global_init must have run before the handles are made, and it may not be run by several
// threads at once on every libcurl build. Each State calls this first, and call_once lets a single
// call through.
void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

}  // namespace

// One easy handle and the multi handle that drives it; the multi's cache keeps the last
// connection for the next call that takes this slot.
struct Slot {
  std::unique_ptr<CURLM, MultiDeleter> multi;
  std::unique_ptr<CURL, EasyDeleter> easy;
  std::string origin;
};

// libcurl holds a pointer to this object for the share locks, and its handles point into `roots`,
// so it must neither move nor change `roots` while handles exist. The order of the members matters
// too: the locks come before the share because cleaning up the share may still call them.
struct Agent::State {
  Proxy proxy;
  AgentOptions options;
  // The certificate bundle handed to libcurl: the built-in roots, then the extra ones.
  std::string roots;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> share_locks;
  std::unique_ptr<CURLSH, ShareDeleter> share;
  std::mutex pool_mutex;
  // Idle slots, the most recently used last. Destroyed before the share they use.
  std::vector<std::unique_ptr<Slot>> idle;

  State(Proxy p, AgentOptions o) : proxy(p), options(std::move(o)) {
    global_init();
    // The bundle is PEM text, and the line break added below keeps the first extra certificate
    // from running into the last built-in one.
    roots = std::string(web_roots::pem());
    if (!options.extra_roots.empty()) {
      roots += '\n';
      roots += options.extra_roots;
    }
    share.reset(curl_share_init());
    // Without a share each slot still works; it only loses the DNS and TLS session data that the
    // slots would have in common.
    if (share) {
      // The lock functions are set before any data is shared, as several threads may use slots of
      // one agent at the same time.
      curl_share_setopt(share.get(), CURLSHOPT_LOCKFUNC, &State::lock);
      curl_share_setopt(share.get(), CURLSHOPT_UNLOCKFUNC, &State::unlock);
      curl_share_setopt(share.get(), CURLSHOPT_USERDATA, this);
      curl_share_setopt(share.get(), CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
      curl_share_setopt(share.get(), CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    }
  }
  // libcurl refuses to free a share that a handle still uses, so the slots go first.
  ~State() { idle.clear(); }
  State(const State&) = delete;
  State& operator=(const State&) = delete;

  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    // libcurl names the kind of data, which is the index of its mutex; at() throws for a kind
    // outside the array.
    static_cast<State*>(user)->share_locks.at(static_cast<std::size_t>(data)).lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* user) {
    static_cast<State*>(user)->share_locks.at(static_cast<std::size_t>(data)).unlock();
  }

  // An idle slot, preferably one whose last connection went to `origin`; a new one when none is
  // idle. Null only when libcurl cannot make handles.
  std::unique_ptr<Slot> take(std::string_view origin) {
    {
      std::lock_guard guard(pool_mutex);
      if (!idle.empty()) {
        // Searches from the most recently used slot backwards. When none matches the origin, the
        // most recent one is taken anyway, and its kept connection is replaced by the new one.
        auto it = std::find_if(idle.rbegin(), idle.rend(),
                               [&](const auto& slot) { return slot->origin == origin; });
        // base() of a reverse iterator points one past its element, so prev() leads to the element
        // itself.
        auto chosen = it != idle.rend() ? std::prev(it.base()) : std::prev(idle.end());
        auto slot = std::move(*chosen);
        idle.erase(chosen);
        return slot;
      }
    }
    // Handles are made after the lock has been released, so other calls do not wait for them. The
    // number of slots in use is not limited; only the idle ones are.
    auto slot = std::make_unique<Slot>();
    slot->multi.reset(curl_multi_init());
    slot->easy.reset(curl_easy_init());
    if (!slot->multi || !slot->easy) return nullptr;
    // One kept connection per slot: with at most kIdleSlots slots an agent keeps at most that
    // many idle connections.
    curl_multi_setopt(slot->multi.get(), CURLMOPT_MAXCONNECTS, 1L);
    return slot;
  }

  void give_back(std::unique_ptr<Slot> slot) {
    std::lock_guard guard(pool_mutex);
    idle.push_back(std::move(slot));
    // The front holds the slot that has been idle longest. A ninth idle slot pushes it out, and
    // its connection closes with it.
    if (idle.size() > kIdleSlots) idle.erase(idle.begin());
  }
};

namespace {

// The head of the final answer of a hop: its status and the headers this layer reads (the first
// of each name, trimmed).
struct Head {
  std::uint16_t status = 0;
  std::optional<std::string> content_length{};
  std::optional<std::string> transfer_encoding{};
  std::optional<std::string> content_range{};
  std::optional<std::string> date{};
  std::optional<std::string> location{};
};

// How an operation reads the final answer.
class Receiver {
 public:
  enum class Next : std::uint8_t { Body, Stop };
  virtual ~Receiver() = default;
  // The head is in. `Stop` ends the call at once, successfully, without the body.
  virtual std::expected<Next, NetError> head(const Head& head) = 0;
  virtual std::expected<void, NetError> body(std::span<const std::uint8_t> bytes) = 0;
  // The body ended normally.
  virtual std::expected<void, NetError> end() = 0;
  // Asked before each read once the head is in; an error ends the call.
  virtual std::optional<NetError> interrupted() { return std::nullopt; }
};

// Holds views, not copies: the address, the bearer and the body must stay alive until perform
// returns. A `range_from` of 0 sends no Range header.
struct Request {
  net::Method method = net::Method::Get;
  std::string_view url;
  std::optional<std::string_view> bearer{};
  std::optional<std::string_view> body{};
  std::uint64_t range_from = 0;
  bool follow = true;
  std::chrono::milliseconds timeout{0};
};

// Other 3xx codes, such as 304, are no redirects here and go to the receiver as ordinary answers.
bool is_redirect_status(long code) {
  return code == 301 || code == 302 || code == 303 || code == 307 || code == 308;
}

bool is_tls_failure(CURLcode code) {
  switch (code) {
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_SSL_SHUTDOWN_FAILED:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_CLIENTCERT:
    case CURLE_USE_SSL_FAILED:
      return true;
    default:
      return false;
  }
}

// The state of one hop, shared with libcurl's callbacks.
struct Exchange {
  Receiver& receiver;
  CURL* easy;
  bool follow;
  Head head{};
  bool head_done = false;    // the final answer's head went to the receiver
  bool redirecting = false;  // the answer is a redirect to follow; its body is dropped
  bool stopped = false;      // the receiver wanted no body
  std::optional<NetError> failure{};
  // The time of the last sign of life in either direction; the loop in exchange() measures the
  // read time-out from it.
  std::chrono::steady_clock::time_point last_data{};
  curl_off_t last_down = 0;
  curl_off_t last_up = 0;
  std::array<char, CURL_ERROR_SIZE> error{};

  void fail(NetError e) {
    // The first error is kept, because later ones are mostly consequences of it.
    if (!failure) failure = std::move(e);
  }

  void on_header_line(std::string_view line) {
    last_data = std::chrono::steady_clock::now();
    if (line.starts_with("HTTP/")) {
      // A new status line starts a new answer, so headers of an interim answer cannot mix with
      // those of the final one.
      head = Head{};
      return;
    }
    line = trim(line);
    // The empty line that closes a head arrives here as "\r\n" and is empty after trimming.
    if (line.empty()) {
      on_head_end();
      return;
    }
    const auto colon = line.find(':');
    // A line without a colon is no header and is ignored.
    if (colon == std::string_view::npos) return;
    std::string name(trim(line.substr(0, colon)));
    // Header names do not depend on case, so "Content-Length" and "content-length" must compare
    // equal. Only ASCII letters are changed, whatever the locale.
    std::ranges::transform(name, name.begin(), [](char c) {
      return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    });
    const auto value = trim(line.substr(colon + 1));
    auto keep = [&](std::optional<std::string>& slot) {
      // The first value stays; a repeated header does not replace it.
      if (!slot) slot.emplace(value);
    };
    if (name == "content-length")
      keep(head.content_length);
    else if (name == "transfer-encoding")
      keep(head.transfer_encoding);
    else if (name == "content-range")
      keep(head.content_range);
    else if (name == "date")
      keep(head.date);
    else if (name == "location")
      keep(head.location);
  }

  void on_head_end() {
    long code = 0;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &code);
    if (code < 200) return;  // an interim answer; the final one follows
    // The clamp keeps a code from wrapping when it is narrowed to 16 bits.
    head.status = static_cast<std::uint16_t>(std::clamp(code, 0L, 65535L));
    // A redirect status without a Location cannot be followed and goes to the receiver like any
    // other answer.
    if (follow && is_redirect_status(code) && head.location) {
      redirecting = true;
      return;
    }
    head_done = true;
    auto next = receiver.head(head);
    if (!next) {
      fail(std::move(next.error()));
    } else if (*next == Receiver::Next::Stop) {
      // on_header then returns 0, which makes libcurl give up the transfer with an error code;
      // exchange() looks at `stopped` before that code, so the call still succeeds.
      stopped = true;
    }
  }

  // False ends the transfer.
  bool on_body(std::span<const std::uint8_t> bytes) {
    last_data = std::chrono::steady_clock::now();
    // The body of a redirect is read and dropped instead of ending the transfer, so the connection
    // can serve the next hop.
    if (redirecting) return true;
    // Without a head the receiver has had no chance to check the status or to prepare its target,
    // so the bytes must not reach it.
    if (!head_done) {
      fail(NetError::no_answer(std::string(text::kNoHead)));
      return false;
    }
    if (auto stop = receiver.interrupted()) {
      fail(std::move(*stop));
      return false;
    }
    if (auto written = receiver.body(bytes); !written) {
      fail(std::move(written.error()));
      return false;
    }
    return true;
  }

  bool on_progress(curl_off_t down, curl_off_t up) {
    // libcurl calls this repeatedly even when nothing moves, so the clock is only reset when a
    // count has changed. The upload count keeps a long request body from looking like silence.
    if (down != last_down || up != last_up) {
      last_down = down;
      last_up = up;
      last_data = std::chrono::steady_clock::now();
    }
    if (head_done && !redirecting) {
      // Lets a cancellation take effect while no bytes arrive, when on_body is not called.
      if (auto stop = receiver.interrupted()) {
        fail(std::move(*stop));
        return false;
      }
    }
    return true;
  }
};

extern "C" size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto& ex = *static_cast<Exchange*>(user);
  const size_t length = size * count;
  ex.on_header_line(std::string_view(data, length));
  // Any value other than `length` makes libcurl abort the transfer.
  if (ex.failure || ex.stopped) return 0;
  return length;
}

extern "C" size_t on_write(char* data, size_t size, size_t count, void* user) {
  auto& ex = *static_cast<Exchange*>(user);
  const size_t length = size * count;
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(data);
  return ex.on_body(std::span(bytes, length)) ? length : 0;
}

extern "C" int on_progress(void* user, curl_off_t, curl_off_t down, curl_off_t, curl_off_t up) {
  // A value other than 0 aborts the transfer.
  return static_cast<Exchange*>(user)->on_progress(down, up) ? 0 : 1;
}

std::string origin_of(std::string_view url) {
  const auto scheme_end = url.find("://");
  const std::string_view scheme =
      scheme_end == std::string_view::npos ? "" : url.substr(0, scheme_end);
  return fmt::format("{}://{}", scheme, net::authority_of(url));
}

NetError from_client(CURLcode code, const Exchange& ex) {
  // The error buffer starts out zeroed, so an empty one means libcurl wrote no details and the
  // general text for the code is used.
  std::string detail =
      ex.error[0] != '\0' ? std::string(ex.error.data()) : curl_easy_strerror(code);
  if (is_tls_failure(code)) return NetError::tls(std::move(detail));
  return NetError::no_answer(std::move(detail));
}

// Sets every option anew, since exchange() has just reset the handle. The handle ends up pointing
// at `ex`, the header list, the request body and the agent's roots; all of them must outlive the
// transfer. Plain string options are copied by libcurl, so the temporary for the user agent may
// go.
void configure(CURL* easy, const Agent::State& agent, const Request& request,
               const std::string& url, const HeaderList& headers, Exchange& ex,
               std::chrono::steady_clock::time_point deadline) {
  const auto& options = agent.options;
  curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  // Redirects come back to perform(), which checks the address and picks the agent for each hop.
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  curl_easy_setopt(easy, CURLOPT_USERAGENT, std::string(net::kUserAgent).c_str());
  // Keeps libcurl from using signals for time-outs, which would not work in a program with several
  // threads.
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_SHARE, agent.share.get());
  curl_easy_setopt(easy, CURLOPT_BUFFERSIZE, kReadSize);
  // Hides the proxy's answer to CONNECT from the header callback; its 200 would otherwise be taken
  // for the head of the real answer.
  curl_easy_setopt(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);

  const auto now = std::chrono::steady_clock::now();
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now);
  curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS,
                   static_cast<long>(std::max<std::int64_t>(left.count(), 1)));
  curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS,
                   static_cast<long>(std::max<std::int64_t>(options.connect_timeout.count(), 1)));

  // Trust: the built-in roots (and a test's extra ones) only; no file or folder of the system.
  curl_blob blob{const_cast<char*>(agent.roots.data()), agent.roots.size(), CURL_BLOB_NOCOPY};
  curl_easy_setopt(easy, CURLOPT_CAINFO_BLOB, &blob);
  curl_easy_setopt(easy, CURLOPT_CAINFO, nullptr);
  curl_easy_setopt(easy, CURLOPT_CAPATH, nullptr);
  curl_easy_setopt(easy, CURLOPT_PROXY_CAINFO_BLOB, &blob);
  curl_easy_setopt(easy, CURLOPT_PROXY_CAINFO, nullptr);
  curl_easy_setopt(easy, CURLOPT_PROXY_CAPATH, nullptr);
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);

  if (agent.proxy == Proxy::None) {
    // An empty proxy keeps libcurl from looking at the proxy variables of the environment.
    curl_easy_setopt(easy, CURLOPT_PROXY, "");
    curl_easy_setopt(easy, CURLOPT_NOPROXY, "*");
  }

  if (request.method == net::Method::Post || request.body) {
    const std::string_view body = request.body.value_or(std::string_view{});
    if (request.method == net::Method::Post) {
      curl_easy_setopt(easy, CURLOPT_POST, 1L);
    } else {
      // Setting POSTFIELDS below turns the request into a POST, so the method name is put back to
      // GET for a GET that carries a body.
      curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, "GET");
    }
    // The caller's buffer itself: libcurl reads it while sending and keeps no copy.
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, body.empty() ? "" : body.data());
    // The size is given explicitly because a string_view need not end with a zero byte.
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  } else {
    curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
  }
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers.get());

  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, ex.error.data());
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &on_header);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, &ex);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &on_write);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &ex);
  curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, &on_progress);
  curl_easy_setopt(easy, CURLOPT_XFERINFODATA, &ex);
  curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);
}

// One hop: sends the request to `url` and reads its answer. Sets `redirect_to` when the answer
// is a redirect to follow.
std::expected<void, NetError> exchange(const Agent::State& agent, Slot& slot,
                                       const Request& request, const std::string& url,
                                       std::chrono::steady_clock::time_point deadline,
                                       Receiver& receiver,
                                       std::optional<std::string>& redirect_to) {
  CURL* easy = slot.easy.get();
  CURLM* multi = slot.multi.get();
  // Clears the options of the last exchange, with their pointers to its local objects, but leaves
  // the kept connection in place.
  curl_easy_reset(easy);

  HeaderList headers;
  if (request.range_from != 0) headers.add(fmt::format("Range: bytes={}-", request.range_from));
  if (request.bearer) headers.add(fmt::format("authorization: Bearer {}", *request.bearer));
  if (request.body) {
    headers.add("content-type: application/json");
  } else if (request.method == net::Method::Post) {
    // A name with nothing after the colon tells libcurl to leave the header out; by default it
    // would name a form type for a POST.
    headers.add("Content-Type:");  // an empty POST names no type
  }
  // Removes "Expect: 100-continue", with which libcurl might wait for an interim answer before it
  // sends a larger body.
  headers.add("Expect:");

  Exchange ex{.receiver = receiver, .easy = easy, .follow = request.follow};
  configure(easy, agent, request, url, headers, ex, deadline);
  const auto read_timeout = agent.options.read_timeout;

  // The clock starts here, so the read time-out also covers connecting and waiting for the first
  // byte.
  ex.last_data = std::chrono::steady_clock::now();
  if (curl_multi_add_handle(multi, easy) != CURLM_OK) {
    return std::unexpected(NetError::no_answer(curl_easy_strerror(CURLE_OUT_OF_MEMORY)));
  }
  bool stalled = false;
  while (true) {
    int running = 0;
    const CURLMcode mc = curl_multi_perform(multi, &running);
    if (mc != CURLM_OK) {
      ex.fail(NetError::no_answer(curl_multi_strerror(mc)));
      stalled = true;
      break;
    }
    if (running == 0) break;
    const auto now = std::chrono::steady_clock::now();
    const auto quiet_until = ex.last_data + read_timeout;
    // Checked after curl_multi_perform, so bytes that came in during this turn have already moved
    // `last_data`.
    if (now >= quiet_until) {
      ex.fail(NetError::no_answer(no_byte_text(read_timeout)));
      stalled = true;
      break;
    }
    const auto wait = std::chrono::ceil<std::chrono::milliseconds>(quiet_until - now);
    // The wait ends early when a socket is ready. The cap of 1000 ms brings the loop back to
    // curl_multi_perform at least about once a second, and with it to the progress callback that
    // notices a cancellation.
    curl_multi_poll(multi, nullptr, 0, static_cast<int>(std::min<std::int64_t>(wait.count(), 1000)),
                    nullptr);
  }
  CURLcode code = CURLE_OK;
  // When the loop was left early there is no finished transfer to ask about, and `failure` is
  // already set.
  if (!stalled) {
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
      if (msg->msg == CURLMSG_DONE && msg->easy_handle == easy) code = msg->data.result;
    }
  }
  // Must happen before this function returns: the handle still points at `ex` and `headers`, and a
  // slot may only be reused with its easy handle detached. Removing an unfinished transfer also
  // ends it.
  curl_multi_remove_handle(multi, easy);
  slot.origin = origin_of(url);

  // The stored reason comes first, because a callback that aborts leaves libcurl with only a
  // general write or abort error.
  if (ex.failure) return std::unexpected(std::move(*ex.failure));
  if (ex.stopped) return {};
  if (code != CURLE_OK) return std::unexpected(from_client(code, ex));
  if (ex.redirecting) {
    // libcurl gives the Location as an absolute address, resolved against the current one. The
    // text belongs to the handle, so it is copied before the slot goes to another call.
    char* next = nullptr;
    curl_easy_getinfo(easy, CURLINFO_REDIRECT_URL, &next);
    if (next == nullptr)
      return std::unexpected(NetError::no_answer(std::string(text::kRedirectRefused)));
    redirect_to.emplace(next);
    return {};
  }
  if (!ex.head_done) return std::unexpected(NetError::no_answer(std::string(text::kNoHead)));
  // The check before the read that finds the end of the body.
  if (auto stop = receiver.interrupted()) return std::unexpected(std::move(*stop));
  return receiver.end();
}

std::expected<void, NetError> perform(const Agents& agents, const Request& request,
                                      Receiver& receiver) {
  // One deadline for all hops together; a chain of redirects gets no extra time.
  const auto deadline = std::chrono::steady_clock::now() + request.timeout;
  std::string url(request.url);
  for (int hop = 0;; ++hop) {
    // Chosen anew for each hop, so a redirect from a loopback address to a remote one switches to
    // the agent that uses the proxy settings.
    auto& agent = agents.for_url(url).state();
    auto slot = agent.take(origin_of(url));
    if (!slot) return std::unexpected(NetError::no_answer(curl_easy_strerror(CURLE_OUT_OF_MEMORY)));
    std::optional<std::string> redirect_to;
    auto done = exchange(agent, *slot, request, url, deadline, receiver, redirect_to);
    // The slot goes back after a failure as well, since the next exchange resets its handle.
    agent.give_back(std::move(slot));
    if (!done || !redirect_to) return done;
    // `hop` counts the redirects already followed. With a limit of 5 the sixth redirect is
    // refused, after six requests have been sent.
    if (hop >= net::kMaxRedirects) {
      return std::unexpected(NetError::no_answer(
          fmt::format(fmt::runtime(text::kTooManyRedirects), net::kMaxRedirects)));
    }
    if (!net::may_redirect(url, *redirect_to)) {
      return std::unexpected(NetError::no_answer(std::string(text::kRedirectRefused)));
    }
    url = std::move(*redirect_to);
  }
}

bool is_error_status(std::uint16_t status) { return status >= 400 && status <= 599; }

// Reads a whole body into memory up to a limit.
class MemoryReceiver : public Receiver {
 public:
  // With `whole_buffer` the body's buffer is reserved at the limit up front, so it never
  // moves while the answer arrives and leaves no copy behind for its owner to miss when it
  // wipes the answer.
  MemoryReceiver(std::uint64_t limit, bool statuses_are_errors, bool whole_buffer = false)
      : limit_(limit), statuses_are_errors_(statuses_are_errors) {
    if (whole_buffer) body_.reserve(limit);
  }

  std::expected<Next, NetError> head(const Head& head) override {
    head_ = head;
    // With `statuses_are_errors` a 4xx or 5xx ends the call before its body is read; otherwise the
    // caller gets the status together with the body.
    if (statuses_are_errors_ && is_error_status(head.status)) {
      return std::unexpected(NetError::status_of(head.status));
    }
    // An announced length over the limit is refused before a byte of the body is read; body()
    // still counts, as the header may be absent.
    if (auto length = announced_length(head.content_length); length && *length > limit_) {
      return std::unexpected(NetError::too_large());
    }
    return Next::Body;
  }
  std::expected<void, NetError> body(std::span<const std::uint8_t> bytes) override {
    // Subtracting instead of adding avoids overflow: the body never exceeds the limit, so the
    // difference cannot go below zero.
    if (bytes.size() > limit_ - body_.size()) return std::unexpected(NetError::too_large());
    body_.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    return {};
  }
  std::expected<void, NetError> end() override { return {}; }

  [[nodiscard]] const Head& answer() const { return head_; }
  [[nodiscard]] std::string take() { return std::move(body_); }

 private:
  std::uint64_t limit_;
  bool statuses_are_errors_;
  Head head_;
  std::string body_;
};

bool cancelled(const TransferHooks& hooks) { return hooks.cancelled && hooks.cancelled(); }

void report(const TransferHooks& hooks, std::uint64_t total) {
  if (hooks.progress) hooks.progress(total);
}

// Writes the body to a file and can continue an earlier part. The file's length is set in head(),
// once the answer shows where its bytes begin, and `total_` then counts from that point, including
// what was already there.
class FileReceiver : public Receiver {
 public:
  FileReceiver(DownloadFile& file, std::uint64_t from, std::uint64_t size,
               const TransferHooks& hooks)
      : file_(file), from_(from), size_(size), hooks_(hooks) {}

  std::expected<Next, NetError> head(const Head& head) override {
    if (is_error_status(head.status)) return std::unexpected(NetError::status_of(head.status));
    // A server may ignore the Range header and answer 200 with the whole file. `start` then stays
    // 0 and the old content is cut away, so the new bytes are not added behind it.
    std::uint64_t start = 0;
    if (head.status == 206) {
      // A 206 that begins elsewhere would put bytes in the wrong place, so it is refused before
      // the file is touched.
      if (!continues_at_from(head.content_range)) {
        return std::unexpected(NetError::no_answer(std::string(text::kOtherPlace)));
      }
      start = from_;
    }
    if (auto cut = file_.cut(start); !cut)
      return std::unexpected(NetError::from_io(std::move(cut.error())));
    total_ = start;
    // Reported before any body arrives, so a continued download starts at `from_` and a restarted
    // one falls back to 0.
    report(hooks_, total_);
    named_length_ = head.content_length.has_value() || head.transfer_encoding.has_value();
    return Next::Body;
  }
  std::expected<void, NetError> body(std::span<const std::uint8_t> bytes) override {
    total_ += bytes.size();
    // Checked before the write, so the file never receives a byte beyond `size_`.
    if (total_ > size_) return std::unexpected(NetError::too_large());
    if (auto written = file_.write(bytes); !written) {
      return std::unexpected(NetError::from_io(std::move(written.error())));
    }
    report(hooks_, total_);
    return {};
  }
  std::expected<void, NetError> end() override {
    // When the answer named its length or was chunked, libcurl itself reports a body that ends too
    // soon, and a body shorter than `size_` is accepted here. Without either, the closed
    // connection is the only end mark, so a short body counts as broken off.
    if (total_ >= size_ || named_length_) return {};
    return std::unexpected(
        NetError::no_answer(fmt::format(fmt::runtime(text::kEndedAt), total_, size_)));
  }
  std::optional<NetError> interrupted() override {
    if (cancelled(hooks_)) return NetError::cancelled();
    return std::nullopt;
  }

 private:
  // "bytes {from}-..." with the start read as a decimal number.
  [[nodiscard]] bool continues_at_from(const std::optional<std::string>& range) const {
    if (!range || !is_printable_or_tab(*range)) return false;
    std::string_view rest = trim(*range);
    if (!rest.starts_with("bytes ")) return false;
    rest.remove_prefix(6);
    const auto dash = rest.find('-');
    const auto start = parse_u64(trim(rest.substr(0, dash)));
    return start == from_;
  }

  DownloadFile& file_;
  std::uint64_t from_;
  std::uint64_t size_;
  const TransferHooks& hooks_;
  std::uint64_t total_ = 0;
  bool named_length_ = false;
};

// Reads a body into memory like MemoryReceiver, but reports its growth and can be cancelled. It
// keeps references to the caller's callbacks, which must outlive it.
class StreamReceiver : public Receiver {
 public:
  StreamReceiver(std::uint64_t limit, const std::function<void(std::optional<std::uint64_t>)>& size,
                 const TransferHooks& hooks)
      : limit_(limit), size_(size), hooks_(hooks) {}

  std::expected<Next, NetError> head(const Head& head) override {
    if (is_error_status(head.status)) return std::unexpected(NetError::status_of(head.status));
    const auto length = announced_length(head.content_length);
    if (length && *length > limit_) return std::unexpected(NetError::too_large());
    // Called only once the status and length have passed, and with none when the length is not
    // known, so the caller can tell "unknown" from 0.
    if (size_) size_(length);
    return Next::Body;
  }
  std::expected<void, NetError> body(std::span<const std::uint8_t> bytes) override {
    if (bytes.size() > limit_ - body_.size()) return std::unexpected(NetError::too_large());
    body_.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    report(hooks_, body_.size());
    return {};
  }
  std::expected<void, NetError> end() override { return {}; }
  std::optional<NetError> interrupted() override {
    if (cancelled(hooks_)) return NetError::cancelled();
    return std::nullopt;
  }
  [[nodiscard]] std::string take() { return std::move(body_); }

 private:
  std::uint64_t limit_;
  const std::function<void(std::optional<std::uint64_t>)>& size_;
  const TransferHooks& hooks_;
  std::string body_;
};

// Needs the head alone. Any status counts as an answer, 4xx and 5xx included, and stopping there
// saves reading the body.
class ProbeReceiver : public Receiver {
 public:
  std::expected<Next, NetError> head(const Head& head) override {
    reply.status = head.status;
    reply.date = net::date_header(head.date);
    return Next::Stop;
  }
  std::expected<void, NetError> body(std::span<const std::uint8_t>) override { return {}; }
  std::expected<void, NetError> end() override { return {}; }

  ProbeReply reply;
};

}  // namespace

NetError NetError::status_of(std::uint16_t code) { return {.kind = Kind::Status, .status = code}; }
NetError NetError::too_large() { return {.kind = Kind::TooLarge}; }
NetError NetError::tls(std::string text) { return {.kind = Kind::Tls, .detail = std::move(text)}; }
NetError NetError::no_answer(std::string text) {
  return {.kind = Kind::NoAnswer, .detail = std::move(text)};
}
NetError NetError::from_io(IoError error) {
  std::string message = error.text;
  // The text is copied out first, so `io` still receives the error whole.
  return {.kind = Kind::File, .detail = std::move(message), .io = std::move(error)};
}
NetError NetError::cancelled() { return {.kind = Kind::Cancelled}; }

std::string NetError::text() const {
  switch (kind) {
    case Kind::Status:
      return fmt::format(fmt::runtime(text::kStatus), status);
    case Kind::TooLarge:
      return std::string(text::kTooLarge);
    case Kind::Tls:
      return fmt::format(fmt::runtime(text::kTls), detail);
    case Kind::NoAnswer:
      return fmt::format(fmt::runtime(text::kNoAnswer), detail);
    case Kind::File:
      return fmt::format(fmt::runtime(text::kFile), detail);
    case Kind::Cancelled:
      return std::string(text::kCancelled);
  }
  return {};
}

Agent::Agent(Proxy proxy, AgentOptions options)
    : state_(std::make_unique<State>(proxy, std::move(options))) {}
Agent::~Agent() = default;
Agent::Agent(Agent&&) noexcept = default;
Agent& Agent::operator=(Agent&&) noexcept = default;
Proxy Agent::proxy() const { return state_->proxy; }
const AgentOptions& Agent::options() const { return state_->options; }

Agents::Agents() : Agents(AgentOptions{}) {}
Agents::Agents(AgentOptions options)
    : remote_(Proxy::FromEnvironment, options), loopback_(Proxy::None, std::move(options)) {}

const Agent& Agents::for_url(std::string_view url) const {
  // The loopback agent uses no proxy, so requests to this machine are not sent through one set in
  // the environment.
  return net::is_loopback_host(net::host_of(url)) ? loopback_ : remote_;
}

std::expected<void, IoError> DescriptorFile::cut(std::uint64_t length) {
  const auto offset = static_cast<off_t>(length);
  if (::ftruncate(fd_, offset) != 0) return std::unexpected(IoError::from_errno(errno));
  // ftruncate does not move the file position. Without the seek, a write after shortening the file
  // would leave a gap of zero bytes before it.
  if (::lseek(fd_, offset, SEEK_SET) < 0) return std::unexpected(IoError::from_errno(errno));
  return {};
}

std::expected<void, IoError> DescriptorFile::write(std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(IoError::from_errno(errno));
    }
    // write may accept fewer bytes than given, so the loop goes on with the rest. After an error
    // the part already written stays in the file.
    bytes = bytes.subspan(static_cast<std::size_t>(n));
  }
  return {};
}

namespace net {

std::expected<std::string, NetError> get_bytes_timed(const Agents& agents, std::string_view url,
                                                     std::uint64_t limit,
                                                     std::chrono::milliseconds timeout) {
  MemoryReceiver receiver(limit, /*statuses_are_errors=*/true);
  Request request{.url = url, .timeout = timeout};
  if (auto done = perform(agents, request, receiver); !done) return std::unexpected(done.error());
  return receiver.take();
}

std::expected<std::string, NetError> get_bytes(const Agents& agents, std::string_view url,
                                               std::uint64_t limit) {
  // The time-out comes from the agent of the first address and covers later hops on other hosts
  // too.
  return get_bytes_timed(agents, url, limit, agents.for_url(url).options().get_timeout);
}

std::expected<JsonReply, NetError> request_json(const Agents& agents, Method method,
                                                std::string_view url,
                                                std::optional<std::string_view> bearer,
                                                std::optional<std::string_view> body) {
  // Account answers may carry tokens and links that the caller wipes once read.
  MemoryReceiver receiver(kJsonLimit, /*statuses_are_errors=*/false, /*whole_buffer=*/true);
  // Redirects are not followed, so the bearer goes to no other address and a 3xx comes back to the
  // caller as its status.
  Request request{.method = method,
                  .url = url,
                  .bearer = bearer,
                  .body = body,
                  .follow = false,
                  .timeout = agents.for_url(url).options().account_timeout};
  if (auto done = perform(agents, request, receiver); !done) return std::unexpected(done.error());
  // The buffer reserved by the receiver is moved into the reply, not copied, so the caller's wipe
  // reaches the one that was filled.
  return JsonReply{.status = receiver.answer().status,
                   .body = receiver.take(),
                   .date = date_header(receiver.answer().date)};
}

std::expected<ProbeReply, NetError> probe(const Agents& agents, std::string_view url) {
  ProbeReceiver receiver;
  Request request{.url = url, .timeout = agents.for_url(url).options().account_timeout};
  if (auto done = perform(agents, request, receiver); !done) return std::unexpected(done.error());
  return std::move(receiver.reply);
}

std::expected<void, NetError> download_to_file(const Agents& agents, std::string_view url,
                                               DownloadFile& file, std::uint64_t from,
                                               std::uint64_t size, const TransferHooks& hooks) {
  // `from` sets both the Range header and the position the receiver expects; the two must agree.
  FileReceiver receiver(file, from, size, hooks);
  Request request{
      .url = url, .range_from = from, .timeout = agents.for_url(url).options().call_timeout};
  return perform(agents, request, receiver);
}

std::expected<std::string, NetError> download_to_memory(
    const Agents& agents, std::string_view url, std::uint64_t limit,
    const std::function<void(std::optional<std::uint64_t>)>& size, const TransferHooks& hooks) {
  StreamReceiver receiver(limit, size, hooks);
  Request request{.url = url, .timeout = agents.for_url(url).options().call_timeout};
  if (auto done = perform(agents, request, receiver); !done) return std::unexpected(done.error());
  return receiver.take();
}

bool is_safe_url(std::string_view url) {
  const bool printable = std::ranges::all_of(url, [](char c) {
    const auto b = static_cast<unsigned char>(c);
    // Spaces, control characters and non-ASCII bytes are refused, and so is the backslash, which
    // some URL readers treat as a slash and would thus see another host.
    return b >= 0x21 && b <= 0x7e && c != '\\';
  });
  if (!printable) return false;
  const auto authority = authority_of(url);
  if (authority.empty() || authority.find('@') != std::string_view::npos) return false;
  if (url.starts_with("https://")) return true;
  // Unencrypted http is accepted only when the traffic stays on this machine.
  if (url.starts_with("http://")) return is_loopback_host(host_of(url));
  return false;
}

std::string_view authority_of(std::string_view url) {
  if (const auto scheme_end = url.find("://"); scheme_end != std::string_view::npos) {
    url.remove_prefix(scheme_end + 3);
  }
  return url.substr(0, url.find_first_of("/?#"));
}

std::string_view host_of(std::string_view url) {
  std::string_view host = authority_of(url);
  // The last "@" ends the user part, so an earlier one cannot pass for the start of the host.
  if (const auto at = host.rfind('@'); at != std::string_view::npos) host.remove_prefix(at + 1);
  if (host.starts_with('[')) {
    // An IPv6 host contains colons, so it is cut at its bracket and not at the first colon:
    // "[::1]:8080" gives "[::1]". The brackets stay, as is_loopback_host expects them.
    const auto close = host.find(']');
    return close == std::string_view::npos ? host : host.substr(0, close + 1);
  }
  return host.substr(0, host.find(':'));
}

bool is_loopback_host(std::string_view host) {
  return host == "[::1]" || host == "127.0.0.1" || host == "localhost";
}

std::optional<std::string> date_header(std::optional<std::string_view> value) {
  if (!value || !is_printable_or_tab(*value)) return std::nullopt;
  return std::string(*value);
}

bool may_redirect(std::string_view from, std::string_view to) {
  const bool printable = std::ranges::all_of(to, [](char c) {
    const auto b = static_cast<unsigned char>(c);
    return b >= 0x21 && b <= 0x7e;
  });
  if (!printable || host_of(to).empty()) return false;
  if (to.starts_with("https://")) return true;
  if (to.starts_with("http://"))
    return is_loopback_host(host_of(from)) && is_loopback_host(host_of(to));
  return false;
}

Agent make_agent(Proxy proxy) { return Agent(proxy, AgentOptions{}); }

}  // namespace net
}  // namespace core
