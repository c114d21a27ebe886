// A stand-in for the system's processes in the Windows test programs, for as long as the
// platform has no Windows side of its own for them (core/testing/CMakeLists.txt drops this file
// once it has): every call is refused, so a test that starts or looks at a process fails
// plainly instead of the whole program failing to link.
#include "platform/process.h"

namespace platform::process {
namespace {

constexpr std::string_view kMissing = "processes are not available in this Windows build yet";

class NoProcesses final : public Processes {
 public:
  std::expected<Child, IoError> spawn(const Command&) override { return missing(); }
  std::expected<void, IoError> stop(std::uint32_t, Stop) override { return missing(); }
  bool exists(std::uint32_t) override { return false; }
  std::optional<std::vector<std::string>> arguments(std::uint32_t) override { return std::nullopt; }
  std::optional<std::string> variable(std::string_view) override { return std::nullopt; }
  std::optional<std::uint64_t> start_mark(std::uint32_t) override { return std::nullopt; }
  std::optional<std::filesystem::path> executable(std::uint32_t) override { return std::nullopt; }
  std::expected<bool, IoError> stop_started(std::uint32_t, std::uint64_t, Stop) override {
    return missing();
  }

 private:
  static std::unexpected<IoError> missing() {
    return std::unexpected(IoError::make(files::IoKind::Other, std::string(kMissing)));
  }
};

}  // namespace

// Windows's own separator, as the platform's Windows side will give it.
std::string_view class_path_separator() { return ";"; }

Processes& system() {
  static NoProcesses processes;
  return processes;
}

}  // namespace platform::process
