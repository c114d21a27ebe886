// The panels of the view that the account flows, the settings sheet and the crash screen own:
// each is built from the state (under the state lock, held by the caller) and the time now, and
// changes nothing. A panel that has nothing to show is none, which the view writes as null.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "front/args.h"
#include "front/state.h"
#include "front/view/view.h"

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
[[nodiscard]] CheckRow check_row(game::CheckKind kind, std::string_view title,
                                 const std::vector<game::Check>& results, bool manifest_read);
// A run's results counted as the rows show them, one per respect of the computer however many
// addresses it asked: the rows, those that told (passed or found something), those skipped
// (nothing to check here, or the check could not tell) and those that found something.
struct CheckTally {
  std::size_t rows = 0;
  std::size_t told = 0;
  std::size_t skipped = 0;
  std::size_t warned = 0;
  friend bool operator==(const CheckTally&, const CheckTally&) = default;
};
[[nodiscard]] CheckTally tally_checks(const std::vector<game::Check>& results);
// A row that was not checked, with the reason.
[[nodiscard]] CheckRow skipped_row(std::string_view title, std::string_view reason);
// The kinds of the rows, in display order, and a row's title for the builds of `target` (the
// support report's summary words the checks as the rows do).
[[nodiscard]] std::span<const game::CheckKind> check_kinds();
[[nodiscard]] std::string_view check_title(game::CheckKind kind, std::string_view target);
// The crash screen, from the state's crash data.
[[nodiscard]] std::optional<CrashPanel> crash_panel(const FrontState& state);

// --- paths, saves and the crash screen's buttons ------------------------------------------

// How the panels show a path: inside the home folder (by whole components) as "~" or "~/" and
// the rest, anything else unchanged. Without a home folder nothing is shortened.
[[nodiscard]] std::string shown_path(std::string_view path, std::optional<std::string_view> home);
// The home folder the panels shorten paths by: none on a Windows target, where "~" means
// nothing to the player, and while the home folder is not known.
[[nodiscard]] std::optional<std::string> path_home(const FrontState& state);
// The page's view of a file save; a saved file's path as `shown_path` shows it.
[[nodiscard]] SaveState save_state(const SaveStatus& status, std::optional<std::string_view> home);
// What the screen says when the desktop did not open `place` at the player's last ask; for a
// saved file (`status` given) only while `status` still holds the file that did not open.
[[nodiscard]] std::optional<std::string> unopened_note(const FrontState& state, Place place,
                                                       const SaveStatus* status,
                                                       std::optional<std::string_view> home);

// The memory a memory crash can raise the game to: the crash's memory plus 2 GiB, held at the
// build's maximum; none when the crash is another one, the limits are not known or the game had
// the maximum already.
[[nodiscard]] std::optional<std::uint32_t> crash_raise(const FrontState& state);

// What a button of the crash screen does.
struct CrashAction {
  struct Raise {
    std::uint32_t mb = 0;  // the new memory
    friend bool operator==(const Raise&, const Raise&) = default;
  };
  struct Verify {
    friend bool operator==(const Verify&, const Verify&) = default;
  };
  struct Play {
    friend bool operator==(const Play&, const Play&) = default;
  };
  struct Leave {
    friend bool operator==(const Leave&, const Leave&) = default;
  };
  std::variant<Raise, Verify, Play, Leave> value;
  friend bool operator==(const CrashAction&, const CrashAction&) = default;
};
// The launcher log's form: "Raise(6144)", "Verify", "Play", "Leave".
[[nodiscard]] std::string debug(const CrashAction& action);
// What a press on `act` does now; none when the crash screen is not shown or the button is not.
[[nodiscard]] std::optional<CrashAction> crash_action(const FrontState& state, CrashAct act);

}  // namespace front::panels
