// The folder watch: the event handler's text tests, the echo thread and the quiet wait.
//
// Lock order: none. The first-change, last-change, probe and watcher mutexes are each taken
// alone and released before another is taken (`record_change` takes the last-change mutex,
// releases it, then the first-change mutex).
#include "game/run/watch.h"

#include <condition_variable>
#include <system_error>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "core/files/files.h"
#include "platform/text_path.h"
#include "platform/thread.h"
#include "proto/paths.h"

namespace game {
namespace {

namespace fs = std::filesystem;
namespace pw = platform::watch;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kNotStarted = "{}: watching not started: {}";
constexpr std::string_view kLostEvents = "the system has lost events";
constexpr std::string_view kDeaf = "the system has stopped telling of the folders";
constexpr std::string_view kFailed = "watching failed: {}";
constexpr std::string_view kAsked = "asked";
constexpr std::string_view kEchoThread = "watch-echo";

// The probe's poll and the quiet wait's longest sleep.
constexpr auto kProbePoll = std::chrono::milliseconds(20);
constexpr auto kQuietStep = std::chrono::milliseconds(50);

// The watch's few touches of the file system.
namespace files {

using platform::files::Create;
using platform::files::IoKind;
using platform::files::Status;

// Writes `content` over the probe file in `root`. A link or a pipe there is replaced by a file
// rather than followed or waited on.
bool write_probe(const core::Env& env, const fs::path& root, std::string_view content) {
  const std::string name(watch::kProbeFile);
  auto dir = env.files.open_dir(root);
  if (!dir) return false;
  auto file = env.files.create_at(*dir, name, Create::Truncate);
  if (!file &&
      (file.error().kind == IoKind::FilesystemLoop || file.error().kind == IoKind::InvalidInput)) {
    // The echo thread and a caller's probe write at the same moment: whichever removes the
    // link or pipe first, the other finds it gone and makes the file all the same.
    auto removed = env.files.remove_at(*dir, name, Status::Type::File);
    if (removed || removed.error().kind == IoKind::NotFound) {
      file = env.files.create_at(*dir, name, Create::Truncate);
    }
  }
  if (!file) return false;
  const bool written = env.files.write(*file, content).has_value();
  return env.files.close(*file).has_value() && written;
}

// Removes the probe file; never a folder of that name.
void remove_probe(const core::Env& env, const fs::path& root) {
  auto dir = env.files.open_dir(root);
  if (dir) (void)env.files.remove_at(*dir, std::string(watch::kProbeFile), Status::Type::File);
}

// Whether `path` is a folder that is no link; false when it cannot be told.
bool is_plain_dir(const core::Env& env, const fs::path& path) {
  const auto kind = core::files::entry_kind(env, path);
  return kind && kind->type == core::EntryKind::Type::Dir;
}

}  // namespace files

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool equals_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

std::string_view last_name(std::string_view relative) {
  const auto slash = relative.rfind('/');
  return slash == std::string_view::npos ? relative : relative.substr(slash + 1);
}

// The folder itself or anything below it.
bool in_strict_folder(std::string_view relative, std::span<const std::string> strict) {
  for (const auto& folder : strict) {
    if (relative.size() >= folder.size() &&
        equals_ignoring_case(relative.substr(0, folder.size()), folder) &&
        (relative.size() == folder.size() || relative[folder.size()] == '/')) {
      return true;
    }
  }
  return false;
}

bool is_special(const fs::path& component) {
  const std::string text = platform::text_path::to_text(component);
  return text == "/" || text == "." || text == "..";
}

// Restarts the probe when due: `probe_written` now, not yet seen. Gives whether to write it,
// and whether the last one went unanswered for too long. Runs under the probe mutex.
struct ProbeDue {
  bool write = false;
  bool deaf = false;
};
ProbeDue probe_due(WatchState& state, Clock::time_point now, Clock::duration gap) {
  ProbeDue due;
  if (!state.probe_written || gap >= state.timing.reprobe) {
    due.write = true;
  } else {
    const auto elapsed = now - *state.probe_written;
    if (state.probe_seen && elapsed >= state.timing.reprobe) due.write = true;
    if (!state.probe_seen && elapsed >= state.timing.deaf) due.write = due.deaf = true;
  }
  if (due.write) {
    state.probe_written = now;
    state.probe_seen = false;
  }
  return due;
}

}  // namespace

WatchState::WatchState(const core::Env& environment, fs::path root_path,
                       std::vector<std::string> strict_folders, watch::Timing periods)
    : env(environment),
      root(std::move(root_path)),
      strict(std::move(strict_folders)),
      timing(periods),
      last_change(env.clock.now()) {}

void WatchState::record_change(std::string text) {
  {
    std::lock_guard lock(last_change_mutex);
    last_change = env.clock.now();
  }
  {
    std::lock_guard lock(first_change_mutex);
    if (!first_change) first_change = std::move(text);
  }
  changed.exchange(true);
}

std::optional<std::string> WatchState::first_change_text() const {
  std::lock_guard lock(first_change_mutex);
  return first_change;
}

void WatchState::reset() {
  {
    std::lock_guard lock(first_change_mutex);
    first_change.reset();
  }
  changed.store(false);
}

struct Watch::Running {
  std::mutex watcher_mutex;
  std::optional<pw::Watcher> watcher;
  // The echo thread sleeps on this between cycles, so that a stop wakes it at once. A plain
  // flag and condition variable rather than the thread's stop token: waiting on a stop token
  // registers a stop callback, and where the standard library has no futex (Windows) its
  // callbacks and atomic waits can lose a wake-up and leave a stop waiting for ever.
  std::mutex sleep_mutex;
  std::condition_variable wake;
  bool stopping = false;  // under `sleep_mutex`
  std::thread echo;

  Running() = default;
  Running(const Running&) = delete;
  Running& operator=(const Running&) = delete;
  ~Running() { stop_echo(); }

  // Wakes the echo thread to its end and waits for it.
  void stop_echo() {
    if (!echo.joinable()) return;
    {
      std::lock_guard lock(sleep_mutex);
      stopping = true;
    }
    wake.notify_all();
    echo.join();
  }
};

namespace watch {
namespace {

// The echo thread: writes the probe when due and records a deaf system.
void watch_thread(WatchState& state, Watch::Running& running) {
  platform::thread::name_current(kEchoThread);
  std::uint64_t counter = 0;
  auto previous = state.env.clock.now();
  for (;;) {
    const auto now = state.env.clock.now();
    const auto gap = now - previous;
    previous = now;
    ProbeDue due;
    {
      std::lock_guard lock(state.probe_mutex);
      due = probe_due(state, now, gap);
    }
    if (due.deaf) state.record_change(std::string(kDeaf));
    // A failed write is left to the missing echo to report.
    if (due.write) (void)files::write_probe(state.env, state.root, std::to_string(++counter));

    std::unique_lock lock(running.sleep_mutex);
    if (running.wake.wait_for(lock, state.timing.echo_period, [&] { return running.stopping; })) {
      break;
    }
  }
  files::remove_probe(state.env, state.root);
}

}  // namespace

std::expected<Watch, core::Failure> start(const core::Env& env, const fs::path& root,
                                          std::vector<std::string> strict, Timing timing) {
  const auto not_started = [&](std::string_view why) {
    return std::unexpected(core::Failure{
        core::FailureCode::Dsk02, fmt::format(kNotStarted, core::files::display(root), why)});
  };
  auto canonical = env.files.real_path(root);
  if (!canonical) return not_started(canonical.error().text);

  auto state = std::make_shared<WatchState>(env, std::move(*canonical), std::move(strict), timing);
  auto running = std::make_unique<Watch::Running>();
  auto watcher = make_watcher(state);
  if (!watcher) return not_started(watcher.error().text);
  running->watcher = std::move(*watcher);
  try {
    running->echo = std::thread(watch_thread, std::ref(*state), std::ref(*running));
  } catch (const std::system_error& e) {
    return not_started(e.code().message());
  }
  return Watch(std::move(state), std::move(running));
}

std::expected<pw::Watcher, pw::Error> make_watcher(const std::shared_ptr<WatchState>& state) {
  // Only the strict folders and the folders on the way to them are watched: nothing else is the
  // watch's concern, and a folder elsewhere that the system will not watch (an old world of
  // another user's in "saves") must not keep the game from starting. A game writes its logs,
  // saves and screenshots all the time, too; none of that reaches the handler.
  return pw::Watcher::start(
      state->root, [state](const pw::Result& result) { on_event(*state, result); },
      [state](const fs::path& folder) {
        const auto relative = relative_path(state->root, folder);
        return relative && is_strict(*relative, true, state->strict);
      });
}

void on_event(WatchState& state, const pw::Result& result) {
  if (!result) {
    state.record_change(fmt::format(kFailed, result.error().text));
    return;
  }
  const pw::Event& event = *result;
  for (const auto& path : event.paths) {
    if (relative_path(state.root, path) == kProbeFile) {
      {
        std::lock_guard lock(state.probe_mutex);
        state.probe_seen = true;
      }
      state.echoes.fetch_add(1);
      break;
    }
  }
  if (event.rescan) {
    state.record_change(std::string(kLostEvents));
    return;
  }
  if (event.kind == pw::EventKind::Access || event.kind == pw::EventKind::ModifyMetadata) return;
  const bool data = event.kind == pw::EventKind::ModifyData;

  for (const auto& path : event.paths) {
    auto relative = relative_path(state.root, path);
    if (!relative) continue;
    // A folder's content changes whenever an entry in it does; that entry speaks for itself.
    if (data &&
        (!in_strict_folder(*relative, state.strict) || files::is_plain_dir(state.env, path))) {
      continue;
    }
    if (!is_strict(*relative, true, state.strict)) continue;
    if (!proto::paths::is_system_file(last_name(*relative)) ||
        is_strict(*relative, files::is_plain_dir(state.env, path), state.strict)) {
      state.record_change(std::move(*relative));
      return;
    }
  }
}

std::optional<std::string> relative_path(const fs::path& root, const fs::path& path) {
  auto r = root.begin();
  auto p = path.begin();
  const auto skip_empty = [](fs::path::iterator& it, const fs::path::iterator& end) {
    while (it != end && it->empty()) ++it;
  };
  while (true) {
    skip_empty(r, root.end());
    skip_empty(p, path.end());
    if (r == root.end()) break;
    if (p == path.end()) return std::nullopt;
    const bool same =
        (is_special(*r) || is_special(*p))
            ? r->native() == p->native()
            : equals_ignoring_case(core::files::lossy_text(platform::text_path::to_text(*r)),
                                   core::files::lossy_text(platform::text_path::to_text(*p)));
    if (!same) return std::nullopt;
    ++r;
    ++p;
  }
  std::string out;
  for (; p != path.end(); ++p) {
    if (p->empty()) continue;
    if (!out.empty()) out += '/';
    out += core::files::lossy_text(platform::text_path::to_text(*p));
  }
  return out;
}

bool is_strict(std::string_view relative, bool is_dir, std::span<const std::string> strict) {
  const bool system = !is_dir && proto::paths::is_system_file(last_name(relative));
  for (const std::string_view folder : strict) {
    if (relative.size() < folder.size()) {
      // A folder that holds the strict folder: renaming or removing it.
      if (equals_ignoring_case(folder.substr(0, relative.size()), relative) &&
          folder[relative.size()] == '/') {
        return true;
      }
    } else if (equals_ignoring_case(relative.substr(0, folder.size()), folder)) {
      if (relative.size() == folder.size()) return true;
      if (relative[folder.size()] == '/' && !system) return true;
    }
  }
  return false;
}

}  // namespace watch

Watch::Watch(std::shared_ptr<WatchState> state, std::unique_ptr<Running> running)
    : state_(std::move(state)), running_(std::move(running)) {}

Watch::Watch(Watch&&) noexcept = default;

Watch& Watch::operator=(Watch&& other) noexcept {
  if (this != &other) {
    stop();
    state_ = std::move(other.state_);
    running_ = std::move(other.running_);
  }
  return *this;
}

Watch::~Watch() { stop(); }

void Watch::quiet(std::chrono::milliseconds quiet, std::chrono::milliseconds limit) {
  WatchState& state = *state_;
  platform::clock::Clock& clock = state.env.clock;
  const auto deadline = clock.now() + limit;
  {
    std::lock_guard lock(state.last_change_mutex);
    state.last_change = clock.now();
  }
  for (auto now = clock.now(); now < deadline; now = clock.now()) {
    Clock::duration since;
    {
      std::lock_guard lock(state.last_change_mutex);
      since = now - state.last_change;
    }
    if (since >= quiet) break;
    // Whole milliseconds, rounded up so that a pause is never zero.
    clock.sleep(std::chrono::ceil<std::chrono::milliseconds>(
        std::min<Clock::duration>(quiet - since, kQuietStep)));
  }
  if (probe(state.timing.probe_wait)) return;

  // The system did not echo: take the watcher as deaf and start another.
  auto watcher = watch::make_watcher(state_);
  if (!watcher) {
    state.record_change(fmt::format(kFailed, watcher.error().text));
    return;
  }
  {
    std::lock_guard lock(running_->watcher_mutex);
    running_->watcher = std::move(*watcher);
  }
  std::lock_guard lock(state.probe_mutex);
  state.probe_written.reset();
  state.probe_seen = false;
}

bool Watch::probe(std::chrono::milliseconds wait) {
  platform::clock::Clock& clock = state_->env.clock;
  const std::uint64_t before = state_->echoes.load();
  const auto deadline = clock.now() + wait;
  if (!files::write_probe(state_->env, state_->root, kAsked)) return false;
  while (true) {
    if (state_->echoes.load() > before) return true;
    if (clock.now() >= deadline) return false;
    clock.sleep(kProbePoll);
  }
}

void Watch::reset() { state_->reset(); }

std::optional<std::string> Watch::first_change() const { return state_->first_change_text(); }

bool Watch::changed() const { return state_->changed.load(); }

std::shared_ptr<const WatchState> Watch::state() const { return state_; }

void Watch::stop() {
  if (!running_) return;
  running_->stop_echo();
  std::optional<pw::Watcher> dropped;
  {
    std::lock_guard lock(running_->watcher_mutex);
    dropped = std::move(running_->watcher);
    running_->watcher.reset();
  }
}

}  // namespace game
