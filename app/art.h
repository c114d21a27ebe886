// The art scheme: the selected world's poster and video, reached by the page as
// "art://localhost/{sha256}" or "http://art.localhost/{sha256}" (shell.js's address, in the form
// in which the view reaches the program's schemes).
//
// The page never reads files. A request names a content hash as its whole path; the front serves
// only the two hashes of the world it shows at that moment, from the data folder's art folder and
// only when the file still hashes to its name. Anything else is a 404 with an empty body. Files
// go to the page's own origin with "Access-Control-Allow-Origin" (its `fetch()` needs it); to
// any other origin without. The scheme is registered as secure and CORS-enabled.
//
// Each request is answered on a detached thread of its own (the file is read and hashed there);
// the answer is handed back to the event loop, where the web view requires it, and given exactly
// once. An answer that cannot be put together is a 500 with an empty body, never an empty 200.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/context.h"
#include "desktop/web_view.h"
#include "game/catalog_refresh.h"

namespace front {
class Front;
}  // namespace front

namespace app {

class PageWindow;

namespace art {

inline constexpr std::string_view kScheme = "art";

// What the scheme looks at of a request: its path and its first `Origin` value.
struct Request {
  std::optional<std::string> path;  // none: the address has none
  std::optional<std::string> origin;
};

struct Answer {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;  // in order
  std::string body;
  friend bool operator==(const Answer&, const Answer&) = default;
};

// The front's art for a hash text (`Front::art`): the file when the text is one of the shown
// world's two hashes and the kept file matches it. Empty while no front is registered. Called on
// the request's own thread.
using Lookup = std::function<std::optional<game::ArtFile>(std::string_view hash)>;

// True when `origin` is the page's own in `form` (channel.h), compared whole.
[[nodiscard]] bool is_page_origin(std::string_view origin, SchemeForm form = kSchemeForm);

}  // namespace art

namespace main {

// The answer to `request`: 404 when nothing answers; else 200 with "Content-Type",
// "X-Content-Type-Options: nosniff", "Vary: Origin" and, for the page's own origin,
// "Access-Control-Allow-Origin", in this order, and the whole file as the body. Reads no file
// itself; its only effect is the lookup.
[[nodiscard]] art::Answer art_protocol(const art::Lookup& front, const art::Request& request);

// What the web view calls for each request to the scheme, on the event loop: starts a detached
// thread that serves it and hands the answer to `respond`, and returns. Should no thread start,
// answers 500 at once.
void spawn_art_request(art::Lookup front, const desktop::web_view::Request& request,
                       std::unique_ptr<desktop::web_view::Responder> respond);

// The thread's body: the answer of `art_protocol`, then `finish` with it, once.
void serve_art_request(const art::Lookup& front, const art::Request& request,
                       const std::function<void(art::Answer)>& finish);

// Registers the scheme with the window's web view (before the page loads). `front` is copied into
// every request's thread.
void register_art_scheme(PageWindow& window, art::Lookup front);

// The front once it is registered with the shell; null before.
using RegisteredFront = std::function<std::shared_ptr<front::Front>()>;

// The art of the shown world, as the front serves it: the hash text compared byte for byte
// with the selected world's poster and then its video under the state lock, then, with the lock
// released, the kept file read and checked against its hash. None while no front is registered,
// so the scheme may be registered before the front is made.
[[nodiscard]] art::Lookup front_art(RegisteredFront registered);

}  // namespace main
}  // namespace app
