// The work engine: one long task at a time (install, verify, play) on a thread of its own, the
// commands that start, cancel and end it, and the finishing step that returns the launcher to
// idle and carries out what the player confirmed while it ran.
#include "front/work/work_engine.h"

#include <fmt/format.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <utility>
#include <variant>

#include "core/files/game_root.h"
#include "core/version.h"
#include "front/front.h"  // BuildData
#include "front/speed.h"
#include "front/view/main_view.h"
#include "front/view/panels.h"
#include "game/build/install.h"
#include "platform/text_path.h"
#include "platform/thread.h"

namespace front {
namespace {

namespace text {
constexpr std::string_view kWork = "work: {}";
constexpr std::string_view kNoBuild = "the build is not read yet";
constexpr std::string_view kFolderBusy = "{}: another launcher works in this folder";
constexpr std::string_view kNoFiles = "the build has no files for {}";
constexpr std::string_view kReady = "the files are ready: {} fetched, {} bytes";
constexpr std::string_view kQuitAfter = "the program ends after the work, as the player asked";
constexpr std::string_view kNotShown = "a press on {}, which is not shown any more";
constexpr std::string_view kNoThread = "the {} thread did not start: {}";
constexpr std::string_view kNotClosed = "the earlier game was not closed: {}";
}  // namespace text

const WorkPhase kStarting{WorkPhase::Working{.eta = {}, .progress = {}, .rate = 0}};

// Whether the work on screen has fetched or laid out files already.
bool was_prepared(const WorkPhase& phase) {
  const auto* working = std::get_if<WorkPhase::Working>(&phase.value);
  return working != nullptr && working->prepared;
}

}  // namespace

WorkEngine::WorkEngine(Needs needs) : needs_(std::move(needs)) {}

void WorkEngine::start_work(WorkKind kind) {
  std::optional<WorkSlot::Hold> taken = needs_.work.try_hold();
  if (!taken) return;
  // Shared between the thread and a start the system refuses, which ends the work here.
  auto work = std::make_shared<WorkSlot::Hold>(std::move(*taken));
  cancel_.store(false);
  end_game_.store(false);
  last_work_.set(kind);
  game_started_at_.store(0);
  needs_.state.quietly([](FrontState& s) {
    s.failure.reset();
    s.crash.reset();
    s.phase = kStarting;
  });
  needs_.log.write(fmt::format(text::kWork, debug_word(kind)));
  needs_.state.publish();
  auto started = needs_.data.env().threads.start(
      "orteg-work",
      [this, alive = needs_.keep_alive(), kind, work] { finish_work(run_work(kind), *work); });
  if (!started) {
    // The work never ran: it ends here as one that stopped without proving the build, so the
    // launcher returns to idle and the quick check decides the button again. No failure code
    // names a refused thread; the log keeps why.
    needs_.log.write(fmt::format(text::kNoThread, "work", started.error()));
    finish_work(WorkResult::done(false), *work);
  }
}

WorkResult WorkEngine::run_work(WorkKind kind) {
  // Held for the whole work, the game included: the quick check only tries it. The busy marker
  // below is declared after it, so it closes first.
  const lock_rank::Hold folder(folder_lock_);
  const std::shared_ptr<const BuildData> build = needs_.build.get();
  if (!build) return WorkResult::failed({core::FailureCode::Cat03, std::string(text::kNoBuild)});
  auto root = prepared_root();
  if (!root) return WorkResult::failed(std::move(root.error()));
  const core::Env& env = needs_.data.env();
  auto busy = core::game_root::lock_root(env, *root);
  if (!busy) return WorkResult::failed(core::Failure::disk(*root, busy.error()));
  if (busy->state != core::RootLock::State::Held) {
    return WorkResult::failed(
        {core::FailureCode::Dsk02,
         fmt::format(text::kFolderBusy, platform::text_path::to_text(*root))});
  }
  const proto::Platform* files = build->manifest.platform(needs_.target);
  if (files == nullptr) {
    return WorkResult::failed(
        {core::FailureCode::Cat03, fmt::format(text::kNoFiles, needs_.target)});
  }
  const game::BuildTarget target{.agents = needs_.agents,
                                 .root = *root,
                                 .server_id = build->server.id,
                                 .dist_urls = build->dist_urls,
                                 .manifest = build->manifest,
                                 .platform = *files,
                                 .cancel = cancel_,
                                 .logs = needs_.data.logs(),
                                 .deep = kind == WorkKind::kVerify,
                                 .preset = needs_.data.load_settings().preset};
  SpeedMeter meter(clock());
  switch (kind) {
    case WorkKind::kPlay:
      return run_play(target, *build, meter);
    case WorkKind::kRetry:
      return WorkResult::done(false);
    case WorkKind::kInstall:
    case WorkKind::kVerify:
      break;
  }
  auto report = game::install::install(
      env, target, [this, &meter](const game::InstallProgress& p) { apply_progress(p, meter); });
  if (report) {
    needs_.log.write(fmt::format(text::kReady, report->files_fetched, report->bytes_fetched));
    return WorkResult::done(true);
  }
  if (const core::Failure* failure = report.error().failure()) return WorkResult::failed(*failure);
  if (const core::Lock* earlier = report.error().earlier_game()) {
    needs_.state.quietly([&](FrontState& s) { s.earlier_game = *earlier; });
  }
  return WorkResult::done(false);
}

void WorkEngine::finish_work(const WorkResult& result, WorkSlot::Hold& work) {
  // Everything the work leaves in the state goes in while it still holds the work slot: a work
  // started the moment the slot is free finds the result in place and clears or replaces it, and
  // nothing of this work lands on it afterwards.
  needs_.state.quietly([](FrontState& s) { s.phase = WorkPhase{WorkPhase::Idle{}}; });
  const auto* failure = std::get_if<core::Failure>(&result.value);
  if (failure != nullptr) {
    needs_.apply_failure(*failure);
  } else {
    last_work_.set(std::nullopt);
  }
  const auto* done = std::get_if<WorkResult::Done>(&result.value);
  const bool complete = done != nullptr && done->complete;
  if (complete) {
    const std::shared_ptr<const BuildData> build = needs_.build.get();
    const std::uint64_t now = now_unix();
    needs_.state.quietly([&](FrontState& s) {
      s.installed = build ? std::optional(build->server.build.version) : std::nullopt;
      s.check = BuildCheck{BuildCheck::Ready{.checked_at = now}};
    });
  }
  if (work.release()) return;
  if (minimized_by_close_.exchange(false)) {
    needs_.shell.window(Shell::kReveal);
    needs_.shown(true);
  }
  // The quick check reads the folder as it is; a new work holding it makes the check owed.
  if (!complete) check_build();
  needs_.state.publish();
  // An install, a repair or a game changes the folder the computer checks looked at.
  needs_.checks_after_work();
  const bool update_waits = needs_.state.read([](const FrontState& s) {
    return std::holds_alternative<CatalogState::NewerLauncherNeeded>(s.listing.value) &&
           std::holds_alternative<UpdateState::Installed>(s.update.value);
  });
  if (update_waits) needs_.demand_update();
}

void WorkEngine::retry() {
  auto kind = last_work_.get();
  last_work_.set(std::nullopt);
  const std::optional<core::Failure> failure = needs_.state.quietly([](FrontState& s) {
    if (std::holds_alternative<CatalogState::Failed>(s.listing.value)) {
      s.listing = CatalogState{CatalogState::Loading{}};
    }
    return std::exchange(s.failure, std::nullopt);
  });
  needs_.refresh();
  if (kind && failure) {
    start_work(*kind);
  } else {
    needs_.state.publish();
  }
}

void WorkEngine::press(Kind kind) {
  std::optional<ButtonAction> action;
  bool signed_in = false;
  needs_.state.read([&](const FrontState& s) {
    signed_in = s.nick.has_value();
    if (signed_in) action = button_action(s, now_unix());
  });
  if (!signed_in) return;
  if (action && action->kind == kind && action->work) {
    if (*action->work == WorkKind::kRetry) {
      retry();
    } else {
      start_work(*action->work);
    }
    return;
  }
  needs_.log.write(fmt::format(text::kNotShown, debug_word(kind)));
}

void WorkEngine::act(ActId id) {
  const std::optional<ActId> shown =
      needs_.state.read([&](const FrontState& s) { return line_act(s, now_unix()); });
  if (shown != id) return;
  switch (id) {
    case ActId::kCancel:
      cancel_.store(true);
      return;
    case ActId::kRetry:
      retry();
      return;
    case ActId::kVerify:
      start_work(WorkKind::kVerify);
      return;
    case ActId::kCloseGame:
      break;
  }
  const auto instance = earlier_instance_.get();
  if (!instance) return;
  std::optional<WorkSlot::Hold> taken = needs_.work.try_hold();
  if (!taken) return;
  auto work = std::make_shared<WorkSlot::Hold>(std::move(*taken));
  needs_.state.change([](FrontState& s) { s.phase = WorkPhase{WorkPhase::ClosingEarlier{}}; });
  auto started = needs_.data.env().threads.start(
      "orteg-close", [this, alive = needs_.keep_alive(), instance = *instance, work] {
        close_earlier_game(instance, *work);
      });
  if (!started) {
    // As a close that failed: logged, and the quick check finds the earlier game again.
    needs_.log.write(fmt::format(text::kNotClosed, started.error()));
    end_closing_earlier(*work);
  }
}

void WorkEngine::verify() {
  const bool enabled = needs_.state.read([&](const FrontState& s) {
    const auto panel = panels::settings_panel(s, now_unix());
    return panel && panel->files.enabled;
  });
  if (enabled) start_work(WorkKind::kVerify);
}

void WorkEngine::confirm(bool yes) {
  const PendingConfirm pending = needs_.state.quietly(
      [](FrontState& s) { return std::exchange(s.pending, PendingConfirm::kNone); });
  if (pending == PendingConfirm::kNone) return;
  if (yes) {
    (pending == PendingConfirm::kQuit ? quit_after_work_ : sign_out_after_work_).store(true);
    // The player has left this computer's account from the moment of the yes: however long the
    // work takes to end, or if the program is ended before, the next start is signed out.
    if (pending == PendingConfirm::kLogout) needs_.forget_kept_login();
    // A confirmed sign-out during a game closes the game as well.
    end_game_.store(true);
    cancel_.store(true);
    if (!needs_.work.busy() && after_work()) return;
  }
  needs_.state.publish();
}

std::uint8_t WorkEngine::exit_requested() {
  if (!needs_.work.busy()) return 0;
  needs_.state.change([](FrontState& s) { s.pending = PendingConfirm::kQuit; });
  return 2;
}

void WorkEngine::stop() { cancel_.store(true); }

std::uint8_t WorkEngine::close_requested() {
  if (!needs_.work.busy()) return 0;
  const bool game = needs_.state.quietly([this](FrontState& s) {
    if (!s.phase.game()) {
      s.pending = PendingConfirm::kQuit;
      return false;
    }
    minimized_by_close_.store(true);
    needs_.shown(false);
    return true;
  });
  if (game) return 1;
  needs_.state.publish();
  return 2;
}

bool WorkEngine::after_work() {
  const bool quit = quit_after_work_.exchange(false);
  // A sign-out confirmed during the same work is not lost to the quit: it goes first, here only,
  // since no thread would live long enough to tell the service.
  if (sign_out_after_work_.exchange(false)) {
    if (quit) {
      needs_.sign_out_here();
    } else {
      needs_.sign_out();
    }
  }
  if (!quit) return false;
  needs_.log.write(std::string(text::kQuitAfter));
  leave();
  return true;
}

bool WorkEngine::after_work_asked() const {
  return quit_after_work_.load() || sign_out_after_work_.load();
}

bool WorkEngine::leaving() const { return quitting_.load(); }

void WorkEngine::leave() {
  quitting_.store(true);
  needs_.shell.window(Shell::kQuit);
}

namespace {

// A download report as one number that grows with the bar: its round above its bytes, so that a
// later round always counts more. Never 0, which stands for no report.
std::uint64_t report_key(const game::InstallProgress::Fetching& report) {
  constexpr std::uint64_t kDoneBits = 48;
  constexpr std::uint64_t kMostDone = (std::uint64_t{1} << kDoneBits) - 1;
  constexpr std::uint64_t kMostRound = (std::uint64_t{1} << (64 - kDoneBits)) - 2;
  const std::uint64_t round = std::min<std::uint64_t>(report.round, kMostRound) + 1;
  return (round << kDoneBits) | std::min(report.done, kMostDone);
}

}  // namespace

void WorkEngine::apply_progress(const game::InstallProgress& progress, SpeedMeter& meter) {
  using Fetching = game::InstallProgress::Fetching;
  using Checking = game::InstallProgress::Checking;
  const auto* report = std::get_if<Fetching>(&progress.value);
  if (report == nullptr) {
    // A step of the install, reported once on the install's own thread: the download reports
    // before it are over, and one still waiting must not bring the bar back after it. The next
    // round counts afresh.
    needs_.state.quietly([&](FrontState& s) {
      waiting_report_.set(std::nullopt);
      report_waits_.store(false);
      newest_report_.store(0);
      const bool prepared =
          was_prepared(s.phase) || !std::holds_alternative<Checking>(progress.value);
      s.phase = WorkPhase{
          WorkPhase::Working{.eta = {}, .progress = progress, .rate = 0, .prepared = prepared}};
    });
    needs_.state.publish();
    return;
  }
  // The workers report the round's count as each adds to it, so a report often arrives after one
  // that counted more. Such a report moves nothing: it ends here without a lock, unless a report
  // waits that it can apply while it finds the state free.
  const std::uint64_t key = report_key(*report);
  std::uint64_t newest = newest_report_.load();
  bool newer = key > newest;
  while (newer && !newest_report_.compare_exchange_weak(newest, key)) newer = key > newest;
  if (!newer && !report_waits_.load()) return;
  if (newer) {
    auto waiting = waiting_report_.lock();
    if (!*waiting || (*waiting)->round < report->round) {
      *waiting = *report;
    } else if ((*waiting)->round == report->round) {
      (*waiting)->done = std::max((*waiting)->done, report->done);
    }
    report_waits_.store(true);
  }
  // Whoever holds the state applies what waits, and looks again once it has let the state go:
  // a report that joined after its last look found the state held, and was left to it.
  for (;;) {
    bool moved = false;
    const bool held = needs_.state.try_quietly([&](FrontState& s) {
      const std::optional<Fetching> next = [&] {
        auto waiting = waiting_report_.lock();
        report_waits_.store(false);
        return std::exchange(*waiting, std::nullopt);
      }();
      if (!next) return;
      // The round's workers report out of order. A report of the round on screen that counts
      // less than it shows came late: it neither moves the bar back nor restarts the meter. The
      // meter is read under the state lock, so its samples and the bar keep one order.
      const auto* working = std::get_if<WorkPhase::Working>(&s.phase.value);
      const auto* shown = working ? std::get_if<Fetching>(&working->progress.value) : nullptr;
      const bool same_round = shown != nullptr && shown->round == next->round;
      if (same_round && next->done < shown->done) return;
      const SpeedMeter::Reading reading =
          meter.sample(next->done, next->total,
                       same_round ? SpeedMeter::Round::kSame : SpeedMeter::Round::kNew);
      s.phase = WorkPhase{WorkPhase::Working{
          .eta = reading.eta, .progress = {*next}, .rate = reading.rate, .prepared = true}};
      moved = true;
    });
    if (!held) return;
    if (moved) needs_.state.publish_download();
    if (!report_waits_.load()) return;
  }
}

// --- what the other parts ask -------------------------------------------------------------------

bool WorkEngine::retry_waits() { return last_work_.get().has_value(); }

void WorkEngine::forget_last_work() { last_work_.set(std::nullopt); }

std::optional<std::filesystem::path> WorkEngine::earlier_instance() {
  return earlier_instance_.get();
}

std::expected<std::filesystem::path, core::Failure> WorkEngine::prepared_root() {
  const std::filesystem::path root = needs_.game_root.get();
  return core::game_root::prepare_root(needs_.data.env(), root);
}

std::uint64_t WorkEngine::now_unix() const { return core::version::unix_seconds(clock().wall()); }

}  // namespace front
