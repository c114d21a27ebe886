/*
 * Checks how painting is chosen from a devices folder and one environment variable, and how that
 * variable then steers a WebKit settings object. The variable is the state the tests share:
 * choose_painting may write it and tune_settings is run under it, so each case sets or clears it
 * before the call and each test clears it at the end. Results are checked both by return value and
 * by what was left behind.
 */
#include "desktop/linux/painting.h"

#include <gtest/gtest.h>
#include <webkit2/webkit2.h>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>

#include "core/testing/temp_dir.h"

namespace desktop::painting {
namespace {

TEST(Painting, CpuPaintingOnlyWithoutARenderNodeAndNeverOverTheEnvironment) {
  struct Case {
    const char* name;
    const char* device;  // a file made in the devices folder, or none
    const char* given;   // the variable's value before, or none
    Painting painting;
    std::optional<std::string> after;
  };
  for (const auto& c : {
           Case{"no devices", nullptr, nullptr, Painting::kCpu, "1"},
           Case{"a card without a render node", "card0", nullptr, Painting::kCpu, "1"},
           Case{"a render node", "renderD128", nullptr, Painting::kDevice, std::nullopt},
           Case{"the environment says no", nullptr, "0", Painting::kGiven, "0"},
           Case{"the environment says yes", "renderD128", "1", Painting::kGiven, "1"},
       }) {
    SCOPED_TRACE(c.name);
    core::testing::TempDir dir;
    // The temporary stream creates the empty file and closes it within this statement, so it
    // exists before the folder is examined.
    if (c.device != nullptr) std::ofstream(dir / c.device) << "";
    // The environment outlives a case: the "1" left by the first would otherwise count as given in
    // the second, which expects kCpu.
    if (c.given != nullptr) {
      ::setenv(kCpuVariable, c.given, 1);
    } else {
      ::unsetenv(kCpuVariable);
    }
    EXPECT_EQ(choose_painting(dir.path()), c.painting);
    const char* after = std::getenv(kCpuVariable);
    // An unset variable becomes nullopt, which keeps it distinct from an empty value and avoids
    // building a string from null.
    EXPECT_EQ(after ? std::optional<std::string>(after) : std::nullopt, c.after);
  }
  ::unsetenv(kCpuVariable);
}

TEST(Painting, AMissingDevicesFolderMeansNoDevice) {
  core::testing::TempDir dir;
  ::unsetenv(kCpuVariable);
  EXPECT_EQ(choose_painting(dir / "missing"), Painting::kCpu);
  ::unsetenv(kCpuVariable);
}

// Whether the settings have the damage feature on.
bool damage_on(WebKitSettings* settings) {
  WebKitFeatureList* features = webkit_settings_get_all_features();
  // Stays false when no feature carries the identifier.
  bool on = false;
  for (gsize i = 0; i < webkit_feature_list_get_length(features); ++i) {
    WebKitFeature* feature = webkit_feature_list_get(features, i);
    if (std::string(webkit_feature_get_identifier(feature)) == kDamageFeature) {
      on = webkit_settings_get_feature_enabled(settings, feature);
    }
  }
  // The list belongs to the caller, while the features read from it are borrowed, so it is
  // released only after the loop.
  webkit_feature_list_unref(features);
  return on;
}

TEST(Painting, CompositingLimitedToWhatChangedOnlyWithCpuPainting) {
  struct Case {
    const char* name;
    const char* given;  // the variable's value, or none
    bool on;
  };
  for (const auto& c : {
           Case{"GL painting", nullptr, false},
           Case{"CPU painting", "1", true},
           Case{"CPU painting refused", "0", false},
       }) {
    SCOPED_TRACE(c.name);
    if (c.given != nullptr) {
      ::setenv(kCpuVariable, c.given, 1);
    } else {
      ::unsetenv(kCpuVariable);
    }
    WebKitSettings* settings = webkit_settings_new();
    const bool before = damage_on(settings);
    EXPECT_EQ(tune_settings(settings), c.on);
    // A refusal must leave the feature as it was: with "0" and a default of on, on is still
    // expected.
    EXPECT_EQ(damage_on(settings), c.on || before);
    g_object_unref(settings);
  }
  ::unsetenv(kCpuVariable);
}

}  // namespace
}  // namespace desktop::painting
