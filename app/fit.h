// Fitting the window to its monitor: a page written for 1280 × 800 logical pixels is shrunk,
// window and zoom together, when the monitor's work area (what the panels leave free) is
// smaller, as far as the work area needs, so that the whole window is always on the screen; it
// is never enlarged.
#pragma once

#include <expected>
#include <optional>
#include <string>

#include "desktop/window.h"

namespace app::main {

// A rectangle in logical pixels (the desktop's work area already is).
using Area = desktop::window::Area;

// How a window is fitted: its size and place on the monitor and the page's zoom.
struct FitPlan {
  double scale = 1;
  Area window;  // whole pixels, centred in the work area
  friend bool operator==(const FitPlan&, const FitPlan&) = default;
};

// The scale for a work area: the smaller of width / 1280 and height / 800, at most 1. None when
// it is 1 (the window keeps its size) or the area is empty.
[[nodiscard]] std::optional<FitPlan> fit_plan(const Area& work_area);

struct FitError {
  std::string text;
};

// Fits `window` and its page to its monitor by `fit_plan`: the size, then the zoom, then the
// place. A window on no monitor is left as it is.
[[nodiscard]] std::expected<void, FitError> fit_window(desktop::window::Window& window);

}  // namespace app::main
