// Wiping memory with explicit_bzero, which the compiler keeps even before a free.
#include "platform/secret.h"

#include <string.h>

#include <atomic>

namespace platform {
namespace {

std::atomic<ReleaseWatch> g_watch{nullptr};

}  // namespace

void wipe(void* data, std::size_t size) noexcept {
  if (data != nullptr && size != 0) ::explicit_bzero(data, size);
}

void watch_releases(ReleaseWatch watch) noexcept { g_watch.store(watch); }

void report_release(const void* data, std::size_t size, bool wiped) noexcept {
  if (auto watch = g_watch.load(); watch != nullptr && data != nullptr) {
    watch({static_cast<const std::byte*>(data), size}, wiped);
  }
}

}  // namespace platform
