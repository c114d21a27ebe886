// The CPU the launcher front costs: an install run through the front's work engine (progress
// reports, the speed meter, views built and emitted, the launcher log) against the same install
// by `game::install` alone, and the front left idle with its background loop running.
//
// A build of `--files` files of 1 MiB (500 by default, every content its own) is published into
// the stand-in distribution and served on 127.0.0.1 from this process. Each round starts this
// program again twice as fresh processes, the two taking turns at going first:
// - front: `front_bench --front …` makes a front with a shell that drops every view, hands it
//   the build and starts the install work, and ends when the work has returned;
// - reference: `front_bench --core …` runs `game::install::install` on the same target.
// Each child's CPU time (user and system, all its threads) is read from its end by wait4, so the
// server's own work in this process never counts. Prints the median CPU seconds of each side,
// the median of the per-round ratios (front / reference) with the lowest and highest, and the CPU
// share of the idle front over `--idle` seconds of one-second passes, and the load average
// before and after. `--rounds N` takes N rounds instead of 5. The goal for the ratio is
// at most 1.05. Not a test: run it by hand from a Release build folder.
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "bench/summary.h"
#include "core/env.h"
#include "core/files/data_dir.h"
#include "core/testing/faulty_env.h"
#include "core/testing/temp_dir.h"
#include "devnet/publish.h"
#include "devnet/site.h"
#include "front/front.h"
#include "front/testing/front_world.h"
#include "game/build/install.h"
#include "platform/clock.h"
#include "platform/files.h"
#include "platform/platform.h"
#include "platform/process.h"
#include "proto/hash.h"
#include "proto/manifest.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr int kRounds = 5;  // unless `--rounds` says otherwise
constexpr double kGoal = 1.05;
constexpr std::size_t kMiB = 1 << 20;
constexpr std::string_view kServer = "bench";

// A shell with no window: every view is dropped.
class NullShell final : public front::Shell {
 public:
  void emit(const front::View& /*view*/) override {}
  void window(std::uint8_t /*code*/) override {}
  std::expected<void, front::NotOpened> open(std::string_view /*address*/) override { return {}; }
};

// The real clock, disks and processes; the player's login in memory, so nothing reaches the
// desktop's keyring.
struct BenchEnv {
  core::testing::MemoryStore store;
  core::Env env{.clock = platform::clock::system(),
                .files = platform::files::system(),
                .credentials = store,
                .processes = platform::process::system()};
};

front::FrontConfig front_config(const core::Env& env, const fs::path& work) {
  proto::Brand brand = front::testing::FrontWorld::brand();
  brand.catalog_urls = {"http://127.0.0.1:9/catalog"};  // nothing listens: a refresh fails at once
  return front::FrontConfig{.brand = std::move(brand),
                            .data_dir = core::DataDir(env, work / "data"),
                            .target = std::string(platform::kPlatformName),
                            .game_root = work / "root",
                            .build_keys = {},
                            .update_hook = nullptr,
                            .translocated = false};
}

// --- the child processes ----------------------------------------------------------------------

std::optional<std::string> read_whole(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::optional<proto::Manifest> read_manifest(const fs::path& file, const std::string& sha,
                                             std::uint64_t size) {
  const auto bytes = read_whole(file);
  const auto digest = proto::Sha256::parse(sha);
  if (!bytes || !digest) return std::nullopt;
  auto manifest =
      proto::manifest::verify_manifest(*bytes, {.sha256 = *digest, .size = size}, "bench", 1);
  if (!manifest) {
    fmt::print(stderr, "front_bench: {}\n", manifest.error().text());
    return std::nullopt;
  }
  return std::move(*manifest);
}

int install_by_core(const proto::Manifest& manifest, const std::string& dist_url,
                    const fs::path& work) {
  BenchEnv bench;
  const proto::Platform* files = manifest.platform(platform::kPlatformName);
  if (files == nullptr) return 1;
  const fs::path root = work / "root";
  std::error_code error;
  fs::create_directories(root, error);
  if (error) return 1;
  const core::Agents agents;
  const std::vector<std::string> dist_urls = {dist_url};
  const std::atomic<bool> cancel{false};
  const core::DataDir data(bench.env, work / "data");
  const game::BuildTarget target{.agents = agents,
                                 .root = root,
                                 .server_id = std::string(kServer),
                                 .dist_urls = dist_urls,
                                 .manifest = manifest,
                                 .platform = *files,
                                 .cancel = cancel,
                                 .logs = data.logs()};
  auto report = game::install::install(bench.env, target, {});
  if (!report) {
    const auto* failure = report.error().failure();
    fmt::print(stderr, "front_bench: install failed: {}\n",
               failure != nullptr ? failure->text() : "cancelled or an earlier game");
    return 1;
  }
  return 0;
}

int install_by_front(proto::Manifest manifest, const std::string& dist_url, const fs::path& work) {
  BenchEnv bench;
  auto front = front::Front::create(front_config(bench.env, work), std::make_shared<NullShell>());
  front::BuildData data;
  data.server.id = std::string(kServer);
  data.server.build.id = std::string(kServer);
  data.server.build.version = 1;
  data.manifest = std::move(manifest);
  data.dist_urls = {dist_url};
  front::testing::FrontWorld::slots(*front).build.set(
      std::make_shared<const front::BuildData>(std::move(data)));
  front::testing::FrontWorld::state(*front).lock()->nick = "bench";
  front::testing::FrontWorld::start_work(*front, front::WorkKind::kInstall);
  // The work thread holds a reference until its very end.
  while (front.use_count() > 1) std::this_thread::sleep_for(2ms);
  const auto failure = front::testing::FrontWorld::state(*front).lock()->failure;
  if (failure) {
    fmt::print(stderr, "front_bench: the work failed: {}\n", failure->text());
    return 1;
  }
  return 0;
}

double own_cpu_seconds() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// Leaves a started front alone for `seconds` after its first pass and writes the CPU seconds
// the process spent meanwhile into "idle.txt" in `work`.
int stay_idle(int seconds, const fs::path& work) {
  BenchEnv bench;
  auto front = front::Front::create(front_config(bench.env, work), std::make_shared<NullShell>());
  const auto end = front->start();
  std::this_thread::sleep_for(1500ms);  // the first pass and its failed refresh are over
  const double before = own_cpu_seconds();
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  const double spent = own_cpu_seconds() - before;
  front.reset();
  if (end) end->wait();
  std::ofstream(work / "idle.txt") << spent << "\n";
  return 0;
}

// --- the comparing process --------------------------------------------------------------------

// Runs a program to its end; the CPU seconds of it and its threads, none when it failed.
std::optional<double> cpu_of(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return std::nullopt;
  int status = 0;
  rusage usage{};
  if (::wait4(pid, &status, 0, &usage) != pid) return std::nullopt;
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  const auto seconds = [](const timeval& t) {
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
  };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

bool write_build(const fs::path& build, std::size_t files) {
  std::mt19937_64 random(500);
  std::string bytes(kMiB, '\0');
  fs::create_directories(build / "data");
  for (std::size_t i = 0; i < files; ++i) {
    for (std::size_t at = 0; at + 8 <= bytes.size(); at += 8) {
      const std::uint64_t word = random();
      std::memcpy(bytes.data() + at, &word, 8);
    }
    std::ofstream out(build / "data" / fmt::format("{:05}.bin", i), std::ios::binary);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out) return false;
  }
  fs::create_directories(build / "runtime/bin");
  std::ofstream(build / "runtime/bin/java") << "the benchmark starts no Java\n";
  std::ofstream(build / "runtime/game.jar") << "the game's archive\n";
  return true;
}

int compare(std::size_t files, int idle_seconds, int rounds) {
  core::testing::TempDir temp;
  if (temp.path().empty()) {
    fmt::print(stderr, "front_bench: cannot make a temporary folder\n");
    return 1;
  }
  const fs::path build = temp.path() / "build";
  const fs::path dist = temp.path() / "dist";
  if (!write_build(build, files)) {
    fmt::print(stderr, "front_bench: cannot write the build\n");
    return 1;
  }
  devnet::publish::BuildRecipe recipe;
  recipe.id = std::string(kServer);
  recipe.platform = std::string(platform::kPlatformName);
  recipe.strict_dirs = {"runtime"};
  recipe.java = "runtime/bin/java";
  recipe.main_class = "game.Main";
  recipe.classpath = {"runtime/game.jar"};
  auto published = devnet::publish::publish_folder(build, recipe, dist);
  if (!published) {
    fmt::print(stderr, "front_bench: {}\n", published.error());
    return 1;
  }
  fs::remove_all(build);  // made here; only the distribution is needed from now on
  auto site = devnet::Site::start({});
  if (!site) {
    fmt::print(stderr, "front_bench: {}\n", site.error());
    return 1;
  }
  (*site)->serve_folder(dist);
  const fs::path manifest_file = dist / proto::hash::manifest_path(published->manifest.sha256);
  const std::string self = fs::read_symlink("/proc/self/exe").string();
  const auto child = [&](std::string_view side, const fs::path& work) {
    return std::vector<std::string>{self,
                                    std::string(side),
                                    manifest_file.string(),
                                    published->manifest.sha256.string(),
                                    std::to_string(published->manifest.size),
                                    (*site)->url(),
                                    work.string()};
  };

  std::vector<double> front_cpu;
  std::vector<double> core_cpu;
  std::vector<double> ratios;
  const double load_before = bench::load_average();
  for (int round = 0; round < rounds; ++round) {
    const fs::path front_work = temp.path() / "front";
    const fs::path core_work = temp.path() / "core";
    std::optional<double> by_front;
    std::optional<double> by_core;
    auto run_front = [&] {
      ::sync();
      by_front = cpu_of(child("--front", front_work));
    };
    auto run_core = [&] {
      ::sync();
      by_core = cpu_of(child("--core", core_work));
    };
    if (round % 2 == 0) {
      run_front();
      run_core();
    } else {
      run_core();
      run_front();
    }
    if (!by_front || !by_core) {
      fmt::print(stderr, "front_bench: a run failed ({})\n", !by_front ? "front" : "reference");
      return 1;
    }
    front_cpu.push_back(*by_front);
    core_cpu.push_back(*by_core);
    ratios.push_back(*by_front / *by_core);
    fs::remove_all(front_work);
    fs::remove_all(core_work);
  }
  const auto ratio = bench::Summary::of(ratios);
  fmt::print("build: {} files of 1 MiB\n", files);
  fmt::print("CPU seconds (median, lowest–highest): front {}, game::install {}\n",
             bench::Summary::of(front_cpu).text(3), bench::Summary::of(core_cpu).text(3));
  fmt::print("front / game::install: {} (goal: at most {:.2f}){}\n", ratio.text(3), kGoal,
             ratio.median > kGoal ? ", over the goal" : "");
  fmt::print("load average: {:.1f} before, {:.1f} after\n", load_before, bench::load_average());

  if (idle_seconds > 0) {
    const fs::path idle_work = temp.path() / "idle";
    double spent = -1;
    if (cpu_of({self, "--idle", std::to_string(idle_seconds), idle_work.string()})) {
      std::ifstream(idle_work / "idle.txt") >> spent;
    }
    if (spent < 0) {
      fmt::print(stderr, "front_bench: the idle run failed\n");
      return 1;
    }
    fmt::print("idle front: {:.4f} CPU seconds over {} s of passes ({:.3f} % of one core)\n", spent,
               idle_seconds, 100.0 * spent / idle_seconds);
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() == 6 && (args[0] == "--front" || args[0] == "--core")) {
    auto manifest = read_manifest(args[1], args[2], std::stoull(args[3]));
    if (!manifest) return 1;
    return args[0] == "--front" ? install_by_front(std::move(*manifest), args[4], args[5])
                                : install_by_core(*manifest, args[4], args[5]);
  }
  if (args.size() == 3 && args[0] == "--idle") return stay_idle(std::stoi(args[1]), args[2]);
  std::size_t files = 500;
  int idle_seconds = 10;
  int rounds = kRounds;
  for (std::size_t i = 0; i + 1 < args.size(); i += 2) {
    if (args[i] == "--files") {
      files = std::stoull(args[i + 1]);
    } else if (args[i] == "--idle") {
      idle_seconds = std::stoi(args[i + 1]);
    } else if (args[i] == "--rounds" && std::stoi(args[i + 1]) > 0) {
      rounds = std::stoi(args[i + 1]);
    } else {
      fmt::print(stderr, "front_bench [--files N] [--idle SECONDS] [--rounds N]\n");
      return 2;
    }
  }
  if (args.size() % 2 != 0) {
    fmt::print(stderr, "front_bench [--files N] [--idle SECONDS] [--rounds N]\n");
    return 2;
  }
  return compare(files, idle_seconds, rounds);
}
