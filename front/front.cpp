// Construction and start of the front and the failure it shows; see front.h for the locks.
#include "front/front.h"

#include <fmt/format.h>

#include <utility>

#include "core/files/files.h"
#include "core/files/game_root.h"
#include "core/version.h"
#include "front/update/upgrade.h"
#include "platform/folders.h"

namespace front {
namespace {

namespace text {
// The constructor fills the placeholders in order, the version first and then the target; swapping
// its arguments would still compile, as both are text.
constexpr std::string_view kStarted = "launcher {} for {}";
constexpr std::string_view kFailure = "failure {}";
}  // namespace text

}  // namespace

// --- construction --------------------------------------------------------------------------

std::shared_ptr<Front> Front::create(FrontConfig config, std::shared_ptr<Shell> shell) {
  // The end mark is shared by the front and its deleter. The deleter captures its own copy,
  // because the front's member is already gone when the mark has to be set.
  auto destroyed = std::make_shared<ThreadEnd>();
  // The custom deleter is why the object is built with `new` and not with `std::make_shared`,
  // which takes no deleter.
  std::shared_ptr<Front> front(new Front(Token{}, std::move(config), std::move(shell)),
                               [destroyed](Front* gone) {
                                 // The mark comes after the delete, so whoever sees it knows that
                                 // the destructor and those of all the members have finished.
                                 // Marking first would report the end while members were still
                                 // being torn down.
                                 delete gone;
                                 destroyed->mark();
                               });
  front->destroyed_ = std::move(destroyed);
  return front;
}

// Wires the parts together through references and callbacks. Some callbacks reach parts built
// later: the account's `forget_last_work` uses `work_`, and the work engine's `refresh` uses
// `background_`. They may therefore be stored during construction but not called. The same holds
// for `keep_alive`, since `shared_from_this` throws until a `shared_ptr` owns the front. Members
// are built in the order the class declares them, not the order written here, so `account_` must
// be declared before `updater_`, which calls `request_lock` and `signing_out` on it at once.
Front::Front(Token, FrontConfig config_, std::shared_ptr<Shell> shell_)
    : config(std::move(config_)),
      shell(std::move(shell_)),
      log(LauncherLog::open(config.data_dir.logs(),
                            core::version::unix_seconds(config.data_dir.env().clock.wall()),
                            [&steady = config.data_dir.env().clock] { return steady.now(); })),
      account_(Account::Needs{
          .data = config.data_dir,
          .brand = config.brand,
          .agents = agents,
          .log = log,
          .state = changes_,
          .shell = *shell,
          .work = work_slot,
          .forget_last_work = [this] { work_.forget_last_work(); },
          .keep_alive = [this] { return std::shared_ptr<const void>(shared_from_this()); }}),
      updater_(Updater::Needs{
          .hook = config.update_hook,
          .data = config.data_dir,
          .brand_urls = config.brand.update_urls,
          .agents = agents,
          .log = log,
          .state = changes_,
          .work = work_slot,
          .account_lock = account_.request_lock(),
          .signing_out = account_.signing_out(),
          .after_work_asked = [this] { return work_.after_work_asked(); },
          .leaving = [this] { return work_.leaving(); },
          .leave = [this] { work_.leave(); },
          .keep_alive = [this] { return std::shared_ptr<const void>(shared_from_this()); }}),
      work_(WorkEngine::Needs{
          .data = config.data_dir,
          .target = config.target,
          .brand_folder = config.brand.folder,
          .play_timing = config.play_timing,
          .agents = agents,
          .log = log,
          .state = changes_,
          .work = work_slot,
          .shell = *shell,
          .build = slots.build,
          .game_root = slots.game_root,
          .apply_failure = [this](const core::Failure& failure) { apply_failure(failure); },
          .take_session = [this] { return account_.take_session(); },
          .give_back_session =
              [this](std::optional<core::Session> session) {
                account_.restore_session(std::move(session));
              },
          .account_client = [this](std::string_view address) { return account_.client(address); },
          .forget_kept_login = [this] { account_.forget_kept_login(); },
          .session_closed = [this](bool banner) { account_.session_closed(banner); },
          .sign_out = [this] { account_.sign_out(Account::Reach::kService); },
          .sign_out_here = [this] { account_.sign_out(Account::Reach::kHere); },
          .shown = [this](bool visible) { shown(visible); },
          .refresh = [this] { background_.refresh_at_once(); },
          .set_memory = [this](std::uint32_t mb) { set_memory(mb); },
          .demand_update = [this] { updater_.demand(); },
          .checks_after_work = [this] { checks_after_work(); },
          .keep_alive = [this] { return std::shared_ptr<const void>(shared_from_this()); }}),
      background_(Background::Needs{
          .data = config.data_dir,
          .brand = config.brand,
          .build_keys = config.build_keys,
          .target = config.target,
          .agents = agents,
          .log = log,
          .state = changes_,
          .work = work_slot,
          .updater = updater_,
          .build = slots.build,
          .earlier_instance = [this] { return work_.earlier_instance(); },
          .shown = flags.shown,
          .apply_failure = [this](const core::Failure& failure) { apply_failure(failure); },
          .accounts_named = [this](const std::string& url) { account_.set_accounts_url(url); },
          .check_build = [this] { work_.check_build(); },
          .run_owed_check = [this] { work_.run_owed_check(); },
          .retry_waits = [this] { return work_.retry_waits(); },
          .run_checks_once =
              [this] {
                // The flag is set only when `run_checks` gives true; after a false the next call
                // tries again. Once it is set, the checks are not run through here any more.
                if (!flags.checks_started.load() && run_checks()) flags.checks_started.store(true);
              },
          .last_session_check = [this] { return account_.last_session_check(); },
          .check_session = [this] { account_.check_session(); },
          .keep_alive = [this] { return std::shared_ptr<const void>(shared_from_this()); }}) {
  const std::string version = proto::to_string(core::version::launcher_version());
  log.write(fmt::format(text::kStarted, version, config.target));

  // The restored session is used twice below: its user name is copied into the first state, then
  // the session itself moves to the account part.
  std::optional<core::Session> kept = core::Session::restore(config.data_dir);

  // A root given in the configuration wins; otherwise the data directory gives the one for the
  // brand's folder.
  std::filesystem::path root =
      config.game_root ? *config.game_root : config.data_dir.game_root(config.brand.folder);

  // The first state is put together in a local and stored by one assignment under the lock, so no
  // reader can find it half filled. The root is copied here because the slot below takes the
  // original.
  FrontState initial;
  initial.version = version;
  initial.bot = config.brand.telegram_bot;
  initial.target = config.target;
  initial.translocated = config.translocated;
  initial.root = root;

  // Gives the update card's first state and, where there is one, a line for the log; only the
  // state goes into the front's state.
  upgrade::InitialUpdate update = upgrade::initial_state(
      config.update_hook != nullptr, config.brand.update_key, config.translocated);
  initial.update = std::move(update.state);
  if (update.log) log.write(*update.log);

  initial.settings = config.data_dir.load_settings();
  initial.home = platform::folders::home();
  // Must come before the session is moved away below. Without a kept session the nick stays at its
  // default.
  if (kept) initial.nick = kept->account.username;

  *state.lock() = std::move(initial);
  // An empty optional is passed on as well when no session was kept.
  account_.restore_session(std::move(kept));
  *slots.game_root.lock() = std::move(root);
  // Counts the age of the last emitted view from construction, on the front's own clock, instead
  // of from the field's default.
  last.lock()->emitted = clock().now();
}

// Uses the wall clock, which the system may set forward or back; intervals are measured with
// `clock().now()` instead.
std::uint64_t Front::now_unix() const { return core::version::unix_seconds(clock().wall()); }

// Must be called on a front that `create` made, as `weak_from_this` is empty without an owning
// `shared_ptr`. The loop is handed a weak pointer, so that argument alone does not keep the front
// alive.
std::shared_ptr<const ThreadEnd> Front::start() {
  // A kept update goes first. If it was handed over, the background loop is not started and the
  // caller gets null, which it must tell apart from a running loop's end mark.
  if (updater_.install_kept() == Updater::HandOver::kHandedOver) return nullptr;
  return background_.start(weak_from_this());
}

std::expected<std::filesystem::path, core::Failure> Front::game_root() {
  // Works on a copy, so a root chosen while the folder is being prepared takes effect from the
  // next call.
  const std::filesystem::path root = slots.game_root.get();
  return core::game_root::prepare_root(config.data_dir.env(), root);
}

// --- failures ----------------------------------------------------------------------------------

void Front::apply_failure(const core::Failure& failure) {
  // Logged before the branch, so a failure that ends the session leaves a line too.
  log.write(fmt::format(text::kFailure, failure.text()));
  // This code closes the session instead of becoming the failure in the state; whatever failure
  // the state already holds is not overwritten here.
  if (failure.code == core::FailureCode::Auth02) {
    account_.session_closed(true);
    return;
  }
  // Replaces an earlier failure. The lock lasts for this statement only, and nothing is published
  // here.
  state.lock()->failure = failure;
}

// --- the self-update ---------------------------------------------------------------------------

std::optional<std::string> Front::update_act(UpdateAct act) {
  // Asked before the state lock is taken. Without a target the card keeps what it said.
  std::optional<std::string> target = updater_.act(act);
  if (target) {
    // The player asks again: what the card said of a target that did not open goes.
    bool took_back = false;
    {
      // Only a note that belongs to the update card is cleared; one left by another place stays.
      // The block ends the lock before `publish` runs, the same order `Changes::change` keeps.
      const auto s = state.lock();
      took_back = s->unopened_link && s->unopened_link->place == LinkPlace::kUpdate;
      if (took_back) s->unopened_link.reset();
    }
    // Publishes only when a note was really removed, so an ordinary press causes no extra view
    // from here.
    if (took_back) publish();
  }
  return target;
}

// --- the account's page commands ---------------------------------------------------------------

void Front::login(std::string username, platform::Secret password) {
  // The arguments are moved on, here and in the commands below, so the front keeps no copy of a
  // password.
  account_.login(std::move(username), std::move(password));
}
void Front::register_account(std::string invite, std::string username, platform::Secret password,
                             bool accept_terms, bool accept_consent) {
  // Both consents are passed on as given; the front does not judge them.
  account_.register_account(std::move(invite), std::move(username), std::move(password),
                            accept_terms, accept_consent);
}
void Front::reset(std::string username, std::string code, platform::Secret password) {
  // The name and the code are both plain strings, so the compiler would not notice if they were
  // swapped.
  account_.reset(std::move(username), std::move(code), std::move(password));
}
void Front::logout() { account_.logout(); }
void Front::account_act(AccountAct act) { account_.account_act(act); }
void Front::link_telegram(platform::Secret password) {
  account_.link_telegram(std::move(password));
}
void Front::change_password(std::string code, platform::Secret password) {
  account_.change_password(std::move(code), std::move(password));
}

}  // namespace front
