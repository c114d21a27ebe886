// The program's icon: the brand's mark (a square crossed by a line, in the page's accent yellow)
// on a rounded square of the page's darkest ink, drawn at any size from one description. The
// window carries it at every size of `kSizes`, and the build writes the package's icon files
// from the same drawing (app/tools/icons), so the two never differ.
//
// The drawing is pure arithmetic on fixed shapes: the same size always gives the same bytes.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

namespace app::icon {

// The sizes a desktop asks for, in pixels, smallest first.
inline constexpr std::array<int, 7> kSizes = {16, 24, 32, 48, 64, 128, 256};

// One square picture: `size` × `size` pixels, row by row from the top, four bytes each (red,
// green, blue, alpha; the colours not multiplied by the alpha).
struct Picture {
  int size = 0;
  std::vector<std::uint8_t> rgba;
};

// The icon at `size` pixels (at least 1).
[[nodiscard]] Picture draw(int size);

}  // namespace app::icon
