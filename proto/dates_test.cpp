/*
 * Checks both formatters against known instants: the epoch, a leap day in a century year, the step
 * to five digits of year, both sides of a midnight, and the largest input, which need only give
 * some text.
 */
#include "proto/dates.h"

#include <gtest/gtest.h>

#include <string_view>
#include <utility>

namespace proto {
namespace {

TEST(Dates, DaysAndTimesOfUnixSeconds) {
  const std::pair<std::uint64_t, std::string_view> times[] = {
      {0, "1970-01-01 00:00:00"},
      {951782400, "2000-02-29 00:00:00"},
      {253402300799, "9999-12-31 23:59:59"},
      {253402300800, "10000-01-01 00:00:00"},
      {1700000000, "2023-11-14 22:13:20"},
  };
  for (const auto& [seconds, text] : times) EXPECT_EQ(format_datetime(seconds), text);
  EXPECT_EQ(format_date(86399), "1970-01-01");
  EXPECT_EQ(format_date(86400), "1970-01-02");
  EXPECT_FALSE(format_datetime(UINT64_MAX).empty());
}

}  // namespace
}  // namespace proto
