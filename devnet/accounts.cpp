// The stand-in account service; see accounts.h.
//
// Requests are read with nlohmann's parser without exceptions (a body that is not the expected
// object is "bad_request") and answers written with its ordered writer. Tokens, ticket ids and
// link tokens come from libsodium's random source.
#include "devnet/accounts.h"

#include <sodium.h>

#include <algorithm>
#include <chrono>
#include <deque>
#include <expected>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "proto/account.h"
#include "proto/version.h"

namespace devnet {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;
using proto::ErrorCode;

// The constructor puts this in front of each path it registers. Everything inside State (serve,
// the queued answers, the watchers and the log) uses the path without it, such as "/me".
constexpr std::string_view kApi = "/api/v1";

// The service's wording of its refusals.
constexpr std::string_view kBadRequest = "the request is not what this call takes";
// Login gives this same wording for an unknown name and for a wrong password, so the answer
// doesn't tell which of the two it was.
constexpr std::string_view kBadCredentials = "wrong user name or password";
constexpr std::string_view kRateLimited = "too many failed sign-ins";
constexpr std::string_view kBanned = "the account is banned";
constexpr std::string_view kAccessExpired = "the access token has expired";
constexpr std::string_view kSessionExpired = "the session has expired";
constexpr std::string_view kSessionRevoked = "the session was revoked";
constexpr std::string_view kInviteInvalid = "the invite is unknown or used";
constexpr std::string_view kUsernameInvalid =
    "a user name has 3 to 16 letters, digits or underscores";
constexpr std::string_view kPasswordWeak = "a password has at least 8 characters";
constexpr std::string_view kTermsRequired = "the rules must be accepted";
constexpr std::string_view kConsentRequired = "the consent must be given";
constexpr std::string_view kUsernameTaken = "the user name is taken";
constexpr std::string_view kResetCodeInvalid = "the code is unknown, used or for another account";
constexpr std::string_view kRelinkTooSoon = "the Telegram link was made too recently";
constexpr std::string_view kCatalogExpired = "the catalog has expired";
constexpr std::string_view kLauncherOutdated = "the launcher is too old";
constexpr std::string_view kServerUnknown = "no such server";
constexpr std::string_view kMaintenance = "the server is under maintenance";
constexpr std::string_view kBuildOutdated = "the build is not accepted";
constexpr std::string_view kTicketUnknown = "no such ticket";
constexpr std::string_view kIntegrityReason = "integrity";
constexpr std::string_view kTicketRevokedReason = "ticket_revoked";
// The first placeholder takes the bot's name and the second the link token; telegram() fills them
// in that order.
constexpr std::string_view kLinkUrl = "https://t.me/{}?start=link-{}";
constexpr std::string_view kViaLauncher = "launcher";  // a link made from the launcher

// Shared by registration and reset. The number is repeated in the text of kPasswordWeak, so change
// both together.
constexpr std::size_t kMinPassword = 8;

// Whole seconds since the Unix epoch, the unit of ban ends and link times. State::now() uses it
// when the options bring no clock.
std::uint64_t system_now() {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                        std::chrono::system_clock::now().time_since_epoch())
                                        .count());
}

// A code as the Telegram bot hands it out and the sign-in forms show it: `groups` groups of four
// capitals and digits joined by "-" ("7KQM-X2PD"). The forms send what they show, in capitals, so
// the code has no lower-case letter to lose, and leaves out the look-alikes 0, O, 1 and I.
std::string random_code(std::size_t groups) {
  // A function-local static is initialised once, on the first call, even when several threads
  // arrive together. libsodium wants sodium_init before its other functions are used.
  static const int started = sodium_init();
  (void)started;
  // 24 letters and 8 digits make 32 characters, so each one carries 5 random bits: 40 bits for a
  // code of two groups, 80 for one of four.
  constexpr std::string_view kLetters = "ABCDEFGHJKLMNPQRSTUVWXYZ23456789";
  std::string code;
  for (std::size_t group = 0; group < groups; ++group) {
    // The dash goes in front of every group but the first, so two groups give 4 + 1 + 4 = 9
    // characters with no dash at the end.
    if (group != 0) code += '-';
    for (int i = 0; i < 4; ++i) {
      // randombytes_uniform returns a value below its bound without the bias of a plain remainder,
      // so the index stays inside kLetters.
      code += kLetters[randombytes_uniform(static_cast<std::uint32_t>(kLetters.size()))];
    }
  }
  return code;
}

// `bytes` random bytes as URL-safe Base64 without padding: letters, digits, "-" and "_".
std::string random_token(std::size_t bytes) {
  // This static is separate from the one in random_code: either function may be the first to run,
  // and sodium_init may be called more than once.
  static const int started = sodium_init();
  (void)started;
  std::vector<unsigned char> raw(bytes);
  randombytes_buf(raw.data(), raw.size());
  // The length macro counts the terminating NUL. For 32 bytes the text has 43 characters, so the
  // buffer gets 44.
  std::string text(sodium_base64_ENCODED_LEN(bytes, sodium_base64_VARIANT_URLSAFE_NO_PADDING),
                   '\0');
  sodium_bin2base64(text.data(), text.size(), raw.data(), raw.size(),
                    sodium_base64_VARIANT_URLSAFE_NO_PADDING);
  // Cuts off the NUL that sodium_bin2base64 wrote. Left in, it would be part of the string, and a
  // token sent back by a client would not match its map key.
  text.resize(std::char_traits<char>::length(text.c_str()));
  return text;
}

// The lambda takes unsigned char because std::tolower is undefined for the negative values a plain
// char can have.
std::string lower(std::string_view text) {
  std::string out(text);
  std::ranges::transform(out, out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

// The length test runs first: "ab" fails on it, "a_1" passes, and "a-1" fails on the dash. As in
// lower(), unsigned char keeps the argument in the range std::isalnum accepts.
bool valid_username(std::string_view name) {
  return name.size() >= 3 && name.size() <= 16 && std::ranges::all_of(name, [](unsigned char c) {
           return std::isalnum(c) != 0 || c == '_';
         });
}

// ordered_json keeps members in the order they were added, so the handlers decide the order of the
// fields in the answer.
Reply json_reply(int status, const ordered_json& body) {
  return {.status = status, .body = body.dump()};
}

// A 204 answer has no body, so the content type is set here rather than left at Reply's default.
Reply no_content() { return {.status = 204, .content_type = "text/plain"}; }

// A JSON string member of `body`, or none when absent or of another type.
std::optional<std::string> text_of(const json& body, std::string_view name) {
  // find() on a JSON value that is not an object gives end(), so this needs no type check of its
  // own.
  auto it = body.find(name);
  if (it == body.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// Checks only the shape: an object with the strings "name" and "os". Empty strings pass, and the
// values are not kept.
bool is_device(const json& body) {
  auto it = body.find("device");
  return it != body.end() && it->is_object() && text_of(*it, "name") && text_of(*it, "os");
}

// Sessions, tickets and reset codes refer to an account by id, never by name, which is why a
// rename leaves them all working.
struct Account {
  std::string id;
  std::string username;
  std::string password;
  // A ban without `until` has no end; see State::banned.
  std::optional<proto::Ban> ban{};
  std::optional<std::int32_t> zone{};
  std::optional<std::pair<std::uint64_t, std::string>> telegram{};  // linked at, via
  // Raised by each wrong password at login; set back to zero by a right one that gets past the
  // limit, or by a password reset.
  std::uint32_t failed_sign_ins = 0;
};

// Sessions are named by their index in State::sessions. They are marked as ended rather than
// erased, since erasing one would shift the indexes the token maps hold.
struct ServiceSession {
  std::string account_id;
  std::string refresh_token;  // the current one
  // Leaves Live once and then stays as it is. Which end it was decides whether the client is told
  // "expired" or "revoked".
  enum class End : std::uint8_t { Live, Expired, Revoked } end = End::Live;
};

// A revoked ticket stays in the map so that its next heartbeat can report the reason; only
// release() removes one.
struct Ticket {
  std::string id;
  std::string account_id;
  // No value means the ticket is live.
  std::optional<std::pair<std::string, std::string>> revoked{};  // reason, message
};

// An answer set up ahead for a path. With Times::Once it is dropped after one use, otherwise it
// stays at the head of its queue.
struct Queued {
  Reply reply;
  Times times;
};

}  // namespace

// Codes not listed, such as kBadRequest, kUsernameInvalid and kPasswordWeak, fall to 400. A new
// code that needs another status must be added here.
int status_of(ErrorCode code) {
  switch (code) {
    case ErrorCode::kInvalidCredentials:
    case ErrorCode::kAccessExpired:
    case ErrorCode::kSessionExpired:
    case ErrorCode::kSessionRevoked:
      return 401;
    case ErrorCode::kAccountBanned:
      return 403;
    case ErrorCode::kNotFound:
    case ErrorCode::kServerUnknown:
    case ErrorCode::kTicketUnknown:
      return 404;
    case ErrorCode::kUsernameTaken:
    case ErrorCode::kBuildOutdated:
    case ErrorCode::kCatalogExpired:
      return 409;
    case ErrorCode::kLauncherOutdated:
      return 426;
    case ErrorCode::kRateLimited:
    case ErrorCode::kTelegramRelinkTooSoon:
      return 429;
    case ErrorCode::kInternal:
      return 500;
    case ErrorCode::kUnavailable:
    case ErrorCode::kServerMaintenance:
      return 503;
    default:
      return 400;
  }
}

// Fills status, code and message only. Callers that have a retry time or a ban to report set it on
// the result before passing it to reply_of.
Refusal refusal(ErrorCode code, std::string message) {
  return {.status = status_of(code),
          .code = std::string(proto::as_str(code)),
          .message = std::move(message)};
}

// Wraps the refusal as {"error": {"code", "message"}}, with "retry_after" and "ban" added only
// when set, so clients must treat both as optional.
Reply reply_of(const Refusal& refusal) {
  ordered_json error;
  error["code"] = refusal.code;
  error["message"] = refusal.message;
  if (refusal.retry_after) error["retry_after"] = *refusal.retry_after;
  if (refusal.ban) {
    ordered_json ban;
    ban["reason"] = refusal.ban->reason;
    // Left out for a ban without an end, so a missing "until" means the ban is permanent.
    if (refusal.ban->until) ban["until"] = *refusal.ban->until;
    error["ban"] = std::move(ban);
  }
  ordered_json body;
  body["error"] = std::move(error);
  return json_reply(refusal.status, body);
}

// All the service's data, guarded by the one mutex. State's own methods never lock: the route
// handlers and the public Accounts methods take the mutex first and then call in. A method here
// that locked again would deadlock, as std::mutex is not recursive. A request runs through serve()
// to a route method, and most of those begin with signed_in().
struct Accounts::State {
  AccountsOptions options;
  mutable std::mutex mutex;
  std::map<std::string, Account> accounts;  // by id
  std::set<std::string> invites;
  // A code goes out when it is used. Issuing another for the same account leaves the earlier ones
  // valid.
  std::map<std::string, std::string> reset_codes;  // code -> account id
  std::vector<ServiceSession> sessions;
  // Replaced tokens must stay here: refresh() recognises a reused one by finding its session and
  // seeing that it is no longer the current token.
  std::map<std::string, std::size_t> refresh_tokens;  // every token ever given -> session
  // An expired token is flagged, not erased, so signed_in can answer "access expired", which a
  // refresh cures, instead of "session expired".
  struct Access {
    std::size_t session = 0;
    bool expired = false;
  };
  std::map<std::string, Access> access_tokens;
  std::map<std::string, Ticket> tickets;  // by id, live or revoked
  std::uint64_t catalog_sequence = 0;
  std::string catalog_sha256 = std::string(64, '0');
  std::uint64_t catalog_expires_at = 0;
  // Server id to the build versions the server accepts.
  std::map<std::string, std::vector<std::uint64_t>> servers;
  // Kept apart from `servers`, so set_server can replace the versions without ending the
  // maintenance.
  std::set<std::string> maintenance;
  bool catalog_expired = false;
  // Path without the API prefix to its waiting answers, first in, first out.
  std::map<std::string, std::deque<Queued>> queued;
  std::map<std::string, std::function<void(const Exchange&)>> watchers;
  std::vector<Exchange> log;
  std::uint64_t next_id = 1;

  std::uint64_t now() const { return options.clock ? options.clock() : system_now(); }

  // Names match without regard to case, so "Dev" finds "dev". The returned pointer stays good
  // because std::map does not move its elements and accounts are never erased.
  Account* by_name(std::string_view username) {
    for (auto& [id, account] : accounts) {
      if (lower(account.username) == lower(username)) return &account;
    }
    return nullptr;
  }
  const Account* by_name(std::string_view username) const {
    // Casting const away is sound here because the other overload only reads; its result becomes
    // const again on return.
    return const_cast<State*>(this)->by_name(username);
  }

  bool banned(const Account& account) const {
    // The ban is over at the very second of `until`: with until = 100 the account is banned at 99
    // and free at 100.
    return account.ban && (!account.ban->until || *account.ban->until > now());
  }
  Reply banned_reply(const Account& account) const {
    Refusal r = refusal(ErrorCode::kAccountBanned, std::string(kBanned));
    r.ban = account.ban;
    return reply_of(r);
  }

  // Opens a session and answers with its tokens.
  Reply open_session(const Account& account) {
    sessions.push_back({.account_id = account.id, .refresh_token = random_token(32)});
    // The index of the session just pushed. Both token maps store this and not a pointer, since a
    // growing vector may move its elements.
    const std::size_t index = sessions.size() - 1;
    refresh_tokens[sessions.back().refresh_token] = index;
    const std::string access = random_token(32);
    access_tokens[access] = {.session = index};
    ordered_json body;
    body["account"] = {{"id", account.id}, {"username", account.username}};
    body["access_token"] = access;
    // Only tells the client a lifetime. Access tokens here expire when expire_access_tokens()
    // flags them, not by the clock.
    body["access_expires_in"] = options.access_expires_in;
    body["refresh_token"] = sessions.back().refresh_token;
    return json_reply(200, body);
  }

  void end_sessions(const std::string& account_id, ServiceSession::End end) {
    for (auto& session : sessions) {
      // Only live sessions change, so one that has already ended keeps its first reason.
      if (session.account_id == account_id && session.end == ServiceSession::End::Live) {
        session.end = end;
      }
    }
  }

  static Reply session_end_reply(ServiceSession::End end) {
    // Anything but Revoked reads as expired. signed_in also uses this for requests with no usable
    // token, which leads the client back to signing in.
    return end == ServiceSession::End::Revoked
               ? reply_of(refusal(ErrorCode::kSessionRevoked, std::string(kSessionRevoked)))
               : reply_of(refusal(ErrorCode::kSessionExpired, std::string(kSessionExpired)));
  }

  // The signed-in account behind the request's access token, or the refusal.
  std::expected<std::pair<Account*, std::size_t>, Reply> signed_in(const Asked& asked) {
    auto header = asked.headers.find("authorization");
    constexpr std::string_view kBearer = "Bearer ";
    // The scheme must match exactly, with its capital and the one space; what follows is looked up
    // as the token.
    if (header == asked.headers.end() || !header->second.starts_with(kBearer)) {
      return std::unexpected(session_end_reply(ServiceSession::End::Expired));
    }
    auto token = access_tokens.find(header->second.substr(kBearer.size()));
    if (token == access_tokens.end()) {
      return std::unexpected(session_end_reply(ServiceSession::End::Expired));
    }
    const ServiceSession& session = sessions[token->second.session];
    // The session's end is tested before the token's expiry. The other way round, a client with a
    // revoked session would be told its access token had expired and would try a refresh that
    // cannot work.
    if (session.end != ServiceSession::End::Live) {
      return std::unexpected(session_end_reply(session.end));
    }
    if (token->second.expired) {
      return std::unexpected(
          reply_of(refusal(ErrorCode::kAccessExpired, std::string(kAccessExpired))));
    }
    // at() finds the account because accounts are never removed.
    Account& account = accounts.at(session.account_id);
    // Tested on every signed-in call, so a ban takes hold at once without ending sessions, and
    // they work again after an unban.
    if (banned(account)) return std::unexpected(banned_reply(account));
    return std::pair{&account, token->second.session};
  }

  // --- routes ---

  Reply login(const json& body) {
    const auto username = text_of(body, "username");
    const auto password = text_of(body, "password");
    if (!username || !password || !is_device(body)) return bad_request();
    Account* account = by_name(*username);
    // Comes before the password check, so once the limit is reached even the right password is
    // refused. With sign_in_attempts = 5, the fifth wrong password still gets "invalid
    // credentials" and the sixth try gets "rate limited".
    if (account != nullptr && account->failed_sign_ins >= options.sign_in_attempts) {
      Refusal r = refusal(ErrorCode::kRateLimited, std::string(kRateLimited));
      r.retry_after = options.rate_retry_after;
      return reply_of(r);
    }
    if (account == nullptr || account->password != *password) {
      // Only existing accounts have a counter, so tries with an unknown name are never rate
      // limited.
      if (account != nullptr) ++account->failed_sign_ins;
      return reply_of(refusal(ErrorCode::kInvalidCredentials, std::string(kBadCredentials)));
    }
    account->failed_sign_ins = 0;
    // The ban is told only to someone who gave the right password; others get the plain
    // credentials refusal.
    if (banned(*account)) return banned_reply(*account);
    return open_session(*account);
  }

  Reply register_account(const json& body) {
    const auto username = text_of(body, "username");
    const auto password = text_of(body, "password");
    const auto invite = text_of(body, "invite");
    const auto terms = body.find("accept_terms");
    const auto consent = body.find("accept_consent");
    // "accept_consent" must be present but may be null, meaning the question was not answered;
    // "accept_terms" must be a boolean.
    if (!username || !password || !invite || !is_device(body) || terms == body.end() ||
        !terms->is_boolean() || consent == body.end() ||
        !(consent->is_boolean() || consent->is_null())) {
      return bad_request();
    }
    // From here on the checks run in a fixed order and the first failure is the one reported. None
    // of them changes anything, so a refused registration leaves the invite usable.
    if (!invites.contains(*invite)) {
      return reply_of(refusal(ErrorCode::kInviteInvalid, std::string(kInviteInvalid)));
    }
    if (!valid_username(*username)) {
      return reply_of(refusal(ErrorCode::kUsernameInvalid, std::string(kUsernameInvalid)));
    }
    if (password->size() < kMinPassword) {
      return reply_of(refusal(ErrorCode::kPasswordWeak, std::string(kPasswordWeak)));
    }
    if (!terms->get<bool>()) {
      return reply_of(refusal(ErrorCode::kTermsRequired, std::string(kTermsRequired)));
    }
    // When consent is required, null and false both count as not given. When it is not required,
    // either is accepted.
    if (options.consent_required && !(consent->is_boolean() && consent->get<bool>())) {
      return reply_of(refusal(ErrorCode::kConsentRequired, std::string(kConsentRequired)));
    }
    // by_name ignores case, so "DEV" is taken once "dev" exists.
    if (by_name(*username) != nullptr) {
      return reply_of(refusal(ErrorCode::kUsernameTaken, std::string(kUsernameTaken)));
    }
    // Spent only now that nothing can refuse the request any more; each invite makes one account.
    invites.erase(*invite);
    const std::string id = add(*username, *password);
    return open_session(accounts.at(id));
  }

  Reply reset(const Asked& asked, const json& body) {
    const auto username = text_of(body, "username");
    const auto code = text_of(body, "code");
    const auto password = text_of(body, "password");
    if (!username || !code || !password || !is_device(body)) return bad_request();
    Account* account = by_name(*username);
    // The header is optional: without it this is the forgotten-password reset, which rests on the
    // code alone.
    if (asked.headers.contains("authorization")) {
      // The signed-in password change: the token must be good and name the same account.
      auto who = signed_in(asked);
      if (!who) return who.error();
      // Compares addresses, which works because each account has one place in the map. An unknown
      // name leaves `account` null and fails here too.
      if (who->first != account) return bad_request();
    }
    auto found = reset_codes.find(*code);
    // An unknown name, an unknown code and another account's code all get the same answer. The
    // null test must stay first, since the last test reads account->id.
    if (account == nullptr || found == reset_codes.end() || found->second != account->id) {
      return reply_of(refusal(ErrorCode::kResetCodeInvalid, std::string(kResetCodeInvalid)));
    }
    // The checks before the erase leave the code valid, so the user can try again with a longer
    // password.
    if (password->size() < kMinPassword) {
      return reply_of(refusal(ErrorCode::kPasswordWeak, std::string(kPasswordWeak)));
    }
    if (banned(*account)) return banned_reply(*account);
    reset_codes.erase(found);
    account->password = *password;
    account->failed_sign_ins = 0;
    // Must run before open_session: the other way round, the session just opened would be revoked
    // along with the old ones.
    end_sessions(account->id, ServiceSession::End::Revoked);
    return open_session(*account);
  }

  Reply refresh(const json& body) {
    const auto token = text_of(body, "refresh_token");
    if (!token) return bad_request();
    auto found = refresh_tokens.find(*token);
    if (found == refresh_tokens.end()) return session_end_reply(ServiceSession::End::Expired);
    ServiceSession& session = sessions[found->second];
    if (session.end != ServiceSession::End::Live) return session_end_reply(session.end);
    // Say R1 was traded for R2. R1 is still in refresh_tokens and leads to this session, but the
    // session now holds R2, so a second use of R1 is caught here.
    if (session.refresh_token != *token) {
      // A used-up token came back: someone holds a copy. End the session for everyone.
      session.end = ServiceSession::End::Revoked;
      return session_end_reply(session.end);
    }
    const Account& account = accounts.at(session.account_id);
    if (banned(account)) return banned_reply(account);
    session.refresh_token = random_token(32);
    // Adds the new token beside the old one, both leading to the same session. Earlier access
    // tokens of the session are left as they were.
    refresh_tokens[session.refresh_token] = found->second;
    const std::string access = random_token(32);
    access_tokens[access] = {.session = found->second};
    ordered_json answer;
    answer["access_token"] = access;
    answer["access_expires_in"] = options.access_expires_in;
    answer["refresh_token"] = session.refresh_token;
    return json_reply(200, answer);
  }

  Reply logout(const Asked& asked) {
    auto who = signed_in(asked);
    if (!who) return who.error();
    // Ends only the session behind this token; the account's other sessions go on. Its access
    // tokens stop working because signed_in looks at the session.
    sessions[who->second].end = ServiceSession::End::Revoked;
    return no_content();
  }

  Reply me(const Asked& asked) {
    auto who = signed_in(asked);
    if (!who) return who.error();
    const Account& account = *who->first;
    ordered_json body;
    body["account"] = {{"id", account.id}, {"username", account.username}};
    if (account.telegram) {
      ordered_json link;
      link["linked_at"] = account.telegram->first;
      link["via"] = account.telegram->second;
      body["telegram"] = std::move(link);
    } else {
      // Sent as an explicit null, so the field is there whether or not an account is linked.
      body["telegram"] = nullptr;
    }
    return json_reply(200, body);
  }

  Reply zone(const Asked& asked, const json& body) {
    auto who = signed_in(asked);
    if (!who) return who.error();
    auto offset = body.find("utc_offset");
    if (offset == body.end() || !offset->is_number_integer()) return bad_request();
    // Read as 64 bits and checked before narrowing. Otherwise 4294967356, which is 2^32 + 60,
    // would become 60 and pass as a valid offset.
    const auto minutes = offset->get<std::int64_t>();
    if (minutes < INT32_MIN || minutes > INT32_MAX ||
        !proto::is_utc_offset(static_cast<std::int32_t>(minutes))) {
      return bad_request();
    }
    who->first->zone = static_cast<std::int32_t>(minutes);
    return no_content();
  }

  Reply telegram(const Asked& asked, const json& body) {
    auto who = signed_in(asked);
    if (!who) return who.error();
    Account& account = *who->first;
    // The password is asked for again although the caller is signed in. A wrong one here does not
    // count as a failed sign-in.
    const auto password = text_of(body, "password");
    if (!password) return bad_request();
    if (*password != account.password) {
      return reply_of(refusal(ErrorCode::kInvalidCredentials, std::string(kBadCredentials)));
    }
    // With a link made at 1000 and relink_after = 600, a request at 1200 is refused with
    // retry_after = 400; from 1600 on it is allowed.
    if (account.telegram && account.telegram->first + options.relink_after > now()) {
      Refusal r = refusal(ErrorCode::kTelegramRelinkTooSoon, std::string(kRelinkTooSoon));
      r.retry_after = account.telegram->first + options.relink_after - now();
      return reply_of(r);
    }
    const std::string token = random_token(24);  // 32 characters
    ordered_json answer;
    answer["url"] = fmt::format(kLinkUrl, options.telegram_bot, token);
    answer["expires_in"] = options.link_expires_in;
    // Stands in for the bot's part: the link is recorded as soon as the URL is handed out. With
    // the option off, the account stays as it was until link_telegram() is called.
    if (options.bot_links_at_once) account.telegram = std::pair{now(), std::string(kViaLauncher)};
    return json_reply(200, answer);
  }

  // Needs no sign-in, and reports what set_catalog and set_server last stored.
  Reply status() const {
    ordered_json body;
    body["catalog_sequence"] = catalog_sequence;
    body["catalog_sha256"] = catalog_sha256;
    body["catalog_expires_at"] = catalog_expires_at;
    body["servers"] = ordered_json::array();
    for (const auto& [id, versions] : servers) {
      body["servers"].push_back({{"id", id}, {"versions", versions}});
    }
    return json_reply(200, body);
  }

  Reply ticket(const Asked& asked, const json& body) {
    auto who = signed_in(asked);
    if (!who) return who.error();
    const Account& account = *who->first;
    const auto server = text_of(body, "server_id");
    const auto launcher = text_of(body, "launcher_version");
    const auto platform = text_of(body, "platform");
    auto build = body.find("build_version");
    // nlohmann parses a non-negative whole number as unsigned, so -1, 1.5 and "1" are all refused
    // here.
    if (!server || !launcher || !platform || build == body.end() || !build->is_number_unsigned()) {
      return bad_request();
    }
    if (catalog_expired) {
      return reply_of(refusal(ErrorCode::kCatalogExpired, std::string(kCatalogExpired)));
    }
    const auto version = proto::catalog::parse_version(*launcher);
    const auto minimum = proto::catalog::parse_version(options.min_launcher);
    // A launcher version that cannot be parsed counts as outdated, while a minimum that cannot be
    // parsed sets no limit.
    if (!version || (minimum && *version < *minimum)) {
      return reply_of(refusal(ErrorCode::kLauncherOutdated, std::string(kLauncherOutdated)));
    }
    auto known = servers.find(*server);
    // Tested before maintenance, so a server that was never set is "unknown" even if it was put
    // under maintenance.
    if (known == servers.end()) {
      return reply_of(refusal(ErrorCode::kServerUnknown, std::string(kServerUnknown)));
    }
    if (maintenance.contains(*server)) {
      return reply_of(refusal(ErrorCode::kServerMaintenance, std::string(kMaintenance)));
    }
    // The build must be in the list; being newer is not enough. With versions {3, 5}, build 5
    // passes and 4 and 6 are refused.
    if (std::ranges::find(known->second, build->get<std::uint64_t>()) == known->second.end()) {
      return reply_of(refusal(ErrorCode::kBuildOutdated, std::string(kBuildOutdated)));
    }
    // Leaves an account at most one live ticket from this route. The game holding the earlier one
    // learns of it at its next heartbeat. This must come before the new ticket is stored, or it
    // would be revoked too.
    for (auto& [id, earlier] : tickets) {
      if (earlier.account_id == account.id && !earlier.revoked) {
        earlier.revoked = std::pair{std::string(kTicketRevokedReason), std::string()};
      }
    }
    Ticket made{.id = random_token(12), .account_id = account.id};
    ordered_json answer;
    answer["ticket_id"] = made.id;
    // Goes out in this answer and is not kept; later calls name the ticket by its id.
    answer["ticket"] = random_token(48);
    answer["heartbeat_sec"] = options.heartbeat_sec;
    answer["expires_in"] = options.ticket_expires_in;
    answer["profile"] = {{"id", account.id}, {"name", account.username}};
    // std::move is only a cast, so made.id is still whole when it is used as the key; the actual
    // move happens in the assignment after it.
    tickets[made.id] = std::move(made);
    return json_reply(200, answer);
  }

  // The caller's ticket named in the body, or the refusal.
  std::expected<Ticket*, Reply> own_ticket(const Account& account, const json& body) {
    const auto id = text_of(body, "ticket_id");
    if (!id) return std::unexpected(bad_request());
    auto found = tickets.find(*id);
    // Another account's ticket gets the same answer as one that doesn't exist. A revoked ticket is
    // still found, which heartbeat relies on.
    if (found == tickets.end() || found->second.account_id != account.id) {
      return std::unexpected(
          reply_of(refusal(ErrorCode::kTicketUnknown, std::string(kTicketUnknown))));
    }
    return &found->second;
  }

  Reply release(const Asked& asked, const json& body) {
    auto who = signed_in(asked);
    if (!who) return who.error();
    auto ticket = own_ticket(*who->first, body);
    if (!ticket) return ticket.error();
    // Works for live and revoked tickets alike. A second release of the same id gets "no such
    // ticket".
    tickets.erase((*ticket)->id);
    return no_content();
  }

  Reply heartbeat(const Asked& asked, const json& body) {
    auto who = signed_in(asked);
    if (!who) return who.error();
    auto ticket = own_ticket(*who->first, body);
    if (!ticket) return ticket.error();
    const auto integrity = text_of(body, "integrity");
    if (!integrity || (*integrity != "ok" && *integrity != "changed")) return bad_request();
    Ticket& held = **ticket;
    // The first reason stands: a ticket already revoked by a newer launch is not relabelled
    // "integrity".
    if (!held.revoked && *integrity == "changed") {
      held.revoked = std::pair{std::string(kIntegrityReason), std::string()};
    }
    ordered_json answer;
    // A revoked ticket is still answered with 200; the client has to read "state" rather than the
    // HTTP status.
    if (held.revoked) {
      answer["state"] = "revoked";
      answer["reason"] = held.revoked->first;
      answer["message"] = held.revoked->second;
    } else {
      answer["state"] = "active";
    }
    return json_reply(200, answer);
  }

  static Reply bad_request() {
    return reply_of(refusal(ErrorCode::kBadRequest, std::string(kBadRequest)));
  }

  std::string add(std::string username, std::string password) {
    // Ids are the decimal texts "1", "2" and so on, and are never reused.
    std::string id = fmt::format("{}", next_id++);
    // Stores the name and password as given. The rules for both are checked in register_account,
    // so add_account can create accounts that registration would refuse.
    accounts[id] = {.id = id, .username = std::move(username), .password = std::move(password)};
    return id;
  }

  // Runs one request: a queued answer first, else the route.
  Reply serve(const Asked& asked, std::string_view path) {
    // Queued answers come before body parsing and sign-in, so they are given whatever the request
    // holds, and the route leaves no trace in the state.
    if (auto queue = queued.find(std::string(path));
        queue != queued.end() && !queue->second.empty()) {
      Reply reply = queue->second.front().reply;
      // The reply was copied above, so popping is fine. An answer that is not Once stays in front
      // and hides those queued behind it until clear_switches().
      if (queue->second.front().times == Times::Once) queue->second.pop_front();
      return reply;
    }
    // An empty body counts as an empty object, so calls without a body work and the others report
    // their missing fields as a bad request.
    json body = json::object();
    if (!asked.body.empty()) {
      body = json::parse(asked.body, nullptr, /*allow_exceptions=*/false);
      // With exceptions off, a parse error gives a discarded value; arrays and bare values are
      // refused too, as the routes look up members by name.
      if (body.is_discarded() || !body.is_object()) return bad_request();
    }
    // These paths must match kRoutes in the constructor: a new call needs an entry in both. The
    // HTTP method is given only there and not looked at here.
    if (path == "/auth/login") return login(body);
    if (path == "/auth/register") return register_account(body);
    if (path == "/auth/reset") return reset(asked, body);
    if (path == "/auth/refresh") return refresh(body);
    if (path == "/auth/logout") return logout(asked);
    if (path == "/me") return me(asked);
    if (path == "/me/zone") return zone(asked, body);
    if (path == "/me/telegram") return telegram(asked, body);
    if (path == "/status") return status();
    if (path == "/launch/ticket") return ticket(asked, body);
    if (path == "/launch/release") return release(asked, body);
    if (path == "/launch/heartbeat") return heartbeat(asked, body);
    return reply_of(refusal(ErrorCode::kNotFound, "no such call"));
  }
};

Accounts::Accounts(Site& site, AccountsOptions options) : state_(std::make_shared<State>()) {
  state_->options = std::move(options);
  static constexpr std::pair<std::string_view, std::string_view> kRoutes[] = {
      {"POST", "/auth/login"},    {"POST", "/auth/register"},  {"POST", "/auth/reset"},
      {"POST", "/auth/refresh"},  {"POST", "/auth/logout"},    {"GET", "/me"},
      {"POST", "/me/zone"},       {"POST", "/me/telegram"},    {"GET", "/status"},
      {"POST", "/launch/ticket"}, {"POST", "/launch/release"}, {"POST", "/launch/heartbeat"},
  };
  for (const auto& [method, path] : kRoutes) {
    site.route(std::string(method), std::string(kApi) + std::string(path),
               [state = state_, path = std::string(path)](const Asked& asked) {
                 // The watcher is copied out under the lock and called after it is released, so it
                 // can call Accounts methods without deadlock. It runs when the request has taken
                 // effect but before the reply is returned.
                 std::function<void(const Exchange&)> watcher;
                 Exchange exchange;
                 Reply reply;
                 {
                   std::lock_guard lock(state->mutex);
                   reply = state->serve(asked, path);
                   auto auth = asked.headers.find("authorization");
                   exchange = {.method = asked.method,
                               .path = path,
                               .authorization = auth == asked.headers.end() ? "" : auth->second,
                               .body = asked.body,
                               .status = reply.status};
                   // Queued answers are logged too, so the log holds every request that reached
                   // one of these routes, in the order they were served.
                   state->log.push_back(exchange);
                   if (auto found = state->watchers.find(path); found != state->watchers.end()) {
                     watcher = found->second;
                   }
                 }
                 if (watcher) watcher(exchange);
                 return reply;
               });
  }
}

Accounts::~Accounts() = default;

std::string Accounts::add_account(std::string username, std::string password) {
  std::lock_guard lock(state_->mutex);
  return state_->add(std::move(username), std::move(password));
}

void Accounts::add_invite(std::string code) {
  std::lock_guard lock(state_->mutex);
  state_->invites.insert(std::move(code));
}

std::string Accounts::issue_reset_code(std::string_view username) {
  std::lock_guard lock(state_->mutex);
  const Account* account = state_->by_name(username);
  // An empty string means no such user.
  if (account == nullptr) return {};
  std::string code = random_code(2);
  state_->reset_codes[code] = account->id;
  return code;
}

void Accounts::ban(std::string_view username, proto::Ban ban) {
  std::lock_guard lock(state_->mutex);
  // Sessions and tickets are left alone; signed_in and the sign-in routes test the ban themselves.
  // An unknown name is silently ignored, as in the other setters here.
  if (Account* account = state_->by_name(username)) account->ban = std::move(ban);
}

void Accounts::unban(std::string_view username) {
  std::lock_guard lock(state_->mutex);
  if (Account* account = state_->by_name(username)) account->ban.reset();
}

void Accounts::rename(std::string_view username, std::string new_name) {
  std::lock_guard lock(state_->mutex);
  // The new name is taken as it is, without the checks registration makes.
  if (Account* account = state_->by_name(username)) account->username = std::move(new_name);
}

void Accounts::link_telegram(std::string_view username, std::uint64_t linked_at, std::string via) {
  std::lock_guard lock(state_->mutex);
  if (Account* account = state_->by_name(username)) {
    account->telegram = std::pair{linked_at, std::move(via)};
  }
}

void Accounts::set_catalog(std::uint64_t sequence, std::string sha256, std::uint64_t expires_at) {
  std::lock_guard lock(state_->mutex);
  // These values are only reported by /status. Whether tickets are refused for an old catalog
  // depends on set_catalog_expired, not on expires_at.
  state_->catalog_sequence = sequence;
  state_->catalog_sha256 = std::move(sha256);
  state_->catalog_expires_at = expires_at;
}

void Accounts::set_server(std::string id, std::vector<std::uint64_t> versions) {
  std::lock_guard lock(state_->mutex);
  // Replaces the whole list; versions missing from the new one are no longer accepted.
  state_->servers[std::move(id)] = std::move(versions);
}

void Accounts::set_maintenance(std::string_view server_id, bool on) {
  std::lock_guard lock(state_->mutex);
  if (on) {
    state_->maintenance.insert(std::string(server_id));
  } else {
    state_->maintenance.erase(std::string(server_id));
  }
}

void Accounts::set_catalog_expired(bool on) {
  std::lock_guard lock(state_->mutex);
  state_->catalog_expired = on;
}

void Accounts::refuse(std::string path, Refusal refusal, Times times) {
  // answer() takes the lock, so this must not.
  answer(std::move(path), reply_of(refusal), times);
}

void Accounts::answer(std::string path, Reply reply, Times times) {
  std::lock_guard lock(state_->mutex);
  // `path` is written without the API prefix, as in "/auth/login"; with the prefix it would never
  // match.
  state_->queued[std::move(path)].push_back({std::move(reply), times});
}

void Accounts::clear_switches() {
  std::lock_guard lock(state_->mutex);
  // Drops the queued answers only. Maintenance and the expired-catalog switch have their own
  // setters and stay as they are.
  state_->queued.clear();
}

void Accounts::on_answer(std::string path, std::function<void(const Exchange&)> watcher) {
  std::lock_guard lock(state_->mutex);
  // One watcher per path: a second call replaces the first, and an empty function turns it off.
  state_->watchers[std::move(path)] = std::move(watcher);
}

void Accounts::expire_access_tokens() {
  std::lock_guard lock(state_->mutex);
  // Touches only the tokens that exist now. The sessions live on, so a refresh gets a working
  // token again.
  for (auto& [token, access] : state_->access_tokens) access.expired = true;
}

void Accounts::expire_sessions(std::string_view username) {
  std::lock_guard lock(state_->mutex);
  if (const Account* account = state_->by_name(username)) {
    state_->end_sessions(account->id, ServiceSession::End::Expired);
  }
}

void Accounts::revoke_sessions(std::string_view username) {
  std::lock_guard lock(state_->mutex);
  if (const Account* account = state_->by_name(username)) {
    state_->end_sessions(account->id, ServiceSession::End::Revoked);
  }
}

void Accounts::revoke_ticket(std::string_view ticket_id, std::string reason, std::string message) {
  std::lock_guard lock(state_->mutex);
  if (auto found = state_->tickets.find(std::string(ticket_id)); found != state_->tickets.end()) {
    // Overwrites the reason of a ticket already revoked, unlike heartbeat(), which keeps the first
    // one.
    found->second.revoked = std::pair{std::move(reason), std::move(message)};
  }
}

std::vector<Exchange> Accounts::log() const {
  std::lock_guard lock(state_->mutex);
  // Returns a copy made under the lock, so the caller can read it while requests go on.
  return state_->log;
}

void Accounts::clear_log() {
  std::lock_guard lock(state_->mutex);
  state_->log.clear();
}

std::size_t Accounts::live_sessions(std::string_view username) const {
  std::lock_guard lock(state_->mutex);
  const Account* account = state_->by_name(username);
  if (account == nullptr) return 0;
  return static_cast<std::size_t>(std::ranges::count_if(state_->sessions, [&](const auto& s) {
    return s.account_id == account->id && s.end == ServiceSession::End::Live;
  }));
}

std::optional<std::int32_t> Accounts::zone_of(std::string_view username) const {
  std::lock_guard lock(state_->mutex);
  const Account* account = state_->by_name(username);
  // No value means either that the user is unknown or that no offset has been set.
  return account == nullptr ? std::nullopt : account->zone;
}

std::vector<std::string> Accounts::live_tickets(std::string_view username) const {
  std::lock_guard lock(state_->mutex);
  std::vector<std::string> live;
  const Account* account = state_->by_name(username);
  if (account == nullptr) return live;
  for (const auto& [id, ticket] : state_->tickets) {
    // Ids come out in the map's sorted order, not in the order of issue.
    if (ticket.account_id == account->id && !ticket.revoked) live.push_back(id);
  }
  return live;
}

bool Accounts::password_is(std::string_view username, std::string_view password) const {
  std::lock_guard lock(state_->mutex);
  const Account* account = state_->by_name(username);
  return account != nullptr && account->password == password;
}

DevelopmentSeed seed_development(Accounts& accounts) {
  DevelopmentSeed seed{
      .username = "dev", .password = random_token(12), .invite = random_code(4), .reset_code = {}};
  (void)accounts.add_account(seed.username, seed.password);
  accounts.add_invite(seed.invite);
  // Must follow add_account: for a name that doesn't exist yet, issue_reset_code returns an empty
  // string.
  seed.reset_code = accounts.issue_reset_code(seed.username);
  return seed;
}

}  // namespace devnet
