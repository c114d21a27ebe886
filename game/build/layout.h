// The layout of a fix round: turns the contents downloaded into the staging folder into the
// instance folder's files, after clearing what stands in their way, removing what the build
// does not name inside its strict folders and making those folders.
//
// Staging names: a downloaded content is the file named by its SHA-256 (64 hex digits); the
// content for a second path is first copied to "{hash}.copy" there. The last path that names a
// content takes the downloaded file itself, so a successful layout leaves none of the round's
// contents in staging; a failed one leaves what it has not yet placed for the next round.
//
// Contract:
//   - Only paths the plan or the build names are touched, and only inside the instance folder:
//     an entry to clear must be a path the build needs (a file, a strict folder, or a folder on
//     the way to one) and an extra entry must lie inside a strict folder; any other is refused.
//   - A removal walks down from the instance folder through open folder handles and never
//     follows a link: a link is removed as a link (its target untouched), a link on the way
//     means nothing of the instance folder stands at the path, and another file system mounted
//     inside is never entered.
//   - A placed file gets the run right exactly when the build marks it `exec` (where the system
//     has such a right); files the plan lists as not executable get it in place.
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <span>
#include <string_view>

#include "core/env.h"
#include "core/failure.h"
#include "core/files/files.h"
#include "game/build/scan.h"
#include "proto/manifest.h"

namespace game::layout {

// Carries out `plan` in `instance` with the contents in `staging`, in this order: clears the
// plan's entries in the way, removes its extra entries, makes every strict folder of `platform`,
// then places each content at every path of the plan's files that names it (files a
// post-install step makes are left to it), in ascending order of the contents' hashes, and
// gives the run right to the plan's files that lack it. Stops at the first failure: a disk
// failure of the path concerned, or AV-01 when a content is missing from staging or has another
// size there ("{staged path}: a downloaded file is gone").
[[nodiscard]] std::expected<void, core::Failure> lay_out(const core::Env& env,
                                                         const std::filesystem::path& instance,
                                                         const std::filesystem::path& staging,
                                                         const proto::Platform& platform,
                                                         const ScanPlan& plan);

// The bytes `lay_out` writes beyond the staged contents themselves: a copy of each content for
// every path of the plan's files that names it but the last (files a post-install step makes
// left out), each of the size of the first such file; saturating at the largest u64.
[[nodiscard]] std::uint64_t copy_bytes(const proto::Platform& platform, const ScanPlan& plan);

// Readies `relative` in `instance` to take a file: the path must pass the build's path rules
// (else InvalidInput), its parent folders are made (a file or link on the way replaced), and a
// folder or link standing at it is removed. Gives what stands there then: nothing, or a file.
[[nodiscard]] std::expected<core::EntryKind, core::IoError> make_room(
    const core::Env& env, const std::filesystem::path& instance, std::string_view relative);

// Moves the file `source` to `relative` in `instance`: its parent folders made (a file or link
// on the way replaced), a folder or link standing at the target removed, then renamed over the
// target (a file there replaced; a short sharing conflict waited out).
[[nodiscard]] std::expected<void, core::IoError> place(const core::Env& env,
                                                       const std::filesystem::path& instance,
                                                       const std::filesystem::path& source,
                                                       std::string_view relative);

// `place` of `source` at the path of `files[index]`, with the run right the entry asks for; a
// failure is the disk failure of the target path (`instance` joined with the entry's path).
[[nodiscard]] std::expected<void, core::Failure> place_file(const core::Env& env,
                                                            const std::filesystem::path& instance,
                                                            const std::filesystem::path& source,
                                                            std::span<const proto::FileEntry> files,
                                                            std::size_t index);

}  // namespace game::layout
