// The process id from GetCurrentProcessId, the computer's name from GetComputerNameExW (the
// DNS host name, as the host name on Linux), the offset of local time from the system's time
// zone at the given moment (daylight saving as the zone's rules say for that moment), the
// program's path from GetModuleFileNameW, the usable cores from the calling thread's affinity in
// its processor group.
#include <bit>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "platform/host.h"
#include "platform/windows/system.h"

namespace platform::host {
namespace {

// 100-nanosecond ticks between 1601-01-01 (FILETIME's start) and 1970-01-01.
constexpr std::int64_t kUnixEpochTicks = 116444736000000000;

std::int64_t ticks(const FILETIME& time) {
  return static_cast<std::int64_t>((static_cast<std::uint64_t>(time.dwHighDateTime) << 32) |
                                   time.dwLowDateTime);
}

}  // namespace

std::uint64_t process_id() { return ::GetCurrentProcessId(); }

std::optional<std::string> computer_name() {
  DWORD size = 0;
  (void)::GetComputerNameExW(ComputerNameDnsHostname, nullptr, &size);
  if (size == 0) return std::nullopt;
  std::wstring name(size, L'\0');
  if (!::GetComputerNameExW(ComputerNameDnsHostname, name.data(), &size)) return std::nullopt;
  name.resize(size);
  return windows::narrow(name);
}

std::optional<std::int64_t> utc_offset_seconds(std::chrono::system_clock::time_point when) {
  const auto unix_ticks =
      std::chrono::duration_cast<std::chrono::duration<std::int64_t, std::ratio<1, 10000000>>>(
          when.time_since_epoch())
          .count();
  const std::int64_t utc_ticks = unix_ticks + kUnixEpochTicks;
  if (utc_ticks < 0) return std::nullopt;
  FILETIME utc_file{.dwLowDateTime = static_cast<DWORD>(utc_ticks & 0xFFFFFFFF),
                    .dwHighDateTime = static_cast<DWORD>(utc_ticks >> 32)};
  SYSTEMTIME utc{};
  SYSTEMTIME local{};
  FILETIME local_file{};
  if (!::FileTimeToSystemTime(&utc_file, &utc) ||
      !::SystemTimeToTzSpecificLocalTime(nullptr, &utc, &local) ||
      !::SystemTimeToFileTime(&local, &local_file)) {
    return std::nullopt;
  }
  // Both times keep the milliseconds only: the difference is whole seconds either way.
  return (ticks(local_file) - utc_ticks / 10000 * 10000) / 10000000;
}

std::expected<std::filesystem::path, std::string> program_path() {
  std::wstring buffer(MAX_PATH, L'\0');
  for (;;) {
    const DWORD length =
        ::GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (length == 0) return std::unexpected(windows::message(::GetLastError()));
    if (length < buffer.size()) {
      buffer.resize(length);
      return std::filesystem::path(buffer);
    }
    buffer.resize(buffer.size() * 2);  // cut short: the path is longer than the buffer
  }
}

unsigned usable_cores() {
  // A thread runs in one processor group (of at most 64 cores) at a time, on the cores its
  // affinity there allows: set by the user, a job or `start /affinity`, and narrowed by the
  // process's own mask.
  GROUP_AFFINITY affinity{};
  if (::GetThreadGroupAffinity(::GetCurrentThread(), &affinity) && affinity.Mask != 0) {
    return static_cast<unsigned>(std::popcount(static_cast<std::uint64_t>(affinity.Mask)));
  }
  DWORD_PTR process = 0, system = 0;
  if (::GetProcessAffinityMask(::GetCurrentProcess(), &process, &system) && process != 0) {
    return static_cast<unsigned>(std::popcount(static_cast<std::uint64_t>(process)));
  }
  const DWORD active = ::GetActiveProcessorCount(ALL_PROCESSOR_GROUPS);
  return active > 0 ? static_cast<unsigned>(active) : 1U;
}

}  // namespace platform::host
