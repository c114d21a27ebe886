// The spied processes of the tests; see spy_processes.h.
#include "core/testing/spy_processes.h"

namespace core::testing {

namespace process = platform::process;

std::expected<process::Child, platform::files::IoError> SpyProcesses::spawn(
    const process::Command& command) {
  auto child = process::system().spawn(command);
  const std::lock_guard lock(mutex_);
  // Only a start that worked leaves an id here; a failed one goes back to the caller unrecorded.
  if (child) spawned_.push_back(child->id());
  return child;
}

std::expected<void, platform::files::IoError> SpyProcesses::stop(std::uint32_t id,
                                                                 process::Stop how) {
  {
    const std::lock_guard lock(mutex_);
    // Recorded before the system is asked, so a stop that then fails is still in the list, unlike
    // in `stop_started`.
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

std::optional<std::uint64_t> SpyProcesses::start_mark(std::uint32_t id) {
  auto mark = process::system().start_mark(id);
  const std::lock_guard lock(mutex_);
  // A mark of 700 reads as 701 once the id has passed on, so a caller that remembers 700 takes it
  // for another program.
  if (mark && passed_on_ == id) ++*mark;
  return mark;
}

std::optional<std::filesystem::path> SpyProcesses::executable(std::uint32_t id) {
  return process::system().executable(id);
}

std::expected<bool, platform::files::IoError> SpyProcesses::stop_started(std::uint32_t id,
                                                                         std::uint64_t start,
                                                                         process::Stop how) {
  bool reaches = false;
  if (swallow_) {
    // `start_mark` takes the mutex itself, so it must not be held here. A process without a mark
    // gives none, which equals no `start`, and the stop counts as not reaching it.
    reaches = start_mark(id) == start;
  } else {
    {
      const std::lock_guard lock(mutex_);
      // The passing on exists only in this object; the system still knows the id by its old mark
      // and would stop the real process, so the answer is given before asking it.
      if (passed_on_ == id) return false;
    }
    auto stopped = process::system().stop_started(id, start, how);
    if (!stopped) return stopped;
    reaches = *stopped;
  }
  if (reaches) {
    const std::lock_guard lock(mutex_);
    stops_.emplace_back(id, how);
    // Set only after a polite stop has reached the process, so that stop is still recorded and
    // later ones for the id are not.
    if (how == process::Stop::Polite && pass_on_) passed_on_ = id;
  }
  return reaches;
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
