// The game's kick reasons, the Telegram link and UTC offset tests, the Russian ban text and
// the two date texts (all dates UTC, proleptic Gregorian, from Unix seconds).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "proto/account.h"

namespace proto {

// Why the game server closed or refused the game session.
enum class KickReason {
  kLauncherRequired,
  kLauncherClosed,
  kMaintenance,
  kServiceUnavailable,
  kReportTimeout,
  kReportInvalid,
  kClientMismatch,
  kIntegrityFailed,
  kBuildOutdated,
  kTicketRevoked,
  kTicketExpired,
  kSessionClosed,
  kAccountBanned,
};

// The reason whose wire spelling equals `text` byte for byte.
[[nodiscard]] std::optional<KickReason> parse_kick_reason(std::string_view text);
[[nodiscard]] std::string_view wire_spelling(KickReason reason);

// Telegram's public link host over https with the slash a bot's name follows: the only prefix a
// bot's address may have.
inline constexpr std::string_view kTelegramLinkPrefix = "https://t.me/";

// True only for "https://t.me/{bot}?start=link-" followed by exactly 32 characters of
// [A-Za-z0-9_-], with nothing before or after.
[[nodiscard]] bool is_telegram_link(std::string_view url, std::string_view bot);

// True for −720 to 840 minutes east of UTC in steps of 15.
[[nodiscard]] bool is_utc_offset(std::int32_t minutes);

// "Аккаунт заблокирован[ до {datetime} UTC][. Причина: {reason}]".
[[nodiscard]] std::string ban_message(const Ban& ban);

// "YYYY-MM-DD" (at least four digits of year) of the day holding `unix_seconds`.
[[nodiscard]] std::string format_date(std::uint64_t unix_seconds);
// format_date, a space, and "hh:mm:ss"; no zone is written.
[[nodiscard]] std::string format_datetime(std::uint64_t unix_seconds);

}  // namespace proto
