// The checks of the support report's summary; see summary.h.
#include "front/support/summary.h"

#include <fmt/format.h>

#include <variant>

#include "core/failure.h"
#include "front/view/panels.h"

namespace front::summary {
namespace {

namespace text {
constexpr std::string_view kRow = "  {}: {}";
constexpr std::string_view kRowText = " — {}";
constexpr std::string_view kResult = "    {}";
constexpr std::string_view kFailure = " — {}";
}  // namespace text

}  // namespace

// Goes by the sheet's kinds, not by the results, so a kind without results still gets its row, and
// results of one kind keep the order of the run.
std::vector<std::string> check_lines(const std::vector<game::Check>& results,
                                     std::string_view target, bool manifest_read) {
  std::vector<std::string> lines;
  for (const game::CheckKind kind : panels::check_kinds()) {
    std::vector<game::Check> of_kind;
    for (const game::Check& each : results) {
      if (each.kind == kind) of_kind.push_back(each);
    }
    const CheckRow row =
        panels::check_row(kind, panels::check_title(kind, target), of_kind, manifest_read);
    std::string line = fmt::format(text::kRow, row.title, row.right);
    if (row.text) line += fmt::format(text::kRowText, *row.text);
    lines.push_back(std::move(line));
    for (const game::Check& each : of_kind) {
      // Null for a passed or a skipped check; only a failure adds text to the result's line.
      const auto* failed = std::get_if<game::CheckOutcome::Failed>(&each.outcome.verdict);
      // The clock's subject is only its own name; its line is there for a failure alone.
      const bool subject = kind != game::CheckKind::Clock;
      if (!subject && failed == nullptr) continue;
      std::string result = subject ? fmt::format(text::kResult, each.subject)
                                   : fmt::format(text::kResult, failed->failure.text());
      if (subject && failed != nullptr)
        result += fmt::format(text::kFailure, failed->failure.text());
      lines.push_back(std::move(result));
    }
  }
  return lines;
}

}  // namespace front::summary
