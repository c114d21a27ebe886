// The crash screen's buttons. The crash is dropped before the action runs, so a game or a file
// check started from the screen never finds it again; no lock is held while logging, saving the
// memory, starting a work or publishing.
#include <fmt/format.h>

#include <optional>
#include <string_view>
#include <variant>

#include "front/view/main_view.h"
#include "front/view/panels.h"
#include "front/work/work_engine.h"

namespace front {
namespace {

namespace text {
constexpr std::string_view kLogAction = "after the crash: {}";
}  // namespace text

}  // namespace

void WorkEngine::crash_act(CrashAct act) {
  const std::optional<panels::CrashAction> action =
      needs_.state.read([&](const FrontState& s) { return panels::crash_action(s, act); });
  if (!action) return;
  needs_.log.write(fmt::format(text::kLogAction, panels::debug(*action)));
  needs_.state.quietly([](FrontState& s) { s.crash.reset(); });

  if (const auto* raise = std::get_if<panels::CrashAction::Raise>(&action->value)) {
    needs_.set_memory(raise->mb);
  }
  const bool play = std::holds_alternative<panels::CrashAction::Raise>(action->value) ||
                    std::holds_alternative<panels::CrashAction::Play>(action->value);
  if (play) {
    // Only a main button that reads "play" plays: an update or an install the player has not
    // been shown yet waits on the main screen for a press of its own.
    const bool offered = needs_.state.read([&](const FrontState& s) {
      const auto pressed = button_action(s, now_unix());
      return pressed && pressed->kind == Kind::kPlay && pressed->work == WorkKind::kPlay;
    });
    if (offered) start_work(WorkKind::kPlay);
  } else if (std::holds_alternative<panels::CrashAction::Verify>(action->value)) {
    const bool listed =
        needs_.state.read([](const FrontState& s) { return s.listing.listing() != nullptr; });
    if (listed) start_work(WorkKind::kVerify);
  }
  needs_.state.publish();
}

}  // namespace front
