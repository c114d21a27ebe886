// Install and verify on Windows against the build the stand-in network publishes, running as a
// Linux program beside the test (core/testing/remote_devnet.h): into a game folder with a
// Cyrillic name over the system's network stack and files, then again after the player changed
// the build's files. On Linux the in-process stand-in tests (install_test.cpp) cover this and
// much more.
#ifdef _WIN32
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "core/net/http.h"
#include "core/testing/faulty_env.h"
#include "core/testing/remote_devnet.h"
#include "core/testing/temp_dir.h"
#include "game/build/install.h"
#include "platform/platform.h"
#include "proto/hash.h"
#include "proto/manifest.h"

namespace game::install {
namespace {

namespace fs = std::filesystem;
using core::testing::names_in;
using core::testing::read_file;
using core::testing::write_file;

// The demo build the test command's stand-in publishes (devnet/publish.h): its identity, as the
// catalog names it, and two of its files.
constexpr std::string_view kBuildId = "demo";
constexpr std::uint64_t kBuildVersion = 1;
constexpr std::string_view kGame = "libraries/demo-game.jar";
constexpr std::string_view kGameBytes = "stand-in of the game archive of the demo build\n";
constexpr std::string_view kSeed = "config/demo.properties";

class RemoteInstall : public ::testing::Test {
 protected:
  void SetUp() override {
    auto found = core::testing::remote_devnet();
    if (!found) GTEST_SKIP() << core::testing::kNoRemoteDevnet;
    dist_urls_ = {found->dist};
    const auto digest = proto::Sha256::parse(found->manifest);
    ASSERT_TRUE(digest) << found->manifest;
    auto bytes = core::net::get_bytes(
        agents_, found->dist + "/" + proto::hash::manifest_path(*digest), 1 << 20);
    ASSERT_TRUE(bytes) << bytes.error().text();
    auto manifest = proto::manifest::verify_manifest(
        *bytes, proto::FileRef{*digest, found->manifest_size}, kBuildId, kBuildVersion);
    ASSERT_TRUE(manifest) << manifest.error().text();
    manifest_ = std::move(*manifest);
    const proto::Platform* platform = manifest_.platform(platform::kPlatformName);
    ASSERT_NE(platform, nullptr) << "the build has no " << platform::kPlatformName;
    platform_ = *platform;
    fs::create_directories(root_);  // the game folder the player chose
  }

  BuildTarget target() {
    return {.retry_base = std::chrono::milliseconds(1),
            .agents = agents_,
            .root = root_,
            .server_id = "s1",
            .dist_urls = dist_urls_,
            .manifest = manifest_,
            .platform = platform_,
            .cancel = cancel_,
            .logs = temp_ / "logs",
            .deep = false,
            .preset = proto::PresetId::kMedium};
  }
  fs::path instance() const { return root_ / "instances/s1"; }
  std::size_t index_of(std::string_view path) const {
    for (std::size_t i = 0; i < platform_.files.size(); ++i) {
      if (platform_.files[i].path == path) return i;
    }
    ADD_FAILURE() << path << " is not in the build";
    return 0;
  }

  core::testing::TempDir temp_;
  fs::path root_ = temp_ / "Игры/Ортег";
  std::vector<std::string> dist_urls_;
  proto::Manifest manifest_;
  proto::Platform platform_;
  core::Agents agents_;
  const core::Env& env_ = core::Env::system();
  std::atomic<bool> cancel_{false};
};

// The build arrives whole and a scan then finds nothing to do. The player's changes are then
// repaired in one round: the changed game archive is fetched again and a file left in a strict
// folder goes, while the player's own copy of a seed file stays.
TEST_F(RemoteInstall, BringsTheBuildAndRepairsWhatThePlayerChanged) {
  auto first = install(env_, target(), {});
  ASSERT_TRUE(first) << (first.error().failure() ? first.error().failure()->text() : "");
  EXPECT_EQ(first->files_fetched, platform_.files.size());
  EXPECT_EQ(read_file(instance() / kGame), kGameBytes);
  auto plan = verify(env_, target());
  ASSERT_TRUE(plan) << plan.error().text();
  EXPECT_TRUE(plan->empty()) << plan->summary(platform_);

  write_file(instance() / kGame, "changed by the player");
  write_file(instance() / "libraries/cheat.jar", "not the build's");
  write_file(instance() / kSeed, "view-distance = 16\n");
  plan = verify(env_, target());
  ASSERT_TRUE(plan) << plan.error().text();
  EXPECT_EQ(plan->files_to_bring, std::vector<std::size_t>{index_of(kGame)});
  EXPECT_EQ(plan->extra, std::vector<fs::path>{"libraries/cheat.jar"});

  auto second = install(env_, target(), {});
  ASSERT_TRUE(second) << (second.error().failure() ? second.error().failure()->text() : "");
  EXPECT_EQ(second->removed, std::vector<std::string>{"libraries/cheat.jar"});
  EXPECT_EQ(second->files_fetched, 1U);
  EXPECT_EQ(read_file(instance() / kGame), kGameBytes);
  EXPECT_EQ(names_in(instance() / "libraries"), std::set<std::string>{"demo-game.jar"});
  EXPECT_EQ(read_file(instance() / kSeed), "view-distance = 16\n");
  EXPECT_TRUE(!fs::exists(root_ / kStaging) || names_in(root_ / kStaging).empty());
}

}  // namespace
}  // namespace game::install
#endif
