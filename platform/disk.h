// The disks of this computer: how much room is left on the one that holds a path.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>

namespace platform::disk {

// The bytes this user may still write on the file system that holds `path` (following links),
// or none when the path does not exist or the system does not answer.
[[nodiscard]] std::optional<std::uint64_t> free_bytes(const std::filesystem::path& path);

}  // namespace platform::disk
