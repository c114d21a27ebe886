// Setting a file's last write time on Windows; see file_times.h.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include "core/testing/file_times.h"

namespace core::testing {

namespace {

// 100-nanosecond units between 1601-01-01 (the FILETIME epoch) and 1970-01-01.
constexpr std::int64_t kEpochDifference = 116'444'736'000'000'000;

}  // namespace

bool set_write_time(const std::filesystem::path& path, std::int64_t seconds,
                    std::int64_t nanoseconds) {
  // FILE_FLAG_OPEN_REPARSE_POINT: the link itself; FILE_FLAG_BACKUP_SEMANTICS: a folder too.
  const HANDLE handle = ::CreateFileW(
      path.c_str(), FILE_WRITE_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
      nullptr, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return false;
  const auto units =
      static_cast<std::uint64_t>(kEpochDifference + seconds * 10'000'000 + nanoseconds / 100);
  const FILETIME written{.dwLowDateTime = static_cast<DWORD>(units),
                         .dwHighDateTime = static_cast<DWORD>(units >> 32)};
  const bool set = ::SetFileTime(handle, nullptr, nullptr, &written) != 0;
  ::CloseHandle(handle);
  return set;
}

}  // namespace core::testing
