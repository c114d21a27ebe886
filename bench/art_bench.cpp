// Serving a kept video on the art scheme against `sha256sum` of the same file in the same run.
//
// A 16 MiB video (the largest the launcher keeps) is written into a fresh data folder's art
// folder. The cases, repeated with their repetitions interleaved:
// - art_protocol: one request of the page for the shown world's video, answered as the scheme's
//   thread answers it: the front's hash comparison, the file read, its SHA-256 checked against
//   its name, its type told and the bytes moved into the answer;
// - sha256sum: `sha256sum` of the file, a fresh process, its output to a file.
// Both results are checked once before timing. Prints the median of the per-repetition ratios
// (art_protocol / sha256sum) with the lowest and highest. Not a test: run it by hand from a
// Release build folder.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "app/art.h"
#include "bench/reporter.h"
#include "core/files/data_dir.h"
#include "core/testing/temp_dir.h"
#include "proto/hash.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;

constexpr std::size_t kVideoSize = 16 << 20;

struct Data {
  core::testing::TempDir temp;
  core::DataDir data{core::Env::system(), temp / "Orteg"};
  std::string hash;
  fs::path file;
  fs::path sums = temp / "sums.txt";
};

Data& data() {
  static Data d;
  return d;
}

// A video's first bytes, then noise that no compression or cache of content could shorten.
std::string make_video() {
  std::string bytes(kVideoSize, '\0');
  std::mt19937_64 random(20240611);
  for (std::size_t i = 0; i + 8 <= bytes.size(); i += 8) {
    const std::uint64_t word = random();
    std::memcpy(bytes.data() + i, &word, 8);
  }
  const std::string head = std::string("\0\0\0\x18", 4) + "ftypisom";
  bytes.replace(0, head.size(), head);
  return bytes;
}

// The front's side of a request: the shown world's video hash only, then the checked file.
app::art::Lookup lookup() {
  return [](std::string_view hash) -> std::optional<game::ArtFile> {
    if (hash != data().hash) return std::nullopt;
    return game::catalog_refresh::read_art(data().data, hash);
  };
}

app::art::Answer serve() {
  return app::main::art_protocol(lookup(), {"/" + data().hash, "orteg://page"});
}

// `sha256sum` of the file with its output in `sums`; its exit code, -1 when it cannot start.
int sha256sum() {
  const std::string program = "sha256sum", path = data().file.string();
  char* argv[] = {const_cast<char*>(program.c_str()), const_cast<char*>(path.c_str()), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, data().sums.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0600);
  pid_t pid = 0;
  const int spawned = posix_spawnp(&pid, argv[0], &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return -1;
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void art_protocol_case(benchmark::State& state) {
  for (auto _ : state) {
    app::art::Answer answer = serve();
    benchmark::DoNotOptimize(answer.body.data());
    if (answer.status != 200) state.SkipWithError("the video was not served");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kVideoSize));
}

void sha256sum_case(benchmark::State& state) {
  for (auto _ : state) {
    if (sha256sum() != 0) state.SkipWithError("sha256sum failed");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kVideoSize));
}

}  // namespace

int main(int argc, char** argv) {
  Data& d = data();
  const std::string video = make_video();
  d.hash = proto::hash::sha256_hex(video)->string();
  d.file = d.data.art_path(*proto::Sha256::parse(d.hash));
  fs::create_directories(d.file.parent_path());
  core::testing::write_file(d.file, video);

  const app::art::Answer answer = serve();
  if (answer.status != 200 || answer.body != video) {
    fmt::print(stderr, "art_bench: the video is not served whole\n");
    return 1;
  }
  if (sha256sum() != 0 || !core::testing::read_file(d.sums).starts_with(d.hash + " ")) {
    fmt::print(stderr, "art_bench: sha256sum is missing or gave another digest\n");
    return 1;
  }

  benchmark::RegisterBenchmark("art_protocol", art_protocol_case)
      ->Unit(benchmark::kMillisecond)
      ->UseRealTime();
  benchmark::RegisterBenchmark("sha256sum", sha256sum_case)
      ->Unit(benchmark::kMillisecond)
      ->UseRealTime();
  bench::Reporter reporter;
  if (!reporter.run(argc, argv)) return 1;
  fmt::print("a {} MiB video served\n", kVideoSize >> 20);
  reporter.print_ratio("art_protocol", "sha256sum");
  return 0;
}
