// A request of a custom scheme of this system's web view as the desktop's web view hands it on
// (desktop/web_view.h): what the program reads of it, and the responder that finishes it on the
// loop from any thread. For code of this system that registers a scheme on a view of its own.
#pragma once

#include <memory>

#include "desktop/web_view.h"

typedef struct _WebKitURISchemeRequest WebKitURISchemeRequest;

namespace desktop::web_view {

[[nodiscard]] Request read_request(WebKitURISchemeRequest* request);

// The responder of `request`, made on the loop's thread; it holds the request until answered.
[[nodiscard]] std::unique_ptr<Responder> responder_for(WebKitURISchemeRequest* request);

}  // namespace desktop::web_view
