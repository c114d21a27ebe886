// `Updater`: the launcher's self-update, the one owner of its thread, its start and the kept
// files. The update thread asks every update address at once, takes the newest version this
// launcher can use, downloads it once into memory and has the hook check it, then keeps it for
// its installer or has the hook put it in place; the start-up step and the demanded update hand
// a kept version over; the update card's presses land here.
//
// It reaches the rest of the front only through what it is given: the state through `Changes`,
// the work slot (a version put in place or handed over holds it, like a work), the account lock
// (a hand-over never cuts an account request), the launcher log and the hook. Its own values:
// the download's progress (its locks are in the front's lock order: `download_.published` before
// `last`, the rest alone), whether a check was asked and demanded in this run, and the catalog's
// update addresses beside the ones the last check asked.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/files/data_dir.h"
#include "core/net/http.h"
#include "front/changes.h"
#include "front/guarded.h"
#include "front/launcher_log.h"
#include "front/lock_rank.h"
#include "front/task.h"
#include "front/thread_safety.h"
#include "front/update/update_hook.h"
#include "front/update/upgrade.h"
#include "front/view/view.h"
#include "proto/version.h"

namespace front {

class SpeedMeter;  // speed.h

class Updater {
 public:
  // What the updater is given; every reference outlives it.
  struct Needs {
    std::shared_ptr<const UpdateHook> hook;      // null when the shell built no self-updater
    const core::DataDir& data;                   // the kept files, the clock and the threads
    const std::vector<std::string>& brand_urls;  // the edition's update addresses
    const core::Agents& agents;
    LauncherLog& log;
    Changes& state;
    WorkSlot& work;
    lock_rank::Mutex& account_lock;
    const std::atomic<bool>& signing_out;  // a sign-out's thread runs
    // A quit or a sign-out the player confirmed waits for the work to end.
    std::function<bool()> after_work_asked;
    // The program is leaving, or leaves now (the shell is asked to quit).
    std::function<bool()> leaving;
    std::function<void()> leave;
    // A reference that keeps the updater's owner alive, held by the update thread for its run.
    std::function<std::shared_ptr<const void>()> keep_alive;
  };

  // How the start-up hand-over of a kept version ended.
  enum class HandOver : std::uint8_t {
    kHandedOver = 0,  // handed to its installer; the shell was asked to exit
    kKept = 1,        // kept for the next start: the player is leaving
    kNone = 2,        // nothing handed over (no installer, nothing kept, or dropped)
  };

  explicit Updater(Needs needs);
  Updater(const Updater&) = delete;
  Updater& operator=(const Updater&) = delete;

  // The start-up self-update step; also the demanded hand-over. Holds the account lock while
  // it hands over, so an installer never interrupts an account request half-way.
  HandOver install_kept();
  // Starts the update thread unless there is no hook, the state is `Off` or one runs; true when
  // it started.
  bool start();
  // Starts a check when none was started in this run, or when the catalog named an update
  // address the last check did not ask.
  void ask_again();
  // The demanded self-update: hands a kept version over, or starts a check once.
  void demand();
  // A press on the update card; gives an address or folder for the shell to open.
  [[nodiscard]] std::optional<std::string> act(UpdateAct act);
  // The update addresses the catalog names, asked after the edition's own.
  void catalog_named(std::vector<std::string> urls);

  // Asks every update address, takes the newest usable version and keeps or installs it; the
  // update thread's check, on the calling thread.
  [[nodiscard]] UpdateState check(const UpdateHook& hook);
  // The update download's callbacks: bytes received so far, and the announced size.
  void on_progress(std::uint64_t done)
      EXCLUDES(download_.size, download_.meter, download_.published, download_.newer);
  void on_size(std::optional<std::uint64_t> size) EXCLUDES(download_.size);
  // Starts the progress of a download of `newer` as the check does, with no download.
  void begin_download(const Newer& newer)
      EXCLUDES(download_.size, download_.meter, download_.published, download_.newer);

 private:
  // The update thread's body: the check, its log line and final state, and a demand after it.
  void thread_body(const std::shared_ptr<const UpdateHook>& hook, Task::Run& run);
  void set_state(UpdateState update);
  // Logs "the version kept {reason}" and removes the whole "updates" folder.
  void drop_kept(std::string_view reason);
  // Remembers `version` as one whose installer did not put it in place.
  void remember_failed(const proto::Version& version);
  // Removes "update-failed", logging when it stays.
  void forget_failed();
  [[nodiscard]] platform::clock::Clock& clock() const { return needs_.data.env().clock; }

  Needs needs_;

  // What the download's callbacks share with the update thread.
  struct Download {
    Guarded<std::optional<std::uint64_t>> size{lock_rank::Rank::kUpdateSize};
    Guarded<std::shared_ptr<SpeedMeter>> meter{lock_rank::Rank::kUpdateMeter};
    // The last progress view. Held while the front publishes, so it comes before the front's
    // `last`; that order is not an annotation: the front may not name this private member, and
    // the publish is a call through `Changes` that the analysis does not follow.
    Guarded<std::chrono::steady_clock::time_point> published{lock_rank::Rank::kUpdatePublished};
    Guarded<Newer> newer{lock_rank::Rank::kUpdateNewer};  // the version being fetched
  } download_;

  Guarded<std::vector<std::string>> catalog_urls_{lock_rank::Rank::kCatalogUpdateUrls};
  Guarded<std::vector<std::string>> asked_urls_{lock_rank::Rank::kAskedUpdateUrls};
  std::atomic<bool> asked_{false};     // a check was started in this run
  std::atomic<bool> demanded_{false};  // the catalog's demand started one
  Task task_;                          // the update thread
};

}  // namespace front
