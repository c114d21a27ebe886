// Dates; see dates.h.
#include "proto/dates.h"

#include <fmt/format.h>

namespace proto {
namespace {

struct CivilDate {
  std::uint64_t year;
  unsigned month;
  unsigned day;
};

// The civil date of a day count from 1970-01-01, by 400-year eras of 146097 days.
CivilDate civil_from_days(std::uint64_t days) {
  const std::uint64_t z = days + 719468;  // days since 0000-03-01
  const std::uint64_t era = z / 146097;
  const std::uint64_t doe = z - era * 146097;
  // Taking out the leap days passed so far leaves 365 days to each year: the last day of an era,
  // 146096, gives 145999 / 365 = 399, not 400.
  const std::uint64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::uint64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // Months count from March, so a leap day falls at the very end of the year. For 1970-01-01, doy
  // is 306, mp is 10 and the day is 306 - 306 + 1 = 1.
  const std::uint64_t mp = (5 * doy + 2) / 153;
  const auto day = static_cast<unsigned>(doy - (153 * mp + 2) / 5 + 1);
  const auto month = static_cast<unsigned>(mp < 10 ? mp + 3 : mp - 9);
  // January and February end a year counted from March, so they belong to the next civil year: 369
  // + 1600 + 1 = 1970.
  const std::uint64_t year = yoe + era * 400 + (month <= 2 ? 1 : 0);
  return {year, month, day};
}

}  // namespace

std::string format_date(std::uint64_t unix_seconds) {
  const CivilDate date = civil_from_days(unix_seconds / 86400);
  return fmt::format("{:04}-{:02}-{:02}", date.year, date.month, date.day);
}

std::string format_datetime(std::uint64_t unix_seconds) {
  const std::uint64_t second_of_day = unix_seconds % 86400;
  return fmt::format("{} {:02}:{:02}:{:02}", format_date(unix_seconds), second_of_day / 3600,
                     second_of_day % 3600 / 60, second_of_day % 60);
}

}  // namespace proto
