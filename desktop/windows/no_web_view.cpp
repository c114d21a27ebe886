// The web view of a Windows build that has none (web_view2.cpp is not built here yet): no view can
// be made, and the window that asks for one fails with this text.
#include "desktop/windows/hosted_view.h"

namespace desktop::windows {

std::expected<std::unique_ptr<HostedView>, ViewError> host_view(HWND, web_view::Options) {
  return std::unexpected(
      ViewError{.text = "this build has no web view for Windows yet", .missing_runtime = false});
}

}  // namespace desktop::windows
