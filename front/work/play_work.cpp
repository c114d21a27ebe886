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
#include "front/front.h"  // BuildData
#include "front/speed.h"
#include "front/work/work_engine.h"
#include "game/java/launch.h"
#include "game/run/gamelog.h"
#include "game/run/play.h"
#include "platform/text_path.h"

namespace front {
namespace {

namespace text {
constexpr std::string_view kEnded = "the game ended: {}; its output: {}";
// Written once from the outcome after the game has ended; kStrict is written for each event while
// it runs.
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
// Used both for the game this launcher starts and for one left by an earlier run.
constexpr std::chrono::milliseconds kCloseGrace = std::chrono::seconds(10);

}  // namespace

// Gives the cause as log text, with the sign quoted: `Unknown { sign: "IllegalStateException" }`.
// The doubled braces in the format print as single ones. Whatever is not Unknown prints as Memory,
// so a further kind of cause needs its own branch here.
std::string debug_text(const game::CrashCause& cause) {
  if (const auto* unknown = std::get_if<game::CrashCause::Unknown>(&cause.kind)) {
    return fmt::format("Unknown {{ sign: {:?} }}", unknown->sign);
  }
  return "Memory";
}

// Gives the ending as log text by choosing a branch for the held type at compile time. The last
// branch takes whatever is left and reads `status` and `report`, so a new ending without those
// fields would not compile.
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
          // The report is optional: a crash without one ends in `report: None }`, one with a path
          // in `report: Some("...") }`.
          return fmt::format(
              "Crashed {{ status: {:?}, report: {} }}", e.status,
              e.report ? fmt::format("Some({:?})", platform::text_path::to_text(*e.report))
                       : "None");
        }
      },
      end.ending);
}

// Replaces the phase whole, so whatever the former one held is lost; the events that must keep a
// part of it edit the state themselves.
void WorkEngine::set_phase(WorkPhase phase) {
  needs_.state.change([&](FrontState& s) { s.phase = std::move(phase); });
}

// Turns each event of the play sequence into a phase, a log line or both. `started` is set only by
// Started and tells run_play afterwards whether there is a hidden window to bring back.
void WorkEngine::on_game_event(const game::PlayEvent& event, SpeedMeter& meter,
                               std::atomic<bool>& started) {
  std::visit(
      [&](const auto& e) {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, game::PlayEvent::Install>) {
          apply_progress(e.progress, meter);
        } else if constexpr (std::is_same_v<E, game::PlayEvent::Checking>) {
          // The play's own check before the start, after the install's: it stays the
          // preparing step the button already shows.
          needs_.state.change([](FrontState& s) {
            // `working` points into the phase being replaced, so `prepared` is read while the new
            // value is built, before the assignment. In any phase other than Working it is null
            // and `prepared` becomes false.
            const auto* working = std::get_if<WorkPhase::Working>(&s.phase.value);
            s.phase = WorkPhase{WorkPhase::Working{
                .eta = {}, .progress = {}, .rate = 0, .prepared = working && working->prepared}};
          });
        } else if constexpr (std::is_same_v<E, game::PlayEvent::Launching>) {
          set_phase(WorkPhase{WorkPhase::Launching{}});
        } else if constexpr (std::is_same_v<E, game::PlayEvent::Started>) {
          needs_.log.write(fmt::format(text::kStarted, e.pid, platform::text_path::to_text(e.log)));
          // Set before the window is touched, so run_play restores it whatever happens to the game
          // next.
          started.store(true);
          const std::uint64_t now = now_unix();
          // The same moment goes into the phase and into this field; the field outlives the phase
          // and gives the playing time after a crash.
          game_started_at_.store(now);
          // The launcher counts as hidden before the window is minimized; run_play undoes the two
          // in reverse order.
          needs_.shown(false);
          needs_.shell.window(Shell::kMinimize);
          set_phase(WorkPhase{WorkPhase::InGame{.since = now, .heartbeat_ok = true}});
        } else if constexpr (std::is_same_v<E, game::PlayEvent::Heartbeat>) {
          needs_.log.write(std::string(e.ok ? text::kBeatOk : text::kBeatLost));
          needs_.state.change([&](FrontState& s) {
            // A heartbeat result that comes in another phase, such as Ending, is logged but must
            // not bring InGame back.
            if (auto* in_game = std::get_if<WorkPhase::InGame>(&s.phase.value)) {
              in_game->heartbeat_ok = e.ok;
            }
          });
        } else if constexpr (std::is_same_v<E, game::PlayEvent::StrictChanged>) {
          needs_.log.write(fmt::format(text::kStrict, e.path));
        } else {
          // Makes a new kind of event a compile error here instead of letting it pass as the end
          // of the game.
          static_assert(std::is_same_v<E, game::PlayEvent::Ended>);
          set_phase(WorkPhase{WorkPhase::Ending{}});
        }
      },
      event.value);
}

// Runs one play from taking the session to judging the outcome. The result is done(true) once a
// game has run, even if it crashed, done(false) when none ran and there is no failure to show, and
// failed otherwise.
WorkResult WorkEngine::run_play(const game::BuildTarget& target, const BuildData& build,
                                SpeedMeter& meter) {
  // The session is moved out of its slot for the whole play, so from here on it has to be given
  // back.
  std::optional<core::Session> session = needs_.take_session();
  if (!session) {
    needs_.session_closed(false);
    return WorkResult::done(false);
  }
  // Loaded anew for each play, so a changed memory setting applies to the next game.
  const core::Settings settings = needs_.data.load_settings();
  const core::AccountClient account = needs_.account_client(build.accounts_url);
  // `memory_mb` is worked out once, from the manifest and the player's setting; the crash screen
  // later shows this same number.
  const game::PlayRequest request{
      .attempt_delay = kAttemptDelay,
      .close_grace = kCloseGrace,
      .target = target,
      .account = account,
      .server = build.server,
      .platform = needs_.target,
      .logs = needs_.data.logs(),
      .end_game = end_game_,
      .catalog_sequence = build.sequence,
      .memory_mb = game::launch::game_memory_mb(build.manifest.memory, settings.memory_mb),
      .timing = needs_.play_timing};
  // Read by the play work once play returns.
  std::atomic<bool> started{false};
  // Returns only when the play is over. The callback refers to `meter` and `started` on this
  // stack, so it must not be called after that.
  const game::PlayOutcome outcome =
      game::play::play(needs_.data.env(), request, *session,
                       [&](const game::PlayEvent& event) { on_game_event(event, meter, started); });
  // Done before the outcome is looked at, so that each return below leaves the session back in its
  // slot.
  needs_.give_back_session(std::move(session));
  // A play that ended before the game started never minimized the window, so there is nothing to
  // reveal.
  if (started.load()) {
    minimized_by_close_.store(false);
    needs_.shell.window(Shell::kReveal);
    needs_.shown(true);
  }

  if (!outcome) {
    // Only a core::Failure becomes a failed work. An earlier game still running and maintenance
    // are put into the state instead, each with its own field for the view to show.
    const auto& error = outcome.error().value;
    if (const auto* failure = std::get_if<core::Failure>(&error)) {
      return WorkResult::failed(*failure);
    }
    if (const auto* earlier = std::get_if<game::PlayError::EarlierGame>(&error)) {
      needs_.state.quietly([&](FrontState& s) { s.earlier_game = earlier->lock; });
    } else if (const auto* maintenance = std::get_if<game::PlayError::Maintenance>(&error)) {
      needs_.state.quietly([&](FrontState& s) { s.maintenance = maintenance->message; });
    }
    return WorkResult::done(false);
  }

  const game::GameSession& game = *outcome;
  needs_.log.write(
      fmt::format(text::kEnded, debug_text(game.end), platform::text_path::to_text(game.log)));
  if (game.strict_change) needs_.log.write(fmt::format(text::kStrictWhile, *game.strict_change));
  if (const auto* crashed = std::get_if<core::GameEnd::Crashed>(&game.end.ending)) {
    // Reads the game's output and the report, if there is one, to find the cause and the lines to
    // show; the status serves when neither names it.
    game::ExitAnalysis analysis =
        game::gamelog::analyse_exit(needs_.data.env(), game.log, crashed->report, crashed->status);
    // Has to come before the state change below, which moves the cause out of `analysis`.
    needs_.log.write(fmt::format(text::kCrashed, crashed->status, debug_text(analysis.cause),
                                 crashed->report ? platform::text_path::to_text(*crashed->report)
                                                 : std::string(text::kNoReport)));
    const std::uint64_t since = game_started_at_.load();
    const std::uint64_t now = now_unix();
    // Guards the unsigned subtraction: a start at 1000 and an end at 1090 give 90 seconds, while
    // an end at 990, after the clock was set back, gives 0 instead of a huge number. No recorded
    // start also gives 0.
    const std::uint64_t played = since != 0 && now >= since ? now - since : 0;
    needs_.state.quietly([&](FrontState& s) {
      s.crash = CrashState{.lines = std::move(analysis.lines),
                           .game_log = game.log,
                           .cause = std::move(analysis.cause),
                           .log_save = SaveStatus{SaveStatus::Idle{}},
                           .played_secs = played,
                           .memory_mb = request.memory_mb};
    });
    return WorkResult::done(true);
  }
  // Crashes have already returned, so this sorts the other endings: a kick, for one, becomes a
  // failure, while a plain quit gives none and falls through to done(true).
  if (auto failure = core::failure::from_game_end(game.end)) {
    return WorkResult::failed(std::move(*failure));
  }
  return WorkResult::done(true);
}

// Asks the earlier game to stop, allowing it the grace time. A failure is only logged: both ways
// go on to end_closing_earlier, or the slot would stay held.
void WorkEngine::close_earlier_game(const std::filesystem::path& instance, WorkSlot::Hold& work) {
  if (auto stopped = game::launch::stop_earlier_game(needs_.data.env(), instance, kCloseGrace);
      !stopped) {
    needs_.log.write(fmt::format(text::kNotClosed, stopped.error().text));
  }
  end_closing_earlier(work);
}

void WorkEngine::end_closing_earlier(WorkSlot::Hold& work) {
  // Changed quietly so that the idle phase is not shown by itself; the publish below shows it
  // after the check was asked for.
  needs_.state.quietly([](FrontState& s) { s.phase = WorkPhase{WorkPhase::Idle{}}; });
  // The slot is released before the check, because a check asked for while a work holds it is only
  // noted as owed. When release returns true, nothing more is done here.
  if (work.release()) return;
  check_build();
  needs_.state.publish();
}

}  // namespace front
