// The folder watch of a play: whether anything changed in the build's strict folders from the
// moment the launcher verified them until the game ends.
//
// A watch records change texts: the path of a change relative to the root with "/" between its
// names ("instances/s1/mods/extra.jar"), or one of its own failures, which must never pass for
// a quiet folder: "the system has lost events", "the system has stopped telling of the
// folders", "watching failed: {}". Only the first text since the start or the last reset is
// kept; `changed` stays up until a reset.
//
// To know that the system still tells of changes, an echo thread keeps writing the probe file
// ".launcher-watch" in the root and waits for its own write to come back as an event: a new
// probe follows an echo after `Timing::reprobe`; no echo within `Timing::deaf` is recorded as
// a change, again after every further such period. The probe file is removed when the watch
// stops.
//
// Threads: the platform watcher's thread runs `on_event`, the echo thread "watch-echo" writes
// the probe, the play's thread starts, waits, resets and stops, and the heartbeat thread reads
// `changed` and the first change through the shared state. Locks: the first-change, last-change,
// probe and watcher mutexes each guard only their own fields and are never held together; the
// probe file is written with no lock held.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/env.h"
#include "core/failure.h"
#include "platform/watch.h"

namespace game {

class Watch;

namespace watch {

// The watch's periods; tests shorten them.
struct Timing {
  std::chrono::milliseconds echo_period{250};  // one cycle of the echo thread
  // A new probe this long after an echo; a cycle that came this late (the computer slept)
  // starts a new probe too.
  std::chrono::milliseconds reprobe{2000};
  std::chrono::milliseconds deaf{10000};       // no echo for this long: the system is deaf
  std::chrono::milliseconds probe_wait{2000};  // how long the quiet wait waits for its probe
};

inline constexpr std::string_view kProbeFile = ".launcher-watch";

// Starts watching `root` (made canonical) for changes of the `strict` folders. Failure: DSK-02
// "{root}: watching not started: {why}", with the root as given.
// The watch works through `env`, which must outlive it: its files, and its clock for every time
// it reads and for the pauses of the quiet wait and the probe (the echo thread's are real).
[[nodiscard]] std::expected<Watch, core::Failure> start(const core::Env& env,
                                                        const std::filesystem::path& root,
                                                        std::vector<std::string> strict,
                                                        Timing timing = {});

}  // namespace watch

// What the watch's threads share.
struct WatchState {
  WatchState(const core::Env& environment, std::filesystem::path root_path,
             std::vector<std::string> strict_folders, watch::Timing periods);

  const core::Env& env;                   // its clock reads the monotonic time
  const std::filesystem::path root;       // canonical
  const std::vector<std::string> strict;  // relative to `root`, "/" between names
  const watch::Timing timing;

  mutable std::mutex first_change_mutex;
  std::optional<std::string> first_change;  // the first text since the start or the last reset

  mutable std::mutex last_change_mutex;
  std::chrono::steady_clock::time_point last_change;

  std::mutex probe_mutex;
  std::optional<std::chrono::steady_clock::time_point> probe_written;
  bool probe_seen = false;

  std::atomic<std::uint64_t> echoes{0};
  std::atomic<bool> changed{false};

  // Keeps `text` when it is the first since the start or the last reset, and raises `changed`.
  void record_change(std::string text);
  // A copy of the first change text.
  [[nodiscard]] std::optional<std::string> first_change_text() const;
  // Drops the first change text, then lowers `changed`.
  void reset();
};

// The watch over the game folder for the length of one play. Dropping it stops it.
class Watch {
 public:
  Watch(Watch&&) noexcept;
  Watch& operator=(Watch&&) noexcept;
  Watch(const Watch&) = delete;
  Watch& operator=(const Watch&) = delete;
  ~Watch();

  // Waits until nothing changed for `quiet`, or until `limit` has passed, whichever comes first;
  // then proves with a probe that the system still tells of changes, and starts a new platform
  // watcher when it does not (a failure to start one is recorded as a change).
  void quiet(std::chrono::milliseconds quiet, std::chrono::milliseconds limit);
  // Writes "asked" over the probe file and waits up to `wait` for its echo; false when the
  // write failed or no echo came.
  [[nodiscard]] bool probe(std::chrono::milliseconds wait);
  // Forgets the changes recorded so far and lowers `changed`.
  void reset();
  [[nodiscard]] std::optional<std::string> first_change() const;
  [[nodiscard]] bool changed() const;
  // For threads that outlive a look at the watch (the heartbeat).
  [[nodiscard]] std::shared_ptr<const WatchState> state() const;

  // Stops the echo thread (which removes the probe file) and then the platform watcher. Safe to
  // call more than once.
  void stop();

  struct Running;

 private:
  friend std::expected<Watch, core::Failure> watch::start(const core::Env&,
                                                          const std::filesystem::path&,
                                                          std::vector<std::string>, watch::Timing);
  Watch(std::shared_ptr<WatchState> state, std::unique_ptr<Running> running);

  std::shared_ptr<WatchState> state_;
  std::unique_ptr<Running> running_;
};

namespace watch {

// A platform watcher over `state->root` and the folders below it that `is_strict` takes (the
// strict folders, what lies inside them, and the folders on the way to them), which hands every
// result to `on_event`.
[[nodiscard]] std::expected<platform::watch::Watcher, platform::watch::Error> make_watcher(
    const std::shared_ptr<WatchState>& state);

// Records at most one change for one result of the platform watcher; counts the probe's echo.
void on_event(WatchState& state, const platform::watch::Result& result);

// `path` relative to `root`, names joined by "/", names compared ignoring ASCII case; none when
// `path` is not `root` or below it. The root itself gives the empty text.
[[nodiscard]] std::optional<std::string> relative_path(const std::filesystem::path& root,
                                                       const std::filesystem::path& path);

// Whether a change at `relative` touches a strict folder: the folder itself, anything inside it
// except a file the system makes by itself (unless `is_dir`), or a folder that holds it.
// ASCII letters compare ignoring case.
[[nodiscard]] bool is_strict(std::string_view relative, bool is_dir,
                             std::span<const std::string> strict);

}  // namespace watch
}  // namespace game
