// The launcher's window on Windows as the program makes it: under the class the installer closes,
// holding the WebView2 view (web_view2.cpp).
#include "desktop/window.h"

#include "desktop/windows/launcher_names.h"
#include "desktop/windows/window_maker.h"

namespace desktop::window {

std::expected<std::unique_ptr<Window>, Error> create(const Options& options,
                                                     web_view::Options page) {
  return windows::create_window(
      options, std::move(page),
      [](HWND parent, web_view::Options shown) {
        return windows::host_view(parent, std::move(shown));
      },
      launcher_names::kWindowClass);
}

}  // namespace desktop::window
