/*
 * Feeds literal JSON bodies to the account records and compares the values read or the exact error
 * text, then tries the two plain checks on time zones and Telegram links. Refused bodies mostly go
 * through error_of, which turns a result into one comparable string. The messages include line and
 * column, so a change to the wording or to where the reader notices an error breaks these tests
 * even when the same bodies are refused. Each test stands alone; the only shared value is a
 * constant digest.
 */
#include "proto/account.h"

#include <gtest/gtest.h>

namespace proto {
namespace {

// Sixty-four lowercase hex digits, the one form in which a catalog digest is accepted.
const std::string kDigest(64, 'a');

// Gives the error's message, or "ok" when the body was accepted, so a body let through by mistake
// shows up as "ok" against the expected message.
template <class T>
std::string error_of(std::string_view body) {
  auto result = T::from_slice(body);
  return result ? "ok" : result.error().message;
}

TEST(AccountRecords, SessionNeedsEveryMemberEvenUnusedOnes) {
  // The unknown member "extra", with a nested value inside it, is skipped and does not fail the
  // record.
  auto session = SessionResponse::from_slice(
      R"({"account":{"id":"u1","username":"Ник"},"access_token":"a","access_expires_in":900,)"
      R"("refresh_token":"r","extra":{"nested":[null]}})");
  ASSERT_TRUE(session) << session.error().message;
  EXPECT_EQ(session->account, (Account{"u1", "Ник"}));
  EXPECT_EQ(session->refresh_token, "r");

  // The column tells where the reader gave up. A missing field is noticed at the closing brace of
  // its own record: 76 is the end of the body, while 21 is the end of the inner account. A bad
  // number is reported at its last character, and a repeated name at once, at column 70, before
  // the fields still missing from that body are noticed.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {R"({"account":{"id":"u","username":"n"},"access_token":"a","refresh_token":"r"})",
       "missing field `access_expires_in` at line 1 column 76"},
      {R"({"account":{"id":"u","username":"n"},"access_token":"a","access_expires_in":-1,"refresh_token":"r"})",
       "invalid value: integer `-1`, expected u64 at line 1 column 78"},
      {R"({"account":{"id":"u","username":"n"},"access_token":"a","access_expires_in":1.5,"refresh_token":"r"})",
       "invalid type: floating point `1.5`, expected u64 at line 1 column 79"},
      {R"({"account":{"id":"u"},"access_token":"a","access_expires_in":1,"refresh_token":"r"})",
       "missing field `username` at line 1 column 21"},
      {R"({"account":{"id":"u","username":"n"},"access_token":"a","access_token":"a"})",
       "duplicate field `access_token` at line 1 column 70"},
      {R"({"account":{"id":"u","username":"n"},"access_token":"a","access_expires_in":1,"refresh_token":"r"} {})",
       "trailing characters at line 1 column 100"},
  };
  for (const auto& [body, message] : cases) EXPECT_EQ(error_of<SessionResponse>(body), message);
}

// No link may be written as null or by leaving the member out, and both read the same. Once an
// object is given, its fields are required: without "via" it fails at column 63, the brace that
// closes the link.
TEST(AccountRecords, TelegramLinkAndItsCatchAll) {
  auto none = MeResponse::from_slice(R"({"account":{"id":"u","username":"n"},"telegram":null})");
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->telegram);
  EXPECT_FALSE(MeResponse::from_slice(R"({"account":{"id":"u","username":"n"}})")->telegram);
  EXPECT_EQ(
      error_of<MeResponse>(R"({"account":{"id":"u","username":"n"},"telegram":{"linked_at":5}})"),
      "missing field `via` at line 1 column 63");

  // An empty spelling and one with a capital letter both land on the catch-all, since spellings
  // match exactly. The last case is the object form of an enumeration, which names the same value
  // as the plain string.
  const std::pair<std::string_view, LinkVia> vias[] = {
      {R"("invite")", LinkVia::kInvite},     {R"("launcher")", LinkVia::kLauncher},
      {R"("restored")", LinkVia::kRestored}, {R"("")", LinkVia::kUnknown},
      {R"("Invite")", LinkVia::kUnknown},    {R"({"launcher":null})", LinkVia::kLauncher},
  };
  for (const auto& [via, value] : vias) {
    const std::string body =
        R"({"account":{"id":"u","username":"n"},"telegram":{"linked_at":5,"via":)" +
        std::string(via) + "}}";
    auto me = MeResponse::from_slice(body);
    ASSERT_TRUE(me) << body << me.error().message;
    EXPECT_EQ(me->telegram->via, value) << via;
  }
  // The catch-all covers unknown spellings only: a number in place of the string is still an
  // error.
  EXPECT_NE(error_of<MeResponse>(
                R"({"account":{"id":"u","username":"n"},"telegram":{"linked_at":5,"via":3}})"),
            "ok");
}

// Unlike the link's origin, the state has no catch-all, so "Active" is refused and the message
// lists the accepted spellings. The two texts may be missing but not null.
TEST(AccountRecords, HeartbeatStatesAreStrict) {
  auto active = HeartbeatResponse::from_slice(R"({"state":"active"})");
  ASSERT_TRUE(active);
  EXPECT_EQ(active->state, TicketState::kActive);
  EXPECT_EQ(active->reason, "");
  EXPECT_EQ(active->message, "");
  auto revoked = HeartbeatResponse::from_slice(
      R"({"state":"revoked","reason":"account_banned","message":"m"})");
  ASSERT_TRUE(revoked);
  EXPECT_EQ(revoked->state, TicketState::kRevoked);
  EXPECT_EQ(revoked->reason, "account_banned");
  EXPECT_EQ(error_of<HeartbeatResponse>(R"({"state":"active","reason":null})"),
            "invalid type: null, expected a string at line 1 column 31");
  EXPECT_EQ(error_of<HeartbeatResponse>(R"({"state":"Active"})"),
            "unknown variant `Active`, expected `active` or `revoked` at line 1 column 18");
  // The array form the service's tools also accept; trailing defaults may be left out.
  auto short_form = HeartbeatResponse::from_slice(R"(["revoked","ticket_expired"])");
  // The array's second value lands in the reason because that field is second in the record; the
  // message, third, is left out and keeps its default.
  ASSERT_TRUE(short_form);
  EXPECT_EQ(short_form->reason, "ticket_expired");
}

TEST(AccountRecords, ErrorBodiesWithCodesBansAndRetries) {
  auto bare = ErrorBody::from_slice(R"({"error":{"code":"rate_limited"}})");
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->error.code, ErrorCode::kRateLimited);
  EXPECT_EQ(bare->error.message, "");
  EXPECT_FALSE(bare->error.retry_after);
  EXPECT_FALSE(bare->error.ban);

  // The quotes are part of these values, which are pasted into the body as JSON. A wrong capital
  // or a trailing space is enough to make a code unknown, and the literal "unknown" reads the same
  // way.
  for (std::string_view code :
       {"\"no_such_code\"", "\"Rate_limited\"", "\"rate_limited \"", "\"unknown\""}) {
    auto body = ErrorBody::from_slice(R"({"error":{"code":)" + std::string(code) + "}}");
    ASSERT_TRUE(body) << code;
    EXPECT_EQ(body->error.code, ErrorCode::kUnknown);
    EXPECT_EQ(as_str(body->error.code), "unknown");
  }
  EXPECT_EQ(as_str(ErrorCode::kTelegramRelinkTooSoon), "telegram_relink_too_soon");
  EXPECT_EQ(parse_error_code("session_expired"), ErrorCode::kSessionExpired);

  // A ban without "until" is complete and has no end date, while one without "reason" is refused.
  auto banned = ErrorBody::from_slice(
      R"({"error":{"code":"account_banned","message":"m","retry_after":30,"ban":{"reason":"cheats"}}})");
  ASSERT_TRUE(banned);
  EXPECT_EQ(banned->error.retry_after, 30u);
  EXPECT_EQ(banned->error.ban, (Ban{"cheats", std::nullopt}));
  EXPECT_EQ(error_of<ErrorBody>(R"({"error":{"code":"account_banned","ban":{"until":5}}})"),
            "missing field `reason` at line 1 column 51");
  // The object form may omit "until", but an array must have both elements, so a single one fails
  // by its length.
  EXPECT_EQ(error_of<ErrorBody>(R"({"error":{"code":"x","ban":["r"]}})"),
            "invalid length 1, expected struct Ban with 2 elements at line 1 column 32");
  EXPECT_EQ(error_of<ErrorBody>(R"({"error":{"code":"x","message":null}})"),
            "invalid type: null, expected a string at line 1 column 35");
}

// An empty list of versions is a valid entry, and a server's versions keep the order in which they
// were sent.
TEST(AccountRecords, StatusAndTicket) {
  auto status = StatusResponse::from_slice(
      R"({"catalog_sequence":7,"catalog_sha256":")" + kDigest +
      R"(","catalog_expires_at":100,"servers":[{"id":"a","versions":[]},{"id":"b","versions":[1,2]}]})");
  ASSERT_TRUE(status) << status.error().message;
  EXPECT_EQ(status->servers.size(), 2u);
  EXPECT_EQ(status->servers[1].versions, (std::vector<std::uint64_t>{1, 2}));

  // The length is right and only the case is wrong, so this shows that uppercase digits are
  // refused. Column 105 is the closing quote of the digest.
  std::string upper(64, 'A');
  EXPECT_EQ(error_of<StatusResponse>(R"({"catalog_sequence":7,"catalog_sha256":")" + upper +
                                     R"(","catalog_expires_at":1,"servers":[]})"),
            "expected 64 lowercase hex digits at line 1 column 105");

  // A heartbeat interval of zero is accepted as sent; the record sets no lower bound.
  auto ticket = TicketResponse::from_slice(
      R"({"ticket_id":"t","ticket":"x","heartbeat_sec":0,"expires_in":60,"profile":{"id":"p","name":"Steve"}})");
  ASSERT_TRUE(ticket);
  EXPECT_EQ(ticket->heartbeat_sec, 0u);
  EXPECT_EQ(ticket->profile, (Profile{"p", "Steve"}));
  // No field of the ticket has a default, so the array form needs all five values and an empty
  // array cannot stand for an empty ticket.
  EXPECT_EQ(error_of<TicketResponse>("[]"),
            "invalid length 0, expected struct TicketResponse with 5 elements at line 1 column 2");
}

// The accepted values include both ends of the range and the offsets 330 and 345, which are not
// whole hours. Among the refused, -735 and 855 are multiples of 15 just past the ends, while 10, 7
// and -1 lie inside the range but off the steps.
TEST(AccountChecks, UtcOffsets) {
  for (int minutes : {-720, 0, 180, 330, 345, 840}) EXPECT_TRUE(is_utc_offset(minutes)) << minutes;
  for (int minutes : {-735, 855, 10, 7, -1}) EXPECT_FALSE(is_utc_offset(minutes)) << minutes;
}

TEST(AccountChecks, TelegramLinks) {
  const std::string token(32, 'a');
  const std::string good = "https://t.me/OrtegBot?start=link-" + token;
  EXPECT_TRUE(is_telegram_link(good, "OrtegBot"));
  // Six characters, with one from each allowed range and both signs, plus 26 more make the 32 the
  // token needs.
  EXPECT_TRUE(is_telegram_link("https://t.me/OrtegBot?start=link-aZ09_-" + std::string(26, 'x'),
                               "OrtegBot"));
  // Each text departs from a good link in one respect. The tokens with "+" and "." still have 32
  // characters, so it is the alphabet that refuses them and not the length. The others vary the
  // length, the case of the bot's name, the scheme, the host, and what stands before or after the
  // link.
  const std::string bad[] = {
      "https://t.me/OrtegBot?start=link-" + std::string(31, 'a'),
      "https://t.me/OrtegBot?start=link-" + std::string(33, 'a'),
      "https://t.me/OrtegBot?start=link-+" + std::string(31, 'a'),
      "https://t.me/OrtegBot?start=link-." + std::string(31, 'a'),
      "https://t.me/ortegbot?start=link-" + token,
      "http://t.me/OrtegBot?start=link-" + token,
      "https://telegram.me/OrtegBot?start=link-" + token,
      good + "#",
      " " + good,
  };
  for (const auto& url : bad) EXPECT_FALSE(is_telegram_link(url, "OrtegBot")) << url;
}

}  // namespace
}  // namespace proto
