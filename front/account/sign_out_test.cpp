// Sign-out against the stand-in account service while the service holds back its answers (a
// connection accepted, nothing answered), and a sign-in against a TLS site whose certificate the
// launcher does not trust.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/account/session.h"
#ifndef _WIN32
#include "devnet/accounts.h"
#include "devnet/network.h"
#endif
#include "front/front.h"
#include "front/testing/front_world.h"
#include "front/testing/latch.h"

namespace front {
namespace {

#ifdef _WIN32
TEST(SignOutStandIn, RunsOnLinuxOnly) {
  GTEST_SKIP() << "these tests hold the stand-in account service's answers from inside this "
                  "process and start a TLS one of their own; the stand-in network is built on "
                  "the Linux side only";
}
#else

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Not;

constexpr std::string_view kPassword = "correct horse";

// The service's answers on one path held back: the request arrives, and nothing comes back until
// the test lets the answers go.
class Held {
 public:
  Held(devnet::Accounts& accounts, std::string path) : accounts_(accounts), path_(std::move(path)) {
    accounts_.on_answer(path_, [this](const devnet::Exchange&) {
      if (!reached_.exchange(true)) arrived_.count_down();
      released_.wait();
    });
  }
  Held(const Held&) = delete;
  Held& operator=(const Held&) = delete;

  // Waits until a request of the path waits for its answer.
  void arrived() { arrived_.wait(); }
  // Lets every held and later answer go; the path is answered at once from then on.
  void release() {
    if (released_.try_wait()) return;
    accounts_.on_answer(path_, {});
    released_.count_down();
  }

 private:
  devnet::Accounts& accounts_;
  std::string path_;
  std::atomic<bool> reached_{false};
  testing::Latch arrived_{1};
  testing::Latch released_{1};
};

class SignOut : public ::testing::Test {
 protected:
  void SetUp() override {
    auto network = devnet::Network::create();
    ASSERT_TRUE(network) << network.error();
    network_ = std::move(*network);
    auto site = network_->add(std::string(devnet::kAccountsRole));
    ASSERT_TRUE(site) << site.error();
    site_ = *site;
    accounts_.emplace(*site_);
    accounts_->add_account("steve", std::string(kPassword));
    front_ = world_.make();
  }

  void TearDown() override {
    for (Held& held : held_) held.release();
    if (accounts_) accounts_->on_answer("/me", {});
    if (front_) {
      EXPECT_TRUE(settled());
    }
  }

  bool settled() { return testing::settled(front_); }

  Held& hold(std::string path) { return held_.emplace_back(*accounts_, std::move(path)); }

  // Signs steve in; with `restored`, the program then starts again and finds the login kept.
  void sign_in(bool restored) {
    testing::FrontWorld::account(*front_).set_accounts_url(site_->url() + "/");
    front_->login("steve", platform::Secret(kPassword));
    ASSERT_TRUE(settled());
    ASSERT_EQ(front::testing::FrontWorld::state(*front_).lock()->nick, "steve");
    if (restored) {
      front_.reset();
      front_ = world_.make();
      testing::FrontWorld::account(*front_).set_accounts_url(site_->url() + "/");
      ASSERT_EQ(front::testing::FrontWorld::state(*front_).lock()->nick, "steve");
    }
    ASSERT_TRUE(core::Session::restore(world_.data));
    accounts_->clear_log();
  }

  // Whether the credential store still holds a login the next start would take.
  bool login_kept() const { return core::Session::restore(world_.data).has_value(); }

  std::vector<std::string> paths() const {
    std::vector<std::string> out;
    for (const auto& exchange : accounts_->log()) out.push_back(exchange.path);
    return out;
  }

  testing::FrontWorld world_;
  std::unique_ptr<devnet::Network> network_;
  devnet::Site* site_ = nullptr;
  std::optional<devnet::Accounts> accounts_;
  std::shared_ptr<Front> front_;
  std::list<Held> held_;
};

// However the service stalls, the login is forgotten on this computer before the sign-out
// returns, and a request that still holds the session never keeps it again: a program closed
// right after "Выйти" starts signed out. The service is told once all the same.
TEST_F(SignOut, TheKeptLoginIsForgottenBeforeTheServiceAnswersAndNeverKeptAgain) {
  struct Case {
    std::string_view name;
    bool restored;       // the login was kept by an earlier start: the next call refreshes first
    bool checking;       // a session check has the session out when the player signs out
    std::string silent;  // the path whose answer is held when the player signs out
    std::string next;    // held once that answer is let go: the request goes on to it
  };
  const std::vector<Case> cases = {
      {"signed in in this run", false, false, "/auth/logout", ""},
      {"a login kept by an earlier start", true, false, "/auth/refresh", "/auth/logout"},
      {"a check waits for its answer", false, true, "/me", "/auth/logout"},
      {"a check of a kept login waits for its refresh", true, true, "/auth/refresh", "/me"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    held_.clear();
    front_.reset();
    front_ = world_.make();
    sign_in(c.restored);
    Held& silent = hold(c.silent);
    if (c.checking) {
      testing::FrontWorld::account(*front_).check_session();
      silent.arrived();
    }

    front_->logout();
    EXPECT_FALSE(front::testing::FrontWorld::state(*front_).lock()->nick);
    EXPECT_FALSE(login_kept());

    // The request goes on with the session it holds; what it gets back is not kept.
    if (!c.next.empty()) {
      Held& next = hold(c.next);
      silent.release();
      next.arrived();
      EXPECT_FALSE(login_kept());
      next.release();
    }
    silent.release();
    ASSERT_TRUE(settled());
    EXPECT_FALSE(login_kept());
    EXPECT_EQ(std::ranges::count(paths(), "/auth/logout"), 1);
    EXPECT_EQ(accounts_->live_sessions("steve"), 0U);
    EXPECT_FALSE(testing::FrontWorld::signing_out(*front_));
  }
}

// A sign-out asked during a work waits for the player's answer and then for the work's end; the
// kept login goes with the yes, so a program ended before the work has ended starts signed out.
TEST_F(SignOut, ASignOutConfirmedDuringAWorkForgetsTheKeptLoginAtTheYes) {
  sign_in(false);
  std::optional<WorkSlot::Hold> work = testing::FrontWorld::hold_work(*front_);
  ASSERT_TRUE(work);

  front_->logout();
  front_->confirm(false);
  EXPECT_TRUE(login_kept());
  EXPECT_EQ(front::testing::FrontWorld::state(*front_).lock()->nick, "steve");

  front_->logout();
  front_->confirm(true);
  EXPECT_FALSE(login_kept());
  EXPECT_THAT(paths(), Not(Contains("/auth/logout")));

  testing::FrontWorld::finish_work(*front_, WorkResult::done(false), *work);
  ASSERT_TRUE(settled());
  EXPECT_FALSE(login_kept());
  EXPECT_FALSE(front::testing::FrontWorld::state(*front_).lock()->nick);
  EXPECT_EQ(std::ranges::count(paths(), "/auth/logout"), 1);
}

// A sign-out and a quit both confirmed during a work while a session check waits for the
// service: the work's end signs out on this computer and ends the program without waiting for
// the check.
TEST_F(SignOut, AConfirmedQuitIsNotHeldBehindACheckThatWaitsForTheService) {
  sign_in(false);
  Held& me = hold("/me");
  testing::FrontWorld::account(*front_).check_session();
  me.arrived();

  std::optional<WorkSlot::Hold> work = testing::FrontWorld::hold_work(*front_);
  ASSERT_TRUE(work);
  front_->logout();
  front_->confirm(true);
  ASSERT_EQ(front_->close_requested(), 2);
  front_->confirm(true);

  std::atomic<bool> finished{false};
  std::jthread end([&] {
    testing::FrontWorld::finish_work(*front_, WorkResult::done(false), *work);
    finished.store(true);
  });
  const auto quit = [this] {
    const auto windows = world_.shell->windows();
    return std::ranges::find(windows, Shell::kQuit) != windows.end();
  };
  EXPECT_TRUE(testing::eventually([&] { return finished.load() && quit(); }));
  // The check still waits for its answer: it has not yet told the service that the player left.
  EXPECT_THAT(paths(), Not(Contains("/auth/logout")));
  EXPECT_FALSE(front::testing::FrontWorld::state(*front_).lock()->nick);
  EXPECT_FALSE(login_kept());
  me.release();
  end.join();
  ASSERT_TRUE(settled());
  EXPECT_FALSE(login_kept());
  EXPECT_EQ(std::ranges::count(paths(), "/auth/logout"), 1);
}

TEST_F(SignOut, WhileACheckHoldsTheSessionExactlyOneLogoutGoesFromTheChecksThread) {
  testing::FrontWorld::account(*front_).set_accounts_url(site_->url() + "/");
  front_->login("steve", platform::Secret(kPassword));
  ASSERT_TRUE(settled());
  ASSERT_EQ(front::testing::FrontWorld::state(*front_).lock()->nick, "steve");
  accounts_->clear_log();

  testing::Latch arrived(1);
  testing::Latch release(1);
  std::atomic<bool> held{false};
  accounts_->on_answer("/me", [&](const devnet::Exchange&) {
    if (held.exchange(true)) return;
    arrived.count_down();
    release.wait();
  });
  testing::FrontWorld::account(*front_).check_session();
  arrived.wait();

  // The check has the session out of its slot: the sign-out forgets the player here at once
  // and leaves the telling to the check.
  front_->logout();
  EXPECT_FALSE(front::testing::FrontWorld::state(*front_).lock()->nick);
  EXPECT_FALSE(testing::FrontWorld::session(*front_).lock()->has_value());
  release.count_down();
  ASSERT_TRUE(settled());

  EXPECT_THAT(paths(), ElementsAre("/me", "/auth/logout"));
  EXPECT_EQ(accounts_->live_sessions("steve"), 0U);
  EXPECT_FALSE(front::testing::FrontWorld::state(*front_).lock()->nick);
  EXPECT_FALSE(testing::FrontWorld::session(*front_).lock()->has_value());
  EXPECT_FALSE(core::Session::restore(world_.data).has_value());
  EXPECT_FALSE(testing::FrontWorld::signing_out(*front_));
  EXPECT_FALSE(testing::FrontWorld::session_check(*front_).running());
}

TEST_F(SignOut, ASignInAtAnUntrustedTlsSiteShowsTls01AndSendsNothingReadable) {
  auto tls = network_->add("accounts-tls", 0, /*tls=*/true);
  ASSERT_TRUE(tls) << tls.error();
  devnet::Accounts tls_accounts(**tls);
  tls_accounts.add_account("steve", std::string(kPassword));
  testing::FrontWorld::account(*front_).set_accounts_url((*tls)->url() + "/");
  ASSERT_TRUE((*tls)->url().starts_with("https://"));
  front_->login("steve", platform::Secret(kPassword));
  ASSERT_TRUE(settled());

  const FrontState s = *front::testing::FrontWorld::state(*front_).lock();
  EXPECT_FALSE(s.nick);
  EXPECT_FALSE(s.form.busy);
  ASSERT_TRUE(s.form.banner);
  EXPECT_TRUE(s.form.banner->bad);
  EXPECT_EQ(s.form.banner->text, "Код TLS-01");
  EXPECT_THAT(tls_accounts.log(), IsEmpty());
  EXPECT_EQ(world_.shell->views().back().form.banner, s.form.banner);
}

#endif  // _WIN32
}  // namespace
}  // namespace front
