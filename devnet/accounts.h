// The stand-in account service: the routes under "/api/v1" that the launcher calls, served by a
// site of the network (the role "accounts"), with its state in memory.
//
// What it keeps: accounts (id, user name, password, ban, Telegram link, time zone), one-use
// invites, one-use reset codes (what the Telegram bot would send), sessions, launch tickets, and
// the status of the catalog and servers that tickets are checked against. Nothing is built in:
// accounts, invites and codes are made by whoever drives the service (a test, or the devnet
// program's development seed).
//
// Sessions: sign-in, registration and reset each open a session with an access token and a
// refresh token. A refresh rotates the refresh token: the one sent is used up and a new one
// given; sending a used-up token again is taken as a stolen copy and revokes the session
// ("session_revoked"). A token the service never gave, or of a session that expired, is
// "session_expired". A password reset, by code or signed in, revokes every other session of the
// account. Access tokens stay good until `expire_access_tokens` (then "access_expired").
//
// Tickets: one live ticket per account; a newer ticket revokes the older with the reason
// "ticket_revoked". A heartbeat with the integrity "changed" revokes its ticket with "integrity".
//
// Refusals are answered with their HTTP status and the body
// {"error":{"code":…,"message":…[,"retry_after":n][,"ban":{"reason":…[,"until":t]}]}}.
// Switches queue a refusal or any raw answer for the next request(s) of a path, whatever the
// request holds. A watcher (`on_answer`) lets a test act at an exact moment of a conversation
// (revoke a ticket after the first heartbeat, change a file while a ticket is asked for): it runs
// after the answer is made and before it is sent, so the launcher sees its effect in the next
// answer at the latest.
//
// Every route runs on a server thread; one mutex guards the state. The routes hold the state
// shared, so they stay safe after the `Accounts` value is gone.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "devnet/site.h"
#include "proto/account.h"

namespace devnet {

inline constexpr std::string_view kAccountsRole = "accounts";

// A coded refusal as the service sends it. `code` is any text, so that codes the launcher does
// not know can be sent too.
struct Refusal {
  int status = 400;
  std::string code;
  std::string message{};
  std::optional<std::uint64_t> retry_after{};
  std::optional<proto::Ban> ban{};
};

// The HTTP status the service gives each of its codes.
[[nodiscard]] int status_of(proto::ErrorCode code);
// A refusal with `code`'s spelling and status.
[[nodiscard]] Refusal refusal(proto::ErrorCode code, std::string message = {});
// The answer that carries `refusal`.
[[nodiscard]] Reply reply_of(const Refusal& refusal);

struct AccountsOptions {
  std::string telegram_bot = "orteg_dev_bot";
  // Unix seconds; the system clock when empty.
  std::function<std::uint64_t()> clock{};
  std::uint64_t access_expires_in = 900;
  std::uint64_t heartbeat_sec = 15;
  std::uint64_t ticket_expires_in = 120;
  std::uint64_t link_expires_in = 600;
  // How long a Telegram link must stand before it may be made again.
  std::uint64_t relink_after = 86400;
  // Failed sign-ins of one user name before "rate_limited", and the wait it names.
  std::uint32_t sign_in_attempts = 5;
  std::uint64_t rate_retry_after = 60;
  // Registration asks for consent to the processing of personal data.
  bool consent_required = true;
  std::string min_launcher = "0.0.0";
  // A stand-in of the network's bot, for a run without Telegram: every link the service gives is
  // taken as pressed at once, so the account is linked (via "launcher") as the link is answered,
  // and the launcher's wait finds it at its first look. Off, no link is ever confirmed.
  bool bot_links_at_once = false;
};

// One request as the service saw it, with its answer's status.
struct Exchange {
  std::string method;
  std::string path;           // without "/api/v1"
  std::string authorization;  // the header as sent, empty when absent
  std::string body;
  int status = 0;
};

class Accounts {
 public:
  // Serves the routes on `site`.
  explicit Accounts(Site& site, AccountsOptions options = {});
  ~Accounts();
  Accounts(const Accounts&) = delete;
  Accounts& operator=(const Accounts&) = delete;

  // --- what the service knows ---
  // A new account; gives its id.
  std::string add_account(std::string username, std::string password);
  void add_invite(std::string code);
  // A one-use reset code for the account, as the Telegram bot would send it.
  [[nodiscard]] std::string issue_reset_code(std::string_view username);
  void ban(std::string_view username, proto::Ban ban);
  void unban(std::string_view username);
  void rename(std::string_view username, std::string new_name);
  void link_telegram(std::string_view username, std::uint64_t linked_at, std::string via);
  // The catalog the service works from and the builds it accepts per server.
  void set_catalog(std::uint64_t sequence, std::string sha256, std::uint64_t expires_at);
  void set_server(std::string id, std::vector<std::uint64_t> versions);
  void set_maintenance(std::string_view server_id, bool on);
  void set_catalog_expired(bool on);

  // --- switches ---
  // The next request(s) of `path` ("/auth/login") get this answer instead.
  void refuse(std::string path, Refusal refusal, Times times = Times::Once);
  void answer(std::string path, Reply reply, Times times = Times::Once);
  void clear_switches();
  // Runs `watcher` with every exchange of `path` ("/launch/heartbeat"), on the server thread,
  // after the answer is made and before it is sent, without the service's lock (so it may call
  // the service). One watcher per path; a later one replaces it.
  void on_answer(std::string path, std::function<void(const Exchange&)> watcher);
  // Every access token given so far answers "access_expired" from now on.
  void expire_access_tokens();
  // Every session of the account ends: "session_expired", or "session_revoked".
  void expire_sessions(std::string_view username);
  void revoke_sessions(std::string_view username);
  // Revokes a live ticket; its next heartbeat answers with this reason and message.
  void revoke_ticket(std::string_view ticket_id, std::string reason, std::string message);

  // --- what it saw ---
  [[nodiscard]] std::vector<Exchange> log() const;
  void clear_log();
  // The number of sessions of the account that are neither revoked nor expired.
  [[nodiscard]] std::size_t live_sessions(std::string_view username) const;
  [[nodiscard]] std::optional<std::int32_t> zone_of(std::string_view username) const;
  [[nodiscard]] std::vector<std::string> live_tickets(std::string_view username) const;
  [[nodiscard]] bool password_is(std::string_view username, std::string_view password) const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

// What the devnet program makes at start for trying the launcher by hand: the account "dev" with
// a random password, a random invite and a random reset code for "dev" (what the bot would send:
// it serves the reset form and the signed-in password change alike). Tests make their own.
struct DevelopmentSeed {
  std::string username;
  std::string password;
  std::string invite;
  std::string reset_code;
};
[[nodiscard]] DevelopmentSeed seed_development(Accounts& accounts);

}  // namespace devnet
