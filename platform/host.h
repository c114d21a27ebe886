// What the account service is told about this computer (its name, the name of its operating
// system, and the offset of its local time from UTC), the id of this process, and how many
// processor cores it may run on.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace platform::host {

// The operating system's own name as the account service lists devices.
#ifdef _WIN32
inline constexpr std::string_view kOsName = "Windows";
#else
inline constexpr std::string_view kOsName = "Linux";
#endif

// The id of this process, unique among the processes running at the same time.
[[nodiscard]] std::uint64_t process_id();

// The computer's name as the system gives it (the host name here), unchecked and uncleaned;
// none when the system gives none.
[[nodiscard]] std::optional<std::string> computer_name();

// The local time's offset from UTC at `when`, in whole seconds east of UTC, by the current
// time-zone settings (the `TZ` variable, else the system's zone), daylight saving included;
// none when the conversion fails.
[[nodiscard]] std::optional<std::int64_t> utc_offset_seconds(
    std::chrono::system_clock::time_point when);

// The path of the running program as the system knows it (/proc/self/exe here), or the system's
// error text when it cannot tell.
[[nodiscard]] std::expected<std::filesystem::path, std::string> program_path();

// The number of processor cores the calling thread may run on, at least 1. This is the system's
// own limit for the process (an affinity set by `taskset`, a container or the user), not the
// number of cores the computer has: work spread over more threads than this only waits.
[[nodiscard]] unsigned usable_cores();

}  // namespace platform::host
