// The kept version's hand-over to its installer (at start-up, or at once when the list of
// servers demands a newer launcher), the demanded update and the update card's presses.
#include <fmt/format.h>

#include <chrono>

#include "core/files/files.h"
#include "core/version.h"
#include "front/view/main_view.h"
#include "front/update/updater.h"
#include "front/update/upgrade.h"

namespace front {
namespace {

namespace text {
// The reasons given to `drop_kept` fill this placeholder, so they are worded as the tail of a
// sentence: `kNotNewer` gives "the version kept is not newer than this launcher".
constexpr std::string_view kDropped = "the version kept {}";
constexpr std::string_view kNotRemoved = "the version kept is not removed: {}";
constexpr std::string_view kNotRemembered = "the version that failed is not remembered: {}";
constexpr std::string_view kNotForgotten = "the version that failed is not forgotten: {}";
constexpr std::string_view kInPlace =
    "is in place: its installer had it at the last start, and this launcher is {}";
constexpr std::string_view kNotNewer = "is not newer than this launcher";
constexpr std::string_view kUnread = "is not read: {}";
constexpr std::string_view kTriedNotInPlace =
    "{} was handed to its installer at the last start and is not in place";
constexpr std::string_view kNotHolding = "{} does not hold: {}";
constexpr std::string_view kWaits =
    "the version {} kept waits for the next start: the player leaves";
constexpr std::string_view kNotMarked = "{} is not marked as tried: {}";
constexpr std::string_view kHanded = "the version {} kept is handed to its installer";
constexpr std::string_view kNotPut = "{} is not put in place: {}";
constexpr std::string_view kInPlaceDemanded =
    "the list demands the new version in place: the launcher starts anew";
}  // namespace text

// How long `install_kept` sleeps between two looks at `signing_out`.
constexpr std::chrono::milliseconds kSignOutPoll{20};
constexpr std::string_view kApplications = "/Applications";

}  // namespace

// Removes the updates directory itself, and the failed-version file lies inside it. A caller that
// also wants the version remembered must therefore call `remember_failed` after this, never
// before. A failed removal is only logged, and the caller goes on.
void Updater::drop_kept(std::string_view reason) {
  needs_.log.write(fmt::format(text::kDropped, reason));
  if (auto removed = core::files::remove(needs_.data.env(), upgrade::updates_dir(needs_.data));
      !removed) {
    needs_.log.write(fmt::format(text::kNotRemoved, removed.error().text));
  }
}

// A failed write is only logged, so the callers carry on as if the version were remembered.
void Updater::remember_failed(const proto::Version& version) {
  if (auto written = upgrade::write_failed(needs_.data, version); !written) {
    needs_.log.write(fmt::format(text::kNotRemembered, written.error().text));
  }
}

// Takes away only the failed-version file and leaves the rest of the updates directory, a kept
// package included.
void Updater::forget_failed() {
  if (auto removed = core::files::remove(needs_.data.env(),
                                         upgrade::updates_dir(needs_.data) / upgrade::kFailedFile);
      !removed) {
    needs_.log.write(fmt::format(text::kNotForgotten, removed.error().text));
  }
}

// Passes the kept version through a row of checks and hands it over only when all hold. `kNone`
// means that there was nothing to hand over or that it was dropped, `kKept` that it stays for a
// later start, and `kHandedOver` that the program is leaving.
Updater::HandOver Updater::install_kept() {
  const std::shared_ptr<const UpdateHook> hook = needs_.hook;
  if (!hook || !hook->uses_installer()) return HandOver::kNone;
  const proto::Version running = core::version::launcher_version();

  // A failed version this launcher has reached no longer blocks anything.
  if (const auto failed = upgrade::read_failed(needs_.data); failed && running >= *failed) {
    forget_failed();
  }

  const std::optional<KeptUpdate> kept = upgrade::read_kept(needs_.data);
  if (!kept) return HandOver::kNone;

  auto read = hook->check(kept->answer);
  if (!read) {
    drop_kept(fmt::format(text::kUnread, read.error()));
    return HandOver::kNone;
  }
  // The hook finds nothing newer. If the package was marked as tried, that is the sign of a
  // successful install: the launcher now runs the version it handed over. Either way the kept
  // files have served their purpose and go.
  if (!*read) {
    drop_kept(kept->tried ? fmt::format(text::kInPlace, proto::to_string(running))
                          : std::string(text::kNotNewer));
    return HandOver::kNone;
  }
  const ReleaseInfo& release = **read;
  const std::optional<proto::Version> version = proto::catalog::parse_version(release.version);
  // The hook's verdict is checked again against the parsed version. One that does not parse, or
  // equals the running version, is dropped as well.
  if (!version || *version <= running) {
    drop_kept(text::kNotNewer);
    return HandOver::kNone;
  }
  // Tried, yet still newer than the running launcher: the installer did not finish its job.
  // Dropping the package here limits it to one attempt, where otherwise each start would hand it
  // over again.
  if (kept->tried) {
    drop_kept(fmt::format(text::kTriedNotInPlace, release.version));
    remember_failed(*version);
    return HandOver::kNone;
  }
  if (auto verified = hook->verify(release, kept->package); !verified) {
    drop_kept(fmt::format(text::kNotHolding, release.version, verified.error()));
    return HandOver::kNone;
  }

  // An installer must never cut an account request (or a sign-out) half-way.
  while (needs_.signing_out.load()) clock().sleep(kSignOutPoll);
  // Held until the function returns, through `install` and `leave`, so that no work needing this
  // lock can begin while the installer is being started.
  const std::scoped_lock request(needs_.account_lock);
  // Asked under the lock and before the mark is written, so a version that waits stays untried and
  // can be handed over at the next start.
  if (needs_.after_work_asked()) {
    needs_.log.write(fmt::format(text::kWaits, release.version));
    return HandOver::kKept;
  }
  // The mark must be on disk before `install`, which may end the program without returning. If it
  // cannot be written the package is not run at all, since the next start could not tell that it
  // had been tried.
  if (auto marked = upgrade::mark_tried(needs_.data); !marked) {
    drop_kept(fmt::format(text::kNotMarked, release.version, marked.error().text));
    return HandOver::kNone;
  }
  needs_.log.write(fmt::format(text::kHanded, release.version));
  const InstallOutcome outcome = hook->install(release, kept->package);
  if (outcome.code == InstallOutcome::Code::kStarted) {
    needs_.leave();
    return HandOver::kHandedOver;
  }
  // Lack of rights and other failures end alike here: the files go first, then the version is
  // remembered.
  drop_kept(fmt::format(text::kNotPut, release.version, outcome.text));
  remember_failed(*version);
  return HandOver::kNone;
}

// Moves a demanded update one step on, according to the state: without an installed version it
// starts the update, otherwise it restarts the launcher or hands the kept package to its
// installer.
void Updater::demand() {
  const std::optional<Newer> installed = needs_.state.read([](const FrontState& s) {
    const auto* i = std::get_if<UpdateState::Installed>(&s.update.value);
    return i != nullptr ? std::optional<Newer>(i->newer) : std::nullopt;
  });
  if (!installed) {
    // `demanded_` is set only when `start` accepts, so a refused start is tried again at the next
    // call, while an accepted one is not repeated.
    if (!demanded_.load() && start()) demanded_.store(true);
    return;
  }
  const std::shared_ptr<const UpdateHook> hook = needs_.hook;
  if (!hook || needs_.leaving()) return;
  // A running work calls this again when it ends.
  std::optional<WorkSlot::Hold> work = needs_.work.try_hold();
  if (!work) return;
  if (!hook->uses_installer()) {
    needs_.log.write(std::string(text::kInPlaceDemanded));
    hook->restart();
    return;
  }
  const HandOver handed = install_kept();
  if (handed == HandOver::kHandedOver) {
    work->keep();  // leaving; the work stays taken
    return;
  }
  if (handed == HandOver::kNone) {
    // The state was read before the hand-over and may have moved on since, so it is looked at
    // again here. Only a state that is still `Installed` becomes `Uninstalled`, and views are
    // published only for a real change.
    const bool changed = needs_.state.quietly([&](FrontState& s) {
      if (!std::holds_alternative<UpdateState::Installed>(s.update.value)) return false;
      s.update = UpdateState{UpdateState::Uninstalled{.newer = *installed, .no_write = false}};
      return true;
    });
    if (changed) needs_.state.publish();
  }
  // The release carries out a quit or sign-out confirmed meanwhile.
  (void)work->release();
}

// Carries out a press on the update card. A path or address comes back for the caller to use; the
// other acts are done here and give nothing.
std::optional<std::string> Updater::act(UpdateAct act) {
  const std::optional<UpdateCard> card =
      needs_.state.read([](const FrontState& s) { return upgrade::update_card(update_facts(s)); });
  if (!card) return std::nullopt;
  const auto offers = [&](const std::optional<UpdateChoice>& choice) {
    return choice && choice->act == act;
  };
  // The card is built anew from the current state, so a late press for a choice that it no longer
  // offers does nothing.
  if (!offers(card->first) && !offers(card->second)) return std::nullopt;
  switch (act) {
    case UpdateAct::kApplications:
      return std::string(kApplications);
    case UpdateAct::kClose:
      needs_.leave();
      needs_.state.publish();
      return std::nullopt;
    case UpdateAct::kLater:
      needs_.state.change([](FrontState& s) { s.update_dismissed = true; });
      return std::nullopt;
    case UpdateAct::kSite:
      return std::string(upgrade::site_url());
    case UpdateAct::kRetry:
      // The record of the failed version goes before `start`, so that it cannot stand in the way
      // of the new attempt.
      forget_failed();
      start();
      needs_.state.publish();
      return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace front
