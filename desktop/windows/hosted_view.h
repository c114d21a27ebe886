// The web view as the Windows window holds it: WebView2 in the window's client area. The window
// (window.cpp) makes it with its own handle and tells it where it lies, whether it shows and when
// it takes the keyboard; everything the page sees is the web view's contract (desktop/web_view.h).
//
// Contract:
//   - Made and used on the loop's thread, like the window that owns it; the runtime's environment
//     and controller arrive later on that thread, and what was asked before (a load, a zoom, the
//     bounds) is carried out when they are there.
//   - `host_view` fails at once, without starting anything, when the computer has no WebView2
//     runtime or the program's loader of it is missing or is no loader (`ViewError::lack`), so
//     that the program can say so and end; and when
//     the page's options name no data folder, in which the runtime keeps its own files (never
//     beside the program, which an upgrade replaces and an uninstall removes).
//   - The loop's thread has entered a single-threaded COM apartment before the view is made.
//   - An engine that did not start, or whose browser process ended, is reported as a process end;
//     the next `load` starts a new one.
#pragma once

#include <windows.h>

#include <expected>
#include <memory>
#include <string>

#include "desktop/web_view.h"

namespace desktop::windows {

class HostedView : public web_view::WebView {
 public:
  // The view's area in the parent's client area, in physical pixels.
  virtual void set_bounds(const RECT& bounds) = 0;
  virtual void set_visible(bool visible) = 0;
  // Gives the page the keyboard focus.
  virtual void focus() = 0;
};

struct ViewError {
  std::string text;
  web_view::Lack lack = web_view::Lack::kNothing;
};

// A view of `page` inside `parent`; nothing is loaded yet.
[[nodiscard]] std::expected<std::unique_ptr<HostedView>, ViewError> host_view(
    HWND parent, web_view::Options page);

}  // namespace desktop::windows
