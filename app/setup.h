// Setup: what the window shell does once its loop has started, before any window exists. It
// checks that the window context and the core carry one version, reads the brand, finds the data
// folder, decides whether the self-update hook can exist, builds and starts the front and
// creates the hidden window fitted to the screen. Nothing here talks to the network or writes a
// file; the front does that.
//
// The first steps need no front and no window (`find_setup`); their failures are the texts of
// `SetupError`, which the shell prints before the program ends. The hook is built only when the
// brand's update key, white space trimmed, is not empty and a file (not a folder) named
// "uninstall.exe" lies beside the program (what the installer leaves): a copy that no installer
// put in place cannot be updated by one. Both are tested silently.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "app/context.h"
#include "app/start_message.h"
#include "core/env.h"
#include "core/files/data_dir.h"
#include "front/update/update_hook.h"
#include "proto/brand.h"
#include "proto/keys.h"

namespace app::main {

struct SetupError {
  std::string text;
  // What the player is told it met (start_message.h).
  StartFault fault = StartFault::kOther;
  friend bool operator==(const SetupError&, const SetupError&) = default;
};

// What setup reads of the program and the system; `system_facts` gives this program's own.
struct SetupFacts {
  std::string_view window_version;  // the window context's
  std::string_view brand_text;      // the embedded brand file
  UpdaterSettings updater;          // the window context's, for the hook
  const core::Env* env = nullptr;
  std::expected<std::filesystem::path, std::string> program;  // the running program's path
  // Given to the update hook: end the program at once with code 0, and restart it.
  std::function<void()> leave;
  std::function<void()> restart;
};

// What the first steps found: the front's configuration but for the front's own parts.
struct Found {
  proto::Brand brand;
  core::DataDir data_dir;
  std::string target;
  proto::TrustedKeys build_keys;
  std::shared_ptr<front::UpdateHook> update_hook;  // null without
  bool translocated = false;
};

[[nodiscard]] SetupFacts system_facts(const Context& context);

// Steps 1 to 6 in order, the first failure ending them: the versions, the brand, the data
// folder, the target, the program's path, the hook. A hook that cannot be built is reported on
// the error output ("Ортег: модуль обновлений не готов: {}") and setup goes on without it.
[[nodiscard]] std::expected<Found, SetupError> find_setup(const SetupFacts& facts);

// The update hook when the gate lets it be built: the key trimmed not empty, and a file
// "uninstall.exe" in the program's folder.
[[nodiscard]] bool hook_allowed(const core::Env& env, std::string_view update_key,
                                const std::filesystem::path& program);

}  // namespace app::main
