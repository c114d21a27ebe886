// Setting a file's last write time in tests, for code that orders or judges files by it: the
// newest logs first, a file changed since it was hashed. On Linux through utimensat, on Windows
// through SetFileTime on a handle opened for its attributes alone (so a file another handle
// holds open can still be given a time).
#pragma once

#include <cstdint>
#include <filesystem>

namespace core::testing {

// The smallest step of a file's time the system keeps, in nanoseconds.
#ifdef _WIN32
inline constexpr std::int64_t kFileTimeStep = 100;
#else
inline constexpr std::int64_t kFileTimeStep = 1;
#endif

// Sets the last write time of `path` (a link itself, not what it names) to `seconds` after
// 1970-01-01 00:00:00 UTC and `nanoseconds` into that second (cut to `kFileTimeStep`). Gives
// whether it worked.
[[nodiscard]] bool set_write_time(const std::filesystem::path& path, std::int64_t seconds,
                                  std::int64_t nanoseconds = 0);

}  // namespace core::testing
