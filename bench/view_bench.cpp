// Times writing a full main view (16 servers, 20 news, the settings sheet, a download under
// way) as JSON, the job done on every publication, up to ten times a second during a download,
// and compares it in the same run with writing the same view through nlohmann's ordered_json.
// Rounds alternate the two; the median ratio is printed with the spread of the middle half of
// the rounds. Also counts the allocations of one encoding into a fresh 128-byte buffer, as the
// shell hands it.
//
// Run: build/<dir>/bench/view_bench [rounds]
#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include "front/testing/sample_views.h"
#include "front/testing/view_ordered_json.h"
#include "front/view_json.h"

namespace {

std::atomic<std::size_t> g_allocations{0};

}  // namespace

void* operator new(std::size_t size) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

using Clock = std::chrono::steady_clock;

std::string ours(const front::View& view) {
  std::string out;
  out.reserve(128);
  front::encode_view(view, out);
  return out;
}

std::string theirs(const front::View& view) { return front::testing::to_ordered_json(view).dump(); }

// Nanoseconds per call over `iterations` calls.
template <class F>
double time_per_call(F f, int iterations) {
  std::size_t sink = 0;
  const auto start = Clock::now();
  for (int i = 0; i < iterations; ++i) sink += f().size();
  const auto end = Clock::now();
  if (sink == 0) std::abort();
  return std::chrono::duration<double, std::nano>(end - start).count() / iterations;
}

double quantile(std::vector<double> values, double q) {
  std::sort(values.begin(), values.end());
  return values[static_cast<std::size_t>(q * static_cast<double>(values.size() - 1) + 0.5)];
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 21;
  constexpr int kIterations = 400;
  const front::View view = front::testing::full_main_view(16, 20);
  if (ours(view) != theirs(view)) {
    std::fputs("the two writers disagree on the benchmark view\n", stderr);
    return 1;
  }

  std::vector<double> ours_ns, theirs_ns, ratios;
  time_per_call([&] { return ours(view); }, kIterations);  // warm-up
  time_per_call([&] { return theirs(view); }, kIterations);
  for (int r = 0; r < rounds; ++r) {
    ours_ns.push_back(time_per_call([&] { return ours(view); }, kIterations));
    theirs_ns.push_back(time_per_call([&] { return theirs(view); }, kIterations));
    ratios.push_back(ours_ns.back() / theirs_ns.back());
  }

  const std::size_t before_ours = g_allocations.load();
  const std::size_t bytes = ours(view).size();
  const std::size_t ours_allocations = g_allocations.load() - before_ours;
  const std::size_t before_theirs = g_allocations.load();
  (void)theirs(view);
  const std::size_t theirs_allocations = g_allocations.load() - before_theirs;

  fmt::print("view: 16 servers, 20 news, {} bytes of JSON\n", bytes);
  fmt::print("encode_view: {:.1f} us per view (median of {} rounds), {} allocations\n",
             quantile(ours_ns, 0.5) / 1000, rounds, ours_allocations);
  fmt::print("ordered_json: {:.1f} us per view, {} allocations\n", quantile(theirs_ns, 0.5) / 1000,
             theirs_allocations);
  fmt::print("encode_view / ordered_json: median {:.3f} (middle half {:.3f} to {:.3f})\n",
             quantile(ratios, 0.5), quantile(ratios, 0.25), quantile(ratios, 0.75));
  return 0;
}
