// Sample catalogs for tests, the fuzz corpus, benchmarks and the stand-in network: a payload
// that passes every catalog rule, built as JSON so a test can change one member and see the
// verdict on exactly that member.
#pragma once

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <string>

namespace proto::testing {

// A format-1 catalog of `sequence` with `servers` servers ("s0", "s1", ...) of `news` news
// items each; every member is present, so removing one shows its default.
[[nodiscard]] nlohmann::ordered_json sample_catalog(std::uint64_t sequence = 1,
                                                    std::size_t servers = 1, std::size_t news = 0);
// One server of the sample catalog.
[[nodiscard]] nlohmann::ordered_json sample_server(std::size_t index, std::size_t news = 0);

// Compact JSON text of a value, as bytes to sign.
[[nodiscard]] std::string compact(const nlohmann::ordered_json& value);

}  // namespace proto::testing
