// The program's entry and the window's life; see main.h.
//
// The window's handlers hold a copy of the application handle, which holds the window: main
// drops the window and the registered state once the loop has ended, which ends that cycle.
#include "app/main.h"

#include <fmt/format.h>
#include <gio/gio.h>
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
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
#include "app/painting.h"
#include "desktop/dialogs.h"
#include "front/front.h"
#include "platform/host.h"
#include "platform/thread.h"

namespace app::main {
namespace {

constexpr std::string_view kNotOpened = "Ортег: окно не открылось: {}";
constexpr std::string_view kNotFitted = "Ортег: окно не подогнано под экран: {}";
constexpr std::string_view kSetupFailed = "Ортег: {}";
constexpr std::string_view kNoContext = "Ортег: the window context could not be built: {}";
constexpr std::string_view kNoDisplay = "no display to open a window on";
constexpr std::string_view kBadId = "\"{}\" is no application id";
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

// How long the end waits for the front's threads; the bound only keeps a slow network from
// holding the process once its window is gone.
constexpr auto kThreadsBound = std::chrono::seconds(5);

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

// --- questions to a window; a failure counts as visible and not minimized --------------------

bool is_visible(GtkWindow* window) { return gtk_widget_get_visible(GTK_WIDGET(window)) != FALSE; }

// A veiled window is mapped, and so visible to the toolkit, but not on the screen.
bool is_veiled(const Application& app, GtkWindow* window) {
  const PageWindow* page = app.main_window();
  return page != nullptr && page->window() == window && page->veiled();
}

bool is_minimized(GtkWindow* window) {
  GdkWindow* surface = gtk_widget_get_window(GTK_WIDGET(window));
  if (surface == nullptr) return false;
  return (gdk_window_get_state(surface) & GDK_WINDOW_STATE_ICONIFIED) != 0;
}

// --- the toolkit's signals --------------------------------------------------------------------

struct Bound {
  Application app;
  platform::clock::Clock* clock = nullptr;
};

void unbind(gpointer data, GClosure*) { delete static_cast<Bound*>(data); }

template <WindowEvent event>
gboolean window_signal(GtkWidget* widget, GdkEvent*, gpointer data) {
  const auto* bound = static_cast<Bound*>(data);
  on_window_event(bound->app, GTK_WINDOW(widget), event, *bound->clock);
  // The close is held back here, always; what follows is the front's to decide.
  return event == WindowEvent::kCloseAsked ? TRUE : FALSE;
}

void connect(GtkWindow* window, const char* signal, GCallback handler, const Application& app,
             platform::clock::Clock& clock) {
  g_signal_connect_data(window, signal, handler, new Bound{app, &clock}, unbind, GConnectFlags{});
}

gboolean exit_signal(gpointer data) {
  const Application& app = static_cast<Bound*>(data)->app;
  if (on_run_event(app, RunEvent::kExitRequested)) app.exit(0);
  return G_SOURCE_CONTINUE;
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

void page_lost_answered(GtkDialog* dialog, gint, gpointer data) {
  static_cast<Bound*>(data)->app.exit(kPageLostExit);
  gtk_widget_destroy(GTK_WIDGET(dialog));
}

// The message a page that keeps ending leaves instead of a loop of loads; it is the program's
// own window, shown whether or not the window "main" ever was.
void show_page_lost(const Application& app, GtkWindow* owner) {
  GtkWidget* dialog =
      gtk_message_dialog_new(owner, GTK_DIALOG_DESTROY_WITH_PARENT, GTK_MESSAGE_ERROR,
                             GTK_BUTTONS_NONE, "%s", std::string(kPageLostTitle).c_str());
  gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s",
                                           std::string(kPageLostText).c_str());
  gtk_dialog_add_button(GTK_DIALOG(dialog), std::string(kPageLostClose).c_str(),
                        GTK_RESPONSE_CLOSE);
  gtk_window_set_title(GTK_WINDOW(dialog), gtk_window_get_title(owner));
  // Any ending of the message (its button, the frame's close, Escape) ends the program.
  g_signal_connect_data(dialog, "response", G_CALLBACK(page_lost_answered), new Bound{app}, unbind,
                        GConnectFlags{});
  gtk_window_present(GTK_WINDOW(dialog));
}

// --- the icon ---------------------------------------------------------------------------------

// The program's icon at every size a desktop asks for, on the window and, as the default, on
// the program's other windows (the native dialogs) that name none of their own.
void put_icon(GtkWindow* window) {
  GList* pictures = nullptr;
  for (const int size : icon::kSizes) {
    const icon::Picture picture = icon::draw(size);
    GBytes* bytes = g_bytes_new(picture.rgba.data(), picture.rgba.size());
    pictures = g_list_append(pictures, gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8,
                                                                 size, size, size * 4));
    g_bytes_unref(bytes);
  }
  gtk_window_set_default_icon_list(pictures);
  gtk_window_set_icon_list(window, pictures);
  g_list_free_full(pictures, g_object_unref);
}

// --- the run ------------------------------------------------------------------------------------

struct Run {
  Application app;
  const Context* context = nullptr;
  const Registrations* registrations = nullptr;
  SetupFacts facts;
  bool set_up = false;
};

void activated(GApplication* application, gpointer data) {
  auto* run = static_cast<Run*>(data);
  if (run->set_up) {
    // A second start handed over to this one.
    reveal_main_window(run->app);
    return;
  }
  // The first activation is this program's own start, when the loop starts.
  run->set_up = true;
  g_application_hold(application);
  const auto done = setup(run->app, *run->context, run->facts, *run->registrations);
  if (!done) {
    print_error_line(fmt::format(kSetupFailed, done.error().text));
    run->app.exit(1);
  }
}

// Whether the front is destroyed (every thread that held it has let go, and the last one has
// finished destroying it) and its background thread has ended, waiting up to kThreadsBound for
// both.
bool front_threads_ended(const front::ThreadEnd* destroyed, const front::ThreadEnd* background) {
  const auto end = std::chrono::steady_clock::now() + kThreadsBound;
  while ((destroyed != nullptr && !destroyed->ended()) ||
         (background != nullptr && !background->ended())) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// Starts the program again in this process, once the shell has let go of the bus name.
void start_again(GDBusConnection* bus, const std::string& name, const Startup& startup) {
  if (bus != nullptr) {
    GVariant* released = g_dbus_connection_call_sync(
        bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "ReleaseName",
        g_variant_new("(s)", name.c_str()), nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
    if (released != nullptr) g_variant_unref(released);
  }
  const auto program = platform::host::program_path();
  if (!program) return;
  std::vector<char*> argv;
  std::vector<std::string> args = startup.args;
  if (args.empty()) args.push_back(program->string());
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  std::fflush(nullptr);
  ::execv(program->c_str(), argv.data());
}

}  // namespace

void connect_window_events(const Application& app, GtkWindow* window,
                           platform::clock::Clock& clock) {
  connect(window, "focus-in-event", G_CALLBACK(window_signal<WindowEvent::kFocusGained>), app,
          clock);
  connect(window, "focus-out-event", G_CALLBACK(window_signal<WindowEvent::kFocusLost>), app,
          clock);
  connect(window, "configure-event", G_CALLBACK(window_signal<WindowEvent::kSizeChanged>), app,
          clock);
  connect(window, "window-state-event", G_CALLBACK(window_signal<WindowEvent::kSizeChanged>), app,
          clock);
  connect(window, "delete-event", G_CALLBACK(window_signal<WindowEvent::kCloseAsked>), app, clock);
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
  // Before any thread and any web view: the engine's processes inherit the choice.
  painting::choose_painting();
  // The generated context is large; it is built where the stack is big enough for it.
  Context context;
  const auto built = platform::thread::run_with_stack(
      startup.context_stack, [&context] { context = generated_context(); });
  if (!built) {
    print_error_line(fmt::format(kNoContext, built.error()));
    return 101;
  }

  if (gtk_init_check(nullptr, nullptr) == FALSE) {
    print_error_line(fmt::format(kNotOpened, kNoDisplay));
    return 1;
  }
  // The desktop's name for the program: the title of any window of the toolkit's own that names
  // none (a question before a file is replaced), which would otherwise be the executable's name.
  g_set_application_name(std::string(context.identity.product_name).c_str());
  const std::string id = bus_name(context.identity.identifier);
  if (g_application_id_is_valid(id.c_str()) == FALSE) {
    print_error_line(fmt::format(kNotOpened, fmt::format(kBadId, id)));
    return 1;
  }

  Run run;
  run.context = &context;
  run.registrations = &startup.registrations;
  run.facts = system_facts(context);
  const Application app = run.app;
  run.facts.restart = [app] { app.restart(); };
  run.facts.leave = [] {
    std::fflush(nullptr);
    std::_Exit(0);
  };

  GtkApplication* gtk = gtk_application_new(id.c_str(), G_APPLICATION_DEFAULT_FLAGS);
  app.set_gtk(gtk);
  g_signal_connect(gtk, "activate", G_CALLBACK(activated), &run);

  // Building the shell: the guard asks the session bus whether a copy already runs.
  GError* error = nullptr;
  if (g_application_register(G_APPLICATION(gtk), nullptr, &error) == FALSE) {
    print_error_line(fmt::format(kNotOpened, error != nullptr ? error->message : "unknown error"));
    if (error != nullptr) g_error_free(error);
    g_object_unref(gtk);
    return 1;
  }
  // Kept to let go of the name before a restart; the application forgets it when it ends.
  GDBusConnection* bus = g_application_get_dbus_connection(G_APPLICATION(gtk));
  if (bus != nullptr) g_object_ref(bus);
  std::vector<guint> signals;
  if (g_application_get_is_remote(G_APPLICATION(gtk)) == FALSE) {
    for (const int number : {SIGTERM, SIGINT, SIGHUP}) {
      signals.push_back(
          g_unix_signal_add_full(G_PRIORITY_DEFAULT, number, exit_signal, new Bound{app, nullptr},
                                 [](gpointer data) { delete static_cast<Bound*>(data); }));
    }
  }

  // A copy that found another running hands over (the other reveals its window) and ends here.
  const int status = g_application_run(G_APPLICATION(gtk), 0, nullptr);

  for (const guint source : signals) g_source_remove(source);
  const bool restarting = app.restarting();
  std::shared_ptr<const front::ThreadEnd> destroyed;
  if (const auto front = app.front()) destroyed = front->destroyed();
  const auto background = app.background_end();
  app.set_main_window(nullptr);
  app.set_dialogs(nullptr);
  app.set_front(nullptr);
  app.set_gtk(nullptr);
  g_object_unref(gtk);
  if (restarting) start_again(bus, id, startup);
  if (bus != nullptr) g_object_unref(bus);
  const int code = app.exit_code().value_or(status);
  // The front's threads may be in a pass that uses the process's environment (a catalog
  // refresh, a ping), which ends with the process's statics: a refresh still running then read
  // a destroyed environment. They are waited for a while; threads still running after that end
  // with the process, left at once without ending its statics.
  if (!front_threads_ended(destroyed.get(), background.get())) {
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
  auto window = PageWindow::create(context, context.windows.front());
  if (!window) return std::unexpected(SetupError{std::move(window.error().text)});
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

  connect_window_events(app, page.window());
  put_icon(page.window());
  if (const auto fitted = fit_window(page.window(), page.web_view()); !fitted) {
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
      show_page_lost(app, page.window());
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
    GtkWindow* window = page->window();
    page->unveil();
    gtk_window_deiconify(window);
    gtk_widget_show(GTK_WIDGET(window));
    gtk_window_present(window);
  }
  tell_shown(app, true);
}

void on_window_event(const Application& app, GtkWindow* window, WindowEvent event,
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
      tell_shown(app, is_visible(window) && !is_minimized(window) && !is_veiled(app, window));
      break;
    case WindowEvent::kCloseAsked: {
      const auto answer = close_answer(app);
      if (!answer) {
        app.exit(0);
      } else if (*answer == kReveal) {
        reveal_main_window(app);
      } else if (*answer == kMinimize) {
        gtk_window_iconify(window);
      } else {
        app.exit(0);
      }
      break;
    }
    case WindowEvent::kOther:
      break;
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
    if (page != nullptr && is_minimized(page->window())) tell_shown(app, false);
  });
}

}  // namespace app::main
