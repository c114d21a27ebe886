// Sign-out against the stand-in account service while the service holds back the answer of a
// session check, and a sign-in against a TLS site whose certificate the launcher does not trust.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <latch>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/account/session.h"
#include "devnet/accounts.h"
#include "devnet/network.h"
#include "front/front.h"
#include "front/testing/front_world.h"

namespace front {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

constexpr std::string_view kPassword = "correct horse";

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
    if (accounts_) accounts_->on_answer("/me", {});
    if (front_) {
      EXPECT_TRUE(settled());
    }
  }

  bool settled() { return testing::settled(front_); }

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
};

TEST_F(SignOut, WhileACheckHoldsTheSessionExactlyOneLogoutGoesFromTheChecksThread) {
  testing::FrontWorld::account(*front_).set_accounts_url(site_->url() + "/");
  front_->login("steve", platform::Secret(kPassword));
  ASSERT_TRUE(settled());
  ASSERT_EQ(front::testing::FrontWorld::state(*front_).lock()->nick, "steve");
  accounts_->clear_log();

  std::latch arrived(1);
  std::latch release(1);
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

}  // namespace
}  // namespace front
