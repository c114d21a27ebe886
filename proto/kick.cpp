// Kick reasons and the ban text; see kick.h.
#include "proto/kick.h"

#include <fmt/format.h>

#include <array>

#include "proto/dates.h"

namespace proto {
namespace {

// A spelling's index is the numeric value of its KickReason: "integrity" at index 7 stands for
// kIntegrityFailed. Both lists must change together, or later reasons get the wrong word.
constexpr std::array<std::string_view, 13> kKickSpellings = {
    "launcher_required", "launcher_closed", "maintenance",     "service_unavailable",
    "report_timeout",    "report_invalid",  "client_mismatch", "integrity",
    "build_outdated",    "ticket_revoked",  "ticket_expired",  "session_closed",
    "account_banned",
};

constexpr std::string_view kBanned = "Аккаунт заблокирован";
constexpr std::string_view kBannedUntil = "Аккаунт заблокирован до {} UTC";
constexpr std::string_view kBanReason = ". Причина: {}";

}  // namespace

std::optional<KickReason> parse_kick_reason(std::string_view text) {
  for (std::size_t i = 0; i < kKickSpellings.size(); ++i)
    if (kKickSpellings[i] == text) return static_cast<KickReason>(i);
  return std::nullopt;
}

// `reason` must be a declared enumerator, since the array index is not bounds-checked.
std::string_view wire_spelling(KickReason reason) {
  return kKickSpellings[static_cast<std::size_t>(reason)];
}

std::string ban_message(const Ban& ban) {
  // The test is whether `until` is set, not its value, so a time of 0 still prints a date.
  std::string text =
      ban.until ? fmt::format(kBannedUntil, format_datetime(*ban.until)) : std::string(kBanned);
  // An empty reason adds nothing, so the text never ends in a bare "Причина:".
  if (!ban.reason.empty()) text += fmt::format(kBanReason, ban.reason);
  return text;
}

}  // namespace proto
