// The launcher's self-update end to end: a front with an update hook built on the shell's own
// release reading and signature check, asking stand-in update hosts on 127.0.0.1.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "app/update_hook.h"
#include "core/testing/temp_dir.h"
#include "core/version.h"
#include "devnet/site.h"
#include "devnet/updates.h"
#include "front/front.h"
#include "front/testing/front_probe.h"
#include "front/testing/front_world.h"
#include "front/update/upgrade.h"

namespace app {
namespace {

using namespace std::chrono_literals;
using front::Front;
using front::UpdateState;
using Code = front::InstallOutcome::Code;
using front::testing::FrontProbe;
using front::testing::FrontWorld;

// The hook, the published releases and the signatures all use this one target, so a default
// release is accepted as meant for this launcher. Two tests spell the same text out in the log
// line they expect, so a change here has to be made there too.
constexpr std::string_view kTarget = "linux-x86_64";

// The running launcher is this build, whose version is the project's; the releases offered are
// named from it, so that the tests hold whatever number a release raises it to.
const proto::Version kRunning = core::version::launcher_version();
// Raises only the patch number, so any result above zero patches is newer than the running build.
// If the build were 1.4.2, ahead(1) would be 1.4.3 and ahead(8) would be 1.4.10.
proto::Version ahead(std::uint32_t patches) {
  return {kRunning.major, kRunning.minor, kRunning.patch + patches};
}
const proto::Version kNextVersion = ahead(1);
const std::string kRunningText = proto::to_string(kRunning);
// The text form is needed beside the version itself because package paths, release answers and log
// lines are all built from it.
const std::string kNext = proto::to_string(kNextVersion);

// The shell's hook for reading and checking, with an install that gives the code the test
// chooses (and a program exit that is only recorded) and a choice of installer or in place.
class TestHook final : public front::UpdateHook {
 public:
  // The signer's public key becomes the key the real hook checks with, so packages signed by the
  // same signer pass and those of another signer do not. The version passed as current is what the
  // hook believes is running, which lets a test pretend that an update has already taken place.
  TestHook(const proto::testing::ReleaseSigner& signer, proto::Version current)
      : key_(signer.update_key()) {
    auto made = AppUpdateHook::make({.settings = {key_, true, "passive"},
                                     .target = std::string(kTarget),
                                     .current = current,
                                     .installer = nullptr,
                                     .leave = {},
                                     .restart = {}});
    // The error text is streamed only when the expectation fails, so error() is never read from a
    // successful result.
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
  // The version is recorded before the package is verified, so installed() lists attempts and not
  // successes. An empty list therefore proves that the front never got as far as calling install.
  front::InstallOutcome install(const front::ReleaseInfo& release,
                                std::string_view package) const override {
    const std::scoped_lock lock(mutex_);
    installed_.push_back(release.version);
    // The callback runs while the mutex is held, and that mutex is not recursive. A callback may
    // look at the front or the shell, but it must not call installed() or restarts() on this hook,
    // which would lock it again.
    if (during_install) during_install();
    // The package is checked again with the real signature check, so a front that passed on
    // altered bytes would get kFailed here even when the test asked for kStarted.
    if (auto verified = real_->verify(release, package); !verified) {
      return {Code::kFailed, verified.error()};
    }
    // The second text ends up in the launcher's log, where the test for an installer that does not
    // start expects it word for word.
    return {code, code == Code::kStarted ? "" : "the installer did not start"};
  }
  void restart() const override {
    const std::scoped_lock lock(mutex_);
    ++restarts_;
  }
  // True means the kept package is handed to an installer at a demand or the next start; false
  // means the update is put in place by the check itself and a demand only restarts the launcher.
  bool uses_installer() const override { return installer; }

  [[nodiscard]] std::vector<std::string> installed() const {
    const std::scoped_lock lock(mutex_);
    return installed_;
  }
  [[nodiscard]] int restarts() const {
    const std::scoped_lock lock(mutex_);
    return restarts_;
  }

  // These three are plain members without the lock, so a test sets them before it calls the check,
  // the demand or the hand-over that will read them.
  Code code = Code::kStarted;
  bool installer = true;
  std::function<void()> during_install;

 private:
  std::string key_;
  std::shared_ptr<AppUpdateHook> real_;
  // The hook's interface is const, so the lock and the records it guards have to be mutable for
  // install and restart to note their calls.
  mutable std::mutex mutex_;
  mutable std::vector<std::string> installed_;
  mutable int restarts_ = 0;
};

std::unique_ptr<devnet::Site> site() {
  auto started = devnet::Site::start({});
  EXPECT_TRUE(started) << started.error();
  return std::move(*started);
}

// The content depends on the version alone, so a test can rebuild the exact bytes later and
// compare them with what was kept on disk. The long run of one letter also leaves room to change a
// byte without touching the version text.
std::string package_of(std::string_view version) {
  return "MZ the package of " + std::string(version) + " " + std::string(4000, 'p');
}

// The default notes are two bulleted lines, which the check gives back as two entries without
// their bullets. kNewer and several expected states repeat those two entries, so a change to the
// default must be made there as well.
devnet::Release release(std::string version, std::string notes = "* Быстрее\n* Новый фон") {
  devnet::Release r{.version = std::move(version), .notes = std::move(notes)};
  r.package = package_of(r.version);
  r.targets = {std::string(kTarget)};
  return r;
}

// Counts requests whose path is exactly the one given. The host is not part of the comparison,
// because each site keeps its own list of requests.
int asks(const devnet::Site& site, std::string_view path) {
  int count = 0;
  for (const auto& request : site.requests()) count += request.path == path ? 1 : 0;
  return count;
}

bool asked(const devnet::Site& site, std::string_view path) { return asks(site, path) > 0; }

// Whether `done` holds within a minute: the update thread's end is polled, never timed.
bool settles(const std::function<bool()>& done) {
  const auto limit = std::chrono::steady_clock::now() + 60s;
  while (!done()) {
    if (std::chrono::steady_clock::now() > limit) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// The self-update's state, which the card shows only in part.
UpdateState update_of(Front& front) {
  return FrontProbe::read(front, [](const front::FrontState& s) { return s.update; });
}
bool dismissed(Front& front) {
  return FrontProbe::read(front, [](const front::FrontState& s) { return s.update_dismissed; });
}

// The whole line must match, so the tests pin the exact wording of the log. Where a line ends in a
// reason that the test does not fix, the test loops over the lines itself and compares only the
// start.
bool logged(const Front& front, const std::string& line) {
  for (const auto& text : FrontWorld::log_texts(front)) {
    if (text == line) return true;
  }
  return false;
}

// Gives each test its own data folder, signer and shell. Every front made here shares them, which
// is how a second front stands for the next start of the same launcher: it finds what the first
// one left on disk.
class SelfUpdate : public ::testing::Test {
 protected:
  // Each call replaces hook_, so after a second call hook_->installed() tells only what the newest
  // front did. The earlier front keeps its own hook through its configuration. An empty address
  // list gives a front whose brand names no update host.
  std::shared_ptr<Front> make(std::vector<std::string> brand_urls,
                              proto::Version current = kRunning) {
    hook_ = std::make_shared<TestHook>(signer_, current);
    front::FrontConfig config = world_.config({.update_key = signer_.update_key()});
    config.brand.update_urls = std::move(brand_urls);
    config.update_hook = hook_;
    return Front::create(std::move(config), world_.shell);
  }
  // The tests look in this folder for the kept package and its answer.json, for the tried mark and
  // for the update-failed record. When a kept version is dropped, the folder itself is expected to
  // be gone.
  std::filesystem::path updates() const { return front::upgrade::updates_dir(world_.data); }

  FrontWorld world_;
  proto::testing::ReleaseSigner signer_;
  // Signs with the fixture's signer, whose key the hook and the configuration also hold, so
  // whatever it publishes passes the signature check unless a test alters it afterwards.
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
      // Waiting lets go of the mutex, so the other two handlers can come in and raise the count.
      // If the addresses were asked one after another, the first handler would wait its full 20
      // seconds with a count of 1 and add to answered_early.
      if (!arrived.wait_for(lock, 20s, [&] { return count == 3; })) ++answered_early;
      return devnet::Reply{.status = 200, .headers = {}, .body = "", .content_type = "text/plain"};
    });
  }
  const std::string a = sites[0]->url("/latest.json");
  const std::string b = sites[1]->url("/latest.json");
  const std::string c = sites[2]->url("/latest.json");
  // The brand names a and b, the catalog b and c. That makes four entries but three different
  // addresses, and the handlers are released only at a count of 3.
  const auto front = make({a, b});
  FrontWorld::updater(*front).catalog_named({b, c});

  const UpdateState result = FrontWorld::updater(*front).check(*hook_);
  // All three hosts answer 200 with an empty body, which the check reads as there being nothing
  // newer.
  EXPECT_TRUE(std::holds_alternative<UpdateState::Latest>(result.value))
      << front::upgrade::debug(result);
  // Each address once: the one both lists name is not asked twice.
  for (const auto& site : sites) EXPECT_EQ(asks(*site, "/latest.json"), 1) << site->url("/");
  EXPECT_EQ(count, 3);
  EXPECT_EQ(answered_early, 0);
}

TEST_F(SelfUpdate, TriesTheNewestVersionFirst) {
  auto a = site();
  auto b = site();
  publisher(*a).publish(release(proto::to_string(ahead(2))));
  publisher(*b).publish(release(proto::to_string(ahead(8))));
  // The older offer is listed first, so picking by list order would choose the release two patches
  // ahead. The check must compare versions across all the answers before it fetches any package.
  const auto front = make({a->url("/latest.json"), b->url("/latest.json")});

  const UpdateState result = FrontWorld::updater(*front).check(*hook_);
  ASSERT_TRUE(std::holds_alternative<UpdateState::Installed>(result.value))
      << front::upgrade::debug(result);
  EXPECT_EQ(result.newer()->version, ahead(8));
  EXPECT_EQ(result.newer()->notes, (std::vector<std::string>{"Быстрее", "Новый фон"}));
  // The path holds the version, so the absence of this request shows that the older package was
  // not even begun.
  EXPECT_FALSE(asked(*a, "/packages/" + proto::to_string(ahead(2)) + "/package"));
  const auto kept = front::upgrade::read_kept(world_.data);
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->package, package_of(proto::to_string(ahead(8))));
  // A check only keeps the package. The tried mark is set later, when the version is handed to the
  // installer, and it is what the next start uses to tell a fresh package from one that was
  // already attempted.
  EXPECT_FALSE(kept->tried);
}

TEST_F(SelfUpdate, ABadPackageAtTheFirstAddressGivesWayToTheSecond) {
  auto a = site();
  auto b = site();
  publisher(*a).publish(release(kNext));
  const std::string answer_b = publisher(*b).publish(release(kNext));
  std::string changed = package_of(kNext);
  // Position 100 lies past the version text, inside the run of the letter p, so one p becomes q
  // and the length stays the same. The signature in a's answer still belongs to the unchanged
  // bytes, so it no longer matches.
  changed[100] ^= 1;
  a->put("/packages/" + kNext + "/package", changed);
  const auto front = make({a->url("/latest.json"), b->url("/latest.json")});

  const UpdateState result = FrontWorld::updater(*front).check(*hook_);
  ASSERT_TRUE(std::holds_alternative<UpdateState::Installed>(result.value))
      << front::upgrade::debug(result);
  EXPECT_TRUE(asked(*a, "/packages/" + kNext + "/package"));
  EXPECT_TRUE(asked(*b, "/packages/" + kNext + "/package"));
  const auto kept = front::upgrade::read_kept(world_.data);
  ASSERT_TRUE(kept);
  // Both hosts offer the same version and the same package, so the stored answer is what shows
  // which host the kept copy came from.
  EXPECT_EQ(kept->answer, answer_b);
  bool told = false;
  for (const auto& line : FrontWorld::log_texts(*front)) {
    told |= line.starts_with("the package of the version " + kNext + " from " +
                             a->url("/packages/" + kNext + "/package") + " is not taken: ");
  }
  EXPECT_TRUE(told);
}

TEST_F(SelfUpdate, NoAnswerIsUnreachedAndOneEmptyBodyIsLatest) {
  auto a = site();
  auto b = site();
  a->fault("/latest.json", devnet::Fault::answer(500), devnet::Times::Always);
  b->fault("/latest.json", devnet::Fault::answer(404), devnet::Times::Always);
  const auto front = make({a->url("/latest.json"), b->url("/latest.json")});
  // A 500 and a 404 both count as no answer. Only when no address answers at all is the result
  // Unreached.
  EXPECT_EQ(FrontWorld::updater(*front).check(*hook_), UpdateState{UpdateState::Unreached{}});

  auto c = site();
  c->route("GET", "/latest.json", [](const devnet::Asked&) {
    return devnet::Reply{.status = 200, .headers = {}, .body = "", .content_type = "text/plain"};
  });
  // The two failing addresses stay in the list. One good answer among three is enough to turn the
  // result from Unreached into Latest.
  FrontWorld::updater(*front).catalog_named({c->url("/latest.json")});
  const UpdateState result = FrontWorld::updater(*front).check(*hook_);
  EXPECT_TRUE(std::holds_alternative<UpdateState::Latest>(result.value))
      << front::upgrade::debug(result);
}

TEST_F(SelfUpdate, AnUnsafePackageAddressIsPassedOver) {
  auto a = site();
  auto b = site();
  const std::string package = package_of(kNext);
  // The signature is a proper one for this version and target, so the address is the only ground
  // for passing this package over. The hosts of the other tests are plain http too, but they are
  // on this computer, which the rule allows.
  const nlohmann::json answer = {
      {"version", kNext},
      {"platforms",
       {{std::string(kTarget),
         {{"url", "http://updates.example/package"},
          {"signature", signer_.sign_release(package, kNext, kTarget)}}}}}};
  a->put("/latest.json", answer.dump());
  publisher(*b).publish(release(kNext));
  const auto front = make({a->url("/latest.json"), b->url("/latest.json")});

  const UpdateState result = FrontWorld::updater(*front).check(*hook_);
  EXPECT_TRUE(std::holds_alternative<UpdateState::Installed>(result.value))
      << front::upgrade::debug(result);
  EXPECT_TRUE(logged(*front, "the package of the version " + kNext +
                                 " from http://updates.example/package is not "
                                 "taken: the address is neither secure nor of this computer"));
}

// A host that offers, under this launcher's target, a package built and signed for another
// platform at the same version: the package arrives, its signature is sound, and it is still
// passed over because it names the other target.
TEST_F(SelfUpdate, APackageSignedForAnotherTargetIsPassedOver) {
  auto a = site();
  auto b = site();
  const std::string windows_package =
      "MZ the Windows package of " + kNext + " " + std::string(4000, 'w');
  a->put("/packages/" + kNext + "/windows", windows_package);
  const nlohmann::json answer = {
      {"version", kNext},
      {"platforms",
       {{std::string(kTarget),
         {{"url", a->url("/packages/" + kNext + "/windows")},
          {"signature", signer_.sign_release(windows_package, kNext, "windows-x86_64")}}}}}};
  // The answer claims the package under this launcher's target while the signature names the
  // Windows one. Only the check of the signed comment can tell the two apart, since the bytes and
  // the key both match.
  a->put("/latest.json", answer.dump());
  const auto front = make({a->url("/latest.json")});

  const UpdateState only_a = FrontWorld::updater(*front).check(*hook_);
  // Unfetched differs from Unreached: the host did answer and named a newer version, but no
  // package for it could be taken.
  EXPECT_TRUE(std::holds_alternative<UpdateState::Unfetched>(only_a.value))
      << front::upgrade::debug(only_a);
  EXPECT_TRUE(asked(*a, "/packages/" + kNext + "/windows"));
  EXPECT_TRUE(logged(*front, "the package of the version " + kNext + " from " +
                                 a->url("/packages/" + kNext + "/windows") +
                                 " is not taken: the trusted comment does not name the target "
                                 "linux-x86_64"));
  EXPECT_FALSE(front::upgrade::read_kept(world_.data));

  // With a sound host beside it, the sound package is the one kept.
  const std::string answer_b = publisher(*b).publish(release(kNext));
  const auto second = make({a->url("/latest.json"), b->url("/latest.json")});
  const UpdateState result = FrontWorld::updater(*second).check(*hook_);
  ASSERT_TRUE(std::holds_alternative<UpdateState::Installed>(result.value))
      << front::upgrade::debug(result);
  const auto kept = front::upgrade::read_kept(world_.data);
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->answer, answer_b);
  EXPECT_EQ(kept->package, package_of(kNext));
}

TEST_F(SelfUpdate, APackageOver64MiBIsPassedOver) {
  auto a = site();
  auto b = site();
  publisher(*a).publish(release(kNext));
  // One byte above 64 MiB, which is 67,108,865 bytes, so the limit itself is what the test
  // exercises. The published answer stays in place and only the package behind it is replaced.
  a->put("/packages/" + kNext + "/package", std::string(64 * 1024 * 1024 + 1, 'p'));
  publisher(*b).publish(release(kNext));
  const auto front = make({a->url("/latest.json"), b->url("/latest.json")});

  const UpdateState result = FrontWorld::updater(*front).check(*hook_);
  EXPECT_TRUE(std::holds_alternative<UpdateState::Installed>(result.value))
      << front::upgrade::debug(result);
  const std::string line = "the package of the version " + kNext + " from " +
                           a->url("/packages/" + kNext + "/package") +
                           " is not taken: " + core::NetError::too_large().text();
  EXPECT_TRUE(logged(*front, line)) << line;
}

TEST_F(SelfUpdate, TheFailedVersionIsNotFetchedAgain) {
  auto a = site();
  publisher(*a).publish(release(kNext));
  // The failure is written before the check, as an earlier start would have left it. The host is
  // still asked for its answer, which is where the version and notes of the expected state come
  // from, but the package is not downloaded.
  ASSERT_TRUE(front::upgrade::write_failed(world_.data, kNextVersion));
  const auto front = make({a->url("/latest.json")});

  const UpdateState result = FrontWorld::updater(*front).check(*hook_);
  EXPECT_EQ(result, (UpdateState{UpdateState::Uninstalled{
                        .newer = {.version = kNextVersion, .notes = {"Быстрее", "Новый фон"}},
                        .no_write = false}}));
  EXPECT_FALSE(asked(*a, "/packages/" + kNext + "/package"));
  EXPECT_TRUE(logged(*front, "the version " + kNext +
                                 " is not kept again: its installer did not put it in place"));
}

TEST_F(SelfUpdate, TheBackgroundLoopChecksOnceAndAgainForANewCatalogAddress) {
  auto host = site();
  host->fault("/latest.json", devnet::Fault::answer(500), devnet::Times::Always);
  const auto front = make({host->url("/latest.json")});
  // A pass after a catalog result, with the window hidden: only the idle duties.
  front::Background::Marks marks{.refreshed_at = world_.env.clock().now(),
                                 .pinged_at = std::nullopt};
  front->shown(false);
  FrontProbe::set_up(*front, [](front::FrontState& s) {
    s.listing = front::CatalogState{
        front::CatalogState::Failed{core::Failure{core::FailureCode::Net01, "x"}}};
  });
  // The update thread holds its own reference to the front while it runs, so a count of one means
  // that it has ended. The test must therefore keep no second copy of the pointer.
  const auto ran = [&] { return front.use_count() == 1; };

  FrontWorld::background(*front).pass(marks);
  ASSERT_TRUE(settles(ran));
  EXPECT_TRUE(asked(*host, "/latest.json"));
  EXPECT_EQ(update_of(*front), UpdateState{UpdateState::Unreached{}});
  EXPECT_TRUE(logged(*front, "the updates: Unreached"));

  // The earlier requests are cleared so that an empty list after the second pass proves that the
  // same address is not asked again, even though its last answer was a failure.
  host->clear_requests();
  FrontWorld::background(*front).pass(marks);
  ASSERT_TRUE(settles(ran));
  EXPECT_TRUE(host->requests().empty());

  // An address not seen before makes the next pass check again. The host has no such route set up,
  // and the test looks only at whether the request came.
  FrontWorld::updater(*front).catalog_named({host->url("/other.json")});
  FrontWorld::background(*front).pass(marks);
  ASSERT_TRUE(settles(ran));
  EXPECT_TRUE(asked(*host, "/other.json"));
}

// --- the kept version and the next start -------------------------------------------------------

class KeptUpdate : public SelfUpdate {
 protected:
  // Keeps the next version through a check, as the update thread would, and gives a new front on
  // the same data folder, made with a hook that takes `current` for the running version.
  std::shared_ptr<Front> kept_then_restart(proto::Version current = kRunning) {
    host_ = site();
    answer_ = publisher(*host_).publish(release(kNext));
    const auto first = make({host_->url("/latest.json")});
    const UpdateState result = FrontWorld::updater(*first).check(*hook_);
    EXPECT_TRUE(std::holds_alternative<UpdateState::Installed>(result.value))
        << front::upgrade::debug(result);
    EXPECT_TRUE(std::filesystem::exists(updates() / "package"));
    EXPECT_TRUE(std::filesystem::exists(updates() / "answer.json"));
    // The new front gets a new hook, so hook_ afterwards has no installs recorded from the first
    // one. Nothing is handed over yet: that waits until the test calls start, install_kept or
    // demand.
    return make({host_->url("/latest.json")}, current);
  }

  std::unique_ptr<devnet::Site> host_;
  std::string answer_;
};

TEST_F(KeptUpdate, TheNextStartHandsItOverAndStartsNothingElse) {
  const auto next = kept_then_restart();
  // The null result means that no normal start follows: the installer has the package, and the
  // shell is told to quit so that the launcher is out of its way.
  EXPECT_EQ(next->start(), nullptr);
  EXPECT_EQ(world_.shell->windows(), (std::vector<std::uint8_t>{front::Shell::kQuit}));
  EXPECT_EQ(hook_->installed(), (std::vector<std::string>{kNext}));
  // The mark outlives this run. The next start reads it to decide whether the installer did its
  // job or the version has to be remembered as failed.
  EXPECT_TRUE(std::filesystem::exists(updates() / "tried"));
  EXPECT_TRUE(logged(*next, "the version " + kNext + " kept is handed to its installer"));
}

TEST_F(KeptUpdate, TriedAndNowInPlaceIsDropped) {
  // The hook is told that the next version is already running, as it would be after a successful
  // install. The log line still names kRunning, because the build itself has not changed.
  const auto next = kept_then_restart(kNextVersion);
  ASSERT_TRUE(front::upgrade::mark_tried(world_.data));
  EXPECT_EQ(FrontWorld::updater(*next).install_kept(), front::Updater::HandOver::kNone);
  EXPECT_TRUE(logged(*next,
                     "the version kept is in place: its installer had it at the last start, and "
                     "this launcher is " +
                         kRunningText));
  EXPECT_FALSE(std::filesystem::exists(updates()));
  EXPECT_TRUE(hook_->installed().empty());
  EXPECT_TRUE(world_.shell->windows().empty());
}

TEST_F(KeptUpdate, TriedAndNotInPlaceIsRememberedAsFailed) {
  const auto next = kept_then_restart();
  ASSERT_TRUE(front::upgrade::mark_tried(world_.data));
  EXPECT_EQ(FrontWorld::updater(*next).install_kept(), front::Updater::HandOver::kNone);
  // A tried package whose version is still newer than the running one means that the installer did
  // not put it in place. It is not handed over a second time, which would otherwise repeat at
  // every start.
  EXPECT_TRUE(
      logged(*next, "the version kept " + kNext +
                        " was handed to its installer at the last start and is not in place"));
  EXPECT_EQ(front::upgrade::read_failed(world_.data), kNextVersion);
  EXPECT_FALSE(front::upgrade::read_kept(world_.data));

  // Clearing the requests drops the download made while keeping the package, so the last
  // expectation speaks of this check alone.
  host_->clear_requests();
  const UpdateState result = FrontWorld::updater(*next).check(*hook_);
  EXPECT_TRUE(std::holds_alternative<UpdateState::Uninstalled>(result.value))
      << front::upgrade::debug(result);
  EXPECT_FALSE(asked(*host_, "/packages/" + kNext + "/package"));
}

TEST_F(KeptUpdate, AFailedVersionThisLauncherReachedIsForgotten) {
  const auto front = make({});
  // The failed record names the version now running, so it has nothing left to hold back and
  // install_kept removes it even though no package is kept.
  ASSERT_TRUE(front::upgrade::write_failed(world_.data, kRunning));
  EXPECT_EQ(FrontWorld::updater(*front).install_kept(), front::Updater::HandOver::kNone);
  EXPECT_FALSE(std::filesystem::exists(updates() / "update-failed"));
}

TEST_F(KeptUpdate, AChangedUpdateKeyDropsItWithoutInstalling) {
  // Only the files this leaves in the data folder matter here; the front it returns is let go at
  // once. They are signed with the fixture's signer, while the new front and hook know only the
  // key of the other one.
  kept_then_restart();
  const proto::testing::ReleaseSigner other;
  auto hook = std::make_shared<TestHook>(other, kRunning);
  front::FrontConfig config = world_.config({.update_key = other.update_key()});
  config.update_hook = hook;
  const auto next = Front::create(std::move(config), world_.shell);

  EXPECT_EQ(FrontWorld::updater(*next).install_kept(), front::Updater::HandOver::kNone);
  EXPECT_TRUE(hook->installed().empty());
  EXPECT_FALSE(std::filesystem::exists(updates()));
  bool told = false;
  for (const auto& line : FrontWorld::log_texts(*next)) {
    told |= line.starts_with("the version kept " + kNext + " does not hold: ");
  }
  EXPECT_TRUE(told);
}

// A package kept by a launcher that did not yet bind packages to their target (its signature
// names the version alone) is not handed to the installer at the next start.
TEST_F(KeptUpdate, APackageSignedWithoutItsTargetIsDropped) {
  const std::string package = package_of(kNext);
  const std::string signature = proto::testing::base64(
      signer_.signature_text(package, "timestamp:1\tfile:package\tversion:" + kNext));
  const nlohmann::json answer = {
      {"version", kNext},
      {"platforms",
       {{std::string(kTarget),
         {{"url", "https://updates.example/package"}, {"signature", signature}}}}}};
  const auto front = make({});
  // The package is written straight into the data folder, since a check would have refused it
  // before keeping it. This shows that install_kept verifies the signature for itself and does not
  // rely on an earlier check.
  ASSERT_TRUE(front::upgrade::keep_package(world_.data, answer.dump(), package));

  EXPECT_EQ(FrontWorld::updater(*front).install_kept(), front::Updater::HandOver::kNone);
  EXPECT_TRUE(hook_->installed().empty());
  EXPECT_TRUE(world_.shell->windows().empty());
  EXPECT_FALSE(std::filesystem::exists(updates()));
  EXPECT_TRUE(logged(*front, "the version kept " + kNext +
                                 " does not hold: the trusted comment does not name the "
                                 "target linux-x86_64"));
}

TEST_F(KeptUpdate, AnInstallerThatDoesNotStartRemembersTheVersion) {
  const auto next = kept_then_restart();
  hook_->code = Code::kFailed;
  EXPECT_EQ(FrontWorld::updater(*next).install_kept(), front::Updater::HandOver::kNone);
  EXPECT_TRUE(logged(
      *next, "the version kept " + kNext + " is not put in place: the installer did not start"));
  // A failed hand-over ends like a tried package that never came into place: the version is
  // remembered, the files go, and the launcher carries on without a quit.
  EXPECT_EQ(front::upgrade::read_failed(world_.data), kNextVersion);
  EXPECT_FALSE(front::upgrade::read_kept(world_.data));
  EXPECT_TRUE(world_.shell->windows().empty());
}

// --- the demanded update ------------------------------------------------------------------------

void demand_newer(Front& front, UpdateState update) {
  FrontProbe::set_up(front, [&update](front::FrontState& s) {
    s.listing = front::CatalogState{front::CatalogState::NewerLauncherNeeded{}};
    s.update = std::move(update);
  });
}

// Equal to what a check reads from the default release of kNext, so it serves both as a state to
// set up and as one to expect.
const front::Newer kNewer{.version = kNextVersion, .notes = {"Быстрее", "Новый фон"}};

TEST_F(KeptUpdate, AQuitConfirmedWhileTheHandOverWaitsKeepsItForTheNextStart) {
  const auto next = kept_then_restart();
  demand_newer(*next, UpdateState{UpdateState::Installed{.newer = kNewer}});
  // A sign-out in flight holds the hand-over back; the player confirms a quit meanwhile.
  front::testing::FrontWorld::set_signing_out(*next, true);
  // demand() waits on the calling thread, so nothing after it could end the sign-out. The fake
  // clock's sleep is the way in: the callback confirms the quit first and only then ends the
  // sign-out, so the waiting hand-over finds the player already leaving.
  world_.env.clock().on_sleep([&] {
    EXPECT_EQ(next->exit_requested(), 2);
    next->confirm(true);
    front::testing::FrontWorld::set_signing_out(*next, false);
  });
  FrontWorld::updater(*next).demand();

  EXPECT_TRUE(
      logged(*next, "the version " + kNext + " kept waits for the next start: the player leaves"));
  EXPECT_TRUE(hook_->installed().empty());
  EXPECT_TRUE(front::upgrade::read_kept(world_.data));
  // The single quit is the player's own. The package stays kept and untried, so the next start can
  // still hand it over.
  EXPECT_EQ(world_.shell->windows(), (std::vector<std::uint8_t>{front::Shell::kQuit}));
  EXPECT_FALSE(front::testing::FrontWorld::work_runs(*next));
}

TEST_F(KeptUpdate, ADemandHandsOverOnlyWhenNoWorkRuns) {
  const auto next = kept_then_restart();
  demand_newer(*next, UpdateState{UpdateState::Installed{.newer = kNewer}});
  // The hold occupies the front's work slot, so a demand made meanwhile must leave the installer
  // alone, since handing over would end the program in the middle of the work.
  std::optional<front::WorkSlot::Hold> work = FrontWorld::hold_work(*next);
  ASSERT_TRUE(work);
  FrontWorld::updater(*next).demand();
  EXPECT_TRUE(hook_->installed().empty());

  work.reset();
  FrontWorld::updater(*next).demand();
  EXPECT_EQ(hook_->installed(), (std::vector<std::string>{kNext}));
  EXPECT_EQ(world_.shell->windows(), (std::vector<std::uint8_t>{front::Shell::kQuit}));
}

TEST_F(KeptUpdate, AWorkThatEndsHandsOverTheVersionTheCatalogDemands) {
  const auto next = kept_then_restart();
  demand_newer(*next, UpdateState{UpdateState::Installed{.newer = kNewer}});
  std::optional<front::WorkSlot::Hold> work = FrontWorld::hold_work(*next);
  ASSERT_TRUE(work);
  FrontWorld::updater(*next).demand();
  ASSERT_TRUE(hook_->installed().empty());

  // No second demand is made. Finishing the work is itself what hands the version over, because
  // the catalog still asks for a newer launcher.
  FrontWorld::finish_work(*next, front::WorkResult::done(true), *work);
  EXPECT_EQ(hook_->installed(), (std::vector<std::string>{kNext}));
  EXPECT_EQ(world_.shell->windows(), (std::vector<std::uint8_t>{front::Shell::kQuit}));
}

TEST_F(KeptUpdate, AHandOverThatFailsShowsTheFailedCard) {
  const auto next = kept_then_restart();
  hook_->code = Code::kFailed;
  demand_newer(*next, UpdateState{UpdateState::Installed{.newer = kNewer}});
  FrontWorld::updater(*next).demand();

  EXPECT_EQ(update_of(*next),
            (UpdateState{UpdateState::Uninstalled{.newer = kNewer, .no_write = false}}));
  const front::View view = next->view();
  ASSERT_TRUE(view.update);
  EXPECT_EQ(view.update->look, front::UpdateLook::kFailed);
  EXPECT_EQ(view.update->code, "UPD-01");
  // The hand-over takes the work slot for itself and must give it back when it fails, or no other
  // work could start after this card.
  EXPECT_FALSE(front::testing::FrontWorld::work_runs(*next));
}

TEST_F(SelfUpdate, ADemandStartsOneCheckAndTheCardFollowsItToTheHandOver) {
  auto host = site();
  publisher(*host).publish(release(kNext));
  const auto front = make({host->url("/latest.json")});
  // With the update still Unknown there is nothing to hand over, so the demand starts a check on a
  // thread of its own.
  demand_newer(*front, UpdateState{UpdateState::Unknown{}});
  FrontWorld::updater(*front).demand();
  // The thread hands the kept version over itself once the catalog still demands it.
  // The thread's own reference goes last.
  ASSERT_TRUE(settles([&] { return !world_.shell->windows().empty() && front.use_count() == 1; }));
  EXPECT_EQ(asks(*host, "/latest.json"), 1);
  EXPECT_EQ(hook_->installed(), (std::vector<std::string>{kNext}));
  EXPECT_EQ(world_.shell->windows(), (std::vector<std::uint8_t>{front::Shell::kQuit}));
  const std::vector<front::View> views = world_.shell->views();
  ASSERT_FALSE(views.empty());
  // Every view sent on the way, from the check to the hand-over, must show the mandatory card, so
  // the player never sees another card flash up in between.
  for (const auto& view : views) {
    ASSERT_TRUE(view.update);
    EXPECT_EQ(view.update->look, front::UpdateLook::kMandatory);
  }
}

// --- the card's acts ------------------------------------------------------------------------

TEST_F(SelfUpdate, TheFailedCardsActs) {
  auto host = site();
  const auto front = make({host->url("/latest.json")});
  host->fault("/latest.json", devnet::Fault::answer(500), devnet::Times::Always);
  demand_newer(*front, UpdateState{UpdateState::Uninstalled{.newer = kNewer, .no_write = false}});
  ASSERT_TRUE(front::upgrade::write_failed(world_.data, kNextVersion));

  // The demanded update cannot be put off, so an act this card does not offer changes nothing.
  // These harmless acts come first because the retry at the end starts a thread and changes the
  // state.
  EXPECT_EQ(front->update_act(front::UpdateAct::kLater), std::nullopt);
  EXPECT_FALSE(dismissed(*front));
  EXPECT_EQ(front->update_act(front::UpdateAct::kApplications), std::nullopt);
  EXPECT_EQ(front->update_act(front::UpdateAct::kSite), std::string(front::upgrade::site_url()));
  EXPECT_TRUE(world_.shell->windows().empty());

  EXPECT_EQ(front->update_act(front::UpdateAct::kRetry), std::nullopt);
  // Retrying has to forget the failed version first, otherwise the new check would refuse to fetch
  // it again. The file is already gone when the act returns, before the thread has ended.
  EXPECT_FALSE(std::filesystem::exists(updates() / "update-failed"));
  ASSERT_TRUE(settles([&] { return front.use_count() == 1; }));
  EXPECT_TRUE(asked(*host, "/latest.json"));
  EXPECT_EQ(update_of(*front), UpdateState{UpdateState::Unreached{}});
}

TEST_F(SelfUpdate, OffGivesTheFailedCardWithoutRetry) {
  const auto front = make({});
  demand_newer(*front, UpdateState{UpdateState::Off{}});
  const front::View view = front->view();
  ASSERT_TRUE(view.update);
  EXPECT_EQ(view.update->look, front::UpdateLook::kFailed);
  for (const auto& choice : {view.update->first, view.update->second}) {
    if (choice) {
      EXPECT_NE(choice->act, front::UpdateAct::kRetry);
    }
  }
  // The act is sent although the card does not offer it. With updates off it must start no check,
  // so the state stays Off and nothing is logged.
  EXPECT_EQ(front->update_act(front::UpdateAct::kRetry), std::nullopt);
  EXPECT_EQ(update_of(*front), UpdateState{UpdateState::Off{}});
  EXPECT_FALSE(logged(*front, "the updates: Unreached"));
}

TEST_F(SelfUpdate, TheMoveCardsActs) {
  const front::Newer newer = kNewer;
  struct Case {
    front::UpdateAct act;
    std::optional<std::string> opened;
    bool dismissed;
    std::vector<std::uint8_t> windows;
  };
  const std::vector<Case> cases = {
      {front::UpdateAct::kLater, std::nullopt, true, {}},
      {front::UpdateAct::kApplications, "/Applications", false, {}},
      {front::UpdateAct::kClose, std::nullopt, false, {front::Shell::kQuit}},
  };
  // Each case has a world of its own, because a quit or a dismissal left by one act would show up
  // in the next.
  for (const Case& c : cases) {
    FrontWorld world;
    front::FrontConfig config = world.config({.update_key = signer_.update_key()});
    config.update_hook = std::make_shared<TestHook>(signer_, kRunning);
    // The move card has two causes. A translocated program gives it for the Applications and Close
    // cases; for Later it comes from an update that could not be written, set up as no_write
    // below.
    config.translocated = c.act != front::UpdateAct::kLater;
    const auto front = Front::create(std::move(config), world.shell);
    if (c.act == front::UpdateAct::kLater) {
      FrontProbe::set_up(*front, [&newer](front::FrontState& s) {
        s.update = UpdateState{UpdateState::Uninstalled{.newer = newer, .no_write = true}};
      });
    }
    const auto card = front->view().update;
    ASSERT_TRUE(card);
    const bool offered =
        (card->first && card->first->act == c.act) || (card->second && card->second->act == c.act);
    ASSERT_TRUE(offered);
    EXPECT_EQ(front->update_act(c.act), c.opened);
    EXPECT_EQ(dismissed(*front), c.dismissed);
    EXPECT_EQ(world.shell->windows(), c.windows);
  }
}

// --- in place ---------------------------------------------------------------------------------

TEST_F(SelfUpdate, InPlaceWaitsForTheWorkAndCarriesOutAQuitConfirmedMeanwhile) {
  auto host = site();
  publisher(*host).publish(release(kNext));
  const auto front = make({host->url("/latest.json")});
  hook_->installer = false;
  // The install answers that it lacks the rights to write, which is what turns the final state
  // into Uninstalled with no_write set.
  hook_->code = Code::kNoRights;
  // A work runs while the update is fetched; it ends once the update has the version in hand.
  std::optional<front::WorkSlot::Hold> work = FrontWorld::hold_work(*front);
  ASSERT_TRUE(work);
  std::atomic<bool> work_ended{false};
  // The check below blocks this thread while it waits for the work slot, so the work must be ended
  // from another one. Fetched is the state shown while the package is in hand and the slot is
  // still taken.
  std::jthread ender([&] {
    EXPECT_TRUE(front::testing::eventually(
        [&] { return std::holds_alternative<UpdateState::Fetched>(update_of(*front).value); }));
    // The flag is set before the slot is released, so an install that really waited for the
    // release must find it true. The other order could let the install start first and read false.
    work_ended = true;
    (void)work->release();
  });
  std::optional<UpdateState> during;
  bool waited = false;
  std::vector<std::uint8_t> windows_during;
  // Runs inside the install, on the check's path and under the hook's lock, so it only notes what
  // it sees in the front and the shell. The expectations on those notes come after the check has
  // returned.
  hook_->during_install = [&] {
    during = update_of(*front);
    waited = work_ended.load();
    // The player asks to quit while the install runs, and confirms.
    EXPECT_EQ(front->exit_requested(), 2);
    front->confirm(true);
    windows_during = world_.shell->windows();
  };

  const UpdateState result = FrontWorld::updater(*front).check(*hook_);
  ender.join();
  EXPECT_EQ(result, (UpdateState{UpdateState::Uninstalled{.newer = kNewer, .no_write = true}}));
  EXPECT_EQ(during, (UpdateState{UpdateState::Installing{.newer = kNewer}}));
  EXPECT_TRUE(waited);
  // The quit waits for the install to end, then happens.
  EXPECT_TRUE(windows_during.empty());
  EXPECT_EQ(world_.shell->windows(), (std::vector<std::uint8_t>{front::Shell::kQuit}));
  EXPECT_TRUE(logged(*front, "the program ends after the work, as the player asked"));
  EXPECT_FALSE(front::testing::FrontWorld::work_runs(*front));
  // An update in place is not kept for an installer, so nothing may be left for the next start to
  // hand over.
  EXPECT_FALSE(front::upgrade::read_kept(world_.data));
}

TEST_F(SelfUpdate, InPlaceDemandRestarts) {
  const auto front = make({});
  hook_->installer = false;
  demand_newer(*front, UpdateState{UpdateState::Installed{.newer = kNewer}});
  FrontWorld::updater(*front).demand();
  // The new version is already on disk in this mode, so a demand needs only a fresh start of the
  // program and makes no call to install.
  EXPECT_EQ(hook_->restarts(), 1);
  EXPECT_FALSE(front::testing::FrontWorld::work_runs(*front));
  EXPECT_TRUE(
      logged(*front, "the list demands the new version in place: the launcher starts anew"));
}

}  // namespace
}  // namespace app
