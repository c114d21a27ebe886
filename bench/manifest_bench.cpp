// Times the verification of a manifest whose platform lists 20 000 files (the most a platform
// may list), split into its parts, and measures the heap it needs at its peak. Compares in the
// same run with references on the same bytes: the digest with OpenSSL's SHA-256 called
// directly, and decoding plus rules with nlohmann's parse of the bytes (a general JSON parser
// that builds a document and checks no rule), in time and in peak heap.
//
// Run: build/<dir>/bench/manifest_bench  (Google Benchmark flags apply). Build it in Release:
// the goal is a whole verification under 100 ms and under 50 MB of heap.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <malloc.h>
#include <openssl/evp.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <nlohmann/json.hpp>
#include <string>

#include "bench/reporter.h"
#include "proto/hash.h"
#include "proto/json.h"
#include "proto/manifest.h"
#include "proto/testing/manifest_sample.h"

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

using namespace proto;

constexpr double kGoalMs = 100;
constexpr double kGoalMiB = 50;

struct Data {
  std::string bytes;
  FileRef ref;

  Data() {
    nlohmann::ordered_json doc = testing::sample_manifest();
    doc["platforms"][std::string(testing::kLinuxPlatform)] =
        testing::sample_platform(manifest::kMaxFiles);
    bytes = doc.dump();
    ref = testing::reference_of(bytes);
  }
};

const Data& data() {
  static const Data d;
  return d;
}

auto verify(const Data& d) {
  return manifest::verify_manifest(d.bytes, d.ref, testing::kSampleBuildId,
                                   testing::kSampleBuildVersion);
}

void whole_verification(benchmark::State& state) {
  const Data& d = data();
  for (auto _ : state) benchmark::DoNotOptimize(verify(d));
}

void digest(benchmark::State& state) {
  const Data& d = data();
  for (auto _ : state) benchmark::DoNotOptimize(hash::sha256_hex(d.bytes));
}

void reference_digest(benchmark::State& state) {
  const Data& d = data();
  std::array<unsigned char, EVP_MAX_MD_SIZE> out{};
  unsigned int length = 0;
  for (auto _ : state) {
    EVP_Digest(d.bytes.data(), d.bytes.size(), out.data(), &length, EVP_sha256(), nullptr);
    benchmark::DoNotOptimize(out);
  }
}

void head_only(benchmark::State& state) {
  const Data& d = data();
  for (auto _ : state) benchmark::DoNotOptimize(json::decode<Head>(d.bytes));
}

void decode_only(benchmark::State& state) {
  const Data& d = data();
  for (auto _ : state) benchmark::DoNotOptimize(json::decode<Manifest>(d.bytes));
}

void rules_only(benchmark::State& state) {
  const Data& d = data();
  const auto decoded = json::decode<Manifest>(d.bytes);
  for (auto _ : state) benchmark::DoNotOptimize(manifest::check_manifest_rules(*decoded));
}

// Reading the bytes as a manifest and checking its rules: the same job as a parse, plus rules.
void decode_and_rules(benchmark::State& state) {
  const Data& d = data();
  for (auto _ : state) {
    auto decoded = json::decode<Manifest>(d.bytes);
    benchmark::DoNotOptimize(manifest::check_manifest_rules(*decoded));
  }
}

void reference_parse(benchmark::State& state) {
  const Data& d = data();
  for (auto _ : state) benchmark::DoNotOptimize(nlohmann::json::parse(d.bytes));
}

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

int main(int argc, char** argv) {
  const Data& d = data();
  if (auto verified = verify(d); !verified) {
    std::fprintf(stderr, "the benchmark manifest does not verify: %s\n",
                 verified.error().text().c_str());
    return 1;
  }
  benchmark::RegisterBenchmark("verify_manifest", whole_verification);
  benchmark::RegisterBenchmark("digest", digest);
  benchmark::RegisterBenchmark("reference_digest", reference_digest);
  benchmark::RegisterBenchmark("head_only", head_only);
  benchmark::RegisterBenchmark("decode_only", decode_only);
  benchmark::RegisterBenchmark("rules_only", rules_only);
  benchmark::RegisterBenchmark("decode_and_rules", decode_and_rules);
  benchmark::RegisterBenchmark("reference_parse", reference_parse);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  bench::Reporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();

  const std::size_t verify_peak = peak_heap_of([&] { benchmark::DoNotOptimize(verify(d)); });
  const std::size_t parse_peak =
      peak_heap_of([&] { benchmark::DoNotOptimize(nlohmann::json::parse(d.bytes)); });

  const double verify_ms = reporter.ns("verify_manifest") / 1e6;
  fmt::print("manifest: {} files on {}, {} bytes\n", manifest::kMaxFiles, testing::kLinuxPlatform,
             d.bytes.size());
  fmt::print(
      "verify_manifest: {:.1f} ms (goal {:.0f} ms), peak heap {:.1f} MiB (goal {:.0f} MiB)\n",
      verify_ms, kGoalMs, mib(verify_peak), kGoalMiB);
  fmt::print("reference_parse peak heap: {:.1f} MiB; verify / parse peak heap: {:.2f}\n",
             mib(parse_peak), static_cast<double>(verify_peak) / static_cast<double>(parse_peak));
  reporter.print_ratio("digest", "reference_digest");
  reporter.print_ratio("decode_and_rules", "reference_parse");
  reporter.print_ratio("verify_manifest", "reference_parse");
  if (verify_ms > 0 && (verify_ms > kGoalMs || mib(verify_peak) > kGoalMiB)) {
    fmt::print("over the goal\n");
  }
  return 0;
}
