// The program's entry. The pure parts are tables; the rest runs the real `orteg` program on a
// display and a session bus of the test's own (an Xvfb of the size a case needs and a private
// dbus-daemon), with the data folder in the test's temporary folder, and looks at its window
// through the X server.
#include "app/main.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/testing/temp_dir.h"
#include "platform/process.h"

// Last: Xlib's macros (None, Status, Bool) would break the headers above.
#include <X11/Xlib.h>

namespace app::main {
namespace {

namespace fs = std::filesystem;
namespace process = platform::process;
using core::testing::TempDir;

constexpr auto kHangBound = std::chrono::seconds(30);

TEST(BusName, PartsBeginningWithADigitGetAnUnderscore) {
  struct Case {
    const char* app_id;
    const char* name;
  };
  for (const auto& c : std::initializer_list<Case>{
           {"dev.orteg.launcher", "dev.orteg.launcher"},
           {"ru.1orteg.app", "ru._1orteg.app"},
           {"7seas.launcher", "_7seas.launcher"},
           {"a.b2.c3d", "a.b2.c3d"},
       }) {
    EXPECT_EQ(bus_name(c.app_id), c.name);
  }
}

TEST(Main, AContextThreadThatCannotStartEndsWith101) {
  ::testing::internal::CaptureStderr();
  // A stack of one byte is refused by the system before the thread starts.
  const int code = main(Startup{.args = {"orteg"}, .context_stack = 1, .registrations = {}});
  const std::string printed = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(code, 101);
  EXPECT_EQ(printed, "Ортег: the window context could not be built: Invalid argument\n");
}

// Polls `done` until it holds or the bound passes.
bool eventually(const std::function<bool()>& done) {
  const auto end = std::chrono::steady_clock::now() + kHangBound;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

std::string drain(platform::files::File& pipe) {
  std::string text;
  std::uint8_t buffer[4096];
  while (true) {
    const auto got = process::read(pipe, buffer);
    if (!got || *got == 0) return text;
    text.append(reinterpret_cast<const char*>(buffer), *got);
  }
}

// The first line a child writes on its output.
std::string first_line(platform::files::File& pipe) {
  std::string line;
  char c = 0;
  while (true) {
    const auto got = process::read(pipe, std::span(reinterpret_cast<std::uint8_t*>(&c), 1));
    if (!got || *got == 0 || c == '\n') return line;
    line += c;
  }
}

// A program of the session, ended politely when the session ends.
struct Helper {
  process::Child child;
  ~Helper() {
    if (child.id() != 0) {
      (void)child.kill(process::Stop::Polite);
      (void)child.wait();
    }
  }
};

std::vector<process::Variable> passed_on() {
  std::vector<process::Variable> env = {{"PATH", "/usr/bin:/bin"}};
  for (const char* name : {"ASAN_OPTIONS", "LSAN_OPTIONS", "UBSAN_OPTIONS"}) {
    if (const char* value = std::getenv(name)) env.push_back({name, value});
  }
  return env;
}

struct Ran {
  int code = -1;
  std::string err;
};

// A display of `screen` ("1366x728") and a session bus, both of this test alone, and the data
// folder under the test's folder.
class Desktop {
 public:
  explicit Desktop(const std::string& screen, bool window_manager = false) {
    fs::create_directories(dir_ / "run");
    ::chmod((dir_ / "run").c_str(), 0700);
    process::Command x{
        .program = "/usr/bin/Xvfb",
        .args = {"-displayfd", "1", "-nolisten", "tcp", "-screen", "0", screen + "x24"},
        .env = passed_on(),
        .output = process::Sink::pipe()};
    if (auto started = process::system().spawn(x)) x_.child = std::move(*started);
    const std::string number = first_line(x_.child.output());
    if (number.empty()) return;
    display_ = ":" + number;
    process::Command bus{.program = "/usr/bin/dbus-daemon",
                         .args = {"--session", "--nofork", "--print-address=1"},
                         .env = passed_on(),
                         .output = process::Sink::pipe()};
    if (auto started = process::system().spawn(bus)) bus_.child = std::move(*started);
    address_ = first_line(bus_.child.output());
    // Windows come and go while the test looks: a request on one that is gone fails alone
    // instead of ending the test with Xlib's default handler.
    XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
    x11_ = XOpenDisplay(display_.c_str());
    if (window_manager) {
      auto env = environment();
      process::Command wm{.program = "/usr/bin/openbox", .args = {}, .env = env};
      if (auto started = process::system().spawn(wm)) wm_.child = std::move(*started);
    }
  }
  ~Desktop() {
    if (x11_ != nullptr) XCloseDisplay(x11_);
  }

  [[nodiscard]] bool ready() const { return x11_ != nullptr && !address_.empty(); }

  std::vector<process::Variable> environment(std::string_view data_root = {}) const {
    auto env = passed_on();
    env.push_back({"DISPLAY", display_});
    env.push_back({"DBUS_SESSION_BUS_ADDRESS", address_});
    env.push_back({"HOME", dir_.path().string()});
    env.push_back({"XDG_RUNTIME_DIR", (dir_ / "run").string()});
    env.push_back({"NO_AT_BRIDGE", "1"});
    env.push_back(
        {"LOCALAPPDATA", data_root.empty() ? (dir_ / "data").string() : std::string(data_root)});
    return env;
  }

  // Starts the program; its error output is kept in a pipe.
  process::Child start(std::string_view data_root = {}) const {
    process::Command command{.program = ORTEG_PROGRAM,
                             .args = {},
                             .env = environment(data_root),
                             .error = process::Sink::pipe()};
    auto child = process::system().spawn(command);
    EXPECT_TRUE(child) << child.error().text;
    return child ? std::move(*child) : process::Child{};
  }

  // Runs the program to its end.
  Ran run(std::string_view data_root = {}) const {
    auto child = start(data_root);
    Ran ran;
    ran.err = drain(child.error());
    const auto exit = child.wait();
    if (exit && exit->kind == process::Exit::Kind::Code) ran.code = exit->value;
    return ran;
  }

  // The program's window ("Ортег"), found among every window of the display.
  std::optional<Window> window() const { return find(DefaultRootWindow(x11_)); }

  bool viewable(Window window) const {
    XWindowAttributes attributes{};
    if (XGetWindowAttributes(x11_, window, &attributes) == 0) return false;
    return attributes.map_state == IsViewable;
  }

  // The window's place and size on the screen.
  std::optional<std::array<int, 4>> geometry(Window window) const {
    XWindowAttributes attributes{};
    if (XGetWindowAttributes(x11_, window, &attributes) == 0) return std::nullopt;
    int x = 0, y = 0;
    Window child = 0;
    XTranslateCoordinates(x11_, window, DefaultRootWindow(x11_), 0, 0, &x, &y, &child);
    return std::array<int, 4>{x, y, attributes.width, attributes.height};
  }

  // Asks the window manager to minimize the window.
  void minimize(Window window) const {
    XIconifyWindow(x11_, window, DefaultScreen(x11_));
    XFlush(x11_);
  }

  // Asks the window to close, as its frame's close button does.
  void close(Window window) const {
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = window;
    event.xclient.message_type = XInternAtom(x11_, "WM_PROTOCOLS", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = static_cast<long>(XInternAtom(x11_, "WM_DELETE_WINDOW", False));
    event.xclient.data.l[1] = CurrentTime;
    XSendEvent(x11_, window, False, NoEventMask, &event);
    XFlush(x11_);
  }

  const TempDir& dir() const { return dir_; }

 private:
  std::optional<Window> find(Window from) const {
    if (named(from)) return from;
    Window root = 0, parent = 0;
    Window* children = nullptr;
    unsigned count = 0;
    if (XQueryTree(x11_, from, &root, &parent, &children, &count) == 0) return std::nullopt;
    std::optional<Window> found;
    for (unsigned i = 0; i < count && !found; ++i) found = find(children[i]);
    if (children != nullptr) XFree(children);
    return found;
  }

  bool named(Window window) const {
    Atom type = 0;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    const Atom name = XInternAtom(x11_, "_NET_WM_NAME", False);
    const Atom utf8 = XInternAtom(x11_, "UTF8_STRING", False);
    if (XGetWindowProperty(x11_, window, name, 0, 64, False, utf8, &type, &format, &count, &after,
                           &data) != Success) {
      return false;
    }
    const bool match =
        data != nullptr && std::string(reinterpret_cast<char*>(data), count) == "Ортег";
    if (data != nullptr) XFree(data);
    return match;
  }

  TempDir dir_;
  Helper x_, bus_, wm_;
  std::string display_, address_;
  Display* x11_ = nullptr;
};

int ended(process::Child& child) {
  const auto exit = child.wait();
  return exit && exit->kind == process::Exit::Kind::Code ? exit->value : -1;
}

TEST(Program, ThePageShowsTheWindowAndASecondStartRevealsIt) {
  Desktop desktop("1280x1024", /*window_manager=*/true);
  ASSERT_TRUE(desktop.ready());
  auto first = desktop.start();
  std::optional<Window> window;
  ASSERT_TRUE(eventually([&] { return (window = desktop.window()).has_value(); }));
  // Setup leaves the window hidden; the page's `shown`, once it has drawn, shows it.
  EXPECT_TRUE(eventually([&] { return desktop.viewable(*window); }));

  desktop.minimize(*window);
  ASSERT_TRUE(eventually([&] { return !desktop.viewable(*window); }));
  const Ran second = desktop.run();
  EXPECT_EQ(second.code, 0) << second.err;
  EXPECT_TRUE(eventually([&] { return desktop.viewable(*window); }));

  ASSERT_EQ(::kill(static_cast<pid_t>(first.id()), SIGTERM), 0);
  EXPECT_EQ(ended(first), 0);
}

TEST(Program, TheCloseButtonWithNoWorkEndsTheProgram) {
  Desktop desktop("1280x1024");
  ASSERT_TRUE(desktop.ready());
  auto first = desktop.start();
  std::optional<Window> window;
  ASSERT_TRUE(eventually([&] { return (window = desktop.window()).has_value(); }));
  desktop.close(*window);
  EXPECT_EQ(ended(first), 0);
}

TEST(Program, FitsTheWindowToTheScreen) {
  struct Case {
    std::string screen;
    std::array<int, 4> geometry;  // x, y, width, height
  };
  for (const auto& c : std::vector<Case>{
           {"1366x728", {100, 0, 1165, 728}},
           {"1920x1030", {320, 115, 1280, 800}},
           {"800x560", {-80, -20, 960, 600}},
       }) {
    SCOPED_TRACE(c.screen);
    Desktop desktop(c.screen);
    ASSERT_TRUE(desktop.ready());
    auto first = desktop.start();
    std::optional<Window> window;
    ASSERT_TRUE(eventually([&] { return (window = desktop.window()).has_value(); }));
    EXPECT_EQ(desktop.run().code, 0);  // reveals the window, which takes its fitted size
    ASSERT_TRUE(eventually([&] { return desktop.viewable(*window); }));
    EXPECT_TRUE(eventually([&] { return desktop.geometry(*window) == c.geometry; }));
    const auto got = desktop.geometry(*window).value_or(std::array<int, 4>{});
    EXPECT_EQ(got, c.geometry) << got[0] << "," << got[1] << " " << got[2] << "x" << got[3];
    ::kill(static_cast<pid_t>(first.id()), SIGTERM);
    EXPECT_EQ(ended(first), 0);
  }
}

TEST(Program, SetupFailureIsOneLineAndCode1) {
  Desktop desktop("1280x1024");
  ASSERT_TRUE(desktop.ready());
  const Ran ran = desktop.run("AppData/Local");
  EXPECT_EQ(ran.code, 1);
  EXPECT_NE(ran.err.find("Ортег: система не назвала папку для данных программ\n"),
            std::string::npos)
      << ran.err;
  EXPECT_FALSE(desktop.window());
}

TEST(Program, WithoutADisplayTheShellIsNotBuilt) {
  process::Command command{
      .program = ORTEG_PROGRAM, .args = {}, .env = passed_on(), .error = process::Sink::pipe()};
  auto child = process::system().spawn(command);
  ASSERT_TRUE(child);
  const std::string err = drain(child->error());
  EXPECT_EQ(ended(*child), 1);
  EXPECT_EQ(err, "Ортег: окно не открылось: no display to open a window on\n");
}

}  // namespace
}  // namespace app::main
