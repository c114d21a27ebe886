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
// (lock_rank.h keeps the same order as a table):
//   updater.download_.published (the self-update's last progress view) before last
//   last                before state
//   work.folder_lock_   before last (every publish under it), state, slots.build,
//                       work.earlier_instance_, slots.game_root, account_lock,
//                       slots.telegram_link and work.last_work_ (the local sign-out under it)
//   account_lock        before slots.accounts_url, slots.session, state, the credential vault
//                       and the cross-process lock file "session.lock"
//   state               before slots.session, slots.game_root, work.earlier_instance_,
//                       slots.telegram_link and a work's speed meter
// Every other lock is taken alone and released before another is taken; none is held across a
// network call, and a try that does not wait (the quick check's try of work.folder_lock_) counts
// as a take once it succeeded. The launcher log's own locks are innermost: taken under any of
// these, they never wait for another. Every change of the state ends in `publish`, called with no
// lock held but work.folder_lock_ or updater.download_.published.
//
// Threads that run at most once at a time are `Task`s (the self-update check, the session check,
// the ping, the video): a start while one runs starts nothing. One work at a time holds
// `work_slot`; its release carries out what the player confirmed meanwhile. Flags: `signing_out`
// is raised by each sign-out and lowered by its thread; `just_shown` is consumed by a swap to
// false. All use sequentially consistent operations.
//
// The self-update is a part with an owner of its own (`Updater`, update/updater.h), which the
// front makes and reaches only through its own few calls; the page's update command forwards to
// it. So is the work engine (`WorkEngine`, work/work_engine.h: the work, the play, the quick
// check, the game folder's choice, the crash screen's buttons and what waits for a work's end);
// the page's and the shell's calls of it forward to it, and its release of the work slot runs
// the engine's after-work step. The operations of the other parts of the front (the background
// loop, the account flows, the small commands) are members of this class defined in their own
// files.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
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
#include "front/args.h"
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
#include "front/view.h"
#include "front/work/work_engine.h"
#include "game/build/install.h"
#include "game/checks/diag.h"
#include "game/catalog_refresh.h"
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

namespace testing {
class FrontWorld;  // testing/front_world.h
}

// --- the Telegram link and the password change (telegram.cpp, password_change.cpp) ----------

// A bot link the account service gave, not yet checked; the address is wiped when released.
struct BotLink {
  platform::Secret url;
  std::uint64_t expires_in = 0;  // seconds from the answer
};
// The answer of a link request: none when there was no service address or no session, or when
// the player signed out during the call.
using LinkAnswer = std::optional<std::expected<BotLink, core::AccountError>>;
// The answer of a password change: whether the credential store kept the new session; none as
// for a link.
using PasswordAnswer = std::optional<std::expected<bool, core::AccountError>>;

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
  // Locks the state, applies `fn` to it, releases the lock and publishes: the one way a change
  // of the state reaches the window. Gives what `fn` gives. The caller holds no lock but
  // folder_lock (the same rule as `publish`).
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
  // The `view` command: the current view, numbered like the emitted ones and never emitted.
  [[nodiscard]] View view() override;

  // A press on the update card; gives an address or folder for the shell to open.
  [[nodiscard]] std::optional<std::string> update_act(UpdateAct act) override;

  // --- account flows (account_flows.cpp, session_check.cpp) --------------------------------

  // The sign-in screen's three commands. Each is dropped (its password wiped, nothing
  // published) while the attempt lock holds its form, a request of the form runs or a player is
  // signed in; otherwise the form is reset to it and, with a known account service, its worker
  // is started, else the offline banner is shown.
  void login(std::string username, platform::Secret password) override;
  void register_account(std::string invite, std::string username, platform::Secret password,
                        bool accept_terms, bool accept_consent) override;
  void reset(std::string username, std::string code, platform::Secret password) override;
  // The end of a submission, on its worker: signs the player in with the session or shows the
  // refusal on the form; publishes.
  void apply_sign_in(FormKind kind, std::expected<core::Session, core::AccountError> result);

  // Starts a session check unless nobody is signed in, no account service is known or a check
  // runs already.
  void check_session();
  // Tells the service this computer's UTC offset, once per sign-in.
  void tell_time_zone();
  // The `logout` command: asks first while a work runs, else signs out; publishes.
  void logout() override;
  // How far a sign-out reaches.
  enum class Reach : std::uint8_t {
    kService,  // this computer at once, then the account service on a thread of its own
    kHere,     // this computer only, the kept login included, before returning: the program ends
  };
  // The player's sign-out: forgets everything of the account at once and tells the service on a
  // thread of its own, or, when the program is ending, forgets the kept login before it returns
  // and tells the service nothing. Does not publish.
  void sign_out(Reach reach = Reach::kService);

  // Local sign-out after the account service closed the session: clears the name, the form,
  // the account dialog and the Telegram state, shows the "sign in again" banner when asked,
  // drops the session, forgets the bot link, the last work kind and the kept session. Does not
  // publish.
  void session_closed(bool banner);
  // Forgets the bot link: raises `link_generation` (so stale answers are dropped) and wipes the
  // kept link.
  void forget_link();

  // --- the account menu, the Telegram link and the password change (telegram.cpp,
  //     account_menu.cpp, password_change.cpp) ----------------------------------------------

  // The `account_act` command: opens or closes a dialog, opens the kept bot link again, the bot
  // or one of the brand's documents; publishes in every case.
  void account_act(AccountAct act) override;
  // Opens a fresh dialog of `kind` (the link dialog for a password while no Telegram is linked)
  // when one may open; asks the service about the account when its Telegram is not known yet.
  // Does not publish.
  void open_dialog(DialogKind kind);
  // Accepts a submission of the open dialog of `kind` when it asks, is idle and not locked:
  // marks it busy, publishes and gives the submission's generation. None changes nothing.
  [[nodiscard]] std::optional<std::uint64_t> submit_dialog(DialogKind kind);
  // The `link_telegram` command.
  void link_telegram(platform::Secret password) override;
  // The end of a link request of `generation`: opens a bot link of the edition and starts the
  // wait, or shows why not. An answer of an older generation is dropped.
  void apply_link(std::uint64_t generation, LinkAnswer answer);
  // The wait of `generation` ran out, or found the link made; each publishes.
  void link_expired(std::uint64_t generation);
  void link_confirmed(std::uint64_t generation);
  // Opens the one-time prompt's link dialog in `locked` (the state, held by the caller) and
  // raises the generation.
  void open_asked_link_dialog(FrontState& locked);
  // Takes the service's account answer as the Telegram state and asks once per account and
  // computer to link a Telegram. Does not publish.
  void apply_me(const proto::MeResponse& me);
  // The `change_password` command.
  void change_password(std::string code, platform::Secret password) override;
  // The end of a password change of `generation`.
  void apply_password_change(std::uint64_t generation, PasswordAnswer answer);

  // The pause between two questions of a link wait.
  static constexpr std::chrono::milliseconds kLinkRound{3000};
  // The end of the last link wait started, so that its owner may wait for it; null before.
  Guarded<std::shared_ptr<const ThreadEnd>> link_wait{lock_rank::Rank::kLinkWait};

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

  // The clocks of the environment the data folder is reached through.
  [[nodiscard]] platform::clock::Clock& clock() const { return config.data_dir.env().clock; }
  // The wall clock in Unix seconds.
  [[nodiscard]] std::uint64_t now_unix() const;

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
  // The selected world's poster or video named by `hash`, once its file is present and whole.
  [[nodiscard]] std::optional<game::ArtFile> art(std::string_view hash);

  // --- the computer checks and the saved files (checks.cpp, saves.cpp) ------------------------

  // Starts the checks thread unless one runs or a work runs: true when checks run after the
  // call, false when the work phase is not Idle (or the thread could not start).
  bool run_checks();
  // The `diagnose` command.
  void diagnose() override;
  // The checks on the calling thread, each input copied under its own lock; the folder is
  // prepared and the probes made with no lock held. Stores and publishes nothing.
  [[nodiscard]] std::vector<game::Check> computer_checks();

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

  // What the background loop keeps between its passes: when the last catalog refresh and the
  // last ping started.
  struct BackgroundMarks {
    std::optional<std::chrono::steady_clock::time_point> refreshed_at;
    std::optional<std::chrono::steady_clock::time_point> pinged_at;
  };
  // One pass of the background loop (the thread runs one a second; tests run them one by one).
  void background_pass(BackgroundMarks& marks);

  // --- fields -------------------------------------------------------------------------------

  const FrontConfig config;
  const std::shared_ptr<Shell> shell;
  LauncherLog log;  // opened first, so construction can log
  const core::Agents agents;

  Guarded<LastView> last{lock_rank::Rank::kLast};
  Guarded<FrontState> state{lock_rank::Rank::kState};

  // The values threads need without the state lock, each under its own mutex.
  struct Slots {
    Guarded<std::shared_ptr<const BuildData>> build{lock_rank::Rank::kBuild};
    Guarded<std::optional<std::string>> accounts_url{lock_rank::Rank::kAccountsUrl};
    Guarded<std::optional<core::Session>> session{lock_rank::Rank::kSession};
    Guarded<std::filesystem::path> game_root{lock_rank::Rank::kGameRoot};
    // names servers; replaced whole
    Guarded<std::shared_ptr<const proto::Catalog>> catalog{lock_rank::Rank::kCatalog};
    // The video hash last attempted, and when.
    Guarded<std::optional<std::pair<std::string, std::chrono::steady_clock::time_point>>>
        video_tried{lock_rank::Rank::kVideoTried};
    Guarded<std::optional<VideoJob>> video_job{lock_rank::Rank::kVideoJob};
    // wiped when released
    Guarded<std::optional<platform::Secret>> telegram_link{lock_rank::Rank::kTelegramLink};
    Guarded<std::optional<std::chrono::steady_clock::time_point>> last_session_check{
        lock_rank::Rank::kLastSessionCheck};
    // signed in by registration
    Guarded<std::optional<std::string>> registered_account{lock_rank::Rank::kRegisteredAccount};
  } slots;

  lock_rank::Mutex account_lock{lock_rank::Rank::kAccount};  // one account request at a time

  std::atomic<std::uint64_t> link_generation{0};  // raised when the account dialog changes

 private:
  // The account flows' waits for a sign-out's thread, and that thread, lower `signing_out`.
  friend void wait_for_sign_out(Front& front);
  friend void sign_out_worker(const std::shared_ptr<Front>& front,
                              std::optional<core::Session> session, std::string address);

  struct Flags {
    std::atomic<bool> checks_started{false};  // the computer checks were started in this run
    std::atomic<bool> zone_pending{true};     // the time zone is still to be told
    std::atomic<bool> signing_out{false};
    // The work slot's bit: taken and freed only through `work_slot`.
    std::atomic<bool> work_busy{false};
    // The window is shown and not minimized. False until the shell first shows it, so that its
    // first showing counts as a change and refreshes at once.
    std::atomic<bool> shown{false};
    std::atomic<bool> just_shown{false};
  } flags;

  // One work at a time, held by the work engine and the self-update; every release carries out
  // the work engine's after-work step (a quit or sign-out confirmed meanwhile).
  WorkSlot work_slot{flags.work_busy, [this] { return work_.after_work(); }};

 public:
  // The threads that run at most once at a time.
  Task me_task;     // the session check (GET /me)
  Task ping_task;   // the selected server's ping
  Task video_task;  // the selected world's video

 private:
  friend class testing::FrontWorld;  // reaches the parts for their own tests

  // The background thread: one pass, then a pause of 1 s, for as long as the front exists.
  static void background_thread(std::weak_ptr<Front> weak, platform::clock::Clock& clock,
                                std::shared_ptr<ThreadEnd> end);
  // The view line of the log for `view`, written unless it repeats the last one.
  void log_view(const View& view);
  // Saves the settings and, when written, keeps them in the state (held by the caller).
  void save_settings(FrontState& locked, core::Settings settings);
  // Takes an accepted catalog: the listing, the poster, the video job and, unless a work runs,
  // the manifest of the selected build and a quick check when it changed.
  void accept_catalog(proto::Catalog catalog, bool offline);
  // The ping and video threads of the background loop.
  static void ping_thread(Front& front, const std::string& host, std::uint16_t port,
                          Task::Run& run);
  static void video_thread(Front& front);

  std::shared_ptr<ThreadEnd> destroyed_;  // set by `create`, marked by its deleter
  // How the parts change the state: as `change` does.
  Changes changes_{state, [this] { publish(); }};
  Updater updater_;
  WorkEngine work_;
};

// The bodies of the threads of the checks, the report and the log copy; each holds the front
// for its whole life.
void checks_worker(std::shared_ptr<Front> front);
void report_worker(std::shared_ptr<Front> front, std::filesystem::path destination);
void log_worker(std::shared_ptr<Front> front, std::filesystem::path source,
                std::filesystem::path destination);

}  // namespace front
