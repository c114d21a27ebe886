// The quick build check: what the main button offers for the selected world. It scans the
// instance folder once without changing anything (sizes and the scan cache decide; the full
// re-hash is the player's explicit check), notes a game of an earlier run still running there
// and the free space of the game folder's disk.
#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <utility>

#include "core/files/files.h"
#include "core/files/game_root.h"
#include "front/front.h"  // BuildData
#include "front/work/work_engine.h"
#include "game/build/install.h"
#include "game/java/launch.h"

namespace front {
namespace {

namespace text {
constexpr std::string_view kNoPlatformFiles = "the build has no files for {}";
}  // namespace text

}  // namespace

void WorkEngine::run_owed_check() {
  if (check_pending_.exchange(false)) check_build();
}

void WorkEngine::check_build() {
  // A work may hold the folder for hours (a game): never wait behind it, owe the check instead.
  std::unique_lock folder(folder_lock_, std::try_to_lock);
  if (!folder.owns_lock()) {
    check_pending_.store(true);
    return;
  }
  const std::shared_ptr<const BuildData> build = needs_.build.get();
  if (!build) return;

  needs_.state.change([](FrontState& s) { s.check = BuildCheck{BuildCheck::Checking{}}; });

  const auto fail = [&](const core::Failure& failure) {
    needs_.state.quietly([](FrontState& s) { s.check = BuildCheck{BuildCheck::NotChecked{}}; });
    needs_.apply_failure(failure);
  };

  const auto root = prepared_root();
  if (!root) return fail(root.error());
  const core::Env& env = needs_.data.env();
  const auto instance = core::game_root::instance_dir(env, *root, build->server.id);
  if (!instance) return fail(core::Failure::disk(*root, instance.error()));

  std::optional<core::Lock> earlier = game::launch::earlier_game(env, *instance);
  earlier_instance_.set(*instance);

  const proto::Platform* platform = build->manifest.platform(needs_.target);
  if (!platform) {
    return fail({core::FailureCode::Cat03, fmt::format(text::kNoPlatformFiles, needs_.target)});
  }

  const std::atomic<bool> never{false};
  const game::BuildTarget target{.retry_base = std::chrono::seconds(1),
                                 .agents = needs_.agents,
                                 .root = *root,
                                 .server_id = build->server.id,
                                 .dist_urls = build->dist_urls,
                                 .manifest = build->manifest,
                                 .platform = *platform,
                                 .cancel = never,
                                 .logs = needs_.data.logs(),
                                 .deep = false,
                                 .preset = proto::PresetId::kMedium};
  const auto plan = game::install::verify(env, target);
  if (!plan) return fail(plan.error());

  // Nothing of the build usable, or only what a first install placed before it was cut short:
  // no game the player had, so the button offers an install until one has completed.
  const bool fresh = game::install::nothing_in_place(*plan, *platform) ||
                     game::install::unfinished_first_install(env, *instance);
  const std::optional<std::uint64_t> free = core::files::free_space(env, *root);
  needs_.state.quietly([&](FrontState& s) {
    if (plan->empty()) {
      s.check = BuildCheck{BuildCheck::Ready{.checked_at = now_unix()}};
      s.installed = build->server.build.version;
    } else {
      s.check = BuildCheck{BuildCheck::Needs{.files = plan->fetch_count(platform->files),
                                             .bytes = plan->fetch_bytes(platform->files),
                                             .fresh = fresh}};
    }
    s.free_space = free;
    s.build_files = platform->files.size();
    s.earlier_game = std::move(earlier);
  });
}

}  // namespace front
