// The window's focus and minimize under a real window manager: openbox on a display of the
// test's own, the window "main" of this process wired as the program wires it, a real front. The
// minimized watch pauses on the test's clock, held at a gate, so the order of "focus lost",
// "minimized" and "checked" is the test's, never a race with the real 700 ms.
#include <dirent.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "app/linux/testing/desktop.h"
#include "app/linux/testing/window_driver.h"
#include "app/main.h"
#include "app/shell.h"
#include "core/testing/faulty_env.h"
#include "front/front.h"
#include "front/testing/front_world.h"

// Last: Xlib's macros (None, Status, Bool) would break the headers above.
#include <X11/Xlib.h>
#include <gdk/gdkx.h>

namespace app::main {
namespace {

using app::testing::run_until;
using app::testing::XWindow;

// The watches of this process still alive: threads named as `watch_minimized` names its own.
int live_watches() {
  int count = 0;
  DIR* tasks = ::opendir("/proc/self/task");
  if (tasks == nullptr) return -1;
  while (const dirent* entry = ::readdir(tasks)) {
    if (entry->d_name[0] == '.') continue;
    std::ifstream comm(std::string("/proc/self/task/") + entry->d_name + "/comm");
    std::string name;
    std::getline(comm, name);
    if (name == "orteg-watch") ++count;
  }
  ::closedir(tasks);
  return count;
}

class WindowManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(desktop_.ready()) << "no Xvfb, session bus or openbox (run scripts/install)";
    // The toolkit opens one display per process; ctest runs each test in a process of its own.
    if (gdk_display_get_default() != nullptr) {
      GTEST_SKIP() << "the toolkit already has a display: run this test in a process of its own";
    }
    ::setenv("DISPLAY", desktop_.display().c_str(), 1);
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
    app::testing::set_motion(app::testing::Motion::kReduced);

    context_ = generated_context();
    auto made = PageWindow::create(context_, context_.windows.front(), {});
    ASSERT_TRUE(made) << made.error().text;
    app_.set_main_window(std::move(*made));
    front_ = front::Front::create(world_.config(), std::make_shared<AppShell>(app_));
    app_.set_front(front_);
    connect_window_events(app_, app_.main_window()->frame(), clock_);
    clock_.on_sleep([this] { gate_.pass(); });

    reveal_main_window(app_);
    ASSERT_TRUE(run_until([this] { return gtk_widget_get_mapped(GTK_WIDGET(window())) != FALSE; }));
    // A window that appears without the player's input is not always given the focus; a task
    // bar's click is.
    desktop_.activate(xid());
    ASSERT_TRUE(run_until([this] { return gtk_window_is_active(window()) != FALSE; }))
        << "openbox gave the window no focus";
    ASSERT_TRUE(front::testing::FrontWorld::window_shown(*front_));
  }

  void TearDown() override {
    // No watch stays held, and none outlives the clock it pauses on.
    gate_.open();
    EXPECT_TRUE(app::testing::eventually([] { return live_watches() == 0; }));
    app_.set_front(nullptr);
    app_.set_main_window(nullptr);
  }

  GtkWindow* window() { return app::testing::gtk_window_of(*app_.main_window()); }
  XWindow xid() { return gdk_x11_window_get_xid(gtk_widget_get_window(GTK_WIDGET(window()))); }

  bool minimized() {
    GdkWindow* surface = gtk_widget_get_window(GTK_WIDGET(window()));
    return (gdk_window_get_state(surface) & GDK_WINDOW_STATE_ICONIFIED) != 0;
  }

  // Another program's window, mapped and activated as a task bar activates it.
  void focus_another_window() {
    Display* x11 = desktop_.x11();
    const Window root = DefaultRootWindow(x11);
    const Window other = XCreateSimpleWindow(x11, root, 0, 0, 200, 100, 0, 0, 0);
    XStoreName(x11, other, "another");
    XMapWindow(x11, other);
    XSync(x11, False);
    ASSERT_TRUE(app::testing::eventually([&] { return desktop_.viewable(other); }));
    desktop_.activate(other);
  }

  // Lets the held watches check, and runs the loop until every check has run: a watch posts its
  // check before its thread ends, and posted tasks run in order.
  void release_watches() {
    gate_.open();
    ASSERT_TRUE(app::testing::eventually([] { return live_watches() == 0; }));
    bool checked = false;
    app_.post([&] { checked = true; });
    ASSERT_TRUE(run_until([&] { return checked; }));
  }

  app::testing::Desktop desktop_{"1280x1024", /*window_manager=*/true};
  core::testing::ManualClock clock_;  // outlives the watches
  core::testing::Gate gate_;
  Context context_;
  Application app_;
  front::testing::FrontWorld world_;
  std::shared_ptr<front::Front> front_;
};

TEST_F(WindowManagerTest, FocusLostToAnotherWindowKeepsTheWindowShown) {
  focus_another_window();
  // The lost focus starts a watch, held at the gate.
  ASSERT_TRUE(run_until([&] { return gate_.arrivals() >= 1 && !gtk_window_is_active(window()); }));
  release_watches();
  EXPECT_FALSE(minimized());
  EXPECT_TRUE(front::testing::FrontWorld::window_shown(*front_));
  EXPECT_EQ(clock_.pauses().front(), kMinimizedCheck);
}

TEST_F(WindowManagerTest, FocusLostAndMinimizedWithinThePauseMarksTheWindowNotShown) {
  focus_another_window();
  ASSERT_TRUE(run_until([&] { return gate_.arrivals() >= 1 && !gtk_window_is_active(window()); }));
  // Minimized by the window manager while the watch pauses.
  desktop_.minimize(xid());
  ASSERT_TRUE(run_until([&] { return minimized(); }));
  // The state change itself marks the window not shown; the watch must find it on its own.
  front_->shown(true);
  release_watches();
  EXPECT_FALSE(front::testing::FrontWorld::window_shown(*front_));
  EXPECT_EQ(clock_.pauses().front(), kMinimizedCheck);
}

TEST_F(WindowManagerTest, MinimizingTheFocusedWindowMarksItNotShown) {
  desktop_.minimize(xid());
  ASSERT_TRUE(run_until([&] { return minimized() && gate_.arrivals() >= 1; }));
  release_watches();
  EXPECT_FALSE(front::testing::FrontWorld::window_shown(*front_));
  // A reveal brings it back, focused, and shown again.
  reveal_main_window(app_);
  ASSERT_TRUE(run_until([&] { return !minimized() && gtk_window_is_active(window()); }));
  EXPECT_TRUE(front::testing::FrontWorld::window_shown(*front_));
}

}  // namespace
}  // namespace app::main
