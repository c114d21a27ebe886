// The computer checks as the front runs them: once by itself (the background loop starts them
// after the first catalog result) and whenever the player asks. One checks thread at a time,
// guarded by `checks_running` under the state lock; the report thread may run the same checks
// meanwhile without storing them. The inputs are copied one lock at a time, never two at once,
// and the folder preparation and the probes run with no lock held.
#include <fmt/format.h>

#include <system_error>
#include <thread>
#include <utility>
#include <variant>

#include "core/files/game_root.h"
#include "front/front.h"
#include "front/view/panels.h"
#include "platform/thread.h"

namespace front {
namespace {

namespace text {
constexpr std::string_view kDone =
    "the checks of the computer: {} of {} done, {} skipped, {} found something";
constexpr std::string_view kNoThread = "the {} thread did not start: {}";
}  // namespace text

}  // namespace

bool Front::run_checks() {
  {
    auto s = state.lock();
    if (s->checks_running) return true;
    if (!s->phase.idle()) return false;
    s->checks_running = true;
  }
  publish();
  try {
    std::thread(checks_worker, shared_from_this()).detach();
  } catch (const std::system_error& error) {
    log.write(fmt::format(text::kNoThread, "checks", error.what()));
    change([](FrontState& s) { s.checks_running = false; });
    return false;
  }
  return true;
}

void Front::diagnose() { (void)run_checks(); }

void Front::checks_after_work() {
  // Only results the player may have seen are made fresh: before the first run the background
  // loop still owes the automatic one.
  {
    const auto s = state.lock();
    if (!s->checks && !s->checks_running) return;
    if (s->checks_running) {
      // Marked under the state lock: the running thread clears `checks_running` under it and
      // only then looks at the mark, so it cannot miss it.
      flags.checks_again.store(true);
      return;
    }
  }
  (void)run_checks();
}

std::vector<game::Check> Front::computer_checks() {
  const core::Env& env = config.data_dir.env();
  const std::filesystem::path root = slots.game_root.get();
  std::optional<core::Failure> prepare_failure;
  if (auto prepared = core::game_root::prepare_root(env, root); !prepared) {
    prepare_failure = std::move(prepared.error());
  }
  const std::shared_ptr<const proto::Catalog> catalog = background_.catalog();
  const std::shared_ptr<const BuildData> build = slots.build.get();
  const std::optional<std::filesystem::path> instance = work_.earlier_instance();
  const proto::Platform* platform = build ? build->manifest.platform(config.target) : nullptr;
  std::uint64_t needed = 0;
  {
    const auto s = state.lock();
    if (const auto* needs = std::get_if<BuildCheck::Needs>(&s->check.value)) needed = needs->bytes;
  }

  game::ChecksInput input{.agents = agents,
                          .catalog_urls = config.brand.catalog_urls,
                          .game_root = root,
                          .prepare_failure = std::move(prepare_failure),
                          .catalog = std::nullopt,
                          .build = std::nullopt,
                          .needed = needed,
                          .now = now_unix()};
  if (catalog) {
    input.catalog = game::ChecksInput::CatalogAddresses{.accounts_url = catalog->accounts_url,
                                                        .dist_urls = catalog->dist_urls};
  }
  if (platform && instance) {
    input.build = game::ChecksInput::Build{.instance = *instance, .platform = *platform};
  }
  return game::diag::run_checks(env, input);
}

void checks_worker(std::shared_ptr<Front> front) {
  platform::thread::name_current("orteg-checks");
  std::vector<game::Check> results = front->computer_checks();
  // Counted as the settings show them, by the nine respects that the sheet's heading names (one
  // row each, however many addresses a respect asked), so that the log and the sheet agree.
  const panels::CheckTally tally = panels::tally_checks(results);
  front->log.write(fmt::format(text::kDone, tally.told, tally.rows, tally.skipped, tally.warned));
  {
    auto s = front->state.lock();
    s->checks = std::move(results);
    s->checks_running = false;
  }
  front->publish();
  if (front->flags.checks_again.exchange(false)) (void)front->run_checks();
}

}  // namespace front
