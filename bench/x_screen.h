// The moment a program's window first shows a painted view on the X screen: its window (found by
// the _NET_WM_PID the toolkit sets) is viewable and its area on the screen holds more than one
// colour (before the first view it is one flat ground). Sampled from a thread of its own with its
// own display connection, as fast as the server answers. Header-only, for the window benchmarks.
#pragma once

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <stop_token>
#include <thread>

namespace bench::window {

class FirstPaint {
 public:
  explicit FirstPaint(pid_t pid)
      : thread_([this, pid](std::stop_token stop) { watch(pid, stop); }) {}
  FirstPaint(const FirstPaint&) = delete;
  FirstPaint& operator=(const FirstPaint&) = delete;

  // The moment of the first painted view, once seen.
  [[nodiscard]] std::optional<std::chrono::steady_clock::time_point> painted() const {
    if (!seen_.load()) return std::nullopt;
    return at_;
  }

 private:
  static Window find(Display* display, Window root, Atom pid_atom, pid_t pid) {
    Window root_back = 0, parent = 0, *children = nullptr;
    unsigned count = 0;
    if (XQueryTree(display, root, &root_back, &parent, &children, &count) == 0) return 0;
    Window found = 0;
    for (unsigned i = 0; i < count && found == 0; ++i) {
      Atom type = 0;
      int format = 0;
      unsigned long items = 0, after = 0;
      unsigned char* data = nullptr;
      if (XGetWindowProperty(display, children[i], pid_atom, 0, 1, False, XA_CARDINAL, &type,
                             &format, &items, &after, &data) == Success &&
          data != nullptr) {
        if (items == 1 && format == 32 &&
            static_cast<pid_t>(*reinterpret_cast<unsigned long*>(data)) == pid) {
          XWindowAttributes attributes;
          if (XGetWindowAttributes(display, children[i], &attributes) != 0 &&
              attributes.map_state == IsViewable && attributes.width > 100) {
            found = children[i];
          }
        }
        XFree(data);
      }
    }
    if (children != nullptr) XFree(children);
    return found;
  }

  // Whether the window's area on the screen holds more than one colour.
  static bool painted_now(Display* display, Window root, Window window) {
    XWindowAttributes attributes;
    if (XGetWindowAttributes(display, window, &attributes) == 0) return false;
    int x = 0, y = 0;
    Window child = 0;
    XTranslateCoordinates(display, window, root, 0, 0, &x, &y, &child);
    XImage* image = XGetImage(display, root, x, y, static_cast<unsigned>(attributes.width),
                              static_cast<unsigned>(attributes.height), AllPlanes, ZPixmap);
    if (image == nullptr) return false;
    bool varied = false;
    const unsigned long first = XGetPixel(image, 0, 0);
    for (int row = 0; row < image->height && !varied; row += 2) {
      for (int column = 0; column < image->width; column += 2) {
        if (XGetPixel(image, column, row) != first) {
          varied = true;
          break;
        }
      }
    }
    XDestroyImage(image);
    return varied;
  }

  void watch(pid_t pid, const std::stop_token& stop) {
    // Windows come and go between a query and the next request: such an error only means "not
    // this one" here, not a reason to end the program.
    XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
    Display* display = XOpenDisplay(nullptr);
    if (display == nullptr) return;
    const Window root = DefaultRootWindow(display);
    const Atom pid_atom = XInternAtom(display, "_NET_WM_PID", False);
    Window window = 0;
    while (!stop.stop_requested()) {
      if (window == 0) window = find(display, root, pid_atom, pid);
      if (window != 0 && painted_now(display, root, window)) {
        at_ = std::chrono::steady_clock::now();
        seen_.store(true);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(window == 0 ? 5 : 1));
    }
    XCloseDisplay(display);
  }

  std::chrono::steady_clock::time_point at_;
  std::atomic<bool> seen_{false};
  std::jthread thread_;  // last: it starts once every other member is in place
};

}  // namespace bench::window
