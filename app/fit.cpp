// Fitting the window; see fit.h.
#include "app/fit.h"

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

std::expected<void, FitError> fit_window(desktop::window::Window& window) {
  const auto area = window.work_area();
  if (!area) return {};
  const auto plan = fit_plan(*area);
  if (!plan) return {};
  window.resize(plan->window.width, plan->window.height);
  window.view().set_zoom(plan->scale);
  window.move(plan->window.x, plan->window.y);
  return {};
}

}  // namespace app::main
