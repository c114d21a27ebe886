// The frame of every conversation with the network's account service: the client value each
// call is given, the versioned addresses, the request bodies, the one way a request is sent and
// its answer read, and the account error with its conversion into a player-facing `Failure`.
//
// Contract:
// - The service is an HTTP JSON API under "{base}/api/v1", `base` being the catalog's account
//   address with every trailing "/" removed (nothing else of it is changed or tested).
// - Request bodies are compact JSON objects with exactly the members of their record, in the
//   record's order. Each body is written into a `platform::Secret` made for that request and
//   handed to the HTTP layer without a copy; the buffer, whole capacity included, is zeroed
//   when the request returns, whatever its outcome. Operations that take a password copy it
//   into the request record's own `Secret`, which they wipe as soon as the request returns.
// - A 2xx answer is success and its body is returned as it came (in the buffer the HTTP layer
//   reserved for it, never moved); an answer that holds a token is wiped by its decoder
//   (`decode_session`, `decode_refresh`) and the tokens go into secrets; any other status is a
//   refusal read as an `ErrorBody` (an unreadable refusal is a bare status). Nothing is
//   retried here, and no redirect is followed.
// - The frame keeps no state: `AccountClient` only borrows, so calls may run on any threads at
//   once. Serializing a session's calls is the callers' business.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <fmt/format.h>

#include "core/failure.h"
#include "core/net/http.h"
#include "platform/secret.h"
#include "proto/account.h"

namespace core {

class DataDir;
class KeepGate;  // session.h

// What sign-in, registration and reset tell the service about this computer.
struct Device {
  std::string name;
  std::string os;
  friend bool operator==(const Device&, const Device&) = default;
};

// Whether the game's strict folders are still as installed; sent with every heartbeat.
enum class Integrity : std::uint8_t { Ok, Changed };

// The request bodies, members in wire order.
struct LoginRequest {
  std::string username;
  platform::Secret password;
  Device device;
};
struct RegisterRequest {
  std::string username;
  platform::Secret password;
  std::string invite;
  Device device;
  bool accept_terms = false;
  std::optional<bool> accept_consent;  // none is written as null
};
struct ResetRequest {
  std::string username;
  std::string code;           // the code from the Telegram bot
  platform::Secret password;  // the new password
  Device device;
};
struct RefreshRequest {
  platform::Secret refresh_token;
};
struct ZoneRequest {
  std::int32_t utc_offset = 0;  // minutes east of UTC
};
struct TelegramRequest {
  platform::Secret password;
};
struct TicketRequest {
  std::string server_id;
  std::uint64_t build_version = 0;
  std::string launcher_version;
  std::string platform;
};
struct ReleaseRequest {
  std::string ticket_id;
};
struct HeartbeatRequest {
  std::string ticket_id;
  Integrity integrity = Integrity::Ok;
};

// The answer of sign-in, registration and reset with its tokens held as secrets; the expiry is
// checked but not kept.
struct SessionAnswer {
  proto::Account account;
  platform::Secret access_token;
  platform::Secret refresh_token;
};

// The answer of a session refresh, likewise.
struct RefreshAnswer {
  platform::Secret access_token;
  platform::Secret refresh_token;
};

// One request's body; `std::monostate` for none.
using RequestBody =
    std::variant<std::monostate, LoginRequest, RegisterRequest, ResetRequest, RefreshRequest,
                 ZoneRequest, TelegramRequest, TicketRequest, ReleaseRequest, HeartbeatRequest>;

// Why an account call failed: exactly one of three kinds. The texts are English and begin with
// the request's full address; they go to logs and into a failure's detail.
struct AccountError {
  // The service could not be reached or answered something unusable.
  struct Unavailable {
    std::string text;
  };
  // The secure connection was refused.
  struct Tls {
    std::string text;
  };
  // The service refused with a coded error.
  struct Service {
    proto::ErrorDetail error;
  };

  std::variant<Unavailable, Tls, Service> reason;

  [[nodiscard]] static AccountError unavailable(std::string text);
  [[nodiscard]] static AccountError tls(std::string text);
  [[nodiscard]] static AccountError service(proto::ErrorDetail error);

  // The service's code when the service refused; none otherwise.
  [[nodiscard]] std::optional<proto::ErrorCode> code() const;
  // The service's refusal, when it is one.
  [[nodiscard]] const proto::ErrorDetail* detail() const;
  // True when the service refused with `code`.
  [[nodiscard]] bool is(proto::ErrorCode code) const { return this->code() == code; }

  // The failure to show: ACC-01 for `Unavailable`, TLS-01 for `Tls`, and by the code for
  // `Service`, whose detail is the ban text when there is a ban, else "retry after {n} s" when
  // the service named a wait, else "{code}: {message}".
  [[nodiscard]] Failure failure() const;
  // For logs: the text of `Unavailable` and `Tls`, "{code}: {message}" of `Service`.
  [[nodiscard]] std::string text() const;
};

// What every account call is given; all are borrowed and assembled by the caller.
struct AccountClient {
  const Agents& agents;
  std::string_view base;  // the service's base address exactly as the catalog gives it
  const DataDir& data;    // its "session.lock", vault entry and environment serve the session calls
  // The gate a sign-out closes to the sessions begun before it; none lets every session be kept.
  const KeepGate* gate = nullptr;

  // `base` without its trailing "/", then "/api/v1", then `path`.
  [[nodiscard]] std::string address(std::string_view path) const;

  // Sends one request: `access_token` goes into "authorization: Bearer …" when given; `body`
  // is written compact into a fresh secret buffer, sent without a copy and wiped afterwards.
  // Gives the body of a 2xx answer as it came, or the error.
  [[nodiscard]] std::expected<std::string, AccountError> request(
      net::Method method, std::string_view path, std::optional<std::string_view> access_token,
      const RequestBody& body = {}) const;
};

namespace account {

// `base` without its trailing "/", then "/api/v1", then `path`.
[[nodiscard]] std::string address(std::string_view base, std::string_view path);

// The compact JSON of a request body; empty for none.
[[nodiscard]] platform::Secret encode(const RequestBody& body);

// Decodes the 2xx answer `body` of `path` as the record `T`; a body that does not decode is
// `Unavailable` with "{address}: answer not understood: {reader's message}".
template <class T>
[[nodiscard]] std::expected<T, AccountError> decode(const AccountClient& client,
                                                    std::string_view path, std::string_view body);

// Decodes the answer of sign-in, registration and reset (read as `proto::SessionResponse`, with
// the address rebuilt from `base` and `path` in an error), then wipes `body`, whole capacity, and
// empties it, whether it decoded or not. The tokens go straight into their secrets (see
// `records::read_secret`).
[[nodiscard]] std::expected<SessionAnswer, AccountError> decode_session(std::string_view base,
                                                                        std::string_view path,
                                                                        std::string& body);
// The same for the answer of a refresh (`proto::RefreshResponse`).
[[nodiscard]] std::expected<RefreshAnswer, AccountError> decode_refresh(std::string_view base,
                                                                        std::string_view path,
                                                                        std::string& body);

// Overwrites the whole capacity of an answer body that held a secret and empties it.
void wipe_answer(std::string& body) noexcept;

// The device record: the computer's name without control characters, at most 64 characters,
// "computer" when nothing is left; the system's own name as `os`.
[[nodiscard]] Device device();
// `device` from a raw computer name (none when the system gives none).
[[nodiscard]] Device device_named(std::optional<std::string_view> computer_name);

// A text from the service or a game server made safe to show: control characters dropped
// (U+0000-U+001F, U+007F-U+009F), at most the first 300 characters kept, then Unicode white
// space trimmed from both ends. Ill-formed UTF-8 is shown as U+FFFD.
[[nodiscard]] std::string service_text(std::string_view text);

// "{address}: answer not understood: {message}"
[[nodiscard]] AccountError not_understood(std::string_view address, std::string_view message);

}  // namespace account

template <class T>
std::expected<T, AccountError> account::decode(const AccountClient& client, std::string_view path,
                                               std::string_view body) {
  auto decoded = T::from_slice(body);
  if (!decoded)
    return std::unexpected(not_understood(client.address(path), decoded.error().message));
  return std::move(*decoded);
}

}  // namespace core
