/*
 * Drives the front's small commands (memory, preset, window showing, places to open, art lookup)
 * one at a time on the test's own thread. Each test prepares the front's state directly through
 * `FrontWorld::state`, calls a command, then reads what it left behind: the state, the settings
 * file, the log lines and the views the shell received. The commands take the state lock
 * themselves, so a test holds that lock only for one statement or in a closed scope before calling
 * one.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <string>

#include "core/testing/temp_dir.h"
#include "front/front.h"
#include "front/testing/front_world.h"

namespace front {
namespace {

using testing::FrontWorld;

class SmallCommandsTest : public ::testing::Test {
 protected:
  // Gives a front that gets past the guards of `set_memory` and `set_preset`: a nick is set and
  // the build's memory limits are 2048 to 8192 MB. The lock ends with this function, so the caller
  // can run commands at once.
  std::shared_ptr<Front> signed_in() {
    auto front = world.make();
    auto s = FrontWorld::state(*front).lock();
    s->nick = "Алиса";
    s->build_info = BuildInfo{.total_bytes = 1,
                              .memory = {.min_mb = 2048, .recommended_mb = 4096, .max_mb = 8192}};
    return front;
  }
  // The settings file itself, for tests that read its raw text, expect it to be absent or put a
  // folder in its place.
  [[nodiscard]] std::filesystem::path settings_file() const {
    return world.data.path() / "settings.json";
  }

  // As a fixture member it is destroyed after the test body's locals, so it outlives the front
  // handles held there.
  FrontWorld world;
};

TEST_F(SmallCommandsTest, HoldsTheMemoryToTheBuildsLimitsAndKeepsIt) {
  struct Case {
    std::uint32_t asked;
    std::uint32_t kept;
  };
  // 0 is raised to the minimum 2048, 100000 is cut to the maximum 8192, and 3000 lies between them
  // and stays.
  for (const Case c : {Case{0, 2048}, Case{100000, 8192}, Case{3000, 3000}}) {
    SCOPED_TRACE(c.asked);
    const auto front = signed_in();
    front->set_memory(c.asked);
    EXPECT_EQ(FrontWorld::state(*front).lock()->settings.memory_mb, c.kept);
    // Read back from disk as well: the state is changed only after the write succeeded, so both
    // must hold the same value.
    EXPECT_EQ(world.data.load_settings().memory_mb, c.kept);
    EXPECT_FALSE(world.shell->views().empty());  // the change is published
  }
}

TEST_F(SmallCommandsTest, IgnoresMemoryAndPresetWhileSignedOutOrWithoutLimits) {
  const auto front = world.make();
  front->set_memory(4096);
  front->set_preset(proto::PresetId::kHigh);
  // The nick alone gets past the first half of the guard in `set_memory`; the missing `build_info`
  // must still stop it before anything is written or published.
  FrontWorld::state(*front).lock()->nick = "Алиса";
  front->set_memory(4096);  // the build's limits are not known yet
  EXPECT_FALSE(std::filesystem::exists(settings_file()));
  EXPECT_TRUE(world.shell->views().empty());
}

TEST_F(SmallCommandsTest, KeepsThePresetWithNoMemoryChosen) {
  const auto front = signed_in();
  front->set_preset(proto::PresetId::kHigh);
  // The raw text is checked because it shows how a memory that was never chosen is written: as an
  // explicit null beside the preset.
  const std::string written = core::testing::read_file(settings_file());
  EXPECT_NE(written.find("\"memory_mb\": null"), std::string::npos) << written;
  EXPECT_NE(written.find("\"preset\": \"high\""), std::string::npos) << written;
  EXPECT_EQ(FrontWorld::state(*front).lock()->settings.preset, proto::PresetId::kHigh);
}

TEST_F(SmallCommandsTest, AFailedSaveKeepsTheOldValueAndLogsIt) {
  const auto front = signed_in();
  // A first save that succeeds gives the state an old value to keep and creates the file that is
  // removed next.
  front->set_memory(4096);
  // A folder where the file should be makes every write fail.
  std::filesystem::remove(settings_file());
  // The inner folder keeps the blocking folder from being empty, so a plain remove cannot clear it
  // away.
  std::filesystem::create_directories(settings_file() / "blocked");
  front->set_memory(6000);
  // 6000 is within the limits, so the clamp would have let it through; 4096 remains because
  // `save_settings` returns before it changes the state when the write fails.
  EXPECT_EQ(FrontWorld::state(*front).lock()->settings.memory_mb, 4096U);
  const auto lines = FrontWorld::log_texts(*front);
  // The size check demands that a reason follows the prefix.
  EXPECT_TRUE(std::ranges::any_of(lines, [](const std::string& line) {
    return line.starts_with("the settings are not saved: ") &&
           line.size() > std::string("the settings are not saved: ").size();
  }));
}

TEST_F(SmallCommandsTest, AChangeKeepsWhatAnotherLauncherChoseMeanwhile) {
  // Both launchers started on this data folder and read its settings; the other one then
  // chose the game folder and the memory. Each change here writes only its own setting.
  const auto front = signed_in();
  const core::Settings other{.game_root = std::filesystem::path("/games/other"),
                             .memory_mb = 6144,
                             .preset = proto::PresetId::kLow};
  // Saved past the front, whose state keeps the settings it had before.
  ASSERT_TRUE(world.data.save_settings(other));

  front->set_preset(proto::PresetId::kHigh);
  core::Settings want = other;
  want.preset = proto::PresetId::kHigh;
  EXPECT_EQ(world.data.load_settings(), want);

  // The file now differs from `other` in two fields, the preset and the memory, while the game
  // folder is still the other launcher's.
  front->set_memory(3000);
  want.memory_mb = 3000;
  EXPECT_EQ(world.data.load_settings(), want);
  // This launcher's own state takes its own changes, not the other's folder.
  const core::Settings mine = FrontWorld::state(*front).lock()->settings;
  // The state gets the same one-field change as the file, never the file's whole content, so the
  // folder chosen elsewhere does not show up here.
  EXPECT_EQ(mine.game_root, std::nullopt);
  EXPECT_EQ(mine.memory_mb, 3000U);
  EXPECT_EQ(mine.preset, proto::PresetId::kHigh);
}

TEST_F(SmallCommandsTest, RaisesJustShownOnlyOnAChangeToShown) {
  const auto front = world.make();
  front->shown(true);  // the first showing is a change: the loop refreshes at once
  // Taking the refresh clears it, so the checks after the next calls see only a refresh raised by
  // those calls.
  EXPECT_TRUE(FrontWorld::take_refresh(*front));
  front->shown(true);
  EXPECT_FALSE(FrontWorld::refresh_owed(*front));
  front->shown(false);
  EXPECT_FALSE(FrontWorld::refresh_owed(*front));
  front->shown(true);
  EXPECT_TRUE(FrontWorld::take_refresh(*front));
  front->shown(true);
  EXPECT_FALSE(FrontWorld::refresh_owed(*front));
  EXPECT_TRUE(world.shell->views().empty());
}

TEST_F(SmallCommandsTest, OpensOnlyPlacesThatExist) {
  const auto front = world.make();
  EXPECT_EQ(front->open_place(Place::kReport), std::nullopt);
  // A failed save has no path, so it counts as no place, just as a save that never ran.
  FrontWorld::state(*front).lock()->report = SaveStatus{SaveStatus::Failed{"нет места"}};
  EXPECT_EQ(front->open_place(Place::kReport), std::nullopt);
  FrontWorld::state(*front).lock()->report = SaveStatus{SaveStatus::Saved{"/tmp/report.zip"}};
  // The second value is true for the saved files (report and crash log) and false for the log and
  // the game folder.
  EXPECT_EQ(front->open_place(Place::kReport),
            std::pair(std::filesystem::path("/tmp/report.zip"), true));
  EXPECT_EQ(front->open_place(Place::kCrashLog), std::nullopt);
  const std::filesystem::path root = FrontWorld::state(*front).lock()->root;
  EXPECT_EQ(front->open_place(Place::kFolder), std::pair(root, false));
  ASSERT_TRUE(front->log.path().has_value());
  EXPECT_EQ(front->open_place(Place::kLog), std::pair(*front->log.path(), false));
}

// A place the desktop did not take (no program for the file's type, no file manager): the
// screen the player pressed on says so in its own words with the path, the log keeps the
// system's words, and the next ask takes the note back.
TEST_F(SmallCommandsTest, APlaceTheDesktopDidNotOpenIsSaidOnItsScreen) {
  // The order must match the array built by `notes` below, because the value is used as an index
  // into it.
  enum class Where { kLogRow, kReportLine, kCrashLog };
  struct Case {
    Place place;
    Where where;
    std::string_view note;
  };
  const std::string why = "No application is registered as handling this file";
  const Case cases[] = {
      {Place::kLog, Where::kLogRow, "Система не смогла открыть файл. Он здесь: {}"},
      {Place::kReport, Where::kReportLine, "Система не смогла показать файл в папке. Он здесь: {}"},
      {Place::kCrashLog, Where::kCrashLog, "Система не смогла показать файл в папке. Он здесь: {}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(word(c.place));
    const auto front = signed_in();
    {
      auto s = FrontWorld::state(*front).lock();
      s->report = SaveStatus{SaveStatus::Saved{"/tmp/saved/report.zip"}};
      s->crash = CrashState{.log_save = SaveStatus{SaveStatus::Saved{"/tmp/saved/latest.log"}}};
    }
    const auto place = front->open_place(c.place);
    ASSERT_TRUE(place);
    const std::string path = place->first.string();
    // Counted just before the call, so that only a view sent by `open_failed` can raise the
    // number.
    const std::size_t views = world.shell->views().size();
    front->open_failed(c.place, place->first, why);
    EXPECT_GT(world.shell->views().size(), views);  // published

    const auto notes = [&front] {
      const View view = front->view();
      return std::array{view.settings->log_unopened, view.settings->report.unopened,
                        view.crash->saved.unopened};
    };
    // The pattern comes from the case table and is no compile-time constant, hence `fmt::runtime`.
    const std::string said = fmt::format(fmt::runtime(c.note), path);
    auto shown = notes();
    // Exactly one of the three spots may carry the note; the other two must stay empty even though
    // their files are saved as well.
    for (std::size_t at = 0; at < shown.size(); ++at) {
      if (at == static_cast<std::size_t>(c.where)) {
        EXPECT_EQ(shown[at], said);
      } else {
        EXPECT_EQ(shown[at], std::nullopt) << at;
      }
    }
    const auto lines = FrontWorld::log_texts(*front);
    EXPECT_NE(std::ranges::find(lines, "the desktop did not open " + path + ": " + why),
              lines.end());

    // Asking again (this place or another) takes the note back.
    (void)front->open_place(Place::kFolder);
    shown = notes();
    EXPECT_TRUE(std::ranges::none_of(shown, [](const auto& note) { return note.has_value(); }));
  }
}

// A note about a saved file goes with that file: a new save, busy or done elsewhere, is not the
// file that did not open.
TEST_F(SmallCommandsTest, ANoteOfASavedFileGoesWithTheNextSave) {
  const auto front = signed_in();
  FrontWorld::state(*front).lock()->report = SaveStatus{SaveStatus::Saved{"/tmp/saved/report.zip"}};
  front->open_failed(Place::kReport, "/tmp/saved/report.zip", "no file manager");
  ASSERT_TRUE(front->view().settings->report.unopened);
  // Nothing here asks for a place again, so the note is not taken back in the state. The view
  // itself has to leave it out once the report is busy, saved under another path or failed.
  for (const SaveStatus& next :
       {SaveStatus{SaveStatus::Busy{}}, SaveStatus{SaveStatus::Saved{"/tmp/saved/report-2.zip"}},
        SaveStatus{SaveStatus::Failed{"нет места"}}}) {
    FrontWorld::state(*front).lock()->report = next;
    EXPECT_EQ(front->view().settings->report.unopened, std::nullopt);
  }
}

TEST_F(SmallCommandsTest, ServesOnlyTheSelectedWorldsPicturesInLowerCase) {
  // Starts with the PNG signature, in line with the type expected below.
  const std::string bytes = "\x89PNG\r\n\x1a\nrest of a picture";
  const std::string hash = proto::hash::sha256_hex(bytes)->string();
  const std::filesystem::path kept = world.data.art_path(*proto::Sha256::parse(hash));
  std::filesystem::create_directories(kept.parent_path());
  core::testing::write_file(kept, bytes);
  const auto front = world.make();
  // The file is already on disk, so the refusal comes from the state alone: neither `poster` nor
  // `video` names this hash.
  EXPECT_EQ(front->art(hash), std::nullopt);  // not the selected world's yet
  FrontWorld::state(*front).lock()->poster = hash;
  const auto served = front->art(hash);
  ASSERT_TRUE(served.has_value());
  EXPECT_EQ(served->mime, "image/png");
  std::string upper = hash;
  // The lookup compares the hash with the state's text exactly, so the upper-case spelling is
  // refused before any file is read. The lambda takes `unsigned char` because `std::toupper` is
  // undefined for negative values.
  std::ranges::transform(upper, upper.begin(), [](unsigned char c) { return std::toupper(c); });
  EXPECT_EQ(front->art(upper), std::nullopt);
}

}  // namespace
}  // namespace front
