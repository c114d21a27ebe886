// Setting a file's last write time on Linux; see file_times.h.
#include <fcntl.h>
#include <sys/stat.h>

#include <array>

#include "core/testing/file_times.h"

namespace core::testing {

bool set_write_time(const std::filesystem::path& path, std::int64_t seconds,
                    std::int64_t nanoseconds) {
  // The access time is left as it is.
  const std::array<timespec, 2> times{timespec{0, UTIME_OMIT}, timespec{seconds, nanoseconds}};
  return ::utimensat(AT_FDCWD, path.c_str(), times.data(), AT_SYMLINK_NOFOLLOW) == 0;
}

}  // namespace core::testing
