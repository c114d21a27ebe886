// Folder tree changes from ReadDirectoryChangesW, one watch over the whole tree (the subtree
// flag): the system follows every folder below the root as it appears, so nothing made inside
// a new folder can go unseen, and the watcher holds a single handle. Holding one per folder
// would keep the user and the launcher from renaming or removing any folder above a watched
// one.
//
// The scope is a filter here: an event is delivered only when every folder between the root
// and its entry is in scope, which is what watching only those folders would show. Folders
// that are added (made, or moved in from outside the tree) are listed, as the contract asks,
// with every entry found in scope delivered as a creation. Links are not followed by the
// system, and the listing leaves them alone too.
//
// The thread keeps one read pending at all times: it starts the next read into the second of
// two buffers before it delivers what the first holds. A read that comes back empty or with
// ERROR_NOTIFY_ENUM_DIR means the system dropped events ("rescan"). The destructor signals an
// event that the thread waits on beside the read; the thread then cancels the read and waits
// for it to end before the buffers go.
//
// Data and metadata changes share one action on Windows (FILE_ACTION_MODIFIED): every one is
// delivered as a data change, which a caller that ignores metadata may only over-report.
// Accesses are never asked for.
//
// Paths: the system is given the root's whole path in the "\\?\" form, as every file operation
// gives it (files.cpp), so that a game folder deeper than MAX_PATH is watched on a Windows that
// does not allow long paths; an entry below it is the system's names joined under that path as
// they stand, and a new folder is listed through the file operations. The events name the root
// as the caller gave it, joined with the same names.
#include <fmt/format.h>

#include <array>
#include <cstddef>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "platform/files.h"
#include "platform/text_path.h"
#include "platform/thread.h"
#include "platform/watch.h"
#include "platform/windows/system.h"

namespace platform::watch {
namespace {

namespace fs = std::filesystem;
using windows::OwnedHandle;

// Texts of the errors.
constexpr std::string_view kCannotStart = "cannot start watching for changes: {}";
constexpr std::string_view kCannotWatch = "cannot watch {}: {}";
constexpr std::string_view kCannotList = "cannot list {}: {}";
constexpr std::string_view kCannotRead = "cannot read the folder changes: {}";
constexpr std::string_view kRootGone = "the watched folder {} is no longer watched";
constexpr std::string_view kNoThread = "cannot start the watching thread: {}";

constexpr std::string_view kThreadName = "watch-changes";

constexpr DWORD kFilter = FILE_NOTIFY_CHANGE_FILE_NAME | FILE_NOTIFY_CHANGE_DIR_NAME |
                          FILE_NOTIFY_CHANGE_SIZE | FILE_NOTIFY_CHANGE_LAST_WRITE |
                          FILE_NOTIFY_CHANGE_ATTRIBUTES | FILE_NOTIFY_CHANGE_CREATION |
                          FILE_NOTIFY_CHANGE_SECURITY;
// The most a read may return for a folder on another computer; a local one takes it too.
constexpr std::size_t kBufferSize = 64 * 1024;

std::string text_of(const fs::path& path) { return text_path::to_text(path); }

// What an entry is, its own entry read (a link is not followed); `path` as the system is given it.
struct EntryKind {
  bool exists = false;
  bool plain_folder = false;  // a folder that is no link or junction
};
EntryKind kind_of(const std::wstring& path) {
  if (windows::refused_for_length(path)) return {};
  const DWORD attributes = ::GetFileAttributesW(path.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) return {};
  return {.exists = true,
          .plain_folder = (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 &&
                          (attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0};
}

// A buffer the system writes change records into, aligned for them.
struct alignas(DWORD) Records {
  std::array<std::byte, kBufferSize> bytes;
};

}  // namespace

struct Watcher::Running {
  Running(fs::path root_path, std::wstring whole_root, Handler on_result, Scope watched,
          OwnedHandle folder, OwnedHandle read_done, OwnedHandle stop_asked)
      : root(std::move(root_path)),
        system_root(std::move(whole_root)),
        handler(std::move(on_result)),
        scope(std::move(watched)),
        dir(std::move(folder)),
        done(std::move(read_done)),
        stop(std::move(stop_asked)) {}

  const fs::path root;             // as the caller gave it, which the events' paths begin with
  const std::wstring system_root;  // as the system is given it: whole, in the "\\?\" form
  const Handler handler;
  const Scope scope;
  const OwnedHandle dir;
  const OwnedHandle done;  // signalled when the pending read ends
  const OwnedHandle stop;  // signalled by the destructor
  OVERLAPPED overlapped{};
  std::array<Records, 2> buffers{};
  std::size_t pending = 0;  // the buffer the pending read writes into
  std::thread thread;

  // Starts the next read into the buffer not being delivered.
  [[nodiscard]] bool read_next() {
    overlapped = OVERLAPPED{};
    overlapped.hEvent = done.get();
    return ::ReadDirectoryChangesW(dir.get(), buffers[pending].bytes.data(), kBufferSize, TRUE,
                                   kFilter, nullptr, &overlapped, nullptr) != 0;
  }

  [[nodiscard]] bool in_scope(const fs::path& folder) const { return !scope || scope(folder); }

  // Whether the folders between the root and the entry `relative` names are all in scope.
  [[nodiscard]] bool visible(const fs::path& relative) const {
    if (!scope) return true;
    fs::path folder = root;
    const fs::path parent = relative.parent_path();
    for (const auto& name : parent) {
      folder /= name;
      if (!scope(folder)) return false;
    }
    return true;
  }

  // The entry `relative` below the root as the system is given it: its names joined under the
  // root's whole path as they stand (a name the system would trim, such as one ending in a dot,
  // stays whole).
  [[nodiscard]] std::wstring system_path(const fs::path& relative) const {
    if (relative.empty()) return system_root;
    std::wstring path = system_root;
    if (!path.ends_with(L'\\')) path += L'\\';
    return path + relative.native();
  }

  // Delivers every entry below the folder `top` (relative to the root) that appeared as a
  // creation, the folders in scope listed in turn. Links are entries, never entered.
  void list_new(const fs::path& top) {
    if (!in_scope(root / top)) return;
    files::FileSystem& files = files::system();
    std::vector<fs::path> folders{top};
    while (!folders.empty()) {
      const fs::path folder = std::move(folders.back());
      folders.pop_back();
      auto opened = files.open_dir(fs::path(system_path(folder)));
      auto names = opened ? files.list(*opened)
                          : std::expected<std::vector<std::string>, files::IoError>(
                                std::unexpected(opened.error()));
      if (!names) {
        // Gone again, or replaced by a file, meanwhile: nothing more to tell.
        if (kind_of(system_path(folder)).plain_folder) {
          handler(std::unexpected(
              Error{fmt::format(kCannotList, text_of(root / folder), names.error().text)}));
        }
        continue;
      }
      for (const std::string& name : *names) {
        const fs::path entry = folder / text_path::to_path(name);
        handler(Event{EventKind::Create, {root / entry}, false});
        const auto status = files.status_at(*opened, name);
        if (status && status->type == files::Status::Type::Dir && in_scope(root / entry)) {
          folders.push_back(entry);
        }
      }
    }
  }

  // Delivers an event.
  void deliver(EventKind kind, std::vector<fs::path> paths) {
    if (paths.empty()) return;
    handler(Event{kind, std::move(paths), false});
  }

  // Delivers the creation of the entry `relative`; a folder is listed after it. The system tells
  // of a folder moved in from outside the tree as an addition, with none of its content; one
  // renamed inside the tree was watched all along, and listing it would only hold a handle
  // inside it while its owner may be moving it on.
  void created(const fs::path& relative) {
    handler(Event{EventKind::Create, {root / relative}, false});
    if (kind_of(system_path(relative)).plain_folder) list_new(relative);
  }

  // Delivers the records of one read.
  void take(const std::byte* data, std::size_t size) {
    std::optional<fs::path> renamed_from;
    const auto flush_rename = [&] {
      if (renamed_from) deliver(EventKind::Rename, {*renamed_from});
      renamed_from.reset();
    };
    for (std::size_t at = 0; at + sizeof(FILE_NOTIFY_INFORMATION) <= size;) {
      FILE_NOTIFY_INFORMATION record;
      std::memcpy(&record, data + at, sizeof(record));
      const std::size_t name_at = at + offsetof(FILE_NOTIFY_INFORMATION, FileName);
      if (name_at + record.FileNameLength > size) break;
      std::wstring name(record.FileNameLength / sizeof(wchar_t), L'\0');
      std::memcpy(name.data(), data + name_at, record.FileNameLength);
      const fs::path relative(name);
      const bool shown = visible(relative);
      const fs::path path = root / relative;

      if (record.Action == FILE_ACTION_RENAMED_NEW_NAME) {
        std::vector<fs::path> paths;
        if (renamed_from) paths.push_back(*renamed_from);
        renamed_from.reset();
        if (shown) paths.push_back(path);
        deliver(EventKind::Rename, std::move(paths));
      } else {
        flush_rename();
        if (shown) {
          switch (record.Action) {
            case FILE_ACTION_ADDED:
              created(relative);
              break;
            case FILE_ACTION_REMOVED:
              deliver(EventKind::Remove, {path});
              break;
            case FILE_ACTION_MODIFIED:
              deliver(EventKind::ModifyData, {path});
              break;
            case FILE_ACTION_RENAMED_OLD_NAME:
              renamed_from = path;
              break;
            default:
              deliver(EventKind::Other, {path});
              break;
          }
        }
      }
      if (record.NextEntryOffset == 0) break;
      at += record.NextEntryOffset;
    }
    flush_rename();
  }

  void fail(DWORD code) {
    if (!kind_of(system_root).exists) {
      handler(std::unexpected(Error{fmt::format(kRootGone, text_of(root))}));
    } else {
      handler(std::unexpected(Error{fmt::format(kCannotRead, windows::message(code))}));
    }
  }

  // Ends the pending read and waits until the system no longer writes into its buffer.
  void cancel() {
    DWORD ignored = 0;
    if (::CancelIoEx(dir.get(), &overlapped) || ::GetLastError() != ERROR_NOT_FOUND) {
      (void)::GetOverlappedResult(dir.get(), &overlapped, &ignored, TRUE);
    }
  }

  void run() {
    thread::name_current(kThreadName);
    const std::array<HANDLE, 2> waits{done.get(), stop.get()};
    for (;;) {
      const DWORD woken = ::WaitForMultipleObjects(2, waits.data(), FALSE, INFINITE);
      if (woken != WAIT_OBJECT_0) {
        cancel();
        if (woken != WAIT_OBJECT_0 + 1) fail(::GetLastError());
        return;
      }
      DWORD got = 0;
      const bool read = ::GetOverlappedResult(dir.get(), &overlapped, &got, FALSE) != 0;
      const DWORD code = read ? ERROR_SUCCESS : ::GetLastError();
      if (!read && code != ERROR_NOTIFY_ENUM_DIR) {
        fail(code);
        return;
      }
      const std::size_t filled = pending;
      pending = 1 - pending;
      if (!read_next()) {
        const DWORD next_code = ::GetLastError();
        if (read && got > 0) take(buffers[filled].bytes.data(), got);
        fail(next_code);
        return;
      }
      if (!read || got == 0) {
        // The system had more changes than its buffer holds and dropped them.
        handler(Event{EventKind::Other, {}, true});
      } else {
        take(buffers[filled].bytes.data(), got);
      }
    }
  }
};

std::expected<Watcher, Error> Watcher::start(const fs::path& root, Handler handler, Scope scope) {
  auto whole = windows::whole_path(root.native());
  if (!whole || windows::refused_for_length(*whole)) {
    return std::unexpected(
        Error{fmt::format(kCannotWatch, text_of(root), windows::message(ERROR_PATH_NOT_FOUND))});
  }
  OwnedHandle dir(::CreateFileW(
      whole->c_str(), FILE_LIST_DIRECTORY, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
      nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OVERLAPPED, nullptr));
  if (!dir.valid()) {
    return std::unexpected(
        Error{fmt::format(kCannotWatch, text_of(root), windows::message(::GetLastError()))});
  }
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(dir.get(), &info) ||
      (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
    return std::unexpected(
        Error{fmt::format(kCannotWatch, text_of(root), windows::message(ERROR_DIRECTORY))});
  }
  OwnedHandle done(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
  OwnedHandle stop(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
  if (!done.valid() || !stop.valid()) {
    return std::unexpected(Error{fmt::format(kCannotStart, windows::message(::GetLastError()))});
  }
  auto running =
      std::make_unique<Running>(root, std::move(*whole), std::move(handler), std::move(scope),
                                std::move(dir), std::move(done), std::move(stop));
  // The first read is pending before the start returns: a change made after it is seen.
  if (!running->read_next()) {
    return std::unexpected(
        Error{fmt::format(kCannotWatch, text_of(root), windows::message(::GetLastError()))});
  }
  try {
    running->thread = std::thread([r = running.get()] { r->run(); });
  } catch (const std::system_error& e) {
    running->cancel();
    return std::unexpected(Error{fmt::format(kNoThread, e.code().message())});
  }
  return Watcher(std::move(running));
}

Watcher::Watcher(std::unique_ptr<Running> running) : running_(std::move(running)) {}
Watcher::Watcher(Watcher&&) noexcept = default;

Watcher& Watcher::operator=(Watcher&& other) noexcept {
  if (this != &other) {
    Watcher dropped(std::move(*this));
    running_ = std::move(other.running_);
  }
  return *this;
}

Watcher::~Watcher() {
  if (!running_ || !running_->thread.joinable()) return;
  ::SetEvent(running_->stop.get());
  running_->thread.join();
}

}  // namespace platform::watch
