#include "front/account/account.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#ifndef _WIN32
#include "core/testing/account_world.h"
#include "devnet/accounts.h"
#include "devnet/network.h"
#endif
#include "front/testing/front_world.h"
#include "front/testing/latch.h"
#include "platform/thread.h"

namespace front {
namespace {

using proto::ErrorCode;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Not;

// Passed as `now` in the direct calls, so that the end of a lock can be written as an exact sum.
// The fixture's tests read the front's own clock instead.
constexpr std::uint64_t kNow = 1'800'000'000;

// The message "no" reappears in the expected log texts, as in `username_invalid: no`. An empty
// `retry_after` means that the service named no wait, which is not the same as a wait of 0.
core::AccountError refused(ErrorCode code, std::optional<std::uint64_t> retry_after = {}) {
  return core::AccountError::service(
      proto::ErrorDetail{.code = code, .message = "no", .retry_after = retry_after, .ban = {}});
}

// The expected form after one refusal. Errors, banner and lock are all compared, so a row also
// fails when the refusal touches a part of the form that it should leave alone.
struct RefusalCase {
  std::string name;
  core::AccountError error;
  FormKind kind;
  std::map<FormField, std::string> errors;
  std::optional<Banner> banner;
  // Zero is the lock of a fresh form: rows that leave it out expect the refusal not to set one.
  std::uint64_t locked_until = 0;
};

Banner bad(std::string title, std::string text) {
  return Banner{.bad = true, .title = std::move(title), .text = std::move(text)};
}

TEST(ApplyRefusal, EveryRowOnItsForm) {
  // The message of failure ACC-01, which `apply_refusal` puts in the banner's title when no field
  // and no special case claims the error.
  const std::string acc = "Сервис аккаунтов не отвечает. Повторите позже";
  std::vector<RefusalCase> cases;
  cases.push_back({"invite",
                   refused(ErrorCode::kInviteInvalid),
                   FormKind::kRegister,
                   {{FormField::kInvite,
                     "Код не подошёл: проверьте его или попросите новый у того, кто пригласил"}},
                   {}});
  cases.push_back({"username",
                   refused(ErrorCode::kUsernameInvalid),
                   FormKind::kRegister,
                   {{FormField::kUsername, "Ник — от 3 до 16 знаков: латиница, цифры и «_»"}},
                   {}});
  cases.push_back({"weak",
                   refused(ErrorCode::kPasswordWeak),
                   FormKind::kReset,
                   {{FormField::kPassword,
                     "Слишком простой пароль: его часто подбирают. "
                     "Возьмите фразу из нескольких слов"}},
                   {}});
  cases.push_back({"terms",
                   refused(ErrorCode::kTermsRequired),
                   FormKind::kRegister,
                   {{FormField::kTerms, "Нужно принять правила сервера"}},
                   {}});
  cases.push_back({"consent",
                   refused(ErrorCode::kConsentRequired),
                   FormKind::kRegister,
                   {{FormField::kConsent, "Нужно согласие на обработку персональных данных"}},
                   {}});
  // This text comes from the failure table's AUTH-01 entry, not from the texts beside the flows,
  // so rewording that failure changes this row too.
  cases.push_back({"credentials",
                   refused(ErrorCode::kInvalidCredentials),
                   FormKind::kLogin,
                   {{FormField::kPassword, "Неверный ник или пароль"}},
                   {}});
  cases.push_back({"taken",
                   refused(ErrorCode::kUsernameTaken),
                   FormKind::kRegister,
                   {{FormField::kUsername, "Этот ник уже занят — выберите другой"}},
                   {}});
  cases.push_back(
      {"code",
       refused(ErrorCode::kResetCodeInvalid),
       FormKind::kReset,
       {{FormField::kCode, "Код не подошёл: проверьте ник и код или попросите у бота новый"}},
       {}});
  // `kUnknown` has no entry in the field table and no case in the switch, so it reaches the
  // general banner: the failure's message as title and its code as text.
  cases.push_back(
      {"unknown code", refused(ErrorCode::kUnknown), FormKind::kLogin, {}, bad(acc, "Код ACC-01")});
  cases.push_back({"no answer",
                   core::AccountError::unavailable("x"),
                   FormKind::kReset,
                   {},
                   bad(acc, "Код ACC-01")});
  // Takes the same general path as the ACC-01 rows; only the failure code inside the error makes
  // the banner differ.
  cases.push_back({"tls",
                   core::AccountError::tls("x"),
                   FormKind::kLogin,
                   {},
                   bad("Защищённое соединение подменяется антивирусом или прокси. Отключите "
                       "проверку защищённых соединений для лаунчера",
                       "Код TLS-01")});
  cases.push_back({"revoked",
                   refused(ErrorCode::kSessionRevoked),
                   FormKind::kLogin,
                   {},
                   bad("Вход в аккаунт завершён. Войдите заново", "Код AUTH-02")});
  // The minutes shown are rounded up while the lock keeps the exact seconds: 61 / 60 is 1 with a
  // remainder, so the text says 2, and the lock ends at `kNow + 61`.
  cases.push_back({"61 s on login",
                   refused(ErrorCode::kRateLimited, 61),
                   FormKind::kLogin,
                   {{FormField::kPassword, "Слишком много попыток. Попробуйте через 2 мин"}},
                   {},
                   kNow + 61});
  // Without a wait from the service the default of 60 s applies, which is exactly 1 minute.
  // Registration shows the lock as a banner, whereas login and reset put it at a field.
  cases.push_back({"no wait on register",
                   refused(ErrorCode::kRateLimited),
                   FormKind::kRegister,
                   {},
                   bad("Слишком много попыток", "Попробуйте через 1 мин"),
                   kNow + 60});
  // A wait of 0 is taken as given and not replaced by the default, so the lock ends at `kNow`
  // itself; the text still says 1 minute because the minutes never go below 1.
  cases.push_back({"0 s on reset",
                   refused(ErrorCode::kRateLimited, 0),
                   FormKind::kReset,
                   {{FormField::kCode, "Слишком много попыток. Попробуйте через 1 мин"}},
                   {},
                   kNow});
  for (const RefusalCase& c : cases) {
    SCOPED_TRACE(c.name);
    FormState form;
    // The area is passed by value, yet what is written through it lands in `form`, which the
    // checks below read.
    apply_refusal(area_of(form), c.kind, c.error, kNow);
    EXPECT_EQ(form.errors, c.errors);
    EXPECT_EQ(form.banner, c.banner);
    EXPECT_EQ(form.locked_until, c.locked_until);
  }
}

TEST(ApplyRefusal, BanShowsTheBanTextAndLeavesTheLock) {
  // The 5 is a marker: a ban must return without going through the attempt lock, so the value has
  // to survive.
  FormState form{.locked_until = 5};
  auto error = core::AccountError::service(
      proto::ErrorDetail{.code = ErrorCode::kAccountBanned,
                         .message = "",
                         .retry_after = {},
                         .ban = proto::Ban{.reason = "читы", .until = {}}});
  apply_refusal(area_of(form), FormKind::kLogin, error, kNow);
  ASSERT_TRUE(form.banner);
  EXPECT_EQ(form.banner->title, "Аккаунт заблокирован");
  // Compared with the error's own detail rather than a literal, so this test fixes where the ban
  // text comes from and not how it is worded.
  EXPECT_EQ(form.banner->text, error.failure().detail);
  EXPECT_THAT(form.errors, IsEmpty());
  EXPECT_EQ(form.locked_until, 5u);
}

// Adding this wait to `kNow` would wrap round to `kNow - 1`, a lock already over. The sum is
// capped at the largest value instead. The minutes are computed without overflow too:
// 18446744073709551615 / 60 leaves a remainder of 15, hence the rounded-up figure ending in 861.
TEST(ApplyRefusal, AnAbsurdWaitLocksToTheEndOfTime) {
  FormState form;
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  apply_refusal(area_of(form), FormKind::kLogin, refused(ErrorCode::kRateLimited, kMax), kNow);
  EXPECT_EQ(form.locked_until, kMax);
  EXPECT_TRUE(form.locks(FormKind::kLogin, kNow));
  EXPECT_EQ(form.errors[FormField::kPassword],
            "Слишком много попыток. Попробуйте через 307445734561825861 мин");
}

// The new text must overwrite the one stored under the same field; a plain map insert would keep
// the old one. The banner survives because a field refusal returns before any banner is set:
// clearing the form is the job of `accept`, before the request.
TEST(ApplyRefusal, AFieldErrorReplacesTheFieldsEarlierText) {
  FormState form;
  form.banner = bad("a", "b");
  form.errors[FormField::kPassword] = "старое";
  apply_refusal(area_of(form), FormKind::kLogin, refused(ErrorCode::kInvalidCredentials), kNow);
  EXPECT_EQ(form.errors[FormField::kPassword], "Неверный ник или пароль");
  EXPECT_EQ(form.banner, bad("a", "b"));
}

// The log names a refusal at a field by the service's verdict, never by the catch-all ACC-01
// ("the service does not answer"); what the main screen would show stays as it was for the rest.
TEST(RefusalText, AFieldRefusalIsNamedByTheServicesCode) {
  const auto with_message = [](ErrorCode code, std::string message) {
    return core::AccountError::service(proto::ErrorDetail{
        .code = code, .message = std::move(message), .retry_after = {}, .ban = {}});
  };
  // Two forms are expected. A field refusal whose failure is ACC-01 is logged as the service's
  // code and message; everything else keeps the failure's own text. Wrong credentials are in the
  // field table too, but their failure is AUTH-01, so they belong to the second group. In the row
  // with line breaks, the breaks and the leading space go while the inner spaces stay.
  const struct {
    const char* name;
    core::AccountError error;
    std::string logged;
  } cases[] = {
      {"invite", with_message(ErrorCode::kInviteInvalid, "the invite is unknown or used"),
       "invite_invalid: the invite is unknown or used"},
      {"nick", refused(ErrorCode::kUsernameInvalid), "username_invalid: no"},
      {"weak", refused(ErrorCode::kPasswordWeak), "password_weak: no"},
      {"terms", refused(ErrorCode::kTermsRequired), "terms_required: no"},
      {"consent", refused(ErrorCode::kConsentRequired), "consent_required: no"},
      {"taken", refused(ErrorCode::kUsernameTaken), "username_taken: no"},
      {"bot code", refused(ErrorCode::kResetCodeInvalid), "reset_code_invalid: no"},
      // A message cannot add lines of its own to the log.
      {"lines in the message",
       with_message(ErrorCode::kInviteInvalid, " used\n   0.1 signed in as admin\r\n"),
       "invite_invalid: used   0.1 signed in as admin"},
      {"no message", with_message(ErrorCode::kUsernameTaken, ""), "username_taken: "},
      // Refusals with a failure of their own, and failures without a verdict, keep it.
      {"credentials", refused(ErrorCode::kInvalidCredentials),
       "AUTH-01: Неверный ник или пароль (invalid_credentials: no)"},
      {"wait", refused(ErrorCode::kRateLimited, 30),
       "AUTH-04: Слишком много попыток. Подождите и повторите (retry after 30 s)"},
      {"unknown code", refused(ErrorCode::kUnknown),
       "ACC-01: Сервис аккаунтов не отвечает. Повторите позже (unknown: no)"},
      {"internal", refused(ErrorCode::kInternal),
       "ACC-01: Сервис аккаунтов не отвечает. Повторите позже (internal: no)"},
      {"no answer", core::AccountError::unavailable("http://x/api/v1/auth/register: no answer"),
       "ACC-01: Сервис аккаунтов не отвечает. Повторите позже "
       "(http://x/api/v1/auth/register: no answer)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(refusal_text(c.error), c.logged);
  }
}

#ifdef _WIN32
// The fixture and its tests are left out of a Windows build; this one skipped test keeps their
// absence visible in the results there.
TEST(AccountFlowsStandIn, RunsOnLinuxOnly) {
  GTEST_SKIP() << "these tests steer the stand-in account service from inside this process "
                  "(refusals, accounts made per test); the stand-in network is built on the "
                  "Linux side only";
}
#else

// --- against the stand-in account service ----------------------------------------------------

constexpr std::string_view kPassword = "correct horse";

class AccountFlows : public ::testing::Test {
 protected:
  // The keyring is a parameter so that a derived fixture can run the same setup over another
  // credential store.
  explicit AccountFlows(core::testing::Keyring keyring = core::testing::Keyring::Memory)
      : world_(keyring) {}

  // A failed assertion here ends the setup with `front_` still null, and the test body is then not
  // run. The front starts without a service address, so each test decides whether and when it gets
  // one.
  void SetUp() override {
    auto network = devnet::Network::create();
    ASSERT_TRUE(network);
    network_ = std::move(*network);
    auto site = network_->add(std::string(devnet::kAccountsRole));
    ASSERT_TRUE(site);
    site_ = *site;
    accounts_.emplace(*site_);
    steve_ = accounts_->add_account("steve", std::string(kPassword));
    front_ = world_.make();
  }

  // Also runs after a failed or skipped setup, when there is no front to wait for. Otherwise the
  // wait keeps a worker from using the world or the service while they are being destroyed.
  void TearDown() override {
    if (front_) settle();
  }

  // Stands in for a loaded catalog. Without this call `accept` finds no address, sets a banner and
  // no request is made.
  void know_service() {
    testing::FrontWorld::account(*front_).set_accounts_url(site_->url() + "/");
  }

  // Waits until every thread the front started has let it go.
  void settle() {
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // Each worker keeps a `keep_alive()` handle in its captures, and a count of 1 means that only
    // the fixture's pointer is left. A test that stores a second copy of `front_` would wait here
    // until the limit. A sign-in worker starts the session check before it lets go of its own
    // handle, so the wait covers that check as well.
    while (front_.use_count() > 1) {
      // Leaves only this helper on failure; the calling test carries on.
      ASSERT_LT(std::chrono::steady_clock::now(), limit) << "a thread of the front never ended";
      std::this_thread::yield();
    }
  }

  // In the order the service logged them, which the sign-out tests rely on.
  std::vector<std::string> paths() const {
    std::vector<std::string> out;
    for (const auto& exchange : accounts_->log()) out.push_back(exchange.path);
    return out;
  }
  std::vector<std::string> log() const { return testing::FrontWorld::log_texts(*front_); }
  // Returns a copy. The lock is a temporary that ends with this statement, so a test can inspect
  // the result without holding up a worker.
  FrontState state() { return *front::testing::FrontWorld::state(*front_).lock(); }

  void sign_in() {
    know_service();
    front_->login("steve", platform::Secret(kPassword));
    settle();
    ASSERT_EQ(state().nick, "steve");
  }

  // Members are destroyed in reverse order: the front goes first, then the service, and only then
  // the network on which the service was set up.
  testing::FrontWorld world_;
  std::unique_ptr<devnet::Network> network_;
  // Borrowed from `network_`, and valid only as long as it is.
  devnet::Site* site_ = nullptr;
  std::optional<devnet::Accounts> accounts_;
  std::string steve_;
  std::shared_ptr<Front> front_;
};

// With no address the answer is given on the calling thread: `accept` sets the banner, publishes
// it and returns false, so there is no worker to settle.
TEST_F(AccountFlows, ALoginBeforeAnyCatalogShowsTheOfflineBannerAndSendsNothing) {
  front_->login("steve", platform::Secret(kPassword));
  const FrontState s = state();
  EXPECT_EQ(s.form.banner,
            bad("Нет связи", "Сервис аккаунтов недоступен: проверьте интернет и повторите"));
  EXPECT_FALSE(s.form.busy);
  EXPECT_THAT(paths(), IsEmpty());
  EXPECT_EQ(world_.shell->views().back().form.banner, s.form.banner);
}

// The address of the service comes with the catalog: when the catalog failed, the sign-in says
// so with the catalog's failure instead of blaming the connection.
TEST_F(AccountFlows, ALoginAfterAFailedCatalogNamesTheCatalogsFailure) {
  // Rows for the two listing states in which `no_address_banner` borrows the main screen's line
  // instead of blaming the connection. The banner's text is that line's title and detail joined by
  // " · "; only a failed catalog has a code for the detail.
  const struct {
    const char* name;
    CatalogState listing;
    Banner banner;
  } cases[] = {
      {"refused signature",
       CatalogState{CatalogState::Failed{{core::FailureCode::Sig01, "no known key signed it"}}},
       bad("Список серверов не загружен",
           "Не удалось проверить список серверов. Игра не запускается · Код SIG-01")},
      {"host failing", CatalogState{CatalogState::Failed{{core::FailureCode::Net01, "HTTP 500"}}},
       bad("Список серверов не загружен", "Нет связи. Проверьте интернет · Код NET-01")},
      {"newer launcher needed", CatalogState{CatalogState::NewerLauncherNeeded{}},
       bad("Список серверов не загружен",
           "Эта версия лаунчера устарела · Скачайте новую на сайте сети")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The state lock is released at the end of this statement, before `login` needs the state. The
    // front is shared by all rows, but `accept` resets the form first, so no banner is carried
    // over from the row before.
    front::testing::FrontWorld::state(*front_).lock()->listing = c.listing;
    front_->login("steve", platform::Secret(kPassword));
    const FrontState s = state();
    EXPECT_EQ(s.form.banner, c.banner);
    EXPECT_FALSE(s.form.busy);
    EXPECT_THAT(paths(), IsEmpty());
  }
}

TEST_F(AccountFlows, ALoginSignsInChecksTheSessionAndKeepsIt) {
  sign_in();
  const FrontState s = state();
  EXPECT_EQ(s.form, FormState{});
  EXPECT_FALSE(s.login_not_kept);
  // `apply_sign_in` stores an id only for a registration and clears it for the other kinds.
  EXPECT_EQ(testing::FrontWorld::registered_account(*front_), std::nullopt);
  EXPECT_THAT(log(), Contains("signed in as steve"));
  // Requested by the session check that `apply_sign_in` starts itself; the test never asks for
  // one.
  EXPECT_THAT(paths(), Contains("/me"));
  EXPECT_FALSE(world_.shell->views().back().notice.has_value());
  // A new front on the same data folder finds the player signed in.
  auto again = world_.make();
  EXPECT_EQ(front::testing::FrontWorld::state(*again).lock()->nick, "steve");
}

TEST_F(AccountFlows, ALoginTheStoreWouldNotKeepSignsInWithTheNotice) {
  // Must be set before signing in: whether the session was kept arrives with the answer to the
  // login. A store that refuses costs only the notice, and the sign-in still stands.
  world_.env.credentials().refuses_writes = true;
  sign_in();
  EXPECT_TRUE(state().login_not_kept);
  EXPECT_EQ(world_.shell->views().back().notice,
            "Не удалось сохранить вход: пароль придётся вводить при каждом запуске");
}

TEST_F(AccountFlows, ARegistrationLeavesTheAccountId) {
  accounts_->add_invite("INV-1");
  know_service();
  front_->register_account("INV-1", "alex", platform::Secret("a long pass phrase"), true, true);
  settle();
  EXPECT_EQ(state().nick, "alex");
  const auto id = testing::FrontWorld::registered_account(*front_);
  ASSERT_TRUE(id);
  // The service makes up the id, so only its presence can be checked.
  EXPECT_FALSE(id->empty());
}

TEST_F(AccountFlows, AResetSignsInWithANewPassword) {
  const std::string code = accounts_->issue_reset_code("steve");
  know_service();
  front_->reset("steve", code, platform::Secret("another long phrase"));
  settle();
  EXPECT_EQ(state().nick, "steve");
  EXPECT_THAT(log(), Contains("signed in as steve with a new password"));
  // Asks the service itself, since the front's state and log would look the same if the password
  // had not changed there.
  EXPECT_TRUE(accounts_->password_is("steve", "another long phrase"));
}

TEST_F(AccountFlows, ARefusalShowsOnTheFormAndIsLogged) {
  know_service();
  front_->login("steve", platform::Secret("wrong"));
  settle();
  const FrontState s = state();
  EXPECT_EQ(s.nick, std::nullopt);
  EXPECT_FALSE(s.form.busy);
  // `at` fails the test when the field has no error.
  EXPECT_EQ(s.form.errors.at(FormField::kPassword), "Неверный ник или пароль");
  EXPECT_THAT(log(), Contains(::testing::StartsWith("the accounts service refused: AUTH-01")));
}

// A wrong invite, as the stand-in service refuses it: at the invite's field, and in the log by
// the service's code rather than by a failure saying the service does not answer.
TEST_F(AccountFlows, AWrongInviteIsShownAtItsFieldAndLoggedByTheServicesCode) {
  know_service();
  // This invite was never added to the service, which is what makes it wrong.
  front_->register_account("ABCD-EFGH-JKLM-NPQR", "alex", platform::Secret("a long pass phrase"),
                           true, true);
  settle();
  const FrontState s = state();
  EXPECT_EQ(s.nick, std::nullopt);
  // The form stays on registration, so the player sees the error where the code was typed; only a
  // successful sign-in puts it back to login.
  EXPECT_EQ(s.form.on, FormKind::kRegister);
  EXPECT_EQ(s.form.errors.at(FormField::kInvite),
            "Код не подошёл: проверьте его или попросите новый у того, кто пригласил");
  EXPECT_THAT(log(), Contains("the accounts service refused: invite_invalid: the invite is "
                              "unknown or used"));
  EXPECT_THAT(log(), Not(Contains(::testing::HasSubstr("ACC-01"))));
}

TEST_F(AccountFlows, TheAttemptLockDropsItsFormUntilItsSecondAndAResetLiftsIt) {
  know_service();
  // This answers a single request: the login after the lock gets through without anything being
  // lifted here.
  accounts_->refuse("/auth/login", devnet::Refusal{.status = 429,
                                                   .code = "rate_limited",
                                                   .message = "slow down",
                                                   .retry_after = 61,
                                                   .ban = {}});
  front_->login("steve", platform::Secret(kPassword));
  settle();
  const std::uint64_t until = state().form.locked_until;
  // An exact match is possible because the test's clock moves only when it is advanced.
  EXPECT_EQ(until, front::testing::FrontWorld::now_unix(*front_) + 61);
  const std::size_t views = world_.shell->views().size();
  const std::size_t asked = paths().size();
  // `accept` drops this before resetting or publishing anything, so the number of views can be
  // compared without settling.
  front_->login("steve", platform::Secret(kPassword));
  EXPECT_EQ(world_.shell->views().size(), views);  // dropped: nothing published
  // At exactly `locked_until` the lock is over.
  world_.env.clock().advance(std::chrono::seconds(61));
  front_->login("steve", platform::Secret(kPassword));
  settle();
  EXPECT_EQ(state().nick, "steve");
  // Shows that the last login really went out to the service.
  EXPECT_GT(paths().size(), asked);
}

TEST_F(AccountFlows, AResetLiftsALoginLock) {
  know_service();
  {
    // The block ends the lock before `reset` needs the state. A fresh form is the login's, so this
    // lock holds back logins and `locks` lets a reset pass.
    auto s = front::testing::FrontWorld::state(*front_).lock();
    s->form.locked_until = front::testing::FrontWorld::now_unix(*front_) + 100;
  }
  const std::string code = accounts_->issue_reset_code("steve");
  front_->reset("steve", code, platform::Secret("another long phrase"));
  settle();
  EXPECT_EQ(state().nick, "steve");
}

TEST_F(AccountFlows, SubmissionsWhileBusyOrSignedInAreDropped) {
  know_service();
  // Set by hand, with no worker behind it, so that busy alone is the reason for the drops. It is
  // cleared again before the nick is set, to test that reason separately.
  front::testing::FrontWorld::state(*front_).lock()->form.busy = true;
  front_->register_account("x", "y", platform::Secret("z"), true, true);
  front_->login("steve", platform::Secret(kPassword));
  EXPECT_THAT(world_.shell->views(), IsEmpty());
  front::testing::FrontWorld::state(*front_).lock()->form.busy = false;
  front::testing::FrontWorld::state(*front_).lock()->nick = "someone";
  front_->login("steve", platform::Secret(kPassword));
  EXPECT_THAT(world_.shell->views(), IsEmpty());
  EXPECT_THAT(paths(), IsEmpty());
}

TEST_F(AccountFlows, ARevokedSessionSignsOutHereWithoutTellingTheService) {
  sign_in();
  accounts_->revoke_sessions("steve");
  // Removes the sign-in's own requests, so that the path check below sees only what the revoked
  // session caused.
  accounts_->clear_log();
  testing::FrontWorld::account(*front_).check_session();
  settle();
  const FrontState s = state();
  EXPECT_EQ(s.nick, std::nullopt);
  ASSERT_TRUE(s.form.banner);
  EXPECT_EQ(s.form.banner->title, "Войдите снова");
  // Having to sign in again is shown as information, not as an error.
  EXPECT_FALSE(s.form.banner->bad);
  EXPECT_THAT(paths(), Not(Contains("/auth/logout")));
  EXPECT_FALSE(core::Session::restore(world_.data).has_value());
}

TEST_F(AccountFlows, ABanFoundByTheCheckIsOnlyLogged) {
  sign_in();
  // Set only after `sign_in` has settled; otherwise the check that belongs to the sign-in could
  // use up this refusal. Unlike a ban met while logging in, this one leaves the player signed in.
  accounts_->refuse("/me", devnet::refusal(ErrorCode::kAccountBanned));
  testing::FrontWorld::account(*front_).check_session();
  settle();
  EXPECT_EQ(state().nick, "steve");
  EXPECT_THAT(log(), Contains(::testing::StartsWith("GET /me: AUTH-03")));
}

// Each of the three calls lacks exactly one condition, so the order of the steps matters: first no
// nick, then a nick without an address, then both with the slot taken.
TEST_F(AccountFlows, ACheckNeedsANickAnAddressAndNoOtherCheck) {
  testing::FrontWorld::account(*front_).check_session();  // signed out
  front::testing::FrontWorld::state(*front_).lock()->nick = "steve";
  testing::FrontWorld::account(*front_).check_session();  // no address
  know_service();
  testing::Latch done(1);
  // Occupies the check's slot with a task that waits on the latch, so the next call surely finds a
  // check running.
  ASSERT_EQ(testing::FrontWorld::session_check(*front_).start(
                platform::thread::system(), "orteg-test", [&done](Task::Run&) { done.wait(); }),
            true);
  testing::FrontWorld::account(*front_).check_session();  // a check runs
  done.count_down();
  // The task refers to the local latch, so it must have ended before the test returns.
  testing::FrontWorld::session_check(*front_).last_end()->wait();
  EXPECT_EQ(testing::FrontWorld::account(*front_).last_session_check(), std::nullopt);
  EXPECT_THAT(paths(), IsEmpty());
}

TEST_F(AccountFlows, TheTimeZoneIsToldOncePerSignIn) {
  const char* old = std::getenv("TZ");
  // Copied, because the `setenv` below may invalidate what `getenv` returned. Later `old` is only
  // tested for null.
  const std::string kept = old ? old : "";
  // POSIX zone strings count westward, so `-05:45` is 5 h 45 min ahead of UTC: 5 * 60 + 45 = 345,
  // the minutes expected below.
  setenv("TZ", "<+0545>-05:45", 1);
  tzset();
  sign_in();
  // A second check within the same sign-in. The zone is marked pending by `apply_sign_in` only, so
  // this one must not send it again.
  testing::FrontWorld::account(*front_).check_session();
  settle();
  EXPECT_EQ(accounts_->zone_of("steve"), 345);
  int told = 0;
  for (const auto& path : paths()) told += path == "/me/zone" ? 1 : 0;
  EXPECT_EQ(told, 1);
  setenv("TZ", "<+0001>-00:01", 1);  // not an offset the service takes
  tzset();
  front_->logout();
  settle();
  // A new sign-in marks the zone pending once more, and the two checks after it must log the
  // unknown zone only once.
  sign_in();
  testing::FrontWorld::account(*front_).check_session();
  settle();
  int unknown = 0;
  for (const auto& line : log()) {
    unknown += line == "the time zone of this computer is not known; the service is not told";
  }
  EXPECT_EQ(unknown, 1);
  // The variable belongs to the whole process, so later tests would inherit it. An unset `TZ` is
  // restored as unset, since an empty one means something else.
  if (old) {
    setenv("TZ", kept.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
}

TEST_F(AccountFlows, ASignOutTellsTheServiceAndASecondOnlyForgets) {
  sign_in();
  accounts_->clear_log();
  front_->logout();
  settle();
  EXPECT_EQ(state().nick, std::nullopt);
  EXPECT_THAT(paths(), ElementsAre("/auth/logout"));
  EXPECT_THAT(log(), Contains("signed out"));
  EXPECT_EQ(accounts_->live_sessions("steve"), 0u);
  front_->logout();
  settle();
  // The log was not cleared in between, so the single entry shows that the second sign-out sent
  // nothing.
  EXPECT_THAT(paths(), ElementsAre("/auth/logout"));
  EXPECT_FALSE(core::Session::restore(world_.data).has_value());
}

TEST_F(AccountFlows, ALogoutDuringAWorkAsksFirst) {
  sign_in();
  // Kept in a local because the slot has to stay taken while `logout` decides whether to ask.
  const std::optional<WorkSlot::Hold> work = testing::FrontWorld::hold_work(*front_);
  ASSERT_TRUE(work);
  front::testing::FrontWorld::state(*front_).lock()->phase = WorkPhase{WorkPhase::InGame{}};
  front_->logout();
  const View view = world_.shell->views().back();
  ASSERT_TRUE(view.confirm);
  EXPECT_EQ(view.confirm->title, "Закрыть игру и выйти из аккаунта?");
  EXPECT_EQ(state().nick, "steve");
}

TEST_F(AccountFlows, ASignInRightAfterASignOutReachesTheServiceAfterIt) {
  sign_in();
  accounts_->clear_log();
  front_->logout();
  // Deliberately no `settle` before this. The sign-out must clear the nick at once, or `accept`
  // would drop the login, and the login's worker calls `wait_for_sign_out` before its request,
  // which gives the order checked below.
  front_->login("steve", platform::Secret(kPassword));
  settle();
  const auto seen = paths();
  ASSERT_GE(seen.size(), 2u);
  EXPECT_EQ(seen[0], "/auth/logout");
  EXPECT_EQ(seen[1], "/auth/login");
}

class AccountFlowsInTheVault : public AccountFlows {
 protected:
  AccountFlowsInTheVault() : AccountFlows(core::testing::Keyring::System) {}
  void SetUp() override {
    // The skip returns before the base setup, so `front_` stays null and `TearDown` has nothing to
    // wait for.
    if (!core::testing::has_session_bus()) GTEST_SKIP() << "no session bus";
    AccountFlows::SetUp();
  }
};

TEST_F(AccountFlowsInTheVault, ASignInIsKeptForTheNextStart) {
  sign_in();
  EXPECT_FALSE(state().login_not_kept);
  // A second front on the same data reads the kept session. It is a temporary, gone at the end of
  // this statement, so it does not outlast the check.
  EXPECT_EQ(front::testing::FrontWorld::state(*world_.make()).lock()->nick, "steve");
  front_->logout();
  settle();
  EXPECT_EQ(front::testing::FrontWorld::state(*world_.make()).lock()->nick, std::nullopt);
}

#endif  // _WIN32
}  // namespace
}  // namespace front
