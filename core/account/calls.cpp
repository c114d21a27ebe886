// The signed-in and play calls; see account_calls.h.
#include "core/account/calls.h"

#include <array>
#include <chrono>
#include <utility>

#include "platform/host.h"
#include "proto/kick.h"

namespace core::account {
namespace {

// Sends requests to the account service and turns the answers into typed results. The signed-in
// calls build a request body, hand it to the session's authorized request, and decode the answer
// where there is one to read. Errors go back to the caller unchanged, except in the heartbeat,
// which folds them into its outcome. Request and decoding share one path constant, so a decoding
// error names the address that was asked. The reason in a revoked outcome can then go to
// `kick_text`, which picks the text shown.
constexpr std::string_view kMe = "/me";
constexpr std::string_view kZone = "/me/zone";
constexpr std::string_view kTelegram = "/me/telegram";
constexpr std::string_view kStatus = "/status";
constexpr std::string_view kTicket = "/launch/ticket";
constexpr std::string_view kRelease = "/launch/release";
constexpr std::string_view kHeartbeat = "/launch/heartbeat";

// The reasons the heartbeat gives for refusals that end the game session.
constexpr std::string_view kSessionClosed = "session_closed";
// Both codes must stay spelled as `proto::parse_kick_reason` knows them, because `kick_text` later
// looks up the outcome's reason.
constexpr std::string_view kAccountBanned = "account_banned";

// Offsets beyond 25 h 59 min 59 s either way are no offsets.
constexpr std::int64_t kMaxOffsetSeconds = 93599;

// The Russian texts of the kick reasons, in the order of `proto::KickReason`; the last two
// stand when the message is empty.
constexpr std::array<std::string_view, 12> kFixedKickTexts{
    "Вход только через лаунчер",
    "Лаунчер закрыт или не на связи. Откройте его и вернитесь на сервер",
    "Сервер на обслуживании",
    "Сервис входа недоступен. Попробуйте позже",
    "Клиент не ответил на проверку. Попробуйте войти ещё раз",
    "Клиент прислал неверный ответ на проверку. Перезапустите игру через лаунчер",
    "Клиент не совпадает со сборкой сервера. Перезапустите игру через лаунчер",
    "Файлы игры изменены. Перезапустите игру через лаунчер",
    "Вышло обновление. Перезапустите игру через лаунчер",
    "Игра с этим аккаунтом запущена в другом месте",
    "Сеанс игры истёк. Перезапустите игру через лаунчер",
    "Вход в аккаунт завершён. Войдите в лаунчере заново",
};
// The table has no entry for a ban: `kick_text` sets that reason aside before it indexes.
constexpr std::string_view kBannedText = "Аккаунт заблокирован";
constexpr std::string_view kEndedText = "Сеанс игры завершён сервисом";

HeartbeatOutcome revoked(std::string_view reason, std::string message = {}) {
  return {HeartbeatOutcome::Revoked{.reason = std::string(reason), .message = std::move(message)}};
}

HeartbeatOutcome failed(std::string text) { return {HeartbeatOutcome::Failed{std::move(text)}}; }

// The heartbeat's outcome of an error of the request or of its refresh.
HeartbeatOutcome outcome_of(const AccountError& error) {
  using proto::ErrorCode;
  // Without a refusal there is no code to judge by, so the beat only fails and the game is not
  // ended.
  const proto::ErrorDetail* refusal = error.detail();
  if (refusal == nullptr) return failed(error.text());
  // Only codes that say the session, the account or the ticket is finished end the game. Any
  // other, such as a rate limit, stays a failed beat that can be tried again.
  switch (refusal->code) {
    case ErrorCode::kSessionExpired:
    case ErrorCode::kSessionRevoked:
      return revoked(kSessionClosed);
    case ErrorCode::kAccountBanned:
      // A refusal may come without ban details; the empty message then makes `kick_text` fall back
      // to `kBannedText`.
      return revoked(kAccountBanned, refusal->ban ? proto::ban_message(*refusal->ban) : "");
    case ErrorCode::kTicketUnknown:
      // The refusal does not say why the ticket is gone, so the reason stays empty and `kick_text`
      // ends at `kEndedText`.
      return revoked("");
    default:
      return failed(error.text());
  }
}

}  // namespace

std::expected<proto::MeResponse, AccountError> me(const AccountClient& client, Session& session) {
  const RequestBody none;
  auto answer = session.authorized(client, {.method = net::Method::Get, .path = kMe, .body = none});
  if (!answer) return std::unexpected(std::move(answer.error()));
  auto decoded = decode<proto::MeResponse>(client, kMe, *answer);
  // Only a decoded answer replaces the account, so one that cannot be read leaves the known name
  // in place.
  if (decoded) session.account = decoded->account;
  return decoded;
}

// The offset is not checked here: 7 is sent as it is and comes back as a bad request.
std::expected<void, AccountError> set_zone(const AccountClient& client, Session& session,
                                           std::int32_t utc_offset) {
  const RequestBody body = ZoneRequest{.utc_offset = utc_offset};
  auto answer =
      session.authorized(client, {.method = net::Method::Post, .path = kZone, .body = body});
  if (!answer) return std::unexpected(std::move(answer.error()));
  return {};
}

std::optional<std::int32_t> local_utc_offset() {
  const auto offset = platform::host::utc_offset_seconds(std::chrono::system_clock::now());
  // Both limits are inclusive. Checking before the cast keeps the minutes within 1559 either way,
  // so narrowing cannot lose anything.
  if (!offset || *offset > kMaxOffsetSeconds || *offset < -kMaxOffsetSeconds) return std::nullopt;
  // Hours and minutes each truncated toward zero; leftover seconds dropped.
  const auto minutes = static_cast<std::int32_t>(*offset / 3600 * 60 + *offset % 3600 / 60);
  // 20730 s gives 300 + 45 = 345 and -12600 s gives -180 - 30 = -210, both taken. 1200 s gives 20,
  // which passes the range check but is no multiple of 15, so it ends here.
  if (!proto::is_utc_offset(minutes)) return std::nullopt;
  return minutes;
}

std::expected<proto::TelegramLinkResponse, AccountError> link_telegram(const AccountClient& client,
                                                                       Session& session,
                                                                       std::string_view password) {
  // Not const, unlike the other bodies, so that the password can be cleared in place.
  RequestBody body{std::in_place_type<TelegramRequest>, platform::Secret(password)};
  auto answer =
      session.authorized(client, {.method = net::Method::Post, .path = kTelegram, .body = body});
  // Comes before the error check, so a refused request clears the password too.
  std::get<TelegramRequest>(body).password.clear();
  if (!answer) return std::unexpected(std::move(answer.error()));
  auto decoded = decode<proto::TelegramLinkResponse>(client, kTelegram, *answer);
  // The body holds the link itself: wipe it, decoded or not.
  platform::wipe(answer->data(), answer->capacity());
  // Clearing alone resets only the length and leaves the bytes in the buffer, which is why the
  // wipe comes first.
  answer->clear();
  return decoded;
}

std::expected<proto::StatusResponse, AccountError> status(const AccountClient& client) {
  auto answer = client.request(net::Method::Get, kStatus, std::nullopt);
  if (!answer) return std::unexpected(std::move(answer.error()));
  return decode<proto::StatusResponse>(client, kStatus, *answer);
}

std::expected<proto::TicketResponse, AccountError> ticket(const AccountClient& client,
                                                          Session& session,
                                                          const TicketRequest& request) {
  const RequestBody body = request;
  auto answer =
      session.authorized(client, {.method = net::Method::Post, .path = kTicket, .body = body});
  if (!answer) return std::unexpected(std::move(answer.error()));
  return decode<proto::TicketResponse>(client, kTicket, *answer);
}

// Releasing a ticket twice is not a silent success: the second call returns the service's "ticket
// unknown" refusal.
std::expected<void, AccountError> release(const AccountClient& client, Session& session,
                                          std::string_view ticket_id) {
  const RequestBody body = ReleaseRequest{.ticket_id = std::string(ticket_id)};
  auto answer =
      session.authorized(client, {.method = net::Method::Post, .path = kRelease, .body = body});
  if (!answer) return std::unexpected(std::move(answer.error()));
  return {};
}

HeartbeatOutcome heartbeat(const AccountClient& client, Session& session,
                           std::string_view ticket_id, Integrity integrity) {
  const RequestBody body =
      HeartbeatRequest{.ticket_id = std::string(ticket_id), .integrity = integrity};
  auto answer =
      session.authorized(client, {.method = net::Method::Post, .path = kHeartbeat, .body = body});
  if (!answer) return outcome_of(answer.error());
  auto decoded = decode<proto::HeartbeatResponse>(client, kHeartbeat, *answer);
  // An answer that cannot be read, such as one with an unknown state, must not end a running game,
  // so it counts as a failed beat.
  if (!decoded) return failed(decoded.error().text());
  // A reason or message sent along with an active state is dropped.
  if (decoded->state == proto::TicketState::kActive) return {HeartbeatOutcome::Active{}};
  return {HeartbeatOutcome::Revoked{.reason = std::move(decoded->reason),
                                    .message = std::move(decoded->message)}};
}

std::string kick_text(std::string_view reason, std::string_view message) {
  // Cleaned first, so a message of nothing but blanks and control characters counts as empty
  // below.
  std::string shown = service_text(message);
  const auto known = proto::parse_kick_reason(reason);
  // A known reason's fixed text wins over the message. A ban is the exception, since its message
  // carries the term and the cause.
  if (known && *known != proto::KickReason::kAccountBanned) {
    // The enum value is the index, so a reason added or moved in `proto::KickReason` needs the
    // same change in the table.
    return std::string(kFixedKickTexts[static_cast<std::size_t>(*known)]);
  }
  if (!shown.empty()) return shown;
  // A reason that is known at this point can only be the ban.
  return std::string(known ? kBannedText : kEndedText);
}

}  // namespace core::account
