// The layout of a fix round; see layout.h.
//
// Removal here goes through `files::remove_inside`, which walks from the instance folder down
// through folder handles instead of handing a joined path to the system, because a joined path
// is resolved anew and would follow a link that stands on the way: a plan made before another
// program swapped a folder for a link must not reach beyond the instance folder.
//
// The placer works from open folders for the same reason, and for the time: placing a file by
// its whole path made every folder on the way again and looked at the path several times,
// thousands of small system calls on one thread after the downloads. `prepare` makes the
// folders once, each from the one above it, and a worker then moves a content with one rename
// between two open folders. The placer's shared state is only read while the workers run, but
// for the marks of what each took (one per content, each written by the worker of that content)
// and the read buffers, which are lent under their own lock.
#include "game/build/layout.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "core/files/files.h"
#include "core/version.h"
#include "platform/clock.h"
#include "platform/host.h"
#include "platform/text_path.h"
#include "proto/paths.h"

namespace game::layout {
namespace {

namespace fs = std::filesystem;
using platform::files::Create;
using platform::files::FileSystem;
using platform::files::Links;
using platform::files::Status;

// --- texts ----------------------------------------------------------------------------------

constexpr std::string_view kGone = "{}: a downloaded file is gone";
constexpr std::string_view kCopySuffix = ".copy";
constexpr std::string_view kCopyName = ".{}.{}-{}.tmp";
constexpr std::string_view kNoSuchFile = "the plan names file {} of a build with {} files";
constexpr std::string_view kNotNeeded = "{}: the build needs nothing at this path";
constexpr std::string_view kNotInStrict = "{}: the path lies in no strict folder of the build";
constexpr std::string_view kSwapped =
    "{}: another folder or a link took the instance folder's place while the install worked";
constexpr std::string_view kNoSpace = "needed {} MB, free {} MB in {}";
constexpr std::string_view kPlayersOwn =
    "holds what the build does not name (the player's own files?); it is left as it is: move it "
    "out of the way and install again";

constexpr std::size_t kCopyBuffer = 1 << 20;

template <class T>
std::unexpected<core::IoError> fail(const std::expected<T, core::IoError>& result) {
  return std::unexpected(result.error());
}

bool is_missing(const core::IoError& error) {
  return error.kind == core::IoKind::NotFound || error.kind == core::IoKind::NotADirectory;
}

// A plan's extra entry as text, whether the plan keeps it as text or as a system path.
template <class Entry>
std::string text_of(const Entry& entry) {
  if constexpr (std::is_same_v<Entry, fs::path>) {
    return platform::text_path::to_text(entry);
  } else {
    return entry;
  }
}

// Every path the build needs: its files, its strict folders, and each folder on the way to one.
std::set<std::string_view> needed_paths(const proto::Platform& platform) {
  std::set<std::string_view> out;
  const auto add = [&](std::string_view path) {
    out.insert(path);
    for (auto slash = path.find('/'); slash != std::string_view::npos;
         slash = path.find('/', slash + 1)) {
      out.insert(path.substr(0, slash));
    }
  };
  for (const auto& file : platform.files) add(file.path);
  for (const auto& folder : platform.strict_dirs) add(folder);
  return out;
}

bool in_strict_folder(const proto::Platform& platform, std::string_view path) {
  for (const auto& folder : platform.strict_dirs) {
    if (path.size() > folder.size() && path.starts_with(folder) && path[folder.size()] == '/') {
      return true;
    }
  }
  return false;
}

// Whether `path` is a strict folder of the build or lies inside one: ground the build owns
// whole, where whatever it does not name goes.
bool in_strict_ground(const proto::Platform& platform, std::string_view path) {
  return in_strict_folder(platform, path) ||
         std::ranges::find(platform.strict_dirs, path) != platform.strict_dirs.end();
}

core::Failure misfit(std::string text) {
  return core::Failure{core::FailureCode::Patch01, std::move(text)};
}

// Refuses a plan that does not fit the build before anything is changed: an index beyond the
// files, a place to clear that the build does not need, an extra entry outside the strict
// folders. Such a plan was made for another build; carrying it out could remove the player's
// own files.
std::expected<void, core::Failure> check_fit(const proto::Platform& platform,
                                             const ScanPlan& plan) {
  const std::size_t count = platform.files.size();
  for (const auto* indexes : {&plan.files_to_bring, &plan.not_executable}) {
    for (const std::size_t index : *indexes) {
      if (index >= count) return std::unexpected(misfit(fmt::format(kNoSuchFile, index, count)));
    }
  }
  const auto needed = needed_paths(platform);
  for (const auto& path : plan.in_the_way) {
    if (!needed.contains(path)) return std::unexpected(misfit(fmt::format(kNotNeeded, path)));
  }
  for (const auto& entry : plan.extra) {
    const std::string path = text_of(entry);
    if (!in_strict_folder(platform, path)) {
      return std::unexpected(misfit(fmt::format(kNotInStrict, core::files::lossy_text(path))));
    }
  }
  return {};
}

// Writes a full copy of `from` at `to`, replacing whatever stands there. A failed copy is
// removed again, so that it holds no disk space the next round would need.
std::expected<void, core::IoError> copy_file(const core::Env& env, const fs::path& from,
                                             const fs::path& to) {
  FileSystem& files = env.files;
  if (auto removed = core::files::remove(env, to); !removed) return removed;
  // Staging lies in the game folder, where another program may swap a pipe in for the
  // download: it is refused at once rather than waited on.
  auto source = files.open_regular(from);
  if (!source) return fail(source);
  auto dir = files.open_dir(to.parent_path());
  if (!dir) return fail(dir);
  const std::string name = platform::text_path::to_text(to.filename());
  auto target = files.create_at(*dir, name, Create::New);
  if (!target) return fail(target);

  const auto buffer = std::make_unique_for_overwrite<std::uint8_t[]>(kCopyBuffer);
  const auto copied = [&]() -> std::expected<void, core::IoError> {
    for (;;) {
      auto got = files.read(*source, std::span<std::uint8_t>(buffer.get(), kCopyBuffer));
      if (!got) return fail(got);
      if (*got == 0) return files.close(*target);
      const std::string_view piece(reinterpret_cast<const char*>(buffer.get()), *got);
      if (auto written = files.write(*target, piece); !written) return written;
    }
  }();
  if (!copied) {
    target->close();
    (void)files.remove_at(*dir, name, Status::Type::File);
  }
  return copied;
}

// The folder `relative` ("/"-separated, not empty) in `base`, opened one name at a time without
// following a link; none when something on the way is missing, a file or a link.
std::expected<std::optional<platform::files::Dir>, core::IoError> reach_folder(
    const core::Env& env, const platform::files::Dir& base, std::string_view relative) {
  std::optional<platform::files::Dir> dir;
  for (std::size_t from = 0; from < relative.size();) {
    const std::size_t end = std::min(relative.find('/', from), relative.size());
    auto inner =
        env.files.open_dir_at(dir ? *dir : base, std::string(relative.substr(from, end - from)));
    if (!inner) {
      const core::IoKind kind = inner.error().kind;
      if (is_missing(inner.error()) || kind == core::IoKind::FilesystemLoop) return std::nullopt;
      return fail(inner);
    }
    dir = std::move(*inner);
    from = end + 1;
  }
  return dir;
}

// Gives the run right to a build file already in place, reached from the instance folder
// through folder handles: a folder on the way swapped for a link leads nowhere, so the right
// never goes to a file outside. What stands at the path is left alone unless it is a plain file
// (a link or a pipe is neither followed nor waited on): the next scan tells what changed.
std::expected<void, core::IoError> make_runnable_in_place(const core::Env& env,
                                                          const platform::files::Dir& instance,
                                                          std::string_view relative) {
  const std::size_t slash = relative.rfind('/');
  std::optional<platform::files::Dir> parent;
  if (slash != std::string_view::npos) {
    auto reached = reach_folder(env, instance, relative.substr(0, slash));
    if (!reached) return fail(reached);
    if (!*reached) return {};
    parent = std::move(**reached);
  }
  const std::string name(slash == std::string_view::npos ? relative : relative.substr(slash + 1));
  auto file = env.files.open_regular_at(parent ? *parent : instance, name);
  if (!file) {
    const core::IoKind kind = file.error().kind;
    if (is_missing(file.error()) || kind == core::IoKind::InvalidInput ||
        kind == core::IoKind::FilesystemLoop) {
      return {};
    }
    return fail(file);
  }
  // The right goes to the open file itself, the one reached through the handles.
  return env.files.set_runnable(*file, true);
}

bool is_derived(const proto::FileEntry& file) {
  return std::holds_alternative<proto::Source::Derived>(file.source.kind);
}

// The plan's files to bring by content, in the plan's order; files a step makes left out, and
// indexes beyond the files (which `check_fit` refuses before any layout).
std::map<std::string_view, std::vector<std::size_t>> groups_of(const proto::Platform& platform,
                                                               const ScanPlan& plan) {
  std::map<std::string_view, std::vector<std::size_t>> groups;
  for (const std::size_t index : plan.files_to_bring) {
    if (index >= platform.files.size()) continue;
    const auto& file = platform.files[index];
    if (!is_derived(file)) groups[file.sha256.str()].push_back(index);
  }
  return groups;
}

// A folder path and what lies below it: "a/b" lies below "" and "a", not below "a-b".
bool lies_below(std::string_view path, std::string_view folder) {
  return folder.empty() || path == folder ||
         (path.size() > folder.size() && path.starts_with(folder) && path[folder.size()] == '/');
}

// Makes and opens the folders `wanted` (relative "/"-separated paths in byte order, "" for the
// instance folder itself) from the instance folder down, each from the one above it (a file or
// link on the way replaced, never followed), keeping each folder on the way open only while the
// next ones need it. Gives a handle per wanted folder: a closed one where making or opening it
// failed.
std::vector<platform::files::Dir> open_folders(const core::Env& env, const Instance& instance,
                                               const std::vector<std::string_view>& wanted) {
  std::vector<platform::files::Dir> out(wanted.size());
  struct Level {
    std::string_view path;
    platform::files::Dir dir;
    std::optional<std::size_t> wanted = std::nullopt;
  };
  std::vector<Level> chain;
  const auto leave = [&] {
    Level& level = chain.back();
    if (level.wanted) out[*level.wanted] = std::move(level.dir);
    chain.pop_back();
  };
  auto top = instance.reopen(env);
  if (!top) return out;
  chain.push_back({"", std::move(*top)});
  for (std::size_t w = 0; w < wanted.size(); ++w) {
    const std::string_view path = wanted[w];
    while (chain.size() > 1 && !lies_below(path, chain.back().path)) leave();
    bool made = true;
    for (std::size_t from = chain.back().path.empty() ? 0 : chain.back().path.size() + 1;
         from < path.size();) {
      const std::size_t end = std::min(path.find('/', from), path.size());
      auto dir = core::files::make_dir_in(env, chain.back().dir,
                                          std::string(path.substr(from, end - from)));
      if (!dir) {
        made = false;
        break;
      }
      chain.push_back({path.substr(0, end), std::move(*dir)});
      from = end + 1;
    }
    if (made) chain.back().wanted = w;
  }
  while (!chain.empty()) leave();
  return out;
}

// --- placing a checked file -----------------------------------------------------------------

// The hidden name a copy gets in the folder of its target "{name}" while it is written, as an
// atomic write's temporary file is named: the process and a counter of this module's own.
std::string copy_name(const std::string& name) {
  static std::atomic<std::uint64_t> counter{0};
  return fmt::format(kCopyName, name, platform::host::process_id(),
                     counter.fetch_add(1, std::memory_order_relaxed));
}

// Whether `entry` is the hidden name a copy to the file `name` is written under
// (".{name}.{pid}-{n}.tmp", as `copy_name` and the atomic writes name theirs).
bool is_copy_of(std::string_view entry, std::string_view name) {
  constexpr std::string_view kEnd = ".tmp";
  if (entry.size() <= name.size() + 2 || entry[0] != '.' || entry.substr(1, name.size()) != name ||
      entry[name.size() + 1] != '.' || !entry.ends_with(kEnd)) {
    return false;
  }
  const std::string_view numbers =
      entry.substr(name.size() + 2, entry.size() - name.size() - 2 - kEnd.size());
  const std::size_t dash = numbers.find('-');
  const auto digits = [](std::string_view text) {
    return !text.empty() && std::ranges::all_of(text, [](char c) { return c >= '0' && c <= '9'; });
  };
  return dash != std::string_view::npos && digits(numbers.substr(0, dash)) &&
         digits(numbers.substr(dash + 1));
}

// Removes the regular files an earlier copy to `name` in `folder` left under its hidden name
// (a launcher killed during the copy, the power gone). Only the launcher's own name for a copy
// of that very file goes, in the folder that file lies in; the caller holds the game folder's
// lock, so no other launcher is copying there. Whatever cannot be removed stays: the copy then
// fails on its own if the room is short.
void remove_leftovers(FileSystem& files, const platform::files::Dir& folder,
                      std::string_view name) {
  auto names = files.list(folder);
  if (!names) return;
  for (const std::string& entry : *names) {
    if (!is_copy_of(entry, name)) continue;
    const auto status = files.status_at(folder, entry);
    if (status && status->type == Status::Type::File) {
      (void)files.remove_at(folder, entry, Status::Type::File);
    }
  }
}

// Renames `from_name` of `from` to `to_name` of `to`; with a clock, a conflict that may pass (a
// file another program holds for a moment) is waited out for up to 2 s, as the path-based
// placing always did: the placing after the downloads has no later turn to leave it to.
std::expected<void, core::IoError> rename_patiently(
    FileSystem& files, const platform::files::Dir& from, const std::string& from_name,
    const platform::files::Dir& to, const std::string& to_name, platform::clock::Clock* patience) {
  constexpr std::chrono::milliseconds kPatience{2000};
  constexpr std::chrono::milliseconds kLongestPause{250};
  std::chrono::milliseconds pause{20};
  const auto deadline =
      patience != nullptr ? patience->now() + kPatience : std::chrono::steady_clock::time_point{};
  for (;;) {
    auto renamed = files.rename_at(from, from_name, to, to_name);
    if (renamed || patience == nullptr || !platform::files::is_passing_conflict(renamed.error()) ||
        patience->now() >= deadline) {
      return renamed;
    }
    patience->sleep(pause);
    pause = std::min(pause * 2, kLongestPause);
  }
}

// Moves the file `name` of `from`, open as `file`, to `to_name` in `to`, a file there replaced:
// by a rename, or where `to` lies on another file system (a disk mounted inside the game folder)
// by a copy of the open file's bytes to a hidden name in `to`, with the run right `exec`, flushed
// and renamed over the target, after which the file leaves `from`. Gives the open file that was
// put at the target: `file` itself after a rename, the copy opened for reading after a copy.
// Nothing is left at the target or the hidden name on failure. An empty `buffer` is one of its
// own, made only for a copy; with `patience`, the renames wait out a passing conflict.
std::expected<platform::files::File, core::IoError> move_in(
    FileSystem& files, const platform::files::Dir& from, const std::string& name,
    platform::files::File& file, const platform::files::Dir& to, const std::string& to_name,
    bool exec, std::span<std::uint8_t> buffer, platform::clock::Clock* patience = nullptr) {
  const auto rename = [&](const platform::files::Dir& a, const std::string& a_name) {
    return rename_patiently(files, a, a_name, to, to_name, patience);
  };
  auto renamed = rename(from, name);
  if (renamed) return std::move(file);
  if (renamed.error().kind != core::IoKind::CrossesDevices) return fail(renamed);

  // What a copy killed midway left for this name holds room on that disk that this copy may
  // need, and nothing else there ever clears it.
  remove_leftovers(files, to, to_name);
  std::unique_ptr<std::uint8_t[]> own_buffer;
  if (buffer.empty()) {
    own_buffer = std::make_unique_for_overwrite<std::uint8_t[]>(kCopyBuffer);
    buffer = std::span<std::uint8_t>(own_buffer.get(), kCopyBuffer);
  }
  const std::string temp = copy_name(to_name);
  auto out = files.create_at(to, temp, Create::New);
  if (!out) return fail(out);
  auto copied = [&]() -> std::expected<void, core::IoError> {
    for (;;) {
      auto got = files.read(file, buffer);
      if (!got) return fail(got);
      if (*got == 0) break;
      const std::string_view piece(reinterpret_cast<const char*>(buffer.data()), *got);
      if (auto written = files.write(*out, piece); !written) return written;
    }
    if (auto marked = files.set_runnable(*out, exec); !marked) return marked;
    if (auto synced = files.sync(*out); !synced) return synced;
    return files.close(*out);
  }();
  std::expected<platform::files::File, core::IoError> placed =
      copied ? files.open_regular_at(to, temp)
             : std::expected<platform::files::File, core::IoError>(fail(copied));
  if (placed) {
    if (auto put = rename(to, temp); !put) placed = fail(put);
  }
  if (!placed) {
    out->close();
    (void)files.remove_at(to, temp, Status::Type::File);
    return placed;
  }
  // The download leaves staging as a rename would have taken it; only the file that was copied.
  const auto copied_from = files.status_of(file);
  const auto there = files.status_at(from, name);
  if (copied_from && there && there->type == Status::Type::File &&
      there->inode == copied_from->inode) {
    (void)files.remove_at(from, name, Status::Type::File);
  }
  return placed;
}

// --- placing from the held instance ---------------------------------------------------------

// The folder that takes the file at a relative path in an open folder, and the file's name there.
struct Room {
  std::optional<platform::files::Dir> below;  // none: the open folder itself
  const platform::files::Dir* base = nullptr;
  std::string name;

  [[nodiscard]] const platform::files::Dir& dir() const { return below ? *below : *base; }
};

// Readies `relative` in the open folder `base` to take a file, as `make_room` does by path: the
// path must pass the build's path rules (else InvalidInput), its folders are made from `base`
// down, each from the one above it (a file or link on the way replaced, never followed), and a
// folder or link standing at it is removed from its own folder's handle.
std::expected<Room, core::IoError> room_in(const core::Env& env, const platform::files::Dir& base,
                                           std::string_view relative) {
  if (auto checked = proto::paths::check_path(relative); !checked) {
    return std::unexpected(core::IoError::make(core::IoKind::InvalidInput,
                                               std::string(proto::paths::text(checked.error()))));
  }
  Room room{.below = std::nullopt, .base = &base, .name = {}};
  const std::size_t slash = relative.rfind('/');
  if (slash != std::string_view::npos) {
    for (std::size_t from = 0; from < slash;) {
      const std::size_t end = std::min(relative.find('/', from), slash);
      if (end > from) {
        auto inner = core::files::make_dir_in(env, room.dir(),
                                              std::string(relative.substr(from, end - from)));
        if (!inner) return fail(inner);
        room.below = std::move(*inner);
      }
      from = end + 1;
    }
  }
  room.name = std::string(slash == std::string_view::npos ? relative : relative.substr(slash + 1));
  auto there = env.files.status_at(room.dir(), room.name);
  if (!there) {
    if (is_missing(there.error())) return room;
    return fail(there);
  }
  if (there->type == Status::Type::Dir || there->type == Status::Type::Link) {
    if (auto removed = core::files::remove_inside(env, room.dir(), room.name); !removed) {
      return fail(removed);
    }
  }
  return room;
}

// Moves the file `name` of the open folder `from` to `relative` in the open folder `base` (see
// `room_in`), with the run right `exec`, or with the one it has when none is asked; a passing
// conflict at the rename is waited out.
std::expected<void, core::IoError> place_in(const core::Env& env, const platform::files::Dir& base,
                                            const platform::files::Dir& from,
                                            const std::string& name, std::string_view relative,
                                            std::optional<bool> exec) {
  auto room = room_in(env, base, relative);
  if (!room) return fail(room);
  auto file = env.files.open_regular_at(from, name);
  if (!file) return fail(file);
  bool runnable = false;
  if (exec) {
    // The right is set before the move, so the file never stands in place without it.
    if (auto marked = env.files.set_runnable(*file, *exec); !marked) return marked;
    runnable = *exec;
  } else {
    auto status = env.files.status_of(*file);
    if (!status) return fail(status);
    runnable = status->runnable;
  }
  auto moved =
      move_in(env.files, from, name, *file, room->dir(), room->name, runnable, {}, &env.clock);
  if (!moved) return fail(moved);
  return {};
}

std::uint64_t megabytes_up(std::uint64_t bytes) {
  constexpr std::uint64_t kMiB = 1024 * 1024;
  return bytes / kMiB + (bytes % kMiB != 0);
}

// The highest folder from `folder` up to `instance` (both paths, `folder` inside or at
// `instance`) that lies on the same file system as `folder`: where a disk is mounted inside the
// instance, its mount point; else the instance folder. Only read, for a message.
fs::path disk_of(const core::Env& env, const fs::path& instance, fs::path folder) {
  const auto device = env.files.status(folder, Links::NoFollow);
  if (!device) return folder;
  while (folder != instance && folder.has_relative_path() && folder.parent_path() != folder) {
    const auto above = env.files.status(folder.parent_path(), Links::NoFollow);
    if (!above || above->device != device->device) break;
    folder = folder.parent_path();
  }
  return folder;
}

// The failure of a file of `size` bytes that could not be put at `target` in `instance`: the
// disk failure of the target, but for a full disk, where DSK-01 names the disk that lacks the
// room (a disk mounted inside the game folder may, while the game folder's own has plenty) with
// that disk's free space.
core::Failure placing_failure(const core::Env& env, const fs::path& instance,
                              const fs::path& target, std::uint64_t size,
                              const core::IoError& error) {
  if (error.kind != core::IoKind::StorageFull) return core::Failure::disk(target, error);
  const fs::path disk = disk_of(env, instance, target.parent_path());
  const auto free = env.files.free_bytes(disk);
  if (!free) return core::Failure::disk(target, error);
  core::Failure failure{
      core::FailureCode::Dsk01,
      fmt::format(kNoSpace, megabytes_up(size), megabytes_up(*free), core::files::display(disk))};
  // Up to the instance on one device: the game folder's own disk, which the window measures
  // itself.
  failure.room = core::Failure::Room{disk == instance ? fs::path() : disk, size, *free};
  return failure;
}

// Removes the file `name` of `folder` when it is still the file told by `inode`: something put
// there since is left to the next scan.
void take_out(FileSystem& files, const platform::files::Dir& folder, const std::string& name,
              std::uint64_t inode) {
  const auto there = files.status_at(folder, name);
  if (there && there->type == Status::Type::File && there->inode == inode) {
    (void)files.remove_at(folder, name, Status::Type::File);
  }
}

// Whether the open file `file`, just put at `name` in `folder`, counts as the placed `entry`: it
// must be what stands at the name, and its bytes, read back whole through the handle, must be
// the entry's content. What does not count is removed from the folder again (`Spoiled`). The
// look of a file that counts is noted in `record`, when given, for the scan after the round.
Taken check_placed(const core::Env& env, const platform::files::Dir& folder,
                   const std::string& name, const platform::files::File& file,
                   const proto::FileEntry& entry, std::span<std::uint8_t> buffer,
                   std::optional<PlacedFile>* record) {
  FileSystem& files = env.files;
  // The file as it stands before it is read, told after the move: some file systems (FAT)
  // number a file by its place in its folder. The file system's own number is left out: an open
  // file and a path do not always tell it alike (see `PlacedFile`).
  const auto before = files.status_of(file);
  const auto there = files.status_at(folder, name);
  if (!before || !there || there->type != Status::Type::File || there->inode != before->inode) {
    // Another file stands at the name: the one moved was swapped in after the open.
    if (there && there->type == Status::Type::File) take_out(files, folder, name, there->inode);
    return Taken::Spoiled;
  }
  const auto read = core::files::hash_open(env, file, buffer);
  if (!read || read->size != entry.size || read->sha256 != entry.sha256) {
    take_out(files, folder, name, before->inode);
    return Taken::Spoiled;
  }
  // A file that changed size while it was read is noted nowhere: the scan reads it again.
  if (record != nullptr && read->size == before->size) {
    *record = PlacedFile{.inode = before->inode,
                         .size = before->size,
                         .modified_seconds = before->modified_seconds,
                         .modified_nanos = before->modified_nanos,
                         .changed_seconds = before->changed_seconds,
                         .changed_nanos = before->changed_nanos,
                         .content = *read};
  }
  return Taken::Placed;
}

// Whether the file at `relative` in the instance, as `status` tells it, is one the launcher knows
// as its own: `known` holds its path with exactly its size and last write time.
bool is_known(const core::ScanCache* known, const std::string& relative, const Status& status) {
  if (known == nullptr || status.modified_seconds < 0) return false;
  const auto found = known->find(relative);
  return found != known->end() && found->second.size == status.size &&
         found->second.modified ==
             core::FileTime{static_cast<std::uint64_t>(status.modified_seconds),
                            status.modified_nanos};
}

// Whether the open folder `dir`, at `relative` in the instance on `device`, holds nothing but
// files `is_known` tells, the system's own files and folders that hold no more. A link, a pipe,
// another disk mounted inside, or any other file is someone else's. Stops at the first.
std::expected<bool, core::IoError> holds_only_own(const core::Env& env,
                                                  const platform::files::Dir& dir,
                                                  const std::string& relative,
                                                  const core::ScanCache* known,
                                                  std::uint64_t device) {
  auto names = env.files.list(dir);
  if (!names) return fail(names);
  for (const std::string& name : *names) {
    auto status = env.files.status_at(dir, name);
    if (!status) {
      if (is_missing(status.error())) continue;  // gone meanwhile
      return fail(status);
    }
    const std::string path = relative + '/' + name;
    if (status->type == Status::Type::File) {
      if (proto::paths::is_system_file(name) || is_known(known, path, *status)) continue;
      return false;
    }
    if (status->type != Status::Type::Dir || status->device != device) return false;
    auto inner = env.files.open_dir_at(dir, name);
    if (!inner) {
      if (is_missing(inner.error())) continue;
      if (inner.error().kind == core::IoKind::FilesystemLoop) return false;
      return fail(inner);
    }
    auto own = holds_only_own(env, *inner, path, known, device);
    if (!own || !*own) return own;
  }
  return true;
}

// Clears the plan's entry `path` in the way. Inside the strict folders (or at one) whatever stands
// there goes; elsewhere only what is no one's but the launcher's (see `prepare`): what the build
// does not name there may be the player's, and is refused with its path.
std::expected<void, core::Failure> clear_in_the_way(const core::Env& env, const Instance& instance,
                                                    const proto::Platform& platform,
                                                    const std::string& path,
                                                    const core::ScanCache* known) {
  const auto failed = [&](const core::IoError& error) {
    return std::unexpected(
        core::Failure::disk(instance.path() / platform::text_path::to_path(path), error));
  };
  if (!in_strict_ground(platform, path)) {
    const std::size_t slash = path.rfind('/');
    std::optional<platform::files::Dir> parent;
    if (slash != std::string::npos) {
      auto reached = reach_folder(env, instance.dir(), std::string_view(path).substr(0, slash));
      if (!reached) return failed(reached.error());
      if (!*reached) return {};  // nothing of the instance stands at the path
      parent = std::move(**reached);
    }
    const platform::files::Dir& in = parent ? *parent : instance.dir();
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    auto status = env.files.status_at(in, name);
    if (!status) {
      if (is_missing(status.error())) return {};
      return failed(status.error());
    }
    bool own = true;  // a link, or a pipe or the like: no one's content
    if (status->type == Status::Type::File) {
      own = is_known(known, path, *status);
    } else if (status->type == Status::Type::Dir) {
      auto dir = env.files.open_dir_at(in, name);
      if (dir) {
        auto only = holds_only_own(env, *dir, path, known, status->device);
        if (!only) return failed(only.error());
        own = *only;
      } else if (!is_missing(dir.error()) && dir.error().kind != core::IoKind::FilesystemLoop) {
        return failed(dir.error());
      }
    }
    if (!own) {
      // Only the player can settle this, and only when told which entry it is.
      auto refused = failed(core::IoError::make(core::IoKind::Other, std::string(kPlayersOwn)));
      refused.error().in_the_way = instance.path() / platform::text_path::to_path(path);
      return refused;
    }
  }
  if (auto removed = core::files::remove_inside(env, instance.dir(), path); !removed) {
    return failed(removed.error());
  }
  return {};
}

// Makes the folders `relative` ("/"-separated) in the open folder `base`, each from the one above
// it, a file or link on the way replaced.
std::expected<void, core::IoError> make_folders_in(const core::Env& env,
                                                   const platform::files::Dir& base,
                                                   std::string_view relative) {
  std::optional<platform::files::Dir> dir;
  for (std::size_t from = 0; from < relative.size();) {
    const std::size_t end = std::min(relative.find('/', from), relative.size());
    if (end > from) {
      auto inner = core::files::make_dir_in(env, dir ? *dir : base,
                                            std::string(relative.substr(from, end - from)));
      if (!inner) return fail(inner);
      dir = std::move(*inner);
    }
    from = end + 1;
  }
  return {};
}

}  // namespace

// --- the instance folder ---------------------------------------------------------------------

std::expected<Instance, core::IoError> Instance::open(const core::Env& env, const fs::path& root,
                                                      std::string_view relative) {
  Instance out;
  out.root_ = root;
  out.path_ = root;
  for (std::size_t from = 0; from < relative.size();) {
    const std::size_t end = std::min(relative.find('/', from), relative.size());
    if (end > from) {
      out.names_.emplace_back(relative.substr(from, end - from));
      out.path_ /= platform::text_path::to_path(out.names_.back());
    }
    from = end + 1;
  }
  auto dir = env.files.open_dir(root);
  if (!dir) return fail(dir);
  for (const std::string& name : out.names_) {
    auto inner = core::files::make_dir_in(env, *dir, name);
    if (!inner) return fail(inner);
    dir = std::move(inner);
  }
  auto status = env.files.status_of(*dir);
  if (!status) return fail(status);
  out.dir_ = std::move(*dir);
  out.status_ = *status;
  return out;
}

std::optional<platform::files::Dir> Instance::reach(const core::Env& env,
                                                    std::string_view below) const {
  auto dir = env.files.open_dir(root_);
  if (!dir) return std::nullopt;
  const auto enter = [&](const std::string& name) {
    auto inner = env.files.open_dir_at(*dir, name);
    if (!inner) return false;
    dir = std::move(inner);
    return true;
  };
  for (const std::string& name : names_) {
    if (!enter(name)) return std::nullopt;
  }
  auto status = env.files.status_of(*dir);
  if (!status || !same_folder(*status, status_)) return std::nullopt;
  for (std::size_t from = 0; from < below.size();) {
    const std::size_t end = std::min(below.find('/', from), below.size());
    if (end > from && !enter(std::string(below.substr(from, end - from)))) return std::nullopt;
    from = end + 1;
  }
  return std::move(*dir);
}

std::optional<platform::files::Dir> Instance::reopen(const core::Env& env) const {
  return reach(env, "");
}

bool Instance::stands(const core::Env& env) const { return reach(env, "").has_value(); }

std::expected<void, core::Failure> Instance::check(const core::Env& env) const {
  if (stands(env)) return {};
  return std::unexpected(
      core::Failure{core::FailureCode::Av01, fmt::format(kSwapped, core::files::display(path_))});
}

bool Instance::holds(const core::Env& env, std::string_view folder, const Status& held) const {
  if (folder.empty()) return true;
  // Walked from the held instance, not from the game folder: this is asked before every content
  // a download worker places, and the instance's own standing is asked at each step of the round.
  const std::size_t slash = folder.rfind('/');
  std::optional<platform::files::Dir> parent;
  if (slash != std::string_view::npos) {
    auto reached = reach_folder(env, dir_, folder.substr(0, slash));
    if (!reached || !*reached) return false;
    parent = std::move(**reached);
  }
  auto status = env.files.status_at(parent ? *parent : dir_,
                                    std::string(folder.substr(slash + 1)));
  return status && same_folder(*status, held);
}

bool Instance::same_folder(const Status& a, const Status& b) {
  return a.type == Status::Type::Dir && b.type == Status::Type::Dir && a.device == b.device &&
         a.inode == b.inode;
}

struct Placer::State {
  static constexpr std::size_t kNone = static_cast<std::size_t>(-1);

  // A content the placer may take: the file that names it alone, the held folder it goes to
  // (kNone when none is held) and its name there.
  struct Target {
    std::size_t index = 0;
    std::size_t folder = kNone;
    std::string name;
  };

  State(const core::Env& environment, const Instance& folder, const proto::Platform& build,
        std::vector<std::optional<PlacedFile>>* record)
      : env(environment), instance(&folder), platform(build), placed(record) {}

  // A read buffer of `kHashReadSize`, lent to one worker for one read-back.
  std::unique_ptr<std::uint8_t[]> borrow_buffer() {
    {
      const std::lock_guard lock(buffers_mutex);
      if (!buffers.empty()) {
        auto buffer = std::move(buffers.back());
        buffers.pop_back();
        return buffer;
      }
    }
    return std::make_unique_for_overwrite<std::uint8_t[]>(core::files::kHashReadSize);
  }
  void give_back(std::unique_ptr<std::uint8_t[]> buffer) {
    const std::lock_guard lock(buffers_mutex);
    buffers.push_back(std::move(buffer));
  }

  const core::Env& env;
  std::optional<Instance> owned;  // the instance, when the placer opened it itself
  const Instance* instance;
  const proto::Platform& platform;
  std::vector<std::optional<PlacedFile>>* placed;
  std::vector<Target> targets;
  std::map<std::string_view, std::size_t> by_content;  // the hash text's target
  std::unique_ptr<std::atomic<bool>[]> taken;          // by target
  std::vector<platform::files::Dir> folders;
  // By folder: its path in the instance, and what its handle told when it was opened.
  std::vector<std::string_view> folder_paths;
  std::vector<Status> folder_status;
  std::mutex buffers_mutex;
  std::vector<std::unique_ptr<std::uint8_t[]>> buffers;  // guarded by `buffers_mutex`
};

Placer::Placer(std::unique_ptr<State> state) : state_(std::move(state)) {}
Placer::Placer(Placer&&) noexcept = default;
Placer& Placer::operator=(Placer&&) noexcept = default;
Placer::~Placer() = default;

Taken Placer::take(const proto::Sha256& sha256, const platform::files::Dir& staging,
                   const std::string& name) {
  State& state = *state_;
  const auto found = state.by_content.find(sha256.str());
  if (found == state.by_content.end()) return Taken::Left;
  const State::Target& target = state.targets[found->second];
  if (target.folder == State::kNone || !state.folders[target.folder].is_open()) return Taken::Left;
  // A held folder follows the folder wherever another program moves it: it takes nothing once it
  // no longer stands at its path in the instance (nor the instance at its own).
  if (!state.instance->holds(state.env, state.folder_paths[target.folder],
                             state.folder_status[target.folder])) {
    return Taken::Left;
  }
  const platform::files::Dir& folder = state.folders[target.folder];
  const proto::FileEntry& entry = state.platform.files[target.index];
  FileSystem& files = state.env.files;
  auto file = files.open_regular_at(staging, name);
  if (!file) return Taken::Left;
  // The right is set before the move, so the file never stands in place without it.
  if (!files.set_runnable(*file, entry.exec)) return Taken::Left;
  auto buffer = state.borrow_buffer();
  const std::span<std::uint8_t> read_buffer(buffer.get(), core::files::kHashReadSize);
  auto placed = move_in(files, staging, name, *file, folder, target.name, entry.exec, read_buffer);
  Taken taken = Taken::Left;
  if (placed) {
    taken = check_placed(state.env, folder, target.name, *placed, entry, read_buffer,
                         state.placed != nullptr ? &(*state.placed)[target.index] : nullptr);
  }
  state.give_back(std::move(buffer));
  // Spoiled, the content left staging all the same: the rest has nothing to place of it.
  if (taken != Taken::Left) state.taken[found->second].store(true, std::memory_order_relaxed);
  return taken;
}

const Instance& Placer::instance() const { return *state_->instance; }

bool Placer::took(std::string_view sha256) const {
  const auto found = state_->by_content.find(sha256);
  return found != state_->by_content.end() &&
         state_->taken[found->second].load(std::memory_order_relaxed);
}

std::uint64_t copy_bytes(const proto::Platform& platform, const ScanPlan& plan) {
  std::uint64_t total = 0;
  for (const auto& [hash, indexes] : groups_of(platform, plan)) {
    const std::uint64_t size = platform.files[indexes.front()].size;
    for (std::size_t i = 0; i + 1 < indexes.size(); ++i)
      total = core::version::saturating_add(total, size);
  }
  return total;
}

std::expected<Placer, core::Failure> prepare(const core::Env& env, const fs::path& instance,
                                             const proto::Platform& platform, const ScanPlan& plan,
                                             std::vector<std::optional<PlacedFile>>* placed) {
  auto opened = Instance::open(env, instance.parent_path(),
                               platform::text_path::to_text(instance.filename()));
  if (!opened) return std::unexpected(core::Failure::disk(instance, opened.error()));
  auto owned = std::make_unique<Instance>(std::move(*opened));
  auto placer = prepare(env, *owned, platform, plan, placed, nullptr);
  if (!placer) return placer;
  placer->state_->owned.emplace(std::move(*owned));
  placer->state_->instance = &*placer->state_->owned;
  return placer;
}

std::expected<Placer, core::Failure> prepare(const core::Env& env, const Instance& room,
                                             const proto::Platform& platform, const ScanPlan& plan,
                                             std::vector<std::optional<PlacedFile>>* placed,
                                             const core::ScanCache* known) {
  if (auto fits = check_fit(platform, plan); !fits) return std::unexpected(std::move(fits.error()));
  if (auto there = room.check(env); !there) return std::unexpected(std::move(there.error()));
  const fs::path& instance = room.path();

  for (const auto& path : plan.in_the_way) {
    if (auto cleared = clear_in_the_way(env, room, platform, path, known); !cleared) {
      return std::unexpected(std::move(cleared.error()));
    }
  }
  for (const auto& entry : plan.extra) {
    if (auto removed = core::files::remove_inside(env, room.dir(), text_of(entry)); !removed) {
      return std::unexpected(core::Failure::disk(instance / entry, removed.error()));
    }
  }
  for (const auto& strict : platform.strict_dirs) {
    if (auto made = make_folders_in(env, room.dir(), strict); !made) {
      return std::unexpected(
          core::Failure::disk(instance / platform::text_path::to_path(strict), made.error()));
    }
  }

  auto state = std::make_unique<Placer::State>(env, room, platform, placed);
  if (placed != nullptr) {
    if (placed->size() < platform.files.size()) placed->resize(platform.files.size());
    // What an earlier round noted of a file this round brings is of a file it replaces.
    for (const std::size_t index : plan.files_to_bring) (*placed)[index].reset();
  }
  // The contents one path names alone, by the folder they go to ("" for the instance itself).
  std::map<std::string_view, std::vector<std::size_t>> by_folder;
  for (const auto& [hash, indexes] : groups_of(platform, plan)) {
    if (indexes.size() != 1) continue;
    const std::string_view path = platform.files[indexes.front()].path;
    const std::size_t slash = path.rfind('/');
    const std::string_view folder = slash == std::string_view::npos ? "" : path.substr(0, slash);
    by_folder[folder].push_back(state->targets.size());
    state->by_content.emplace(hash, state->targets.size());
    state->targets.push_back(
        {.index = indexes.front(),
         .name = std::string(slash == std::string_view::npos ? path : path.substr(slash + 1))});
  }
  state->taken = std::make_unique<std::atomic<bool>[]>(state->targets.size());

  // The folders that take the most contents, as many as may be held, in byte order.
  std::vector<std::pair<std::string_view, std::size_t>> held;
  for (const auto& [folder, targets] : by_folder) held.emplace_back(folder, targets.size());
  if (held.size() > Placer::kMostFolders) {
    std::ranges::stable_sort(held, std::greater<>{},
                             &std::pair<std::string_view, std::size_t>::second);
    held.resize(Placer::kMostFolders);
    std::ranges::sort(held);
  }
  std::vector<std::string_view> wanted;
  for (const auto& [folder, count] : held) wanted.push_back(folder);
  state->folders = open_folders(env, room, wanted);
  state->folder_paths = wanted;
  state->folder_status.resize(wanted.size());
  for (std::size_t f = 0; f < wanted.size(); ++f) {
    if (state->folders[f].is_open()) {
      // A folder whose handle tells nothing is not used: its standing could not be checked.
      if (auto status = env.files.status_of(state->folders[f])) {
        state->folder_status[f] = *status;
      } else {
        state->folders[f].close();
      }
    }
    for (const std::size_t target : by_folder[wanted[f]]) state->targets[target].folder = f;
  }
  return Placer(std::move(state));
}

std::expected<void, core::Failure> place_rest(const core::Env& env, const fs::path& staging,
                                              const proto::Platform& platform, const ScanPlan& plan,
                                              const Placer& placer) {
  const Instance& room = placer.instance();
  auto staged_dir = env.files.open_dir(staging);
  if (!staged_dir) return std::unexpected(core::Failure::disk(staging, staged_dir.error()));
  // One download per content, placed at every path that names it.
  for (const auto& [hash, indexes] : groups_of(platform, plan)) {
    if (placer.took(hash)) continue;
    const fs::path staged = staging / hash;
    // Only a regular file is a download: a pipe put in its place (which `files::entry_kind`
    // counts with the files) is as good as gone, and the next round's download removes it.
    const auto kind = env.files.status(staged, Links::NoFollow);
    if (!kind || kind->type != Status::Type::File ||
        kind->size != platform.files[indexes.front()].size) {
      return std::unexpected(
          core::Failure{core::FailureCode::Av01, fmt::format(kGone, core::files::display(staged))});
    }
    const std::string copy_name = std::string(hash) + std::string(kCopySuffix);
    const fs::path copy = staging / copy_name;
    for (std::size_t i = 0; i + 1 < indexes.size(); ++i) {
      if (auto copied = copy_file(env, staged, copy); !copied) {
        return std::unexpected(core::Failure::disk(copy, copied.error()));
      }
      if (auto placed = place_file(env, room, *staged_dir, copy_name, platform.files, indexes[i]);
          !placed) {
        return placed;
      }
    }
    if (auto placed =
            place_file(env, room, *staged_dir, std::string(hash), platform.files, indexes.back());
        !placed) {
      return placed;
    }
  }

  if (!plan.not_executable.empty()) {
    if (auto there = room.check(env); !there) return there;
  }
  for (const std::size_t index : plan.not_executable) {
    const std::string& relative = platform.files[index].path;
    if (auto marked = make_runnable_in_place(env, room.dir(), relative); !marked) {
      return std::unexpected(core::Failure::disk(
          room.path() / platform::text_path::to_path(relative), marked.error()));
    }
  }
  return {};
}

std::expected<void, core::Failure> lay_out(const core::Env& env, const fs::path& instance,
                                           const fs::path& staging, const proto::Platform& platform,
                                           const ScanPlan& plan) {
  auto placer = prepare(env, instance, platform, plan, nullptr);
  if (!placer) return std::unexpected(std::move(placer.error()));
  return place_rest(env, staging, platform, plan, *placer);
}

std::expected<core::EntryKind, core::IoError> make_room(const core::Env& env,
                                                        const fs::path& instance,
                                                        std::string_view relative) {
  if (auto checked = proto::paths::check_path(relative); !checked) {
    return std::unexpected(core::IoError::make(core::IoKind::InvalidInput,
                                               std::string(proto::paths::text(checked.error()))));
  }
  if (const auto slash = relative.rfind('/'); slash != std::string_view::npos) {
    if (auto made = core::files::make_dirs(env, instance, relative.substr(0, slash)); !made) {
      return fail(made);
    }
  }
  auto kind = core::files::entry_kind(env, instance / relative);
  if (!kind) return fail(kind);
  if (kind->type == core::EntryKind::Type::Dir || kind->type == core::EntryKind::Type::Link) {
    if (auto removed = core::files::remove_inside(env, instance, relative); !removed)
      return fail(removed);
    return core::EntryKind{};
  }
  return *kind;
}

std::expected<void, core::IoError> place(const core::Env& env, const Instance& instance,
                                         const platform::files::Dir& from, const std::string& name,
                                         std::string_view relative) {
  return place_in(env, instance.dir(), from, name, relative, std::nullopt);
}

std::expected<void, core::Failure> place_file(const core::Env& env, const Instance& instance,
                                              const platform::files::Dir& from,
                                              const std::string& name,
                                              std::span<const proto::FileEntry> files,
                                              std::size_t index) {
  if (index >= files.size()) {
    return std::unexpected(misfit(fmt::format(kNoSuchFile, index, files.size())));
  }
  // Asked before each file: where the system reaches a name in an open folder through the
  // folder's path (Wine), the held handle would lead to whatever took the instance's place.
  if (auto there = instance.check(env); !there) return there;
  const auto& file = files[index];
  if (auto placed = place_in(env, instance.dir(), from, name, file.path, file.exec); !placed) {
    return std::unexpected(placing_failure(
        env, instance.path(), instance.path() / platform::text_path::to_path(file.path), file.size,
        placed.error()));
  }
  return {};
}

}  // namespace game::layout
