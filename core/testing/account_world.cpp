// The account world; see account_world.h.
//
// The watch on released secret memory keeps what it saw in process-wide lists under one mutex:
// the allocator's hook is a plain function.
#include "core/testing/account_world.h"

#include <cstdlib>
#include <mutex>
#include <span>

namespace core::testing {
namespace {

std::mutex g_released_mutex;
std::vector<ReleasedSecrets::Block> g_released;
std::string g_pending;  // the bytes of the block being released, before its wipe

void watch(std::span<const std::byte> block, bool wiped) {
  std::lock_guard lock(g_released_mutex);
  if (!wiped) {
    g_pending.assign(reinterpret_cast<const char*>(block.data()), block.size());
    return;
  }
  bool zero = true;
  for (const std::byte b : block) zero = zero && b == std::byte{0};
  g_released.push_back({g_pending, zero});
}

}  // namespace

bool has_session_bus() { return std::getenv("DBUS_SESSION_BUS_ADDRESS") != nullptr; }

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

ReleasedSecrets::ReleasedSecrets() {
  std::lock_guard lock(g_released_mutex);
  g_released.clear();
  platform::watch_releases(&watch);
}

ReleasedSecrets::~ReleasedSecrets() { platform::watch_releases(nullptr); }

std::vector<ReleasedSecrets::Block> ReleasedSecrets::seen() const {
  std::lock_guard lock(g_released_mutex);
  return g_released;
}

int ReleasedSecrets::find(std::string_view prefix) const {
  const auto all = seen();
  for (std::size_t i = 0; i < all.size(); ++i) {
    if (all[i].before.starts_with(prefix)) return static_cast<int>(i);
  }
  return -1;
}

}  // namespace core::testing
