// Install and verify: brings the files of one server's build into that server's instance folder
// ("instances/{server id}" in the game folder) and keeps them there.
//
// `install` repairs in fix rounds what the build scan finds different: it downloads the missing
// contents into the game folder's "staging", lays them out, runs the post-install steps that make
// derived files, and scans again; a folder still different after three rounds is AV-01 (another
// program keeps changing it). At the end it writes the graphics preset (when due) and the forced
// options. `verify` only scans and reports; it changes nothing but making the instance folder.
//
// Contract:
//   - The caller holds the game folder's busy lock for the whole call; nothing here keeps state
//     between calls. What lasts lives in the instance folder ("hashes.json", saved after every
//     scan of an install; the marker "preset.due"; the game's files) and in "staging".
//   - "preset.due" exists from the first fix round of an install that began without
//     "game/options.txt" until the options are written at the end of a successful install, so
//     a failed or cancelled install still leaves the preset owed.
//   - Staging keeps partial and complete downloads across failed or cancelled installs; only a
//     successful install empties it. Whatever fails, the files already laid out stay.
//   - A fix round clears what is in the way, removes the extra entries and makes the folders
//     before its downloads; a content that one path names is then placed from its download's
//     worker once its bytes have proved to be it (nothing unverified is ever placed), and read
//     back, so that the scan after the round reads only what changed since. A round that fails
//     or is cancelled leaves the contents placed so far.
//   - The instance folder is opened once through folder handles from the game folder and held
//     for all the rounds: the round's removals, folders and placing (after the downloads too: the
//     copies of contents several paths name, what the workers could not place, the steps'
//     outputs) work from the held handle, each file placed only once the held folder proved to
//     stand at its path still; each step that goes by the path (the scans, "hashes.json", the
//     marker, a step's tool, the options) first makes sure of the same. Between two rounds a link
//     or another entry that took its place is met as a first start meets it (replaced by a folder,
//     which the install then holds); within a round the install ends with AV-01. Nothing outside
//     the instance is read as the build, removed or written.
//   - Outside the strict folders nothing of the player's is removed: what stands where the build
//     puts a file or needs a folder goes only when it is the launcher's own (files the cache the
//     install found tells unchanged, empty folders, the system's own files, links); anything
//     else ends the round with DSK-02 naming its path, and stays.
//   - The server id names a folder only once it has passed the catalog's id rules (CAT-03).
//   - Files the build marks runnable that stand without the run right are repaired like any
//     other difference: the scan lists them, the layout gives them the right in place.
//   - The progress callback is called on the calling thread and, for the later `Fetching`
//     values, on the download workers, several at a time: it must be safe to call concurrently
//     and must not block for long.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <variant>
#include <vector>

#include "core/env.h"
#include "core/failure.h"
#include "core/net/http.h"
#include "game/build/fetch.h"
#include "game/build/scan.h"
#include "game/build/steps.h"
#include "proto/manifest.h"

namespace game {

// What install, verify and play work on. The caller owns what it refers to and keeps it alive
// for the whole call.
struct BuildTarget {
  std::chrono::milliseconds retry_base = std::chrono::seconds(1);  // of the download rounds
  const core::Agents& agents;
  std::filesystem::path root;                 // the game folder
  std::string server_id;                      // the instance folder's name
  const std::vector<std::string>& dist_urls;  // the distribution addresses, in catalog order
  const proto::Manifest& manifest;
  const proto::Platform& platform;  // the manifest's entry for this platform
  const std::atomic<bool>& cancel;  // raised by another thread to stop; only read here
  std::filesystem::path logs;       // the data folder's logs; the steps' logs go there
  bool deep = false;                // the first scan hashes every file again
  proto::PresetId preset = proto::PresetId::kMedium;
};

// What an install reports while it works, in the order one install can give them.
struct InstallProgress {
  struct Checking {  // a scan pass starts
    friend bool operator==(const Checking&, const Checking&) = default;
  };
  struct Fetching {  // bytes of the fix round's downloads counted so far
    std::uint64_t done = 0;
    std::uint64_t total = 0;
    // The fix round these bytes belong to, counted from 1 in each install. A round fetches its
    // contents afresh, so its count starts again from 0; reports of one round may arrive out of
    // order (several workers), and the round tells a late report from a new start.
    std::uint32_t round = 0;
    friend bool operator==(const Fetching&, const Fetching&) = default;
  };
  struct Placing {  // the downloads are done; the layout starts
    friend bool operator==(const Placing&, const Placing&) = default;
  };
  struct Step {  // a post-install step starts
    std::string id;
    friend bool operator==(const Step&, const Step&) = default;
  };
  struct Finishing {  // nothing is left to repair; the options are written
    friend bool operator==(const Finishing&, const Finishing&) = default;
  };

  std::variant<Checking, Fetching, Placing, Step, Finishing> value;
  friend bool operator==(const InstallProgress&, const InstallProgress&) = default;
};

using InstallProgressFn = std::function<void(const InstallProgress&)>;

// The result of a successful install.
struct InstallReport {
  // What the layouts removed: per fix round the plan's entries in the way, then its extra
  // entries, with "/" between their parts.
  std::vector<std::string> removed;
  std::vector<std::string> steps_run;  // the ids of the steps that ran, in order
  std::uint64_t files_fetched = 0;     // download jobs (distinct contents) of all rounds
  std::uint64_t bytes_fetched = 0;     // their sizes, contents found in staging included
  std::uint32_t repairs = 0;           // fix rounds done, 0 to 3

  friend bool operator==(const InstallReport&, const InstallReport&) = default;
};

namespace install {

inline constexpr std::string_view kPresetDue = "preset.due";
inline constexpr std::string_view kStaging = "staging";
inline constexpr std::uint32_t kMaxRepairs = 3;
// Room kept free beyond what the downloads and steps need.
inline constexpr std::uint64_t kSpareBytes = 64ull * 1024 * 1024;

// Makes the instance folder hold the build. Failures: `EarlierGame` when a game started from the
// instance folder still runs (nothing changed); `Cancelled`; a `Failure`: disk failures of the
// folders, "hashes.json", the marker, the options and staging, DSK-01 "needed {} MB, free {} MB
// in {}" before a round's downloads, AV-01 "still differs after 3 repairs: {summary}", and
// whatever the downloads, the layout or a step failed with.
[[nodiscard]] std::expected<InstallReport, InstallError> install(const core::Env& env,
                                                                 const BuildTarget& target,
                                                                 const InstallProgressFn& progress);

// Whether the world's first install is still to complete in `instance` ("preset.due" is there):
// one began on a folder holding nothing of the build and without the game's options, and was cut
// short. Files it already placed do not make an installed game; an update cut short leaves none.
[[nodiscard]] bool unfinished_first_install(const core::Env& env,
                                            const std::filesystem::path& instance);

// Whether nothing of the build stands in the instance by `plan`: it brings every file that is not
// made by a post-install step.
[[nodiscard]] bool nothing_in_place(const ScanPlan& plan, const proto::Platform& platform);

// The plan that would make the instance folder hold the build, found without changing anything
// (the instance folder is made when missing; "hashes.json" is read, never written).
[[nodiscard]] std::expected<ScanPlan, core::Failure> verify(const core::Env& env,
                                                            const BuildTarget& target);

// The instance folder of `target`: "instances/{server id}" in the game folder, made when
// missing.
[[nodiscard]] std::expected<std::filesystem::path, core::Failure> instance_dir(
    const core::Env& env, const BuildTarget& target);

// The disk-space check of a fix round: DSK-01 when the free space of `staging` is below what the
// jobs, the layout's copies of a content for its further paths and the steps' outputs need
// beyond what staging already holds, plus 64 MiB, every sum saturating at the largest u64. No
// check when the free space is unknown.
[[nodiscard]] std::expected<void, core::Failure> check_space(
    const core::Env& env, const std::filesystem::path& root, const std::filesystem::path& staging,
    const proto::Platform& platform, const ScanPlan& plan, const std::vector<DownloadJob>& jobs);

}  // namespace install
}  // namespace game
