// The computer checks as the support report's summary writes them: in the settings sheet's own
// words and order, every row the sheet shows (a row with nothing to check, skipped there, is
// written as skipped here too), so that what support reads is what the player saw.
//
// A row's line is "  {title}: {right}", then " — {text}" when the sheet says more of it (a
// warning, the reason of a skip). Below it comes a line per result of the row: "    {subject}"
// (the folder, address or Java that was checked; the clock has none), then, for a failure,
// " — " and the failure as the launcher log writes it, code, message and detail.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "game/checks/diag.h"

namespace front::summary {

// The lines of `results` (one run, in its order) for builds of `target`; `manifest_read` says
// whether the selected build's manifest was read, as the sheet is told.
[[nodiscard]] std::vector<std::string> check_lines(const std::vector<game::Check>& results,
                                                   std::string_view target, bool manifest_read);

}  // namespace front::summary
