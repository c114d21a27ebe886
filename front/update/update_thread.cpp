// The update thread and its check; see updater.h. The progress callback is the only place that
// publishes while it holds a lock (the publish-time lock, nothing else takes it).
#include <fmt/format.h>

#include <algorithm>
#include <ranges>
#include <system_error>
#include <thread>
#include <utility>

#include "core/version.h"
#include "front/speed.h"
#include "front/update/update_check.h"
#include "front/update/updater.h"
#include "front/update/upgrade.h"
#include "platform/thread.h"
#include "proto/utf8.h"

namespace front {
namespace {

namespace text {
constexpr std::string_view kResult = "the updates: {}";
constexpr std::string_view kUnanswered = "the address of updates {}: {}";
constexpr std::string_view kUnread = "the answer of {} is not read: {}";
constexpr std::string_view kNotAgain =
    "the version {} is not kept again: its installer did not put it in place";
constexpr std::string_view kUnsafe = "the address is neither secure nor of this computer";
constexpr std::string_view kNotTaken = "the package of the version {} from {} is not taken: {}";
constexpr std::string_view kNotKept = "the version {} is not kept for the next start: {}";
constexpr std::string_view kNotInPlace = "the version {} is not put in place: {}";
constexpr std::string_view kNoThread = "the {} thread did not start: {}";
constexpr std::string_view kEllipsis = "…";
}  // namespace text

constexpr std::size_t kMostPoints = 5;
constexpr std::size_t kLongestPoint = 160;  // characters

// Covers U+0000 to U+001F, then U+007F to U+009F. A tab is among them, so a tab inside a point is
// dropped and "a\tb" reads "ab".
bool is_control(char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }
bool is_bullet(char32_t c) { return c == U'*' || c == U'-' || c == U'\u2022'; }

// The parsed version stands beside its release so that sorting and comparing use its value, while
// the download, the verification and the kept answer use the release.
struct Candidate {
  proto::Version version;
  ReleaseInfo release;
};

}  // namespace

namespace upgrade {

Answer ask_one(const core::Agents& agents, const std::string& address) {
  return core::net::get_bytes(agents, address, kAnswerLimit);
}

// Gives one answer for each address at the same index, whichever thread ends first; `check` relies
// on that to match answers with addresses.
std::vector<Answer> ask_all(const std::vector<std::string>& addresses, const core::Agents& agents) {
  std::vector<std::optional<Answer>> answers(addresses.size());
  {
    // Declared after `answers`, so the threads are joined before the slots they write to go away,
    // also when an exception leaves the block.
    std::vector<std::jthread> askers;
    askers.reserve(addresses.size());
    std::vector<std::size_t> unstarted;
    for (std::size_t i = 0; i < addresses.size(); ++i) {
      try {
        askers.emplace_back([&, i] {
          platform::thread::name_current("orteg-update-ask");
          // Each asker writes only its own slot and the vector keeps its size, so no lock is
          // needed. The join at the end of the block comes before the slots are read.
          answers[i] = ask_one(agents, addresses[i]);
        });
      } catch (const std::system_error&) {
        unstarted.push_back(i);
      }
    }
    // An address whose thread could not start is still asked, here, while the others run.
    for (const std::size_t i : unstarted) answers[i] = ask_one(agents, addresses[i]);
  }  // joins every asker
  std::vector<Answer> out;
  out.reserve(answers.size());
  // Each slot was filled by its thread or by the loop over `unstarted`, so it is read without a
  // test.
  for (auto& answer : answers) out.push_back(std::move(*answer));
  return out;
}

// Walks the notes line by line and gives the first lines that still hold text once bullets, outer
// white space and control characters are gone. Lines left empty do not count towards the limit:
// "•••" gives no point and takes no place.
std::vector<std::string> release_points(std::string_view notes) {
  std::vector<std::string> points;
  std::size_t at = 0;
  while (at <= notes.size() && points.size() < kMostPoints) {
    // A last line without a line end gives npos, which is lowered to the size. For "ab", `end` is
    // 2 and `at` becomes 3, past the size, which ends the loop.
    const std::size_t end = std::min(notes.find('\n', at), notes.size());
    std::string_view line = notes.substr(at, end - at);
    at = end + 1;
    if (line.ends_with('\r')) line.remove_suffix(1);
    line = proto::utf8::trim(line);
    // Stops at the first character that is no bullet, a space included: "- • word" loses only the
    // "-" and keeps "• word".
    while (!line.empty()) {
      const proto::utf8::Decoded c = proto::utf8::decode(line);
      if (!c.valid || !is_bullet(c.value)) break;
      line.remove_prefix(c.length);
    }
    line = proto::utf8::trim(line);
    std::string point;
    std::size_t characters = 0;
    bool cut = false;
    while (!line.empty()) {
      const proto::utf8::Decoded c = proto::utf8::decode(line);
      const std::string_view bytes = line.substr(0, c.length);
      // The character is taken off before the control test, since the `continue` below would
      // otherwise meet the same character again.
      line.remove_prefix(c.length);
      if (c.valid && is_control(c.value)) continue;
      // Tested only when one more visible character is waiting, so a point of exactly 160 stays
      // whole and one of 161 becomes 160 and an ellipsis. Control characters are skipped before
      // this and never count.
      if (characters == kLongestPoint) {
        cut = true;
        break;
      }
      point += c.valid ? bytes : proto::utf8::kReplacement;
      ++characters;
    }
    if (point.empty()) continue;
    if (cut) point += text::kEllipsis;
    points.push_back(std::move(point));
  }
  return points;
}

// Without an announced size only the time counts. With one, the last report is due at once: done
// 100 of 100 gives true even 0 ms after the last view.
bool progress_due(std::chrono::steady_clock::duration since_last, std::uint64_t done,
                  std::optional<std::uint64_t> total) {
  return since_last >= kProgressEvery || (total && *total == done);
}

}  // namespace upgrade

Updater::Updater(Needs needs) : needs_(std::move(needs)) {}

bool Updater::start() {
  const std::shared_ptr<const UpdateHook> hook = needs_.hook;
  if (!hook) return false;
  using Started = std::expected<bool, std::string>;
  // Three outcomes: false when nothing was tried, true when the thread runs, an error when it was
  // refused. Only the first returns without publishing.
  const Started started = needs_.state.quietly([&](FrontState& s) -> Started {
    // The state says "Asking" before the thread can write its result, and a refused thread
    // puts back what it replaced under the same lock.
    if (std::holds_alternative<UpdateState::Off>(s.update.value)) return false;
    // Tested under the state lock, the same one under which `thread_body` releases its run, so a
    // start sees either a running check or its finished result.
    if (task_.running()) return false;
    UpdateState replaced = std::exchange(s.update, UpdateState{UpdateState::Asking{}});
    asked_.store(true);
    // `owner` is never read; holding it keeps this updater alive while the thread uses `this`. The
    // captured `hook` does the same for the hook.
    auto begun = task_.start(
        needs_.data.env().threads, "orteg-update",
        [this, owner = needs_.keep_alive(), hook](Task::Run& run) { thread_body(hook, run); });
    if (!begun || !*begun) s.update = std::move(replaced);
    return begun;
  });
  if (started && !*started) return false;
  needs_.state.publish();
  if (!started) {
    needs_.log.write(fmt::format(text::kNoThread, "update", started.error()));
    return false;
  }
  return true;
}

void Updater::ask_again() {
  if (!asked_.load()) {
    start();
    return;
  }
  const std::vector<std::string> named = catalog_urls_.get();
  const std::vector<std::string> asked = asked_urls_.get();
  // Only an address missing from the last check counts. With a and b asked, naming b alone starts
  // nothing, while naming b and c starts a check, unless one still runs, which `start` refuses.
  if (std::ranges::any_of(named, [&](const std::string& url) {
        return std::ranges::find(asked, url) == asked.end();
      })) {
    start();
  }
}

void Updater::catalog_named(std::vector<std::string> urls) { catalog_urls_.set(std::move(urls)); }

void Updater::set_state(UpdateState update) {
  needs_.state.change([&](FrontState& s) { s.update = std::move(update); });
}

void Updater::thread_body(const std::shared_ptr<const UpdateHook>& hook, Task::Run& run) {
  UpdateState result = check(*hook);
  // Written before the state takes the result, as the move below leaves nothing to describe.
  needs_.log.write(fmt::format(text::kResult, upgrade::debug(result)));
  needs_.state.quietly([&](FrontState& s) {
    s.update = std::move(result);
    // A start that finds the result in place may start the next check at once.
    run.release();
  });
  needs_.state.publish();
  // Only the yes or no is taken out of the state, and `demand` is called after the read has ended.
  // The run is already released by then, so a demand can start a new check.
  const bool demanded = needs_.state.read([](const FrontState& s) {
    return std::holds_alternative<CatalogState::NewerLauncherNeeded>(s.listing.value);
  });
  if (demanded) demand();
}

// The returned state is the final one; `set_state` shows the steps on the way. A bad address,
// answer or package is logged and passed over, but a failure to keep or install ends the check.
UpdateState Updater::check(const UpdateHook& hook) {
  // 1. The addresses: the brand's, then the catalog's not yet among them.
  std::vector<std::string> addresses = needs_.brand_urls;
  for (const std::string& url : catalog_urls_.get()) {
    if (std::ranges::find(addresses, url) == addresses.end()) addresses.push_back(url);
  }
  // Stored before the first request, so that `ask_again` compares the catalog's addresses with the
  // list of this check.
  asked_urls_.set(addresses);

  // 2, 3. Every answer, in the order of the addresses.
  const std::vector<upgrade::Answer> answers = upgrade::ask_all(addresses, needs_.agents);
  bool answered = false;
  std::vector<Candidate> candidates;
  for (std::size_t i = 0; i < addresses.size(); ++i) {
    const upgrade::Answer& answer = answers[i];
    if (!answer) {
      needs_.log.write(fmt::format(text::kUnanswered, addresses[i], answer.error().text()));
      continue;
    }
    // Set for an empty or unreadable answer too: this flag alone decides between `Latest` and
    // `Unreached` when no newer version was tried.
    answered = true;
    if (answer->empty()) continue;
    auto read = hook.check(*answer);
    if (!read) {
      needs_.log.write(fmt::format(text::kUnread, addresses[i], read.error()));
      continue;
    }
    // The hook gives two layers: an error is logged above, while a good reading without a release
    // is passed over silently.
    if (!*read) continue;
    // Releases whose version is no version are of no use and pass silently.
    if (auto version = proto::catalog::parse_version((*read)->version)) {
      candidates.push_back(Candidate{.version = *version, .release = std::move(**read)});
    }
  }

  // 4, 5. Newest first; equal versions keep the order of their addresses.
  const proto::Version running = core::version::launcher_version();
  const bool installer = hook.uses_installer();
  // Stays empty for a hook that installs in place, so the comparison with `failed` below never
  // matches there.
  const std::optional<proto::Version> failed =
      installer ? upgrade::read_failed(needs_.data) : std::nullopt;
  std::ranges::stable_sort(candidates, std::ranges::greater{}, &Candidate::version);

  // 6. Each newer candidate in turn, until one is kept or put in place.
  std::optional<Newer> last_tried;
  for (const Candidate& candidate : candidates) {
    if (candidate.version <= running) continue;
    Newer newer{.version = candidate.version,
                .notes = upgrade::release_points(candidate.release.notes)};
    const std::string version = proto::to_string(candidate.version);
    // Ends the whole check and does not fall back. With 0.3.1 running, 0.3.3 and 0.3.2 offered and
    // 0.3.3 remembered as failed, 0.3.2 is not tried.
    if (failed && *failed == candidate.version) {
      needs_.log.write(fmt::format(text::kNotAgain, version));
      return UpdateState{UpdateState::Uninstalled{.newer = std::move(newer), .no_write = false}};
    }
    // Overwritten by each candidate tried: when 0.3.4 and then 0.3.3 are not taken, `Unfetched`
    // names 0.3.3.
    last_tried = newer;
    const std::string& url = candidate.release.url;

    // Begins as the error for an unsafe address, so a download that was never made ends in the
    // same log line and `continue` as one that failed.
    std::expected<std::string, std::string> package = std::unexpected(std::string(text::kUnsafe));
    if (core::net::is_safe_url(url)) {
      set_state(UpdateState{UpdateState::Fetching{.newer = newer}});
      // Must come before the download, whose callbacks read the meter, the size and the time set
      // here.
      begin_download(newer);
      auto fetched = core::net::download_to_memory(
          needs_.agents, url, upgrade::kPackageLimit,
          [this](std::optional<std::uint64_t> size) { on_size(size); },
          core::TransferHooks{.cancelled = [] { return false; },
                              .progress = [this](std::uint64_t done) { on_progress(done); }});
      if (!fetched) {
        package = std::unexpected(fetched.error().text());
      } else if (auto verified = hook.verify(candidate.release, *fetched); !verified) {
        package = std::unexpected(verified.error());
      } else {
        package = std::move(*fetched);
      }
    }
    if (!package) {
      needs_.log.write(fmt::format(text::kNotTaken, version, url, package.error()));
      continue;
    }

    set_state(UpdateState{UpdateState::Fetched{.newer = newer}});
    if (installer) {
      if (auto kept = upgrade::keep_package(needs_.data, candidate.release.answer, *package);
          !kept) {
        needs_.log.write(fmt::format(text::kNotKept, version, kept.error().text));
        return UpdateState{UpdateState::Uninstalled{.newer = std::move(newer), .no_write = false}};
      }
      return UpdateState{UpdateState::Installed{.newer = std::move(newer)}};
    }

    // In place: never beside a game, an install or a hand-over.
    WorkSlot::Hold work = needs_.work.hold();
    set_state(UpdateState{UpdateState::Installing{.newer = newer}});
    // The slot is held for the install alone and given back before the outcome is logged.
    const InstallOutcome outcome = hook.install(candidate.release, *package);
    (void)work.release();
    if (outcome.code == InstallOutcome::Code::kStarted) {
      return UpdateState{UpdateState::Installed{.newer = std::move(newer)}};
    }
    needs_.log.write(fmt::format(text::kNotInPlace, version, outcome.text));
    return UpdateState{UpdateState::Uninstalled{
        .newer = std::move(newer), .no_write = outcome.code == InstallOutcome::Code::kNoRights}};
  }

  // 7. Nothing kept or put in place.
  if (last_tried) return UpdateState{UpdateState::Unfetched{.newer = std::move(*last_tried)}};
  if (answered) {
    return UpdateState{UpdateState::Latest{.at = core::version::unix_seconds(clock().wall())}};
  }
  return UpdateState{UpdateState::Unreached{}};
}

// A new meter and an empty size keep the figures of an earlier candidate out of this download. The
// time of the last view starts at now, so the first view waits a full interval unless the
// announced end comes sooner.
void Updater::begin_download(const Newer& newer) {
  download_.meter.set(std::make_shared<SpeedMeter>(clock()));
  download_.size.set(std::nullopt);
  download_.published.set(clock().now());
  download_.newer.set(newer);
}

void Updater::on_size(std::optional<std::uint64_t> size) { download_.size.set(size); }

// Each report changes the state quietly, but only a due one publishes. The size, the meter and the
// version are copied out first, so none of their locks is held during the state change or the
// publish.
void Updater::on_progress(std::uint64_t done) {
  const std::optional<std::uint64_t> total = download_.size.get();
  const std::shared_ptr<SpeedMeter> meter = download_.meter.get();
  const std::uint64_t speed = meter ? meter->sample(done, total.value_or(done)).rate : 0;
  Newer newer = download_.newer.get();
  needs_.state.quietly([&](FrontState& s) {
    s.update = UpdateState{UpdateState::Fetching{
        .newer = std::move(newer), .done = done, .total = total, .speed = speed}};
  });
  auto published = download_.published.lock();
  const auto now = clock().now();
  // The interval runs from the last published report, not from the last report. With 100 ms
  // between views and reports each 30 ms, views come at 120 ms and 240 ms.
  if (upgrade::progress_due(now - *published, done, total)) {
    needs_.state.publish();
    *published = now;
  }
}

}  // namespace front
