// The signed-in and play calls against the stand-in account service, with the real secret
// service as the vault (scripts/session-ctest).
#ifdef _WIN32
#include <gtest/gtest.h>

// Checks what the calls send and what they make of the answers. On Windows a single skipped test
// stands in for them all. Elsewhere a fixture signs a player in before each of its tests and
// empties the request log, so what a test reads there is its own traffic. The tests steer the
// service through `accounts()`, by changing its state or by setting the answer for a path, then
// compare the call's result and often the logged request. The time-zone and kick text tests run
// without the service.
TEST(CallsStandIn, RunsOnLinuxOnly) {
  GTEST_SKIP()
      << "the calls tests steer the stand-in account service from inside this process (answers, "
         "maintenance, refusals); the stand-in network is built on the Linux side only";
}
#else
#include "core/account/calls.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "core/testing/account_world.h"
#include "devnet/accounts.h"
#include "proto/account.h"

namespace core {
namespace {

using proto::ErrorCode;
using testing::AccountWorld;
using ::testing::ElementsAre;
using testing::ReleasedSecrets;
using ::testing::StartsWith;
using Active = HeartbeatOutcome::Active;
using Revoked = HeartbeatOutcome::Revoked;
using Failed = HeartbeatOutcome::Failed;

// The Telegram test spells this password out in the JSON it expects, so the two must change
// together.
constexpr std::string_view kPassword = testing::kStevePassword;

// Gives each test a fresh signed-in session and one server, "alpha", that takes builds 7 and 8.
// The calls share `session_`, so a refresh made by one of them carries over to the next within a
// test.
class AccountCallsTest : public testing::ServiceTest {
 protected:
  void SetUp() override {
    ServiceTest::SetUp();
    // A skip or fatal failure in the base only leaves the base's own function. Without this check
    // the login would run with no service behind it.
    if (IsSkipped() || HasFatalFailure()) return;
    auto session = account::login(client(), "steve", kPassword);
    ASSERT_TRUE(session);
    session_ = std::move(*session);
    accounts().set_server("alpha", {7, 8});
    // Comes last, so the login's own requests do not show up in the paths the tests compare.
    accounts().clear_log();
  }

  std::string ticket_id() {
    auto made = account::ticket(client(), session_, {"alpha", 8, "0.3.2", "linux-x86_64"});
    // The streamed text is evaluated only when the expectation fails, so `error()` is never read
    // from a good result. `ASSERT_TRUE` cannot be used here because the function returns a value.
    EXPECT_TRUE(made) << made.error().text();
    return made ? made->ticket_id : std::string();
  }
  HeartbeatOutcome beat(std::string_view id, Integrity integrity = Integrity::Ok) {
    return account::heartbeat(client(), session_, id, integrity);
  }

  // Not const in use: calls may refresh its tokens, and one test empties the access token to force
  // a refresh.
  Session session_;
};

TEST_F(AccountCallsTest, MeRefreshesARestoredSessionAndTakesTheAccount) {
  auto restored = Session::restore(world_.data());
  ASSERT_TRUE(restored);
  // Renamed after the login wrote the vault, so the restored session and the service disagree and
  // the check on the account below proves that the answer was taken.
  accounts().rename("steve", "Steve2");
  accounts().link_telegram("Steve2", 1700000000, "launcher");
  auto me = account::me(client(), *restored);
  ASSERT_TRUE(me) << me.error().text();
  // The refresh comes first, before any try at "/me": the restored session has no access token it
  // could use.
  EXPECT_THAT(paths(), ElementsAre("/auth/refresh", "/me"));
  EXPECT_EQ(me->account, (proto::Account{steve_id_, "Steve2"}));
  EXPECT_EQ(me->telegram, (proto::TelegramLink{1700000000, proto::LinkVia::kLauncher}));
  EXPECT_EQ(restored->account, me->account);
  // The vault keeps the name it was written with until the next write.
  EXPECT_EQ(account::load_kept(world_.data())->account.username, "steve");
}

TEST_F(AccountCallsTest, SetZoneReadsNoAnswer) {
  ASSERT_TRUE(account::set_zone(client(), session_, -210));
  EXPECT_EQ(accounts().zone_of("steve"), -210);
  EXPECT_EQ(accounts().log().back().body, R"({"utc_offset":-210})");
  EXPECT_EQ(accounts().log().back().status, 204);
  // 7 is no multiple of 15. The client sends it all the same, and the refusal comes from the
  // service.
  auto refused = account::set_zone(client(), session_, 7);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().is(ErrorCode::kBadRequest));
}

// The computer's own offset, under time zones the test sets (POSIX rules, no zone files needed).
TEST(AccountZone, LocalOffsetFollowsTheTimeZone) {
  // The pointer may go stale once `setenv` runs, so the value is copied next and the pointer
  // serves only to tell whether the variable was set.
  const char* saved = std::getenv("TZ");
  const std::string before = saved == nullptr ? "" : saved;
  // POSIX writes the offset as what must be added to local time to reach UTC, so the signs are
  // reversed: "-5:45" is east and gives 345, "3:30" is west and gives -210. 840 and -720 are the
  // outermost offsets accepted.
  const std::vector<std::pair<const char*, std::optional<std::int32_t>>> cases{
      {"<+0545>-5:45", 345},     // Kathmandu
      {"<-0330>3:30", -210},     // St John's, standard time
      {"<+0545>-5:45:30", 345},  // leftover seconds are dropped
      {"UTC0", 0},
      {"<+14>-14", 840},
      {"<-12>12", -720},
      {"<+0020>-0:20", std::nullopt},  // not a multiple of 15 minutes
  };
  for (const auto& [zone, minutes] : cases) {
    ::setenv("TZ", zone, 1);
    EXPECT_EQ(account::local_utc_offset(), minutes) << zone;
  }
  // An unset variable and an empty one mean different things to the C library, so each is put back
  // as it was. The `tzset` after it makes the library read the restored value for later tests.
  if (saved == nullptr) {
    ::unsetenv("TZ");
  } else {
    ::setenv("TZ", before.c_str(), 1);
  }
  ::tzset();
}

TEST_F(AccountCallsTest, LinksTelegramAndWipesThePassword) {
  // Must exist before the call, so that it records the buffers released while the call runs.
  ReleasedSecrets released;
  auto link = account::link_telegram(client(), session_, kPassword);
  ASSERT_TRUE(link) << link.error().text();
  EXPECT_TRUE(proto::is_telegram_link(link->url, "orteg_dev_bot")) << link->url;
  EXPECT_EQ(link->expires_in, 600u);
  EXPECT_EQ(accounts().log().back().body, R"({"password":"correct horse"})");
  const int body = released.find(R"({"password":"correct horse"})");
  const int copy = released.find(kPassword);
  ASSERT_GE(body, 0);
  ASSERT_GE(copy, 0);
  // Releases are kept in order. The JSON made from the password goes while the request is being
  // sent, and the copy in the request body goes only afterwards, when `link_telegram` clears it.
  EXPECT_LT(body, copy);
  EXPECT_TRUE(released.seen()[static_cast<std::size_t>(copy)].zero_after);

  // A wrong password arrives as a refusal like any other and maps to its own failure code.
  auto wrong = account::link_telegram(client(), session_, "nope");
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().failure().code, FailureCode::Auth01);

  // The body lacks `expires_in`, so the call fails in decoding although the status is 200. An
  // answer set this way serves one request; the next call meets the service's own rules again.
  accounts().answer("/me/telegram", {.status = 200, .body = R"({"url":"https://t.me/x"})"});
  auto garbled = account::link_telegram(client(), session_, kPassword);
  ASSERT_FALSE(garbled);
  EXPECT_THAT(garbled.error().text(),
              StartsWith(client().address("/me/telegram") + ": answer not understood: "));

  // The account is marked as linked at a moment far ahead, so a new link is too soon whenever the
  // test runs.
  accounts().link_telegram("steve", 4102444800, "invite");
  auto soon = account::link_telegram(client(), session_, kPassword);
  ASSERT_FALSE(soon);
  EXPECT_TRUE(soon.error().is(ErrorCode::kTelegramRelinkTooSoon));
  EXPECT_EQ(soon.error().failure().code, FailureCode::Acc01);
}

TEST_F(AccountCallsTest, StatusNeedsNoSession) {
  accounts().set_catalog(42, std::string(64, 'a'), 1900000000);
  auto status = account::status(client());
  ASSERT_TRUE(status) << status.error().text();
  EXPECT_EQ(status->catalog_sequence, 42u);
  EXPECT_EQ(status->catalog_expires_at, 1900000000u);
  EXPECT_THAT(status->servers, ElementsAre(proto::ServerVersions{"alpha", {7, 8}}));
  // Empty although the fixture is signed in: the call takes no session and sends no token.
  EXPECT_EQ(accounts().log().back().authorization, "");
  EXPECT_EQ(accounts().log().back().method, "GET");

  // Only the case of the digest changes. The service passes it on, and the client refuses it while
  // decoding.
  accounts().set_catalog(42, std::string(64, 'A'), 1900000000);
  auto bad = account::status(client());
  ASSERT_FALSE(bad);
  EXPECT_THAT(bad.error().text(), ::testing::HasSubstr("expected 64 lowercase hex digits"));
}

TEST_F(AccountCallsTest, TicketsAndTheirRefusals) {
  auto made = account::ticket(client(), session_, {"alpha", 8, "0.3.2", "linux-x86_64"});
  ASSERT_TRUE(made) << made.error().text();
  EXPECT_EQ(made->profile, (proto::Profile{steve_id_, "steve"}));
  EXPECT_EQ(made->heartbeat_sec, 15u);
  EXPECT_FALSE(made->ticket.empty());
  // Compared as a whole string, so the order of the fields counts as well as their values.
  EXPECT_EQ(accounts().log().back().body,
            R"({"server_id":"alpha","build_version":8,"launcher_version":"0.3.2",)"
            R"("platform":"linux-x86_64"})");

  // Returns a default `Failure` if a ticket is granted after all, so `error()` is not read from a
  // good result.
  const auto refusal_of = [&](TicketRequest request) {
    auto refused = account::ticket(client(), session_, request);
    EXPECT_FALSE(refused);
    return refused ? Failure{} : refused.error().failure();
  };
  // "beta" was never set up, while build 6 below is for a known server but not among its builds 7
  // and 8. The two get different codes.
  EXPECT_EQ(refusal_of({"beta", 8, "0.3.2", "linux-x86_64"}).code, FailureCode::Tkt02);
  EXPECT_EQ(refusal_of({"alpha", 6, "0.3.2", "linux-x86_64"}).code, FailureCode::Tkt01);
  accounts().set_maintenance("alpha", true);
  // Compares the whole failure, which fixes the form of the text: the refusal's code, a colon and
  // its message.
  EXPECT_EQ(refusal_of({"alpha", 8, "0.3.2", "linux-x86_64"}),
            (Failure{FailureCode::Acc01, "server_maintenance: the server is under maintenance"}));
  // Lifted again so that the next refusal can come only from the expired catalogue.
  accounts().set_maintenance("alpha", false);
  accounts().set_catalog_expired(true);
  EXPECT_EQ(refusal_of({"alpha", 8, "0.3.2", "linux-x86_64"}).code, FailureCode::Cat02);
}

TEST_F(AccountCallsTest, ReleaseEndsTheTicket) {
  const std::string id = ticket_id();
  EXPECT_THAT(accounts().live_tickets("steve"), ElementsAre(id));
  ASSERT_TRUE(account::release(client(), session_, id));
  EXPECT_TRUE(accounts().live_tickets("steve").empty());
  // The first release ended the ticket, so the service no longer knows the id.
  auto again = account::release(client(), session_, id);
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().is(ErrorCode::kTicketUnknown));
}

// Every answer and every error of a heartbeat becomes Active, Revoked or Failed.
TEST_F(AccountCallsTest, HeartbeatOutcomes) {
  // One ticket serves the whole table: the answers set for the cases replace the service's reply
  // without touching the ticket, which is still alive for the real revocation further down.
  const std::string id = ticket_id();
  const std::string address = client().address("/launch/heartbeat");
  const proto::Ban ban{.reason = "cheats", .until = std::nullopt};
  // The default message "m" appears in none of the revocations expected from refusals, which shows
  // that a refusal's own message is not passed on as text for the player.
  const auto refused = [](ErrorCode code, std::string message = "m") {
    return devnet::refusal(code, std::move(message));
  };
  // A case without an answer lets the service reply by itself; the others replace its reply for
  // one beat.
  struct Case {
    std::string name;
    std::optional<devnet::Reply> answer;
    HeartbeatOutcome expected;
  };
  // The answers that decode come first, then the refusals that end the game, then the errors that
  // only fail the beat. In the last two groups the code decides, or the lack of one: a bare 502 is
  // reported with its address and status.
  const std::vector<Case> cases{
      {"active", std::nullopt, {Active{}}},
      {"active with a reason",
       devnet::Reply{.body = R"({"state":"active","reason":"maintenance","message":"x"})"},
       {Active{}}},
      {"revoked without reason",
       devnet::Reply{.body = R"({"state":"revoked"})"},
       {Revoked{"", ""}}},
      {"revoked",
       devnet::Reply{.body = R"({"state":"revoked","reason":"maintenance","message":"m"})"},
       {Revoked{"maintenance", "m"}}},
      {"session revoked",
       devnet::reply_of(refused(ErrorCode::kSessionRevoked)),
       {Revoked{"session_closed", ""}}},
      {"session expired",
       devnet::reply_of(refused(ErrorCode::kSessionExpired)),
       {Revoked{"session_closed", ""}}},
      {"banned with a ban",
       devnet::reply_of({.status = 403, .code = "account_banned", .message = "m", .ban = ban}),
       {Revoked{"account_banned", "Аккаунт заблокирован. Причина: cheats"}}},
      {"banned without a ban",
       devnet::reply_of(refused(ErrorCode::kAccountBanned)),
       {Revoked{"account_banned", ""}}},
      {"ticket unknown", devnet::reply_of(refused(ErrorCode::kTicketUnknown)), {Revoked{"", ""}}},
      {"rate limited",
       devnet::reply_of(refused(ErrorCode::kRateLimited, "slow down")),
       {Failed{"rate_limited: slow down"}}},
      {"internal", devnet::reply_of(refused(ErrorCode::kInternal, "")), {Failed{"internal: "}}},
      {"bare status", devnet::Reply{.status = 502, .body = ""}, {Failed{address + ": status 502"}}},
  };
  for (const auto& c : cases) {
    if (c.answer) accounts().answer("/launch/heartbeat", *c.answer);
    EXPECT_EQ(beat(id), c.expected) << c.name;
  }

  // A state the client does not know gives a failed beat, although any known state other than
  // active would revoke.
  const auto undecodable = [&] {
    accounts().answer("/launch/heartbeat", {.body = R"({"state":"paused"})"});
    return beat(id);
  }();
  ASSERT_TRUE(std::holds_alternative<Failed>(undecodable.outcome));
  EXPECT_THAT(std::get<Failed>(undecodable.outcome).text,
              StartsWith(address + ": answer not understood: unknown variant `paused`"));

  // The service's own revocations.
  accounts().revoke_ticket(id, "maintenance", "Сервер уходит на обслуживание");
  EXPECT_EQ(beat(id), (HeartbeatOutcome{Revoked{"maintenance", "Сервер уходит на обслуживание"}}));
  // The first ticket has just been revoked, so the integrity check needs a live one.
  const std::string other = ticket_id();
  // The client only reports the changed files. The revocation and its reason come from the
  // service's answer.
  EXPECT_EQ(beat(other, Integrity::Changed), (HeartbeatOutcome{Revoked{"integrity", ""}}));
  EXPECT_EQ(accounts().log().back().body,
            R"({"ticket_id":")" + other + R"(","integrity":"changed"})");
}

TEST_F(AccountCallsTest, HeartbeatRefreshErrorsCountToo) {
  const std::string id = ticket_id();
  // "access_expired" that survives the one retry is a failed beat, not a revocation.
  accounts().refuse("/launch/heartbeat", devnet::refusal(ErrorCode::kAccessExpired, "old"),
                    devnet::Times::Always);
  EXPECT_EQ(beat(id), (HeartbeatOutcome{Failed{"access_expired: old"}}));
  // The refresh itself succeeds, but the second heartbeat is refused in the same way. There is no
  // third try, so a standing refusal cannot make the call loop.
  EXPECT_THAT(paths(), ElementsAre("/launch/ticket", "/launch/heartbeat", "/auth/refresh",
                                   "/launch/heartbeat"));
  // The refusal was set to stay, and would otherwise go on answering the beats below.
  accounts().clear_switches();

  // A refresh the service refuses because it closed the session.
  accounts().revoke_sessions("steve");
  // With no access token the session must refresh before the heartbeat can be sent, so the closed
  // session is noticed in the refresh.
  session_.access_token.clear();
  const auto closed = beat(id);
  EXPECT_EQ(closed, (HeartbeatOutcome{Revoked{"session_closed", ""}}));
  // Follows the reason from the outcome to the text shown, so the code the heartbeat sets has to
  // be one that `kick_text` knows.
  EXPECT_EQ(account::kick_text(std::get<Revoked>(closed.outcome).reason, ""),
            "Вход в аккаунт завершён. Войдите в лаунчере заново");

  // Nobody answers.
  auto spare = world_.network().add("gone");
  // Started only to get an address of its own and then stopped, so that nothing answers there.
  ASSERT_TRUE(spare);
  const std::string gone_base = (*spare)->url();
  (*spare)->stop();
  const AccountClient gone{world_.agents(), gone_base, world_.data()};
  const auto down = account::heartbeat(gone, session_, id, Integrity::Ok);
  ASSERT_TRUE(std::holds_alternative<Failed>(down.outcome));
  // Only the start is compared. The session still has no access token, so the request that fails
  // need not be the heartbeat itself.
  EXPECT_THAT(std::get<Failed>(down.outcome).text, StartsWith(gone_base + "/api/v1/"));
}

TEST(AccountKickText, ShowsTheReasonsText) {
  // Spells out each reason code with its text, so an entry of `kFixedKickTexts` that is moved, or
  // a change in the enum's order, fails here.
  const std::vector<std::pair<std::string_view, std::string_view>> fixed{
      {"launcher_required", "Вход только через лаунчер"},
      {"launcher_closed", "Лаунчер закрыт или не на связи. Откройте его и вернитесь на сервер"},
      {"maintenance", "Сервер на обслуживании"},
      {"service_unavailable", "Сервис входа недоступен. Попробуйте позже"},
      {"report_timeout", "Клиент не ответил на проверку. Попробуйте войти ещё раз"},
      {"report_invalid",
       "Клиент прислал неверный ответ на проверку. Перезапустите игру через лаунчер"},
      {"client_mismatch",
       "Клиент не совпадает со сборкой сервера. Перезапустите игру через лаунчер"},
      {"integrity", "Файлы игры изменены. Перезапустите игру через лаунчер"},
      {"build_outdated", "Вышло обновление. Перезапустите игру через лаунчер"},
      {"ticket_revoked", "Игра с этим аккаунтом запущена в другом месте"},
      {"ticket_expired", "Сеанс игры истёк. Перезапустите игру через лаунчер"},
      {"session_closed", "Вход в аккаунт завершён. Войдите в лаунчере заново"},
  };
  for (const auto& [reason, text] : fixed) {
    // A fixed text stands with or without a message from the server.
    EXPECT_EQ(account::kick_text(reason, "any message"), text);
    EXPECT_EQ(account::kick_text(reason, ""), text);
  }
  const std::string ban_text = "Аккаунт заблокирован до 2100-01-01 00:00:00 UTC. Причина: x";
  // These are the cases where the message matters. It is trimmed, stripped of control characters
  // and cut, here from 400 letters to 300; if nothing is left, the fallback for a ban or for an
  // unknown reason stands. Codes are matched by exact case, so "Maintenance" is unknown.
  const std::vector<std::tuple<std::string_view, std::string, std::string>> open{
      {"account_banned", ban_text, ban_text},
      {"account_banned", "", "Аккаунт заблокирован"},
      {"account_banned", " \x01 ", "Аккаунт заблокирован"},
      {"account_banned", std::string(400, 'b'), std::string(300, 'b')},
      {"", "", "Сеанс игры завершён сервисом"},
      {"Maintenance", "\x01\x02\x7f", "Сеанс игры завершён сервисом"},
      {"new_reason", "  Сервер перезапускается\n", "Сервер перезапускается"},
  };
  for (const auto& [reason, message, text] : open) {
    EXPECT_EQ(account::kick_text(reason, message), text) << reason << " / " << message;
  }
}

}  // namespace
}  // namespace core
#endif  // _WIN32
