// The probe of the folder watch; see watch_probe.h.
#include "core/testing/watch_probe.h"

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>

#include "core/testing/temp_dir.h"
#include "platform/watch.h"

namespace core::testing {

namespace {

namespace fs = std::filesystem;

// What the watch told, until the sentinel at the root came.
struct Told {
  std::mutex mutex;
  std::condition_variable changed;
  bool inner = false;
  bool sentinel = false;
};

bool probe() {
  TempDir dir;
  const fs::path old = dir / "old";
  fs::create_directories(old);
  Told told;
  auto watcher =
      platform::watch::Watcher::start(dir.path(), [&](const platform::watch::Result& result) {
        if (!result) return;
        const std::lock_guard lock(told.mutex);
        for (const auto& path : result->paths) {
          if (path.filename() == "inner") told.inner = true;
          if (path.filename() == "sentinel") told.sentinel = true;
        }
        told.changed.notify_all();
      });
  if (!watcher) return false;
  write_file(old / "inner", "x");
  write_file(dir / "sentinel", "x");
  // Events come in order: once the sentinel is told, a change inside the old folder that the
  // system tells of has been told too. The wait is long enough for a loaded machine; a system
  // that tells of changes never reaches its end.
  std::unique_lock lock(told.mutex);
  told.changed.wait_for(lock, std::chrono::seconds(30), [&] { return told.sentinel; });
  return told.inner;
}

}  // namespace

bool watch_sees_inside_old_folders() {
  static const bool seen = probe();
  return seen;
}

}  // namespace core::testing
