// The game folder (the root): the folder the player picks for the games, as the launcher
// prepares, inspects, locks and removes it.
//
// The root is an absolute path of ASCII characters holding the marker ".launcher-root" (the 16
// bytes "launcher-root 1\n"; a folder that carries it belongs to the launcher), the lock file
// ".launcher-busy" (held under an exclusive flock by the launcher process that works in the
// folder), "staging" (scratch space of the install) and "instances" (one folder per server).
//
// Contract: the removals work from open folder handles and never follow a link, as the file
// operations of core/files/files.h do; every operation reaches the disk through the environment
// it is given.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string_view>

#include "core/env.h"
#include "core/failure.h"
#include "core/files/files.h"

namespace core {

// The result of `game_root::lock_root`: Held with the open, locked ".launcher-busy" (the lock ends
// when the file is closed), or Busy when another process holds it.
struct RootLock {
  enum class State : std::uint8_t { Held, Busy };
  State state = State::Busy;
  OpenFile file;
};

// The result of `game_root::remove_root`: Kept (the launcher's parts are gone but other files keep
// the folder), Removed (the folder is gone), Busy (another process works in it; nothing removed).
enum class RootRemoval : std::uint8_t { Kept, Removed, Busy };

namespace game_root {

inline constexpr std::string_view kRootMarker = ".launcher-root";
inline constexpr std::string_view kRootMarkerContent = "launcher-root 1\n";
inline constexpr std::string_view kRootLockFile = ".launcher-busy";

// Makes `path` (as the player or the settings gave it) the game folder: absolute (links not
// resolved), valid UTF-8, ASCII only, without the system's path list separator (":" here; Java
// cannot run from such a folder), acceptable to `inspect_root`; then made, marked, and
// proven writable by a probe file in "staging". Refusals of the path's form and of foreign
// content are DSK-02 naming the given path; disk errors are `Failure::disk` of the absolute
// path. Gives the absolute path. "instances" is not made here. Safe for any number of callers
// at once, threads and processes: the folder is judged and marked under an exclusive lock of
// the folder itself (waited for; each holder keeps it for a few small writes).
[[nodiscard]] std::expected<std::filesystem::path, Failure> prepare_root(
    const Env& env, const std::filesystem::path& path);

// Tries the exclusive lock on the root's ".launcher-busy" without waiting (made if missing; a
// missing root fails with NotFound).
[[nodiscard]] std::expected<RootLock, IoError> lock_root(const Env& env,
                                                         const std::filesystem::path& root);

// Takes the launcher's parts out of the root under its lock: "instances" and "staging" with
// their trees, then the marker and the lock file (the lock is held until both are gone, so no
// other launcher can lock the folder while it still looks like the launcher's), then the root
// itself when it is empty. An error leaves what was not yet removed; before the marker goes the
// folder is still recognised as the launcher's.
[[nodiscard]] std::expected<RootRemoval, IoError> remove_root(const Env& env,
                                                              const std::filesystem::path& root);

// The folder to use for a folder the player picked: the picked folder when `inspect_root`
// accepts it, else the sub-folder named `folder` inside it when that is accepted, else none.
[[nodiscard]] std::expected<std::optional<std::filesystem::path>, IoError> pick_root(
    const Env& env, const std::filesystem::path& picked, std::string_view folder);

// Whether `path` may become the game folder: a folder with the marker; a path that does not
// exist yet; a folder that holds nothing but files systems make by themselves.
[[nodiscard]] std::expected<bool, IoError> inspect_root(const Env& env,
                                                        const std::filesystem::path& path);

// Whether ".launcher-root" is a file (not a link) in `path`; any error counts as no.
[[nodiscard]] bool has_root_marker(const Env& env, const std::filesystem::path& path);

// Whether every entry of `folder` is a file that systems make by themselves (desktop.ini,
// .DS_Store, ...); an empty folder gives yes, any folder or link inside gives no.
[[nodiscard]] std::expected<bool, IoError> holds_only_system_files(
    const Env& env, const std::filesystem::path& folder);

// "instances/{server_id}" in the root, made if missing.
[[nodiscard]] std::expected<std::filesystem::path, IoError> instance_dir(
    const Env& env, const std::filesystem::path& root, std::string_view server_id);

}  // namespace game_root
}  // namespace core
