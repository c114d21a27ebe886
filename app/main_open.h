// Handing a file, a folder or an address to the desktop: the launcher log, a saved report, the
// crashed game's log, the game folder, the update card's path or address, and the addresses the
// front opens (the bot, a link, the documents).
//
// Only an https address or an absolute path leaves the launcher; anything else is refused before
// the desktop sees it, so a text that came from elsewhere cannot become an option, a script
// address or a local program. An address goes to the desktop's handler of https, a path to the
// handler of its type (desktop/opener.h); either reaches the handler as one argument element,
// never through a shell. A file to be shown selected goes to the desktop's file manager, or, when
// none answers, its folder is opened instead.
//
// Every handler process the launcher starts is collected by a detached thread of its own when
// it ends, and so is every hand-over to the file manager: no call waits for the desktop.
//
// A target the desktop does not take (no program for its type, no file manager and no program
// for folders) is one line on the error output, and is told to the caller's `OpenFailed` with
// the system's text, so that the screen the player pressed on can say so.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include "desktop/opener.h"

namespace app::main {

using desktop::opener::OpenError;

// Told the system's text when the desktop did not open a target; may be called on any thread,
// after the call that opened has returned. Empty: nobody is told.
using OpenFailed = std::function<void(std::string_view why)>;

// What goes to the desktop.
struct OpenCommand {
  enum class Action : std::uint8_t {
    kOpen,          // the default handler opens `target`
    kShowSelected,  // the file manager shows the file `target` selected
  };
  Action action = Action::kOpen;
  std::string target;  // the path or address as the caller gave it
  friend bool operator==(const OpenCommand&, const OpenCommand&) = default;
};

// The command for `target`: an https address (opened; `select` means nothing for it) or an
// absolute path (shown selected with `select`). Anything else is refused with
// "only https addresses and absolute paths are opened".
[[nodiscard]] std::expected<OpenCommand, OpenError> explorer_command(std::string_view target,
                                                                     bool select);

// Starts `command` without waiting for it. Opening starts the handler here and gives its error
// when it cannot; a started process is collected by a detached thread (`reap_child`). Showing a
// file selected runs entirely on a detached thread (the file manager may take its time to
// start), which falls back to opening the folder; when that fails too, the thread prints the
// failure itself and tells `failed`.
[[nodiscard]] std::expected<void, OpenError> spawn_detached(const OpenCommand& command,
                                                            OpenFailed failed = {});

// `explorer_command` and `spawn_detached`; a refusal or a failure to start prints
// "Ортег: {target} не открыт: {error}" to the error output and tells `failed`. Gives nothing:
// the caller's answer does not depend on it.
void open_in_explorer(std::string_view target, bool select, OpenFailed failed = {});

// The body of the collecting thread: waits for the handler process `id` to end.
void reap_child(desktop::opener::Id id);

// The one line the shell's reports take on the error output, written whole.
void print_error_line(std::string_view line);

}  // namespace app::main
