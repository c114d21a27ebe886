// Install and verify; see install.h.
#include "game/build/install.h"

#include <fmt/format.h>

#include <algorithm>
#include <string>
#include <utility>
#include <variant>

#include "core/files/files.h"
#include "core/version.h"
#include "game/build/layout.h"
#include "game/build/options.h"
#include "game/java/launch.h"
#include "proto/paths.h"
#include "proto/rules.h"

namespace game::install {
namespace {

namespace fs = std::filesystem;
using core::version::saturating_add;

// --- texts ----------------------------------------------------------------------------------

constexpr std::string_view kInstances = "instances";
constexpr std::string_view kInstancePath = "{}/{}";
constexpr std::string_view kBadServerId = "servers: {}: the id breaks the rules";
constexpr std::string_view kStillDiffers = "still differs after {} repairs: {}";
constexpr std::string_view kNoSpace = "needed {} MB, free {} MB in {}";

constexpr std::uint64_t kMiB = 1024 * 1024;

std::unexpected<InstallError> fail(core::Failure failure) {
  return std::unexpected(InstallError::failed(std::move(failure)));
}

void emit(const InstallProgressFn& progress, InstallProgress value) {
  if (progress) progress(value);
}

std::uint64_t megabytes_up(std::uint64_t bytes) { return bytes / kMiB + (bytes % kMiB != 0); }

// Ends the install when the held instance folder no longer stands at its path: whatever goes by
// the path from here would reach another folder (through a link, perhaps outside the game
// folder), so nothing more is read, written or removed there. Another program changed the
// folder under the install, which is what AV-01 tells the player.
std::expected<void, InstallError> still_there(const core::Env& env,
                                              const layout::Instance& instance) {
  if (auto there = instance.check(env); !there) return fail(std::move(there.error()));
  return {};
}

bool is_regular_file(const core::Env& env, const fs::path& path) {
  auto kind = core::files::entry_kind(env, path);
  return kind && kind->type == core::EntryKind::Type::File;
}

// Brings the round's contents on the download workers: each into its place through `placer` as
// soon as it is verified, or into staging where the placer leaves it.
std::expected<void, InstallError> download(const core::Env& env, const BuildTarget& target,
                                           const fs::path& staging,
                                           const std::vector<DownloadJob>& jobs,
                                           std::uint64_t total, std::uint32_t fix_round,
                                           layout::Placer& placer,
                                           const InstallProgressFn& progress) {
  const auto fetching = [&progress, fix_round](std::uint64_t done, std::uint64_t all) {
    emit(progress, {InstallProgress::Fetching{done, all, fix_round}});
  };
  const auto take = [&placer](const DownloadJob& job, const platform::files::Dir& dir,
                              const std::string& name) {
    return placer.take(job.sha256, dir, name);
  };
  FetchRound round(DownloadContext{.env = env,
                                   .agents = target.agents,
                                   .staging = staging,
                                   .progress = fetching,
                                   .retry_base = target.retry_base,
                                   .take = take},
                   target.cancel, total);
  fetch::run_workers(jobs, round);
  // The workers have all ended: the slot is no longer shared.
  std::lock_guard lock(round.failure_mutex);
  if (round.first_failure) {
    if (round.first_failure->kind == FetchError::Kind::Failure) {
      return fail(std::move(round.first_failure->failure));
    }
    return std::unexpected(InstallError::cancelled());
  }
  if (target.cancel.load()) return std::unexpected(InstallError::cancelled());
  return {};
}

// One fix round after the scan gave `plan`; `report.repairs` already counts it. What the round
// places and reads back goes to `hashes` for the scan after it.
//
// The layout is readied before the downloads (what is in the way and the extra entries go, the
// folders are made) so that each content a single path names goes to its place from its
// download's worker once verified; the rest (contents several paths name) is placed after. The
// page still sees the round's reports in their order: the downloads with the layout's start in
// them, then `Placing` for the rest.
std::expected<void, InstallError> fix_round(const core::Env& env, const BuildTarget& target,
                                            const layout::Instance& held, const fs::path& staging,
                                            const ScanPlan& plan, Hashes& hashes,
                                            const core::ScanCache& known, InstallReport& report,
                                            const InstallProgressFn& progress) {
  const fs::path& instance = held.path();
  if (auto there = still_there(env, held); !there) return there;
  // The marker tells that no install of this world has completed yet. The missing options alone
  // do not tell it: a build with no options to write leaves none after a complete install, and
  // an update of it cut short would then read as a game never installed.
  if (!is_regular_file(env, instance / options::kOptionsFile) &&
      nothing_in_place(plan, target.platform)) {
    if (auto written = core::files::write_atomic(env, instance / kPresetDue, ""); !written) {
      return fail(core::Failure::disk(instance, written.error()));
    }
  }

  const auto jobs = fetch::plan_jobs(target.platform, plan, target.dist_urls);
  if (auto room = check_space(env, target.root, staging, target.platform, plan, jobs); !room) {
    return fail(std::move(room.error()));
  }
  const std::uint64_t total = fetch::total_size(jobs);
  emit(progress, {InstallProgress::Fetching{0, total, report.repairs}});
  auto placer = layout::prepare(env, held, target.platform, plan, &hashes.placed, &known);
  if (!placer) return fail(std::move(placer.error()));
  if (auto fetched = download(env, target, staging, jobs, total, report.repairs, *placer, progress);
      !fetched) {
    return fetched;
  }
  report.files_fetched += jobs.size();
  report.bytes_fetched = saturating_add(report.bytes_fetched, total);

  emit(progress, {InstallProgress::Placing{}});
  if (auto there = still_there(env, held); !there) return there;
  if (auto laid = layout::place_rest(env, staging, target.platform, plan, *placer); !laid) {
    return fail(std::move(laid.error()));
  }
  for (const auto& path : plan.in_the_way) report.removed.push_back(path);
  for (const auto& path : plan.extra) report.removed.push_back(path.generic_string());

  for (const std::size_t index : plan.steps_to_run) {
    const auto& step = target.platform.steps[index];
    emit(progress, {InstallProgress::Step{step.id}});
    if (auto there = still_there(env, held); !there) return there;
    if (auto ran =
            steps::run_step(env, held, staging, target.platform, step, target.logs, target.cancel);
        !ran) {
      return ran;
    }
    report.steps_run.push_back(step.id);
  }
  return {};
}

// Writes the preset when it is due and the forced options, then settles the marker and staging.
std::expected<void, InstallError> finish(const core::Env& env, const BuildTarget& target,
                                         const layout::Instance& held, const fs::path& staging) {
  const fs::path& instance = held.path();
  if (auto there = still_there(env, held); !there) return there;
  const fs::path marker = instance / kPresetDue;
  const bool due =
      !is_regular_file(env, instance / options::kOptionsFile) || is_regular_file(env, marker);
  const proto::Preset* preset = nullptr;
  if (due) {
    const auto& presets = target.manifest.presets;
    const auto found = std::find_if(presets.begin(), presets.end(),
                                    [&](const auto& p) { return p.id == target.preset; });
    if (found != presets.end()) preset = &*found;
  }
  if (auto written =
          options::write_options(env, instance, target.manifest, target.platform, preset);
      !written) {
    return fail(core::Failure::disk(instance, written.error()));
  }
  if (auto removed = core::files::remove(env, marker); !removed) {
    return fail(core::Failure::disk(instance, removed.error()));
  }
  if (auto cleared = core::files::clear_dir(env, staging); !cleared) {
    return fail(core::Failure::disk(staging, cleared.error()));
  }
  return {};
}

// The instance folder's path in the game folder, once the server id has passed the catalog's id
// rules.
std::expected<std::string, core::Failure> instance_path(const BuildTarget& target) {
  if (!proto::rules::is_valid_id(target.server_id) ||
      proto::paths::is_reserved_name(target.server_id)) {
    return std::unexpected(
        core::Failure{core::FailureCode::Cat03, fmt::format(kBadServerId, target.server_id)});
  }
  return fmt::format(kInstancePath, kInstances, target.server_id);
}

// Opens the instance folder through folder handles from the game folder, made when missing, a
// file or link at its path (or on the way) replaced by a folder; the install holds it for all its
// rounds.
std::expected<layout::Instance, core::Failure> open_instance(const core::Env& env,
                                                             const BuildTarget& target) {
  auto relative = instance_path(target);
  if (!relative) return std::unexpected(std::move(relative.error()));
  auto opened = layout::Instance::open(env, target.root, *relative);
  if (!opened) return std::unexpected(core::Failure::disk(target.root, opened.error()));
  return std::move(*opened);
}

}  // namespace

bool unfinished_first_install(const core::Env& env, const fs::path& instance) {
  return is_regular_file(env, instance / kPresetDue);
}

bool nothing_in_place(const ScanPlan& plan, const proto::Platform& platform) {
  const auto made_here = static_cast<std::size_t>(
      std::ranges::count_if(platform.files, [](const proto::FileEntry& file) {
        return !std::holds_alternative<proto::Source::Derived>(file.source.kind);
      }));
  return made_here > 0 && plan.files_to_bring.size() == made_here;
}

std::expected<fs::path, core::Failure> instance_dir(const core::Env& env,
                                                    const BuildTarget& target) {
  auto relative = instance_path(target);
  if (!relative) return std::unexpected(std::move(relative.error()));
  auto made = core::files::make_dirs(env, target.root, *relative);
  if (!made) return std::unexpected(core::Failure::disk(target.root, made.error()));
  return std::move(*made);
}

std::expected<void, core::Failure> check_space(const core::Env& env, const fs::path& root,
                                               const fs::path& staging,
                                               const proto::Platform& platform,
                                               const ScanPlan& plan,
                                               const std::vector<DownloadJob>& jobs) {
  // What the round writes: each content once, its copies for the further paths that name it,
  // and the steps' outputs.
  std::uint64_t needed =
      saturating_add(fetch::total_size(jobs), layout::copy_bytes(platform, plan));
  for (const std::size_t index : plan.steps_to_run) {
    for (const auto& output : platform.steps[index].outputs) {
      needed = saturating_add(needed, output.size);
    }
  }
  const std::uint64_t present = fetch::staged_bytes(env, staging, jobs);
  const auto free = core::files::free_space(env, staging);
  if (!free || needed <= present) return {};
  const std::uint64_t shortfall = saturating_add(needed - present, kSpareBytes);
  if (*free >= shortfall) return {};
  return std::unexpected(core::Failure{
      core::FailureCode::Dsk01, fmt::format(kNoSpace, megabytes_up(shortfall), megabytes_up(*free),
                                            core::files::display(root))});
}

std::expected<InstallReport, InstallError> install(const core::Env& env, const BuildTarget& target,
                                                   const InstallProgressFn& progress) {
  auto instance = open_instance(env, target);
  if (!instance) return fail(std::move(instance.error()));
  if (auto earlier = launch::earlier_game(env, instance->path())) {
    return std::unexpected(InstallError::earlier_game(std::move(*earlier)));
  }
  auto staging = core::files::make_dirs(env, target.root, kStaging);
  if (!staging) return fail(core::Failure::disk(target.root, staging.error()));

  Hashes hashes = scan::load_hashes(env, instance->path(), target.platform);
  // The files the launcher left in the instance as its own before this install: the cache as it
  // was found, before the scans drop the entries of files the build no longer names. What the
  // build no longer names outside its strict folders may go only when it is one of them.
  core::ScanCache known = hashes.entries;
  InstallReport report;
  for (bool first = true;; first = false) {
    if (target.cancel.load()) return std::unexpected(InstallError::cancelled());
    emit(progress, {InstallProgress::Checking{}});
    // Between two rounds the instance's path is met as the first start meets it: a link or a
    // file that took the folder's place is replaced by a folder, which this install then holds,
    // with that folder's own cache.
    if (!instance->stands(env)) {
      instance = open_instance(env, target);
      if (!instance) return fail(std::move(instance.error()));
      hashes = scan::load_hashes(env, instance->path(), target.platform);
      known = hashes.entries;
    }
    const fs::path& path = instance->path();
    auto plan = scan::scan(env, path, target.platform, hashes, first && target.deep);
    if (!plan) return fail(core::Failure::disk(path, plan.error()));
    // The scan went by the path: what it saw counts only when the held folder stood there all
    // along (else it may have read another folder as the build).
    if (auto there = still_there(env, *instance); !there) return std::unexpected(there.error());
    if (auto saved = scan::save_hashes(env, hashes, path); !saved) {
      return fail(core::Failure::disk(path, saved.error()));
    }
    if (plan->empty()) break;
    if (report.repairs == kMaxRepairs) {
      return fail(
          core::Failure{core::FailureCode::Av01,
                        fmt::format(kStillDiffers, kMaxRepairs, plan->summary(target.platform))});
    }
    ++report.repairs;
    if (auto fixed =
            fix_round(env, target, *instance, *staging, *plan, hashes, known, report, progress);
        !fixed) {
      return std::unexpected(std::move(fixed.error()));
    }
  }

  emit(progress, {InstallProgress::Finishing{}});
  if (auto finished = finish(env, target, *instance, *staging); !finished) {
    return std::unexpected(std::move(finished.error()));
  }
  return report;
}

std::expected<ScanPlan, core::Failure> verify(const core::Env& env, const BuildTarget& target) {
  auto instance = instance_dir(env, target);
  if (!instance) return std::unexpected(std::move(instance.error()));
  Hashes hashes = scan::load_hashes(env, *instance, target.platform);
  auto plan = scan::scan(env, *instance, target.platform, hashes, target.deep);
  if (!plan) return std::unexpected(core::Failure::disk(*instance, plan.error()));
  return std::move(*plan);
}

}  // namespace game::install
