// A desktop of a test's own for the program's window tests: an Xvfb display of the size a case
// needs, a private session bus and, when asked, the openbox window manager on that display,
// with the program's data folder in the test's temporary folder, and toolkit settings of its own
// that ask for reduced motion. The program's window is looked at through the X server.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/testing/temp_dir.h"
#include "platform/process.h"

struct _XDisplay;

namespace app::testing {

// An X window's id, as Xlib names it.
using XWindow = unsigned long;

// Polls `done` until it holds or the hang bound passes; the bound only turns a hang into a
// failure.
bool eventually(const std::function<bool()>& done);

// The variables every child of a test gets: PATH and the sanitizers' options.
std::vector<platform::process::Variable> passed_on();

// Everything a pipe gives until its writer closes it.
std::string drain(platform::files::File& pipe);

// A child's exit code, or -1 when it ended otherwise. A child still running after the hang bound
// is killed (and counts as -1), so a program that does not end fails the test instead of
// hanging it.
int ended(platform::process::Child& child);

// A program of the desktop, ended politely with it.
struct Helper {
  platform::process::Child child;
  Helper() = default;
  Helper(Helper&&) = default;
  Helper& operator=(Helper&&) = default;
  ~Helper();
};

struct Ran {
  int code = -1;
  std::string err;
};

class Desktop {
 public:
  // A display of `screen` ("1366x728"); with `window_manager`, openbox manages it, and the
  // desktop is ready only once openbox owns the display's window-manager selection.
  explicit Desktop(const std::string& screen, bool window_manager = false);
  ~Desktop();
  Desktop(const Desktop&) = delete;
  Desktop& operator=(const Desktop&) = delete;

  [[nodiscard]] bool ready() const;
  [[nodiscard]] const std::string& display() const { return display_; }

  // The program's environment on this desktop; `data_root` replaces the data folder.
  std::vector<platform::process::Variable> environment(std::string_view data_root = {}) const;

  // Starts the program; its error output goes to a file of the desktop's (a pipe nobody reads
  // would stop the program once it filled), read back by `errors`.
  platform::process::Child start(std::string_view data_root = {});
  // What every program this desktop started wrote on its error output, in the order started.
  std::string errors() const;
  // Runs the program to its end.
  Ran run(std::string_view data_root = {});

  // The program's window ("Ортег"), found among every window of the display.
  std::optional<XWindow> window() const;
  bool viewable(XWindow window) const;
  // Viewable with some of its area on the screen: its shape is not empty, as it is while the
  // program keeps the window off the screen for its page to paint.
  bool on_screen(XWindow window) const;
  // The window's place and size on the screen: x, y, width, height.
  std::optional<std::array<int, 4>> geometry(XWindow window) const;
  // The pictures of the window's icon property (_NET_WM_ICON), in its order: each one's side
  // and its pixels as the property holds them (0xAARRGGBB), row by row; empty without one.
  struct IconPicture {
    int width = 0, height = 0;
    std::vector<std::uint32_t> argb;
  };
  std::vector<IconPicture> icon(XWindow window) const;
  // Asks the window manager to minimize the window.
  void minimize(XWindow window) const;
  // Asks the window manager to activate the window, as a task bar does.
  void activate(XWindow window) const;
  // Asks the window to close, as its frame's close button does.
  void close(XWindow window) const;

  const core::testing::TempDir& dir() const { return dir_; }
  _XDisplay* x11() const { return x11_; }

 private:
  core::testing::TempDir dir_;
  Helper x_, bus_, wm_;
  std::string display_, address_;
  _XDisplay* x11_ = nullptr;
  bool managed_ = true;
  int started_ = 0;
};

// What programs asked of the X server for their windows, in the order the server took it: the
// activations they ask of the window manager (a client message _NET_ACTIVE_WINDOW, as a window
// brought forward sends) and the lifts of a window's shape (the veil, desktop/veil.h). Recorded
// from the construction on, through the server's RECORD extension over connections of its own.
class WindowRequests {
 public:
  explicit WindowRequests(const std::string& display);
  ~WindowRequests();
  WindowRequests(const WindowRequests&) = delete;
  WindowRequests& operator=(const WindowRequests&) = delete;

  [[nodiscard]] bool recording() const { return context_ != 0; }

  enum class Kind : std::uint8_t { kActivate, kLift };
  struct Request {
    Kind kind;
    XWindow window;
    friend bool operator==(const Request&, const Request&) = default;
  };
  // Those recorded so far, in order.
  [[nodiscard]] std::vector<Request> taken() const;

  struct State;

 private:
  _XDisplay* control_ = nullptr;
  _XDisplay* data_ = nullptr;
  unsigned long context_ = 0;
  std::unique_ptr<State> state_;
  std::thread thread_;
};

}  // namespace app::testing
