// The system's own error numbers for the faults tests inject through the fault-injecting files,
// named by what they mean. `IoError::from_errno` takes the running system's number (errno on
// Linux; on Windows the GetLastError code the platform's Windows side reads), so a test that
// injects `kNoSpace` meets a full disk, with the system's own text, on either.
#pragma once

#ifndef _WIN32
#include <cerrno>
#endif

namespace core::testing::os_error {

#ifdef _WIN32
inline constexpr int kAccessDenied = 5;      // ERROR_ACCESS_DENIED
inline constexpr int kNoSpace = 112;         // ERROR_DISK_FULL
inline constexpr int kQuotaExceeded = 1295;  // ERROR_DISK_QUOTA_EXCEEDED
inline constexpr int kIo = 1117;             // ERROR_IO_DEVICE
// What a rename over a folder meets.
inline constexpr int kFolderInTheWay = 5;  // ERROR_ACCESS_DENIED
// Another program's handle stands in the way: the conflict that passes when it lets go.
inline constexpr int kBusy = 32;  // ERROR_SHARING_VIOLATION
// A rename to another file system (a disk mounted inside a folder).
inline constexpr int kCrossesDevices = 17;  // ERROR_NOT_SAME_DEVICE
#else
inline constexpr int kAccessDenied = EACCES;
inline constexpr int kNoSpace = ENOSPC;
inline constexpr int kQuotaExceeded = EDQUOT;
inline constexpr int kIo = EIO;
inline constexpr int kFolderInTheWay = EISDIR;
inline constexpr int kBusy = EBUSY;
inline constexpr int kCrossesDevices = EXDEV;
#endif

}  // namespace core::testing::os_error
