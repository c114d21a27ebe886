// The art scheme; see art.h.
#include "app/art.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <memory>
#include <system_error>
#include <thread>

#include "app/channel.h"
#include "app/page_window.h"
#include "desktop/glib_ptr.h"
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
constexpr const char* kOrigin = "Origin";
}  // namespace header

constexpr std::string_view kThreadName = "art";

// The origins under which the web view shows the page: only the page scheme's own here.
constexpr std::string_view kPageOrigins[] = {channel::kPageOrigin};

// Visible ASCII and tabs: what a header value may hold.
bool is_header_text(std::string_view text) {
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte != '\t' && (byte < 0x20 || byte > 0x7e)) return false;
  }
  return true;
}

Answer status_only(int status) { return Answer{.status = status, .headers = {}, .body = {}}; }

}  // namespace

bool is_page_origin(std::string_view origin) {
  for (std::string_view page : kPageOrigins)
    if (origin == page) return true;
  return false;
}

}  // namespace art

namespace main {

art::Answer art_protocol(const art::Lookup& front, const art::Request& request) {
  std::string_view hash = request.path ? std::string_view(*request.path) : "/";
  while (hash.starts_with('/')) hash.remove_prefix(1);
  std::optional<game::ArtFile> file;
  if (front) file = front(hash);
  if (!file) return art::status_only(404);

  std::optional<std::string_view> origin;
  if (request.origin && art::is_header_text(*request.origin) &&
      art::is_page_origin(*request.origin)) {
    origin = *request.origin;
  }
  art::Answer answer;
  answer.headers.emplace_back(art::header::kContentType, file->mime);
  answer.headers.emplace_back(art::header::kNoSniff, art::header::kNoSniffValue);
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

using desktop::Held;

struct ContextUnref {
  void operator()(GMainContext* context) const { g_main_context_unref(context); }
};

// One request between the event loop and its thread. The request object is touched only on the
// event loop: here when it is made and when it is finished, and by its release.
struct Pending {
  Held<WebKitURISchemeRequest> request;
  std::unique_ptr<GMainContext, ContextUnref> loop;
  art::Answer answer;
};

art::Request read_request(WebKitURISchemeRequest* request) {
  art::Request read;
  if (const char* uri = webkit_uri_scheme_request_get_uri(request)) {
    if (GUri* parsed = g_uri_parse(uri, G_URI_FLAGS_ENCODED, nullptr)) {
      if (const char* path = g_uri_get_path(parsed); path != nullptr && *path != '\0') {
        read.path = path;
      }
      g_uri_unref(parsed);
    }
  }
  if (SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request)) {
    // The first value when the header is there more than once.
    soup_message_headers_foreach(
        headers,
        [](const char* name, const char* value, gpointer data) {
          auto* origin = static_cast<std::optional<std::string>*>(data);
          if (!*origin && g_ascii_strcasecmp(name, art::header::kOrigin) == 0) *origin = value;
        },
        &read.origin);
  }
  return read;
}

void finish(WebKitURISchemeRequest* request, const art::Answer& answer) {
  GBytes* bytes = g_bytes_new(answer.body.data(), answer.body.size());
  Held<GInputStream> stream(g_memory_input_stream_new_from_bytes(bytes));
  const auto size = static_cast<gint64>(g_bytes_get_size(bytes));
  g_bytes_unref(bytes);
  Held<WebKitURISchemeResponse> response(webkit_uri_scheme_response_new(stream.get(), size));
  webkit_uri_scheme_response_set_status(response.get(), static_cast<guint>(answer.status), nullptr);
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  for (const auto& [name, value] : answer.headers) {
    if (name == art::header::kContentType) {
      webkit_uri_scheme_response_set_content_type(response.get(), value.c_str());
    }
    soup_message_headers_append(headers, name.c_str(), value.c_str());
  }
  webkit_uri_scheme_response_set_http_headers(response.get(), headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response.get());
}

gboolean finish_on_loop(gpointer data) {
  auto* pending = static_cast<Pending*>(data);
  finish(pending->request.get(), pending->answer);
  return G_SOURCE_REMOVE;
}

void serve_scheme(WebKitURISchemeRequest* request, gpointer data) {
  main::spawn_art_request(*static_cast<const art::Lookup*>(data), request);
}

}  // namespace

void spawn_art_request(art::Lookup front, WebKitURISchemeRequest* request) {
  auto pending = std::make_unique<Pending>();
  pending->request.reset(WEBKIT_URI_SCHEME_REQUEST(g_object_ref(request)));
  pending->loop.reset(g_main_context_ref_thread_default());
  art::Request read = read_request(request);
  try {
    std::thread([pending = std::move(pending), front = std::move(front),
                 read = std::move(read)]() mutable {
      platform::thread::name_current(art::kThreadName);
      serve_art_request(front, read,
                        [&](art::Answer answer) { pending->answer = std::move(answer); });
      // An idle source always runs on the loop (invoking could run it right here when the loop
      // is idle and this thread may take it).
      GMainContext* loop = pending->loop.get();
      GSource* source = g_idle_source_new();
      g_source_set_callback(source, finish_on_loop, pending.release(),
                            [](gpointer data) { delete static_cast<Pending*>(data); });
      g_source_attach(source, loop);
      g_source_unref(source);
    }).detach();
  } catch (const std::system_error&) {
    // The pending request went with the thread's function; the caller's reference still holds.
    finish(request, art::status_only(500));
  }
}

void register_art_scheme(PageWindow& window, art::Lookup front) {
  WebKitWebContext* context = webkit_web_view_get_context(window.web_view());
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  const std::string scheme(art::kScheme);
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
  webkit_web_context_register_uri_scheme(
      context, scheme.c_str(), serve_scheme, new art::Lookup(std::move(front)),
      [](gpointer data) { delete static_cast<art::Lookup*>(data); });
}

art::Lookup front_art(RegisteredFront registered) {
  return
      [registered = std::move(registered)](std::string_view hash) -> std::optional<game::ArtFile> {
        const auto front = registered ? registered() : nullptr;
        if (!front) return std::nullopt;
        return front->art(hash);
      };
}

}  // namespace main
}  // namespace app
