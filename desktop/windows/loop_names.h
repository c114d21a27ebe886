// The names the Windows loop claims and looks for, apart from the launcher's own (launcher_names.h)
// so that the loop's tests, which start copies of their own program, meet no launcher and no other
// test of the machine.
//
// Contract:
//   - `mutex` is the single-instance guard: the first start holds it for the loop's life (the
//     installer waits for it); a start that finds it held is a second start.
//   - `window_class` is the class of the loop's own hidden window, by which a second start finds
//     the first and hands over (WM_COPYDATA), and to which the system's end of the session comes.
#pragma once

#include <expected>
#include <memory>
#include <string>

#include "desktop/loop.h"

namespace desktop::windows {

struct LoopNames {
  std::wstring mutex;
  std::wstring window_class;
};

// The launcher's names: its edition's mutex, and its window class with ".loop" after it (the
// installer closes the windows of the class itself, which the loop's window is not).
[[nodiscard]] LoopNames launcher_loop_names();

// `loop::open` with `names` in place of the launcher's.
[[nodiscard]] std::expected<std::unique_ptr<loop::Loop>, loop::Error> open_loop(
    const loop::Options& options, LoopNames names);

}  // namespace desktop::windows
