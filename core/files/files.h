// Careful file operations for the whole launcher: an atomic write of a whole file, a rename that
// waits out a short conflict, inspection and removal of paths that never follow a link, the
// making of a chain of folders in which whatever stands in the way is replaced, the SHA-256 of a
// file and the free space of the disk that holds a path. The game folder's own operations are in
// core/files/game_root.h.
//
// Contract:
//   - Nothing here follows a link at a path it removes, lays out or writes: a link is removed
//     itself, a link in the way of a folder is replaced, a write replaces a link at its target
//     by a file. Links above the path the caller names (the caller's own folder) are followed
//     as the system does.
//   - Removal works from an open handle of the folder it was asked to work in (the folder
//     handles of platform/files.h), so it never reaches a path outside that folder, not even
//     when a folder inside is swapped for a link meanwhile; it never descends into another
//     mounted file system.
//   - Every operation reaches the disk and the clock through the environment it is given.
//   - The only shared state is the process-wide counter of temporary names.
//
// Error codes are the system's error numbers; `IoError::kind` maps them onto the kinds on which
// the launcher decides (see the table in platform/linux/files.cpp).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "core/env.h"
#include "core/failure.h"
#include "platform/files.h"
#include "proto/hash.h"

namespace core {

// What an `IoError` (core/failure.h) is about.
using IoKind = platform::files::IoKind;

// What stands at a path, told without following a link at the path itself.
struct EntryKind {
  enum class Type : std::uint8_t {
    Missing,  // nothing, or a file stands where a folder was expected on the way
    File,
    Dir,   // a folder that is no link
    Link,  // a symbolic link, whatever it points at
  };
  Type type = Type::Missing;
  std::uint64_t size = 0;  // bytes; for `File` only

  friend bool operator==(const EntryKind&, const EntryKind&) = default;
};

// An open file, closed when dropped; a lock taken on it lasts until then.
using OpenFile = platform::files::File;

namespace files {

// A text made from bytes that should be UTF-8: every ill-formed sequence becomes U+FFFD.
[[nodiscard]] std::string lossy_text(std::string_view bytes);
// Whether the bytes are well-formed UTF-8.
[[nodiscard]] bool is_valid_utf8(std::string_view bytes);
// A path as the system shows it, for messages: its text with ill-formed bytes replaced.
[[nodiscard]] std::string display(const std::filesystem::path& path);

// Puts `content` into `target` so that a reader sees either the old file or the whole new one:
// a temporary file ".{name}.{pid}-{counter}.tmp" beside the target (parent folders made as
// needed), written, flushed to disk, then renamed over the target. On failure the temporary
// file is removed and the target is untouched. A path without a file name fails with kind
// Other, "not a path to a file".
[[nodiscard]] std::expected<void, IoError> write_atomic(const Env& env,
                                                        const std::filesystem::path& target,
                                                        std::string_view content);

// Puts a copy of the regular file at `source` into `target` the same way (temporary file,
// flushed, renamed), streamed through a 64 KiB buffer so that no more than that of it is ever in
// memory, however large the source. The source is opened without waiting and without following a
// link: a pipe, device or link there fails at once. A source that grows while it is copied gives
// what the reading saw.
[[nodiscard]] std::expected<void, IoError> copy_atomic(const Env& env,
                                                       const std::filesystem::path& source,
                                                       const std::filesystem::path& target);

// Renames `from` over `to`, replacing a file there, retrying for 2 s (pauses of 20 ms doubling
// to at most 250 ms) while the system reports a conflict that may pass
// (`platform::files::is_passing_conflict`: a busy file on Linux). Any other error, or a conflict
// after the deadline, is returned unchanged.
[[nodiscard]] std::expected<void, IoError> rename_retrying(const Env& env,
                                                           const std::filesystem::path& from,
                                                           const std::filesystem::path& to);

// What stands at `path`; "not found" and "not a directory" give Missing.
[[nodiscard]] std::expected<EntryKind, IoError> entry_kind(const Env& env,
                                                           const std::filesystem::path& path);

// Removes whatever is at `path`: a file, a link (never its target), a folder with its whole tree.
// Nothing there is success. A path without a final name (a root, ".", "..") is refused with
// kind InvalidInput.
[[nodiscard]] std::expected<void, IoError> remove(const Env& env,
                                                  const std::filesystem::path& path);

// Removes whatever stands at `relative` ("/"-separated) inside `base`, as `remove` does, but
// reaches it from an open handle of `base` one name at a time, so that nothing outside `base` is
// touched even when a folder on the way was swapped for a link: a file or link on the way means
// nothing of `base` stands at the path (success, nothing removed); a folder of another file
// system on the way is refused (CrossesDevices). An empty name, "." or ".." is refused
// (InvalidInput).
[[nodiscard]] std::expected<void, IoError> remove_inside(const Env& env,
                                                         const std::filesystem::path& base,
                                                         std::string_view relative);

// The same from the open folder `base`, which the caller holds (so that a base swapped for a link
// meanwhile is never entered either).
[[nodiscard]] std::expected<void, IoError> remove_inside(const Env& env,
                                                         const platform::files::Dir& base,
                                                         std::string_view relative);

// Makes the folders named by `relative` ("/"-separated, empty pieces skipped) under `base`, one
// at a time; a file or link in the way is removed and replaced by a folder. The base itself is
// never made (a missing base fails with NotFound). Gives base joined with the names; with no
// name, the base itself and nothing is touched. "." and ".." are refused (InvalidInput).
[[nodiscard]] std::expected<std::filesystem::path, IoError> make_dirs(
    const Env& env, const std::filesystem::path& base, std::string_view relative);

// The folder `name` of the open folder `dir`, opened (never through a link): made when missing,
// and made in place of a file or link standing there, which is removed. An empty name, "." and
// ".." are refused (InvalidInput).
[[nodiscard]] std::expected<platform::files::Dir, IoError> make_dir_in(
    const Env& env, const platform::files::Dir& dir, const std::string& name);

// Removes everything inside `folder` and keeps the folder. A link at `folder` is not followed
// (the call fails).
[[nodiscard]] std::expected<void, IoError> clear_dir(const Env& env,
                                                     const std::filesystem::path& folder);

// The whole content of the regular file at `path` (a link, pipe or device fails): at most `limit`
// bytes, a larger file failing; without a limit, the size the file had when opened (bytes it
// gains while it is read are left out).
[[nodiscard]] std::expected<std::string, IoError> read_all(
    const Env& env, const std::filesystem::path& path,
    std::optional<std::uint64_t> limit = std::nullopt);

// The bytes `hash_file` reads at a time: small enough that the bytes the system copies in are
// still in the core's own cache when the hash reads them back (a buffer larger than that cache
// makes every byte travel to memory and back once more).
inline constexpr std::size_t kHashReadSize = std::size_t{128} << 10;

// The size and SHA-256 of the regular file at `path` (a link, pipe or device there fails at
// once), read through `buffer` (of any size but none; `kHashReadSize` is the fastest). Whoever
// hashes many files keeps one buffer per thread for all of them: a buffer that size is a fresh
// mapping of the system's each time it is allocated, and its first touch costs page faults.
// (Not a `thread_local` owner: in the statically linked Windows build a thread's own variables
// are freed at its exit before their destructors run, which then free that memory again.)
[[nodiscard]] std::expected<proto::FileRef, IoError> hash_file(const Env& env,
                                                               const std::filesystem::path& path,
                                                               std::span<std::uint8_t> buffer);
// The size and SHA-256 of what the open file `file` holds from its current position on, read
// through `buffer` as `hash_file` reads, for a caller that opened the file itself.
[[nodiscard]] std::expected<proto::FileRef, IoError> hash_open(const Env& env, const OpenFile& file,
                                                               std::span<std::uint8_t> buffer);
// The same through a buffer of `kHashReadSize` bytes made for this call alone.
[[nodiscard]] std::expected<proto::FileRef, IoError> hash_file(const Env& env,
                                                               const std::filesystem::path& path);

// The free bytes of the disk that holds `path`, or none when that cannot be told (the path does
// not exist, the system does not answer). Never fails.
[[nodiscard]] std::optional<std::uint64_t> free_space(const Env& env,
                                                      const std::filesystem::path& path);
}  // namespace files
}  // namespace core
