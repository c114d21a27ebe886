// The two files that leave the launcher on the player's request, each on a thread of its own:
// the support report (`diag::write_report`) and a copy of the crashed game's log. A save of one
// kind at a time, guarded by its Busy status under the state lock; a destination that arrives
// meanwhile is dropped without a word.
//
// Both files are written to a temporary file beside the destination, flushed and renamed over
// it, so a save that fails midway leaves a file that stood there as it was, and a destination
// that is another name of a file being read (the launcher log in the report, a hard link of the
// game log) is read whole before anything replaces it. The destination's folder is never made:
// the player chose one that exists, and one that does not is the system's error.
#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <system_error>
#include <thread>
#include <utility>

#include "core/files/files.h"
#include "front/work/folder.h"
#include "front/front.h"
#include "front/support/summary.h"
#include "platform/thread.h"
#include "proto/dates.h"

namespace front {
namespace {

namespace fs = std::filesystem;

namespace text {
constexpr std::string_view kReportName = "{}-report-{}.zip";
constexpr std::string_view kReportFailed = "Отчёт не сохранён: {}";
constexpr std::string_view kLogFailed = "Лог не сохранён: {}";
constexpr std::string_view kReportSaved = "the report is saved: {}, {} files";
constexpr std::string_view kReportNotSaved = "the report is not saved: {}: {}";
constexpr std::string_view kNoThread = "the {} thread did not start: {}";
}  // namespace text

bool busy(const SaveStatus& status) {
  return std::holds_alternative<SaveStatus::Busy>(status.value);
}

SaveStatus saved(const fs::path& destination) {
  return {SaveStatus::Saved{.path = core::files::display(destination)}};
}

SaveStatus failed(std::string_view form, std::string_view why) {
  return {SaveStatus::Failed{.text = fmt::format(fmt::runtime(form), why)}};
}

// The bytes of `source` put at `destination` through a temporary file beside it, streamed: the
// game log may be as large as the game made it.
std::expected<void, core::IoError> copy_file(const core::Env& env, const fs::path& source,
                                             const fs::path& destination) {
  const fs::path parent =
      destination.parent_path().empty() ? fs::path(".") : destination.parent_path();
  if (auto folder = env.files.open_dir(parent); !folder) {
    return std::unexpected(std::move(folder.error()));
  }
  return core::files::copy_atomic(env, source, destination);
}

}  // namespace

// --- the support report -------------------------------------------------------------------

std::string Front::report_file_name() const {
  std::string folder = config.brand.folder;
  std::ranges::transform(folder, folder.begin(), [](char c) {
    return static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  });
  return fmt::format(text::kReportName, folder, proto::format_date(now_unix()));
}

void Front::save_report(fs::path destination) {
  {
    auto s = state.lock();
    if (!s->nick || busy(s->report)) return;
    s->report = SaveStatus{SaveStatus::Busy{}};
  }
  publish();
  try {
    std::thread(report_worker, shared_from_this(), std::move(destination)).detach();
  } catch (const std::system_error& error) {
    log.write(fmt::format(text::kNoThread, "report", error.what()));
    change([&](FrontState& s) { s.report = failed(text::kReportFailed, error.what()); });
  }
}

void report_worker(std::shared_ptr<Front> front, fs::path destination) {
  platform::thread::name_current("orteg-report");
  std::optional<std::vector<game::Check>> checks;
  std::optional<fs::path> home;
  std::string target;
  bool manifest_read = false;
  {
    const auto s = front->state.lock();
    checks = s->checks;
    home = s->home;
    target = s->target;
    manifest_read = s->build_info.has_value();
  }
  // Results of a run made here are for this report only: the panel keeps waiting for its own.
  if (!checks) checks = front->computer_checks();
  const fs::path root = front->slots.game_root.get();
  const game::ReportInput input{.data = front->config.data_dir,
                                .check_lines = summary::check_lines(*checks, target, manifest_read),
                                .game_root = root,
                                .home = std::move(home),
                                .now = front->now_unix()};
  const auto written = game::diag::write_report(input, destination);
  SaveStatus status;
  if (written) {
    front->log.write(
        fmt::format(text::kReportSaved, core::files::display(destination), written->size()));
    status = saved(destination);
  } else {
    front->log.write(fmt::format(text::kReportNotSaved, core::files::display(destination),
                                 written.error().text));
    status = failed(text::kReportFailed, written.error().text);
  }
  front->state.lock()->report = std::move(status);
  front->publish();
}

// --- the crashed game's log ---------------------------------------------------------------

std::optional<std::string> Front::log_file_name() {
  fs::path name;
  {
    const auto s = state.lock();
    if (!s->crash) return std::nullopt;
    name = s->crash->game_log.filename();
  }
  if (name.empty()) return std::nullopt;
  return core::files::display(name);
}

void Front::save_log(fs::path destination) {
  fs::path source;
  {
    auto s = state.lock();
    if (!s->crash || busy(s->crash->log_save)) return;
    s->crash->log_save = SaveStatus{SaveStatus::Busy{}};
    source = s->crash->game_log;
  }
  publish();
  try {
    std::thread(log_worker, shared_from_this(), std::move(source), std::move(destination)).detach();
  } catch (const std::system_error& error) {
    change([&](FrontState& s) {
      if (s.crash) s.crash->log_save = failed(text::kLogFailed, error.what());
    });
  }
}

void log_worker(std::shared_ptr<Front> front, fs::path source, fs::path destination) {
  platform::thread::name_current("orteg-log-copy");
  const core::Env& env = front->config.data_dir.env();
  // Onto the log itself there is nothing to copy; replacing it would only risk it.
  std::expected<void, core::IoError> copied;
  if (!same_folder(env, source, destination)) copied = copy_file(env, source, destination);
  {
    auto s = front->state.lock();
    if (s->crash) {
      s->crash->log_save =
          copied ? saved(destination) : failed(text::kLogFailed, copied.error().text);
    }
  }
  front->publish();
}

}  // namespace front
