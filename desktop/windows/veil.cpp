// The veil on Windows: the desktop window manager's cloak (DWMWA_CLOAK), which keeps a shown
// window, painted as if on the screen, out of the screen's picture and out of reach of the
// pointer, for exactly this use.
#include "desktop/veil.h"

#include "desktop/windows/wide.h"

#include <dwmapi.h>

namespace desktop::veil {
namespace {

void cloak(Window window, BOOL on) {
  if (window.native == nullptr) return;
  // A failure leaves the window as it was: shown, which is what an unveiled window is.
  (void)::DwmSetWindowAttribute(static_cast<HWND>(window.native), DWMWA_CLOAK, &on, sizeof(on));
}

}  // namespace

void put(Window window) { cloak(window, TRUE); }

void lift(Window window) { cloak(window, FALSE); }

}  // namespace desktop::veil
