// The spied processes of the tests; see spy_processes.h.
#include "core/testing/spy_processes.h"

namespace core::testing {

namespace process = platform::process;

std::expected<process::Child, platform::files::IoError> SpyProcesses::spawn(
    const process::Command& command) {
  auto child = process::system().spawn(command);
  const std::lock_guard lock(mutex_);
  if (child) spawned_.push_back(child->id());
  return child;
}

std::expected<void, platform::files::IoError> SpyProcesses::stop(std::uint32_t id,
                                                                 process::Stop how) {
  {
    const std::lock_guard lock(mutex_);
    stops_.emplace_back(id, how);
  }
  if (swallow_) return {};
  return process::system().stop(id, how);
}

bool SpyProcesses::exists(std::uint32_t id) { return process::system().exists(id); }

std::optional<std::vector<std::string>> SpyProcesses::arguments(std::uint32_t id) {
  return process::system().arguments(id);
}

std::optional<std::string> SpyProcesses::variable(std::string_view name) {
  return process::system().variable(name);
}

std::vector<std::uint32_t> SpyProcesses::spawned() const {
  const std::lock_guard lock(mutex_);
  return spawned_;
}

std::vector<std::pair<std::uint32_t, process::Stop>> SpyProcesses::stops() const {
  const std::lock_guard lock(mutex_);
  return stops_;
}

}  // namespace core::testing
