// Fitting the window; see fit.h.
#include "app/fit.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <cmath>

namespace app::main {
namespace {

constexpr double kBaseWidth = 1280, kBaseHeight = 800;
constexpr double kMost = 1;

}  // namespace

std::optional<FitPlan> fit_plan(const Area& work_area) {
  if (work_area.width <= 0 || work_area.height <= 0) return std::nullopt;
  const double fits = std::min(work_area.width / kBaseWidth, work_area.height / kBaseHeight);
  if (fits >= kMost) return std::nullopt;
  // No floor: a frameless window larger than its work area cannot be dragged back, and its
  // caption buttons and tabs would lie off the screen or under a panel, out of reach. A page
  // zoomed below three quarters is small but whole.
  FitPlan plan;
  plan.scale = fits;
  // Rounding never takes the window past the area it must fit in.
  plan.window.width = std::min(work_area.width, static_cast<int>(std::lround(kBaseWidth * fits)));
  plan.window.height =
      std::min(work_area.height, static_cast<int>(std::lround(kBaseHeight * fits)));
  // Halves rounded down: a window one pixel off centre rather than half a pixel outside.
  plan.window.x = work_area.x + (work_area.width - plan.window.width) / 2;
  plan.window.y = work_area.y + (work_area.height - plan.window.height) / 2;
  return plan;
}

std::expected<void, FitError> fit_window(GtkWindow* window, WebKitWebView* view) {
  GtkWidget* widget = GTK_WIDGET(window);
  // A window not yet shown has no place on a monitor until the toolkit made its window.
  gtk_widget_realize(widget);
  GdkWindow* surface = gtk_widget_get_window(widget);
  if (surface == nullptr) return {};
  GdkMonitor* monitor = gdk_display_get_monitor_at_window(gtk_widget_get_display(widget), surface);
  if (monitor == nullptr) return {};
  GdkRectangle area{};
  gdk_monitor_get_workarea(monitor, &area);
  const auto plan = fit_plan({area.x, area.y, area.width, area.height});
  if (!plan) return {};
  gtk_window_set_default_size(window, plan->window.width, plan->window.height);
  gtk_window_resize(window, plan->window.width, plan->window.height);
  webkit_web_view_set_zoom_level(view, plan->scale);
  // The toolkit's own centring at the first showing would undo the place given here.
  gtk_window_set_position(window, GTK_WIN_POS_NONE);
  gtk_window_move(window, plan->window.x, plan->window.y);
  return {};
}

}  // namespace app::main
