#include "game/build/scan.h"

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <cerrno>
#include <fstream>
#include <functional>
#include <iostream>
#include <limits>
#include <map>
#include <mutex>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "core/files/records.h"
#include "core/testing/faulty_env.h"
#include "core/testing/file_times.h"
#include "core/testing/forwarding_files.h"
#include "core/testing/os_error.h"
#include "core/testing/system_probe.h"
#include "core/testing/temp_dir.h"
#include "platform/text_path.h"
#include "proto/hash.h"
#include "proto/manifest.h"
#include "proto/paths.h"

namespace game {

// Readable plans in failure messages.
void PrintTo(const ScanPlan& plan, std::ostream* out) {
  std::vector<std::string> extra;
  for (const auto& path : plan.extra) extra.push_back(path.string());
  *out << fmt::format("{{bring {}, steps {}, in the way {}, make {}, extra {}, not executable {}}}",
                      plan.files_to_bring, plan.steps_to_run, plan.in_the_way, plan.folders_to_make,
                      extra, plan.not_executable);
}

void PrintTo(const core::Seen& seen, std::ostream* out) {
  *out << fmt::format("{{{} bytes, {}.{:09}, {}}}", seen.size, seen.modified.seconds,
                      seen.modified.nanos, seen.sha256.str());
}

namespace {

namespace fs = std::filesystem;
using core::testing::FaultyEnv;
using core::testing::Op;
using core::testing::TempDir;
using core::testing::Turns;
using platform::files::IoError;
using proto::FileEntry;
using proto::Platform;
using proto::Policy;
using proto::Source;

constexpr std::string_view kJar = "jar bytes";
constexpr std::string_view kOther = "jar BYTES";  // the same size, other content
constexpr std::uint64_t kTime = 1'700'000'000;    // a last write time the tests set

Source dist() { return Source{Source::Dist{}}; }
Source derived(std::string step) { return Source{Source::Derived{std::move(step)}}; }

FileEntry entry(std::string path, std::string_view content, Policy policy = Policy::kStrict,
                Source source = dist()) {
  return FileEntry{.path = std::move(path),
                   .size = content.size(),
                   .sha256 = proto::hash::sha256_hex(content).value(),
                   .policy = policy,
                   .source = std::move(source)};
}

// A platform from what the scan reads of it.
struct Build {
  std::vector<std::string> strict_dirs = {};
  std::vector<FileEntry> files = {};
  std::vector<std::string> steps = {};  // their ids

  operator Platform() const {  // NOLINT: stands where a platform is asked for
    Platform platform;
    platform.strict_dirs = strict_dirs;
    platform.files = files;
    for (const auto& id : steps) {
      platform.steps.emplace_back();
      platform.steps.back().id = id;
    }
    return platform;
  }
};

void put(const fs::path& path, std::string_view content) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary).write(content.data(), std::streamsize(content.size()));
}

void set_time(const fs::path& path, std::int64_t seconds, long nanos = 0) {
  ASSERT_TRUE(core::testing::set_write_time(path, seconds, nanos)) << path;
}

proto::Sha256 digest(std::string_view content) { return proto::hash::sha256_hex(content).value(); }

// Sees which paths the scan asks and reads, can make a few calls fail, and lets a test act
// between two reads of a file, as another program writing to it would.
class SpyFiles final : public core::testing::ForwardingFiles {
 public:
  using ForwardingFiles::ForwardingFiles;

  Result<Status> status(const fs::path& path, platform::files::Links links) override {
    {
      const std::lock_guard lock(mutex_);
      asked_.insert(path);
      if (const auto fail = fail_status_.find(path); fail != fail_status_.end()) {
        return std::unexpected(IoError::from_errno(fail->second));
      }
    }
    return ForwardingFiles::status(path, links);
  }

  Result<File> open_read(const fs::path& path) override {
    return opened(path, ForwardingFiles::open_read(path));
  }
  Result<File> open_regular(const fs::path& path) override {
    return opened(path, ForwardingFiles::open_regular(path));
  }

  Result<std::vector<std::string>> list(const Dir& dir) override {
    {
      const std::lock_guard lock(mutex_);
      ++lists_;
      if (fail_lists_) return std::unexpected(IoError::from_errno(core::testing::os_error::kIo));
    }
    return ForwardingFiles::list(dir);
  }

  Result<std::size_t> read(const File& file, std::span<std::uint8_t> buffer) override {
    auto got = ForwardingFiles::read(file, buffer);
    const std::lock_guard lock(mutex_);
    if (file.fd() == grow_fd_) {
      // The first piece is read: another program appends before the next read.
      std::ofstream(grow_, std::ios::binary | std::ios::app) << "more";
      grow_fd_ = -1;
    }
    return got;
  }

  // Notes a file opened for reading, however it was opened.
  Result<File> opened(const fs::path& path, Result<File> file) {
    const std::lock_guard lock(mutex_);
    read_.insert(path);
    if (file && path == grow_) grow_fd_ = file->fd();
    return file;
  }

  void fail_status(const fs::path& path, int code = EACCES) { fail_status_[path] = code; }
  void fail_lists() { fail_lists_ = true; }
  void grow_while_read(fs::path path) { grow_ = std::move(path); }

  [[nodiscard]] bool asked(const fs::path& path) const {
    const std::lock_guard lock(mutex_);
    return asked_.contains(path);
  }
  [[nodiscard]] bool was_read(const fs::path& path) const {
    const std::lock_guard lock(mutex_);
    return read_.contains(path);
  }
  [[nodiscard]] std::size_t reads() const {
    const std::lock_guard lock(mutex_);
    return read_.size();
  }
  [[nodiscard]] int lists() const {
    const std::lock_guard lock(mutex_);
    return lists_;
  }
  void forget() {
    const std::lock_guard lock(mutex_);
    asked_.clear();
    read_.clear();
    lists_ = 0;
  }

 private:
  mutable std::mutex mutex_;
  std::set<fs::path> asked_;
  std::set<fs::path> read_;
  int lists_ = 0;
  std::map<fs::path, int> fail_status_;  // the error number of each path's failure
  bool fail_lists_ = false;
  fs::path grow_;
  int grow_fd_ = -1;
};

class ScanTest : public ::testing::Test {
 protected:
  std::expected<ScanPlan, IoError> run(const Platform& platform, bool deep = false) {
    return scan::scan(env_, dir(), platform, hashes_, deep);
  }
  // A scan through a spy of its own that `fault` sets up.
  std::expected<ScanPlan, IoError> run_spied(const Platform& platform,
                                             const std::function<void(SpyFiles&)>& fault) {
    SpyFiles spy(faulty_.files());
    fault(spy);
    const core::Env env{.clock = faulty_.clock(),
                        .files = spy,
                        .credentials = faulty_.memory(),
                        .processes = platform::process::system()};
    return scan::scan(env, dir(), platform, hashes_, false);
  }
  ScanPlan plan_of(const Platform& platform, bool deep = false) {
    auto plan = run(platform, deep);
    EXPECT_TRUE(plan.has_value()) << plan.error().text;
    return plan.value_or(ScanPlan{});
  }
  [[nodiscard]] const fs::path& dir() const { return temp_.path(); }
  [[nodiscard]] fs::path at(std::string_view relative) const { return temp_.path() / relative; }
  // The entry a scan would write for the file at `relative` with the content `content`.
  [[nodiscard]] core::Seen seen(std::string_view content, std::uint64_t seconds = kTime,
                                std::uint32_t nanos = 0) const {
    return core::Seen{content.size(), core::FileTime{seconds, nanos}, digest(content)};
  }

  TempDir temp_;
  FaultyEnv faulty_;
  SpyFiles spy_{faulty_.files()};
  core::Env env_{.clock = faulty_.clock(),
                 .files = spy_,
                 .credentials = faulty_.memory(),
                 .processes = platform::process::system()};
  Hashes hashes_;
};

// --- what stands in the folder ------------------------------------------------------------

struct LayoutCase {
  std::string name;
  Platform platform;
  std::function<void(const fs::path&)> lay_out;
  ScanPlan expected;
  std::vector<std::string> not_asked = {};  // relative paths the disk is never asked about
  bool reads_nothing = false;               // no file is opened for reading
  int lists = -1;                           // folders listed, when it matters
  std::string_view unshown = {};            // why this system cannot lay the case out, if so
};

// Why a case that lays out links cannot run here; empty where it can.
std::string_view links_unshown() {
  return core::testing::links_are_seen() ? std::string_view{} : core::testing::kLinksUnseen;
}

// A named pipe at `path` where the system has them, and why a case that lays one out cannot
// run where it has not; likewise for names told apart by letter case or made of any bytes.
#ifdef _WIN32
void make_pipe(const fs::path&) {}
constexpr std::string_view kPipesUnshown = "a named pipe inside a folder is Linux only";
constexpr std::string_view kByteNamesUnshown =
    "Windows names ignore letter case and are Unicode: \"b.jar\" and \"B.jar\" are one file, "
    "and a name of bytes that are no UTF-8 cannot be made";
#else
void make_pipe(const fs::path& path) { core::testing::make_fifo(path); }
constexpr std::string_view kPipesUnshown = {};
constexpr std::string_view kByteNamesUnshown = {};
#endif

TEST_F(ScanTest, ListsWhatStandsInTheFolder) {
  const auto make_link = [](const fs::path& at, const fs::path& target) {
    fs::create_directories(at.parent_path());
    // Windows tells a link to a folder from a link to a file when it is made.
    if (fs::is_directory(at.parent_path() / target)) {
      core::testing::make_directory_symlink(target, at);
    } else {
      core::testing::make_symlink(target, at);
    }
  };
  const std::vector<LayoutCase> cases = {
      {.name = "all in place",
       .platform = Build{.strict_dirs = {"mods"},
                         .files = {entry("client.jar", kJar), entry("mods/a.jar", kJar),
                                   entry("config/c.txt", "c", Policy::kManaged),
                                   entry("options.txt", "o", Policy::kSeed)}},
       .lay_out =
           [](const fs::path& d) {
             put(d / "client.jar", kJar);
             put(d / "mods/a.jar", kJar);
             put(d / "config/c.txt", "c");
             put(d / "options.txt", "o");
           },
       .expected = {}},
      {.name = "a folder where a file must be",
       .platform = Build{.files = {entry("lib/b.jar", kJar)}},
       .lay_out = [](const fs::path& d) { put(d / "lib/b.jar/inner", kJar); },
       .expected = {.files_to_bring = {0}, .in_the_way = {"lib/b.jar"}},
       .reads_nothing = true},
      {.name = "a file on the top folder of a file two folders deep",
       .platform = Build{.files = {entry("x/y/z.jar", kJar)}},
       .lay_out = [](const fs::path& d) { put(d / "x", kJar); },
       .expected = {.files_to_bring = {0}, .in_the_way = {"x"}},
       .not_asked = {"x/y", "x/y/z.jar"}},
      {.name = "a link where a file must be, to a file of the right content",
       .platform = Build{.files = {entry("a.jar", kJar)}},
       .lay_out =
           [&](const fs::path& d) {
             put(d / "real.jar", kJar);
             make_link(d / "a.jar", "real.jar");
           },
       .expected = {.files_to_bring = {0}, .in_the_way = {"a.jar"}},
       .reads_nothing = true,
       .unshown = links_unshown()},
      {.name = "a link where a needed folder must be",
       .platform = Build{.files = {entry("lib/b.jar", kJar)}},
       .lay_out =
           [&](const fs::path& d) {
             put(d / "real/b.jar", kJar);
             make_link(d / "lib", "real");
           },
       .expected = {.files_to_bring = {0}, .in_the_way = {"lib"}},
       .not_asked = {"lib/b.jar"},
       .reads_nothing = true,
       .unshown = links_unshown()},
      {.name = "files of one folder a link replaced, beside files of a folder that stands",
       .platform = Build{.files = {entry("ok/a.jar", kJar), entry("lib/a.jar", kJar),
                                   entry("ok/b.jar", kJar), entry("lib/b.jar", kJar),
                                   entry("lib/c.jar", kJar), entry("ok/c.jar", kJar)}},
       .lay_out =
           [&](const fs::path& d) {
             for (const char* name : {"ok/a.jar", "ok/b.jar", "ok/c.jar", "real/a.jar",
                                      "real/b.jar", "real/c.jar"}) {
               put(d / name, kJar);
             }
             make_link(d / "lib", "real");
           },
       .expected = {.files_to_bring = {1, 3, 4}, .in_the_way = {"lib"}},
       .not_asked = {"lib/a.jar", "lib/b.jar", "lib/c.jar"},
       .unshown = links_unshown()},
      {.name = "a pipe where a file must be",
       .platform = Build{.files = {entry("a.jar", "")}},
       .lay_out = [](const fs::path& d) { make_pipe(d / "a.jar"); },
       .expected = {.files_to_bring = {0}, .in_the_way = {"a.jar"}},
       .reads_nothing = true,
       .unshown = kPipesUnshown},
      {.name = "other sizes and contents",
       .platform =
           Build{.files = {entry("size.jar", kJar), entry("content.txt", kJar, Policy::kManaged),
                           entry("seed.txt", kJar, Policy::kSeed)}},
       .lay_out =
           [](const fs::path& d) {
             put(d / "size.jar", "short");
             put(d / "content.txt", kOther);
             put(d / "seed.txt", "the player's own, of another size");
           },
       .expected = {.files_to_bring = {0, 1}}},
      {.name = "a missing file made by a step",
       .platform =
           Build{.files = {entry("lib/a.jar", kJar),
                           entry("lib/patched.jar", kJar, Policy::kStrict, derived("patch")),
                           entry("lib/also.jar", kOther, Policy::kStrict, derived("patch")),
                           entry("lib/other.jar", kOther, Policy::kStrict, derived("other"))},
                 .steps = {"other", "patch", "unused"}},
       .lay_out = [](const fs::path& d) { put(d / "lib/other.jar", kOther); },
       .expected = {.files_to_bring = {0}, .steps_to_run = {1}}},
      {.name = "strict folders missing or blocked",
       .platform = Build{.strict_dirs = {"mods", "shaders", "cfg/strict"}},
       .lay_out =
           [](const fs::path& d) {
             put(d / "shaders", "a file");
             put(d / "cfg", "a file");
           },
       .expected = {.in_the_way = {"cfg", "shaders"}, .folders_to_make = {"mods", "cfg/strict"}}},
      {.name = "unknown entries in a strict folder",
       .platform = Build{.strict_dirs = {"mods"}, .files = {entry("mods/a.jar", kJar)}},
       .lay_out =
           [](const fs::path& d) {
             put(d / "mods/a.jar", kJar);
             put(d / "mods/unknown.jar", kJar);
             put(d / "mods/thumbs.db", "");
             put(d / "mods/Thumbs.DB", "");
             put(d / "mods/.DS_Store", "");
             put(d / "mods/old/inner.jar", kJar);
           },
       .expected = {.extra = {"mods/old", "mods/unknown.jar"}},
       .lists = 1},
      {.name = "a needed folder inside a strict folder is walked",
       .platform = Build{.strict_dirs = {"mods"}, .files = {entry("mods/core/a.jar", kJar)}},
       .lay_out =
           [](const fs::path& d) {
             put(d / "mods/core/a.jar", kJar);
             put(d / "mods/core/x.cfg", "");
             put(d / "mods/extra.jar", "");
           },
       .expected = {.extra = {"mods/core/x.cfg", "mods/extra.jar"}}},
      {.name = "a file on a needed folder inside a strict folder",
       .platform = Build{.strict_dirs = {"mods"}, .files = {entry("mods/core/a.jar", kJar)}},
       .lay_out = [](const fs::path& d) { put(d / "mods/core", kJar); },
       .expected = {.files_to_bring = {0}, .in_the_way = {"mods/core"}}},
      {.name = "links in a strict folder are extra and not followed",
       .platform = Build{.strict_dirs = {"mods"}, .files = {entry("mods/a.jar", kJar)}},
       .lay_out =
           [&](const fs::path& d) {
             put(d / "mods/a.jar", kJar);
             put(d / "outside/x.jar", kJar);
             make_link(d / "mods/linked", "../outside");
             make_link(d / "mods/link.jar", "../outside/x.jar");
             make_link(d / "mods/thumbs.db", "../outside/x.jar");
           },
       .expected = {.extra = {"mods/link.jar", "mods/linked", "mods/thumbs.db"}},
       .lists = 1,
       .unshown = links_unshown()},
      // A strict folder inside another is walked once, within the outer one, whatever their
      // order; it and the folders on the way to it are never extra.
      {.name = "a strict folder inside another, listed after it",
       .platform = Build{.strict_dirs = {"mods", "mods/sub"}, .files = {entry("mods/a.jar", kJar)}},
       .lay_out =
           [](const fs::path& d) {
             put(d / "mods/a.jar", kJar);
             put(d / "mods/sub/unknown.jar", kJar);
           },
       .expected = {.extra = {"mods/sub/unknown.jar"}},
       .lists = 2},
      {.name = "a strict folder inside another, listed before it",
       .platform =
           Build{.strict_dirs = {"mods/sub", "mods"}, .files = {entry("mods/sub/b.jar", kJar)}},
       .lay_out =
           [](const fs::path& d) {
             put(d / "mods/sub/b.jar", kJar);
             put(d / "mods/sub/unknown.jar", kJar);
           },
       .expected = {.extra = {"mods/sub/unknown.jar"}},
       .lists = 2},
      {.name = "an empty strict folder inside another",
       .platform = Build{.strict_dirs = {"mods", "mods/sub"}},
       .lay_out = [](const fs::path& d) { fs::create_directories(d / "mods/sub"); },
       .expected = {}},
      {.name = "a strict folder deep inside another",
       .platform = Build{.strict_dirs = {"a", "a/b/c"}},
       .lay_out =
           [](const fs::path& d) {
             put(d / "a/b/c/x", "");
             put(d / "a/b/y", "");
           },
       .expected = {.extra = {"a/b/c/x", "a/b/y"}},
       .lists = 3},
      {.name = "names compared and sorted by their bytes",
       .platform = Build{.strict_dirs = {"mods"}, .files = {entry("mods/A.jar", kJar)}},
       .lay_out =
           [](const fs::path& d) {
             for (const char* name : {"b.jar", "a.jar", "a.jar.bak", "B.jar", "A/x", "\xff.jar"}) {
               put(d / "mods" / name, kJar);
             }
           },
       .expected = {.files_to_bring = {0},
                    .extra = {"mods/A", "mods/B.jar", "mods/a.jar", "mods/a.jar.bak", "mods/b.jar",
                              "mods/\xff.jar"}},
       .unshown = kByteNamesUnshown},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (!c.unshown.empty()) {
      std::cout << "case \"" << c.name << "\" left out: " << c.unshown << "\n";
      continue;
    }
    TempDir instance;
    c.lay_out(instance.path());
    spy_.forget();
    Hashes hashes;
    auto plan = scan::scan(env_, instance.path(), c.platform, hashes, false);
    ASSERT_TRUE(plan.has_value()) << plan.error().text;
    EXPECT_EQ(*plan, c.expected);
    for (const auto& path : c.not_asked) EXPECT_FALSE(spy_.asked(instance.path() / path)) << path;
    if (c.reads_nothing) {
      EXPECT_EQ(spy_.reads(), 0U);
    }
    if (c.lists >= 0) {
      EXPECT_EQ(spy_.lists(), c.lists);
    }
  }
}

TEST_F(ScanTest, AsksEachFolderOnce) {
  Platform platform = Build{.strict_dirs = {"lib", "lib/native"}};
  for (int i = 0; i < 5; ++i) {
    platform.files.push_back(entry(fmt::format("lib/native/{}.so", i), kJar));
    put(at(fmt::format("lib/native/{}.so", i)), kJar);
  }
  // Libraries in chains of folders of their own, first visited by the threads all at once.
  for (int group = 0; group < 3; ++group) {
    for (int lib = 0; lib < 4; ++lib) {
      const auto path = fmt::format("libraries/g{}/lib{}/1.{}/lib{}.jar", group, lib, lib, lib);
      platform.files.push_back(entry(path, kJar));
      put(at(path), kJar);
    }
  }
  // Nothing below a missing folder or one a file blocks is asked.
  std::vector<std::size_t> to_bring;
  for (const char* top : {"blocked", "gone"}) {
    for (int i = 0; i < 3; ++i) {
      to_bring.push_back(platform.files.size());
      platform.files.push_back(entry(fmt::format("{}/deep/{}.jar", top, i), kJar));
    }
  }
  put(at("blocked"), kJar);
  // Counting every question the disk gets, from whichever thread: the folders are asked once
  // each, the files once.
  struct Counting final : core::testing::ForwardingFiles {
    using ForwardingFiles::ForwardingFiles;
    Result<Status> status(const fs::path& path, platform::files::Links links) override {
      {
        const std::lock_guard lock(mutex);
        ++asked[path];
      }
      return ForwardingFiles::status(path, links);
    }
    std::mutex mutex;
    std::map<fs::path, int> asked;
  } counting{faulty_.files()};
  const core::Env env{.clock = faulty_.clock(),
                      .files = counting,
                      .credentials = faulty_.memory(),
                      .processes = platform::process::system()};
  auto plan = scan::scan(env, dir(), platform, hashes_, false);
  ASSERT_TRUE(plan.has_value());
  EXPECT_EQ(*plan, (ScanPlan{.files_to_bring = to_bring, .in_the_way = {"blocked"}}));
  for (const auto& [path, count] : counting.asked) EXPECT_EQ(count, 1) << path;
  // lib, lib/native and their 5 files; libraries, 3 groups, 12 libraries, 12 versions and
  // their 12 files; blocked and gone.
  EXPECT_EQ(counting.asked.size(), 2U + 5U + 1U + 3U + 12U + 12U + 12U + 2U);
}

TEST_F(ScanTest, FileThatCannotBeReadMustBeBrought) {
  const Platform platform = Build{.files = {entry("a.jar", kJar), entry("b.jar", kJar)}};
  put(at("a.jar"), kJar);
  put(at("b.jar"), kJar);
  set_time(at("a.jar"), kTime);
  hashes_.entries["a.jar"] = seen(kOther, kTime + 5);  // stale: the failed read leaves it
  faulty_.files().fail(Op::Read, "a.jar", IoError::from_errno(core::testing::os_error::kIo),
                       Turns::always());
  EXPECT_EQ(plan_of(platform), (ScanPlan{.files_to_bring = {0}}));
  EXPECT_EQ(hashes_.entries.at("a.jar"), seen(kOther, kTime + 5));
  EXPECT_EQ(hashes_.entries.at("b.jar").sha256, digest(kJar));

  // A deep scan keeps no entry it did not make: the failed read leaves none, a good one its own.
  hashes_.entries["b.jar"] = seen(kOther, kTime + 5);
  EXPECT_EQ(plan_of(platform, true), (ScanPlan{.files_to_bring = {0}}));
  EXPECT_FALSE(hashes_.entries.contains("a.jar"));
  EXPECT_EQ(hashes_.entries.at("b.jar").sha256, digest(kJar));
}

TEST_F(ScanTest, UnreadableStateEndsTheScan) {
  // The first file is being hashed when the scan ends.
  const Platform platform = Build{
      .strict_dirs = {"mods"},
      .files = {entry("first.jar", kJar), entry("lib/a.jar", kJar), entry("mods/m.jar", kJar)}};
  put(at("first.jar"), kJar);
  put(at("lib/a.jar"), kJar);
  put(at("mods/m.jar"), kJar);
  struct Case {
    std::string name;
    std::function<void(SpyFiles&)> fault;
  };
  const Case cases[] = {
      {"a file's metadata", [&](SpyFiles& s) { s.fail_status(at("lib/a.jar")); }},
      {"a folder on the way", [&](SpyFiles& s) { s.fail_status(at("lib")); }},
      {"a strict folder's listing", [](SpyFiles& s) { s.fail_lists(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto plan = run_spied(platform, c.fault);
    ASSERT_FALSE(plan.has_value());
    EXPECT_TRUE(plan.error().os_code.has_value());
  }
}

// Files are looked at largest first on several threads, yet the scan ends with the error a
// scan looking at one file after the other meets first.
TEST_F(ScanTest, EndsWithTheFirstErrorInFileOrder) {
  // The build's sizes set the order; on disk the large files are short, so none is read.
  const auto large = [](std::string path, std::uint64_t size) {
    FileEntry file = entry(std::move(path), kJar);
    file.size = size;
    return file;
  };
  const Platform platform = Build{.files = {entry("lib/small.jar", kJar), entry("a.jar", kJar),
                                            large("big.bin", 3 << 20), large("huge.bin", 6 << 20)}};
  for (const char* path : {"lib/small.jar", "a.jar", "big.bin", "huge.bin"}) put(at(path), kJar);
  struct Case {
    std::string name;
    std::function<void(SpyFiles&)> fault;
    int first;  // the error number the scan ends with
  };
  const Case cases[] = {
      {"a small file's metadata before large ones'",
       [&](SpyFiles& s) {
         s.fail_status(at("lib/small.jar"), EACCES);
         s.fail_status(at("big.bin"), EIO);
         s.fail_status(at("huge.bin"), ELOOP);
       },
       EACCES},
      {"a folder's state before a large file's",
       [&](SpyFiles& s) {
         s.fail_status(at("lib"), EPERM);
         s.fail_status(at("huge.bin"), EIO);
       },
       EPERM},
      {"the first of two large files",
       [&](SpyFiles& s) {
         s.fail_status(at("big.bin"), EIO);
         s.fail_status(at("huge.bin"), ELOOP);
       },
       EIO},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto plan = run_spied(platform, c.fault);
    ASSERT_FALSE(plan.has_value());
    EXPECT_EQ(plan.error().os_code, c.first);
  }
}

// A file path that is also a folder on the way to another file (which no valid build has)
// makes the files' looks depend on each other: the plan is that of one file after the other,
// whichever comes first.
TEST_F(ScanTest, FilePathThatIsAFolderOfAnotherKeepsFileOrder) {
  const std::string big(64 << 10, 'b');  // looked at before the small file
  put(at("a/b.bin"), big);               // "a" is a folder on disk
  put(at("a-b"), kJar);                  // between "a" and "a/…" in byte order
  struct Case {
    std::string name;
    Platform platform;
    ScanPlan expected;
  };
  const Case cases[] = {
      // The folder is asked first and is a folder; then the file "a" finds it in its way.
      {"the file inside first", Build{.files = {entry("a/b.bin", big), entry("a", kJar)}},
       ScanPlan{.files_to_bring = {1}, .in_the_way = {"a"}}},
      // The file "a" finds the folder in its way; then the folder counts as in the way too, so
      // the file inside must be brought although it is there.
      {"the file outside first", Build{.files = {entry("a", kJar), entry("a/b.bin", big)}},
       ScanPlan{.files_to_bring = {0, 1}, .in_the_way = {"a"}}},
      // Found so although another name lies between the file and the one inside it.
      {"a name between the file outside and the one inside",
       Build{.files = {entry("a", kJar), entry("a-b", kJar), entry("a/b.bin", big)}},
       ScanPlan{.files_to_bring = {0, 2}, .in_the_way = {"a"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (int round = 0; round < 20; ++round) {
      Hashes hashes;
      auto plan = scan::scan(env_, dir(), c.platform, hashes, false);
      ASSERT_TRUE(plan.has_value());
      ASSERT_EQ(*plan, c.expected) << round;
    }
  }
}

// --- the hash cache ------------------------------------------------------------------------

// Strict files are cached, those inside the strict folders too (there only to tell them as the
// launcher's own later, never trusted); managed and seed files never are.
TEST_F(ScanTest, CachesStrictFilesButNeverManagedOrSeedOnes) {
  const Platform platform =
      Build{.strict_dirs = {"mods"},
            .files = {entry("lib/a.jar", kJar), entry("mods/m.jar", kJar),
                      entry("config.txt", "c", Policy::kManaged),
                      entry("options.txt", "o", Policy::kSeed), entry("lib/short.jar", kJar)}};
  put(at("lib/a.jar"), kJar);
  put(at("mods/m.jar"), kJar);
  put(at("config.txt"), "c");
  put(at("options.txt"), "o");
  put(at("lib/short.jar"), "x");
  set_time(at("lib/a.jar"), kTime, 123'456'700);
  set_time(at("mods/m.jar"), kTime + 1);
  EXPECT_EQ(plan_of(platform), (ScanPlan{.files_to_bring = {4}}));
  EXPECT_EQ(hashes_.entries, (core::ScanCache{{"lib/a.jar", seen(kJar, kTime, 123'456'700)},
                                              {"mods/m.jar", seen(kJar, kTime + 1)}}));
  EXPECT_TRUE(hashes_.changed);

  ASSERT_TRUE(scan::save_hashes(env_, hashes_, dir()).has_value());
  EXPECT_FALSE(hashes_.changed);
  EXPECT_EQ(core::testing::read_file(at("hashes.json")),
            fmt::format(R"({{"lib/a.jar":{{"size":9,"modified":[{},123456700],"sha256":"{}"}},)"
                        R"("mods/m.jar":{{"size":9,"modified":[{},0],"sha256":"{}"}}}})",
                        kTime, digest(kJar).str(), kTime + 1, digest(kJar).str()));
  const Hashes loaded = scan::load_hashes(env_, dir(), platform);
  EXPECT_EQ(loaded.entries, hashes_.entries);
  EXPECT_FALSE(loaded.changed);

  // The file inside the strict folder is read again, but the cache is as it was: nothing to
  // write.
  spy_.forget();
  EXPECT_EQ(plan_of(platform), (ScanPlan{.files_to_bring = {4}}));
  EXPECT_TRUE(spy_.was_read(at("mods/m.jar")));
  EXPECT_FALSE(spy_.was_read(at("lib/a.jar")));
  EXPECT_FALSE(hashes_.changed);

  // Unchanged, nothing is written.
  fs::remove(at("hashes.json"));
  ASSERT_TRUE(scan::save_hashes(env_, hashes_, dir()).has_value());
  EXPECT_FALSE(fs::exists(at("hashes.json")));
}

TEST_F(ScanTest, TrustsAnEntryOnlyForTheExactSizeAndTime) {
  const Platform platform = Build{.files = {entry("a.jar", kJar)}};
  put(at("a.jar"), kJar);
  set_time(at("a.jar"), kTime, 500);
  ASSERT_TRUE(plan_of(platform).empty());
  hashes_.changed = false;

  // Other bytes of the same size under the same time pass: the file is not read.
  put(at("a.jar"), kOther);
  set_time(at("a.jar"), kTime, 500);
  spy_.forget();
  EXPECT_TRUE(plan_of(platform).empty());
  EXPECT_FALSE(spy_.was_read(at("a.jar")));
  EXPECT_FALSE(hashes_.changed);

  // A time off by the least step the system keeps is not trusted.
  constexpr auto kOff = 500 + core::testing::kFileTimeStep;
  set_time(at("a.jar"), kTime, kOff);
  EXPECT_EQ(plan_of(platform), (ScanPlan{.files_to_bring = {0}}));
  EXPECT_TRUE(spy_.was_read(at("a.jar")));
  EXPECT_EQ(hashes_.entries.at("a.jar"), seen(kOther, kTime, kOff));
}

TEST_F(ScanTest, DeepScanReadsCachedFiles) {
  const Platform platform = Build{.files = {entry("a.jar", kJar)}};
  put(at("a.jar"), kJar);
  set_time(at("a.jar"), kTime);
  ASSERT_TRUE(plan_of(platform).empty());
  put(at("a.jar"), kOther);
  set_time(at("a.jar"), kTime);
  ASSERT_TRUE(plan_of(platform).empty());  // trusted
  EXPECT_EQ(plan_of(platform, true), (ScanPlan{.files_to_bring = {0}}));
  EXPECT_EQ(hashes_.entries.at("a.jar"), seen(kOther));
  EXPECT_EQ(plan_of(platform), (ScanPlan{.files_to_bring = {0}}));
}

TEST_F(ScanTest, HashesStrictFolderAndManagedFilesEveryTime) {
  const Platform platform =
      Build{.strict_dirs = {"mods"},
            .files = {entry("mods/m.jar", kJar), entry("managed.txt", kJar, Policy::kManaged)}};
  for (const char* name : {"mods/m.jar", "managed.txt"}) {
    put(at(name), kJar);
    set_time(at(name), kTime);
  }
  ASSERT_TRUE(plan_of(platform).empty());
  for (const char* name : {"mods/m.jar", "managed.txt"}) {
    put(at(name), kOther);
    set_time(at(name), kTime);
  }
  EXPECT_EQ(plan_of(platform), (ScanPlan{.files_to_bring = {0, 1}}));
  EXPECT_TRUE(hashes_.entries.empty());
}

// A file the install placed and read back is not read again while its path shows it as it was
// read (the same file, size, last write time and change time), whatever its policy; the cache
// takes its hash. A file written or replaced since is read, also one given its old write time
// back, and so is every file in a deep scan.
TEST_F(ScanTest, TakesTheHashOfAPlacedFileWhileItStandsAsItWasRead) {
  const Platform platform = Build{.strict_dirs = {"mods"},
                                  .files = {entry("mods/m.jar", kJar), entry("lib/a.jar", kJar),
                                            entry("managed.txt", kJar, Policy::kManaged)}};
  struct Case {
    std::string name;
    std::function<void(const fs::path&)> change;
    bool deep = false;
    bool read = true;
    bool bring = true;
  };
  const std::vector<Case> cases = {
      {"unchanged", [](const fs::path&) {}, false, false, false},
      {"in a deep scan", [](const fs::path&) {}, true, true, false},
      {"written with as many bytes",
       [](const fs::path& path) {
         put(path, kOther);
         set_time(path, kTime + 1);
       }},
      {"written with as many bytes, its write time put back",
       [](const fs::path& path) {
         EXPECT_TRUE(core::testing::rewrite_hiding_change(path, kOther));
       }},
      {"replaced by a file of the same size and time",
       [](const fs::path& path) {
         put(fs::path(path) += ".new", kOther);
         set_time(fs::path(path) += ".new", kTime);
         fs::rename(fs::path(path) += ".new", path);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    hashes_ = Hashes{};
    hashes_.placed.resize(platform.files.size());
    for (std::size_t i = 0; i < platform.files.size(); ++i) {
      const fs::path path = at(platform.files[i].path);
      put(path, kJar);
      set_time(path, kTime);
      auto status = platform::files::system().status(path, platform::files::Links::NoFollow);
      ASSERT_TRUE(status);
      hashes_.placed[i] = PlacedFile{.inode = status->inode,
                                     .size = status->size,
                                     .modified_seconds = status->modified_seconds,
                                     .modified_nanos = status->modified_nanos,
                                     .changed_seconds = status->changed_seconds,
                                     .changed_nanos = status->changed_nanos,
                                     .content = {digest(kJar), kJar.size()}};
      c.change(path);
    }
    spy_.forget();

    const ScanPlan plan = plan_of(platform, c.deep);

    EXPECT_EQ(plan, (c.bring ? ScanPlan{.files_to_bring = {0, 1, 2}} : ScanPlan{}));
    for (const auto& file : platform.files) {
      EXPECT_EQ(spy_.was_read(at(file.path)), c.read) << file.path;
    }
    if (c.bring) {
      EXPECT_EQ(hashes_.entries.at("lib/a.jar").sha256, digest(kOther));
    } else {
      EXPECT_EQ(hashes_.entries,
                (core::ScanCache{{"lib/a.jar", seen(kJar)}, {"mods/m.jar", seen(kJar)}}));
    }
  }
}

TEST_F(ScanTest, DropsEntriesOfFilesNotFoundAsTheyShouldBe) {
  const Platform platform =
      Build{.files = {entry("kept.jar", kJar), entry("short.jar", kJar), entry("missing.jar", kJar),
                      entry("seed.txt", kJar, Policy::kSeed)}};
  put(at("kept.jar"), kJar);
  put(at("short.jar"), "x");
  put(at("seed.txt"), kJar);
  set_time(at("kept.jar"), kTime);
  for (const char* name : {"kept.jar", "short.jar", "missing.jar", "seed.txt", "gone.jar"}) {
    hashes_.entries[name] = seen(kJar);
  }
  EXPECT_EQ(plan_of(platform), (ScanPlan{.files_to_bring = {1, 2}}));
  EXPECT_EQ(hashes_.entries, (core::ScanCache{{"kept.jar", seen(kJar)}}));
  EXPECT_TRUE(hashes_.changed);  // nothing hashed: the dropped entries alone mark it
  EXPECT_FALSE(spy_.was_read(at("kept.jar")));
}

TEST_F(ScanTest, NeverCachesATimeBefore1970) {
  const Platform platform = Build{.files = {entry("old.jar", kJar)}};
  put(at("old.jar"), kJar);
  set_time(at("old.jar"), -315'619'200, 500'000'000);
  EXPECT_TRUE(plan_of(platform).empty());
  EXPECT_TRUE(hashes_.entries.empty());
  EXPECT_TRUE(hashes_.changed);
  spy_.forget();
  EXPECT_TRUE(plan_of(platform).empty());
  EXPECT_TRUE(spy_.was_read(at("old.jar")));
}

TEST_F(ScanTest, DropsTheEntryOfAFileThatGrowsWhileRead) {
  const Platform platform = Build{.files = {entry("a.jar", kJar), entry("b.jar", kJar)}};
  put(at("a.jar"), kJar);
  put(at("b.jar"), kJar);
  set_time(at("a.jar"), kTime);
  set_time(at("b.jar"), kTime);
  ASSERT_TRUE(plan_of(platform).empty());
  ASSERT_EQ(hashes_.entries.size(), 2U);

  set_time(at("a.jar"), kTime + 1);  // no longer trusted: read again, and it grows meanwhile
  spy_.grow_while_read(at("a.jar"));
  hashes_.changed = false;
  EXPECT_EQ(plan_of(platform), (ScanPlan{.files_to_bring = {0}}));
  EXPECT_EQ(hashes_.entries, (core::ScanCache{{"b.jar", seen(kJar)}}));
  EXPECT_TRUE(hashes_.changed);
  EXPECT_EQ(core::testing::read_file(at("a.jar")), std::string(kJar) + "more");
}

TEST_F(ScanTest, ReadsABrokenCacheAsEmpty) {
  const Platform platform = Build{.files = {entry("a.jar", kJar)}};
  const std::string good =
      fmt::format(R"("a.jar":{{"size":9,"modified":[1,2],"sha256":"{}"}})", digest(kJar).str());
  const std::pair<std::string, std::string> cases[] = {
      {"not JSON", "hashes"},
      {"cut short", "{" + good},
      {"a bad digest beside a good entry",
       "{" + good + R"(,"b.jar":{"size":9,"modified":[1,2],"sha256":"ABC"}})"},
      {"a missing field",
       "{" + good + R"(,"b.jar":{"size":9,"sha256":")" + digest(kJar).string() + R"("}})"},
      {"time of three numbers",
       R"({"a.jar":{"size":9,"modified":[1,2,3],"sha256":")" + digest(kJar).string() + R"("}})"},
      {"a list", "[]"},
  };
  for (const auto& [name, text] : cases) {
    SCOPED_TRACE(name);
    put(at("hashes.json"), text);
    const Hashes hashes = scan::load_hashes(env_, dir(), platform);
    EXPECT_TRUE(hashes.entries.empty());
    EXPECT_FALSE(hashes.changed);
  }
  put(at("hashes.json"), "{" + good + "}");
  EXPECT_EQ(scan::load_hashes(env_, dir(), platform).entries.size(), 1U);
  fs::remove(at("hashes.json"));
  EXPECT_TRUE(scan::load_hashes(env_, dir(), platform).entries.empty());
}

// The game or another program may leave a huge "hashes.json": past what a cache of any build's
// files can hold it is no cache (told by its size, and never read past the bound); at the bound
// it is read.
TEST_F(ScanTest, ACacheLargerThanAnyBuildCanHaveIsReadAsEmpty) {
  const Platform platform = Build{.files = {entry("a.jar", kJar), entry("lib/b.jar", kJar)}};
  const std::string entry_text =
      fmt::format(R"("a.jar":{{"size":9,"modified":[1,2],"sha256":"{}"}})", digest(kJar).str());
  const std::uint64_t limit = scan::hashes_limit(platform);
  // A well-formed cache padded with blanks (which JSON allows) to the chosen size.
  const auto padded = [&](std::uint64_t size) {
    std::string text = "{" + entry_text + "}";
    text.insert(1, size - text.size(), ' ');
    return text;
  };
  struct Case {
    std::uint64_t size;
    std::size_t entries;
  };
  for (const auto& [size, entries] : std::vector<Case>{{limit, 1}, {limit + 1, 0}}) {
    put(at("hashes.json"), padded(size));
    EXPECT_EQ(scan::load_hashes(env_, dir(), platform).entries.size(), entries) << size;
  }

  // A build that shrank still reads the cache of the largest build the manifest rules allow
  // (every path as long as they allow), twice over; a build larger still takes a larger bound.
  Build largest;
  core::ScanCache cache;
  const core::Seen widest{~std::uint64_t{0}, {~std::uint64_t{0}, 999'999'999}, digest(kJar)};
  for (std::size_t i = 0; i < proto::manifest::kMaxFiles; ++i) {
    std::string path = fmt::format("{:05}/", i);
    path.resize(proto::paths::kMaxLength, 'a');
    cache.emplace(path, widest);
    largest.files.push_back(entry(std::move(path), kJar));
  }
  EXPECT_LE(2 * core::records::encode(cache).size(), limit);
  EXPECT_GT(scan::hashes_limit(largest), limit);
}

// The launcher's files of an earlier build that stand where this build puts something else keep
// their entries until that path is cleared, so that an install that stops before it clears them
// still knows them next time; entries of other files the build no longer names go.
TEST_F(ScanTest, KeepsTheEntriesOfFilesInTheBuildsWay) {
  const Platform platform = Build{.files = {entry("packs/default", kJar), entry("a.jar", kJar),
                                            entry("assets/index/1.json", kJar)}};
  put(at("packs/default/a.png"), kJar);
  put(at("a.jar"), kJar);
  put(at("assets/index"), kJar);
  put(at("old.jar"), kJar);
  for (const char* path : {"packs/default/a.png", "a.jar", "assets/index", "old.jar"}) {
    set_time(at(path), kTime);
  }
  const core::ScanCache earlier = {{"assets/index", seen(kJar)},
                                   {"old.jar", seen(kJar)},
                                   {"packs/default/a.png", seen(kJar)},
                                   {"packs/defaults.png", seen(kJar)}};
  hashes_.entries = earlier;
  EXPECT_EQ(plan_of(platform),
            (ScanPlan{.files_to_bring = {0, 2}, .in_the_way = {"assets/index", "packs/default"}}));
  EXPECT_EQ(hashes_.entries, (core::ScanCache{{"a.jar", seen(kJar)},
                                              {"assets/index", seen(kJar)},
                                              {"packs/default/a.png", seen(kJar)}}));

  // Once the paths are cleared, their entries go.
  fs::remove_all(at("packs/default"));
  fs::remove(at("assets/index"));
  EXPECT_EQ(plan_of(platform), (ScanPlan{.files_to_bring = {0, 2}}));
  EXPECT_EQ(hashes_.entries, (core::ScanCache{{"a.jar", seen(kJar)}}));
}

TEST_F(ScanTest, FailedSaveKeepsTheOldFileAndTheChange) {
  put(at("hashes.json"), "{}");
  hashes_.entries["a.jar"] = seen(kJar);
  hashes_.changed = true;
  faulty_.files().fail(Op::Rename, "hashes.json",
                       IoError::from_errno(core::testing::os_error::kIo));
  auto saved = scan::save_hashes(env_, hashes_, dir());
  ASSERT_FALSE(saved.has_value());
  EXPECT_EQ(saved.error().os_code, core::testing::os_error::kIo);
  EXPECT_TRUE(hashes_.changed);
  EXPECT_EQ(core::testing::read_file(at("hashes.json")), "{}");
  ASSERT_TRUE(scan::save_hashes(env_, hashes_, dir()).has_value());
  EXPECT_EQ(scan::load_hashes(env_, dir(), Build{.files = {entry("a.jar", kJar)}}).entries,
            hashes_.entries);
}

// Many files hashed on several threads give the plan and the cache of one file after another.
TEST_F(ScanTest, ManyFilesKeepTheirOrder) {
  Platform platform = Build{.strict_dirs = {"mods"}};
  std::vector<std::size_t> wrong;
  core::ScanCache cached;
  for (std::size_t i = 0; i < 300; ++i) {
    // Sizes from a few bytes to beyond one read piece, so the threads finish out of order.
    const std::string content(i % 50 == 0 ? (1 << 20) + i : i * 37 + 1,
                              static_cast<char>('a' + i % 26));
    const std::string path =
        fmt::format(fmt::runtime(i % 3 == 0 ? "mods/{:03}.jar" : "lib/{:03}/f.jar"), i);
    platform.files.push_back(entry(path, content, i % 7 == 0 ? Policy::kManaged : Policy::kStrict));
    std::string on_disk = content;
    if (i % 11 == 0) {
      on_disk.back() ^= 1;
      wrong.push_back(i);
    }
    put(at(path), on_disk);
    // Times of their own, each a step the system keeps apart.
    const auto nanos = static_cast<long>(i * core::testing::kFileTimeStep);
    set_time(at(path), kTime, nanos);
    // Inside the strict folder only the build's content is cached.
    if (i % 7 != 0 && (i % 3 != 0 || i % 11 != 0)) {
      cached[path] =
          core::Seen{on_disk.size(), core::FileTime{kTime, static_cast<std::uint32_t>(nanos)},
                     digest(on_disk)};
    }
  }
  EXPECT_EQ(plan_of(platform), (ScanPlan{.files_to_bring = wrong}));
  EXPECT_EQ(hashes_.entries, cached);

  // A deep scan puts every entry anew among entries of files the build no longer names.
  for (const char* gone : {"a.jar", "lib/100/f.jar.old", "lib/200", "zz.jar"}) {
    hashes_.entries[gone] = seen(kJar);
  }
  hashes_.changed = false;
  EXPECT_EQ(plan_of(platform, true), (ScanPlan{.files_to_bring = wrong}));
  EXPECT_EQ(hashes_.entries, cached);
  EXPECT_TRUE(hashes_.changed);
}

// The run right comes with the metadata the scan reads anyway. A good file the build marks
// runnable that lacks the right is listed; one that must be brought is not (it is placed with
// the right), nor is a file the build does not mark.
TEST_F(ScanTest, ListsGoodFilesThatLackTheRunRight) {
#ifdef _WIN32
  GTEST_SKIP() << "Windows files have no run right";
#endif
  const auto runnable = [](FileEntry file) {
    file.exec = true;
    return file;
  };
  Platform platform =
      Build{.strict_dirs = {"bin"},
            .files = {runnable(entry("bin/java", kJar)), runnable(entry("bin/ready", kJar)),
                      runnable(entry("bin/wrong", kJar)), entry("plain.txt", kJar),
                      runnable(entry("seed.sh", kJar, Policy::kSeed)),
                      runnable(entry("cached.jar", kJar))}};
  for (const char* path : {"bin/java", "bin/ready", "plain.txt", "cached.jar"}) put(at(path), kJar);
  put(at("bin/wrong"), kOther);
  put(at("seed.sh"), "the player's own");
  fs::permissions(at("bin/ready"), fs::perms(0755));
  set_time(at("cached.jar"), kTime);
  hashes_.entries["cached.jar"] = seen(kJar);

  EXPECT_EQ(plan_of(platform), (ScanPlan{.files_to_bring = {2}, .not_executable = {0, 4, 5}}));
  EXPECT_FALSE(spy_.was_read(at("cached.jar")));
}

// --- the plan's sums and its summary --------------------------------------------------------

TEST(ScanPlan, FetchCountsEachContentOnce) {
  const std::vector<FileEntry> files = {entry("a", "one"), entry("b", "two"), entry("c", "one"),
                                        entry("d", "three")};
  struct Case {
    std::vector<std::size_t> bring;
    std::size_t count;
    std::uint64_t bytes;
  };
  for (const auto& c :
       {Case{{}, 0, 0}, Case{{0, 1, 2}, 2, 6}, Case{{0, 2}, 1, 3}, Case{{0, 1, 2, 3}, 3, 11}}) {
    const ScanPlan plan{.files_to_bring = c.bring};
    EXPECT_EQ(plan.fetch_count(files), c.count);
    EXPECT_EQ(plan.fetch_bytes(files), c.bytes);
  }
  // Of one content named with two sizes, the last file's size counts.
  std::vector<FileEntry> odd = {entry("a", "one"), entry("b", "one")};
  odd[1].size = 10;
  EXPECT_EQ((ScanPlan{.files_to_bring = {0, 1}}.fetch_bytes(odd)), 10U);
}

// Declared sizes are any u64: their sum stops at the largest one instead of wrapping around to
// a small number.
TEST(ScanPlan, FetchBytesSaturate) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  struct Case {
    std::vector<std::uint64_t> sizes;  // of distinct contents
    std::uint64_t bytes;
  };
  const Case cases[] = {
      {{kMax / 2 + 1, kMax / 2 + 1}, kMax},
      {{kMax, 1}, kMax},
      {{1, kMax}, kMax},
      {{kMax}, kMax},
      {{kMax - 1, 1}, kMax},
      {{kMax / 2, kMax / 2}, kMax - 1},
  };
  for (const Case& c : cases) {
    std::vector<FileEntry> files;
    ScanPlan plan;
    for (const std::uint64_t size : c.sizes) {
      plan.files_to_bring.push_back(files.size());
      files.push_back(entry(fmt::format("f{}", files.size()), fmt::format("{}", files.size())));
      files.back().size = size;
    }
    EXPECT_EQ(plan.fetch_bytes(files), c.bytes) << fmt::format("{}", c.sizes);
  }
}

TEST(ScanPlan, Summary) {
  Platform platform = Build{.steps = {"patch", "index"}};
  for (int i = 0; i < 7; ++i) platform.files.push_back(entry(fmt::format("f{}.jar", i), kJar));
  struct Case {
    ScanPlan plan;
    std::string text;
  };
  const Case cases[] = {
      {{}, ""},
      {{.files_to_bring = {0, 1, 2, 3, 4, 5, 6}},
       "files to bring 7: f0.jar, f1.jar, f2.jar, f3.jar, f4.jar"},
      {{.files_to_bring = {6},
        .steps_to_run = {0, 1},
        .in_the_way = {"a", "b/c"},
        .folders_to_make = {"mods", "shaders"},
        .extra = {"mods/1", "mods/2", "mods/3", "mods/4", "mods/5", "mods/6"},
        .not_executable = {2}},
       "files to bring 1: f6.jar; steps to run: patch, index; in the way: a, b/c; "
       "folders to make: mods, shaders; extra 6: mods/1, mods/2, mods/3, mods/4, mods/5; "
       "not executable: f2.jar"},
      // Ill-formed bytes on Linux, and U+FFFD already on Windows, whose names are Unicode.
      {{.extra = {platform::text_path::to_path("mods/\xff.jar")}},
       "extra 1: mods/\xEF\xBF\xBD.jar"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.plan.summary(platform), c.text);
    EXPECT_EQ(c.plan.empty(), c.text.empty());
  }
}

}  // namespace
}  // namespace game
