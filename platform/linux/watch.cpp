// Folder tree changes from inotify. inotify watches single folders, so the watcher keeps one
// watch per folder of the tree in a map from watch descriptor to the folder's path, adds a
// watch (and lists the folder) whenever a folder is made or moved in, and forgets the watches
// of a folder moved away, whose events would otherwise arrive under its old path.
//
// The thread waits in poll on the inotify descriptor and on an eventfd that the destructor
// writes to stop it. Only the thread touches the map once the watcher has started.
#include "platform/watch.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <optional>
#include <string_view>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "platform/thread.h"

namespace platform::watch {
namespace {

namespace fs = std::filesystem;

// Texts of the errors.
constexpr std::string_view kCannotStart = "cannot start watching for changes: {}";
constexpr std::string_view kCannotWatch = "cannot watch {}: {}";
constexpr std::string_view kCannotList = "cannot list {}: {}";
constexpr std::string_view kCannotRead = "cannot read the folder changes: {}";
constexpr std::string_view kRootGone = "the watched folder {} is no longer watched";
constexpr std::string_view kNoThread = "cannot start the watching thread: {}";

constexpr std::string_view kThreadName = "watch-changes";

// Accesses and opens are left out on purpose (see the header).
constexpr std::uint32_t kMask = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_MODIFY |
                                IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR |
                                IN_DONT_FOLLOW | IN_EXCL_UNLINK;

std::string system_text(int code) { return std::generic_category().message(code); }

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&&) = delete;
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  [[nodiscard]] int get() const { return fd_; }

 private:
  int fd_;
};

bool is_inside(const fs::path& path, const fs::path& folder) {
  const std::string& p = path.native();
  const std::string& f = folder.native();
  return p == f || (p.size() > f.size() && p.starts_with(f) && p[f.size()] == '/');
}

}  // namespace

struct Watcher::Running {
  Running(fs::path root_path, Handler on_result, Scope watched, Fd inotify_fd, Fd wake_fd)
      : root(std::move(root_path)),
        handler(std::move(on_result)),
        scope(std::move(watched)),
        inotify(std::move(inotify_fd)),
        wake(std::move(wake_fd)) {}

  const fs::path root;
  const Handler handler;
  const Scope scope;
  const Fd inotify;
  const Fd wake;
  int root_wd = -1;
  std::unordered_map<int, fs::path> folders;
  std::thread thread;

  // Watches `top` and every folder below it. With `report`, every entry found below `top` is
  // delivered as a creation. A folder that vanished meanwhile is no error. The first error is
  // given, after the rest of the tree was tried.
  std::optional<Error> add_tree(const fs::path& top, bool report) {
    std::optional<Error> first;
    std::vector<fs::path> pending{top};
    while (!pending.empty()) {
      fs::path folder = std::move(pending.back());
      pending.pop_back();
      const int wd = ::inotify_add_watch(inotify.get(), folder.c_str(), kMask);
      if (wd < 0) {
        const int code = errno;
        // Gone, or replaced by a file or a link (IN_ONLYDIR | IN_DONT_FOLLOW) meanwhile.
        if (code == ENOENT || code == ENOTDIR) continue;
        if (!first) first = Error{fmt::format(kCannotWatch, folder.string(), system_text(code))};
        continue;
      }
      folders.insert_or_assign(wd, folder);
      std::error_code ec;
      fs::directory_iterator it(folder, ec);
      for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
        const fs::path entry = it->path();
        if (report) handler(Event{EventKind::Create, {entry}, false});
        std::error_code kind_ec;
        if (it->symlink_status(kind_ec).type() == fs::file_type::directory && in_scope(entry)) {
          pending.push_back(entry);
        }
      }
      if (ec && ec != std::errc::no_such_file_or_directory && ec != std::errc::not_a_directory &&
          !first) {
        first = Error{fmt::format(kCannotList, folder.string(), ec.message())};
      }
    }
    return first;
  }

  // Forgets the watches of `folder` and of everything below it.
  void forget_tree(const fs::path& folder) {
    for (auto it = folders.begin(); it != folders.end();) {
      if (it->first != root_wd && is_inside(it->second, folder)) {
        ::inotify_rm_watch(inotify.get(), it->first);
        it = folders.erase(it);
      } else {
        ++it;
      }
    }
  }

  [[nodiscard]] bool in_scope(const fs::path& folder) const { return !scope || scope(folder); }

  void watch_new(const fs::path& folder) {
    if (!in_scope(folder)) return;
    if (auto error = add_tree(folder, true)) handler(std::unexpected(std::move(*error)));
  }

  // Delivers the events of one read.
  void take(const char* data, std::size_t size) {
    std::size_t at = 0;
    const auto event_at = [&](std::size_t offset) {
      return reinterpret_cast<const inotify_event*>(data + offset);
    };
    const auto next_of = [&](std::size_t offset) {
      return offset + sizeof(inotify_event) + event_at(offset)->len;
    };
    while (at + sizeof(inotify_event) <= size) {
      const inotify_event* ev = event_at(at);
      const std::size_t next = next_of(at);
      at = next;

      if (ev->mask & IN_Q_OVERFLOW) {
        handler(Event{EventKind::Other, {}, true});
        // Lost creations may have left new folders unwatched.
        if (auto error = add_tree(root, false)) handler(std::unexpected(std::move(*error)));
        continue;
      }
      if (ev->mask & IN_IGNORED) {
        folders.erase(ev->wd);
        if (ev->wd == root_wd) {
          root_wd = -1;
          handler(std::unexpected(Error{fmt::format(kRootGone, root.string())}));
        }
        continue;
      }
      const auto found = folders.find(ev->wd);
      if (found == folders.end()) continue;  // a watch already forgotten
      const fs::path folder = found->second;
      const fs::path path = ev->len > 0 ? folder / std::string(ev->name) : folder;
      const bool is_dir = (ev->mask & IN_ISDIR) != 0;

      if (ev->mask & (IN_DELETE_SELF | IN_MOVE_SELF)) {
        // A folder inside the tree is reported by its parent; only the root speaks for itself.
        if (ev->wd == root_wd) {
          handler(Event{
              (ev->mask & IN_DELETE_SELF) ? EventKind::Remove : EventKind::Rename, {path}, false});
        }
      } else if (ev->mask & IN_CREATE) {
        handler(Event{EventKind::Create, {path}, false});
        if (is_dir) watch_new(path);
      } else if (ev->mask & IN_DELETE) {
        handler(Event{EventKind::Remove, {path}, false});
      } else if (ev->mask & IN_MOVED_FROM) {
        if (is_dir) forget_tree(path);
        Event renamed{EventKind::Rename, {path}, false};
        // The new name of a move inside the tree is the very next event.
        std::optional<fs::path> moved_to;
        if (at + sizeof(inotify_event) <= size) {
          const inotify_event* pair = event_at(at);
          const auto pair_folder = folders.find(pair->wd);
          if ((pair->mask & IN_MOVED_TO) && pair->cookie == ev->cookie &&
              pair_folder != folders.end()) {
            moved_to =
                pair->len > 0 ? pair_folder->second / std::string(pair->name) : pair_folder->second;
            at = next_of(at);
          }
        }
        if (moved_to) renamed.paths.push_back(*moved_to);
        handler(renamed);
        if (moved_to && is_dir) watch_new(*moved_to);
      } else if (ev->mask & IN_MOVED_TO) {
        handler(Event{EventKind::Rename, {path}, false});
        if (is_dir) watch_new(path);
      } else if (ev->mask & IN_MODIFY) {
        handler(Event{EventKind::ModifyData, {path}, false});
      } else if (ev->mask & IN_ATTRIB) {
        handler(Event{EventKind::ModifyMetadata, {path}, false});
      } else {
        handler(Event{EventKind::Other, {path}, false});
      }
    }
  }

  void run() {
    thread::name_current(kThreadName);
    alignas(inotify_event) char buffer[64 * 1024];
    pollfd fds[2] = {{inotify.get(), POLLIN, 0}, {wake.get(), POLLIN, 0}};
    while (true) {
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        handler(std::unexpected(Error{fmt::format(kCannotRead, system_text(errno))}));
        return;
      }
      if (fds[1].revents != 0) return;
      while (true) {
        const ssize_t got = ::read(inotify.get(), buffer, sizeof buffer);
        if (got < 0) {
          if (errno == EINTR) continue;
          if (errno == EAGAIN) break;
          handler(std::unexpected(Error{fmt::format(kCannotRead, system_text(errno))}));
          return;
        }
        take(buffer, static_cast<std::size_t>(got));
      }
    }
  }
};

std::expected<Watcher, Error> Watcher::start(const fs::path& root, Handler handler, Scope scope) {
  Fd inotify(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  if (inotify.get() < 0) {
    return std::unexpected(Error{fmt::format(kCannotStart, system_text(errno))});
  }
  Fd wake(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
  if (wake.get() < 0) {
    return std::unexpected(Error{fmt::format(kCannotStart, system_text(errno))});
  }
  auto running = std::make_unique<Running>(root, std::move(handler), std::move(scope),
                                           std::move(inotify), std::move(wake));
  running->root_wd = ::inotify_add_watch(running->inotify.get(), root.c_str(), kMask);
  if (running->root_wd < 0) {
    return std::unexpected(Error{fmt::format(kCannotWatch, root.string(), system_text(errno))});
  }
  if (auto error = running->add_tree(root, false)) return std::unexpected(std::move(*error));
  try {
    running->thread = std::thread([r = running.get()] { r->run(); });
  } catch (const std::system_error& e) {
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
  const std::uint64_t one = 1;
  while (::write(running_->wake.get(), &one, sizeof one) < 0 && errno == EINTR) {
  }
  running_->thread.join();
}

}  // namespace platform::watch
