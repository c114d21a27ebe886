/*
 * Drives a headless front through the choice of a game folder and the removal of the earlier one,
 * then tests the path comparisons and removal checks directly. The front cases build real folders
 * under the world's temporary folder, seed the front's state under its lock, run one operation and
 * compare the state, the log and the disk. Marker files matter throughout: an earlier folder is
 * offered and removed only when it carries one. Refusals are checked by their Russian text,
 * because the player reads it.
 */
#include "front/work/folder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "core/files/game_root.h"
#include "core/testing/temp_dir.h"
#include "front/front.h"
#include "front/testing/front_world.h"

namespace front {
namespace {

using testing::FrontWorld;
namespace fs = std::filesystem;

// Matches only the beginning of a line, so a case can pin the fixed wording and leave out a reason
// or path that follows it.
bool logged(const Front& front, std::string_view start) {
  const auto lines = FrontWorld::log_texts(front);
  return std::ranges::any_of(lines, [&](const std::string& l) { return l.starts_with(start); });
}

class FolderTest : public ::testing::Test {
 protected:
  // A prepared game folder (with its marker) at `name` in the temporary folder.
  fs::path prepared(std::string_view name) {
    // EXPECT is used because gtest's ASSERT macros cannot return from a function with a result;
    // after a failure the case goes on with an empty path.
    auto root = core::game_root::prepare_root(world.env.env(), world.temp / name);
    EXPECT_TRUE(root.has_value());
    return root ? *root : fs::path();
  }

  FrontWorld world;
};

TEST_F(FolderTest, PickingTheCurrentFolderAgainWritesNothing) {
  const fs::path game = prepared("game");
  const auto front = world.make({.game_root = game});
  const std::string spelled = game.string();
  // Every spelling has the same components as `game`, since trailing and repeated separators and
  // "." do not count.
  for (const std::string& again : {spelled, spelled + "/", spelled + "//", spelled + "/./"}) {
    SCOPED_TRACE(again);
    // An old refusal is planted each round, so the check below proves that the pick clears it
    // rather than that it was never set.
    FrontWorld::state(*front).lock()->root_refused = "прежний отказ";
    FrontWorld::apply_root(*front, again);
    // Copies the state in one statement; the temporary lock ends with it, so the expectations run
    // without holding it.
    const FrontState s = *FrontWorld::state(*front).lock();
    EXPECT_EQ(s.root_refused, std::nullopt);
    EXPECT_EQ(s.root, game);
    EXPECT_EQ(FrontWorld::slots(*front).game_root.get(), game);
  }
  // The absent file shows that no settings were saved.
  EXPECT_FALSE(fs::exists(world.data.path() / "settings.json"));
  EXPECT_FALSE(logged(*front, "the game folder is now"));
}

TEST_F(FolderTest, ChangingTheFolderSavesItAndOffersTheEarlierOne) {
  const fs::path game = prepared("game");
  const auto front = world.make({.game_root = game});
  // A planted build number, so that its disappearance below can only come from the change of
  // folder.
  FrontWorld::state(*front).lock()->installed = 7;
  // The folder does not exist yet: applying it has to prepare it as well as save it.
  FrontWorld::apply_root(*front, world.temp / "next");
  const fs::path next = world.temp / "next";
  EXPECT_EQ(world.data.load_settings().game_root, next);
  EXPECT_EQ(FrontWorld::slots(*front).game_root.get(), next);
  const FrontState s = *FrontWorld::state(*front).lock();
  EXPECT_EQ(s.root, next);
  EXPECT_EQ(s.old_root, game);
  EXPECT_EQ(s.installed, std::nullopt);
  EXPECT_TRUE(
      logged(*front, "the game folder is now " + next.string() + ", it was " + game.string()));

  // A folder without the marker is not offered for removal.
  fs::remove(next / ".launcher-root");
  // The first change left `game` on offer, so an empty offer here also shows that a stale one is
  // dropped, not kept.
  FrontWorld::apply_root(*front, world.temp / "third");
  EXPECT_EQ(FrontWorld::state(*front).lock()->old_root, std::nullopt);
}

TEST_F(FolderTest, RefusesAFolderThatCannotBePrepared) {
  const auto front = world.make({.game_root = prepared("game")});
  // The Cyrillic name is the only thing that sets this folder apart from the ones accepted in the
  // other cases.
  FrontWorld::apply_root(*front, world.temp / "игра");
  EXPECT_EQ(FrontWorld::state(*front).lock()->root_refused,
            std::string(core::failure::message(core::FailureCode::Dsk02)) + " · DSK-02");
  EXPECT_TRUE(logged(*front, "the folder "));
  // A refused choice must not reach the settings, or the next start would use it.
  EXPECT_FALSE(fs::exists(world.data.path() / "settings.json"));
}

TEST_F(FolderTest, TheRemovalChecksRefuseEachUnsafeFolder) {
  const fs::path game = prepared("outer/game");
  // Written by hand because `outer` was never prepared; without the marker its case could be
  // refused for the missing marker instead of for holding the game folder.
  core::testing::write_file(world.temp / "outer/.launcher-root", "launcher-root 1\n");
  const fs::path inside = prepared("outer/game/inner");
  const fs::path plain = world.temp / "plain";
  fs::create_directories(plain);
  const fs::path holder = prepared("holder");
  struct Case {
    std::string name;
    fs::path folder;
    fs::path data;
    std::optional<fs::path> home;
    std::string reason;
  };
  // Neither this path nor the data and home paths under `holder` are created, so the checks must
  // also judge places that do not exist.
  const fs::path data = world.temp / "data";
  // Each folder breaks one rule, so the reason tells which check refused it. `game / "."` is the
  // game folder itself and gets the same reason as its parent `outer`, because a folder counts as
  // lying within itself.
  const Case cases[] = {
      {"no marker", plain, data, std::nullopt, "на ней нет метки лаунчера"},
      {"holds the game folder", world.temp / "outer", data, std::nullopt, "в ней папка игры"},
      {"is the game folder", game / ".", data, std::nullopt, "в ней папка игры"},
      {"inside the game folder", inside, data, std::nullopt, "она внутри папки игры"},
      {"holds the data", holder, holder / "data", std::nullopt, "в ней данные лаунчера"},
      {"holds the home", holder, data, holder / "home", "в ней домашняя папка"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto checked = root_checks(world.env.env(), c.folder, game, c.data, c.home);
    // Must stop the case: reading error() of an expected that holds a value is undefined.
    ASSERT_FALSE(checked.has_value());
    EXPECT_EQ(checked.error().text, c.reason);
  }
  const auto missing = root_checks(world.env.env(), world.temp / "gone", game, data, std::nullopt);
  EXPECT_FALSE(missing.has_value());
  // The folder refused twice above passes once the data lies elsewhere and no home is given, so it
  // was the nesting that refused it.
  const auto passed = root_checks(world.env.env(), holder, game, data, std::nullopt);
  ASSERT_TRUE(passed.has_value());
  EXPECT_EQ(*passed, holder);
}

TEST_F(FolderTest, ARefusedRemovalKeepsTheOfferWithItsReason) {
  const fs::path game = prepared("game");
  const fs::path plain = world.temp / "plain";
  fs::create_directories(plain);
  const auto front = world.make({.game_root = game});
  {
    // The lock lives only in this block, because the removal below has to change the same state.
    auto s = FrontWorld::state(*front).lock();
    s->old_root = plain;
    // Set as it stands while a removal runs; a refusal has to clear it, or the offer would stay
    // busy.
    s->old_root_removing = true;
  }
  FrontWorld::remove_old_root(*front, plain);
  const FrontState s = *FrontWorld::state(*front).lock();
  // A fixed opening followed by the reason from root_checks.
  EXPECT_EQ(s.root_refused, "Прежнюю папку не удалить: на ней нет метки лаунчера");
  EXPECT_EQ(s.old_root, plain);
  EXPECT_FALSE(s.old_root_removing);
  EXPECT_TRUE(fs::exists(plain));
  EXPECT_TRUE(logged(*front, "the earlier game folder is not removed: "));
}

TEST_F(FolderTest, RemovingTheEarlierFolderNeverFollowsALinkOut) {
  const fs::path game = prepared("game");
  const fs::path old = prepared("old");
  const fs::path canary = world.temp / "canary";
  fs::create_directories(canary);
  core::testing::write_file(canary / "keep.txt", "alive");
  fs::create_directories(old / "instances/world");
  // Two links lead out of the folder at different depths; the removal has to delete the links
  // themselves and leave their target alone.
  core::testing::make_directory_symlink(canary, old / "instances/world/link");
  core::testing::make_directory_symlink(canary, old / "staging/link");
  const auto front = world.make({.game_root = game});
  FrontWorld::state(*front).lock()->old_root = old;
  FrontWorld::remove_old_root(*front, old);
  EXPECT_EQ(core::testing::read_file(canary / "keep.txt"), "alive");
  EXPECT_FALSE(fs::exists(old));
  const FrontState s = *FrontWorld::state(*front).lock();
  EXPECT_EQ(s.old_root, std::nullopt);
  EXPECT_EQ(s.root_refused, std::nullopt);
  EXPECT_TRUE(logged(*front, "the earlier game folder is removed: " + old.string()));
}

TEST_F(FolderTest, ARemovalOfAFolderNoLongerOfferedChangesNoOffer) {
  const fs::path game = prepared("game");
  const fs::path old = prepared("old");
  const fs::path newer = prepared("newer");
  const auto front = world.make({.game_root = game});
  // The offer names another folder than the one being removed, as when the player changes folders
  // again meanwhile. The given folder still goes, but only an offer naming it may be cleared.
  FrontWorld::state(*front).lock()->old_root = newer;
  FrontWorld::remove_old_root(*front, old);
  EXPECT_FALSE(fs::exists(old));
  EXPECT_EQ(FrontWorld::state(*front).lock()->old_root, newer);
}

TEST_F(FolderTest, KeepingTheEarlierFolderForgetsItAndTouchesNothing) {
  const fs::path game = prepared("game");
  const fs::path old = prepared("old");
  const auto front = world.make({.game_root = game});
  front->old_root(false);  // nothing offered: nothing happens
  EXPECT_TRUE(world.shell->views().empty());
  FrontWorld::state(*front).lock()->old_root = old;
  front->old_root(false);
  EXPECT_EQ(FrontWorld::state(*front).lock()->old_root, std::nullopt);
  // The marker is still in place, so the folder could be recognised again later.
  EXPECT_TRUE(fs::exists(old / ".launcher-root"));
}

TEST(SameFolder, ComparesWholeComponents) {
  core::testing::FaultyEnv env;
  struct Case {
    std::string a;
    std::string b;
    bool same;
  };
  // None of these paths is meant to exist, so they are compared as given. "/no/such/ab" differs
  // although it begins with the same characters, and the relative "no/such/a" differs by its
  // missing root.
  const Case cases[] = {
      {"/no/such/a", "/no/such/a/", true},   {"/no//such/./a", "/no/such/a", true},
      {"/no/such/a", "/no/such/ab", false},  {"/no/such/A", "/no/such/a", false},
      {"\\no\\such\\a", "/no/such/a", true}, {"no/such/a", "/no/such/a", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.a + " vs " + c.b);
    EXPECT_EQ(same_folder(env.env(), c.a, c.b), c.same);
  }
  // "/a/b/c" is "/a/b" plus one component; "/a/bc" shares only characters with it, which a plain
  // string prefix test would accept.
  EXPECT_TRUE(lies_within("/a/b/c", "/a/b"));
  EXPECT_FALSE(lies_within("/a/bc", "/a/b"));
}

}  // namespace
}  // namespace front
