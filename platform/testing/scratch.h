// A folder of a test's own under the system's temporary folder: made fresh (never a name that
// was taken, so never a folder someone else made) and removed with all it holds when dropped.
// Nothing outside it is ever removed. The same on every system, so that a test of either side
// works in the same kind of folder.
#pragma once

#include <cstdint>
#include <filesystem>
#include <random>
#include <string>
#include <string_view>
#include <system_error>

#include "platform/text_path.h"

namespace platform::testing {

class Scratch {
 public:
  // The folder's name is `prefix` (UTF-8 text; a Cyrillic one tests the path crossing) followed
  // by a random part. `path()` is empty when no folder could be made.
  explicit Scratch(std::string_view prefix) {
    std::error_code ec;
    const std::filesystem::path base = std::filesystem::temp_directory_path(ec);
    if (ec) return;
    std::random_device random;
    for (int attempt = 0; attempt < 100 && path_.empty(); ++attempt) {
      const std::uint64_t tag = (std::uint64_t{random()} << 32) ^ random();
      const std::filesystem::path candidate =
          base / text_path::to_path(std::string(prefix) + "-" + hex(tag));
      // Made here only when nothing stood at the name: false for a folder (or a link to one)
      // that is already there.
      if (std::filesystem::create_directory(candidate, ec) && !ec) path_ = candidate;
    }
    // As the system's own temporary folders are made: for this user alone.
    if (!path_.empty()) {
      std::filesystem::permissions(path_, std::filesystem::perms::owner_all, ec);
    }
  }
  ~Scratch() {
    std::error_code ignored;
    if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
  }
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;

  [[nodiscard]] const std::filesystem::path& path() const { return path_; }

 private:
  static std::string hex(std::uint64_t value) {
    std::string out(16, '0');
    for (auto it = out.rbegin(); it != out.rend(); ++it, value >>= 4) {
      *it = "0123456789abcdef"[value & 0xF];
    }
    return out;
  }

  std::filesystem::path path_;
};

}  // namespace platform::testing
