// A world for tests of `Front`: a fresh temporary data folder reached through the
// fault-injecting environment (manual clock, memory keyring), a recording shell and a brand, and
// the front made from them. The world outlives every front a test makes from it.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/files/data_dir.h"
#include "core/testing/faulty_env.h"
#include "core/testing/temp_dir.h"
#include "front/front.h"
#include "front/testing/recording_shell.h"
#include "proto/brand.h"

namespace front::testing {

// What a test changes of the configuration the shell would build.
struct FrontOptions {
  bool update_hook = false;  // hand an update hook that refuses everything
  std::string update_key{};  // the brand's update key
  bool translocated = false;
  std::optional<std::filesystem::path> game_root{};
};

class FrontWorld {
 public:
  // `keyring`: the credential store under the environment's faults.
  explicit FrontWorld(core::testing::Keyring keyring = core::testing::Keyring::Memory);

  [[nodiscard]] static proto::Brand brand();
  [[nodiscard]] FrontConfig config(const FrontOptions& options = {}) const;
  // A front made from `config(options)` and the recording shell; not started.
  [[nodiscard]] std::shared_ptr<Front> make(const FrontOptions& options = {});

  // The texts of the launcher log's lines, without their times.
  [[nodiscard]] static std::vector<std::string> log_texts(const Front& front);
  // The front's self-update, for the tests of its own steps.
  [[nodiscard]] static Updater& updater(Front& front) { return front.updater_; }

  core::testing::TempDir temp;
  core::testing::FaultyEnv env;
  core::DataDir data;
  std::shared_ptr<RecordingShell> shell = std::make_shared<RecordingShell>();
};

// True once `done` holds, polled every 10 ms for up to a minute of real time.
template <typename F>
bool eventually(F done) {
  for (int i = 0; i < 6000; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return done();
}

// True once every thread `front` started has let it go: only the caller holds it.
[[nodiscard]] inline bool settled(const std::shared_ptr<Front>& front) {
  return eventually([&front] { return front.use_count() == 1; });
}

}  // namespace front::testing
