// The race of a downloading program against curl on the same files in the same run: what the
// download benchmarks share.
//
// The stand-in distribution serves each set's objects (random bytes, made once) from a fresh
// temporary folder on 127.0.0.1. Each set is fetched `kRounds` times by each side, the sides
// taking turns at going first and each run starting with no dirty pages of the previous one
// waiting to be written back:
// - ours: the benchmark program itself started again as a fresh process with the list of
//   objects ("url name size sha256" lines) and an output folder;
// - curl: `curl --parallel --parallel-max 8` given every address in one config file, which
//   hashes nothing.
// Each side's time runs from the start of its process to its end. Prints per set first the
// processor time per object of each side and its per-round ratio: the fair figure, as both
// sides run eight transfers at once and the time ratio depends on how the machine shares its
// cores between them. Then each side's median time and the median of the per-round time ratios
// (ours / curl), all with the lowest and highest, and the machine's load average beside them
// (the machine may be shared).
//
// Options (`race::options_of`): `--set NAME` runs only that set, `--rounds N` changes the number
// of rounds, as when a profile of one set is taken; `--smoke` runs one round of each set with a
// few of its objects, which proves the program runs and measures nothing (the test command runs
// it so).
//
// Profiling ours alone: the variable `RACE_WRAP`, when set, is a command (words split at spaces)
// put before ours at every run, e.g. `RACE_WRAP="strace -f -c -o /tmp/calls"` or
// `RACE_WRAP="perf stat -e task-clock,context-switches -x, -o /tmp/stat --append"`. The times
// then include the wrapper's.
#pragma once

#include <openssl/evp.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "bench/summary.h"
#include "core/testing/temp_dir.h"
#include "devnet/site.h"
#include "platform/host.h"

extern char** environ;

namespace bench::race {

namespace fs = std::filesystem;

inline constexpr int kRounds = 7;
inline constexpr int kSmokeObjects = 4;

// What the command line chose.
struct Options {
  std::string only{};  // a set's name; empty for every set
  int rounds = kRounds;
  int most = 0;  // objects per set at most; 0 for the set's own count
};

// Reads `--set NAME`, `--rounds N` and `--smoke`; none when anything else is given.
inline std::optional<Options> options_of(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string_view name = argv[i];
    if (name == "--smoke") {
      options.rounds = 1;
      options.most = kSmokeObjects;
    } else if (name == "--set" && i + 1 < argc) {
      options.only = argv[++i];
    } else if (name == "--rounds" && i + 1 < argc) {
      options.rounds = std::atoi(argv[++i]);
      if (options.rounds < 1) return std::nullopt;
    } else {
      return std::nullopt;
    }
  }
  return options;
}

struct Set {
  std::string name;
  int count;
  std::size_t size;
  double goal;
};

struct Object {
  std::string url;
  std::string name;
  std::uint64_t size = 0;
  std::string sha256;  // lower-case hex
};

inline std::string hex(const unsigned char* bytes, std::size_t size) {
  std::string out;
  for (std::size_t i = 0; i < size; ++i) out += fmt::format("{:02x}", bytes[i]);
  return out;
}

// Reads "url name size sha256" lines. A deque, not a vector: no block of the list may be large
// in the fetching process, whose allocation pattern is part of what is measured.
inline std::deque<Object> read_list(const char* path) {
  std::deque<Object> objects;
  FILE* list = std::fopen(path, "re");
  if (list == nullptr) return objects;
  char url[512];
  char name[64];
  unsigned long long size = 0;
  char digest[65];
  while (std::fscanf(list, "%511s %63s %llu %64s", url, name, &size, digest) == 4) {
    objects.push_back({url, name, size, digest});
  }
  std::fclose(list);
  return objects;
}

inline std::vector<Object> make_files(const Set& set, const fs::path& root,
                                      const devnet::Site& site) {
  std::mt19937_64 random(set.size);
  std::string bytes(set.size, '\0');
  std::vector<Object> objects;
  fs::create_directories(root / set.name);
  for (int i = 0; i < set.count; ++i) {
    for (std::size_t at = 0; at + 8 <= bytes.size(); at += 8) {
      const std::uint64_t word = random();
      std::copy_n(reinterpret_cast<const char*>(&word), 8, bytes.data() + at);
    }
    const std::string name = fmt::format("{}/{:05}", set.name, i);
    std::ofstream(root / name, std::ios::binary)
        .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int length = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest.data(), &length, EVP_sha256(), nullptr);
    objects.push_back(
        {site.url("/" + name), fmt::format("{:05}", i), set.size, hex(digest.data(), length)});
  }
  return objects;
}

// A run's time from its start to its end, and the processor time it used.
struct Timed {
  double seconds = 0;
  double cpu = 0;
};

// Runs a program to its end; none when it failed.
inline std::optional<Timed> time_run(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  const auto start = std::chrono::steady_clock::now();
  pid_t pid = -1;
  if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return std::nullopt;
  int status = 0;
  rusage usage{};
  ::wait4(pid, &status, 0, &usage);
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  const auto cpu = [](const timeval& t) {
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
  };
  return Timed{seconds, cpu(usage.ru_utime) + cpu(usage.ru_stime)};
}

// This program again, in a fresh process: `{self} {mode} LIST OUT`.
inline std::optional<Timed> run_self(std::string_view mode, const fs::path& list,
                                     const fs::path& out) {
  fs::create_directories(out);
  const std::string self = fs::read_symlink("/proc/self/exe").string();
  std::vector<std::string> args;
  if (const char* wrap = std::getenv("RACE_WRAP"); wrap != nullptr) {
    std::string_view rest = wrap;
    while (!rest.empty()) {
      const auto space = rest.find(' ');
      if (space != 0) args.emplace_back(rest.substr(0, space));
      if (space == std::string_view::npos) break;
      rest.remove_prefix(space + 1);
    }
  }
  for (std::string arg : {self, std::string(mode), list.string(), out.string()}) {
    args.push_back(std::move(arg));
  }
  return time_run(args);
}

inline std::optional<Timed> run_curl(const std::vector<Object>& objects, const fs::path& out,
                                     const fs::path& config) {
  fs::create_directories(out);
  {
    std::ofstream file(config);
    for (const auto& object : objects) {
      file << "url = \"" << object.url << "\"\noutput = \"" << (out / object.name).string()
           << "\"\n";
    }
  }
  return time_run({"curl", "--parallel", "--parallel-max", "8", "--silent", "--show-error",
                   "--fail", "--no-progress-meter", "--config", config.string()});
}

// Whether every object lies in `out` with its size, under the name `name_of` gives it.
inline bool all_there(const std::vector<Object>& objects, const fs::path& out,
                      const std::function<std::string(const Object&)>& name_of) {
  return std::ranges::all_of(objects, [&](const Object& object) {
    std::error_code error;
    return fs::file_size(out / name_of(object), error) == object.size && !error;
  });
}

// What the racing program brings: how to run it on a list into a folder, and the name under
// which it leaves each object there.
struct Ours {
  std::string program;  // for messages
  std::function<std::optional<Timed>(const fs::path& list, const fs::path& out)> run;
  std::function<std::string(const Object&)> name_of;
};

// Runs every set; 0 when every run of both sides brought every object.
inline int race(const std::vector<Set>& sets, const Ours& ours_side, const Options& options = {}) {
  core::testing::TempDir temp;
  if (temp.path().empty()) {
    fmt::print(stderr, "{}: cannot make a temporary folder\n", ours_side.program);
    return 1;
  }
  auto site = devnet::Site::start({});
  if (!site) {
    fmt::print(stderr, "{}: {}\n", ours_side.program, site.error());
    return 1;
  }
  const fs::path served = temp.path() / "served";
  (*site)->serve_folder(served);
  const auto by_name = [](const Object& object) { return object.name; };

  for (Set set : sets) {
    if (!options.only.empty() && set.name != options.only) continue;
    if (options.most > 0) set.count = std::min(set.count, options.most);
    const double load_before = bench::load_average();
    const auto objects = make_files(set, served, **site);
    const fs::path list = temp.path() / (set.name + ".list");
    {
      std::ofstream file(list);
      for (const auto& o : objects)
        file << o.url << ' ' << o.name << ' ' << o.size << ' ' << o.sha256 << '\n';
    }
    std::vector<double> ours_times;
    std::vector<double> curl_times;
    std::vector<double> ratios;
    std::vector<double> ours_cpu;  // microseconds of processor time per object
    std::vector<double> curl_cpu;
    std::vector<double> cpu_ratios;
    for (int round = 0; round < options.rounds; ++round) {
      const fs::path ours_out = temp.path() / "ours";
      const fs::path curl_out = temp.path() / "curl";
      std::optional<Timed> ours;
      std::optional<Timed> curl;
      auto run_ours_now = [&] {
        ::sync();
        ours = ours_side.run(list, ours_out);
      };
      auto run_curl_now = [&] {
        ::sync();
        curl = run_curl(objects, curl_out, temp.path() / "curl.config");
      };
      if (round % 2 == 0) {
        run_ours_now();
        run_curl_now();
      } else {
        run_curl_now();
        run_ours_now();
      }
      if (!ours || !curl || !all_there(objects, ours_out, ours_side.name_of) ||
          !all_there(objects, curl_out, by_name)) {
        fmt::print(stderr, "{}: a download failed ({})\n", ours_side.program,
                   !ours ? "ours" : "curl");
        return 1;
      }
      ours_times.push_back(ours->seconds);
      curl_times.push_back(curl->seconds);
      ratios.push_back(ours->seconds / curl->seconds);
      ours_cpu.push_back(ours->cpu * 1e6 / set.count);
      curl_cpu.push_back(curl->cpu * 1e6 / set.count);
      cpu_ratios.push_back(ours->cpu / curl->cpu);
      fs::remove_all(ours_out);
      fs::remove_all(curl_out);
    }
    const auto ours = Summary::of(ours_times);
    const auto curl = Summary::of(curl_times);
    const auto ratio = Summary::of(ratios);
    const double mib = static_cast<double>(set.count) * static_cast<double>(set.size) / (1 << 20);
    fmt::print(
        "{:5} {:4} x {:7} B, processor time per object (both sides 8 transfers at once), us: "
        "ours {}, curl {}; ours / curl {}\n",
        set.name, set.count, set.size, Summary::of(ours_cpu).text(0), Summary::of(curl_cpu).text(0),
        Summary::of(cpu_ratios).text());
    fmt::print(
        "{:5} seconds (median, lowest–highest): ours {} ({:.0f} MiB/s), curl {} ({:.0f} MiB/s)\n",
        set.name, ours.text(3), mib / ours.median, curl.text(3), mib / curl.median);
    fmt::print("{:5} time ours / curl: {} (goal: at most {:.1f}){}\n", set.name, ratio.text(),
               set.goal, ratio.median > set.goal ? ", over the goal" : "");
    fmt::print("{:5} load average: {:.1f} before, {:.1f} after, on {} usable cores\n", set.name,
               load_before, bench::load_average(), platform::host::usable_cores());
  }
  return 0;
}

}  // namespace bench::race
