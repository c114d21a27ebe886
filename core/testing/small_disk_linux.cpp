// A small file system of a test's own on Linux; see small_disk.h.
#include "core/testing/small_disk.h"

#include <sched.h>
#include <sys/mount.h>

#include <cerrno>
#include <cstring>

namespace core::testing {
namespace {

// The mount namespace of this thread's own, taken once: gives why when it cannot be had.
const std::string& own_namespace() {
  static const std::string why = []() -> std::string {
    if (::unshare(CLONE_NEWNS) != 0) {
      return std::string("no mount namespace of its own: ") + std::strerror(errno);
    }
    // Mounts made here must not reach the namespace this one was copied from.
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      return std::string("the mounts cannot be made private: ") + std::strerror(errno);
    }
    return {};
  }();
  return why;
}

}  // namespace

SmallDisk::SmallDisk(const std::filesystem::path& at, std::uint64_t bytes) : at_(at) {
  if (!own_namespace().empty()) {
    why_ = own_namespace();
    return;
  }
  const std::string options = "size=" + std::to_string(bytes) + ",mode=0755";
  if (::mount("orteg-test", at_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) != 0) {
    why_ = std::string("a small file system cannot be mounted: ") + std::strerror(errno);
    return;
  }
  mounted_ = true;
}

SmallDisk::~SmallDisk() {
  if (mounted_) ::umount2(at_.c_str(), MNT_DETACH);
}

}  // namespace core::testing
