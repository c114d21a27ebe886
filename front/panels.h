// The panels of the view that the account flows, the settings sheet and the crash screen own:
// each is built from the state (under the state lock, held by the caller) and the time now, and
// changes nothing. Until a panel's own flow is built its builder gives none, which the view
// writes as null.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "front/state.h"
#include "front/view.h"

namespace front::panels {

// The Telegram and password items of a signed-in player's menu.
[[nodiscard]] std::optional<AccountMenu> account_menu(const FrontState& state);
// The open account dialog.
[[nodiscard]] std::optional<AccountDialog> account_dialog(const FrontState& state,
                                                          std::uint64_t now);
// The settings sheet; none while nobody is signed in.
[[nodiscard]] std::optional<SettingsPanel> settings_panel(const FrontState& state,
                                                          std::uint64_t now);
// The computer checks' rows in display order, from the last results and whether they run.
[[nodiscard]] std::vector<CheckRow> check_rows(const FrontState& state);
// One row from the results of its kind (in result order) and whether the selected build's
// manifest has been read.
[[nodiscard]] CheckRow check_row(core::CheckKind kind, std::string_view title,
                                 const std::vector<core::Check>& results, bool manifest_read);
// A row that was not checked, with the reason.
[[nodiscard]] CheckRow skipped_row(std::string_view title, std::string_view reason);
// The crash screen, from the state's crash data.
[[nodiscard]] std::optional<CrashPanel> crash_panel(const FrontState& state);

}  // namespace front::panels
