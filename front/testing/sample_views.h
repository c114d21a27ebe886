// Views of every screen and phase, filled as the builders fill them, for the golden JSON tests
// and the view benchmark.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "front/state.h"
#include "front/view/view.h"

namespace front::testing {

struct NamedView {
  std::string name;  // the golden file is testdata/<name>.json
  View view;
};

// One view per screen and phase: signed out, idle with news, downloading, in game, crashed,
// the failure lines, the self-update card and an open account dialog.
[[nodiscard]] std::vector<NamedView> sample_views();

// The golden views: each made by `build_view` from a state at `kGoldenNow`, so the golden files
// hold what the builder and its wording give for the main screen, the sign-in screen and the
// crash screen in each phase.
inline constexpr std::uint64_t kGoldenNow = 1'765'600'000;
[[nodiscard]] std::vector<NamedView> built_views();

// A signed-in main view with `servers` tabs, `news` news cards, the settings sheet with its
// check rows and the account menu: what a busy launcher publishes during a download.
[[nodiscard]] View full_main_view(std::size_t servers, std::size_t news);

// The state a busy launcher builds that view from: a signed-in player, a catalog of `servers`
// worlds whose selected one has `news` news items, a download under way at `now` (Unix
// seconds), a quit waiting for confirmation and the server answering its ping.
[[nodiscard]] FrontState full_main_state(std::size_t servers, std::size_t news, std::uint64_t now);

}  // namespace front::testing
