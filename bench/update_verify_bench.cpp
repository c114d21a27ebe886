// Signature check of a launcher package against Debian's minisign on the same file in the same
// run.
//
// A 64 MiB package of random bytes is signed once by the stand-in signer (prehashed, with the
// version and the target in the trusted comment) and written with its public key and signature file
// into a fresh temporary folder. Each round, the two sides take turns at going first:
// - ours: `AppUpdateHook::verify` on the package in memory, the release answer read again as the
//   launcher does: the launcher downloads a package into memory and checks it there, so reading
//   a file is not part of its check (minisign streams the file through its hash instead);
// - minisign: `minisign -V -q` on the file, a fresh process, timed from its start to its end.
// Prints each side's median time and the median of the per-round ratios (ours / minisign) with
// the lowest and highest. Not a test: run it by hand from a Release build folder.

#include <chrono>
#include <cstdio>
#include <cstring>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "app/update_hook.h"
#include "bench/summary.h"
#include "core/testing/temp_dir.h"
#include "devnet/updates.h"
#include "platform/platform.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kPackageSize = 64 << 20;
constexpr int kRounds = 9;
constexpr std::string_view kVersion = "0.3.3";

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

}  // namespace

int main() {
  const core::testing::TempDir temp;
  const auto file = temp / "package";
  const auto pub = temp / "key.pub";

  std::string package(kPackageSize, '\0');
  std::mt19937_64 random(20240501);
  for (std::size_t i = 0; i + 8 <= package.size(); i += 8) {
    const std::uint64_t word = random();
    std::memcpy(package.data() + i, &word, 8);
  }
  const devnet::Signer signer;
  const std::string comment = fmt::format("timestamp:1\tfile:package\tversion:{}\ttarget:{}",
                                          kVersion, platform::kPlatformName);
  const std::string signature = signer.signature_text(package, comment);
  core::testing::write_file(file, package);
  core::testing::write_file(temp / "package.minisig", signature);
  core::testing::write_file(pub, signer.public_key_text());

  const std::string key = signer.update_key();
  auto hook = app::AppUpdateHook::make({.settings = {key, true, "passive"}, .current = {0, 3, 2}});
  if (!hook) {
    fmt::print(stderr, "update_verify_bench: {}\n", hook.error());
    return 1;
  }
  const nlohmann::json answer = {{"version", kVersion},
                                 {"url", "https://updates.example/package"},
                                 {"signature", devnet::base64(signature)}};
  const front::ReleaseInfo release{.version = std::string(kVersion), .answer = answer.dump()};
  const std::vector<std::string> minisign = {"minisign",   "-V", "-q",         "-p",
                                             pub.string(), "-m", file.string()};
  if (core::testing::run_program(minisign) != 0) {
    fmt::print(stderr, "update_verify_bench: minisign -V failed or is missing (scripts/install)\n");
    return 1;
  }

  std::vector<double> ours, theirs, ratios;
  for (int round = 0; round < kRounds; ++round) {
    double our_time = 0, their_time = 0;
    const auto time_ours = [&] {
      const auto start = Clock::now();
      const auto verified = (*hook)->verify(release, package);
      our_time = seconds_since(start);
      if (!verified) {
        fmt::print(stderr, "update_verify_bench: {}\n", verified.error());
        std::exit(1);
      }
    };
    const auto time_theirs = [&] {
      const auto start = Clock::now();
      const int code = core::testing::run_program(minisign);
      their_time = seconds_since(start);
      if (code != 0) std::exit(1);
    };
    if (round % 2 == 0) {
      time_ours();
      time_theirs();
    } else {
      time_theirs();
      time_ours();
    }
    ours.push_back(our_time);
    theirs.push_back(their_time);
    ratios.push_back(our_time / their_time);
  }
  fmt::print("verify 64 MiB: ours {} ms, minisign -V {} ms\n",
             bench::Summary::of(ours).scaled(1000).text(1),
             bench::Summary::of(theirs).scaled(1000).text(1));
  fmt::print("ratio ours / minisign: {}\n", bench::Summary::of(ratios).text(2));
  return 0;
}
