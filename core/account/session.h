// The signed-in state of one player on this computer: making it (sign-in, registration by
// invite, reset by a bot code), keeping it in the credential vault across starts, refreshing it
// safely beside other launcher processes, changing the password, signing out, and the one frame
// every signed-in call goes through (`Session::authorized`).
//
// Contract:
// - The vault entry of the data folder holds the compact JSON of `Kept` (account and refresh
//   token, never an access token). Vault problems never fail an account operation: a failed
//   write shows only in `kept`, a failed read counts as nothing kept, a failed forget is
//   ignored.
// - Every refresh answer carries a new refresh token that replaces the one sent. A refresh
//   first looks at the vault: a newer token that another launcher process left there for the
//   same account is adopted (unless this session gave it up before, see `replaced`), and a
//   vault that no longer holds this player's session is not written over.
// - A call that ends in "session_expired" or "session_revoked" forgets the vault entry only
//   while it still holds this session's refresh token; the `Session` value stays as it was.
// - On any error the session is left as it was before the failing step.
// - A sign-out forgets the kept login at once, through the client's `KeepGate`, while a request
//   may still run with the session it took; no session begun before that sign-out is kept again.
// - Tokens live only in `platform::Secret` buffers: the session's, the kept record's, the
//   refresh request's and the decoded answers'; every answer body that held one is wiped once
//   decoded, and a replaced token is wiped.
//
// Lock order: the caller's account-request lock, then "session.lock" of the data folder (taken
// by `refresh` and `change_password` from before their vault reading until after their vault
// write, and never twice by one call), then the keep gate's lock, then the vault's own lock
// inside each vault operation. The gate's lock is held for one vault operation only, never
// across a request, so closing the gate never waits for the service.
// One caller uses a session at a time.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/account/client.h"
#include "core/files/data_dir.h"
#include "core/files/records.h"

namespace core {

// One signed-in request: sent with the session's access token.
struct SignedRequest {
  net::Method method = net::Method::Post;
  std::string_view path;
  const RequestBody& body;
};

// The kept session as another process may have left it, and whether the vault no longer holds
// this player's session (another account's, or none although this session had been kept).
struct VaultView {
  std::optional<Kept> kept;
  bool foreign = false;
};

// Where a sign-out shuts out the sessions that began before it. A sign-out forgets the kept login
// at once, but a request may still hold the player's session for up to its time-out (a session
// check, the sign-out's own message to the service); a refresh that came back then would keep the
// new tokens, and the next start would be signed in as the player who left. Each session notes
// the gate's generation when it begins and is kept only while that generation is current;
// closing the gate raises it and forgets the kept login in one step against every keep.
class KeepGate {
 public:
  // The generation a session that begins now carries.
  [[nodiscard]] std::uint64_t generation() const;
  // Shuts out every session begun so far and forgets the data folder's kept login. A keep under
  // way finishes first (one vault write at most); no request is waited for.
  [[nodiscard]] std::expected<void, IoError> close(const DataDir& data);
  // Stores `kept` for a session of `generation`: nothing, and false, once the gate was closed
  // after that session began.
  [[nodiscard]] std::expected<bool, IoError> store(const DataDir& data, std::uint64_t generation,
                                                   const Kept& kept) const;
  // Forgets the kept login for a session of `generation`; nothing once the gate was closed after
  // it began (the closing forgot it, and the vault may hold a later sign-in by now).
  void forget(const DataDir& data, std::uint64_t generation) const;

 private:
  mutable std::mutex mutex_;
  std::uint64_t generation_ = 0;  // under `mutex_`
};

struct Session {
  // The most refresh tokens whose digests are remembered as given up.
  static constexpr std::size_t kMaxReplaced = 16;
  // How long the vault view waits before it reads the vault a second time.
  static constexpr std::chrono::milliseconds kVaultSettle{1500};

  proto::Account account;
  platform::Secret access_token;  // empty until the first refresh; no expiry is kept
  platform::Secret refresh_token;
  // SHA-256 of each refresh token this session gave up, oldest first.
  std::vector<std::array<std::uint8_t, 32>> replaced;
  bool kept = false;  // the vault is believed to hold this session
  // The keep gate's generation when the session began (by sign-in or restored at start).
  std::uint64_t generation = 0;

  // The session kept for the data folder: no access token, `kept` true. None when nothing (or
  // nothing readable) is kept.
  [[nodiscard]] static std::optional<Session> restore(const DataDir& data);

  // Writes the session to the vault unless the client's gate shuts it out; `kept` says whether
  // the vault holds it now.
  void keep(const AccountClient& client);

  // New tokens for the session, under "session.lock", adopting a newer refresh token that
  // another process kept for the same account.
  [[nodiscard]] std::expected<void, AccountError> refresh(const AccountClient& client);

  // Sends `request` signed in: refreshed first when there is no access token yet, refreshed and
  // sent once more after "access_expired" (never a third time). Gives the 2xx body.
  [[nodiscard]] std::expected<std::string, AccountError> authorized(const AccountClient& client,
                                                                    const SignedRequest& request);

  // The vault as this session sees it; waits `kVaultSettle` once (on the data folder's clock)
  // and reads again when the vault holds another account, or nothing although this session was
  // kept.
  [[nodiscard]] VaultView vault_view(const DataDir& data) const;

  // Makes `token` the refresh token and remembers the digest of the one it replaces (at most
  // `kMaxReplaced`, the oldest dropped), which is wiped. The same token changes nothing.
  void replace_refresh_token(platform::Secret token);
};

namespace account {

[[nodiscard]] std::expected<Session, AccountError> login(const AccountClient& client,
                                                         std::string_view username,
                                                         std::string_view password);

// Registration by invite. (`register` itself is a word the language keeps.)
[[nodiscard]] std::expected<Session, AccountError> register_account(
    const AccountClient& client, std::string_view username, std::string_view password,
    std::string_view invite, bool accept_terms, std::optional<bool> accept_consent);

// A new password for a signed-out player, by the code the Telegram bot sent.
[[nodiscard]] std::expected<Session, AccountError> reset_password(const AccountClient& client,
                                                                  std::string_view username,
                                                                  std::string_view code,
                                                                  std::string_view new_password);

// A new password for the signed-in player, by the bot's code; the session takes the answer's
// account and tokens. No retry after "access_expired".
[[nodiscard]] std::expected<void, AccountError> change_password(const AccountClient& client,
                                                                Session& session,
                                                                std::string_view code,
                                                                std::string_view new_password);

// Signs out: the service is told, and the vault entry is forgotten whatever it answers (unless
// the client's gate was closed after the session began: that closing forgot it). A session the
// service had already closed counts as signed out.
[[nodiscard]] std::expected<void, AccountError> logout(const AccountClient& client,
                                                       Session session);

// Writes `kept` to the data folder's vault entry.
[[nodiscard]] std::expected<void, IoError> store_kept(const DataDir& data, const Kept& kept);
// The data folder's kept session; none when there is none or it does not decode.
[[nodiscard]] std::optional<Kept> load_kept(const DataDir& data);
// Forgets the session kept in the credential store for the data folder.
[[nodiscard]] std::expected<void, IoError> forget_session(const DataDir& data);

// After `error` of a call: when the service closed the session ("session_expired",
// "session_revoked") and the vault still holds `refresh_token`, forgets the vault entry.
void forget_closed_session(const DataDir& data, const AccountError& error,
                           std::string_view refresh_token);

}  // namespace account
}  // namespace core
