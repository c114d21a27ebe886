// The window's life in this process under the test display (xvfb-run): the host interface
// delivering views to a real page, and the window's handlers answering from a real front whose
// work phase the test sets.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string_view>
#include <thread>
#include <vector>

#include "app/commands_handler.h"
#include "app/linux/testing/window_driver.h"
#include "app/main.h"
#include "app/shell.h"
#include "core/testing/faulty_env.h"
#include "front/front.h"
#include "front/testing/front_probe.h"
#include "front/testing/front_world.h"
#include "front/testing/sample_views.h"

// Last: Xlib's macros (None, Status, Bool) would break the headers above.
#include <gdk/gdkx.h>

namespace app::generated {
std::span<const page::PageFile> fixture_files();
}  // namespace app::generated

namespace app::main {
namespace {

constexpr auto kHangBound = std::chrono::seconds(20);

// Runs the main loop until `done` holds (bounded).
bool run_until(const std::function<bool()>& done) {
  return app::testing::run_until(done, kHangBound);
}

// The web engine's page processes among this process's descendants (the engine may start them
// through a sandbox of its own), by their command's name.
std::vector<pid_t> page_processes() {
  std::multimap<pid_t, pid_t> children;  // by parent
  std::map<pid_t, std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(entry.path() / "stat");
    std::string stat;
    if (!std::getline(in, stat)) continue;
    // "pid (comm) state ppid ...": the command may hold spaces and parentheses of its own.
    const auto open = stat.find('('), close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    const pid_t pid = std::stoi(name);
    names[pid] = stat.substr(open + 1, close - open - 1);
    std::istringstream rest(stat.substr(close + 2));
    char state = 0;
    pid_t parent = 0;
    rest >> state >> parent;
    children.emplace(parent, pid);
  }
  std::vector<pid_t> found, walk{::getpid()};
  while (!walk.empty()) {
    const pid_t at = walk.back();
    walk.pop_back();
    for (auto [it, end] = children.equal_range(at); it != end; ++it) {
      walk.push_back(it->second);
      // The kernel keeps 15 characters of "WebKitWebProcess".
      if (names[it->second].starts_with("WebKitWebProces")) found.push_back(it->second);
    }
  }
  return found;
}

// The toplevel message dialog shown now, if any.
GtkMessageDialog* shown_message() {
  GtkMessageDialog* found = nullptr;
  GList* windows = gtk_window_list_toplevels();
  for (GList* at = windows; at != nullptr; at = at->next) {
    if (GTK_IS_MESSAGE_DIALOG(at->data) && gtk_widget_get_visible(GTK_WIDGET(at->data))) {
      found = GTK_MESSAGE_DIALOG(at->data);
    }
  }
  g_list_free(windows);
  return found;
}

class WindowLifeTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { displayed_ = gtk_init_check(nullptr, nullptr); }

  void SetUp() override {
    if (!displayed_) GTEST_SKIP() << "no display: the window tests run under xvfb-run";
    context_ = generated_context();
    context_.page_files = generated::fixture_files();
  }

  void TearDown() override {
    app_.set_front(nullptr);
    app_.set_main_window(nullptr);
  }

  // The window "main" on `page`, loaded, its page's calls recorded.
  void open_window(std::string_view page) {
    WindowEntry entry = context_.windows.front();
    entry.page = page;
    auto made = PageWindow::create(context_, entry, {});
    ASSERT_TRUE(made) << made.error().text;
    (*made)->set_command_handler([this](std::string_view name, std::string_view args, Reply reply) {
      if (name == "loaded") loaded_ = true;
      if (name == "got")
        seqs_.push_back(nlohmann::json::parse(args).at("seq").get<std::uint64_t>());
      reply.value("null");
    });
    (*made)->load();
    app_.set_main_window(std::move(*made));
    ASSERT_TRUE(run_until([this] { return loaded_; }));
  }

  std::shared_ptr<front::Front> make_front() {
    auto front = front::Front::create(world_.config(), std::make_shared<AppShell>(app_));
    app_.set_front(front);
    return front;
  }

  // As the work engine sets them while a work runs: the phase, and the work held for as long as
  // the caller keeps the hold (which it ends before the front).
  [[nodiscard]] std::optional<front::WorkSlot::Hold> set_phase(front::Front& front,
                                                               front::WorkPhase phase) {
    const bool idle = phase.idle();
    front::testing::FrontProbe::set_up(
        front, [&phase](front::FrontState& s) { s.phase = std::move(phase); });
    if (idle) return std::nullopt;
    return front::testing::FrontWorld::hold_work(front);
  }

  // The question the player is asked, which the page draws from the view's confirmation.
  [[nodiscard]] static front::PendingConfirm pending(front::Front& front) {
    return front::testing::FrontProbe::read(front,
                                            [](const front::FrontState& s) { return s.pending; });
  }

  GtkWindow* window() { return GTK_WINDOW(app_.main_window()->frame().native()); }
  desktop::window::Window& frame() { return app_.main_window()->frame(); }

  static inline bool displayed_ = false;
  Context context_;
  Application app_;
  front::testing::FrontWorld world_;
  bool loaded_ = false;
  std::vector<std::uint64_t> seqs_;
  core::testing::ManualClock clock_;  // outlives the watches the tests start
};

TEST_F(WindowLifeTest, ViewsFromSeveralThreadsReachThePageInOrder) {
  open_window("views.html");
  AppShell shell(app_);
  // The front emits under its last-view lock, numbering as it goes; so do these threads.
  std::mutex last_view;
  std::uint64_t seq = 0;
  const front::View sample = front::testing::full_main_view(2, 2);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 25; ++i) {
        std::lock_guard hold(last_view);
        front::View view = sample;
        view.seq = ++seq;
        shell.emit(view);
      }
    });
  }
  for (auto& thread : threads) thread.join();
  ASSERT_TRUE(run_until([this] { return seqs_.size() == 100; })) << seqs_.size();
  for (std::size_t i = 0; i < seqs_.size(); ++i) EXPECT_EQ(seqs_[i], i + 1);
}

TEST_F(WindowLifeTest, PublishReturnsWhileTheLoopIsBusy) {
  open_window("views.html");
  const auto front = make_front();
  // This thread, the loop's, waits for the publishing one: an emit that ran the page's delivery
  // inline or waited for the loop would never return.
  auto published =
      std::async(std::launch::async, [&] { front::testing::FrontProbe::publish(*front); });
  ASSERT_EQ(published.wait_for(kHangBound), std::future_status::ready);
  EXPECT_TRUE(seqs_.empty());  // nothing delivered until the loop runs
  ASSERT_TRUE(run_until([this] { return !seqs_.empty(); }));
  EXPECT_EQ(seqs_.front(), 1u);
}

TEST_F(WindowLifeTest, CloseWithNoWorkEndsWithZero) {
  open_window("index.html");
  make_front();
  on_window_event(app_, frame(), WindowEvent::kCloseAsked);
  EXPECT_EQ(app_.exit_code(), 0);
}

TEST_F(WindowLifeTest, CloseWithoutAFrontEndsWithZero) {
  open_window("index.html");
  on_window_event(app_, frame(), WindowEvent::kCloseAsked);
  EXPECT_EQ(app_.exit_code(), 0);
}

TEST_F(WindowLifeTest, CloseWhileTheGameRunsKeepsRunningAndMarksNotShown) {
  open_window("index.html");
  const auto front = make_front();
  const auto work = set_phase(*front, {front::WorkPhase::InGame{}});
  on_window_event(app_, frame(), WindowEvent::kCloseAsked);
  EXPECT_EQ(app_.exit_code(), std::nullopt);
  EXPECT_FALSE(front::testing::FrontWorld::window_shown(*front));
  EXPECT_TRUE(front::testing::FrontWorld::minimized_by_close(*front));
  EXPECT_EQ(pending(*front), front::PendingConfirm::kNone);
}

TEST_F(WindowLifeTest, CloseOrSignalDuringADownloadRevealsTheQuestion) {
  for (const bool signal : {false, true}) {
    SCOPED_TRACE(signal ? "signal" : "close");
    open_window("index.html");
    const auto front = make_front();
    const auto work = set_phase(*front, {front::WorkPhase::Working{}});
    front->shown(false);
    if (signal) {
      EXPECT_FALSE(on_run_event(app_, RunEvent::kExitRequested));
    } else {
      on_window_event(app_, frame(), WindowEvent::kCloseAsked);
    }
    EXPECT_EQ(app_.exit_code(), std::nullopt);
    EXPECT_EQ(pending(*front), front::PendingConfirm::kQuit);
    EXPECT_TRUE(gtk_widget_get_visible(GTK_WIDGET(window())));
    EXPECT_TRUE(front::testing::FrontWorld::window_shown(*front));
    EXPECT_TRUE(front::testing::FrontWorld::refresh_owed(*front));
    TearDown();
    loaded_ = false;
  }
}

TEST_F(WindowLifeTest, ASignalWithNoWorkLetsTheExitGoOn) {
  open_window("index.html");
  make_front();
  EXPECT_TRUE(on_run_event(app_, RunEvent::kExitRequested));
}

TEST_F(WindowLifeTest, RevealShowsTheWindowAndTellsTheFront) {
  open_window("index.html");
  const auto front = make_front();
  front->shown(false);
  EXPECT_FALSE(gtk_widget_get_visible(GTK_WIDGET(window())));
  reveal_main_window(app_);
  EXPECT_TRUE(gtk_widget_get_visible(GTK_WIDGET(window())));
  EXPECT_TRUE(front::testing::FrontWorld::window_shown(*front));
  EXPECT_TRUE(front::testing::FrontWorld::refresh_owed(*front));
}

// The window waits off the screen for its page to say that its first view is painted; `shown`
// puts it on the screen. A page that never says so leaves no invisible program: after the bound
// the window is revealed all the same, which the log tells. Either way the front counts the
// window as shown only once it is on the screen.
TEST_F(WindowLifeTest, TheVeiledWindowIsRevealedByShownOrAfterTheBound) {
  const std::string kNoFirstView = "the page painted no first view within " +
                                   std::to_string(kFirstViewBound.count()) +
                                   " s; the window is shown without it";
  for (const bool page_says_shown : {true, false}) {
    SCOPED_TRACE(page_says_shown ? "shown" : "never shown");
    loaded_ = false;
    open_window("index.html");
    const auto front = make_front();
    front->shown(false);
    core::testing::Gate bound;
    clock_.clear_pauses();
    clock_.on_sleep([&bound] { bound.pass(); });
    const auto start = clock_.now();
    show_while_painting(app_, *app_.main_window(), clock_);
    bound.wait_for_arrivals(1);
    EXPECT_EQ(clock_.pauses(), std::vector<std::chrono::milliseconds>{kFirstViewBound});

    GdkWindow* surface = gtk_widget_get_window(GTK_WIDGET(window()));
    ASSERT_TRUE(run_until([&] { return gdk_window_is_viewable(surface) != FALSE; }));
    EXPECT_TRUE(app_.main_window()->veiled());
    on_window_event(app_, frame(), WindowEvent::kSizeChanged, clock_);
    EXPECT_FALSE(front::testing::FrontWorld::window_shown(*front)) << "shown while veiled";

    if (page_says_shown) {
      PageCommandWindow(*app_.main_window()).show_and_focus();
      EXPECT_FALSE(app_.main_window()->veiled());
    }
    bound.open();
    // The watch posts its task to the loop as soon as its pause is over; a task posted after
    // that runs after it.
    ASSERT_TRUE(run_until([&] { return clock_.now() >= start + kFirstViewBound; }));
    ASSERT_TRUE(run_until([&] { return !app_.main_window()->veiled(); }));
    bool passed = false;
    app_.post([&] { passed = true; });
    ASSERT_TRUE(run_until([&] { return passed; }));
    const auto lines = front::testing::FrontWorld::log_texts(*front);
    EXPECT_EQ(std::ranges::count(lines, kNoFirstView), page_says_shown ? 0 : 1);
    if (!page_says_shown) {
      EXPECT_TRUE(front::testing::FrontWorld::window_shown(*front));
    }
    clock_.on_sleep(nullptr);
    app_.set_front(nullptr);
    app_.set_main_window(nullptr);
  }
}

TEST_F(WindowLifeTest, AHiddenWindowIsNotShownAfterASizeChange) {
  open_window("index.html");
  const auto front = make_front();
  on_window_event(app_, frame(), WindowEvent::kSizeChanged);
  EXPECT_FALSE(front::testing::FrontWorld::window_shown(*front));
  on_window_event(app_, frame(), WindowEvent::kFocusGained);
  EXPECT_TRUE(front::testing::FrontWorld::window_shown(*front));
}

TEST_F(WindowLifeTest, FocusLostWithoutMinimizingKeepsTheWindowShown) {
  open_window("index.html");
  const auto front = make_front();
  reveal_main_window(app_);
  bool watched = false;
  // The watch's pause is the test's; its check runs on this loop.
  core::testing::ManualClock clock;
  watch_minimized(app_, clock);
  EXPECT_EQ(clock.pauses(), std::vector<std::chrono::milliseconds>{kMinimizedCheck});
  app_.post([&] { watched = true; });
  ASSERT_TRUE(run_until([&] { return watched; }));
  EXPECT_TRUE(front::testing::FrontWorld::window_shown(*front));
}

// A minimize as a window manager makes it: the window is unmapped by another client, which the
// toolkit takes as iconified. The check after the lost focus then marks the window not shown.
TEST_F(WindowLifeTest, FocusLostAndMinimizedMarksTheWindowNotShown) {
  open_window("index.html");
  const auto front = make_front();
  reveal_main_window(app_);
  GdkWindow* surface = gtk_widget_get_window(GTK_WIDGET(window()));
  ASSERT_TRUE(run_until([&] { return gdk_window_is_viewable(surface) != FALSE; }));
  Display* other = XOpenDisplay(nullptr);
  ASSERT_NE(other, nullptr);
  XUnmapWindow(other, gdk_x11_window_get_xid(surface));
  XFlush(other);
  ASSERT_TRUE(
      run_until([&] { return (gdk_window_get_state(surface) & GDK_WINDOW_STATE_ICONIFIED) != 0; }));
  XCloseDisplay(other);
  front->shown(true);  // as if the unmap itself had not been seen
  on_window_event(app_, frame(), WindowEvent::kFocusLost, clock_);
  EXPECT_TRUE(run_until([&] { return !front::testing::FrontWorld::window_shown(*front); }));
}

// The page's process killed from outside, as a crash of the engine ends it: each time the page is
// loaded again and logged, and a second end soon after the one before asks the player to close
// instead of loading the page once more.
TEST_F(WindowLifeTest, PageWhoseProcessEndsIsLoadedAgainUntilItEndsTwiceInAShortTime) {
  open_window("index.html");
  const auto front = make_front();
  keep_page_alive(app_, *app_.main_window(), clock_);
  const auto kill_page = [] {
    const auto pids = page_processes();
    ASSERT_FALSE(pids.empty());
    for (const pid_t pid : pids) ::kill(pid, SIGKILL);
  };
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    loaded_ = false;
    kill_page();
    ASSERT_TRUE(run_until([this] { return loaded_; }));
    EXPECT_EQ(shown_message(), nullptr);
    clock_.advance(kPageEndsApart);
  }
  const auto lines = front::testing::FrontWorld::log_texts(*front);
  EXPECT_EQ(
      std::ranges::count(lines, "the page's process ended (crashed); the page is loaded again"), 3);

  loaded_ = false;
  kill_page();
  ASSERT_TRUE(run_until([this] { return loaded_; }));
  clock_.advance(kPageEndsApart - std::chrono::seconds(1));
  loaded_ = false;
  kill_page();
  GtkMessageDialog* message = nullptr;
  ASSERT_TRUE(run_until([&] { return (message = shown_message()) != nullptr; }))
      << ::testing::PrintToString(front::testing::FrontWorld::log_texts(*front));
  EXPECT_TRUE(std::ranges::any_of(front::testing::FrontWorld::log_texts(*front), [](auto& line) {
    return line ==
           "the page's process ended (crashed) 29 s after the end before; the page is not loaded "
           "again";
  }));
  GtkWidget* button = gtk_dialog_get_widget_for_response(GTK_DIALOG(message), GTK_RESPONSE_CLOSE);
  ASSERT_NE(button, nullptr);
  EXPECT_STREQ(gtk_button_get_label(GTK_BUTTON(button)), "Закрыть");
  EXPECT_EQ(app_.exit_code(), std::nullopt);
  gtk_button_clicked(GTK_BUTTON(button));
  EXPECT_EQ(app_.exit_code(), 1);
  EXPECT_FALSE(loaded_);  // nothing loaded after the second end
}

// The button of `dialog` labelled `label`; null when it has none.
GtkWidget* button_labelled(GtkWidget* widget, std::string_view label) {
  if (GTK_IS_BUTTON(widget)) {
    const gchar* text = gtk_button_get_label(GTK_BUTTON(widget));
    return text != nullptr && label == text ? widget : nullptr;
  }
  if (!GTK_IS_CONTAINER(widget)) return nullptr;
  GtkWidget* found = nullptr;
  GList* children = gtk_container_get_children(GTK_CONTAINER(widget));
  for (GList* at = children; at != nullptr && found == nullptr; at = at->next) {
    found = button_labelled(GTK_WIDGET(at->data), label);
  }
  g_list_free(children);
  return found;
}

// The message shown when the program has no window (a start that failed): a window of its own,
// its title, text and buttons as given, and the call returns once it was ended, saying how, as
// on Windows.
TEST(WindowAloneMessage, ShowsItsTextAndSaysHowItEnded) {
  using desktop::window::MessageEnd;
  if (!gtk_init_check(nullptr, nullptr)) GTEST_SKIP() << "no display";
  struct Seen {
    std::string act;  // the button pressed, or "end" for the program's own end
    std::string title, text;
    bool link_shown = false;
    bool acted = false;
  };
  const struct Case {
    const char* name;
    std::string link;
    std::string act;
    MessageEnd ended;
  } cases[] = {
      {"its button", "", "Закрыть", MessageEnd::kClosed},
      {"its link", "Скачать", "Скачать", MessageEnd::kLink},
      {"its button beside the link", "Скачать", "Закрыть", MessageEnd::kClosed},
      {"the program's end", "Скачать", "end", MessageEnd::kEnded},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Seen seen;
    seen.act = c.act;
    // Runs inside the message's own loop: reads the dialog and ends it.
    const guint source = g_timeout_add(
        20,
        +[](gpointer data) -> gboolean {
          auto& found = *static_cast<Seen*>(data);
          GtkMessageDialog* message = shown_message();
          if (message == nullptr) return G_SOURCE_CONTINUE;
          found.title = gtk_window_get_title(GTK_WINDOW(message));
          gchar* text = nullptr;
          g_object_get(message, "secondary-text", &text, nullptr);
          found.text = text != nullptr ? text : "";
          g_free(text);
          found.link_shown = button_labelled(GTK_WIDGET(message), "Скачать") != nullptr;
          found.acted = true;
          if (found.act == "end") {
            desktop::window::end_message_alone();
          } else if (GtkWidget* button = button_labelled(GTK_WIDGET(message), found.act)) {
            gtk_button_clicked(GTK_BUTTON(button));
          }
          return G_SOURCE_REMOVE;
        },
        &seen);
    const MessageEnd ended =
        desktop::window::message_alone({.title = "Ортег: не найден WebView2",
                                        .text = "Установите его и запустите лаунчер снова.",
                                        .button = "Закрыть",
                                        .link = c.link});
    if (!seen.acted) g_source_remove(source);
    ASSERT_TRUE(seen.acted);
    EXPECT_EQ(ended, c.ended);
    EXPECT_EQ(seen.title, "Ортег: не найден WebView2");
    EXPECT_EQ(seen.text, "Установите его и запустите лаунчер снова.");
    EXPECT_EQ(seen.link_shown, !c.link.empty());
    EXPECT_EQ(shown_message(), nullptr) << "the message is gone";
  }
}

}  // namespace
}  // namespace app::main
