// The panels are filled by their own flows; until then each gives none.
#include "front/panels.h"

namespace front::panels {

std::optional<SettingsPanel> settings_panel(const FrontState& /*state*/, std::uint64_t /*now*/) {
  return std::nullopt;
}

std::vector<CheckRow> check_rows(const FrontState& /*state*/) { return {}; }

std::optional<CrashPanel> crash_panel(const FrontState& /*state*/) { return std::nullopt; }

}  // namespace front::panels
