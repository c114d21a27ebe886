// What a start of the program that fails tells the player. Every such start writes one line to
// its error output ("Ортег: …"), which is all a player sees who started it from a terminal. A
// Windows window program has no error output anybody reads: there the start also shows a
// message of its own before it ends, saying the failure in the player's words, with the line
// below them as it stands for whoever helps the player (the missing runtime's message says all,
// and has a button that opens the runtime's page instead).
//
// While the message is up the program takes no second start: the loop declines the hand-over
// and the message ends, so that a player who mended the fault (installed the runtime) and starts
// the launcher again gets a launcher, not a copy that only shows a message.
#pragma once

#include <cstdint>
#include <string_view>

#include "desktop/window.h"

namespace desktop::loop {
class Loop;
}

namespace app::main {

// What a start that failed met, as the player is told it.
enum class StartFault : std::uint8_t {
  kOther,         // anything else: the program itself is at fault
  kNoRuntime,     // the computer has no engine for the page (the WebView2 runtime)
  kNoLoader,      // the engine's loader beside the program is missing, or is no loader
  kNoDataFolder,  // the system names no folder for programs' data
  kSilentCopy,    // another copy of the launcher runs and answers no hand-over
};

// The address of the runtime's page, which the missing runtime's message opens.
inline constexpr std::string_view kRuntimePage =
    "https://developer.microsoft.com/microsoft-edge/webview2/";

// The message of a start that failed with `fault`, whose line on the error output is `line`.
[[nodiscard]] desktop::window::MessageBox start_message(StartFault fault, std::string_view line);

// Tells the player who sees no error output (desktop::window::error_output_seen) of a start that
// failed with `fault`: the message until it is ended, its link opening the runtime's page (a page
// that does not open is said in the message shown again, with its address to copy). A second
// start meanwhile ends it: `loop`, when one is open, declines every hand-over from here on.
void tell_failed_start(StartFault fault, std::string_view line, desktop::loop::Loop* loop);

}  // namespace app::main
