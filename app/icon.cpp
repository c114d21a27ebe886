// The icon's drawing; see icon.h. Each pixel is sampled on a grid of points, each point taking the
// colour of the topmost shape it lies in (the mark over the ground over nothing); the pixel is
// their mean, so edges are smooth at every size.
#include "app/icon.h"

#include <algorithm>
#include <cmath>

namespace app::icon {
namespace {

struct Colour {
  double red, green, blue;
};

// The page's darkest ink and its accent.
constexpr Colour kGround{11, 13, 16};
constexpr Colour kMark{255, 210, 31};

// The ground: a square over the whole icon with corners rounded by this share of its side.
constexpr double kCornerShare = 0.19;
// The mark is drawn in a box of 20 units (as the page draws it), whose side is this share of
// the icon's, centred: a square outline from 2.5 to 17.5 and a line across the whole box at 10.
constexpr double kMarkShare = 0.7;
constexpr double kBox = 20, kSquareFrom = 2.5, kSquareTo = 17.5, kLineAt = 10;
constexpr double kStroke = 2.2;
// On small icons the strokes keep at least this many pixels, or they fade into the ground.
constexpr double kLeastStroke = 1.6;
constexpr int kGrid = 5;  // sample points per pixel along each side

bool in_ground(double x, double y, double size) {
  const double r = size * kCornerShare;
  const double dx = std::max({r - x, 0.0, x - (size - r)});
  const double dy = std::max({r - y, 0.0, y - (size - r)});
  return x >= 0 && y >= 0 && x <= size && y <= size && dx * dx + dy * dy <= r * r;
}

// `u`, `v`: a point in the mark's box units; `half`: half the stroke in the same units.
bool in_mark(double u, double v, double half) {
  const bool line = u >= 0 && u <= kBox && std::abs(v - kLineAt) <= half;
  const bool outer = u >= kSquareFrom - half && u <= kSquareTo + half && v >= kSquareFrom - half &&
                     v <= kSquareTo + half;
  const bool inner = u > kSquareFrom + half && u < kSquareTo - half && v > kSquareFrom + half &&
                     v < kSquareTo - half;
  return line || (outer && !inner);
}

}  // namespace

Picture draw(int size) {
  size = std::max(size, 1);
  Picture picture{.size = size,
                  .rgba = std::vector<std::uint8_t>(static_cast<std::size_t>(size) * size * 4)};
  const double side = size;
  const double unit = side * kMarkShare / kBox;  // pixels per unit of the mark's box
  const double origin = (side - side * kMarkShare) / 2;
  const double half = std::max(kStroke, kLeastStroke / unit) / 2;
  constexpr int kPoints = kGrid * kGrid;
  for (int y = 0; y < size; ++y) {
    for (int x = 0; x < size; ++x) {
      int mark = 0, ground = 0;
      for (int j = 0; j < kGrid; ++j) {
        for (int i = 0; i < kGrid; ++i) {
          const double px = x + (i + 0.5) / kGrid, py = y + (j + 0.5) / kGrid;
          if (!in_ground(px, py, side)) continue;
          if (in_mark((px - origin) / unit, (py - origin) / unit, half)) {
            ++mark;
          } else {
            ++ground;
          }
        }
      }
      std::uint8_t* out = picture.rgba.data() + (static_cast<std::size_t>(y) * size + x) * 4;
      const int covered = mark + ground;
      if (covered == 0) continue;  // transparent black
      const auto channel = [&](double m, double g) {
        return static_cast<std::uint8_t>(std::lround((m * mark + g * ground) / covered));
      };
      out[0] = channel(kMark.red, kGround.red);
      out[1] = channel(kMark.green, kGround.green);
      out[2] = channel(kMark.blue, kGround.blue);
      out[3] = static_cast<std::uint8_t>(std::lround(255.0 * covered / kPoints));
    }
  }
  return picture;
}

}  // namespace app::icon
