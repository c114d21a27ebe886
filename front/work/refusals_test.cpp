// Refusals the stand-in account service sends, submitted through each sign-in form of a headless
// front: the text at the field, the banner, the attempt lock and its wait.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#ifndef _WIN32
#include "devnet/accounts.h"
#include "devnet/network.h"
#include "devnet/site.h"
#endif
#include "front/front.h"
#include "front/testing/front_world.h"

namespace front {
namespace {

#ifdef _WIN32
// On Windows the rest of the tests here are compiled out, and this one reports a skip so that the
// gap shows in the test run.
TEST(RefusalsStandIn, RunsOnLinuxOnly) {
  GTEST_SKIP() << "these tests make the stand-in account service refuse each call from inside "
                  "this process; the stand-in network is built on the Linux side only";
}
#else

using proto::ErrorCode;

Banner bad(std::string title, std::string text) {
  return Banner{.bad = true, .title = std::move(title), .text = std::move(text)};
}

// Submits the form of `kind` with answers the service would take if it did not refuse.
void submit(Front& front, FormKind kind) {
  // The answers have to get past whatever the front checks before sending: a refused case expects
  // exactly one call in the service's log.
  switch (kind) {
    case FormKind::kLogin:
      front.login("steve", platform::Secret("correct horse"));
      break;
    case FormKind::kRegister:
      front.register_account("INV-1", "alex", platform::Secret("a long pass phrase"), true, true);
      break;
    case FormKind::kReset:
      front.reset("steve", "123456", platform::Secret("another long phrase"));
      break;
  }
}

// The path must be the one that submit() makes the front call for the same form, or the refusal
// would be set where no request of the case arrives.
std::string path_of(FormKind kind) {
  switch (kind) {
    case FormKind::kLogin:
      return "/auth/login";
    case FormKind::kRegister:
      return "/auth/register";
    case FormKind::kReset:
      return "/auth/reset";
  }
  // Reached only by a value outside the cases above; without it such a value would run off the end
  // of a function that returns a string.
  return {};
}

struct Case {
  std::string name;
  FormKind kind;
  std::optional<devnet::Refusal> refusal;  // none: nothing answers at the address
  // Compared with the form's whole map, so an empty map demands that no field shows an error.
  std::map<FormField, std::string> errors;
  std::optional<Banner> banner;
  // None expects locked_until to be 0, no lock at all; a value of 0 expects it to be the current
  // second, a lock that is over as it starts.
  std::optional<std::uint64_t> lock_for{};  // the lock's end in seconds from now
};

// The wait is overwritten in either case, so nullopt gives a rate-limit refusal that names no
// wait.
devnet::Refusal waiting(std::optional<std::uint64_t> retry_after) {
  devnet::Refusal refusal = devnet::refusal(ErrorCode::kRateLimited, "slow down");
  refusal.retry_after = retry_after;
  return refusal;
}

// Walks one table against a single service, with a new front for each case: set the refusal or the
// silent address, submit the form, wait until the front settles, then compare the state and the
// last view with the row.
TEST(RefusalsFromTheService, EachShowsOnItsForm) {
  // Shared by the cases without an answer and those with an error code the front does not know:
  // the player sees the same banner for both.
  const Banner acc = bad("Сервис аккаунтов не отвечает. Повторите позже", "Код ACC-01");
  // Waits are shown in whole minutes, rounded up and at least one: 61 s reads as 2 minutes, 0 s as
  // 1. A refusal without a wait locks for 60 s. Login and reset show the wait at a field, register
  // in the banner.
  const std::vector<Case> cases = {
      {"credentials",
       FormKind::kLogin,
       devnet::refusal(ErrorCode::kInvalidCredentials),
       {{FormField::kPassword, "Неверный ник или пароль"}},
       {}},
      {"invite",
       FormKind::kRegister,
       devnet::refusal(ErrorCode::kInviteInvalid),
       {{FormField::kInvite,
         "Код не подошёл: проверьте его или попросите новый у того, кто пригласил"}},
       {}},
      {"username",
       FormKind::kRegister,
       devnet::refusal(ErrorCode::kUsernameInvalid),
       {{FormField::kUsername, "Ник — от 3 до 16 знаков: латиница, цифры и «_»"}},
       {}},
      {"taken",
       FormKind::kRegister,
       devnet::refusal(ErrorCode::kUsernameTaken),
       {{FormField::kUsername, "Этот ник уже занят — выберите другой"}},
       {}},
      {"terms",
       FormKind::kRegister,
       devnet::refusal(ErrorCode::kTermsRequired),
       {{FormField::kTerms, "Нужно принять правила сервера"}},
       {}},
      {"consent",
       FormKind::kRegister,
       devnet::refusal(ErrorCode::kConsentRequired),
       {{FormField::kConsent, "Нужно согласие на обработку персональных данных"}},
       {}},
      {"weak on register",
       FormKind::kRegister,
       devnet::refusal(ErrorCode::kPasswordWeak),
       {{FormField::kPassword,
         "Слишком простой пароль: его часто подбирают. Возьмите фразу из нескольких слов"}},
       {}},
      {"weak on reset",
       FormKind::kReset,
       devnet::refusal(ErrorCode::kPasswordWeak),
       {{FormField::kPassword,
         "Слишком простой пароль: его часто подбирают. Возьмите фразу из нескольких слов"}},
       {}},
      {"code",
       FormKind::kReset,
       devnet::refusal(ErrorCode::kResetCodeInvalid),
       {{FormField::kCode, "Код не подошёл: проверьте ник и код или попросите у бота новый"}},
       {}},
      {"unknown code on login",
       FormKind::kLogin,
       devnet::Refusal{.status = 400, .code = "brand_new_code", .message = "new"},
       {},
       acc},
      {"unknown code on reset",
       FormKind::kReset,
       devnet::Refusal{.status = 409, .code = "brand_new_code", .message = "new"},
       {},
       acc},
      {"no answer on login", FormKind::kLogin, std::nullopt, {}, acc},
      {"no answer on register", FormKind::kRegister, std::nullopt, {}, acc},
      {"no answer on reset", FormKind::kReset, std::nullopt, {}, acc},
      {"61 s on login",
       FormKind::kLogin,
       waiting(61),
       {{FormField::kPassword, "Слишком много попыток. Попробуйте через 2 мин"}},
       {},
       61},
      {"no wait on login",
       FormKind::kLogin,
       waiting(std::nullopt),
       {{FormField::kPassword, "Слишком много попыток. Попробуйте через 1 мин"}},
       {},
       60},
      {"no wait on register",
       FormKind::kRegister,
       waiting(std::nullopt),
       {},
       bad("Слишком много попыток", "Попробуйте через 1 мин"),
       60},
      {"0 s on reset",
       FormKind::kReset,
       waiting(0),
       {{FormField::kCode, "Слишком много попыток. Попробуйте через 1 мин"}},
       {},
       0},
  };

  auto network = devnet::Network::create();
  ASSERT_TRUE(network) << network.error();
  auto site = (*network)->add(std::string(devnet::kAccountsRole));
  ASSERT_TRUE(site) << site.error();
  // Built on the site, so it is declared after the site and destroyed before it.
  devnet::Accounts accounts(**site);
  // An address where nothing listens any more.
  std::string silent;
  {
    auto gone = devnet::Site::start({});
    ASSERT_TRUE(gone) << gone.error();
    // The address is copied out before the closing brace destroys the site that owned it.
    silent = (*gone)->url() + "/";
  }

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new world for each case keeps a lock or an error of the previous one from reaching this
    // form.
    testing::FrontWorld world;
    const auto front = world.make();
    // The service outlives the cases: a refusal left on the same path would answer the next one,
    // and old log entries would spoil the count of calls.
    accounts.clear_switches();
    accounts.clear_log();
    if (c.refusal) {
      accounts.refuse(path_of(c.kind), *c.refusal);
      testing::FrontWorld::account(*front).set_accounts_url((*site)->url() + "/");
    } else {
      testing::FrontWorld::account(*front).set_accounts_url(silent);
    }
    // Read before submitting, as the base for the lock's expected end. The comparison is exact, so
    // the front has to count from this same second.
    const std::uint64_t now = front::testing::FrontWorld::now_unix(*front);
    submit(*front, c.kind);
    // Before the front settles the form may still be busy and its errors not yet set.
    ASSERT_TRUE(testing::settled(front));

    // A copy: the lock is a temporary that ends with this statement, so the checks and the second
    // submission below run without holding the state.
    const FrontState s = *front::testing::FrontWorld::state(*front).lock();
    EXPECT_FALSE(s.nick);
    EXPECT_FALSE(s.form.busy);
    EXPECT_EQ(s.form.on, c.kind);
    EXPECT_EQ(s.form.errors, c.errors);
    EXPECT_EQ(s.form.banner, c.banner);
    // With a wait of 61 the lock ends at now + 61; with 0 it ends at now, which differs from the 0
    // of a form never locked.
    EXPECT_EQ(s.form.locked_until, c.lock_for ? now + *c.lock_for : 0);
    if (c.refusal) {
      // One entry also shows that the front does not repeat a refused call by itself.
      EXPECT_THAT(accounts.log(), ::testing::SizeIs(1));
    }
    // Stops the test here if no view was shown, since back() on an empty list is undefined.
    ASSERT_FALSE(world.shell->views().empty());
    // The state alone does not prove that the player sees the banner; the last view handed to the
    // shell must carry it too.
    EXPECT_EQ(world.shell->views().back().form.banner, c.banner);
    // A lasting lock drops the next submission of the form without a word.
    if (c.lock_for.value_or(0) > 0) {
      // The 0 s case stays out, as its lock has already ended. For the others, a dropped
      // submission adds neither a view nor a call: the view count stays as taken here and the log
      // keeps its single entry.
      const std::size_t views = world.shell->views().size();
      submit(*front, c.kind);
      EXPECT_EQ(world.shell->views().size(), views);
      EXPECT_THAT(accounts.log(), ::testing::SizeIs(1));
    }
  }
}

#endif  // _WIN32
}  // namespace
}  // namespace front
