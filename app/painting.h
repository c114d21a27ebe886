// How the page's engine paints.
//
// Without a graphics device of the machine's own (no render node under /dev/dri: a virtual
// machine, a remote session, a test screen) the engine's GL is the software rasterizer, and
// painting through it costs the processor about twice what the engine's own CPU painting costs
// for the same pictures: measured at rest with the world's video, the main screen took 1.25-1.39
// times the processor time of the same page with only its video painted, and 1.08 with CPU
// painting; without a video, 20-23 % of one core against 11-14 %. The pictures differ only in
// the anti-aliasing of some edges. With a device, GL keeps painting.
//
// Contract:
//   - `choose_painting` runs before the first web view is made (its processes inherit the
//     environment then) and before the program starts any thread (it sets a variable of the
//     process's environment).
//   - A choice the environment already makes is kept.
#pragma once

#include <cstdint>
#include <filesystem>

namespace app::painting {

// The variable the engine reads for its CPU painting.
inline constexpr const char* kCpuVariable = "WEBKIT_SKIA_ENABLE_CPU_RENDERING";

enum class Painting : std::uint8_t {
  kDevice,  // a render node exists: the engine paints through GL
  kCpu,     // none: CPU painting asked for
  kGiven,   // the environment already says
};

// `devices` is where the system lists its render nodes.
Painting choose_painting(const std::filesystem::path& devices = "/dev/dri");

}  // namespace app::painting
