// The downloads of a fix round against curl on the same files in the same run, hashing
// included.
//
// The race (bench/download_race.h) of 500 objects of 1 MiB and 4,000 of 16 KiB:
// - ours: this program started again as a fresh process (`fetch_bench --fetch LIST STAGING`),
//   as the launcher starts fresh, which makes one job per object (its one source the stand-in's
//   address) and runs `fetch::run_workers` on them into an empty staging folder: eight
//   downloads at once (a fresh round's four workers of two each), each file hashed while it
//   arrives and kept under its hash only when size and digest match; the process fails when any
//   job failed;
// - curl with as many transfers at once (`--parallel --parallel-max 8`), which hashes nothing.
// The processor time per object is printed first: it is the fair figure, as the time ratio sets
// our eight threads against curl's one and so depends on how many cores the machine lends each.
// Goals for the time ratio: at most 0.6 for the 1 MiB set and 0.8 for the 16 KiB set. Not a
// test: run it by hand from a Release build folder, on a machine that is otherwise quiet if the
// numbers are to mean anything.
#include <atomic>
#include <cstring>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "bench/download_race.h"
#include "core/env.h"
#include "core/net/http.h"
#include "game/build/fetch.h"

namespace {

namespace fs = std::filesystem;
using bench::race::Object;

int fetch(const char* list_path, const fs::path& staging) {
  std::vector<game::DownloadJob> jobs;
  for (auto& object : bench::race::read_list(list_path)) {
    auto digest = proto::Sha256::parse(object.sha256);
    if (!digest) return 1;
    jobs.push_back({.sha256 = *digest, .urls = {std::move(object.url)}, .size = object.size});
  }
  if (jobs.empty()) return 1;
  const core::Agents agents;
  const std::atomic<bool> cancel{false};
  game::FetchRound round({.env = core::Env::system(), .agents = agents, .staging = staging}, cancel,
                         game::fetch::total_size(jobs));
  game::fetch::run_workers(jobs, round);
  if (round.first_failure) {
    fmt::print(stderr, "fetch_bench: {}\n", round.first_failure->failure.text());
    return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::strcmp(argv[1], "--fetch") == 0) return fetch(argv[2], argv[3]);
  const auto options = bench::race::options_of(argc, argv);
  if (!options) {
    fmt::print(stderr, "usage: fetch_bench [--set large|small] [--rounds N] [--smoke]\n");
    return 2;
  }
  return bench::race::race(
      {{"large", 500, 1 << 20, 0.6}, {"small", 4000, 16 << 10, 0.8}},
      {.program = "fetch_bench",
       .run = [](const fs::path& list,
                 const fs::path& out) { return bench::race::run_self("--fetch", list, out); },
       .name_of = [](const Object& object) { return object.sha256; }},
      *options);
}
