// `Background`: the launcher's background loop, the one owner of its thread, the catalog it
// accepted, the ping and the video. The thread runs one pass a second for as long as the front
// exists, holding the front only for the length of a pass, so the front ends when the shell lets
// it go and the thread at its next pass.
//
// A pass refreshes the signed catalog (at once on the first pass and whenever a refresh is owed,
// as after the window was shown again; else every 60 s while shown and no work runs), keeps the
// selected world's poster, video and manifest, pings the server every 30 s while shown, does the
// idle duties (an owed quick check, watching a game of an earlier run, the computer checks), the
// session check and the update check, and publishes. It takes one lock at a time and none across
// a network call; the ping and the video run on `Task`s of their own so a dead server or a large
// video never holds up a pass.
//
// It reaches the rest of the front only through what it is given: the state through `Changes`,
// the work slot (only asked whether a work runs), the launcher log, the self-update, the slots
// of the selected build and of an earlier game, the window's shown bit and a few callbacks of
// the other parts. Its own values, each under its own lock taken alone: the accepted catalog, the
// video still to fetch and the last video attempt; the owed refresh is an atomic consumed by a
// swap to false.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/failure.h"
#include "core/files/data_dir.h"
#include "core/net/http.h"
#include "front/changes.h"
#include "front/guarded.h"
#include "front/launcher_log.h"
#include "front/lock_rank.h"
#include "front/task.h"
#include "front/update/updater.h"
#include "platform/clock.h"
#include "proto/brand.h"
#include "proto/catalog.h"
#include "proto/keys.h"
#include "proto/manifest.h"

namespace front {

namespace testing {
class FrontWorld;  // testing/front_world.h
}

// The selected server and its verified manifest, set by the background loop; immutable once
// built and replaced whole.
struct BuildData {
  proto::Server server;  // the catalog's first server: the selected world
  proto::Manifest manifest;
  std::vector<std::string> dist_urls;
  std::string accounts_url;
  std::uint64_t sequence = 0;  // the catalog's sequence number
};

// The selected world's video still to fetch.
struct VideoJob {
  std::string sha256;
  std::uint64_t size = 0;
  std::vector<std::string> dist_urls;
  friend bool operator==(const VideoJob&, const VideoJob&) = default;
};

class Background {
 public:
  using Instant = std::chrono::steady_clock::time_point;

  // What the loop is given; every reference outlives it.
  struct Needs {
    const core::DataDir& data;  // the catalog's and the art's files, the clock and the threads
    const proto::Brand& brand;
    const proto::TrustedKeys& build_keys;
    const std::string& target;  // the platform the build's files are picked by
    const core::Agents& agents;
    LauncherLog& log;
    Changes& state;
    WorkSlot& work;
    Updater& updater;
    Guarded<std::shared_ptr<const BuildData>>& build;  // the selected build, set here
    // The instance folder of a game an earlier run left running, watched while idle.
    std::function<std::optional<std::filesystem::path>()> earlier_instance;
    const std::atomic<bool>& shown;  // the window is shown and not minimized
    // Shows a failure on the main screen (without publishing).
    std::function<void(const core::Failure&)> apply_failure;
    // The address of the account service the accepted catalog names.
    std::function<void(const std::string&)> accounts_named;
    // The quick check of the selected build; runs a check owed since a work held the game folder,
    // if one is; a failed work waits for its retry (its failure stays shown).
    std::function<void()> check_build;
    std::function<void()> run_owed_check;
    std::function<bool()> retry_waits;
    // Starts the computer checks unless they were started in this run.
    std::function<void()> run_checks_once;
    // When the session was last checked, and a check of it.
    std::function<std::optional<Instant>()> last_session_check;
    std::function<void()> check_session;
    // A reference that keeps the loop's owner alive, held by the ping and video threads.
    std::function<std::shared_ptr<const void>()> keep_alive;
  };

  // What the loop keeps between its passes: when the last catalog refresh and the last ping
  // started.
  struct Marks {
    std::optional<Instant> refreshed_at;
    std::optional<Instant> pinged_at;
  };

  explicit Background(Needs needs);
  Background(const Background&) = delete;
  Background& operator=(const Background&) = delete;

  // Starts the background thread, which holds `owner` only for the length of a pass. Gives the
  // thread's end, or null (logged) when the system refused the thread.
  std::shared_ptr<const ThreadEnd> start(std::weak_ptr<const void> owner);
  // One pass of the loop (the thread runs one a second; tests run them one by one).
  void pass(Marks& marks);
  // The next pass reads the catalog at once, whatever else holds (the window was shown again, or
  // the player asked to try again).
  void refresh_at_once() { just_shown_.store(true); }
  // The catalog last accepted; null before the first.
  [[nodiscard]] std::shared_ptr<const proto::Catalog> catalog() { return catalog_.get(); }

 private:
  friend class testing::FrontWorld;  // reaches the loop's marks for its tests

  static void thread_body(std::weak_ptr<const void> owner, Background* self,
                          platform::clock::Clock& clock, std::shared_ptr<ThreadEnd> end);
  // Takes an accepted catalog: the listing, the poster, the video job and, unless a work runs,
  // the manifest of the selected build and a quick check when it changed.
  void accept_catalog(proto::Catalog catalog, bool offline);
  // The digests of the files this launcher uses now, which no refresh may remove: those the
  // catalog on show names, the manifest of the selected build (a running work's), the picture and
  // video on show and the video being fetched.
  [[nodiscard]] std::vector<proto::Sha256> in_use();
  // The ping and video threads' bodies.
  void ping(const std::string& host, std::uint16_t port, Task::Run& run);
  void fetch_video();
  [[nodiscard]] platform::clock::Clock& clock() const { return needs_.data.env().clock; }

  Needs needs_;

  Guarded<std::shared_ptr<const proto::Catalog>> catalog_{lock_rank::Rank::kCatalog};
  Guarded<std::optional<VideoJob>> video_job_{lock_rank::Rank::kVideoJob};
  // The video hash last attempted, and when.
  Guarded<std::optional<std::pair<std::string, Instant>>> video_tried_{
      lock_rank::Rank::kVideoTried};
  std::atomic<bool> just_shown_{false};  // a refresh is owed at once
  Task ping_task_;                       // the selected server's ping
  Task video_task_;                      // the selected world's video
};

}  // namespace front
