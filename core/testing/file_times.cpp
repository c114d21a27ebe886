// Rewriting a file behind its write time, on every system; see file_times.h.
#include "core/testing/file_times.h"

#include <chrono>

#include "core/testing/temp_dir.h"
#include "platform/files.h"

namespace core::testing {

bool rewrite_hiding_change(const std::filesystem::path& path, std::string_view content) {
  platform::files::FileSystem& files = platform::files::system();
  const auto before = files.status(path, platform::files::Links::NoFollow);
  if (!before || before->type != platform::files::Status::Type::File) return false;
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  do {
    // In place: the file is opened for writing and cut, never replaced by another.
    write_file(path, content);
    if (!set_write_time(path, before->modified_seconds, before->modified_nanos)) return false;
    const auto after = files.status(path, platform::files::Links::NoFollow);
    if (!after || after->inode != before->inode) return false;
    if (after->changed_seconds != before->changed_seconds ||
        after->changed_nanos != before->changed_nanos) {
      return true;
    }
  } while (std::chrono::steady_clock::now() < give_up);
  return false;
}

}  // namespace core::testing
