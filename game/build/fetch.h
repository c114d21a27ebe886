// The downloads of one fix round of an install: every content the round must bring is fetched
// into the game folder's staging folder, from several sources in turn, on up to eight worker
// threads, and checked by its size and SHA-256 before it is kept.
//
// Staging holds, per content named by its 64-digit hash:
//   "{hash}.part"  a download in progress or interrupted;
//   "{hash}"       a complete download whose size and SHA-256 were checked.
// Contents of more than 8 MiB keep their part file across failures, cancellation and crashes
// and are resumed from it ("Range"); smaller ones start again from 0.
//
// Contract:
// - A content is downloaded once however many files of the build hold it: one `DownloadJob` per
//   distinct hash, its sources the union of the files' sources in first-seen order.
// - A job tries its sources in order, in up to four rounds with waits of the retry base times
//   1, 3 and 9 between them (cut into sleeps of at most 50 ms on the environment's clock, so a
//   cancel is seen within one). A source that answers 4xx (but 408 and 429), sends too much, or
//   sends the wrong bytes from offset 0 is not asked again.
// - A job whose sources are used up fails with its notes (one per source and error) as the
//   detail: TLS-01 when every error was the secure connection's, NET-03 when every source
//   answered but under the agents' speed floor (`AgentOptions::min_speed`), else NET-02; wrong
//   bytes from any source make it NET-02.
// - The SHA-256 of a download is taken while its bytes arrive (a resumed file's kept part first),
//   so a finished file is not read again; the file is read back only when something else
//   replaced it or changed its size meanwhile.
// - Only the first failure of a round is kept; it raises the stop flag, which the other workers'
//   waits and downloads see at once.
// - A round that finds none of its contents in staging runs up to eight downloads at once, two
//   on each worker (`kBatchWidth`) through one download group; whatever a job needs after its
//   first attempt it does alone on its worker. Any other round runs min(jobs, 8) workers of one
//   download each.
// - A job's verified content is offered to the round's `take` before it is kept as "{hash}", so
//   that it can go to its place in the instance folder from the worker (game/build/layout.h).
// - The progress callback is called on the worker threads, several at a time.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/env.h"
#include "core/failure.h"
#include "core/net/http.h"
#include "game/build/scan.h"
#include "platform/files.h"
#include "proto/hash.h"
#include "proto/manifest.h"

namespace game {

// One content to download.
struct DownloadJob {
  proto::Sha256 sha256;             // also its file name in staging
  std::vector<std::string> urls{};  // the sources, in the order they are tried
  std::uint64_t size = 0;

  friend bool operator==(const DownloadJob&, const DownloadJob&) = default;
};

// Why a download ended without its file: the cancel (or another worker's failure) was seen, or
// a failure to show the player.
struct FetchError {
  enum class Kind : std::uint8_t { Cancelled, Failure };

  Kind kind = Kind::Cancelled;
  core::Failure failure{};  // for `Failure`

  [[nodiscard]] static FetchError cancelled() { return {}; }
  [[nodiscard]] static FetchError failed(core::Failure failure) {
    return {.kind = Kind::Failure, .failure = std::move(failure)};
  }

  friend bool operator==(const FetchError&, const FetchError&) = default;
};

// What the downloads of a round work with.
struct DownloadContext {
  const core::Env& env;
  const core::Agents& agents;
  std::filesystem::path staging;
  // Called with the bytes counted so far and the round's total whenever the count changes, on
  // the worker threads; empty for none.
  std::function<void(std::uint64_t done, std::uint64_t total)> progress{};
  // The base of the waits between rounds of sources: 1, 3 and 9 times it.
  std::chrono::milliseconds retry_base = std::chrono::seconds(1);
  // Takes a content out of staging as soon as its bytes have proved to be the content: called
  // on the worker with the job, the open staging folder and the name of the verified file there.
  // Where it is empty or leaves the file, the file becomes the job's complete file "{hash}" in
  // staging. A download whose file it found spoiled in place (changed on disk after the check)
  // and took back out is done with: the scan after the round finds its path still to bring. A
  // complete file found in staging from before and spoiled so is downloaded again.
  std::function<Taken(const DownloadJob&, const platform::files::Dir&, const std::string&)> take{};
};

// The bytes of all jobs counted so far, and the total they count toward.
struct DoneCount {
  std::atomic<std::uint64_t> bytes{0};
  std::uint64_t total = 0;
};

// The state one round's workers share. The caller owns it and reads `first_failure` once
// `fetch::run_workers` has returned.
struct FetchRound {
  FetchRound(DownloadContext downloads, const std::atomic<bool>& cancel_flag, std::uint64_t total)
      : context(std::move(downloads)), cancel(cancel_flag) {
    done.total = total;
  }

  DownloadContext context;
  const std::atomic<bool>& cancel;  // the caller's; only read here
  std::atomic<std::uint64_t> next{0};
  DoneCount done;
  std::atomic<bool> stop{false};  // raised when a worker kept a failure
  std::mutex failure_mutex;
  std::optional<FetchError> first_failure;  // guarded by `failure_mutex`
};

namespace fetch {

inline constexpr int kMaxWorkers = 8;
// The downloads one worker drives at once when a round's contents are all new to staging.
inline constexpr int kBatchWidth = 2;
inline constexpr int kRounds = 4;
// Contents above this size are resumed; smaller ones always start from 0.
inline constexpr std::uint64_t kResumeAbove = 8 * 1024 * 1024;
// The longest sleep of a wait between rounds.
inline constexpr std::chrono::milliseconds kWaitSlice{50};

// The jobs of `plan`'s files to bring: one per distinct hash in ascending order of the hash
// text, sources in first-seen order without repeats (a `dist` file's sources are the object
// addresses of `dist_urls`, in their order). Files made by a step have no job.
[[nodiscard]] std::vector<DownloadJob> plan_jobs(const proto::Platform& platform,
                                                 const ScanPlan& plan,
                                                 const std::vector<std::string>& dist_urls);

// The sum of the jobs' sizes, saturating at the largest u64.
[[nodiscard]] std::uint64_t total_size(const std::vector<DownloadJob>& jobs);

// The bytes staging already holds of the jobs: per job the larger of its complete and part
// file (regular files only), at most the job's size, summed saturating. Errors count as 0.
[[nodiscard]] std::uint64_t staged_bytes(const core::Env& env, const std::filesystem::path& staging,
                                         const std::vector<DownloadJob>& jobs);

// Runs the round's workers (see above) and waits for all of them.
void run_workers(const std::vector<DownloadJob>& jobs, FetchRound& round);

// One worker: takes jobs in order until none is left, the cancel flag or the stop flag is set,
// or a job fails (its failure is kept when it is the first).
void worker(const std::vector<DownloadJob>& jobs, FetchRound& round);

// Brings one job's complete file into staging, counting its bytes in `done`. `stop` is asked
// while waiting and downloading.
[[nodiscard]] std::expected<void, FetchError> fetch_file(const DownloadContext& context,
                                                         const DownloadJob& job, DoneCount& done,
                                                         const std::function<bool()>& stop);

// Whether `path` is a regular file of the job's size and SHA-256; any error gives false.
[[nodiscard]] bool is_complete(const core::Env& env, const std::filesystem::path& path,
                               const DownloadJob& job);

// "{hash}" and "{hash}.part" in staging.
[[nodiscard]] std::filesystem::path complete_path(const std::filesystem::path& staging,
                                                  const DownloadJob& job);
[[nodiscard]] std::filesystem::path part_path(const std::filesystem::path& staging,
                                              const DownloadJob& job);

}  // namespace fetch
}  // namespace game
