// The front's sign-in and sign-out on Windows against the stand-in account service running as a
// Linux program beside the test (core/testing/remote_devnet.h), with the system's credential
// manager as the store: the form's refusal in the front's words, the login kept for the next
// start, and "Выйти" forgetting it. On Linux the in-process tests (account_flows_test.cpp,
// sign_out_test.cpp) cover these flows and their faults.
#ifdef _WIN32
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "core/account/session.h"
#include "core/testing/remote_devnet.h"
#include "front/front.h"
#include "front/testing/front_world.h"

namespace front {
namespace {

using ::testing::Contains;
using testing::FrontWorld;

class RemoteAccount : public ::testing::Test {
 protected:
  void SetUp() override {
    auto found = core::testing::remote_devnet();
    if (!found) GTEST_SKIP() << core::testing::kNoRemoteDevnet;
    devnet_ = std::move(*found);
  }

  void TearDown() override {
    // Whatever failed, the development account's login leaves no entry in the system's store.
    if (front_) {
      front_->logout();
      EXPECT_TRUE(testing::settled(front_));
    }
  }

  // A front of this data folder that knows the account service, as a read catalog leaves it.
  void start() {
    if (front_) {
      ASSERT_TRUE(testing::settled(front_));
    }
    front_ = world_.make();
    FrontWorld::account(*front_).set_accounts_url(devnet_.accounts);
  }

  [[nodiscard]] FrontState state() { return *FrontWorld::state(*front_).lock(); }
  [[nodiscard]] bool login_kept() const { return core::Session::restore(world_.data).has_value(); }

  core::testing::RemoteDevnet devnet_;
  FrontWorld world_{core::testing::Keyring::System};
  std::shared_ptr<Front> front_;
};

TEST_F(RemoteAccount, ARefusalShowsOnTheFormAndALoginIsKeptUntilSignOut) {
  start();
  front_->login(devnet_.user, platform::Secret("not the password"));
  ASSERT_TRUE(testing::settled(front_));
  EXPECT_FALSE(state().nick);
  EXPECT_EQ(state().form.errors[FormField::kPassword], "Неверный ник или пароль");
  EXPECT_FALSE(login_kept());

  front_->login(devnet_.user, platform::Secret(devnet_.password.view()));
  ASSERT_TRUE(testing::settled(front_));
  EXPECT_EQ(state().nick, devnet_.user);
  EXPECT_FALSE(state().login_not_kept);
  EXPECT_THAT(FrontWorld::log_texts(*front_), Contains("signed in as " + devnet_.user));

  // The next start finds the login in the credential manager.
  start();
  EXPECT_EQ(state().nick, devnet_.user);
  ASSERT_TRUE(login_kept());

  front_->logout();
  EXPECT_FALSE(state().nick);
  EXPECT_FALSE(login_kept());
  ASSERT_TRUE(testing::settled(front_));
  start();
  EXPECT_FALSE(state().nick);
  front_.reset();
}

}  // namespace
}  // namespace front
#endif  // _WIN32
