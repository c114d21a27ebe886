// Kick reasons, link and offset tests, ban text and dates; see kick.h.
#include "proto/kick.h"

#include <fmt/format.h>

#include <array>

namespace proto {
namespace {

constexpr std::array<std::string_view, 13> kKickSpellings = {
    "launcher_required", "launcher_closed", "maintenance",     "service_unavailable",
    "report_timeout",    "report_invalid",  "client_mismatch", "integrity",
    "build_outdated",    "ticket_revoked",  "ticket_expired",  "session_closed",
    "account_banned",
};

constexpr std::string_view kTelegramStart = "?start=link-";
constexpr std::size_t kTelegramTokenLength = 32;

constexpr std::string_view kBanned = "Аккаунт заблокирован";
constexpr std::string_view kBannedUntil = "Аккаунт заблокирован до {} UTC";
constexpr std::string_view kBanReason = ". Причина: {}";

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
  const std::uint64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::uint64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::uint64_t mp = (5 * doy + 2) / 153;
  const auto day = static_cast<unsigned>(doy - (153 * mp + 2) / 5 + 1);
  const auto month = static_cast<unsigned>(mp < 10 ? mp + 3 : mp - 9);
  const std::uint64_t year = yoe + era * 400 + (month <= 2 ? 1 : 0);
  return {year, month, day};
}

}  // namespace

std::optional<KickReason> parse_kick_reason(std::string_view text) {
  for (std::size_t i = 0; i < kKickSpellings.size(); ++i)
    if (kKickSpellings[i] == text) return static_cast<KickReason>(i);
  return std::nullopt;
}

std::string_view wire_spelling(KickReason reason) {
  return kKickSpellings[static_cast<std::size_t>(reason)];
}

bool is_telegram_link(std::string_view url, std::string_view bot) {
  if (!url.starts_with(kTelegramLinkPrefix)) return false;
  url.remove_prefix(kTelegramLinkPrefix.size());
  if (!url.starts_with(bot)) return false;
  url.remove_prefix(bot.size());
  if (!url.starts_with(kTelegramStart)) return false;
  url.remove_prefix(kTelegramStart.size());
  if (url.size() != kTelegramTokenLength) return false;
  for (char c : url) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

bool is_utc_offset(std::int32_t minutes) {
  return minutes >= -720 && minutes <= 840 && minutes % 15 == 0;
}

std::string ban_message(const Ban& ban) {
  std::string text =
      ban.until ? fmt::format(kBannedUntil, format_datetime(*ban.until)) : std::string(kBanned);
  if (!ban.reason.empty()) text += fmt::format(kBanReason, ban.reason);
  return text;
}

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
