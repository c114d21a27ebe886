// The build scan; see scan.h.
//
// Reading the files is the slow part of a scan, so the look at each file (its folder, its metadata,
// the cache lookup and the hash) runs on up to eight threads at once, started for it. They take the
// files largest first by the build's sizes, so that hashing starts at once on the big files and the
// small ones fill the threads' last gaps. A look only reads what the threads share (the folder memo
// has its own lock, the cache is only read) and writes its findings into the file's own slot. Then,
// in file order on the caller's thread, each file's findings are settled: the first error ends the
// scan, the cache takes the hashes, and every file gets its verdict.
//
// The caller's own steps before and after the threads hold the scan up, so they allocate
// little: in a fresh process each new page costs a fault, which on a virtual machine runs to
// tens of microseconds. The threads make each file's slot and its cache entry (the map's node,
// linked in when settled) as they look, so those pages are touched side by side; and the
// caller sorts the paths (for the settling, and to learn whether the looks may run at once)
// while the threads start and already look.
//
// That gives the plan and the cache of a scan looking at one file after the other because no
// look depends on another: each file touches only its own cache entry, and the path it may put
// in the way is no folder that another file's look asks about. A build where that does not
// hold (a path named twice, or a file path that is also a folder on the way to another file;
// the manifest rules refuse both) is looked at again one file after the other, each settled at
// once, with what the looks at once found dropped.
#include "game/build/scan.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <set>
#include <span>
#include <string_view>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <utility>
#include <variant>

#include "core/files/files.h"
#include "core/version.h"
#include "platform/host.h"
#include "proto/paths.h"

namespace game {
namespace {

namespace fs = std::filesystem;
using platform::files::Links;
using platform::files::Status;

// At most this many threads look at files at once, the caller's included (fewer where the
// process may run on fewer cores).
constexpr unsigned kMaxHashThreads = 8;

// The summary's parts and how many names a long list shows.
constexpr std::string_view kFilesToBring = "files to bring {}: {}";
constexpr std::string_view kStepsToRun = "steps to run: {}";
constexpr std::string_view kInTheWay = "in the way: {}";
constexpr std::string_view kFoldersToMake = "folders to make: {}";
constexpr std::string_view kExtra = "extra {}: {}";
constexpr std::string_view kNotExecutable = "not executable: {}";
constexpr std::string_view kPartSeparator = "; ";
constexpr std::string_view kNameSeparator = ", ";
constexpr std::size_t kNamesShown = 5;

using PathSet = std::set<std::string, std::less<>>;
using ViewSet = std::set<std::string_view>;

// The part of a "/"-separated path before its last "/", or none for a top-level name.
std::optional<std::string_view> parent_of(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return std::nullopt;
  return path.substr(0, slash);
}

// Whether `path` is one of `paths` (in byte order) or lies inside one.
bool lies_in(std::string_view path, const std::vector<std::string>& paths) {
  if (paths.empty()) return false;
  const auto among = [&](std::string_view p) {
    return std::ranges::binary_search(paths, p, std::less<>{});
  };
  for (auto slash = path.find('/'); slash != std::string_view::npos;
       slash = path.find('/', slash + 1)) {
    if (among(path.substr(0, slash))) return true;
  }
  return among(path);
}

// The last write time as the cache keeps it; none before 1970, which the cache never trusts.
std::optional<core::FileTime> file_time(const Status& status) {
  if (status.modified_seconds < 0) return std::nullopt;
  return core::FileTime{static_cast<std::uint64_t>(status.modified_seconds), status.modified_nanos};
}

// The folder memo of one scan: what each folder path of the instance turned out to be. Several
// threads ask it at once; a path being asked of the disk by one thread is waited for by the
// others, so that each path is asked once.
//
// The folders on the way to the build's files, given before the threads start (`index`), each
// have a place of their own that a look reads and settles without a lock: libraries lie in long
// chains of folders of their own, whose first visits would otherwise all queue for one lock and
// put the threads to sleep. Other paths (strict folders no file lies in, and every path of a
// build looked at one file after the other) go through the sets under `mutex_`.
//
// Lock order: `mutex_` and `place_mutex_` are never held together, nor while the disk is asked;
// a place is read and settled without a lock, and `place_mutex_` serves only its waiting.
class Folders {
 public:
  static constexpr std::size_t kNone = static_cast<std::size_t>(-1);

  Folders(const core::Env& env, const fs::path& instance) : env_(env), instance_(instance) {}

  // Gives every folder on the way to one of `files` its place; the file's own folder's place for
  // each file, kNone for a file at the top. Before any question; the paths must outlive the memo.
  std::vector<std::size_t> index(std::span<const proto::FileEntry> files) {
    std::vector<Way> ways;
    slot_of_.reserve(files.size());
    std::vector<std::size_t> folder_of(files.size(), kNone);
    for (std::size_t i = 0; i < files.size(); ++i) {
      if (const auto parent = parent_of(files[i].path)) folder_of[i] = add_way(*parent, ways);
    }
    slots_ = std::vector<Slot>(ways.size());
    for (std::size_t s = 0; s < ways.size(); ++s) {
      slots_[s].path = ways[s].path;
      slots_[s].parent = ways[s].parent;
    }
    return folder_of;
  }

  // Whether the relative folder `path` is a folder (not a link) on disk; asks the disk only
  // when the path and its parents are not known yet.
  std::expected<bool, core::IoError> is_folder(std::string_view path) {
    if (const auto slot = slot_of_.find(path); slot != slot_of_.end()) return answer(slot->second);
    std::unique_lock lock(mutex_);
    return check(path, lock);
  }

  // The same for the folder with the place `slot` that `index` gave.
  std::expected<bool, core::IoError> is_folder_at(std::size_t slot) { return answer(slot); }

  // Notes a file's path where a folder, link or something else stands.
  void put_in_the_way(std::string_view path) {
    const std::lock_guard lock(mutex_);
    in_the_way_.emplace(path);
  }

  [[nodiscard]] bool is_in_the_way(std::string_view path) {
    if (const auto slot = slot_of_.find(path);
        slot != slot_of_.end() && state_of(slot->second) == State::InTheWay) {
      return true;
    }
    const std::lock_guard lock(mutex_);
    return in_the_way_.contains(path);
  }

  // Paths where something stands that must go: folders blocked by a file or link, and files
  // replaced by a folder, link or something else. In byte order.
  [[nodiscard]] std::vector<std::string> in_the_way() {
    const std::lock_guard lock(mutex_);
    PathSet all = in_the_way_;
    for (std::size_t s = 0; s < slots_.size(); ++s) {
      if (state_of(s) == State::InTheWay) all.emplace(slots_[s].path);
    }
    return {all.begin(), all.end()};
  }

 private:
  using Answer = std::expected<bool, core::IoError>;

  // What a place knows. Asking is left only for an answer; every answer is final.
  enum class State : std::uint8_t { Unknown, Asking, Dir, Missing, InTheWay, Failed };

  struct Way {
    std::string_view path;
    std::size_t parent;
  };

  struct Slot {
    std::string_view path;
    std::size_t parent = kNone;  // the place of the folder it lies in
    std::atomic<State> state{State::Unknown};
    std::optional<core::IoError> error;  // set before `state` becomes Failed, then only read
  };

  // The place of `path`, made with the places of its parents when it has none yet.
  std::size_t add_way(std::string_view path, std::vector<Way>& ways) {
    if (const auto found = slot_of_.find(path); found != slot_of_.end()) return found->second;
    const auto parent = parent_of(path);
    const std::size_t up = parent ? add_way(*parent, ways) : kNone;
    ways.push_back({path, up});
    return slot_of_.emplace(path, ways.size() - 1).first->second;
  }

  State state_of(std::size_t slot) const {
    return slots_[slot].state.load(std::memory_order_acquire);
  }

  // The answer for the place `slot`: its parent's first, then the disk's, asked by the one
  // thread that takes the place from Unknown to Asking while the others wait for its answer.
  Answer answer(std::size_t slot) {
    Slot& way = slots_[slot];
    for (;;) {
      switch (way.state.load(std::memory_order_acquire)) {
        case State::Dir:
          return true;
        case State::Missing:
        case State::InTheWay:
          return false;
        case State::Failed:
          return std::unexpected(*way.error);
        case State::Asking: {
          std::unique_lock lock(place_mutex_);
          place_answered_.wait(
              lock, [&] { return way.state.load(std::memory_order_acquire) != State::Asking; });
          continue;
        }
        case State::Unknown:
          break;
      }
      if (way.parent != kNone) {
        auto parent_is_folder = answer(way.parent);
        if (!parent_is_folder) return parent_is_folder;
        if (!*parent_is_folder) {
          // Every thread finds the same, so whichever comes first notes it.
          auto unknown = State::Unknown;
          way.state.compare_exchange_strong(unknown, State::Missing, std::memory_order_acq_rel);
          continue;
        }
      }
      auto unknown = State::Unknown;
      if (!way.state.compare_exchange_strong(unknown, State::Asking, std::memory_order_acquire)) {
        continue;
      }
      auto kind = core::files::entry_kind(env_, instance_ / way.path);
      State found = State::InTheWay;
      if (!kind) {
        way.error = std::move(kind.error());
        found = State::Failed;
      } else if (kind->type == core::EntryKind::Type::Missing) {
        found = State::Missing;
      } else if (kind->type == core::EntryKind::Type::Dir) {
        found = State::Dir;
      }
      way.state.store(found, std::memory_order_release);
      // Taken once between the answer and the call: a thread that found the place Asking under
      // the lock is then waiting, and is woken.
      { const std::lock_guard lock(place_mutex_); }
      place_answered_.notify_all();
    }
  }

  // Whether `path` is known to stand as a folder.
  bool stands(std::string_view path) const {
    if (const auto slot = slot_of_.find(path); slot != slot_of_.end()) {
      return state_of(slot->second) == State::Dir;
    }
    return known_.contains(path);
  }

  // What the memo knows of `path`, if anything.
  std::optional<Answer> known(std::string_view path) const {
    if (known_.contains(path)) return Answer(true);
    if (missing_.contains(path) || in_the_way_.contains(path)) return Answer(false);
    if (const auto error = errors_.find(path); error != errors_.end()) {
      return Answer(std::unexpected(error->second));
    }
    return std::nullopt;
  }

  Answer check(std::string_view path, std::unique_lock<std::mutex>& lock) {
    if (const auto slot = slot_of_.find(path); slot != slot_of_.end()) {
      lock.unlock();
      auto answered = answer(slot->second);
      lock.lock();
      return answered;
    }
    const auto parent = parent_of(path);
    for (;;) {
      if (auto answer = known(path)) return std::move(*answer);
      if (asking_.contains(path)) {
        answered_.wait(lock);
      } else if (parent && !stands(*parent)) {
        auto parent_is_folder = check(*parent, lock);
        if (!parent_is_folder) return parent_is_folder;
        if (!*parent_is_folder) {
          missing_.emplace(path);
          return false;
        }
        // The lock may have been let go meanwhile: look at the memo again.
      } else {
        break;
      }
    }
    const auto asking = asking_.emplace(path).first;
    lock.unlock();
    auto kind = core::files::entry_kind(env_, instance_ / path);
    lock.lock();
    asking_.erase(asking);
    answered_.notify_all();
    if (!kind) {
      errors_.emplace(path, kind.error());
      return std::unexpected(std::move(kind.error()));
    }
    switch (kind->type) {
      case core::EntryKind::Type::Missing:
        missing_.emplace(path);
        return false;
      case core::EntryKind::Type::Dir:
        known_.emplace(path);
        return true;
      case core::EntryKind::Type::File:
      case core::EntryKind::Type::Link:
        break;
    }
    in_the_way_.emplace(path);
    return false;
  }

  const core::Env& env_;
  const fs::path& instance_;
  std::mutex mutex_;
  std::condition_variable answered_;  // a path left `asking_`
  // Where a place that another thread asks the disk about is waited for. A mutex and condition
  // variable rather than waiting on the place's atomic: where the standard library has no futex
  // (Windows) its atomic waits can lose a wake-up, and the scan would wait for ever.
  std::mutex place_mutex_;
  std::condition_variable place_answered_;
  PathSet known_;
  PathSet missing_;
  PathSet in_the_way_;
  PathSet asking_;                                      // being asked of the disk
  std::map<std::string, core::IoError, std::less<>> errors_;  // given to every later question
  // Written by `index` only, before the threads start.
  std::unordered_map<std::string_view, std::size_t> slot_of_;
  std::vector<Slot> slots_;
};

// What became of one file of the platform.
enum class Verdict : std::uint8_t { Good, Bring, Hash };

using HashResult = std::expected<proto::FileRef, core::IoError>;

// What the look at one file found. A Hash verdict comes with the hash's result.
struct Look {
  Verdict verdict = Verdict::Good;
  std::optional<core::IoError> error = {};  // of the folder's or file's state: ends the scan
  bool lacks_run_right = false;           // marked runnable, found without the right
  bool looked_up = false;                 // a strict file at its size: the cache keeps its entry
  bool in_strict = false;                 // inside a strict folder: read on every scan
  std::optional<core::FileTime> modified = {};  // of a looked-up file; none before 1970
  std::uint64_t size = 0;                 // as the metadata told it
  std::optional<HashResult> hashed = {};
  // The cache entry a looked-up file gets when its hash is to be remembered, made by the
  // looking thread so that settling only links it in.
  core::ScanCache::node_type entry = {};
};

// The looks at the files, one place per file, made by the threads that look: the caller never
// touches the places of the looks before they are made. In a fresh process every page of memory
// is new, and its first touch costs the system time; this way the looking threads pay it side
// by side rather than the caller alone before they start. A place is made at most once, and
// read only after the threads that made them have been joined.
class Looks {
 public:
  explicit Looks(std::size_t count)
      : places_(std::make_unique_for_overwrite<Place[]>(count)), made_(count, false) {}
  Looks(const Looks&) = delete;
  Looks& operator=(const Looks&) = delete;
  ~Looks() {
    for (std::size_t i = 0; i < made_.size(); ++i) {
      if (made_[i]) std::destroy_at(at(i));
    }
  }

  void make(std::size_t i, Look look) {
    std::construct_at(at(i), std::move(look));
    made_[i] = true;
  }
  [[nodiscard]] Look& operator[](std::size_t i) { return *at(i); }

 private:
  struct Place {
    alignas(Look) std::byte bytes[sizeof(Look)];
  };
  Look* at(std::size_t i) { return std::launder(reinterpret_cast<Look*>(places_[i].bytes)); }

  std::unique_ptr<Place[]> places_;
  // One byte per place, each written by the one thread that makes the place.
  std::vector<std::uint8_t> made_;
};

// How many threads look at `files` files: up to `kMaxHashThreads`, never more than the cores
// this process may run on (not the computer's: threads beyond them only wait), nor than the
// files.
std::size_t lookers_for(std::size_t files) {
  const unsigned threads = std::min(kMaxHashThreads, platform::host::usable_cores());
  return std::min<std::size_t>(threads, files);
}

// Runs `work` on `count` threads started for it and `own` on the caller's meanwhile; returns
// when all have ended. A thread the system refuses leaves its share to the others; when it
// refuses them all, the caller runs `work` after `own`.
//
// The threads start when their work is ready, and the caller does not take a share of it: with
// threads started earlier to wait for the work, or with the caller looking beside the threads it
// had just started, the threads were now and then put two to a core (the system's placement)
// and stayed so for tens of milliseconds, a tenth of a deep scan, while another core idled.
// Threads started at once for the work alone, as any pool of threads started for a job is,
// kept a core each.
void run_on_threads(std::size_t count, const std::function<void()>& work,
                    const std::function<void()>& own) {
  std::vector<std::jthread> threads;
  threads.reserve(count);
  for (std::size_t t = 0; t < count; ++t) {
    try {
      threads.emplace_back(work);
    } catch (const std::system_error&) {
      break;
    }
  }
  own();
  if (threads.empty()) work();
}  // joins them

// One thread's buffer for the hashes it makes, made at its first hash (a scan that the cache
// answers whole makes none) and kept for the rest of that thread's share of the scan.
class HashBuffer {
 public:
  std::span<std::uint8_t> get() {
    if (!bytes_) {
      bytes_ = std::make_unique_for_overwrite<std::uint8_t[]>(core::files::kHashReadSize);
    }
    return {bytes_.get(), core::files::kHashReadSize};
  }

 private:
  std::unique_ptr<std::uint8_t[]> bytes_;
};

// The names of the first `count` items (all when `count` is none), joined by `separator`.
template <class Items, class Name>
std::string join(const Items& items, std::optional<std::size_t> count, std::string_view separator,
                 Name name) {
  std::string out;
  std::size_t shown = 0;
  for (const auto& item : items) {
    if (count && shown == *count) break;
    if (shown++ > 0) out += separator;
    out += name(item);
  }
  return out;
}

// The names of the first `count` items, as a list in the summary shows them.
template <class Items, class Name>
std::string names(const Items& items, std::optional<std::size_t> count, Name name) {
  return join(items, count, kNameSeparator, name);
}

// The scan of one instance folder against one platform.
class Scanner {
 public:
  Scanner(const core::Env& env, const fs::path& instance, const proto::Platform& platform,
          Hashes& hashes, bool deep)
      : env_(env),
        instance_(instance),
        platform_(platform),
        hashes_(hashes),
        deep_(deep),
        folders_(std::in_place, env, instance) {}

  std::expected<ScanPlan, core::IoError> run() {
    const auto& files = platform_.files;
    std::vector<Verdict> verdicts(files.size(), Verdict::Good);
    lacks_run_right_.assign(files.size(), false);
    looked_up_.assign(files.size(), false);
    hint_ = hashes_.entries.begin();
    // The looks start before the caller has sorted the paths and so before it knows whether
    // they are independent: it finds that out while the threads look. When they are not (a build
    // the manifest rules refuse), what was looked at is dropped with the folder memo, and every
    // file is looked at again one after the other.
    folder_slot_ = folders_->index(files);
    bool independent = true;
    {
      Looks looks(files.size());
      const bool failed = look_at_all(looks, [&] {
        independent = sort_paths();
        return independent;
      });
      // Without an error every file is settled, and in path order the cache takes its entries
      // one after the other; with one, only the files before it are (every one of them looked
      // at), up to the error.
      for (std::size_t k = 0; independent && k < files.size(); ++k) {
        const std::size_t i = failed ? k : by_path_[k].index;
        auto verdict = settle(i, looks[i]);
        if (!verdict) return std::unexpected(std::move(verdict.error()));
        verdicts[i] = *verdict;
      }
    }
    if (!independent) {
      folders_.emplace(env_, instance_);
      folder_slot_.clear();
      HashBuffer buffer;
      for (std::size_t i = 0; i < files.size(); ++i) {
        Look look = look_at(i, buffer);
        auto verdict = settle(i, look);
        if (!verdict) return std::unexpected(std::move(verdict.error()));
        verdicts[i] = *verdict;
      }
    }

    ScanPlan plan;
    ViewSet needed_steps;
    for (std::size_t i = 0; i < files.size(); ++i) {
      if (verdicts[i] == Verdict::Good && lacks_run_right_[i]) plan.not_executable.push_back(i);
      if (verdicts[i] != Verdict::Bring) continue;
      if (const auto* derived = std::get_if<proto::Source::Derived>(&files[i].source.kind)) {
        needed_steps.insert(derived->step);
      } else {
        plan.files_to_bring.push_back(i);
      }
    }
    for (std::size_t s = 0; s < platform_.steps.size(); ++s) {
      if (needed_steps.contains(platform_.steps[s].id)) plan.steps_to_run.push_back(s);
    }

    index_strict_folders();
    for (const std::string& folder : platform_.strict_dirs) {
      auto is_folder = folders_->is_folder(folder);
      if (!is_folder) return std::unexpected(std::move(is_folder.error()));
      if (*is_folder) {
        // A strict folder inside another is walked once, as part of the outer one.
        if (inside_strict_folder(folder)) continue;
        auto dir = env_.files.open_dir(instance_ / folder);
        if (!dir) return std::unexpected(std::move(dir.error()));
        if (auto walked = walk(folder, *dir, plan.extra); !walked) {
          return std::unexpected(std::move(walked.error()));
        }
      } else if (!folders_->is_in_the_way(folder)) {
        plan.folders_to_make.push_back(folder);
      }
    }
    plan.in_the_way = folders_->in_the_way();
    forget_unseen(independent, plan.in_the_way);
    return plan;
  }

 private:
  const std::string& path_of(std::size_t i) const { return platform_.files[i].path; }

  // Sorts the files by path; whether the looks at them are independent of each other: each
  // path named once, and none a folder on the way to another.
  bool sort_paths() {
    const auto& files = platform_.files;
    by_path_.clear();
    by_path_.reserve(files.size());
    for (std::size_t i = 0; i < files.size(); ++i) by_path_.push_back({files[i].path, i});
    std::ranges::sort(by_path_, [](const Named& a, const Named& b) {
      const int order = a.path.compare(b.path);
      return order < 0 || (order == 0 && a.index < b.index);
    });
    for (std::size_t k = 0; k + 1 < by_path_.size(); ++k) {
      const std::string_view path = by_path_[k].path;
      const std::string_view next = by_path_[k + 1].path;
      // The paths that begin with this one come right after it: when the next does not, no
      // path lies inside it, and the search for one is not needed.
      if (!next.starts_with(path)) continue;
      if (next == path || is_needed_folder(path)) return false;
    }
    return true;
  }

  [[nodiscard]] bool is_build_file(std::string_view path) const {
    return std::ranges::binary_search(by_path_, path, std::less<>{}, &Named::path);
  }

  // Whether `path` is a folder on the way to a file of the platform: the paths inside it come
  // first among those not before "path/" in byte order.
  [[nodiscard]] bool is_needed_folder(std::string_view path) const {
    // Whether `other` lies before `path` + "/", without making that text.
    const auto before_inside = [&](const Named& other, std::string_view) {
      const std::string_view head = other.path.substr(0, path.size());
      if (head != path) return head < path;
      return other.path.size() == path.size() ||
             static_cast<unsigned char>(other.path[path.size()]) < '/';
    };
    const auto next = std::lower_bound(by_path_.begin(), by_path_.end(), path, before_inside);
    return next != by_path_.end() && next->path.size() > path.size() &&
           next->path.starts_with(path) && next->path[path.size()] == '/';
  }

  // Looks at every file on threads of their own (on the caller's for a single file), largest
  // first, into `looks`; whether a look found an error. After an error no file later in the
  // platform's order is looked at (its place is not made): the scan ends at the first error in
  // that order, and every file before it is looked at. The caller runs `first` while the threads
  // start and look; when that says no, the looks stop (what was looked at is then of no use).
  bool look_at_all(Looks& looks, const std::function<bool()>& first) {
    const auto& files = platform_.files;
    // Largest first by the build's sizes, equal sizes in the platform's order; sorted as pairs
    // beside each other rather than through the files' entries.
    std::vector<std::pair<std::uint64_t, std::size_t>> order;
    order.reserve(files.size());
    for (std::size_t i = 0; i < files.size(); ++i) order.emplace_back(~files[i].size, i);
    std::ranges::sort(order);
    std::atomic<std::size_t> next{0};
    std::atomic<std::size_t> first_error{files.size()};
    std::atomic<bool> stop{false};
    const std::function<void()> work = [&] {
      HashBuffer buffer;
      for (std::size_t n = next++; n < order.size(); n = next++) {
        if (stop.load(std::memory_order_relaxed)) break;
        const std::size_t i = order[n].second;
        if (i > first_error.load(std::memory_order_relaxed)) continue;
        looks.make(i, look_at(i, buffer));
        if (!looks[i].error) continue;
        std::size_t seen = first_error.load(std::memory_order_relaxed);
        while (i < seen && !first_error.compare_exchange_weak(seen, i, std::memory_order_relaxed)) {
        }
      }
    };
    const auto own = [&] {
      if (!first()) stop.store(true, std::memory_order_relaxed);
    };
    if (const std::size_t lookers = lookers_for(files.size()); lookers > 1) {
      run_on_threads(lookers, work, own);
    } else {
      own();
      work();
    }
    return first_error.load() < files.size();
  }

  // The look at file `i`: its folder and its state on disk, and its hash when the cache does
  // not tell it. Touches nothing of the scan but the folder memo.
  Look look_at(std::size_t i, HashBuffer& buffer) {
    const proto::FileEntry& file = platform_.files[i];
    Look look;
    if (const auto parent = parent_of(file.path)) {
      auto is_folder = folder_slot_.empty() ? folders_->is_folder(*parent)
                                            : folders_->is_folder_at(folder_slot_[i]);
      if (!is_folder) return {.error = std::move(is_folder.error())};
      if (!*is_folder) return {.verdict = Verdict::Bring};
    }
    fs::path path = instance_ / file.path;
    auto status = env_.files.status(path, Links::NoFollow);
    if (!status) {
      if (status.error().kind == core::IoKind::NotFound) return {.verdict = Verdict::Bring};
      return {.error = std::move(status.error())};
    }
    if (status->type != Status::Type::File) {
      folders_->put_in_the_way(file.path);
      return {.verdict = Verdict::Bring};
    }
    // Known from the metadata already read; a system without the right reports every file
    // runnable, so the list stays empty there.
    look.lacks_run_right = file.exec && !status->runnable;
    if (file.policy == proto::Policy::kSeed) return look;
    if (status->size != file.size) {
      look.verdict = Verdict::Bring;
      return look;
    }
    look.size = status->size;
    // Inside the strict folders a file is read on every scan, whatever the cache says. Its entry
    // is kept all the same, and only while the file is the build's content: once a later build no
    // longer makes the folder strict, the entry is how the launcher tells the file as its own
    // when something of that build must take its place.
    if (file.policy == proto::Policy::kStrict) {
      look.looked_up = true;
      look.modified = file_time(*status);
      look.in_strict = in_strict_folder(file.path);
      const auto seen =
          deep_ || look.in_strict ? hashes_.entries.end() : hashes_.entries.find(file.path);
      if (look.modified && seen != hashes_.entries.end() && seen->second.size == status->size &&
          seen->second.modified == *look.modified) {
        look.verdict = seen->second.sha256 == file.sha256 ? Verdict::Good : Verdict::Bring;
        return look;
      }
    }
    look.verdict = Verdict::Hash;
    if (const PlacedFile* placed = placed_as(i, *status)) {
      look.hashed = placed->content;
    } else {
      look.hashed = core::files::hash_file(env_, path, buffer.get());
    }
    const HashResult& result = *look.hashed;
    if (look.looked_up && result && result->size == look.size && look.modified &&
        (!look.in_strict || result->sha256 == file.sha256)) {
      core::ScanCache one;
      look.entry = one.extract(
          one.emplace(file.path, core::Seen{result->size, *look.modified, result->sha256}).first);
    }
    return look;
  }

  // What the install learned of file `i` when it placed it, while the file stands as it was
  // then (`status` is its path's now); none otherwise, and in a deep scan.
  const PlacedFile* placed_as(std::size_t i, const Status& status) const {
    if (deep_ || i >= hashes_.placed.size() || !hashes_.placed[i]) return nullptr;
    const PlacedFile& placed = *hashes_.placed[i];
    return placed.stands(status) ? &placed : nullptr;
  }

  bool in_strict_folder(std::string_view path) const {
    return std::ranges::any_of(platform_.strict_dirs, [&](const std::string& folder) {
      return proto::paths::is_inside_folder(path, folder);
    });
  }

  // Takes what the look at file `i` found into the scan: its error, its cache entry, its
  // verdict. A file that could not be read must be brought, and its cache entry is left as it
  // was (gone, in a deep scan).
  std::expected<Verdict, core::IoError> settle(std::size_t i, Look& look) {
    if (look.error) return std::unexpected(std::move(*look.error));
    lacks_run_right_[i] = look.lacks_run_right;
    const std::string& key = path_of(i);
    if (look.looked_up) {
      looked_up_[i] = true;
      // A deep scan keeps no entry it did not make itself. A file it hashed gets its entry
      // set or dropped below anyway, so only the others need the search for the old one.
      const bool hashed = look.verdict == Verdict::Hash && look.hashed->has_value();
      if (deep_ && !hashed) forget(key);
    }
    if (look.verdict != Verdict::Hash) {
      if (look.looked_up && !deep_) ++kept_;  // the entry that answered
      return look.verdict;
    }
    const HashResult& result = *look.hashed;
    if (!result) {
      if (look.looked_up && !deep_ && hashes_.entries.contains(key)) ++kept_;
      return Verdict::Bring;
    }
    if (look.looked_up) {
      bool differs = false;
      if (look.entry.empty()) {
        differs = forget(key);  // changed while it was read, or a time the cache distrusts
      } else {
        differs = remember(std::move(look.entry));
        ++kept_;
      }
      // A file read on every scan marks the cache changed only when its entry changed, so that
      // a scan finding the build as it was writes nothing.
      if (differs || !look.in_strict) hashes_.changed = true;
    }
    return result->sha256 == platform_.files[i].sha256 ? Verdict::Good : Verdict::Bring;
  }

  // Puts a cache entry where the last one went: settled in path order, right after it. An
  // entry of the same path already there takes its value. Whether the cache differs now.
  bool remember(core::ScanCache::node_type entry) {
    bool differs = true;
    const auto at = hashes_.entries.insert(hint_, std::move(entry));
    // An entry the map refuses stays with `entry`: insert takes only what it keeps.
    if (!entry.empty()) {
      differs = at->second != entry.mapped();
      at->second = entry.mapped();
    }
    hint_ = std::next(at);
    return differs;
  }

  // Whether there was an entry to drop.
  bool forget(const std::string& key) {
    const auto found = hashes_.entries.find(key);
    if (found == hashes_.entries.end()) return false;
    const bool at_hint = hint_ == found;
    const auto next = hashes_.entries.erase(found);
    if (at_hint) hint_ = next;
    return true;
  }

  // Drops the entries of files this scan did not look up through the cache, but for those at or
  // inside a path of `in_the_way` (in byte order): files an earlier build placed where this one
  // puts something else. They are how the install tells them as the launcher's own when it
  // clears that path, and must outlast a round that fails before it gets there. Both the entries
  // and the paths go in byte order, so one pass over each does. None is needed when `counted`
  // (each path named once, so that `kept_` counts distinct entries) and the cache holds only
  // the entries of looked-up files.
  void forget_unseen(bool counted, const std::vector<std::string>& in_the_way) {
    auto& entries = hashes_.entries;
    if (counted && kept_ == entries.size()) return;
    std::size_t k = 0;
    for (auto entry = entries.begin(); entry != entries.end();) {
      const std::string_view key = entry->first;
      while (k < by_path_.size() && by_path_[k].path < key) ++k;
      bool seen = false;
      for (; k < by_path_.size() && by_path_[k].path == key; ++k) {
        seen = seen || looked_up_[by_path_[k].index];
      }
      if (seen || lies_in(key, in_the_way)) {
        ++entry;
      } else {
        entry = entries.erase(entry);
        hashes_.changed = true;
      }
    }
  }

  // Keeps every strict folder and each folder on the way to one, by their bytes.
  void index_strict_folders() {
    strict_folders_.clear();
    strict_ways_.clear();
    for (const std::string& folder : platform_.strict_dirs) {
      const std::string_view path = folder;
      strict_folders_.insert(path);
      strict_ways_.insert(path);
      for (auto slash = path.find('/'); slash != std::string_view::npos;
           slash = path.find('/', slash + 1)) {
        strict_ways_.insert(path.substr(0, slash));
      }
    }
  }

  // Whether `path` lies inside one of the strict folders, byte for byte.
  [[nodiscard]] bool inside_strict_folder(std::string_view path) const {
    for (auto slash = path.find('/'); slash != std::string_view::npos;
         slash = path.find('/', slash + 1)) {
      if (strict_folders_.contains(path.substr(0, slash))) return true;
    }
    return false;
  }

  // Adds to `extra` what the strict folder (or a needed folder inside it) `relative`, open as
  // `dir`, holds that the build does not name. A strict folder inside it, and each folder on the
  // way to one, is needed too: walked, never extra.
  std::expected<void, core::IoError> walk(const std::string& relative,
                                          const platform::files::Dir& dir,
                                          std::vector<fs::path>& extra) {
    auto names = env_.files.list(dir);
    if (!names) return std::unexpected(std::move(names.error()));
    std::ranges::sort(*names);  // by bytes: a name that begins another comes first
    for (const std::string& name : *names) {
      std::string path = relative + '/' + name;
      if (!core::files::is_valid_utf8(name)) {
        extra.emplace_back(std::move(path));
        continue;
      }
      const bool needed = is_needed_folder(path) || strict_ways_.contains(path);
      if (!needed && is_build_file(path)) continue;
      auto status = env_.files.status_at(dir, name);
      if (!status) return std::unexpected(std::move(status.error()));
      if (needed) {
        // Anything else standing on a needed folder's path is the file checks' to report.
        if (status->type != Status::Type::Dir) continue;
        auto inner = env_.files.open_dir_at(dir, name);
        if (!inner) return std::unexpected(std::move(inner.error()));
        if (auto walked = walk(path, *inner, extra); !walked) return walked;
        continue;
      }
      if (status->type == Status::Type::File && proto::paths::is_system_file(name)) continue;
      extra.emplace_back(std::move(path));  // a folder as a whole, not walked into
    }
    return {};
  }

  const core::Env& env_;
  const fs::path& instance_;
  const proto::Platform& platform_;
  Hashes& hashes_;
  const bool deep_;
  std::optional<Folders> folders_;  // made anew when the looks must be done again one by one
  // A file of the platform by its path.
  struct Named {
    std::string_view path;
    std::size_t index;
  };

  std::vector<Named> by_path_;         // the platform's files by path, in byte order
  core::ScanCache::iterator hint_;     // where the next cache entry is likely to go
  std::vector<bool> looked_up_;        // by file: through the cache, found at its size
  std::vector<bool> lacks_run_right_;  // by file: marked runnable, found without the right
  // The cache's entries of looked-up files, as settled; counts an entry more than once where a
  // path is named more than once.
  std::size_t kept_ = 0;
  // By file, when the looks run at once: the memo's place of its folder (kNone at the top).
  std::vector<std::size_t> folder_slot_;
  ViewSet strict_folders_;  // the strict folders
  ViewSet strict_ways_;     // the strict folders and the folders on the way to one
};

}  // namespace

bool PlacedFile::stands(const Status& status) const {
  return status.type == Status::Type::File && status.inode == inode && status.size == size &&
         status.modified_seconds == modified_seconds && status.modified_nanos == modified_nanos &&
         status.changed_seconds == changed_seconds && status.changed_nanos == changed_nanos;
}

bool ScanPlan::empty() const {
  return files_to_bring.empty() && steps_to_run.empty() && in_the_way.empty() &&
         folders_to_make.empty() && extra.empty() && not_executable.empty();
}

std::size_t ScanPlan::fetch_count(std::span<const proto::FileEntry> files) const {
  std::set<proto::Sha256> contents;
  for (const std::size_t i : files_to_bring) contents.insert(files[i].sha256);
  return contents.size();
}

std::uint64_t ScanPlan::fetch_bytes(std::span<const proto::FileEntry> files) const {
  std::map<proto::Sha256, std::uint64_t> sizes;
  for (const std::size_t i : files_to_bring) sizes.insert_or_assign(files[i].sha256, files[i].size);
  std::uint64_t total = 0;
  for (const auto& [content, size] : sizes) total = core::version::saturating_add(total, size);
  return total;
}

std::string ScanPlan::summary(const proto::Platform& platform) const {
  const auto file_path = [&](std::size_t i) -> const std::string& {
    return platform.files[i].path;
  };
  const auto text = [](const std::string& item) -> const std::string& { return item; };
  std::vector<std::string> parts;
  if (!files_to_bring.empty()) {
    parts.push_back(fmt::format(kFilesToBring, files_to_bring.size(),
                                names(files_to_bring, kNamesShown, file_path)));
  }
  if (!steps_to_run.empty()) {
    parts.push_back(fmt::format(kStepsToRun, names(steps_to_run, std::nullopt, [&](std::size_t s) {
                                  return platform.steps[s].id;
                                })));
  }
  if (!in_the_way.empty()) {
    parts.push_back(fmt::format(kInTheWay, names(in_the_way, std::nullopt, text)));
  }
  if (!folders_to_make.empty()) {
    parts.push_back(fmt::format(kFoldersToMake, names(folders_to_make, std::nullopt, text)));
  }
  if (!extra.empty()) {
    parts.push_back(
        fmt::format(kExtra, extra.size(), names(extra, kNamesShown, [](const fs::path& path) {
                      return core::files::display(path);
                    })));
  }
  if (!not_executable.empty()) {
    parts.push_back(fmt::format(kNotExecutable, names(not_executable, kNamesShown, file_path)));
  }
  return join(parts, std::nullopt, kPartSeparator, text);
}

namespace scan {

std::uint64_t hashes_limit(const proto::Platform& platform) {
  // {"<path>":{"size":<u64>,"modified":[<u64>,<u32>],"sha256":"<64 hex>"}, with each byte of
  // the path escaped as \u00XX at the worst.
  constexpr std::uint64_t kEscaped = 6;
  constexpr std::uint64_t kEntry = 160;
  constexpr std::uint64_t kSlack = 64 * 1024;
  // The cache any build may have left: as many entries as a build may have files, each with a
  // path of the longest a build may name, which the build's rules keep to printable ASCII (never
  // escaped but for a quote or backslash, which they refuse too); twice that, for the entries of
  // the build before it kept while they stand in the way. A build that shrinks reads the cache
  // of the larger one before it, which tells its files apart from the player's.
  constexpr std::uint64_t kAnyBuild =
      2 * proto::manifest::kMaxFiles * (proto::paths::kMaxLength + kEntry) + kSlack;
  std::uint64_t bytes = 0;
  for (const auto& file : platform.files) bytes += kEscaped * file.path.size() + kEntry;
  return std::max(2 * bytes + kSlack, kAnyBuild);
}

Hashes load_hashes(const core::Env& env, const fs::path& instance,
                   const proto::Platform& platform) {
  Hashes hashes;
  // The game and other programs may write in the instance folder: a file too large for the build
  // is no cache, and is not read into memory to find that out.
  if (const auto text =
          core::files::read_all(env, instance / kHashesFile, hashes_limit(platform))) {
    if (auto entries = core::records::decode_scan_cache(*text))
      hashes.entries = std::move(*entries);
  }
  return hashes;
}

std::expected<void, core::IoError> save_hashes(const core::Env& env, Hashes& hashes,
                                               const fs::path& instance) {
  if (!hashes.changed) return {};
  auto written =
      core::files::write_atomic(env, instance / kHashesFile, core::records::encode(hashes.entries));
  if (!written) return written;
  hashes.changed = false;
  return {};
}

std::expected<ScanPlan, core::IoError> scan(const core::Env& env, const fs::path& instance,
                                            const proto::Platform& platform, Hashes& hashes,
                                            bool deep) {
  return Scanner(env, instance, platform, hashes, deep).run();
}

}  // namespace scan
}  // namespace game
