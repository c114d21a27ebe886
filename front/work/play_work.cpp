// The play work: hands the session and the request to the play sequence, turns its events into
// the work's phase (minimizing the launcher while the game runs) and its outcome into the crash
// screen, a failure or a maintenance message. Also the thread that closes a game of an earlier
// run.
#include "front/work/play_work.h"

#include <fmt/format.h>

#include <atomic>
#include <optional>
#include <utility>
#include <variant>

#include "core/account/client.h"
#include "front/front.h"
#include "front/speed.h"
#include "game/java/launch.h"
#include "game/run/gamelog.h"
#include "game/run/play.h"

namespace front {
namespace {

namespace text {
constexpr std::string_view kEnded = "the game ended: {}; its output: {}";
constexpr std::string_view kStrictWhile = "a strict folder changed while the game ran: {}";
constexpr std::string_view kCrashed = "the game crashed: {}; the cause: {}; its report: {}";
constexpr std::string_view kNoReport = "none";
constexpr std::string_view kStarted = "the game started: process {}, its output {}";
constexpr std::string_view kBeatOk = "the heartbeat gets through again";
constexpr std::string_view kBeatLost = "the heartbeat does not get through";
constexpr std::string_view kStrict = "a strict folder changed: {}";
constexpr std::string_view kNotClosed = "the earlier game was not closed: {}";
}  // namespace text

constexpr std::chrono::milliseconds kAttemptDelay = std::chrono::seconds(5);
constexpr std::chrono::milliseconds kCloseGrace = std::chrono::seconds(10);

// What the play callback works with; `started` is read by the play work once play returns.
struct PlayContext {
  Front& front;
  SpeedMeter& meter;
  std::atomic<bool> started{false};
};

void set_phase(Front& front, WorkPhase phase) {
  front.state.lock()->phase = std::move(phase);
  front.publish();
}

void on_game_event(PlayContext& context, const game::PlayEvent& event) {
  Front& front = context.front;
  std::visit(
      [&](const auto& e) {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, game::PlayEvent::Install>) {
          front.apply_progress(e.progress, context.meter);
        } else if constexpr (std::is_same_v<E, game::PlayEvent::Checking>) {
          set_phase(front, WorkPhase{WorkPhase::Working{}});
        } else if constexpr (std::is_same_v<E, game::PlayEvent::Launching>) {
          set_phase(front, WorkPhase{WorkPhase::Launching{}});
        } else if constexpr (std::is_same_v<E, game::PlayEvent::Started>) {
          front.log.write(fmt::format(text::kStarted, e.pid, e.log.string()));
          context.started.store(true);
          const std::uint64_t now = front.now_unix();
          front.game_started_at.store(now);
          front.shown(false);
          front.shell->window(Shell::kMinimize);
          set_phase(front, WorkPhase{WorkPhase::InGame{.since = now, .heartbeat_ok = true}});
        } else if constexpr (std::is_same_v<E, game::PlayEvent::Heartbeat>) {
          front.log.write(std::string(e.ok ? text::kBeatOk : text::kBeatLost));
          {
            auto s = front.state.lock();
            if (auto* in_game = std::get_if<WorkPhase::InGame>(&s->phase.value)) {
              in_game->heartbeat_ok = e.ok;
            }
          }
          front.publish();
        } else if constexpr (std::is_same_v<E, game::PlayEvent::StrictChanged>) {
          front.log.write(fmt::format(text::kStrict, e.path));
        } else {
          static_assert(std::is_same_v<E, game::PlayEvent::Ended>);
          set_phase(front, WorkPhase{WorkPhase::Ending{}});
        }
      },
      event.value);
}

}  // namespace

std::string debug_text(const game::CrashCause& cause) {
  if (const auto* unknown = std::get_if<game::CrashCause::Unknown>(&cause.kind)) {
    return fmt::format("Unknown {{ sign: {:?} }}", unknown->sign);
  }
  return "Memory";
}

std::string debug_text(const core::GameEnd& end) {
  using core::GameEnd;
  return std::visit(
      [](const auto& e) -> std::string {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, GameEnd::Quit>) {
          return "Quit";
        } else if constexpr (std::is_same_v<E, GameEnd::Closed>) {
          return "Closed";
        } else if constexpr (std::is_same_v<E, GameEnd::Refused>) {
          return fmt::format("Refused {{ reason: {:?}, text: {:?} }}", e.reason, e.text);
        } else {
          return fmt::format("Crashed {{ status: {:?}, report: {} }}", e.status,
                             e.report ? fmt::format("Some({:?})", e.report->string()) : "None");
        }
      },
      end.ending);
}

WorkResult Front::run_play(const game::BuildTarget& target, const BuildData& build,
                           SpeedMeter& meter) {
  std::optional<core::Session> session;
  {
    const std::lock_guard account(account_lock);
    session = std::exchange(*slots.session.lock(), std::nullopt);
  }
  if (!session) {
    session_closed(false);
    return WorkResult::done(false);
  }
  const core::Settings settings = config.data_dir.load_settings();
  const core::AccountClient account{
      .agents = agents, .base = build.accounts_url, .data = config.data_dir};
  const game::PlayRequest request{
      .attempt_delay = kAttemptDelay,
      .close_grace = kCloseGrace,
      .target = target,
      .account = account,
      .server = build.server,
      .platform = config.target,
      .logs = config.data_dir.logs(),
      .end_game = flags.end_game,
      .catalog_sequence = build.sequence,
      .memory_mb = game::launch::game_memory_mb(build.manifest.memory, settings.memory_mb),
      .timing = config.play_timing};
  PlayContext context{.front = *this, .meter = meter};
  const game::PlayOutcome outcome =
      game::play::play(config.data_dir.env(), request, *session,
                       [&context](const game::PlayEvent& event) { on_game_event(context, event); });
  slots.session.set(std::move(session));
  if (context.started.load()) {
    flags.minimized_by_close.store(false);
    shell->window(Shell::kReveal);
    if (!flags.shown.exchange(true)) flags.just_shown.store(true);
  }

  if (!outcome) {
    const auto& error = outcome.error().value;
    if (const auto* failure = std::get_if<core::Failure>(&error)) {
      return WorkResult::failed(*failure);
    }
    if (const auto* earlier = std::get_if<game::PlayError::EarlierGame>(&error)) {
      state.lock()->earlier_game = earlier->lock;
    } else if (const auto* maintenance = std::get_if<game::PlayError::Maintenance>(&error)) {
      state.lock()->maintenance = maintenance->message;
    }
    return WorkResult::done(false);
  }

  const game::GameSession& game = *outcome;
  log.write(fmt::format(text::kEnded, debug_text(game.end), game.log.string()));
  if (game.strict_change) log.write(fmt::format(text::kStrictWhile, *game.strict_change));
  if (const auto* crashed = std::get_if<core::GameEnd::Crashed>(&game.end.ending)) {
    game::ExitAnalysis analysis = game::gamelog::analyse_exit(config.data_dir.env(), game.log,
                                                              crashed->report, crashed->status);
    log.write(
        fmt::format(text::kCrashed, crashed->status, debug_text(analysis.cause),
                    crashed->report ? crashed->report->string() : std::string(text::kNoReport)));
    const std::uint64_t started = game_started_at.load();
    const std::uint64_t now = now_unix();
    const std::uint64_t played = started != 0 && now >= started ? now - started : 0;
    state.lock()->crash = CrashState{.lines = std::move(analysis.lines),
                                     .game_log = game.log,
                                     .cause = std::move(analysis.cause),
                                     .log_save = SaveStatus{SaveStatus::Idle{}},
                                     .played_secs = played,
                                     .memory_mb = request.memory_mb};
    return WorkResult::done(true);
  }
  if (auto failure = core::failure::from_game_end(game.end)) {
    return WorkResult::failed(std::move(*failure));
  }
  return WorkResult::done(true);
}

void Front::close_earlier_game(const std::filesystem::path& instance, WorkSlot::Hold& work) {
  if (auto stopped = game::launch::stop_earlier_game(config.data_dir.env(), instance, kCloseGrace);
      !stopped) {
    log.write(fmt::format(text::kNotClosed, stopped.error().text));
  }
  end_closing_earlier(work);
}

void Front::end_closing_earlier(WorkSlot::Hold& work) {
  state.lock()->phase = WorkPhase{WorkPhase::Idle{}};
  if (work.release()) return;
  check_build();
  publish();
}

}  // namespace front
