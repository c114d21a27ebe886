// What travels between the page and the program through WebView2, in text: the page's calls as
// the view's script sends them, the replies and events the view posts back, the addresses at
// which the view serves its schemes, and the script the view places in the page. Pure: no
// runtime, no window. Included by desktop/windows/ alone.
//
// WebView2 carries one-way messages only (the page's `chrome.webview.postMessage`, the program's
// `PostWebMessageAsJson`), and a message reaches the program as the JSON text of what the page
// sent. The view's own script, placed in front of the shell's, gives the shell's script the
// channel it expects (a handler whose `postMessage` gives a promise of the reply): each call goes
// out as {"id": text, "name": text, "args": object, "frame": text}, and its reply comes back as
// {"reply": id, "value": JSON} or {"reply": id, "error": text}; an event comes as
// {"event": text, "payload": text}. Every value is written as a JSON value, never as script.
//
// Secrets: the shell's script sends a secret field of the arguments as an array of the numbers
// of its UTF-8 bytes. `read` copies those bytes straight into wiping buffers and leaves the
// field out of the arguments' text; the message's own text is held in wiping memory by the
// caller, so no copy of the numbers this process can reach stays unwiped.
//
// A scheme `s` is served at the origin "http://s.localhost": the plain-HTTP address through which
// WebView2 reaches an application's own content.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/web_view.h"
#include "platform/secret.h"

namespace desktop::windows::web_message {

// Text whose memory is wiped before it is freed.
using WipedText = std::vector<char, platform::WipingAllocator<char>>;

// A call of the page: the id its reply goes to (empty: the message named none, and no reply can
// reach the page) and the message as the program reads it (`shown` left to the view).
struct Received {
  std::string id;
  web_view::Message message;
};

// Reads one message. Anything but an object with a text `id`, a text `name` and an object `args`
// (and, when there, a text `frame`) is not well-formed; a member given twice makes it not
// well-formed either. A secret field (`secret_keys`) that is an array of whole numbers from 0 to
// 255 forming UTF-8 becomes one of the message's secrets; any other array there becomes null, and
// a field of another type stays as it is.
[[nodiscard]] Received read(std::string_view json, std::span<const std::string> secret_keys);

// Whether `text` is well-formed UTF-8.
[[nodiscard]] bool is_utf8(std::string_view text);
// Whether `json` is exactly one JSON value.
[[nodiscard]] bool is_json(std::string_view json);
// `text` (UTF-8) as a JSON string, quotes included.
[[nodiscard]] std::string json_string(std::string_view text);

// The page's reply to the call `id`: its value (`json`, one JSON value) or its refusal.
[[nodiscard]] std::string reply_value(std::string_view id, std::string_view json);
[[nodiscard]] std::string reply_refusal(std::string_view id, std::string_view text);
// The event `name` with its `payload` (the JSON text the page parses), both as text values.
[[nodiscard]] std::string event(std::string_view name, std::string_view payload);

// The origin at which the scheme `scheme` is served: "http://<scheme>.localhost".
[[nodiscard]] std::string origin_of(std::string_view scheme);
// The one of `schemes` whose origin `uri` lies at (the scheme "http" in any case, the host
// "<scheme>.localhost" in any case, no user and no port, then the end or "/", "?" or "#"); none
// when it lies at none of them.
[[nodiscard]] std::optional<std::string> scheme_at(std::string_view uri,
                                                   std::span<const std::string> schemes);
// The path of `uri` (from the "/" after its host up to "?" or "#"); none when it has none.
[[nodiscard]] std::optional<std::string> path_of(std::string_view uri);

// The script the view places at the creation of every document: the channel, then `script`,
// both only in the top frame (the runtime places its scripts in every frame).
[[nodiscard]] std::string placed_script(std::string_view script);

}  // namespace desktop::windows::web_message
