// The choice of the game folder and the removal of the folder it replaced. A change and a
// removal hold the game folder's lock, so neither overlaps a download, a check or a game. The
// removal runs only after every check below and only through the tree's removal, which reaches
// each entry from an open handle of the folder: a link inside never leads it outside, nor onto
// another file system.
#include "front/work/folder.h"

#include <fmt/format.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "core/files/files.h"
#include "core/files/game_root.h"
#include "front/view/panels.h"
#include "front/work/work_engine.h"
#include "game/java/launch.h"
#include "platform/text_path.h"

namespace front {
namespace {

namespace text {
constexpr std::string_view kForeign =
    "В этой папке уже есть «{}» с чужими файлами. Выберите пустую папку.";
constexpr std::string_view kUnreadable = "Папку не открыть: {}";
constexpr std::string_view kRefusedFailure = "{} · {}";
constexpr std::string_view kNotSaved = "Настройки не сохранились: {}";
constexpr std::string_view kNotRemoved = "Прежнюю папку не удалить: {}";
constexpr std::string_view kNotRemovedBusy =
    "Прежнюю папку не удалить: в ней работает другой лаунчер";
// This reason and those below are endings for kNotRemoved, so their pronouns agree with its noun:
// "Прежнюю папку не удалить: в ней папка игры".
constexpr std::string_view kNoMarker = "на ней нет метки лаунчера";
constexpr std::string_view kHoldsGame = "в ней папка игры";
constexpr std::string_view kInsideGame = "она внутри папки игры";
constexpr std::string_view kHoldsData = "в ней данные лаунчера";
constexpr std::string_view kHoldsHome = "в ней домашняя папка";
constexpr std::string_view kGameRuns = "в ней запущена игра";

constexpr std::string_view kLogNotTaken = "the folder {} is not taken: {}";
constexpr std::string_view kLogChanged = "the game folder is now {}, it was {}";
constexpr std::string_view kLogNotRemoved = "the earlier game folder is not removed: {}: {}";
constexpr std::string_view kLogBusy =
    "the earlier game folder is not removed, another launcher works in it: {}";
constexpr std::string_view kLogRemoved = "the earlier game folder is removed{}: {}";
constexpr std::string_view kLogOthersStay = ", the other files in it stay";
constexpr std::string_view kLogNoThread = "the folder thread did not start: {}";
}  // namespace text

// The components of a path: '\' and '/' both separate; empty pieces and "." do not count.
std::vector<std::string> components(const std::filesystem::path& path) {
  const std::string whole = platform::text_path::to_text(path);
  std::vector<std::string> out;
  std::string piece;
  // Runs at each separator and once more after the loop, for a last name with no separator behind
  // it. "/srv//games/./a" gives "/", "srv", "games", "a". A ".." is kept as a plain name, so
  // callers resolve paths first where they can.
  const auto flush = [&] {
    if (!piece.empty() && piece != ".") out.push_back(piece);
    piece.clear();
  };
  // An absolute path keeps its root apart from a relative one with the same names.
  if (!whole.empty() && (whole.front() == '/' || whole.front() == '\\')) out.emplace_back("/");
  for (const char c : whole) {
    if (c == '/' || c == '\\') {
      flush();
    } else {
      piece.push_back(c);
    }
  }
  flush();
  return out;
}

// A path that cannot be resolved is compared as given instead of failing the check.
std::filesystem::path canonical_or_given(const core::Env& env, const std::filesystem::path& path) {
  auto real = env.files.real_path(path);
  return real ? *real : path;
}

// Gives a failed check the same type as a file system error, so remove_old_root reports both in
// one way.
core::IoError refusal(std::string_view reason) {
  return core::IoError::make(platform::files::IoKind::Other, std::string(reason));
}

// The settings sheet offers a folder change; read from the panel itself, so the command takes
// exactly what the page shows as possible.
bool change_offered(const FrontState& state, std::uint64_t now) {
  const auto panel = panels::settings_panel(state, now);
  return panel && panel->folder.change;
}

}  // namespace

// Compares whole names, so "/games/ab" is not within "/games/a", which a plain text prefix would
// claim. A folder lies within itself. The size test also keeps std::equal from reading past the
// end of `in`.
bool lies_within(const std::filesystem::path& inner, const std::filesystem::path& outer) {
  const std::vector<std::string> in = components(inner);
  const std::vector<std::string> out = components(outer);
  return in.size() >= out.size() && std::equal(out.begin(), out.end(), in.begin());
}

bool same_folder(const core::Env& env, const std::filesystem::path& a,
                 const std::filesystem::path& b) {
  auto real_a = env.files.real_path(a);
  auto real_b = env.files.real_path(b);
  // Resolved forms are compared only when both exist; one resolved and one given path could differ
  // for the same folder, through a link for example.
  if (real_a && real_b) return components(*real_a) == components(*real_b);
  return components(a) == components(b);
}

bool game_runs_under(const core::Env& env, const std::filesystem::path& instances) {
  auto dir = env.files.open_dir(instances);
  if (!dir) return false;
  auto names = env.files.list(*dir);
  if (!names) return false;
  return std::ranges::any_of(*names, [&](const std::string& name) {
    return game::launch::earlier_game(env, instances / platform::text_path::to_path(name))
        .has_value();
  });
}

// Answers with the resolved path, so that the caller goes on with the folder that was examined and
// not with another spelling of it.
std::expected<std::filesystem::path, core::IoError> root_checks(
    const core::Env& env, const std::filesystem::path& folder,
    const std::filesystem::path& game_root, const std::filesystem::path& data_folder,
    const std::optional<std::filesystem::path>& home) {
  auto real = env.files.real_path(folder);
  if (!real) return std::unexpected(real.error());
  if (!core::game_root::has_root_marker(env, *real))
    return std::unexpected(refusal(text::kNoMarker));
  const std::filesystem::path game = canonical_or_given(env, game_root);
  // Both directions are refused: removing a parent would take the game with it, and removing a
  // child would take part of it. Equal paths stop at the first test, since a folder lies within
  // itself.
  if (lies_within(game, *real)) return std::unexpected(refusal(text::kHoldsGame));
  if (lies_within(*real, game)) return std::unexpected(refusal(text::kInsideGame));
  // One direction is tested here and for the home: a folder inside either of them can pass, but
  // one that contains them cannot.
  if (lies_within(canonical_or_given(env, data_folder), *real)) {
    return std::unexpected(refusal(text::kHoldsData));
  }
  if (home && lies_within(canonical_or_given(env, *home), *real)) {
    return std::unexpected(refusal(text::kHoldsHome));
  }
  if (game_runs_under(env, *real / "instances")) return std::unexpected(refusal(text::kGameRuns));
  return *real;
}

// --- taking a pick and changing the folder ---------------------------------------------------

void WorkEngine::root_chosen(std::filesystem::path picked) {
  const bool offered =
      needs_.state.read([&](const FrontState& s) { return change_offered(s, now_unix()); });
  if (!offered) return;
  if (needs_.work.busy()) return;
  try {
    // The detached thread is joined by nobody and uses `this`, so it holds `alive` until it ends.
    // The path is moved in because this call may return before the thread is done.
    std::thread([this, alive = needs_.keep_alive(), picked = std::move(picked)] {
      apply_root(picked);
    }).detach();
  } catch (const std::system_error& error) {
    needs_.log.write(fmt::format(text::kLogNoThread, error.what()));
  }
}

// Records a refusal in two places: the log, and root_refused in the state. The reason is copied
// into a string because callers pass a view of text formatted only for this call.
void WorkEngine::refuse_root(const std::filesystem::path& picked, std::string_view reason) {
  needs_.log.write(fmt::format(text::kLogNotTaken, core::files::display(picked), reason));
  needs_.state.change([&](FrontState& s) { s.root_refused = std::string(reason); });
}

void WorkEngine::apply_root(const std::filesystem::path& picked) {
  const core::Env& env = needs_.data.env();
  // A unique_lock, because the lock is given up before check_build at the end.
  std::unique_lock folder(folder_lock_);
  // A work may have begun between the test in root_chosen and taking the lock.
  if (needs_.work.busy()) return;

  // The answer has two layers: an error means the folder could not be opened, and an empty value
  // means it already holds foreign files under the brand folder's name.
  auto chosen = core::game_root::pick_root(env, picked, needs_.brand_folder);
  if (!chosen) return refuse_root(picked, fmt::format(text::kUnreadable, chosen.error().text));
  if (!*chosen) return refuse_root(picked, fmt::format(text::kForeign, needs_.brand_folder));
  auto prepared = core::game_root::prepare_root(env, **chosen);
  if (!prepared) {
    const core::FailureCode code = prepared.error().code;
    return refuse_root(picked, fmt::format(text::kRefusedFailure, core::failure::message(code),
                                           core::failure::code_text(code)));
  }
  const std::filesystem::path current = needs_.game_root.get();
  // Picking the current folder again only clears an earlier refusal; nothing is saved, and the
  // last check and any removal offer stay.
  if (same_folder(env, current, *prepared)) {
    needs_.state.change([](FrontState& s) { s.root_refused.reset(); });
    return;
  }
  const std::optional<std::string> unsaved =
      needs_.state.quietly([&](FrontState& s) -> std::optional<std::string> {
        // Only the folder is written over the file: another launcher on this data folder may
        // have changed the memory or the preset since this one read them.
        auto saved = needs_.data.change_settings(
            [&](core::Settings& settings) { settings.game_root = *prepared; });
        // Saving comes first: on failure nothing in memory has changed yet, so the running
        // launcher keeps the folder it had and only the refusal is shown.
        if (!saved) return saved.error().text;
        needs_.log.write(fmt::format(text::kLogChanged, core::files::display(*prepared),
                                     core::files::display(current)));
        needs_.game_root.set(*prepared);
        earlier_instance_.set(std::nullopt);
        s.settings.game_root = *prepared;
        s.root = *prepared;
        s.root_refused.reset();
        // Only a folder of our own is offered for removal; an earlier offer is forgotten.
        s.old_root = core::game_root::has_root_marker(env, current)
                         ? std::optional<std::filesystem::path>(current)
                         : std::nullopt;
        // These were found out for the former folder and would describe the wrong one.
        s.check = BuildCheck{BuildCheck::NotChecked{}};
        s.installed.reset();
        s.free_space.reset();
        s.earlier_game.reset();
        return std::nullopt;
      });
  if (unsaved) return refuse_root(picked, fmt::format(text::kNotSaved, *unsaved));
  // The new folder is first published as not checked; the second publish below follows
  // check_build.
  needs_.state.publish();
  folder.unlock();
  check_build();
  needs_.state.publish();
}

// --- the earlier folder ------------------------------------------------------------------------

void WorkEngine::old_root(bool remove) {
  std::filesystem::path path;
  // Testing the offer and setting the mark in one state change means a second press finds
  // old_root_removing set and is turned away, so two removals are not started for one offer.
  const bool taken = needs_.state.quietly([&](FrontState& s) {
    if (!s.old_root || s.old_root_removing) return false;
    s.root_refused.reset();
    if (!remove) {
      s.old_root.reset();
    } else {
      s.old_root_removing = true;
      path = *s.old_root;
    }
    return true;
  });
  if (!taken) return;
  needs_.state.publish();
  if (!remove) return;
  try {
    std::thread([this, alive = needs_.keep_alive(), path = std::move(path)] {
      remove_old_root(path);
    }).detach();
  } catch (const std::system_error& error) {
    // Only the removal thread would clear the mark; without it the offer must stay usable.
    needs_.log.write(fmt::format(text::kLogNoThread, error.what()));
    needs_.state.change([](FrontState& s) { s.old_root_removing = false; });
  }
}

void WorkEngine::remove_old_root(const std::filesystem::path& path) {
  const core::Env& env = needs_.data.env();
  std::unique_lock folder(folder_lock_);
  // Read under the lock: apply_root sets the game folder while holding the same lock, so it cannot
  // switch folders between the comparison in root_checks and the end of the removal.
  const std::filesystem::path current = needs_.game_root.get();
  const std::optional<std::filesystem::path> home =
      needs_.state.read([](const FrontState& s) { return s.home; });

  const auto removal = [&]() -> std::expected<core::RootRemoval, core::IoError> {
    // Checked now and not when the offer was made, since folders may have moved and a game may
    // have started in between.
    auto checked = root_checks(env, path, current, needs_.data.path(), home);
    if (!checked) return std::unexpected(checked.error());
    auto prepared = core::game_root::prepare_root(env, *checked);
    if (!prepared) {
      return std::unexpected(
          core::IoError::make(platform::files::IoKind::Other, prepared.error().text()));
    }
    return core::game_root::remove_root(env, *prepared);
  }();
  folder.unlock();

  const std::string shown_path = core::files::display(path);
  if (!removal) {
    needs_.log.write(fmt::format(text::kLogNotRemoved, shown_path, removal.error().text));
  } else if (*removal == core::RootRemoval::Busy) {
    needs_.log.write(fmt::format(text::kLogBusy, shown_path));
  } else {
    // Kept counts as done: the log mentions the files that stay, and the offer is dropped below
    // just as after a full removal.
    needs_.log.write(fmt::format(text::kLogRemoved,
                                 *removal == core::RootRemoval::Kept ? text::kLogOthersStay : "",
                                 shown_path));
  }
  needs_.state.change([&](FrontState& s) {
    // Cleared for every outcome and before the early return; while it is set, old_root turns each
    // press away.
    s.old_root_removing = false;
    // A newer earlier folder offered meanwhile is not this one's to change.
    const bool offered = s.old_root && components(*s.old_root) == components(path);
    if (!offered) return;
    // After a failure or a busy folder the offer itself stays, so the player can try again.
    if (!removal) {
      s.root_refused = fmt::format(text::kNotRemoved, removal.error().text);
    } else if (*removal == core::RootRemoval::Busy) {
      s.root_refused = std::string(text::kNotRemovedBusy);
    } else {
      s.old_root.reset();
    }
  });
}

}  // namespace front
