// The session against the stand-in account service over real sockets, with the real secret
// service of the test session as the vault (scripts/session-ctest). A fake store only makes the
// vault refuse.
#include "core/account/session.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/account/vault.h"
#include "core/testing/faulty_env.h"
#include "core/testing/released_secrets.h"
#include "core/testing/temp_dir.h"
#ifndef _WIN32
#include "core/testing/account_world.h"
#include "devnet/accounts.h"
#endif
#include "proto/account.h"
#include "proto/hash.h"

namespace core {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using proto::ErrorCode;
using ::testing::ElementsAre;
using testing::ReleasedSecrets;

std::array<std::uint8_t, 32> digest(std::string_view token) {
  return proto::hash::sha256(
      std::span(reinterpret_cast<const std::uint8_t*>(token.data()), token.size()));
}

#ifdef _WIN32
TEST(SessionStandIn, RunsOnLinuxOnly) {
  GTEST_SKIP() << "these tests steer the stand-in account service from inside this process "
                  "(expired tokens, revocations, refusals) and start second processes of "
                  "themselves; the stand-in network is built on the Linux side only "
                  "(core/net/remote_network_test.cpp signs in and out against it on Windows)";
}
#else
using testing::AccountWorld;
constexpr std::string_view kPassword = testing::kStevePassword;

// The session's secrets cannot be copied by accident; a test copies them on purpose.
Session copy_of(const Session& session) {
  return Session{.account = session.account,
                 .access_token = platform::Secret(session.access_token.view()),
                 .refresh_token = platform::Secret(session.refresh_token.view()),
                 .replaced = session.replaced,
                 .kept = session.kept};
}

Kept kept_of(const proto::Account& account, std::string_view refresh_token) {
  return Kept{.account = account, .refresh_token = platform::Secret(refresh_token)};
}

std::string refresh_body(std::string_view token) {
  return R"({"refresh_token":")" + std::string(token) + "\"}";
}

// A credential store that refuses everything: the vault cannot be read, written or emptied.
class SessionTest : public testing::ServiceTest {
 protected:
  // How often the vault view waited for another process to finish its change of the vault.
  [[nodiscard]] long settles() {
    return std::ranges::count(world_.pauses(), Session::kVaultSettle);
  }
  // Read with `.value()`: an empty vault then fails the test instead of ending the program.
  [[nodiscard]] std::optional<Kept> vault() const { return account::load_kept(world_.data()); }
  Session sign_in(std::string_view name = "steve", std::string_view password = kPassword) {
    auto session = account::login(client(), name, password);
    EXPECT_TRUE(session) << session.error().text();
    return session ? std::move(*session) : Session{};
  }
  std::expected<std::string, AccountError> call_me(Session& session) {
    const RequestBody none;
    return session.authorized(client(), {.method = net::Method::Get, .path = "/me", .body = none});
  }
};

TEST_F(SessionTest, SignInKeepsTheSessionInTheVault) {
  const Session session = sign_in();
  EXPECT_EQ(session.account, (proto::Account{steve_id_, "steve"}));
  EXPECT_FALSE(session.access_token.empty());
  EXPECT_TRUE(session.replaced.empty());
  EXPECT_TRUE(session.kept);
  EXPECT_EQ(vault(), kept_of(session.account, session.refresh_token.view()));
  // No access token is ever kept.
  EXPECT_EQ(
      vault::read(world_.env(), world_.data().path())->view().find(session.access_token.view()),
      std::string::npos);

  const auto body = bodies_of("/auth/login").at(0);
  EXPECT_TRUE(
      body.starts_with(R"({"username":"steve","password":"correct horse","device":{"name":")"));
  EXPECT_TRUE(body.ends_with(R"(","os":"Linux"}})"));

  // A restart finds it again, without an access token.
  auto restored = Session::restore(world_.data());
  ASSERT_TRUE(restored);
  EXPECT_EQ(restored->account, session.account);
  EXPECT_EQ(restored->refresh_token, session.refresh_token);
  EXPECT_TRUE(restored->access_token.empty());
  EXPECT_TRUE(restored->kept);
}

TEST_F(SessionTest, RefusedSignInTouchesNoVault) {
  auto other = account::login(client(), "steve", "wrong");
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().failure(),
            (Failure{FailureCode::Auth01, "invalid_credentials: wrong user name or password"}));
  EXPECT_FALSE(vault());
  EXPECT_FALSE(Session::restore(world_.data()));
}

// The body is wiped first, then the copy of the password, both over their whole capacity.
TEST_F(SessionTest, WipesTheBodyAndThenThePasswordCopy) {
  ReleasedSecrets released;
  (void)sign_in();
  const int body = released.find(R"({"username":"steve","password":"correct horse")");
  const int password = released.find(kPassword);
  ASSERT_GE(body, 0);
  ASSERT_GE(password, 0);
  EXPECT_LT(body, password);
  const auto blocks = released.seen();
  EXPECT_EQ(blocks[static_cast<std::size_t>(password)].before, kPassword);
  EXPECT_TRUE(blocks[static_cast<std::size_t>(password)].zero_after);
  EXPECT_TRUE(blocks[static_cast<std::size_t>(body)].zero_after);
}

TEST_F(SessionTest, RegistersByInvite) {
  accounts().add_invite("inv-1");
  auto session = account::register_account(client(), "alex", "long enough", "inv-1", true, true);
  ASSERT_TRUE(session) << session.error().text();
  EXPECT_EQ(session->account.username, "alex");
  EXPECT_TRUE(session->kept);
  EXPECT_EQ(vault().value().account.username, "alex");
  EXPECT_TRUE(bodies_of("/auth/register")
                  .at(0)
                  .ends_with(R"("os":"Linux"},"accept_terms":true,"accept_consent":true})"));

  // The invite is used up; a missing consent answer is sent as null and refused here.
  auto again = account::register_account(client(), "bob", "long enough", "inv-1", true, true);
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().is(ErrorCode::kInviteInvalid));
  accounts().add_invite("inv-2");
  auto no_consent =
      account::register_account(client(), "bob", "long enough", "inv-2", true, std::nullopt);
  ASSERT_FALSE(no_consent);
  EXPECT_TRUE(no_consent.error().is(ErrorCode::kConsentRequired));
  EXPECT_TRUE(bodies_of("/auth/register").at(2).ends_with(R"("accept_consent":null})"));
  EXPECT_EQ(vault().value().account.username, "alex");  // refusals leave the vault alone
}

TEST_F(SessionTest, ResetsThePasswordByTheBotsCode) {
  const Session before = sign_in();
  const std::string code = accounts().issue_reset_code("steve");
  auto session = account::reset_password(client(), "steve", code, "brand new pw");
  ASSERT_TRUE(session) << session.error().text();
  EXPECT_EQ(session->account.id, steve_id_);
  EXPECT_EQ(vault().value().refresh_token, session->refresh_token);
  EXPECT_TRUE(accounts().password_is("steve", "brand new pw"));
  EXPECT_TRUE(bodies_of("/auth/reset")
                  .at(0)
                  .starts_with(R"({"username":"steve","code":")" + code +
                               R"(","password":"brand new pw","device":{)"));

  auto reused = account::reset_password(client(), "steve", code, "another pw 1");
  ASSERT_FALSE(reused);
  EXPECT_TRUE(reused.error().is(ErrorCode::kResetCodeInvalid));
  // The reset closed the earlier session.
  Session old = copy_of(before);
  old.access_token.clear();
  old.kept = false;  // so that it does not adopt the new session's token from the vault
  auto closed = call_me(old);
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().failure().code, FailureCode::Auth02);
}

// A restored session refreshes once before its first call; the vault then holds the new token,
// and the one given up is remembered.
TEST_F(SessionTest, RestoredSessionRefreshesWithRotation) {
  const std::string first(sign_in().refresh_token.view());
  auto session = Session::restore(world_.data());
  ASSERT_TRUE(session);
  accounts().clear_log();
  ASSERT_TRUE(call_me(*session));
  EXPECT_THAT(paths(), ElementsAre("/auth/refresh", "/me"));
  EXPECT_EQ(bodies_of("/auth/refresh").at(0), refresh_body(first));
  EXPECT_NE(session->refresh_token.view(), first);
  EXPECT_THAT(session->replaced, ElementsAre(digest(first)));
  EXPECT_EQ(vault().value().refresh_token, session->refresh_token);
  EXPECT_TRUE(session->kept);
  EXPECT_EQ(settles(), 0);

  // The given-up token is dead at the service.
  Session stale = copy_of(*session);
  stale.refresh_token = platform::Secret(first);
  stale.kept = false;
  EXPECT_FALSE(stale.refresh(client()));
}

// The second launcher process: restores the session of the shared data folder and refreshes it
// `ORTEG_SESSION_CHILD_ROUNDS` times.
TEST(SessionChild, RefreshesTheKeptSession) {
  const char* base = std::getenv("ORTEG_SESSION_CHILD_BASE");
  const char* data_path = std::getenv("ORTEG_SESSION_CHILD_DATA");
  const char* rounds = std::getenv("ORTEG_SESSION_CHILD_ROUNDS");
  if (base == nullptr || data_path == nullptr || rounds == nullptr) {
    GTEST_SKIP() << "runs only as the second process of a session test";
  }
  const Agents agents;
  const DataDir data{Env::system(), fs::path(data_path)};
  const AccountClient client{agents, base, data};
  auto session = Session::restore(data);
  ASSERT_TRUE(session);
  for (int i = 0; i < std::atoi(rounds); ++i) {
    auto refreshed = session->refresh(client);
    ASSERT_TRUE(refreshed) << refreshed.error().text();
    ASSERT_TRUE(session->kept);
  }
}

std::vector<std::string> child_env(const AccountWorld& world, int rounds) {
  return {"ORTEG_SESSION_CHILD_BASE=" + world.base(),
          "ORTEG_SESSION_CHILD_DATA=" + world.data().path().string(),
          "ORTEG_SESSION_CHILD_ROUNDS=" + std::to_string(rounds)};
}

// Another launcher refreshed first: its token is adopted, not overwritten, and the service
// never sees a token that was given up (it would revoke the session).
TEST_F(SessionTest, AdoptsTheTokenAnotherProcessRefreshed) {
  Session session = sign_in();
  const std::string own(session.refresh_token.view());
  {
    testing::SelfProcess child("SessionChild.*", child_env(world_, 1));
    ASSERT_EQ(child.wait(), 0);
  }
  const std::string theirs(vault().value().refresh_token.view());
  ASSERT_NE(theirs, own);

  accounts().clear_log();
  ASSERT_TRUE(session.refresh(client()));
  EXPECT_THAT(bodies_of("/auth/refresh"), ElementsAre(refresh_body(theirs)));
  EXPECT_THAT(session.replaced, ElementsAre(digest(own), digest(theirs)));
  EXPECT_EQ(vault().value().refresh_token, session.refresh_token);
  EXPECT_TRUE(session.kept);
  EXPECT_EQ(accounts().live_sessions("steve"), 1u);
}

// Two launcher processes refreshing the same kept session at once stay in step: "session.lock"
// and adoption keep every refresh on the live token.
TEST_F(SessionTest, TwoProcessesRefreshingTogetherStayInStep) {
  Session session = sign_in();
  testing::SelfProcess child("SessionChild.*", child_env(world_, 4));
  for (int i = 0; i < 4; ++i) {
    auto refreshed = session.refresh(client());
    ASSERT_TRUE(refreshed) << refreshed.error().text();
  }
  ASSERT_EQ(child.wait(), 0);
  EXPECT_EQ(accounts().live_sessions("steve"), 1u);
  for (const auto& exchange : accounts().log()) EXPECT_NE(exchange.status, 401) << exchange.body;
  auto restored = Session::restore(world_.data());
  ASSERT_TRUE(restored);
  EXPECT_TRUE(restored->refresh(client()));
}

// A stale copy of a token this session gave up is never taken back.
TEST_F(SessionTest, NeverAdoptsATokenItGaveUp) {
  Session session = sign_in();
  const std::string first(session.refresh_token.view());
  ASSERT_TRUE(session.refresh(client()));
  const std::string second(session.refresh_token.view());
  ASSERT_TRUE(account::store_kept(world_.data(), kept_of(session.account, first)));
  accounts().clear_log();
  ASSERT_TRUE(session.refresh(client()));
  EXPECT_THAT(bodies_of("/auth/refresh"), ElementsAre(refresh_body(second)));
}

TEST_F(SessionTest, VaultOfAnotherAccountIsNotWrittenOver) {
  accounts().add_account("alex", "alex password");
  Session steve = sign_in();
  const Session alex = sign_in("alex", "alex password");
  ASSERT_EQ(vault().value().account.username, "alex");

  accounts().clear_log();
  ASSERT_TRUE(steve.refresh(client()));
  EXPECT_EQ(settles(), 1);
  EXPECT_FALSE(steve.kept);
  EXPECT_EQ(vault(), kept_of(alex.account, alex.refresh_token.view()));
  EXPECT_EQ(bodies_of("/auth/refresh").size(), 1u);
}

TEST_F(SessionTest, EmptyVaultAfterAKeptSessionStaysEmpty) {
  Session session = sign_in();
  ASSERT_TRUE(vault::forget(world_.env(), world_.data().path()));  // signed out by another launcher
  ASSERT_TRUE(session.refresh(client()));
  EXPECT_EQ(settles(), 1);
  EXPECT_FALSE(session.kept);
  EXPECT_FALSE(vault());
}

// A sign-out closes the gate while a refresh is on its way back: the refreshed session is not
// kept, whatever the vault showed it before. A sign-in after the closing is kept, and telling the
// service about the earlier session does not forget it.
TEST_F(SessionTest, AClosedGateKeepsNoEarlierSessionAndSparesALaterOne) {
  KeepGate gate;
  AccountClient gated = client();
  gated.gate = &gate;
  auto before = account::login(gated, "steve", kPassword);
  ASSERT_TRUE(before) << before.error().text();
  ASSERT_TRUE(before->kept);

  accounts().on_answer("/auth/refresh",
                       [&](const devnet::Exchange&) { EXPECT_TRUE(gate.close(world_.data())); });
  ASSERT_TRUE(before->refresh(gated));
  accounts().on_answer("/auth/refresh", {});
  EXPECT_FALSE(before->kept);
  EXPECT_FALSE(vault());

  auto after = account::login(gated, "steve", kPassword);
  ASSERT_TRUE(after) << after.error().text();
  EXPECT_TRUE(after->kept);
  ASSERT_TRUE(account::logout(gated, std::move(*before)));
  EXPECT_EQ(vault(), kept_of(after->account, after->refresh_token.view()));
  ASSERT_TRUE(after->refresh(gated));
  EXPECT_TRUE(after->kept);
  EXPECT_EQ(vault(), kept_of(after->account, after->refresh_token.view()));
}

TEST_F(SessionTest, NeverKeptSessionIsWrittenWithoutWaiting) {
  Session session = sign_in();
  ASSERT_TRUE(vault::forget(world_.env(), world_.data().path()));
  session.kept = false;
  ASSERT_TRUE(session.refresh(client()));
  EXPECT_EQ(settles(), 0);
  EXPECT_TRUE(session.kept);
  EXPECT_EQ(vault().value().refresh_token, session.refresh_token);
}

// "session.lock" is taken before the vault is read and the token sent: while another holder
// keeps it, the refresh asks the service nothing.
TEST_F(SessionTest, RefreshWaitsForTheSessionLock) {
  Session session = sign_in();
  testing::Gate gate;
  world_.env().files().hold_locks(gate);
  accounts().clear_log();
  std::optional<std::expected<void, AccountError>> refreshed;
  std::thread refresher([&] { refreshed = session.refresh(client()); });
  gate.wait_for_arrivals(1);
  EXPECT_TRUE(paths().empty());
  gate.open();
  refresher.join();
  ASSERT_TRUE(refreshed && *refreshed);
  EXPECT_THAT(paths(), ElementsAre("/auth/refresh"));
  EXPECT_EQ(world_.env().files().calls(testing::Op::Lock), 1);
}

TEST_F(SessionTest, AccessExpiredIsRetriedExactlyOnce) {
  Session session = sign_in();
  accounts().expire_access_tokens();
  accounts().clear_log();
  ASSERT_TRUE(call_me(session));
  EXPECT_THAT(paths(), ElementsAre("/me", "/auth/refresh", "/me"));

  accounts().refuse("/me", devnet::refusal(ErrorCode::kAccessExpired, "again"),
                    devnet::Times::Always);
  accounts().clear_log();
  auto twice = call_me(session);
  ASSERT_FALSE(twice);
  EXPECT_TRUE(twice.error().is(ErrorCode::kAccessExpired));
  EXPECT_EQ(twice.error().failure(), (Failure{FailureCode::Acc01, "access_expired: again"}));
  EXPECT_THAT(paths(), ElementsAre("/me", "/auth/refresh", "/me"));
  EXPECT_EQ(vault().value().refresh_token, session.refresh_token);  // the vault is still kept
}

// The service closed the session: the vault entry goes only while it holds this session's token.
TEST_F(SessionTest, ClosedSessionForgetsOnlyItsOwnVaultEntry) {
  Session first = sign_in();
  Session second = sign_in();  // the vault now holds the second session's token
  accounts().refuse("/me", devnet::refusal(ErrorCode::kSessionRevoked));
  auto refused = call_me(first);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().failure().code, FailureCode::Auth02);
  EXPECT_EQ(vault().value().refresh_token, second.refresh_token);
  EXPECT_EQ(first.account.id, steve_id_);  // the session value stays as it was

  accounts().expire_sessions("steve");
  second.access_token.clear();  // so the call refreshes first
  auto expired = call_me(second);
  ASSERT_FALSE(expired);
  EXPECT_TRUE(expired.error().is(ErrorCode::kSessionExpired));
  EXPECT_FALSE(vault());
}

TEST_F(SessionTest, RevokedRefreshForgetsTheVaultHoldingItsToken) {
  Session session = sign_in();
  accounts().revoke_sessions("steve");
  const std::string before(session.refresh_token.view());
  auto refused = session.refresh(client());
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().is(ErrorCode::kSessionRevoked));
  EXPECT_EQ(session.refresh_token.view(), before);
  EXPECT_FALSE(vault());
}

TEST_F(SessionTest, OtherRefusalsLeaveTheVault) {
  Session session = sign_in();
  accounts().refuse("/auth/refresh", devnet::refusal(ErrorCode::kInternal, "db down"));
  auto refused = session.refresh(client());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().failure(), (Failure{FailureCode::Acc01, "internal: db down"}));
  EXPECT_EQ(vault().value().refresh_token, session.refresh_token);
}

TEST_F(SessionTest, LogoutAlwaysForgets) {
  // Answered: the service closes the session.
  ASSERT_TRUE(account::logout(client(), sign_in()));
  EXPECT_FALSE(vault());
  EXPECT_EQ(accounts().live_sessions("steve"), 0u);

  // Answered "session_expired": success all the same.
  accounts().refuse("/auth/logout", devnet::refusal(ErrorCode::kSessionExpired));
  ASSERT_TRUE(account::logout(client(), sign_in()));
  EXPECT_FALSE(vault());

  // Refused otherwise: the error comes back, and the vault is still forgotten, even when it
  // holds another account.
  accounts().add_account("alex", "alex password");
  Session steve = sign_in();
  (void)sign_in("alex", "alex password");
  accounts().refuse("/auth/logout", devnet::refusal(ErrorCode::kInternal));
  auto refused = account::logout(client(), std::move(steve));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().is(ErrorCode::kInternal));
  EXPECT_FALSE(vault());

  // The service cannot be reached.
  Session offline = sign_in();
  auto spare = world_.network().add("gone");
  ASSERT_TRUE(spare);
  const std::string closed = (*spare)->url();
  (*spare)->stop();
  const AccountClient gone{world_.agents(), closed, world_.data()};
  auto unreachable = account::logout(gone, std::move(offline));
  ASSERT_FALSE(unreachable);
  EXPECT_TRUE(std::holds_alternative<AccountError::Unavailable>(unreachable.error().reason));
  EXPECT_FALSE(vault());
}

TEST_F(SessionTest, ChangesThePasswordSignedIn) {
  Session session = sign_in();
  const std::string before(session.refresh_token.view());
  const std::string code = accounts().issue_reset_code("steve");
  const std::string sent_token(session.access_token.view());
  ReleasedSecrets released;
  ASSERT_TRUE(account::change_password(client(), session, code, "fresh password"));
  EXPECT_TRUE(accounts().password_is("steve", "fresh password"));
  EXPECT_NE(session.refresh_token.view(), before);
  EXPECT_THAT(session.replaced, ElementsAre(digest(before)));
  EXPECT_EQ(vault().value().refresh_token, session.refresh_token);
  const auto last = accounts().log().back();
  EXPECT_EQ(last.path, "/auth/reset");
  EXPECT_EQ(last.authorization, "Bearer " + sent_token);
  EXPECT_TRUE(last.body.starts_with(R"({"username":"steve","code":")" + code +
                                    R"(","password":"fresh password","device":{)"));
  const int copy = released.find("fresh password");
  ASSERT_GE(copy, 0);
  EXPECT_TRUE(released.seen()[static_cast<std::size_t>(copy)].zero_after);
  EXPECT_EQ(accounts().live_sessions("steve"), 1u);
}

TEST_F(SessionTest, PasswordChangeIsNotRetriedAfterAccessExpired) {
  Session session = sign_in();
  const Session before = copy_of(session);
  accounts().expire_access_tokens();
  accounts().clear_log();
  auto refused = account::change_password(client(), session, "code", "fresh password");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().is(ErrorCode::kAccessExpired));
  EXPECT_THAT(paths(), ElementsAre("/auth/reset"));
  EXPECT_EQ(session.refresh_token, before.refresh_token);
  EXPECT_EQ(session.access_token, before.access_token);
}

// Each of the service's codes, as the service sends it, becomes its failure code and detail.
TEST_F(SessionTest, EveryServiceRefusalBecomesItsFailure) {
  for (int i = 0; i <= static_cast<int>(ErrorCode::kUnknown); ++i) {
    const auto code = static_cast<ErrorCode>(i);
    accounts().refuse("/auth/login", devnet::refusal(code, "said"));
    auto refused = account::login(client(), "steve", kPassword);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code(), code);
    EXPECT_EQ(refused.error().failure().detail, std::string(proto::as_str(code)) + ": said");
    EXPECT_EQ(refused.error().failure(),
              AccountError::service({.code = code, .message = "said", .retry_after = {}, .ban = {}})
                  .failure());
  }
  accounts().refuse("/auth/login", {.status = 400, .code = "brand_new_code", .message = "x"});
  EXPECT_EQ(account::login(client(), "steve", kPassword).error().failure(),
            (Failure{FailureCode::Acc01, "unknown: x"}));

  // Refusals the service makes on its own: a ban with its text, a wait after failed sign-ins.
  accounts().ban("steve", {.reason = "cheats", .until = 4102444800});
  auto banned = account::login(client(), "steve", kPassword);
  ASSERT_FALSE(banned);
  EXPECT_EQ(banned.error().failure(),
            (Failure{FailureCode::Auth03,
                     "Аккаунт заблокирован до 2100-01-01 00:00:00 UTC. Причина: cheats"}));
  accounts().unban("steve");
  for (int i = 0; i < 5; ++i) (void)account::login(client(), "steve", "wrong");
  EXPECT_EQ(account::login(client(), "steve", kPassword).error().failure(),
            (Failure{FailureCode::Auth04, "retry after 60 s"}));
  EXPECT_FALSE(vault());
}

TEST_F(SessionTest, VaultProblemsNeverFailTheCall) {
  testing::FaultyEnv env;
  env.credentials().read_fails = true;
  env.credentials().refuses_writes = true;
  env.credentials().refuses_removes = true;
  const DataDir data{env, world_.data().path()};
  const AccountClient refusing{world_.agents(), world_.base(), data};
  auto session = account::login(refusing, "steve", kPassword);
  ASSERT_TRUE(session);
  EXPECT_FALSE(session->kept);
  EXPECT_TRUE(call_me(*session));
  ASSERT_TRUE(session->refresh(refusing));
  EXPECT_FALSE(Session::restore(data));
  EXPECT_TRUE(account::logout(refusing, std::move(*session)));
}

TEST_F(SessionTest, RestoreReadsOnlyAKeptSession) {
  EXPECT_FALSE(Session::restore(world_.data()));
  for (const std::string_view secret :
       {"not json", R"({"account":{"id":"1"},"refresh_token":"r"})", R"([1,2])",
        R"({"account":{"id":"1","username":"u"},"refresh_token":"r"}{})"}) {
    ASSERT_TRUE(vault::write(world_.env(), world_.data().path(), secret));
    EXPECT_FALSE(Session::restore(world_.data())) << secret;
  }
  ASSERT_TRUE(
      vault::write(world_.env(), world_.data().path(),
                   "{\"account\":{\"id\":\"1\",\"username\":\"u\"},\"refresh_token\":\"r\"}\n"));
  EXPECT_TRUE(Session::restore(world_.data()));
}
#endif

// A token the session gives up is wiped as it goes, and so is one it is handed but already holds.
TEST(SessionTokens, AReplacedTokenIsWiped) {
  ReleasedSecrets released;
  Session session{.account = {},
                  .access_token = {},
                  .refresh_token = platform::Secret("first-refresh-token"),
                  .replaced = {},
                  .kept = false};
  session.replace_refresh_token(platform::Secret("second-refresh-token"));
  session.replace_refresh_token(platform::Secret("second-refresh-token"));
  EXPECT_EQ(session.refresh_token.view(), "second-refresh-token");
  const auto seen = released.seen();
  const int first = released.find("first-refresh-token");
  ASSERT_GE(first, 0);
  EXPECT_TRUE(seen[static_cast<std::size_t>(first)].zero_after);
  const int twin = released.find("second-refresh-token");
  ASSERT_GE(twin, 0);
  EXPECT_TRUE(seen[static_cast<std::size_t>(twin)].zero_after);
}

TEST(SessionTokens, ReplacementRemembersTheLastSixteen) {
  Session session{.account = {},
                  .access_token = {},
                  .refresh_token = platform::Secret("t0"),
                  .replaced = {},
                  .kept = false};
  session.replace_refresh_token(platform::Secret("t0"));
  EXPECT_TRUE(session.replaced.empty());
  for (int i = 1; i <= 17; ++i) {
    session.replace_refresh_token(platform::Secret("t" + std::to_string(i)));
  }
  EXPECT_EQ(session.refresh_token.view(), "t17");
  ASSERT_EQ(session.replaced.size(), 16u);
  EXPECT_EQ(session.replaced.front(), digest("t1"));
  EXPECT_EQ(session.replaced.back(), digest("t16"));
}

TEST(KeptSession, IsForgottenFromTheVault) {
  testing::TempDir dir;
  testing::FaultyEnv env;
  const DataDir data(env, dir / "Orteg");
  ASSERT_TRUE(vault::write(env, data.path(), "kept"));
  ASSERT_TRUE(account::forget_session(data));
  EXPECT_FALSE(vault::read(env, data.path()));
  EXPECT_EQ(env.credentials().removes, 1);
}

}  // namespace
}  // namespace core
