#include "platform/watch.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/testing/watch_flood.h"

namespace platform::watch {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Long enough for a loaded machine; a passing test never waits for it.
constexpr auto kCap = 30s;

// A folder made by mkdtemp for one test, removed with its content when dropped.
class TempDir {
 public:
  TempDir() {
    std::string pattern = (fs::temp_directory_path() / "orteg-test-XXXXXX").string();
    if (::mkdtemp(pattern.data()) != nullptr) path_ = pattern;
  }
  ~TempDir() {
    std::error_code ec;
    if (!path_.empty()) fs::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  [[nodiscard]] const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

void touch(const fs::path& path, std::string_view content = "x") {
  std::ofstream(path, std::ios::binary) << content;
}

// Keeps what a watcher delivers and lets the test wait for a result it expects.
class Collector {
 public:
  Handler handler() {
    return [this](const Result& result) {
      std::lock_guard lock(mutex_);
      results_.push_back(result);
      changed_.notify_all();
    };
  }

  // Waits until a delivered result satisfies `match`; false after the cap.
  template <class Match>
  bool wait_for(Match match) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, kCap, [&] {
      for (const auto& result : results_) {
        if (match(result)) return true;
      }
      return false;
    });
  }

  bool wait_event(EventKind kind, std::vector<fs::path> paths) {
    return wait_for([&](const Result& r) { return r && r->kind == kind && r->paths == paths; });
  }

  // Whether any event so far names `path`.
  bool saw(const fs::path& path) {
    std::lock_guard lock(mutex_);
    for (const auto& result : results_) {
      if (!result) continue;
      for (const auto& p : result->paths) {
        if (p == path) return true;
      }
    }
    return false;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Result> results_;
};

TEST(Watch, ReportsEachKindWithItsPaths) {
  TempDir temp;
  const fs::path root = temp.path();
  fs::create_directory(root / "sub");
  Collector seen;
  auto watcher = Watcher::start(root, seen.handler());
  ASSERT_TRUE(watcher) << watcher.error().text;

  const fs::path file = root / "sub" / "a.txt";
  touch(file);
  EXPECT_TRUE(seen.wait_event(EventKind::Create, {file}));
  EXPECT_TRUE(seen.wait_event(EventKind::ModifyData, {file}));
  ::chmod(file.c_str(), 0600);
  EXPECT_TRUE(seen.wait_event(EventKind::ModifyMetadata, {file}));
  const fs::path renamed = root / "b.txt";
  fs::rename(file, renamed);
  EXPECT_TRUE(seen.wait_event(EventKind::Rename, {file, renamed}));
  fs::remove(renamed);
  EXPECT_TRUE(seen.wait_event(EventKind::Remove, {renamed}));
}

// A folder outside the scope, there at the start or made later, is neither watched nor listed:
// only its own appearing is told, as an entry of the root. Events come in order, so once the
// change inside the scope is told, any change made before it elsewhere would have been.
TEST(Watch, WatchesOnlyTheFoldersOfItsScope) {
  TempDir temp;
  const fs::path root = temp.path();
  fs::create_directories(root / "in/deeper");
  fs::create_directories(root / "out/deeper");
  Collector seen;
  auto watcher = Watcher::start(root, seen.handler(), [&](const fs::path& folder) {
    return folder == root / "in" || folder.native().starts_with((root / "in").native() + "/");
  });
  ASSERT_TRUE(watcher) << watcher.error().text;

  touch(root / "out/deeper/a");
  fs::create_directories(root / "later/deeper");
  touch(root / "later/deeper/b");
  touch(root / "in/deeper/c");
  EXPECT_TRUE(seen.wait_event(EventKind::Create, {root / "in/deeper/c"}));
  EXPECT_TRUE(seen.saw(root / "later"));
  EXPECT_FALSE(seen.saw(root / "out/deeper/a"));
  EXPECT_FALSE(seen.saw(root / "later/deeper"));
  EXPECT_FALSE(seen.saw(root / "later/deeper/b"));
}

TEST(Watch, SeesInsideFoldersMadeAfterItStarted) {
  TempDir temp;
  const fs::path root = temp.path();
  Collector seen;
  auto watcher = Watcher::start(root, seen.handler());
  ASSERT_TRUE(watcher) << watcher.error().text;

  // The file is made at once after its folders, mostly before the watcher can watch them; the
  // listing of a new folder must find it then.
  for (int i = 0; i < 20; ++i) {
    const fs::path deep = root / std::to_string(i) / "b" / "c";
    fs::create_directories(deep);
    touch(deep / "f.jar");
    EXPECT_TRUE(seen.wait_for([&](const Result& r) {
      return r && r->kind == EventKind::Create && r->paths == std::vector{deep / "f.jar"};
    })) << i;
  }
  // And the new folders stay watched.
  const fs::path later = root / "0" / "b" / "c" / "later.jar";
  touch(later);
  EXPECT_TRUE(seen.wait_event(EventKind::Create, {later}));
}

TEST(Watch, FollowsFoldersMovedInsideOutOfAndIntoTheTree) {
  TempDir temp;
  const fs::path root = temp.path() / "root";
  const fs::path outside = temp.path() / "outside";
  fs::create_directories(root / "a" / "deep");
  fs::create_directories(outside / "in" / "deep");
  touch(outside / "in" / "deep" / "old.jar");
  Collector seen;
  auto watcher = Watcher::start(root, seen.handler());
  ASSERT_TRUE(watcher) << watcher.error().text;

  // Inside the tree: the new name is watched, with everything below it.
  fs::rename(root / "a", root / "b");
  EXPECT_TRUE(seen.wait_event(EventKind::Rename, {root / "a", root / "b"}));
  touch(root / "b" / "deep" / "f");
  EXPECT_TRUE(seen.wait_event(EventKind::Create, {root / "b" / "deep" / "f"}));

  // Into the tree: its content is reported as new and watched from now on.
  fs::rename(outside / "in", root / "in");
  EXPECT_TRUE(seen.wait_event(EventKind::Rename, {root / "in"}));
  EXPECT_TRUE(seen.wait_event(EventKind::Create, {root / "in" / "deep" / "old.jar"}));
  touch(root / "in" / "deep" / "new.jar");
  EXPECT_TRUE(seen.wait_event(EventKind::Create, {root / "in" / "deep" / "new.jar"}));

  // Out of the tree: what happens there later is not reported under the old name.
  fs::rename(root / "b", outside / "b");
  EXPECT_TRUE(seen.wait_event(EventKind::Rename, {root / "b"}));
  touch(outside / "b" / "deep" / "g");
  touch(root / "sentinel");
  ASSERT_TRUE(seen.wait_event(EventKind::Create, {root / "sentinel"}));
  EXPECT_FALSE(seen.saw(root / "b" / "deep" / "g"));
}

TEST(Watch, DoesNotFollowLinks) {
  TempDir temp;
  const fs::path root = temp.path() / "root";
  const fs::path outside = temp.path() / "outside";
  fs::create_directories(root);
  fs::create_directories(outside);
  fs::create_directory_symlink(outside, root / "link");
  Collector seen;
  auto watcher = Watcher::start(root, seen.handler());
  ASSERT_TRUE(watcher) << watcher.error().text;

  touch(outside / "f");
  touch(root / "sentinel");
  ASSERT_TRUE(seen.wait_event(EventKind::Create, {root / "sentinel"}));
  EXPECT_FALSE(seen.saw(root / "link" / "f"));
}

TEST(Watch, ReportsDroppedEventsAndKeepsWatching) {
  TempDir temp;
  const fs::path root = temp.path();
  testing::HandlerGate gate;
  Collector seen;
  auto collect = seen.handler();
  // The handler holds the watcher's thread on the first event, so the system's queue fills.
  auto watcher = Watcher::start(root, [&](const Result& result) {
    gate.hold();
    collect(result);
  });
  ASSERT_TRUE(watcher) << watcher.error().text;
  testing::Flood flood(root);
  ASSERT_TRUE(gate.wait_held(kCap));
  ASSERT_TRUE(flood.overflow());
  gate.release();
  EXPECT_TRUE(seen.wait_for([](const Result& r) { return r && r->rescan && r->paths.empty(); }));

  fs::create_directory(root / "after");
  touch(root / "after" / "f");
  EXPECT_TRUE(seen.wait_event(EventKind::Create, {root / "after" / "f"}));
}

TEST(Watch, TheSameTreeCanBeWatchedTwiceAndAgain) {
  TempDir temp;
  const fs::path root = temp.path();
  Collector first;
  Collector second;
  auto one = Watcher::start(root, first.handler());
  auto two = Watcher::start(root, second.handler());
  ASSERT_TRUE(one && two);
  touch(root / "a");
  EXPECT_TRUE(first.wait_event(EventKind::Create, {root / "a"}));
  EXPECT_TRUE(second.wait_event(EventKind::Create, {root / "a"}));

  *one = Watcher::start(root, first.handler()).value();
  touch(root / "b");
  EXPECT_TRUE(first.wait_event(EventKind::Create, {root / "b"}));
  EXPECT_TRUE(second.wait_event(EventKind::Create, {root / "b"}));
}

TEST(Watch, StartFailsForAMissingFolderOrAFile) {
  TempDir temp;
  Collector seen;
  const auto missing = Watcher::start(temp.path() / "missing", seen.handler());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text,
            "cannot watch " + (temp.path() / "missing").string() + ": No such file or directory");
  touch(temp.path() / "file");
  const auto file = Watcher::start(temp.path() / "file", seen.handler());
  ASSERT_FALSE(file);
  EXPECT_EQ(file.error().text,
            "cannot watch " + (temp.path() / "file").string() + ": Not a directory");
}

TEST(Watch, SaysSoWhenTheRootGoes) {
  TempDir temp;
  const fs::path root = temp.path() / "root";
  fs::create_directory(root);
  Collector seen;
  auto watcher = Watcher::start(root, seen.handler());
  ASSERT_TRUE(watcher) << watcher.error().text;
  fs::remove(root);
  EXPECT_TRUE(seen.wait_event(EventKind::Remove, {root}));
  EXPECT_TRUE(seen.wait_for([&](const Result& r) {
    return !r && r.error().text == "the watched folder " + root.string() + " is no longer watched";
  }));
}

}  // namespace
}  // namespace platform::watch
