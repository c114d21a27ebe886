// The build scan against the standard tools on the same build in the same run.
//
// A build of 4,500 files and 590 MB is generated in a fresh temporary folder (removed at the
// end): 3,600 small asset objects in 256 folders, 700 libraries, 172 runtime files, 24 mods in
// the one strict folder "mods" and 4 managed configuration files. N is the number of threads
// the scan itself uses: the cores this program may run on (`taskset` limits them), at most 8.
// Then, in alternating rounds:
//   - deep scan: this program started again as a fresh process (`scan_bench --scan deep …`) that
//     reads the build's file list and runs `scan::scan` with `deep` and no cache, which reads and
//     hashes every file, vs `openssl dgst -sha256` over the same files in N parallel processes
//     (the files dealt out largest first to the least loaded process): whole processes on both
//     sides, each timed from its first start to its last end. Goal: at most 0.5. The floor below
//     is taken in these rounds too: the floor over `openssl dgst` is what a scan would reach
//     that only hashed at the machine's rate, with no process to start and no file to open or
//     read, the bound of this ratio on this machine.
//   - the deep scan inside this process vs `files::hash_file` on N threads over the same files,
//     dealt out largest first as well, which is the hashing alone: what the walk, the cache and
//     the bookkeeping add. Goal: at most 1.1. Printed twice: as the whole run of the scan's side,
//     and without the release of the cache the scan hands back (an entry per file, which the
//     launcher keeps to save; the reference makes nothing to release), the fair one. In the same
//     rounds, in turn with them, the machine's floor: what `openssl speed -evp sha256 -multi N`
//     hashes per second in blocks of 16 KiB, as the time the build's bytes take at that rate; the
//     deep scan over the floor of its own round, so that both meet the same load. Goal: at
//     most 1.5.
//   - cached scan: a fresh process (`scan_bench --scan cached …`) running `scan::load_hashes` and
//     `scan::scan` with the cache the deep scan left, which reads only the files it must hash
//     every time (the mods and configuration files, 6 MB), vs `find -printf '%s %T@\n'` over the
//     instance folder. Goal: at most 2.
// Every scan must find the build whole. Each scan runs on a thread of its own, as the
// launcher's work thread is, so that nothing of an earlier scan (such as a read buffer) is left
// for it; the reference starts its threads anew as well. The files stay in the page cache
// between rounds: both sides read memory, so the ratio compares the work, not the disk. The
// sides take turns at going first. Prints the load average, and per comparison the median
// of the per-round ratios with their spread (lowest and highest), also of the processor time
// each side used, and the median times.
//
// Run: build/<dir>/bench/scan_bench [rounds]  (a Release build; the machine should be quiet).
// `scan_bench --smoke` runs one round of everything on a hundredth of the build: it proves the
// program runs and measures nothing (the test command runs it so).
// To profile a scan process: `scan_bench --make FOLDER` makes the build in FOLDER/instance and
// its list in FOLDER/platform.txt and keeps them; then
// `scan_bench --scan deep FOLDER/platform.txt FOLDER/instance` is one scan process (remove
// FOLDER afterwards).
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "bench/summary.h"
#include "core/env.h"
#include "core/files/files.h"
#include "core/testing/temp_dir.h"
#include "game/build/scan.h"
#include "platform/host.h"
#include "proto/hash.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr std::uint64_t kBuildBytes = 590'000'000;
// The part of the build's files and bytes that --smoke makes.
constexpr int kSmokeShare = 100;
// The most threads the scan uses, and so every side.
constexpr int kMaxThreads = 8;
constexpr int kDefaultRounds = 9;
constexpr double kDeepGoal = 0.5;
constexpr double kCachedGoal = 2.0;
// The walk, the cache and the bookkeeping may add a tenth to the hashing alone.
constexpr double kOverheadGoal = 1.1;
// The deep scan may take half as long again as the machine's floor.
constexpr double kFloorGoal = 1.5;

// --- the build ------------------------------------------------------------------------------

struct Group {
  // fmt pattern of the path, given the file's number, that modulo 40 and that modulo 256
  const char* pattern;
  int count;
  std::uint64_t smallest, largest;  // bytes, before the scaling
  bool scaled;                      // takes up what the build's size asks
  proto::Policy policy;
};

constexpr Group kGroups[] = {
    {"assets/objects/{2:02x}/{0:040x}", 3600, 1 << 10, 48 << 10, false, proto::Policy::kStrict},
    {"libraries/group{1:02}/lib{0:03}/1.{1}/lib{0:03}-1.{1}.jar", 700, 16 << 10, 1200 << 10, true,
     proto::Policy::kStrict},
    {"runtime/lib/module{0:03}.bin", 172, 4 << 10, 2 << 20, true, proto::Policy::kStrict},
    {"mods/mod{0:02}.jar", 24, 32 << 10, 480 << 10, false, proto::Policy::kStrict},
    {"config/part{0}.toml", 4, 1 << 10, 4 << 10, false, proto::Policy::kManaged},
};

// Makes the files of the build under `instance`, `bytes` of them, and gives its platform; each
// group has its count divided by `share`.
proto::Platform make_build(const fs::path& instance, std::uint64_t bytes_wanted = kBuildBytes,
                           int share = 1) {
  std::mt19937_64 random(20260131);
  struct Planned {
    std::string path;
    std::uint64_t size;
    proto::Policy policy;
  };
  std::vector<Planned> planned;
  std::uint64_t fixed = 0;
  std::uint64_t scaled = 0;
  std::vector<bool> is_scaled;
  for (const Group& group : kGroups) {
    std::uniform_int_distribution<std::uint64_t> size(group.smallest, group.largest);
    for (int i = 0; i < std::max(1, group.count / share); ++i) {
      const std::uint64_t bytes = size(random);
      planned.push_back(
          {fmt::format(fmt::runtime(group.pattern), i, i % 40, i % 256), bytes, group.policy});
      is_scaled.push_back(group.scaled);
      (group.scaled ? scaled : fixed) += bytes;
    }
  }
  const double factor = static_cast<double>(bytes_wanted - fixed) / static_cast<double>(scaled);
  std::uint64_t total = 0;
  for (std::size_t i = 0; i < planned.size(); ++i) {
    if (is_scaled[i]) {
      planned[i].size = static_cast<std::uint64_t>(static_cast<double>(planned[i].size) * factor);
    }
    total += planned[i].size;
  }
  planned.back().size += bytes_wanted - total;  // the exact size, on a small file

  proto::Platform platform;
  platform.strict_dirs = {"mods"};
  std::string bytes;
  for (const auto& file : planned) {
    bytes.resize(file.size);
    for (std::size_t at = 0; at + 8 <= bytes.size(); at += 8) {
      const std::uint64_t word = random();
      std::copy_n(reinterpret_cast<const char*>(&word), 8, bytes.data() + at);
    }
    const fs::path path = instance / file.path;
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary)
        .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    platform.files.push_back({.path = file.path,
                              .size = file.size,
                              .sha256 = proto::hash::sha256_hex(bytes).value(),
                              .policy = file.policy,
                              .source = {proto::Source::Dist{}}});
  }
  return platform;
}

// The build's file list for a scan in another process, one file a line: policy (0 strict,
// 1 managed), size, SHA-256 and path (the generated paths hold no space).
bool write_platform(const fs::path& file, const proto::Platform& platform) {
  std::ofstream out(file);
  for (const auto& entry : platform.files) {
    out << (entry.policy == proto::Policy::kManaged ? 1 : 0) << ' ' << entry.size << ' '
        << entry.sha256.string() << ' ' << entry.path << '\n';
  }
  return static_cast<bool>(out.flush());
}

// Read in one piece of its own size and taken apart in place: the scan process pays for this
// before its scan starts. A stream read of the 4,500 lines, field by field, cost it several times
// as much, and reading it in pieces appended to a growing text still copied the text over at
// each growth, into memory the process touched for the first time.
std::optional<proto::Platform> read_platform(const fs::path& file) {
  std::string text;
  {
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    struct stat st {};
    bool read = ::fstat(fd, &st) == 0 && st.st_size > 0;
    if (read) text.resize(static_cast<std::size_t>(st.st_size));
    for (std::size_t at = 0; read && at < text.size();) {
      const ssize_t got = ::read(fd, text.data() + at, text.size() - at);
      if (got <= 0) read = got < 0 && errno == EINTR;
      if (got > 0) at += static_cast<std::size_t>(got);
    }
    ::close(fd);
    if (!read) return std::nullopt;
  }
  proto::Platform platform;
  platform.strict_dirs = {"mods"};
  platform.files.reserve(static_cast<std::size_t>(std::ranges::count(text, '\n')));
  std::string_view rest = text;
  // The next field of the line, up to a space (or the line's end for the last one).
  const auto field = [&](char end) -> std::optional<std::string_view> {
    const std::size_t at = rest.find(end);
    if (at == std::string_view::npos || at == 0) return std::nullopt;
    const std::string_view taken = rest.substr(0, at);
    rest.remove_prefix(at + 1);
    return taken;
  };
  const auto number = [](std::string_view digits) -> std::optional<std::uint64_t> {
    std::uint64_t value = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (error != std::errc{} || end != digits.data() + digits.size()) return std::nullopt;
    return value;
  };
  while (!rest.empty()) {
    const auto policy = field(' ');
    const auto size = field(' ');
    const auto digest = field(' ');
    const auto path = field('\n');
    if (!policy || !size || !digest || !path) return std::nullopt;
    const auto policy_number = number(*policy);
    const auto bytes = number(*size);
    auto sha256 = proto::Sha256::parse(*digest);
    if (!policy_number || *policy_number > 1 || !bytes || !sha256) return std::nullopt;
    platform.files.push_back(
        {.path = std::string(*path),
         .size = *bytes,
         .sha256 = *sha256,
         .policy = *policy_number == 1 ? proto::Policy::kManaged : proto::Policy::kStrict,
         .source = {proto::Source::Dist{}}});
  }
  if (platform.files.empty()) return std::nullopt;
  return platform;
}

// One scan as its own process, as the launcher starts: `deep` hashes every file without a
// cache, `cached` loads the cache a deep scan saved. Exit code 0 when the build is whole.
int scan_once(std::string_view mode, const fs::path& platform_file, const fs::path& instance) {
  const auto platform = read_platform(platform_file);
  if (!platform || (mode != "deep" && mode != "cached")) return 2;
  const core::Env& env = core::Env::system();
  const bool deep = mode == "deep";
  game::Hashes hashes = deep ? game::Hashes{} : game::scan::load_hashes(env, instance, *platform);
  auto plan = game::scan::scan(env, instance, *platform, hashes, deep);
  return plan && plan->empty() && (deep || !hashes.changed) ? 0 : 1;
}

// --- the references -------------------------------------------------------------------------

// Starts `argv` with its output thrown away; gives its pid or none.
std::optional<pid_t> spawn(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return std::nullopt;
  return pid;
}

bool all_succeed(const std::vector<pid_t>& pids) {
  bool ok = true;
  for (const pid_t pid : pids) {
    int status = 0;
    ok = ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0 && ok;
  }
  return ok;
}

// The files of the platform, largest first (equal sizes in the platform's order).
std::vector<const proto::FileEntry*> by_size(const proto::Platform& platform) {
  std::vector<const proto::FileEntry*> files;
  for (const auto& file : platform.files) files.push_back(&file);
  std::ranges::stable_sort(files, std::greater<>{}, &proto::FileEntry::size);
  return files;
}

// The command lines of `processes` openssl processes: each file to the least loaded one,
// largest first.
std::vector<std::vector<std::string>> openssl_commands(const fs::path& instance,
                                                       const proto::Platform& platform,
                                                       int processes) {
  const auto count = static_cast<std::size_t>(processes);
  std::vector<std::vector<std::string>> commands(count, {"openssl", "dgst", "-sha256"});
  std::vector<std::uint64_t> load(count, 0);
  for (const auto* file : by_size(platform)) {
    const auto least = std::ranges::min_element(load) - load.begin();
    load[static_cast<std::size_t>(least)] += file->size;
    commands[static_cast<std::size_t>(least)].push_back((instance / file->path).string());
  }
  return commands;
}

// --- timing and reporting -------------------------------------------------------------------

using Run = std::function<bool()>;

// `run` on a thread started for it, as the launcher runs a scan on its work thread.
Run on_own_thread(Run run) {
  return [run = std::move(run)] {
    bool ok = false;
    std::jthread([&] { ok = run(); }).join();
    return ok;
  };
}

// What one run cost: the time it took, and the processor time it used (all threads of this
// process for ours, the finished children for the tools'); on a machine others load too, the
// processor time shows the work apart from the waiting.
struct Cost {
  double seconds = 0;
  double cpu = 0;
};

double cpu_seconds(int who) {
  struct rusage usage {};
  ::getrusage(who, &usage);
  const auto seconds = [](const timeval& t) {
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) * 1e-6;
  };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// The cost of one run, or none when it failed.
std::optional<Cost> timed(const Run& run, int who) {
  const double cpu = cpu_seconds(who);
  const auto start = Clock::now();
  if (!run()) return std::nullopt;
  return Cost{std::chrono::duration<double>(Clock::now() - start).count(), cpu_seconds(who) - cpu};
}

double median(std::vector<double> values) {
  std::ranges::sort(values);
  const std::size_t n = values.size();
  return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// "median m (spread lo-hi)" of per-round values.
std::string spread(const std::vector<double>& values) {
  return fmt::format("{:.2f} (spread {:.2f}-{:.2f})", median(values),
                     *std::ranges::min_element(values), *std::ranges::max_element(values));
}

// The machine's floor: the bytes per second `openssl speed` hashes with SHA-256 in `processes`
// processes, 16 KiB at a time; none when it cannot be run or read.
std::optional<double> hashing_floor(int processes) {
  const std::string command = fmt::format(
      "openssl speed -evp sha256 -multi {} -seconds 1 -bytes 16384 2>/dev/null", processes);
  FILE* out = ::popen(command.c_str(), "r");
  if (out == nullptr) return std::nullopt;
  std::optional<double> rate;
  char line[512];
  while (std::fgets(line, sizeof line, out) != nullptr) {
    // The summary line: "sha256  6100000.00k" (thousands of bytes per second).
    double thousands = 0;
    if (std::sscanf(line, "sha256 %lfk", &thousands) == 1) rate = thousands * 1000;
  }
  if (::pclose(out) != 0) return std::nullopt;
  return rate;
}

// Where a side's processor time is counted: in this process, or in its finished children.
struct Usage {
  int ours = RUSAGE_SELF;
  int theirs = RUSAGE_CHILDREN;
};

// Runs both sides in alternating rounds and prints the ratios with their spread, then the
// medians; false when a run failed.
// The machine's floor taken in turn with the two sides of a comparison: how long the build's
// bytes take at the rate it measures, or none when it cannot be taken.
struct Floor {
  std::function<std::optional<double>()> seconds;
  std::uint64_t bytes = 0;  // the build's
  int processes = 0;
  // The goal of our side over the floor; none where our side also starts a process, which the
  // floor does not count.
  std::optional<double> goal;
};

// Runs both sides in alternating rounds (with the floor, when given, in turn with them) and
// prints the ratios with their spread, then the medians; false when a run failed.
// `aside`, when given, tells the seconds of our side's last run that are not its work; the ratio
// without them is printed too.
bool compare(const std::string& name, const Run& ours, const std::string& reference,
             const Run& theirs, int rounds, double goal, Usage usage,
             const std::optional<Floor>& floor = std::nullopt,
             const std::function<double()>& aside = {}) {
  // Each comparison runs for a while: the load beside its own figures, not the program's.
  const double load_before = bench::load_average();
  std::vector<double> our_times, their_times, ratios, cpu_ratios, floor_times, floor_ratios,
      bound_ratios, aside_times, net_ratios;
  for (int round = 0; round < rounds; ++round) {
    std::optional<Cost> a, b;
    std::optional<double> f;
    // The floor goes first, between or last, and the sides swap from round to round.
    const int floor_at = floor ? round % 3 : -1;
    const auto take_floor = [&](int at) {
      if (floor_at == at) f = floor->seconds();
    };
    take_floor(0);
    if (round % 2 == 0) {
      a = timed(ours, usage.ours);
      take_floor(1);
      b = timed(theirs, usage.theirs);
    } else {
      b = timed(theirs, usage.theirs);
      take_floor(1);
      a = timed(ours, usage.ours);
    }
    take_floor(2);
    if (!a || !b) {
      fmt::print(stderr, "scan_bench: {} failed in round {}\n", !a ? name : reference, round);
      return false;
    }
    our_times.push_back(a->seconds);
    their_times.push_back(b->seconds);
    ratios.push_back(a->seconds / b->seconds);
    cpu_ratios.push_back(a->cpu / b->cpu);
    if (aside) {
      aside_times.push_back(aside());
      net_ratios.push_back((a->seconds - aside_times.back()) / b->seconds);
    }
    if (f) {
      floor_times.push_back(*f);
      floor_ratios.push_back(a->seconds / *f);
      bound_ratios.push_back(*f / b->seconds);
    }
  }
  fmt::print(
      "{} / {}: time ratio median {} (goal: at most {:.2f}); processor time ratio median {}\n"
      "  {}: {:.1f} ms vs {}: {:.1f} ms (medians of {} rounds; load average {:.1f} before, "
      "{:.1f} after)\n",
      name, reference, spread(ratios), goal, spread(cpu_ratios), name, median(our_times) * 1e3,
      reference, median(their_times) * 1e3, rounds, load_before, bench::load_average());
  if (aside) {
    fmt::print(
        "{} without the release of what it hands back / {}: time ratio median {} (goal: at "
        "most {:.2f}); the release took {:.2f} ms (median)\n",
        name, reference, spread(net_ratios), goal, median(aside_times) * 1e3);
  }
  if (floor) {
    if (floor_ratios.empty()) {
      fmt::print("the machine's floor: openssl speed could not be run\n");
    } else {
      const double at_floor = median(floor_times);
      const std::string floor_goal =
          floor->goal ? fmt::format(" (goal: at most {:.2f})", *floor->goal) : std::string();
      fmt::print(
          "{} / the machine's floor (openssl speed -evp sha256 -multi {}, 16 KiB blocks, taken "
          "in each round): {}{}\n"
          "  floor: {:.1f} ms for the build ({:.2f} GB/s; spread {:.1f}-{:.1f} ms)\n"
          "  the floor / {}: {}: the least any side could reach that only hashed, at that rate, "
          "with nothing to start, read or walk\n",
          name, floor->processes, spread(floor_ratios), floor_goal, at_floor * 1e3,
          static_cast<double>(floor->bytes) / at_floor / 1e9,
          *std::ranges::min_element(floor_times) * 1e3,
          *std::ranges::max_element(floor_times) * 1e3, reference, spread(bound_ratios));
    }
  }
  return true;
}

}  // namespace

// Makes the build in `folder` (which must not exist) with its file list beside it, and keeps
// both, to profile a scan process on them; exit code 0 when made.
int make_only(const fs::path& folder) {
  if (fs::exists(folder)) return 2;
  const proto::Platform platform = make_build(folder / "instance");
  return write_platform(folder / "platform.txt", platform) ? 0 : 1;
}

int main(int argc, char** argv) {
  if (argc == 5 && std::string_view(argv[1]) == "--scan")
    return scan_once(argv[2], argv[3], argv[4]);
  if (argc == 3 && std::string_view(argv[1]) == "--make") return make_only(argv[2]);
  const bool smoke = argc == 2 && std::string_view(argv[1]) == "--smoke";
  const int rounds = smoke ? 1 : argc > 1 ? std::max(1, std::atoi(argv[1])) : kDefaultRounds;
  const std::uint64_t build_bytes = smoke ? kBuildBytes / kSmokeShare : kBuildBytes;
  core::testing::TempDir temp;
  if (temp.path().empty()) {
    fmt::print(stderr, "scan_bench: cannot make a temporary folder\n");
    return 1;
  }
  const fs::path instance = temp.path() / "instance";
  const proto::Platform platform = make_build(instance, build_bytes, smoke ? kSmokeShare : 1);
  const core::Env& env = core::Env::system();
  fmt::print("build: {} files, {} bytes, in {}\n", platform.files.size(), build_bytes,
             instance.string());

  // The time the last in-process deep scan's side took to release the plan and the cache the
  // scan handed back, after the scan's end.
  double released = 0;
  const Run deep_scan = on_own_thread([&] {
    bool whole = false;
    Clock::time_point handed;
    {
      game::Hashes hashes;
      auto plan = game::scan::scan(env, instance, platform, hashes, true);
      whole = plan && plan->empty();
      handed = Clock::now();
    }
    released = std::chrono::duration<double>(Clock::now() - handed).count();
    return whole;
  });
  const int threads = static_cast<int>(
      std::min(static_cast<unsigned>(kMaxThreads), platform::host::usable_cores()));
  const auto commands = openssl_commands(instance, platform, threads);
  const Run openssl = [&] {
    std::vector<pid_t> pids;
    for (const auto& command : commands) {
      if (auto pid = spawn(command)) pids.push_back(*pid);
    }
    return all_succeed(pids) && pids.size() == commands.size();
  };
  // A first deep scan fills the page cache and leaves the cache file for the cached rounds.
  {
    game::Hashes hashes;
    auto plan = game::scan::scan(env, instance, platform, hashes, true);
    if (!plan || !plan->empty() || !game::scan::save_hashes(env, hashes, instance)) {
      fmt::print(stderr, "scan_bench: the first scan did not find the build whole\n");
      return 1;
    }
  }
  const fs::path platform_file = temp.path() / "platform.txt";
  if (!write_platform(platform_file, platform)) {
    fmt::print(stderr, "scan_bench: cannot write the build's file list\n");
    return 1;
  }
  const std::string self = fs::read_symlink("/proc/self/exe").string();
  const auto scan_process = [&](std::string mode) -> Run {
    return [&, mode] {
      auto pid = spawn({self, "--scan", mode, platform_file.string(), instance.string()});
      return pid && all_succeed({*pid});
    };
  };
  const Run deep_process = scan_process("deep");
  const Run cached_process = scan_process("cached");
  if (!cached_process() || !deep_process()) {
    fmt::print(stderr, "scan_bench: a scan as a process did not find the build whole\n");
    return 1;
  }
  const std::vector<std::string> find_command = {"find", instance.string(), "-printf", "%s %T@\\n"};
  const Run find = [&] {
    auto pid = spawn(find_command);
    return pid && all_succeed({*pid});
  };

  // The scan's own cost: the same files hashed by `files::hash_file` on N threads, nothing else,
  // largest first as the scan takes them.
  const auto largest_first = by_size(platform);
  const Run bare_hashing = [&] {
    std::atomic<std::size_t> next{0};
    std::atomic<bool> ok{true};
    {
      std::vector<std::jthread> workers;
      for (int t = 0; t < threads; ++t) {
        workers.emplace_back([&] {
          const auto buffer =
              std::make_unique_for_overwrite<std::uint8_t[]>(core::files::kHashReadSize);
          const std::span<std::uint8_t> bytes(buffer.get(), core::files::kHashReadSize);
          for (std::size_t i = next++; i < largest_first.size(); i = next++) {
            if (!core::files::hash_file(env, instance / largest_first[i]->path, bytes)) ok = false;
          }
        });
      }
    }
    return ok.load();
  };

  fmt::print("(the machine may be shared: ratios are of runs taken side by side)\n");
  fmt::print("load average at the start: {:.1f}; {} cores usable, {} threads per side\n",
             bench::load_average(), platform::host::usable_cores(), threads);
  const Floor floor{.seconds = [&]() -> std::optional<double> {
                      const auto rate = hashing_floor(threads);
                      if (!rate) return std::nullopt;
                      return static_cast<double>(build_bytes) / *rate;
                    },
                    .bytes = build_bytes,
                    .processes = threads,
                    .goal = kFloorGoal};
  constexpr Usage kAsProcesses{RUSAGE_CHILDREN, RUSAGE_CHILDREN};
  bool ok =
      compare("deep scan as a process", deep_process, fmt::format("openssl dgst x{}", threads),
              openssl, rounds, kDeepGoal, kAsProcesses,
              Floor{.seconds = floor.seconds,
                    .bytes = build_bytes,
                    .processes = threads,
                    .goal = std::nullopt});
  ok = ok && compare("deep scan in this process", deep_scan, fmt::format("hash_file x{}", threads),
                     bare_hashing, rounds, kOverheadGoal, {RUSAGE_SELF, RUSAGE_SELF}, floor,
                     [&] { return released; });
  ok = ok && compare("cached scan as a process", cached_process, "find -printf", find, rounds * 2,
                     kCachedGoal, kAsProcesses);
  fmt::print("load average at the end: {:.1f}\n", bench::load_average());
  return ok ? 0 : 1;
}
