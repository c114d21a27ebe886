// The account world; see account_world.h.
#include "core/testing/account_world.h"

#include <cstdlib>

namespace core::testing {

bool has_session_bus() { return std::getenv("DBUS_SESSION_BUS_ADDRESS") != nullptr; }

// An early return leaves site_ null, which ready() reports as false. accounts_ is built on the
// site, so accounts() and site() may be used only once ready() holds.
AccountWorld::AccountWorld() {
  auto made = devnet::Network::create();
  if (!made) return;
  network_ = std::move(*made);
  auto site = network_->add(std::string(devnet::kAccountsRole));
  if (!site) return;
  site_ = *site;
  accounts_.emplace(*site_);
  base_ = site_->url() + "/";
}

void ServiceTest::SetUp() {
  if (!has_session_bus()) {
    GTEST_SKIP() << "no session bus: run the tests under dbus-run-session (scripts/test)";
  }
  // Like the skip above, a failure here returns from SetUp at once, so accounts() is not called on
  // a world whose account service was not made.
  ASSERT_TRUE(world_.ready());
  steve_id_ = accounts().add_account("steve", std::string(kStevePassword));
}

std::vector<std::string> ServiceTest::paths() {
  std::vector<std::string> all;
  for (const auto& exchange : accounts().log()) all.push_back(exchange.path);
  return all;
}

std::vector<std::string> ServiceTest::bodies_of(std::string_view path) {
  std::vector<std::string> all;
  for (const auto& exchange : accounts().log()) {
    if (exchange.path == path) all.push_back(exchange.body);
  }
  return all;
}

}  // namespace core::testing
