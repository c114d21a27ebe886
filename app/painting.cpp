/*
 * Looks for a render node in the device folder and, without one, asks for CPU painting through the
 * environment.
 */
#include "app/painting.h"

#include <cstdlib>
#include <string_view>
#include <system_error>

namespace app::painting {
namespace {

bool has_render_node(const std::filesystem::path& devices) {
  std::error_code error;
  // A missing or unreadable folder sets `error`, which ends the loop and counts as no node.
  for (std::filesystem::directory_iterator it(devices, error), end; !error && it != end;
       it.increment(error)) {
    if (std::string_view(it->path().filename().native()).starts_with("renderD")) return true;
  }
  return false;
}

}  // namespace

Painting choose_painting(const std::filesystem::path& devices) {
  if (std::getenv(kCpuVariable) != nullptr) return Painting::kGiven;
  if (has_render_node(devices)) return Painting::kDevice;
  ::setenv(kCpuVariable, "1", 0);
  return Painting::kCpu;
}

}  // namespace app::painting
