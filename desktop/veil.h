// Keeping a window off the screen while it paints its first frame.
//
// A web view paints nothing into a window that is not on the screen: a hidden or unmapped
// window's page is throttled (no frame, no animation callback). Yet a window shown before its
// page has painted is a flat rectangle of its ground colour until the first frame arrives, which
// on a busy machine takes seconds. A veiled window is shown as far as the toolkit and the web
// view can tell, so the page paints, while the screen shows what lies beneath it and no click
// reaches it. Lifting the veil puts the window, with its painted page, on the screen at once.
//
// On Linux the veil is an empty X shape: the window is mapped, but its bounding and its input
// shape hold no pixel; on a display that is not X's there is no veil. On Windows the window is
// cloaked (DWMWA_CLOAK), which the desktop window manager offers for exactly this.
//
// Both run on the toolkit's main thread, on a window that may or may not be shown yet.
#pragma once

namespace desktop::veil {

// A top-level window of the toolkit; on Linux a GtkWindow, on Windows an HWND.
struct Window {
  void* native = nullptr;
};

// Veils `window` until `lift`; it stays veiled across showing and hiding.
void put(Window window);

// Gives `window` back its whole area on the screen and its input. Does nothing to a window that
// is not veiled.
void lift(Window window);

}  // namespace desktop::veil
