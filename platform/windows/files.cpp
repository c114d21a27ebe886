// Files and folders on Windows: each operation is the Win32 call of the same meaning on wide
// paths (see text_path.h for names from text).
//
// Handles: a handle is kept in the `int` the header holds. Windows documents that kernel handles
// fit in 32 bits (they are shared that way with 32-bit processes), so the value survives the
// round trip; INVALID_HANDLE_VALUE becomes -1. Every handle is opened with all three sharing
// rights (read, write, delete), so that this program's own handles never stand in another's way
// (or its own: a file it holds open may still be renamed or removed, as on Linux), and none is
// inherited by the programs this one starts.
//
// Operations relative to a folder: Windows has no "…at" calls in its documented interface. A
// name in a folder is reached through the path the system gives for the folder's open handle
// (GetFinalPathNameByHandleW), so the folder is the one opened even when it was renamed since;
// the final name is opened with FILE_FLAG_OPEN_REPARSE_POINT, so that a link (a symbolic link
// or a junction) met there is never entered: it is an entry of its own, as O_NOFOLLOW makes it
// on Linux. A rename renames the open source entry itself (FileRenameInfo on its handle), so a
// link at the source is moved, not followed.
//
// A name given to an "…_at" operation is one entry: empty, ".", ".." and names holding a
// separator are refused (InvalidInput), and so are the names Windows keeps for itself (a device
// name such as CON, NUL or COM1, with or without an extension; a forbidden character; a dot or
// blank at the end): through the "\\?\" paths used here they would make files other programs
// cannot open or remove. What a path opens is told from the open handle, so a device reached
// by a whole path is refused as "not a regular file", like a pipe on Linux.
//
// Locks: LockFileEx locks are mandatory (a locked range cannot be read through another handle),
// so the lock is taken on one byte far past any end of file, where it excludes other lockers
// and no reader.
//
// Error codes (GetLastError) to kind, the kinds the launcher decides on first:
//   2, 3, 15, 53, 67  not found           145        directory not empty
//   5                 permission denied   39, 112    storage full
//   267               not a directory     1295       quota exceeded
//   87, 123, 161      invalid input
// and 80, 183 already exists, 19 read-only file system, 206 name too long, 1921 and 681
// file system loop, 17 crosses devices, 1142 too many links, 223 file too large, 995
// interrupted, 8 and 14 out of memory. The sharing violation (32) and the lock violation (33)
// have no kind of their own: a caller tests the code. Anything else is uncategorized; the
// number itself is always kept.
//
// Free space is what GetDiskFreeSpaceExW gives this user (quotas counted).
#include <algorithm>
#include <chrono>
#include <cwchar>
#include <limits>
#include <memory>
#include <utility>

#include "platform/files.h"
#include "platform/side.h"
#include "platform/windows/system.h"

namespace platform::files {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kNotOneName = "not one name of a folder";
constexpr std::string_view kReservedName = "a name Windows keeps for itself";
constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
// The quota error, missing from the toolchain's headers.
constexpr DWORD kDiskQuotaExceeded = 1295;

IoKind kind_of(DWORD code) {
  switch (code) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_DRIVE:
    case ERROR_BAD_NETPATH:
    case ERROR_BAD_NET_NAME:
      return IoKind::NotFound;
    case ERROR_ACCESS_DENIED:
      return IoKind::PermissionDenied;
    case ERROR_DIRECTORY:
      return IoKind::NotADirectory;
    case ERROR_DIR_NOT_EMPTY:
      return IoKind::DirectoryNotEmpty;
    case ERROR_HANDLE_DISK_FULL:
    case ERROR_DISK_FULL:
      return IoKind::StorageFull;
    case kDiskQuotaExceeded:
      return IoKind::QuotaExceeded;
    case ERROR_INVALID_PARAMETER:
    case ERROR_INVALID_NAME:
    case ERROR_BAD_PATHNAME:
      return IoKind::InvalidInput;
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS:
      return IoKind::AlreadyExists;
    case ERROR_WRITE_PROTECT:
      return IoKind::ReadOnlyFilesystem;
    case ERROR_FILENAME_EXCED_RANGE:
      return IoKind::FilenameTooLong;
    case ERROR_CANT_RESOLVE_FILENAME:
    case ERROR_CANT_ACCESS_FILE:
      return IoKind::FilesystemLoop;
    case ERROR_NOT_SAME_DEVICE:
      return IoKind::CrossesDevices;
    case ERROR_TOO_MANY_LINKS:
      return IoKind::TooManyLinks;
    case ERROR_FILE_TOO_LARGE:
      return IoKind::FileTooLarge;
    case ERROR_OPERATION_ABORTED:
      return IoKind::Interrupted;
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY:
      return IoKind::OutOfMemory;
    default:
      return IoKind::Uncategorized;
  }
}

std::unexpected<IoError> last_error() {
  return std::unexpected(IoError::from_errno(static_cast<int>(::GetLastError())));
}
std::unexpected<IoError> failure(IoKind kind, std::string_view text) {
  return std::unexpected(IoError::make(kind, std::string(text)));
}

HANDLE os(const Handle& handle) {
  return reinterpret_cast<HANDLE>(static_cast<std::intptr_t>(handle.fd()));
}
int kept(HANDLE handle) { return static_cast<int>(reinterpret_cast<std::intptr_t>(handle)); }

// Opens `path`; a folder too (FILE_FLAG_BACKUP_SEMANTICS). With `no_follow`, a link at the path
// itself is opened as the link.
std::expected<windows::OwnedHandle, IoError> open(const std::wstring& path, DWORD access,
                                                  DWORD disposition, bool no_follow,
                                                  DWORD share = kShareAll) {
  DWORD flags = FILE_FLAG_BACKUP_SEMANTICS;
  if (no_follow) flags |= FILE_FLAG_OPEN_REPARSE_POINT;
  SECURITY_ATTRIBUTES not_inherited{.nLength = sizeof(SECURITY_ATTRIBUTES),
                                    .lpSecurityDescriptor = nullptr,
                                    .bInheritHandle = FALSE};
  windows::OwnedHandle handle(
      ::CreateFileW(path.c_str(), access, share, &not_inherited, disposition, flags, nullptr));
  if (!handle.valid()) return last_error();
  return handle;
}

// What an open handle is.
struct Kind {
  bool link = false;  // a symbolic link or a junction
  bool dir = false;
  bool disk_file = false;  // a file of a disk (not a device, pipe or console)
};

std::expected<Kind, IoError> kind_of_handle(HANDLE handle) {
  FILE_ATTRIBUTE_TAG_INFO tag{};
  Kind out;
  const DWORD type = ::GetFileType(handle);
  if (type != FILE_TYPE_DISK) return out;
  if (!::GetFileInformationByHandleEx(handle, FileAttributeTagInfo, &tag, sizeof tag)) {
    return last_error();
  }
  out.link =
      (tag.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 &&
      (tag.ReparseTag == IO_REPARSE_TAG_SYMLINK || tag.ReparseTag == IO_REPARSE_TAG_MOUNT_POINT);
  out.dir = (tag.FileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  out.disk_file = !out.dir;
  return out;
}

// The path the system gives for an open handle, as "\\?\C:\…" (long paths allowed).
std::expected<std::wstring, IoError> final_path(HANDLE handle) {
  std::wstring buffer(MAX_PATH, L'\0');
  for (;;) {
    const DWORD length =
        ::GetFinalPathNameByHandleW(handle, buffer.data(), static_cast<DWORD>(buffer.size()),
                                    FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    if (length == 0) return last_error();
    if (length < buffer.size()) {
      buffer.resize(length);
      return buffer;
    }
    buffer.resize(length + 1);
  }
}

// Whether `name` is a device name (CON, PRN, AUX, NUL, COM0-COM9, LPT0-LPT9, the last two also
// with a superscript digit 1-3, CONIN$, CONOUT$), with or without an extension or blanks, in
// any case.
bool is_device_name(std::string_view name) {
  std::string stem(name.substr(0, name.find('.')));
  while (!stem.empty() && stem.back() == ' ') stem.pop_back();
  for (char& c : stem) c = (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
  if (stem == "CON" || stem == "PRN" || stem == "AUX" || stem == "NUL" || stem == "CONIN$" ||
      stem == "CONOUT$") {
    return true;
  }
  if (!stem.starts_with("COM") && !stem.starts_with("LPT")) return false;
  const std::string_view number = std::string_view(stem).substr(3);
  return (number.size() == 1 && number[0] >= '0' && number[0] <= '9') || number == "\xC2\xB9" ||
         number == "\xC2\xB2" || number == "\xC2\xB3";
}

// Whether Windows' rules let `name` stand as a name that every program can open: no character
// they forbid (< > : " | ? * and controls), no dot or blank at its end, no device name. The
// "\\?\" paths used here would make such files, which other programs could then neither
// open nor remove.
bool is_allowed_name(std::string_view name) {
  if (name.ends_with('.') || name.ends_with(' ')) return false;
  for (const char c : name) {
    if (static_cast<unsigned char>(c) < 0x20 ||
        std::string_view("<>:\"|?*").find(c) != std::string_view::npos) {
      return false;
    }
  }
  return !is_device_name(name);
}

// The path of `name` in the folder `dir`.
std::expected<std::wstring, IoError> inside(const Dir& dir, const std::string& name) {
  if (name.empty() || name == "." || name == ".." ||
      name.find_first_of("/\\") != std::string::npos || name.find('\0') != std::string::npos) {
    return failure(IoKind::InvalidInput, kNotOneName);
  }
  if (!is_allowed_name(name)) return failure(IoKind::InvalidInput, kReservedName);
  auto folder = final_path(os(dir));
  if (!folder) return std::unexpected(folder.error());
  if (!folder->ends_with(L'\\')) *folder += L'\\';
  return *folder + windows::wide(name);
}

// 100-nanosecond ticks between 1601-01-01 (FILETIME's start) and 1970-01-01.
constexpr std::int64_t kUnixEpochTicks = 116444736000000000;

Status status_from(HANDLE handle, const Kind& kind) {
  Status out;
  out.runnable = true;  // no such right here
  if (kind.link) {
    out.type = Status::Type::Link;
  } else if (kind.dir) {
    out.type = Status::Type::Dir;
  } else if (kind.disk_file) {
    out.type = Status::Type::File;
  }
  BY_HANDLE_FILE_INFORMATION info{};
  if (::GetFileInformationByHandle(handle, &info)) {
    out.size = (static_cast<std::uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
    out.device = info.dwVolumeSerialNumber;
    out.inode = (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
    const std::int64_t ticks =
        static_cast<std::int64_t>(
            (static_cast<std::uint64_t>(info.ftLastWriteTime.dwHighDateTime) << 32) |
            info.ftLastWriteTime.dwLowDateTime) -
        kUnixEpochTicks;
    // Floor division: the nanoseconds count forward even before 1970.
    std::int64_t seconds = ticks / 10000000;
    std::int64_t rest = ticks % 10000000;
    if (rest < 0) {
      rest += 10000000;
      --seconds;
    }
    out.modified_seconds = seconds;
    out.modified_nanos = static_cast<std::uint32_t>(rest * 100);
  }
  if (out.type == Status::Type::Dir) out.size = 0;
  return out;
}

std::expected<Status, IoError> status_of_path(const std::wstring& path, bool no_follow) {
  auto handle = open(path, FILE_READ_ATTRIBUTES, OPEN_EXISTING, no_follow);
  if (!handle) return std::unexpected(handle.error());
  auto kind = kind_of_handle(handle->get());
  if (!kind) return std::unexpected(kind.error());
  return status_from(handle->get(), *kind);
}

// Opens a regular file for reading or writing; a link at the path fails (FilesystemLoop), a
// folder, device or pipe fails at once (InvalidInput).
std::expected<File, IoError> open_regular_at(const std::wstring& path, DWORD access,
                                             DWORD disposition) {
  auto handle = open(path, access, disposition, true);
  if (!handle) return std::unexpected(handle.error());
  auto kind = kind_of_handle(handle->get());
  if (!kind) return std::unexpected(kind.error());
  if (kind->link) return std::unexpected(IoError::from_errno(ERROR_CANT_RESOLVE_FILENAME));
  if (!kind->disk_file) return failure(IoKind::InvalidInput, side::kNotRegular);
  return File(kept(handle->release()));
}

std::expected<Dir, IoError> open_folder(const std::wstring& path, bool no_follow) {
  auto handle = open(path, GENERIC_READ, OPEN_EXISTING, no_follow);
  if (!handle) return std::unexpected(handle.error());
  auto kind = kind_of_handle(handle->get());
  if (!kind) return std::unexpected(kind.error());
  if (kind->link) return std::unexpected(IoError::from_errno(ERROR_CANT_RESOLVE_FILENAME));
  if (!kind->dir) return std::unexpected(IoError::from_errno(ERROR_DIRECTORY));
  return Dir(kept(handle->release()));
}

// Marks an open entry for deletion; it goes when the last handle to it closes. POSIX semantics
// (the name goes at once, even while another program holds the file) where the system offers
// them, the classic disposition elsewhere.
bool dispose(HANDLE handle) {
  struct {
    ULONG Flags;
  } posix{0x1 /* DELETE */ | 0x2 /* POSIX_SEMANTICS */};
  constexpr auto kDispositionInfoEx = static_cast<FILE_INFO_BY_HANDLE_CLASS>(21);
  if (::SetFileInformationByHandle(handle, kDispositionInfoEx, &posix, sizeof posix)) return true;
  FILE_DISPOSITION_INFO classic{.DeleteFile = TRUE};
  return ::SetFileInformationByHandle(handle, FileDispositionInfo, &classic, sizeof classic) != 0;
}

class SystemFileSystem final : public FileSystem {
 public:
  std::expected<Dir, IoError> open_dir(const fs::path& path) override {
    return open_folder(path.native(), false);
  }

  std::expected<Dir, IoError> open_dir_at(const Dir& dir, const std::string& name) override {
    auto path = inside(dir, name);
    if (!path) return std::unexpected(path.error());
    return open_folder(*path, true);
  }

  std::expected<File, IoError> open_read(const fs::path& path) override {
    auto handle = open(path.native(), GENERIC_READ, OPEN_EXISTING, false);
    if (!handle) return std::unexpected(handle.error());
    return File(kept(handle->release()));
  }

  std::expected<File, IoError> open_regular(const fs::path& path) override {
    return open_regular_at(path.native(), GENERIC_READ, OPEN_EXISTING);
  }

  std::expected<File, IoError> create_at(const Dir& dir, const std::string& name,
                                         Create existing) override {
    auto path = inside(dir, name);
    if (!path) return std::unexpected(path.error());
    if (existing == Create::New) {
      auto handle = open(*path, GENERIC_READ | GENERIC_WRITE, CREATE_NEW, true);
      if (!handle) return std::unexpected(handle.error());
      return File(kept(handle->release()));
    }
    // FILE_APPEND_DATA without FILE_WRITE_DATA: every write lands at the end.
    const DWORD access = existing == Create::Append
                             ? FILE_APPEND_DATA | FILE_READ_ATTRIBUTES | SYNCHRONIZE | READ_CONTROL
                             : GENERIC_READ | GENERIC_WRITE;
    auto file = open_regular_at(*path, access, OPEN_ALWAYS);
    if (!file) return file;
    if (existing == Create::Truncate) {
      if (auto emptied = cut(*file, 0); !emptied) return std::unexpected(emptied.error());
    }
    return file;
  }

  std::expected<Status, IoError> status(const fs::path& path, Links links) override {
    return status_of_path(path.native(), links == Links::NoFollow);
  }

  std::expected<Status, IoError> status_at(const Dir& dir, const std::string& name) override {
    auto path = inside(dir, name);
    if (!path) return std::unexpected(path.error());
    return status_of_path(*path, true);
  }

  std::expected<Status, IoError> status_of(const Handle& handle) override {
    auto kind = kind_of_handle(os(handle));
    if (!kind) return std::unexpected(kind.error());
    return status_from(os(handle), *kind);
  }

  std::expected<std::vector<std::string>, IoError> list(const Dir& dir) override {
    // Read through the open handle itself, from its start: a search by the folder's name would
    // open it again, sharing no right to delete, and so fail while a folder lock is held.
    constexpr std::size_t kBlockWords = 8192;  // 64 KiB, aligned for the records
    const auto block = std::make_unique_for_overwrite<std::uint64_t[]>(kBlockWords);
    std::vector<std::string> names;
    FILE_INFO_BY_HANDLE_CLASS part = FileFullDirectoryRestartInfo;
    for (;;) {
      if (!::GetFileInformationByHandleEx(os(dir), part, block.get(),
                                          kBlockWords * sizeof(std::uint64_t))) {
        const DWORD code = ::GetLastError();
        if (code == ERROR_NO_MORE_FILES) return names;
        return std::unexpected(IoError::from_errno(static_cast<int>(code)));
      }
      part = FileFullDirectoryInfo;
      const auto* at = reinterpret_cast<const std::byte*>(block.get());
      for (;;) {
        const auto* entry = reinterpret_cast<const FILE_FULL_DIR_INFO*>(at);
        const std::wstring_view name(entry->FileName, entry->FileNameLength / sizeof(wchar_t));
        if (name != L"." && name != L"..") names.push_back(windows::narrow(name));
        if (entry->NextEntryOffset == 0) break;
        at += entry->NextEntryOffset;
      }
    }
  }

  std::expected<void, IoError> make_dir_at(const Dir& dir, const std::string& name) override {
    auto path = inside(dir, name);
    if (!path) return std::unexpected(path.error());
    if (!::CreateDirectoryW(path->c_str(), nullptr)) return last_error();
    return {};
  }

  std::expected<void, IoError> make_dirs(const fs::path& path) override {
    // Each missing folder from the top down; one that is there (a folder, or a link to one)
    // is passed.
    fs::path walked;
    for (const auto& part : path) {
      walked /= part;
      if (!walked.has_relative_path() || part == L"." || part == L"..") continue;
      if (::CreateDirectoryW(walked.c_str(), nullptr)) continue;
      const DWORD code = ::GetLastError();
      if (code != ERROR_ALREADY_EXISTS)
        return std::unexpected(IoError::from_errno(static_cast<int>(code)));
      const DWORD attributes = ::GetFileAttributesW(walked.c_str());
      if (attributes == INVALID_FILE_ATTRIBUTES) return last_error();
      if ((attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
        return std::unexpected(IoError::from_errno(ERROR_DIRECTORY));
      }
    }
    return {};
  }

  std::expected<void, IoError> remove_at(const Dir& dir, const std::string& name,
                                         Status::Type type) override {
    auto path = inside(dir, name);
    if (!path) return std::unexpected(path.error());
    auto handle = open(*path, DELETE | FILE_READ_ATTRIBUTES, OPEN_EXISTING, true);
    if (!handle) return std::unexpected(handle.error());
    auto kind = kind_of_handle(handle->get());
    if (!kind) return std::unexpected(kind.error());
    // A folder only when asked for one; a link (even one to a folder) is removed as a link.
    if (type == Status::Type::Dir && (!kind->dir || kind->link)) {
      return std::unexpected(IoError::from_errno(ERROR_DIRECTORY));
    }
    if (type != Status::Type::Dir && kind->dir && !kind->link) {
      return std::unexpected(IoError::from_errno(ERROR_ACCESS_DENIED));  // EISDIR's meaning
    }
    if (!dispose(handle->get())) return last_error();
    return {};
  }

  std::expected<void, IoError> remove_dir(const fs::path& path) override {
    if (!::RemoveDirectoryW(path.c_str())) return last_error();
    return {};
  }

  std::expected<void, IoError> rename_at(const Dir& from_dir, const std::string& from,
                                         const Dir& to_dir, const std::string& to) override {
    auto source = inside(from_dir, from);
    if (!source) return std::unexpected(source.error());
    auto target = inside(to_dir, to);
    if (!target) return std::unexpected(target.error());
    auto handle = open(*source, DELETE | SYNCHRONIZE, OPEN_EXISTING, true);
    if (!handle) return std::unexpected(handle.error());
    // FILE_RENAME_INFO ends in the name's first character; the rest follows it.
    const std::size_t size = sizeof(FILE_RENAME_INFO) + target->size() * sizeof(wchar_t);
    auto block = std::make_unique<std::byte[]>(size);
    auto* info = reinterpret_cast<FILE_RENAME_INFO*>(block.get());
    info->ReplaceIfExists = TRUE;
    info->RootDirectory = nullptr;
    info->FileNameLength = static_cast<DWORD>(target->size() * sizeof(wchar_t));
    std::wmemcpy(info->FileName, target->data(), target->size());
    if (!::SetFileInformationByHandle(handle->get(), FileRenameInfo, info,
                                      static_cast<DWORD>(size))) {
      return last_error();
    }
    return {};
  }

  std::expected<void, IoError> rename(const fs::path& from, const fs::path& to) override {
    if (!::MoveFileExW(from.c_str(), to.c_str(),
                       MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
      return last_error();
    }
    return {};
  }

  std::expected<std::size_t, IoError> read(const File& file,
                                           std::span<std::uint8_t> buffer) override {
    DWORD got = 0;
    const auto piece = static_cast<DWORD>(std::min<std::size_t>(buffer.size(), 1U << 30));
    if (!::ReadFile(os(file), buffer.data(), piece, &got, nullptr)) {
      const DWORD code = ::GetLastError();
      if (code == ERROR_HANDLE_EOF || code == ERROR_BROKEN_PIPE) return 0;
      return std::unexpected(IoError::from_errno(static_cast<int>(code)));
    }
    return got;
  }

  std::expected<std::size_t, IoError> read_at(const File& file, std::uint64_t offset,
                                              std::span<std::uint8_t> buffer) override {
    // A read at an offset moves a synchronous handle's position: it is put back after.
    LARGE_INTEGER here{};
    if (!::SetFilePointerEx(os(file), LARGE_INTEGER{}, &here, FILE_CURRENT)) return last_error();
    OVERLAPPED at{};
    at.Offset = static_cast<DWORD>(offset & 0xFFFFFFFF);
    at.OffsetHigh = static_cast<DWORD>(offset >> 32);
    DWORD got = 0;
    const auto piece = static_cast<DWORD>(std::min<std::size_t>(buffer.size(), 1U << 30));
    const bool read = ::ReadFile(os(file), buffer.data(), piece, &got, &at) != 0;
    const DWORD code = read ? ERROR_SUCCESS : ::GetLastError();
    (void)::SetFilePointerEx(os(file), here, nullptr, FILE_BEGIN);
    if (!read && code != ERROR_HANDLE_EOF) {
      return std::unexpected(IoError::from_errno(static_cast<int>(code)));
    }
    return read ? got : 0;
  }

  std::expected<void, IoError> write(const File& file, std::string_view bytes) override {
    while (!bytes.empty()) {
      DWORD written = 0;
      const auto piece = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1U << 30));
      if (!::WriteFile(os(file), bytes.data(), piece, &written, nullptr)) return last_error();
      bytes.remove_prefix(written);
    }
    return {};
  }

  std::expected<void, IoError> cut(const File& file, std::uint64_t length) override {
    LARGE_INTEGER at{};
    at.QuadPart = static_cast<LONGLONG>(length);
    if (!::SetFilePointerEx(os(file), at, nullptr, FILE_BEGIN) || !::SetEndOfFile(os(file))) {
      return last_error();
    }
    return {};
  }

  std::expected<void, IoError> sync(const Handle& handle) override {
    // A folder's entries are in the file system's journal once the call that made them
    // returned: there is nothing to flush for one.
    if (auto kind = kind_of_handle(os(handle)); kind && kind->dir) return {};
    if (!::FlushFileBuffers(os(handle))) return last_error();
    return {};
  }

  std::expected<void, IoError> close(File& file) override {
    const int fd = file.release();
    if (fd >= 0 && !::CloseHandle(reinterpret_cast<HANDLE>(static_cast<std::intptr_t>(fd)))) {
      return last_error();
    }
    return {};
  }

  std::expected<bool, IoError> lock(const Handle& handle, Wait wait) override {
    DWORD flags = LOCKFILE_EXCLUSIVE_LOCK;
    if (wait == Wait::No) flags |= LOCKFILE_FAIL_IMMEDIATELY;
    OVERLAPPED far_away{};
    far_away.Offset = 0xFFFFFFFE;
    far_away.OffsetHigh = 0x7FFFFFFF;
    if (::LockFileEx(os(handle), flags, 0, 1, 0, &far_away)) return true;
    const DWORD code = ::GetLastError();
    if (code == ERROR_LOCK_VIOLATION && wait == Wait::No) return false;
    return std::unexpected(IoError::from_errno(static_cast<int>(code)));
  }

  std::expected<std::optional<Dir>, IoError> lock_dir(const fs::path& path, Wait wait) override {
    // LockFileEx refuses a folder's handle, so the handle is the lock: it asks for the right to
    // delete and shares every right but that one. A second locker asks for the same right and is
    // refused with a sharing violation; the launcher's own opens share every right and go on;
    // and nobody may remove or rename the folder meanwhile. The system has no wait for a
    // handle's sharing, so a wait asks again, more slowly as it goes on.
    const auto give_up = std::chrono::steady_clock::now() + kFolderLockPatience;
    DWORD pause_ms = 1;
    for (;;) {
      auto handle = open(path.native(), GENERIC_READ | DELETE, OPEN_EXISTING, false,
                         FILE_SHARE_READ | FILE_SHARE_WRITE);
      if (handle) {
        auto kind = kind_of_handle(handle->get());
        if (!kind) return std::unexpected(kind.error());
        if (!kind->dir) return std::unexpected(IoError::from_errno(ERROR_DIRECTORY));
        return Dir(kept(handle->release()));
      }
      if (handle.error().os_code != static_cast<int>(ERROR_SHARING_VIOLATION)) {
        return std::unexpected(std::move(handle.error()));
      }
      if (wait == Wait::No) return std::nullopt;
      if (std::chrono::steady_clock::now() >= give_up) {
        return std::unexpected(std::move(handle.error()));
      }
      ::Sleep(pause_ms);
      pause_ms = std::min<DWORD>(pause_ms * 2, 50);
    }
  }

  std::optional<std::uint64_t> free_bytes(const fs::path& path) override {
    if (path.empty()) return std::nullopt;
    ULARGE_INTEGER available{};
    // The call takes a folder; a file's own folder holds it.
    if (::GetDiskFreeSpaceExW(path.c_str(), &available, nullptr, nullptr) ||
        (::GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES &&
         ::GetDiskFreeSpaceExW(path.parent_path().c_str(), &available, nullptr, nullptr))) {
      return available.QuadPart;
    }
    return std::nullopt;
  }

  std::expected<fs::path, IoError> real_path(const fs::path& path) override {
    if (path.empty()) return std::unexpected(IoError::from_errno(ERROR_FILE_NOT_FOUND));
    auto handle = open(path.native(), FILE_READ_ATTRIBUTES, OPEN_EXISTING, false);
    if (!handle) return std::unexpected(handle.error());
    auto resolved = final_path(handle->get());
    if (!resolved) return std::unexpected(resolved.error());
    std::wstring_view text = *resolved;
    // "\\?\C:\…" reads back as "C:\…", and "\\?\UNC\server\…" as "\\server\…".
    if (text.starts_with(LR"(\\?\UNC\)")) return fs::path(L"\\" + std::wstring(text.substr(7)));
    if (text.starts_with(LR"(\\?\)")) text.remove_prefix(4);
    return fs::path(std::wstring(text));
  }
};

}  // namespace

IoError IoError::from_errno(int code) {
  return IoError{kind_of(static_cast<DWORD>(code)), code,
                 windows::message(static_cast<DWORD>(code))};
}

// No right to run a file here: whoever may read it may run it.
std::expected<void, IoError> FileSystem::set_runnable(const Handle&, bool) { return {}; }

void Handle::close() {
  if (fd_ >= 0) {
    ::CloseHandle(reinterpret_cast<HANDLE>(static_cast<std::intptr_t>(std::exchange(fd_, -1))));
  }
}

std::expected<void, IoError> FileSystem::seek(const File& file, std::uint64_t offset) {
  if (offset > static_cast<std::uint64_t>(std::numeric_limits<LONGLONG>::max())) {
    return std::unexpected(IoError::from_errno(ERROR_INVALID_PARAMETER));
  }
  LARGE_INTEGER at{};
  at.QuadPart = static_cast<LONGLONG>(offset);
  if (!::SetFilePointerEx(os(file), at, nullptr, FILE_BEGIN)) return last_error();
  return {};
}

FileSystem& system() {
  static SystemFileSystem files;
  return files;
}

}  // namespace platform::files

namespace platform::side {

// Another program's open handle shows as a sharing violation (32), or as a refused access (5)
// while a file it held is still on its way out or mapped into a running program: both pass when
// it lets go.
bool is_passing_code(int code) {
  return code == ERROR_SHARING_VIOLATION || code == ERROR_ACCESS_DENIED;
}

}  // namespace platform::side
