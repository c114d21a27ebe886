// The probes of what the system can show; see system_probe.h.
#include "core/testing/system_probe.h"

#include <cstdlib>

#include "core/testing/temp_dir.h"
#include "platform/files.h"

namespace core::testing {

namespace files = platform::files;

bool links_are_seen() {
  // Tried on the first call only; later calls get the same answer without touching the disk.
  static const bool seen = [] {
    TempDir dir;
    write_file(dir / "target", "x");
    try {
      make_symlink(dir / "target", dir / "link");
    } catch (const std::filesystem::filesystem_error&) {
      // A system that refuses to make the link counts as one that shows none.
      return false;
    }
    // Following the link would report the plain file it leads to.
    auto status = files::system().status(dir / "link", files::Links::NoFollow);
    return status && status->type == files::Status::Type::Link;
  }();
  return seen;
}

std::optional<std::string> test_drive() {
  const char* drive = std::getenv("ORTEG_TEST_DRIVE");
  if (drive == nullptr || *drive == '\0') return std::nullopt;
  return std::string(drive);
}

}  // namespace core::testing
