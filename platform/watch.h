// Change notifications for one folder tree: a watcher that reports, on a thread of its own, what
// happens to the files and folders below a root.
//
// Contract:
//   - Every path delivered is the root as given joined with the entry's names below it.
//   - The folders below the root that the scope takes are watched (all of them when it is
//     empty); a folder it leaves out is neither watched nor listed, so one the system would
//     refuse to watch is no problem, and only its appearing, going or changing as an entry of a
//     watched folder is delivered.
//   - Folders that appear in the tree are watched as they appear. What is made inside a new
//     folder before its own watch is in place would go unseen, so such a folder is listed once
//     its watch stands and every entry found is delivered as a creation (an entry made in that
//     moment may be delivered twice; none is missed).
//   - Links are never followed: a linked folder is reported as an entry, its content is not.
//   - When the system drops events, one event with `rescan` set and no paths says so; the
//     watcher then looks over the whole tree again for folders it no longer watches.
//   - A problem of the system (a folder that cannot be watched, a failed read) is delivered as
//     an `Error`; only a failed read ends the watching.
//   - Several watchers may watch the same tree at once and a tree may be watched again after
//     its watcher is dropped; each has its own view of the system's events.
//   - Dropping the watcher stops its thread and waits for the handler to return, so it must
//     never be dropped from inside its own handler.
//
// Accesses are a kind of event, but the Linux side never asks for them: a running game opens
// and reads thousands of files, and nothing needs to know.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace platform::watch {

enum class EventKind : std::uint8_t {
  Create,
  Remove,
  Rename,  // the paths are the old name and the new one when both are inside the tree
  ModifyData,
  ModifyMetadata,
  Access,
  Other,
};

struct Event {
  EventKind kind = EventKind::Other;
  std::vector<std::filesystem::path> paths;
  bool rescan = false;  // the system dropped events: anything may have changed
};

struct Error {
  std::string text;
};

// What the handler is given: an event, or a problem of the watching.
using Result = std::expected<Event, Error>;
using Handler = std::function<void(const Result&)>;
// Whether a folder below the root is watched, given its path as events name it.
using Scope = std::function<bool(const std::filesystem::path& folder)>;

class Watcher {
 public:
  // Watches `root` (a folder) and the folders below it that `scope` takes (all when it is
  // empty); `handler` is called on the watcher's thread, one result at a time. Fails when the
  // system refuses the watching or `root` is no folder that can be read.
  [[nodiscard]] static std::expected<Watcher, Error> start(const std::filesystem::path& root,
                                                           Handler handler, Scope scope = {});

  Watcher(Watcher&&) noexcept;
  Watcher& operator=(Watcher&&) noexcept;
  Watcher(const Watcher&) = delete;
  Watcher& operator=(const Watcher&) = delete;
  ~Watcher();

  struct Running;

 private:
  explicit Watcher(std::unique_ptr<Running> running);
  std::unique_ptr<Running> running_;
};

}  // namespace platform::watch
