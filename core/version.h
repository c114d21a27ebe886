// Small services the whole launcher uses: its own version, the wall clock in Unix seconds, the
// debug forms of versions that the launcher log writes, and the sum of byte counts.
//
// `LAUNCHER_VERSION` is the project's version, `project(orteg VERSION …)` in CMakeLists.txt,
// which the build writes into core/launcher_version.h (cmake/OrtegVersion.cmake): it is written
// nowhere else. The launch ticket and the support report send it, and the window context, made
// from the same number, must agree with it.
#pragma once

#include <chrono>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "core/launcher_version.h"
#include "proto/version.h"

namespace core {

// A newer launcher version found by the self-update check, with its release notes.
struct Newer {
  proto::Version version;
  std::vector<std::string> notes;
  friend bool operator==(const Newer&, const Newer&) = default;
};

namespace version {

// `LAUNCHER_VERSION` as a `Version`; 0.0.0 if it did not parse.
[[nodiscard]] proto::Version launcher_version();

// `a + b`, or the largest u64 when the sum does not fit. Every sum of sizes a build declares
// goes through it: a manifest may declare any u64, and a sum that wrapped around would make a
// build of 2^64 bytes look small enough for any disk.
[[nodiscard]] constexpr std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return b > std::numeric_limits<std::uint64_t>::max() - a
             ? std::numeric_limits<std::uint64_t>::max()
             : a + b;
}

// Whole seconds since 1970-01-01 00:00:00 UTC, the fraction dropped; 0 before 1970.
[[nodiscard]] std::uint64_t unix_seconds(std::chrono::system_clock::time_point when);
// `unix_seconds` of the wall clock now.
[[nodiscard]] std::uint64_t now_unix();

// Debug forms for the log: "Version { major: 0, minor: 3, patch: 2 }" and
// "Newer { version: Version { … }, notes: [\"a\", \"b\"] }". Texts are quoted with their
// quotation marks, backslashes and control characters escaped, so a log entry stays one line.
[[nodiscard]] std::string debug(const proto::Version& version);
[[nodiscard]] std::string debug(const Newer& newer);

}  // namespace version
}  // namespace core
