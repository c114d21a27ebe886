/*
 * Pins the text form and ordering of versions: accepted texts must parse and print back unchanged,
 * near misses must yield no version, and comparison must go by number.
 */
#include "proto/version.h"

#include <gtest/gtest.h>

namespace proto {
namespace {

TEST(Version, ParsesOnlyThreePlainNumbers) {
  const std::pair<std::string_view, Version> good[] = {
      {"0.0.0", {0, 0, 0}},
      {"0.3.2", {0, 3, 2}},
      {"999999999.999999999.999999999", {999999999, 999999999, 999999999}},
      {"10.20.30", {10, 20, 30}},
  };
  for (const auto& [text, version] : good) {
    EXPECT_EQ(catalog::parse_version(text), version) << text;
    EXPECT_EQ(to_string(version), text);
  }
  // "1000000000.0.0" would fit in 32 bits, but its first piece has ten digits, so the nine-digit
  // limit alone rejects it.
  const std::string_view bad[] = {
      "",       "1",       "1.2",     "1..2",    ".1.2",           "1.2.",
      "1.2.3.", "1.2.3.4", " 1.2.3",  "1.2.3 ",  "+1.2.3",         "-1.2.3",
      "v1.2.3", "01.2.3",  "1.02.3",  "1.2.00",  "1000000000.0.0", "1.2.3a",
      "1.2.٣",  "1,2,3",   "1.2.3\n", "0x1.2.3",
  };
  for (auto text : bad) EXPECT_FALSE(catalog::parse_version(text)) << text;
}

TEST(Version, OrdersNumerically) {
  EXPECT_GT(*catalog::parse_version("1.0.0"), *catalog::parse_version("0.99.99"));
  EXPECT_GT(*catalog::parse_version("0.10.0"), *catalog::parse_version("0.9.9"));
  // Compared as text, "0.3.10" would sort before "0.3.2"; as numbers, patch 2 is below 10.
  EXPECT_LT(*catalog::parse_version("0.3.2"), *catalog::parse_version("0.3.10"));
  EXPECT_EQ(fmt::format("{}", Version{1, 2, 3}), "1.2.3");
}

}  // namespace
}  // namespace proto
