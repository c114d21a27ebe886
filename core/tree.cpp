// Careful file operations; see tree.h.
//
// Every removal and every folder that is laid out works from an open handle of the folder above
// (fstatat/openat/mkdirat/unlinkat with O_NOFOLLOW and AT_SYMLINK_NOFOLLOW), so a link met on
// the way is handled as an entry of its own and never entered.
//
// errno to kind (the kinds the launcher decides on first):
//   ENOENT          not found            ENOTEMPTY  directory not empty
//   EACCES, EPERM   permission denied    ENOSPC     storage full
//   ENOTDIR         not a directory      EDQUOT     quota exceeded
//   EINVAL          invalid input
// and EEXIST already exists, EISDIR is a directory, EROFS read-only file system, EBUSY busy,
// ETXTBSY executable busy, ENAMETOOLONG name too long, ELOOP file system loop (also a link met
// where O_NOFOLLOW forbids one), EXDEV crosses devices, EMLINK too many links, EFBIG file too
// large, EINTR interrupted, EAGAIN would block, ENOMEM out of memory; anything else is
// uncategorized. The number itself is always kept.
#include "core/tree.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <thread>
#include <vector>

#include "platform/disk.h"
#include "proto/paths.h"
#include "proto/utf8.h"

namespace core {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr std::string_view kNotAFile = "not a path to a file";
constexpr std::string_view kNoName = "the path names no entry that may be removed";
constexpr std::string_view kBadPiece = "a folder name may not be \".\" or \"..\"";

constexpr std::string_view kEmptyAbsolute = "cannot make an empty path absolute";
constexpr std::string_view kNotUnicode = "the path is not valid Unicode";
constexpr std::string_view kNotLatin = "the path has letters other than Latin";
constexpr std::string_view kForeign = "the folder holds files of another program";
constexpr std::string_view kStaging = "staging";
constexpr std::string_view kInstances = "instances";
constexpr const char* kProbe = ".probe";
// How often `lock_root` opens the lock file again when a remover deleted the file it locked.
constexpr int kLockAttempts = 16;

constexpr std::size_t kHashBuffer = 1 << 20;
constexpr auto kRetryFor = 2s;
constexpr auto kFirstPause = 20ms;
constexpr auto kLongestPause = 250ms;

// Temporary names: ".{name}.{pid}-{counter}.tmp". The counter is the module's only state.
std::atomic<std::uint64_t> g_temp_counter{0};

IoKind kind_of(int code) {
  switch (code) {
    case ENOENT:
      return IoKind::NotFound;
    case EACCES:
    case EPERM:
      return IoKind::PermissionDenied;
    case ENOTDIR:
      return IoKind::NotADirectory;
    case ENOTEMPTY:
      return IoKind::DirectoryNotEmpty;
    case ENOSPC:
      return IoKind::StorageFull;
    case EDQUOT:
      return IoKind::QuotaExceeded;
    case EINVAL:
      return IoKind::InvalidInput;
    case EEXIST:
      return IoKind::AlreadyExists;
    case EISDIR:
      return IoKind::IsADirectory;
    case EROFS:
      return IoKind::ReadOnlyFilesystem;
    case EBUSY:
      return IoKind::ResourceBusy;
    case ETXTBSY:
      return IoKind::ExecutableFileBusy;
    case ENAMETOOLONG:
      return IoKind::FilenameTooLong;
    case ELOOP:
      return IoKind::FilesystemLoop;
    case EXDEV:
      return IoKind::CrossesDevices;
    case EMLINK:
      return IoKind::TooManyLinks;
    case EFBIG:
      return IoKind::FileTooLarge;
    case EINTR:
      return IoKind::Interrupted;
    case EAGAIN:
      return IoKind::WouldBlock;
    case ENOMEM:
      return IoKind::OutOfMemory;
    default:
      return IoKind::Uncategorized;
  }
}

std::unexpected<IoError> last_error() { return std::unexpected(IoError::from_errno(errno)); }

bool is_missing(int code) { return code == ENOENT || code == ENOTDIR; }

// Access and busy conflicts that may pass when another program lets go of the file.
bool is_conflict(const IoError& error) {
  if (!error.os_code) return false;
  const int code = *error.os_code;
  return code == EACCES || code == EPERM || code == EBUSY || code == ETXTBSY;
}

class SystemRetryClock final : public tree::RetryClock {
 public:
  std::chrono::steady_clock::time_point now() override { return std::chrono::steady_clock::now(); }
  void sleep(std::chrono::milliseconds pause) override { std::this_thread::sleep_for(pause); }
};

template <class Attempt>
std::expected<void, IoError> retry_conflicts(Attempt attempt, tree::RetryClock& clock) {
  const auto deadline = clock.now() + kRetryFor;
  std::chrono::milliseconds pause = kFirstPause;
  for (;;) {
    auto result = attempt();
    if (result || !is_conflict(result.error()) || clock.now() >= deadline) return result;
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

std::expected<OpenFile, IoError> open_dir(const char* path, int extra_flags = 0) {
  const int fd = ::open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC | extra_flags);
  if (fd < 0) return last_error();
  return OpenFile(fd);
}

std::expected<OpenFile, IoError> open_dir_at(int dir, const char* name) {
  const int fd = ::openat(dir, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return last_error();
  return OpenFile(fd);
}

std::expected<dev_t, IoError> device_of(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return last_error();
  return st.st_dev;
}

// The names in an open folder, "." and ".." left out, in the order of the listing.
std::expected<std::vector<std::string>, IoError> list_names(int dir_fd) {
  const int copy = ::fcntl(dir_fd, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) return last_error();
  DIR* dir = ::fdopendir(copy);
  if (dir == nullptr) {
    const int code = errno;
    ::close(copy);
    return std::unexpected(IoError::from_errno(code));
  }
  ::rewinddir(dir);
  std::vector<std::string> names;
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(dir);
    if (entry == nullptr) break;
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  const int code = errno;
  ::closedir(dir);
  if (code != 0) return std::unexpected(IoError::from_errno(code));
  return names;
}

std::expected<void, IoError> remove_at(int dir, const char* name, dev_t dir_device);

// Removes every entry of the open folder `dir`, which lies on `device`.
std::expected<void, IoError> clear_open_dir(int dir, dev_t device) {
  auto names = list_names(dir);
  if (!names) return std::unexpected(names.error());
  for (const auto& name : *names) {
    if (auto removed = remove_at(dir, name.c_str(), device); !removed) return removed;
  }
  return {};
}

// Removes the entry `name` of the open folder `dir` (on `dir_device`) without following links.
std::expected<void, IoError> remove_at(int dir, const char* name, dev_t dir_device) {
  struct stat st {};
  if (::fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (is_missing(errno)) return {};
    return last_error();
  }
  if (S_ISDIR(st.st_mode)) {
    // A folder on another file system is a mount point: it is never descended into, and
    // removing it fails (EBUSY) rather than emptying a disk the launcher does not own.
    if (st.st_dev == dir_device) {
      auto inner = open_dir_at(dir, name);
      if (!inner) {
        const int code = inner.error().os_code.value_or(0);
        if (code == ENOENT) return {};
        // Swapped for a link or a file since it was looked at: remove that entry itself.
        if (code != ELOOP && code != ENOTDIR) return std::unexpected(inner.error());
        if (::unlinkat(dir, name, 0) != 0 && errno != ENOENT) return last_error();
        return {};
      }
      if (auto cleared = clear_open_dir(inner->fd(), dir_device); !cleared) return cleared;
    }
    if (::unlinkat(dir, name, AT_REMOVEDIR) != 0 && errno != ENOENT) return last_error();
    return {};
  }
  if (::unlinkat(dir, name, 0) != 0 && errno != ENOENT) return last_error();
  return {};
}

std::expected<void, IoError> write_all(int fd, std::string_view content) {
  while (!content.empty()) {
    const ssize_t written = ::write(fd, content.data(), content.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return last_error();
    }
    content.remove_prefix(static_cast<std::size_t>(written));
  }
  return {};
}

std::expected<void, IoError> make_parent(const std::string& parent) {
  std::error_code ec;
  fs::create_directories(parent, ec);
  if (ec) return std::unexpected(IoError::from_errno(ec.value()));
  return {};
}

// Steps of the atomic write after the leftover temporary file is gone: the file is written,
// flushed and renamed over the target.
std::expected<void, IoError> write_and_rename(int dir, const std::string& temp,
                                              const std::string& name, std::string_view content,
                                              tree::RetryClock& clock) {
  const int fd =
      ::openat(dir, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) return last_error();
  auto written = write_all(fd, content);
  if (written && ::fsync(fd) != 0) written = last_error();
  if (::close(fd) != 0 && written && errno != EINTR) written = last_error();
  if (!written) return written;
  return retry_conflicts(
      [&]() -> std::expected<void, IoError> {
        if (::renameat(dir, temp.c_str(), dir, name.c_str()) != 0) return last_error();
        return {};
      },
      clock);
}

// Creates or truncates `name` in the open folder `dir` and writes `content`; a link there is
// not followed (the open fails).
std::expected<void, IoError> write_plain(int dir, const char* name, std::string_view content) {
  const int fd = ::openat(dir, name, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) return last_error();
  auto written = write_all(fd, content);
  if (::close(fd) != 0 && written && errno != EINTR) written = last_error();
  return written;
}

// Deletes the file `name` of the open folder `dir`; a missing one is no error.
std::expected<void, IoError> unlink_if_present(int dir, const char* name) {
  if (::unlinkat(dir, name, 0) != 0 && errno != ENOENT) return last_error();
  return {};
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
std::expected<void, IoError> make_root(const fs::path& root) {
  if (auto made = make_parent(root.native()); !made) return made;
  if (!tree::has_root_marker(root)) {
    auto dir = open_dir(root.c_str());
    if (!dir) return std::unexpected(dir.error());
    auto marked =
        write_plain(dir->fd(), std::string(tree::kRootMarker).c_str(), tree::kRootMarkerContent);
    if (!marked) return marked;
  }
  auto staging = tree::make_dirs(root, kStaging);
  if (!staging) return std::unexpected(staging.error());
  auto dir = open_dir(staging->c_str());
  if (!dir) return std::unexpected(dir.error());
  if (auto probed = write_plain(dir->fd(), kProbe, ""); !probed) return probed;
  if (::unlinkat(dir->fd(), kProbe, 0) != 0) return last_error();
  return {};
}

}  // namespace

IoError IoError::from_errno(int code) {
  const char* message = ::strerrordesc_np(code);
  std::string text = message != nullptr ? message : "Unknown error " + std::to_string(code);
  return IoError{kind_of(code), code, std::move(text)};
}

IoError IoError::make(IoKind kind, std::string text) {
  return IoError{kind, std::nullopt, std::move(text)};
}

OpenFile::~OpenFile() { close(); }

OpenFile& OpenFile::operator=(OpenFile&& other) noexcept {
  if (this != &other) {
    close();
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

void OpenFile::close() {
  if (fd_ >= 0) ::close(std::exchange(fd_, -1));
}

namespace tree {

RetryClock& system_retry_clock() {
  static SystemRetryClock clock;
  return clock;
}

bool is_valid_utf8(std::string_view bytes) { return lossy_text(bytes) == bytes; }

std::string lossy_text(std::string_view bytes) { return proto::utf8::lossy(bytes); }

std::string display(const fs::path& path) { return lossy_text(path.native()); }

std::expected<void, IoError> write_atomic(const fs::path& target, std::string_view content,
                                          RetryClock& clock) {
  const auto parts = split(target);
  if (!parts) return std::unexpected(IoError::make(IoKind::Other, std::string(kNotAFile)));
  const std::uint64_t counter = g_temp_counter.fetch_add(1, std::memory_order_relaxed);
  const std::string temp = "." + lossy_text(parts->name) + "." + std::to_string(::getpid()) + "-" +
                           std::to_string(counter) + ".tmp";

  if (auto made = make_parent(parts->parent); !made) return made;
  auto dir = open_dir(parts->parent.c_str());
  if (!dir) return std::unexpected(dir.error());
  // A file of the same name left by an earlier process with the same id is replaced.
  ::unlinkat(dir->fd(), temp.c_str(), 0);

  auto result = write_and_rename(dir->fd(), temp, parts->name, content, clock);
  if (!result) {
    ::unlinkat(dir->fd(), temp.c_str(), 0);
    return result;
  }
  // Makes the rename itself durable; the file is already in place, so a failure here is moot.
  ::fsync(dir->fd());
  return {};
}

std::expected<void, IoError> rename_retrying(const fs::path& from, const fs::path& to,
                                             RetryClock& clock) {
  return retry_conflicts(
      [&]() -> std::expected<void, IoError> {
        if (::rename(from.c_str(), to.c_str()) != 0) return last_error();
        return {};
      },
      clock);
}

std::expected<EntryKind, IoError> entry_kind(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (is_missing(errno)) return EntryKind{};
    return last_error();
  }
  if (S_ISLNK(st.st_mode)) return EntryKind{EntryKind::Type::Link, 0};
  if (S_ISDIR(st.st_mode)) return EntryKind{EntryKind::Type::Dir, 0};
  return EntryKind{EntryKind::Type::File, static_cast<std::uint64_t>(st.st_size)};
}

std::expected<void, IoError> remove(const fs::path& path) {
  const auto parts = split(path);
  if (!parts) return std::unexpected(IoError::make(IoKind::InvalidInput, std::string(kNoName)));
  auto dir = open_dir(parts->parent.c_str());
  if (!dir) {
    if (is_missing(dir.error().os_code.value_or(0))) return {};
    return std::unexpected(dir.error());
  }
  auto device = device_of(dir->fd());
  if (!device) return std::unexpected(device.error());
  return remove_at(dir->fd(), parts->name.c_str(), *device);
}

std::expected<fs::path, IoError> make_dirs(const fs::path& base, std::string_view relative) {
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

  auto dir = open_dir(base.c_str());
  if (!dir) return std::unexpected(dir.error());
  fs::path result = base;
  for (auto piece : pieces) {
    const std::string name(piece);
    struct stat st {};
    bool make = false;
    if (::fstatat(dir->fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno != ENOENT) return last_error();
      make = true;
    } else if (!S_ISDIR(st.st_mode)) {
      auto device = device_of(dir->fd());
      if (!device) return std::unexpected(device.error());
      if (auto removed = remove_at(dir->fd(), name.c_str(), *device); !removed) {
        return std::unexpected(removed.error());
      }
      make = true;
    }
    if (make && ::mkdirat(dir->fd(), name.c_str(), 0777) != 0 && errno != EEXIST) {
      return last_error();
    }
    auto inner = open_dir_at(dir->fd(), name.c_str());
    if (!inner) return std::unexpected(inner.error());
    dir = std::move(inner);
    result /= name;
  }
  return result;
}

std::expected<void, IoError> clear_dir(const fs::path& folder) {
  const auto parts = split(folder);
  if (!parts) return std::unexpected(IoError::make(IoKind::InvalidInput, std::string(kNoName)));
  auto parent = open_dir(parts->parent.c_str());
  if (!parent) return std::unexpected(parent.error());
  auto dir = open_dir_at(parent->fd(), parts->name.c_str());
  if (!dir) return std::unexpected(dir.error());
  auto device = device_of(dir->fd());
  if (!device) return std::unexpected(device.error());
  return clear_open_dir(dir->fd(), *device);
}

std::expected<proto::FileRef, IoError> hash_file(const fs::path& path) {
  const int raw = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (raw < 0) return last_error();
  OpenFile file(raw);
  std::vector<std::uint8_t> buffer(kHashBuffer);
  proto::hash::Sha256Stream stream;
  std::uint64_t size = 0;
  for (;;) {
    const ssize_t got = ::read(file.fd(), buffer.data(), buffer.size());
    if (got < 0) {
      if (errno == EINTR) continue;
      return last_error();
    }
    if (got == 0) break;
    stream.update(std::span<const std::uint8_t>(buffer.data(), static_cast<std::size_t>(got)));
    size += static_cast<std::uint64_t>(got);
  }
  auto digest = stream.finish();
  if (!digest) {
    return std::unexpected(IoError::make(IoKind::Other, std::string(digest.error().text())));
  }
  return proto::FileRef{*digest, size};
}

std::optional<std::uint64_t> free_space(const fs::path& path) {
  return platform::disk::free_bytes(path);
}

std::expected<fs::path, Failure> prepare_root(const fs::path& path) {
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

  auto fit = inspect_root(absolute);
  if (!fit) return std::unexpected(Failure::disk(absolute, fit.error()));
  if (!*fit) return std::unexpected(refusal(path, kForeign));
  if (auto made = make_root(absolute); !made) {
    return std::unexpected(Failure::disk(absolute, made.error()));
  }
  return absolute;
}

std::expected<RootLock, IoError> lock_root(const fs::path& root) {
  auto dir = open_dir(root.c_str());
  if (!dir) return std::unexpected(dir.error());
  const std::string name(kRootLockFile);
  for (int attempt = 0; attempt < kLockAttempts; ++attempt) {
    const int raw =
        ::openat(dir->fd(), name.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (raw < 0) return last_error();
    OpenFile file(raw);
    int rc;
    do {
      rc = ::flock(file.fd(), LOCK_EX | LOCK_NB);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
      if (errno == EWOULDBLOCK) return RootLock{RootLock::State::Busy, OpenFile()};
      return last_error();
    }
    // A remover may have deleted the file between the open and the lock: a lock on a file
    // that is no longer the folder's lock file protects nothing, so open the new one.
    struct stat held {
    }, current{};
    if (::fstat(file.fd(), &held) != 0) return last_error();
    if (::fstatat(dir->fd(), name.c_str(), &current, AT_SYMLINK_NOFOLLOW) == 0 &&
        held.st_dev == current.st_dev && held.st_ino == current.st_ino) {
      return RootLock{RootLock::State::Held, std::move(file)};
    }
  }
  return RootLock{RootLock::State::Busy, OpenFile()};
}

std::expected<RootRemoval, IoError> remove_root(const fs::path& root) {
  auto lock = lock_root(root);
  if (!lock) return std::unexpected(lock.error());
  if (lock->state == RootLock::State::Busy) return RootRemoval::Busy;

  auto dir = open_dir(root.c_str());
  if (!dir) return std::unexpected(dir.error());
  auto device = device_of(dir->fd());
  if (!device) return std::unexpected(device.error());
  for (const auto part : {kInstances, kStaging}) {
    if (auto removed = remove_at(dir->fd(), std::string(part).c_str(), *device); !removed) {
      return std::unexpected(removed.error());
    }
  }
  for (const auto file : {kRootMarker, kRootLockFile}) {
    if (auto removed = unlink_if_present(dir->fd(), std::string(file).c_str()); !removed) {
      return std::unexpected(removed.error());
    }
  }
  lock->file.close();
  dir->close();

  if (::rmdir(without_trailing_slashes(root).c_str()) == 0) return RootRemoval::Removed;
  if (errno == ENOTEMPTY || errno == EEXIST) return RootRemoval::Kept;
  return last_error();
}

std::expected<std::optional<fs::path>, IoError> pick_root(const fs::path& picked,
                                                          std::string_view folder) {
  auto direct = inspect_root(picked);
  if (!direct) return std::unexpected(direct.error());
  if (*direct) return picked;
  const fs::path candidate = picked / folder;
  auto inside = inspect_root(candidate);
  if (!inside) return std::unexpected(inside.error());
  if (*inside) return candidate;
  return std::nullopt;
}

std::expected<bool, IoError> inspect_root(const fs::path& path) {
  if (has_root_marker(path)) return true;
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return true;  // the folder will be made
    return last_error();
  }
  if (!S_ISDIR(st.st_mode)) return false;
  return holds_only_system_files(path);
}

bool has_root_marker(const fs::path& path) {
  auto kind = entry_kind(path / kRootMarker);
  return kind && kind->type == EntryKind::Type::File;
}

std::expected<bool, IoError> holds_only_system_files(const fs::path& folder) {
  auto dir = open_dir(folder.c_str());
  if (!dir) return std::unexpected(dir.error());
  auto names = list_names(dir->fd());
  if (!names) return std::unexpected(names.error());
  for (const auto& name : *names) {
    struct stat st {};
    if (::fstatat(dir->fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) continue;  // gone since the listing
      return last_error();
    }
    if (S_ISDIR(st.st_mode) || S_ISLNK(st.st_mode)) return false;
    if (!is_valid_utf8(name) || !proto::paths::is_system_file(name)) return false;
  }
  return true;
}

std::expected<fs::path, IoError> instance_dir(const fs::path& root, std::string_view server_id) {
  return make_dirs(root, std::string(kInstances) + "/" + std::string(server_id));
}

}  // namespace tree
}  // namespace core
