// Times the verification of a manifest whose platform lists 20 000 files (the most a platform
// may list), split into its parts, and compares in the same run with references on the same
// bytes: the digest with OpenSSL's SHA-256 called directly, and decoding plus rules with
// nlohmann's parse of the bytes (a general JSON parser that builds a document and checks no
// rule). Every case is repeated in interleaved order and reported by its median with the spread.
// The heap is measured afterwards in a separate pass, by the program manifest_heap beside this
// one, so that no counting allocator slows the timings.
//
// Run: build/<dir>/bench/manifest_bench  (Google Benchmark flags apply). Build it in Release:
// the goal is a whole verification under 20 ms and under 50 MB of heap. Prints the load
// average before and after.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <openssl/evp.h>
#include <spawn.h>
#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>

#include "bench/manifest_data.h"
#include "bench/reporter.h"
#include "proto/hash.h"
#include "proto/json.h"

extern char** environ;

namespace {

using namespace proto;

constexpr double kGoalMs = 20;

using bench::ManifestData;
using bench::verify;
const ManifestData& data() { return bench::manifest_data(); }

void whole_verification(benchmark::State& state) {
  const ManifestData& d = data();
  for (auto _ : state) benchmark::DoNotOptimize(verify(d));
}

void digest(benchmark::State& state) {
  const ManifestData& d = data();
  for (auto _ : state) benchmark::DoNotOptimize(hash::sha256_hex(d.bytes));
}

void reference_digest(benchmark::State& state) {
  const ManifestData& d = data();
  std::array<unsigned char, EVP_MAX_MD_SIZE> out{};
  unsigned int length = 0;
  for (auto _ : state) {
    EVP_Digest(d.bytes.data(), d.bytes.size(), out.data(), &length, EVP_sha256(), nullptr);
    benchmark::DoNotOptimize(out);
  }
}

void head_only(benchmark::State& state) {
  const ManifestData& d = data();
  for (auto _ : state) benchmark::DoNotOptimize(json::decode<Head>(d.bytes));
}

void decode_only(benchmark::State& state) {
  const ManifestData& d = data();
  for (auto _ : state) benchmark::DoNotOptimize(json::decode<Manifest>(d.bytes));
}

void rules_only(benchmark::State& state) {
  const ManifestData& d = data();
  const auto decoded = json::decode<Manifest>(d.bytes);
  for (auto _ : state) benchmark::DoNotOptimize(manifest::check_manifest_rules(*decoded));
}

// Reading the bytes as a manifest and checking its rules: the same job as a parse, plus rules.
void decode_and_rules(benchmark::State& state) {
  const ManifestData& d = data();
  for (auto _ : state) {
    auto decoded = json::decode<Manifest>(d.bytes);
    benchmark::DoNotOptimize(manifest::check_manifest_rules(*decoded));
  }
}

void reference_parse(benchmark::State& state) {
  const ManifestData& d = data();
  for (auto _ : state) benchmark::DoNotOptimize(nlohmann::json::parse(d.bytes));
}

// Runs manifest_heap, which sits beside this program, and gives its exit status.
int run_heap_pass() {
  const std::string heap =
      (std::filesystem::read_symlink("/proc/self/exe").parent_path() / "manifest_heap").string();
  char* argv[] = {const_cast<char*>(heap.c_str()), nullptr};
  std::fflush(stdout);  // its lines come after ours
  pid_t pid = -1;
  if (posix_spawn(&pid, heap.c_str(), nullptr, nullptr, argv, environ) != 0) return -1;
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

int main(int argc, char** argv) {
  const ManifestData& d = data();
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
  const double load_before = bench::load_average();
  bench::Reporter reporter;
  if (!reporter.run(argc, argv)) return 1;

  const bench::Summary ms = reporter.ns("verify_manifest").scaled(1e-6);
  fmt::print("manifest: {} files on {}, {} bytes\n", proto::manifest::kMaxFiles,
             proto::testing::kLinuxPlatform, d.bytes.size());
  fmt::print(
      "verify_manifest, ms (median, lowest–highest): {} (goal {:.0f} ms); processor time {}\n",
      ms.text(1), kGoalMs, reporter.cpu_ns("verify_manifest").scaled(1e-6).text(1));
  reporter.print_ratio("digest", "reference_digest");
  reporter.print_ratio("decode_and_rules", "reference_parse");
  reporter.print_ratio("verify_manifest", "reference_parse");
  fmt::print("load average: {:.1f} before, {:.1f} after\n", load_before, bench::load_average());
  const int heap = run_heap_pass();
  if (heap < 0 || heap == 1) fmt::print("the heap pass did not run\n");
  if (ms.median > kGoalMs || heap == 2) fmt::print("over the goal\n");
  return 0;
}
