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
// Where the engine paints on the processor, its compositor also draws only the part of a frame
// that changed (`tune_settings`). Every frame otherwise composites the whole window through the
// software GL again, about 25 ms of processor time at 1280 × 800 for one layer, whatever changed:
// a drifting cloud's step or a caret's blink cost that much each. Measured at rest without a
// video, the main screen took 6.6-8.3 % of one core against 4.1-4.4 %, and the sign-in screen
// (its nick field's caret blinking) 13.7-16.5 % against 7.7-8.3 %; with the video the whole
// window changes at each of its frames, and the screens cost what they did.
//
// Contract:
//   - `choose_painting` runs before the first web view is made (its processes inherit the
//     environment then) and before the program starts any thread (it sets a variable of the
//     process's environment).
//   - A choice the environment already makes is kept.
//   - `tune_settings` is given the settings of every web view before the view is made, after
//     `choose_painting`.
#pragma once

#include <cstdint>
#include <filesystem>

typedef struct _WebKitSettings WebKitSettings;

namespace desktop::painting {

// The variable the engine reads for its CPU painting.
inline constexpr const char* kCpuVariable = "WEBKIT_SKIA_ENABLE_CPU_RENDERING";

// The engine's feature that limits a frame's compositing to what changed in it.
inline constexpr const char* kDamageFeature = "UseDamagingInformationForCompositing";

enum class Painting : std::uint8_t {
  kDevice,  // a render node exists: the engine paints through GL
  kCpu,     // none: CPU painting asked for
  kGiven,   // the environment already says
};

// `devices` is where the system lists its render nodes.
Painting choose_painting(const std::filesystem::path& devices = "/dev/dri");

// Sets what goes with the painting the environment now asks for: with CPU painting (the variable
// set, and not to "0"), compositing limited to what changed. Returns whether it did; an engine
// without the feature is left as it is.
bool tune_settings(WebKitSettings* settings);

}  // namespace desktop::painting
