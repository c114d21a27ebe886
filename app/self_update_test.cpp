// The launcher's self-update end to end: a front with an update hook built on the shell's own
// release reading and signature check, asking stand-in update hosts on 127.0.0.1.
#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "app/update_hook.h"
#include "core/testing/temp_dir.h"
#include "devnet/site.h"
#include "devnet/updates.h"
#include "front/front.h"
#include "front/testing/front_world.h"
#include "front/upgrade.h"

namespace app {
namespace {

using namespace std::chrono_literals;
using front::Front;
using front::UpdateState;
using Code = front::InstallOutcome::Code;
using front::testing::FrontWorld;

constexpr std::string_view kTarget = "linux-x86_64";

// The shell's hook for reading and checking, with an install that gives the code the test
// chooses (and a program exit that is only recorded) and a choice of installer or in place.
class TestHook final : public front::UpdateHook {
 public:
  TestHook(const devnet::Signer& signer, proto::Version current) : key_(signer.update_key()) {
    auto made = AppUpdateHook::make({.settings = {key_, true, "passive"},
                                     .target = std::string(kTarget),
                                     .current = current,
                                     .installer = nullptr,
                                     .leave = {},
                                     .restart = {}});
    EXPECT_TRUE(made) << made.error();
    if (made) real_ = *made;
  }

  std::expected<std::optional<front::ReleaseInfo>, std::string> check(
      std::string_view answer) const override {
    return real_->check(answer);
  }
  std::expected<void, std::string> verify(const front::ReleaseInfo& release,
                                          std::string_view package) const override {
    return real_->verify(release, package);
  }
  front::InstallOutcome install(const front::ReleaseInfo& release,
                                std::string_view package) const override {
    const std::scoped_lock lock(mutex_);
    installed_.push_back(release.version);
    if (during_install) during_install();
    if (auto verified = real_->verify(release, package); !verified) {
      return {Code::kFailed, verified.error()};
    }
    return {code, code == Code::kStarted ? "" : "the installer did not start"};
  }
  void restart() const override {
    const std::scoped_lock lock(mutex_);
    ++restarts_;
  }
  bool uses_installer() const override { return installer; }

  [[nodiscard]] std::vector<std::string> installed() const {
    const std::scoped_lock lock(mutex_);
    return installed_;
  }
  [[nodiscard]] int restarts() const {
    const std::scoped_lock lock(mutex_);
    return restarts_;
  }

  Code code = Code::kStarted;
  bool installer = true;
  std::function<void()> during_install;

 private:
  std::string key_;
  std::shared_ptr<AppUpdateHook> real_;
  mutable std::mutex mutex_;
  mutable std::vector<std::string> installed_;
  mutable int restarts_ = 0;
};

std::unique_ptr<devnet::Site> site() {
  auto started = devnet::Site::start({});
  EXPECT_TRUE(started) << started.error();
  return std::move(*started);
}

std::string package_of(std::string_view version) {
  return "MZ the package of " + std::string(version) + " " + std::string(4000, 'p');
}

devnet::Release release(std::string version, std::string notes = "* Быстрее\n* Новый фон") {
  devnet::Release r{.version = std::move(version), .notes = std::move(notes)};
  r.package = package_of(r.version);
  r.targets = {std::string(kTarget)};
  return r;
}

bool asked(const devnet::Site& site, std::string_view path) {
  for (const auto& request : site.requests()) {
    if (request.path == path) return true;
  }
  return false;
}

bool logged(const Front& front, const std::string& line) {
  for (const auto& text : FrontWorld::log_texts(front)) {
    if (text == line) return true;
  }
  return false;
}

class SelfUpdate : public ::testing::Test {
 protected:
  std::shared_ptr<Front> make(std::vector<std::string> brand_urls,
                              proto::Version current = {0, 3, 2}) {
    hook_ = std::make_shared<TestHook>(signer_, current);
    front::FrontConfig config = world_.config({.update_key = signer_.update_key()});
    config.brand.update_urls = std::move(brand_urls);
    config.update_hook = hook_;
    return Front::create(std::move(config), world_.shell);
  }
  std::filesystem::path updates() const { return front::upgrade::updates_dir(world_.data); }

  FrontWorld world_;
  devnet::Signer signer_;
  devnet::Updates publisher(devnet::Site& site) { return devnet::Updates(site, signer_); }
  std::shared_ptr<TestHook> hook_;
};

// --- the check --------------------------------------------------------------------------------

TEST_F(SelfUpdate, AsksBrandThenCatalogAddressesAllAtOnce) {
  std::vector<std::unique_ptr<devnet::Site>> sites;
  std::mutex mutex;
  std::condition_variable arrived;
  int count = 0;
  int answered_early = 0;
  for (int i = 0; i < 3; ++i) {
    sites.push_back(site());
    // Each answer is held until all three requests have arrived.
    sites.back()->route("GET", "/latest.json", [&](const devnet::Asked&) {
      std::unique_lock lock(mutex);
      ++count;
      arrived.notify_all();
      if (!arrived.wait_for(lock, 20s, [&] { return count == 3; })) ++answered_early;
      return devnet::Reply{.status = 200, .headers = {}, .body = "", .content_type = "text/plain"};
    });
  }
  const std::string a = sites[0]->url("/latest.json");
  const std::string b = sites[1]->url("/latest.json");
  const std::string c = sites[2]->url("/latest.json");
  const auto front = make({a, b});
  front->slots.catalog_update_urls.set({b, c});

  const UpdateState result = front->check_updates(*hook_);
  EXPECT_TRUE(std::holds_alternative<UpdateState::Latest>(result.value))
      << front::upgrade::debug(result);
  EXPECT_EQ(front->slots.asked_update_urls.get(), (std::vector<std::string>{a, b, c}));
  EXPECT_EQ(count, 3);
  EXPECT_EQ(answered_early, 0);
}

TEST_F(SelfUpdate, TriesTheNewestVersionFirst) {
  auto a = site();
  auto b = site();
  publisher(*a).publish(release("0.3.4"));
  publisher(*b).publish(release("0.3.10"));
  const auto front = make({a->url("/latest.json"), b->url("/latest.json")});

  const UpdateState result = front->check_updates(*hook_);
  ASSERT_TRUE(std::holds_alternative<UpdateState::Installed>(result.value))
      << front::upgrade::debug(result);
  EXPECT_EQ(result.newer()->version, (proto::Version{0, 3, 10}));
  EXPECT_EQ(result.newer()->notes, (std::vector<std::string>{"Быстрее", "Новый фон"}));
  EXPECT_FALSE(asked(*a, "/packages/0.3.4/package"));
  const auto kept = front::upgrade::read_kept(world_.data);
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->package, package_of("0.3.10"));
  EXPECT_FALSE(kept->tried);
}

TEST_F(SelfUpdate, ABadPackageAtTheFirstAddressGivesWayToTheSecond) {
  auto a = site();
  auto b = site();
  publisher(*a).publish(release("0.3.3"));
  const std::string answer_b = publisher(*b).publish(release("0.3.3"));
  std::string changed = package_of("0.3.3");
  changed[100] ^= 1;
  a->put("/packages/0.3.3/package", changed);
  const auto front = make({a->url("/latest.json"), b->url("/latest.json")});

  const UpdateState result = front->check_updates(*hook_);
  ASSERT_TRUE(std::holds_alternative<UpdateState::Installed>(result.value))
      << front::upgrade::debug(result);
  EXPECT_TRUE(asked(*a, "/packages/0.3.3/package"));
  EXPECT_TRUE(asked(*b, "/packages/0.3.3/package"));
  const auto kept = front::upgrade::read_kept(world_.data);
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->answer, answer_b);
  bool told = false;
  for (const auto& line : FrontWorld::log_texts(*front)) {
    told |= line.starts_with("the package of the version 0.3.3 from " +
                             a->url("/packages/0.3.3/package") + " is not taken: ");
  }
  EXPECT_TRUE(told);
}

TEST_F(SelfUpdate, NoAnswerIsUnreachedAndOneEmptyBodyIsLatest) {
  auto a = site();
  auto b = site();
  a->fault("/latest.json", devnet::Fault::answer(500), devnet::Times::Always);
  b->fault("/latest.json", devnet::Fault::answer(404), devnet::Times::Always);
  const auto front = make({a->url("/latest.json"), b->url("/latest.json")});
  EXPECT_EQ(front->check_updates(*hook_), UpdateState{UpdateState::Unreached{}});

  auto c = site();
  c->route("GET", "/latest.json", [](const devnet::Asked&) {
    return devnet::Reply{.status = 200, .headers = {}, .body = "", .content_type = "text/plain"};
  });
  front->slots.catalog_update_urls.set({c->url("/latest.json")});
  const UpdateState result = front->check_updates(*hook_);
  EXPECT_TRUE(std::holds_alternative<UpdateState::Latest>(result.value))
      << front::upgrade::debug(result);
}

TEST_F(SelfUpdate, AnUnsafePackageAddressIsPassedOver) {
  auto a = site();
  auto b = site();
  const std::string package = package_of("0.3.3");
  const nlohmann::json answer = {{"version", "0.3.3"},
                                 {"platforms",
                                  {{std::string(kTarget),
                                    {{"url", "http://updates.example/package"},
                                     {"signature", signer_.sign_release(package, "0.3.3")}}}}}};
  a->put("/latest.json", answer.dump());
  publisher(*b).publish(release("0.3.3"));
  const auto front = make({a->url("/latest.json"), b->url("/latest.json")});

  const UpdateState result = front->check_updates(*hook_);
  EXPECT_TRUE(std::holds_alternative<UpdateState::Installed>(result.value))
      << front::upgrade::debug(result);
  EXPECT_TRUE(logged(*front,
                     "the package of the version 0.3.3 from http://updates.example/package is not "
                     "taken: the address is neither secure nor of this computer"));
}

TEST_F(SelfUpdate, TheFailedVersionIsNotFetchedAgain) {
  auto a = site();
  publisher(*a).publish(release("0.3.3"));
  ASSERT_TRUE(front::upgrade::write_failed(world_.data, {0, 3, 3}));
  const auto front = make({a->url("/latest.json")});

  const UpdateState result = front->check_updates(*hook_);
  EXPECT_EQ(
      result,
      (UpdateState{UpdateState::Uninstalled{
          .newer = {.version = {0, 3, 3}, .notes = {"Быстрее", "Новый фон"}}, .no_write = false}}));
  EXPECT_FALSE(asked(*a, "/packages/0.3.3/package"));
  EXPECT_TRUE(
      logged(*front, "the version 0.3.3 is not kept again: its installer did not put it in place"));
}

}  // namespace
}  // namespace app
