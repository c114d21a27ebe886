// The helpers that the file operations (files.cpp) and the game folder's operations
// (game_root.cpp) share: removal and writing from an open folder handle. For core/files/ only.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/failure.h"
#include "platform/files.h"

namespace core::files {

// Whether the error means nothing stands at the path ("not found", "not a directory").
[[nodiscard]] bool is_missing(const IoError& error);

template <class T>
std::unexpected<IoError> fail(const std::expected<T, IoError>& result) {
  return std::unexpected(result.error());
}

// The device of the open folder `dir`.
[[nodiscard]] std::expected<std::uint64_t, IoError> device_of(platform::files::FileSystem& files,
                                                              const platform::files::Dir& dir);

// Removes the file or link `name` of `dir`; a missing one is no error.
[[nodiscard]] std::expected<void, IoError> unlink_if_present(platform::files::FileSystem& files,
                                                             const platform::files::Dir& dir,
                                                             const std::string& name);

// Removes the entry `name` of the open folder `dir` (on `dir_device`) without following links: a
// folder with its tree, never descending into another file system.
[[nodiscard]] std::expected<void, IoError> remove_at(platform::files::FileSystem& files,
                                                     const platform::files::Dir& dir,
                                                     const std::string& name,
                                                     std::uint64_t dir_device);

// Creates or truncates `name` in the open folder `dir` and writes `content`; a link there is
// not followed (the open fails).
[[nodiscard]] std::expected<void, IoError> write_plain(platform::files::FileSystem& files,
                                                       const platform::files::Dir& dir,
                                                       const std::string& name,
                                                       std::string_view content);

// The path without its trailing slashes (a lone "/" stays).
[[nodiscard]] std::filesystem::path without_trailing_slashes(std::filesystem::path path);

}  // namespace core::files
