// The stand-in network as a program of its own, for the test programs that cannot start it in
// their own process: the Windows ones. devnet is built on the Linux side only; a Linux program's
// sockets on 127.0.0.1 are reachable from the programs Wine runs on the same machine. So the
// test command (scripts/test) starts `devnet --ports 0` from the Linux build before the Windows
// tests, reads what it printed (its sites' addresses, the development account made at random
// for the run and the published manifest), passes that in the ORTEG_DEVNET_* variables below,
// and stops the program after the tests. A separate process offers no way into its internals
// (routes, faults, stalls, accounts made by the test): the tests of those start the stand-in
// in-process on Linux.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace core::testing {

struct RemoteDevnet {
  std::string accounts;             // the account service's base address, ending in "/"
  std::string dist;                 // the distribution's address, without a "/" at the end
  std::string user;                 // the development account
  std::string password;             // its password, made at random for the run
  std::string manifest;             // the published build's manifest: its SHA-256 (hex) …
  std::uint64_t manifest_size = 0;  // … and size
};

// ORTEG_DEVNET_ACCOUNTS, ORTEG_DEVNET_DIST, ORTEG_DEVNET_USER, ORTEG_DEVNET_PASSWORD and
// ORTEG_DEVNET_MANIFEST ("{sha256} {size}"); none unless all are set and well-formed.
[[nodiscard]] std::optional<RemoteDevnet> remote_devnet();
inline constexpr std::string_view kNoRemoteDevnet =
    "no stand-in network named in ORTEG_DEVNET_* (scripts/test starts one for the Windows "
    "tests)";

// The extra drive a test may put a game folder on (ORTEG_TEST_DRIVE, such as "O:"), mapped by
// the test command to a folder of its own; none when it is not set.
[[nodiscard]] std::optional<std::string> test_drive();
inline constexpr std::string_view kNoTestDrive =
    "no second drive named in ORTEG_TEST_DRIVE (scripts/test maps one in the Wine prefix)";

}  // namespace core::testing
