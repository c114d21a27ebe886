// The crash screen's buttons. The crash is dropped before the action runs, so a game or a file
// check started from the screen never finds it again; no lock is held while logging, saving the
// memory, starting a work or publishing.
#include <fmt/format.h>

#include <optional>
#include <string_view>
#include <variant>

#include "front/front.h"
#include "front/main_view.h"
#include "front/panels.h"

namespace front {
namespace {

namespace text {
constexpr std::string_view kLogAction = "after the crash: {}";
}  // namespace text

}  // namespace

void Front::crash_act(CrashAct act) {
  std::optional<panels::CrashAction> action;
  {
    const auto s = state.lock();
    action = panels::crash_action(*s, act);
  }
  if (!action) return;
  log.write(fmt::format(text::kLogAction, panels::debug(*action)));
  state.lock()->crash.reset();

  if (const auto* raise = std::get_if<panels::CrashAction::Raise>(&action->value)) {
    set_memory(raise->mb);
  }
  const bool play = std::holds_alternative<panels::CrashAction::Raise>(action->value) ||
                    std::holds_alternative<panels::CrashAction::Play>(action->value);
  if (play) {
    // Only a main button that reads "play" plays: an update or an install the player has not
    // been shown yet waits on the main screen for a press of its own.
    bool offered = false;
    {
      const auto s = state.lock();
      const auto pressed = button_action(*s, now_unix());
      offered = pressed && pressed->kind == Kind::kPlay && pressed->work == WorkKind::kPlay;
    }
    if (offered) start_work(WorkKind::kPlay);
  } else if (std::holds_alternative<panels::CrashAction::Verify>(action->value)) {
    bool listed = false;
    {
      const auto s = state.lock();
      listed = s->listing.listing() != nullptr;
    }
    if (listed) start_work(WorkKind::kVerify);
  }
  publish();
}

}  // namespace front
