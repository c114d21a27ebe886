// Free space from statvfs. The figure is the blocks available to an unprivileged writer
// (f_bavail), not the total free blocks: the blocks a file system keeps in reserve for root are
// no room the launcher can use.
#include "platform/disk.h"

#include <sys/statvfs.h>

#include <cerrno>

namespace platform::disk {

std::optional<std::uint64_t> free_bytes(const std::filesystem::path& path) {
  if (path.empty()) return std::nullopt;
  struct statvfs info {};
  int rc;
  do {
    rc = ::statvfs(path.c_str(), &info);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return std::nullopt;
  const auto unit = info.f_frsize != 0 ? info.f_frsize : info.f_bsize;
  return static_cast<std::uint64_t>(info.f_bavail) * static_cast<std::uint64_t>(unit);
}

}  // namespace platform::disk
