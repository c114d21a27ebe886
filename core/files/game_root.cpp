// The game folder's operations; see game_root.h.
//
// The removals and the probe work from open folder handles through the helpers the file
// operations use (files_internal.h).
#include "core/files/game_root.h"

#include <fmt/format.h>

#include <algorithm>
#include <string>
#include <system_error>

#include "core/files/files_internal.h"
#include "platform/process.h"
#include "platform/text_path.h"
#include "proto/paths.h"

namespace core::game_root {
namespace {

namespace fs = std::filesystem;
using files::device_of;
using files::entry_kind;
using files::fail;
using files::is_valid_utf8;
using files::make_dirs;
using files::remove_at;
using files::unlink_if_present;
using files::without_trailing_slashes;
using files::write_plain;
using platform::files::Create;
using platform::files::FileSystem;
using platform::files::Links;
using platform::files::Status;

constexpr std::string_view kEmptyAbsolute = "cannot make an empty path absolute";
constexpr std::string_view kNotUnicode = "the path is not valid Unicode";
constexpr std::string_view kNotLatin = "the path has letters other than Latin";
constexpr std::string_view kListSeparator = "the path holds \"{}\", and Java cannot run from there";
constexpr std::string_view kForeign = "the folder holds files of another program";
constexpr std::string_view kStaging = "staging";
constexpr std::string_view kInstances = "instances";
constexpr std::string_view kProbe = ".probe";
// How often `lock_root` opens the lock file again when a remover deleted the file it locked.
constexpr int kLockAttempts = 16;

Failure refusal(const fs::path& given, std::string_view why) {
  return Failure{FailureCode::Dsk02, files::display(given) + ": " + std::string(why)};
}

bool is_ascii(std::string_view text) {
  return std::all_of(text.begin(), text.end(),
                     [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// Steps of `prepare_root` that touch the disk: make the folder, mark it, make "staging" and
// prove it writable.
std::expected<void, IoError> make_root(const Env& env, const fs::path& root) {
  if (auto made = env.files.make_dirs(root); !made) return made;
  if (!game_root::has_root_marker(env, root)) {
    // Written whole or not at all: an empty marker left by a full disk would claim the folder
    // for the launcher without saying so.
    auto marked =
        files::write_atomic(env, root / game_root::kRootMarker, game_root::kRootMarkerContent);
    if (!marked) return marked;
  }
  auto staging = files::make_dirs(env, root, kStaging);
  if (!staging) return fail(staging);
  auto dir = env.files.open_dir(*staging);
  if (!dir) return fail(dir);
  const std::string probe(kProbe);
  if (auto probed = write_plain(env.files, *dir, probe, ""); !probed) return probed;
  return env.files.remove_at(*dir, probe, Status::Type::File);
}

}  // namespace

std::expected<fs::path, Failure> prepare_root(const Env& env, const fs::path& path) {
  if (path.empty()) {
    return std::unexpected(
        Failure::disk(path, IoError::make(IoKind::InvalidInput, std::string(kEmptyAbsolute))));
  }
  std::error_code ec;
  fs::path absolute = fs::absolute(path, ec);
  if (ec) return std::unexpected(Failure::disk(path, IoError::from_errno(ec.value())));
  absolute = without_trailing_slashes(std::move(absolute));
  const std::string absolute_text = platform::text_path::to_text(absolute);
  if (!is_valid_utf8(absolute_text)) return std::unexpected(refusal(path, kNotUnicode));
  if (!is_ascii(absolute_text)) return std::unexpected(refusal(path, kNotLatin));
  // Java splits the paths of its own runtime (and a class path) at the system's list separator
  // (":" here, ";" on Windows): a runtime under such a folder cannot even start, so every Play
  // would end as a crash. Refused here, where choosing another folder is the advice that helps.
  const std::string_view separator = platform::process::class_path_separator();
  if (absolute_text.find(separator) != std::string::npos) {
    return std::unexpected(refusal(path, fmt::format(kListSeparator, separator)));
  }

  // Something other than a folder at the path is never the game folder, and is left alone.
  if (auto status = env.files.status(absolute, Links::Follow); status) {
    if (status->type != Status::Type::Dir) return std::unexpected(refusal(path, kForeign));
  } else if (status.error().kind != IoKind::NotFound) {
    return std::unexpected(Failure::disk(absolute, status.error()));
  }
  // The checks and the reports prepare the folder while an install or another launcher may do
  // the same: the folder is made first (a missing one is the launcher's to make), then judged
  // and marked under an exclusive lock of the folder itself. A caller that judged it without
  // the lock could see another's half-made marker or "staging" and call the folder foreign, and
  // two probes of one name would remove each other's.
  if (auto made = env.files.make_dirs(absolute); !made) {
    return std::unexpected(Failure::disk(absolute, made.error()));
  }
  auto held = env.files.lock_dir(absolute, platform::files::Wait::Yes);
  if (!held) return std::unexpected(Failure::disk(absolute, held.error()));
  auto fit = inspect_root(env, absolute);
  if (!fit) return std::unexpected(Failure::disk(absolute, fit.error()));
  if (!*fit) return std::unexpected(refusal(path, kForeign));
  if (auto made = make_root(env, absolute); !made) {
    return std::unexpected(Failure::disk(absolute, made.error()));
  }
  return absolute;
}

std::expected<RootLock, IoError> lock_root(const Env& env, const fs::path& root) {
  FileSystem& files = env.files;
  auto dir = files.open_dir(root);
  if (!dir) return fail(dir);
  const std::string name(kRootLockFile);
  for (int attempt = 0; attempt < kLockAttempts; ++attempt) {
    auto file = files.create_at(*dir, name, Create::Keep);
    if (!file && file.error().kind == IoKind::InvalidInput) {
      // A pipe put at the lock's name is nobody's lock (and opening it was refused rather than
      // waited on): it goes, and the next turn makes the lock file.
      if (auto removed = unlink_if_present(files, *dir, name); !removed) return fail(removed);
      continue;
    }
    if (!file) return fail(file);
    auto locked = files.lock(*file, platform::files::Wait::No);
    if (!locked) return fail(locked);
    if (!*locked) return RootLock{RootLock::State::Busy, OpenFile()};
    // A remover may have deleted the file between the open and the lock: a lock on a file
    // that is no longer the folder's lock file protects nothing, so open the new one.
    auto held = files.status_of(*file);
    if (!held) return fail(held);
    auto current = files.status_at(*dir, name);
    if (current && held->device == current->device && held->inode == current->inode) {
      return RootLock{RootLock::State::Held, std::move(*file)};
    }
  }
  return RootLock{RootLock::State::Busy, OpenFile()};
}

std::expected<RootRemoval, IoError> remove_root(const Env& env, const fs::path& root) {
  auto lock = lock_root(env, root);
  if (!lock) return fail(lock);
  if (lock->state == RootLock::State::Busy) return RootRemoval::Busy;

  FileSystem& files = env.files;
  auto dir = files.open_dir(root);
  if (!dir) return fail(dir);
  auto device = device_of(files, *dir);
  if (!device) return fail(device);
  for (const auto part : {kInstances, kStaging}) {
    if (auto removed = remove_at(files, *dir, std::string(part), *device); !removed) {
      return fail(removed);
    }
  }
  for (const auto file : {kRootMarker, kRootLockFile}) {
    if (auto removed = unlink_if_present(files, *dir, std::string(file)); !removed) {
      return fail(removed);
    }
  }
  lock->file.close();
  dir->close();

  auto removed = files.remove_dir(without_trailing_slashes(root));
  if (removed) return RootRemoval::Removed;
  const IoKind kind = removed.error().kind;
  if (kind == IoKind::DirectoryNotEmpty || kind == IoKind::AlreadyExists) return RootRemoval::Kept;
  return fail(removed);
}

std::expected<std::optional<fs::path>, IoError> pick_root(const Env& env, const fs::path& picked,
                                                          std::string_view folder) {
  auto direct = inspect_root(env, picked);
  if (!direct) return fail(direct);
  if (*direct) return picked;
  const fs::path candidate = picked / platform::text_path::to_path(folder);
  auto inside = inspect_root(env, candidate);
  if (!inside) return fail(inside);
  if (*inside) return candidate;
  return std::nullopt;
}

std::expected<bool, IoError> inspect_root(const Env& env, const fs::path& path) {
  if (has_root_marker(env, path)) return true;
  auto status = env.files.status(path, Links::Follow);
  if (!status) {
    if (status.error().kind == IoKind::NotFound) return true;  // the folder will be made
    return fail(status);
  }
  if (status->type != Status::Type::Dir) return false;
  return holds_only_system_files(env, path);
}

bool has_root_marker(const Env& env, const fs::path& path) {
  auto kind = entry_kind(env, path / kRootMarker);
  return kind && kind->type == EntryKind::Type::File;
}

std::expected<bool, IoError> holds_only_system_files(const Env& env, const fs::path& folder) {
  auto dir = env.files.open_dir(folder);
  if (!dir) return fail(dir);
  auto names = env.files.list(*dir);
  if (!names) return fail(names);
  for (const auto& name : *names) {
    auto status = env.files.status_at(*dir, name);
    if (!status) {
      if (status.error().kind == IoKind::NotFound) continue;  // gone since the listing
      return fail(status);
    }
    if (status->type == Status::Type::Dir || status->type == Status::Type::Link) return false;
    if (!is_valid_utf8(name) || !proto::paths::is_system_file(name)) return false;
  }
  return true;
}

std::expected<fs::path, IoError> instance_dir(const Env& env, const fs::path& root,
                                              std::string_view server_id) {
  return make_dirs(env, root, std::string(kInstances) + "/" + std::string(server_id));
}

}  // namespace core::game_root
