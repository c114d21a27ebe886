// Files and folders on Windows: each operation is the Win32 call of the same meaning on wide
// paths (see text_path.h for names from text).
//
// Whole paths: every path reaches the system in the "\\?\" form, which has no MAX_PATH limit
// (260 characters, 248 for a folder to be made) whatever the program declares and the computer
// allows: a game folder chosen deep, with a build's long relative paths below it, works on every
// computer. A path is first made absolute and normalized as the system itself would do it
// (GetFullPathNameW: the current folder, "\" for "/", no "." or "..", the dots and blanks the
// system drops at a name's end dropped), since the "\\?\" form takes every character as it
// stands; a share becomes "\\?\UNC\server\share\…". A path in that form already is kept, and
// a device path ("\\.\", which a whole path ending in a device name such as NUL becomes) is
// kept as it is: it names no file of a disk. Every path passes one gate on its way to the system
// (`reach`), where the tests hold the program to the limit Windows puts on any other form, which
// Wine does not have.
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
// separator or a character no Windows name may hold (< > : " | ? * and controls; a colon would
// name a stream of a file) are refused (InvalidInput). The names Windows keeps for itself (a
// device name such as CON, NUL or COM1, with or without an extension; a dot or blank at the end)
// are refused for what this program makes (a file, a folder, a rename's new name): through the
// "\\?\" paths used here they would make entries other programs cannot open or remove. An entry
// that already bears such a name (any program can make one through a "\\?\" path) is listed,
// looked at, opened and removed like any other, so that an extra entry of the kind never stops
// a folder from being cleared. What a path opens is told from the open handle, so a device
// reached by a whole path is refused as "not a regular file", like a pipe on Linux.
//
// The read-only mark: Windows refuses to remove an entry that bears it, to rename over it or to
// open it for writing (Explorer's box on a folder marks every file below it; files copied from a
// disc or an archive keep it). What this program removes, replaces or writes it may: when the
// system refuses such a change (access denied) and the entry bears the mark, the mark is taken
// off and the change tried again; when that fails too, the mark is put back.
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
#include <atomic>
#include <chrono>
#include <cwchar>
#include <limits>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "platform/files.h"
#include "platform/side.h"
#include "platform/windows/system.h"

// After windows.h, which system.h includes.
#include <winternl.h>

namespace platform::files {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kNotOneName = "not one name of a folder";
constexpr std::string_view kReservedName = "a name Windows keeps for itself";
constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
// The quota error, missing from the toolchain's headers.
constexpr DWORD kDiskQuotaExceeded = 1295;

constexpr std::wstring_view kLongForm = LR"(\\?\)";
constexpr std::wstring_view kLongShare = LR"(\\?\UNC\)";
constexpr std::wstring_view kDeviceForm = LR"(\\.\)";
// The limits Windows puts on a path in any other form: MAX_PATH characters with the ending NUL,
// and 12 fewer for a folder to be made (room for a short 8.3 name).
constexpr std::size_t kPathLimit = MAX_PATH;
constexpr std::size_t kNewFolderLimit = MAX_PATH - 12;

// Whether paths are held to those limits at the gate (`reach`): the module's one switch, off in
// the program, turned on once by a test program (windows/testing/path_limit.cpp) and never off.
std::atomic<bool> g_held_to_path_limit{false};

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

// The gate of every path on its way to the system: the path as the call takes it. With the limit
// held (in the tests), a path not in the "\\?\" form that Windows would refuse for its length is
// refused here as Windows refuses it (not found, or too long for a folder to be made), although
// Wine would take it.
std::expected<const wchar_t*, IoError> reach(const std::wstring& path,
                                             std::size_t limit = kPathLimit) {
  if (windows::refused_for_length(path, limit)) {
    return std::unexpected(IoError::from_errno(limit == kNewFolderLimit ? ERROR_FILENAME_EXCED_RANGE
                                                                        : ERROR_PATH_NOT_FOUND));
  }
  return path.c_str();
}

// The whole path `path` in the "\\?\" form (see the top of the file).
std::expected<std::wstring, IoError> whole(std::wstring_view path) {
  if (path.empty() || path.find(L'\0') != std::wstring_view::npos) {
    return std::unexpected(IoError::from_errno(ERROR_PATH_NOT_FOUND));
  }
  if (path.starts_with(kLongForm) || path.starts_with(LR"(//?/)")) {
    // Taken as it stands, but for the separators: "/" can be no part of a name.
    std::wstring out(path);
    std::replace(out.begin(), out.end(), L'/', L'\\');
    return out;
  }
  // The wide call takes and gives paths of any length (up to the system's 32,767 characters).
  const std::wstring given(path);
  std::wstring full(given.size() + MAX_PATH, L'\0');
  for (;;) {
    const DWORD length =
        ::GetFullPathNameW(given.c_str(), static_cast<DWORD>(full.size()), full.data(), nullptr);
    if (length == 0) return last_error();
    if (length < full.size()) {
      full.resize(length);
      break;
    }
    full.resize(length);  // the size asked for, its NUL counted
  }
  if (full.starts_with(kLongForm) || full.starts_with(kDeviceForm)) return full;
  if (full.starts_with(LR"(\\)")) return std::wstring(kLongShare) + full.substr(2);
  return std::wstring(kLongForm) + full;
}

// How many characters of the whole path `path` (as `whole` gives it) are its root, which no
// folder can be made or removed at: "\\?\C:\", or "\\?\UNC\server\share\".
std::size_t root_length(std::wstring_view path) {
  const auto after = [&](std::size_t from, int names) {
    for (; names > 0; --names) {
      const std::size_t end = path.find(L'\\', from);
      if (end == std::wstring_view::npos) return path.size();
      from = end + 1;
    }
    return from;
  };
  if (path.starts_with(kLongShare)) return after(kLongShare.size(), 2);
  if (path.starts_with(kLongForm) || path.starts_with(kDeviceForm)) {
    return after(kLongForm.size(), 1);
  }
  return 0;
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
  auto reached = reach(path);
  if (!reached) return std::unexpected(std::move(reached.error()));
  windows::OwnedHandle handle(
      ::CreateFileW(*reached, access, share, &not_inherited, disposition, flags, nullptr));
  if (!handle.valid()) return last_error();
  return handle;
}

// The attributes that a program may set on an entry (the others are the system's to keep).
constexpr DWORD kSettableAttributes = FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_HIDDEN |
                                      FILE_ATTRIBUTE_NOT_CONTENT_INDEXED | FILE_ATTRIBUTE_OFFLINE |
                                      FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_SYSTEM |
                                      FILE_ATTRIBUTE_TEMPORARY;

// Puts the read-only mark on the entry at `path` (a link there is the entry: it is not
// followed), or takes it off, its other attributes kept; gives whether the entry bore the mark
// before (then nothing changed when it is to bear it).
std::expected<bool, IoError> mark_read_only(const std::wstring& path, bool marked) {
  auto handle = open(path, FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES, OPEN_EXISTING, true);
  if (!handle) return std::unexpected(std::move(handle.error()));
  FILE_BASIC_INFO info{};
  if (!::GetFileInformationByHandleEx(handle->get(), FileBasicInfo, &info, sizeof info)) {
    return last_error();
  }
  const bool bore = (info.FileAttributes & FILE_ATTRIBUTE_READONLY) != 0;
  if (bore == marked) return bore;
  DWORD attributes = info.FileAttributes & kSettableAttributes & ~FILE_ATTRIBUTE_READONLY;
  if (marked) attributes |= FILE_ATTRIBUTE_READONLY;
  // Times of 0 are kept as they are; so are attributes of 0, so that none is asked as NORMAL.
  FILE_BASIC_INFO change{};
  change.FileAttributes = attributes == 0 ? FILE_ATTRIBUTE_NORMAL : attributes;
  if (!::SetFileInformationByHandle(handle->get(), FileBasicInfo, &change, sizeof change)) {
    return last_error();
  }
  return bore;
}

// Makes a change that the system refuses (access denied) while the entry at `path` bears the
// read-only mark: removing it, renaming over it, opening it for writing. When `attempt` is
// refused so and the entry bears the mark, the mark is taken off and `attempt` made again; when
// that fails too, the mark is put back and the second answer given. Any other refusal (another
// program holding the entry, the rights of the entry) is given unchanged.
template <class Attempt>
auto past_read_only(const std::wstring& path, Attempt attempt) -> decltype(attempt()) {
  auto first = attempt();
  if (first || first.error().os_code != static_cast<int>(ERROR_ACCESS_DENIED)) return first;
  auto bore = mark_read_only(path, false);
  if (!bore || !*bore) return first;
  auto second = attempt();
  if (!second) (void)mark_read_only(path, true);
  return second;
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

// The name of an open file or folder as its object has it, when that name is a whole path in the
// system's own form ("\??\C:\…", as Wine names an open file): the same path in the "\\?\" form.
// Windows names a file's object after its device ("\Device\HarddiskVolume1\…"): none there.
std::optional<std::wstring> object_path(HANDLE handle) {
  // Room for the longest name the system has, in its counted form, and the record's head.
  std::vector<std::uint64_t> block((sizeof(OBJECT_NAME_INFORMATION) + 65536 * sizeof(wchar_t)) /
                                   sizeof(std::uint64_t));
  ULONG length = 0;
  if (::NtQueryObject(handle, ObjectNameInformation, block.data(),
                      static_cast<ULONG>(block.size() * sizeof(std::uint64_t)), &length) != 0) {
    return std::nullopt;
  }
  const auto* info = reinterpret_cast<const OBJECT_NAME_INFORMATION*>(block.data());
  const std::wstring_view name(info->Name.Buffer, info->Name.Length / sizeof(wchar_t));
  if (!name.starts_with(LR"(\??\)")) return std::nullopt;
  return std::wstring(kLongForm) + std::wstring(name.substr(4));
}

// The path the system gives for an open handle, as "\\?\C:\…" (long paths allowed).
std::expected<std::wstring, IoError> final_path(HANDLE handle) {
  std::wstring buffer(MAX_PATH, L'\0');
  for (;;) {
    const DWORD length =
        ::GetFinalPathNameByHandleW(handle, buffer.data(), static_cast<DWORD>(buffer.size()),
                                    FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    if (length == 0 && ::GetLastError() == ERROR_MORE_DATA) {
      // Wine's answer for a path past MAX_PATH, whatever the room given (Windows tells the
      // length it needs instead): the object's own name holds the same path there.
      if (auto named = object_path(handle)) return std::move(*named);
      return std::unexpected(IoError::from_errno(ERROR_MORE_DATA));
    }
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

// Whether `name` holds a character that no Windows name may hold (< > : " | ? * and controls):
// no entry of a disk bears one, and a colon would name a stream of a file.
bool has_forbidden_character(std::string_view name) {
  return std::any_of(name.begin(), name.end(), [](char c) {
    return static_cast<unsigned char>(c) < 0x20 ||
           std::string_view("<>:\"|?*").find(c) != std::string_view::npos;
  });
}

// Whether `name` is one Windows keeps for itself: a device name, or a dot or blank at its end.
// Every program opens such a name as it stands only through a "\\?\" path; others reach a
// device, or another name, instead.
bool is_kept_name(std::string_view name) {
  return name.ends_with('.') || name.ends_with(' ') || is_device_name(name);
}

// What an "…_at" operation does with the name it is given.
enum class Use : std::uint8_t {
  Reach,  // looks at, opens, removes or renames an entry that may be there already
  Make,   // makes an entry of that name, or writes one
};

// The path of `name` in the folder `dir`.
std::expected<std::wstring, IoError> inside(const Dir& dir, const std::string& name, Use use) {
  if (name.empty() || name == "." || name == ".." ||
      name.find_first_of(std::string_view("/\\\0", 3)) != std::string::npos) {
    return failure(IoKind::InvalidInput, kNotOneName);
  }
  if (has_forbidden_character(name) || (use == Use::Make && is_kept_name(name))) {
    return failure(IoKind::InvalidInput, kReservedName);
  }
  auto folder = final_path(os(dir));
  if (!folder) return std::unexpected(folder.error());
  auto path = whole(*folder);
  if (!path) return std::unexpected(path.error());
  if (!path->ends_with(L'\\')) *path += L'\\';
  return *path + windows::wide(name);
}

// 100-nanosecond ticks between 1601-01-01 (FILETIME's start) and 1970-01-01.
constexpr std::int64_t kUnixEpochTicks = 116444736000000000;

// A FILETIME's ticks as seconds and nanoseconds since 1970.
void from_ticks(std::int64_t filetime, std::int64_t& seconds, std::uint32_t& nanos) {
  const std::int64_t ticks = filetime - kUnixEpochTicks;
  // Floor division: the nanoseconds count forward even before 1970.
  seconds = ticks / 10000000;
  std::int64_t rest = ticks % 10000000;
  if (rest < 0) {
    rest += 10000000;
    --seconds;
  }
  nanos = static_cast<std::uint32_t>(rest * 100);
}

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
    from_ticks(static_cast<std::int64_t>(
                   (static_cast<std::uint64_t>(info.ftLastWriteTime.dwHighDateTime) << 32) |
                   info.ftLastWriteTime.dwLowDateTime),
               out.modified_seconds, out.modified_nanos);
  }
  // The change time is only in the basic information.
  FILE_BASIC_INFO basic{};
  if (::GetFileInformationByHandleEx(handle, FileBasicInfo, &basic, sizeof basic)) {
    from_ticks(basic.ChangeTime.QuadPart, out.changed_seconds, out.changed_nanos);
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
std::expected<File, IoError> open_disk_file(const std::wstring& path, DWORD access,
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

// Marks an open entry for deletion as `dispose` does, the read-only mark of the entry at `path`
// (the entry open) taken off first when it bears one.
std::expected<void, IoError> dispose_past_read_only(HANDLE handle, const std::wstring& path) {
  return past_read_only(path, [&]() -> std::expected<void, IoError> {
    if (!dispose(handle)) return last_error();
    return {};
  });
}

class SystemFileSystem final : public FileSystem {
 public:
  std::expected<Dir, IoError> open_dir(const fs::path& path) override {
    auto full = whole(path.native());
    if (!full) return std::unexpected(full.error());
    return open_folder(*full, false);
  }

  std::expected<Dir, IoError> open_dir_at(const Dir& dir, const std::string& name) override {
    auto path = inside(dir, name, Use::Reach);
    if (!path) return std::unexpected(path.error());
    return open_folder(*path, true);
  }

  std::expected<File, IoError> open_read(const fs::path& path) override {
    auto full = whole(path.native());
    if (!full) return std::unexpected(full.error());
    auto handle = open(*full, GENERIC_READ, OPEN_EXISTING, false);
    if (!handle) return std::unexpected(handle.error());
    return File(kept(handle->release()));
  }

  std::expected<File, IoError> open_regular(const fs::path& path) override {
    auto full = whole(path.native());
    if (!full) return std::unexpected(full.error());
    return open_disk_file(*full, GENERIC_READ, OPEN_EXISTING);
  }

  std::expected<File, IoError> open_regular_at(const Dir& dir, const std::string& name) override {
    auto path = inside(dir, name, Use::Reach);
    if (!path) return std::unexpected(path.error());
    return open_disk_file(*path, GENERIC_READ, OPEN_EXISTING);
  }

  std::expected<File, IoError> create_at(const Dir& dir, const std::string& name,
                                         Create existing) override {
    auto path = inside(dir, name, Use::Make);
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
    // A file that is there is this program's to write (a file it writes again, a download it
    // resumes): a read-only mark on it is taken off.
    auto file = past_read_only(*path, [&] { return open_disk_file(*path, access, OPEN_ALWAYS); });
    if (!file) return file;
    if (existing == Create::Truncate) {
      if (auto emptied = cut(*file, 0); !emptied) return std::unexpected(emptied.error());
    }
    return file;
  }

  std::expected<Status, IoError> status(const fs::path& path, Links links) override {
    auto full = whole(path.native());
    if (!full) return std::unexpected(full.error());
    return status_of_path(*full, links == Links::NoFollow);
  }

  std::expected<Status, IoError> status_at(const Dir& dir, const std::string& name) override {
    auto path = inside(dir, name, Use::Reach);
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
    auto path = inside(dir, name, Use::Make);
    if (!path) return std::unexpected(path.error());
    auto reached = reach(*path, kNewFolderLimit);
    if (!reached) return std::unexpected(reached.error());
    if (!::CreateDirectoryW(*reached, nullptr)) return last_error();
    return {};
  }

  std::expected<void, IoError> make_dirs(const fs::path& path) override {
    auto full = whole(path.native());
    if (!full) return std::unexpected(full.error());
    // A device (a whole path that ends in a name such as NUL) is no folder to make.
    if (full->starts_with(kDeviceForm)) {
      return std::unexpected(IoError::from_errno(ERROR_DIRECTORY));
    }
    // Each missing folder from the top down, below the root (the drive, or the share); one that
    // is there (a folder, or a link to one) is passed. Empty names (a separator at the end) are
    // none.
    for (std::size_t from = root_length(*full); from < full->size();) {
      std::size_t end = full->find(L'\\', from);
      if (end == std::wstring::npos) end = full->size();
      const bool empty = end == from;
      from = end + 1;
      if (empty) continue;
      const std::wstring walked = full->substr(0, end);
      auto reached = reach(walked, kNewFolderLimit);
      if (!reached) return std::unexpected(reached.error());
      if (::CreateDirectoryW(*reached, nullptr)) continue;
      const DWORD code = ::GetLastError();
      if (code != ERROR_ALREADY_EXISTS) {
        return std::unexpected(IoError::from_errno(static_cast<int>(code)));
      }
      auto there = reach(walked);
      if (!there) return std::unexpected(there.error());
      const DWORD attributes = ::GetFileAttributesW(*there);
      if (attributes == INVALID_FILE_ATTRIBUTES) return last_error();
      if ((attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
        return std::unexpected(IoError::from_errno(ERROR_DIRECTORY));
      }
    }
    return {};
  }

  std::expected<void, IoError> remove_at(const Dir& dir, const std::string& name,
                                         Status::Type type) override {
    auto path = inside(dir, name, Use::Reach);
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
    return dispose_past_read_only(handle->get(), *path);
  }

  std::expected<void, IoError> remove_dir(const fs::path& path) override {
    auto full = whole(path.native());
    if (!full) return std::unexpected(full.error());
    auto reached = reach(*full);
    if (!reached) return std::unexpected(reached.error());
    return past_read_only(*full, [&]() -> std::expected<void, IoError> {
      if (!::RemoveDirectoryW(*reached)) return last_error();
      return {};
    });
  }

  std::expected<void, IoError> rename_at(const Dir& from_dir, const std::string& from,
                                         const Dir& to_dir, const std::string& to) override {
    // The entry renamed may bear any name it was found with; the new name is one this program
    // makes.
    auto source = inside(from_dir, from, Use::Reach);
    if (!source) return std::unexpected(source.error());
    auto target = inside(to_dir, to, Use::Make);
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
    if (auto reached = reach(*target); !reached) return std::unexpected(reached.error());
    // A file replaced there may bear the read-only mark, which the system will not replace.
    return past_read_only(*target, [&]() -> std::expected<void, IoError> {
      if (!::SetFileInformationByHandle(handle->get(), FileRenameInfo, info,
                                        static_cast<DWORD>(size))) {
        return last_error();
      }
      return {};
    });
  }

  std::expected<void, IoError> rename(const fs::path& from, const fs::path& to) override {
    auto source = whole(from.native());
    if (!source) return std::unexpected(source.error());
    auto target = whole(to.native());
    if (!target) return std::unexpected(target.error());
    auto reached_source = reach(*source);
    if (!reached_source) return std::unexpected(reached_source.error());
    auto reached_target = reach(*target);
    if (!reached_target) return std::unexpected(reached_target.error());
    return past_read_only(*target, [&]() -> std::expected<void, IoError> {
      if (!::MoveFileExW(*reached_source, *reached_target,
                         MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        return last_error();
      }
      return {};
    });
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
    auto full = whole(path.native());
    if (!full) return std::unexpected(full.error());
    const auto give_up = std::chrono::steady_clock::now() + kFolderLockPatience;
    DWORD pause_ms = 1;
    for (;;) {
      auto handle = open(*full, GENERIC_READ | DELETE, OPEN_EXISTING, false,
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
    auto full = whole(path.native());
    if (!full) return std::nullopt;
    // The call takes a folder, written with the separator at its end; a file's own folder
    // holds it.
    const std::wstring folder = full->ends_with(L'\\') ? *full : *full + L'\\';
    const std::wstring above = full->substr(0, full->find_last_of(L'\\') + 1);
    auto reached_folder = reach(folder);
    auto reached_entry = reach(*full);
    auto reached_above = reach(above);
    if (!reached_folder || !reached_entry || !reached_above) return std::nullopt;
    ULARGE_INTEGER available{};
    if (::GetDiskFreeSpaceExW(*reached_folder, &available, nullptr, nullptr) ||
        (::GetFileAttributesW(*reached_entry) != INVALID_FILE_ATTRIBUTES &&
         ::GetDiskFreeSpaceExW(*reached_above, &available, nullptr, nullptr))) {
      return available.QuadPart;
    }
    return std::nullopt;
  }

  std::expected<fs::path, IoError> real_path(const fs::path& path) override {
    if (path.empty()) return std::unexpected(IoError::from_errno(ERROR_FILE_NOT_FOUND));
    auto full = whole(path.native());
    if (!full) return std::unexpected(full.error());
    auto handle = open(*full, FILE_READ_ATTRIBUTES, OPEN_EXISTING, false);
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

namespace platform::windows {

std::optional<std::wstring> whole_path(std::wstring_view path) {
  auto full = files::whole(path);
  if (!full) return std::nullopt;
  return std::move(*full);
}

void hold_to_path_limit() { files::g_held_to_path_limit.store(true, std::memory_order_relaxed); }

bool refused_for_length(std::wstring_view path, std::size_t limit) {
  return files::g_held_to_path_limit.load(std::memory_order_relaxed) &&
         !path.starts_with(files::kLongForm) && path.size() + 1 > limit;
}

}  // namespace platform::windows

namespace platform::side {

// Another program's open handle shows as a sharing violation (32), or as a refused access (5)
// while a file it held is still on its way out or mapped into a running program: both pass when
// it lets go.
bool is_passing_code(int code) {
  return code == ERROR_SHARING_VIOLATION || code == ERROR_ACCESS_DENIED;
}

}  // namespace platform::side
