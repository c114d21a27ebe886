// The account service client's frame; see account.h.
//
// Request bodies are written by the protocol's own JSON writer rather than a JSON library: a
// library would keep its own copies of the password in ordinary strings, while writing straight
// into the request's secret buffer leaves no copy that is not wiped.
#include "core/account/client.h"

#include <cstddef>
#include <utility>

#include "core/files/files.h"
#include "core/files/records.h"
#include "platform/host.h"
#include "proto/json_writer.h"
#include "proto/kick.h"
#include "proto/utf8.h"

namespace core {
namespace {

// Every text of the frame.
constexpr std::string_view kApiPrefix = "/api/v1";
// The first slot takes the full request address and the second the HTTP layer's own text, so an
// error in a log names the call that failed.
constexpr std::string_view kAddressAndText = "{}: {}";
constexpr std::string_view kNotUnderstood = "{}: answer not understood: {}";
constexpr std::string_view kBareStatus = "{}: status {}";
constexpr std::string_view kRetryAfter = "retry after {} s";
constexpr std::string_view kCodeAndMessage = "{}: {}";
constexpr std::string_view kDefaultDeviceName = "computer";
constexpr std::string_view kIntegrityOk = "ok";
constexpr std::string_view kIntegrityChanged = "changed";

// Both limits count decoded characters, not bytes: 64 Cyrillic letters pass whole although they
// take 128 bytes.
constexpr std::size_t kDeviceNameChars = 64;
constexpr std::size_t kServiceTextChars = 300;

// --- texts ----------------------------------------------------------------------------------

bool is_control(char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

// Well-formed `text` without control characters, cut after `max_chars` characters.
std::string without_controls(std::string_view text, std::size_t max_chars) {
  // Dropped controls do not count towards `max_chars`, so "a", a tab and "b" with a limit of 2
  // still give "ab". The walk goes by whole characters, so the cut cannot split a multi-byte
  // sequence.
  std::string out;
  std::size_t kept = 0;
  for (std::size_t pos = 0; pos < text.size() && kept < max_chars;) {
    // Both callers hand in well-formed UTF-8: `device_named` tests its input first, and
    // `service_text` passes it through `lossy_text`.
    const proto::utf8::Decoded c = proto::utf8::decode(text.substr(pos));
    if (!is_control(c.value)) {
      out.append(text.substr(pos, c.length));
      ++kept;
    }
    pos += c.length;
  }
  return out;
}

// --- request bodies ---------------------------------------------------------------------------

using BodyWriter = proto::json::Writer<platform::Secret>;

// Must be called inside an open object, at the point where the record has its device: the writer
// emits members in call order, and that order is the wire order.
void write_device(BodyWriter& w, const Device& device) {
  w.key("device");
  w.begin_object();
  w.member("name", device.name);
  w.member("os", device.os);
  w.end_object();
}

// Has one overload per alternative of `RequestBody` and no catch-all, so a new request type
// without its own overload fails to compile in `std::visit` rather than being sent empty. The
// order of the calls in each overload is the order of the members on the wire.
struct BodyVisitor {
  BodyWriter& w;

  void operator()(const std::monostate&) const {}
  void operator()(const LoginRequest& r) const {
    w.begin_object();
    w.member("username", r.username);
    // The view goes from one secret buffer into the other; making a `std::string` of it here would
    // leave a copy that nothing wipes.
    w.member("password", r.password.view());
    write_device(w, r.device);
    w.end_object();
  }
  void operator()(const RegisterRequest& r) const {
    w.begin_object();
    w.member("username", r.username);
    w.member("password", r.password.view());
    w.member("invite", r.invite);
    write_device(w, r.device);
    w.key("accept_terms");
    w.boolean(r.accept_terms);
    w.key("accept_consent");
    // Three states reach the wire: true, false and null for no answer given. The key is written in
    // each case, so "not asked" stays distinct from "declined".
    if (r.accept_consent) {
      w.boolean(*r.accept_consent);
    } else {
      w.null();
    }
    w.end_object();
  }
  void operator()(const ResetRequest& r) const {
    w.begin_object();
    w.member("username", r.username);
    w.member("code", r.code);
    w.member("password", r.password.view());
    write_device(w, r.device);
    w.end_object();
  }
  void operator()(const RefreshRequest& r) const {
    w.begin_object();
    w.member("refresh_token", r.refresh_token.view());
    w.end_object();
  }
  void operator()(const ZoneRequest& r) const {
    w.begin_object();
    // The offset is signed: -180 stands for three hours west of UTC.
    w.key("utc_offset");
    w.number(r.utc_offset);
    w.end_object();
  }
  void operator()(const TelegramRequest& r) const {
    w.begin_object();
    w.member("password", r.password.view());
    w.end_object();
  }
  void operator()(const TicketRequest& r) const {
    w.begin_object();
    w.member("server_id", r.server_id);
    w.key("build_version");
    w.number(r.build_version);
    w.member("launcher_version", r.launcher_version);
    w.member("platform", r.platform);
    w.end_object();
  }
  void operator()(const ReleaseRequest& r) const {
    w.begin_object();
    w.member("ticket_id", r.ticket_id);
    w.end_object();
  }
  void operator()(const HeartbeatRequest& r) const {
    w.begin_object();
    w.member("ticket_id", r.ticket_id);
    w.member("integrity", r.integrity == Integrity::Ok ? kIntegrityOk : kIntegrityChanged);
    w.end_object();
  }
};

// A required member of an answer read straight into a secret; `room` is the answer's length.
auto secret_member(std::string_view name, platform::Secret& target, std::size_t room) {
  return proto::json::member(
      name, proto::json::Presence::kRequired,
      [&target, room](proto::json::Reader& r) { records::read_secret(r, target, room); });
}

// Decodes the answer `body` of `path` with `read(reader, answer, room)`, `room` being the body's
// length, then wipes the body whatever the outcome.
template <class Answer, class Read>
std::expected<Answer, AccountError> decode_wiping(std::string_view base, std::string_view path,
                                                  std::string& body, Read read) {
  Answer answer;
  // `decoded` tells only whether the read succeeded; the values land in `answer` through the
  // reference given to `read`. The body's length is taken here, while the body is still whole.
  auto decoded =
      proto::json::decode_with(body, [&](proto::json::Reader& r) { read(r, answer, body.size()); });
  // Wiping comes before the result is tested, so the success and failure paths both leave the body
  // empty. Nothing after this line may look into `body`.
  account::wipe_answer(body);
  if (!decoded) {
    // A read can fail after a token has already been stored, as when only the refresh token is
    // missing. That token goes with `answer`, whose secrets are wiped on release.
    return std::unexpected(
        account::not_understood(account::address(base, path), decoded.error().message));
  }
  return answer;
}

// Several service codes share one failure code, so the mapping cannot be reversed; callers that
// must tell them apart use `AccountError::code()`.
FailureCode failure_code(proto::ErrorCode code) {
  using proto::ErrorCode;
  switch (code) {
    case ErrorCode::kInvalidCredentials:
      return FailureCode::Auth01;
    case ErrorCode::kSessionExpired:
    case ErrorCode::kSessionRevoked:
      return FailureCode::Auth02;
    case ErrorCode::kAccountBanned:
      return FailureCode::Auth03;
    case ErrorCode::kRateLimited:
      return FailureCode::Auth04;
    case ErrorCode::kBuildOutdated:
    case ErrorCode::kLauncherOutdated:
      return FailureCode::Tkt01;
    case ErrorCode::kServerUnknown:
      return FailureCode::Tkt02;
    case ErrorCode::kCatalogExpired:
      return FailureCode::Cat02;
    // Takes in the codes without a case of their own, `kUnknown` and `kAccessExpired` among them.
    // A code added to the protocol also lands here without a compiler warning about the switch.
    default:
      return FailureCode::Acc01;
  }
}

}  // namespace

// --- AccountError -----------------------------------------------------------------------------

AccountError AccountError::unavailable(std::string text) {
  return {.reason = Unavailable{std::move(text)}};
}

AccountError AccountError::tls(std::string text) { return {.reason = Tls{std::move(text)}}; }

AccountError AccountError::service(proto::ErrorDetail error) {
  return {.reason = Service{std::move(error)}};
}

// The pointer leads into this error's own variant, so it is valid only while the error lives and
// `reason` is not reassigned.
const proto::ErrorDetail* AccountError::detail() const {
  const auto* refused = std::get_if<Service>(&reason);
  return refused == nullptr ? nullptr : &refused->error;
}

std::optional<proto::ErrorCode> AccountError::code() const {
  if (const auto* error = detail()) return error->code;
  return std::nullopt;
}

Failure AccountError::failure() const {
  if (const auto* down = std::get_if<Unavailable>(&reason)) {
    return {.code = FailureCode::Acc01, .detail = down->text};
  }
  if (const auto* refused = std::get_if<Tls>(&reason)) {
    return {.code = FailureCode::Tls01, .detail = refused->text};
  }
  // `Unavailable` and `Tls` have returned above, which leaves `Service`, the one alternative for
  // which `detail()` is not null.
  const proto::ErrorDetail& error = *detail();
  Failure failure{.code = failure_code(error.code), .detail = {}};
  // The ban outranks the wait, and neither changes the failure code: a rate-limited refusal with a
  // ban and a wait of 30 keeps AUTH-04 but shows the ban text.
  if (error.ban) {
    failure.detail = proto::ban_message(*error.ban);
  } else if (error.retry_after) {
    failure.detail = fmt::format(kRetryAfter, *error.retry_after);
  } else {
    failure.detail = fmt::format(kCodeAndMessage, proto::as_str(error.code), error.message);
  }
  return failure;
}

// Differs from `failure().detail` for a refusal that carries a ban or a wait: the log gets the
// code and message, not the text meant for the player.
std::string AccountError::text() const {
  if (const auto* down = std::get_if<Unavailable>(&reason)) return down->text;
  if (const auto* refused = std::get_if<Tls>(&reason)) return refused->text;
  const proto::ErrorDetail& error = *detail();
  return fmt::format(kCodeAndMessage, proto::as_str(error.code), error.message);
}

// --- AccountClient ----------------------------------------------------------------------------

std::string AccountClient::address(std::string_view path) const {
  return account::address(base, path);
}

std::expected<std::string, AccountError> AccountClient::request(
    net::Method method, std::string_view path, std::optional<std::string_view> access_token,
    const RequestBody& body) const {
  const std::string url = address(path);
  // Declared outside the block, so that the reply outlives the secret buffer, which is gone before
  // the answer is examined.
  std::expected<JsonReply, NetError> reply;
  {
    // Released, and so wiped over its whole capacity, as soon as the request has returned.
    const platform::Secret bytes = account::encode(body);
    // The alternative decides, not the length of the bytes: `std::monostate` sends no body at all,
    // which differs from sending an empty one.
    const bool has_body = !std::holds_alternative<std::monostate>(body);
    reply = net::request_json(agents, method, url, access_token,
                              has_body ? std::optional(bytes.view()) : std::nullopt);
  }
  if (!reply) {
    const NetError& error = reply.error();
    // A refused secure connection keeps a kind of its own, so that it ends as TLS-01; the other
    // network errors are folded into `Unavailable` and end as ACC-01.
    if (error.kind == NetError::Kind::Tls) {
      return std::unexpected(AccountError::tls(fmt::format(kAddressAndText, url, error.detail)));
    }
    return std::unexpected(
        AccountError::unavailable(fmt::format(kAddressAndText, url, error.text())));
  }
  // Moved out rather than copied: the answer may hold tokens, and a copy left in `reply` would
  // escape the decoder's wipe.
  if (reply->status >= 200 && reply->status <= 299) return std::move(reply->body);
  // Statuses outside 200-299 come here, redirects included. A body that is no error body leaves
  // only the number to report.
  auto refusal = proto::ErrorBody::from_slice(reply->body);
  if (!refusal) {
    return std::unexpected(AccountError::unavailable(fmt::format(kBareStatus, url, reply->status)));
  }
  return std::unexpected(AccountError::service(std::move(refusal->error)));
}

// --- helpers ----------------------------------------------------------------------------------

namespace account {

std::string address(std::string_view base, std::string_view path) {
  while (base.ends_with('/')) base.remove_suffix(1);
  std::string url;
  url.reserve(base.size() + kApiPrefix.size() + path.size());
  url.append(base).append(kApiPrefix).append(path);
  return url;
}

platform::Secret encode(const RequestBody& body) {
  platform::Secret out;
  // Room for a typical body up front, so that the bytes seldom move while they are written.
  if (!std::holds_alternative<std::monostate>(body)) out.reserve(256);
  // The writer refers to `out` and appends to it directly, so `out` must stay in place until the
  // visit is done.
  BodyWriter writer(out);
  std::visit(BodyVisitor{writer}, body);
  return out;
}

AccountError not_understood(std::string_view address, std::string_view message) {
  return AccountError::unavailable(fmt::format(kNotUnderstood, address, message));
}

void wipe_answer(std::string& body) noexcept {
  // The capacity is wiped, not just the length, since bytes past the end may remain from earlier
  // content. `clear()` alone would set the length to zero and leave the token in memory.
  platform::wipe(body.data(), body.capacity());
  body.clear();
}

std::expected<SessionAnswer, AccountError> decode_session(std::string_view base,
                                                          std::string_view path,
                                                          std::string& body) {
  return decode_wiping<SessionAnswer>(
      base, path, body, [](proto::json::Reader& r, SessionAnswer& answer, std::size_t room) {
        // Read as a required unsigned number and then dropped: an answer with a missing or
        // negative expiry is refused, though the value is not used.
        std::uint64_t expires_in = 0;
        // The members also fix the positions of the array form, so their order matters: account,
        // access token, expiry, refresh token. The record name is given so that the reader's
        // messages match those of `proto::SessionResponse`.
        r.read_record("struct SessionResponse", proto::json::Form::kObjectOrArray,
                      proto::json::required("account", answer.account),
                      secret_member("access_token", answer.access_token, room),
                      proto::json::required("access_expires_in", expires_in),
                      secret_member("refresh_token", answer.refresh_token, room));
      });
}

std::expected<RefreshAnswer, AccountError> decode_refresh(std::string_view base,
                                                          std::string_view path,
                                                          std::string& body) {
  return decode_wiping<RefreshAnswer>(
      base, path, body, [](proto::json::Reader& r, RefreshAnswer& answer, std::size_t room) {
        std::uint64_t expires_in = 0;
        // The array form is read in this order too, as in `["at-4",900,"rt-4"]`.
        r.read_record("struct RefreshResponse", proto::json::Form::kObjectOrArray,
                      secret_member("access_token", answer.access_token, room),
                      proto::json::required("access_expires_in", expires_in),
                      secret_member("refresh_token", answer.refresh_token, room));
      });
}

Device device_named(std::optional<std::string_view> computer_name) {
  std::string name;
  // A name that is not valid UTF-8 is dropped whole rather than repaired, so "bad" followed by the
  // byte 0xFF becomes "computer".
  if (computer_name && files::is_valid_utf8(*computer_name)) {
    name = without_controls(*computer_name, kDeviceNameChars);
  }
  // Catches three cases at once: no name, an invalid one, and one made only of control characters.
  // Spaces are not controls, so a name of spaces is kept.
  if (name.empty()) name = kDefaultDeviceName;
  return {.name = std::move(name), .os = std::string(platform::host::kOsName)};
}

Device device() {
  // Held in a local because `device_named` gets only a view of it.
  const auto name = platform::host::computer_name();
  return device_named(name ? std::optional<std::string_view>(*name) : std::nullopt);
}

std::string service_text(std::string_view text) {
  // Repair comes first, so the cut works on well-formed text and each U+FFFD counts as a
  // character. The result has a name because `trim` gives a view into it.
  const std::string kept = without_controls(files::lossy_text(text), kServiceTextChars);
  return std::string(proto::utf8::trim(kept));
}

}  // namespace account
}  // namespace core
