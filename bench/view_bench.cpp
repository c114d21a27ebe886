// Times what every publication costs while a download runs (up to ten views a second): building
// the full main view (16 servers, 20 news, a download under way) from the state and writing it
// as JSON, and compares it in the same run with building the same view and writing it through
// nlohmann's ordered_json. The writing alone is also compared, on a view with every panel
// filled. The goal is under 50 µs of wall time per view, so that ten views a second during a
// download cost nothing.
//
// Every case is repeated in interleaved order and reported by its median with the spread, in wall
// time and in the processor time of its thread (on a loaded machine the two part: the wall time
// then holds the waits for a core). At the end the allocations are counted, on both sides of each
// comparison alike and without weighing them: of building the view, of writing it into a fresh
// 128-byte buffer as the shell does and through ordered_json, of building and writing it on each
// side, and of one whole `Front::publish` (build, compare, log line, emit through a shell that
// writes the JSON). Prints the load average before and after.
//
// Run: build/<dir>/bench/view_bench  (Google Benchmark flags apply).
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <new>
#include <string>

#include "bench/reporter.h"
#include "front/front.h"
#include "front/testing/front_probe.h"
#include "front/testing/front_world.h"
#include "front/testing/sample_views.h"
#include "front/testing/view_ordered_json.h"
#include "front/view/main_view.h"
#include "front/view/view_json.h"

namespace {

std::atomic<std::size_t> g_allocations{0};

}  // namespace

// Counts every allocation; the blocks come from malloc, so free releases them (g++ cannot see that
// both halves are replaced together).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t size) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
#pragma GCC diagnostic pop

namespace {

constexpr std::uint64_t kNow = 1'800'000'000;
constexpr double kGoalUs = 50;

const front::FrontState& main_state() {
  static const front::FrontState state = front::testing::full_main_state(16, 20, kNow);
  return state;
}

const front::View& full_view() {
  static const front::View view = front::testing::full_main_view(16, 20);
  return view;
}

// As the shell writes a view: into a fresh buffer with room for 128 bytes.
std::string ours(const front::View& view) {
  std::string out;
  out.reserve(128);
  front::encode_view(view, out);
  return out;
}

std::string theirs(const front::View& view) { return front::testing::to_ordered_json(view).dump(); }

void build_view(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(front::build_view(main_state(), kNow));
}

void publish_view(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(ours(front::build_view(main_state(), kNow)));
}

void reference_publish_view(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(theirs(front::build_view(main_state(), kNow)));
}

void encode_full_view(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(ours(full_view()));
}

void reference_encode_full_view(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(theirs(full_view()));
}

BENCHMARK(build_view);
BENCHMARK(publish_view);
BENCHMARK(reference_publish_view);
BENCHMARK(encode_full_view);
BENCHMARK(reference_encode_full_view);

template <class F>
std::size_t allocations_of(F f) {
  const std::size_t before = g_allocations.load();
  f();
  return g_allocations.load() - before;
}

// A shell that writes each view as the application shell does, and keeps nothing.
class WritingShell final : public front::Shell {
 public:
  void emit(const front::View& view) override { bytes += ours(view).size(); }
  void window(std::uint8_t) override {}
  std::expected<void, front::NotOpened> open(std::string_view) override { return {}; }
  std::size_t bytes = 0;
};

// Allocations of one whole publication during a download: each round moves the bar by a percent
// and lets the gap between loading views pass, so every publication builds, logs and emits.
std::size_t allocations_per_publish() {
  front::testing::FrontWorld world;
  auto shell = std::make_shared<WritingShell>();
  const auto front = front::Front::create(world.config(), shell);
  *front::testing::FrontWorld::state(*front).lock() = main_state();
  constexpr int kRounds = 20;
  std::size_t total = 0;
  for (int i = 0; i < kRounds; ++i) {
    {
      auto state = front::testing::FrontWorld::state(*front).lock();
      std::get<front::WorkPhase::Working>(state->phase.value).progress = {
          game::InstallProgress::Fetching{.done = (412ULL + 11ULL * i) << 20,
                                          .total = 1100ULL << 20}};
    }
    world.env.clock().advance(std::chrono::milliseconds(150));
    total += allocations_of([&] { front::testing::FrontProbe::publish(*front); });
  }
  // Every round must have been published.
  if (front::testing::FrontWorld::last(*front).lock()->seq != kRounds) {
    fmt::print(stderr, "published {} of {} rounds\n",
               front::testing::FrontWorld::last(*front).lock()->seq, kRounds);
    std::abort();
  }
  return total / kRounds;
}

}  // namespace

int main(int argc, char** argv) {
  if (ours(front::build_view(main_state(), kNow)) !=
          theirs(front::build_view(main_state(), kNow)) ||
      ours(full_view()) != theirs(full_view())) {
    std::fputs("the two writers disagree on the benchmark views\n", stderr);
    return 1;
  }
  const double load_before = bench::load_average();
  bench::Reporter reporter;
  if (!reporter.run(argc, argv)) return 1;

  const front::View view = front::build_view(main_state(), kNow);
  fmt::print("\nview: 16 servers, 20 news, a download under way: {} bytes of JSON\n",
             ours(view).size());
  reporter.print_ratio("publish_view", "reference_publish_view");
  reporter.print_ratio("encode_full_view", "reference_encode_full_view");
  const bench::Summary per_view = reporter.ns("publish_view").scaled(1e-3);
  if (per_view.count > 0) {
    fmt::print(
        "build_view + encode_view: {} us of wall time per view ({} us of processor time); goal "
        "under {} us of wall time: {}\n",
        per_view.text(1), reporter.cpu_ns("publish_view").scaled(1e-3).text(1), kGoalUs,
        per_view.median < kGoalUs ? "met" : "NOT met");
    fmt::print("build_view + ordered_json: {} us of wall time per view ({} us of processor time)\n",
               reporter.ns("reference_publish_view").scaled(1e-3).text(1),
               reporter.cpu_ns("reference_publish_view").scaled(1e-3).text(1));
  }
  const auto build = [&] { benchmark::DoNotOptimize(front::build_view(main_state(), kNow)); };
  fmt::print(
      "allocations: build_view {}; writing: encode_view {}, ordered_json {}; build and write: "
      "ours {}, reference {}; Front::publish {}\n",
      allocations_of(build), allocations_of([&] { benchmark::DoNotOptimize(ours(view)); }),
      allocations_of([&] { benchmark::DoNotOptimize(theirs(view)); }), allocations_of([&] {
        benchmark::DoNotOptimize(ours(front::build_view(main_state(), kNow)));
      }),
      allocations_of(
          [&] { benchmark::DoNotOptimize(theirs(front::build_view(main_state(), kNow))); }),
      allocations_per_publish());
  fmt::print("load average: {:.1f} before, {:.1f} after\n", load_before, bench::load_average());
  return 0;
}
