// The tests behind the choice of the game folder and the removal of the earlier one: whether two
// paths name one folder, and whether a folder may be removed as an earlier game folder.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>

#include "core/env.h"
#include "core/failure.h"

namespace front {

// Whether `a` and `b` name one folder: their canonical forms when both resolve, else the paths
// as given, compared by whole components ('\\' and '/' both separate; repeated separators, "."
// and a trailing separator do not count; names compare exactly).
[[nodiscard]] bool same_folder(const core::Env& env, const std::filesystem::path& a,
                               const std::filesystem::path& b);

// Whether `inner` is `outer` followed by zero or more further components (compared as above,
// without resolving anything).
[[nodiscard]] bool lies_within(const std::filesystem::path& inner,
                               const std::filesystem::path& outer);

// Whether a game of an earlier run still runs from one of the instance folders in `instances`;
// an unreadable listing or entry counts as no game.
[[nodiscard]] bool game_runs_under(const core::Env& env, const std::filesystem::path& instances);

// The checks before an earlier game folder is removed: the folder's canonical path, or an error
// whose text is the Russian reason the player reads.
[[nodiscard]] std::expected<std::filesystem::path, core::IoError> root_checks(
    const core::Env& env, const std::filesystem::path& folder,
    const std::filesystem::path& game_root, const std::filesystem::path& data_folder,
    const std::optional<std::filesystem::path>& home);

}  // namespace front
