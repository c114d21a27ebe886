// Careful file operations; see tree.h.
//
// Every removal and every folder that is laid out works from an open handle of the folder above
// (the "…_at" operations of platform/files.h, which never follow a link at the name they are
// given), so a link met on the way is handled as an entry of its own and never entered.
#include "core/files/files.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <functional>
#include <memory>
#include <vector>

#include "platform/host.h"
#include "proto/paths.h"
#include "proto/utf8.h"

namespace core {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using platform::files::Create;
using platform::files::Dir;
using platform::files::FileSystem;
using platform::files::Links;
using platform::files::Status;

constexpr std::string_view kNotAFile = "not a path to a file";
constexpr std::string_view kNoName = "the path names no entry that may be removed";
constexpr std::string_view kBadPiece = "a folder name may not be \".\" or \"..\"";
constexpr std::string_view kBadPieces =
    "a relative path needs names other than \"\", \".\", \"..\"";
constexpr std::string_view kOtherDisk = "the path leads into another file system";

constexpr std::string_view kEmptyAbsolute = "cannot make an empty path absolute";
constexpr std::string_view kNotUnicode = "the path is not valid Unicode";
constexpr std::string_view kNotLatin = "the path has letters other than Latin";
constexpr std::string_view kForeign = "the folder holds files of another program";
constexpr std::string_view kTooLarge = "{} is larger than the launcher reads";
constexpr std::string_view kStaging = "staging";
constexpr std::string_view kInstances = "instances";
constexpr std::string_view kProbe = ".probe";
// How often `lock_root` opens the lock file again when a remover deleted the file it locked.
constexpr int kLockAttempts = 16;

constexpr std::size_t kHashBuffer = 1 << 20;
constexpr std::size_t kCopyBuffer = 1 << 16;
constexpr auto kRetryFor = 2s;
constexpr auto kFirstPause = 20ms;
constexpr auto kLongestPause = 250ms;

// Temporary names: ".{name}.{pid}-{counter}.tmp". The counter is the module's only state.
std::atomic<std::uint64_t> g_temp_counter{0};

bool is_missing(const IoError& error) {
  return error.kind == IoKind::NotFound || error.kind == IoKind::NotADirectory;
}

template <class T>
std::unexpected<IoError> fail(const std::expected<T, IoError>& result) {
  return std::unexpected(result.error());
}

template <class Attempt>
std::expected<void, IoError> retry_conflicts(Attempt attempt, platform::clock::Clock& clock) {
  const auto deadline = clock.now() + kRetryFor;
  std::chrono::milliseconds pause = kFirstPause;
  for (;;) {
    auto result = attempt();
    if (result || !platform::files::is_passing_conflict(result.error()) ||
        clock.now() >= deadline) {
      return result;
    }
    clock.sleep(pause);
    pause = std::min(pause * 2, std::chrono::milliseconds(kLongestPause));
  }
}

// A path split into the folder above and the final name. None for a path without a name: the
// empty path, a root, or one ending in "." or "..". Trailing slashes are dropped first, so
// "a/b/" names b in a.
struct Split {
  std::string parent;
  std::string name;
};

std::optional<Split> split(const fs::path& path) {
  std::string text = path.native();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  if (text.empty() || text == "/") return std::nullopt;
  const auto slash = text.rfind('/');
  Split out;
  if (slash == std::string::npos) {
    out.parent = ".";
    out.name = text;
  } else {
    out.parent = slash == 0 ? "/" : text.substr(0, slash);
    out.name = text.substr(slash + 1);
  }
  if (out.name == "." || out.name == "..") return std::nullopt;
  return out;
}

std::expected<std::uint64_t, IoError> device_of(FileSystem& files, const Dir& dir) {
  auto status = files.status_of(dir);
  if (!status) return fail(status);
  return status->device;
}

// Removes the file or link `name` of `dir`; a missing one is no error.
std::expected<void, IoError> unlink_if_present(FileSystem& files, const Dir& dir,
                                               const std::string& name) {
  auto removed = files.remove_at(dir, name, Status::Type::File);
  if (!removed && removed.error().kind != IoKind::NotFound) return removed;
  return {};
}

std::expected<void, IoError> remove_at(FileSystem& files, const Dir& dir, const std::string& name,
                                       std::uint64_t dir_device);

// Removes every entry of the open folder `dir`, which lies on `device`.
std::expected<void, IoError> clear_open_dir(FileSystem& files, const Dir& dir,
                                            std::uint64_t device) {
  auto names = files.list(dir);
  if (!names) return fail(names);
  for (const auto& name : *names) {
    if (auto removed = remove_at(files, dir, name, device); !removed) return removed;
  }
  return {};
}

// Removes the entry `name` of the open folder `dir` (on `dir_device`) without following links.
std::expected<void, IoError> remove_at(FileSystem& files, const Dir& dir, const std::string& name,
                                       std::uint64_t dir_device) {
  auto status = files.status_at(dir, name);
  if (!status) {
    if (is_missing(status.error())) return {};
    return fail(status);
  }
  if (status->type != Status::Type::Dir) return unlink_if_present(files, dir, name);
  // A folder on another file system is a mount point: it is never descended into, and
  // removing it fails (busy) rather than emptying a disk the launcher does not own.
  if (status->device == dir_device) {
    auto inner = files.open_dir_at(dir, name);
    if (!inner) {
      const IoKind kind = inner.error().kind;
      if (kind == IoKind::NotFound) return {};
      // Swapped for a link or a file since it was looked at: remove that entry itself.
      if (kind != IoKind::FilesystemLoop && kind != IoKind::NotADirectory) return fail(inner);
      return unlink_if_present(files, dir, name);
    }
    if (auto cleared = clear_open_dir(files, *inner, dir_device); !cleared) return cleared;
  }
  auto removed = files.remove_at(dir, name, Status::Type::Dir);
  if (!removed && removed.error().kind != IoKind::NotFound) return removed;
  return {};
}

// Writes `content` to a file just made and closes it, reporting the first error.
std::expected<void, IoError> fill(FileSystem& files, platform::files::File file,
                                  std::string_view content, bool durable) {
  auto written = files.write(file, content);
  if (written && durable) written = files.sync(file);
  auto closed = files.close(file);
  if (written && !closed) written = closed;
  return written;
}

// Fills a file just made, flushes it to disk and closes it, reporting the first error.
using Filler = std::function<std::expected<void, IoError>(platform::files::File&)>;

// Steps of the atomic write after the leftover temporary file is gone: the file is written,
// flushed and renamed over the target.
std::expected<void, IoError> write_and_rename(const Env& env, const Dir& dir,
                                              const std::string& temp, const std::string& name,
                                              const Filler& filler) {
  auto file = env.files.create_at(dir, temp, Create::New);
  if (!file) return fail(file);
  if (auto written = filler(*file); !written) return written;
  return retry_conflicts([&] { return env.files.rename_at(dir, temp, dir, name); }, env.clock);
}

// The atomic write of whatever `filler` puts into the temporary file.
std::expected<void, IoError> replace_atomically(const Env& env, const fs::path& target,
                                                const Filler& filler) {
  const auto parts = split(target);
  if (!parts) return std::unexpected(IoError::make(IoKind::Other, std::string(kNotAFile)));
  const std::uint64_t counter = g_temp_counter.fetch_add(1, std::memory_order_relaxed);
  const std::string temp = "." + tree::lossy_text(parts->name) + "." +
                           std::to_string(platform::host::process_id()) + "-" +
                           std::to_string(counter) + ".tmp";

  if (auto made = env.files.make_dirs(parts->parent); !made) return made;
  auto dir = env.files.open_dir(parts->parent);
  if (!dir) return fail(dir);
  // A file of the same name left by an earlier process with the same id is replaced.
  (void)env.files.remove_at(*dir, temp, Status::Type::File);

  auto result = write_and_rename(env, *dir, temp, parts->name, filler);
  if (!result) {
    (void)env.files.remove_at(*dir, temp, Status::Type::File);
    return result;
  }
  // Makes the rename itself durable; the file is already in place, so a failure here is moot.
  (void)env.files.sync(*dir);
  return {};
}

// Creates or truncates `name` in the open folder `dir` and writes `content`; a link there is
// not followed (the open fails).
std::expected<void, IoError> write_plain(FileSystem& files, const Dir& dir, const std::string& name,
                                         std::string_view content) {
  auto file = files.create_at(dir, name, Create::Truncate);
  if (!file) return fail(file);
  return fill(files, std::move(*file), content, false);
}

fs::path without_trailing_slashes(fs::path path) {
  std::string text = path.native();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  return text;
}

Failure refusal(const fs::path& given, std::string_view why) {
  return Failure{FailureCode::Dsk02, tree::display(given) + ": " + std::string(why)};
}

bool is_ascii(std::string_view text) {
  return std::all_of(text.begin(), text.end(),
                     [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// Steps of `prepare_root` that touch the disk: make the folder, mark it, make "staging" and
// prove it writable.
std::expected<void, IoError> make_root(const Env& env, const fs::path& root) {
  if (auto made = env.files.make_dirs(root); !made) return made;
  if (!tree::has_root_marker(env, root)) {
    // Written whole or not at all: an empty marker left by a full disk would claim the folder
    // for the launcher without saying so.
    auto marked = tree::write_atomic(env, root / tree::kRootMarker, tree::kRootMarkerContent);
    if (!marked) return marked;
  }
  auto staging = tree::make_dirs(env, root, kStaging);
  if (!staging) return fail(staging);
  auto dir = env.files.open_dir(*staging);
  if (!dir) return fail(dir);
  const std::string probe(kProbe);
  if (auto probed = write_plain(env.files, *dir, probe, ""); !probed) return probed;
  return env.files.remove_at(*dir, probe, Status::Type::File);
}

}  // namespace

namespace tree {

// Without a copy of the bytes: they may be a secret.
bool is_valid_utf8(std::string_view bytes) { return proto::utf8::is_valid(bytes); }

std::string lossy_text(std::string_view bytes) { return proto::utf8::lossy(bytes); }

std::string display(const fs::path& path) { return lossy_text(path.native()); }

std::expected<void, IoError> write_atomic(const Env& env, const fs::path& target,
                                          std::string_view content) {
  return replace_atomically(env, target, [&](platform::files::File& file) {
    return fill(env.files, std::move(file), content, true);
  });
}

std::expected<void, IoError> copy_atomic(const Env& env, const fs::path& source,
                                         const fs::path& target) {
  auto from = env.files.open_regular(source);
  if (!from) return fail(from);
  return replace_atomically(env, target, [&](platform::files::File& file) {
    const auto copied = [&]() -> std::expected<void, IoError> {
      const auto buffer = std::make_unique_for_overwrite<std::uint8_t[]>(kCopyBuffer);
      for (;;) {
        auto got = env.files.read(*from, std::span<std::uint8_t>(buffer.get(), kCopyBuffer));
        if (!got) return fail(got);
        if (*got == 0) return env.files.sync(file);
        const std::string_view piece(reinterpret_cast<const char*>(buffer.get()), *got);
        if (auto written = env.files.write(file, piece); !written) return written;
      }
    }();
    auto closed = env.files.close(file);
    if (copied && !closed) return closed;
    return copied;
  });
}

std::expected<void, IoError> rename_retrying(const Env& env, const fs::path& from,
                                             const fs::path& to) {
  return retry_conflicts([&] { return env.files.rename(from, to); }, env.clock);
}

std::expected<EntryKind, IoError> entry_kind(const Env& env, const fs::path& path) {
  auto status = env.files.status(path, Links::NoFollow);
  if (!status) {
    if (is_missing(status.error())) return EntryKind{};
    return fail(status);
  }
  switch (status->type) {
    case Status::Type::Link:
      return EntryKind{EntryKind::Type::Link, 0};
    case Status::Type::Dir:
      return EntryKind{EntryKind::Type::Dir, 0};
    case Status::Type::File:
    case Status::Type::Other:
      break;
  }
  return EntryKind{EntryKind::Type::File, status->size};
}

std::expected<void, IoError> remove(const Env& env, const fs::path& path) {
  const auto parts = split(path);
  if (!parts) return std::unexpected(IoError::make(IoKind::InvalidInput, std::string(kNoName)));
  auto dir = env.files.open_dir(parts->parent);
  if (!dir) {
    if (is_missing(dir.error())) return {};
    return fail(dir);
  }
  auto device = device_of(env.files, *dir);
  if (!device) return fail(device);
  return remove_at(env.files, *dir, parts->name, *device);
}

std::expected<void, IoError> remove_inside(const Env& env, const fs::path& base,
                                           std::string_view relative) {
  std::vector<std::string> names;
  for (std::size_t start = 0;;) {
    const auto slash = relative.find('/', start);
    const auto name =
        relative.substr(start, slash == std::string_view::npos ? slash : slash - start);
    if (name.empty() || name == "." || name == "..") {
      return std::unexpected(IoError::make(IoKind::InvalidInput, std::string(kBadPieces)));
    }
    names.emplace_back(name);
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  FileSystem& files = env.files;
  auto dir = files.open_dir(base);
  if (!dir) return fail(dir);
  auto device = device_of(files, *dir);
  if (!device) return fail(device);
  for (std::size_t i = 0; i + 1 < names.size(); ++i) {
    const std::string& name = names[i];
    auto status = files.status_at(*dir, name);
    if (!status) {
      if (is_missing(status.error())) return {};
      return fail(status);
    }
    if (status->type != Status::Type::Dir) return {};
    if (status->device != *device) {
      return std::unexpected(IoError::make(IoKind::CrossesDevices, std::string(kOtherDisk)));
    }
    auto inner = files.open_dir_at(*dir, name);
    if (!inner) {
      if (is_missing(inner.error()) || inner.error().kind == IoKind::FilesystemLoop) return {};
      return fail(inner);
    }
    dir = std::move(inner);
  }
  return remove_at(files, *dir, names.back(), *device);
}

std::expected<fs::path, IoError> make_dirs(const Env& env, const fs::path& base,
                                           std::string_view relative) {
  std::vector<std::string_view> pieces;
  for (std::size_t start = 0; start <= relative.size();) {
    auto end = relative.find('/', start);
    if (end == std::string_view::npos) end = relative.size();
    if (end > start) pieces.push_back(relative.substr(start, end - start));
    start = end + 1;
  }
  if (pieces.empty()) return base;
  for (auto piece : pieces) {
    if (piece == "." || piece == "..") {
      return std::unexpected(IoError::make(IoKind::InvalidInput, std::string(kBadPiece)));
    }
  }

  FileSystem& files = env.files;
  auto dir = files.open_dir(base);
  if (!dir) return fail(dir);
  fs::path result = base;
  for (auto piece : pieces) {
    const std::string name(piece);
    bool make = false;
    auto status = files.status_at(*dir, name);
    if (!status) {
      if (status.error().kind != IoKind::NotFound) return fail(status);
      make = true;
    } else if (status->type != Status::Type::Dir) {
      auto device = device_of(files, *dir);
      if (!device) return fail(device);
      if (auto removed = remove_at(files, *dir, name, *device); !removed) return fail(removed);
      make = true;
    }
    if (make) {
      auto made = files.make_dir_at(*dir, name);
      if (!made && made.error().kind != IoKind::AlreadyExists) return fail(made);
    }
    auto inner = files.open_dir_at(*dir, name);
    if (!inner) return fail(inner);
    dir = std::move(inner);
    result /= name;
  }
  return result;
}

std::expected<void, IoError> clear_dir(const Env& env, const fs::path& folder) {
  const auto parts = split(folder);
  if (!parts) return std::unexpected(IoError::make(IoKind::InvalidInput, std::string(kNoName)));
  auto parent = env.files.open_dir(parts->parent);
  if (!parent) return fail(parent);
  auto dir = env.files.open_dir_at(*parent, parts->name);
  if (!dir) return fail(dir);
  auto device = device_of(env.files, *dir);
  if (!device) return fail(device);
  return clear_open_dir(env.files, *dir, *device);
}

std::expected<std::string, IoError> read_all(const Env& env, const fs::path& path,
                                             std::optional<std::uint64_t> limit) {
  auto file = env.files.open_regular(path);
  if (!file) return fail(file);
  const auto status = env.files.status_of(*file);
  if (!status) return fail(status);
  const auto too_large = [&] {
    return std::unexpected(IoError::make(IoKind::Other, fmt::format(kTooLarge, display(path))));
  };
  const std::uint64_t most = limit.value_or(status->size);
  if (status->size > most) return too_large();
  std::string content;
  content.reserve(status->size);
  std::array<std::uint8_t, 1 << 16> buffer;
  for (;;) {
    // One byte past the limit tells a file that grew meanwhile; a read stops there.
    const std::uint64_t room = most + 1 - content.size();
    auto got = env.files.read(
        *file, std::span(buffer).first(std::min<std::uint64_t>(buffer.size(), room)));
    if (!got) return fail(got);
    if (*got == 0) return content;
    content.append(reinterpret_cast<const char*>(buffer.data()), *got);
    if (content.size() > most) {
      if (limit) return too_large();
      content.resize(most);
      return content;
    }
  }
}

std::expected<proto::FileRef, IoError> hash_file(const Env& env, const fs::path& path) {
  // Made once per thread and never filled: every byte hashed was read into it first.
  thread_local const std::unique_ptr<std::uint8_t[]> buffer =
      std::make_unique_for_overwrite<std::uint8_t[]>(kHashBuffer);
  // What is hashed stands where the player or another program may put a pipe meanwhile: it is
  // refused at once rather than waited on, and a link put there is not followed.
  auto file = env.files.open_regular(path);
  if (!file) return fail(file);
  proto::hash::Sha256Stream stream;
  std::uint64_t size = 0;
  for (;;) {
    auto got = env.files.read(*file, std::span<std::uint8_t>(buffer.get(), kHashBuffer));
    if (!got) return fail(got);
    if (*got == 0) break;
    stream.update(std::span<const std::uint8_t>(buffer.get(), *got));
    size += *got;
  }
  auto digest = stream.finish();
  if (!digest) {
    return std::unexpected(IoError::make(IoKind::Other, std::string(digest.error().text())));
  }
  return proto::FileRef{*digest, size};
}

std::optional<std::uint64_t> free_space(const Env& env, const fs::path& path) {
  return env.files.free_bytes(path);
}

std::expected<fs::path, Failure> prepare_root(const Env& env, const fs::path& path) {
  if (path.empty()) {
    return std::unexpected(
        Failure::disk(path, IoError::make(IoKind::InvalidInput, std::string(kEmptyAbsolute))));
  }
  std::error_code ec;
  fs::path absolute = fs::absolute(path, ec);
  if (ec) return std::unexpected(Failure::disk(path, IoError::from_errno(ec.value())));
  absolute = without_trailing_slashes(std::move(absolute));
  if (!is_valid_utf8(absolute.native())) return std::unexpected(refusal(path, kNotUnicode));
  if (!is_ascii(absolute.native())) return std::unexpected(refusal(path, kNotLatin));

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
  auto folder = env.files.open_dir(absolute);
  if (!folder) return std::unexpected(Failure::disk(absolute, folder.error()));
  if (auto locked = env.files.lock(*folder, platform::files::Wait::Yes); !locked) {
    return std::unexpected(Failure::disk(absolute, locked.error()));
  }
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
  const fs::path candidate = picked / folder;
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

}  // namespace tree
}  // namespace core
