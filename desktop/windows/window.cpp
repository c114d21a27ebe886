// The window of the Windows side: until the native window with its web view is built, no window
// can be made, and a program that asks for one is told so.
#include "desktop/window.h"

namespace desktop::window {

std::expected<std::unique_ptr<Window>, Error> create(const Options&, web_view::Options) {
  return std::unexpected(Error{"this build has no window for Windows yet"});
}

}  // namespace desktop::window
