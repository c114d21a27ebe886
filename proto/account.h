// The records the launcher reads from the account service's answers.
//
// Every successful answer is one JSON object and every refusal an `ErrorBody`. Records are
// read strictly (see json.h); as the service's own tools do, a record may also arrive as a
// JSON array of its members' values in declared order (trailing members with a default may
// then be left out), and an enumeration as {"spelling": null}. `LinkVia` and `ErrorCode`
// read an unknown spelling as their last value; `TicketState` refuses it.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "proto/hash.h"
#include "proto/json.h"

namespace proto {

// The account's identity; also kept in the vault with the session.
struct Account {
  std::string id;
  std::string username;
  friend bool operator==(const Account&, const Account&) = default;
};

// The answer of sign-in, registration and reset.
struct SessionResponse {
  Account account;
  std::string access_token;
  std::uint64_t access_expires_in = 0;  // must be valid; the launcher keeps no expiry
  std::string refresh_token;

  [[nodiscard]] static std::expected<SessionResponse, json::Error> from_slice(
      std::string_view body);
};

// The answer of a session refresh.
struct RefreshResponse {
  std::string access_token;
  std::uint64_t access_expires_in = 0;
  std::string refresh_token;

  [[nodiscard]] static std::expected<RefreshResponse, json::Error> from_slice(
      std::string_view body);
};

// How a Telegram link was made; any other spelling reads as `kUnknown`.
enum class LinkVia { kInvite, kLauncher, kRestored, kUnknown };

struct TelegramLink {
  std::uint64_t linked_at = 0;  // Unix seconds
  LinkVia via = LinkVia::kUnknown;
  friend bool operator==(const TelegramLink&, const TelegramLink&) = default;
};

// The answer of the account call.
struct MeResponse {
  Account account;
  std::optional<TelegramLink> telegram;

  [[nodiscard]] static std::expected<MeResponse, json::Error> from_slice(std::string_view body);
};

// The answer of the Telegram link call; `url` is not checked here.
struct TelegramLinkResponse {
  std::string url;
  std::uint64_t expires_in = 0;  // seconds from the answer's arrival

  [[nodiscard]] static std::expected<TelegramLinkResponse, json::Error> from_slice(
      std::string_view body);
};

struct ServerVersions {
  std::string id;
  std::vector<std::uint64_t> versions;
  friend bool operator==(const ServerVersions&, const ServerVersions&) = default;
};

// The answer of the service status call.
struct StatusResponse {
  std::uint64_t catalog_sequence = 0;
  Sha256 catalog_sha256;
  std::uint64_t catalog_expires_at = 0;  // Unix seconds
  std::vector<ServerVersions> servers;

  [[nodiscard]] static std::expected<StatusResponse, json::Error> from_slice(std::string_view body);
};

// The player's game profile for one launch.
struct Profile {
  std::string id;
  std::string name;
  friend bool operator==(const Profile&, const Profile&) = default;
};

// The answer of the launch ticket call.
struct TicketResponse {
  std::string ticket_id;
  std::string ticket;  // opaque
  std::uint64_t heartbeat_sec = 0;
  std::uint64_t expires_in = 0;
  Profile profile;

  [[nodiscard]] static std::expected<TicketResponse, json::Error> from_slice(std::string_view body);
};

enum class TicketState { kActive, kRevoked };

// The answer of a heartbeat.
struct HeartbeatResponse {
  TicketState state = TicketState::kActive;
  std::string reason;   // a kick reason code when revoked
  std::string message;  // the service's explanation

  [[nodiscard]] static std::expected<HeartbeatResponse, json::Error> from_slice(
      std::string_view body);
};

// An account's ban; no `until` means no end date is given.
struct Ban {
  std::string reason;
  std::optional<std::uint64_t> until;  // Unix seconds
  friend bool operator==(const Ban&, const Ban&) = default;
};

// The service's error codes; an unknown spelling reads as `kUnknown`.
enum class ErrorCode {
  kBadRequest,
  kInviteInvalid,
  kUsernameInvalid,
  kPasswordWeak,
  kTermsRequired,
  kConsentRequired,
  kInvalidCredentials,
  kAccessExpired,
  kSessionExpired,
  kSessionRevoked,
  kAccountBanned,
  kNotFound,
  kServerUnknown,
  kTicketUnknown,
  kUsernameTaken,
  kBuildOutdated,
  kLauncherOutdated,
  kRateLimited,
  kInternal,
  kUnavailable,
  kServerMaintenance,
  kCatalogExpired,
  kResetCodeInvalid,
  kTelegramRelinkTooSoon,
  kUnknown,
};

// The wire spelling of a code, "unknown" for the catch-all.
[[nodiscard]] std::string_view as_str(ErrorCode code);
// The code a wire spelling names (the catch-all for any other text).
[[nodiscard]] ErrorCode parse_error_code(std::string_view text);

struct ErrorDetail {
  ErrorCode code = ErrorCode::kUnknown;
  std::string message;
  std::optional<std::uint64_t> retry_after;  // seconds
  std::optional<Ban> ban;
};

// The body of every refusal.
struct ErrorBody {
  ErrorDetail error;

  [[nodiscard]] static std::expected<ErrorBody, json::Error> from_slice(std::string_view body);
};

void read_value(json::Reader& r, Account& v);
void read_value(json::Reader& r, SessionResponse& v);
void read_value(json::Reader& r, RefreshResponse& v);
void read_value(json::Reader& r, LinkVia& v);
void read_value(json::Reader& r, TelegramLink& v);
void read_value(json::Reader& r, MeResponse& v);
void read_value(json::Reader& r, TelegramLinkResponse& v);
void read_value(json::Reader& r, ServerVersions& v);
void read_value(json::Reader& r, StatusResponse& v);
void read_value(json::Reader& r, Profile& v);
void read_value(json::Reader& r, TicketResponse& v);
void read_value(json::Reader& r, TicketState& v);
void read_value(json::Reader& r, HeartbeatResponse& v);
void read_value(json::Reader& r, Ban& v);
void read_value(json::Reader& r, ErrorCode& v);
void read_value(json::Reader& r, ErrorDetail& v);
void read_value(json::Reader& r, ErrorBody& v);

// The checks of what the service answers about a Telegram link and a player's time zone.

// Telegram's public link host over https with the slash a bot's name follows: the only prefix a
// bot's address may have.
inline constexpr std::string_view kTelegramLinkPrefix = "https://t.me/";

// True only for "https://t.me/{bot}?start=link-" followed by exactly 32 characters of
// [A-Za-z0-9_-], with nothing before or after.
[[nodiscard]] bool is_telegram_link(std::string_view url, std::string_view bot);

// True for −720 to 840 minutes east of UTC in steps of 15.
[[nodiscard]] bool is_utc_offset(std::int32_t minutes);

}  // namespace proto
