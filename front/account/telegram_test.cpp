/*
 * Runs a whole front against an account service inside the test process and checks the linking of
 * a Telegram, the one-time prompt and the password change by a bot's code. The two pure rules are
 * tested first on each platform; the flows are built outside Windows only. A flow sets `options_`,
 * signs in (which makes the service), hooks acts onto the pauses of the wait, and then submits.
 * `settle` waits for the request workers and `wait_for_the_wait` for the polling thread; their
 * order matters, because a request worker is what starts the wait. Front and service read one test
 * clock.
 */
#include "front/account/account.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#ifndef _WIN32
#include "core/testing/account_world.h"
#endif
#include "core/testing/faulty_env.h"
#include "core/version.h"
#ifndef _WIN32
#include "devnet/accounts.h"
#include "devnet/network.h"
#endif
#include "front/testing/front_world.h"
#include "front/testing/latch.h"
#include "front/view/panels.h"
#include "proto/account.h"

namespace front {
namespace {

using proto::ErrorCode;
using proto::LinkVia;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

constexpr std::string_view kPassword = "correct horse";
constexpr std::uint64_t kDay = 86'400;
// Used in refused links and in an accepted one alike, so a refusal comes from another part of the
// link.
const std::string kToken(32, 'a');

// --- the rule that a link counts -------------------------------------------------------------

struct CountCase {
  std::string name;
  TelegramState before;
  // Read by the rule only when `before` is linked; the other rows pass 0.
  std::uint64_t before_at;
  std::uint64_t wait_started;
  proto::TelegramLink now;
  bool counts;
};

TEST(LinkCounts, ByTheStateTheWaitBeganWith) {
  const TelegramState unchecked{TelegramState::Unchecked{}};
  const TelegramState not_linked{TelegramState::NotLinked{}};
  const TelegramState invite{TelegramState::Linked{.via = LinkVia::kInvite}};
  const std::uint64_t start = 1'800'000'000;
  // The largest time there is, for the row where adding a day would overflow.
  const std::uint64_t max = ~std::uint64_t{0};
  // The edge is exact: a link at start - 86,400 plus a day equals the start and counts, one second
  // older does not. In the wrap row a plain sum would give 86,398 and refuse a link made a second
  // before the wait.
  const std::vector<CountCase> cases = {
      {"unchecked, made during the wait",
       unchecked,
       0,
       start,
       {start + 5, LinkVia::kLauncher},
       true},
      {"unchecked, a day before", unchecked, 0, start, {start - kDay, LinkVia::kInvite}, true},
      {"unchecked, older than a day",
       unchecked,
       0,
       start,
       {start - kDay - 1, LinkVia::kInvite},
       false},
      {"unchecked, the day never wraps", unchecked, 0, max, {max - 1, LinkVia::kInvite}, true},
      {"not linked, any link", not_linked, 0, start, {1, LinkVia::kInvite}, true},
      {"linked, the same link", invite, 7, start, {7, LinkVia::kInvite}, false},
      {"linked, another via", invite, 7, start, {7, LinkVia::kLauncher}, true},
      {"linked, another time", invite, 7, start, {8, LinkVia::kInvite}, true},
  };
  for (const CountCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(link_counts(c.before, c.before_at, c.wait_started, c.now), c.counts);
  }
}

TEST(SaturatingAdd, HoldsAtTheLastSecond) {
  EXPECT_EQ(saturating_add(1, 2), 3u);
  // A plain sum would wrap round to 0, and a link expiring then would already be over.
  EXPECT_EQ(saturating_add(~std::uint64_t{0} - 1, 2), ~std::uint64_t{0});
}

#ifdef _WIN32
// Shows up as skipped in the results, so a Windows run tells that the flows were not tried.
TEST(TelegramStandIn, RunsOnLinuxOnly) {
  GTEST_SKIP() << "these tests steer the stand-in account service from inside this process "
                  "(answers held, links and refusals made per test); the stand-in network is "
                  "built on the Linux side only";
}
#else

// --- against the stand-in account service ----------------------------------------------------

class TelegramFlows : public ::testing::Test {
 protected:
  // The keyring is a parameter so that a derived fixture can run the same flows over the system's
  // store; the others keep logins in memory.
  explicit TelegramFlows(core::testing::Keyring keyring = core::testing::Keyring::Memory)
      : world_(keyring) {}

  // Builds the network and the front but not the service, so a test body can still change
  // `options_` before its first `accounts()` or `sign_in()`.
  void SetUp() override {
    auto network = devnet::Network::create();
    ASSERT_TRUE(network);
    network_ = std::move(*network);
    auto site = network_->add(std::string(devnet::kAccountsRole));
    ASSERT_TRUE(site);
    site_ = *site;
    // Has to be the bot the front's edition names, or the links made by the service would be
    // refused as leading elsewhere.
    options_.telegram_bot = "orteg_bot";
    options_.link_expires_in = 30;
    // The service stamps links with the front's own clock, so link times, lifetimes and the start
    // of a wait can be compared to the second.
    options_.clock = [this] { return now(); };
    front_ = world_.make();
  }

  void TearDown() override {
    // The front is empty when a test let it go itself or when setup was skipped. The request
    // worker is waited for first, since the wait's end is recorded only once that worker has
    // started it.
    if (front_) settle();
    if (front_) wait_for_the_wait();
    // The hook reaches into this fixture, so it is taken off after the threads that may call it
    // have ended.
    world_.env.clock().on_sleep(nullptr);
  }

  std::uint64_t now() { return core::version::unix_seconds(world_.env.clock().wall()); }

  // The service, made with `options_` on first use.
  devnet::Accounts& accounts() {
    if (!accounts_) {
      accounts_.emplace(*site_, options_);
      // The id is kept because the list of asked accounts and the hand-made answers go by id, not
      // by name.
      steve_ = accounts_->add_account("steve", std::string(kPassword));
    }
    return *accounts_;
  }

  // Signs steve in; unless `prompt`, steve was asked to link before, so no dialog opens by
  // itself.
  void sign_in(bool prompt = false) {
    accounts();
    if (!prompt) {
      ASSERT_TRUE(world_.data.save_asked({steve_}));
    }
    // The address has to be set before the login, which already talks to the service.
    testing::FrontWorld::account(*front_).set_accounts_url(site_->url() + "/");
    front_->login("steve", platform::Secret(kPassword));
    settle();
    ASSERT_EQ(state().nick, "steve");
  }

  // Waits until every worker the front started has let it go.
  void settle() {
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // Workers hold the front through a shared pointer, so a count of 1 leaves only the fixture's
    // own. A link wait holds it weakly between rounds and is not waited for here. The limit runs
    // on real time, since the test clock moves only as the test makes it.
    while (front_.use_count() > 1) {
      ASSERT_LT(std::chrono::steady_clock::now(), limit) << "a thread of the front never ended";
      std::this_thread::yield();
    }
  }
  // Waits for the end of the last link wait, if one was started.
  void wait_for_the_wait() {
    // Empty when no wait was ever started, as after a refusal.
    if (const auto end = testing::FrontWorld::link_wait(*front_)) end->wait();
  }
  // Runs `acts[i]` on the wait's thread at the start of its pause before round i + 1 (the
  // clock copies its hook for every pause, so the count lives apart from it).
  void at_rounds(std::vector<std::function<void()> > acts) {
    auto rounds = std::make_shared<std::size_t>(0);
    world_.env.clock().on_sleep([this, rounds, acts = std::move(acts)] {
      // Other pauses on the same clock are passed over, so they do not shift the count of rounds.
      if (world_.env.clock().pauses().back() != Account::kLinkRound) return;
      const std::size_t round = (*rounds)++;
      // Rounds beyond the list, and empty entries in it, go by without an act.
      if (round < acts.size() && acts[round]) acts[round]();
    });
  }
  void at_round(std::size_t round, std::function<void()> act) {
    // Rounds count from 1: for round 3 the list has three entries, the first two empty and the
    // third the act.
    std::vector<std::function<void()> > acts(round);
    acts[round - 1] = std::move(act);
    at_rounds(std::move(acts));
  }

  // A copy taken under the lock, so a test can look at it at leisure while the wait's thread goes
  // on changing the front.
  FrontState state() { return *front::testing::FrontWorld::state(*front_).lock(); }
  std::optional<AccountDialog> dialog() { return panels::account_dialog(state(), now()); }
  std::vector<std::string> log() const { return testing::FrontWorld::log_texts(*front_); }
  // The paths the service saw after the last request for a bot link.
  std::vector<std::string> paths_after_link() const {
    std::vector<std::string> out;
    for (const auto& exchange : accounts_->log()) {
      // Each link request starts the list afresh, so what sign-in asked is left out and the result
      // begins with the last `/me/telegram`.
      if (exchange.path == "/me/telegram") out.clear();
      out.push_back(exchange.path);
    }
    return out;
  }
  void expect_no_link_in_log() {
    // Looks for the host of a bot link, so a part of the link is caught as well as the whole.
    for (const std::string& line : log()) EXPECT_THAT(line, Not(HasSubstr("t.me/")));
  }
  // Opens the link dialog and sends the password; waits for the answer.
  void submit_link(std::string_view password = kPassword) {
    // The dialog has to be open before the password is sent, as a submission without one is turned
    // away.
    front_->account_act(AccountAct::kLink);
    ASSERT_TRUE(state().dialog);
    front_->link_telegram(platform::Secret(password));
    // On return the answer is applied and a wait may be running, so later reads of the state can
    // meet any of its rounds.
    settle();
  }

  // Members are destroyed in reverse order: the front goes first, then the service, then the
  // network it stands on, and the world last.
  testing::FrontWorld world_;
  devnet::AccountsOptions options_;
  std::unique_ptr<devnet::Network> network_;
  devnet::Site* site_ = nullptr;
  std::optional<devnet::Accounts> accounts_;
  std::string steve_;
  std::shared_ptr<Front> front_;
};

TEST_F(TelegramFlows, AValidLinkIsOpenedOnceAndTheBotsLinkEndsTheWait) {
  sign_in();
  // Set before the submission, because the wait begins inside it. Round 1 finds no Telegram and
  // round 2 finds the new one, which makes the two `/me` requests checked below.
  at_round(2, [this] { accounts_->link_telegram("steve", now(), "launcher"); });
  submit_link();
  wait_for_the_wait();
  const std::vector<std::string> opened = world_.shell->opened();
  ASSERT_EQ(opened.size(), 1u);
  EXPECT_TRUE(proto::is_telegram_link(opened[0], "orteg_bot"));
  const FrontState s = state();
  ASSERT_TRUE(s.dialog);
  ASSERT_EQ(s.dialog->step, DialogStep::kDone);
  EXPECT_EQ(dialog()->says->title, "Telegram привязан");
  EXPECT_EQ(panels::account_menu(s)->telegram.title, "Telegram");
  // The kept link goes with the confirmation, so nothing is left to reopen.
  EXPECT_EQ(*testing::FrontWorld::telegram_link(*front_).lock(), std::nullopt);
  EXPECT_THAT(paths_after_link(), ElementsAre("/me/telegram", "/me", "/me"));
  EXPECT_THAT(log(), Contains("the link to the bot is opened; the launcher waits for its button"));
  EXPECT_THAT(log(), Contains("the bot has linked the Telegram"));
  expect_no_link_in_log();
}

TEST_F(TelegramFlows, TheWaitTellsTheLinksLifetime) {
  // Set before sign-in makes the service. One second over 15 minutes shows that the minutes are
  // rounded up to 16 while the expiry keeps the exact 901 seconds.
  options_.link_expires_in = 901;
  sign_in();
  at_round(1, [this] { accounts_->link_telegram("steve", now(), "launcher"); });
  submit_link();
  // The wait may be over by now or not; the link's times stay in the dialog after it is done, so
  // both cases read the same.
  const FrontState s = state();
  ASSERT_TRUE(s.dialog);
  EXPECT_EQ(s.dialog->link_minutes, 16u);
  EXPECT_EQ(s.dialog->link_expires_at, s.dialog->link_given_at + 901);
}

TEST_F(TelegramFlows, ARelinkEndsOnlyWhenTheServiceTellsAnotherLink) {
  // Linked before sign-in, so the wait begins from a known link and not from "not linked", where
  // any link would count.
  accounts().link_telegram("steve", now() - 40 * kDay, "invite");
  sign_in();
  // The first rounds see the old link; the third a new one.
  at_round(3, [this] { accounts_->link_telegram("steve", now(), "launcher"); });
  submit_link();
  wait_for_the_wait();
  EXPECT_EQ(dialog()->title, "Сменить Telegram");
  EXPECT_EQ(dialog()->says->title, "Telegram сменён");
  EXPECT_THAT(paths_after_link(), ElementsAre("/me/telegram", "/me", "/me", "/me"));
  expect_no_link_in_log();
}

TEST_F(TelegramFlows, ALinkWithoutLifetimeRunsOutAtTheFirstRound) {
  // The expiry equals the time the link was given, so the first round ends the wait before it asks
  // `/me`; the list of paths below shows that.
  options_.link_expires_in = 0;
  sign_in();
  submit_link();
  wait_for_the_wait();
  const FrontState s = state();
  ASSERT_TRUE(s.dialog);
  EXPECT_EQ(s.dialog->step, DialogStep::kAsk);
  // The banner is not marked bad: running out is no error, and the player only has to ask again.
  EXPECT_EQ(s.dialog->banner,
            (Banner{false, "Ссылка устарела", "Введите пароль ещё раз — придёт новая ссылка."}));
  EXPECT_FALSE(s.dialog->busy);
  EXPECT_EQ(*testing::FrontWorld::telegram_link(*front_).lock(), std::nullopt);
  EXPECT_THAT(paths_after_link(), ElementsAre("/me/telegram"));
  expect_no_link_in_log();
}

TEST_F(TelegramFlows, ALinkToAnotherBotOrHostIsNeverOpened) {
  // Each link is wrong in one way: a capital letter in the bot's name, a longer name, another
  // host, and plain http.
  const std::vector<std::string> links = {
      "https://t.me/Orteg_bot?start=link-" + kToken,
      "https://t.me/orteg_bot_?start=link-" + kToken,
      "https://telegram.me/orteg_bot?start=link-" + kToken,
      "http://t.me/orteg_bot?start=link-" + kToken,
  };
  sign_in();
  // Opened once for all the links: each refusal leaves the dialog asking and not busy, so the next
  // submission goes through the same one.
  front_->account_act(AccountAct::kLink);
  for (const std::string& link : links) {
    SCOPED_TRACE(link);
    // Replaces the service's own reply, which would always lead to the right bot.
    accounts_->answer(
        "/me/telegram",
        devnet::Reply{.status = 200, .body = R"({"url":")" + link + R"(","expires_in":900})"});
    front_->link_telegram(platform::Secret(kPassword));
    settle();
    const FrontState s = state();
    ASSERT_TRUE(s.dialog);
    EXPECT_EQ(s.dialog->step, DialogStep::kAsk);
    EXPECT_FALSE(s.dialog->busy);
    EXPECT_EQ(s.dialog->banner,
              (Banner{true, "Ссылка не открыта",
                      "Сервис аккаунтов прислал ссылку не на бота сети @orteg_bot. Сообщите в "
                      "поддержку."}));
  }
  EXPECT_THAT(world_.shell->opened(), IsEmpty());
  // No wait was started for any of the links, not even one that ended at once.
  EXPECT_EQ(testing::FrontWorld::link_wait(*front_), nullptr);
  EXPECT_THAT(log(), Contains("the link the service gave is not to the bot of the edition: it is "
                              "not opened"));
  expect_no_link_in_log();
}

TEST_F(TelegramFlows, AWrongPasswordShowsUnderItsField) {
  sign_in();
  submit_link("wrong");
  const FrontState s = state();
  ASSERT_TRUE(s.dialog);
  // The whole map is compared, so an error under another field would fail the test too.
  EXPECT_EQ(s.dialog->errors,
            (std::map<FormField, std::string>{{FormField::kPassword, "Неверный пароль"}}));
  EXPECT_THAT(world_.shell->opened(), IsEmpty());
}

TEST_F(TelegramFlows, TheRelinkRefusalTellsTheDaysToWait) {
  // Without a time the front names one day; 2,592,000 seconds are 30 days of 86,400. The two
  // titles also need different forms of the Russian word for day.
  const std::vector<std::pair<std::optional<std::uint64_t>, std::string> > cases = {
      {std::nullopt, "Telegram можно сменить через 1 день"},
      {2'592'000, "Telegram можно сменить через 30 дней"},
  };
  sign_in();
  front_->account_act(AccountAct::kLink);
  for (const auto& [retry_after, title] : cases) {
    SCOPED_TRACE(title);
    devnet::Refusal refusal = devnet::refusal(ErrorCode::kTelegramRelinkTooSoon);
    refusal.retry_after = retry_after;
    // The refusal is scripted, so the account needs no earlier link for it.
    accounts_->refuse("/me/telegram", refusal);
    front_->link_telegram(platform::Secret(kPassword));
    settle();
    EXPECT_EQ(state().dialog->banner,
              (Banner{true, title,
                      "Прежний Telegram остаётся привязанным: через него и ставится новый "
                      "пароль."}));
  }
}

TEST_F(TelegramFlows, TheServiceClosingTheSessionDuringTheWaitSignsOut) {
  sign_in();
  // The sessions are revoked in the pause, so the next `/me` is what tells the front of it.
  at_round(1, [this] { accounts_->revoke_sessions("steve"); });
  submit_link();
  wait_for_the_wait();
  const FrontState s = state();
  EXPECT_EQ(s.nick, std::nullopt);
  EXPECT_EQ(s.dialog, std::nullopt);
  // The player is back at the login form, and its banner tells that something ended the session.
  ASSERT_TRUE(s.form.banner);
  EXPECT_EQ(*testing::FrontWorld::telegram_link(*front_).lock(), std::nullopt);
}

TEST_F(TelegramFlows, NoServiceOrNoSessionSaysNoConnection) {
  sign_in();
  // Only the session slot is emptied: the nick stays, so the dialog still opens, and the request
  // ends without an answer.
  testing::FrontWorld::session(*front_).set(std::nullopt);
  submit_link();
  EXPECT_EQ(state().dialog->banner, (Banner{true, "Нет связи",
                                            "Сервис аккаунтов недоступен: проверьте интернет и "
                                            "повторите"}));
  EXPECT_FALSE(state().dialog->busy);
}

// --- generations -----------------------------------------------------------------------------

TEST_F(TelegramFlows, ClosingDuringTheRequestDropsItsAnswer) {
  sign_in();
  // The dialog is closed while the request is at the service, so the answer comes back with an old
  // generation. It is dropped whole: no opening, no wait, no kept link.
  accounts_->on_answer(
      "/me/telegram", [this](const devnet::Exchange&) { front_->account_act(AccountAct::kClose); });
  submit_link();
  EXPECT_EQ(state().dialog, std::nullopt);
  EXPECT_THAT(world_.shell->opened(), IsEmpty());
  EXPECT_EQ(testing::FrontWorld::link_wait(*front_), nullptr);
  EXPECT_EQ(*testing::FrontWorld::telegram_link(*front_).lock(), std::nullopt);
}

TEST_F(TelegramFlows, ClosingDuringTheWaitStopsItWithoutAskingAgain) {
  sign_in();
  // Closed in the pause before round 1, which then finds another generation and stops before any
  // `/me`.
  at_round(1, [this] { front_->account_act(AccountAct::kClose); });
  submit_link();
  wait_for_the_wait();
  EXPECT_EQ(state().dialog, std::nullopt);
  EXPECT_THAT(paths_after_link(), ElementsAre("/me/telegram"));
  EXPECT_EQ(*testing::FrontWorld::telegram_link(*front_).lock(), std::nullopt);
}

// The wait holds the front only weakly: a front let go while it pauses ends there and then, and
// the wait stops without reaching it or the service.
TEST_F(TelegramFlows, AFrontLetGoDuringTheWaitEndsAndTheWaitStops) {
  sign_in();
  // Holds the wait inside its first pause until the front is gone; without it the round could run
  // before the reset.
  testing::Latch let_go(1);
  at_round(1, [&let_go] { let_go.wait(); });
  submit_link();
  // Both ends are taken now, since they can be reached only through the front that is about to go.
  const std::shared_ptr<const ThreadEnd> wait = testing::FrontWorld::link_wait(*front_);
  ASSERT_NE(wait, nullptr);
  const std::shared_ptr<const ThreadEnd> destroyed = front_->destroyed();
  // After `settle` this is the only strong hold, so the front is destroyed within this call and
  // the next line need not wait.
  front_.reset();
  EXPECT_TRUE(destroyed->ended());
  let_go.count_down();
  // The latch and the fixture are used by the wait's hook, so the thread has to end before the
  // test returns.
  wait->wait();
  EXPECT_THAT(paths_after_link(), ElementsAre("/me/telegram"));
}

TEST_F(TelegramFlows, AgainReopensTheLinkOnlyWhileWaiting) {
  sign_in();
  front_->account_act(AccountAct::kLink);
  front_->account_act(AccountAct::kAgain);  // asks: nothing to reopen
  EXPECT_THAT(world_.shell->opened(), IsEmpty());
  // The second opening comes from round 1, while the dialog waits; the link made in the pause
  // before round 2 then ends it.
  at_rounds({[this] { front_->account_act(AccountAct::kAgain); },
             [this] { accounts_->link_telegram("steve", now(), "launcher"); }});
  front_->link_telegram(platform::Secret(kPassword));
  settle();
  wait_for_the_wait();
  const std::vector<std::string> opened = world_.shell->opened();
  ASSERT_EQ(opened.size(), 2u);
  // The same link both times: "again" reopens the kept one and does not ask the service for
  // another.
  EXPECT_EQ(opened[0], opened[1]);
  front_->account_act(AccountAct::kAgain);  // done: the link is gone
  EXPECT_EQ(world_.shell->opened().size(), 2u);
  expect_no_link_in_log();
}

// With no program for web addresses, the bot's link is not "opened": the dialog shows it to be
// copied while the wait goes on (the player may open it by hand), "again" keeps saying so, and
// the log tells what happened without the link itself.
TEST_F(TelegramFlows, ALinkTheDesktopDoesNotOpenIsShownToBeCopiedWhileTheWaitGoesOn) {
  const std::string why = "no application is set to open https addresses";
  sign_in();
  // Holds for each opening from here on, both the first and the one "again" makes.
  world_.shell->refuse_opening(why);
  // Filled on the wait's thread and read only after the wait has ended, so no lock is needed.
  std::optional<View> waiting;
  at_rounds({[this, &waiting] {
               front_->account_act(AccountAct::kAgain);
               waiting = front_->view();
             },
             [this] { accounts_->link_telegram("steve", now(), "launcher"); }});
  submit_link();
  wait_for_the_wait();
  const std::vector<std::string> opened = world_.shell->opened();
  // The shell records what it was asked to open even when it refuses, so both tries are seen here.
  ASSERT_EQ(opened.size(), 2u);
  EXPECT_TRUE(proto::is_telegram_link(opened[0], "orteg_bot"));
  EXPECT_EQ(opened[1], opened[0]);
  ASSERT_TRUE(waiting);
  ASSERT_TRUE(waiting->dialog);
  EXPECT_EQ(waiting->dialog->step, DialogStep::kWait);
  ASSERT_TRUE(waiting->link_unopened);
  EXPECT_EQ(waiting->link_unopened->place, LinkPlace::kDialog);
  EXPECT_EQ(waiting->link_unopened->text,
            "Система не смогла открыть ссылку. Скопируйте её и откройте в браузере:");
  EXPECT_EQ(waiting->link_unopened->address.view(), opened[0]);
  // The bot's word ends the wait, and the link's note goes with the link.
  EXPECT_EQ(state().dialog->step, DialogStep::kDone);
  EXPECT_EQ(state().unopened_link, std::nullopt);
  const std::string line =
      "the desktop did not open the link to the bot: " + why + "; it is shown to be copied";
  // One line for each try, and the same line both times, with the reason but without the address.
  EXPECT_EQ(std::ranges::count(log(), line), 2);
  EXPECT_THAT(log(), Not(Contains(HasSubstr("the link to the bot is opened"))));
  expect_no_link_in_log();
}

// The note of a link that did not open lasts no longer than the link: it goes when the link
// runs out and when the dialog is closed.
TEST_F(TelegramFlows, TheNoteOfALinkThatDidNotOpenGoesWithTheLink) {
  sign_in();
  world_.shell->refuse_opening("no handler");
  std::optional<LinkPlace> noted;
  at_round(1, [this, &noted] {
    // Noted before the close in the same act, as the close takes the note away.
    if (const auto note = state().unopened_link) noted = note->place;
    front_->account_act(AccountAct::kClose);
  });
  submit_link();
  wait_for_the_wait();
  EXPECT_EQ(noted, LinkPlace::kDialog);
  EXPECT_EQ(state().dialog, std::nullopt);
  EXPECT_EQ(state().unopened_link, std::nullopt);

  // A link that runs out at once: back to asking, and the note is gone.
  front_->account_act(AccountAct::kLink);
  // A scripted reply gives this one link no lifetime; the service itself was made with 30 seconds.
  accounts_->answer("/me/telegram",
                    devnet::Reply{.status = 200,
                                  .body = R"({"url":"https://t.me/orteg_bot?start=link-)" + kToken +
                                          R"(","expires_in":0})"});
  front_->link_telegram(platform::Secret(kPassword));
  settle();
  wait_for_the_wait();
  ASSERT_TRUE(state().dialog);
  EXPECT_EQ(state().dialog->step, DialogStep::kAsk);
  EXPECT_EQ(state().unopened_link, std::nullopt);
  expect_no_link_in_log();
}

TEST_F(TelegramFlows, ADialogOpensOnlyWhenItMay) {
  sign_in();
  front_->account_act(AccountAct::kLink);
  // An unchanged generation shows that the second press did nothing at all, not just that the kind
  // stayed.
  const std::uint64_t generation = testing::FrontWorld::link_generation(*front_);
  front_->account_act(AccountAct::kPassword);  // one is open
  EXPECT_EQ(state().dialog->kind, DialogKind::kLink);
  EXPECT_EQ(testing::FrontWorld::link_generation(*front_), generation);
  front_->account_act(AccountAct::kClose);
  // Put into the state directly; the lock is held for this statement only and is free again before
  // the next press.
  front::testing::FrontWorld::state(*front_).lock()->pending = PendingConfirm::kLogout;
  front_->account_act(AccountAct::kLink);
  EXPECT_EQ(state().dialog, std::nullopt);
  {
    auto s = front::testing::FrontWorld::state(*front_).lock();
    s->pending = PendingConfirm::kNone;
    s->phase.value = WorkPhase::InGame{};
  }
  front_->account_act(AccountAct::kLink);
  EXPECT_EQ(state().dialog, std::nullopt);
}

TEST_F(TelegramFlows, APasswordWithoutTelegramOpensTheLinkDialog) {
  sign_in();
  ASSERT_EQ(state().telegram, TelegramState{TelegramState::NotLinked{}});
  // The new password is set by a code from the bot, so without a Telegram the first step is to
  // link one.
  front_->account_act(AccountAct::kPassword);
  EXPECT_EQ(state().dialog->kind, DialogKind::kLink);
}

TEST_F(TelegramFlows, AnAnswerWithoutTelegramTurnsAnAskingPasswordDialogIntoALinkDialog) {
  sign_in();
  // Back to the state before any answer, in which a press for the password opens the password
  // dialog and asks the service.
  front::testing::FrontWorld::state(*front_).lock()->telegram = TelegramState{};
  core::testing::Gate answer;
  accounts_->on_answer("/me", [&answer](const devnet::Exchange&) { answer.pass(); });
  front_->account_act(AccountAct::kPassword);  // starts a session check, held at the service
  // Once the request has arrived at the gate, the dialog can be looked at before the answer, with
  // no race.
  answer.wait_for_arrivals(1);
  EXPECT_EQ(state().dialog->kind, DialogKind::kPassword);
  answer.open();
  settle();
  EXPECT_EQ(state().dialog->kind, DialogKind::kLink);
  EXPECT_EQ(state().dialog->telegram, TelegramState{TelegramState::NotLinked{}});
}

TEST_F(TelegramFlows, AnAnswerLeavesAWaitingDialogAlone) {
  sign_in();
  // Built by hand as a waiting dialog, with a kind that the same answer would change if the dialog
  // were asking.
  AccountDialogState waiting;
  waiting.kind = DialogKind::kPassword;
  waiting.step = DialogStep::kWait;
  front::testing::FrontWorld::state(*front_).lock()->dialog = waiting;
  testing::FrontWorld::apply_me(
      *front_,
      proto::MeResponse{.account = {.id = steve_, .username = "steve"}, .telegram = std::nullopt});
  // The whole dialog is compared, so a change to its baseline would be seen as well as one to its
  // kind.
  EXPECT_EQ(state().dialog, waiting);
}

TEST_F(TelegramFlows, SubmissionsPassTheGateOnlyOnceAndNotUnderTheLock) {
  sign_in();
  EXPECT_EQ(testing::FrontWorld::submit_dialog(*front_, DialogKind::kLink),
            std::nullopt);  // none open
  front_->account_act(AccountAct::kLink);
  EXPECT_EQ(testing::FrontWorld::submit_dialog(*front_, DialogKind::kPassword),
            std::nullopt);  // another kind
  // A lock that ends in five seconds turns the submission away; one that ends exactly now does
  // not, so the last second is not counted as locked.
  front::testing::FrontWorld::state(*front_).lock()->dialog->locked_until = now() + 5;
  EXPECT_EQ(testing::FrontWorld::submit_dialog(*front_, DialogKind::kLink), std::nullopt);
  front::testing::FrontWorld::state(*front_).lock()->dialog->locked_until = now();
  const auto first = testing::FrontWorld::submit_dialog(*front_, DialogKind::kLink);
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, testing::FrontWorld::link_generation(*front_));
  EXPECT_TRUE(state().dialog->busy);
  // No worker was started for the first submission, so nothing clears the busy flag between the
  // two.
  EXPECT_EQ(testing::FrontWorld::submit_dialog(*front_, DialogKind::kLink), std::nullopt);  // busy
}

TEST_F(TelegramFlows, TheMenuOpensTheBotAndTheDocuments) {
  sign_in();
  for (AccountAct act :
       {AccountAct::kBot, AccountAct::kRules, AccountAct::kConsent, AccountAct::kPrivacy}) {
    front_->account_act(act);
  }
  EXPECT_THAT(world_.shell->opened(),
              ElementsAre("https://t.me/orteg_bot", "https://orteg.example/rules",
                          "https://orteg.example/consent", "https://orteg.example/privacy"));
}

// An address the desktop does not open is told where the player pressed for it, with the
// address to copy, and in the log with the system's words; the next press that opens, a
// sign-in, or the dialog's closing takes the note back.
TEST_F(TelegramFlows, AnAddressTheDesktopDoesNotOpenIsToldWhereItWasPressed) {
  const std::string why = "no application is set to open https addresses";
  // The place is where the button stands for a signed-out player: the bot in the reset form, the
  // documents in the registration form.
  struct Case {
    AccountAct act;
    std::string address;
    LinkPlace place;
  };
  const std::vector<Case> signed_out = {
      {AccountAct::kBot, "https://t.me/orteg_bot", LinkPlace::kReset},
      {AccountAct::kRules, "https://orteg.example/rules", LinkPlace::kRegister},
      {AccountAct::kConsent, "https://orteg.example/consent", LinkPlace::kRegister},
      {AccountAct::kPrivacy, "https://orteg.example/privacy", LinkPlace::kRegister},
  };
  // Read through the view and not the state, so it tells what the player sees; the secret address
  // becomes a plain string to be compared.
  const auto noted = [this] {
    const std::optional<LinkNote> note = front_->view().link_unopened;
    return note ? std::optional<std::pair<LinkPlace, std::string> >(
                      {note->place, std::string(note->address.view())})
                : std::nullopt;
  };
  // Makes the service without signing in.
  accounts();
  for (const Case& c : signed_out) {
    SCOPED_TRACE(c.address);
    world_.shell->refuse_opening(why);
    front_->account_act(c.act);
    EXPECT_EQ(noted(), std::make_pair(c.place, c.address));
    EXPECT_THAT(log(), Contains("the desktop did not open " + c.address + ": " + why));
    // The second press opens the address, and that alone takes the note back.
    world_.shell->refuse_opening(std::nullopt);
    front_->account_act(c.act);
    EXPECT_EQ(noted(), std::nullopt);
  }

  world_.shell->refuse_opening(why);
  front_->account_act(AccountAct::kRules);
  // The note of a refused press is left standing on purpose, so that the sign-in has one to clear.
  ASSERT_TRUE(noted());
  sign_in();
  EXPECT_EQ(state().unopened_link, std::nullopt);

  // Signed in, the bot is pressed for in the password dialog, and told there.
  front_->account_act(AccountAct::kBot);  // no dialog: nowhere to tell it
  EXPECT_EQ(state().unopened_link, std::nullopt);
  // Without a Telegram the press for the password would open the link dialog instead.
  front::testing::FrontWorld::state(*front_).lock()->telegram =
      TelegramState{TelegramState::Linked{.via = LinkVia::kInvite}};
  front_->account_act(AccountAct::kPassword);
  ASSERT_EQ(state().dialog->kind, DialogKind::kPassword);
  front_->account_act(AccountAct::kBot);
  EXPECT_EQ(noted(), std::make_pair(LinkPlace::kDialog, std::string("https://t.me/orteg_bot")));
  front_->account_act(AccountAct::kClose);
  EXPECT_EQ(state().unopened_link, std::nullopt);
}

// --- the one-time prompt ---------------------------------------------------------------------

TEST_F(TelegramFlows, AnUnlistedAccountIsAskedOnceAndThenListed) {
  // With `prompt` set the list of asked accounts is left empty, so the sign-in's own answer opens
  // the dialog.
  sign_in(/*prompt=*/true);
  const FrontState s = state();
  ASSERT_TRUE(s.dialog);
  EXPECT_EQ(s.dialog->kind, DialogKind::kLink);
  EXPECT_TRUE(s.dialog->asked);
  EXPECT_EQ(dialog()->cancel, "Не сейчас");
  EXPECT_THAT(world_.data.load_asked(), ElementsAre(steve_));
  EXPECT_THAT(log(), Contains("the player is asked once to link a Telegram"));
  front_->account_act(AccountAct::kClose);
  // A second answer of the service goes through the same check; the account is now listed, so no
  // dialog opens.
  testing::FrontWorld::account(*front_).check_session();
  settle();
  EXPECT_EQ(state().dialog, std::nullopt);
}

TEST_F(TelegramFlows, AnAccountRegisteredInThisRunIsNotAsked) {
  accounts().add_invite("invite-1");
  testing::FrontWorld::account(*front_).set_accounts_url(site_->url() + "/");
  front_->register_account("invite-1", "alex", platform::Secret(kPassword), true, true);
  settle();
  ASSERT_EQ(state().nick, "alex");
  EXPECT_EQ(state().telegram, TelegramState{TelegramState::NotLinked{}});
  EXPECT_EQ(state().dialog, std::nullopt);
  // The account is not listed either, so its one prompt is not used up by the registration.
  EXPECT_THAT(world_.data.load_asked(), IsEmpty());
}

TEST_F(TelegramFlows, AnUnreadableListPromptsAndIsRewritten) {
  std::filesystem::create_directories(world_.data.path());
  // Content that cannot be parsed is taken as an empty list: the prompt shows, and the save
  // replaces the file with a proper one.
  std::ofstream(world_.data.path() / "telegram.json") << "{not json";
  sign_in(/*prompt=*/true);
  ASSERT_TRUE(state().dialog);
  EXPECT_TRUE(state().dialog->asked);
  EXPECT_THAT(world_.data.load_asked(), ElementsAre(steve_));
}

TEST_F(TelegramFlows, AListThatCannotBeWrittenIsLoggedAndThePromptStillShows) {
  // A directory under the file's name makes the write fail, whatever rights the test runs with.
  std::filesystem::create_directories(world_.data.path() / "telegram.json");
  sign_in(/*prompt=*/true);
  ASSERT_TRUE(state().dialog);
  EXPECT_TRUE(state().dialog->asked);
  bool logged = false;
  for (const std::string& line : log()) {
    // Only the start of the line is compared, as the rest is the system's own wording.
    logged = logged || line.starts_with("who was asked to link Telegram is not kept: ");
  }
  EXPECT_TRUE(logged);
}

// The prompt waits only while the crash screen is what the player sees; crash data kept behind
// another screen holds nothing back.
TEST_F(TelegramFlows, NoPromptOverACrashScreenOnly) {
  struct Case {
    std::string name;
    std::function<void(FrontState&)> set;
    bool prompted;
  };
  // Each case starts from a kept crash and adds one thing. With nothing added the crash screen is
  // shown and holds the prompt back; the other two put another screen before it.
  const std::vector<Case> cases = {
      {"the crash screen", [](FrontState&) {}, false},
      {"an earlier game shown over the kept crash",
       [](FrontState& s) { s.earlier_game = core::Lock{.pid = 7, .started = 1, .java = "java"}; },
       true},
      {"an earlier game being closed",
       [](FrontState& s) { s.phase = WorkPhase{WorkPhase::ClosingEarlier{}}; }, true},
  };
  sign_in();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Emptied for each case, since sign-in listed the account and a case that prompts lists it
    // again.
    ASSERT_TRUE(world_.data.save_asked({}));
    {
      auto s = front::testing::FrontWorld::state(*front_).lock();
      // All that an earlier case may have set is put back before this case's own change, and the
      // lock goes with the block, before `apply_me` takes it.
      s->dialog.reset();
      s->phase = WorkPhase{WorkPhase::Idle{}};
      s->earlier_game.reset();
      s->crash = CrashState{};
      c.set(*s);
    }
    testing::FrontWorld::apply_me(*front_,
                                  proto::MeResponse{.account = {.id = steve_, .username = "steve"},
                                                    .telegram = std::nullopt});
    EXPECT_EQ(state().dialog.has_value(), c.prompted);
    // A prompt held back does not list the account, so it is still owed later.
    EXPECT_EQ(world_.data.load_asked().size(), c.prompted ? 1U : 0U);
  }
}

// --- the password change ---------------------------------------------------------------------

constexpr std::string_view kNewPassword = "battery staple";

// The flows of the base with an account that already has a Telegram, as a code from the bot needs
// one.
class PasswordChange : public TelegramFlows {
 protected:
  using TelegramFlows::TelegramFlows;
  void SetUp() override {
    TelegramFlows::SetUp();
    // Linked before sign-in, so the front learns of it at once. This also makes the service, so a
    // change of `options_` in a test body comes too late here.
    accounts().link_telegram("steve", now() - 40 * kDay, "invite");
  }
  // Opens the password dialog and sends the bot's code with the new password.
  void submit(std::string code) {
    front_->account_act(AccountAct::kPassword);
    // Guards against the press having opened the link dialog, where the code would be turned away
    // as another kind.
    ASSERT_EQ(state().dialog->kind, DialogKind::kPassword);
    front_->change_password(std::move(code), platform::Secret(kNewPassword));
    settle();
  }
};

TEST_F(PasswordChange, ACodeOfTheBotSetsThePasswordAndKeepsThisLoginOnly) {
  // steve is signed in on another computer too.
  testing::FrontWorld elsewhere;
  // A second front in a world of its own, so the two share the service and nothing else.
  auto other = elsewhere.make();
  testing::FrontWorld::account(*other).set_accounts_url(site_->url() + "/");
  other->login("steve", platform::Secret(kPassword));
  while (other.use_count() > 1) std::this_thread::yield();
  sign_in();
  // Makes sure both logins are live first; otherwise the single session at the end would prove
  // nothing.
  ASSERT_EQ(accounts_->live_sessions("steve"), 2u);
  submit(accounts_->issue_reset_code("steve"));
  const FrontState s = state();
  ASSERT_TRUE(s.dialog);
  EXPECT_EQ(s.dialog->step, DialogStep::kDone);
  EXPECT_FALSE(s.dialog->busy);
  EXPECT_EQ(dialog()->says->title, "Пароль изменён");
  EXPECT_EQ(s.nick, "steve");
  EXPECT_FALSE(s.login_not_kept);
  EXPECT_EQ(accounts_->live_sessions("steve"), 1u);
  EXPECT_TRUE(accounts_->password_is("steve", kNewPassword));
  EXPECT_THAT(log(), Contains("the password is changed by a code of the bot; the login stays"));
  // The session in the slot is the new one.
  auto me = testing::FrontWorld::fetch_me(*front_);
  ASSERT_TRUE(me && *me);
}

TEST_F(PasswordChange, AStoreThatRefusesTheNewSessionRaisesNotKept) {
  sign_in();
  // Refused only after sign-in, so it is the new session that cannot be stored. The password is
  // changed all the same, and the player is told that the login will not be kept.
  world_.env.credentials().refuses_writes = true;
  submit(accounts_->issue_reset_code("steve"));
  EXPECT_EQ(state().dialog->step, DialogStep::kDone);
  EXPECT_TRUE(state().login_not_kept);
}

TEST_F(PasswordChange, ADialogClosedMeanwhileStillGetsTheNewSession) {
  sign_in();
  // The refused write leaves a mark in the state, which shows that the new session reached the
  // store although the dialog was gone.
  world_.env.credentials().refuses_writes = true;
  accounts_->on_answer(
      "/auth/reset", [this](const devnet::Exchange&) { front_->account_act(AccountAct::kClose); });
  submit(accounts_->issue_reset_code("steve"));
  EXPECT_EQ(state().dialog, std::nullopt);
  EXPECT_TRUE(state().login_not_kept);
  EXPECT_EQ(state().nick, "steve");
  auto me = testing::FrontWorld::fetch_me(*front_);
  ASSERT_TRUE(me && *me);
  EXPECT_THAT(log(), Contains("the password is changed by a code of the bot; the login stays"));
}

TEST_F(PasswordChange, AWrongCodeShowsTheDialogsOwnText) {
  sign_in();
  // No code was issued to the account, so no code can match.
  submit("000000");
  const FrontState s = state();
  EXPECT_EQ(s.dialog->step, DialogStep::kAsk);
  EXPECT_FALSE(s.dialog->busy);
  EXPECT_EQ(s.dialog->errors,
            (std::map<FormField, std::string>{
                {FormField::kCode, "Код не подошёл: проверьте его или попросите у бота новый"}}));
  bool logged = false;
  for (const std::string& line : log()) {
    logged = logged || line.starts_with("the new password was refused: ");
  }
  EXPECT_TRUE(logged);
}

TEST_F(PasswordChange, ARateLimitLocksTheDialogForItsSeconds) {
  sign_in();
  devnet::Refusal refusal = devnet::refusal(ErrorCode::kRateLimited);
  // One second over a minute, so the text has to round up to 2 minutes while the lock keeps the
  // exact 61 seconds.
  refusal.retry_after = 61;
  accounts_->refuse("/auth/reset", refusal);
  const std::uint64_t sent = now();
  submit("123456");
  const FrontState s = state();
  EXPECT_EQ(s.dialog->errors,
            (std::map<FormField, std::string>{
                {FormField::kCode, "Слишком много попыток. Попробуйте через 2 мин"}}));
  EXPECT_EQ(s.dialog->locked_until, sent + 61);
  EXPECT_TRUE(dialog()->locked);
  EXPECT_EQ(testing::FrontWorld::submit_dialog(*front_, DialogKind::kPassword), std::nullopt);
  // Moves the clock to exactly the lock's last second, where both the view and the gate take the
  // lock as over.
  world_.env.clock().advance(std::chrono::seconds(61));
  EXPECT_FALSE(dialog()->locked);
  EXPECT_TRUE(testing::FrontWorld::submit_dialog(*front_, DialogKind::kPassword));
}

TEST_F(PasswordChange, ASignOutDuringTheRequestSignsTheNewSessionOut) {
  sign_in();
  // The sign-out comes while the request is at the service, so the new session arrives when nobody
  // is signed in. It has to be ended at the service too, which leaves no live session.
  accounts_->on_answer("/auth/reset", [this](const devnet::Exchange&) { front_->logout(); });
  submit(accounts_->issue_reset_code("steve"));
  EXPECT_EQ(state().nick, std::nullopt);
  EXPECT_EQ(state().dialog, std::nullopt);
  EXPECT_EQ(accounts_->live_sessions("steve"), 0u);
}

TEST_F(PasswordChange, TheServiceClosingTheSessionSignsOutWithTheBanner) {
  sign_in();
  // Revoked before the code is sent, so the dialog's own request is what meets the closed session.
  accounts_->revoke_sessions("steve");
  submit("123456");
  EXPECT_EQ(state().nick, std::nullopt);
  EXPECT_EQ(state().dialog, std::nullopt);
  EXPECT_TRUE(state().form.banner);
}

class PasswordChangeInTheVault : public PasswordChange {
 protected:
  PasswordChangeInTheVault() : PasswordChange(core::testing::Keyring::System) {}
  void SetUp() override {
    // Skipped before the base is set up, so the front stays empty, and the teardown has to allow
    // for that.
    if (!core::testing::has_session_bus()) GTEST_SKIP() << "no session bus";
    PasswordChange::SetUp();
  }
};

TEST_F(PasswordChangeInTheVault, TheNextStartRestoresTheNewSession) {
  sign_in();
  submit(accounts_->issue_reset_code("steve"));
  ASSERT_EQ(state().dialog->step, DialogStep::kDone);
  EXPECT_FALSE(state().login_not_kept);
  // Made in the same world, so it reads the same store, while the first front is still running.
  auto next = world_.make();
  // Checked before the service's address is set: the nick can come only from what was stored.
  EXPECT_EQ(front::testing::FrontWorld::state(*next).lock()->nick, "steve");
  testing::FrontWorld::account(*next).set_accounts_url(site_->url() + "/");
  // The service accepts the restored session, so the store holds the one from the password change
  // and not the closed one before it.
  auto me = testing::FrontWorld::fetch_me(*next);
  ASSERT_TRUE(me && *me);
  front_->logout();
}

#endif  // _WIN32
}  // namespace
}  // namespace front
