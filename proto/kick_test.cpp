#include "proto/kick.h"

#include <gtest/gtest.h>

namespace proto {
namespace {

TEST(Kick, ReasonsMatchExactly) {
  EXPECT_EQ(parse_kick_reason("maintenance"), KickReason::kMaintenance);
  EXPECT_EQ(parse_kick_reason("integrity"), KickReason::kIntegrityFailed);
  EXPECT_EQ(parse_kick_reason("account_banned"), KickReason::kAccountBanned);
  for (int i = 0; i <= static_cast<int>(KickReason::kAccountBanned); ++i) {
    const auto reason = static_cast<KickReason>(i);
    EXPECT_EQ(parse_kick_reason(wire_spelling(reason)), reason);
  }
  for (std::string_view text : {"Maintenance", "maintenance ", "", "integrity_failed"})
    EXPECT_FALSE(parse_kick_reason(text)) << text;
}

TEST(Kick, UtcOffsets) {
  for (int minutes : {-720, 0, 180, 330, 345, 840}) EXPECT_TRUE(is_utc_offset(minutes)) << minutes;
  for (int minutes : {-735, 855, 10, 7, -1}) EXPECT_FALSE(is_utc_offset(minutes)) << minutes;
}

TEST(Kick, TelegramLinks) {
  const std::string token(32, 'a');
  const std::string good = "https://t.me/OrtegBot?start=link-" + token;
  EXPECT_TRUE(is_telegram_link(good, "OrtegBot"));
  EXPECT_TRUE(is_telegram_link("https://t.me/OrtegBot?start=link-aZ09_-" + std::string(26, 'x'),
                               "OrtegBot"));
  const std::string bad[] = {
      "https://t.me/OrtegBot?start=link-" + std::string(31, 'a'),
      "https://t.me/OrtegBot?start=link-" + std::string(33, 'a'),
      "https://t.me/OrtegBot?start=link-+" + std::string(31, 'a'),
      "https://t.me/OrtegBot?start=link-." + std::string(31, 'a'),
      "https://t.me/ortegbot?start=link-" + token,
      "http://t.me/OrtegBot?start=link-" + token,
      "https://telegram.me/OrtegBot?start=link-" + token,
      good + "#",
      " " + good,
  };
  for (const auto& url : bad) EXPECT_FALSE(is_telegram_link(url, "OrtegBot")) << url;
}

TEST(Kick, DatesAndBanText) {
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

  EXPECT_EQ(ban_message(Ban{"", std::nullopt}), "Аккаунт заблокирован");
  EXPECT_EQ(ban_message(Ban{"читы", std::nullopt}), "Аккаунт заблокирован. Причина: читы");
  EXPECT_EQ(ban_message(Ban{"", 0}), "Аккаунт заблокирован до 1970-01-01 00:00:00 UTC");
  EXPECT_EQ(ban_message(Ban{"читы", 951782400}),
            "Аккаунт заблокирован до 2000-02-29 00:00:00 UTC. Причина: читы");
}

}  // namespace
}  // namespace proto
