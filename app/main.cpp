// The program's entry and the window's life; see main.h.
//
// The window's handlers hold a copy of the application handle, which holds the window: main
// drops the window and the registered state once the loop has ended, which ends that cycle.
#include "app/main.h"

#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>

#include "app/art.h"
#include "app/commands_handler.h"
#include "app/dialogs.h"
#include "app/fit.h"
#include "app/icon.h"
#include "app/main_open.h"
#include "app/page_window.h"
#include "app/start_message.h"
#include "desktop/dialogs.h"
#include "desktop/loop.h"
#include "front/front.h"
#include "platform/host.h"
#include "platform/thread.h"

namespace app::main {
namespace {

constexpr std::string_view kNotOpened = "Ортег: окно не открылось: {}";
constexpr std::string_view kNotFitted = "Ортег: окно не подогнано под экран: {}";
constexpr std::string_view kSetupFailed = "Ортег: {}";
constexpr std::string_view kNoContext = "Ортег: the window context could not be built: {}";
constexpr std::string_view kNoWindowEntry = "the window context names no window";
constexpr std::string_view kNoFront = "command {} reached no front";
constexpr std::string_view kPageEnded = "the page's process ended ({}); the page is loaded again";
constexpr std::string_view kPageEndedAgain =
    "the page's process ended ({}) {} s after the end before; the page is not loaded again";
constexpr std::string_view kNoFirstView =
    "the page painted no first view within {} s; the window is shown without it";
constexpr std::string_view kEndCrashed = "crashed";
constexpr std::string_view kEndOutOfMemory = "out of memory";
constexpr std::string_view kEndEnded = "ended by the engine";
constexpr std::string_view kPageLostTitle = "Окно лаунчера перестало работать";
constexpr std::string_view kPageLostText =
    "Страница окна дважды подряд завершилась с ошибкой. Закройте лаунчер и запустите его снова.";
constexpr std::string_view kPageLostClose = "Закрыть";
// The code of the end the message's button asks for: the program did not end well.
constexpr int kPageLostExit = 1;

// The front's answers to a close and to an exit the program did not ask for.
constexpr std::uint8_t kMinimize = 1;
constexpr std::uint8_t kReveal = 2;

// --- the front, as the window's handlers reach it ----------------------------------------
// The answers follow the front's rules for the window: the shown flag, and what a close or an
// exit the program did not ask for does to a running work.

// The window is shown (or not); a change to shown asks the front to refresh at once.
void tell_shown(const Application& app, bool shown) {
  const auto front = app.front();
  if (!front) return;
  front->shown(shown);
}

// The front's answer to a close: 0 nothing runs, the program ends; 1 the game runs, the window
// is minimized; 2 a work runs, the window is revealed with the front's question.
std::optional<std::uint8_t> close_answer(const Application& app) {
  const auto front = app.front();
  if (!front) return std::nullopt;
  return front->close_requested();
}

// The front's answer to an exit the program did not ask for: 0 nothing runs, the exit goes on;
// 2 a work runs, the exit waits for the player's answer.
std::optional<std::uint8_t> exit_answer(const Application& app) {
  const auto front = app.front();
  if (!front) return std::nullopt;
  return front->exit_requested();
}

// --- questions to a window -----------------------------------------------------------------

// A veiled window is mapped, and so visible to the desktop, but not on the screen.
bool is_veiled(const Application& app, const desktop::window::Window& window) {
  const PageWindow* page = app.main_window();
  return page != nullptr && &page->frame() == &window && page->veiled();
}

// --- the page's process ---------------------------------------------------------------------

std::string_view end_text(ProcessEnd end) {
  switch (end) {
    case ProcessEnd::kOutOfMemory:
      return kEndOutOfMemory;
    case ProcessEnd::kEnded:
      return kEndEnded;
    case ProcessEnd::kCrashed:
      break;
  }
  return kEndCrashed;
}

// A line of the launcher's log, or of the error output before the front exists.
void log_line(const Application& app, std::string_view line) {
  if (const auto front = app.front()) {
    front->log.write(line);
  } else {
    print_error_line(line);
  }
}

// The message a page that keeps ending leaves instead of a loop of loads; it is the program's
// own window, shown whether or not the window "main" ever was. Any ending of it ends the program.
void show_page_lost(const Application& app, desktop::window::Window& owner) {
  owner.message({.title = std::string(kPageLostTitle),
                 .text = std::string(kPageLostText),
                 .button = std::string(kPageLostClose)},
                [app] { app.exit(kPageLostExit); });
}

// What the player is told of a window that could not be made.
StartFault fault_of(desktop::web_view::Lack lack) {
  switch (lack) {
    case desktop::web_view::Lack::kRuntime:
      return StartFault::kNoRuntime;
    case desktop::web_view::Lack::kLoader:
      return StartFault::kNoLoader;
    case desktop::web_view::Lack::kNothing:
      break;
  }
  return StartFault::kOther;
}

// --- the icon ---------------------------------------------------------------------------------

// The program's icon at every size a desktop asks for, on the window and, as the default, on
// the program's other windows (the native dialogs) that name none of their own.
void put_icon(desktop::window::Window& window) {
  std::vector<desktop::window::Picture> pictures;
  for (const int size : icon::kSizes) {
    icon::Picture picture = icon::draw(size);
    pictures.push_back({picture.size, std::move(picture.rgba)});
  }
  window.set_icon(pictures);
}

// --- the run ------------------------------------------------------------------------------------

struct Run {
  Application app;
  desktop::loop::Loop* loop = nullptr;
  const Context* context = nullptr;
  const Registrations* registrations = nullptr;
  SetupFacts facts;
};

// A start that failed: its line on the error output, and the player told where nobody reads that.
void start_failed(StartFault fault, std::string_view line, desktop::loop::Loop* loop) {
  print_error_line(line);
  tell_failed_start(fault, line, loop);
}

// The loop's first turn: this program's own start.
void started(Run& run) {
  const auto done = setup(run.app, *run.context, run.facts, *run.registrations);
  if (!done) {
    start_failed(done.error().fault, fmt::format(kSetupFailed, done.error().text), run.loop);
    run.app.exit(1);
  }
}

// What tells when the front's threads have ended.
struct ThreadEnds {
  std::shared_ptr<const front::ThreadEnd> destroyed;   // the front's destruction
  std::shared_ptr<const front::ThreadEnd> background;  // its background thread
};

// Lets go of the window, the dialogs and the front once nothing runs them any more.
ThreadEnds let_go(const Application& app) {
  ThreadEnds ends;
  if (const auto front = app.front()) ends.destroyed = front->destroyed();
  ends.background = app.background_end();
  app.set_main_window(nullptr);
  app.set_dialogs(nullptr);
  app.set_front(nullptr);
  return ends;
}

// Whether the front is destroyed (every thread that held it has let go, and the last one has
// finished destroying it) and its background thread has ended, waiting for both until `end`.
bool front_threads_ended(const ThreadEnds& ends, std::chrono::steady_clock::time_point end) {
  while ((ends.destroyed != nullptr && !ends.destroyed->ended()) ||
         (ends.background != nullptr && !ends.background->ended())) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

}  // namespace

void connect_window_events(const Application& app, desktop::window::Window& window,
                           platform::clock::Clock& clock) {
  window.set_event_handler(
      [app, &window, &clock](WindowEvent event) { on_window_event(app, window, event, clock); });
}

std::string bus_name(std::string_view app_id) {
  std::string name;
  bool part_start = true;
  for (const char c : app_id) {
    if (part_start && c >= '0' && c <= '9') name += '_';
    name += c;
    part_start = c == '.';
  }
  return name;
}

int main(const Startup& startup) {
  desktop::loop::prepare();
  // The generated context is large; it is built where the stack is big enough for it.
  Context context;
  const auto built = platform::thread::run_with_stack(
      startup.context_stack, [&context] { context = generated_context(); });
  if (!built) {
    start_failed(StartFault::kOther, fmt::format(kNoContext, built.error()), nullptr);
    return 101;
  }

  auto opened = desktop::loop::open({.name = std::string(context.identity.product_name),
                                     .id = bus_name(context.identity.identifier)});
  if (!opened) {
    start_failed(StartFault::kOther, fmt::format(kNotOpened, opened.error().text), nullptr);
    return 1;
  }
  desktop::loop::Loop& loop = **opened;

  Run run;
  run.loop = &loop;
  run.context = &context;
  run.registrations = &startup.registrations;
  run.facts = system_facts(context);
  const Application app = run.app;
  run.facts.restart = [app] { app.restart(); };
  run.facts.leave = [] {
    std::fflush(nullptr);
    std::_Exit(0);
  };
  app.set_loop(&loop);

  // Building the shell: the guard asks whether a copy already runs.
  if (const auto claimed = loop.claim(); !claimed) {
    start_failed(claimed.error().silent_copy ? StartFault::kSilentCopy : StartFault::kOther,
                 fmt::format(kNotOpened, claimed.error().text), &loop);
    app.set_loop(nullptr);
    return 1;
  }
  loop.set_exit_asked([app] { return on_run_event(app, RunEvent::kExitRequested); });
  // The system ends the process once this returns: the program's end is done inside it, with
  // the code of an end asked before, if any, and all of it within the bound, counted from the
  // message. A running work is told to stop before anything else: a download would otherwise
  // hold its thread, and so the front, for the whole bound.
  loop.set_session_end([app] {
    const auto end = std::chrono::steady_clock::now() + kThreadsBound;
    if (const auto front = app.front()) front->stop_work();
    const ThreadEnds ends = let_go(app);
    (void)front_threads_ended(ends, end);
    std::fflush(nullptr);
    std::_Exit(app.exit_code().value_or(0));
  });

  // A copy that found another running hands over (the other reveals its window) and ends here.
  const int status = loop.run([&run] { started(run); }, [app] { reveal_main_window(app); });

  const bool restarting = app.restarting();
  const ThreadEnds ends = let_go(app);
  app.set_loop(nullptr);
  if (restarting) loop.restart(startup.args);
  opened->reset();
  const int code = app.exit_code().value_or(status);
  // The front's threads may be in a pass that uses the process's environment (a catalog
  // refresh, a ping), which ends with the process's statics: a refresh still running then read
  // a destroyed environment. They are waited for a while; threads still running after that end
  // with the process, left at once without ending its statics.
  if (!front_threads_ended(ends, std::chrono::steady_clock::now() + kThreadsBound)) {
    std::fflush(nullptr);
    std::_Exit(code);
  }
  return code;
}

std::expected<void, SetupError> setup(const Application& app, const Context& context,
                                      const SetupFacts& facts, const Registrations& registrations) {
  auto found = find_setup(facts);
  if (!found) return std::unexpected(std::move(found.error()));

  // The page's web process is the longest part of the start: it is started first, and the
  // front, the icon and the window's fitting are made while it comes up. Nothing of the page
  // reaches the front before setup has returned: its requests are served by this loop.
  if (context.windows.empty()) return std::unexpected(SetupError{std::string(kNoWindowEntry)});
  auto window = PageWindow::create(context, context.windows.front(), found->data_dir.path());
  if (!window) {
    return std::unexpected(
        SetupError{.text = std::move(window.error().text), .fault = fault_of(window.error().lack)});
  }
  PageWindow& page = **window;
  if (registrations.invoke) {
    page.set_command_handler([app, invoke = registrations.invoke](
                                 std::string_view name, std::string_view args, Reply reply) {
      invoke(app, name, args, std::move(reply));
    });
  }
  // The scheme must be known before the page loads; it asks for the front on each request.
  register_art_scheme(page, front_art([app] { return app.front(); }));
  keep_page_alive(app, page);
  app.set_main_window(std::move(*window));
  page.load();

  auto shell = std::make_shared<AppShell>(app);
  auto front = front::Front::create(front::FrontConfig{.brand = std::move(found->brand),
                                                       .data_dir = std::move(found->data_dir),
                                                       .target = std::move(found->target),
                                                       .game_root = std::nullopt,
                                                       .build_keys = std::move(found->build_keys),
                                                       .update_hook = std::move(found->update_hook),
                                                       .translocated = found->translocated},
                                    std::move(shell));
  // When start handed a kept version to its installer it has asked the shell to exit; that
  // takes effect after setup.
  auto background = front->start();
  app.set_front(std::move(front), std::move(background));
  app.set_dialogs(
      Dialogs::make(desktop::dialogs::system_host(), std::string(context.identity.product_name)));

  connect_window_events(app, page.frame());
  put_icon(page.frame());
  if (const auto fitted = fit_window(page.frame()); !fitted) {
    print_error_line(fmt::format(kNotFitted, fitted.error().text));
  }
  show_while_painting(app, page);
  return {};
}

Registrations program_registrations() {
  return Registrations{.invoke = [](const Application& app, std::string_view name,
                                    std::string_view args, Reply reply) {
    PageWindow* page = app.main_window();
    std::optional<PageCommandWindow> window;
    if (page != nullptr) window.emplace(*page);
    auto front = app.front();
    if (!front) {
      // Setup registers the front before the window exists; a page without one reaches nothing.
      reply.refuse(fmt::format(kNoFront, name));
      return;
    }
    const CommandTargets targets{.window = window ? &*window : nullptr,
                                 .front = front,
                                 .dialogs = app.dialogs(),
                                 .open = &open_in_explorer,
                                 .log = [front](std::string_view line) { front->log.write(line); }};
    invoke_handler(targets, name, args, std::move(reply));
  }};
}

void keep_page_alive(const Application& app, PageWindow& page, platform::clock::Clock& clock) {
  using Clock = std::chrono::steady_clock;
  // Shared by every copy of the observer: the view calls a copy of its own.
  auto last = std::make_shared<std::optional<Clock::time_point>>();
  page.set_process_end_observer([app, &page, &clock, last](ProcessEnd end) {
    const auto now = clock.now();
    if (*last && now - **last < kPageEndsApart) {
      const auto apart = std::chrono::duration_cast<std::chrono::seconds>(now - **last);
      log_line(app, fmt::format(kPageEndedAgain, end_text(end), apart.count()));
      show_page_lost(app, page.frame());
      return;
    }
    *last = now;
    log_line(app, fmt::format(kPageEnded, end_text(end)));
    page.load();
  });
}

void show_while_painting(const Application& app, PageWindow& page, platform::clock::Clock& clock) {
  page.show_veiled();
  const auto watch = [app, &clock] {
    platform::thread::name_current("orteg-first");
    clock.sleep(kFirstViewBound);
    app.post([app] {
      PageWindow* shown = app.main_window();
      if (shown == nullptr || !shown->veiled()) return;
      log_line(app, fmt::format(kNoFirstView, kFirstViewBound.count()));
      reveal_main_window(app);
    });
  };
  try {
    std::thread(watch).detach();
  } catch (const std::system_error&) {
    // Without the watch the window would wait for a page that may never paint.
    page.unveil();
  }
}

void reveal_main_window(const Application& app) {
  if (PageWindow* page = app.main_window()) {
    page->unveil();
    page->frame().restore();
    page->frame().show_and_focus();
  }
  tell_shown(app, true);
}

void on_window_event(const Application& app, desktop::window::Window& window, WindowEvent event,
                     platform::clock::Clock& clock) {
  switch (event) {
    case WindowEvent::kFocusGained:
      tell_shown(app, true);
      break;
    case WindowEvent::kFocusLost:
      try {
        std::thread([app, &clock] { watch_minimized(app, clock); }).detach();
      } catch (const std::system_error&) {
        // Without the watch a minimize after the loss goes unnoticed until the next event.
      }
      break;
    case WindowEvent::kSizeChanged:
      tell_shown(app, window.visible() && !window.minimized() && !is_veiled(app, window));
      break;
    case WindowEvent::kCloseAsked: {
      const auto answer = close_answer(app);
      if (!answer) {
        app.exit(0);
      } else if (*answer == kReveal) {
        reveal_main_window(app);
      } else if (*answer == kMinimize) {
        window.minimize();
      } else {
        app.exit(0);
      }
      break;
    }
  }
}

bool on_run_event(const Application& app, RunEvent event) {
  if (event != RunEvent::kExitRequested) return true;
  if (exit_answer(app) == kReveal) {
    reveal_main_window(app);
    return false;
  }
  return true;
}

void watch_minimized(const Application& app, platform::clock::Clock& clock) {
  platform::thread::name_current("orteg-watch");
  clock.sleep(kMinimizedCheck);
  // The window is asked where it lives, on the main thread.
  app.post([app] {
    PageWindow* page = app.main_window();
    if (page != nullptr && page->frame().minimized()) tell_shown(app, false);
  });
}

}  // namespace app::main
