#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "front/front.h"
#include "front/testing/front_world.h"
#include "front/testing/latch.h"

namespace front {
namespace {

using testing::FrontWorld;

// A selected build with no files for this platform: a quick check that runs ends with CAT-03,
// which shows that it ran without any network or disk.
std::shared_ptr<const BuildData> build_without_files() {
  BuildData data;
  data.server.id = "world";
  data.manifest.platforms.clear();
  return std::make_shared<const BuildData>(std::move(data));
}

bool checked(Front& front) {
  const auto failure = FrontWorld::state(front).lock()->failure;
  return failure && failure->code == core::FailureCode::Cat03;
}

TEST(BackgroundLoop, NeverChecksWhileAWorkHoldsTheFolderAndRunsTheOwedCheckAfter) {
  FrontWorld world;
  const auto front = world.make({.game_root = world.temp / "game"});
  FrontWorld::slots(*front).build.set(build_without_files());
  // A pass long after the first refresh, with the window hidden: no refresh and no ping, only
  // the idle duties.
  Background::Marks marks{.refreshed_at = front::testing::FrontWorld::clock(*front).now(),
                          .pinged_at = std::nullopt};
  front->shown(false);

  testing::Latch held(1);
  testing::Latch release(1);
  std::thread work([&] {
    const std::scoped_lock folder(FrontWorld::folder_lock(*front));
    std::optional<WorkSlot::Hold> hold = FrontWorld::hold_work(*front);
    held.count_down();
    release.wait();
    hold.reset();
  });
  held.wait();

  FrontWorld::work(*front).check_build();  // finds the folder taken
  EXPECT_TRUE(FrontWorld::quick_check_owed(*front));
  EXPECT_EQ(FrontWorld::state(*front).lock()->check, BuildCheck{});
  FrontWorld::background(*front).pass(marks);
  EXPECT_TRUE(FrontWorld::quick_check_owed(*front));
  EXPECT_FALSE(checked(*front));

  release.count_down();
  work.join();
  FrontWorld::background(*front).pass(marks);
  EXPECT_FALSE(FrontWorld::quick_check_owed(*front));
  EXPECT_TRUE(checked(*front));
  EXPECT_EQ(FrontWorld::state(*front).lock()->check, BuildCheck{BuildCheck::NotChecked{}});
}

TEST(BackgroundLoop, AQuickCheckWithoutABuildChangesNothing) {
  FrontWorld world;
  const auto front = world.make();
  FrontWorld::work(*front).check_build();
  EXPECT_EQ(FrontWorld::state(*front).lock()->check, BuildCheck{});
  EXPECT_TRUE(world.shell->views().empty());
}

}  // namespace
}  // namespace front
