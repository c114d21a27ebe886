// The account world of the account client's tests: the stand-in account service on 127.0.0.1, a
// fresh data folder in the fault-injecting environment over the desktop's keyring, the client
// over both (and, through released_secrets.h, the watch on released secret memory).
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/account/client.h"
#include "core/files/data_dir.h"
#include "core/testing/faulty_env.h"
#include "core/testing/released_secrets.h"
#include "core/testing/temp_dir.h"
#include "devnet/accounts.h"
#include "devnet/network.h"
#include "platform/testing/self_process.h"

namespace core::testing {

using platform::testing::SelfProcess;

// Whether the tests run inside a session bus with a secret service (scripts/session-ctest).
[[nodiscard]] bool has_session_bus();

// The stand-in network with its account service, a data folder of the test's own, and the
// launcher's agents. The keyring is the system's; the environment's clock only records pauses.
class AccountWorld {
 public:
  AccountWorld();

  [[nodiscard]] bool ready() const { return site_ != nullptr; }
  [[nodiscard]] devnet::Accounts& accounts() { return *accounts_; }
  [[nodiscard]] devnet::Site& site() { return *site_; }
  [[nodiscard]] devnet::Network& network() { return *network_; }
  [[nodiscard]] const DataDir& data() const { return data_; }
  [[nodiscard]] const std::filesystem::path& folder() const { return temp_.path(); }
  [[nodiscard]] const std::string& base() const { return base_; }
  [[nodiscard]] const Agents& agents() const { return agents_; }
  [[nodiscard]] AccountClient client() const {
    return {.agents = agents_, .base = base_, .data = data_};
  }
  [[nodiscard]] FaultyEnv& env() { return env_; }
  // The pauses the vault and the vault view asked for.
  [[nodiscard]] std::vector<std::chrono::milliseconds> pauses() { return env_.clock().pauses(); }

 private:
  TempDir temp_;
  FaultyEnv env_{Keyring::System};
  std::unique_ptr<devnet::Network> network_;
  devnet::Site* site_ = nullptr;
  std::optional<devnet::Accounts> accounts_;
  Agents agents_;
  std::string base_;
  DataDir data_{env_, temp_.path() / "Orteg"};
};

// Tests against the stand-in account service with the real vault of the test session: skipped
// without a session bus. The service knows the account "steve" with `kStevePassword`.
inline constexpr std::string_view kStevePassword = "correct horse";

class ServiceTest : public ::testing::Test {
 protected:
  void SetUp() override;

  devnet::Accounts& accounts() { return world_.accounts(); }
  [[nodiscard]] AccountClient client() const { return world_.client(); }
  // The paths the service saw since the last `clear_log`, and the bodies sent to one of them.
  std::vector<std::string> paths();
  std::vector<std::string> bodies_of(std::string_view path);

  AccountWorld world_;
  std::string steve_id_;
};

}  // namespace core::testing
