// The stand-in network started by the test command; see remote_devnet.h.
#include "core/testing/remote_devnet.h"

#include <charconv>
#include <cstdlib>

namespace core::testing {
namespace {

std::optional<std::string> variable(const char* name) {
  const char* value = std::getenv(name);
  // A variable that is set but empty counts as not set.
  if (value == nullptr || *value == '\0') return std::nullopt;
  return std::string(value);
}

}  // namespace

std::optional<RemoteDevnet> remote_devnet() {
  auto accounts = variable("ORTEG_DEVNET_ACCOUNTS");
  auto dist = variable("ORTEG_DEVNET_DIST");
  auto user = variable("ORTEG_DEVNET_USER");
  auto password = variable("ORTEG_DEVNET_PASSWORD");
  auto manifest = variable("ORTEG_DEVNET_MANIFEST");
  if (!accounts || !dist || !user || !password || !manifest) return std::nullopt;
  RemoteDevnet devnet;
  // One "/" is added only where none ends the address, while `dist` below loses all of its
  // trailing ones.
  devnet.accounts = *accounts + (accounts->ends_with('/') ? "" : "/");
  devnet.user = std::move(*user);
  devnet.password = std::move(*password);
  devnet.dist = std::move(*dist);
  while (devnet.dist.ends_with('/')) devnet.dist.pop_back();
  // Cut at the first space: "ab12 345" gives the manifest "ab12" and the size 345.
  const auto space = manifest->find(' ');
  if (space == std::string::npos) return std::nullopt;
  devnet.manifest = manifest->substr(0, space);
  const std::string_view size = std::string_view(*manifest).substr(space + 1);
  const auto read = std::from_chars(size.data(), size.data() + size.size(), devnet.manifest_size);
  // `from_chars` stops at the first character that is no digit, so "345x" is caught by the pointer
  // not having reached the end; an empty size or one too large for 64 bits is caught by the error
  // code.
  if (read.ec != std::errc() || read.ptr != size.data() + size.size()) return std::nullopt;
  return devnet;
}

std::optional<std::string> test_drive() { return variable("ORTEG_TEST_DRIVE"); }

}  // namespace core::testing
