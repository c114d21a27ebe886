// The build scan: compares one instance folder with the files of a build for this platform and
// lists, without changing anything in the folder, what must be done so that the folder holds
// exactly that build. An empty plan means the folder holds it.
//
// Contract:
//   - Nothing is followed through a link: a link where a build file or a needed folder must be
//     is reported in the way, a link inside a strict folder is extra; no file is read through
//     a link.
//   - Each folder path is asked of the disk at most once per scan; files under a missing or
//     blocked folder are not asked at all. A build that names a path twice, or a file path that
//     is also a folder on the way to another file (the manifest rules refuse both), may have its
//     paths asked twice: its looks at once are dropped and done again one after the other.
//   - Files are looked at and hashed on up to eight threads started for it (never more than the
//     cores the process may run on; the caller's alone for a single file), so `env.files` must
//     answer several threads at once; the plan, its order and the cache are what a scan looking
//     at one file after the other would give.
//   - The scan fails only with a system error of reading the folder's state (not found, and a
//     part of the way that is not a folder, are answers, not errors). A file that cannot be
//     read is not an error: it must be brought.
//   - Something other than a file, folder or link at a file's path (a pipe, a socket, a device)
//     is in the way like a folder: opening it to hash it could wait forever.
//
// The hash cache "hashes.json" in the instance folder remembers the hash of each strict file
// outside the strict folders with the size and last write time (seconds and nanoseconds since
// 1970) it had when hashed; an entry is trusted only while both are exactly the same. It is
// compact JSON: {"path":{"size":N,"modified":[seconds,nanoseconds],"sha256":"…"},…} with the
// paths in byte order (core/files/records.h writes and reads it). A file whose size changed while
// it was hashed, or whose time lies before 1970, is never cached.
//
// The cache is also how an install tells the launcher's own files from the player's where an
// update puts something else at their path (`layout::prepare`), so it keeps, beside those:
//   - the strict files inside the strict folders that are the build's content: never trusted
//     there (such a file is read on every scan), but known as the launcher's once a later build
//     no longer makes the folder strict;
//   - the entries of files the build no longer names while their path, or a folder they lie in,
//     is in the way of this build: dropped once the path is cleared.
// Entries of both kinds have the one format, so a launcher that knows neither reads the file
// and drops them.
//
// An install that placed a file and read it back whole hands the hash on to its later scans
// (`Hashes::placed`): a scan takes it in place of reading the file while the file's path still
// shows the same file (its number on the file system) with the same size, last write time and
// change time; a file written or replaced since is read again, also when its write time was put
// back (the change time moves with every write and no program sets it back on Linux). A deep scan
// reads every file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/env.h"
#include "core/failure.h"
#include "core/files/records.h"
#include "platform/files.h"
#include "proto/hash.h"
#include "proto/manifest.h"

namespace game {

// What must be done to make an instance folder hold a build. Indexes point into the files and
// steps of the platform that was scanned; the functions below must be given that platform.
struct ScanPlan {
  // Files to download or take from the distribution: missing, replaced by something else, of
  // another size or content. Ascending, each once.
  std::vector<std::size_t> files_to_bring = {};
  // Post-install steps that make a file that must be brought. Ascending, each once.
  std::vector<std::size_t> steps_to_run = {};
  // Relative paths ("/" between parts) where a build file must be but a folder, a link or
  // something else stands, and folders on the way to a build file or strict folder (or the
  // strict folder itself) where a file or link stands. In byte order, each once.
  std::vector<std::string> in_the_way = {};
  // Strict folders, as the build spells them, that are not folders on disk and not in the way.
  // In the build's order.
  std::vector<std::string> folders_to_make = {};
  // Entries inside strict folders that the build does not name, in walk order (by name bytes,
  // depth first). A name may be any bytes the system allows.
  std::vector<std::filesystem::path> extra = {};
  // Files the build marks runnable (`exec`) that stand as good files without the right to be
  // run; files to bring are not listed (they are placed with the right). Ascending, each once.
  // Always empty on a system without such a right.
  std::vector<std::size_t> not_executable = {};

  [[nodiscard]] bool empty() const;

  // The number of distinct contents among the files to bring: equal contents are fetched once.
  [[nodiscard]] std::size_t fetch_count(std::span<const proto::FileEntry> files) const;
  // The bytes those distinct contents make, each counted once (with the size of the last file
  // to bring that names it); the sum saturates at the largest u64.
  [[nodiscard]] std::uint64_t fetch_bytes(std::span<const proto::FileEntry> files) const;
  // One line for the player's report when repairs do not converge: a part per list that is not
  // empty, joined by "; ", such as "files to bring 7: a, b, c, d, e; extra 1: mods/x.jar". An
  // empty plan gives an empty text.
  [[nodiscard]] std::string summary(const proto::Platform& platform) const;

  friend bool operator==(const ScanPlan&, const ScanPlan&) = default;
};

// A file an install placed and then read back whole: the file as it stood when it was read, and
// the size and SHA-256 of its bytes.
//
// The file is told by its number on its file system alone, without the file system's own: an open
// file and its path do not always tell the file system alike (under Wine a file opened for
// reading told 0 where its path told the volume's serial number), and the paths a scan asks lie
// in one instance folder, where a file of another file system with the same number, size and
// time to the nanosecond is no real case.
struct PlacedFile {
  std::uint64_t inode = 0;  // which file it was, whatever its name
  std::uint64_t size = 0;   // as the file told it before it was read
  std::int64_t modified_seconds = 0;
  std::uint32_t modified_nanos = 0;
  std::int64_t changed_seconds = 0;
  std::uint32_t changed_nanos = 0;
  proto::FileRef content;  // what reading it gave

  // Whether `status`, taken of the file's path now, shows the file still as it was read: the
  // same file, of the same size, the same last write time and the same change time.
  [[nodiscard]] bool stands(const platform::files::Status& status) const;
};

// What became of a verified content offered to be put in its place from its download's worker.
enum class Taken : std::uint8_t {
  Left,    // not moved: it stays in staging as it was
  Placed,  // moved into place, read back there whole and found to be the content
  // Moved, but what was read back in place is not the content (its bytes changed on disk since
  // they were checked, or another file was swapped in at its name meanwhile): taken back out of
  // the instance folder; staging no longer holds it either.
  Spoiled,
};

// The hash cache of one instance folder, owned by one install or verification.
struct Hashes {
  core::ScanCache entries;  // by the file's relative path exactly as the build spells it
  bool changed = false;  // may differ from what "hashes.json" holds
  // The files this install placed and read back, by their index among the files of the platform
  // it scans (none for the others). A scan takes a file's hash from here, in place of reading
  // the file, while the file stands as it was read. Never saved: it holds for one install.
  std::vector<std::optional<PlacedFile>> placed = {};
};

namespace scan {

inline constexpr std::string_view kHashesFile = "hashes.json";

// The cache of `instance` for a scan against `platform`; empty when "hashes.json" is missing,
// unreadable, not wholly well-formed, or larger than a cache can honestly be (`hashes_limit`):
// it is read only up to that bound, never whole. `changed` is false. Never fails.
[[nodiscard]] Hashes load_hashes(const core::Env& env, const std::filesystem::path& instance,
                                 const proto::Platform& platform);

// The largest "hashes.json" read for `platform`: twice what an entry for each of its files may
// take (its path escaped at the worst, with the widest size, time and digest), and 64 KiB more;
// never less than what the cache of any build the manifest rules allow may take (some 14 MB), so
// that the cache of a larger build before it, which tells its files as the launcher's, is read.
[[nodiscard]] std::uint64_t hashes_limit(const proto::Platform& platform);

// Writes the cache to "hashes.json" in `instance` (atomically) when it changed, and marks it
// unchanged; nothing is written when it did not change. On failure the file keeps its old
// content and the cache stays marked changed.
[[nodiscard]] std::expected<void, core::IoError> save_hashes(const core::Env& env, Hashes& hashes,
                                                             const std::filesystem::path& instance);

// Compares `instance` with `platform` and gives the plan. Strict files outside the strict
// folders are taken from `hashes` while their size and time match, unless `deep` asks to read
// them all; `hashes` is updated with what the scan hashed and keeps entries only for the strict
// files it found as such files of their build size (inside the strict folders, only those of the
// build's content), and for the paths in the plan's way (see above). The plan so far is dropped
// on an error.
[[nodiscard]] std::expected<ScanPlan, core::IoError> scan(const core::Env& env,
                                                          const std::filesystem::path& instance,
                                                          const proto::Platform& platform,
                                                          Hashes& hashes, bool deep);

}  // namespace scan
}  // namespace game
