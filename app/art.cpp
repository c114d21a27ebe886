// The art scheme; see art.h.
#include "app/art.h"

#include <memory>
#include <system_error>
#include <thread>

#include "app/channel.h"
#include "app/page_window.h"
#include "front/front.h"
#include "platform/thread.h"

namespace app {
namespace art {
namespace {

namespace header {
constexpr std::string_view kContentType = "Content-Type";
constexpr std::string_view kNoSniff = "X-Content-Type-Options";
constexpr std::string_view kNoSniffValue = "nosniff";
constexpr std::string_view kVary = "Vary";
constexpr std::string_view kVaryValue = "Origin";
constexpr std::string_view kAllowOrigin = "Access-Control-Allow-Origin";
}  // namespace header

constexpr std::string_view kThreadName = "art";

// Visible ASCII and tabs: what a header value may hold.
bool is_header_text(std::string_view text) {
  // The whole range is 0x20 to 0x7e plus tab. CR and LF lie below it, so a value that passes
  // cannot end its header line early; 0x7f and the bytes of UTF-8 letters lie above it. Empty text
  // passes, so a caller that needs a value checks for that itself.
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte != '\t' && (byte < 0x20 || byte > 0x7e)) return false;
  }
  return true;
}

Answer status_only(int status) { return Answer{.status = status, .headers = {}, .body = {}}; }

}  // namespace

bool is_page_origin(std::string_view origin, SchemeForm form) {
  return origin == channel::page_origin(form);
}

}  // namespace art

namespace main {

art::Answer art_protocol(const art::Lookup& front, const art::Request& request) {
  // A missing path becomes "/" and then an empty hash. The loop below drops leading slashes only:
  // "//ab" gives "ab", while "ab/" keeps its slash and goes to the lookup as it stands. The view
  // points into `request`.
  std::string_view hash = request.path ? std::string_view(*request.path) : "/";
  while (hash.starts_with('/')) hash.remove_prefix(1);
  std::optional<game::ArtFile> file;
  // Calling an empty `std::function` would throw, so an unset lookup takes the same 404 path as an
  // unknown hash.
  if (front) file = front(hash);
  if (!file) return art::status_only(404);

  // An origin that fails either check does not refuse the request; it only leaves out the last
  // header.
  std::optional<std::string_view> origin;
  if (request.origin && art::is_header_text(*request.origin) &&
      art::is_page_origin(*request.origin)) {
    origin = *request.origin;
  }
  art::Answer answer;
  answer.headers.emplace_back(art::header::kContentType, file->mime);
  answer.headers.emplace_back(art::header::kNoSniff, art::header::kNoSniffValue);
  // Sent even when no origin matched: the headers differ by origin, so a cache must not hand one
  // origin's answer to another.
  answer.headers.emplace_back(art::header::kVary, art::header::kVaryValue);
  if (origin) answer.headers.emplace_back(art::header::kAllowOrigin, *origin);
  for (const auto& [name, value] : answer.headers) {
    // An empty 200 would read as a file that is there and empty.
    if (value.empty() || !art::is_header_text(value)) return art::status_only(500);
  }
  answer.body = std::move(file->bytes);
  return answer;
}

void serve_art_request(const art::Lookup& front, const art::Request& request,
                       const std::function<void(art::Answer)>& finish) {
  finish(art_protocol(front, request));
}

namespace {

// The desktop's form of an answer: its content type is the "Content-Type" header's.
desktop::web_view::Answer desktop_answer(art::Answer answer) {
  desktop::web_view::Answer out{
      .status = answer.status, .content_type = {}, .headers = {}, .body = std::move(answer.body)};
  for (auto& [name, value] : answer.headers) {
    if (name == art::header::kContentType) out.content_type = value;
    // Moves the value, so the copy into `content_type` has to come first. The header itself also
    // stays in the list.
    out.headers.emplace_back(std::move(name), std::move(value));
  }
  return out;
}

}  // namespace

void spawn_art_request(art::Lookup front, const desktop::web_view::Request& request,
                       std::unique_ptr<desktop::web_view::Responder> respond) {
  // Copied, because the detached thread may still run after the caller's `request` is gone.
  art::Request read{.path = request.path, .origin = request.origin};
  // Shared so that the answer can still be given here should the thread not start.
  std::shared_ptr<desktop::web_view::Responder> responder = std::move(respond);
  try {
    // `responder` is captured by copy while `front` and `read` are moved, so after a failed start
    // the handler below may use only `responder`.
    std::thread([responder, front = std::move(front), read = std::move(read)] {
      platform::thread::name_current(art::kThreadName);
      // Capturing by reference is enough, since `finish` is called before `serve_art_request`
      // returns.
      serve_art_request(front, read, [&](art::Answer answer) {
        responder->answer(desktop_answer(std::move(answer)));
      });
    }).detach();
  } catch (const std::system_error&) {
    responder->answer(desktop_answer(art::status_only(500)));
  }
}

void register_art_scheme(PageWindow& window, art::Lookup front) {
  window.view().register_scheme(
      art::kScheme,
      [front = std::move(front)](desktop::web_view::Request request,
                                 std::unique_ptr<desktop::web_view::Responder> respond) {
        spawn_art_request(front, request, std::move(respond));
      });
}

art::Lookup front_art(RegisteredFront registered) {
  return
      [registered = std::move(registered)](std::string_view hash) -> std::optional<game::ArtFile> {
        // Asked anew for each hash, so a front registered later is found. The shared pointer keeps
        // the front alive until `art` returns.
        const auto front = registered ? registered() : nullptr;
        if (!front) return std::nullopt;
        return front->art(hash);
      };
}

}  // namespace main
}  // namespace app
