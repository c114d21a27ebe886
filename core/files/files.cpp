// Careful file operations; see files.h.
//
// Every removal and every folder that is laid out works from an open handle of the folder above
// (the "…_at" operations of platform/files.h, which never follow a link at the name they are
// given), so a link met on the way is handled as an entry of its own and never entered.
#include "core/files/files.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <functional>
#include <memory>
#include <vector>

#include "core/files/files_internal.h"
#include "platform/host.h"
#include "platform/text_path.h"
#include "proto/utf8.h"

namespace core::files {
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
constexpr std::string_view kTooLarge = "{} is larger than the launcher reads";
constexpr std::string_view kNoHashBuffer = "a file is hashed through a buffer of no bytes";

constexpr std::size_t kCopyBuffer = 1 << 16;
constexpr auto kRetryFor = 2s;
constexpr auto kFirstPause = 20ms;
constexpr auto kLongestPause = 250ms;

// Temporary names: ".{name}.{pid}-{counter}.tmp". The counter is the module's only state.
std::atomic<std::uint64_t> g_temp_counter{0};

}  // namespace

bool is_missing(const IoError& error) {
  return error.kind == IoKind::NotFound || error.kind == IoKind::NotADirectory;
}

namespace {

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

// The characters that separate the names in a path's text: "/", and the system's own separator
// where it has another ("\\", where "/" is taken as well).
constexpr std::string_view kSeparators =
    fs::path::preferred_separator == '/' ? std::string_view("/") : std::string_view("/\\");

bool is_separator(char c) { return kSeparators.find(c) != std::string_view::npos; }

// Whether `text` is a root of its own ("/", "C:\\"), which keeps its separator.
bool is_root(const std::string& text) {
  const fs::path path = platform::text_path::to_path(text);
  return !path.empty() && path == path.root_path();
}

// `text` without the separators at its end; a root keeps its own.
void drop_trailing_separators(std::string& text) {
  while (text.size() > 1 && is_separator(text.back()) && !is_root(text)) text.pop_back();
}

// A path split into the folder above and the final name. None for a path without a name: the
// empty path, a root, or one ending in "." or "..". Trailing separators are dropped first, so
// "a/b/" names b in a.
struct Split {
  fs::path parent;  // from the text through text_path: never the standard string conversion
  std::string name;
};

std::optional<Split> split(const fs::path& path) {
  std::string text = platform::text_path::to_text(path);
  drop_trailing_separators(text);
  if (text.empty() || is_root(text)) return std::nullopt;
  const auto slash = text.find_last_of(kSeparators);
  Split out;
  if (slash == std::string::npos) {
    out.parent = ".";
    out.name = text;
  } else {
    // The folder above a name at the top keeps its separator: "C:" without one is another
    // folder (the drive's current one).
    const std::string head = text.substr(0, slash + 1);
    out.parent = platform::text_path::to_path(is_root(head) ? head : text.substr(0, slash));
    out.name = text.substr(slash + 1);
  }
  if (out.name.empty() || out.name == "." || out.name == "..") return std::nullopt;
  return out;
}

}  // namespace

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

namespace {

// How deep a removal goes with its folders open. A folder found deeper is moved up into the
// folder being cleared, under a name of its own, and cleared from there in turn. Its tree stays
// inside the tree being removed, so nothing else changes, and a tree of any depth (a folder
// nested thousands of times) is removed with at most this many folders open and without
// recursion: the descent is a list of levels, not the call stack.
constexpr std::size_t kOpenDepth = 32;
// A moved name taken already (by a leftover of an earlier run) is tried again this many times.
constexpr int kMoveAttempts = 4;

// A name for a folder moved up into the folder being cleared.
std::string moved_name() {
  const std::uint64_t counter = g_temp_counter.fetch_add(1, std::memory_order_relaxed);
  return ".deep." + std::to_string(platform::host::process_id()) + "-" + std::to_string(counter) +
         ".tmp";
}

// Moves the folder `name` of `dir` into `top` under a new name, and gives that name.
std::expected<std::string, IoError> move_up(FileSystem& files, const Dir& dir,
                                            const std::string& name, const Dir& top) {
  for (int attempt = 1;; ++attempt) {
    std::string to = moved_name();
    auto renamed = files.rename_at(dir, name, top, to);
    if (renamed) return to;
    const IoKind kind = renamed.error().kind;
    const bool taken = kind == IoKind::AlreadyExists || kind == IoKind::DirectoryNotEmpty ||
                       kind == IoKind::NotADirectory || kind == IoKind::IsADirectory;
    if (!taken || attempt == kMoveAttempts) return fail(renamed);
  }
}

// Removes the empty folder `name` of `dir`; a missing one is no error.
std::expected<void, IoError> remove_empty_dir(FileSystem& files, const Dir& dir,
                                              const std::string& name) {
  auto removed = files.remove_at(dir, name, Status::Type::Dir);
  if (!removed && removed.error().kind != IoKind::NotFound) return removed;
  return {};
}

// Removes every entry of the open folder `top`, which lies on `device`.
std::expected<void, IoError> clear_open_dir(FileSystem& files, const Dir& top,
                                            std::uint64_t device) {
  auto listed = files.list(top);
  if (!listed) return fail(listed);
  std::vector<std::string> pending = std::move(*listed);  // entries of `top` still to remove
  // One open folder below `top` per level of the descent, the deepest last.
  struct Level {
    Dir dir;
    std::string name;  // in the level above
    std::vector<std::string> names;
    std::size_t next = 0;
  };
  std::vector<Level> below;
  const auto current = [&]() -> const Dir& { return below.empty() ? top : below.back().dir; };

  for (;;) {
    std::string name;
    if (below.empty()) {
      if (pending.empty()) return {};
      name = std::move(pending.back());
      pending.pop_back();
    } else if (Level& level = below.back(); level.next < level.names.size()) {
      name = std::move(level.names[level.next++]);
    } else {
      // Emptied: closed, then removed from the level above.
      const std::string done = std::move(level.name);
      below.pop_back();
      if (auto removed = remove_empty_dir(files, current(), done); !removed) return removed;
      continue;
    }

    const Dir& dir = current();
    auto status = files.status_at(dir, name);
    if (!status) {
      if (is_missing(status.error())) continue;
      return fail(status);
    }
    if (status->type != Status::Type::Dir) {
      if (auto removed = unlink_if_present(files, dir, name); !removed) return removed;
      continue;
    }
    // A folder on another file system is a mount point: it is never descended into, and
    // removing it fails (busy) rather than emptying a disk the launcher does not own.
    if (status->device != device) {
      if (auto removed = remove_empty_dir(files, dir, name); !removed) return removed;
      continue;
    }
    if (below.size() >= kOpenDepth) {
      auto moved = move_up(files, dir, name, top);
      if (!moved) {
        if (is_missing(moved.error())) continue;
        return fail(moved);
      }
      pending.push_back(std::move(*moved));
      continue;
    }
    auto inner = files.open_dir_at(dir, name);
    if (!inner) {
      const IoKind kind = inner.error().kind;
      if (kind == IoKind::NotFound) continue;
      // Swapped for a link or a file since it was looked at: remove that entry itself.
      if (kind != IoKind::FilesystemLoop && kind != IoKind::NotADirectory) return fail(inner);
      if (auto removed = unlink_if_present(files, dir, name); !removed) return removed;
      continue;
    }
    auto names = files.list(*inner);
    if (!names) return fail(names);
    below.push_back(Level{std::move(*inner), std::move(name), std::move(*names)});
  }
}

}  // namespace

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
  return remove_empty_dir(files, dir, name);
}

namespace {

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
  // Formatted rather than joined with "+": GCC 12 warns falsely (-Wrestrict) of a "." + string
  // whose copy it inlined at -O2.
  const std::string temp = fmt::format(".{}.{}-{}.tmp", files::lossy_text(parts->name),
                                       platform::host::process_id(), counter);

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

}  // namespace

// Creates or truncates `name` in the open folder `dir` and writes `content`; a link there is
// not followed (the open fails).
std::expected<void, IoError> write_plain(FileSystem& files, const Dir& dir, const std::string& name,
                                         std::string_view content) {
  auto file = files.create_at(dir, name, Create::Truncate);
  if (!file) return fail(file);
  return fill(files, std::move(*file), content, false);
}

fs::path without_trailing_slashes(fs::path path) {
  std::string text = platform::text_path::to_text(path);
  drop_trailing_separators(text);
  return platform::text_path::to_path(text);
}

// Without a copy of the bytes: they may be a secret.
bool is_valid_utf8(std::string_view bytes) { return proto::utf8::is_valid(bytes); }

std::string lossy_text(std::string_view bytes) { return proto::utf8::lossy(bytes); }

std::string display(const fs::path& path) { return lossy_text(platform::text_path::to_text(path)); }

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

namespace {

// The names of a "/"-separated relative path; an empty name, "." or ".." is refused.
std::expected<std::vector<std::string>, IoError> pieces_of(std::string_view relative) {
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
  return names;
}

}  // namespace

std::expected<void, IoError> remove_inside(const Env& env, const Dir& base,
                                           std::string_view relative) {
  auto pieces = pieces_of(relative);
  if (!pieces) return fail(pieces);
  const std::vector<std::string>& names = *pieces;
  FileSystem& files = env.files;
  auto device = device_of(files, base);
  if (!device) return fail(device);
  const Dir* dir = &base;
  Dir inner_dir;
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
    inner_dir = std::move(*inner);
    dir = &inner_dir;
  }
  return remove_at(files, *dir, names.back(), *device);
}

std::expected<void, IoError> remove_inside(const Env& env, const fs::path& base,
                                           std::string_view relative) {
  if (auto names = pieces_of(relative); !names) return fail(names);
  auto dir = env.files.open_dir(base);
  if (!dir) return fail(dir);
  return remove_inside(env, *dir, relative);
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

  auto dir = env.files.open_dir(base);
  if (!dir) return fail(dir);
  fs::path result = base;
  for (auto piece : pieces) {
    std::string name(piece);
    auto inner = make_dir_in(env, *dir, name);
    if (!inner) return fail(inner);
    dir = std::move(inner);
    result /= name;
  }
  return result;
}

std::expected<Dir, IoError> make_dir_in(const Env& env, const Dir& dir, const std::string& name) {
  if (name.empty() || name == "." || name == "..") {
    return std::unexpected(IoError::make(IoKind::InvalidInput, std::string(kBadPiece)));
  }
  FileSystem& files = env.files;
  bool make = false;
  auto status = files.status_at(dir, name);
  if (!status) {
    if (status.error().kind != IoKind::NotFound) return fail(status);
    make = true;
  } else if (status->type != Status::Type::Dir) {
    auto device = device_of(files, dir);
    if (!device) return fail(device);
    if (auto removed = remove_at(files, dir, name, *device); !removed) return fail(removed);
    make = true;
  }
  if (make) {
    auto made = files.make_dir_at(dir, name);
    if (!made && made.error().kind != IoKind::AlreadyExists) return fail(made);
  }
  return files.open_dir_at(dir, name);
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

std::expected<proto::FileRef, IoError> hash_file(const Env& env, const fs::path& path,
                                                 std::span<std::uint8_t> buffer) {
  // What is hashed stands where the player or another program may put a pipe meanwhile: it is
  // refused at once rather than waited on, and a link put there is not followed.
  auto file = env.files.open_regular(path);
  if (!file) return fail(file);
  return hash_open(env, *file, buffer);
}

std::expected<proto::FileRef, IoError> hash_open(const Env& env, const OpenFile& file,
                                                 std::span<std::uint8_t> buffer) {
  if (buffer.empty()) {
    return std::unexpected(IoError::make(IoKind::InvalidInput, std::string(kNoHashBuffer)));
  }
  proto::hash::Sha256Stream stream;
  std::uint64_t size = 0;
  for (;;) {
    auto got = env.files.read(file, buffer);
    if (!got) return fail(got);
    if (*got == 0) break;
    stream.update(std::span<const std::uint8_t>(buffer.first(*got)));
    size += *got;
  }
  auto digest = stream.finish();
  if (!digest) {
    return std::unexpected(IoError::make(IoKind::Other, std::string(digest.error().text())));
  }
  return proto::FileRef{*digest, size};
}

std::expected<proto::FileRef, IoError> hash_file(const Env& env, const fs::path& path) {
  // Never filled: every byte hashed is read into it first.
  const auto buffer = std::make_unique_for_overwrite<std::uint8_t[]>(kHashReadSize);
  return hash_file(env, path, std::span<std::uint8_t>(buffer.get(), kHashReadSize));
}

std::optional<std::uint64_t> free_space(const Env& env, const fs::path& path) {
  return env.files.free_bytes(path);
}

}  // namespace core::files
