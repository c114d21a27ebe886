// The Windows side of the folder watch: one watch over the whole tree, the scope as a filter,
// new folders listed, dropped events told as a rescan. Where Wine 8 differs from Windows (it
// never tells of changes inside folders that existed before the watch started) the tests say
// so.
#include "platform/watch.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "platform/files.h"
#include "platform/text_path.h"
#include "platform/windows/system.h"

namespace platform::watch {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Long enough for a loaded machine; a passing test never waits for it.
constexpr auto kCap = 30s;

bool under_wine() {
  return ::GetProcAddress(::GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr;
}

// A fresh folder under the system's temporary folder, under a Cyrillic name; removed with all
// it holds when the test ends, and only that folder.
class Scratch {
 public:
  Scratch() {
    const fs::path base = fs::temp_directory_path();
    for (int attempt = 0; attempt < 100 && path_.empty(); ++attempt) {
      const fs::path candidate =
          base /
          text_path::to_path("слежка-" + std::to_string(::GetCurrentProcessId()) + "-" +
                             std::to_string(::GetTickCount64()) + "-" + std::to_string(attempt));
      if (::CreateDirectoryW(candidate.c_str(), nullptr)) path_ = candidate;
    }
  }
  ~Scratch() {
    if (path_.empty()) return;
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;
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

  // Whether a result delivered so far satisfies `match`, without waiting.
  template <class Match>
  bool has(Match match) {
    std::lock_guard lock(mutex_);
    return std::ranges::any_of(results_, match);
  }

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
  // Waits for an event of any kind that names exactly `path`.
  bool wait_path(const fs::path& path) {
    return wait_for([&](const Result& r) { return r && r->paths == std::vector{path}; });
  }

  // What was delivered, for a failure's message.
  std::string dump() {
    std::lock_guard lock(mutex_);
    std::string text;
    for (const auto& result : results_) {
      if (!result) {
        text += "error: " + result.error().text + "\n";
        continue;
      }
      text += std::to_string(static_cast<int>(result->kind)) + (result->rescan ? " rescan" : "");
      for (const auto& p : result->paths) text += " " + text_path::to_text(p);
      text += "\n";
    }
    return text;
  }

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

TEST(WindowsWatch, ReportsEachKindWithItsPaths) {
  Scratch scratch;
  const fs::path root = scratch.path();
  ASSERT_FALSE(root.empty());
  Collector seen;
  auto watcher = Watcher::start(root, seen.handler());
  ASSERT_TRUE(watcher) << watcher.error().text;

  const fs::path file = root / text_path::to_path("игра.txt");
  touch(file);
  EXPECT_TRUE(seen.wait_event(EventKind::Create, {file}));
  EXPECT_TRUE(seen.wait_event(EventKind::ModifyData, {file}));
  const fs::path renamed = root / "b.txt";
  fs::rename(file, renamed);
  EXPECT_TRUE(seen.wait_event(EventKind::Rename, {file, renamed}));
  fs::remove(renamed);
  EXPECT_TRUE(seen.wait_event(EventKind::Remove, {renamed}));
}

// What is made in a new folder is told, by the system or by the listing of the folder that
// appeared, whichever comes first; and the folder stays watched.
TEST(WindowsWatch, SeesInsideFoldersMadeAfterItStarted) {
  Scratch scratch;
  const fs::path root = scratch.path();
  ASSERT_FALSE(root.empty());
  Collector seen;
  auto watcher = Watcher::start(root, seen.handler());
  ASSERT_TRUE(watcher) << watcher.error().text;

  for (int i = 0; i < 10; ++i) {
    const fs::path deep = root / std::to_string(i) / "b" / "c";
    fs::create_directories(deep);
    touch(deep / "f.jar");
    EXPECT_TRUE(seen.wait_event(EventKind::Create, {deep / "f.jar"})) << i;
  }
  const fs::path later = root / "0" / "b" / "c" / "later.jar";
  touch(later);
  EXPECT_TRUE(seen.wait_event(EventKind::Create, {later}));
}

// Changes inside a folder that was there before the start. Wine 8 never tells of them; the
// test then says so (and still checks that the root's own changes come through).
TEST(WindowsWatch, SeesInsideFoldersThatWereThere) {
  Scratch scratch;
  const fs::path root = scratch.path();
  ASSERT_FALSE(root.empty());
  fs::create_directories(root / "mods" / "deep");
  Collector seen;
  auto watcher = Watcher::start(root, seen.handler());
  ASSERT_TRUE(watcher) << watcher.error().text;

  touch(root / "mods" / "deep" / "cheat.jar");
  touch(root / "sentinel");
  ASSERT_TRUE(seen.wait_event(EventKind::Create, {root / "sentinel"}));
  // Events come in order: had the system told of the first file, it would be here by now.
  if (under_wine() && !seen.saw(root / "mods" / "deep" / "cheat.jar")) {
    GTEST_SKIP() << "Wine does not report changes inside folders that existed before the "
                    "watch started (Windows does)";
  }
  EXPECT_TRUE(seen.wait_event(EventKind::Create, {root / "mods" / "deep" / "cheat.jar"}));
}

// A folder out of the scope is neither listed nor looked into: only its own appearing is told,
// as an entry of a folder in scope.
TEST(WindowsWatch, TellsOnlyOfTheFoldersOfItsScope) {
  Scratch scratch;
  const fs::path root = scratch.path();
  ASSERT_FALSE(root.empty());
  Collector seen;
  auto watcher = Watcher::start(root, seen.handler(), [&](const fs::path& folder) {
    const fs::path relative = folder.lexically_relative(root);
    return !relative.empty() && *relative.begin() == "in";
  });
  ASSERT_TRUE(watcher) << watcher.error().text;

  fs::create_directories(root / "out" / "deeper");
  touch(root / "out" / "deeper" / "a");
  touch(root / "out" / "b");
  fs::create_directories(root / "in" / "deeper");
  touch(root / "in" / "deeper" / "c");
  EXPECT_TRUE(seen.wait_event(EventKind::Create, {root / "in" / "deeper" / "c"}));
  EXPECT_TRUE(seen.wait_path(root / "in"));
  EXPECT_TRUE(seen.saw(root / "out"));
  EXPECT_FALSE(seen.saw(root / "out" / "deeper"));
  EXPECT_FALSE(seen.saw(root / "out" / "deeper" / "a"));
  EXPECT_FALSE(seen.saw(root / "out" / "b"));
}

TEST(WindowsWatch, ListsAFolderMovedIntoTheTree) {
  Scratch scratch;
  ASSERT_FALSE(scratch.path().empty());
  const fs::path root = scratch.path() / "root";
  const fs::path outside = scratch.path() / "outside";
  fs::create_directories(root);
  fs::create_directories(outside / "in" / "deep");
  touch(outside / "in" / "deep" / "old.jar");
  Collector seen;
  auto watcher = Watcher::start(root, seen.handler());
  ASSERT_TRUE(watcher) << watcher.error().text;

  // Into the tree (Windows tells of it as an addition, there being no old name inside): its
  // content is listed as new.
  fs::rename(outside / "in", root / "in");
  EXPECT_TRUE(seen.wait_path(root / "in"));
  EXPECT_TRUE(seen.wait_event(EventKind::Create, {root / "in" / "deep" / "old.jar"}));
  touch(root / "in" / "deep" / "new.jar");
  EXPECT_TRUE(seen.wait_event(EventKind::Create, {root / "in" / "deep" / "new.jar"}));
}

// Removes the tree at `path`, reaching every entry by its whole path (the scratch folder's own
// removal cannot go past MAX_PATH).
void remove_deep(const std::wstring& path) {
  WIN32_FIND_DATAW found{};
  HANDLE search = ::FindFirstFileW((path + L"\\*").c_str(), &found);
  if (search != INVALID_HANDLE_VALUE) {
    do {
      const std::wstring name = found.cFileName;
      if (name == L"." || name == L"..") continue;
      const std::wstring entry = path + L"\\" + name;
      if ((found.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
        // A link is removed, never entered.
        if (!::RemoveDirectoryW(entry.c_str())) ::DeleteFileW(entry.c_str());
      } else if ((found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
        remove_deep(entry);
      } else {
        ::DeleteFileW(entry.c_str());
      }
    } while (::FindNextFileW(search, &found));
    ::FindClose(search);
  }
  ::RemoveDirectoryW(path.c_str());
}

// A game folder deeper than MAX_PATH, watched where Windows allows no longer path (the test
// program is held to that limit): the root is watched, a folder moved into it is listed, and
// every event names the root as the caller gave it, plain or in the "\\?\" form.
TEST(WindowsWatch, WatchesAFolderPastMaxPathAndNamesItAsGiven) {
  Scratch scratch;
  ASSERT_FALSE(scratch.path().empty());
  const fs::path top = scratch.path() / std::string(90, 'a');
  const fs::path deep =
      top / text_path::to_path("Игры " + std::string(85, 'b')) / std::string(90, 'c');
  ASSERT_GT(deep.native().size(), std::size_t{MAX_PATH});
  files::FileSystem& files = files::system();
  ASSERT_TRUE(files.make_dirs(deep));
  const auto whole = windows::whole_path(deep.native());
  ASSERT_TRUE(whole);
  struct Case {
    const char* name;
    fs::path root;
  };
  const std::vector<Case> cases = {{"a plain path", deep}, {"a whole path", fs::path(*whole)}};
  int round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path moved = text_path::to_path("мод-" + std::to_string(++round));
    fs::create_directories(scratch.path() / moved / "config");
    touch(scratch.path() / moved / "config" / "options.txt");
    Collector seen;
    auto watcher = Watcher::start(c.root, seen.handler());
    ASSERT_TRUE(watcher) << watcher.error().text;

    const auto renamed = files.rename(scratch.path() / moved, deep / moved);
    ASSERT_TRUE(renamed) << renamed.error().text;
    const fs::path in_root = c.root / moved;
    EXPECT_TRUE(seen.wait_event(EventKind::Create, {in_root / "config" / "options.txt"}))
        << seen.dump();
    EXPECT_TRUE(seen.saw(in_root)) << seen.dump();
    EXPECT_TRUE(seen.saw(in_root / "config")) << seen.dump();
    EXPECT_FALSE(seen.has([](const Result& r) { return !r; })) << seen.dump();
  }
  // Only what this test made below its scratch folder.
  const auto made = windows::whole_path(top.native());
  const auto own = windows::whole_path(scratch.path().native());
  ASSERT_TRUE(made && own && made->starts_with(*own + L"\\"));
  remove_deep(*made);
}

// The system drops what its buffer cannot hold while nobody reads: one event says so, and the
// watching goes on. The handler is held on the first event while a flood of long names fills
// the buffer.
TEST(WindowsWatch, ReportsDroppedEventsAndKeepsWatching) {
  Scratch scratch;
  const fs::path root = scratch.path();
  ASSERT_FALSE(root.empty());
  std::mutex mutex;
  std::condition_variable cv;
  bool held = false, released = false;
  Collector seen;
  auto collect = seen.handler();
  auto watcher = Watcher::start(root, [&](const Result& result) {
    {
      std::unique_lock lock(mutex);
      held = true;
      cv.notify_all();
      cv.wait(lock, [&] { return released; });
    }
    collect(result);
  });
  ASSERT_TRUE(watcher) << watcher.error().text;
  touch(root / "first");
  {
    std::unique_lock lock(mutex);
    ASSERT_TRUE(cv.wait_for(lock, kCap, [&] { return held; }));
  }
  // Each record holds its name in UTF-16: 2,000 names of 100 characters are six times what a
  // 64 KiB buffer takes.
  const std::string padding(96, 'n');
  for (int i = 0; i < 2000; ++i) touch(root / (padding + std::to_string(1000 + i)));
  {
    std::lock_guard lock(mutex);
    released = true;
    cv.notify_all();
  }
  EXPECT_TRUE(seen.wait_for([](const Result& r) { return r && r->rescan && r->paths.empty(); }));

  fs::create_directory(root / "after");
  touch(root / "after" / "f");
  EXPECT_TRUE(seen.wait_event(EventKind::Create, {root / "after" / "f"}));
}

TEST(WindowsWatch, TheSameTreeCanBeWatchedTwiceAndAgain) {
  Scratch scratch;
  const fs::path root = scratch.path();
  ASSERT_FALSE(root.empty());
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

// A folder renamed inside the tree: both names, and what happens in it is told under its new
// name; moved out of the tree, its old name, and nothing under it afterwards. Wine 8 tells of a
// folder's rename by its old name alone at times, and goes on telling of its content under the
// old name, even once it has left the tree; the test says so.
TEST(WindowsWatch, FollowsAFolderRenamedInsideAndMovedOut) {
  Scratch scratch;
  ASSERT_FALSE(scratch.path().empty());
  const fs::path root = scratch.path() / "root";
  const fs::path outside = scratch.path() / "outside";
  fs::create_directories(root);
  fs::create_directories(outside);
  Collector seen;
  auto watcher = Watcher::start(root, seen.handler());
  ASSERT_TRUE(watcher) << watcher.error().text;
  fs::create_directory(root / "a");
  touch(root / "first");
  ASSERT_TRUE(seen.wait_event(EventKind::Create, {root / "first"}));
  fs::rename(root / "a", root / "b");
  touch(root / "b" / "f");
  fs::rename(root / "b", outside / "b");
  touch(outside / "b" / "g");
  touch(root / "sentinel");
  ASSERT_TRUE(seen.wait_event(EventKind::Create, {root / "sentinel"}));
  // Events come in order: what the system told before the sentinel is here by now.
  const bool paired = seen.has([&](const Result& r) {
    return r && r->kind == EventKind::Rename && r->paths == std::vector{root / "a", root / "b"};
  });
  if (under_wine() && (!paired || seen.saw(root / "a" / "f"))) {
    EXPECT_TRUE(seen.saw(root / "a"));
    GTEST_SKIP() << "Wine lost a folder's new name:\n" << seen.dump();
  }
  EXPECT_TRUE(paired) << seen.dump();
  EXPECT_TRUE(seen.wait_event(EventKind::Create, {root / "b" / "f"})) << seen.dump();
  EXPECT_TRUE(seen.wait_event(EventKind::Rename, {root / "b"})) << seen.dump();
  EXPECT_FALSE(seen.saw(root / "b" / "g")) << seen.dump();
}

TEST(WindowsWatch, StartFailsForAMissingFolderOrAFile) {
  Scratch scratch;
  ASSERT_FALSE(scratch.path().empty());
  Collector seen;
  const fs::path missing = scratch.path() / "missing";
  const auto none = Watcher::start(missing, seen.handler());
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().text, "cannot watch " + text_path::to_text(missing) + ": " +
                                   windows::message(ERROR_FILE_NOT_FOUND));
  const fs::path file = scratch.path() / "file";
  touch(file);
  const auto not_folder = Watcher::start(file, seen.handler());
  ASSERT_FALSE(not_folder);
  EXPECT_EQ(not_folder.error().text,
            "cannot watch " + text_path::to_text(file) + ": " + windows::message(ERROR_DIRECTORY));
}

TEST(WindowsWatch, SaysSoWhenTheRootGoes) {
  if (under_wine()) {
    GTEST_SKIP() << "Wine tells a watch nothing when its folder is removed (seen with a 5 s wait)";
  }
  Scratch scratch;
  ASSERT_FALSE(scratch.path().empty());
  const fs::path root = scratch.path() / "root";
  fs::create_directory(root);
  Collector seen;
  auto watcher = Watcher::start(root, seen.handler());
  ASSERT_TRUE(watcher) << watcher.error().text;
  std::error_code ec;
  fs::remove(root, ec);
  ASSERT_FALSE(ec) << ec.message();
  EXPECT_TRUE(seen.wait_for([&](const Result& r) {
    return !r && r.error().text ==
                     "the watched folder " + text_path::to_text(root) + " is no longer watched";
  })) << seen.dump();
}

}  // namespace
}  // namespace platform::watch
