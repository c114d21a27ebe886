// Files and folders on Linux: each operation is the system call of the same meaning, retried
// where the system reports an interruption (EINTR), with every descriptor opened close-on-exec.
// Operations relative to a folder use the "…at" calls with O_NOFOLLOW or AT_SYMLINK_NOFOLLOW, so
// a link at the final name is never entered.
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
//
// Free space is the blocks available to an unprivileged writer (f_bavail), not the total free
// blocks: the blocks a file system keeps in reserve for root are no room the launcher can use.
#include "platform/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>

#include "platform/side.h"

namespace platform::files {
namespace {

namespace fs = std::filesystem;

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

// Runs a call that gives -1 on failure until it is not interrupted.
template <class Call>
auto again(Call call) {
  decltype(call()) rc;
  do {
    rc = call();
  } while (rc < 0 && errno == EINTR);
  return rc;
}

Status status_from(const struct stat& st) {
  Status out;
  if (S_ISREG(st.st_mode)) {
    out.type = Status::Type::File;
  } else if (S_ISDIR(st.st_mode)) {
    out.type = Status::Type::Dir;
  } else if (S_ISLNK(st.st_mode)) {
    out.type = Status::Type::Link;
  }
  out.size = static_cast<std::uint64_t>(st.st_size);
  out.device = static_cast<std::uint64_t>(st.st_dev);
  out.inode = static_cast<std::uint64_t>(st.st_ino);
  // The system keeps the nanoseconds within [0, 1e9) also for times before 1970.
  out.modified_seconds = static_cast<std::int64_t>(st.st_mtim.tv_sec);
  out.modified_nanos = static_cast<std::uint32_t>(st.st_mtim.tv_nsec);
  out.changed_seconds = static_cast<std::int64_t>(st.st_ctim.tv_sec);
  out.changed_nanos = static_cast<std::uint32_t>(st.st_ctim.tv_nsec);
  const mode_t readers_run = (st.st_mode & 0444) >> 2;
  out.runnable = (readers_run & ~st.st_mode) == 0;
  return out;
}

// How a regular file is opened for reading. Opening a pipe for reading would wait for a writer:
// O_NONBLOCK returns at once, and the type is told from the open file before any read. The flag
// stays: it changes nothing for a regular file, whose reads wait for the disk whatever it says,
// and clearing it cost two more system calls per file, which a scan of thousands of files feels.
constexpr int kReadRegular = O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK;

// The file opened as `fd` (-1 when the open failed, errno telling why) when it is a regular
// file.
std::expected<File, IoError> regular(int fd) {
  if (fd < 0) return last_error();
  File file(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return last_error();
  if (!S_ISREG(st.st_mode)) {
    return std::unexpected(IoError::make(IoKind::InvalidInput, std::string(side::kNotRegular)));
  }
  return file;
}

class SystemFileSystem final : public FileSystem {
 public:
  std::expected<Dir, IoError> open_dir(const fs::path& path) override {
    const int fd = again([&] { return ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); });
    if (fd < 0) return last_error();
    return Dir(fd);
  }

  std::expected<Dir, IoError> open_dir_at(const Dir& dir, const std::string& name) override {
    const int fd = again([&] {
      return ::openat(dir.fd(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    });
    if (fd < 0) return last_error();
    return Dir(fd);
  }

  std::expected<File, IoError> open_read(const fs::path& path) override {
    const int fd = again([&] { return ::open(path.c_str(), O_RDONLY | O_CLOEXEC); });
    if (fd < 0) return last_error();
    return File(fd);
  }

  std::expected<File, IoError> open_regular(const fs::path& path) override {
    return regular(again([&] { return ::open(path.c_str(), kReadRegular); }));
  }

  std::expected<File, IoError> open_regular_at(const Dir& dir, const std::string& name) override {
    return regular(again([&] { return ::openat(dir.fd(), name.c_str(), kReadRegular); }));
  }

  std::expected<File, IoError> create_at(const Dir& dir, const std::string& name,
                                         Create existing) override {
    // Opening a pipe for writing would wait for a reader: O_NONBLOCK returns at once (ENXIO
    // when nobody reads), and the type is told from the open file before any write.
    int flags = O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK;
    if (existing == Create::New) {
      // O_EXCL opens nothing that was there (not even a link or a pipe): what it gives is a
      // regular file just made, so the checks below, three calls per file, are left out.
      const int made = again([&] {
        return ::openat(dir.fd(), name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
      });
      if (made < 0) return last_error();
      return File(made);
    }
    if (existing == Create::Truncate) flags |= O_TRUNC;
    if (existing == Create::Append) flags |= O_APPEND;
    const int fd = again([&] { return ::openat(dir.fd(), name.c_str(), flags, 0666); });
    if (fd < 0 && errno == ENXIO) {
      return std::unexpected(IoError::make(IoKind::InvalidInput, std::string(side::kNotRegular)));
    }
    auto file = regular(fd);
    if (!file) return file;
    const int kept = ::fcntl(fd, F_GETFL);
    if (kept < 0 || ::fcntl(fd, F_SETFL, kept & ~O_NONBLOCK) != 0) return last_error();
    return file;
  }

  std::expected<Status, IoError> status(const fs::path& path, Links links) override {
    struct stat st {};
    const int rc = links == Links::Follow ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st);
    if (rc != 0) return last_error();
    return status_from(st);
  }

  std::expected<Status, IoError> status_at(const Dir& dir, const std::string& name) override {
    struct stat st {};
    if (::fstatat(dir.fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return last_error();
    return status_from(st);
  }

  std::expected<Status, IoError> status_of(const Handle& handle) override {
    struct stat st {};
    if (::fstat(handle.fd(), &st) != 0) return last_error();
    return status_from(st);
  }

  std::expected<std::vector<std::string>, IoError> list(const Dir& folder) override {
    // The listing reads through a copy of the descriptor, which closedir closes; the caller's
    // handle keeps its own position untouched.
    const int copy = ::fcntl(folder.fd(), F_DUPFD_CLOEXEC, 0);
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

  std::expected<void, IoError> make_dir_at(const Dir& dir, const std::string& name) override {
    if (::mkdirat(dir.fd(), name.c_str(), 0777) != 0) return last_error();
    return {};
  }

  std::expected<void, IoError> make_dirs(const fs::path& path) override {
    std::error_code ec;
    fs::create_directories(path, ec);
    if (ec) return std::unexpected(IoError::from_errno(ec.value()));
    return {};
  }

  std::expected<void, IoError> remove_at(const Dir& dir, const std::string& name,
                                         Status::Type type) override {
    const int flags = type == Status::Type::Dir ? AT_REMOVEDIR : 0;
    if (::unlinkat(dir.fd(), name.c_str(), flags) != 0) return last_error();
    return {};
  }

  std::expected<void, IoError> remove_dir(const fs::path& path) override {
    if (::rmdir(path.c_str()) != 0) return last_error();
    return {};
  }

  std::expected<void, IoError> rename_at(const Dir& from_dir, const std::string& from,
                                         const Dir& to_dir, const std::string& to) override {
    if (::renameat(from_dir.fd(), from.c_str(), to_dir.fd(), to.c_str()) != 0) return last_error();
    return {};
  }

  std::expected<void, IoError> rename(const fs::path& from, const fs::path& to) override {
    if (::rename(from.c_str(), to.c_str()) != 0) return last_error();
    return {};
  }

  std::expected<std::size_t, IoError> read(const File& file,
                                           std::span<std::uint8_t> buffer) override {
    const ssize_t got = again([&] { return ::read(file.fd(), buffer.data(), buffer.size()); });
    if (got < 0) return last_error();
    return static_cast<std::size_t>(got);
  }

  std::expected<std::size_t, IoError> read_at(const File& file, std::uint64_t offset,
                                              std::span<std::uint8_t> buffer) override {
    if (offset > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max())) return 0;
    const ssize_t got = again([&] {
      return ::pread(file.fd(), buffer.data(), buffer.size(), static_cast<off_t>(offset));
    });
    if (got < 0) return last_error();
    return static_cast<std::size_t>(got);
  }

  std::expected<void, IoError> write(const File& file, std::string_view bytes) override {
    while (!bytes.empty()) {
      const ssize_t written = again([&] { return ::write(file.fd(), bytes.data(), bytes.size()); });
      if (written < 0) return last_error();
      bytes.remove_prefix(static_cast<std::size_t>(written));
    }
    return {};
  }

  std::expected<void, IoError> cut(const File& file, std::uint64_t length) override {
    const auto offset = static_cast<off_t>(length);
    if (again([&] { return ::ftruncate(file.fd(), offset); }) != 0) return last_error();
    if (::lseek(file.fd(), offset, SEEK_SET) < 0) return last_error();
    return {};
  }

  std::expected<void, IoError> sync(const Handle& handle) override {
    if (::fsync(handle.fd()) != 0) return last_error();
    return {};
  }

  std::expected<void, IoError> close(File& file) override {
    // After EINTR the descriptor is closed all the same (Linux), so it is no error.
    if (::close(file.release()) != 0 && errno != EINTR) return last_error();
    return {};
  }

  std::expected<bool, IoError> lock(const Handle& handle, Wait wait) override {
    // flock: its locks belong to the open file, so two opens in one process exclude each other
    // as two processes do (fcntl's belong to the process), and it takes folders as well.
    const int operation = wait == Wait::Yes ? LOCK_EX : LOCK_EX | LOCK_NB;
    if (again([&] { return ::flock(handle.fd(), operation); }) == 0) return true;
    if (errno == EWOULDBLOCK && wait == Wait::No) return false;
    return last_error();
  }

  std::expected<std::optional<Dir>, IoError> lock_dir(const fs::path& path, Wait wait) override {
    auto dir = open_dir(path);
    if (!dir) return std::unexpected(std::move(dir.error()));
    auto locked = lock(*dir, wait);
    if (!locked) return std::unexpected(std::move(locked.error()));
    if (!*locked) return std::nullopt;
    return std::move(*dir);
  }

  std::optional<std::uint64_t> free_bytes(const fs::path& path) override {
    if (path.empty()) return std::nullopt;
    struct statvfs info {};
    if (again([&] { return ::statvfs(path.c_str(), &info); }) != 0) return std::nullopt;
    const auto unit = info.f_frsize != 0 ? info.f_frsize : info.f_bsize;
    return static_cast<std::uint64_t>(info.f_bavail) * static_cast<std::uint64_t>(unit);
  }

  std::expected<fs::path, IoError> real_path(const fs::path& path) override {
    // realpath with no buffer allocates one of the right size; an empty path is ENOENT.
    std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr),
                                                         &std::free);
    if (!resolved) return std::unexpected(IoError::from_errno(errno));
    return fs::path(resolved.get());
  }
};

}  // namespace

IoError IoError::from_errno(int code) {
  const char* message = ::strerrordesc_np(code);
  std::string text = message != nullptr ? message : "Unknown error " + std::to_string(code);
  return IoError{kind_of(code), code, std::move(text)};
}

std::expected<void, IoError> FileSystem::set_runnable(const Handle& handle, bool runnable) {
  struct stat st {};
  if (::fstat(handle.fd(), &st) != 0) return last_error();
  const mode_t mode = st.st_mode & 07777;
  // The run right follows the read right: whoever may read the file may run it.
  const mode_t wanted = runnable ? mode | ((mode & 0444) >> 2) : mode & ~mode_t{0111};
  if (wanted == mode) return {};
  if (again([&] { return ::fchmod(handle.fd(), wanted); }) != 0) return last_error();
  return {};
}

void Handle::close() {
  if (fd_ >= 0) ::close(std::exchange(fd_, -1));
}

std::expected<void, IoError> FileSystem::seek(const File& file, std::uint64_t offset) {
  if (offset > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max())) {
    return std::unexpected(IoError::from_errno(EINVAL));
  }
  if (::lseek(file.fd(), static_cast<off_t>(offset), SEEK_SET) < 0) return last_error();
  return {};
}

FileSystem& system() {
  static SystemFileSystem files;
  return files;
}

}  // namespace platform::files

namespace platform::side {

// Only a busy file may pass here: a refused access (EACCES, EPERM) is the file's permissions, an
// immutable flag or a security module speaking, and waiting changes none of them. (On Windows
// the sharing errors of another program's open handle are the passing ones.)
bool is_passing_code(int code) { return code == EBUSY || code == ETXTBSY; }

}  // namespace platform::side
