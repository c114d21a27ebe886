// Where an open file is, on Linux: its descriptor's link in /proc; see faulty_env.h.
#include <string>

#include "core/testing/faulty_env.h"

namespace core::testing {

namespace fs = std::filesystem;

std::optional<fs::path> FaultyFiles::path_of(const platform::files::Handle& handle) {
  std::error_code ec;
  fs::path path = fs::read_symlink("/proc/self/fd/" + std::to_string(handle.fd()), ec);
  if (ec) return std::nullopt;
  return path;
}

}  // namespace core::testing
