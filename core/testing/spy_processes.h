// The system's processes, seen by a test: the ids of the processes started and every stop asked
// for, in order. With `swallow_stops` a stop is only recorded, as for a process that no signal
// ends. A test may have an id pass to another program as soon as a polite stop reached it
// (`pass_on_after_polite_stop`): from then on the id's start mark is a later one, as it would be
// for the newcomer, which cannot be produced for real without cycling through every process id.
// `SpiedEnv` puts them into a test environment.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/env.h"
#include "core/testing/faulty_env.h"
#include "platform/process.h"

namespace core::testing {

class SpyProcesses final : public platform::process::Processes {
 public:
  explicit SpyProcesses(bool swallow_stops = false) : swallow_(swallow_stops) {}

  std::expected<platform::process::Child, platform::files::IoError> spawn(
      const platform::process::Command& command) override;
  std::expected<void, platform::files::IoError> stop(std::uint32_t id,
                                                     platform::process::Stop how) override;
  bool exists(std::uint32_t id) override;
  std::optional<std::vector<std::string>> arguments(std::uint32_t id) override;
  std::optional<std::string> variable(std::string_view name) override;
  std::optional<std::uint64_t> start_mark(std::uint32_t id) override;
  std::optional<std::filesystem::path> executable(std::uint32_t id) override;
  // Recorded among the stops only when it reaches the process (or, swallowed, would reach it).
  std::expected<bool, platform::files::IoError> stop_started(std::uint32_t id, std::uint64_t start,
                                                             platform::process::Stop how) override;

  void pass_on_after_polite_stop() { pass_on_ = true; }

  [[nodiscard]] std::vector<std::uint32_t> spawned() const;
  [[nodiscard]] std::vector<std::pair<std::uint32_t, platform::process::Stop>> stops() const;

 private:
  const bool swallow_;
  std::atomic<bool> pass_on_ = false;
  mutable std::mutex mutex_;
  std::optional<std::uint32_t> passed_on_;  // the id now named by another program
  std::vector<std::uint32_t> spawned_;
  std::vector<std::pair<std::uint32_t, platform::process::Stop>> stops_;
};

// The fault-injecting files with the spied processes, once with the real clock (where a real
// process must get the time it needs) and once with the manual one.
struct SpiedEnv {
  FaultyEnv faulty;
  SpyProcesses processes;
  Env real{.clock = platform::clock::system(),
           .files = faulty.files(),
           .credentials = faulty.credentials(),
           .processes = processes};
  Env manual{.clock = faulty.clock(),
             .files = faulty.files(),
             .credentials = faulty.credentials(),
             .processes = processes};

  explicit SpiedEnv(bool swallow_stops = false) : processes(swallow_stops) {}
};

}  // namespace core::testing
