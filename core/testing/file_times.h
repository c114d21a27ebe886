// Setting a file's last write time in tests, for code that orders or judges files by it: the
// newest logs first, a file changed since it was hashed. On Linux through utimensat, on Windows
// through SetFileTime on a handle opened for its attributes alone (so a file another handle
// holds open can still be given a time).
#pragma once

#include <cstdint>
#include <filesystem>
#include <string_view>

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

// Writes `content` over the regular file at `path` in place (the same file, its bytes replaced)
// and gives it back the last write time it had, as a program would that hides a change from
// whoever trusts a file's size and write time. The change time, which the system keeps and no
// program sets back on Linux, moves in ticks of the system's clock: the rewrite is made again
// until it shows a change time other than the one the file had before, for at most 30 s. Gives
// whether it got there.
[[nodiscard]] bool rewrite_hiding_change(const std::filesystem::path& path,
                                         std::string_view content);

}  // namespace core::testing
