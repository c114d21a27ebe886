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
// redirect rule and goes through the agent its own host calls for. A redirect ends its hop at
// the end of its head: the body of a redirect is never read, however long it is.
//
// Trust: each agent reads its roots once into an OpenSSL certificate store, which every new TLS
// connection of the agent shares. Giving libcurl the roots as a blob instead costs a copy of the
// whole bundle (about 220 KB) on every request, since libcurl copies a blob into each
// connection's settings. The proxy's copy of the roots is given only when the environment names
// a proxy for the address. Where libcurl speaks TLS through the system's own library
// (ORTEG_TLS_OPENSSL not defined: Schannel on Windows), there is no store to hand over: each
// handle is given the roots as a blob once, when it is first set up, and only they are trusted.
//
// Process-wide state, owned here: the allocator functions given to libcurl and OpenSSL,
// libcurl's global initialisation and the process's exclusion from core dumps
// (`net::init_process`, run before `main` by `g_process_ready`).
#include "core/net/http.h"

#include <curl/curl.h>
#include <fmt/format.h>
#ifdef ORTEG_TLS_OPENSSL
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#endif
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <array>
#include <initializer_list>
#include <mutex>
#include <utility>
#include <vector>

#include "core/net/web_roots.h"
#include "platform/secret.h"

namespace core {

using namespace std::chrono_literals;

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
constexpr std::string_view kTooSlow = "too slow: {}";
constexpr std::string_view kTooSlowSeconds = "under {} bytes a second for {} s";
constexpr std::string_view kTooSlowMillis = "under {} bytes a second for {} ms";
constexpr std::string_view kRedirectRefused =
    "the server redirected to an address that is not allowed";
constexpr std::string_view kTooManyRedirects = "the server redirected more than {} times";
constexpr std::string_view kNoHead = "the answer had no head";
constexpr std::string_view kUnsafeAddress = "the address is neither secure nor of this computer";
}  // namespace text

constexpr std::uint64_t kJsonLimit = 65536;
constexpr long kReadSize = 65536;
constexpr std::size_t kIdleSlots = 8;
// How much of the stack below an account request is wiped after it: far more than libcurl's and
// OpenSSL's deepest calls take.
constexpr std::size_t kStackWiped = 64 * 1024;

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
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

// The length an answer announces: a "content-length" of printable text that reads as a number.
std::optional<std::uint64_t> announced_length(const std::optional<std::string>& header) {
  if (!header || !is_printable_or_tab(*header)) return std::nullopt;
  return parse_u64(trim(*header));
}

std::string no_byte_text(std::chrono::milliseconds wait) {
  if (wait.count() % 1000 == 0) return fmt::format(text::kNoByteSeconds, wait.count() / 1000);
  return fmt::format(text::kNoByteMillis, wait.count());
}

std::string too_slow_text(std::uint64_t speed, std::chrono::milliseconds window) {
  if (window.count() % 1000 == 0)
    return fmt::format(text::kTooSlowSeconds, speed, window.count() / 1000);
  return fmt::format(text::kTooSlowMillis, speed, window.count());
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
      platform::wipe(node->data, strlen(node->data));
    }
    curl_slist_free_all(list_);
  }
  // Adds the line made of `parts`. It is put together in a wiping buffer, since a part may be a
  // token, and libcurl keeps its own copy.
  void add(std::initializer_list<std::string_view> parts) {
    std::size_t size = 1;
    for (const std::string_view part : parts) size += part.size();
    platform::Secret line;
    line.reserve(size);
    for (const std::string_view part : parts) line.append(part);
    line.push_back('\0');
    if (curl_slist* grown = curl_slist_append(list_, line.view().data()); grown != nullptr) {
      list_ = grown;
    }
  }
  [[nodiscard]] curl_slist* get() const { return list_; }

 private:
  curl_slist* list_ = nullptr;
};

// --- allocator functions that zero a block before freeing it ---------------------------------
// The whole usable size is zeroed, not only what was asked for: a block may have grown in place.

void wiping_free(void* block) {
  if (block == nullptr) return;
  platform::wipe(block, platform::malloc_size(block));
  std::free(block);
}

// Never the C library's realloc, which frees the old block unzeroed when it moves it.
void* wiping_realloc(void* block, std::size_t size) {
  if (block == nullptr) return std::malloc(size);
  if (size == 0) {
    wiping_free(block);
    return nullptr;
  }
  const std::size_t held = platform::malloc_size(block);
  if (size <= held) return block;
  void* moved = std::malloc(size);
  if (moved == nullptr) return nullptr;
  std::memcpy(moved, block, held);
  wiping_free(block);
  return moved;
}

extern "C" {
void* curl_wiping_malloc(size_t size) { return std::malloc(size); }
void curl_wiping_free(void* block) { wiping_free(block); }
void* curl_wiping_realloc(void* block, size_t size) { return wiping_realloc(block, size); }
char* curl_wiping_strdup(const char* text) {
  const std::size_t size = std::strlen(text) + 1;
  auto* copy = static_cast<char*>(std::malloc(size));
  if (copy != nullptr) std::memcpy(copy, text, size);
  return copy;
}
void* curl_wiping_calloc(size_t count, size_t size) { return std::calloc(count, size); }

#ifdef ORTEG_TLS_OPENSSL
void* ssl_wiping_malloc(size_t size, const char*, int) { return std::malloc(size); }
void* ssl_wiping_realloc(void* block, size_t size, const char*, int) {
  return wiping_realloc(block, size);
}
void ssl_wiping_free(void* block, const char*, int) { wiping_free(block); }
#endif
}

}  // namespace

namespace net {

bool init_process() {
  static const bool ready = [] {
#ifdef ORTEG_TLS_OPENSSL
    // OpenSSL first: libcurl's initialisation already allocates through it.
    const bool ssl =
        CRYPTO_set_mem_functions(&ssl_wiping_malloc, &ssl_wiping_realloc, &ssl_wiping_free) == 1;
#else
    const bool ssl = true;  // the system's TLS library keeps its memory to itself
#endif
    const bool curl = curl_global_init_mem(CURL_GLOBAL_DEFAULT, &curl_wiping_malloc,
                                           &curl_wiping_free, &curl_wiping_realloc,
                                           &curl_wiping_strdup, &curl_wiping_calloc) == CURLE_OK;
    // Secrets pass through every program of the core: none may end up in a core dump.
    const bool no_dumps = platform::keep_out_of_core_dumps();
    return ssl && curl && no_dumps;
  }();
  return ready;
}

}  // namespace net

namespace {

// Runs the set-up before `main`, ahead of any OpenSSL allocation a program could make.
[[maybe_unused]] const bool g_process_ready = net::init_process();

#ifdef ORTEG_TLS_OPENSSL
struct StoreDeleter {
  void operator()(X509_STORE* store) const { X509_STORE_free(store); }
};

// A certificate store holding every certificate of the PEM text `pem`; null when none reads.
std::unique_ptr<X509_STORE, StoreDeleter> store_of(std::string_view pem) {
  std::unique_ptr<X509_STORE, StoreDeleter> store(X509_STORE_new());
  if (!store) return nullptr;
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  if (bio == nullptr) return nullptr;
  STACK_OF(X509_INFO)* infos = PEM_X509_INFO_read_bio(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  if (infos == nullptr) return nullptr;
  int added = 0;
  for (int i = 0; i < sk_X509_INFO_num(infos); ++i) {
    const X509_INFO* info = sk_X509_INFO_value(infos, i);
    if (info->x509 != nullptr && X509_STORE_add_cert(store.get(), info->x509) == 1) ++added;
  }
  sk_X509_INFO_pop_free(infos, X509_INFO_free);
  ERR_clear_error();
  if (added == 0) return nullptr;
  // The chain rules libcurl sets on the stores it builds itself.
  X509_STORE_set_flags(store.get(), X509_V_FLAG_TRUSTED_FIRST | X509_V_FLAG_PARTIAL_CHAIN);
  return store;
}
#endif

// A variable of the process's environment; none when unset.
std::optional<std::string> process_variable(std::string_view name) {
  const char* value = std::getenv(std::string(name).c_str());
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

}  // namespace

// One easy handle and the multi handle that drives it; the multi's cache keeps the last
// connection for the next call that takes this slot.
struct Slot {
  std::unique_ptr<CURLM, MultiDeleter> multi;
  std::unique_ptr<CURL, EasyDeleter> easy;
  std::string origin;
  // The handle was last set up for a plain GET, so the next one needs only its own settings.
  bool plain = false;
};

// Handles that drive several downloads at once on one thread (`DownloadGroup`): one
// multi handle, whose cache keeps a connection per lane, and an easy handle per lane.
struct BatchSlot {
  struct Lane {
    std::unique_ptr<CURL, EasyDeleter> easy;
    bool plain = false;  // as `Slot::plain`
    bool busy = false;   // a download of the group runs on it
  };
  std::unique_ptr<CURLM, MultiDeleter> multi;
  std::vector<Lane> lanes;

  // A new lane, its connection kept by the multi's cache beside the others'; null when libcurl
  // cannot make a handle.
  Lane* add_lane() {
    Lane lane;
    lane.easy.reset(curl_easy_init());
    if (!lane.easy) return nullptr;
    lanes.push_back(std::move(lane));
    curl_multi_setopt(multi.get(), CURLMOPT_MAXCONNECTS, static_cast<long>(lanes.size()));
    return &lanes.back();
  }
};

struct Agent::State {
  Proxy proxy;
  AgentOptions options;
  // The certificate bundle: the built-in roots, then the extra ones. Handed to libcurl only for
  // a proxy's TLS.
  std::string roots;
  // The same certificates, read at the agent's first TLS connection (a program that speaks
  // only http never pays for reading them); every TLS connection of the agent trusts this
  // store.
#ifdef ORTEG_TLS_OPENSSL
  mutable std::once_flag store_once;
  mutable std::unique_ptr<X509_STORE, StoreDeleter> store;
#endif
  std::array<std::mutex, CURL_LOCK_DATA_LAST> share_locks;
  std::unique_ptr<CURLSH, ShareDeleter> share;
  std::mutex pool_mutex;
  // Idle slots, the most recently used last. Destroyed before the share they use.
  std::vector<std::unique_ptr<Slot>> idle;
  // Idle batch slots, the most recently used last; with `idle` they keep at most kIdleSlots
  // connections.
  std::vector<std::unique_ptr<BatchSlot>> idle_batches;

  State(Proxy p, AgentOptions o) : proxy(p), options(std::move(o)) {
    (void)net::init_process();
    roots = std::string(web_roots::pem());
    if (!options.extra_roots.empty()) {
      roots += '\n';
      roots += options.extra_roots;
    }
    share.reset(curl_share_init());
    if (share) {
      curl_share_setopt(share.get(), CURLSHOPT_LOCKFUNC, &State::lock);
      curl_share_setopt(share.get(), CURLSHOPT_UNLOCKFUNC, &State::unlock);
      curl_share_setopt(share.get(), CURLSHOPT_USERDATA, this);
      curl_share_setopt(share.get(), CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
      curl_share_setopt(share.get(), CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    }
  }
  ~State() {
    idle.clear();
    idle_batches.clear();
  }

  State(const State&) = delete;
  State& operator=(const State&) = delete;

  [[nodiscard]] std::chrono::steady_clock::time_point now() const {
    return options.clock ? options.clock() : std::chrono::steady_clock::now();
  }

#ifdef ORTEG_TLS_OPENSSL
  // Null when no certificate of the roots reads.
  [[nodiscard]] X509_STORE* trust_store() const {
    std::call_once(store_once, [this] { store = store_of(roots); });
    return store.get();
  }
#else
  // The system's TLS library reads the roots from each handle's blob itself.
  [[nodiscard]] const std::string& trust_store() const { return roots; }
#endif

  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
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
        auto it = std::find_if(idle.rbegin(), idle.rend(),
                               [&](const auto& slot) { return slot->origin == origin; });
        auto chosen = it != idle.rend() ? std::prev(it.base()) : std::prev(idle.end());
        auto slot = std::move(*chosen);
        idle.erase(chosen);
        return slot;
      }
    }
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
    trim_idle();
  }

  // An idle batch slot, else a new one without lanes; null only when libcurl cannot make
  // handles.
  std::unique_ptr<BatchSlot> take_batch() {
    std::unique_ptr<BatchSlot> slot;
    {
      std::lock_guard guard(pool_mutex);
      if (!idle_batches.empty()) {
        slot = std::move(idle_batches.back());
        idle_batches.pop_back();
      }
    }
    if (!slot) {
      slot = std::make_unique<BatchSlot>();
      slot->multi.reset(curl_multi_init());
      if (!slot->multi) return nullptr;
    }
    return slot;
  }

  void give_back_batch(std::unique_ptr<BatchSlot> slot) {
    std::lock_guard guard(pool_mutex);
    idle_batches.push_back(std::move(slot));
    trim_idle();
  }

  // Drops the least recently used slots until the idle ones keep at most kIdleSlots
  // connections: single slots first, then batches. Called with `pool_mutex` held.
  void trim_idle() {
    const auto kept = [this] {
      std::size_t connections = idle.size();
      for (const auto& batch : idle_batches) connections += batch->lanes.size();
      return connections;
    };
    while (kept() > kIdleSlots) {
      if (!idle.empty()) {
        idle.erase(idle.begin());
      } else {
        idle_batches.erase(idle_batches.begin());
      }
    }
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

struct Request {
  net::Method method = net::Method::Get;
  std::string_view url;
  std::optional<std::string_view> bearer{};
  std::optional<std::string_view> body{};
  std::uint64_t range_from = 0;
  bool follow = true;
  std::chrono::milliseconds timeout{0};
  // Whether the body is held to the agent's speed floor (the downloads into a file).
  bool speed_floor = false;
};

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
  const Agent::State& agent;
  Head head{};
  bool head_done = false;    // the final answer's head went to the receiver
  bool redirecting = false;  // the answer is a redirect to follow; the hop ends at its head
  bool stopped = false;      // the receiver wanted no body
  std::optional<NetError> failure{};
  // When the last byte came (or went); the per-read time-out counts from here. Incoming bytes
  // are noted where they arrive (head lines, body), outgoing ones from the progress counts.
  std::chrono::steady_clock::time_point last_data{};
  curl_off_t last_up = 0;
  std::array<char, CURL_ERROR_SIZE> error{};
  // The speed floor, when the request is held to it: the body's bytes since the window began.
  bool speed_floor = false;
  std::chrono::steady_clock::time_point window_start{};
  std::uint64_t window_bytes = 0;

  void fail(NetError e) {
    if (!failure) failure = std::move(e);
  }

  // When the speed floor next looks at the body; none before the body or without a floor.
  [[nodiscard]] std::optional<std::chrono::steady_clock::time_point> window_end() const {
    if (!speed_floor || !head_done || stopped || agent.options.min_speed == 0) return std::nullopt;
    return window_start + agent.options.speed_window;
  }

  // At the end of a window: whether the body came slower than the floor over it; else the next
  // window begins. The speed is taken over the time that really passed, so a late look (a busy
  // machine) neither passes a slow body nor fails a fast one.
  [[nodiscard]] bool too_slow(std::chrono::steady_clock::time_point now) {
    const auto end = window_end();
    if (!end || now < *end) return false;
    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(now - window_start);
    const auto needed = static_cast<long double>(agent.options.min_speed) *
                        static_cast<long double>(elapsed.count()) / 1000.0L;
    if (static_cast<long double>(window_bytes) < needed) return true;
    window_start = now;
    window_bytes = 0;
    return false;
  }

  void on_header_line(std::string_view line) {
    last_data = agent.now();
    if (line.starts_with("HTTP/")) {
      head = Head{};
      return;
    }
    line = trim(line);
    if (line.empty()) {
      on_head_end();
      return;
    }
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) return;
    std::string name(trim(line.substr(0, colon)));
    std::ranges::transform(name, name.begin(), [](char c) {
      return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    });
    const auto value = trim(line.substr(colon + 1));
    auto keep = [&](std::optional<std::string>& slot) {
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
    head.status = static_cast<std::uint16_t>(std::clamp(code, 0L, 65535L));
    if (follow && is_redirect_status(code) && head.location) {
      redirecting = true;
      return;
    }
    head_done = true;
    window_start = agent.now();
    window_bytes = 0;
    auto next = receiver.head(head);
    if (!next) {
      fail(std::move(next.error()));
    } else if (*next == Receiver::Next::Stop) {
      stopped = true;
    }
  }

  // False ends the transfer.
  bool on_body(std::span<const std::uint8_t> bytes) {
    last_data = agent.now();
    window_bytes += bytes.size();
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

  bool on_progress(curl_off_t up) {
    if (up != last_up) {
      last_up = up;
      last_data = agent.now();
    }
    if (head_done) {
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
  // Ending the transfer at the end of a redirect's head leaves its body unread.
  if (ex.failure || ex.stopped || ex.redirecting) return 0;
  return length;
}

extern "C" size_t on_write(char* data, size_t size, size_t count, void* user) {
  auto& ex = *static_cast<Exchange*>(user);
  const size_t length = size * count;
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(data);
  return ex.on_body(std::span(bytes, length)) ? length : 0;
}

extern "C" int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t up) {
  return static_cast<Exchange*>(user)->on_progress(up) ? 0 : 1;
}

#ifdef ORTEG_TLS_OPENSSL
// Every new TLS connection of an agent trusts the agent's store, read once.
extern "C" CURLcode on_tls_context(CURL*, void* context, void* user) {
  X509_STORE* store = static_cast<const Agent::State*>(user)->trust_store();
  if (store == nullptr) return CURLE_SSL_CACERT_BADFILE;
  SSL_CTX_set1_cert_store(static_cast<SSL_CTX*>(context), store);
  return CURLE_OK;
}
#endif

struct UrlDeleter {
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
};

// The absolute address that `location` names when read against `base`, in libcurl's own
// normal form (the form it will connect to); none when it does not read.
std::optional<std::string> resolve(const std::string& base, const std::string& location) {
  std::unique_ptr<CURLU, UrlDeleter> url(curl_url());
  if (!url || curl_url_set(url.get(), CURLUPART_URL, base.c_str(), 0) != CURLUE_OK ||
      curl_url_set(url.get(), CURLUPART_URL, location.c_str(), 0) != CURLUE_OK) {
    return std::nullopt;
  }
  char* text = nullptr;
  if (curl_url_get(url.get(), CURLUPART_URL, &text, 0) != CURLUE_OK || text == nullptr)
    return std::nullopt;
  std::string absolute(text);
  curl_free(text);
  return absolute;
}

std::string origin_of(std::string_view url) {
  const auto scheme_end = url.find("://");
  const std::string_view scheme =
      scheme_end == std::string_view::npos ? "" : url.substr(0, scheme_end);
  return fmt::format("{}://{}", scheme, net::authority_of(url));
}

// Whether a failure to receive or send was OpenSSL refusing the connection (an alert, a record
// that does not decrypt) rather than the connection ending. libcurl says so only in its text,
// which carries OpenSSL's packed error code:
// "OpenSSL SSL_read: OpenSSL/3.0.19: error:0A0003FC:SSL routines::sslv3 alert bad record mac".
bool is_tls_failure_text(std::string_view detail) {
#ifndef ORTEG_TLS_OPENSSL
  // The system's TLS library names no packed code; its refusals come as CURLE_SSL_* codes.
  (void)detail;
  return false;
#else
  for (std::string_view call : {"SSL_read: ", "SSL_write: "}) {
    const auto at = detail.find(call);
    if (at == std::string_view::npos) continue;
    const auto code = detail.find("error:", at);
    if (code == std::string_view::npos) return false;
    const auto digits = detail.substr(code + 6, 8);
    if (digits.size() != 8) return false;
    unsigned long packed = 0;
    for (char c : digits) {
      const int value = (c >= '0' && c <= '9')   ? c - '0'
                        : (c >= 'A' && c <= 'F') ? c - 'A' + 10
                        : (c >= 'a' && c <= 'f') ? c - 'a' + 10
                                                 : -1;
      if (value < 0) return false;
      packed = packed * 16 + static_cast<unsigned long>(value);
    }
    // A connection closed without TLS's own closing message is a connection that ended.
    return ERR_GET_LIB(packed) == ERR_LIB_SSL &&
           ERR_GET_REASON(packed) != SSL_R_UNEXPECTED_EOF_WHILE_READING;
  }
  return false;
#endif
}

NetError from_client(CURLcode code, const Exchange& ex) {
  std::string detail =
      ex.error[0] != '\0' ? std::string(ex.error.data()) : curl_easy_strerror(code);
  if (is_tls_failure(code)) return NetError::tls(std::move(detail));
  if ((code == CURLE_RECV_ERROR || code == CURLE_SEND_ERROR) && is_tls_failure_text(detail))
    return NetError::tls(std::move(detail));
  return NetError::no_answer(std::move(detail));
}

// What a slot's handle keeps between the plain GETs it serves: everything but the address, the
// time left, the header lines and the hop's own state.
void configure_fixed(CURL* easy, const Agent::State& agent) {
  const auto& options = agent.options;
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  curl_easy_setopt(easy, CURLOPT_USERAGENT, std::string(net::kUserAgent).c_str());
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_SHARE, agent.share.get());
  curl_easy_setopt(easy, CURLOPT_BUFFERSIZE, kReadSize);
  curl_easy_setopt(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS,
                   static_cast<long>(std::max<std::int64_t>(options.connect_timeout.count(), 1)));

  // Trust: the built-in roots (and a test's extra ones) only; no file or folder of the system.
  curl_easy_setopt(easy, CURLOPT_CAINFO, nullptr);
  curl_easy_setopt(easy, CURLOPT_CAPATH, nullptr);
#ifdef ORTEG_TLS_OPENSSL
  curl_easy_setopt(easy, CURLOPT_SSL_CTX_FUNCTION, &on_tls_context);
  curl_easy_setopt(easy, CURLOPT_SSL_CTX_DATA, const_cast<Agent::State*>(&agent));
#else
  curl_blob roots{const_cast<char*>(agent.roots.data()), agent.roots.size(), CURL_BLOB_NOCOPY};
  curl_easy_setopt(easy, CURLOPT_CAINFO_BLOB, &roots);
  // Revocation is still checked where a certificate names where to ask; a certificate that
  // names no such place (a private authority's) is not refused for it.
  curl_easy_setopt(easy, CURLOPT_SSL_OPTIONS, static_cast<long>(CURLSSLOPT_REVOKE_BEST_EFFORT));
#endif
  curl_easy_setopt(easy, CURLOPT_PROXY_CAINFO, nullptr);
  curl_easy_setopt(easy, CURLOPT_PROXY_CAPATH, nullptr);
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);

  if (agent.proxy == Proxy::None) {
    curl_easy_setopt(easy, CURLOPT_PROXY, "");
    curl_easy_setopt(easy, CURLOPT_NOPROXY, "*");
  }

  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &on_header);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &on_write);
  curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, &on_progress);
  curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);
}

// What changes from one hop to the next, on a handle that `configure_fixed` set up.
void configure_hop(CURL* easy, const Agent::State& agent, const Request& request,
                   const std::string& url, const HeaderList& headers, Exchange& ex,
                   std::chrono::steady_clock::time_point deadline) {
  curl_easy_setopt(easy, CURLOPT_URL, url.c_str());

  const auto now = std::chrono::steady_clock::now();
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now);
  curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS,
                   static_cast<long>(std::max<std::int64_t>(left.count(), 1)));

  // Without a proxy the handle was told so once (`configure_fixed`); with the environment's,
  // the proxy depends on the address.
  if (agent.proxy != Proxy::None) {
    if (const auto proxy = net::environment_proxy(url)) {
      // Chosen here rather than by libcurl, which reads only the lower-case "http_proxy" for
      // http. libcurl still exempts the hosts of no_proxy / NO_PROXY from a proxy given this way.
      curl_easy_setopt(easy, CURLOPT_PROXY, proxy->c_str());
      curl_blob blob{const_cast<char*>(agent.roots.data()), agent.roots.size(), CURL_BLOB_NOCOPY};
      curl_easy_setopt(easy, CURLOPT_PROXY_CAINFO_BLOB, &blob);
    } else {
      curl_easy_setopt(easy, CURLOPT_PROXY, "");
    }
  }

  if (request.method == net::Method::Post || request.body) {
    const std::string_view body = request.body.value_or(std::string_view{});
    if (request.method == net::Method::Post) {
      curl_easy_setopt(easy, CURLOPT_POST, 1L);
    } else {
      curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, "GET");
    }
    // The caller's buffer itself. libcurl copies a small body into its own send buffer; that
    // buffer is zeroed when freed (`net::init_process`).
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, body.empty() ? "" : body.data());
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  } else {
    curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
  }
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers.get());

  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, ex.error.data());
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, &ex);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &ex);
  curl_easy_setopt(easy, CURLOPT_XFERINFODATA, &ex);
}

// A request that leaves nothing on the handle that the next plain GET would have to undo.
bool is_plain_get(const Request& request) {
  return request.method == net::Method::Get && !request.body && !request.bearer;
}

std::expected<void, NetError> hop_result(Exchange& ex, CURLcode code, const std::string& url,
                                         Receiver& receiver,
                                         std::optional<std::string>& redirect_to);

// The header lines of a request.
void add_request_headers(HeaderList& headers, const Request& request) {
  if (request.range_from != 0) headers.add({fmt::format("Range: bytes={}-", request.range_from)});
  if (request.bearer) headers.add({"authorization: Bearer ", *request.bearer});
  if (request.body) {
    headers.add({"content-type: application/json"});
  } else if (request.method == net::Method::Post) {
    headers.add({"Content-Type:"});  // an empty POST names no type
  }
  headers.add({"Expect:"});
}

// Sets `easy` up for a hop of `request`, keeping what a plain GET left on it.
void prepare_handle(CURL* easy, bool& plain_before, const Agent::State& agent,
                    const Request& request) {
  const bool plain = is_plain_get(request);
  if (!plain || !plain_before) {
    curl_easy_reset(easy);
    configure_fixed(easy, agent);
  }
  plain_before = plain;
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
  // A handle that served only plain GETs keeps its settings (and the buffers libcurl made for
  // them); anything else starts from libcurl's defaults.
  prepare_handle(easy, slot.plain, agent, request);

  HeaderList headers;
  add_request_headers(headers, request);

  // The roots are read before the connection opens, not inside its handshake, where the time
  // they take would count against the server's patience.
  if (url.starts_with("https://")) (void)agent.trust_store();

  Exchange ex{.receiver = receiver,
              .easy = easy,
              .follow = request.follow,
              .agent = agent,
              .speed_floor = request.speed_floor};
  configure_hop(easy, agent, request, url, headers, ex, deadline);
  const auto read_timeout = agent.options.read_timeout;

  ex.last_data = agent.now();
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
    const auto now = agent.now();
    const auto quiet_until = ex.last_data + read_timeout;
    if (now >= quiet_until) {
      ex.fail(NetError::no_answer(no_byte_text(read_timeout)));
      stalled = true;
      break;
    }
    if (ex.too_slow(now)) {
      ex.fail(
          NetError::too_slow(too_slow_text(agent.options.min_speed, agent.options.speed_window)));
      stalled = true;
      break;
    }
    const auto wake = std::min(quiet_until, ex.window_end().value_or(quiet_until));
    const auto wait = std::chrono::ceil<std::chrono::milliseconds>(wake - now);
    curl_multi_poll(multi, nullptr, 0, static_cast<int>(std::min<std::int64_t>(wait.count(), 1000)),
                    nullptr);
  }
  CURLcode code = CURLE_OK;
  if (!stalled) {
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
      if (msg->msg == CURLMSG_DONE && msg->easy_handle == easy) code = msg->data.result;
    }
  }
  curl_multi_remove_handle(multi, easy);
  slot.origin = origin_of(url);
  return hop_result(ex, code, url, receiver, redirect_to);
}

// What a finished hop comes to: an error, the end of the call, or the address to go on to.
std::expected<void, NetError> hop_result(Exchange& ex, CURLcode code, const std::string& url,
                                         Receiver& receiver,
                                         std::optional<std::string>& redirect_to) {
  if (ex.failure) return std::unexpected(std::move(*ex.failure));
  if (ex.stopped) return {};
  if (ex.redirecting) {
    auto next = resolve(url, *ex.head.location);
    if (!next) return std::unexpected(NetError::no_answer(std::string(text::kRedirectRefused)));
    redirect_to = std::move(next);
    return {};
  }
  if (code != CURLE_OK) return std::unexpected(from_client(code, ex));
  if (!ex.head_done) return std::unexpected(NetError::no_answer(std::string(text::kNoHead)));
  // The check before the read that finds the end of the body.
  if (auto stop = receiver.interrupted()) return std::unexpected(std::move(*stop));
  return receiver.end();
}

// What every caller refuses, the agent for remote hosts refuses too: plain http (only this
// computer is spoken to without TLS) and addresses of an unsafe form. Redirects are held to
// `net::may_redirect`.
std::expected<void, NetError> check_first_address(const Agents& agents, const std::string& url) {
  if (&agents.for_url(url) == &agents.remote() && !net::is_safe_url(url)) {
    return std::unexpected(NetError::no_answer(std::string(text::kUnsafeAddress)));
  }
  return {};
}

// The address that hop `hop` (from 0) redirected to, when it may be followed.
std::expected<void, NetError> check_redirect(int hop, const std::string& from,
                                             const std::string& to) {
  if (hop >= net::kMaxRedirects) {
    return std::unexpected(
        NetError::no_answer(fmt::format(text::kTooManyRedirects, net::kMaxRedirects)));
  }
  if (!net::may_redirect(from, to)) {
    return std::unexpected(NetError::no_answer(std::string(text::kRedirectRefused)));
  }
  return {};
}

// The hops of a call from hop `first` on, which goes to `url`.
std::expected<void, NetError> perform_from(const Agents& agents, const Request& request,
                                           Receiver& receiver, std::string url, int first,
                                           std::chrono::steady_clock::time_point deadline) {
  for (int hop = first;; ++hop) {
    auto& agent = agents.for_url(url).state();
    auto slot = agent.take(origin_of(url));
    if (!slot) return std::unexpected(NetError::no_answer(curl_easy_strerror(CURLE_OUT_OF_MEMORY)));
    std::optional<std::string> redirect_to;
    auto done = exchange(agent, *slot, request, url, deadline, receiver, redirect_to);
    agent.give_back(std::move(slot));
    if (!done || !redirect_to) return done;
    if (auto allowed = check_redirect(hop, url, *redirect_to); !allowed) return allowed;
    url = std::move(*redirect_to);
  }
}

std::expected<void, NetError> perform(const Agents& agents, const Request& request,
                                      Receiver& receiver) {
  const auto deadline = std::chrono::steady_clock::now() + request.timeout;
  std::string url(request.url);
  if (auto allowed = check_first_address(agents, url); !allowed) return allowed;
  return perform_from(agents, request, receiver, std::move(url), 0, deadline);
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
    if (statuses_are_errors_ && is_error_status(head.status)) {
      return std::unexpected(NetError::status_of(head.status));
    }
    if (auto length = announced_length(head.content_length); length && *length > limit_) {
      return std::unexpected(NetError::too_large());
    }
    return Next::Body;
  }
  std::expected<void, NetError> body(std::span<const std::uint8_t> bytes) override {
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

class FileReceiver : public Receiver {
 public:
  FileReceiver(DownloadFile& file, std::uint64_t from, std::uint64_t size,
               const TransferHooks& hooks)
      : file_(file), from_(from), size_(size), hooks_(hooks) {}

  std::expected<Next, NetError> head(const Head& head) override {
    if (is_error_status(head.status)) return std::unexpected(NetError::status_of(head.status));
    std::uint64_t start = 0;
    if (head.status == 206) {
      if (!continues_at_from(head.content_range)) {
        return std::unexpected(NetError::no_answer(std::string(text::kOtherPlace)));
      }
      start = from_;
    }
    if (auto cut = file_.cut(start); !cut)
      return std::unexpected(NetError::from_io(std::move(cut.error())));
    total_ = start;
    report(hooks_, total_);
    named_length_ = head.content_length.has_value() || head.transfer_encoding.has_value();
    return Next::Body;
  }
  std::expected<void, NetError> body(std::span<const std::uint8_t> bytes) override {
    total_ += bytes.size();
    if (total_ > size_) return std::unexpected(NetError::too_large());
    if (auto written = file_.write(bytes); !written) {
      return std::unexpected(NetError::from_io(std::move(written.error())));
    }
    report(hooks_, total_);
    return {};
  }
  std::expected<void, NetError> end() override {
    if (total_ >= size_ || named_length_) return {};
    return std::unexpected(NetError::no_answer(fmt::format(text::kEndedAt, total_, size_)));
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

// One download of a group while it runs: its own receiver, request and hop state.
struct BatchTransfer {
  BatchTransfer(GroupDownload& download, std::chrono::milliseconds timeout)
      : item(download),
        receiver(*download.file, 0, download.size, download.hooks),
        request{.url = download.url, .timeout = timeout, .speed_floor = true},
        url(download.url),
        deadline(std::chrono::steady_clock::now() + timeout) {}

  GroupDownload& item;
  FileReceiver receiver;
  Request request;
  std::string url;
  std::chrono::steady_clock::time_point deadline;
  HeaderList headers;
  std::optional<Exchange> ex;
  BatchSlot::Lane* lane = nullptr;
};

class StreamReceiver : public Receiver {
 public:
  StreamReceiver(std::uint64_t limit, const std::function<void(std::optional<std::uint64_t>)>& size,
                 const TransferHooks& hooks)
      : limit_(limit), size_(size), hooks_(hooks) {}

  std::expected<Next, NetError> head(const Head& head) override {
    if (is_error_status(head.status)) return std::unexpected(NetError::status_of(head.status));
    const auto length = announced_length(head.content_length);
    if (length && *length > limit_) return std::unexpected(NetError::too_large());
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

struct DownloadGroup::State {
  explicit State(const Agents& all) : agents(all) {}
  State(const State&) = delete;
  State& operator=(const State&) = delete;
  ~State() {
    if (!slot) return;
    // Downloads left running are dropped with their connections.
    for (auto& t : running) curl_multi_remove_handle(slot->multi.get(), t->lane->easy.get());
    running.clear();
    for (auto& lane : slot->lanes) lane.busy = false;
    agent->state().give_back_batch(std::move(slot));
  }

  // A lane free for a new download; null when all `net::kGroupLanes` are busy or libcurl cannot
  // make another. The lanes never move: the slot's room is kept for all of them.
  BatchSlot::Lane* free_lane() {
    for (auto& lane : slot->lanes) {
      if (!lane.busy) return &lane;
    }
    if (slot->lanes.size() >= net::kGroupLanes) return nullptr;
    return slot->add_lane();
  }

  void start(GroupDownload& item) {
    if (auto allowed = check_first_address(agents, std::string(item.url)); !allowed) {
      end(item, std::move(allowed));
      return;
    }
    if (agent == nullptr) {
      agent = &agents.for_url(item.url);
      slot = agent->state().take_batch();
      if (slot) slot->lanes.reserve(net::kGroupLanes);
    }
    if (&agents.for_url(item.url) != agent) {
      end(item, net::download_to_file(agents, item.url, *item.file, 0, item.size, item.hooks));
      return;
    }
    BatchSlot::Lane* lane = slot ? free_lane() : nullptr;
    if (lane == nullptr) {
      end(item, std::unexpected(NetError::no_answer(curl_easy_strerror(CURLE_OUT_OF_MEMORY))));
      return;
    }
    const Agent::State& state = agent->state();
    auto t = std::make_unique<BatchTransfer>(item, agent->options().call_timeout);
    t->lane = lane;
    CURL* easy = lane->easy.get();
    prepare_handle(easy, lane->plain, state, t->request);
    add_request_headers(t->headers, t->request);
    if (t->url.starts_with("https://")) (void)state.trust_store();
    t->ex.emplace(Exchange{.receiver = t->receiver,
                           .easy = easy,
                           .follow = true,
                           .agent = state,
                           .speed_floor = t->request.speed_floor});
    configure_hop(easy, state, t->request, t->url, t->headers, *t->ex, t->deadline);
    curl_easy_setopt(easy, CURLOPT_PRIVATE, t.get());
    t->ex->last_data = state.now();
    if (curl_multi_add_handle(slot->multi.get(), easy) != CURLM_OK) {
      end(item, std::unexpected(NetError::no_answer(curl_easy_strerror(CURLE_OUT_OF_MEMORY))));
      return;
    }
    lane->busy = true;
    running.push_back(std::move(t));
  }

  void end(GroupDownload& item, std::expected<void, NetError> result) {
    item.result = std::move(result);
    ended.push_back(&item);
  }

  // The running download `t` is over: its hop's result, the rest of its redirects followed.
  void finish(BatchTransfer& t, CURLcode code) {
    curl_multi_remove_handle(slot->multi.get(), t.lane->easy.get());
    t.lane->busy = false;
    std::optional<std::string> redirect_to;
    auto done = hop_result(*t.ex, code, t.url, t.receiver, redirect_to);
    if (done && redirect_to) {
      done = check_redirect(0, t.url, *redirect_to);
      if (done) {
        done = perform_from(agents, t.request, t.receiver, std::move(*redirect_to), 1, t.deadline);
      }
    }
    end(t.item, std::move(done));
    std::erase_if(running, [&](const auto& each) { return each.get() == &t; });
  }

  std::vector<GroupDownload*> wait() {
    CURLM* multi = slot ? slot->multi.get() : nullptr;
    const auto read_timeout = agent != nullptr ? agent->options().read_timeout : 0ms;
    while (ended.empty() && !running.empty()) {
      int still = 0;
      const CURLMcode mc = curl_multi_perform(multi, &still);
      if (mc != CURLM_OK) {
        while (!running.empty()) {
          running.front()->ex->fail(NetError::no_answer(curl_multi_strerror(mc)));
          finish(*running.front(), CURLE_OK);
        }
        break;
      }
      // Read as soon as the bytes are in: a download that ends below may follow a redirect on
      // this thread, and the time that takes is not the others' silence.
      const auto now = agent->state().now();
      int left = 0;
      while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
        if (msg->msg != CURLMSG_DONE) continue;
        void* owner = nullptr;
        curl_easy_getinfo(msg->easy_handle, CURLINFO_PRIVATE, &owner);
        const auto it = std::ranges::find_if(
            running, [&](const auto& t) { return static_cast<void*>(t.get()) == owner; });
        if (it != running.end()) finish(**it, msg->data.result);
      }
      auto wake = now + 1000ms;
      for (std::size_t i = 0; i < running.size();) {
        BatchTransfer& t = *running[i];
        const auto quiet_until = t.ex->last_data + read_timeout;
        if (now >= quiet_until) {
          t.ex->fail(NetError::no_answer(no_byte_text(read_timeout)));
          finish(t, CURLE_OK);
          continue;
        }
        if (t.ex->too_slow(now)) {
          const auto& options = agent->options();
          t.ex->fail(NetError::too_slow(too_slow_text(options.min_speed, options.speed_window)));
          finish(t, CURLE_OK);
          continue;
        }
        wake = std::min({wake, quiet_until, t.ex->window_end().value_or(quiet_until)});
        ++i;
      }
      if (!ended.empty() || running.empty()) break;
      const auto wait = std::chrono::ceil<std::chrono::milliseconds>(wake - now);
      curl_multi_poll(multi, nullptr, 0, static_cast<int>(std::max<std::int64_t>(wait.count(), 0)),
                      nullptr);
    }
    return std::exchange(ended, {});
  }

  const Agents& agents;
  const Agent* agent = nullptr;  // the agent of the first download started
  std::unique_ptr<BatchSlot> slot;
  std::vector<std::unique_ptr<BatchTransfer>> running;
  std::vector<GroupDownload*> ended;
};

DownloadGroup::DownloadGroup(const Agents& agents) : state_(std::make_unique<State>(agents)) {}
DownloadGroup::~DownloadGroup() = default;
void DownloadGroup::start(GroupDownload& item) { state_->start(item); }
std::size_t DownloadGroup::running() const {
  return state_->running.size() + state_->ended.size();
}
std::vector<GroupDownload*> DownloadGroup::wait() { return state_->wait(); }

NetError NetError::status_of(std::uint16_t code) { return {.kind = Kind::Status, .status = code}; }
NetError NetError::too_large() { return {.kind = Kind::TooLarge}; }
NetError NetError::tls(std::string text) { return {.kind = Kind::Tls, .detail = std::move(text)}; }
NetError NetError::no_answer(std::string text) {
  return {.kind = Kind::NoAnswer, .detail = std::move(text)};
}
NetError NetError::from_io(IoError error) {
  std::string message = error.text;
  return {.kind = Kind::File, .detail = std::move(message), .io = std::move(error)};
}
NetError NetError::cancelled() { return {.kind = Kind::Cancelled}; }
NetError NetError::too_slow(std::string text) {
  return {.kind = Kind::TooSlow, .detail = std::move(text)};
}

std::string NetError::text() const {
  switch (kind) {
    case Kind::Status:
      return fmt::format(text::kStatus, status);
    case Kind::TooLarge:
      return std::string(text::kTooLarge);
    case Kind::Tls:
      return fmt::format(text::kTls, detail);
    case Kind::NoAnswer:
      return fmt::format(text::kNoAnswer, detail);
    case Kind::File:
      return fmt::format(text::kFile, detail);
    case Kind::Cancelled:
      return std::string(text::kCancelled);
    case Kind::TooSlow:
      return fmt::format(text::kTooSlow, detail);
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
  return net::is_loopback_host(net::host_of(url)) ? loopback_ : remote_;
}

DescriptorFile::DescriptorFile(int fd)
    : files_(&platform::files::system()), borrowed_(fd), file_(&borrowed_) {}

DescriptorFile::~DescriptorFile() { (void)borrowed_.release(); }

DescriptorFile::DescriptorFile(DescriptorFile&& other) noexcept
    : files_(other.files_),
      borrowed_(std::move(other.borrowed_)),
      file_(other.file_ == &other.borrowed_ ? &borrowed_ : other.file_) {}

DescriptorFile& DescriptorFile::operator=(DescriptorFile&& other) noexcept {
  if (this != &other) {
    (void)borrowed_.release();
    files_ = other.files_;
    borrowed_ = std::move(other.borrowed_);
    file_ = other.file_ == &other.borrowed_ ? &borrowed_ : other.file_;
  }
  return *this;
}

std::expected<void, IoError> DescriptorFile::cut(std::uint64_t length) {
  return files_->cut(*file_, length);
}

std::expected<void, IoError> DescriptorFile::write(std::span<const std::uint8_t> bytes) {
  return files_->write(*file_, {reinterpret_cast<const char*>(bytes.data()), bytes.size()});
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
  return get_bytes_timed(agents, url, limit, agents.for_url(url).options().get_timeout);
}

std::expected<JsonReply, NetError> request_json(const Agents& agents, Method method,
                                                std::string_view url,
                                                std::optional<std::string_view> bearer,
                                                std::optional<std::string_view> body) {
  // Account answers may carry tokens and links that the caller wipes once read.
  MemoryReceiver receiver(kJsonLimit, /*statuses_are_errors=*/false, /*whole_buffer=*/true);
  Request request{.method = method,
                  .url = url,
                  .bearer = bearer,
                  .body = body,
                  .follow = false,
                  .timeout = agents.for_url(url).options().account_timeout};
  auto done = perform(agents, request, receiver);
  // The TLS library's ciphers work on the request and the answer in stack scratch space of
  // their own, which they leave as it is (the frames they used lay below this one), and copies
  // of both passed through the vector registers.
  platform::wipe_traces(kStackWiped);
  if (!done) return std::unexpected(done.error());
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
  FileReceiver receiver(file, from, size, hooks);
  Request request{.url = url,
                  .range_from = from,
                  .timeout = agents.for_url(url).options().call_timeout,
                  .speed_floor = true};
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

std::optional<std::string> date_header(std::optional<std::string_view> value) {
  if (!value || !is_printable_or_tab(*value)) return std::nullopt;
  return std::string(*value);
}

std::optional<std::string> environment_proxy(std::string_view url, const Lookup& lookup) {
  const auto read = [&](std::string_view name) -> std::optional<std::string> {
    auto value = lookup ? lookup(name) : process_variable(name);
    if (!value || value->empty()) return std::nullopt;
    return value;
  };
  std::array<std::string_view, 2> own{};
  if (url.starts_with("http://")) own = {"http_proxy", "HTTP_PROXY"};
  if (url.starts_with("https://")) own = {"https_proxy", "HTTPS_PROXY"};
  for (const std::string_view name :
       {own[0], own[1], std::string_view("all_proxy"), std::string_view("ALL_PROXY")}) {
    if (name.empty()) continue;
    if (auto value = read(name)) return value;
  }
  return std::nullopt;
}

Agent make_agent(Proxy proxy) { return Agent(proxy, AgentOptions{}); }

}  // namespace net
}  // namespace core
