// The pieces of the launcher's update check that need no front state: asking the update
// addresses, turning release notes into the card's points and pacing the download's views.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/net/http.h"

namespace front::upgrade {

// The largest release answer and the largest package taken.
inline constexpr std::uint64_t kAnswerLimit = 64 * 1024;
inline constexpr std::uint64_t kPackageLimit = 64ull * 1024 * 1024;
// The shortest time between two progress views of the download.
inline constexpr std::chrono::milliseconds kProgressEvery{100};

// One answer of an update address: its body, or why there is none.
using Answer = std::expected<std::string, core::NetError>;

// Asks one update address with the front's agents (30 s at most, 64 KiB of body).
[[nodiscard]] Answer ask_one(const core::Agents& agents, const std::string& address);

// Asks every address at once, one thread each, all started before any is awaited; the answers
// come in the order of the addresses.
[[nodiscard]] std::vector<Answer> ask_all(const std::vector<std::string>& addresses,
                                          const core::Agents& agents);

// The release notes as the card's points: one per non-empty line, leading bullets ("*", "-",
// "•") and control characters taken out, at most five, each cut to 160 characters and "…".
[[nodiscard]] std::vector<std::string> release_points(std::string_view notes);

// Whether a progress report publishes: once `since_last` reaches `kProgressEvery`, or when the
// announced size is reached.
[[nodiscard]] bool progress_due(std::chrono::steady_clock::duration since_last, std::uint64_t done,
                                std::optional<std::uint64_t> total);

}  // namespace front::upgrade
