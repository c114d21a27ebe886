// `WorkEngine`: the launcher's long tasks and what decides them, the one owner of the work
// thread. One work at a time (install, file check, play) runs on a thread of its own holding
// the game folder's lock and the folder's busy marker; the quick check scans the selected build
// without changing anything; the folder choice and the removal of the earlier folder wait for
// the game folder's lock; the close of a game left by an earlier launcher holds the work slot
// like a work. It also keeps what the player confirmed while a work ran (a quit, a sign-out) and
// carries it out when the work slot is freed, and answers the shell's exit and close.
//
// It reaches the rest of the front only through what it is given: the state through `Changes`,
// the work slot (shared with the self-update), the selected build and the game folder's slots,
// the launcher log, the shell, and small callbacks for the failure shown on the main screen, the
// session a play borrows, the sign-out, the window's shown state, the memory setting and the
// self-update a finished work lets run.
//
// Its own values and locks, in the front's lock order (front.h): `folder_lock_` (held by a work
// for its whole run, the game included; the quick check only tries it) before `last`, the state,
// the selected build, `earlier_instance_`, the game folder's slot, the account lock, the
// Telegram link and `last_work_`; the state before `earlier_instance_`. The flags are atomics:
// `cancel_` and `end_game_` are polled by the work, `check_pending_` is consumed by a swap to
// false, `quitting_` is raised once and never lowered.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/account/session.h"
#include "core/failure.h"
#include "core/files/data_dir.h"
#include "core/net/http.h"
#include "front/args.h"
#include "front/changes.h"
#include "front/guarded.h"
#include "front/launcher_log.h"
#include "front/lock_rank.h"
#include "front/shell.h"
#include "front/state.h"
#include "front/task.h"
#include "front/view/view.h"
#include "game/build/install.h"
#include "game/run/play.h"

namespace front {

struct BuildData;  // front.h
class SpeedMeter;  // speed.h

namespace testing {
class FrontWorld;  // testing/front_world.h
class FrontProbe;  // testing/front_probe.h
}

class WorkEngine {
 public:
  // What the work engine is given; every reference outlives it.
  struct Needs {
    const core::DataDir& data;  // the game's files, the settings, the clock and the threads
    const std::string& target;  // the platform the build's files are picked by
    const std::string& brand_folder;
    const game::play::Timing& play_timing;
    const core::Agents& agents;
    LauncherLog& log;
    Changes& state;
    WorkSlot& work;
    Shell& shell;
    Guarded<std::shared_ptr<const BuildData>>& build;  // the selected build, set elsewhere
    Guarded<std::filesystem::path>& game_root;         // the game folder as chosen
    // Shows a failure on the main screen (AUTH-02 signs out); does not publish.
    std::function<void(const core::Failure&)> apply_failure;
    // The session a play borrows for its run, taken under the account lock, and its return.
    std::function<std::optional<core::Session>()> take_session;
    std::function<void(std::optional<core::Session>)> give_back_session;
    // The client the play's own account requests go through (its heartbeats refresh the
    // session): a sign-out shuts a session it holds out of the credential store.
    std::function<core::AccountClient(std::string_view address)> account_client;
    // Forgets the kept login on this computer at once: a sign-out confirmed during a work, whose
    // end it waits for.
    std::function<void()> forget_kept_login;
    // The local sign-out after the service closed the session; does not publish.
    std::function<void(bool banner)> session_closed;
    // The player's sign-out, told to the service, or on this computer only as the program ends.
    std::function<void()> sign_out;
    std::function<void()> sign_out_here;
    // The window's shown state changed, as the shell reports it.
    std::function<void(bool visible)> shown;
    // Owes the background loop a refresh at once, as a window shown again does.
    std::function<void()> refresh;
    // The memory the player raised from the crash screen, kept in the settings.
    std::function<void(std::uint32_t mb)> set_memory;
    // A work ended while a newer launcher is needed and installed: the update may run now.
    std::function<void()> demand_update;
    // A work ended: what the computer checks found may have changed with it.
    std::function<void()> checks_after_work;
    // A reference that keeps the engine's owner alive, held by each of its threads.
    std::function<std::shared_ptr<const void>()> keep_alive;
  };

  explicit WorkEngine(Needs needs);
  WorkEngine(const WorkEngine&) = delete;
  WorkEngine& operator=(const WorkEngine&) = delete;

  // --- the page's and the shell's calls ------------------------------------------------------

  // A press on the main button the page showed as `kind`.
  void press(Kind kind);
  // The ready line's act.
  void act(ActId id);
  // The settings' file check.
  void verify();
  // The answer to the quit or sign-out question.
  void confirm(bool yes);
  // A button of the crash screen: unless the screen is shown, does nothing and publishes
  // nothing; otherwise logs the action, drops the crash and raises the memory and plays, plays,
  // checks the files or only returns to the main screen.
  void crash_act(CrashAct act);
  // The folder the player picked in the folder dialog: taken only while the settings sheet
  // offers a change and no work runs, then applied on a thread of its own.
  void root_chosen(std::filesystem::path picked);
  // Keeps (forgets) or removes the earlier game folder left by a change.
  void old_root(bool remove);
  // The application is asked to exit: 0 lets it, 2 holds it and asks the player.
  [[nodiscard]] std::uint8_t exit_requested();
  // The window's close: 0 ends the program, 1 minimizes, 2 reveals and asks the player.
  [[nodiscard]] std::uint8_t close_requested();
  // The program ends now, asked by nobody who waits for an answer (the end of the session): a
  // running download or check is told to stop, as its "cancel" does. A running game is left to
  // the system, which ends it with the session and lets it save first.
  void stop();

  // --- the other parts' calls ----------------------------------------------------------------

  // The quick build check of the selected build: scans its instance folder without changing
  // anything and keeps the verdict in the state. Never waits for a work: when one holds the
  // game folder it only marks the check as owed, which `run_owed_check` runs once the folder is
  // free. Publishes only when it starts; the caller publishes after.
  void check_build();
  // Runs the quick check a work made wait, if one is owed.
  void run_owed_check();
  // The instance folder where the quick check last looked for a game of an earlier run.
  [[nodiscard]] std::optional<std::filesystem::path> earlier_instance();
  // A failed work is kept for Retry.
  [[nodiscard]] bool retry_waits();
  // Forgets the kind of the last work, so that Retry starts nothing (a sign-out).
  void forget_last_work();
  // The work slot's after-work step: carries out a quit or sign-out the player confirmed; both,
  // when both were: the sign-out first, on this computer only, then the quit. True when the
  // program is quitting.
  bool after_work();
  // A quit or a sign-out the player confirmed waits for the work to end.
  [[nodiscard]] bool after_work_asked() const;
  // The program is leaving; `leave` makes it leave now (the shell is asked to quit).
  [[nodiscard]] bool leaving() const;
  void leave();

 private:
  friend class testing::FrontWorld;  // drives the steps one by one in the tests
  friend class testing::FrontProbe;  // starts a work for the shell's tests

  // Starts a work on a thread of its own unless one runs; a refused start changes nothing and
  // writes nothing.
  void start_work(WorkKind kind);
  // The work itself, on the work thread, holding the folder lock and the folder's busy marker.
  [[nodiscard]] WorkResult run_work(WorkKind kind);
  // Returns the launcher to idle after a work, shows its failure and carries out a quit or a
  // sign-out confirmed meanwhile.
  void finish_work(const WorkResult& result, WorkSlot::Hold& work);
  // Starts the failed work again, or only refreshes when nothing failed.
  void retry();
  // One progress report of an install, a verify or the play's install. The download's workers
  // report all at once: a report that counts less than one before it ends at once, without a
  // lock (`newest_report_`); another joins the one waiting (`waiting_report_`), and whichever
  // worker finds the state free applies what waits, so no worker sleeps on the state for the
  // bar while another moves it.
  void apply_progress(const game::InstallProgress& progress, SpeedMeter& meter);
  // The play work, on the work thread with the folder lock held.
  [[nodiscard]] WorkResult run_play(const game::BuildTarget& target, const BuildData& build,
                                    SpeedMeter& meter);
  // One event of the play sequence: the phase, the log, the minimized window.
  void on_game_event(const game::PlayEvent& event, SpeedMeter& meter, std::atomic<bool>& started);
  void set_phase(WorkPhase phase);
  // Closes a game left running by an earlier launcher, on a thread of its own.
  void close_earlier_game(const std::filesystem::path& instance, WorkSlot::Hold& work);
  // The end of closing it, whether the close worked or its thread never started: idle again,
  // the work slot free, a confirmed quit or sign-out carried out, the quick check run.
  void end_closing_earlier(WorkSlot::Hold& work);
  // The change of the game folder to the picked one; waits for the game folder's lock.
  void apply_root(const std::filesystem::path& picked);
  // Logs and shows why a picked folder was not taken.
  void refuse_root(const std::filesystem::path& picked, std::string_view reason);
  // Removes the earlier game folder after its checks, holding the game folder's lock.
  void remove_old_root(const std::filesystem::path& path);
  // The game folder, validated and prepared, or the failure that refused it.
  [[nodiscard]] std::expected<std::filesystem::path, core::Failure> prepared_root();
  [[nodiscard]] platform::clock::Clock& clock() const { return needs_.data.env().clock; }
  [[nodiscard]] std::uint64_t now_unix() const;

  Needs needs_;

  // A work holds it for its whole run; the quick check only tries it.
  lock_rank::Mutex folder_lock_ ACQUIRED_BEFORE(earlier_instance_, last_work_){
      lock_rank::Rank::kFolder};
  // The instance folder where the quick check found a game of an earlier run still running.
  Guarded<std::optional<std::filesystem::path>> earlier_instance_{
      lock_rank::Rank::kEarlierInstance};
  // The running work's kind, kept after a failed work so that Retry can start it again.
  Guarded<std::optional<WorkKind>> last_work_{lock_rank::Rank::kLastWork};
  // The download report not yet applied to the state: the newest round's, with the most bytes
  // any worker reported of it. Empty once applied, and dropped by a report of another kind.
  Guarded<std::optional<game::InstallProgress::Fetching>> waiting_report_{
      lock_rank::Rank::kWaitingReport};
  // Whether `waiting_report_` may hold a report: set after one is put there, cleared under its
  // lock when it is taken out. A report that moves nothing looks here instead of at the lock.
  std::atomic<bool> report_waits_{false};
  // The most the download reports since the last step have counted, as `report_key` in
  // work.cpp makes it (0: none yet); raised by each report before it takes any lock.
  std::atomic<std::uint64_t> newest_report_{0};

  std::atomic<std::uint64_t> game_started_at_{0};  // Unix seconds; 0: no game runs
  std::atomic<bool> check_pending_{false};         // a quick check found the folder lock taken
  std::atomic<bool> minimized_by_close_{false};
  std::atomic<bool> cancel_{false};
  std::atomic<bool> end_game_{false};
  std::atomic<bool> quit_after_work_{false};
  std::atomic<bool> sign_out_after_work_{false};
  std::atomic<bool> quitting_{false};
};

}  // namespace front
