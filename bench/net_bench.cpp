// Download throughput of the HTTP layer against curl on the same files in the same run.
//
// The stand-in distribution serves 500 objects of 1 MiB and 4,000 of 16 KiB from a fresh
// temporary folder on 127.0.0.1. Each set is fetched three times, alternately, by eight threads
// that each run `net::download_to_file` one object at a time, and by `curl --parallel
// --parallel-max 8` given every address in one config file; the best time of each counts. Every
// downloaded file is checked against its source's size. Prints the times and the ratio (ours /
// curl; the goal is at most 1.5). Not a test: run it by hand from the build folder.
#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "core/net.h"
#include "core/testing/temp_dir.h"
#include "devnet/site.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kWorkers = 8;
constexpr int kRounds = 3;

struct Set {
  std::string name;
  int count;
  std::size_t size;
};

struct Object {
  std::string url;
  std::string name;
  std::uint64_t size;
};

std::vector<Object> make_files(const Set& set, const fs::path& root, const devnet::Site& site) {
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
    objects.push_back({site.url("/" + name), fmt::format("{:05}", i), set.size});
  }
  return objects;
}

// Eight workers, each downloading one object at a time into its own file.
std::optional<double> run_ours(const core::Agents& agents, const std::vector<Object>& objects,
                               const fs::path& out) {
  fs::create_directories(out);
  std::atomic<std::size_t> next = 0;
  std::atomic<int> failures = 0;
  const auto start = Clock::now();
  std::vector<std::thread> workers;
  for (int w = 0; w < kWorkers; ++w) {
    workers.emplace_back([&] {
      for (std::size_t i = next++; i < objects.size(); i = next++) {
        const auto& object = objects[i];
        const int fd =
            ::open((out / object.name).c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (fd < 0) {
          ++failures;
          continue;
        }
        core::DescriptorFile file(fd);
        auto done = core::net::download_to_file(agents, object.url, file, 0, object.size, {});
        if (!done) {
          fmt::print(stderr, "{}: {}\n", object.url, done.error().text());
          ++failures;
        }
        ::close(fd);
      }
    });
  }
  for (auto& worker : workers) worker.join();
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  if (failures > 0) return std::nullopt;
  return seconds;
}

// curl with eight parallel transfers over the same addresses.
std::optional<double> run_curl(const std::vector<Object>& objects, const fs::path& out,
                               const fs::path& config) {
  fs::create_directories(out);
  {
    std::ofstream list(config);
    for (const auto& object : objects) {
      list << "url = \"" << object.url << "\"\noutput = \"" << (out / object.name).string()
           << "\"\n";
    }
  }
  const std::string config_text = config.string();
  const char* argv[] = {"curl",     "--parallel",        "--parallel-max", "8",
                        "--silent", "--show-error",      "--fail",         "--no-progress-meter",
                        "--config", config_text.c_str(), nullptr};
  const auto start = Clock::now();
  pid_t pid = -1;
  if (posix_spawnp(&pid, "curl", nullptr, nullptr, const_cast<char**>(argv), environ) != 0) {
    return std::nullopt;
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return seconds;
}

bool all_there(const std::vector<Object>& objects, const fs::path& out) {
  return std::ranges::all_of(objects, [&](const Object& object) {
    std::error_code error;
    return fs::file_size(out / object.name, error) == object.size && !error;
  });
}

}  // namespace

int main() {
  core::testing::TempDir temp;
  if (temp.path().empty()) {
    fmt::print(stderr, "net_bench: cannot make a temporary folder\n");
    return 1;
  }
  auto site = devnet::Site::start({});
  if (!site) {
    fmt::print(stderr, "net_bench: {}\n", site.error());
    return 1;
  }
  const fs::path served = temp.path() / "served";
  (*site)->serve_folder(served);
  const Set sets[] = {{"large", 500, 1 << 20}, {"small", 4000, 16 << 10}};

  const core::Agents agents;
  double ours_total = 0;
  double curl_total = 0;
  for (const auto& set : sets) {
    const auto objects = make_files(set, served, **site);
    double ours_best = 1e9;
    double curl_best = 1e9;
    for (int round = 0; round < kRounds; ++round) {
      const fs::path ours_out = temp.path() / "ours";
      const fs::path curl_out = temp.path() / "curl";
      // Each run starts with no dirty pages of the previous one waiting to be written back.
      ::sync();
      auto ours = run_ours(agents, objects, ours_out);
      ::sync();
      auto curl = run_curl(objects, curl_out, temp.path() / "curl.config");
      if (!ours || !curl || !all_there(objects, ours_out) || !all_there(objects, curl_out)) {
        fmt::print(stderr, "net_bench: a download failed ({})\n", !ours ? "ours" : "curl");
        return 1;
      }
      ours_best = std::min(ours_best, *ours);
      curl_best = std::min(curl_best, *curl);
      fs::remove_all(ours_out);
      fs::remove_all(curl_out);
    }
    ours_total += ours_best;
    curl_total += curl_best;
    const double mib = static_cast<double>(set.count) * static_cast<double>(set.size) / (1 << 20);
    fmt::print(
        "{:5} {:4} x {:7} B: ours {:6.3f} s ({:7.1f} MiB/s), curl {:6.3f} s ({:7.1f} MiB/s), ratio "
        "{:.2f}\n",
        set.name, set.count, set.size, ours_best, mib / ours_best, curl_best, mib / curl_best,
        ours_best / curl_best);
  }
  fmt::print("total: ours {:.3f} s, curl {:.3f} s, ratio {:.2f} (goal: at most 1.50)\n", ours_total,
             curl_total, ours_total / curl_total);
  return 0;
}
