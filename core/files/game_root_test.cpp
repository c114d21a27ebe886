// The game folder's operations.
#ifndef _WIN32
#include <fcntl.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <unistd.h>
#endif

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <cerrno>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/files/data_dir.h"
#include "core/files/files.h"
#include "core/files/game_root.h"
#include "core/testing/faulty_env.h"
#include "core/testing/os_error.h"
#include "core/testing/system_probe.h"
#include "core/testing/temp_dir.h"
#include "platform/host.h"
#include "platform/process.h"
#include "platform/text_path.h"

namespace core {
namespace {

namespace fs = std::filesystem;
const Env& sys = Env::system();
using testing::names_in;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

void expect_prepared(const fs::path& root) {
  EXPECT_EQ(read_file(root / ".launcher-root"), "launcher-root 1\n");
  EXPECT_TRUE(fs::is_directory(root / "staging"));
  EXPECT_TRUE(fs::is_empty(root / "staging"));
  EXPECT_FALSE(fs::exists(root / "instances"));
}

TEST(PrepareRoot, MakesMarksAndProvesTheFolder) {
  TempDir dir;
  auto made = game_root::prepare_root(sys, dir / "a/game/");
  ASSERT_TRUE(made) << made.error().text();
  EXPECT_EQ(*made, dir / "a/game");
  expect_prepared(dir / "a/game");

  // Only files the system makes count as empty; the marker goes beside them.
  fs::create_directories(dir / "plain");
  write_file(dir / "plain/desktop.ini", "");
  write_file(dir / "plain/Thumbs.db", "");
  ASSERT_TRUE(game_root::prepare_root(sys, dir / "plain"));
  expect_prepared(dir / "plain");
  EXPECT_EQ(names_in(dir / "plain"),
            (std::set<std::string>{".launcher-root", "Thumbs.db", "desktop.ini", "staging"}));
}

// Relative paths are made absolute against the current folder.
TEST(PrepareRoot, MakesRelativePathsAbsolute) {
  TempDir dir;
  const fs::path relative = fs::relative(dir / "rel", fs::current_path());
  if (relative.empty()) {
    GTEST_SKIP() << "no relative path leads from the current folder to the temporary folder "
                    "(they are on different drives)";
  }
  auto from_relative = game_root::prepare_root(sys, relative);
  ASSERT_TRUE(from_relative);
  EXPECT_TRUE(from_relative->is_absolute());
  EXPECT_TRUE(fs::equivalent(*from_relative, dir / "rel"));
}

TEST(PrepareRoot, RefusesForeignFoldersUntilTheyCarryTheMarker) {
  TempDir dir;
  fs::create_directories(dir / "other");
  write_file(dir / "other/setup.exe", "x");
  auto refused = game_root::prepare_root(sys, dir / "other");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(),
            (Failure{FailureCode::Dsk02, files::display(dir / "other") +
                                             ": the folder holds files of another program"}));
  EXPECT_EQ(names_in(dir / "other"), std::set<std::string>{"setup.exe"});

  write_file(dir / "other/.launcher-root", "launcher-root 1\n");
  ASSERT_TRUE(game_root::prepare_root(sys, dir / "other"));
  expect_prepared(dir / "other");

  write_file(dir / "file", "x");
  EXPECT_EQ(game_root::prepare_root(sys, dir / "file").error().code, FailureCode::Dsk02);
  fs::create_directories(dir / "nested/inner");
  EXPECT_FALSE(game_root::prepare_root(sys, dir / "nested"));
}

TEST(PrepareRoot, RefusesPathsOfAFormItCannotUse) {
  TempDir dir;
  // The system's list separator (":" on Linux, ";" on Windows).
  const std::string separator(platform::process::class_path_separator());
  const std::pair<fs::path, std::string> table[] = {
      {dir / "Spiele/Été", "the path has letters other than Latin"},
      {dir / "Игры", "the path has letters other than Latin"},
#ifdef _WIN32
      // A Windows path cannot carry the byte: it arrives as U+FFFD, a letter of no alphabet.
      {dir / "bad\xFF", "the path has letters other than Latin"},
#else
      {dir / "bad\xFF", "the path is not valid Unicode"},
#endif
      // Java cannot run from under it (it cannot load its own libraries).
      {dir / ("Games" + separator + "old"),
       "the path holds \"" + separator + "\", and Java cannot run from there"},
  };
  for (const auto& [path, why] : table) {
    auto refused = game_root::prepare_root(sys, path);
    ASSERT_FALSE(refused) << files::display(path);
    EXPECT_EQ(refused.error().code, FailureCode::Dsk02);
    EXPECT_EQ(refused.error().detail, files::display(path) + ": " + why);
  }
  EXPECT_TRUE(names_in(dir.path()).empty());
  auto empty = game_root::prepare_root(sys, "");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().detail, ": cannot make an empty path absolute");
  // Every ASCII character passes, spaces and punctuation included (but for the list separator,
  // and the characters Windows keeps out of names).
#ifdef _WIN32
  EXPECT_TRUE(game_root::prepare_root(sys, dir / "My Games (x86), #1 & ~co"));
#else
  EXPECT_TRUE(game_root::prepare_root(sys, dir / "My Games (x86); #1 & ~co"));
#endif
}

TEST(PrepareRoot, DiskErrorsNameTheAbsolutePath) {
#ifdef _WIN32
  GTEST_SKIP() << "a real full and read-only disk are tmpfs mounts, which Windows has not; the "
                  "fault-injecting files show both";
#else
  TempDir dir;
  testing::Tmpfs full(dir / "full", 64 << 10, "nr_inodes=3");
  testing::Tmpfs read_only(dir / "ro", 64 << 10, "", MS_RDONLY);
  if (!full.mounted() || !read_only.mounted()) GTEST_SKIP() << "mounting is not allowed here";
  // A disk of three inodes runs out while the folder is laid out.
  auto no_room = game_root::prepare_root(sys, dir / "full/game");
  ASSERT_FALSE(no_room);
  EXPECT_EQ(no_room.error().code, FailureCode::Dsk01);
  EXPECT_EQ(no_room.error().detail, (dir / "full/game").string() + ": No space left on device");

  auto cannot_write = game_root::prepare_root(sys, dir / "ro/game");
  ASSERT_FALSE(cannot_write);
  EXPECT_EQ(cannot_write.error().code, FailureCode::Dsk02);
  EXPECT_EQ(cannot_write.error().detail, (dir / "ro/game").string() + ": Read-only file system");
#endif
}

// The marker is whole or absent: a disk that fills up while it is written leaves none, so the
// folder is not taken for the launcher's, and the next attempt marks it.
TEST(PrepareRoot, AFullDiskLeavesNoEmptyMarker) {
  TempDir dir;
  testing::FaultyEnv env;
  env.files().fail(testing::Op::Write, ".launcher-root",
                   IoError::from_errno(testing::os_error::kNoSpace));
  auto no_room = game_root::prepare_root(env, dir / "game");
  ASSERT_FALSE(no_room);
  EXPECT_EQ(no_room.error().code, FailureCode::Dsk01);
  EXPECT_TRUE(names_in(dir / "game").empty());
  EXPECT_FALSE(game_root::has_root_marker(sys, dir / "game"));
  ASSERT_TRUE(game_root::prepare_root(env, dir / "game"));
  expect_prepared(dir / "game");

#ifndef _WIN32
  // The same on a real disk whose every block is taken while an inode is still free.
  testing::Tmpfs full(dir / "full", 16 << 10);
  if (!full.mounted()) GTEST_SKIP() << "mounting is not allowed here";
  fs::create_directories(dir / "full/game");
  const int filler = ::open((dir / "full/filler").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(filler, 0);
  const std::string block(4096, 'x');
  while (::write(filler, block.data(), block.size()) > 0) {
  }
  ::close(filler);
  auto real = game_root::prepare_root(sys, dir / "full/game");
  ASSERT_FALSE(real);
  EXPECT_EQ(real.error().code, FailureCode::Dsk01);
  EXPECT_TRUE(names_in(dir / "full/game").empty());
#endif
}

// What a prepared folder holds when no preparation is under way: nothing left over by any.
void expect_settled(const fs::path& root) {
  EXPECT_EQ(names_in(root), (std::set<std::string>{".launcher-root", "staging"})) << root;
  EXPECT_TRUE(names_in(root / "staging").empty()) << root;
}

// The checks, the report's checks and an install prepare the folder at the same moment: every
// caller succeeds, and none sees another's half-made folder as foreign.
TEST(PrepareRoot, CallersOnManyThreadsAtOnceAllSucceed) {
  TempDir dir;
  constexpr int kThreads = 8;
  constexpr int kRounds = 40;
  std::barrier start(kThreads);
  std::atomic<int> failures = 0;
  std::vector<std::string> failed;
  std::mutex failed_mutex;
  std::vector<std::thread> callers;
  for (int t = 0; t < kThreads; ++t) {
    callers.emplace_back([&] {
      for (int round = 0; round < kRounds; ++round) {
        start.arrive_and_wait();
        auto prepared = game_root::prepare_root(sys, dir / ("game" + std::to_string(round)));
        if (!prepared) {
          ++failures;
          const std::lock_guard lock(failed_mutex);
          failed.push_back(prepared.error().text());
        }
      }
    });
  }
  for (auto& caller : callers) caller.join();
  EXPECT_EQ(failures.load(), 0) << (failed.empty() ? "" : failed.front());
  for (int round = 0; round < kRounds; ++round) {
    expect_settled(dir / ("game" + std::to_string(round)));
  }
}

// The same across processes: two launchers (or a launcher and its report) at once.
TEST(PrepareRoot, TwoProcessesAtOnceBothSucceed) {
#ifdef _WIN32
  GTEST_SKIP() << "the second launcher is a forked child sharing a barrier in memory: Linux only";
#else
  TempDir dir;
  constexpr int kRounds = 100;
  // A barrier both processes share, so that every round starts at one moment in both.
  void* shared = ::mmap(nullptr, sizeof(pthread_barrier_t), PROT_READ | PROT_WRITE,
                        MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(shared, MAP_FAILED);
  auto* barrier = static_cast<pthread_barrier_t*>(shared);
  pthread_barrierattr_t attributes;
  pthread_barrierattr_init(&attributes);
  pthread_barrierattr_setpshared(&attributes, PTHREAD_PROCESS_SHARED);
  ASSERT_EQ(pthread_barrier_init(barrier, &attributes, 2), 0);
  pthread_barrierattr_destroy(&attributes);
  const auto run = [&] {
    int failures = 0;
    for (int round = 0; round < kRounds; ++round) {
      pthread_barrier_wait(barrier);
      if (!game_root::prepare_root(sys, dir / ("game" + std::to_string(round)))) ++failures;
    }
    return failures;
  };
  const pid_t child = testing::fork_child(run);
  const int here = run();
  EXPECT_EQ(testing::wait_child(child), 0) << "the other process's preparations failed";
  EXPECT_EQ(here, 0);
  pthread_barrier_destroy(barrier);
  ::munmap(shared, sizeof(pthread_barrier_t));
  for (int round = 0; round < kRounds; ++round) {
    expect_settled(dir / ("game" + std::to_string(round)));
  }
#endif
}

TEST(InspectRoot, AcceptsMarkedMissingAndEmptyFolders) {
  TempDir dir;
  EXPECT_TRUE(game_root::inspect_root(sys, dir / "missing").value());
  EXPECT_TRUE(game_root::inspect_root(sys, dir.path()).value());
  write_file(dir / ".DS_Store", "");
  write_file(dir / "._notes", "");
  EXPECT_TRUE(game_root::inspect_root(sys, dir.path()).value());
  write_file(dir / "._mod.jar", "");
  EXPECT_FALSE(game_root::inspect_root(sys, dir.path()).value());
  fs::remove(dir / "._mod.jar");
  write_file(dir / "desktop.ini\xFF", "");
  EXPECT_FALSE(game_root::inspect_root(sys, dir.path()).value());
  fs::remove(dir / "desktop.ini\xFF");
  if (testing::links_are_seen()) {  // else the link would read as nothing at all
    testing::make_directory_symlink(fs::temp_directory_path(), dir / "link");
    EXPECT_FALSE(game_root::holds_only_system_files(sys, dir.path()).value());
  }
  EXPECT_FALSE(game_root::has_root_marker(sys, dir.path()));
  fs::create_directory(dir / ".launcher-root");
  EXPECT_FALSE(game_root::has_root_marker(sys, dir.path()));
  write_file(dir / "f", "");
  EXPECT_FALSE(game_root::inspect_root(sys, dir / "f").value());
#ifdef _WIN32
  // Windows answers a path through a file as a path that is not there (Wine: access denied).
  EXPECT_THAT(game_root::inspect_root(sys, dir / "f/below").error().kind,
              ::testing::AnyOf(IoKind::NotFound, IoKind::PermissionDenied));
#else
  EXPECT_EQ(game_root::inspect_root(sys, dir / "f/below").error().kind, IoKind::NotADirectory);
#endif
  EXPECT_EQ(game_root::holds_only_system_files(sys, dir / "missing").error().kind,
            IoKind::NotFound);
}

TEST(PickRoot, SettlesInItsOwnFolderInsideAGeneralOne) {
  TempDir dir;
  EXPECT_EQ(game_root::pick_root(sys, dir.path(), "Orteg").value(), dir.path());
  write_file(dir / "notes.txt", "x");
  EXPECT_EQ(game_root::pick_root(sys, dir.path(), "Orteg").value(), dir / "Orteg");
  fs::create_directories(dir / "Orteg");
  write_file(dir / "Orteg/other.txt", "x");
  EXPECT_EQ(game_root::pick_root(sys, dir.path(), "Orteg").value(), std::nullopt);
  write_file(dir / "Orteg/.launcher-root", "launcher-root 1\n");
  EXPECT_EQ(game_root::pick_root(sys, dir.path(), "Orteg").value(), dir / "Orteg");
}

TEST(InstanceDir, MakesTheServersFolder) {
  TempDir dir;
  ASSERT_TRUE(game_root::prepare_root(sys, dir.path()));
  EXPECT_EQ(game_root::instance_dir(sys, dir.path(), "alpha").value(), dir / "instances/alpha");
  EXPECT_TRUE(fs::is_directory(dir / "instances/alpha"));
}

TEST(LockRoot, ASecondProcessFindsTheFolderBusy) {
#ifdef _WIN32
  GTEST_SKIP() << "the second launcher is a forked child: Linux only";
#else
  TempDir dir;
  ASSERT_TRUE(game_root::prepare_root(sys, dir.path()));
  auto held = game_root::lock_root(sys, dir.path());
  ASSERT_TRUE(held);
  ASSERT_EQ(held->state, RootLock::State::Held);
  const auto try_in_child = [&] {
    return testing::wait_child(testing::fork_child([&] {
      auto lock = game_root::lock_root(sys, dir.path());
      if (!lock) return 2;
      return lock->state == RootLock::State::Busy ? 1 : 0;
    }));
  };
  EXPECT_EQ(try_in_child(), 1);  // busy while this process holds it
  held->file.close();
  EXPECT_EQ(try_in_child(), 0);  // held once it is released

  auto missing = game_root::lock_root(sys, dir / "missing");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, IoKind::NotFound);
#endif
}

// A pipe put at the lock's name in the game folder is nobody's lock: it is neither waited on
// (the install and the play take this lock first) nor kept, and the lock is held in a file.
TEST(LockRoot, APipeAtTheLocksNameIsReplacedWithoutWaiting) {
#ifdef _WIN32
  GTEST_SKIP() << "a named pipe inside a folder is Linux only";
#else
  TempDir dir;
  ASSERT_TRUE(game_root::prepare_root(sys, dir.path()));
  const fs::path pipe = dir / std::string(game_root::kRootLockFile);
  testing::make_fifo(pipe);
  std::expected<RootLock, IoError> held;
  EXPECT_TRUE(
      testing::ends_without_writer({pipe}, [&] { held = game_root::lock_root(sys, dir.path()); }));
  ASSERT_TRUE(held) << held.error().text;
  EXPECT_EQ(held->state, RootLock::State::Held);
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(pipe)));
#endif
}

TEST(RemoveRoot, TakesOutOnlyTheLaunchersParts) {
  TempDir dir;
  const fs::path root = dir / "game";
  ASSERT_TRUE(game_root::prepare_root(sys, root));
  ASSERT_TRUE(game_root::instance_dir(sys, root, "alpha"));
  write_file(root / "instances/alpha/hashes.json", "{}");
  write_file(dir / "outside", "o");
  testing::make_symlink(dir / "outside", root / "instances/alpha/link");
  write_file(root / "player.txt", "mine");

  EXPECT_EQ(game_root::remove_root(sys, root).value(), RootRemoval::Kept);
  EXPECT_EQ(names_in(root), std::set<std::string>{"player.txt"});
  EXPECT_EQ(read_file(dir / "outside"), "o");

  fs::remove(root / "player.txt");
  ASSERT_TRUE(game_root::prepare_root(sys, root));
  EXPECT_EQ(game_root::remove_root(sys, root).value(), RootRemoval::Removed);
  EXPECT_FALSE(fs::exists(root));

  auto missing = game_root::remove_root(sys, root);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, IoKind::NotFound);
}

TEST(RemoveRoot, LeavesAFolderAnotherLauncherWorksIn) {
#ifdef _WIN32
  GTEST_SKIP() << "the other launcher is a forked child: Linux only";
#else
  TempDir dir;
  const fs::path root = dir / "game";
  ASSERT_TRUE(game_root::prepare_root(sys, root));
  ASSERT_TRUE(game_root::instance_dir(sys, root, "alpha"));
  auto held = game_root::lock_root(sys, root);
  ASSERT_TRUE(held);
  ASSERT_EQ(held->state, RootLock::State::Held);
  const int status = testing::wait_child(testing::fork_child([&] {
    auto removal = game_root::remove_root(sys, root);
    return removal && *removal == RootRemoval::Busy ? 0 : 1;
  }));
  EXPECT_EQ(status, 0);
  EXPECT_EQ(names_in(root),
            (std::set<std::string>{".launcher-busy", ".launcher-root", "instances", "staging"}));
#endif
}

#ifdef _WIN32
// A game folder of its own, made on the drive the test command mapped for the run; removed with
// what it holds when dropped (the drive itself is the test command's to remove).
class FolderOnDrive {
 public:
  explicit FolderOnDrive(const std::string& drive)
      : path_(platform::text_path::to_path(drive + "\\orteg-game-" +
                                           std::to_string(platform::host::process_id()) + "-" +
                                           std::to_string(++made_))) {
    std::error_code ec;
    ok_ = fs::create_directory(path_, ec);
  }
  ~FolderOnDrive() {
    std::error_code ec;
    if (ok_) fs::remove_all(path_, ec);
  }
  FolderOnDrive(const FolderOnDrive&) = delete;
  FolderOnDrive& operator=(const FolderOnDrive&) = delete;

  [[nodiscard]] bool ok() const { return ok_; }
  [[nodiscard]] const fs::path& path() const { return path_; }

 private:
  static inline int made_ = 0;
  fs::path path_;
  bool ok_ = false;
};

// The game folder on another drive than the data folder: chosen and kept in the settings,
// prepared, filled and emptied there, and a log copied to it from the data folder's drive.
TEST(GameRootElsewhere, OnAnotherDriveThanTheData) {
  const auto drive = testing::test_drive();
  if (!drive) GTEST_SKIP() << testing::kNoTestDrive;
  TempDir dir;
  FolderOnDrive game(*drive);
  ASSERT_TRUE(game.ok()) << files::display(game.path());
  ASSERT_NE(game.path().root_name(), dir.path().root_name());
  const fs::path root = game.path() / "Orteg";

  const DataDir data(sys, dir / "Orteg");
  ASSERT_TRUE(data.save_settings(Settings{root, std::nullopt, proto::PresetId::kLow}));
  EXPECT_EQ(data.load_settings().game_root, root);
  EXPECT_EQ(data.game_root("Orteg"), root);

  ASSERT_TRUE(game_root::prepare_root(sys, root));
  expect_prepared(root);
  auto instance = game_root::instance_dir(sys, root, "alpha");
  ASSERT_TRUE(instance) << instance.error().text;
  ASSERT_TRUE(files::write_atomic(sys, *instance / "hashes.json", "{}"));
  EXPECT_EQ(read_file(*instance / "hashes.json"), "{}");
  EXPECT_TRUE(files::free_space(sys, *instance));

  write_file(dir / "game.log", "played");
  ASSERT_TRUE(files::copy_atomic(sys, dir / "game.log", root / "logs/last.log"));
  EXPECT_EQ(read_file(root / "logs/last.log"), "played");
  auto hashed = files::hash_file(sys, root / "logs/last.log");
  ASSERT_TRUE(hashed);
  EXPECT_EQ(hashed->size, 6u);

  ASSERT_TRUE(files::remove(sys, root / "instances"));
  EXPECT_FALSE(fs::exists(root / "instances"));
  EXPECT_TRUE(fs::exists(root / "logs/last.log"));
}
#endif

}  // namespace
}  // namespace core
