// The page's channel: where the page lives and what a message from it may reach.
//
// The page is served only at its own origin: the custom scheme "orteg" with the host "page"
// ("orteg://page/index.html") where the view reaches the scheme itself, the plain-HTTP host
// "orteg.localhost" ("http://orteg.localhost/index.html") where it reaches it over HTTP
// (`SchemeForm`); one table holds both forms. A message is taken only while the sending view is the
// window "main", that view's main frame shows this origin, and the message comes from the main
// frame itself; the view refuses every navigation of any frame to another origin, so no other
// document can be in the view while a message is taken.
//
// The web view hands its message handler to every frame and tells the shell nothing of the frame
// a message came from. The main frame proves itself with a token: each window makes a fresh
// random one and writes it into the shell's script, which the view places in the top frame only;
// the script sends it with every message. A frame within the page (of another origin: it cannot
// read the top frame's script) finds the handler but not the token, and is refused.
// A name beginning "shell:" is one of the shell's own commands, of which the page may call only
// those its permissions list for the sending window; every other name is one of the program's
// commands, which the program's handler decides.
#pragma once

#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "app/context.h"

namespace app::channel {

// The scheme the view serves the page under, in either form.
inline constexpr std::string_view kPageScheme = "orteg";
inline constexpr std::string_view kShellPrefix = "shell:";
// What the shell's script holds in place of the frame token until the shell puts one in.
inline constexpr std::string_view kFrameTokenPlaceholder = "'orteg-frame-token'";

// The page's own origin in `form`: "orteg://page" or "http://orteg.localhost".
[[nodiscard]] std::string_view page_origin(SchemeForm form = kSchemeForm);

// The address of a page file: "index.html" gives "orteg://page/index.html" (or
// "http://orteg.localhost/index.html").
[[nodiscard]] std::string page_address(std::string_view file, SchemeForm form = kSchemeForm);

// True when `uri` lies at the page's own origin in `form`: the origin's scheme ("orteg", "http")
// in any letter case, "://", its host ("page", "orteg.localhost") exactly, no user and no port,
// then the end or a "/", "?" or "#".
[[nodiscard]] bool is_page_address(std::string_view uri, SchemeForm form = kSchemeForm);

enum class ShellCommand { kListen, kUnlisten, kStartDragging };

// A fresh frame token: 32 lower-case hexadecimal digits from the system's random source; empty
// when the system gives none, and then no message is ever taken.
[[nodiscard]] std::string new_frame_token();

// `script` (the shell's script) with its frame-token placeholder, which it holds exactly once,
// replaced by `token`.
[[nodiscard]] std::string script_with_frame_token(std::string_view script, std::string_view token);

// `script` (the shell's script) with its address of a custom scheme, which it holds exactly once
// in the form of the scheme itself, in `form` instead: the page's `shell.address()` then gives the
// addresses the view answers.
[[nodiscard]] std::string script_with_address_form(std::string_view script,
                                                   SchemeForm form = kSchemeForm);

// Whether a message's `sent` token is the window's `token`: never for an empty token. The
// comparison takes the same time wherever the two first differ.
[[nodiscard]] bool same_token(std::string_view sent, std::string_view token);

// Who sent a message: the label of the sending window, the address its main frame shows, and
// whether the message carried the window's frame token. The address is read in the form of the
// system the program is built for.
struct Sender {
  std::string_view window;
  std::string_view main_frame_uri;
  bool main_frame = false;
};

// Where a message goes: one of the shell's commands, or a program command by its name.
struct Route {
  bool shell = false;
  ShellCommand command = ShellCommand::kListen;  // when `shell`
};

struct Refusal {
  std::string text;

  friend bool operator==(const Refusal&, const Refusal&) = default;
};

// The route of the command `name` sent by `sender`, or the refusal the page gets as its reply.
[[nodiscard]] std::expected<Route, Refusal> route(const Sender& sender, std::string_view name,
                                                  std::span<const Permission> permissions);

// The refusal of a message that is not a command name and an object of arguments.
[[nodiscard]] Refusal malformed();

// The refusal of a program command while no handler is registered.
[[nodiscard]] Refusal no_handler();

}  // namespace app::channel
