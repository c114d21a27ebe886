// Construction and start of the front, the failure it shows, and the local sign-out after the
// account service closed the session; see front.h for the locks.
#include "front/front.h"

#include <fmt/format.h>

#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include "core/files/files.h"
#include "core/files/game_root.h"
#include "core/version.h"
#include "front/update/upgrade.h"
#include "platform/folders.h"

namespace front {
namespace {

namespace text {
constexpr std::string_view kStarted = "launcher {} for {}";
constexpr std::string_view kFailure = "failure {}";
constexpr std::string_view kNoBackground = "the background thread did not start: {}";
constexpr std::string_view kNotForgotten = "the kept login was not forgotten: {}";
constexpr std::string_view kClosedTitle = "Войдите снова";
constexpr std::string_view kClosedText =
    "Сервер закрыл вход на этом компьютере: например, сменился пароль или был выход на всех "
    "устройствах.";
}  // namespace text

}  // namespace

// --- construction --------------------------------------------------------------------------

std::shared_ptr<Front> Front::create(FrontConfig config, std::shared_ptr<Shell> shell) {
  auto destroyed = std::make_shared<ThreadEnd>();
  std::shared_ptr<Front> front(new Front(Token{}, std::move(config), std::move(shell)),
                               [destroyed](Front* gone) {
                                 delete gone;
                                 destroyed->mark();
                               });
  front->destroyed_ = std::move(destroyed);
  return front;
}

Front::Front(Token, FrontConfig config_, std::shared_ptr<Shell> shell_)
    : config(std::move(config_)),
      shell(std::move(shell_)),
      log(LauncherLog::open(config.data_dir.logs(),
                            core::version::unix_seconds(config.data_dir.env().clock.wall()),
                            [&steady = config.data_dir.env().clock] { return steady.now(); })),
      updater_(Updater::Needs{
          .hook = config.update_hook,
          .data = config.data_dir,
          .brand_urls = config.brand.update_urls,
          .agents = agents,
          .log = log,
          .state = changes_,
          .work = work_slot,
          .account_lock = account_lock,
          .signing_out = flags.signing_out,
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
          .take_session =
              [this] {
                const std::lock_guard account(account_lock);
                return std::exchange(*slots.session.lock(), std::nullopt);
              },
          .give_back_session =
              [this](std::optional<core::Session> session) {
                slots.session.set(std::move(session));
              },
          .session_closed = [this](bool banner) { session_closed(banner); },
          .sign_out = [this] { sign_out(Reach::kService); },
          .sign_out_here = [this] { sign_out(Reach::kHere); },
          .shown = [this](bool visible) { shown(visible); },
          .refresh = [this] { flags.just_shown.store(true); },
          .set_memory = [this](std::uint32_t mb) { set_memory(mb); },
          .demand_update = [this] { updater_.demand(); },
          .keep_alive = [this] { return std::shared_ptr<const void>(shared_from_this()); }}) {
  const std::string version = proto::to_string(core::version::launcher_version());
  log.write(fmt::format(text::kStarted, version, config.target));

  std::optional<core::Session> kept = core::Session::restore(config.data_dir);

  std::filesystem::path root =
      config.game_root ? *config.game_root : config.data_dir.game_root(config.brand.folder);

  FrontState initial;
  initial.version = version;
  initial.bot = config.brand.telegram_bot;
  initial.target = config.target;
  initial.translocated = config.translocated;
  initial.root = root;

  upgrade::InitialUpdate update = upgrade::initial_state(
      config.update_hook != nullptr, config.brand.update_key, config.translocated);
  initial.update = std::move(update.state);
  if (update.log) log.write(*update.log);

  initial.settings = config.data_dir.load_settings();
  initial.home = platform::folders::home();
  if (kept) initial.nick = kept->account.username;

  *state.lock() = std::move(initial);
  *slots.session.lock() = std::move(kept);
  *slots.game_root.lock() = std::move(root);
  last.lock()->emitted = clock().now();
}

std::uint64_t Front::now_unix() const { return core::version::unix_seconds(clock().wall()); }

std::shared_ptr<const ThreadEnd> Front::start() {
  if (updater_.install_kept() == Updater::HandOver::kHandedOver) return nullptr;
  auto end = std::make_shared<ThreadEnd>();
  try {
    std::thread(&Front::background_thread, weak_from_this(), std::ref(clock()), end).detach();
  } catch (const std::system_error& error) {
    log.write(fmt::format(text::kNoBackground, error.what()));
    return nullptr;
  }
  return end;
}

std::expected<std::filesystem::path, core::Failure> Front::game_root() {
  const std::filesystem::path root = slots.game_root.get();
  return core::game_root::prepare_root(config.data_dir.env(), root);
}

// --- failures and the local sign-out ---------------------------------------------------------

void Front::apply_failure(const core::Failure& failure) {
  log.write(fmt::format(text::kFailure, failure.text()));
  if (failure.code == core::FailureCode::Auth02) {
    session_closed(true);
    return;
  }
  state.lock()->failure = failure;
}

void Front::session_closed(bool banner) {
  {
    auto s = state.lock();
    s->nick.reset();
    s->form.reset(FormKind::kLogin);
    if (banner) {
      s->form.banner = Banner{.bad = false,
                              .title = std::string(text::kClosedTitle),
                              .text = std::string(text::kClosedText)};
    }
    s->telegram = TelegramState{};
    s->dialog.reset();
    // Dropping the session wipes its tokens.
    slots.session.lock()->reset();
  }
  forget_link();
  work_.forget_last_work();
  if (auto forgotten = core::account::forget_session(config.data_dir); !forgotten) {
    log.write(fmt::format(text::kNotForgotten, forgotten.error().text));
  }
}

void Front::forget_link() {
  link_generation.fetch_add(1);
  slots.telegram_link.lock()->reset();
}

// --- the self-update ---------------------------------------------------------------------------

std::optional<std::string> Front::update_act(UpdateAct act) { return updater_.act(act); }

}  // namespace front
