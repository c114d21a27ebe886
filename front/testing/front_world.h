// A world for tests of `Front`: a fresh temporary data folder reached through the
// fault-injecting environment (manual clock, memory keyring), a recording shell and a brand, and
// the front made from them. The world outlives every front a test makes from it.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/files/data_dir.h"
#include "core/testing/faulty_env.h"
#include "core/testing/temp_dir.h"
#include "front/front.h"
#include "front/speed.h"
#include "front/testing/recording_shell.h"
#include "proto/brand.h"

namespace front::testing {

// What a test changes of the configuration the shell would build.
struct FrontOptions {
  bool update_hook = false;  // hand an update hook that refuses everything
  std::string update_key{};  // the brand's update key
  bool translocated = false;
  std::optional<std::filesystem::path> game_root{};
};

class FrontWorld {
 public:
  // `keyring`: the credential store under the environment's faults.
  explicit FrontWorld(core::testing::Keyring keyring = core::testing::Keyring::Memory);

  [[nodiscard]] static proto::Brand brand();
  [[nodiscard]] FrontConfig config(const FrontOptions& options = {}) const;
  // A front made from `config(options)` and the recording shell; not started.
  [[nodiscard]] std::shared_ptr<Front> make(const FrontOptions& options = {});

  // The front's state, its last published view and its slots, for the tests of its own steps.
  [[nodiscard]] static Guarded<FrontState>& state(Front& front) { return front.state; }
  [[nodiscard]] static Guarded<LastView>& last(Front& front) { return front.last; }
  [[nodiscard]] static auto& slots(Front& front) { return front.slots; }

  // The front's own steps, which its parts and threads call and the shell never does.
  static void publish(Front& front) { front.publish(); }
  static void publish_download(Front& front) { front.publish_download(); }
  static void apply_failure(Front& front, const core::Failure& failure) {
    front.apply_failure(failure);
  }
  template <class Fn>
  static decltype(auto) change(Front& front, Fn&& fn) {
    return front.change(std::forward<Fn>(fn));
  }
  [[nodiscard]] static auto game_root(Front& front) { return front.game_root(); }
  [[nodiscard]] static platform::clock::Clock& clock(const Front& front) { return front.clock(); }
  [[nodiscard]] static std::uint64_t now_unix(const Front& front) { return front.now_unix(); }
  static bool run_checks(Front& front) { return front.run_checks(); }
  static void checks_after_work(Front& front) { front.checks_after_work(); }
  [[nodiscard]] static const FrontConfig& config(const Front& front) { return front.config; }
  [[nodiscard]] static const core::Agents& agents(const Front& front) { return front.agents; }

  // The texts of the launcher log's lines, without their times.
  [[nodiscard]] static std::vector<std::string> log_texts(const Front& front);
  // The front's self-update, for the tests of its own steps.
  [[nodiscard]] static Updater& updater(Front& front) { return front.updater_; }
  // The front's background loop, whose passes its tests run one by one.
  [[nodiscard]] static Background& background(Front& front) { return front.background_; }
  // Puts a catalog as the one the loop accepted last.
  static void set_catalog(Front& front, std::shared_ptr<const proto::Catalog> catalog) {
    front.background_.catalog_.set(std::move(catalog));
  }
  // The front's work engine, for its calls of the other parts (the quick check).
  [[nodiscard]] static WorkEngine& work(Front& front) { return front.work_; }
  // The work engine's steps, one by one.
  static void start_work(Front& front, WorkKind kind) { front.work_.start_work(kind); }
  static void retry(Front& front) { front.work_.retry(); }
  static void finish_work(Front& front, const WorkResult& result, WorkSlot::Hold& work) {
    front.work_.finish_work(result, work);
  }
  static void apply_progress(Front& front, const game::InstallProgress& progress,
                             SpeedMeter& meter) {
    front.work_.apply_progress(progress, meter);
  }
  // The download report the work engine keeps until a worker finds the state free.
  [[nodiscard]] static auto& waiting_report(Front& front) { return front.work_.waiting_report_; }
  static void apply_root(Front& front, const std::filesystem::path& picked) {
    front.work_.apply_root(picked);
  }
  static void remove_old_root(Front& front, const std::filesystem::path& path) {
    front.work_.remove_old_root(path);
  }
  // The game folder's lock, as a work holds it for its whole run.
  [[nodiscard]] static lock_rank::Mutex& folder_lock(Front& front) {
    return front.work_.folder_lock_;
  }

  // The front's marks that no view shows at once, read (and, for a test's setting, put) here
  // only, so that no test reaches into the front's fields. A work is held as a work holds it.
  [[nodiscard]] static std::optional<WorkSlot::Hold> hold_work(Front& front) {
    return front.work_slot.try_hold();
  }
  [[nodiscard]] static bool work_runs(const Front& front) { return front.work_slot.busy(); }
  // The window is shown, as the shell last told; a showing owes the background loop a refresh.
  [[nodiscard]] static bool window_shown(const Front& front) { return front.flags.shown.load(); }
  [[nodiscard]] static bool refresh_owed(const Front& front) {
    return front.background_.just_shown_.load();
  }
  // Takes the owed refresh, as the background loop's next pass does.
  [[nodiscard]] static bool take_refresh(Front& front) {
    return front.background_.just_shown_.exchange(false);
  }
  [[nodiscard]] static bool minimized_by_close(const Front& front) {
    return front.work_.minimized_by_close_.load();
  }
  // A quick check found the game folder taken and is owed once it is free.
  [[nodiscard]] static bool quick_check_owed(const Front& front) {
    return front.work_.check_pending_.load();
  }
  // The kind of the last work, kept after a failure for Retry.
  [[nodiscard]] static std::optional<WorkKind> last_work(Front& front) {
    return front.work_.last_work_.get();
  }
  static void set_last_work(Front& front, WorkKind kind) { front.work_.last_work_.set(kind); }
  // Where the quick check looks for a game left running by an earlier launcher.
  static void set_earlier_instance(Front& front, std::filesystem::path instance) {
    front.work_.earlier_instance_.set(std::move(instance));
  }
  // When the running game started, in Unix seconds; 0 while none ran in this work.
  [[nodiscard]] static std::uint64_t game_started_at(const Front& front) {
    return front.work_.game_started_at_.load();
  }
  [[nodiscard]] static bool checks_started(const Front& front) {
    return front.flags.checks_started.load();
  }
  // The computer checks count as started, so that no pass of the loop starts their thread.
  static void skip_checks(Front& front) { front.flags.checks_started.store(true); }
  // What the running work or game was asked to do.
  [[nodiscard]] static bool cancel_asked(const Front& front) { return front.work_.cancel_.load(); }
  [[nodiscard]] static bool game_end_asked(const Front& front) {
    return front.work_.end_game_.load();
  }
  [[nodiscard]] static bool time_zone_owed(const Front& front) {
    return front.account_.zone_pending_.load();
  }
  // A sign-out's thread runs.
  [[nodiscard]] static bool signing_out(const Front& front) {
    return front.account_.signing_out_.load();
  }
  static void set_signing_out(Front& front, bool running) {
    front.account_.signing_out_.store(running);
  }

  // The front's account, for the tests of its own steps, and its marks that no view shows.
  [[nodiscard]] static Account& account(Front& front) { return front.account_; }
  [[nodiscard]] static std::optional<std::string> accounts_url(Front& front) {
    return front.account_.accounts_url_.get();
  }
  [[nodiscard]] static Guarded<std::optional<core::Session>>& session(Front& front) {
    return front.account_.session_;
  }
  [[nodiscard]] static Guarded<std::optional<platform::Secret>>& telegram_link(Front& front) {
    return front.account_.telegram_link_;
  }
  [[nodiscard]] static std::optional<std::string> registered_account(Front& front) {
    return front.account_.registered_account_.get();
  }
  [[nodiscard]] static Task& session_check(Front& front) { return front.account_.me_task_; }
  [[nodiscard]] static std::uint64_t link_generation(const Front& front) {
    return front.account_.link_generation_.load();
  }
  [[nodiscard]] static std::shared_ptr<const ThreadEnd> link_wait(Front& front) {
    return front.account_.link_wait_.get();
  }
  // The account's own steps, run as its threads run them.
  [[nodiscard]] static MeAnswer fetch_me(Front& front) { return front.account_.fetch_me(); }
  [[nodiscard]] static std::optional<std::uint64_t> submit_dialog(Front& front, DialogKind kind) {
    return front.account_.submit_dialog(kind);
  }
  static void apply_me(Front& front, const proto::MeResponse& me) { front.account_.apply_me(me); }

  core::testing::TempDir temp;
  core::testing::FaultyEnv env;
  core::DataDir data;
  std::shared_ptr<RecordingShell> shell = std::make_shared<RecordingShell>();
};

// True once `done` holds, polled every 10 ms for up to a minute of real time.
template <typename F>
bool eventually(F done) {
  for (int i = 0; i < 6000; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return done();
}

// True once every thread `front` started has let it go: only the caller holds it.
[[nodiscard]] inline bool settled(const std::shared_ptr<Front>& front) {
  return eventually([&front] { return front.use_count() == 1; });
}

}  // namespace front::testing
