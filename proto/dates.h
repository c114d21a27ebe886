// The dates the launcher writes for a player: UTC, proleptic Gregorian, from Unix seconds.
#pragma once

#include <cstdint>
#include <string>

namespace proto {

// "YYYY-MM-DD" (at least four digits of year) of the day holding `unix_seconds`.
[[nodiscard]] std::string format_date(std::uint64_t unix_seconds);
// format_date, a space, and "hh:mm:ss"; no zone is written.
[[nodiscard]] std::string format_datetime(std::uint64_t unix_seconds);

}  // namespace proto
