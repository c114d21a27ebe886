// A whole install against curl plus eight `openssl dgst -sha256` processes on the same build in
// the same run, with curl plus eight sha256sum processes beside it.
//
// A build of 4,500 files and about 590 MB (85 of 5 MiB, 4,413 of 32 KiB and two small files,
// every content its own) is published into the stand-in distribution and served from a fresh
// temporary folder on 127.0.0.1. Each side brings it `kRounds` times, the sides taking turns at
// going first:
// - ours: this program started again as a fresh process (`install_bench --install …`) that
//   verifies the manifest and runs `install::install` into an empty game folder: the scan, the
//   downloads on eight threads hashing while the bytes arrive and placing and reading back each
//   file as it is verified, the scan after them, the options and the emptying of staging, as
//   the player gets it;
// - the reference: `curl --parallel --parallel-max 8` of every object address (one config file)
//   into a folder, then a hashing tool over every file it wrote in 8 processes at once (the
//   files dealt out largest first to the least loaded one), the two steps one after the other.
//   Our install hashes on eight threads, so one hashing process against it would flatter us.
//   The tool is `openssl dgst -sha256`, which hashes with the processor's SHA instructions as
//   ours does; Debian's `sha256sum` has none and takes three to four times as long, so the
//   ratio against curl plus sha256sum (hashing the same files right after, in the same round)
//   is printed beside it only to compare with older figures.
// Each side's time runs from the start of its first process to the end of its last. Both
// results are checked (our instance folder by a scan, curl's files by both tools' digests).
// Prints first the median of the per-round ratios (ours / reference) with the lowest and
// highest, then each side's median time; the goal is at most 0.6. Not a test: run it by hand from a
// Release build folder.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "bench/summary.h"
#include "core/env.h"
#include "core/testing/temp_dir.h"
#include "devnet/publish.h"
#include "devnet/site.h"
#include "game/build/install.h"
#include "proto/hash.h"
#include "proto/manifest.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kRounds = 5;
constexpr double kGoal = 0.6;
constexpr int kHashers = 8;  // hashing processes, as many as our install's download threads
constexpr std::string_view kPlatform = "linux-x86_64";
constexpr std::string_view kServer = "bench";

struct Part {
  std::string folder;
  int count;
  std::size_t size;
};
constexpr std::size_t kMiB = 1 << 20;

// --- the installing process -----------------------------------------------------------------

std::optional<std::string> read_whole(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

int install_once(const fs::path& manifest_file, const std::string& sha, std::uint64_t size,
                 const std::string& dist_url, const fs::path& root) {
  const auto bytes = read_whole(manifest_file);
  const auto digest = proto::Sha256::parse(sha);
  if (!bytes || !digest) return 1;
  auto manifest =
      proto::manifest::verify_manifest(*bytes, {.sha256 = *digest, .size = size}, "bench", 1);
  if (!manifest) {
    fmt::print(stderr, "install_bench: {}\n", manifest.error().text());
    return 1;
  }
  const proto::Platform* platform = manifest->platform(kPlatform);
  if (platform == nullptr) return 1;
  std::error_code error;
  fs::create_directories(root, error);
  if (error) return 1;

  const core::Agents agents;
  const std::vector<std::string> dist_urls = {dist_url};
  const std::atomic<bool> cancel{false};
  const game::BuildTarget target{.agents = agents,
                                 .root = root,
                                 .server_id = std::string(kServer),
                                 .dist_urls = dist_urls,
                                 .manifest = *manifest,
                                 .platform = *platform,
                                 .cancel = cancel,
                                 .logs = root / "logs"};
  auto report = game::install::install(core::Env::system(), target, {});
  if (!report) {
    const auto* failure = report.error().failure();
    fmt::print(stderr, "install_bench: install failed: {}\n",
               failure != nullptr ? failure->text() : "cancelled or an earlier game");
    return 1;
  }
  return 0;
}

// --- the comparing process ------------------------------------------------------------------

// Writes the build: its parts of distinct random contents, a stand-in Java file and a class path
// archive (the launch the manifest rules ask for; nothing is started).
std::optional<std::uint64_t> write_build(const fs::path& build) {
  // 85 × 5 MiB + 4,413 × 32 KiB and the two files below: 4,500 files, 590.2 MB.
  const Part parts[] = {{"libraries/big", 85, 5 * kMiB}, {"assets/small", 4413, 32 << 10}};
  std::mt19937_64 random(590);
  std::uint64_t total = 0;
  for (const auto& part : parts) {
    fs::create_directories(build / part.folder);
    std::string bytes(part.size, '\0');
    for (int i = 0; i < part.count; ++i) {
      for (std::size_t at = 0; at + 8 <= bytes.size(); at += 8) {
        const std::uint64_t word = random();
        std::memcpy(bytes.data() + at, &word, 8);
      }
      std::ofstream out(build / part.folder / fmt::format("{:05}.bin", i), std::ios::binary);
      out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
      if (!out) return std::nullopt;
      total += bytes.size();
    }
  }
  fs::create_directories(build / "runtime/bin");
  std::ofstream(build / "runtime/bin/java") << "the benchmark starts no Java\n";
  std::ofstream(build / "libraries/game.jar") << "the game's archive\n";
  return total;
}

struct Timed {
  double seconds = 0;
};

// Starts a program, its output into `output` (discarded when empty); none when it cannot start.
std::optional<pid_t> start(const std::vector<std::string>& args, const fs::path& output = {}) {
  std::vector<char*> argv;
  for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (!output.empty()) {
    posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
  }
  pid_t pid = -1;
  const int spawned = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return std::nullopt;
  return pid;
}

// Waits for every process; whether all ended with code 0.
bool all_succeed(const std::vector<pid_t>& pids) {
  bool ok = true;
  for (const pid_t pid : pids) {
    int status = 0;
    ok = ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0 && ok;
  }
  return ok;
}

// Runs a program to its end, its output into `output` (discarded when empty); none when it
// failed.
std::optional<Timed> time_run(const std::vector<std::string>& args, const fs::path& output = {}) {
  const auto begin = Clock::now();
  const auto pid = start(args, output);
  if (!pid || !all_succeed({*pid})) return std::nullopt;
  return Timed{std::chrono::duration<double>(Clock::now() - begin).count()};
}

struct Object {
  std::string url;
  std::string name;  // the file curl writes, in its folder
  std::string sha256;
  std::uint64_t size = 0;
};

// A hashing tool of the reference: its command, and how a line of its output names a file's
// digest.
struct Hasher {
  std::string name;  // for the report
  std::vector<std::string> command;
  // The digest and the path of one output line; false when the line is not one.
  bool (*parse)(const std::string& line, std::string& digest, std::string& path);
};

// "DIGEST  PATH"
bool parse_sha256sum(const std::string& line, std::string& digest, std::string& path) {
  const auto gap = line.find("  ");
  if (gap == std::string::npos) return false;
  digest = line.substr(0, gap);
  path = line.substr(gap + 2);
  return true;
}

// "SHA2-256(PATH)= DIGEST"
bool parse_openssl(const std::string& line, std::string& digest, std::string& path) {
  const auto open = line.find('(');
  const auto close = line.rfind(")= ");
  if (open == std::string::npos || close == std::string::npos || close < open) return false;
  path = line.substr(open + 1, close - open - 1);
  digest = line.substr(close + 3);
  return true;
}

const Hasher kOpenssl{"openssl dgst", {"openssl", "dgst", "-sha256"}, parse_openssl};
const Hasher kSha256sum{"sha256sum", {"sha256sum"}, parse_sha256sum};

// The tool's command lines: each object to the least loaded process, largest first.
std::vector<std::vector<std::string>> hash_commands(const Hasher& hasher,
                                                    std::vector<const Object*> objects,
                                                    const fs::path& out) {
  std::ranges::stable_sort(objects, std::greater<>{}, &Object::size);
  std::vector<std::vector<std::string>> commands(kHashers, hasher.command);
  std::vector<std::uint64_t> load(kHashers, 0);
  for (const Object* object : objects) {
    const auto least = static_cast<std::size_t>(std::ranges::min_element(load) - load.begin());
    load[least] += object->size;
    commands[least].push_back((out / object->name).string());
  }
  return commands;
}

// Hashes every object curl wrote into `out` with `hasher` in `kHashers` processes; the seconds
// it took, or none when a process failed or a digest is not the object's own.
std::optional<double> hash_all(const Hasher& hasher, const std::vector<Object>& objects,
                               const fs::path& out, const fs::path& work) {
  std::vector<const Object*> all;
  for (const auto& object : objects) all.push_back(&object);
  const auto commands = hash_commands(hasher, all, out);
  const std::size_t fixed = hasher.command.size();
  std::vector<fs::path> sums;
  std::vector<pid_t> pids;
  const auto begin = Clock::now();
  for (std::size_t i = 0; i < commands.size(); ++i) {
    if (commands[i].size() == fixed) continue;  // no file dealt to it
    sums.push_back(work / fmt::format("sums-{}.txt", i));
    if (const auto pid = start(commands[i], sums.back())) pids.push_back(*pid);
  }
  const bool summed = all_succeed(pids) && pids.size() == sums.size();
  const double seconds = std::chrono::duration<double>(Clock::now() - begin).count();
  if (!summed) return std::nullopt;
  std::map<std::string, std::string> wanted;
  for (const auto& object : objects) wanted[(out / object.name).string()] = object.sha256;
  std::size_t right = 0;
  for (const auto& file : sums) {
    std::ifstream lines(file);
    std::string digest, path;
    for (std::string line; std::getline(lines, line);) {
      right += hasher.parse(line, digest, path) && wanted[path] == digest;
    }
  }
  if (right != objects.size()) return std::nullopt;
  return seconds;
}

// One run of the reference: curl's time, then each tool's over the files curl wrote.
struct Reference {
  double curl = 0;
  double openssl = 0;
  double sha256sum = 0;
};

std::optional<Reference> run_reference(const std::vector<Object>& objects, const fs::path& out,
                                       const fs::path& work) {
  fs::create_directories(out);
  const fs::path config = work / "curl.config";
  {
    std::ofstream file(config);
    for (const auto& object : objects) {
      file << "url = \"" << object.url << "\"\noutput = \"" << (out / object.name).string()
           << "\"\n";
    }
  }
  auto curl = time_run({"curl", "--parallel", "--parallel-max", "8", "--silent", "--show-error",
                        "--fail", "--no-progress-meter", "--config", config.string()});
  if (!curl) return std::nullopt;
  // The files are fresh in the page cache for both tools; the one the player's figure uses
  // goes first, as it would right after curl.
  const auto openssl = hash_all(kOpenssl, objects, out, work);
  const auto sha256sum = hash_all(kSha256sum, objects, out, work);
  if (!openssl || !sha256sum) return std::nullopt;
  return Reference{curl->seconds, *openssl, *sha256sum};
}

std::optional<Timed> run_ours(const fs::path& manifest_file, const proto::FileRef& manifest,
                              const std::string& dist_url, const fs::path& root) {
  const std::string self = fs::read_symlink("/proc/self/exe").string();
  return time_run({self, "--install", manifest_file.string(), manifest.sha256.string(),
                   std::to_string(manifest.size), dist_url, root.string()});
}

// Whether the instance folder holds the build, by a scan of its own.
bool holds_build(const fs::path& root, const proto::Manifest& manifest) {
  const std::vector<std::string> none;
  const std::atomic<bool> cancel{false};
  const core::Agents agents;
  const game::BuildTarget target{.agents = agents,
                                 .root = root,
                                 .server_id = std::string(kServer),
                                 .dist_urls = none,
                                 .manifest = manifest,
                                 .platform = *manifest.platform(kPlatform),
                                 .cancel = cancel,
                                 .logs = root / "logs",
                                 .deep = true};
  auto plan = game::install::verify(core::Env::system(), target);
  return plan && plan->empty();
}

int compare() {
  core::testing::TempDir temp;
  if (temp.path().empty()) {
    fmt::print(stderr, "install_bench: cannot make a temporary folder\n");
    return 1;
  }
  const fs::path build = temp.path() / "build";
  const fs::path dist = temp.path() / "dist";
  const auto bytes = write_build(build);
  if (!bytes) {
    fmt::print(stderr, "install_bench: cannot write the build\n");
    return 1;
  }
  devnet::publish::BuildRecipe recipe;
  recipe.id = "bench";
  recipe.platform = std::string(kPlatform);
  recipe.strict_dirs = {"libraries", "runtime"};
  recipe.java = "runtime/bin/java";
  recipe.main_class = "game.Main";
  recipe.classpath = {"libraries/game.jar"};
  auto published = devnet::publish::publish_folder(build, recipe, dist);
  if (!published) {
    fmt::print(stderr, "install_bench: {}\n", published.error());
    return 1;
  }
  fs::remove_all(build);  // made here; only the distribution is needed from now on
  auto manifest =
      proto::manifest::verify_manifest(published->manifest_json, published->manifest, "bench", 1);
  if (!manifest) {
    fmt::print(stderr, "install_bench: {}\n", manifest.error().text());
    return 1;
  }
  auto site = devnet::Site::start({});
  if (!site) {
    fmt::print(stderr, "install_bench: {}\n", site.error());
    return 1;
  }
  (*site)->serve_folder(dist);
  const fs::path manifest_file = dist / proto::hash::manifest_path(published->manifest.sha256);

  std::vector<Object> objects;
  std::map<std::string, bool> seen;
  for (const auto& file : manifest->platform(kPlatform)->files) {
    const std::string hash = file.sha256.string();
    if (seen[hash]) continue;
    seen[hash] = true;
    objects.push_back({(*site)->url(fmt::format("/{}", proto::hash::object_path(file.sha256))),
                       hash, hash, file.size});
  }

  fmt::print("load average at the start: {:.1f}\n", bench::load_average());
  std::vector<double> ours_times;
  std::vector<double> reference_times;
  std::vector<double> old_reference_times;
  std::vector<double> ratios;
  std::vector<double> old_ratios;
  for (int round = 0; round < kRounds; ++round) {
    const fs::path root = temp.path() / "root";
    const fs::path out = temp.path() / "curl";
    std::optional<Timed> ours;
    std::optional<Reference> reference;
    // Each run starts with no dirty pages of the previous one waiting to be written back.
    auto run_ours_now = [&] {
      ::sync();
      ours = run_ours(manifest_file, published->manifest, (*site)->url(), root);
    };
    auto run_reference_now = [&] {
      ::sync();
      reference = run_reference(objects, out, temp.path());
    };
    if (round % 2 == 0) {
      run_ours_now();
      run_reference_now();
    } else {
      run_reference_now();
      run_ours_now();
    }
    if (!ours || !reference || !holds_build(root, *manifest)) {
      fmt::print(stderr, "install_bench: a run failed ({})\n", !reference ? "reference" : "ours");
      return 1;
    }
    const double with_openssl = reference->curl + reference->openssl;
    const double with_sha256sum = reference->curl + reference->sha256sum;
    ours_times.push_back(ours->seconds);
    reference_times.push_back(with_openssl);
    old_reference_times.push_back(with_sha256sum);
    ratios.push_back(ours->seconds / with_openssl);
    old_ratios.push_back(ours->seconds / with_sha256sum);
    fs::remove_all(root);
    fs::remove_all(out);
  }
  const auto ours = bench::Summary::of(ours_times);
  const auto reference = bench::Summary::of(reference_times);
  const auto old_reference = bench::Summary::of(old_reference_times);
  const auto ratio = bench::Summary::of(ratios);
  const auto old_ratio = bench::Summary::of(old_ratios);
  const double mb = static_cast<double>(*bytes) / 1e6;
  fmt::print("install / (curl + openssl dgst x{}): {} (goal: at most {:.1f}){}\n", kHashers,
             ratio.text(), kGoal, ratio.median > kGoal ? ", over the goal" : "");
  fmt::print("install / (curl + sha256sum x{}), the older reference: {}\n", kHashers,
             old_ratio.text());
  fmt::print("build: {} files, {:.1f} MB\n", published->files, mb);
  fmt::print(
      "seconds (median, lowest–highest): install {} ({:.0f} MB/s), curl + openssl dgst x{} {} "
      "({:.0f} MB/s), curl + sha256sum x{} {} ({:.0f} MB/s)\n",
      ours.text(3), mb / ours.median, kHashers, reference.text(3), mb / reference.median, kHashers,
      old_reference.text(3), mb / old_reference.median);
  fmt::print("load average at the end: {:.1f}\n", bench::load_average());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 7 && std::strcmp(argv[1], "--install") == 0) {
    return install_once(argv[2], argv[3], std::strtoull(argv[4], nullptr, 10), argv[5], argv[6]);
  }
  if (argc != 1) {
    fmt::print(stderr, "usage: install_bench\n");
    return 2;
  }
  return compare();
}
