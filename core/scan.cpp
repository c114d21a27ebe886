// The build scan; see scan.h.
//
// A scan runs in two passes so that the hashing, the slow part, can use several threads while
// the result stays that of a scan reading one file after the other:
//   1. in file order, on the caller's thread: folder checks, the metadata of each file, the
//      policy, and the cache lookups; each file either has its verdict or becomes a hash job,
//      which the hash threads start on at once (HashPool);
//   2. when every job is hashed, in file order again: the cache takes the results of the cached
//      jobs and every file gets its verdict.
// Each file touches only its own cache entry, so doing the cache updates after all the reads
// leaves the cache as the one-by-one scan would.
#include "core/scan.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <variant>

#include "core/tree.h"
#include "proto/paths.h"

namespace core {
namespace {

namespace fs = std::filesystem;
using platform::files::Links;
using platform::files::Status;

// At most this many threads hash at once (fewer on a computer with fewer cores).
constexpr unsigned kMaxHashThreads = 8;
// A waiting hash thread is woken when this many bytes of files have come for it.
constexpr std::uint64_t kWakeBytes = 1 << 20;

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

// The last write time as the cache keeps it; none before 1970, which the cache never trusts.
std::optional<FileTime> file_time(const Status& status) {
  if (status.modified_seconds < 0) return std::nullopt;
  return FileTime{static_cast<std::uint64_t>(status.modified_seconds), status.modified_nanos};
}

// The folder memo of one scan: what each folder path of the instance turned out to be.
class Folders {
 public:
  Folders(const Env& env, const fs::path& instance) : env_(env), instance_(instance) {}

  // Whether the relative folder `path` is a folder (not a link) on disk; asks the disk only
  // when the path and its parents are not known yet.
  std::expected<bool, IoError> is_folder(std::string_view path) {
    if (known_.contains(path)) return true;
    if (missing_.contains(path) || in_the_way_.contains(path)) return false;
    if (const auto parent = parent_of(path)) {
      auto parent_is_folder = is_folder(*parent);
      if (!parent_is_folder) return parent_is_folder;
      if (!*parent_is_folder) {
        missing_.emplace(path);
        return false;
      }
    }
    auto kind = tree::entry_kind(env_, instance_ / path);
    if (!kind) return std::unexpected(std::move(kind.error()));
    switch (kind->type) {
      case EntryKind::Type::Missing:
        missing_.emplace(path);
        return false;
      case EntryKind::Type::Dir:
        known_.emplace(path);
        return true;
      case EntryKind::Type::File:
      case EntryKind::Type::Link:
        break;
    }
    in_the_way_.emplace(path);
    return false;
  }

  // Paths where something stands that must go: folders blocked by a file or link, and files
  // replaced by a folder or link (which the file checks add).
  PathSet& in_the_way() { return in_the_way_; }

 private:
  const Env& env_;
  const fs::path& instance_;
  PathSet known_;
  PathSet missing_;
  PathSet in_the_way_;
};

// What became of one file of the platform in the first pass.
enum class Verdict : std::uint8_t { Good, Bring, Hash };

// A file to hash. A cached job puts its result into the cache.
struct HashJob {
  std::size_t index = 0;  // into the platform's files
  fs::path path;
  std::uint64_t size = 0;                 // as the metadata told it
  bool cached = false;                    // a strict file outside the strict folders
  std::optional<FileTime> modified = {};  // for a cached job; none before 1970
};

using HashResult = std::expected<proto::FileRef, IoError>;

// Hashes the jobs it is given on up to `kMaxHashThreads` threads of its own, starting them as
// jobs come so that hashing overlaps the walk that finds them. Jobs are taken in the order they
// come until the walk ends; then what still waits is taken largest first, so that no thread is
// left with a big file at the end. Each result goes into its job's own slot.
//
// Lock order: only `mutex_`. The jobs and results live in deques, which keep their elements in
// place as they grow, so a thread holds a reference to its job and slot outside the lock.
class HashPool {
 public:
  explicit HashPool(const Env& env)
      : env_(env),
        max_threads_(std::min(kMaxHashThreads, std::max(1U, std::thread::hardware_concurrency()))) {
  }
  HashPool(const HashPool&) = delete;
  HashPool& operator=(const HashPool&) = delete;
  // Stops taking jobs and waits for the files being read (after an error of the walk).
  ~HashPool() {
    {
      const std::lock_guard lock(mutex_);
      waiting_.clear();
      closed_ = true;
    }
    more_.notify_all();
  }

  void add(HashJob job) {
    bool wake = false;
    {
      const std::lock_guard lock(mutex_);
      waiting_bytes_ += job.size;
      jobs_.push_back(std::move(job));
      results_.emplace_back();
      waiting_.push_back(jobs_.size() - 1);
      // Waking a thread for every small file would cost more than hashing it.
      wake = idle_ > 0 && waiting_bytes_ >= kWakeBytes;
      if (wake) waiting_bytes_ = 0;
    }
    if (wake) more_.notify_one();
    if (threads_.size() < max_threads_ && threads_.size() < jobs_.size()) {
      try {
        threads_.emplace_back([this] { work(); });
      } catch (const std::system_error&) {
        // A thread the system refuses leaves its share to the others (or to `finish`).
      }
    }
  }

  // Waits until every job is hashed; the jobs and their results, in the order they came.
  std::pair<std::deque<HashJob>, std::deque<HashResult>> finish() {
    {
      const std::lock_guard lock(mutex_);
      std::ranges::stable_sort(waiting_, std::greater<>{},
                               [&](std::size_t job) { return jobs_[job].size; });
      closed_ = true;
    }
    more_.notify_all();
    if (threads_.empty()) work();  // no thread could be started
    for (auto& thread : threads_) thread.join();
    threads_.clear();
    return {std::move(jobs_), std::move(results_)};
  }

 private:
  void work() {
    for (;;) {
      const HashJob* job = nullptr;
      HashResult* slot = nullptr;
      {
        std::unique_lock lock(mutex_);
        if (waiting_.empty() && !closed_) {
          ++idle_;
          more_.wait(lock, [&] { return !waiting_.empty() || closed_; });
          --idle_;
        }
        if (waiting_.empty()) return;
        job = &jobs_[waiting_.front()];
        slot = &results_[waiting_.front()];
        waiting_.pop_front();
      }
      *slot = tree::hash_file(env_, job->path);
    }
  }

  const Env& env_;
  const std::size_t max_threads_;
  std::mutex mutex_;
  std::condition_variable more_;
  std::deque<HashJob> jobs_;
  std::deque<HashResult> results_;
  std::deque<std::size_t> waiting_;    // jobs not taken yet
  std::uint64_t waiting_bytes_ = 0;    // of the jobs come since a thread was last woken
  int idle_ = 0;                       // threads waiting for jobs
  bool closed_ = false;                // no job comes any more
  std::vector<std::jthread> threads_;  // joined before the deques go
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
  Scanner(const Env& env, const fs::path& instance, const proto::Platform& platform, Hashes& hashes,
          bool deep)
      : env_(env),
        instance_(instance),
        platform_(platform),
        hashes_(hashes),
        deep_(deep),
        folders_(env, instance) {}

  std::expected<ScanPlan, IoError> run() {
    const auto& files = platform_.files;
    std::vector<Verdict> verdicts(files.size(), Verdict::Good);
    lacks_run_right_.assign(files.size(), false);
    HashPool pool(env_);
    for (std::size_t i = 0; i < files.size(); ++i) {
      auto verdict = look_at(i, pool);
      if (!verdict) return std::unexpected(std::move(verdict.error()));
      verdicts[i] = *verdict;
    }
    const auto [jobs, results] = pool.finish();
    for (std::size_t j = 0; j < jobs.size(); ++j) {
      verdicts[jobs[j].index] = judge(jobs[j], results[j]);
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
    forget_unseen();
    for (std::size_t s = 0; s < platform_.steps.size(); ++s) {
      if (needed_steps.contains(platform_.steps[s].id)) plan.steps_to_run.push_back(s);
    }

    for (const auto& file : files) {
      build_files_.insert(file.path);
      const std::string_view path = file.path;
      for (std::size_t slash = path.find('/'); slash != std::string_view::npos;
           slash = path.find('/', slash + 1)) {
        needed_folders_.insert(path.substr(0, slash));
      }
    }
    for (const std::string& folder : platform_.strict_dirs) {
      auto is_folder = folders_.is_folder(folder);
      if (!is_folder) return std::unexpected(std::move(is_folder.error()));
      if (*is_folder) {
        auto dir = env_.files.open_dir(instance_ / folder);
        if (!dir) return std::unexpected(std::move(dir.error()));
        if (auto walked = walk(folder, *dir, plan.extra); !walked) {
          return std::unexpected(std::move(walked.error()));
        }
      } else if (!folders_.in_the_way().contains(folder)) {
        plan.folders_to_make.push_back(folder);
      }
    }
    plan.in_the_way.assign(folders_.in_the_way().begin(), folders_.in_the_way().end());
    return plan;
  }

 private:
  // The first look at file `i`: its verdict, or Hash with the job handed to `pool`.
  std::expected<Verdict, IoError> look_at(std::size_t i, HashPool& pool) {
    const proto::FileEntry& file = platform_.files[i];
    if (const auto parent = parent_of(file.path)) {
      auto is_folder = folders_.is_folder(*parent);
      if (!is_folder) return std::unexpected(std::move(is_folder.error()));
      if (!*is_folder) return Verdict::Bring;
    }
    fs::path path = instance_ / file.path;
    auto status = env_.files.status(path, Links::NoFollow);
    if (!status) {
      if (status.error().kind == IoKind::NotFound) return Verdict::Bring;
      return std::unexpected(std::move(status.error()));
    }
    if (status->type != Status::Type::File) {
      folders_.in_the_way().insert(file.path);
      return Verdict::Bring;
    }
    // Known from the metadata already read; a system without the right reports every file
    // runnable, so the list stays empty there.
    lacks_run_right_[i] = file.exec && !status->runnable;
    if (file.policy == proto::Policy::kSeed) return Verdict::Good;
    if (status->size != file.size) return Verdict::Bring;
    HashJob job{.index = i, .path = std::move(path), .size = status->size};
    if (file.policy == proto::Policy::kStrict && !in_strict_folder(file.path)) {
      looked_up_.insert(file.path);
      if (deep_) hashes_.entries.erase(file.path);
      job.cached = true;
      job.modified = file_time(*status);
      const auto seen = hashes_.entries.find(file.path);
      if (job.modified && seen != hashes_.entries.end() && seen->second.size == status->size &&
          seen->second.modified == *job.modified) {
        return seen->second.sha256 == file.sha256 ? Verdict::Good : Verdict::Bring;
      }
    }
    pool.add(std::move(job));
    return Verdict::Hash;
  }

  bool in_strict_folder(std::string_view path) const {
    return std::ranges::any_of(platform_.strict_dirs, [&](const std::string& folder) {
      return proto::paths::is_inside_folder(path, folder);
    });
  }

  // The verdict on a hashed file; a cached job also updates the cache. A file that could not
  // be read must be brought, and its cache entry is left as it was.
  Verdict judge(const HashJob& job, const HashResult& result) {
    if (!result) return Verdict::Bring;
    if (job.cached) {
      const std::string& key = platform_.files[job.index].path;
      hashes_.changed = true;
      if (result->size != job.size || !job.modified) {
        hashes_.entries.erase(key);  // changed while it was read, or a time the cache distrusts
      } else {
        hashes_.entries.insert_or_assign(key, Seen{result->size, *job.modified, result->sha256});
      }
    }
    return result->sha256 == platform_.files[job.index].sha256 ? Verdict::Good : Verdict::Bring;
  }

  // Drops the entries of files this scan did not look up through the cache.
  void forget_unseen() {
    const auto removed = std::erase_if(
        hashes_.entries, [&](const auto& entry) { return !looked_up_.contains(entry.first); });
    if (removed > 0) hashes_.changed = true;
  }

  // Adds to `extra` what the strict folder (or a needed folder inside it) `relative`, open as
  // `dir`, holds that the build does not name.
  std::expected<void, IoError> walk(const std::string& relative, const platform::files::Dir& dir,
                                    std::vector<fs::path>& extra) {
    auto names = env_.files.list(dir);
    if (!names) return std::unexpected(std::move(names.error()));
    std::ranges::sort(*names);  // by bytes: a name that begins another comes first
    for (const std::string& name : *names) {
      std::string path = relative + '/' + name;
      if (!tree::is_valid_utf8(name)) {
        extra.emplace_back(std::move(path));
        continue;
      }
      const bool needed = needed_folders_.contains(path);
      if (!needed && build_files_.contains(path)) continue;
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

  const Env& env_;
  const fs::path& instance_;
  const proto::Platform& platform_;
  Hashes& hashes_;
  const bool deep_;
  Folders folders_;
  ViewSet looked_up_;       // strict files outside the strict folders, found at their size
  ViewSet build_files_;     // every file path of the platform
  ViewSet needed_folders_;  // every folder on the way to a file of the platform
  std::vector<bool> lacks_run_right_;  // by file: marked runnable, found without the right
};

}  // namespace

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
  for (const auto& [content, size] : sizes) total += size;
  return total;
}

std::string ScanPlan::summary(const proto::Platform& platform) const {
  const auto file_path = [&](std::size_t i) -> const std::string& {
    return platform.files[i].path;
  };
  const auto text = [](const std::string& item) -> const std::string& { return item; };
  std::vector<std::string> parts;
  if (!files_to_bring.empty()) {
    parts.push_back(fmt::format(fmt::runtime(kFilesToBring), files_to_bring.size(),
                                names(files_to_bring, kNamesShown, file_path)));
  }
  if (!steps_to_run.empty()) {
    parts.push_back(fmt::format(
        fmt::runtime(kStepsToRun),
        names(steps_to_run, std::nullopt, [&](std::size_t s) { return platform.steps[s].id; })));
  }
  if (!in_the_way.empty()) {
    parts.push_back(fmt::format(fmt::runtime(kInTheWay), names(in_the_way, std::nullopt, text)));
  }
  if (!folders_to_make.empty()) {
    parts.push_back(
        fmt::format(fmt::runtime(kFoldersToMake), names(folders_to_make, std::nullopt, text)));
  }
  if (!extra.empty()) {
    parts.push_back(fmt::format(
        fmt::runtime(kExtra), extra.size(),
        names(extra, kNamesShown, [](const fs::path& path) { return tree::display(path); })));
  }
  if (!not_executable.empty()) {
    parts.push_back(
        fmt::format(fmt::runtime(kNotExecutable), names(not_executable, kNamesShown, file_path)));
  }
  return join(parts, std::nullopt, kPartSeparator, text);
}

namespace scan {

Hashes load_hashes(const Env& env, const fs::path& instance) {
  Hashes hashes;
  if (const auto text = tree::read_all(env, instance / kHashesFile)) {
    if (auto entries = records::decode_scan_cache(*text)) hashes.entries = std::move(*entries);
  }
  return hashes;
}

std::expected<void, IoError> save_hashes(const Env& env, Hashes& hashes, const fs::path& instance) {
  if (!hashes.changed) return {};
  auto written = tree::write_atomic(env, instance / kHashesFile, records::encode(hashes.entries));
  if (!written) return written;
  hashes.changed = false;
  return {};
}

std::expected<ScanPlan, IoError> scan(const Env& env, const fs::path& instance,
                                      const proto::Platform& platform, Hashes& hashes, bool deep) {
  return Scanner(env, instance, platform, hashes, deep).run();
}

}  // namespace scan
}  // namespace core
