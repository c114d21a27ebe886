// The program's entry and the window's life: main builds the window context on a thread of its
// own, opens the desktop's loop with its single-instance guard claimed by the brand's `app_id` (a
// second start hands over to the first, which reveals its window, and ends with 0), runs setup
// when the loop starts and runs the loop until the program asks to end.
//
// The window "main" is created by setup and shown veiled, off the screen, so that its page can
// paint; it comes onto the screen once the page has painted its first view (the `shown` command),
// when something reveals it, or after a bound. Its close button never closes it: the front decides
// whether the program ends, the window is minimized (a game runs) or revealed with the front's
// question (a download runs). An exit the system asks for (SIGTERM, SIGINT and SIGHUP on Linux,
// the end of the session on Windows) is one the program did not ask for: the front may keep the
// program running and reveal the window instead. The end of the session is first a question that
// another program may still cancel: the program ends only when the session does, inside the
// system's last message. Exits the program asks for itself always carry code 0 (the player's
// "Выйти" included, whatever asked the question); a signal that ends it at once gives 128 and
// its number, as it would have had the signal ended it.
//
// A start that fails ends with a line on the error output and, where nobody reads that (a
// Windows window program), a message of its own (start_message.h).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "app/context.h"
#include "app/setup.h"
#include "app/shell.h"
#include "desktop/window.h"
#include "platform/clock.h"

namespace app::main {

inline constexpr std::size_t kContextStack = std::size_t{8} * 1024 * 1024;
inline constexpr std::chrono::milliseconds kMinimizedCheck{700};
// How long the window waits, veiled, for its page to say that its first view is painted. Only a
// page that never paints should meet it: a busy machine was seen to take 30 s to a first frame,
// and a window revealed before then shows a flat dark rectangle for the rest of that time.
inline constexpr std::chrono::seconds kFirstViewBound{45};
// Two ends of the page's process closer than this are one fault that a new load repeats.
inline constexpr std::chrono::seconds kPageEndsApart{30};
// How long the program's end takes at most, from the moment it begins: the front's threads get
// what is left of it once the window is gone, and those still running then end with the process.
// The end of the session on Windows is the whole of it inside the system's last message, which
// the system may cut short as soon as it has waited about as long.
inline constexpr std::chrono::seconds kThreadsBound{5};

// What other parts of the shell register before the shell is built.
struct Registrations {
  // Handles the page's commands (main::invoke_handler); without one they are refused.
  std::function<void(const Application& app, std::string_view name, std::string_view args,
                     Reply reply)>
      invoke;
};

// The program's own: the page's commands carried out on the registered front, the window
// "main", the dialogs and the desktop's handlers.
[[nodiscard]] Registrations program_registrations();

// What the program is started with.
struct Startup {
  std::vector<std::string> args;  // its arguments, its own name first; kept for a restart
  std::size_t context_stack = kContextStack;
  Registrations registrations;
};

// The program: 0 after an exit it asked for, or after handing over to a running copy; 1 when
// the window shell cannot be built ("Ортег: окно не открылось: {}") or setup fails (its text
// after "Ортег: "); 101 when the window context cannot be built on its own thread. A start that
// fails tells the player (start_message.h) and ends once the message was ended, having started
// nothing else.
[[nodiscard]] int main(const Startup& startup);

// The single-instance guard's name of an application id, the form the session bus takes (the
// strictest of the systems'): a dot-separated part that begins with a digit gets "_" before it
// ("ru.1orteg.app" gives "ru._1orteg.app").
[[nodiscard]] std::string bus_name(std::string_view app_id);

// Setup on the running shell (setup.h), then the window: the window of the context's first entry
// created hidden with its page loading and kept loaded (`keep_page_alive`), the front and the
// dialogs registered while the page's web process starts, and the window fitted and shown veiled
// (`show_while_painting`). The first failure ends it.
[[nodiscard]] std::expected<void, SetupError> setup(const Application& app, const Context& context,
                                                    const SetupFacts& facts,
                                                    const Registrations& registrations = {});

// Shows `page` (the window "main") veiled while its page paints the first view, which the page's
// `shown` then puts on the screen: a window on the screen before that is a flat dark rectangle.
// A window still veiled `kFirstViewBound` later (by `clock`, which outlives the window) is
// revealed all the same, and that is written to the launcher's log: a page that never paints
// leaves no invisible program running.
void show_while_painting(const Application& app, PageWindow& page,
                         platform::clock::Clock& clock = platform::clock::system());

// Lifts the veil, unminimizes, shows and focuses the window "main" when there is one; then tells
// the front the window is shown.
void reveal_main_window(const Application& app);

using WindowEvent = desktop::window::Event;

// A window's event, on the main thread. A lost focus starts `watch_minimized` on a detached
// thread that pauses on `clock`.
void on_window_event(const Application& app, desktop::window::Window& window, WindowEvent event,
                     platform::clock::Clock& clock = platform::clock::system());

// Hands the focus, size, state and close events of `window` to `on_window_event`; the watches
// after a lost focus pause on `clock`, which outlives the window.
void connect_window_events(const Application& app, desktop::window::Window& window,
                           platform::clock::Clock& clock = platform::clock::system());

// Keeps `page` (the window "main") going when its web process ends: the end is written to the
// launcher's log with its reason and the page is loaded again, which asks for the front's current
// view. An end less than `kPageEndsApart` after the one before (by `clock`, which outlives the
// window) loads nothing: a native message says that the window stopped working, and its
// "Закрыть" ends the program with code 1.
void keep_page_alive(const Application& app, PageWindow& page,
                     platform::clock::Clock& clock = platform::clock::system());

enum class RunEvent : std::uint8_t {
  kExitRequested,  // an exit the program did not ask for (the system asked)
  kOther,
};

// A run event, on the main thread; gives whether the exit goes on.
[[nodiscard]] bool on_run_event(const Application& app, RunEvent event);

// The body of the thread a lost focus starts ("orteg-watch"): after a pause of
// `kMinimizedCheck` on `clock`, a window "main" found minimized marks the window as not shown;
// anything else changes nothing.
void watch_minimized(const Application& app, platform::clock::Clock& clock);

}  // namespace app::main
