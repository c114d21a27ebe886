#include "app/fit.h"

#include <gtest/gtest.h>

#include <vector>

namespace app::main {
namespace {

TEST(FitPlan, ShrinksWindowAndZoomTogetherUntilTheWindowFits) {
  struct Case {
    Area work_area;
    std::optional<FitPlan> plan;
  };
  const std::vector<Case> cases = {
      // 1366 / 1280 and 728 / 800 = 0.91; 1164.8 rounds to 1165.
      {{0, 0, 1366, 728}, FitPlan{0.91, {100, 0, 1165, 728}}},
      // 1920 × 1030 at scale 1, and the same screen at 1.25 (1536 × 824): both ratios above 1.
      {{0, 0, 1920, 1030}, std::nullopt},
      {{0, 0, 1536, 824}, std::nullopt},
      {{0, 0, 1280, 800}, std::nullopt},
      // Below three quarters the window still fits whole: an 800 × 600 screen (0.625 and 0.75)
      // and one with a panel (0.625 and 0.7).
      {{0, 0, 800, 600}, FitPlan{0.625, {0, 50, 800, 500}}},
      {{0, 0, 800, 560}, FitPlan{0.625, {0, 30, 800, 500}}},
      // Exactly three quarters, and a panel at the top of a 1024 × 600 screen (0.72).
      {{0, 0, 960, 600}, FitPlan{0.75, {0, 0, 960, 600}}},
      {{0, 24, 1024, 576}, FitPlan{0.72, {51, 24, 922, 576}}},
      // An empty work area (a monitor that reports none) changes nothing.
      {{0, 0, 0, 0}, std::nullopt},
      // A panel at the top: the place is inside the work area.
      {{0, 32, 1366, 736}, FitPlan{0.92, {94, 32, 1178, 736}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.work_area.width << "x" << c.work_area.height);
    const auto plan = fit_plan(c.work_area);
    ASSERT_EQ(plan.has_value(), c.plan.has_value());
    if (!plan) continue;
    EXPECT_DOUBLE_EQ(plan->scale, c.plan->scale);
    EXPECT_EQ(plan->window, c.plan->window);
  }
}

}  // namespace
}  // namespace app::main
