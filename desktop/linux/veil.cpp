// The veil as an empty X shape; see veil.h.
//
// The shape is set on the X window itself, behind the toolkit's back: a shape given through the
// toolkit also empties the area the toolkit believes it may draw in, so that it paints nothing
// and the page's frames stop after the first, which is what the veil is there to avoid. The
// X server clips the window to its shape while the toolkit and the web view draw as for a window
// on the screen; lifting the shape exposes the window, which is then drawn from what the view
// holds. On a display that is not X's there is no veil and the window shows at once.
#include "desktop/veil.h"

#include <initializer_list>
#include <optional>

#include <X11/Xlib.h>
#include <X11/extensions/shape.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>

namespace desktop::veil {
namespace {

struct XTarget {
  Display* display = nullptr;
  ::Window id = 0;
};

// The window's X window, made now when the toolkit has not made it yet; none off X or where the
// server has no shapes.
std::optional<XTarget> shapeable(Window window) {
  GtkWidget* widget = GTK_WIDGET(window.native);
  gtk_widget_realize(widget);
  GdkWindow* surface = gtk_widget_get_window(widget);
  if (surface == nullptr || !GDK_IS_X11_WINDOW(surface)) return std::nullopt;
  int event = 0, error = 0;
  Display* display = GDK_WINDOW_XDISPLAY(surface);
  if (XShapeQueryExtension(display, &event, &error) == False) return std::nullopt;
  return XTarget{display, GDK_WINDOW_XID(surface)};
}

}  // namespace

void put(Window window) {
  const auto target = shapeable(window);
  if (!target) return;
  Display* display = target->display;
  const ::Window id = target->id;
  for (const int kind : {ShapeBounding, ShapeInput}) {
    XShapeCombineRectangles(display, id, kind, 0, 0, nullptr, 0, ShapeSet, YXBanded);
  }
  XFlush(display);
}

void lift(Window window) {
  const auto target = shapeable(window);
  if (!target) return;
  Display* display = target->display;
  const ::Window id = target->id;
  // Without a background the server leaves what the screen showed beneath the window until the
  // toolkit has drawn the page into it; with one it would first fill the window with its ground,
  // the flat rectangle the veil is there to keep away. The toolkit gives the window its
  // background again when its style changes.
  XSetWindowBackgroundPixmap(display, id, None);
  for (const int kind : {ShapeBounding, ShapeInput}) {
    XShapeCombineMask(display, id, kind, 0, 0, None, ShapeSet);
  }
  XFlush(display);
}

}  // namespace desktop::veil
