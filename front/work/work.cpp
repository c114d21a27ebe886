// The work engine: one long task at a time (install, verify, play) on a thread of its own, the
// commands that start, cancel and end it, and the finishing step that returns the launcher to
// idle and carries out what the player confirmed while it ran.
#include <fmt/format.h>

#include <memory>
#include <utility>
#include <variant>

#include "core/files/game_root.h"
#include "front/front.h"
#include "front/main_view.h"
#include "front/panels.h"
#include "front/speed.h"
#include "game/build/install.h"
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

}  // namespace

void Front::start_work(WorkKind kind) {
  std::optional<WorkSlot::Hold> taken = work_slot.try_hold();
  if (!taken) return;
  // Shared between the thread and a start the system refuses, which ends the work here.
  auto work = std::make_shared<WorkSlot::Hold>(std::move(*taken));
  flags.cancel.store(false);
  flags.end_game.store(false);
  slots.last_work.set(kind);
  game_started_at.store(0);
  {
    auto s = state.lock();
    s->failure.reset();
    s->crash.reset();
    s->phase = kStarting;
  }
  log.write(fmt::format(text::kWork, debug_word(kind)));
  publish();
  auto started =
      config.data_dir.env().threads.start("orteg-work", [front = shared_from_this(), kind, work] {
        front->finish_work(front->run_work(kind), *work);
      });
  if (!started) {
    // The work never ran: it ends here as one that stopped without proving the build, so the
    // launcher returns to idle and the quick check decides the button again. No failure code
    // names a refused thread; the log keeps why.
    log.write(fmt::format(text::kNoThread, "work", started.error()));
    finish_work(WorkResult::done(false), *work);
  }
}

WorkResult Front::run_work(WorkKind kind) {
  // Held for the whole work, the game included: the quick check only tries it. The busy marker
  // below is declared after it, so it closes first.
  const std::lock_guard folder(folder_lock);
  const std::shared_ptr<const BuildData> build = slots.build.get();
  if (!build) return WorkResult::failed({core::FailureCode::Cat03, std::string(text::kNoBuild)});
  auto root = game_root();
  if (!root) return WorkResult::failed(std::move(root.error()));
  const core::Env& env = config.data_dir.env();
  auto busy = core::game_root::lock_root(env, *root);
  if (!busy) return WorkResult::failed(core::Failure::disk(*root, busy.error()));
  if (busy->state != core::RootLock::State::Held) {
    return WorkResult::failed(
        {core::FailureCode::Dsk02, fmt::format(text::kFolderBusy, root->string())});
  }
  const proto::Platform* files = build->manifest.platform(config.target);
  if (files == nullptr) {
    return WorkResult::failed(
        {core::FailureCode::Cat03, fmt::format(text::kNoFiles, config.target)});
  }
  const game::BuildTarget target{.agents = agents,
                                 .root = *root,
                                 .server_id = build->server.id,
                                 .dist_urls = build->dist_urls,
                                 .manifest = build->manifest,
                                 .platform = *files,
                                 .cancel = flags.cancel,
                                 .logs = config.data_dir.logs(),
                                 .deep = kind == WorkKind::kVerify,
                                 .preset = config.data_dir.load_settings().preset};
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
    log.write(fmt::format(text::kReady, report->files_fetched, report->bytes_fetched));
    return WorkResult::done(true);
  }
  if (const core::Failure* failure = report.error().failure()) return WorkResult::failed(*failure);
  if (const core::Lock* earlier = report.error().earlier_game()) {
    state.lock()->earlier_game = *earlier;
  }
  return WorkResult::done(false);
}

void Front::finish_work(const WorkResult& result, WorkSlot::Hold& work) {
  // Everything the work leaves in the state goes in while it still holds the work slot: a work
  // started the moment the slot is free finds the result in place and clears or replaces it, and
  // nothing of this work lands on it afterwards.
  state.lock()->phase = WorkPhase{WorkPhase::Idle{}};
  const auto* failure = std::get_if<core::Failure>(&result.value);
  if (failure != nullptr) {
    apply_failure(*failure);
  } else {
    slots.last_work.set(std::nullopt);
  }
  const auto* done = std::get_if<WorkResult::Done>(&result.value);
  const bool complete = done != nullptr && done->complete;
  if (complete) {
    const std::shared_ptr<const BuildData> build = slots.build.get();
    const std::uint64_t now = now_unix();
    auto s = state.lock();
    s->installed = build ? std::optional(build->server.build.version) : std::nullopt;
    s->check = BuildCheck{BuildCheck::Ready{.checked_at = now}};
  }
  if (work.release()) return;
  if (flags.minimized_by_close.exchange(false)) {
    shell->window(Shell::kReveal);
    if (!flags.shown.exchange(true)) flags.just_shown.store(true);
  }
  // The quick check reads the folder as it is; a new work holding it makes the check owed.
  if (!complete) check_build();
  publish();
  bool update_waits = false;
  {
    auto s = state.lock();
    update_waits = std::holds_alternative<CatalogState::NewerLauncherNeeded>(s->listing.value) &&
                   std::holds_alternative<UpdateState::Installed>(s->update.value);
  }
  if (update_waits) updater_.demand();
}

void Front::retry() {
  auto kind = slots.last_work.get();
  slots.last_work.set(std::nullopt);
  std::optional<core::Failure> failure;
  {
    auto s = state.lock();
    if (std::holds_alternative<CatalogState::Failed>(s->listing.value)) {
      s->listing = CatalogState{CatalogState::Loading{}};
    }
    failure = std::exchange(s->failure, std::nullopt);
  }
  flags.just_shown.store(true);
  if (kind && failure) {
    start_work(*kind);
  } else {
    publish();
  }
}

void Front::press(Kind kind) {
  std::optional<ButtonAction> action;
  {
    auto s = state.lock();
    if (!s->nick) return;
    action = button_action(*s, now_unix());
  }
  if (action && action->kind == kind && action->work) {
    if (*action->work == WorkKind::kRetry) {
      retry();
    } else {
      start_work(*action->work);
    }
    return;
  }
  log.write(fmt::format(text::kNotShown, debug_word(kind)));
}

void Front::act(ActId id) {
  std::optional<ActId> shown;
  {
    auto s = state.lock();
    shown = line_act(*s, now_unix());
  }
  if (shown != id) return;
  switch (id) {
    case ActId::kCancel:
      flags.cancel.store(true);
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
  const auto instance = slots.earlier_instance.get();
  if (!instance) return;
  std::optional<WorkSlot::Hold> taken = work_slot.try_hold();
  if (!taken) return;
  auto work = std::make_shared<WorkSlot::Hold>(std::move(*taken));
  change([](FrontState& s) { s.phase = WorkPhase{WorkPhase::ClosingEarlier{}}; });
  auto started = config.data_dir.env().threads.start(
      "orteg-close", [front = shared_from_this(), instance = *instance, work] {
        front->close_earlier_game(instance, *work);
      });
  if (!started) {
    // As a close that failed: logged, and the quick check finds the earlier game again.
    log.write(fmt::format(text::kNotClosed, started.error()));
    end_closing_earlier(*work);
  }
}

void Front::verify() {
  bool enabled = false;
  {
    auto s = state.lock();
    const auto panel = panels::settings_panel(*s, now_unix());
    enabled = panel && panel->files.enabled;
  }
  if (enabled) start_work(WorkKind::kVerify);
}

void Front::confirm(bool yes) {
  PendingConfirm pending = PendingConfirm::kNone;
  {
    auto s = state.lock();
    pending = std::exchange(s->pending, PendingConfirm::kNone);
  }
  if (pending == PendingConfirm::kNone) return;
  if (yes) {
    (pending == PendingConfirm::kQuit ? flags.quit_after_work : flags.sign_out_after_work)
        .store(true);
    // A confirmed sign-out during a game closes the game as well.
    flags.end_game.store(true);
    flags.cancel.store(true);
    if (!work_slot.busy() && run_after_work()) return;
  }
  publish();
}

std::uint8_t Front::exit_requested() {
  if (!work_slot.busy()) return 0;
  change([](FrontState& s) { s.pending = PendingConfirm::kQuit; });
  return 2;
}

std::uint8_t Front::close_requested() {
  if (!work_slot.busy()) return 0;
  {
    auto s = state.lock();
    if (!s->phase.game()) {
      s->pending = PendingConfirm::kQuit;
    } else {
      flags.minimized_by_close.store(true);
      flags.shown.store(false);
      return 1;
    }
  }
  publish();
  return 2;
}

bool Front::run_after_work() {
  const bool quit = flags.quit_after_work.exchange(false);
  // A sign-out confirmed during the same work is not lost to the quit: it goes first, here only,
  // since no thread would live long enough to tell the service.
  if (flags.sign_out_after_work.exchange(false)) sign_out(quit ? Reach::kHere : Reach::kService);
  if (!quit) return false;
  log.write(std::string(text::kQuitAfter));
  flags.quitting.store(true);
  shell->window(Shell::kQuit);
  return true;
}

void Front::apply_progress(const game::InstallProgress& progress, SpeedMeter& meter) {
  using Fetching = game::InstallProgress::Fetching;
  {
    auto s = state.lock();
    SpeedMeter::Reading reading;
    if (const auto* fetching = std::get_if<Fetching>(&progress.value)) {
      // The round's workers report out of order. A report of the round on screen that counts
      // less than it shows came late: it neither moves the bar back nor restarts the meter. The
      // meter is read under the state lock, so its samples and the bar keep one order.
      const auto* working = std::get_if<WorkPhase::Working>(&s->phase.value);
      const auto* shown = working ? std::get_if<Fetching>(&working->progress.value) : nullptr;
      const bool same_round = shown != nullptr && shown->round == fetching->round;
      if (same_round && fetching->done < shown->done) return;
      reading = meter.sample(fetching->done, fetching->total,
                             same_round ? SpeedMeter::Round::kSame : SpeedMeter::Round::kNew);
    }
    s->phase = WorkPhase{
        WorkPhase::Working{.eta = reading.eta, .progress = progress, .rate = reading.rate}};
  }
  publish();
}

}  // namespace front
