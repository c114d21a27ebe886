// Download throughput of the HTTP layer against curl on the same files in the same run, hashing
// included.
//
// The stand-in distribution serves 500 objects of 1 MiB and 4,000 of 16 KiB from a fresh
// temporary folder on 127.0.0.1. Each set is fetched `kRounds` times by each side, the sides
// taking turns at going first:
// - ours: this program started again as a fresh process (`net_bench --fetch LIST OUT`), whose
//   eight threads each run `net::download_to_file` one object at a time into a file that hashes
//   the bytes with SHA-256 as they arrive, as the launcher's downloads do, and check each digest;
//   the fresh process makes no large allocation before its downloads (one would raise the C
//   library's allocation thresholds and hide a cost paid per request);
// - curl: `curl --parallel --parallel-max 8` given every address in one config file, which
//   hashes nothing.
// Each side's time runs from the start of its process to its end. Every downloaded file is
// checked against its source's size. Prints per set each side's median time and the median of
// the per-round ratios (ours / curl) with the lowest and highest; the goals are at most 1.0 for
// the 16 KiB set and at most 0.6 for the 1 MiB set. Not a test: run it by hand from a Release
// build folder.
#include <fcntl.h>
#include <openssl/evp.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "bench/summary.h"
#include "core/net.h"
#include "core/testing/temp_dir.h"
#include "devnet/site.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kWorkers = 8;
constexpr int kRounds = 7;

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

std::string hex(const unsigned char* bytes, std::size_t size) {
  std::string out;
  for (std::size_t i = 0; i < size; ++i) out += fmt::format("{:02x}", bytes[i]);
  return out;
}

// --- the fetching process ------------------------------------------------------------------

// A download file that hashes what is written to it.
class HashingFile final : public core::DownloadFile {
 public:
  explicit HashingFile(int fd) : file_(fd), digest_(EVP_MD_CTX_new()) {
    EVP_DigestInit_ex(digest_, EVP_sha256(), nullptr);
  }
  ~HashingFile() override { EVP_MD_CTX_free(digest_); }
  HashingFile(const HashingFile&) = delete;
  HashingFile& operator=(const HashingFile&) = delete;

  std::expected<void, core::IoError> cut(std::uint64_t length) override {
    // A restart from 0 starts the digest again; nothing here resumes from elsewhere.
    if (length != 0) return std::unexpected(core::IoError::from_errno(EINVAL));
    EVP_DigestInit_ex(digest_, EVP_sha256(), nullptr);
    return file_.cut(0);
  }
  std::expected<void, core::IoError> write(std::span<const std::uint8_t> bytes) override {
    if (EVP_DigestUpdate(digest_, bytes.data(), bytes.size()) != 1)
      return std::unexpected(core::IoError::from_errno(EIO));
    return file_.write(bytes);
  }
  std::string hex_digest() {
    std::array<unsigned char, EVP_MAX_MD_SIZE> out{};
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(digest_, out.data(), &length) != 1) return {};
    return hex(out.data(), length);
  }

 private:
  core::DescriptorFile file_;
  EVP_MD_CTX* digest_;
};

// Reads "url name size sha256" lines. A deque, not a vector: no block of the list may be large.
std::deque<Object> read_list(const char* path) {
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

int fetch(const char* list_path, const fs::path& out) {
  const std::deque<Object> objects = read_list(list_path);
  if (objects.empty()) return 1;
  const core::Agents agents;
  std::atomic<std::size_t> next = 0;
  std::atomic<int> failures = 0;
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
        HashingFile file(fd);
        auto done = core::net::download_to_file(agents, object.url, file, 0, object.size, {});
        if (!done) {
          fmt::print(stderr, "{}: {}\n", object.url, done.error().text());
          ++failures;
        } else if (file.hex_digest() != object.sha256) {
          fmt::print(stderr, "{}: wrong digest\n", object.url);
          ++failures;
        }
        ::close(fd);
      }
    });
  }
  for (auto& worker : workers) worker.join();
  return failures > 0 ? 1 : 0;
}

// --- the comparing process -----------------------------------------------------------------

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
std::optional<Timed> time_run(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  const auto start = Clock::now();
  pid_t pid = -1;
  if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return std::nullopt;
  int status = 0;
  rusage usage{};
  ::wait4(pid, &status, 0, &usage);
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  const auto cpu = [](const timeval& t) {
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
  };
  return Timed{seconds, cpu(usage.ru_utime) + cpu(usage.ru_stime)};
}

std::optional<Timed> run_ours(const fs::path& list, const fs::path& out) {
  fs::create_directories(out);
  const std::string self = fs::read_symlink("/proc/self/exe").string();
  return time_run({self, "--fetch", list.string(), out.string()});
}

std::optional<Timed> run_curl(const std::vector<Object>& objects, const fs::path& out,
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

bool all_there(const std::vector<Object>& objects, const fs::path& out) {
  return std::ranges::all_of(objects, [&](const Object& object) {
    std::error_code error;
    return fs::file_size(out / object.name, error) == object.size && !error;
  });
}

int compare() {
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
  const Set sets[] = {{"large", 500, 1 << 20, 0.6}, {"small", 4000, 16 << 10, 1.0}};

  for (const auto& set : sets) {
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
    for (int round = 0; round < kRounds; ++round) {
      const fs::path ours_out = temp.path() / "ours";
      const fs::path curl_out = temp.path() / "curl";
      std::optional<Timed> ours;
      std::optional<Timed> curl;
      // Each run starts with no dirty pages of the previous one waiting to be written back.
      auto run_ours_now = [&] {
        ::sync();
        ours = run_ours(list, ours_out);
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
      if (!ours || !curl || !all_there(objects, ours_out) || !all_there(objects, curl_out)) {
        fmt::print(stderr, "net_bench: a download failed ({})\n", !ours ? "ours" : "curl");
        return 1;
      }
      ours_times.push_back(ours->seconds);
      curl_times.push_back(curl->seconds);
      ratios.push_back(ours->seconds / curl->seconds);
      ours_cpu.push_back(ours->cpu * 1e6 / set.count);
      curl_cpu.push_back(curl->cpu * 1e6 / set.count);
      fs::remove_all(ours_out);
      fs::remove_all(curl_out);
    }
    const auto ours = bench::Summary::of(ours_times);
    const auto curl = bench::Summary::of(curl_times);
    const auto ratio = bench::Summary::of(ratios);
    const double mib = static_cast<double>(set.count) * static_cast<double>(set.size) / (1 << 20);
    fmt::print(
        "{:5} {:4} x {:7} B, seconds (median, lowest–highest): ours {} ({:.0f} MiB/s), "
        "curl {} ({:.0f} MiB/s)\n",
        set.name, set.count, set.size, ours.text(3), mib / ours.median, curl.text(3),
        mib / curl.median);
    fmt::print("{:5} processor time per object, us: ours {}, curl {}\n", set.name,
               bench::Summary::of(ours_cpu).text(0), bench::Summary::of(curl_cpu).text(0));
    fmt::print("{:5} ours / curl: {} (goal: at most {:.1f}){}\n", set.name, ratio.text(), set.goal,
               ratio.median > set.goal ? ", over the goal" : "");
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::strcmp(argv[1], "--fetch") == 0) return fetch(argv[2], argv[3]);
  if (argc != 1) {
    fmt::print(stderr, "usage: net_bench\n");
    return 2;
  }
  return compare();
}
