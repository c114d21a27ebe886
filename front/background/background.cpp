// The background loop's thread, its pass, the acceptance of a catalog and the ping and video
// threads; see background.h for the cadence and what the loop reaches.
#include "front/background/background.h"

#include <fmt/format.h>

#include <chrono>
#include <system_error>
#include <thread>
#include <utility>
#include <variant>

#include "core/version.h"
#include "game/catalog_refresh.h"
#include "game/checks/ping.h"
#include "game/java/launch.h"
#include "platform/thread.h"

namespace front {
namespace {

namespace text {
constexpr std::string_view kLagging = "a mirror lags behind: {}";
constexpr std::string_view kFailure = "failure {}";
constexpr std::string_view kNoServer = "the list names no server";
constexpr std::string_view kNewerNeeded = "the list of servers demands a newer launcher";
// Shared by the ping and the video, whose name fills the first placeholder; the start error fills
// the second.
constexpr std::string_view kNoThread = "the {} thread did not start: {}";
constexpr std::string_view kNoBackground = "the background thread did not start: {}";
}  // namespace text

constexpr std::chrono::seconds kRefreshEvery{60};
constexpr std::chrono::seconds kPingEvery{30};
constexpr std::chrono::seconds kPingTimeout{3};
constexpr std::chrono::seconds kSessionCheckEvery{60};
// Holds back only the hash tried last, so a catalog that names another video gets it fetched
// without waiting.
constexpr std::chrono::seconds kVideoRetry{600};
// Equals 16,777,216 bytes, a size that is itself still allowed; a larger video gives no job at
// all.
constexpr std::uint64_t kLargestVideo = 16ull * 1024 * 1024;

using Instant = Background::Instant;

// Whole seconds from `since` to `now` reach `span`.
bool passed(Instant since, Instant now, std::chrono::seconds span) {
  // Rounds down to whole seconds: 29.9 s is 29 and does not reach the ping's 30. The time points
  // are from the steady clock, so setting the system's clock does not shift the cadence.
  return std::chrono::duration_cast<std::chrono::seconds>(now - since) >= span;
}

// Decides whether a refreshed catalog calls for a quick check. All four fields must match for the
// kept check result to go on standing.
bool same_build(const proto::Build& a, const proto::Build& b) {
  return a.id == b.id && a.version == b.version && a.manifest == b.manifest &&
         a.also_accepted == b.also_accepted;
}

}  // namespace

Background::Background(Needs needs) : needs_(std::move(needs)) {}

// `owner` must be what keeps this object alive, since the thread gets a bare `this` beside it. The
// thread is detached and cannot be joined, so the returned end is the caller's means of knowing
// that it finished.
std::shared_ptr<const ThreadEnd> Background::start(std::weak_ptr<const void> owner) {
  auto end = std::make_shared<ThreadEnd>();
  try {
    // std::thread copies its arguments, hence std::ref for the clock. The constructor throws when
    // the system has no thread to give; nothing runs then, and the null result says so.
    std::thread(&Background::thread_body, std::move(owner), this, std::ref(clock()), end).detach();
  } catch (const std::system_error& error) {
    needs_.log.write(fmt::format(text::kNoBackground, error.what()));
    return nullptr;
  }
  return end;
}

// Static, because the body goes on after the object may be gone. `self` may be used only while the
// lock on the owner is held.
void Background::thread_body(std::weak_ptr<const void> owner, Background* self,
                             platform::clock::Clock& clock, std::shared_ptr<ThreadEnd> end) {
  platform::thread::name_current("orteg-background");
  // Empty marks make the first pass refresh at once; they belong to this thread alone and need no
  // lock.
  Marks marks;
  while (true) {
    {
      // `self` lives as long as its owner; once the owner is gone, only the clock and the end
      // (which outlive it) are touched.
      const std::shared_ptr<const void> held = owner.lock();
      if (!held) break;
      self->pass(marks);
    }
    // Sleeps with the owner released, so the launcher can end during the pause; the thread finds
    // out when it wakes, about a second later at most.
    clock.sleep(std::chrono::seconds(1));
  }
  end->mark();
}

// Every step runs in the caller's thread and no branch returns early, so each pass reaches the
// publish at its end. Tests can drive it with marks of their own in place of the thread.
void Background::pass(Marks& marks) {
  // Holds for this pass's refresh, idle duties and session check. A long refresh can make it
  // stale, which is why accept_catalog asks again.
  const bool busy = needs_.work.busy();
  const bool shown_now = needs_.shown.load();
  // The swap takes the owed refresh and clears it at once. A refresh_at_once() that arrives after
  // it is kept for the next pass.
  const bool just = just_shown_.exchange(false);

  // The first pass and an owed refresh refresh at once, whatever else holds.
  bool refresh = !marks.refreshed_at || just;
  bool visible_duties = true;
  if (!refresh) {
    if (!shown_now) {
      visible_duties = false;
    } else {
      // Reached only with a refresh mark set, so the dereference holds. While a work runs the
      // refresh just falls further behind, and the first idle pass catches up with a single one.
      refresh = !busy && passed(*marks.refreshed_at, clock().now(), kRefreshEvery);
    }
  }

  if (refresh) {
    // Marked at the start, so a refresh that takes 20 s is followed by the next one 40 s after it
    // ended, and a failing one is not repeated on each pass.
    marks.refreshed_at = clock().now();
    // in_use() is worked out before the call, from the catalog accepted earlier, so the files on
    // show are covered even if this refresh brings nothing new.
    game::CatalogRefresh result = game::catalog_refresh::refresh_catalog(
        needs_.data, needs_.agents, needs_.brand, needs_.build_keys,
        core::version::launcher_version(), core::version::unix_seconds(clock().wall()), in_use());
    if (auto* ok = std::get_if<game::CatalogRefresh::Ok>(&result.outcome)) {
      for (const std::string& problem : ok->problems) needs_.log.write(problem);
      for (const std::string& lagging : ok->lagging) {
        needs_.log.write(fmt::format(text::kLagging, lagging));
      }
      accept_catalog(std::move(ok->catalog.catalog), ok->offline);
    } else if (auto* newer =
                   std::get_if<game::CatalogRefresh::NewerLauncherNeeded>(&result.outcome)) {
      needs_.log.write(std::string(text::kNewerNeeded));
      // An empty list is not handed on; the demand below is made either way.
      if (!newer->update_urls.empty()) needs_.updater.catalog_named(newer->update_urls);
      needs_.state.quietly(
          [](FrontState& s) { s.listing = CatalogState{CatalogState::NewerLauncherNeeded{}}; });
      needs_.updater.demand();
    } else {
      // The last of the three outcomes. std::get throws when the variant holds something else, so
      // another outcome would need its own branch above.
      const auto& failure = std::get<core::Failure>(result.outcome);
      needs_.log.write(fmt::format(text::kFailure, failure.text()));
      needs_.state.quietly(
          [&failure](FrontState& s) { s.listing = CatalogState{CatalogState::Failed{failure}}; });
    }
    // The first pass and an owed refresh run for a hidden window too, but the ping is left out for
    // it.
    if (!shown_now) visible_duties = false;
  }

  if (visible_duties && (!marks.pinged_at || passed(*marks.pinged_at, clock().now(), kPingEvery))) {
    // Gives a copy of the address, so nothing refers to the state once the read is over. While no
    // listing is loaded there is none, and the ping is looked at again on the next pass.
    std::optional<proto::Address> address = needs_.state.read([](const FrontState& s) {
      const Listing* listing = s.listing.listing();
      return listing ? std::optional(listing->server.address) : std::nullopt;
    });
    if (address) {
      // `keep` is not used in the body: it holds the owner, and so `this`, until the ping thread
      // is done.
      auto started =
          ping_task_.start(needs_.data.env().threads, "orteg-ping",
                           [this, keep = needs_.keep_alive(), host = std::move(address->host),
                            port = address->port](Task::Run& run) { ping(host, port, run); });
      if (!started) needs_.log.write(fmt::format(text::kNoThread, "ping", started.error()));
      // Counts the attempt, not the answer: a refused thread also waits 30 s, which keeps the log
      // from getting a line a second.
      marks.pinged_at = clock().now();
    }
  }

  if (!busy) {
    needs_.run_owed_check();
    // One read gives both values from the same moment. The duties below change the state, so they
    // must run outside it.
    const auto [earlier, loading] = needs_.state.read([](const FrontState& s) {
      return std::pair{s.earlier_game.has_value(),
                       std::holds_alternative<CatalogState::Loading>(s.listing.value)};
    });
    if (earlier) {
      const std::optional<std::filesystem::path> instance = needs_.earlier_instance();
      // As long as the game is found, nothing happens and the next idle pass looks again. Once it
      // is not, the mark is cleared before the check of the build is started.
      if (instance && !game::launch::earlier_game(needs_.data.env(), *instance)) {
        needs_.state.quietly([](FrontState& s) { s.earlier_game.reset(); });
        needs_.check_build();
      }
    }
    if (!loading) needs_.run_checks_once();
  }

  const std::optional<Instant> last_check = needs_.last_session_check();
  // A session with no recorded check is due at once. A due check also waits for the window to be
  // shown and for a running work to end.
  const bool due = !busy && (!last_check || passed(*last_check, clock().now(), kSessionCheckEvery));
  if (shown_now && due) needs_.check_session();

  // The read only decides; asking happens outside it. Update states other than these four are left
  // alone, and so is a listing that is still loading.
  const bool ask_update = needs_.state.read([](const FrontState& s) {
    const auto& u = s.update.value;
    return !std::holds_alternative<CatalogState::Loading>(s.listing.value) &&
           (std::holds_alternative<UpdateState::Unknown>(u) ||
            std::holds_alternative<UpdateState::Latest>(u) ||
            std::holds_alternative<UpdateState::Unreached>(u) ||
            std::holds_alternative<UpdateState::Unfetched>(u));
  });
  if (ask_update) needs_.updater.ask_again();

  needs_.state.publish();
}

// Gathers digests from four sources, each read under its own lock in turn. Duplicates are left in,
// for instance a poster that is on show and also named by the catalog; an empty source adds
// nothing.
std::vector<proto::Sha256> Background::in_use() {
  std::vector<proto::Sha256> used;
  if (const std::shared_ptr<const proto::Catalog> shown = catalog_.get()) {
    used = game::catalog_refresh::named_files(*shown);
  }
  // A work holds the build it started with, which no later catalog replaces while it runs.
  if (const std::shared_ptr<const BuildData> build = needs_.build.get()) {
    // Needed beside the catalog's files because the build can be older: a catalog accepted while a
    // work ran replaced the listing but left this slot alone.
    used.push_back(build->server.build.manifest.sha256);
  }
  // Copies both hashes in one read and parses them after it, so the state is held only briefly.
  const auto [poster, video] = needs_.state.read([](const FrontState& s) {
    return std::pair{s.poster, s.video};
  });
  for (const auto& shown : {poster, video}) {
    if (!shown) continue;
    // A text that does not parse as a digest is skipped, so it protects no file.
    if (auto digest = proto::Sha256::parse(*shown)) used.push_back(*digest);
  }
  if (const std::optional<VideoJob> job = video_job_.get()) {
    if (auto digest = proto::Sha256::parse(job->sha256)) used.push_back(*digest);
  }
  return used;
}

// Works from the cheap to the slow: slots and listing first, then the poster, the video job and
// the manifest. A failure in the art stops nothing, while one in the manifest leaves the earlier
// build selected.
void Background::accept_catalog(proto::Catalog catalog, bool offline) {
  // Guards front() below. The catalog, build and video job from before are left in place, so only
  // the listing turns into a failure.
  if (catalog.servers.empty()) {
    const core::Failure failure{core::FailureCode::Cat03, std::string(text::kNoServer)};
    needs_.log.write(fmt::format(text::kFailure, failure.text()));
    needs_.state.quietly(
        [&failure](FrontState& s) { s.listing = CatalogState{CatalogState::Failed{failure}}; });
    return;
  }
  auto shared = std::make_shared<const proto::Catalog>(std::move(catalog));
  // Points into `shared`, which this method holds to its end; the lambdas below that capture it
  // rely on that.
  const proto::Server& server = shared->servers.front();
  needs_.accounts_named(shared->accounts_url);
  catalog_.set(shared);
  needs_.updater.catalog_named(shared->launcher.update_urls);
  {
    // Built before the state is locked, so copying the titles holds nobody up. `server` is the
    // first entry alone, while the titles cover all: three servers give three titles.
    Listing listing{.server = server,
                    .titles = {},
                    .notice = shared->launcher.notice,
                    .expires_at = shared->expires_at,
                    .offline = offline};
    for (const proto::Server& each : shared->servers) listing.titles.push_back(each.title);
    // Listing and maintenance change in one step, so a reader cannot meet the new one beside the
    // old other.
    needs_.state.quietly([&listing](FrontState& s) {
      s.listing = CatalogState::loaded(std::move(listing));
      s.maintenance.reset();
    });
  }

  // The poster.
  if (auto poster = game::catalog_refresh::fetch_art(needs_.data, needs_.agents, shared->dist_urls,
                                                     server.art.poster);
      !poster) {
    needs_.log.write(fmt::format(text::kFailure, poster.error().text()));
  } else {
    // Set only after the fetch succeeded; on a failure the poster shown before stays.
    needs_.state.quietly(
        [&server](FrontState& s) { s.poster = server.art.poster.sha256.string(); });
  }

  // The video, fetched on its own thread; one over 16 MiB never is.
  std::optional<VideoJob> job;
  if (server.art.video && server.art.video->size <= kLargestVideo) {
    job = VideoJob{.sha256 = server.art.video->sha256.string(),
                   .size = server.art.video->size,
                   .dist_urls = shared->dist_urls};
  }
  // Must come before the task starts, as fetch_video reads its job here. An empty job also tells a
  // running fetch to stop at its next turn.
  video_job_.set(job);
  // The lambda's result says whether a fetch is wanted. The same hash on show changes nothing;
  // another hash, or none on show, clears the field and asks for a fetch; no job clears it and
  // asks for nothing.
  const bool start_video = needs_.state.quietly([&job](FrontState& s) {
    if (!job || s.video != job->sha256) {
      s.video.reset();
      return job.has_value();
    }
    return false;
  });
  if (start_video) {
    // The captured owner keeps this object alive for the whole download, even if the shell lets
    // the front go meanwhile.
    auto started =
        video_task_.start(needs_.data.env().threads, "orteg-video",
                          [this, keep = needs_.keep_alive()](Task::Run&) { fetch_video(); });
    if (!started) needs_.log.write(fmt::format(text::kNoThread, "video", started.error()));
  }

  // The manifest and the quick check wait while a work runs.
  if (needs_.work.busy()) return;
  auto manifest =
      game::catalog_refresh::fetch_manifest(needs_.data, needs_.agents, *shared, server);
  // The build slot and its info are not yet touched, so what was selected before can still be
  // used.
  if (!manifest) {
    needs_.apply_failure(manifest.error());
    return;
  }
  // Asked before the state is entered below, so that no other lock is taken while the state's is
  // held.
  const bool retry_waits = needs_.retry_waits();
  std::optional<BuildInfo> info;
  // The pointer leads into the manifest, which is moved away further down, so the sum has to be
  // finished here. A manifest without this target leaves the info empty.
  if (const proto::Platform* platform = manifest->platform(needs_.target)) {
    BuildInfo made{.total_bytes = 0, .memory = manifest->memory};
    for (const proto::FileEntry& file : platform->files) {
      // Saturating, so that huge sizes in a manifest end at the type's maximum rather than
      // wrapping round to a small total.
      made.total_bytes = core::version::saturating_add(made.total_bytes, file.size);
    }
    info = made;
  }
  const std::shared_ptr<const BuildData> kept = needs_.build.get();
  // Has to be settled before the slot is set below. With no build kept, as after the first
  // catalog, it counts as changed.
  const bool changed = !kept || !same_build(kept->server.build, server.build);
  // Replaces the whole object, so a work that holds the old pointer goes on with unchanged data.
  needs_.build.set(std::make_shared<const BuildData>(BuildData{.server = server,
                                                               .manifest = std::move(*manifest),
                                                               .dist_urls = shared->dist_urls,
                                                               .accounts_url = shared->accounts_url,
                                                               .sequence = shared->sequence}));
  // Clears the failure unless a failed work waits for its retry, and tells whether the build has
  // yet to be checked.
  const bool unchecked = needs_.state.quietly([&](FrontState& s) {
    if (!retry_waits) s.failure.reset();
    s.build_info = info;
    return std::holds_alternative<BuildCheck::NotChecked>(s.check.value);
  });
  // Comes after the slot and the state are set, so the check meets the new build. The same build,
  // once checked, is not checked again by each refresh.
  if (changed || unchecked) needs_.check_build();
}

// Runs on the ping task's thread. The network wait holds no lock, and the state is written before
// the run is released, with only the publish after it.
void Background::ping(const std::string& host, std::uint16_t port, Task::Run& run) {
  auto answer = game::ping::ping(needs_.data.env(), host, port, kPingTimeout);
  needs_.state.quietly([&answer](FrontState& s) {
    s.ping = answer ? PingState{PingState::Answered{std::move(*answer)}}
                    : PingState{PingState::NoAnswer{}};
  });
  run.release();
  needs_.state.publish();
}

// Loops because the job can change during a download. After a success the test against the video
// on show ends it, after a failure the retry gap does.
void Background::fetch_video() {
  while (true) {
    const std::optional<VideoJob> job = video_job_.get();
    if (!job) break;
    if (needs_.state.read([](const FrontState& s) { return s.video; }) == job->sha256) break;
    {
      auto tried = video_tried_.lock();
      const Instant now = clock().now();
      // The same hash within 600 s ends the thread here. The attempt is recorded under this lock
      // and before the fetch, so failures count as well as successes.
      if (*tried && (*tried)->first == job->sha256 && !passed((*tried)->second, now, kVideoRetry)) {
        break;
      }
      *tried = std::pair{job->sha256, now};
    }
    // Dereferenced below without a test, which relies on accept_catalog having made the text with
    // Sha256::string().
    const auto digest = proto::Sha256::parse(job->sha256);
    auto fetched =
        game::catalog_refresh::fetch_art(needs_.data, needs_.agents, job->dist_urls,
                                         proto::FileRef{.sha256 = *digest, .size = job->size});
    if (!fetched) {
      needs_.log.write(fmt::format(text::kFailure, fetched.error().text()));
    } else {
      // Checked again after the download: a video that a newer catalog replaced is not put on
      // show, and the next turn fetches its successor.
      const std::optional<VideoJob> still = video_job_.get();
      if (still && still->sha256 == job->sha256) {
        needs_.state.quietly([&job](FrontState& s) { s.video = job->sha256; });
      }
    }
    needs_.state.publish();
  }
}

}  // namespace front
