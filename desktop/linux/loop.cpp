// The loop and the single-instance guard on this system: the toolkit's application, which claims
// its identifier on the session bus (a second start finds it owned, hands over by activating the
// first and ends), and the default main context of GLib, on which tasks are posted from any
// thread. SIGTERM, SIGINT and SIGHUP are the exits the program did not ask for; one that ends the
// loop is told in its status.
#include "desktop/loop.h"

#include <fmt/format.h>
#include <gio/gio.h>
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <unistd.h>

#include <array>
#include <csignal>
#include <cstdio>
#include <utility>

#include "desktop/linux/painting.h"
#include "platform/host.h"

namespace desktop::loop {
namespace {

namespace text {
constexpr std::string_view kNoDisplay = "no display to open a window on";
constexpr std::string_view kBadId = "\"{}\" is no application id";
constexpr std::string_view kUnknown = "unknown error";
}  // namespace text

// A loop that a signal ended gives 128 and the signal's number, as a program the signal had
// ended would: the shell that started it learns that the signal ended it.
constexpr int kSignalEnd = 128;

gboolean run_task(gpointer data) {
  (*static_cast<Task*>(data))();
  return G_SOURCE_REMOVE;
}

void drop_task(gpointer data) { delete static_cast<Task*>(data); }

class GtkLoop final : public Loop {
 public:
  GtkLoop(GtkApplication* application, std::string id) : gtk_(application), id_(std::move(id)) {
    g_signal_connect(gtk_, "activate", G_CALLBACK(activated), this);
  }
  GtkLoop(const GtkLoop&) = delete;
  GtkLoop& operator=(const GtkLoop&) = delete;
  ~GtkLoop() override {
    for (const guint source : signals_) g_source_remove(source);
    g_signal_handlers_disconnect_by_data(gtk_, this);
    g_object_unref(gtk_);
    if (bus_ != nullptr) g_object_unref(bus_);
  }

  std::expected<bool, Error> claim() override {
    // The guard asks the session bus whether a copy already runs.
    GError* error = nullptr;
    if (g_application_register(G_APPLICATION(gtk_), nullptr, &error) == FALSE) {
      Error failed{std::string(error != nullptr ? error->message : text::kUnknown)};
      if (error != nullptr) g_error_free(error);
      return std::unexpected(std::move(failed));
    }
    // Kept to let go of the name before a restart; the application forgets it when it ends.
    bus_ = g_application_get_dbus_connection(G_APPLICATION(gtk_));
    if (bus_ != nullptr) g_object_ref(bus_);
    const bool first = g_application_get_is_remote(G_APPLICATION(gtk_)) == FALSE;
    if (first) {
      for (Asked& asked : asked_) {
        signals_.push_back(g_unix_signal_add(asked.number, exit_signal, &asked));
      }
    }
    return first;
  }

  void set_exit_asked(std::function<bool()> handler) override { exit_asked_ = std::move(handler); }

  // The session's end comes as a signal here.
  void set_session_end(Task) override {}

  // A second start that finds the name free is the first; it never asks this copy.
  void decline_hand_over(Task) override { let_go_of_name(); }

  int run(Task started, Task again) override {
    started_ = std::move(started);
    again_ = std::move(again);
    // A copy that found another running hands over (the other reveals its window) and ends here.
    const int status = g_application_run(G_APPLICATION(gtk_), 0, nullptr);
    return ended_by_ != 0 ? kSignalEnd + ended_by_ : status;
  }

  void quit() override {
    post([application = Held(G_APPLICATION(g_object_ref(gtk_)), Unref{})] {
      g_application_quit(application.get());
    });
  }

  void restart(const std::vector<std::string>& args) override {
    let_go_of_name();
    const auto program = platform::host::program_path();
    if (!program) return;
    std::vector<std::string> copies = args;
    if (copies.empty()) copies.push_back(program->string());
    std::vector<char*> argv;
    for (auto& arg : copies) argv.push_back(arg.data());
    argv.push_back(nullptr);
    std::fflush(nullptr);
    ::execv(program->c_str(), argv.data());
  }

 private:
  struct Unref {
    void operator()(GApplication* application) const { g_object_unref(application); }
  };
  using Held = std::shared_ptr<GApplication>;

  static void activated(GApplication* application, gpointer data) {
    auto* self = static_cast<GtkLoop*>(data);
    if (self->set_up_) {
      // A second start handed over to this one.
      if (self->again_) self->again_();
      return;
    }
    // The first activation is this program's own start, when the loop starts.
    self->set_up_ = true;
    g_application_hold(application);
    if (self->started_) self->started_();
  }

  // Lets go of the identifier's name on the session bus: the next start of the program is the
  // first.
  void let_go_of_name() {
    if (bus_ == nullptr) return;
    GVariant* released = g_dbus_connection_call_sync(
        bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "ReleaseName", g_variant_new("(s)", id_.c_str()), nullptr, G_DBUS_CALL_FLAGS_NONE, -1,
        nullptr, nullptr);
    if (released != nullptr) g_variant_unref(released);
  }

  // A signal that the program answers by going on (it asked the player) leaves no trace: only
  // the one that ends the loop gives its code.
  static gboolean exit_signal(gpointer data) {
    const auto* asked = static_cast<const Asked*>(data);
    GtkLoop* self = asked->loop;
    if (!self->exit_asked_ || self->exit_asked_()) {
      if (self->ended_by_ == 0) self->ended_by_ = asked->number;
      self->quit();
    }
    return G_SOURCE_CONTINUE;
  }

  // What each signal's source is given: the loop and the signal.
  struct Asked {
    GtkLoop* loop;
    int number;
  };

  GtkApplication* gtk_;  // owned
  std::string id_;
  GDBusConnection* bus_ = nullptr;  // owned when set
  std::vector<guint> signals_;
  std::array<Asked, 3> asked_{{{this, SIGTERM}, {this, SIGINT}, {this, SIGHUP}}};
  int ended_by_ = 0;  // the signal that ended the loop, 0 while none did
  std::function<bool()> exit_asked_;
  Task started_, again_;
  bool set_up_ = false;
};

}  // namespace

void post(Task task) {
  // An idle source of the default context: attached from any thread, run by the loop of the
  // main thread in the order of attaching among sources of one priority.
  g_idle_add_full(G_PRIORITY_DEFAULT, run_task, new Task(std::move(task)), drop_task);
}

void prepare() {
  // Before any thread and any web view: the engine's processes inherit the choice.
  painting::choose_painting();
}

std::expected<std::unique_ptr<Loop>, Error> open(const Options& options) {
  if (gtk_init_check(nullptr, nullptr) == FALSE) {
    return std::unexpected(Error{std::string(text::kNoDisplay)});
  }
  // The desktop's name for the program: the title of any window of the toolkit's own that names
  // none (a question before a file is replaced), which would otherwise be the executable's name.
  g_set_application_name(options.name.c_str());
  if (g_application_id_is_valid(options.id.c_str()) == FALSE) {
    return std::unexpected(Error{fmt::format(text::kBadId, options.id)});
  }
  GtkApplication* application =
      gtk_application_new(options.id.c_str(), G_APPLICATION_DEFAULT_FLAGS);
  return std::make_unique<GtkLoop>(application, options.id);
}

}  // namespace desktop::loop
