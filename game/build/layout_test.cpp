#include "game/build/layout.h"

#ifndef _WIN32
#include <sys/stat.h>
#endif

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "core/files/files.h"
#include "core/files/records.h"
#include "core/testing/faulty_env.h"
#include "core/testing/forwarding_files.h"
#include "core/testing/os_error.h"
#ifndef _WIN32
#include "core/testing/small_disk.h"
#endif
#include "core/testing/system_probe.h"
#include "core/testing/temp_dir.h"
#include "game/build/scan.h"
#include "platform/host.h"
#include "platform/process.h"
#include "proto/hash.h"

namespace game::layout {
namespace {

namespace fs = std::filesystem;
using core::testing::FaultyEnv;
using core::testing::names_in;
using core::testing::Op;
using core::testing::read_file;
using core::testing::TempDir;
using platform::files::IoError;

proto::FileEntry entry(std::string path, std::string_view content, bool exec = false) {
  proto::FileEntry out;
  out.path = std::move(path);
  out.size = content.size();
  out.sha256 = proto::hash::sha256_hex(content).value();
  out.exec = exec;
  out.source.kind = proto::Source::Dist{};
  return out;
}

std::string hash_of(std::string_view content) {
  return proto::hash::sha256_hex(content).value().string();
}

// Writes a file, making its folders first.
void put(const fs::path& path, std::string_view content) {
  fs::create_directories(path.parent_path());
  core::testing::write_file(path, content);
}

#ifndef _WIN32
unsigned mode_of(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}
#endif

// An instance folder, its staging folder and a folder outside both that nothing may touch.
class LayOutTest : public ::testing::Test {
 protected:
  LayOutTest() {
    fs::create_directories(instance);
    fs::create_directories(staging);
    fs::create_directories(outside);
  }

  // Puts `content` into staging under its hash, as a finished download.
  void stage(std::string_view content) { put(staging / hash_of(content), content); }

  // A file outside the instance folder with a link to it at `relative` inside.
  fs::path link_outside(const std::string& relative, const std::string& target) {
    fs::create_directories((instance / relative).parent_path());
    core::testing::make_symlink(outside / target, instance / relative);
    return outside / target;
  }

  std::expected<void, core::Failure> run(const core::Env& env = core::Env::system()) {
    return lay_out(env, instance, staging, platform, plan);
  }

  TempDir tmp;
  fs::path instance = tmp / "instances" / "s1";
  fs::path staging = tmp / "staging";
  fs::path outside = tmp / "outside";
  proto::Platform platform;
  ScanPlan plan;
};

TEST_F(LayOutTest, PlacesOneContentAtEveryPathThatNamesIt) {
  platform.files = {entry("a.txt", "same"), entry("deep/er/b.txt", "same"), entry("c.txt", "same"),
                    entry("d.txt", "other")};
  plan.files_to_bring = {0, 1, 2, 3};
  stage("same");
  stage("other");

  ASSERT_TRUE(run());

  EXPECT_EQ(read_file(instance / "a.txt"), "same");
  EXPECT_EQ(read_file(instance / "deep/er/b.txt"), "same");
  EXPECT_EQ(read_file(instance / "c.txt"), "same");
  EXPECT_EQ(read_file(instance / "d.txt"), "other");
  EXPECT_TRUE(names_in(staging).empty());
}

// The layout split around a round's downloads: `prepare` clears and makes the folders, a worker's
// `take` puts a content one path names alone in place and reads it back, `place_rest` places what
// is left, the contents several paths name among it.
TEST_F(LayOutTest, APlacerPutsEachContentOnePathNamesAndLeavesTheRest) {
  platform.strict_dirs = {"lib"};
  platform.files = {entry("bin/tool", "tool", true), entry("lib/a/x.jar", "x"),
                    entry("top.txt", "top"), entry("one/same", "same"), entry("two/same", "same")};
  plan.files_to_bring = {0, 1, 2, 3, 4};
  plan.in_the_way = {"lib/a/x.jar"};
  plan.extra = {"lib/stray.jar"};
  put(instance / "lib/a/x.jar/inner.txt", "a folder where the file goes");
  put(instance / "lib/stray.jar", "stray");
  put(instance / "top.txt", "the old top");
  // What an earlier round noted of each file is of the files this round replaces.
  std::vector<std::optional<PlacedFile>> placed(platform.files.size(), PlacedFile{});

  auto placer = prepare(core::Env::system(), instance, platform, plan, &placed);

  ASSERT_TRUE(placer) << placer.error().text();
  // Cleared and made before a byte is downloaded.
  EXPECT_TRUE(fs::is_directory(instance / "lib/a"));
  EXPECT_FALSE(fs::exists(instance / "lib/a/x.jar"));
  EXPECT_FALSE(fs::exists(instance / "lib/stray.jar"));
  EXPECT_TRUE(fs::is_directory(instance / "bin"));
  ASSERT_EQ(placed.size(), platform.files.size());

  for (const auto* content : {"tool", "x", "top", "same"}) {
    put(staging / (hash_of(content) + ".part"), content);
  }
  auto dir = platform::files::system().open_dir(staging);
  ASSERT_TRUE(dir);
  for (const auto* content : {"tool", "x", "top"}) {
    SCOPED_TRACE(content);
    EXPECT_EQ(
        placer->take(proto::hash::sha256_hex(content).value(), *dir, hash_of(content) + ".part"),
        Taken::Placed);
    EXPECT_TRUE(placer->took(hash_of(content)));
  }
  // Not the placer's: several paths name it, or the plan names no file of it.
  EXPECT_EQ(placer->take(proto::hash::sha256_hex("same").value(), *dir, hash_of("same") + ".part"),
            Taken::Left);
  EXPECT_EQ(placer->take(proto::hash::sha256_hex("none").value(), *dir, hash_of("none")),
            Taken::Left);
  EXPECT_EQ(read_file(instance / "bin/tool"), "tool");
  EXPECT_EQ(read_file(instance / "lib/a/x.jar"), "x");
  EXPECT_EQ(read_file(instance / "top.txt"), "top");
#ifndef _WIN32
  EXPECT_EQ(mode_of(instance / "bin/tool") & 0111, 0111u);
  EXPECT_EQ(mode_of(instance / "top.txt") & 0111, 0u);
#endif
  // Each placed file is noted as it was read back, and a scan's look at its path shows it so.
  for (const std::size_t i : {0u, 1u, 2u}) {
    SCOPED_TRACE(platform.files[i].path);
    ASSERT_TRUE(placed[i]);
    EXPECT_EQ(placed[i]->content,
              (proto::FileRef{platform.files[i].sha256, platform.files[i].size}));
    auto now = platform::files::system().status(instance / platform.files[i].path,
                                                platform::files::Links::NoFollow);
    ASSERT_TRUE(now);
    EXPECT_TRUE(placed[i]->stands(*now));
  }
  EXPECT_FALSE(placed[3] || placed[4]);
  EXPECT_EQ(names_in(staging), std::set<std::string>{hash_of("same") + ".part"});

  // The rest finds the content several paths name as a finished download.
  fs::rename(staging / (hash_of("same") + ".part"), staging / hash_of("same"));
  ASSERT_TRUE(place_rest(core::Env::system(), staging, platform, plan, *placer));
  EXPECT_EQ(read_file(instance / "one/same"), "same");
  EXPECT_EQ(read_file(instance / "two/same"), "same");
  EXPECT_TRUE(names_in(staging).empty());
}

// A content the placer cannot move (its rename refused, its folder not made, its folder beyond
// those the placer holds open) stays in staging, and the rest places it.
TEST_F(LayOutTest, WhatThePlacerCannotMoveIsLeftToTheRest) {
  // More folders than a placer holds, each taking one content but "f0", which takes two: the
  // placer holds "f0" and as many of the others as it may.
  std::map<std::string, std::string> contents;  // by path
  const auto add = [&](const std::string& path, const std::string& content) {
    platform.files.push_back(entry(path, content));
    plan.files_to_bring.push_back(platform.files.size() - 1);
    contents[path] = content;
  };
  for (std::size_t f = 0; f <= Placer::kMostFolders; ++f) {
    add(fmt::format("f{}/file", f), fmt::format("content {}", f));
  }
  add("f0/second", "second content");
  add("blocked/file", "blocked content");
  FaultyEnv env;
  const IoError eio = IoError::from_errno(core::testing::os_error::kIo);
  env.files().fail(Op::Rename, "file", eio);  // the first rename: "f0/file"
  env.files().fail(Op::MakeDir, "blocked", eio);

  auto placer = prepare(env, instance, platform, plan, nullptr);

  ASSERT_TRUE(placer) << placer.error().text();
  auto dir = platform::files::system().open_dir(staging);
  ASSERT_TRUE(dir);
  std::size_t took = 0;
  for (const auto& file : platform.files) {
    put(staging / file.sha256.string(), contents[file.path]);
    took += placer->take(file.sha256, *dir, file.sha256.string()) == Taken::Placed ? 1 : 0;
  }
  // Of the folders held, "blocked" was not made and the rename into "f0" was refused once; two
  // folders of one content each are not held.
  EXPECT_EQ(took, Placer::kMostFolders - 1);
  EXPECT_EQ(names_in(staging).size(), platform.files.size() - took);

  ASSERT_TRUE(place_rest(core::Env::system(), staging, platform, plan, *placer));
  for (const auto& file : platform.files) {
    EXPECT_EQ(read_file(instance / file.path), contents[file.path]) << file.path;
  }
  EXPECT_TRUE(names_in(staging).empty());
}

// A file the placer moved counts as placed only once its bytes, read back in place, are the
// content: a staged file whose bytes changed on disk after the download checked them, or another
// file swapped in at its name after the placer opened it, is taken back out of the instance
// folder (staging no longer holds it either, and the rest has nothing to place of it), and
// nothing of it is noted for the scan.
TEST_F(LayOutTest, APlacerTakesBackOutWhatIsNotTheContent) {
  platform.files = {entry("lib/a.jar", "the content")};
  plan.files_to_bring = {0};
  const std::string name = hash_of("the content") + ".part";
  const std::string other = "not content";  // as long as the content
  // Swaps another file in at `name` of staging just before the rename moves it, once.
  struct SwapBeforeMove final : core::testing::ForwardingFiles {
    SwapBeforeMove(platform::files::FileSystem& inner, fs::path staged, std::string bytes)
        : ForwardingFiles(inner), staged_(std::move(staged)), bytes_(std::move(bytes)) {}
    Result<void> rename_at(const Dir& from_dir, const std::string& from, const Dir& to_dir,
                           const std::string& to) override {
      if (armed && from == staged_.filename().string()) {
        armed = false;
        // The open file is moved off first: Windows replaces no file that is held open.
        const fs::path aside = fs::path(staged_) += ".aside";
        core::testing::write_file(aside, bytes_);
        fs::rename(staged_, fs::path(staged_) += ".opened");
        fs::rename(aside, staged_);
      }
      return ForwardingFiles::rename_at(from_dir, from, to_dir, to);
    }
    bool armed = false;

   private:
    fs::path staged_;
    std::string bytes_;
  } swap(platform::files::system(), staging / name, other);
  FaultyEnv faulty;
  const core::Env env{.clock = faulty.clock(),
                      .files = swap,
                      .credentials = faulty.memory(),
                      .processes = platform::process::system()};
  struct Case {
    std::string name;
    std::string staged;  // the bytes staging holds when the placer is offered the content
    bool swap;
  };
  const Case cases[] = {
      {"its bytes changed on disk after the check", other, false},
      {"another file swapped in at its name after it was opened", "the content", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(instance);
    fs::create_directories(instance);
    std::vector<std::optional<PlacedFile>> placed;
    auto placer = prepare(env, instance, platform, plan, &placed);
    ASSERT_TRUE(placer) << placer.error().text();
    put(staging / name, c.staged);
    swap.armed = c.swap;
    auto dir = platform::files::system().open_dir(staging);
    ASSERT_TRUE(dir);

    EXPECT_EQ(placer->take(platform.files[0].sha256, *dir, name), Taken::Spoiled);

    EXPECT_FALSE(swap.armed);
    EXPECT_FALSE(fs::exists(fs::symlink_status(instance / "lib/a.jar")));
    EXPECT_TRUE(fs::is_directory(instance / "lib"));
    EXPECT_TRUE(names_in(instance / "lib").empty());
    EXPECT_FALSE(placed.at(0));
    EXPECT_TRUE(placer->took(hash_of("the content")));
    EXPECT_FALSE(fs::exists(staging / name));
    fs::remove_all(staging);
    fs::create_directories(staging);
  }
}

// Where the folder a content goes to lies on another file system (a disk mounted inside the game
// folder, where a rename from staging fails as crossing devices), the content is copied there
// under a hidden name, flushed and renamed into place: by the placer's worker (read back and
// noted like a moved file) and by the rest, for a content several paths name. The run right comes
// with it, and neither staging nor the folders keep a copy.
TEST_F(LayOutTest, PlacesOnAnotherFileSystemByACopy) {
  platform.files = {entry("bin/tool", "tool", true), entry("one/a.bin", "same"),
                    entry("two/b.bin", "same")};
  plan.files_to_bring = {0, 1, 2};
  FaultyEnv env;
  const IoError crosses = IoError::from_errno(core::testing::os_error::kCrossesDevices);
  // The first rename to each name: the one from staging.
  for (const char* name : {"tool", "a.bin", "b.bin"}) env.files().fail(Op::Rename, name, crosses);
  std::vector<std::optional<PlacedFile>> placed;

  auto placer = prepare(env, instance, platform, plan, &placed);

  ASSERT_TRUE(placer) << placer.error().text();
  put(staging / (hash_of("tool") + ".part"), "tool");
  auto dir = platform::files::system().open_dir(staging);
  ASSERT_TRUE(dir);
  EXPECT_EQ(placer->take(platform.files[0].sha256, *dir, hash_of("tool") + ".part"), Taken::Placed);
  EXPECT_EQ(read_file(instance / "bin/tool"), "tool");
  ASSERT_TRUE(placed.at(0));
  EXPECT_EQ(placed[0]->content, (proto::FileRef{platform.files[0].sha256, 4}));
  auto now =
      platform::files::system().status(instance / "bin/tool", platform::files::Links::NoFollow);
  ASSERT_TRUE(now);
  EXPECT_TRUE(placed[0]->stands(*now));

  stage("same");
  ASSERT_TRUE(place_rest(env, staging, platform, plan, *placer));
  EXPECT_EQ(read_file(instance / "one/a.bin"), "same");
  EXPECT_EQ(read_file(instance / "two/b.bin"), "same");
#ifndef _WIN32
  EXPECT_EQ(mode_of(instance / "bin/tool") & 0111, 0111u);
  EXPECT_EQ(mode_of(instance / "one/a.bin") & 0111, 0u);
#endif
  EXPECT_TRUE(names_in(staging).empty());
  EXPECT_EQ(names_in(instance / "bin"), std::set<std::string>{"tool"});
  EXPECT_EQ(names_in(instance / "one"), std::set<std::string>{"a.bin"});
  EXPECT_EQ(names_in(instance / "two"), std::set<std::string>{"b.bin"});
}

// A rename from staging to another drive fails as crossing devices (ERROR_NOT_SAME_DEVICE on
// Windows, as a rename into a disk mounted in a folder does on Linux): the placer copies the
// content onto the instance's drive. The test command maps a small drive of the tests' own
// (ORTEG_TEST_SMALL_DRIVE); without it the case cannot be made, and the test skips. On Linux the
// install's tests mount a small file system inside the game folder for the same case.
TEST_F(LayOutTest, PlacesOnAnotherDriveByACopy) {
#ifndef _WIN32
  GTEST_SKIP() << "another drive is Windows' case; the install's tests mount a disk on Linux";
#else
  const char* drive = std::getenv("ORTEG_TEST_SMALL_DRIVE");
  if (drive == nullptr || *drive == '\0') {
    GTEST_SKIP() << "no small drive of the tests' own (ORTEG_TEST_SMALL_DRIVE, which the test "
                    "command maps)";
  }
  // A folder of this test's own on that drive, removed at the end whatever happens.
  struct Own {
    fs::path path;
    ~Own() {
      std::error_code ignored;
      fs::remove_all(path, ignored);
    }
  } own{fs::path(std::string(drive) + "\\") /
        fmt::format("orteg-layout-{}", platform::host::process_id())};
  const fs::path there = own.path / "instances" / "s1";
  fs::create_directories(there);
  platform.files = {entry("lib/a.jar", "the content")};
  plan.files_to_bring = {0};
  std::vector<std::optional<PlacedFile>> placed;

  auto placer = prepare(core::Env::system(), there, platform, plan, &placed);

  ASSERT_TRUE(placer) << placer.error().text();
  const std::string name = hash_of("the content") + ".part";
  put(staging / name, "the content");
  auto dir = platform::files::system().open_dir(staging);
  ASSERT_TRUE(dir);
  EXPECT_EQ(placer->take(platform.files[0].sha256, *dir, name), Taken::Placed);
  EXPECT_EQ(read_file(there / "lib/a.jar"), "the content");
  EXPECT_TRUE(placed.at(0));
  EXPECT_TRUE(names_in(staging).empty());
  EXPECT_EQ(names_in(there / "lib"), std::set<std::string>{"a.jar"});
#endif
}

// What the layout writes beyond the staged contents, which the disk check counts: a copy for
// every path of a content but the last, of the size of its first file.
TEST(CopyBytes, CountsACopyForEveryFurtherPathOfAContent) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  proto::Platform platform;
  platform.files = {entry("a", "four"),  entry("b", "four"), entry("c", "four"),
                    entry("d", "other"), entry("e", "made"), entry("f", "made"),
                    entry("g", "huge"),  entry("h", "huge"), entry("i", "huge")};
  platform.files[4].source.kind = proto::Source::Derived{"patch"};
  platform.files[5].source.kind = proto::Source::Derived{"patch"};
  platform.files[6].size = platform.files[7].size = platform.files[8].size = kMax / 2 + 1;
  struct Case {
    std::vector<std::size_t> bring;
    std::uint64_t bytes;
  };
  const Case cases[] = {
      {{}, 0},           {{3}, 0},  // one path: the staged file itself
      {{0, 3}, 0},                  // two contents, one path each
      {{0, 1}, 4},                  // one copy
      {{2, 0, 1, 3}, 8},            // two copies
      {{4, 5}, 0},                  // a step makes them: no copy
      {{0, 1, 4, 5}, 4}, {{6, 7}, kMax / 2 + 1},
      {{6, 7, 8}, kMax},  // saturates
      {{0, 1, 99}, 4},    // an index beyond the files is not counted
  };
  for (const Case& c : cases) {
    const ScanPlan plan{.files_to_bring = c.bring};
    EXPECT_EQ(copy_bytes(platform, plan), c.bytes) << ::testing::PrintToString(c.bring);
  }
}

TEST_F(LayOutTest, ClearsWhatStandsInTheWayWithoutTouchingLinkTargets) {
  platform.strict_dirs = {"mods", "lib"};
  platform.files = {entry("lib/x.jar", "x"), entry("mods/m.jar", "m"), entry("y.jar", "y")};
  plan.files_to_bring = {0, 1, 2};
  plan.in_the_way = {"lib/x.jar", "mods", "y.jar"};
  for (const auto* content : {"x", "m", "y"}) stage(content);
  if (!core::testing::links_are_seen()) GTEST_SKIP() << core::testing::kLinksUnseen;
  // A folder with a tree of its own where a file must go, in a strict folder.
  put(instance / "lib/x.jar/inner/deep.txt", "old");
  // A link to a file outside, and a link to a folder outside where a strict folder must be.
  const fs::path target = link_outside("y.jar", "target.txt");
  put(target, "keep me");
  fs::create_directories(outside / "folder");
  put(outside / "folder" / "m.jar", "theirs");
  core::testing::make_directory_symlink(outside / "folder", instance / "mods");

  auto laid = run();
  ASSERT_TRUE(laid) << laid.error().text();

  EXPECT_EQ(read_file(instance / "lib/x.jar"), "x");
  EXPECT_EQ(read_file(instance / "y.jar"), "y");
  EXPECT_FALSE(fs::is_symlink(instance / "y.jar"));
  EXPECT_FALSE(fs::is_symlink(instance / "mods"));
  EXPECT_EQ(read_file(instance / "mods/m.jar"), "m");
  EXPECT_EQ(read_file(target), "keep me");
  EXPECT_EQ(read_file(outside / "folder" / "m.jar"), "theirs");
}

// A plan made before another program put links on the way: nothing beyond them is reached.
TEST_F(LayOutTest, NeverReachesThroughALinkOnTheWay) {
  platform.strict_dirs = {"mods"};
  platform.files = {entry("lib/x.jar", "x"), entry("mods/sub/a.jar", "a")};
  plan.files_to_bring = {0};
  plan.in_the_way = {"lib/x.jar"};
  plan.extra = {"mods/sub/victim.jar"};
  stage("x");
  if (!core::testing::links_are_seen()) GTEST_SKIP() << core::testing::kLinksUnseen;
  fs::create_directories(outside / "lib");
  put(outside / "lib" / "x.jar", "theirs");
  put(outside / "victim.jar", "theirs too");
  core::testing::make_directory_symlink(outside / "lib", instance / "lib");
  fs::create_directories(instance / "mods");
  core::testing::make_directory_symlink(outside, instance / "mods/sub");

  ASSERT_TRUE(run());

  EXPECT_EQ(read_file(outside / "lib" / "x.jar"), "theirs");
  EXPECT_EQ(read_file(outside / "victim.jar"), "theirs too");
  EXPECT_FALSE(fs::is_symlink(instance / "lib"));
  EXPECT_EQ(read_file(instance / "lib/x.jar"), "x");
}

TEST_F(LayOutTest, RemovesExtraEntriesAndMakesEveryStrictFolder) {
  platform.strict_dirs = {"mods", "config/strict", "packs"};
  platform.files = {entry("mods/keep.jar", "keep")};
  plan.extra = {"mods/extra.jar", "mods/junk"};
  plan.in_the_way = {"packs"};
  put(instance / "mods/keep.jar", "keep");
  put(instance / "mods/extra.jar", "extra");
  put(instance / "mods/junk/inner.txt", "junk");
  put(instance / "packs", "a file where a strict folder must be");

  ASSERT_TRUE(run());

  EXPECT_EQ(names_in(instance / "mods"), std::set<std::string>{"keep.jar"});
  // Made although the plan did not list it as missing.
  EXPECT_TRUE(fs::is_directory(instance / "config/strict"));
  EXPECT_TRUE(fs::is_directory(instance / "packs"));
}

TEST_F(LayOutTest, LeavesFilesOfAStepToTheStep) {
  platform.files = {entry("made.bin", "made"), entry("got.bin", "got")};
  platform.files[0].source.kind = proto::Source::Derived{"patch"};
  plan.files_to_bring = {0, 1};
  stage("got");

  ASSERT_TRUE(run());

  EXPECT_FALSE(fs::exists(instance / "made.bin"));
  EXPECT_EQ(read_file(instance / "got.bin"), "got");
}

TEST_F(LayOutTest, GivesTheRunRightExactlyWhereTheBuildAsks) {
#ifdef _WIN32
  GTEST_SKIP() << "Windows files have no run right";
#else
  platform.files = {entry("bin/run", "code", true), entry("doc/run.txt", "code"),
                    entry("bin/tool", "tool", true), entry("bin/linked", "l", true)};
  plan.files_to_bring = {0, 1};
  plan.not_executable = {2, 3};
  stage("code");
  // Left runnable by an earlier round; the path that takes it must not be.
  ::chmod((staging / hash_of("code")).c_str(), 0755);
  put(instance / "bin/tool", "tool");
  ::chmod((instance / "bin/tool").c_str(), 0640);
  const fs::path target = link_outside("bin/linked", "theirs");
  put(target, "l");
  ::chmod(target.c_str(), 0644);

  ASSERT_TRUE(run());

  EXPECT_EQ(mode_of(instance / "bin/run") & 0111, 0111u);
  EXPECT_EQ(mode_of(instance / "doc/run.txt") & 0111, 0u);
  EXPECT_EQ(mode_of(instance / "bin/tool"), 0750u);
  EXPECT_EQ(read_file(instance / "bin/tool"), "tool");
  EXPECT_EQ(mode_of(target), 0644u);
#endif
}

// A pipe put where a runnable build file stood after the scan is neither waited on nor changed
// by this round; the next scan finds it in the way, and the next round puts the file there.
TEST_F(LayOutTest, LeavesAPipeWhereARunnableFileStoodWithoutWaitingAndTheNextRoundMendsIt) {
#ifdef _WIN32
  GTEST_SKIP() << "a named pipe inside a folder is Linux only";
#else
  platform.files = {entry("bin/tool", "tool", true)};
  plan.not_executable = {0};
  fs::create_directories(instance / "bin");
  core::testing::make_fifo(instance / "bin/tool");

  std::expected<void, core::Failure> laid;
  EXPECT_TRUE(core::testing::ends_without_writer({instance / "bin/tool"}, [&] { laid = run(); }));
  EXPECT_TRUE(laid.has_value());
  EXPECT_TRUE(fs::is_fifo(fs::symlink_status(instance / "bin/tool")));

  Hashes hashes;
  std::expected<ScanPlan, IoError> next;
  EXPECT_TRUE(core::testing::ends_without_writer({instance / "bin/tool"}, [&] {
    next = scan::scan(core::Env::system(), instance, platform, hashes, true);
  }));
  ASSERT_TRUE(next.has_value()) << next.error().text;
  EXPECT_EQ(next->in_the_way, std::vector<std::string>{"bin/tool"});
  EXPECT_EQ(next->files_to_bring, std::vector<std::size_t>{0});
  plan = *next;
  stage("tool");
  ASSERT_TRUE(run());
  EXPECT_EQ(read_file(instance / "bin/tool"), "tool");
  EXPECT_EQ(mode_of(instance / "bin/tool") & 0111, 0111u);
#endif
}

// A pipe swapped in for a download in staging (the game folder's, open to other programs) is no
// download: the round ends with the download gone rather than waiting for a writer, whether the
// content goes to one path (given its run right in staging) or is copied for a second, and the
// player's file at the path is kept.
TEST_F(LayOutTest, APipeInPlaceOfADownloadIsGoneWithoutWaiting) {
#ifdef _WIN32
  GTEST_SKIP() << "a named pipe inside a folder is Linux only";
#else
  const fs::path staged = staging / hash_of("");
  for (const std::size_t paths : {1u, 2u}) {
    SCOPED_TRACE(paths);
    platform.files = {entry("bin/empty", "", true), entry("doc/empty", "")};
    platform.files.resize(paths);
    plan = ScanPlan{};
    plan.files_to_bring = paths == 1 ? std::vector<std::size_t>{0} : std::vector<std::size_t>{0, 1};
    put(instance / "bin/empty", "the player's");
    fs::remove_all(staging);
    fs::create_directories(staging);
    core::testing::make_fifo(staged);

    std::expected<void, core::Failure> laid;
    EXPECT_TRUE(core::testing::ends_without_writer({staged}, [&] { laid = run(); }));
    ASSERT_FALSE(laid.has_value());
    EXPECT_EQ(laid.error().code, core::FailureCode::Av01);
    EXPECT_EQ(laid.error().detail, staged.string() + ": a downloaded file is gone");
    EXPECT_EQ(read_file(instance / "bin/empty"), "the player's");
    EXPECT_TRUE(fs::is_fifo(fs::symlink_status(staged)));
  }
#endif
}

// A folder on the way swapped for a link to a folder outside after the scan: the run right goes
// to no file beyond it.
TEST_F(LayOutTest, GivesTheRunRightNeverThroughALinkOnTheWay) {
#ifdef _WIN32
  GTEST_SKIP() << "Windows files have no run right";
#else
  platform.files = {entry("bin/sub/run", "run", true)};
  plan.not_executable = {0};
  put(outside / "sub/run", "run");
  ::chmod((outside / "sub/run").c_str(), 0644);
  core::testing::make_directory_symlink(outside, instance / "bin");

  ASSERT_TRUE(run());

  EXPECT_EQ(mode_of(outside / "sub/run"), 0644u);
#endif
}

// What stands in the way outside the strict folders goes only when it is no one's but the
// launcher's: files the cache the install found tells by path, size and write time, empty folders,
// the system's own files, links. A world the player keeps where an update puts a file, or a file
// of the player's own where a folder of the build must be, stays: the round fails naming it.
TEST_F(LayOutTest, ClearsOutsideTheStrictFoldersOnlyWhatIsTheLaunchersOwn) {
  platform.strict_dirs = {"mods"};
  platform.files = {entry("game/saves", "S"), entry("cfg/opts/a.toml", "A")};
  plan.files_to_bring = {0, 1};
  core::ScanCache known;
  // Makes `relative` with `content` and notes it as the launcher's own.
  const auto own = [&](const std::string& relative, std::string_view content) {
    put(instance / relative, content);
    auto status =
        platform::files::system().status(instance / relative, platform::files::Links::NoFollow);
    ASSERT_TRUE(status);
    known[relative] =
        core::Seen{status->size,
                   core::FileTime{static_cast<std::uint64_t>(status->modified_seconds),
                                  status->modified_nanos},
                   proto::hash::sha256_hex(content).value()};
  };
  struct Case {
    std::string name;
    std::string in_the_way;
    std::function<void()> make;
    std::optional<fs::path> kept;  // a file that must stay, for a refusal
  };
  const Case cases[] = {
      {"the player's world where a file goes", "game/saves",
       [&] { put(instance / "game/saves/world1/level.dat", "the player's"); },
       instance / "game/saves/world1/level.dat"},
      {"a file of the player's where a folder goes", "cfg/opts",
       [&] { put(instance / "cfg/opts", "the player's"); }, instance / "cfg/opts"},
      {"a file the launcher placed, changed since", "game/saves",
       [&] {
         own("game/saves/old.jar", "old");
         put(instance / "game/saves/old.jar", "changed by the player");
       },
       instance / "game/saves/old.jar"},
      {"a link inside a folder in the way", "game/saves",
       [&] {
         fs::create_directories(instance / "game/saves");
         put(outside / "theirs", "theirs");
         core::testing::make_symlink(outside / "theirs", instance / "game/saves/link");
       },
       outside / "theirs"},
      {"only the launcher's own files and empty folders", "game/saves",
       [&] {
         own("game/saves/old.jar", "old");
         own("game/saves/deep/older.jar", "older");
         fs::create_directories(instance / "game/saves/empty/emptier");
         put(instance / "game/saves/desktop.ini", "the system's");
       },
       std::nullopt},
      {"a file the launcher placed where a folder goes", "cfg/opts", [&] { own("cfg/opts", "o"); },
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.name.find("link") != std::string::npos && !core::testing::links_are_seen()) continue;
    fs::remove_all(instance);
    fs::create_directories(instance);
    fs::remove_all(outside);
    fs::create_directories(outside);
    known.clear();
    for (const auto* content : {"S", "A"}) stage(content);
    c.make();
    plan.in_the_way = {c.in_the_way};
    const core::Env env = core::Env::system();
    auto held = Instance::open(env, tmp / "instances", "s1");
    ASSERT_TRUE(held);

    auto placer = prepare(env, *held, platform, plan, nullptr, &known);

    if (c.kept) {
      ASSERT_FALSE(placer);
      EXPECT_EQ(placer.error().code, core::FailureCode::Dsk02);
      EXPECT_TRUE(placer.error().detail.starts_with(
          core::files::display(instance / fs::path(c.in_the_way)) + ": "))
          << placer.error().detail;
      // Carried apart from the detail, so the window can name it and tell the player to move it.
      EXPECT_EQ(placer.error().in_the_way, instance / fs::path(c.in_the_way));
      EXPECT_TRUE(fs::exists(*c.kept));
    } else {
      ASSERT_TRUE(placer) << placer.error().text();
      ASSERT_TRUE(place_rest(env, staging, platform, plan, *placer));
      EXPECT_EQ(read_file(instance / "game/saves"), "S");
      EXPECT_EQ(read_file(instance / "cfg/opts/a.toml"), "A");
    }
  }
}

// The instance folder moved away while the install holds it, and a link to a folder outside or
// another folder moved into its place: the placer puts nothing there, a round prepared now fails
// with AV-01 before it removes anything (in either folder), and meeting the path again takes what
// stands there as the instance, a link replaced by a folder.
TEST_F(LayOutTest, AHeldInstanceIsLeftAloneOnceAnotherTakesItsPath) {
  platform.strict_dirs = {"mods"};
  platform.files = {entry("mods/a.jar", "a")};
  plan.files_to_bring = {0};
  const fs::path moved = tmp / "moved";
  struct Case {
    std::string name;
    bool link;  // else the folder outside is moved in
  };
  for (const Case& c :
       {Case{"a link to a folder outside", true}, Case{"another folder moved in", false}}) {
    SCOPED_TRACE(c.name);
    if (c.link && !core::testing::links_are_seen()) continue;
    for (const auto& folder : {instance, outside, moved}) fs::remove_all(folder);
    put(instance / "mods/stray.jar", "stray");
    put(outside / "mods/stray.jar", "theirs");
    const core::Env env = core::Env::system();
    auto held = Instance::open(env, tmp.path(), "instances/s1");
    ASSERT_TRUE(held);
    EXPECT_TRUE(held->stands(env));
    auto placer = prepare(env, *held, platform, plan, nullptr, nullptr);
    ASSERT_TRUE(placer) << placer.error().text();
    fs::rename(instance, moved);
    EXPECT_FALSE(held->stands(env));
    const fs::path theirs = c.link ? outside : instance;
    if (c.link) {
      core::testing::make_directory_symlink(outside, instance);
    } else {
      fs::rename(outside, instance);
    }
    EXPECT_FALSE(held->stands(env));

    stage("a");
    auto dir = platform::files::system().open_dir(staging);
    ASSERT_TRUE(dir);
    // The placer works in the held folder wherever it went, never in what took its place.
    (void)placer->take(proto::hash::sha256_hex("a").value(), *dir, hash_of("a"));
    EXPECT_FALSE(fs::exists(theirs / "mods/a.jar"));
    fs::remove(staging / hash_of("a"));
    plan.extra = {"mods/stray.jar"};
    auto again = prepare(env, *held, platform, plan, nullptr, nullptr);
    plan.extra.clear();
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().code, core::FailureCode::Av01);
    EXPECT_EQ(read_file(theirs / "mods/stray.jar"), "theirs");
    EXPECT_EQ(read_file(moved / "mods/stray.jar"), "stray");

    auto met = Instance::open(env, tmp.path(), "instances/s1");
    ASSERT_TRUE(met);
    EXPECT_TRUE(met->stands(env));
    EXPECT_FALSE(fs::is_symlink(instance));
    if (c.link) {
      EXPECT_TRUE(names_in(instance).empty());
    }
    EXPECT_EQ(read_file(theirs / "mods/stray.jar"), "theirs");
  }
}

// The system's files, with `swap` run once, before the next write (the placing's copies are
// written to staging: it then runs while a copy is under way).
struct SwapDuringCopy final : core::testing::ForwardingFiles {
  using ForwardingFiles::ForwardingFiles;
  Result<void> write(const File& file, std::string_view bytes) override {
    if (swap) std::exchange(swap, nullptr)();
    return ForwardingFiles::write(file, bytes);
  }
  std::function<void()> swap;
};

// The instance moved away while the placing after the downloads copies a content several paths
// name, and a link to a folder outside (where links show) or another folder moved into its place:
// nothing is placed in what took the place, nor removed or made there, and the placing ends with
// AV-01 before it puts anything more in the held folder.
TEST_F(LayOutTest, ThePlacingAfterTheDownloadsGivesNothingToWhatTookTheInstancesPlace) {
  platform.files = {entry("one/a.bin", "same"), entry("two/b.bin", "same"),
                    entry("lib/c.jar", "c", true)};
  plan.files_to_bring = {0, 1, 2};
  plan.not_executable = {2};
  const fs::path moved = tmp / "moved";
  SwapDuringCopy files(platform::files::system());
  FaultyEnv faulty;
  const core::Env env{.clock = faulty.clock(),
                      .files = files,
                      .credentials = faulty.memory(),
                      .processes = platform::process::system()};
  struct Case {
    std::string name;
    bool link;  // else the folder outside is moved in
  };
  for (const Case& c :
       {Case{"a link to a folder outside", true}, Case{"another folder moved in", false}}) {
    SCOPED_TRACE(c.name);
    if (c.link && !core::testing::links_are_seen()) continue;
    for (const auto& folder : {instance, outside, moved, staging}) fs::remove_all(folder);
    fs::create_directories(instance);
    fs::create_directories(staging);
    // In the other folder: a folder where a file goes, a file on the way to one, a file in place.
    put(outside / "one/a.bin/keep.txt", "theirs");
    put(outside / "two", "theirs too");
    put(outside / "lib/c.jar", "their c");
    auto held = Instance::open(env, tmp.path(), "instances/s1");
    ASSERT_TRUE(held);
    auto placer = prepare(env, *held, platform, plan, nullptr, nullptr);
    ASSERT_TRUE(placer) << placer.error().text();
    stage("same");
    stage("c");
    files.swap = [&] {
      fs::rename(instance, moved);
      if (c.link) {
        core::testing::make_directory_symlink(outside, instance);
      } else {
        fs::rename(outside, instance);
      }
    };

    const auto result = place_rest(env, staging, platform, plan, *placer);

    ASSERT_FALSE(files.swap);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().code, core::FailureCode::Av01);
    const fs::path theirs = c.link ? outside : instance;
    EXPECT_EQ(read_file(theirs / "one/a.bin/keep.txt"), "theirs");
    EXPECT_EQ(read_file(theirs / "two"), "theirs too");
    EXPECT_EQ(read_file(theirs / "lib/c.jar"), "their c");
    EXPECT_EQ(names_in(theirs), (std::set<std::string>{"lib", "one", "two"}));
#ifndef _WIN32
    EXPECT_EQ(mode_of(theirs / "lib/c.jar") & 0111, 0u);
#endif
    EXPECT_FALSE(fs::exists(moved / "one/a.bin"));
    EXPECT_FALSE(fs::exists(moved / "two/b.bin"));
    EXPECT_TRUE(fs::exists(staging / hash_of("same")));
  }
}

// A folder of the instance swapped for a link to a folder outside, or moved out, while the placing
// after the downloads copies: the file goes into a folder made again inside the instance (a link
// there replaced, never followed), and nothing reaches the folder outside.
TEST_F(LayOutTest, ThePlacingAfterTheDownloadsMakesAgainAFolderThatLeftTheInstance) {
  platform.files = {entry("one/a.bin", "same"), entry("two/deep/b.bin", "same")};
  plan.files_to_bring = {0, 1};
  SwapDuringCopy files(platform::files::system());
  FaultyEnv faulty;
  const core::Env env{.clock = faulty.clock(),
                      .files = files,
                      .credentials = faulty.memory(),
                      .processes = platform::process::system()};
  for (const bool link : {true, false}) {
    SCOPED_TRACE(link ? "swapped for a link" : "moved out");
    if (link && !core::testing::links_are_seen()) continue;
    for (const auto& folder : {instance, outside, staging}) fs::remove_all(folder);
    fs::create_directories(instance / "two/deep");
    fs::create_directories(outside);
    fs::create_directories(staging);
    auto placer = prepare(env, instance, platform, plan, nullptr);
    ASSERT_TRUE(placer) << placer.error().text();
    stage("same");
    files.swap = [&] {
      fs::rename(instance / "two", outside / "two");
      if (link) core::testing::make_directory_symlink(outside / "two", instance / "two");
    };

    ASSERT_TRUE(place_rest(env, staging, platform, plan, *placer));

    EXPECT_FALSE(files.swap);
    EXPECT_EQ(read_file(instance / "one/a.bin"), "same");
    EXPECT_FALSE(fs::is_symlink(instance / "two"));
    EXPECT_EQ(read_file(instance / "two/deep/b.bin"), "same");
    EXPECT_TRUE(names_in(outside / "two/deep").empty());
  }
}

// A copy onto another file system killed midway (the launcher killed, the power gone) leaves its
// hidden file beside the target, holding that disk's room: the next copy to that name removes
// what the launcher's copies left there under its own hidden names, and nothing else.
TEST_F(LayOutTest, ACopyOntoAnotherFileSystemClearsWhatAKilledCopyLeft) {
  platform.files = {entry("data/big.bin", "the content"), entry("data/two.bin", "second"),
                    entry("data/three.bin", "second")};
  plan.files_to_bring = {0, 1, 2};
  FaultyEnv env;
  const IoError crosses = IoError::from_errno(core::testing::os_error::kCrossesDevices);
  // The rename from staging to each name crosses devices; the hidden copy's own does not.
  for (const char* name : {"big.bin", "two.bin", "three.bin"}) {
    env.files().fail(Op::Rename, name, crosses);
  }
  const std::vector<std::string> leftovers = {".big.bin.4242-0.tmp", ".big.bin.17-12.tmp",
                                              ".two.bin.99-3.tmp", ".three.bin.1-0.tmp"};
  const std::vector<std::string> kept = {".big.bin.4242-0.tmp.keep", "big.bin.4242-0.tmp",
                                         ".big.bin.x-0.tmp",         ".big.bin.42.tmp",
                                         ".other.bin.1-0.tmp",       ".big.bin.1-0.tmp.d/inner"};
  for (const auto& name : leftovers) put(instance / "data" / name, "half a copy");
  for (const auto& name : kept) put(instance / "data" / name, "someone's");
  stage("the content");
  stage("second");

  ASSERT_TRUE(run(env));

  EXPECT_EQ(read_file(instance / "data/big.bin"), "the content");
  EXPECT_EQ(read_file(instance / "data/two.bin"), "second");
  EXPECT_EQ(read_file(instance / "data/three.bin"), "second");
  std::set<std::string> left = {"big.bin", "two.bin", "three.bin", ".big.bin.1-0.tmp.d"};
  for (const auto& name : kept) {
    if (name.find('/') == std::string::npos) left.insert(name);
  }
  EXPECT_EQ(names_in(instance / "data"), left);
  EXPECT_TRUE(names_in(staging).empty());
}

// A placing that finds no room on a disk mounted inside the instance names that disk, with its
// own free space, not the game folder's.
TEST_F(LayOutTest, AFullDiskIsNamedWithItsOwnFreeSpace) {
#ifdef _WIN32
  GTEST_SKIP() << "a disk mounted inside a folder is Linux's case here";
#else
  const fs::path data = instance / "data";
  fs::create_directories(data);
  const core::testing::SmallDisk disk(data, 4 * 1024 * 1024);
  if (!disk.mounted()) GTEST_SKIP() << disk.why();
  const std::string big(6 * 1024 * 1024, 'b');
  platform.files = {entry("data/deep/big.bin", big)};
  plan.files_to_bring = {0};
  stage(big);

  const auto result = run();

  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().code, core::FailureCode::Dsk01);
  const auto free = platform::files::system().free_bytes(data);
  ASSERT_TRUE(free);
  EXPECT_EQ(result.error().detail,
            fmt::format("needed 6 MB, free {} MB in {}", (*free + 1024 * 1024 - 1) / (1024 * 1024),
                        data.string()));
  // The window words it from these: that disk, not the game folder's.
  ASSERT_TRUE(result.error().room);
  EXPECT_EQ(result.error().room->disk, data);
  EXPECT_EQ(result.error().room->needed, big.size());
  EXPECT_EQ(result.error().room->free, *free);
  EXPECT_EQ(names_in(data / "deep"), std::set<std::string>{});
  EXPECT_TRUE(fs::exists(staging / hash_of(big)));
#endif
}

// A held folder follows the folder wherever another program moves it: once it no longer stands at
// its path in the instance, the placer leaves its content to the placing after the downloads,
// which puts it at the path in the instance.
TEST_F(LayOutTest, AFolderMovedOutOfTheInstanceTakesNothing) {
  platform.files = {entry("lib/deep/x.jar", "x"), entry("top.txt", "top")};
  struct Case {
    std::string name;
    fs::path moved;  // what is moved out to `outside`
    std::string content;
    std::string path;
  };
  const Case cases[] = {
      {"the file's folder", "lib/deep", "x", "lib/deep/x.jar"},
      {"a folder above it", "lib", "x", "lib/deep/x.jar"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(instance);
    fs::create_directories(instance);
    fs::remove_all(outside);
    plan.files_to_bring = {0, 1};
    auto placer = prepare(core::Env::system(), instance, platform, plan, nullptr);
    ASSERT_TRUE(placer) << placer.error().text();
    fs::rename(instance / c.moved, outside);
    stage(c.content);
    auto dir = platform::files::system().open_dir(staging);
    ASSERT_TRUE(dir);

    EXPECT_EQ(placer->take(proto::hash::sha256_hex(c.content).value(), *dir, hash_of(c.content)),
              Taken::Left);

    EXPECT_TRUE(fs::exists(staging / hash_of(c.content)));
    for (const auto& entry : fs::recursive_directory_iterator(outside)) {
      EXPECT_FALSE(entry.is_regular_file()) << entry.path();
    }
    plan.files_to_bring = {0};
    ASSERT_TRUE(place_rest(core::Env::system(), staging, platform, plan, *placer));
    EXPECT_EQ(read_file(instance / c.path), c.content);
  }
}

TEST_F(LayOutTest, RefusesAPlanThatDoesNotFitTheBuildBeforeChangingAnything) {
  struct Case {
    std::string name;
    std::function<void(ScanPlan&)> spoil;
  };
  const Case cases[] = {
      {"extra outside the strict folders", [](ScanPlan& p) { p.extra = {"saves/world"}; }},
      {"a strict folder itself as extra", [](ScanPlan& p) { p.extra = {"mods"}; }},
      {"in the way where the build needs nothing", [](ScanPlan& p) { p.in_the_way = {"saves"}; }},
      {"a file beyond the build", [](ScanPlan& p) { p.files_to_bring = {7}; }},
      {"a run right beyond the build", [](ScanPlan& p) { p.not_executable = {7}; }},
  };
  platform.strict_dirs = {"mods"};
  platform.files = {entry("mods/a.jar", "a")};
  put(instance / "saves/world", "the player's world");
  put(instance / "mods/stray.jar", "stray");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    plan = ScanPlan{};
    plan.extra = {"mods/stray.jar"};
    c.spoil(plan);

    const auto result = run();

    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().code, core::FailureCode::Patch01);
    EXPECT_EQ(read_file(instance / "saves/world"), "the player's world");
    EXPECT_TRUE(fs::exists(instance / "mods/stray.jar"));
  }
}

// Each failure ends the layout with its path, and every content not yet placed stays in
// staging for the next round.
TEST_F(LayOutTest, FailuresNameTheirPathAndKeepStagingForTheNextRound) {
  const IoError eio = IoError::from_errno(core::testing::os_error::kIo);
  const IoError full = IoError::from_errno(core::testing::os_error::kNoSpace);
  const std::string two = hash_of("two");
  struct Case {
    std::string name;
    std::function<void(FaultyEnv&)> setup;
    core::FailureCode code;
    fs::path path;
    std::string text;
  };
  const std::string gone = "a downloaded file is gone";
  const Case cases[] = {
      {"a downloaded file removed meanwhile", [&](FaultyEnv&) { fs::remove(staging / two); },
       core::FailureCode::Av01, staging / two, gone},
      {"a downloaded file of another size", [&](FaultyEnv&) { put(staging / two, "tw"); },
       core::FailureCode::Av01, staging / two, gone},
      {"an entry in the way that cannot go",
       [&](FaultyEnv& env) { env.files().fail(Op::Remove, "blocker", eio); },
       core::FailureCode::Dsk02, instance / "blocker", eio.text},
      {"an extra entry that cannot go",
       [&](FaultyEnv& env) { env.files().fail(Op::Remove, "stray.jar", eio); },
       core::FailureCode::Dsk02, instance / "mods/stray.jar", eio.text},
      {"a strict folder that cannot be made",
       [&](FaultyEnv& env) { env.files().fail(Op::MakeDir, "cfg", full); },
       core::FailureCode::Dsk01, instance / "cfg", full.text},
      {"a copy for a second path on a full disk",
       [&](FaultyEnv& env) { env.files().fail(Op::Write, ".copy", full); },
       core::FailureCode::Dsk01, staging / (two + ".copy"), full.text},
      {"a file that cannot be put in place",
       [&](FaultyEnv& env) { env.files().fail(Op::Rename, "second", eio); },
       core::FailureCode::Dsk02, instance / "mods/second", eio.text},
  };
  platform.strict_dirs = {"mods", "cfg"};
  platform.files = {entry("blocker", "one"), entry("mods/first", "two"),
                    entry("mods/second", "two")};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(instance);
    fs::create_directories(instance / "blocker");
    put(instance / "mods/stray.jar", "stray");
    fs::remove_all(staging);
    fs::create_directories(staging);
    stage("one");
    stage("two");
    plan = ScanPlan{};
    plan.files_to_bring = {0, 1, 2};
    plan.in_the_way = {"blocker"};
    plan.extra = {"mods/stray.jar"};
    FaultyEnv env;
    c.setup(env);

    const auto result = run(env);

    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().code, c.code);
    EXPECT_EQ(result.error().detail, c.path.string() + ": " + c.text);
    // A disk that fails is no entry the player could move.
    EXPECT_TRUE(result.error().in_the_way.empty());
    if (c.code != core::FailureCode::Av01) {
      EXPECT_EQ(read_file(staging / two), "two");
      EXPECT_FALSE(fs::exists(staging / (two + ".copy")));
    }
  }
}

TEST(Place, ReplacesAFolderAtTheTargetAndRefusesAPathThatLeavesTheFolder) {
  TempDir tmp;
  const fs::path instance = tmp / "instance";
  put(instance / "x/inner/old.txt", "old");
  put(tmp / "source", "new");

  const core::Env& env = core::Env::system();
  auto held = Instance::open(env, tmp.path(), "instance");
  ASSERT_TRUE(held);
  auto from = env.files.open_dir(tmp.path());
  ASSERT_TRUE(from);

  EXPECT_FALSE(place(env, *held, *from, "source", "../escaped"));
  EXPECT_FALSE(place(env, *held, *from, "source", "/abs"));
  EXPECT_FALSE(fs::exists(tmp / "escaped"));

  ASSERT_TRUE(place(env, *held, *from, "source", "x"));
  EXPECT_EQ(read_file(instance / "x"), "new");
  EXPECT_FALSE(fs::exists(tmp / "source"));
}

}  // namespace
}  // namespace game::layout
