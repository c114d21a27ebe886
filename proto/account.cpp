// Account service records; see account.h.
#include "proto/account.h"

#include <array>

namespace proto {
namespace {

using json::defaulted;
using json::optional;
using json::optional_defaulted;
using json::required;
// Every record in this file is read with this form, so a body may give it as an object or as an
// array. An array has no names to go by, so the order of the fields in each read_record call below
// is part of the format: a new field or a swap changes what an array means.
constexpr auto kForm = json::Form::kObjectOrArray;
constexpr auto kVariantForm = json::VariantForm::kStringOrObject;

// It opens with "?", so a bot's name must end exactly there: a longer name that merely begins with
// the expected one fails the check in is_telegram_link.
constexpr std::string_view kTelegramStart = "?start=link-";
constexpr std::size_t kTelegramTokenLength = 32;

// A spelling's index becomes the LinkVia value by a plain cast, so the order must follow the enum:
// "launcher" stands at 1 and kLauncher is 1. kUnknown, 3, lies just past the end.
constexpr std::string_view kLinkVia[] = {"invite", "launcher", "restored"};
constexpr std::string_view kTicketStates[] = {"active", "revoked"};
// Index and ErrorCode value are the same number in both directions, so a code is added here and in
// the enum at the same place, before kUnknown, and the size is raised with it. Twenty-four
// spellings fill 0 to 23 and kUnknown is 24. Too many spellings for the size will not compile, but
// too few leave empty texts at the end without an error.
constexpr std::array<std::string_view, 24> kErrorCodes = {
    "bad_request",
    "invite_invalid",
    "username_invalid",
    "password_weak",
    "terms_required",
    "consent_required",
    "invalid_credentials",
    "access_expired",
    "session_expired",
    "session_revoked",
    "account_banned",
    "not_found",
    "server_unknown",
    "ticket_unknown",
    "username_taken",
    "build_outdated",
    "launcher_outdated",
    "rate_limited",
    "internal",
    "unavailable",
    "server_maintenance",
    "catalog_expired",
    "reset_code_invalid",
    "telegram_relink_too_soon",
};
constexpr std::string_view kUnknownCode = "unknown";

template <class T>
std::expected<T, json::Error> decode(std::string_view body) {
  return json::decode<T>(body);
}

}  // namespace

// kUnknown is 24, the size of the table, so it fails the bound and gives "unknown", as would a
// value cast from outside the enum. kRateLimited is 17 and gives "rate_limited". The view points
// at a literal and stays valid for the whole run.
std::string_view as_str(ErrorCode code) {
  const auto index = static_cast<std::size_t>(code);
  return index < kErrorCodes.size() ? kErrorCodes[index] : kUnknownCode;
}

// The match is exact, case and spaces included. "unknown" is not in the table, yet it ends at the
// fallback and so still turns back into the code that as_str took it from.
ErrorCode parse_error_code(std::string_view text) {
  for (std::size_t i = 0; i < kErrorCodes.size(); ++i)
    if (kErrorCodes[i] == text) return static_cast<ErrorCode>(i);
  return ErrorCode::kUnknown;
}

void read_value(json::Reader& r, Account& v) {
  r.read_record("struct Account", kForm, required("id", v.id), required("username", v.username));
}

void read_value(json::Reader& r, SessionResponse& v) {
  r.read_record("struct SessionResponse", kForm, required("account", v.account),
                required("access_token", v.access_token),
                required("access_expires_in", v.access_expires_in),
                required("refresh_token", v.refresh_token));
}

void read_value(json::Reader& r, RefreshResponse& v) {
  r.read_record("struct RefreshResponse", kForm, required("access_token", v.access_token),
                required("access_expires_in", v.access_expires_in),
                required("refresh_token", v.refresh_token));
}

// The second argument is the index handed back for a spelling that is not in the table, here 3, so
// a new way of linking added by the service does not make the whole account answer fail.
void read_value(json::Reader& r, LinkVia& v) {
  v = static_cast<LinkVia>(
      r.read_variant(kLinkVia, static_cast<std::size_t>(LinkVia::kUnknown), kVariantForm));
}

void read_value(json::Reader& r, TelegramLink& v) {
  r.read_record("struct TelegramLink", kForm, required("linked_at", v.linked_at),
                required("via", v.via));
}

// A missing "telegram" and a null one both leave the optional empty, but an object given there
// must be a complete TelegramLink.
void read_value(json::Reader& r, MeResponse& v) {
  r.read_record("struct MeResponse", kForm, required("account", v.account),
                optional_defaulted("telegram", v.telegram));
}

void read_value(json::Reader& r, TelegramLinkResponse& v) {
  r.read_record("struct TelegramLinkResponse", kForm, required("url", v.url),
                required("expires_in", v.expires_in));
}

void read_value(json::Reader& r, ServerVersions& v) {
  r.read_record("struct ServerVersions", kForm, required("id", v.id),
                required("versions", v.versions));
}

// The digest is read by the rule of its own type, and a malformed one fails the whole answer, so
// no status arrives without a usable digest.
void read_value(json::Reader& r, StatusResponse& v) {
  r.read_record("struct StatusResponse", kForm, required("catalog_sequence", v.catalog_sequence),
                required("catalog_sha256", v.catalog_sha256),
                required("catalog_expires_at", v.catalog_expires_at),
                required("servers", v.servers));
}

void read_value(json::Reader& r, Profile& v) {
  r.read_record("struct Profile", kForm, required("id", v.id), required("name", v.name));
}

// The numbers get no range check here: a heartbeat_sec of 0 is accepted and passed on, so whoever
// paces the heartbeats has to deal with it.
void read_value(json::Reader& r, TicketResponse& v) {
  r.read_record("struct TicketResponse", kForm, required("ticket_id", v.ticket_id),
                required("ticket", v.ticket), required("heartbeat_sec", v.heartbeat_sec),
                required("expires_in", v.expires_in), required("profile", v.profile));
}

// No fallback index is given, so an unknown state is an error and not a guess about whether the
// ticket still holds.
void read_value(json::Reader& r, TicketState& v) {
  v = static_cast<TicketState>(r.read_variant(kTicketStates, std::nullopt, kVariantForm));
}

// A missing text becomes the empty string, but defaulted does not take null: "reason":null fails
// the answer.
void read_value(json::Reader& r, HeartbeatResponse& v) {
  r.read_record("struct HeartbeatResponse", kForm, required("state", v.state),
                defaulted("reason", v.reason), defaulted("message", v.message));
}

// An object may leave "until" out, while the array form must have both elements: ["r"] is refused
// for its length. That is the difference from the optional_defaulted fields elsewhere.
void read_value(json::Reader& r, Ban& v) {
  r.read_record("struct Ban", kForm, required("reason", v.reason), optional("until", v.until));
}

void read_value(json::Reader& r, ErrorCode& v) {
  // "unknown" on the wire reads as the catch-all like any other unknown spelling.
  v = static_cast<ErrorCode>(
      r.read_variant(kErrorCodes, static_cast<std::size_t>(ErrorCode::kUnknown), kVariantForm));
}

void read_value(json::Reader& r, ErrorDetail& v) {
  r.read_record("struct ErrorDetail", kForm, required("code", v.code),
                defaulted("message", v.message), optional_defaulted("retry_after", v.retry_after),
                optional_defaulted("ban", v.ban));
}

void read_value(json::Reader& r, ErrorBody& v) {
  r.read_record("struct ErrorBody", kForm, required("error", v.error));
}

// The from_slice members are the entry points for whole bodies. Nested records such as Account or
// Ban have only a read_value, which is reached through the record that holds them.
std::expected<SessionResponse, json::Error> SessionResponse::from_slice(std::string_view body) {
  return decode<SessionResponse>(body);
}
std::expected<RefreshResponse, json::Error> RefreshResponse::from_slice(std::string_view body) {
  return decode<RefreshResponse>(body);
}
std::expected<MeResponse, json::Error> MeResponse::from_slice(std::string_view body) {
  return decode<MeResponse>(body);
}
std::expected<TelegramLinkResponse, json::Error> TelegramLinkResponse::from_slice(
    std::string_view body) {
  return decode<TelegramLinkResponse>(body);
}
std::expected<StatusResponse, json::Error> StatusResponse::from_slice(std::string_view body) {
  return decode<StatusResponse>(body);
}
std::expected<TicketResponse, json::Error> TicketResponse::from_slice(std::string_view body) {
  return decode<TicketResponse>(body);
}
std::expected<HeartbeatResponse, json::Error> HeartbeatResponse::from_slice(std::string_view body) {
  return decode<HeartbeatResponse>(body);
}
std::expected<ErrorBody, json::Error> ErrorBody::from_slice(std::string_view body) {
  return decode<ErrorBody>(body);
}

// Each step checks the front of the text and cuts it off, so the order of the steps is the order
// of the parts in the link, and what remains at the end must be the token alone. The comparisons
// are exact, so the bot's name must match in case too.
bool is_telegram_link(std::string_view url, std::string_view bot) {
  if (!url.starts_with(kTelegramLinkPrefix)) return false;
  url.remove_prefix(kTelegramLinkPrefix.size());
  if (!url.starts_with(bot)) return false;
  url.remove_prefix(bot.size());
  if (!url.starts_with(kTelegramStart)) return false;
  url.remove_prefix(kTelegramStart.size());
  // The exact length also rules out anything after the token: one more "#" makes 33 characters.
  if (url.size() != kTelegramTokenLength) return false;
  // The ranges are spelled out so that the result depends neither on the locale nor on whether
  // char is signed; a byte beyond ASCII falls in none of them.
  for (char c : url) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

// The remainder takes the sign of the dividend in C++, which does no harm as it is compared with
// zero: -720 % 15 is 0 and passes, -1 % 15 is -1 and fails. 345 is 23 steps of 15 and passes.
bool is_utc_offset(std::int32_t minutes) {
  return minutes >= -720 && minutes <= 840 && minutes % 15 == 0;
}

}  // namespace proto
