// `Front`: the one shared object of the launcher front. It holds the configuration the shell
// hands over, the launcher log, the HTTP agents, the host interface to the window, the state
// (`FrontState`) every `View` is built from, the few values that threads need without the state
// lock, and the flags that stand in for locks where one decision suffices.
//
// The shell makes it once (`Front::create`), starts it once (`Front::start`) and keeps it as
// shared state. Every command gets it; every worker thread holds a shared reference to it; the
// background thread holds only a weak one, so the object ends when the shell lets it go.
//
// Lock order, whole (a thread that holds the first may take the second, never the reverse; a
// path of these may be taken too). Debug builds check every nested take against it
// (lock_rank.h keeps the same order as a table); where one owner declares both locks, the order is
// also written on the members (ACQUIRED_BEFORE/AFTER) for clang's analysis, which the test command
// runs (scripts/thread-safety). An order between two owners' locks is in this table only: one
// owner does not name another's private locks.
//   updater.download_.published (the self-update's last progress view) before last
//   last                before state
//   work.folder_lock_   before last (every publish under it), state, slots.build,
//                       work.earlier_instance_, slots.game_root, account.lock_,
//                       account.telegram_link_ and work.last_work_ (the local sign-out under it)
//   account.lock_       before account.accounts_url_, account.session_, state, the credential
//                       vault and the cross-process lock file "session.lock"
//   state               before account.session_, slots.game_root, work.earlier_instance_,
//                       account.telegram_link_, a work's speed meter and work.waiting_report_
// Every other lock is taken alone and released before another is taken; none is held across a
// network call, and a try that does not wait (the quick check's try of work.folder_lock_) counts
// as a take once it succeeded. The launcher log's own locks are innermost: taken under any of
// these, they never wait for another. Every change of the state ends in `publish`, called with no
// lock held but work.folder_lock_ or updater.download_.published.
//
// Threads that run at most once at a time are `Task`s (the self-update check, the session check,
// the ping, the video): a start while one runs starts nothing. One work at a time holds
// `work_slot`; its release carries out what the player confirmed meanwhile. Flags: the account's
// `signing_out` is raised by each sign-out and lowered by its thread; the work engine's
// `check_pending` and the background loop's `just_shown` are consumed by a swap to false; the
// work engine's `cancel` and `end_game` are polled by the work. All use sequentially consistent
// operations.
//
// The front's parts each have an owner of their own, which the front makes and reaches only
// through its own few calls, handing each only what it needs: the self-update (`Updater`,
// update/updater.h), the account (`Account`, account/account.h: the sign-in, the session, the
// Telegram link and the password change), the work engine (`WorkEngine`, work/work_engine.h: the
// work, the play, the quick check, the game folder's choice, the crash screen's buttons and what
// waits for a work's end; its release of the work slot runs the engine's after-work step) and the
// background loop (`Background`, background/background.h). The page's and the shell's calls of a
// part forward to it. The small commands and the computer checks are members of this class
// defined in their own files.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/account/client.h"
#include "core/account/session.h"
#include "core/failure.h"
#include "core/files/data_dir.h"
#include "core/net/http.h"
#include "front/account/account.h"
#include "front/args.h"
#include "front/background/background.h"
#include "front/changes.h"
#include "front/commands.h"
#include "front/guarded.h"
#include "front/launcher_log.h"
#include "front/lock_rank.h"
#include "front/shell.h"
#include "front/state.h"
#include "front/task.h"
#include "front/update/update_hook.h"
#include "front/update/updater.h"
#include "front/view/view.h"
#include "front/work/work_engine.h"
#include "game/build/install.h"
#include "game/catalog_refresh.h"
#include "game/checks/diag.h"
#include "game/run/play.h"
#include "platform/clock.h"
#include "platform/platform.h"
#include "platform/secret.h"
#include "proto/account.h"
#include "proto/brand.h"
#include "proto/catalog.h"
#include "proto/keys.h"
#include "proto/manifest.h"

namespace front {

// What the shell's setup hands to `Front::create`, by value.
struct FrontConfig {
  proto::Brand brand;
  core::DataDir data_dir;
  // The platform name the build's files are picked by: this build's own.
  std::string target = std::string(platform::kPlatformName);
  std::optional<std::filesystem::path> game_root;  // a game folder forced by the shell
  proto::TrustedKeys build_keys;
  std::shared_ptr<const UpdateHook> update_hook;  // null when the shell built no self-updater
  bool translocated = false;                      // runs from a temporary copy made by macOS
  // The play's periods. Tests whose clock runs ahead of a real Java lengthen its probe's limit.
  game::play::Timing play_timing = {};
};

// The last view published or answered, under `Front::last`.
struct LastView {
  std::optional<View> view;
  std::chrono::steady_clock::time_point emitted;  // the last emit or answer
  std::uint64_t seq = 0;                          // the number of the last one; 0 at start
};

class SpeedMeter;  // speed.h

namespace testing {
class FrontWorld;  // testing/front_world.h
class FrontProbe;  // testing/front_probe.h
}  // namespace testing

class Front : public std::enable_shared_from_this<Front>, public Commands {
  struct Token {};  // only `create` constructs

 public:
  // Builds the front: opens the launcher log, restores the kept session, reads the settings and
  // builds the agents. Starts no thread and cannot fail.
  [[nodiscard]] static std::shared_ptr<Front> create(FrontConfig config,
                                                     std::shared_ptr<Shell> shell);

  Front(Token, FrontConfig config, std::shared_ptr<Shell> shell);
  Front(const Front&) = delete;
  Front& operator=(const Front&) = delete;

  // Called once by the shell right after `create`. Runs the start-up self-update step; unless
  // that has handed a kept version to its installer, starts the background thread with a weak
  // reference to this front. Gives the background thread's end, or null when none was started.
  std::shared_ptr<const ThreadEnd> start();

  // Marked once this front is wholly destroyed, members included, by whichever thread let go of
  // it last. A weak reference expires before that destruction runs, so the shell waits for this
  // before the process's statics (the environment the members use) end.
  [[nodiscard]] std::shared_ptr<const ThreadEnd> destroyed() const { return destroyed_; }

  // The `view` command: the current view, numbered like the emitted ones and never emitted.
  [[nodiscard]] View view() override;

  // A press on the update card; gives an address or folder for the shell to open.
  [[nodiscard]] std::optional<std::string> update_act(UpdateAct act) override;
  // The desktop did not open what `update_act` gave: logged with the system's text, and kept in
  // the state for the card.
  void update_open_failed(std::string target, std::string why) override;

  // --- the account's page commands (the account, account/account.h) -------------------------

  void login(std::string username, platform::Secret password) override;
  void register_account(std::string invite, std::string username, platform::Secret password,
                        bool accept_terms, bool accept_consent) override;
  void reset(std::string username, std::string code, platform::Secret password) override;
  void logout() override;
  void account_act(AccountAct act) override;
  void link_telegram(platform::Secret password) override;
  void change_password(std::string code, platform::Secret password) override;

  // --- the work engine (work/work_engine.h) ------------------------------------------------

  void press(Kind kind) override { work_.press(kind); }
  void act(ActId id) override { work_.act(id); }
  void verify() override { work_.verify(); }
  void confirm(bool yes) override { work_.confirm(yes); }
  void crash_act(CrashAct act) override { work_.crash_act(act); }
  void root_chosen(std::filesystem::path picked) override { work_.root_chosen(std::move(picked)); }
  void old_root(bool remove) override { work_.old_root(remove); }
  // The application is asked to exit: 0 lets it, 2 holds it and asks the player.
  [[nodiscard]] std::uint8_t exit_requested() { return work_.exit_requested(); }
  // The window's close: 0 ends the program, 1 minimizes, 2 reveals and asks the player.
  [[nodiscard]] std::uint8_t close_requested() { return work_.close_requested(); }
  // The program ends now, whatever runs: a running work is told to stop (WorkEngine::stop).
  void stop_work() { work_.stop(); }

  // --- the small commands ---------------------------------------------------------------------

  // The window's shown state, as the shell finds it; a change to shown makes the background
  // loop refresh at once. Takes no lock and publishes nothing.
  void shown(bool visible) override;
  // The player's memory for the game, held to the build's limits, kept in settings.json.
  void set_memory(std::uint32_t mb) override;
  // The player's graphics preset, kept in settings.json.
  void set_preset(proto::PresetId preset) override;
  // The place a screen shows in the file manager: the path and whether to select the file.
  [[nodiscard]] std::optional<std::pair<std::filesystem::path, bool>> open_place(
      Place place) override;
  // The desktop did not open what `open_place` gave: logged with the system's text, and kept in
  // the state for the screen that asked.
  void open_failed(Place place, std::filesystem::path path, std::string why) override;
  // The selected world's poster or video named by `hash`, once its file is present and whole.
  [[nodiscard]] std::optional<game::ArtFile> art(std::string_view hash);

  // --- the computer checks and the saved files (checks.cpp, saves.cpp) ------------------------

  // The `diagnose` command.
  void diagnose() override;

  // The support report's suggested file name: "{folder}-report-{YYYY-MM-DD}.zip".
  [[nodiscard]] std::string report_file_name() const override;
  // The report's destination from the save dialog: starts the report thread unless nobody is
  // signed in or a report is being saved.
  void save_report(std::filesystem::path destination) override;
  // The crash screen's game log's file name as text; none without a crash screen or a name.
  [[nodiscard]] std::optional<std::string> log_file_name() override;
  // The log copy's destination from the save dialog: starts the log thread unless there is no
  // crash screen or a copy runs.
  void save_log(std::filesystem::path destination) override;

  // --- fields -------------------------------------------------------------------------------

  const FrontConfig config;
  const std::shared_ptr<Shell> shell;
  LauncherLog log;  // opened first, so construction can log
  const core::Agents agents;

 private:
  // The game folder, validated and prepared (`game_root::prepare_root` of a copy of the slot, taken
  // and released first), or the failure that refused it. The slot is not changed.
  [[nodiscard]] std::expected<std::filesystem::path, core::Failure> game_root();

  // Shows a failure of a work, a refresh or a check on the main screen: logs "failure {}" and
  // keeps it in the state, except AUTH-02, which signs the player out locally with the banner.
  // Does not publish; the caller does.
  void apply_failure(const core::Failure& failure);

  // Rebuilds the view and, unless it is the same picture as the last one sent (or a loading
  // view younger than 0.1 s), numbers it, logs its line and emits it. Takes `last`, then the
  // state inside it; the caller holds neither.
  void publish();
  // `publish` after a download report the caller has just written to the state: while the
  // view last sent or answered is a loading view younger than the gap, `publish` would drop it
  // (the state is downloading), so it is dropped here before any lock is taken. The download's
  // workers report many times a second each, all at once.
  void publish_download();
  // Locks the state, applies `fn` to it, releases the lock and publishes: the one way a change
  // of the state reaches the window. Gives what `fn` gives. The caller holds no lock but
  // work.folder_lock_ (the same rule as `publish`).
  template <class Fn>
  decltype(auto) change(Fn&& fn) {
    using Result = std::invoke_result_t<Fn&, FrontState&>;
    if constexpr (std::is_void_v<Result>) {
      std::invoke(fn, *state.lock());
      publish();
    } else {
      Result result = std::invoke(fn, *state.lock());
      publish();
      return result;
    }
  }
  // What `open_place` gives for `place`, read from the locked state.
  [[nodiscard]] std::optional<std::pair<std::filesystem::path, bool>> place_of(
      const FrontState& locked, Place place) const;
  // The clocks of the environment the data folder is reached through.
  [[nodiscard]] platform::clock::Clock& clock() const { return config.data_dir.env().clock; }
  // The wall clock in Unix seconds.
  [[nodiscard]] std::uint64_t now_unix() const;

  // Starts the checks thread unless one runs or a work runs: true when checks run after the
  // call, false when the work phase is not Idle (or the thread could not start).
  bool run_checks();
  // A work ended: checks that have run (or run now) saw the folder before it, so they run again.
  void checks_after_work();
  // The checks on the calling thread, each input copied under its own lock; the folder is
  // prepared and the probes made with no lock held. Stores and publishes nothing.
  [[nodiscard]] std::vector<game::Check> computer_checks();

  Guarded<LastView> last{lock_rank::Rank::kLast};
  // When the view in `last` is a loading view: its `emitted` as the clock's count since its
  // epoch, stored under `last` whenever that view or its time changes; otherwise `kNotLoading`.
  // Read without the lock by `publish_download`.
  static constexpr std::int64_t kNotLoading = std::numeric_limits<std::int64_t>::min();
  std::atomic<std::int64_t> loading_emitted_{kNotLoading};
  Guarded<FrontState> state ACQUIRED_AFTER(last)
      ACQUIRED_BEFORE(slots.game_root){lock_rank::Rank::kState};

  // The values threads need without the state lock, each under its own mutex.
  struct Slots {
    Guarded<std::shared_ptr<const BuildData>> build{lock_rank::Rank::kBuild};
    Guarded<std::filesystem::path> game_root{lock_rank::Rank::kGameRoot};
  } slots;

  struct Flags {
    std::atomic<bool> checks_started{false};  // the computer checks were started in this run
    // A work ended while the checks ran: their results may predate it, so they run once more.
    std::atomic<bool> checks_again{false};
    // The work slot's bit: taken and freed only through `work_slot`.
    std::atomic<bool> work_busy{false};
    // The window is shown and not minimized. False until the shell first shows it, so that its
    // first showing counts as a change and refreshes at once.
    std::atomic<bool> shown{false};
  } flags;

  // One work at a time, held by the work engine and the self-update; every release carries out
  // the work engine's after-work step (a quit or sign-out confirmed meanwhile).
  WorkSlot work_slot{flags.work_busy, [this] { return work_.after_work(); }};

  friend class testing::FrontWorld;  // reaches the parts for their own tests
  friend class testing::FrontProbe;  // sets up and reads the state for the shell's tests
  // The threads of the checks, the report and the log copy read the state as the front's own
  // steps do.
  friend void checks_worker(std::shared_ptr<Front> front);
  friend void report_worker(std::shared_ptr<Front> front, std::filesystem::path destination);
  friend void log_worker(std::shared_ptr<Front> front, std::filesystem::path source,
                         std::filesystem::path destination);

  // The view line of the log for `view`, written unless it repeats the last one.
  void log_view(const View& view);
  // Gives `view` the next number and notes its time in `held` (and in `loading_emitted_`), as a
  // view goes out; logs it. The caller holds `last`.
  void stamp(LastView& held, View& view);
  // Applies `change` to the settings file as it stands (another launcher on the same data folder
  // may have changed other settings) and, when written, to the state (held by the caller).
  void save_settings(FrontState& locked, const std::function<void(core::Settings&)>& change);

  std::shared_ptr<ThreadEnd> destroyed_;  // set by `create`, marked by its deleter
  // How the parts change the state: as `change` does.
  Changes changes_{state, [this] { publish(); }, [this] { publish_download(); }};
  Account account_;
  Updater updater_;
  WorkEngine work_;
  Background background_;
};

// The bodies of the threads of the checks, the report and the log copy; each holds the front
// for its whole life.
void checks_worker(std::shared_ptr<Front> front);
void report_worker(std::shared_ptr<Front> front, std::filesystem::path destination);
void log_worker(std::shared_ptr<Front> front, std::filesystem::path source,
                std::filesystem::path destination);

}  // namespace front
