// sky: the build-time painter of the page's skies.
//
//   sky art <folder>
//       draws the development edition's art into <folder>: "poster.png", a 1912 × 1080 dusk
//       skyline with roofs, towers, wires and a smoking chimney, and "mask.png", black with the
//       open sky opaque and everything standing in front of it transparent;
//   sky sky <poster.png> <mask.png> <page folder>
//       writes the sky of that poster into <page folder>/sky/<sha256 of the poster>/: the mask,
//       the eight cloud pictures and "sky.json".
//
// Everything is drawn from fixed seeds with integer-stable arithmetic, so the same build makes
// the same bytes and the poster's hash (the sky's folder name) never changes by itself. Files are
// rewritten only when their bytes change.
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "app/tools/png.h"
#include "app/tools/tool_files.h"
#include "proto/hash.h"

namespace {

namespace fs = std::filesystem;
using app::tools::fail;
using app::tools::Result;

// Paints pictures from hashed noise and writes them as PNG files, with a JSON list of how the
// clouds move. For the art, a seeded stream of numbers lays out shapes in the layers of a Scene,
// and one pass over its pixels colours the poster and derives the mask from the same layers, so
// the two line up. For a sky, the poster is only hashed and the mask only copied; the clouds
// depend on neither. Failures travel up as Result values to main, which turns them into an exit
// code.
constexpr int kWidth = 1912;
constexpr int kHeight = 1080;

// --- pictures ---------------------------------------------------------------------------

struct Picture {
  int width = 0;
  int height = 0;
  int channels = 4;
  std::vector<std::uint8_t> bytes;

  // The bytes start at zero, and draw_art relies on it: it writes only the mask's alpha, so the
  // mask's colour stays black.
  Picture(int w, int h, int c)
      : width(w), height(h), channels(c), bytes(static_cast<std::size_t>(w * h * c), 0) {}
  // Gives the first channel of a pixel and checks no bounds, so callers must stay inside the
  // picture. In the three-channel poster, (2, 1) lies at byte (1 * 1912 + 2) * 3 = 5742.
  std::uint8_t* at(int x, int y) {
    return bytes.data() + (static_cast<std::size_t>(y) * width + x) * channels;
  }
};

Result<std::string> encode_png(const Picture& picture) {
  return app::tools::encode_png(picture.width, picture.height, picture.channels,
                                picture.bytes.data());
}

// --- noise ------------------------------------------------------------------------------

std::uint32_t mix(std::uint32_t a) {
  a ^= a >> 16;
  a *= 0x7feb352dU;
  a ^= a >> 15;
  a *= 0x846ca68bU;
  a ^= a >> 16;
  return a;
}

// A fixed pseudo-random value for a grid point, from 0 to 1 with both ends possible. Hashing y
// before mixing in x keeps (1, 2) and (2, 1) apart, and negative coordinates simply wrap when
// cast.
double lattice(int x, int y, std::uint32_t seed) {
  const auto h = mix(static_cast<std::uint32_t>(x) * 0x9e3779b1U ^
                     mix(static_cast<std::uint32_t>(y) * 0x85ebca77U ^ seed));
  return (h & 0xffffffU) / double(0xffffff);
}

// Eases 0..1 with a slope of zero at both ends, so neighbouring noise cells meet without a crease:
// 0.25 becomes 0.15625 and 0.5 stays 0.5.
double smooth(double t) { return t * t * (3 - 2 * t); }

double value_noise(double x, double y, std::uint32_t seed) {
  // Rounding down, not towards zero, keeps the fraction within 0..1 for negative coordinates as
  // well.
  const int ix = static_cast<int>(std::floor(x));
  const int iy = static_cast<int>(std::floor(y));
  const double fx = smooth(x - ix);
  const double fy = smooth(y - iy);
  const double a = lattice(ix, iy, seed);
  const double b = lattice(ix + 1, iy, seed);
  const double c = lattice(ix, iy + 1, seed);
  const double d = lattice(ix + 1, iy + 1, seed);
  // Blends along x on the upper and the lower edge of the cell, then between those two results
  // along y.
  return (a + (b - a) * fx) + ((c + (d - c) * fx) - (a + (b - a) * fx)) * fy;
}

// Fractal noise in [0, 1).
double fbm(double x, double y, std::uint32_t seed) {
  double sum = 0;
  double amplitude = 0.5;
  double total = 0;
  for (int octave = 0; octave < 5; ++octave) {
    // Each octave has its own seed and about twice the detail of the one before, at half the
    // weight.
    sum += amplitude * value_noise(x, y, seed + static_cast<std::uint32_t>(octave) * 101U);
    total += amplitude;
    x *= 2.03;
    y *= 2.03;
    amplitude *= 0.5;
  }
  // The five weights add up to 0.96875, so dividing by their sum brings the result back to the
  // full range.
  return sum / total;
}

// A small deterministic stream of numbers for laying out the skyline.
class Dice {
 public:
  explicit Dice(std::uint32_t seed) : state_(seed) {}
  // Dividing by 2^24, one more than the largest masked value, keeps the result below 1. Each call
  // moves the state on, so an extra call anywhere shifts every later number and changes the
  // picture.
  double next() {
    state_ = mix(state_ + 0x6d2b79f5U);
    return (state_ & 0xffffffU) / double(0x1000000);
  }
  double between(double low, double high) { return low + (high - low) * next(); }

 private:
  std::uint32_t state_;
};

double clamp01(double v) { return std::clamp(v, 0.0, 1.0); }
// Rises smoothly from 0 at edge0 to 1 at edge1 and stays flat outside them. The edges must differ,
// or the division has no meaning. step(0.4, 1.3, 0.85) is 0.5.
double step(double edge0, double edge1, double v) {
  return smooth(clamp01((v - edge0) / (edge1 - edge0)));
}

struct Colour {
  double r, g, b;
};
Colour blend(Colour a, Colour b, double t) {
  return {a.r + (b.r - a.r) * t, a.g + (b.g - a.g) * t, a.b + (b.b - a.b) * t};
}
std::uint8_t byte(double v) { return static_cast<std::uint8_t>(std::lround(clamp01(v) * 255)); }

// --- the development edition's poster and mask ------------------------------------------

// What stands in front of the sky, pixel by pixel: 1 for a solid silhouette, and a separate
// haze amount for smoke.
struct Scene {
  std::vector<float> solid = std::vector<float>(static_cast<std::size_t>(kWidth) * kHeight, 0);
  std::vector<float> smoke = std::vector<float>(static_cast<std::size_t>(kWidth) * kHeight, 0);
  std::vector<float> lit = std::vector<float>(static_cast<std::size_t>(kWidth) * kHeight, 0);
  std::vector<float> far = std::vector<float>(static_cast<std::size_t>(kWidth) * kHeight, 0);

  static std::size_t index(int x, int y) { return static_cast<std::size_t>(y) * kWidth + x; }
  // Fills columns x0 to x1 - 1 and rows y0 to y1 - 1, cut to the picture, so shapes may start or
  // end outside it. Taking the larger value means overlapping shapes never add up beyond solid.
  void fill(std::vector<float>& layer, int x0, int y0, int x1, int y1, float value = 1) {
    for (int y = std::max(0, y0); y < std::min(kHeight, y1); ++y) {
      for (int x = std::max(0, x0); x < std::min(kWidth, x1); ++x) {
        layer[index(x, y)] = std::max(layer[index(x, y)], value);
      }
    }
  }
};

// A line of `thickness` pixels, anti-aliased by distance.
void wire(Scene& scene, double x0, double y0, double x1, double y1, double sag, double thickness) {
  // At least two samples for each pixel of the longer direction, so the line has no gaps: 460
  // pixels across give 922 steps.
  const int steps = static_cast<int>(std::max(std::abs(x1 - x0), std::abs(y1 - y0))) * 2 + 2;
  double px = x0;
  double py = y0;
  for (int i = 1; i <= steps; ++i) {
    const double t = double(i) / steps;
    const double x = x0 + (x1 - x0) * t;
    // The extra term is zero at both ends and equals `sag` in the middle. As y grows downwards, a
    // positive sag hangs.
    const double y = y0 + (y1 - y0) * t + sag * 4 * t * (1 - t);
    for (int yy = static_cast<int>(std::min(py, y) - thickness - 1);
         yy <= static_cast<int>(std::max(py, y) + thickness + 1); ++yy) {
      for (int xx = static_cast<int>(std::min(px, x) - thickness - 1);
           xx <= static_cast<int>(std::max(px, x) + thickness + 1); ++xx) {
        if (xx < 0 || yy < 0 || xx >= kWidth || yy >= kHeight) continue;
        const double d = std::hypot(xx + 0.5 - x, yy + 0.5 - y);
        // Coverage falls from 1 to 0 over one pixel at the rim: with a thickness of 2 it is full
        // up to 0.5 from the sample and gone at 1.5.
        const auto cover = static_cast<float>(clamp01(thickness / 2 + 0.5 - d));
        auto& cell = scene.solid[Scene::index(xx, yy)];
        cell = std::max(cell, cover);
      }
    }
    px = x;
    py = y;
  }
}

// Every shape up to the poles and chimney takes its sizes from one Dice in a fixed order, so
// adding, removing or moving a draw changes everything laid out after it.
Scene lay_out_skyline() {
  Scene scene;
  Dice dice(0x0c7e6u);
  // The far, hazy row of blocks along the horizon.
  for (double x = -20; x < kWidth;) {
    const double w = dice.between(40, 120);
    const double top = dice.between(0.50, 0.575) * kHeight;
    scene.fill(scene.far, static_cast<int>(x), static_cast<int>(top), static_cast<int>(x + w),
               kHeight);
    x += w;
  }
  // The near blocks, some with a gabled roof, a water tank or a lit window or two.
  for (double x = -30; x < kWidth;) {
    const double w = dice.between(60, 170);
    const double top = dice.between(0.40, 0.62) * kHeight;
    const int x0 = static_cast<int>(x);
    const int x1 = static_cast<int>(x + w);
    scene.fill(scene.solid, x0, static_cast<int>(top), x1, kHeight);
    const double roof = dice.next();
    if (roof < 0.35) {
      const double peak = dice.between(24, 60);
      for (int y = static_cast<int>(top - peak); y < static_cast<int>(top); ++y) {
        // The half width grows from 0 at the peak to w / 2 at the eaves, one row at a time, which
        // makes the triangle.
        const double half = w / 2 * (y - (top - peak)) / peak;
        scene.fill(scene.solid, static_cast<int>(x + w / 2 - half), y,
                   static_cast<int>(x + w / 2 + half) + 1, y + 1);
      }
    } else if (roof < 0.55) {
      // The offset stays below w - 40 and the lid reaches 29 past it, so the tank keeps at least
      // 11 pixels from the right edge of its block.
      const double tank = x + dice.between(10, std::max(11.0, w - 40));
      scene.fill(scene.solid, static_cast<int>(tank), static_cast<int>(top - 34),
                 static_cast<int>(tank + 26), static_cast<int>(top));
      scene.fill(scene.solid, static_cast<int>(tank - 3), static_cast<int>(top - 40),
                 static_cast<int>(tank + 29), static_cast<int>(top - 33));
    }
    for (int row = static_cast<int>(top) + 14; row < kHeight - 20; row += 22) {
      for (int col = x0 + 10; col < x1 - 14; col += 18) {
        // A number is drawn for every window place, lit or not, so the size of a block decides how
        // far the stream moves on.
        if (dice.next() < 0.12) scene.fill(scene.lit, col, row, col + 7, row + 10);
      }
    }
    x += w + dice.between(0, 14);
  }
  // Towers: masts with a lattice top and an antenna.
  for (const double at : {0.16, 0.37, 0.71, 0.88}) {
    const double cx = at * kWidth + dice.between(-30, 30);
    const double top = dice.between(0.14, 0.27) * kHeight;
    const double base = 0.5 * kHeight;
    for (int y = static_cast<int>(top); y < static_cast<int>(base); ++y) {
      // Widens the mast from 4 pixels either side at the top to 26 at the base.
      const double half = 4 + 22 * (y - top) / (base - top);
      scene.fill(scene.solid, static_cast<int>(cx - half), y, static_cast<int>(cx + half) + 1,
                 y + 1);
    }
    scene.fill(scene.solid, static_cast<int>(cx - 16), static_cast<int>(top + 30),
               static_cast<int>(cx + 16), static_cast<int>(top + 44));
    wire(scene, cx, top - 90, cx, top, 0, 3);
  }
  // Wires between poles across the lower sky.
  const std::array<double, 6> poles{-40, 300, 760, 1180, 1560, 1960};
  for (std::size_t i = 0; i < poles.size(); ++i) {
    const double y = 0.47 * kHeight + (i % 2 == 0 ? 0 : 18);
    wire(scene, poles[i], y - 60, poles[i], kHeight, 0, 7);
    if (i + 1 < poles.size()) {
      // The height of the next pole, which must follow the same alternation as `y` above, or the
      // strands would miss it.
      const double next = 0.47 * kHeight + (i % 2 == 0 ? 18 : 0);
      for (int strand = 0; strand < 3; ++strand) {
        wire(scene, poles[i], y - 55 + strand * 9, poles[i + 1], next - 55 + strand * 9,
             38 + strand * 6, 2);
      }
    }
  }
  // A chimney on the right with its smoke leaning away in the wind.
  const double chimney = 0.80 * kWidth;
  scene.fill(scene.solid, static_cast<int>(chimney), static_cast<int>(0.30 * kHeight),
             static_cast<int>(chimney + 28), kHeight);
  for (int y = 0; y < kHeight; ++y) {
    for (int x = 0; x < kWidth; ++x) {
      const double rise = (0.30 * kHeight - y) / (0.30 * kHeight);  // 0 at the mouth, 1 on top
      // The smoke's fade below reaches zero at exactly 0.75, so stopping there leaves no visible
      // edge; likewise the cut at 1.4 lies beyond the sideways fade, which ends at 1.3.
      if (rise <= 0 || rise > 0.75) continue;
      // The squared term bends the plume to the right as it climbs: halfway up, at y = 162, its
      // centre has moved 105 pixels and its spread is 74.
      const double centre = chimney + 14 + 420 * rise * rise;
      const double spread = 14 + 120 * rise;
      const double d = std::abs(x - centre) / spread;
      if (d >= 1.4) continue;
      const double body = (1 - step(0.4, 1.3, d)) * (1 - step(0.35, 0.75, rise));
      const double grain = fbm(x / 60.0, y / 60.0, 77);
      scene.smoke[Scene::index(x, y)] = static_cast<float>(clamp01(body * (0.55 + 0.6 * grain)));
    }
  }
  return scene;
}

Colour sky_colour(int x, int y) {
  const double t = double(y) / kHeight;
  const std::array<std::pair<double, Colour>, 5> stops{{{0.0, {0.055, 0.067, 0.15}},
                                                        {0.25, {0.16, 0.13, 0.28}},
                                                        {0.42, {0.45, 0.25, 0.36}},
                                                        {0.55, {0.86, 0.46, 0.35}},
                                                        {0.65, {0.98, 0.70, 0.40}}}};
  // Starts from the last stop, which is what remains for rows below 0.65 of the height, where no
  // interval matches.
  Colour c = stops.back().second;
  for (std::size_t i = 0; i + 1 < stops.size(); ++i) {
    if (t <= stops[i + 1].first) {
      c = blend(stops[i].second, stops[i + 1].second,
                (t - stops[i].first) / (stops[i + 1].first - stops[i].first));
      break;
    }
  }
  // A bell-shaped glow around a point low in the sky, squashed vertically by 1.8. At 520 pixels to
  // the side it has dropped to about 0.37, as it has some 289 pixels above.
  const double glow =
      std::exp(-std::pow(std::hypot(x - 0.58 * kWidth, (y - 0.6 * kHeight) * 1.8) / 520.0, 2));
  c = blend(c, {1.0, 0.78, 0.48}, 0.45 * glow);
  const double haze = fbm(x / 340.0, y / 120.0, 11) - 0.5;
  // The noise swings the tint between nothing and 6 percent, since negative amounts are clamped
  // away.
  return blend(c, {0.9, 0.6, 0.6}, clamp01(0.08 * haze + 0.02));
}

struct Art {
  Picture poster{kWidth, kHeight, 3};
  Picture mask{kWidth, kHeight, 4};
};

Art draw_art() {
  const Scene scene = lay_out_skyline();
  Art art;
  const Colour near{0.04, 0.045, 0.07};
  const Colour far{0.26, 0.17, 0.27};
  const Colour window{1.0, 0.76, 0.36};
  const Colour smoke{0.38, 0.33, 0.38};
  for (int y = 0; y < kHeight; ++y) {
    for (int x = 0; x < kWidth; ++x) {
      const auto i = Scene::index(x, y);
      Colour c = sky_colour(x, y);
      // The layers go on from back to front: smoke, far blocks, then near silhouettes. Another
      // order would let smoke or the horizon show over the near roofs.
      c = blend(c, smoke, scene.smoke[i] * 0.85);
      c = blend(c, far, scene.far[i]);
      c = blend(c, near, scene.solid[i]);
      // Replaces the colour built so far, so a lit window ignores whatever lies behind it.
      if (scene.lit[i] > 0) c = blend(near, window, 0.85);
      auto* p = art.poster.at(x, y);
      p[0] = byte(c.r);
      p[1] = byte(c.g);
      p[2] = byte(c.b);
      // Open sky shows clouds; anything in front of it, and the whole lower part, does not.
      const double low = 1 - step(0.50 * kHeight, 0.56 * kHeight, y);
      // A product, so one fully solid layer is enough to close the mask, while half-covered edges
      // and thin smoke leave it partly open.
      const double open = (1 - scene.solid[i]) * (1 - scene.far[i]) * (1 - scene.smoke[i]) * low;
      art.mask.at(x, y)[3] = byte(open);
    }
  }
  return art;
}

// --- clouds -----------------------------------------------------------------------------

struct CloudPicture {
  std::string_view name;
  int width;
  int height;
  bool tower;
  std::uint32_t seed;
};

// These names are used in three places: as files written by make_sky, as `src` in kClouds, and as
// the files drop_other_skies may delete. A renamed picture needs its new name in kClouds too.
constexpr std::array<CloudPicture, 8> kPictures{{
    {"cloud-far-a.png", 96, 65, false, 101},
    {"cloud-far-b.png", 102, 60, false, 102},
    {"cloud-far-c.png", 102, 56, false, 103},
    {"cloud-tiny.png", 68, 34, false, 104},
    {"cloud-small.png", 98, 50, false, 105},
    {"cloud-mid.png", 164, 60, false, 106},
    {"cloud-big.png", 297, 129, false, 107},
    {"cloud-tower.png", 194, 110, true, 108},
}};

// A soft cumulus: puffs along a flat base (or stacked upwards for a tower), frayed by noise,
// lit warm from the low sun below and shaded violet on top.
Picture draw_cloud(const CloudPicture& shape) {
  Picture picture(shape.width, shape.height, 4);
  Dice dice(shape.seed);
  struct Puff {
    double x, y, r;
  };
  std::vector<Puff> puffs;
  const double w = shape.width;
  const double h = shape.height;
  const int count = shape.tower ? 9 : 7;
  for (int i = 0; i < count; ++i) {
    const double t = (i + 0.5) / count;
    if (shape.tower) {
      // 1 for a puff in the middle of the row and 0 towards the ends: of seven puffs the fourth
      // gets 1 and the first about 0.14. It makes the middle higher and fuller.
      const double middle = 1 - std::abs(t - 0.5) * 2;
      // Values in braces are evaluated from left to right, so the order of the two draws is fixed.
      // As arguments of an ordinary call their order would be up to the compiler.
      puffs.push_back({w * (0.25 + 0.5 * t), h * (0.74 - 0.42 * middle * dice.between(0.6, 1)),
                       h * dice.between(0.2, 0.28) * (0.8 + 0.4 * middle)});
    } else {
      const double middle = 1 - std::abs(t - 0.5) * 2;
      puffs.push_back({w * (0.14 + 0.72 * t), h * (0.70 - 0.22 * middle) + dice.between(-3, 3),
                       h * (0.16 + 0.24 * middle) * dice.between(0.85, 1.15)});
    }
  }
  if (shape.tower) puffs.push_back({w * 0.5, h * 0.7, h * 0.32});  // the tower's broad foot
  const Colour shade{0.42, 0.34, 0.52};
  const Colour light{0.98, 0.74, 0.60};
  for (int y = 0; y < shape.height; ++y) {
    for (int x = 0; x < shape.width; ++x) {
      double density = 0;
      for (const auto& puff : puffs) {
        const double d = std::hypot(x + 0.5 - puff.x, (y + 0.5 - puff.y) * 1.15) / puff.r;
        // Density is 1 at the centre of a puff and 0 from its rim outwards; the densest puff wins,
        // so overlaps do not pile up.
        density = std::max(density, 1 - d);
      }
      const double fray = fbm(x / 15.0, y / 15.0, shape.seed) - 0.5;
      const double base = 1 - step(0.80 * h, 0.94 * h, y);  // a flat, fading underside
      // 1 on the outermost pixels and 0 from three pixels inwards, so no cloud is cut off hard by
      // the border of its picture.
      const double edge = 1 - std::min({x, y, shape.width - 1 - x, shape.height - 1 - y}) / 3.0;
      // The noise frays the rim by up to 0.2 either way. The second factor is zero wherever no
      // puff reaches, so noise alone cannot leave specks in empty sky.
      const double alpha = step(0.06, 0.5, density + 0.4 * fray) * step(0.0, 0.15, density) * base *
                           (1 - clamp01(edge)) * 0.92;
      // Shade at the top turns to light towards the base. PNG colour is not multiplied by alpha,
      // so the full colour is stored even where the pixel is transparent.
      const Colour c = blend(shade, light, step(0.15, 0.95, (y + 0.5) / h + 0.25 * fray));
      auto* p = picture.at(x, y);
      p[0] = byte(c.r);
      p[1] = byte(c.g);
      p[2] = byte(c.b);
      p[3] = byte(alpha);
    }
  }
  return picture;
}

// The thirteen clouds of the sky, drawn in this order: later ones over earlier ones, higher ones
// nearer and faster.
struct Cloud {
  std::string_view src;
  double top, width, from, to, period, delay;
};

// `from` is minus the width and a margin of about 2.092, and `to` is 100 plus that margin, so a
// changed width needs a new `from`: 5.021 gives -7.113. Each delay is negative and shorter than
// its period.
constexpr std::array<Cloud, 13> kClouds{{
    {"cloud-far-a.png", 39.352, 5.021, -7.113, 102.092, 596.57, -291.43},
    {"cloud-far-b.png", 40.37, 5.335, -7.427, 102.092, 598.29, -321.71},
    {"cloud-far-c.png", 41.296, 5.335, -7.427, 102.092, 598.29, -349.71},
    {"cloud-tiny.png", 35.556, 3.556, -5.649, 102.092, 457.78, -257.78},
    {"cloud-mid.png", 30.185, 8.577, -10.669, 102.092, 392.0, -235.64},
    {"cloud-small.png", 29.444, 5.126, -7.218, 102.092, 380.0, -202.18},
    {"cloud-mid.png", 26.343, 10.722, -12.814, 102.092, 274.62, -94.69},
    {"cloud-small.png", 25.759, 6.663, -8.755, 102.092, 264.93, -220.7},
    {"cloud-tower.png", 14.074, 10.146, -12.238, 102.092, 198.73, -124.73},
    {"cloud-big.png", 15.25, 8.543, -10.635, 102.092, 195.94, -12.73},
    {"cloud-big.png", 8.241, 15.533, -17.626, 102.092, 176.08, -150.15},
    {"cloud-tower.png", 8.648, 11.161, -13.253, 102.092, 169.65, -56.75},
    {"cloud-tower.png", 5.731, 13.698, -15.79, 102.092, 150.26, -147.85},
}};

std::string sky_json(std::string_view poster_name, std::string_view hash) {
  // The ordered type keeps keys as they were inserted, which holds the text steady, and the array
  // keeps the drawing order of kClouds.
  nlohmann::ordered_json clouds = nlohmann::ordered_json::array();
  for (const auto& cloud : kClouds) {
    clouds.push_back({{"src", cloud.src},
                      {"top", cloud.top},
                      {"width", cloud.width},
                      {"from", cloud.from},
                      {"to", cloud.to},
                      {"period", cloud.period},
                      {"delay", cloud.delay}});
  }
  nlohmann::ordered_json sky;
  sky["about"] = fmt::format(
      "The sky of the picture {} (SHA-256 {}), drawn by the build's sky tool (app/tools/sky); top "
      "is in percent of the scene's height, width, from and to in hundredths of its width, period "
      "and delay in seconds.",
      poster_name, hash);
  sky["clouds"] = std::move(clouds);
  return sky.dump(2) + "\n";
}

// --- the commands -----------------------------------------------------------------------

Result<void> write_picture(const fs::path& path, const Picture& picture) {
  // The whole picture is encoded in memory first, so a failure here leaves the file at `path` as
  // it was.
  auto png = encode_png(picture);
  if (!png) return std::unexpected(png.error());
  auto written = app::tools::write_if_changed(path, *png);
  if (!written) return std::unexpected(written.error());
  return {};
}

Result<void> make_art(const fs::path& folder) {
  const Art art = draw_art();
  if (auto done = write_picture(folder / "poster.png", art.poster); !done) return done;
  return write_picture(folder / "mask.png", art.mask);
}

// A build folder used again keeps the skies of posters drawn before; the page would carry
// them. Each is taken apart file by file, only the files this tool writes, and its folder
// removed once empty: a folder holding anything else is left as it is.
void drop_other_skies(const fs::path& root, const std::string& kept) {
  std::error_code ec;
  // With an error code instead of exceptions, a root that cannot be read gives an empty loop.
  // Errors below are dropped too: a failed clean-up does not fail the build.
  for (const auto& entry : fs::directory_iterator(root, ec)) {
    const std::string name = entry.path().filename().string();
    const bool hashed = name.size() == 64 && std::ranges::all_of(name, [](char c) {
                          return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
                        });
    // Only a folder named like a lowercase SHA-256, 64 hex digits, and holding a "sky.json" counts
    // as an old sky; the one just written is skipped by name.
    if (name == kept || !hashed || !entry.is_directory(ec) ||
        !fs::is_regular_file(entry.path() / "sky.json", ec)) {
      continue;
    }
    std::vector<std::string> files{"sky.json", "mask.png"};
    for (const auto& shape : kPictures) files.emplace_back(shape.name);
    for (const auto& file : files) {
      fs::remove(entry.path() / file, ec);
      fs::remove(entry.path() / (file + ".part"), ec);
    }
    // Removes a single empty folder and never its contents, so a folder with any other file in it
    // survives.
    fs::remove(entry.path(), ec);
  }
}

// Both inputs are read before anything is written. The folder name comes from the poster's bytes
// alone, so a new mask for the same poster replaces the one in the same folder.
Result<void> make_sky(const fs::path& poster, const fs::path& mask, const fs::path& page) {
  auto poster_bytes = app::tools::read_file(poster);
  if (!poster_bytes) return std::unexpected(poster_bytes.error());
  auto mask_bytes = app::tools::read_file(mask);
  if (!mask_bytes) return std::unexpected(mask_bytes.error());
  auto hash = proto::hash::sha256_hex(*poster_bytes);
  if (!hash) return fail(fmt::format("cannot hash {}: {}", poster.string(), hash.error().kText));
  const std::string name = hash->string();
  const fs::path folder = page / "sky" / name;
  if (auto written = app::tools::write_if_changed(folder / "mask.png", *mask_bytes); !written) {
    return std::unexpected(written.error());
  }
  for (const auto& shape : kPictures) {
    if (auto done = write_picture(folder / shape.name, draw_cloud(shape)); !done) return done;
  }
  // Written after the mask and every cloud picture, so when one of those fails this run writes no
  // list naming it.
  auto written =
      app::tools::write_if_changed(folder / "sky.json", sky_json(poster.filename().string(), name));
  if (!written) return std::unexpected(written.error());
  // Runs only once the new sky is complete; after an earlier failure the old ones are still there.
  drop_other_skies(page / "sky", name);
  return {};
}

constexpr std::string_view kUsage =
    "usage: sky art <folder>\n"
    "       sky sky <poster.png> <mask.png> <page folder>\n";

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string_view> args(argv + 1, argv + argc);
  // Starts out as success; each branch below either assigns it or returns.
  Result<void> done;
  if (args.size() == 2 && args[0] == "art") {
    done = make_art(fs::path(args[1]));
  } else if (args.size() == 4 && args[0] == "sky") {
    done = make_sky(fs::path(args[1]), fs::path(args[2]), fs::path(args[3]));
  } else {
    // Works without a length because the view covers a whole string literal, which ends in a zero
    // byte. Wrong usage exits with 2, a failed command with 1.
    std::fputs(kUsage.data(), stderr);
    return 2;
  }
  if (!done) {
    fmt::print(stderr, "sky: {}\n", done.error().text);
    return 1;
  }
  return 0;
}
