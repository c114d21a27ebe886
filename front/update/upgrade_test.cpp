/*
 * Checks the two halves of the update code: pure decisions (the debug text of a state, the state a
 * front starts with, the translocation test) and the files that carry a fetched package from one
 * run to the next. The pure tests are tables of inputs and expected results. The file tests share
 * a fixture that points a DataDir at a temporary folder through a faulty environment, so a chosen
 * file operation can be made to fail. They pin down one order above all: the old answer goes
 * first, then the package is written, then the new answer, so that an answer and a package from
 * different updates are not read as a pair.
 */
#include "front/update/upgrade.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

#include "core/testing/faulty_env.h"
#include "core/testing/os_error.h"
#include "core/testing/temp_dir.h"

namespace front {
namespace {

namespace fs = std::filesystem;
using core::testing::FaultyEnv;
using core::testing::names_in;
using core::testing::Op;
using core::testing::read_file;
using core::testing::TempDir;
using core::testing::write_file;

// The notes hold Cyrillic and double quotes on purpose: the debug form must leave the first as it
// is and escape the second.
const Newer kNewer{.version = {0, 3, 3}, .notes = {"Быстрее", "a \"b\""}};
// The text itself has one backslash before each inner quote; the C++ literal needs three
// characters more for that, so edit it with care.
constexpr std::string_view kNewerDebug =
    "Newer { version: Version { major: 0, minor: 3, patch: 3 }, notes: [\"Быстрее\", \"a "
    "\\\"b\\\"\"] }";

TEST(UpdateStateTest, DebugFormOfEveryVariant) {
  const std::string newer(kNewerDebug);
  // Fetching stands here twice because its total is optional: 20 prints as Some(20), nullopt as
  // None. Uninstalled stands twice for its flag.
  const struct {
    UpdateState state;
    std::string text;
  } cases[] = {
      {{UpdateState::Off{}}, "Off"},
      {{UpdateState::Unknown{}}, "Unknown"},
      {{UpdateState::Asking{}}, "Asking"},
      {{UpdateState::Latest{1'700'000'000}}, "Latest { at: 1700000000 }"},
      {{UpdateState::Unreached{}}, "Unreached"},
      {{UpdateState::Fetching{kNewer, 5, 20, 3}},
       "Fetching { newer: " + newer + ", done: 5, total: Some(20), speed: 3 }"},
      {{UpdateState::Fetching{kNewer, 0, std::nullopt, 0}},
       "Fetching { newer: " + newer + ", done: 0, total: None, speed: 0 }"},
      {{UpdateState::Fetched{kNewer}}, "Fetched { newer: " + newer + " }"},
      {{UpdateState::Installing{kNewer}}, "Installing { newer: " + newer + " }"},
      {{UpdateState::Installed{kNewer}}, "Installed { newer: " + newer + " }"},
      {{UpdateState::Unfetched{kNewer}}, "Unfetched { newer: " + newer + " }"},
      {{UpdateState::Uninstalled{kNewer, true}},
       "Uninstalled { newer: " + newer + ", no_write: true }"},
      {{UpdateState::Uninstalled{kNewer, false}},
       "Uninstalled { newer: " + newer + ", no_write: false }"},
  };
  for (const auto& c : cases) EXPECT_EQ(upgrade::debug(c.state), c.text);
}

TEST(UpdateStateTest, NewerOnlyFromFetchingOn) {
  // newer() gives a pointer, null in the states that carry no version. The ASSERT_NE lines below
  // stop the test before such a null would be dereferenced.
  EXPECT_EQ(UpdateState{}.newer(), nullptr);
  EXPECT_EQ(UpdateState{UpdateState::Latest{5}}.newer(), nullptr);
  const UpdateState fetching{UpdateState::Fetching{kNewer, 1, 2, 3}};
  ASSERT_NE(fetching.newer(), nullptr);
  EXPECT_EQ(*fetching.newer(), kNewer);
  const UpdateState uninstalled{UpdateState::Uninstalled{kNewer, true}};
  ASSERT_NE(uninstalled.newer(), nullptr);
  EXPECT_EQ(*uninstalled.newer(), kNewer);
}

TEST(UpdateStateTest, TheStateAFrontStartsWith) {
  const std::string_view key = "a key";
  // The last row fixes the precedence: with the hook and key missing and a temporary copy as well,
  // the log names the copy. A key of blanks counts as no key, and the good start logs nothing.
  const struct {
    std::string name;
    bool hook;
    std::string_view key;
    bool copy;
    UpdateState state;
    std::optional<std::string_view> log;
  } cases[] = {
      {"hook and key", true, key, false, {UpdateState::Unknown{}}, std::nullopt},
      {"no hook", false, key, false, {UpdateState::Off{}}, "this launcher does not update itself"},
      {"a key of spaces",
       true,
       " \t ",
       false,
       {UpdateState::Off{}},
       "this launcher does not update itself"},
      {"no key", true, "", false, {UpdateState::Off{}}, "this launcher does not update itself"},
      {"a temporary copy",
       true,
       key,
       true,
       {UpdateState::Off{}},
       "the launcher runs from a temporary copy of macOS"},
      {"a copy without hook",
       false,
       "",
       true,
       {UpdateState::Off{}},
       "the launcher runs from a temporary copy of macOS"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto initial = upgrade::initial_state(c.hook, c.key, c.copy);
    EXPECT_EQ(initial.state, c.state);
    EXPECT_EQ(initial.log, c.log);
  }
}

// Gives each test its own data folder, which does not exist until put() or the code under test
// makes it. The order of the members matters: data_ is built from env_ and temp_, so both must be
// declared before it.
class KeptFilesTest : public ::testing::Test {
 protected:
  fs::path updates() const { return temp_.path() / "Orteg" / "updates"; }
  // Lays a file down directly, without env_, so a test can set up a folder whatever faults it
  // later asks env_ for.
  void put(std::string_view name, std::string_view content) const {
    fs::create_directories(updates());
    write_file(updates() / name, content);
  }

  TempDir temp_;
  FaultyEnv env_;
  core::DataDir data_{env_, temp_.path() / "Orteg"};
};

TEST_F(KeptFilesTest, ReadsTheFolderAsItStands) {
  // The columns left out mean "no such file" and "nothing expected". A version is kept when both
  // answer and package exist, even if empty, and "tried" counts by its presence, not its content.
  // The failed version may have blanks around it, but needs three numbers without leading zeros:
  // "0.3" and "0.03.3" give none.
  const struct {
    std::string name{};
    std::optional<std::string> answer{}, package{}, tried{}, failed{};
    bool kept = false;
    bool was_tried = false;
    std::optional<proto::Version> failed_version{};
  } cases[] = {
      {.name = "nothing"},
      {.name = "package alone", .package = "pkg"},
      {.name = "answer alone", .answer = "{}"},
      {.name = "both", .answer = "{}", .package = "pkg", .kept = true},
      {.name = "both, empty", .answer = "", .package = "", .kept = true},
      {.name = "tried",
       .answer = "{}",
       .package = "pkg",
       .tried = "",
       .kept = true,
       .was_tried = true},
      {.name = "version and a line end", .failed = "0.3.3\n", .failed_version = {{0, 3, 3}}},
      {.name = "spaces around", .failed = " \t0.3.3\r\n", .failed_version = {{0, 3, 3}}},
      {.name = "two numbers", .failed = "0.3"},
      {.name = "empty failed", .failed = ""},
      {.name = "leading zero", .failed = "0.03.3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ignored;
    // The rows share one fixture, so the folder is emptied first; otherwise the files of one row
    // would decide the next.
    fs::remove_all(updates(), ignored);
    if (c.answer) put("answer.json", *c.answer);
    if (c.package) put("package", *c.package);
    if (c.tried) put("tried", *c.tried);
    if (c.failed) put("update-failed", *c.failed);
    const auto kept = upgrade::read_kept(data_);
    // This also guards the dereferences below: the rows that expect a kept version are the ones
    // that set both answer and package.
    ASSERT_EQ(kept.has_value(), c.kept);
    if (kept) {
      EXPECT_EQ(kept->answer, *c.answer);
      EXPECT_EQ(kept->package, *c.package);
      EXPECT_EQ(kept->tried, c.was_tried);
    }
    EXPECT_EQ(upgrade::read_failed(data_), c.failed_version);
  }
}

TEST_F(KeptFilesTest, AFolderNamedTriedCountsAsTried) {
  put("answer.json", "{}");
  put("package", "pkg");
  // The mark is looked for by name, so a folder must do as well as a file. Reading it as a file
  // would fail and lose the mark.
  fs::create_directories(updates() / "tried");
  const auto kept = upgrade::read_kept(data_);
  ASSERT_TRUE(kept);
  EXPECT_TRUE(kept->tried);
}

TEST_F(KeptFilesTest, KeepingMakesTheFolderWithItsParents) {
  // Makes sure the parent is missing too, so the success below proves that both levels are
  // created.
  ASSERT_FALSE(fs::exists(temp_.path() / "Orteg"));
  ASSERT_TRUE(upgrade::keep_package(data_, "{\"version\":\"0.3.3\"}", "bytes"));
  // Comparing the whole set of names also proves that no temporary file is left beside the two.
  EXPECT_EQ(names_in(updates()), (std::set<std::string>{"answer.json", "package"}));
  EXPECT_EQ(read_file(updates() / "answer.json"), "{\"version\":\"0.3.3\"}");
  EXPECT_EQ(read_file(updates() / "package"), "bytes");
  const auto kept = upgrade::read_kept(data_);
  ASSERT_TRUE(kept);
  EXPECT_EQ(*kept, (KeptUpdate{"{\"version\":\"0.3.3\"}", "bytes", false}));
}

TEST_F(KeptFilesTest, ASecondKeepForgetsTheFirstTry) {
  ASSERT_TRUE(upgrade::keep_package(data_, "first", "one"));
  ASSERT_TRUE(upgrade::mark_tried(data_));
  // The mark is an empty file, which matches the "tried" row of the reading test.
  EXPECT_EQ(read_file(updates() / "tried"), "");
  ASSERT_TRUE(upgrade::read_kept(data_)->tried);

  ASSERT_TRUE(upgrade::keep_package(data_, "second", "two"));
  // The new package has not been tried yet, so the mark of the first one must be gone; a leftover
  // mark would make read_kept report it as tried.
  EXPECT_EQ(upgrade::read_kept(data_), (KeptUpdate{"second", "two", false}));
}

TEST_F(KeptFilesTest, KeepingLeavesTheFailedVersionAlone) {
  // The failed version has its own file in the same folder, and keeping a package clears the
  // "tried" mark but must not clear this one.
  ASSERT_TRUE(upgrade::write_failed(data_, {0, 3, 3}));
  EXPECT_EQ(read_file(updates() / "update-failed"), "0.3.3");
  ASSERT_TRUE(upgrade::keep_package(data_, "a", "p"));
  EXPECT_EQ(upgrade::read_failed(data_), (proto::Version{0, 3, 3}));
}

TEST_F(KeptFilesTest, AFailureAfterThePackageLeavesNoKeptVersion) {
  ASSERT_TRUE(upgrade::keep_package(data_, "old answer", "old package"));
  // The new answer's temporary file cannot be made: the package is written, the answer not.
  env_.files().fail(Op::Create, "answer.json",
                    core::IoError::from_errno(core::testing::os_error::kNoSpace));
  const auto kept = upgrade::keep_package(data_, "new answer", "new package");
  ASSERT_FALSE(kept);
  // The error reaches the caller with its kind intact: a no-space errno becomes StorageFull.
  EXPECT_EQ(kept.error().kind, core::IoKind::StorageFull);
  EXPECT_EQ(read_file(updates() / "package"), "new package");
  // The old answer must already be gone here. Had it stayed, it would pair with the new package
  // and read_kept would return the two as one update.
  EXPECT_FALSE(upgrade::read_kept(data_));
}

TEST_F(KeptFilesTest, AFailedRenameOfTheAnswerLeavesNoKeptVersion) {
  ASSERT_TRUE(upgrade::keep_package(data_, "old answer", "old package"));
  // The fault holds for every turn, so a repeated rename cannot succeed and hide the failure.
  env_.files().fail(Op::Rename, "answer.json",
                    core::IoError::from_errno(core::testing::os_error::kIo),
                    core::testing::Turns::always());
  EXPECT_FALSE(upgrade::keep_package(data_, "new answer", "new package"));
  EXPECT_FALSE(upgrade::read_kept(data_));
}

TEST_F(KeptFilesTest, StopsAtTheFirstStepThatFails) {
  // A file where the folder must be: nothing can be made below it.
  fs::create_directories(temp_.path() / "Orteg");
  write_file(updates(), "in the way");
  EXPECT_FALSE(upgrade::keep_package(data_, "a", "p"));
  EXPECT_EQ(read_file(updates()), "in the way");

  // Clears the way for the second half, which needs a proper folder again.
  fs::remove(updates());
  ASSERT_TRUE(upgrade::keep_package(data_, "old", "old"));
  // Removing the old answer is the step that fails here. The old pair must then survive whole,
  // which shows that the package is not touched before the answer is gone.
  env_.files().fail(Op::Remove, "answer.json",
                    core::IoError::from_errno(core::testing::os_error::kAccessDenied));
  EXPECT_FALSE(upgrade::keep_package(data_, "new", "new"));
  EXPECT_EQ(upgrade::read_kept(data_), (KeptUpdate{"old", "old", false}));
}

TEST_F(KeptFilesTest, WritesFailToTheCaller) {
  env_.files().fill_disk(core::IoError::from_errno(core::testing::os_error::kNoSpace));
  EXPECT_FALSE(upgrade::mark_tried(data_));
  EXPECT_FALSE(upgrade::write_failed(data_, {1, 0, 0}));
  // The write that failed must not leave a readable version behind.
  EXPECT_FALSE(upgrade::read_failed(data_));
}

TEST_F(KeptFilesTest, AnUnreadablePackageIsNoKeptVersion) {
  put("answer.json", "{}");
  put("package", "pkg");
  // Both files exist, so this tells a failed read apart from a missing file; the result must be
  // the same, no kept version.
  env_.files().fail(Op::Read, "package", core::IoError::from_errno(core::testing::os_error::kIo));
  EXPECT_FALSE(upgrade::read_kept(data_));
}

TEST(TranslocatedTest, OnlyAFolderNamedAppTranslocationBetweenSlashes) {
  struct Case {
    const char* path;
    bool translocated;
  };
  // The name must be a whole path component closed by a slash on both sides.
  // "/tmp/AppTranslocation" lacks the closing slash, "MyAppTranslocationX" is a longer name, and
  // the backslashes of a Windows path do not count.
  for (const auto& c : std::initializer_list<Case>{
           {"/private/var/folders/x/T/AppTranslocation/1A2B/d/Ортег.app/Contents/MacOS/orteg",
            true},
           {"/AppTranslocation/", true},
           {"/Applications/Ортег.app/Contents/MacOS/orteg", false},
           {"/tmp/AppTranslocation", false},
           {"/tmp/MyAppTranslocationX/orteg", false},
           {R"(C:\Users\p\AppTranslocation\orteg.exe)", false},
       }) {
    EXPECT_EQ(upgrade::is_translocated(c.path), c.translocated) << c.path;
  }
}

}  // namespace
}  // namespace front
