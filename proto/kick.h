// The game session's words and texts: why the game server closed or refused a session, and the
// Russian text of an account's ban.
#pragma once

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

// "Аккаунт заблокирован[ до {datetime} UTC][. Причина: {reason}]".
[[nodiscard]] std::string ban_message(const Ban& ban);

}  // namespace proto
