/*
 * Checks that kick reasons survive a round trip through their wire spellings, that near misses are
 * refused, and that the ban text is right with and without its optional parts.
 */
#include "proto/kick.h"

#include <gtest/gtest.h>

namespace proto {
namespace {

TEST(Kick, ReasonsMatchExactly) {
  EXPECT_EQ(parse_kick_reason("maintenance"), KickReason::kMaintenance);
  EXPECT_EQ(parse_kick_reason("integrity"), KickReason::kIntegrityFailed);
  EXPECT_EQ(parse_kick_reason("account_banned"), KickReason::kAccountBanned);
  // kAccountBanned must stay the last enumerator for this loop to reach every reason.
  for (int i = 0; i <= static_cast<int>(KickReason::kAccountBanned); ++i) {
    const auto reason = static_cast<KickReason>(i);
    EXPECT_EQ(parse_kick_reason(wire_spelling(reason)), reason);
  }
  // "integrity_failed" follows the enumerator's name, but the wire word is "integrity".
  for (std::string_view text : {"Maintenance", "maintenance ", "", "integrity_failed"})
    EXPECT_FALSE(parse_kick_reason(text)) << text;
}

TEST(Kick, BanText) {
  EXPECT_EQ(ban_message(Ban{"", std::nullopt}), "Аккаунт заблокирован");
  EXPECT_EQ(ban_message(Ban{"читы", std::nullopt}), "Аккаунт заблокирован. Причина: читы");
  EXPECT_EQ(ban_message(Ban{"", 0}), "Аккаунт заблокирован до 1970-01-01 00:00:00 UTC");
  // 951782400 is 11016 whole days of 86400 seconds, landing on a leap day.
  EXPECT_EQ(ban_message(Ban{"читы", 951782400}),
            "Аккаунт заблокирован до 2000-02-29 00:00:00 UTC. Причина: читы");
}

}  // namespace
}  // namespace proto
