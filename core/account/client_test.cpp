/*
 * Checks the account client at two levels: the pure helpers (addresses, body encoding, answer
 * decoding, failure mapping, text cleaning) on tables of inputs, and `AccountClient::request`
 * against an account service run inside the test process. The network tests share a fixture that
 * routes replies by method and path and records each request that arrives, so both the bytes sent
 * and the error made from the answer can be compared. Answer decoding is checked against the
 * protocol's own records instead of fixed results, and wiping is checked by looking at the memory
 * itself. On Windows a single skipped test takes the place of all this.
 */
#ifdef _WIN32
#include <gtest/gtest.h>

TEST(ClientStandIn, RunsOnLinuxOnly) {
  GTEST_SKIP()
      << "the client tests steer the stand-in account service from inside this process (accounts, "
         "invites, refusals); the stand-in network is built on the Linux side only";
}
#else
#include "core/account/client.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <tuple>
#include <vector>

#include "core/testing/account_world.h"
#include "devnet/accounts.h"

namespace core {
namespace {

using proto::ErrorCode;
using testing::AccountWorld;
using ::testing::HasSubstr;
using testing::ReleasedSecrets;
using ::testing::StartsWith;

// Copies the secret into an ordinary string so that it can be compared and printed; the buffer
// made by `encode` is released when this returns.
std::string encoded(const RequestBody& body) { return std::string(account::encode(body).view()); }

// The last two cases show that a path within the base is kept as it is: a base already ending in
// "/api" gives "/api/api/v1/me", not a merged prefix.
TEST(AccountAddress, TrimsOnlyTrailingSlashes) {
  const std::vector<std::pair<std::string_view, std::string_view>> cases{
      {"https://acc.example", "https://acc.example/api/v1/me"},
      {"https://acc.example/", "https://acc.example/api/v1/me"},
      {"https://acc.example///", "https://acc.example/api/v1/me"},
      {"https://acc.example/api", "https://acc.example/api/api/v1/me"},
      {"https://acc.example/x/", "https://acc.example/x/api/v1/me"},
  };
  for (const auto& [base, address] : cases) EXPECT_EQ(account::address(base, "/me"), address);
}

// The records are filled by position, so these cases depend on the field order in the header as
// well as on the order in which the visitor writes.
TEST(AccountBodies, AreCompactWithMembersInWireOrder) {
  const Device device{.name = "pc", .os = "Linux"};
  EXPECT_EQ(encoded(LoginRequest{"steve", platform::Secret("pw"), device}),
            R"({"username":"steve","password":"pw","device":{"name":"pc","os":"Linux"}})");
  // No consent answer must appear as null with its key present; the next case gives false, which
  // must not be confused with it.
  EXPECT_EQ(
      encoded(RegisterRequest{"steve", platform::Secret("pw"), "inv", device, true, std::nullopt}),
      R"({"username":"steve","password":"pw","invite":"inv",)"
      R"("device":{"name":"pc","os":"Linux"},"accept_terms":true,"accept_consent":null})");
  EXPECT_EQ(encoded(RegisterRequest{"s", platform::Secret("p"), "i", device, false, false}),
            R"({"username":"s","password":"p","invite":"i",)"
            R"("device":{"name":"pc","os":"Linux"},"accept_terms":false,"accept_consent":false})");
  EXPECT_EQ(encoded(ResetRequest{"steve", "123456", platform::Secret("new"), device}),
            R"({"username":"steve","code":"123456","password":"new",)"
            R"("device":{"name":"pc","os":"Linux"}})");
  EXPECT_EQ(encoded(RefreshRequest{platform::Secret("r1")}), R"({"refresh_token":"r1"})");
  EXPECT_EQ(encoded(ZoneRequest{-180}), R"({"utc_offset":-180})");
  // Written as a subtraction because 2147483648 does not fit an `int`, so negating it would not be
  // an `int` expression. The value is the lowest a 32-bit offset can hold.
  EXPECT_EQ(encoded(ZoneRequest{-2147483647 - 1}), R"({"utc_offset":-2147483648})");
  EXPECT_EQ(encoded(TelegramRequest{platform::Secret("pw")}), R"({"password":"pw"})");
  // The largest 64-bit value, far above 2^53, where a double stops holding every integer: a writer
  // that went through floating point would change the digits.
  EXPECT_EQ(encoded(TicketRequest{"alpha", 18446744073709551615ull, "0.3.2", "linux-x86_64"}),
            R"({"server_id":"alpha","build_version":18446744073709551615,)"
            R"("launcher_version":"0.3.2","platform":"linux-x86_64"})");
  EXPECT_EQ(encoded(ReleaseRequest{"t1"}), R"({"ticket_id":"t1"})");
  EXPECT_EQ(encoded(HeartbeatRequest{"t1", Integrity::Ok}),
            R"({"ticket_id":"t1","integrity":"ok"})");
  EXPECT_EQ(encoded(HeartbeatRequest{"t1", Integrity::Changed}),
            R"({"ticket_id":"t1","integrity":"changed"})");
  // No body encodes to no bytes at all, not to "{}" or "null".
  EXPECT_EQ(encoded(std::monostate{}), "");
}

TEST(AccountBodies, EscapeStringsAsJsonRequires) {
  // The zero byte is appended as a one-character string, because a string literal converted to
  // `std::string` ends at its first zero and the byte would be lost.
  const std::string password =
      std::string("q\"b\\s\b\t\n\f\r") + '\x01' + '\x1f' + '\x7f' + "Стив/" + std::string(1, '\0');
  EXPECT_EQ(
      encoded(TelegramRequest{platform::Secret(password)}),
      std::string(R"({"password":"q\"b\\s\b\t\n\f\r\u0001\u001f)") + '\x7f' + R"(Стив/\u0000"})");
}

// Every code with the failure it becomes, and the detail when the service gave a message.
// The answers that carry tokens are read into secrets by the core's own reader, which must take
// and refuse exactly what the protocol's records do, with the same messages; the body is wiped,
// whole capacity, whatever the outcome.
TEST(AccountAnswers, ReadAsTheProtocolsRecordsAndAreWiped) {
  const std::string_view kBase = "https://acc.example";
  const std::string_view kAccount = R"({"id":"7","username":"steve"})";
  // Both decoders get every body, so one that suits the first can serve as a refusal for the
  // second. The list covers the object and array forms, escapes, reordered and extra members, a
  // missing or mistyped member, a negative expiry, a duplicate key, a lone surrogate, a byte that
  // is not UTF-8, text after the end and plain non-JSON. The doubled braces are how fmt writes a
  // literal brace.
  const std::vector<std::string> bodies = {
      fmt::format(R"({{"account":{},"access_token":"at-1","access_expires_in":900,)"
                  R"("refresh_token":"rt-1"}})",
                  kAccount),
      fmt::format(R"([{},"at\"2\u0041",900,"rt\/2"])", kAccount),
      fmt::format(R"({{"refresh_token":"r","extra":[1,{{}}],"access_expires_in":1,)"
                  R"("access_token":"a","account":["7","steve"]}})",
                  kAccount),
      fmt::format(R"({{"account":{},"access_token":"a","access_expires_in":900}})", kAccount),
      fmt::format(
          R"({{"account":{},"access_token":7,"access_expires_in":900,"refresh_token":"r"}})",
          kAccount),
      fmt::format(
          R"({{"account":{},"access_token":"a","access_expires_in":-1,"refresh_token":"r"}})",
          kAccount),
      R"({"access_token":"at-3","access_expires_in":900,"refresh_token":"rt-3"})",
      R"(["at-4",900,"rt-4"])",
      R"({"access_token":"a","access_token":"b","access_expires_in":9,"refresh_token":"r"})",
      R"({"access_token":"\ud800","access_expires_in":9,"refresh_token":"r"})",
      "{\"access_token\":\"\xFF\",\"access_expires_in\":9,\"refresh_token\":\"r\"}",
      R"({"access_token":"a","access_expires_in":9,"refresh_token":"r"} x)",
      "not json",
  };
  // Looks at the buffer up to its capacity. The string is empty by then, so a check from `begin()`
  // to `end()` would cover nothing and pass even with the token still in memory.
  const auto wiped = [](const std::string& body) {
    return body.empty() && std::all_of(body.data(), body.data() + body.capacity(),
                                       [](char c) { return c == '\0'; });
  };
  for (const auto& text : bodies) {
    // Decoding destroys its input, so it works on a copy; `text` stays whole for the protocol's
    // decoder and for the failure messages.
    std::string body = text;
    const auto theirs = proto::SessionResponse::from_slice(text);
    const auto mine = account::decode_session(kBase, "/auth/login", body);
    // Fatal on a mismatch, because the branches below read the value or the error of `mine`
    // according to what `theirs` holds.
    ASSERT_EQ(mine.has_value(), theirs.has_value()) << text;
    EXPECT_TRUE(wiped(body)) << text;
    if (theirs) {
      EXPECT_EQ(mine->account, theirs->account);
      EXPECT_EQ(mine->access_token.view(), theirs->access_token);
      EXPECT_EQ(mine->refresh_token.view(), theirs->refresh_token);
    } else {
      // Compares the whole text, so a reader message worded differently from the protocol's fails
      // here, as does a wrongly rebuilt address.
      EXPECT_EQ(mine.error().text(),
                "https://acc.example/api/v1/auth/login: answer not "
                "understood: " +
                    theirs.error().message);
    }

    // Filled again because the first decoder has emptied it.
    body = text;
    const auto their_refresh = proto::RefreshResponse::from_slice(text);
    const auto my_refresh = account::decode_refresh(kBase, "/auth/refresh", body);
    ASSERT_EQ(my_refresh.has_value(), their_refresh.has_value()) << text;
    EXPECT_TRUE(wiped(body)) << text;
    if (their_refresh) {
      EXPECT_EQ(my_refresh->access_token.view(), their_refresh->access_token);
      EXPECT_EQ(my_refresh->refresh_token.view(), their_refresh->refresh_token);
    } else {
      EXPECT_EQ(my_refresh.error().text(),
                "https://acc.example/api/v1/auth/refresh: answer not "
                "understood: " +
                    their_refresh.error().message);
    }
  }
}

TEST(AccountFailure, MapsEveryServiceCode) {
  // Codes that fall to the mapping's default are listed as well, so giving one of them a case of
  // its own shows up here as a change.
  const std::vector<std::pair<ErrorCode, FailureCode>> table{
      {ErrorCode::kBadRequest, FailureCode::Acc01},
      {ErrorCode::kInviteInvalid, FailureCode::Acc01},
      {ErrorCode::kUsernameInvalid, FailureCode::Acc01},
      {ErrorCode::kPasswordWeak, FailureCode::Acc01},
      {ErrorCode::kTermsRequired, FailureCode::Acc01},
      {ErrorCode::kConsentRequired, FailureCode::Acc01},
      {ErrorCode::kInvalidCredentials, FailureCode::Auth01},
      {ErrorCode::kAccessExpired, FailureCode::Acc01},
      {ErrorCode::kSessionExpired, FailureCode::Auth02},
      {ErrorCode::kSessionRevoked, FailureCode::Auth02},
      {ErrorCode::kAccountBanned, FailureCode::Auth03},
      {ErrorCode::kNotFound, FailureCode::Acc01},
      {ErrorCode::kServerUnknown, FailureCode::Tkt02},
      {ErrorCode::kTicketUnknown, FailureCode::Acc01},
      {ErrorCode::kUsernameTaken, FailureCode::Acc01},
      {ErrorCode::kBuildOutdated, FailureCode::Tkt01},
      {ErrorCode::kLauncherOutdated, FailureCode::Tkt01},
      {ErrorCode::kRateLimited, FailureCode::Auth04},
      {ErrorCode::kInternal, FailureCode::Acc01},
      {ErrorCode::kUnavailable, FailureCode::Acc01},
      {ErrorCode::kServerMaintenance, FailureCode::Acc01},
      {ErrorCode::kCatalogExpired, FailureCode::Cat02},
      {ErrorCode::kResetCodeInvalid, FailureCode::Acc01},
      {ErrorCode::kTelegramRelinkTooSoon, FailureCode::Acc01},
      {ErrorCode::kUnknown, FailureCode::Acc01},
  };
  // Pins the number of rows, so that one dropped by accident is noticed.
  ASSERT_EQ(table.size(), 25u);
  for (const auto& [code, expected] : table) {
    // With neither a wait nor a ban, the detail takes its last form, the code's wire name followed
    // by the message.
    const auto failure =
        AccountError::service({.code = code, .message = "m", .retry_after = {}, .ban = {}})
            .failure();
    EXPECT_EQ(failure.code, expected) << proto::as_str(code);
    EXPECT_EQ(failure.detail, std::string(proto::as_str(code)) + ": m");
  }
}

TEST(AccountFailure, DetailIsTheBanThenTheWaitThenTheCode) {
  // `until` counts seconds from the Unix epoch: 86400 is exactly one day, hence 1970-01-02
  // 00:00:00 in the expected text.
  const proto::Ban ban{.reason = "cheats", .until = 86400};
  const std::string ban_text = "Аккаунт заблокирован до 1970-01-02 00:00:00 UTC. Причина: cheats";
  struct Case {
    proto::ErrorDetail detail;
    FailureCode code;
    std::string text;
  };
  // The second row carries both a wait and a ban and expects the ban text under the rate-limit
  // code, which shows that detail and code are chosen independently. A ban without reason or end
  // gives the bare sentence, and an empty message leaves the code with its colon and space.
  const std::vector<Case> cases{
      {{.code = ErrorCode::kRateLimited, .message = "slow", .retry_after = 30, .ban = {}},
       FailureCode::Auth04,
       "retry after 30 s"},
      {{.code = ErrorCode::kRateLimited, .message = "slow", .retry_after = 30, .ban = ban},
       FailureCode::Auth04,
       ban_text},
      {{.code = ErrorCode::kAccountBanned, .message = "never shown", .retry_after = {}, .ban = ban},
       FailureCode::Auth03,
       ban_text},
      {{.code = ErrorCode::kAccountBanned,
        .message = "",
        .retry_after = {},
        .ban = proto::Ban{.reason = "", .until = {}}},
       FailureCode::Auth03,
       "Аккаунт заблокирован"},
      {{.code = ErrorCode::kInvalidCredentials, .message = "", .retry_after = {}, .ban = {}},
       FailureCode::Auth01,
       "invalid_credentials: "},
  };
  for (const auto& c : cases) {
    const auto failure = AccountError::service(c.detail).failure();
    EXPECT_EQ(failure.code, c.code);
    EXPECT_EQ(failure.detail, c.text);
  }
  // The two other kinds pass their text on unchanged and have a fixed failure code each.
  EXPECT_EQ(AccountError::unavailable("u").failure(), (Failure{FailureCode::Acc01, "u"}));
  EXPECT_EQ(AccountError::tls("t").failure(), (Failure{FailureCode::Tls01, "t"}));
}

TEST(AccountDevice, CleansTheComputerName) {
  const std::string seventy(70, 'a');
  // Builds 66 letters of two bytes each, 132 bytes in all, which is two letters over the limit.
  // The expected name is the first 128 bytes; a limit counted in bytes would stop after 32
  // letters.
  const std::string cyrillic64 = [] {
    std::string s;
    for (int i = 0; i < 66; ++i) s += "ж";
    return s;
  }();
  // The strings are owned by the table, since `device_named` takes only a view of each name.
  const std::vector<std::pair<std::optional<std::string>, std::string>> cases{
      {std::nullopt, "computer"},
      {"", "computer"},
      {"\x01\x1f\x7f\t", "computer"},
      {"\xC2\x85\xC2\x9F", "computer"},  // U+0085 and U+009F: controls
      {"bad\xFF", "computer"},           // not valid Unicode
      {" my\tpc ", " mypc "},            // no trimming
      {seventy, std::string(64, 'a')},
      {cyrillic64, cyrillic64.substr(0, 128)},  // 64 characters, 128 bytes
  };
  for (const auto& [name, expected] : cases) {
    const Device device = account::device_named(name);
    EXPECT_EQ(device.name, expected);
    // A fixed name is enough, as this branch is not compiled on Windows.
    EXPECT_EQ(device.os, "Linux");
  }
  // The real computer name depends on the machine, so only the promise that it is never empty can
  // be checked.
  EXPECT_FALSE(account::device().name.empty());
}

TEST(AccountServiceText, DropsControlsCutsAndTrims) {
  // In the row of 299 letters, two spaces and "y", the cut keeps the letters and one space, 300
  // characters, and trimming then removes that space. In the last row the literal is split after
  // `\xFF` because a following "b" would be read as another hex digit of the escape.
  const std::vector<std::pair<std::string, std::string>> cases{
      {"  \aServer restarts\x07 \n", "Server restarts"},
      {"\xE3\x80\x80\xC2\xA0слово\xE2\x80\xAF", "слово"},  // ideographic, no-break, narrow spaces
      {std::string(400, 'x'), std::string(300, 'x')},
      {std::string(299, 'x') + "  y", std::string(299, 'x')},  // trimmed after the cut
      {"\x01\x02\x03", ""},
      {"a\xFF"
       "b",
       "a\xEF\xBF\xBD"
       "b"},  // ill-formed bytes shown as U+FFFD
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(account::service_text(text), expected);
}

// Gives each test a fresh world and an empty record of requests, so that indices into `seen_`
// start from zero.
class AccountRequest : public ::testing::Test {
 protected:
  // A fatal failure here keeps the test body from running against a world that did not start.
  void SetUp() override { ASSERT_TRUE(world_.ready()); }

  // Answers `path` with `reply` and remembers what came.
  void answer(std::string method, std::string path, devnet::Reply reply) {
    // The prefix is spelled out instead of taken from the client, so a wrongly built address
    // misses the route. The handler keeps its own copy of `reply`, as it runs after `answer` has
    // returned. The tests count on a later reply for the same method and path replacing the
    // earlier one.
    world_.site().route(std::move(method), "/api/v1" + path, [this, reply](const devnet::Asked& a) {
      seen_.push_back(a);
      return reply;
    });
  }

  AccountWorld world_;
  std::vector<devnet::Asked> seen_;
};

TEST_F(AccountRequest, SendsMethodAddressTokenAndBody) {
  // The three replies are a 204 without content, a JSON body and a body that is not JSON. All
  // count as success, because `request` judges by the status and leaves reading to the caller.
  answer("POST", "/launch/release", {.status = 204, .content_type = "text/plain"});
  answer("GET", "/me", {.status = 200, .body = "{}"});
  answer("POST", "/auth/logout", {.status = 200, .body = "<html>not json</html>"});
  const auto client = world_.client();

  ASSERT_TRUE(client.request(net::Method::Post, "/launch/release", "tok", ReleaseRequest{"t1"}));
  ASSERT_TRUE(client.request(net::Method::Get, "/me", "tok"));
  // An answer that is not read may be anything.
  ASSERT_TRUE(client.request(net::Method::Post, "/auth/logout", std::nullopt));

  // Fatal, since the lines below index the record; the requests are sent one after another, so it
  // is in call order.
  ASSERT_EQ(seen_.size(), 3u);
  EXPECT_EQ(seen_[0].method, "POST");
  EXPECT_EQ(seen_[0].path, "/api/v1/launch/release");
  EXPECT_EQ(seen_[0].headers.at("authorization"), "Bearer tok");
  EXPECT_EQ(seen_[0].headers.at("content-type"), "application/json");
  EXPECT_EQ(seen_[0].body, R"({"ticket_id":"t1"})");
  EXPECT_EQ(seen_[1].method, "GET");
  EXPECT_EQ(seen_[1].headers.at("authorization"), "Bearer tok");
  EXPECT_FALSE(seen_[2].headers.contains("authorization"));
  // Without a body there is no content type either, which tells "no body" apart from an empty JSON
  // one.
  EXPECT_FALSE(seen_[2].headers.contains("content-type"));
  EXPECT_EQ(seen_[2].body, "");
}

TEST_F(AccountRequest, ReadsRefusalsAndUnusableAnswers) {
  const auto client = world_.client();
  const std::string me = client.address("/me");

  // A bare 404: the status alone.
  world_.site().fault("/api/v1/me", devnet::Fault::answer(404));
  auto bare = client.request(net::Method::Get, "/me", "t");
  // Must hold before `error()` is read, which is only allowed on a result without a value.
  ASSERT_FALSE(bare);
  EXPECT_EQ(bare.error().failure(), (Failure{FailureCode::Acc01, me + ": status 404"}));

  // A coded refusal, with a code the launcher knows and one it does not.
  answer("GET", "/me",
         {.status = 401, .body = R"({"error":{"code":"invalid_credentials","message":"no"}})"});
  auto refused = client.request(net::Method::Get, "/me", "t");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code(), ErrorCode::kInvalidCredentials);
  EXPECT_EQ(refused.error().failure(), (Failure{FailureCode::Auth01, "invalid_credentials: no"}));

  // The unrecognised code is read as `kUnknown`, so the detail says "unknown" and not "teapot",
  // while the service's message survives.
  answer("GET", "/me", {.status = 418, .body = R"({"error":{"code":"teapot","message":"hot"}})"});
  auto unknown = client.request(net::Method::Get, "/me", "t");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().failure(), (Failure{FailureCode::Acc01, "unknown: hot"}));

  // A refusal whose body is no error body, and one without a code.
  answer("GET", "/me", {.status = 500, .body = "<html>oops</html>"});
  auto html = client.request(net::Method::Get, "/me", "t");
  ASSERT_FALSE(html);
  EXPECT_EQ(html.error().text(), me + ": status 500");
  // An error object without a code does not decode as a refusal, so the message "x" is dropped and
  // the bare status is all that is reported.
  answer("GET", "/me", {.status = 400, .body = R"({"error":{"message":"x"}})"});
  EXPECT_EQ(client.request(net::Method::Get, "/me", "t").error().text(), me + ": status 400");

  // A success that does not decode, for a call that reads it.
  answer("POST", "/auth/login", {.status = 200, .body = "not json"});
  // Succeeds although the body is not JSON; the error arises only in the decoder, which rebuilds
  // the address from base and path and so names the same call.
  auto body = client.request(net::Method::Post, "/auth/login", std::nullopt);
  ASSERT_TRUE(body);
  auto session = account::decode_session(world_.base(), "/auth/login", *body);
  ASSERT_FALSE(session);
  EXPECT_THAT(session.error().text(),
              StartsWith(client.address("/auth/login") + ": answer not understood: "));
  EXPECT_EQ(session.error().failure().code, FailureCode::Acc01);

  // An answer over 64 KiB.
  answer("GET", "/me", {.status = 200, .body = std::string(65537, ' ')});
  EXPECT_EQ(client.request(net::Method::Get, "/me", "t").error().text(),
            me + ": the body is larger than named");
}

TEST_F(AccountRequest, NetworkFailuresNameTheAddress) {
  auto secure = world_.network().add("accounts-tls", 0, /*tls=*/true);
  ASSERT_TRUE(secure);
  // The launcher trusts only the public web roots, not the stand-in's authority.
  const std::string tls_base = (*secure)->url();
  // The client stores the base as a view, so `tls_base` has to be a named string that outlives it.
  const AccountClient tls_client{world_.agents(), tls_base, world_.data()};
  auto tls = tls_client.request(net::Method::Get, "/status", std::nullopt);
  ASSERT_FALSE(tls);
  // Tests the kind before the failure code, so that a mistake in sorting the network error is told
  // apart from one in the mapping.
  ASSERT_TRUE(std::holds_alternative<AccountError::Tls>(tls.error().reason));
  const Failure failure = tls.error().failure();
  EXPECT_EQ(failure.code, FailureCode::Tls01);
  EXPECT_THAT(failure.detail, StartsWith(tls_base + "/api/v1/status: "));
  // The detail has to come from the network error's bare `detail`; this general phrase in it would
  // mean that the full text had been used instead.
  EXPECT_THAT(failure.detail, ::testing::Not(HasSubstr("secure connection refused")));

  auto spare = world_.network().add("gone");
  ASSERT_TRUE(spare);
  // The address is copied out while the server is still there, then the server is stopped, so the
  // request goes to a port where nothing answers.
  const std::string closed = (*spare)->url();
  (*spare)->stop();
  const AccountClient gone{world_.agents(), closed, world_.data()};
  auto down = gone.request(net::Method::Get, "/status", std::nullopt);
  ASSERT_FALSE(down);
  EXPECT_EQ(down.error().failure().code, FailureCode::Acc01);
  EXPECT_THAT(down.error().text(), StartsWith(closed + "/api/v1/status: no answer: "));
}

// The body is written into a secret buffer and wiped over its whole capacity once the request
// is over, whatever the outcome.
TEST_F(AccountRequest, WipesTheBodyAfterEveryRequest) {
  world_.site().fault("/api/v1/auth/login", devnet::Fault::answer(503));
  const auto client = world_.client();
  // The encoded body up to the end of the password. The device follows it in the real body, so
  // this is matched as a prefix and not as the whole block.
  const std::string prefix = R"({"username":"steve","password":"correct horse")";
  // A second round checks that the wipe also happens when the same client sends the same request
  // again.
  for (int attempt = 0; attempt < 2; ++attempt) {
    ReleasedSecrets released;
    {
      // Kept alive through the checks below, because the last of them encodes it again to learn
      // its full length.
      const RequestBody body =
          LoginRequest{"steve", platform::Secret("correct horse"), Device{"pc", "Linux"}};
      (void)client.request(net::Method::Post, "/auth/login", std::nullopt, body);
      const int index = released.find(prefix);
      ASSERT_GE(index, 0) << "the body was not in a secret buffer";
      // Taken as a copy, so that the secret released by `encoded(body)` below cannot affect the
      // block being checked.
      const auto block = released.seen()[static_cast<std::size_t>(index)];
      EXPECT_TRUE(block.zero_after);
      // The block must be large enough for the whole body: together with the zero check, this
      // shows that the part after the password was in the wiped buffer too.
      EXPECT_GE(block.before.size(), encoded(body).size());
    }
  }
}

}  // namespace
}  // namespace core
#endif  // _WIN32
