// The median of a set of timings (or ratios) with its lowest and highest, and the machine's load
// beside them: what every benchmark prints.
#pragma once

#include <fmt/format.h>

#include <cstdlib>

#include <algorithm>
#include <string>
#include <vector>

namespace bench {

struct Summary {
  double median = 0;
  double low = 0;
  double high = 0;
  std::size_t count = 0;

  [[nodiscard]] static Summary of(std::vector<double> values) {
    Summary s;
    s.count = values.size();
    if (values.empty()) return s;
    std::ranges::sort(values);
    const std::size_t mid = values.size() / 2;
    s.median = values.size() % 2 == 1 ? values[mid] : (values[mid - 1] + values[mid]) / 2;
    s.low = values.front();
    s.high = values.back();
    return s;
  }

  // The same in another unit: every value times `factor`.
  [[nodiscard]] Summary scaled(double factor) const {
    return {median * factor, low * factor, high * factor, count};
  }

  // "1.23 (1.10–1.40, n=9)" with the given number format.
  [[nodiscard]] std::string text(int decimals = 2) const {
    return fmt::format("{:.{}f} ({:.{}f}–{:.{}f}, n={})", median, decimals, low, decimals, high,
                       decimals, count);
  }
};

// The machine's load: the mean number of runnable threads over the last minute; -1 when unknown.
inline double load_average() {
  double load = 0;
  return ::getloadavg(&load, 1) == 1 ? load : -1;
}

}  // namespace bench
