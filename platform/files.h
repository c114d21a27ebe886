// Files and folders of the local disks: the few operations the core's careful file work is built
// from, each one system call (or a short loop of them) with its error told as an `IoError`.
//
// The operations go through a `FileSystem`, an interface, so that a test can put a wrapper in
// between that fails or changes what it chooses; `system()` is the real one. Folder handles let a
// caller work relative to a folder it opened (the "…_at" operations), never following a link at
// the final name it gives them: a link met there is an entry of its own.
//
// Error codes are the system's error numbers (errno on Linux); `IoError::kind` maps them onto the
// kinds on which the launcher decides (see the table in linux/files.cpp).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace platform::files {

// What an `IoError` is about. The first eight kinds carry the launcher's decisions; the others
// name the system's remaining usual errors.
enum class IoKind : std::uint8_t {
  NotFound,
  PermissionDenied,
  NotADirectory,
  DirectoryNotEmpty,
  StorageFull,
  QuotaExceeded,
  InvalidInput,
  Other,  // the errors this program makes itself
  AlreadyExists,
  IsADirectory,
  ReadOnlyFilesystem,
  ResourceBusy,
  ExecutableFileBusy,
  FilenameTooLong,
  FilesystemLoop,
  CrossesDevices,
  TooManyLinks,
  FileTooLarge,
  Interrupted,
  WouldBlock,
  OutOfMemory,
  Uncategorized,  // a system error of no kind above
};

// The error of every file operation: its kind, the system's error number when a system call
// failed (kept so that a caller may test the number itself), and a text (the system's message
// for its number).
struct IoError {
  IoKind kind = IoKind::Other;
  std::optional<int> os_code;
  std::string text;

  // The error of a failed system call, from its error number.
  [[nodiscard]] static IoError from_errno(int code);
  // An error this program makes itself.
  [[nodiscard]] static IoError make(IoKind kind, std::string text);

  friend bool operator==(const IoError&, const IoError&) = default;
};

// Whether the system's file names ignore letter case, so that "Data" and "data" name one folder:
// true on Windows, false on Linux.
#ifdef _WIN32
inline constexpr bool kNamesIgnoreCase = true;
#else
inline constexpr bool kNamesIgnoreCase = false;
#endif

// Whether `error` is a conflict that may pass when another program lets go of the file (worth
// retrying for a while), rather than a final answer: on Linux a busy file or executable (EBUSY,
// ETXTBSY); a refused access is final. The one place that decides it.
[[nodiscard]] bool is_passing_conflict(const IoError& error);

// What stands at a name.
struct Status {
  enum class Type : std::uint8_t {
    File,   // a regular file
    Dir,    // a folder
    Link,   // a symbolic link (only when links are not followed)
    Other,  // a pipe, socket or device
  };
  Type type = Type::Other;
  std::uint64_t size = 0;    // bytes
  std::uint64_t device = 0;  // the file system that holds it
  std::uint64_t inode = 0;   // with `device`, what the entry is, whatever its name

  // The last write time, as the time since 1970-01-01 00:00:00 UTC: whole seconds (negative
  // for a time before 1970) and the nanoseconds into that second (0 to 999,999,999, counted
  // forward even before 1970). A cache of file contents trusts a file while its size and this
  // time stay exactly the same.
  std::int64_t modified_seconds = 0;
  std::uint32_t modified_nanos = 0;
  // The last change of the file's content or of what the system keeps about it (its rights, its
  // names, its times), counted as the last write time is. Unlike the write time, no program can
  // put it back on Linux (the inode's change time); on Windows it is the file's ChangeTime, which
  // a program that may write the file's attributes can set. A file rewritten and given its old
  // write time again shows here that it changed.
  std::int64_t changed_seconds = 0;
  std::uint32_t changed_nanos = 0;
  // Whether whoever may read the file may also run it, as `FileSystem::set_runnable` leaves a
  // runnable file; always true on a system without such a right.
  bool runnable = false;
};

// An open file or folder of the system, closed when dropped. The descriptor is the system's.
class Handle {
 public:
  Handle() = default;
  explicit Handle(int fd) : fd_(fd) {}
  ~Handle();
  Handle(Handle&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Handle& operator=(Handle&& other) noexcept;
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;

  [[nodiscard]] bool is_open() const { return fd_ >= 0; }
  [[nodiscard]] int fd() const { return fd_; }
  // Closes without telling whether it worked; see `FileSystem::close` for a checked close.
  void close();
  // Gives up the descriptor without closing it.
  [[nodiscard]] int release() { return std::exchange(fd_, -1); }

 private:
  int fd_ = -1;
};

// An open file; a lock taken on it lasts until it is closed.
class File : public Handle {
 public:
  using Handle::Handle;
};

// An open folder, for the operations relative to it.
class Dir : public Handle {
 public:
  using Handle::Handle;
};

// How `FileSystem::create_at` treats a file that is already there.
enum class Create : std::uint8_t {
  New,       // fails with AlreadyExists
  Truncate,  // emptied
  Keep,      // kept as it is
  Append,    // kept, and every write of this handle lands at its end
};

// Whether an operation on a path follows a link at the path itself.
enum class Links : std::uint8_t { Follow, NoFollow };

// Whether `FileSystem::lock` waits for another holder to let go.
enum class Wait : std::uint8_t { No, Yes };

// How long `FileSystem::lock_dir` waits on Windows for a holder it cannot tell from another
// program that keeps the folder open.
inline constexpr std::chrono::seconds kFolderLockPatience{10};

class FileSystem {
 public:
  virtual ~FileSystem() = default;

  // The folder at `path`; links on the way, and at the path itself, are followed.
  [[nodiscard]] virtual std::expected<Dir, IoError> open_dir(const std::filesystem::path& path) = 0;
  // The folder `name` in `dir`; a link or a file there fails (NotADirectory, or FilesystemLoop
  // on some systems for a link).
  [[nodiscard]] virtual std::expected<Dir, IoError> open_dir_at(const Dir& dir,
                                                                const std::string& name) = 0;
  // The file at `path`, for reading.
  [[nodiscard]] virtual std::expected<File, IoError> open_read(
      const std::filesystem::path& path) = 0;
  // The regular file at `path`, for reading: a link at the path itself is not followed (it
  // fails, FilesystemLoop), and a pipe, socket or device is neither waited on nor kept open (it
  // fails at once, InvalidInput "not a regular file"), nor is a folder.
  [[nodiscard]] virtual std::expected<File, IoError> open_regular(
      const std::filesystem::path& path) = 0;
  // The regular file `name` in `dir`, for reading, refused as `open_regular` refuses: a link
  // there (FilesystemLoop), a pipe, socket or device, or a folder (InvalidInput "not a regular
  // file"), at once.
  [[nodiscard]] virtual std::expected<File, IoError> open_regular_at(const Dir& dir,
                                                                     const std::string& name) = 0;
  // The regular file `name` in `dir`, made when missing, for writing; a link there fails
  // (FilesystemLoop), and a pipe, socket or device is neither waited on nor kept open (it fails
  // at once, InvalidInput "not a regular file").
  [[nodiscard]] virtual std::expected<File, IoError> create_at(const Dir& dir,
                                                               const std::string& name,
                                                               Create existing) = 0;

  // What stands at `path`.
  [[nodiscard]] virtual std::expected<Status, IoError> status(const std::filesystem::path& path,
                                                              Links links) = 0;
  // What stands at `name` in `dir`, a link there told as a link.
  [[nodiscard]] virtual std::expected<Status, IoError> status_at(const Dir& dir,
                                                                 const std::string& name) = 0;
  // What an open file or folder is.
  [[nodiscard]] virtual std::expected<Status, IoError> status_of(const Handle& handle) = 0;
  // The names in `dir`, "." and ".." left out, in the order of the listing.
  [[nodiscard]] virtual std::expected<std::vector<std::string>, IoError> list(const Dir& dir) = 0;

  // Makes the folder `name` in `dir`; one that is there fails with AlreadyExists.
  [[nodiscard]] virtual std::expected<void, IoError> make_dir_at(const Dir& dir,
                                                                 const std::string& name) = 0;
  // Makes `path` and every missing folder above it; links on the way are followed.
  [[nodiscard]] virtual std::expected<void, IoError> make_dirs(
      const std::filesystem::path& path) = 0;
  // Removes the entry `name` of `dir`: an empty folder when `type` is Dir, else a file or link.
  [[nodiscard]] virtual std::expected<void, IoError> remove_at(const Dir& dir,
                                                               const std::string& name,
                                                               Status::Type type) = 0;
  // Removes the empty folder at `path`.
  [[nodiscard]] virtual std::expected<void, IoError> remove_dir(
      const std::filesystem::path& path) = 0;
  // Renames `from` in `from_dir` to `to` in `to_dir`, replacing a file there.
  [[nodiscard]] virtual std::expected<void, IoError> rename_at(const Dir& from_dir,
                                                               const std::string& from,
                                                               const Dir& to_dir,
                                                               const std::string& to) = 0;
  // Renames the path `from` to `to`, replacing a file there.
  [[nodiscard]] virtual std::expected<void, IoError> rename(const std::filesystem::path& from,
                                                            const std::filesystem::path& to) = 0;

  // Reads at most `buffer.size()` bytes from the current position; 0 at the end of the file.
  [[nodiscard]] virtual std::expected<std::size_t, IoError> read(
      const File& file, std::span<std::uint8_t> buffer) = 0;
  // Reads at most `buffer.size()` bytes from `offset` on, leaving the current position where it
  // is; 0 at or past the end of the file.
  [[nodiscard]] virtual std::expected<std::size_t, IoError> read_at(
      const File& file, std::uint64_t offset, std::span<std::uint8_t> buffer) = 0;
  // Puts the position of an open file `offset` bytes from its start, for a caller that wants
  // only the end of a file. A wrapper need not pass this on: it works on the handle's own
  // descriptor.
  [[nodiscard]] virtual std::expected<void, IoError> seek(const File& file, std::uint64_t offset);
  // Writes all of `bytes` at the current position.
  [[nodiscard]] virtual std::expected<void, IoError> write(const File& file,
                                                           std::string_view bytes) = 0;
  // Cuts (or extends with zeros) the file to `length` bytes and puts its position there.
  [[nodiscard]] virtual std::expected<void, IoError> cut(const File& file,
                                                         std::uint64_t length) = 0;
  // Flushes the file, or the entries of a folder, to the disk.
  [[nodiscard]] virtual std::expected<void, IoError> sync(const Handle& handle) = 0;
  // Closes `file` and tells whether the system reported a late write error.
  [[nodiscard]] virtual std::expected<void, IoError> close(File& file) = 0;
  // Takes the exclusive lock of the whole file or folder, held until the handle is closed. Gives
  // false when another open handle holds it and `wait` is No. Handles opened apart exclude each
  // other, in one process as across processes.
  [[nodiscard]] virtual std::expected<bool, IoError> lock(const Handle& handle, Wait wait) = 0;
  // Opens the folder at `path` (links followed) holding its exclusive lock until the handle
  // given is closed; none when another holds it and `wait` is No. Such lockers exclude each
  // other, in one process as across processes; plain opens of the folder and of what it holds
  // go on. On Windows, where a folder's handle takes no byte lock, the handle itself is the lock
  // (it denies others the right to delete): while it is held the folder cannot be removed or
  // renamed, and a program holding the folder open without that right to share (a console in
  // it) counts as a holder, which a wait gives up on after `kFolderLockPatience` with the
  // sharing violation (32).
  [[nodiscard]] virtual std::expected<std::optional<Dir>, IoError> lock_dir(
      const std::filesystem::path& path, Wait wait) = 0;

  // Gives the open file the right to be run wherever it may be read (`runnable`), or takes that
  // right from everyone (not `runnable`); other rights stay. Nothing to do on a system without
  // such a right. A wrapper need not pass this on: it works on the handle's own descriptor.
  [[nodiscard]] virtual std::expected<void, IoError> set_runnable(const Handle& handle,
                                                                  bool runnable);

  // The bytes this user may still write on the file system that holds `path` (following links),
  // or none when the path does not exist or the system does not answer.
  [[nodiscard]] virtual std::optional<std::uint64_t> free_bytes(
      const std::filesystem::path& path) = 0;
  // The absolute path of what stands at `path` with every link on the way and at the path itself
  // resolved and no "." or ".." left; fails when something on the way is missing.
  [[nodiscard]] virtual std::expected<std::filesystem::path, IoError> real_path(
      const std::filesystem::path& path) = 0;
};

// The system's own files; lives for the process and may be used from any thread.
[[nodiscard]] FileSystem& system();

}  // namespace platform::files
