// The session; see session.h.
#include "core/account/session.h"

#include <algorithm>
#include <utility>

#include "core/account/vault.h"
#include "proto/hash.h"

namespace core {
namespace {

// Signs a player in, keeps the login in the vault, renews its tokens and signs out, over an
// `AccountClient` and a `DataDir`. Login, registration and password reset each build a request
// body and go through `new_session`, which decodes the answer and calls `keep`. Signed-in calls go
// through `authorized`, which falls back on `refresh`; both `refresh` and `change_password` read
// the vault under the session lock before sending, and that reading decides whether they may write
// it afterwards. `KeepGate` pairs a counter with the vault operations, so a session that began
// before a sign-out can neither store nor forget a login.
constexpr std::string_view kLogin = "/auth/login";
constexpr std::string_view kRegister = "/auth/register";
constexpr std::string_view kReset = "/auth/reset";
constexpr std::string_view kRefresh = "/auth/refresh";
constexpr std::string_view kLogout = "/auth/logout";

// `replaced` needs only equality checks, so fixed 32-byte digests stand in for the old tokens and
// no given-up token has to stay in memory.
std::array<std::uint8_t, 32> digest_of(const platform::Secret& token) {
  return proto::hash::sha256(token.bytes());
}

// These two codes mean the session is over at the service, unlike an expired access token, which a
// refresh can cure. `forget_closed_session` acts on them alone, and `logout` counts them as
// success.
bool closes_session(const AccountError& error) {
  return error.is(proto::ErrorCode::kSessionExpired) || error.is(proto::ErrorCode::kSessionRevoked);
}

// Sends the body of a new session, wipes the password copy in it, and makes the session.
template <class Request>
std::expected<Session, AccountError> new_session(const AccountClient& client, std::string_view path,
                                                 RequestBody& body) {
  // Noted before the request: a sign-out during it shuts this session out as well.
  const std::uint64_t generation = client.gate != nullptr ? client.gate->generation() : 0;
  auto answer = client.request(net::Method::Post, path, std::nullopt, body);
  // Cleared before the answer is looked at, so the refused path drops the password just as the
  // successful one does.
  std::get<Request>(body).password.clear();
  if (!answer) return std::unexpected(std::move(answer.error()));
  // Both error returns come before `keep`, so a refused or undecodable answer leaves an earlier
  // login in the vault untouched.
  auto made = account::decode_session(client.base, path, *answer);
  if (!made) return std::unexpected(std::move(made.error()));
  Session session{.account = std::move(made->account),
                  .access_token = std::move(made->access_token),
                  .refresh_token = std::move(made->refresh_token),
                  .replaced = {},
                  .kept = false,
                  .generation = generation};
  session.keep(client);
  return session;
}

}  // namespace

// --- KeepGate ---------------------------------------------------------------------------------

std::uint64_t KeepGate::generation() const {
  const std::scoped_lock hold(mutex_);
  return generation_;
}

// Raising the counter and forgetting share one hold of the mutex, so a concurrent `store` either
// writes first and is then forgotten, or comes later and is refused. The counter goes up even when
// the forget fails.
std::expected<void, IoError> KeepGate::close(const DataDir& data) {
  const std::scoped_lock hold(mutex_);
  ++generation_;
  return account::forget_session(data);
}

std::expected<bool, IoError> KeepGate::store(const DataDir& data, std::uint64_t generation,
                                             const Kept& kept) const {
  const std::scoped_lock hold(mutex_);
  // Compared under the same lock as the write. A session that noted 0 gets false once `close` has
  // made the counter 1, while a sign-in begun after that notes 1 and is stored.
  if (generation != generation_) return false;
  if (auto stored = account::store_kept(data, kept); !stored) {
    return std::unexpected(std::move(stored.error()));
  }
  return true;
}

void KeepGate::forget(const DataDir& data, std::uint64_t generation) const {
  const std::scoped_lock hold(mutex_);
  if (generation == generation_) (void)account::forget_session(data);
}

// --- Session ----------------------------------------------------------------------------------

std::optional<Session> Session::restore(const DataDir& data) {
  auto kept = account::load_kept(data);
  if (!kept) return std::nullopt;
  // The empty access token makes `authorized` refresh before its first request. `kept` must be
  // true for `refresh` to adopt a token left by another process, and for an emptied vault to count
  // as a sign-out.
  return Session{.account = std::move(kept->account),
                 .access_token = {},
                 .refresh_token = std::move(kept->refresh_token),
                 .replaced = {},
                 .kept = true};
}

void Session::keep(const AccountClient& client) {
  // The token is copied into a second `Secret` because the session goes on using its own.
  const Kept record{.account = account, .refresh_token = platform::Secret(refresh_token.view())};
  if (client.gate == nullptr) {
    kept = account::store_kept(client.data, record).has_value();
    return;
  }
  const auto stored = client.gate->store(client.data, generation, record);
  // An I/O error and a closed gate both end as false here; the caller is not told which it was.
  kept = stored && *stored;
}

// Matches by account id, not by token, so a different token for the same account is still returned
// for `refresh` to judge. Sleeps on the calling thread when the first reading is in doubt.
VaultView Session::vault_view(const DataDir& data) const {
  auto first = account::load_kept(data);
  if (first && first->account.id == account.id) return {.kept = std::move(first), .foreign = false};
  // An empty vault is no surprise to a session that was never kept, so it skips the wait and may
  // be written.
  if (!first && !kept) return {.kept = std::nullopt, .foreign = false};
  // Another process may be between its forget and its write; give it a moment.
  data.env().clock.sleep(kVaultSettle);
  auto second = account::load_kept(data);
  // Still empty: foreign only if this session had been kept. If it had not, and the first reading
  // showed another account that has since gone, the vault is free to write.
  if (!second) return {.kept = std::nullopt, .foreign = kept};
  const bool foreign = second->account.id != account.id;
  return {.kept = std::move(second), .foreign = foreign};
}

void Session::replace_refresh_token(platform::Secret token) {
  if (token == refresh_token) return;
  if (replaced.size() >= kMaxReplaced) {
    // Leaves 15 entries so that the push below makes 16. Going from t16 to t17 with t0 to t15
    // remembered, t0 is dropped and t16 added, giving t1 to t16.
    replaced.erase(replaced.begin(), replaced.end() - (kMaxReplaced - 1));
  }
  // The digest has to be taken before the move below overwrites the old token.
  replaced.push_back(digest_of(refresh_token));
  refresh_token = std::move(token);
}

std::expected<void, AccountError> Session::refresh(const AccountClient& client) {
  // Held to the end of the refresh; without it the refresh still runs.
  const std::optional<OpenFile> lock = client.data.lock_session();
  // Read under the lock, so that another process using the same lock cannot rotate the token
  // between this reading and the write at the end.
  VaultView view = vault_view(client.data);

  // `kept` is required because a session not in the vault would otherwise take over the token of a
  // different sign-in to the same account. The digest search rejects a stale copy: if this session
  // went from A to B and the vault shows A again, B is still sent.
  if (view.kept && !view.foreign && kept && view.kept->refresh_token != refresh_token &&
      std::ranges::find(replaced, digest_of(view.kept->refresh_token)) == replaced.end()) {
    // Another process refreshed first: its token is the live one.
    replace_refresh_token(std::move(view.kept->refresh_token));
  }

  // Built after the adoption above, so it carries the adopted token if there was one.
  const RequestBody body = RefreshRequest{.refresh_token = platform::Secret(refresh_token.view())};
  auto answer = client.request(net::Method::Post, kRefresh, std::nullopt, body);
  if (!answer) {
    // Compares with the token just sent, adopted or not, so an entry that meanwhile holds another
    // token survives.
    account::forget_closed_session(client.data, answer.error(), refresh_token.view());
    return std::unexpected(std::move(answer.error()));
  }
  auto renewed = account::decode_refresh(client.base, kRefresh, *answer);
  if (!renewed) return std::unexpected(std::move(renewed.error()));

  access_token = std::move(renewed->access_token);
  replace_refresh_token(std::move(renewed->refresh_token));
  if (view.foreign) {
    // The vault holds another account's session, or this one was signed out elsewhere.
    kept = false;
  } else {
    keep(client);
  }
  return {};
}

// `request.body` is held by reference and may be sent twice, so it must outlive the call. When
// `refresh` fails, its error is returned in place of an answer and the request is not sent again.
std::expected<std::string, AccountError> Session::authorized(const AccountClient& client,
                                                             const SignedRequest& request) {
  if (access_token.empty()) {
    if (auto renewed = refresh(client); !renewed) return std::unexpected(renewed.error());
  }
  auto answer = client.request(request.method, request.path, access_token.view(), request.body);
  if (!answer && answer.error().is(proto::ErrorCode::kAccessExpired)) {
    if (auto renewed = refresh(client); !renewed) return std::unexpected(renewed.error());
    // The access token is viewed afresh because `refresh` has replaced the one sent before.
    answer = client.request(request.method, request.path, access_token.view(), request.body);
  }
  // Does nothing for a second "access_expired", which is not a closing code, so the login stays
  // kept.
  if (!answer) account::forget_closed_session(client.data, answer.error(), refresh_token.view());
  return answer;
}

// --- operations -------------------------------------------------------------------------------

namespace account {

std::expected<Session, AccountError> login(const AccountClient& client, std::string_view username,
                                           std::string_view password) {
  RequestBody body{std::in_place_type<LoginRequest>, std::string(username),
                   platform::Secret(password), device()};
  return new_session<LoginRequest>(client, kLogin, body);
}

std::expected<Session, AccountError> register_account(const AccountClient& client,
                                                      std::string_view username,
                                                      std::string_view password,
                                                      std::string_view invite, bool accept_terms,
                                                      std::optional<bool> accept_consent) {
  RequestBody body{std::in_place_type<RegisterRequest>,
                   std::string(username),
                   platform::Secret(password),
                   std::string(invite),
                   device(),
                   accept_terms,
                   accept_consent};
  return new_session<RegisterRequest>(client, kRegister, body);
}

std::expected<Session, AccountError> reset_password(const AccountClient& client,
                                                    std::string_view username,
                                                    std::string_view code,
                                                    std::string_view new_password) {
  RequestBody body{std::in_place_type<ResetRequest>, std::string(username), std::string(code),
                   platform::Secret(new_password), device()};
  return new_session<ResetRequest>(client, kReset, body);
}

std::expected<void, AccountError> change_password(const AccountClient& client, Session& session,
                                                  std::string_view code,
                                                  std::string_view new_password) {
  if (session.access_token.empty()) {
    // Has to finish before the lock below is taken, since `refresh` takes the same lock itself.
    if (auto renewed = session.refresh(client); !renewed) return renewed;
  }
  RequestBody body{std::in_place_type<ResetRequest>, session.account.username, std::string(code),
                   platform::Secret(new_password), device()};

  const std::optional<OpenFile> lock = client.data.lock_session();
  // Read before the request, while the entry can still be matched to this session; the answer
  // brings new tokens.
  const bool foreign = session.vault_view(client.data).foreign;

  auto answer = client.request(net::Method::Post, kReset, session.access_token.view(), body);
  std::get<ResetRequest>(body).password.clear();
  if (!answer) {
    forget_closed_session(client.data, answer.error(), session.refresh_token.view());
    return std::unexpected(std::move(answer.error()));
  }
  // Decoded in full before any field is assigned, so a bad answer leaves the session with its old
  // account and tokens.
  auto made = decode_session(client.base, kReset, *answer);
  if (!made) return std::unexpected(std::move(made.error()));

  session.account = std::move(made->account);
  session.access_token = std::move(made->access_token);
  session.replace_refresh_token(std::move(made->refresh_token));
  if (foreign) {
    session.kept = false;
  } else {
    session.keep(client);
  }
  return {};
}

std::expected<void, AccountError> logout(const AccountClient& client, Session session) {
  const RequestBody none;
  // Runs before the forgetting on purpose: a session without a fresh access token refreshes here,
  // and that refresh may write a new token to the vault, which the step below then removes.
  auto answer =
      session.authorized(client, {.method = net::Method::Post, .path = kLogout, .body = none});
  // Signed out locally whatever the service said and whichever account the vault holds.
  if (client.gate == nullptr) {
    (void)vault::forget(client.data.env(), client.data.path());
  } else {
    // Does nothing if the gate was closed after this session began, which spares a later sign-in.
    client.gate->forget(client.data, session.generation);
  }
  if (answer || closes_session(answer.error())) return {};
  return std::unexpected(std::move(answer.error()));
}

std::expected<void, IoError> store_kept(const DataDir& data, const Kept& kept) {
  const platform::Secret secret = records::encode(kept);
  return vault::write(data.env(), data.path(), secret.view());
}

std::expected<void, IoError> forget_session(const DataDir& data) {
  return vault::forget(data.env(), data.path());
}

// An unreadable vault, an empty one and an undecodable record all give none, so callers cannot
// tell a fault from a signed-out player.
std::optional<Kept> load_kept(const DataDir& data) {
  const auto secret = vault::read(data.env(), data.path());
  if (!secret) return std::nullopt;
  auto kept = records::decode_kept(secret->view());
  if (!kept) return std::nullopt;
  return std::move(*kept);
}

void forget_closed_session(const DataDir& data, const AccountError& error,
                           std::string_view refresh_token) {
  if (!closes_session(error)) return;
  const auto kept = load_kept(data);
  // The token is compared, not the account: after two sign-ins by one player, the closing of the
  // first session leaves the second one's entry in place.
  if (kept && kept->refresh_token.view() == refresh_token) {
    (void)vault::forget(data.env(), data.path());
  }
}

}  // namespace account
}  // namespace core
