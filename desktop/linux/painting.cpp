/*
 * Settles whether the engine paints on the processor and leaves the answer in an environment
 * variable, from which the later tuning of a view's settings learns it.
 */
#include "desktop/linux/painting.h"

#include <webkit2/webkit2.h>

#include <cstdlib>
#include <string_view>
#include <system_error>

namespace desktop::painting {
namespace {

bool has_render_node(const std::filesystem::path& devices) {
  std::error_code error;
  // A missing or unreadable folder sets the error and ends the walk, so it counts as having no
  // render node.
  for (std::filesystem::directory_iterator it(devices, error), end; !error && it != end;
       it.increment(error)) {
    if (std::string_view(it->path().filename().native()).starts_with("renderD")) return true;
  }
  return false;
}

}  // namespace

Painting choose_painting(const std::filesystem::path& devices) {
  // Presence alone decides: even "0" is kept, and tune_settings then reads it as CPU painting off.
  if (std::getenv(kCpuVariable) != nullptr) return Painting::kGiven;
  if (has_render_node(devices)) return Painting::kDevice;
  ::setenv(kCpuVariable, "1", 0);
  return Painting::kCpu;
}

bool tune_settings(WebKitSettings* settings) {
  const char* cpu = std::getenv(kCpuVariable);
  if (cpu == nullptr || std::string_view(cpu) == "0") return false;
  WebKitFeatureList* features = webkit_settings_get_all_features();
  bool set = false;
  for (gsize i = 0; i < webkit_feature_list_get_length(features); ++i) {
    WebKitFeature* feature = webkit_feature_list_get(features, i);
    if (std::string_view(webkit_feature_get_identifier(feature)) == kDamageFeature) {
      webkit_settings_set_feature_enabled(settings, feature, TRUE);
      set = true;
      // Leaves only the loop, so the list is still released below.
      break;
    }
  }
  webkit_feature_list_unref(features);
  return set;
}

}  // namespace desktop::painting
