// The watch on released secret memory; see released_secrets.h.
//
// It keeps what it saw in process-wide lists under one mutex: the allocator's hook is a plain
// function.
#include "core/testing/released_secrets.h"

#include <cstddef>
#include <mutex>
#include <span>

#include "platform/secret.h"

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
