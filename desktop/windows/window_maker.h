// The Windows window made with a maker of its web view and a class name of the caller's: the
// launcher's window (window.h's `create`) holds the WebView2 view (hosted_view.h) under the class
// the installer closes; the window's tests give a small view of their own and a class that no
// launcher and no installer of the machine uses.
//
// Contract:
//   - `make` is called once, inside the making of the window, with the window's handle; its
//     failure is the window's, with its text.
//   - The window holds the view it made and destroys it before its own handle.
#pragma once

// Before the system's headers, whose MessageBox macro would rename the window's type of that name.
#include "desktop/window.h"

#include <windows.h>
#undef MessageBox

#include <expected>
#include <functional>
#include <memory>
#include <string>

#include "desktop/web_view.h"
#include "desktop/windows/hosted_view.h"

namespace desktop::windows {

using ViewMaker = std::function<std::expected<std::unique_ptr<HostedView>, ViewError>(
    HWND parent, web_view::Options page)>;

[[nodiscard]] std::expected<std::unique_ptr<window::Window>, window::Error> create_window(
    const window::Options& options, web_view::Options page, const ViewMaker& make,
    const std::wstring& window_class);

// `window::message_alone` with its hidden window of the class `window_class`.
[[nodiscard]] window::MessageEnd message_alone_as(const window::MessageBox& message,
                                                  const std::wstring& window_class);

}  // namespace desktop::windows
