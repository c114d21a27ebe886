// The account service calls a signed-in launcher makes besides signing in and out, the service
// status the play sequence reads before a game, and the Russian text shown when a game server
// closes the game session.
//
// Every call but `status` goes through `Session::authorized` (refresh when needed, one retry
// after "access_expired", the vault entry forgotten after the service closed the session) and
// may so change the session. The heartbeat never fails: every answer and every error becomes
// one of three outcomes. The password of the Telegram link is copied into a secret buffer that
// is wiped as soon as the request returns, and the link's answer body is wiped after decoding.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "core/account/client.h"
#include "core/account/session.h"
#include "proto/account.h"

namespace core {

// The result of one heartbeat.
struct HeartbeatOutcome {
  // The ticket is alive; the game goes on.
  struct Active {
    friend bool operator==(const Active&, const Active&) = default;
  };
  // The game session must end. `reason` is the service's reason code (a kick reason, or empty).
  struct Revoked {
    std::string reason;
    std::string message;
    friend bool operator==(const Revoked&, const Revoked&) = default;
  };
  // This beat got no answer that counts; the text is for the log. The caller tries again later.
  struct Failed {
    std::string text;
    friend bool operator==(const Failed&, const Failed&) = default;
  };

  std::variant<Active, Revoked, Failed> outcome;
  friend bool operator==(const HeartbeatOutcome&, const HeartbeatOutcome&) = default;
};

namespace account {

// GET "/me"; the session's account becomes the answer's.
[[nodiscard]] std::expected<proto::MeResponse, AccountError> me(const AccountClient& client,
                                                                Session& session);

// POST "/me/zone" with the offset in minutes east of UTC.
[[nodiscard]] std::expected<void, AccountError> set_zone(const AccountClient& client,
                                                         Session& session, std::int32_t utc_offset);

// This computer's offset from UTC now, in minutes east of UTC, by the current time-zone
// settings: whole minutes (leftover seconds dropped), and only when it is an offset the service
// takes (-720 to 840 in steps of 15); none otherwise.
[[nodiscard]] std::optional<std::int32_t> local_utc_offset();

// POST "/me/telegram" with the account's password: the bot link to open, not yet checked.
[[nodiscard]] std::expected<proto::TelegramLinkResponse, AccountError> link_telegram(
    const AccountClient& client, Session& session, std::string_view password);

// GET "/status", without a session.
[[nodiscard]] std::expected<proto::StatusResponse, AccountError> status(
    const AccountClient& client);

// POST "/launch/ticket".
[[nodiscard]] std::expected<proto::TicketResponse, AccountError> ticket(
    const AccountClient& client, Session& session, const TicketRequest& request);

// POST "/launch/release".
[[nodiscard]] std::expected<void, AccountError> release(const AccountClient& client,
                                                        Session& session,
                                                        std::string_view ticket_id);

// POST "/launch/heartbeat": Active, Revoked (by the answer, or because the service closed the
// session, banned the account or forgot the ticket) or Failed.
[[nodiscard]] HeartbeatOutcome heartbeat(const AccountClient& client, Session& session,
                                         std::string_view ticket_id, Integrity integrity);

// The Russian text for a game server's reason code and message.
[[nodiscard]] std::string kick_text(std::string_view reason, std::string_view message);

}  // namespace account
}  // namespace core
