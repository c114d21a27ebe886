// The settings sheet. It offers exactly what the commands accept: `Front::verify` and
// `Front::root_chosen` build this same panel and read `files.enabled` and `folder.change`, so a
// button the page shows as usable is never refused, and one it greys out never acts.
#include <fmt/format.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "front/update/upgrade.h"
#include "front/view/main_view.h"
#include "front/view/panels.h"
#include "front/view/wording.h"
#include "game/java/launch.h"
#include "platform/text_path.h"

namespace front::panels {
namespace {

namespace text {
// Turns a FrontState into the panel the settings sheet draws, reading the state and changing
// nothing. settings_panel is the entry: it works out the home folder once and passes it to the
// folder, report and log parts, so the paths they show are shortened by one rule. The folder note,
// the folder change and the file check share the gate in allowed, while the launcher's own checks
// ask for less. The wording sits in the text namespace, and the helpers fill it in.
constexpr std::string_view kHome = "~";
constexpr std::string_view kInHome = "~/{}";

constexpr std::string_view kUsedFree = "Занято {}, свободно {}.";
constexpr std::string_view kFree = "Свободно {}.";
// This sentence and the next two start with a space because folder_note appends them to whatever
// stands before. It cuts the space when nothing does.
constexpr std::string_view kLatinOnly = " Путь — только латиница.";
constexpr std::string_view kChangeRedownloads =
    " При смене папки игра скачается заново, старую можно удалить.";
constexpr std::string_view kNoChangeNow = " Во время загрузки и игры папку не сменить.";

constexpr std::string_view kScanning = "Сверяю каждый файл сборки с сервером…";
constexpr std::string_view kLastCheck = "Последняя проверка — ";
constexpr std::string_view kAllInPlace =
    ", всё на месте. Лаунчер сверит каждый файл сборки и скачает испорченные.";
constexpr std::string_view kNotDownloaded =
    "Игра ещё не скачана: проверять пока нечего. Её ставит главная кнопка.";
constexpr std::string_view kLacksFiles =
    "Сборке не хватает файлов: {}. Проверка сверит каждый файл и скачает недостающие.";
constexpr std::string_view kReadingBuild = "Читаю сборку сервера…";
// A place the desktop did not open: the file opened for itself, or a saved file shown in its
// folder. The path lets the player find it without the launcher.
constexpr std::string_view kNotOpened = "Система не смогла открыть файл. Он здесь: {}";
constexpr std::string_view kNotShown = "Система не смогла показать файл в папке. Он здесь: {}";

struct SystemName {
  std::string_view target;
  std::string_view shown;
};
constexpr SystemName kSystems[] = {
    {"windows-x86_64", "Windows · 64 бита"},
    {"linux-x86_64", "Linux · x86-64"},
    {"macos-x86_64", "macOS · Intel"},
    {"macos-aarch64", "macOS · Apple Silicon"},
};
}  // namespace text

constexpr std::uint32_t kGib = 1024;

// A game of this launcher or an earlier one neither runs nor starts: the folder and the files
// may be touched.
bool allowed(const FrontState& state) { return state.phase.idle() && !state.earlier_game; }

MemorySlider memory_slider(const proto::Memory& memory, std::optional<std::uint32_t> choice) {
  // The step should be able to land on the limits: from 2048 in steps of 1024 the slider would
  // jump over a recommended 3584, from 3072 to 4096, while steps of 512 reach it. One uneven limit
  // is enough for the smaller step.
  const bool whole_gib =
      memory.min_mb % kGib == 0 && memory.recommended_mb % kGib == 0 && memory.max_mb % kGib == 0;
  return MemorySlider{.min_mb = memory.min_mb,
                      .max_mb = memory.max_mb,
                      .recommended_mb = memory.recommended_mb,
                      .value_mb = game::launch::game_memory_mb(memory, choice),
                      .step_mb = whole_gib ? kGib : kGib / 2};
}

// The head is drawn dimmed before the last two parts of the path, which the player reads.
std::pair<std::string, std::string> split_path(const std::string& shown) {
  std::vector<std::size_t> separators;
  for (std::size_t i = 0; i < shown.size(); ++i) {
    if (shown[i] == '/' || shown[i] == '\\') separators.push_back(i);
  }
  // With one separator or none, as in "D:\game", the whole path is the tail. This also keeps the
  // size() - 2 below from wrapping around.
  if (separators.size() < 2) return {std::string(), shown};
  // The cut goes after the second separator from the end, so the slash stays with the head, and
  // head plus tail give the path back. In "~/.local/share/orteg/game" that separator is at 14 and
  // the cut at 15: "~/.local/share/" and "orteg/game".
  const std::size_t cut = separators[separators.size() - 2] + 1;
  return {shown.substr(0, cut), shown.substr(cut)};
}

std::string folder_note(const FrontState& state) {
  std::string note;
  if (state.free_space) {
    // total_bytes is the size of the whole build, so it stands for the used space only when the
    // check found nothing lacking. With files missing, just the free space is told.
    if (std::holds_alternative<BuildCheck::Ready>(state.check.value) && state.build_info) {
      note = fmt::format(text::kUsedFree, size_text(state.build_info->total_bytes),
                         size_text(*state.free_space));
    } else {
      note = fmt::format(text::kFree, size_text(*state.free_space));
    }
  }
  if (upgrade::is_windows_target(state.target)) note += text::kLatinOnly;
  note += allowed(state) ? text::kChangeRedownloads : text::kNoChangeNow;
  const auto first = note.find_first_not_of(' ');
  return first == std::string::npos ? std::string() : note.substr(first);
}

FolderPanel folder_panel(const FrontState& state, std::optional<std::string_view> home) {
  auto [head, tail] = split_path(shown_path(platform::text_path::to_text(state.root), home));
  // The change needs more than allowed: while the old folder is still being removed, another
  // change has to wait.
  FolderPanel folder{.head = std::move(head),
                     .tail = std::move(tail),
                     .note = folder_note(state),
                     .change = allowed(state) && !state.old_root_removing,
                     .refused = state.root_refused,
                     .old = std::nullopt};
  if (state.old_root) {
    folder.old = OldFolder{.path = shown_path(platform::text_path::to_text(*state.old_root), home),
                           .removing = state.old_root_removing};
  }
  return folder;
}

bool scanning(const WorkPhase& phase) {
  const auto* working = std::get_if<WorkPhase::Working>(&phase.value);
  return working != nullptr &&
         std::holds_alternative<game::InstallProgress::Checking>(working->progress.value);
}

FilesPanel files_panel(const FrontState& state, std::uint64_t now) {
  const auto plain = [](std::string text) { return TextSpan{.text = std::move(text)}; };
  FilesPanel files;
  const auto* ready = std::get_if<BuildCheck::Ready>(&state.check.value);
  const auto* needs = std::get_if<BuildCheck::Needs>(&state.check.value);
  // The scan comes first because the check can still hold an earlier result while a work goes over
  // the files.
  if (scanning(state.phase)) {
    files.text = {plain(std::string(text::kScanning))};
    files.busy = true;
  } else if (ready != nullptr) {
    // The times are unsigned, so a check time ahead of now, as after the clock was set back, would
    // wrap to a huge age. It counts as 0 instead.
    const std::uint64_t ago = now > ready->checked_at ? now - ready->checked_at : 0;
    files.text = {plain(std::string(text::kLastCheck)),
                  TextSpan{.text = ago_text(ago), .strong = true},
                  plain(std::string(text::kAllInPlace))};
  } else if (needs != nullptr && needs->fresh) {
    files.text = {plain(std::string(text::kNotDownloaded))};
  } else if (needs != nullptr) {
    files.text = {plain(fmt::format(text::kLacksFiles, files_text(needs->files)))};
  } else {
    files.text = {plain(std::string(text::kReadingBuild))};
  }
  // A build that was never installed has nothing to verify, and one not read yet has no result to
  // go by. The listing is asked for as well, so a server list that is loading or failed closes the
  // button even when the build is ready.
  const bool checkable = ready != nullptr || (needs != nullptr && !needs->fresh);
  files.enabled = allowed(state) && checkable && state.listing.listing() != nullptr;
  return files;
}

ChecksPanel checks_panel(const FrontState& state) {
  // The phase and a running round of checks are all that holds these checks back. An earlier game
  // does not, unlike with the folder and the files, since allowed is not asked here.
  ChecksPanel checks{.running = state.checks_running,
                     .bad = false,
                     .enabled = state.phase.idle() && !state.checks_running,
                     .rows = check_rows(state)};
  checks.bad = std::ranges::any_of(
      checks.rows, [](const CheckRow& row) { return row.state == RowState::kWarn; });
  return checks;
}

std::string system_name(std::string_view target) {
  for (const auto& system : text::kSystems) {
    if (system.target == target) return std::string(system.shown);
  }
  return std::string(target);
}

}  // namespace

std::string shown_path(std::string_view path, std::optional<std::string_view> home) {
  if (!home) return std::string(path);
  // Trailing slashes go so that "/home/al/" and "/home/al" act alike, but a lone "/" stays, or the
  // base would become empty.
  std::string_view base = *home;
  while (base.size() > 1 && base.ends_with('/')) base.remove_suffix(1);
  // An empty base is a prefix of every path and would turn them all into home paths, so it leaves
  // the path as it is.
  if (base.empty() || !path.starts_with(base)) return std::string(path);
  std::string_view rest = path.substr(base.size());
  if (rest.empty()) return std::string(text::kHome);
  // A sibling that only begins like the home folder ("/home/al" and "/home/alice") is not in it.
  if (!base.ends_with('/')) {
    if (!rest.starts_with('/')) return std::string(path);
    // kInHome brings its own slash. When the base is "/", the prefix has already taken it: "/srv"
    // leaves "srv" and is shown as "~/srv".
    rest.remove_prefix(1);
  }
  return fmt::format(text::kInHome, rest);
}

std::optional<std::string> path_home(const FrontState& state) {
  if (upgrade::is_windows_target(state.target) || !state.home) return std::nullopt;
  return platform::text_path::to_text(*state.home);
}

SaveState save_state(const SaveStatus& status, std::optional<std::string_view> home) {
  // The status holds one alternative at a time, so at most one field is set, and Idle sets none.
  // The unopened note is not known here; settings_panel adds it for the report.
  SaveState shown;
  if (std::holds_alternative<SaveStatus::Busy>(status.value)) shown.busy = true;
  if (const auto* saved = std::get_if<SaveStatus::Saved>(&status.value))
    shown.saved = shown_path(saved->path, home);
  if (const auto* failed = std::get_if<SaveStatus::Failed>(&status.value))
    shown.failed = failed->text;
  return shown;
}

// status is the save that the note belongs to. It is null for a place with no save of its own,
// such as the log, where the place alone decides.
std::optional<std::string> unopened_note(const FrontState& state, Place place,
                                         const SaveStatus* status,
                                         std::optional<std::string_view> home) {
  if (!state.unopened || state.unopened->place != place) return std::nullopt;
  const std::string path = platform::text_path::to_text(state.unopened->path);
  if (status != nullptr) {
    // A save since then names another file, or none: the note was about the one before.
    const auto* saved = std::get_if<SaveStatus::Saved>(&status->value);
    if (saved == nullptr || saved->path != path) return std::nullopt;
  }
  const bool in_folder = place == Place::kReport || place == Place::kCrashLog;
  const std::string shown = shown_path(path, home);
  return in_folder ? fmt::format(text::kNotShown, shown) : fmt::format(text::kNotOpened, shown);
}

std::optional<SettingsPanel> settings_panel(const FrontState& state, std::uint64_t now) {
  if (!state.nick) return std::nullopt;
  const std::optional<std::string> home = path_home(state);
  // This is a view into the string in home, which must therefore live until the panel is built.
  const std::optional<std::string_view> home_view =
      home ? std::optional<std::string_view>(*home) : std::nullopt;
  SettingsPanel panel;
  if (state.build_info)
    panel.memory = memory_slider(state.build_info->memory, state.settings.memory_mb);
  panel.preset = state.settings.preset;
  panel.folder = folder_panel(state, home_view);
  panel.files = files_panel(state, now);
  panel.checks = checks_panel(state);
  panel.report = save_state(state.report, home_view);
  // Must come after the line above, which replaces the whole report and would wipe the note.
  panel.report.unopened = unopened_note(state, Place::kReport, &state.report, home_view);
  panel.log_unopened = unopened_note(state, Place::kLog, nullptr, home_view);
  panel.version = state.version;
  panel.system = system_name(state.target);
  panel.updates = upgrade::updates_line(update_facts(state));
  return panel;
}

}  // namespace front::panels
