// The background thread: one pass a second for as long as the front exists. It holds the front
// only for the length of a pass, so the front ends when the shell lets it go; the thread then
// ends at its next pass.
//
// A pass refreshes the signed catalog (at once on the first pass and after the window was shown
// again, else every 60 s while shown and no work runs), keeps the selected world's poster,
// video and manifest, pings the server every 30 s while shown, does the idle duties (an owed
// quick check, watching a game of an earlier run, the computer checks), the session check and
// the update check, and publishes. It takes one lock at a time and none across a network call;
// the ping and the video run on threads of their own so a dead server or a large video never
// holds up a pass.
#include <fmt/format.h>

#include <chrono>
#include <system_error>
#include <thread>
#include <utility>

#include "core/version.h"
#include "front/front.h"
#include "game/checks/ping.h"
#include "game/java/launch.h"
#include "game/catalog_refresh.h"
#include "platform/thread.h"

namespace front {
namespace {

namespace text {
constexpr std::string_view kLagging = "a mirror lags behind: {}";
constexpr std::string_view kFailure = "failure {}";
constexpr std::string_view kNoServer = "the list names no server";
constexpr std::string_view kNewerNeeded = "the list of servers demands a newer launcher";
// The first placeholder takes the task's short name, ping or video, and the second the error its
// start gave.
constexpr std::string_view kNoThread = "the {} thread did not start: {}";
}  // namespace text

constexpr std::chrono::seconds kRefreshEvery{60};
constexpr std::chrono::seconds kPingEvery{30};
constexpr std::chrono::seconds kPingTimeout{3};
constexpr std::chrono::seconds kSessionCheckEvery{60};
// Ten minutes between two attempts at the same hash; a job with another hash is not held back by
// it.
constexpr std::chrono::seconds kVideoRetry{600};
// 16 * 1024 * 1024 is 16,777,216 bytes, and the test in accept_catalog is <=, so a video of
// exactly that size is still fetched.
constexpr std::uint64_t kLargestVideo = 16ull * 1024 * 1024;

using Instant = std::chrono::steady_clock::time_point;

// Whole seconds from `since` to `now` reach `span`.
bool passed(Instant since, Instant now, std::chrono::seconds span) {
  // The cast cuts off fractions, so 59.9 s counts as 59 and does not reach a span of 60. A duty
  // therefore runs on the first pass at or after its full span.
  return std::chrono::duration_cast<std::chrono::seconds>(now - since) >= span;
}

// A difference in any of these four fields counts as another build and makes accept_catalog start
// a quick check. A new title or address of the server alone does not.
bool same_build(const proto::Build& a, const proto::Build& b) {
  return a.id == b.id && a.version == b.version && a.manifest == b.manifest &&
         a.also_accepted == b.also_accepted;
}

}  // namespace

// The clock and the end come in beside the weak pointer because both are used while the front is
// not held: the clock between passes, the end after the front is gone. Neither may depend on the
// front's lifetime.
void Front::background_thread(std::weak_ptr<Front> weak, platform::clock::Clock& clock,
                              std::shared_ptr<ThreadEnd> end) {
  platform::thread::name_current("orteg-background");
  // The marks live on this thread's stack and start empty, which is what makes the first pass
  // refresh at once and ping as soon as a listing gives an address.
  BackgroundMarks marks;
  while (true) {
    {
      // The inner scope drops this reference before the sleep. Held across it, the thread would
      // keep the front alive nearly all the time. If the shell lets go during a pass, this is the
      // last reference and the front is destroyed here, on this thread.
      const std::shared_ptr<Front> front = weak.lock();
      if (!front) break;
      front->background_pass(marks);
    }
    // The pause follows the pass, so the period is the pass's own length plus a second: a pass
    // that spends 5 s on the network starts the next one 6 s after its own start.
    clock.sleep(std::chrono::seconds(1));
  }
  end->mark();
}

// Runs on the background thread only through the loop above; the steps are ordered so that the
// ping, the idle duties and the update check see the listing this same pass has just stored.
void Front::background_pass(BackgroundMarks& marks) {
  // Read once for the whole pass. accept_catalog asks the slot again, since a work can start while
  // the catalog is being fetched.
  const bool busy = work_slot.busy();
  const bool shown_now = flags.shown.load();
  // Read and cleared in one step: a show that comes in later during this pass sets the flag again
  // and is served by the next pass, where a separate load and store could wipe it out.
  const bool just = flags.just_shown.exchange(false);

  // The first pass and a window shown again refresh at once, whatever else holds.
  bool refresh = !marks.refreshed_at || just;
  bool visible_duties = true;
  if (!refresh) {
    if (!shown_now) {
      visible_duties = false;
    } else {
      // The mark can be dereferenced because refresh is false here only when it is set. Refreshed
      // at 100 s, a shown and idle front refreshes again at 160 s; a work running until 200 s puts
      // that off to the first pass after it.
      refresh = !busy && passed(*marks.refreshed_at, clock().now(), kRefreshEvery);
    }
  }

  if (refresh) {
    // Set before the network call, so the 60 s count from the start of the refresh, and a failed
    // refresh waits as long as a good one instead of being repeated every second.
    marks.refreshed_at = clock().now();
    game::CatalogRefresh result = game::catalog_refresh::refresh_catalog(
        config.data_dir, agents, config.brand, config.build_keys, core::version::launcher_version(),
        now_unix());
    if (auto* ok = std::get_if<game::CatalogRefresh::Ok>(&result.outcome)) {
      for (const std::string& problem : ok->problems) log.write(problem);
      for (const std::string& lagging : ok->lagging) {
        log.write(fmt::format(text::kLagging, lagging));
      }
      accept_catalog(std::move(ok->catalog.catalog), ok->offline);
    } else if (auto* newer =
                   std::get_if<game::CatalogRefresh::NewerLauncherNeeded>(&result.outcome)) {
      log.write(std::string(text::kNewerNeeded));
      if (!newer->update_urls.empty()) updater_.catalog_named(newer->update_urls);
      // The guard is a temporary that ends with this statement, so the state is unlocked again
      // before the updater is called.
      state.lock()->listing = CatalogState{CatalogState::NewerLauncherNeeded{}};
      updater_.demand();
    } else {
      // The two other outcomes are ruled out above, so a Failure is what remains; std::get would
      // throw on anything else, and a new outcome needs a branch of its own before this one.
      const auto& failure = std::get<core::Failure>(result.outcome);
      log.write(fmt::format(text::kFailure, failure.text()));
      state.lock()->listing = CatalogState{CatalogState::Failed{failure}};
    }
    // A hidden window can still get here through the first pass; it then gets its catalog but no
    // ping.
    if (!shown_now) visible_duties = false;
  }

  if (visible_duties && (!marks.pinged_at || passed(*marks.pinged_at, clock().now(), kPingEvery))) {
    std::optional<proto::Address> address;
    {
      // The address is copied out so that the state is unlocked before the task starts.
      const auto s = state.lock();
      if (const Listing* listing = s->listing.listing()) address = listing->server.address;
    }
    if (address) {
      // The captured shared pointer keeps the front alive until the ping ends, which makes the
      // plain reference given to ping_thread valid.
      auto started = ping_task.start(
          config.data_dir.env().threads, "orteg-ping",
          [front = shared_from_this(), host = std::move(address->host),
           port = address->port](Task::Run& run) { ping_thread(*front, host, port, run); });
      if (!started) log.write(fmt::format(text::kNoThread, "ping", started.error()));
      // Set even when the thread was refused, so the next try and its log line come 30 s later.
      // Without an address the mark stays as it was, and each shown pass looks again.
      marks.pinged_at = clock().now();
    }
  }

  if (!busy) {
    work_.run_owed_check();
    bool earlier = false;
    bool loading = false;
    {
      // Both facts are read under one lock and so belong to the same moment. The lock ends here
      // because the steps below take the state's lock themselves.
      const auto s = state.lock();
      earlier = s->earlier_game.has_value();
      loading = std::holds_alternative<CatalogState::Loading>(s->listing.value);
    }
    if (earlier) {
      const std::optional<std::filesystem::path> instance = work_.earlier_instance();
      // Asked on each idle pass while an earlier game is marked. Without an instance folder the
      // mark stays; once the game is no longer found, the mark goes and the build is checked.
      if (instance && !game::launch::earlier_game(config.data_dir.env(), *instance)) {
        state.lock()->earlier_game.reset();
        work_.check_build();
      }
    }
    // The flag is set only when run_checks() says yes, so a refusal is tried again on the next
    // idle pass.
    if (!loading && !flags.checks_started.load() && run_checks()) {
      flags.checks_started.store(true);
    }
  }

  const std::optional<Instant> last_check = slots.last_session_check.get();
  const bool due = !busy && (!last_check || passed(*last_check, clock().now(), kSessionCheckEvery));
  if (shown_now && due) check_session();

  bool ask_update = false;
  {
    const auto s = state.lock();
    const auto& u = s->update.value;
    // `u` points into the locked state, so the answer is worked out inside this scope and acted on
    // after it. No pace is kept here: in these four update states ask_again() is called on each
    // pass.
    ask_update = !std::holds_alternative<CatalogState::Loading>(s->listing.value) &&
                 (std::holds_alternative<UpdateState::Unknown>(u) ||
                  std::holds_alternative<UpdateState::Latest>(u) ||
                  std::holds_alternative<UpdateState::Unreached>(u) ||
                  std::holds_alternative<UpdateState::Unfetched>(u));
  }
  if (ask_update) updater_.ask_again();

  publish();
}

void Front::accept_catalog(proto::Catalog catalog, bool offline) {
  // An empty list must stop here, as front() below needs an element. Only the listing becomes a
  // failure; the catalog, video job and build taken earlier stay in their slots.
  if (catalog.servers.empty()) {
    const core::Failure failure{core::FailureCode::Cat03, std::string(text::kNoServer)};
    log.write(fmt::format(text::kFailure, failure.text()));
    state.lock()->listing = CatalogState{CatalogState::Failed{failure}};
    return;
  }
  auto shared = std::make_shared<const proto::Catalog>(std::move(catalog));
  // A reference into the shared catalog, valid to the end of the method because the local `shared`
  // holds it even if the slot is given another one.
  const proto::Server& server = shared->servers.front();
  slots.accounts_url.set(shared->accounts_url);
  slots.catalog.set(shared);
  updater_.catalog_named(shared->launcher.update_urls);
  {
    Listing listing{.server = server,
                    .titles = {},
                    .notice = shared->launcher.notice,
                    .expires_at = shared->expires_at,
                    .offline = offline};
    for (const proto::Server& each : shared->servers) listing.titles.push_back(each.title);
    auto s = state.lock();
    s->listing = CatalogState::loaded(std::move(listing));
    // Cleared under the same lock that sets the listing, so no reader sees the new listing beside
    // the old maintenance.
    s->maintenance.reset();
  }

  // The poster.
  if (auto poster = game::catalog_refresh::fetch_art(config.data_dir, agents, shared->dist_urls,
                                                     server.art.poster);
      !poster) {
    // A failed poster is only logged: the one shown before stays, and the video and the manifest
    // still get their turn.
    log.write(fmt::format(text::kFailure, poster.error().text()));
  } else {
    state.lock()->poster = server.art.poster.sha256.string();
  }

  // The video, fetched on its own thread; one over 16 MiB never is.
  std::optional<VideoJob> job;
  if (server.art.video && server.art.video->size <= kLargestVideo) {
    job = VideoJob{.sha256 = server.art.video->sha256.string(),
                   .size = server.art.video->size,
                   .dist_urls = shared->dist_urls};
  }
  // Stored before the task starts, since video_thread takes its job from this slot. A thread
  // already at work finds the new job on its next turn, and an empty one ends it.
  slots.video_job.set(job);
  bool start_video = false;
  {
    auto s = state.lock();
    // With "aa" on show and a job for "bb", the old video goes and a fetch starts; with "bb"
    // already on show nothing changes; with no job the video goes and nothing starts. After a
    // failed fetch the video is still unset, so each later refresh comes through here and the
    // retry gap in video_thread decides.
    if (!job || s->video != job->sha256) {
      s->video.reset();
      start_video = job.has_value();
    }
  }
  if (start_video) {
    auto started = video_task.start(config.data_dir.env().threads, "orteg-video",
                                    [front = shared_from_this()](Task::Run&) {
                                      video_thread(*front);
                                    });
    if (!started) log.write(fmt::format(text::kNoThread, "video", started.error()));
  }

  // The manifest and the quick check wait while a work runs.
  if (work_slot.busy()) return;
  auto manifest = game::catalog_refresh::fetch_manifest(config.data_dir, agents, *shared, server);
  // Leaves before the build slot is touched, so the build selected earlier stays, while the
  // listing and art taken above are kept.
  if (!manifest) {
    apply_failure(manifest.error());
    return;
  }
  const bool retry_waits = work_.retry_waits();
  std::optional<BuildInfo> info;
  // `platform` points into the manifest, so the total must be made before the manifest is moved
  // below. With no entry for this target the info stays empty and clears the one shown.
  if (const proto::Platform* platform = manifest->platform(config.target)) {
    BuildInfo made{.total_bytes = 0, .memory = manifest->memory};
    for (const proto::FileEntry& file : platform->files) {
      made.total_bytes = core::version::saturating_add(made.total_bytes, file.size);
    }
    info = made;
  }
  const std::shared_ptr<const BuildData> kept = slots.build.get();
  // Must be compared before the slot is set, or the new build would be compared with itself and
  // nothing would ever count as changed.
  const bool changed = !kept || !same_build(kept->server.build, server.build);
  slots.build.set(std::make_shared<const BuildData>(BuildData{.server = server,
                                                              .manifest = std::move(*manifest),
                                                              .dist_urls = shared->dist_urls,
                                                              .accounts_url = shared->accounts_url,
                                                              .sequence = shared->sequence}));
  bool unchecked = false;
  {
    auto s = state.lock();
    // The failure of a work that waits for its retry stays on show; any other is cleared now that
    // the manifest was had.
    if (!retry_waits) s->failure.reset();
    s->build_info = info;
    unchecked = std::holds_alternative<BuildCheck::NotChecked>(s->check.value);
  }
  // Called with the state unlocked and the new build in its slot. A routine refresh that brings
  // the same, already checked build starts no check.
  if (changed || unchecked) work_.check_build();
}

void Front::ping_thread(Front& front, const std::string& host, std::uint16_t port,
                        Task::Run& run) {
  // Waits up to the 3 s timeout with no lock held; only the finished answer is stored under one.
  auto answer = game::ping::ping(front.config.data_dir.env(), host, port, kPingTimeout);
  {
    auto s = front.state.lock();
    s->ping = answer ? PingState{PingState::Answered{std::move(*answer)}}
                     : PingState{PingState::NoAnswer{}};
  }
  run.release();
  front.publish();
}

// Takes the job afresh on each turn, so a catalog accepted during a download is served by the same
// thread. It ends when there is no job, the job's video is on show, or the same hash was tried too
// recently.
void Front::video_thread(Front& front_ref) {
  Front* const front = &front_ref;
  while (true) {
    const std::optional<VideoJob> job = front->slots.video_job.get();
    if (!job) break;
    if (front->state.lock()->video == job->sha256) break;
    {
      auto tried = front->slots.video_tried.lock();
      const Instant now = front->clock().now();
      // The time is noted before the fetch, so a failure comes round to this test and ends the
      // thread. Tried at 1000 s, the same hash is refused at 1599 s and fetched again at 1600 s.
      if (*tried && (*tried)->first == job->sha256 && !passed((*tried)->second, now, kVideoRetry)) {
        break;
      }
      *tried = std::pair{job->sha256, now};
    }
    // The text was made by Sha256::string() in accept_catalog, and the dereference below relies on
    // it parsing back; a job made elsewhere must hold the same form.
    const auto digest = proto::Sha256::parse(job->sha256);
    auto fetched =
        game::catalog_refresh::fetch_art(front->config.data_dir, front->agents, job->dist_urls,
                                         proto::FileRef{.sha256 = *digest, .size = job->size});
    if (!fetched) {
      front->log.write(fmt::format(text::kFailure, fetched.error().text()));
    } else {
      // The job may have been replaced during the download. Only a hash that is still wanted goes
      // on show; otherwise the next turn takes up the new job.
      const std::optional<VideoJob> still = front->slots.video_job.get();
      if (still && still->sha256 == job->sha256) front->state.lock()->video = job->sha256;
    }
    front->publish();
  }
}

}  // namespace front
