// The peak heap of a manifest's verification, against nlohmann's parse of the same bytes: the
// heap pass of manifest_bench, a program of its own so that the benchmark's timings run without
// this counting allocator. Prints its lines and exits with 2 when the verification needs more
// than the goal.
#include <fmt/format.h>
#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <nlohmann/json.hpp>

#include "bench/manifest_data.h"

// --- heap accounting: every allocation of this program goes through these -----------------

namespace {

std::atomic<std::size_t> heap_now{0};
std::atomic<std::size_t> heap_peak{0};

void* allocate(std::size_t size, std::size_t alignment) {
  void* p = alignment <= alignof(std::max_align_t)
                ? std::malloc(size)
                : std::aligned_alloc(alignment, (size + alignment - 1) / alignment * alignment);
  if (p == nullptr) throw std::bad_alloc();
  const std::size_t now = heap_now += malloc_usable_size(p);
  std::size_t peak = heap_peak.load();
  while (now > peak && !heap_peak.compare_exchange_weak(peak, now)) {
  }
  return p;
}

void release(void* p) {
  if (p == nullptr) return;
  heap_now -= malloc_usable_size(p);
  std::free(p);
}

}  // namespace

void* operator new(std::size_t size) { return allocate(size, 0); }
void* operator new[](std::size_t size) { return allocate(size, 0); }
void* operator new(std::size_t size, std::align_val_t a) {
  return allocate(size, static_cast<std::size_t>(a));
}
void* operator new[](std::size_t size, std::align_val_t a) {
  return allocate(size, static_cast<std::size_t>(a));
}
void operator delete(void* p) noexcept { release(p); }
void operator delete[](void* p) noexcept { release(p); }
void operator delete(void* p, std::size_t) noexcept { release(p); }
void operator delete[](void* p, std::size_t) noexcept { release(p); }
void operator delete(void* p, std::align_val_t) noexcept { release(p); }
void operator delete[](void* p, std::align_val_t) noexcept { release(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { release(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { release(p); }

namespace {

constexpr double kGoalMiB = 50;

// The peak heap that `work` adds to what is allocated before it starts.
template <class Work>
std::size_t peak_heap_of(Work&& work) {
  const std::size_t before = heap_now.load();
  heap_peak = before;
  work();
  return heap_peak.load() - before;
}

double mib(std::size_t bytes) { return static_cast<double>(bytes) / (1024.0 * 1024.0); }

}  // namespace

int main() {
  const auto& d = bench::manifest_data();
  std::size_t verify_peak = 0;
  bool verified = false;
  verify_peak = peak_heap_of([&] { verified = bench::verify(d).has_value(); });
  if (!verified) {
    fmt::print(stderr, "the benchmark manifest does not verify\n");
    return 1;
  }
  const std::size_t parse_peak = peak_heap_of([&] {
    const auto parsed = nlohmann::json::parse(d.bytes);
    verified = !parsed.is_discarded();
  });
  fmt::print("verify_manifest peak heap: {:.1f} MiB (goal {:.0f} MiB)\n", mib(verify_peak),
             kGoalMiB);
  fmt::print("reference_parse peak heap: {:.1f} MiB; verify / parse peak heap: {:.2f}\n",
             mib(parse_peak), static_cast<double>(verify_peak) / static_cast<double>(parse_peak));
  return mib(verify_peak) > kGoalMiB ? 2 : 0;
}
