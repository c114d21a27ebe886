// Helpers for the account client's tests: the stand-in account service on 127.0.0.1, a fresh
// data folder, the client over both, and a watch on released secret memory.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/account.h"
#include "core/data_dir.h"
#include "core/test_util.h"
#include "devnet/accounts.h"
#include "devnet/network.h"
#include "platform/testing/self_process.h"

namespace core::testing {

using platform::testing::SelfProcess;

// Whether the tests run inside a session bus with a secret service (scripts/session-ctest).
inline bool has_session_bus() { return std::getenv("DBUS_SESSION_BUS_ADDRESS") != nullptr; }

// The stand-in network with its account service, a data folder of the test's own, and the
// launcher's agents. The vault is the system's; the vault view's pause is only recorded.
class AccountWorld {
 public:
  AccountWorld() {
    auto made = devnet::Network::create();
    if (!made) return;
    network_ = std::move(*made);
    auto site = network_->add(std::string(devnet::kAccountsRole));
    if (!site) return;
    site_ = *site;
    accounts_.emplace(*site_);
    base_ = site_->url() + "/";
  }

  [[nodiscard]] bool ready() const { return site_ != nullptr; }
  [[nodiscard]] devnet::Accounts& accounts() { return *accounts_; }
  [[nodiscard]] devnet::Site& site() { return *site_; }
  [[nodiscard]] devnet::Network& network() { return *network_; }
  [[nodiscard]] const DataDir& data() const { return data_; }
  [[nodiscard]] const std::filesystem::path& folder() const { return temp_.path(); }
  [[nodiscard]] const std::string& base() const { return base_; }
  [[nodiscard]] const Agents& agents() const { return agents_; }
  [[nodiscard]] AccountClient client() const {
    return {.agents = agents_, .base = base_, .data = data_, .env = env_};
  }
  [[nodiscard]] const AccountEnv& env() const { return env_; }
  // The pauses the vault view asked for.
  [[nodiscard]] const std::vector<std::chrono::milliseconds>& pauses() const { return pauses_; }

 private:
  TempDir temp_;
  std::unique_ptr<devnet::Network> network_;
  devnet::Site* site_ = nullptr;
  std::optional<devnet::Accounts> accounts_;
  Agents agents_;
  std::string base_;
  DataDir data_{temp_.path() / "Orteg"};
  std::vector<std::chrono::milliseconds> pauses_;
  AccountEnv env_{vault::system_backend(),
                  [this](std::chrono::milliseconds pause) { pauses_.push_back(pause); }};
};

// Tests against the stand-in account service with the real vault of the test session: skipped
// without a session bus. The service knows the account "steve" with `kStevePassword`.
inline constexpr std::string_view kStevePassword = "correct horse";

class ServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!has_session_bus()) {
      GTEST_SKIP() << "no session bus: run the tests under dbus-run-session (scripts/test)";
    }
    ASSERT_TRUE(world_.ready());
    steve_id_ = accounts().add_account("steve", std::string(kStevePassword));
  }

  devnet::Accounts& accounts() { return world_.accounts(); }
  [[nodiscard]] AccountClient client() const { return world_.client(); }
  // The paths the service saw since the last `clear_log`, and the bodies sent to one of them.
  std::vector<std::string> paths() {
    std::vector<std::string> all;
    for (const auto& exchange : accounts().log()) all.push_back(exchange.path);
    return all;
  }
  std::vector<std::string> bodies_of(std::string_view path) {
    std::vector<std::string> all;
    for (const auto& exchange : accounts().log()) {
      if (exchange.path == path) all.push_back(exchange.body);
    }
    return all;
  }

  AccountWorld world_;
  std::string steve_id_;
};

// Every block of secret memory released while it is alive: its bytes just before the wipe and
// whether it was all zero just after.
class ReleasedSecrets {
 public:
  struct Block {
    std::string before;
    bool zero_after = false;
  };

  ReleasedSecrets() {
    std::lock_guard lock(mutex());
    blocks().clear();
    platform::watch_releases(&watch);
  }
  ~ReleasedSecrets() { platform::watch_releases(nullptr); }
  ReleasedSecrets(const ReleasedSecrets&) = delete;
  ReleasedSecrets& operator=(const ReleasedSecrets&) = delete;

  [[nodiscard]] std::vector<Block> seen() const {
    std::lock_guard lock(mutex());
    return blocks();
  }
  // The index of the first released block whose bytes began with `prefix`; -1 when none.
  [[nodiscard]] int find(std::string_view prefix) const {
    const auto all = seen();
    for (std::size_t i = 0; i < all.size(); ++i) {
      if (all[i].before.starts_with(prefix)) return static_cast<int>(i);
    }
    return -1;
  }

 private:
  static std::mutex& mutex() {
    static std::mutex m;
    return m;
  }
  static std::vector<Block>& blocks() {
    static std::vector<Block> b;
    return b;
  }
  static std::string& pending() {
    static std::string p;
    return p;
  }
  static void watch(std::span<const std::byte> block, bool wiped) {
    std::lock_guard lock(mutex());
    if (!wiped) {
      pending().assign(reinterpret_cast<const char*>(block.data()), block.size());
      return;
    }
    bool zero = true;
    for (const std::byte b : block) zero = zero && b == std::byte{0};
    blocks().push_back({pending(), zero});
  }
};

}  // namespace core::testing
