// Sample build manifests for tests, the fuzz corpus, benchmarks and the stand-in network: a
// manifest that passes every rule, built as JSON so a test can change one member and see the
// verdict on exactly that member.
//
// Each platform holds a strict Java runtime, a class path of strict libraries (one of them made
// by the post-install step "patch" from a tool fetched by its own address), a managed mod and
// a seed configuration file with forced keys, and uses every launch placeholder.
#pragma once

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "proto/hash.h"

namespace proto::testing {

inline constexpr std::string_view kSampleBuildId = "s0-build";
inline constexpr std::uint64_t kSampleBuildVersion = 3;
inline constexpr std::string_view kLinuxPlatform = "linux-x86_64";
inline constexpr std::string_view kWindowsPlatform = "windows-x86_64";
// The number of files of a sample platform without extra libraries.
inline constexpr std::size_t kSamplePlatformFiles = 8;

// A format-1 manifest of the sample build with the platforms "linux-x86_64" and
// "windows-x86_64"; every member is present, so removing one shows its default.
[[nodiscard]] nlohmann::ordered_json sample_manifest();
// One sample platform with `files` files in all (at least `kSamplePlatformFiles`), the extra
// ones plain strict libraries fetched from the distribution.
[[nodiscard]] nlohmann::ordered_json sample_platform(std::size_t files = kSamplePlatformFiles);

// The catalog's reference for manifest bytes: their size and SHA-256.
[[nodiscard]] FileRef reference_of(std::string_view bytes);

}  // namespace proto::testing
