// Signature check of a launcher package against Debian's minisign on the same file in the same
// run.
//
// A 64 MiB package of random bytes is signed once by the stand-in signer (prehashed, with the
// version and the target in the trusted comment) and written with its public key and signature file
// into a fresh temporary folder. Each round, the sides take turns at going first:
// - ours: this program started again as a fresh process (`update_verify_bench --verify …`) that
//   reads the package file from disk (mapped) and checks it with `AppUpdateHook::verify` against
//   the release answer, read from its own file as well;
// - minisign: `minisign -V -q` on the same file, a fresh process;
// both timed from the start of the process to its end, so both sides start, read the same bytes
// and check them. Beside it, our check of the package already in memory (the launcher downloads
// a package into memory and checks it there) against the same minisign run.
// Prints first the median of the per-round ratios (ours as a process / minisign) with the lowest
// and highest, then the times and the in-memory ratio. Not a test: run it by hand from a Release
// build folder. `update_verify_bench --smoke` runs one round on a package of 1 MiB: it proves the
// program runs and measures nothing (the test command runs it so).

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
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
constexpr std::size_t kSmokePackageSize = 1 << 20;
constexpr std::string_view kVersion = "0.3.3";

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// A file's bytes, mapped for reading: the check reads them from the page cache as minisign's
// reads do, without first copying 64 MiB into fresh memory (in a virtual machine, faulting in
// that much new memory costs several times the check itself).
class Mapped {
 public:
  explicit Mapped(const char* path) {
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    struct stat about {};
    if (::fstat(fd, &about) == 0 && about.st_size > 0) {
      size_ = static_cast<std::size_t>(about.st_size);
      void* at = ::mmap(nullptr, size_, PROT_READ, MAP_PRIVATE | MAP_POPULATE, fd, 0);
      if (at != MAP_FAILED) data_ = static_cast<const char*>(at);
    }
    ::close(fd);
  }
  Mapped(const Mapped&) = delete;
  Mapped& operator=(const Mapped&) = delete;
  ~Mapped() {
    if (data_ != nullptr) ::munmap(const_cast<char*>(data_), size_);
  }
  [[nodiscard]] std::optional<std::string_view> bytes() const {
    if (data_ == nullptr) return std::nullopt;
    return std::string_view(data_, size_);
  }

 private:
  const char* data_ = nullptr;
  std::size_t size_ = 0;
};

// Our side as a process of its own: reads the package and the release answer from their files
// and checks the package; exit code 0 when it holds.
int verify_once(const std::string& key, const char* answer_file, const char* package_file) {
  auto hook = app::AppUpdateHook::make({.settings = {key, true, "passive"}, .current = {0, 3, 2}});
  if (!hook) {
    fmt::print(stderr, "update_verify_bench: {}\n", hook.error());
    return 1;
  }
  const Mapped answer_bytes(answer_file);
  const Mapped package_bytes(package_file);
  const auto answer = answer_bytes.bytes();
  const auto package = package_bytes.bytes();
  if (!answer || !package) return 1;
  const front::ReleaseInfo release{.version = std::string(kVersion),
                                   .answer = std::string(*answer)};
  const auto verified = (*hook)->verify(release, *package);
  if (!verified) {
    fmt::print(stderr, "update_verify_bench: {}\n", verified.error());
    return 1;
  }
  return 0;
}

int compare(std::size_t package_size, int rounds) {
  const core::testing::TempDir temp;
  const auto file = temp / "package";
  const auto pub = temp / "key.pub";

  std::string package(package_size, '\0');
  std::mt19937_64 random(20240501);
  for (std::size_t i = 0; i + 8 <= package.size(); i += 8) {
    const std::uint64_t word = random();
    std::memcpy(package.data() + i, &word, 8);
  }
  const proto::testing::ReleaseSigner signer;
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
                                 {"signature", proto::testing::base64(signature)}};
  const front::ReleaseInfo release{.version = std::string(kVersion), .answer = answer.dump()};
  const auto answer_file = temp / "answer.json";
  core::testing::write_file(answer_file, release.answer);
  const std::vector<std::string> ours_process = {
      std::filesystem::read_symlink("/proc/self/exe").string(), "--verify", key,
      answer_file.string(), file.string()};
  const std::vector<std::string> minisign = {"minisign",   "-V", "-q",         "-p",
                                             pub.string(), "-m", file.string()};
  if (core::testing::run_program(minisign) != 0) {
    fmt::print(stderr, "update_verify_bench: minisign -V failed or is missing (scripts/install)\n");
    return 1;
  }
  if (core::testing::run_program(ours_process) != 0) {
    fmt::print(stderr, "update_verify_bench: our check as a process failed\n");
    return 1;
  }

  fmt::print("load average at the start: {:.1f}\n", bench::load_average());
  std::vector<double> ours, processes, theirs, ratios, memory_ratios;
  for (int round = 0; round < rounds; ++round) {
    double our_time = 0, process_time = 0, their_time = 0;
    const auto time_ours = [&] {
      const auto start = Clock::now();
      const auto verified = (*hook)->verify(release, package);
      our_time = seconds_since(start);
      if (!verified) {
        fmt::print(stderr, "update_verify_bench: {}\n", verified.error());
        std::exit(1);
      }
    };
    const auto time_process = [&] {
      const auto start = Clock::now();
      const int code = core::testing::run_program(ours_process);
      process_time = seconds_since(start);
      if (code != 0) std::exit(1);
    };
    const auto time_theirs = [&] {
      const auto start = Clock::now();
      const int code = core::testing::run_program(minisign);
      their_time = seconds_since(start);
      if (code != 0) std::exit(1);
    };
    if (round % 2 == 0) {
      time_process();
      time_theirs();
      time_ours();
    } else {
      time_theirs();
      time_process();
      time_ours();
    }
    ours.push_back(our_time);
    processes.push_back(process_time);
    theirs.push_back(their_time);
    ratios.push_back(process_time / their_time);
    memory_ratios.push_back(our_time / their_time);
  }
  fmt::print("ratio ours as a process / minisign -V (the same file, both fresh processes): {}\n",
             bench::Summary::of(ratios).text(2));
  fmt::print("verify {} MiB: ours as a process {} ms, minisign -V {} ms\n", package_size >> 20,
             bench::Summary::of(processes).scaled(1000).text(1),
             bench::Summary::of(theirs).scaled(1000).text(1));
  fmt::print("ours in memory (the package already read) {} ms, ratio to minisign -V {}\n",
             bench::Summary::of(ours).scaled(1000).text(1),
             bench::Summary::of(memory_ratios).text(2));
  fmt::print("load average at the end: {:.1f}\n", bench::load_average());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 5 && std::string_view(argv[1]) == "--verify")
    return verify_once(argv[2], argv[3], argv[4]);
  const bool smoke = argc == 2 && std::string_view(argv[1]) == "--smoke";
  if (argc != 1 && !smoke) {
    fmt::print(stderr, "usage: update_verify_bench [--smoke]\n");
    return 2;
  }
  return smoke ? compare(kSmokePackageSize, 1) : compare(kPackageSize, kRounds);
}
