/*
 * Checks how release notes become points, when a progress report is due, and how download reports
 * turn into views. The first two call the free functions with tables of input and result. The
 * progress tests build a front in a `FrontWorld`, begin a download without any network, move the
 * world's clock by hand and count the views its shell received. They read the front's state as
 * well, since it takes in reports that publish nothing.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "front/front.h"
#include "front/testing/front_world.h"
#include "front/update/update_check.h"

namespace front {
namespace {

using namespace std::chrono_literals;
using testing::FrontWorld;

TEST(ReleasePoints, SevenLinesGiveFivePointsAndALongOneIsCut) {
  const std::string long_line(200, 'a');
  // Seven lines, of which "•••" and "-*-•" hold only bullets and give nothing, so exactly five
  // remain. The first ends in \r\n and must lose the \r.
  const std::string notes = "* Быстрее\r\n•••\nНовый фон\n-*-•\n" + long_line + "\nПятый\nШестой";
  const std::vector<std::string> points = upgrade::release_points(notes);
  ASSERT_EQ(points.size(), 5u);
  EXPECT_EQ(points[0], "Быстрее");
  EXPECT_EQ(points[1], "Новый фон");
  EXPECT_EQ(points[2], std::string(160, 'a') + "…");
  EXPECT_EQ(points[3], "Пятый");
  EXPECT_EQ(points[4], "Шестой");
}

TEST(ReleasePoints, TakesOnlyTheLeadingBulletsAndDropsControls) {
  struct Case {
    std::string notes;
    std::vector<std::string> points;
  };
  // The case with "ё" has 161 characters but 162 bytes, which shows that the limit counts
  // characters: "ё" and 159 x stay.
  const std::vector<Case> cases = {
      {"-- word", {"word"}},
      {"- • word", {"• word"}},
      {"a\tb", {"ab"}},
      {"  \t  ", {}},
      {std::string(160, 'x'), {std::string(160, 'x')}},
      {"ё" + std::string(160, 'x'), {"ё" + std::string(159, 'x') + "…"}},
      {"*-•*Три\n", {"Три"}},
      {"", {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(upgrade::release_points(c.notes), c.points) << c.notes;
  }
}

TEST(ProgressDue, TimeOrTheAnnouncedEnd) {
  struct Case {
    std::chrono::milliseconds since;
    std::uint64_t done;
    std::optional<std::uint64_t> total;
    bool due;
  };
  // The limit itself is due: 100 ms passes and 90 ms does not.
  const std::vector<Case> cases = {
      {90ms, 10, 100, false},           {100ms, 10, 100, true},           {0ms, 100, 100, true},
      {30ms, 100, std::nullopt, false}, {120ms, 100, std::nullopt, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(upgrade::progress_due(c.since, c.done, c.total), c.due)
        << c.since.count() << " " << c.done;
  }
}

// The mandatory card shows the download's bar, so every published progress is a new view.
std::shared_ptr<Front> fetching_front(FrontWorld& world) {
  const auto front = world.make();
  FrontWorld::state(*front).lock()->listing = CatalogState{CatalogState::NewerLauncherNeeded{}};
  FrontWorld::updater(*front).begin_download(Newer{.version = {0, 3, 3}, .notes = {}});
  return front;
}

TEST(UpdateProgress, PublishesAboutEveryFourthReportAt30MsAndAlwaysTheLast) {
  FrontWorld world;
  const auto front = fetching_front(world);
  constexpr std::uint64_t kMiB = 1024 * 1024;
  // Ten reports reach only 10 of 20 MiB, so the announced end cannot publish and the views counted
  // first come from time alone.
  FrontWorld::updater(*front).on_size(20 * kMiB);
  for (std::uint64_t i = 1; i <= 10; ++i) {
    world.env.clock().advance(30ms);
    FrontWorld::updater(*front).on_progress(i * kMiB);
  }
  EXPECT_EQ(world.shell->views().size(), 2u);  // at 120 ms and 240 ms
  // Now 301 ms, only 61 ms after the last view, so the third view can come only from done being
  // equal to the total.
  world.env.clock().advance(1ms);
  FrontWorld::updater(*front).on_progress(20 * kMiB);  // the announced end, however soon
  EXPECT_EQ(world.shell->views().size(), 3u);
  const auto state = FrontWorld::state(*front).lock()->update;
  const auto* fetching = std::get_if<UpdateState::Fetching>(&state.value);
  ASSERT_NE(fetching, nullptr);
  EXPECT_EQ(fetching->done, 20 * kMiB);
  EXPECT_EQ(fetching->total, 20 * kMiB);
}

TEST(UpdateProgress, WithoutAnAnnouncedSizeOnlyTimePublishes) {
  FrontWorld world;
  const auto front = fetching_front(world);
  FrontWorld::updater(*front).on_size(std::nullopt);
  // The eighth report falls at 240 ms and is published; a missing total must not be taken for a
  // reached end.
  for (std::uint64_t i = 1; i <= 8; ++i) {
    world.env.clock().advance(30ms);
    FrontWorld::updater(*front).on_progress(i * 1024 * 1024);
  }
  EXPECT_EQ(world.shell->views().size(), 2u);
  const auto state = FrontWorld::state(*front).lock()->update;
  const auto* fetching = std::get_if<UpdateState::Fetching>(&state.value);
  ASSERT_NE(fetching, nullptr);
  EXPECT_EQ(fetching->total, std::nullopt);
  EXPECT_EQ(fetching->done, 8u * 1024 * 1024);
}

}  // namespace
}  // namespace front
