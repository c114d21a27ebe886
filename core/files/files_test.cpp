#include "core/files/files.h"

#ifndef _WIN32
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <unistd.h>
#endif

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <fstream>
#include <functional>
#include <set>
#include <span>
#include <thread>
#include <vector>

#include "core/testing/faulty_env.h"
#include "core/testing/os_error.h"
#include "core/testing/system_probe.h"
#include "core/testing/temp_dir.h"
#include "platform/host.h"

namespace core {
namespace {

namespace fs = std::filesystem;
namespace os_error = testing::os_error;
using namespace std::chrono_literals;
using testing::FaultyEnv;
using testing::names_in;
using testing::Op;
using testing::read_file;
using testing::TempDir;
using testing::Turns;
using testing::write_file;
using Type = EntryKind::Type;

// Sets or clears the immutable flag, which makes even root's rename over the file fail with
// EPERM. False when the file system does not support it (and on Windows, which has no such flag).
bool set_immutable([[maybe_unused]] const fs::path& path, [[maybe_unused]] bool on) {
#ifdef _WIN32
  return false;
#else
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  int flags = 0;
  bool ok = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
  if (ok) {
    flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
    ok = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
  }
  ::close(fd);
  return ok;
#endif
}

const Env& sys = Env::system();

// The pauses of a manual clock in milliseconds.
std::vector<long> pauses_of(FaultyEnv& env) {
  std::vector<long> out;
  for (const auto pause : env.clock().pauses()) out.push_back(static_cast<long>(pause.count()));
  return out;
}

class Immutable {
 public:
  explicit Immutable(fs::path path) : path_(std::move(path)) { ok_ = set_immutable(path_, true); }
  ~Immutable() { release(); }
  void release() {
    if (ok_) set_immutable(path_, false);
    ok_ = false;
  }
  [[nodiscard]] bool ok() const { return ok_; }

 private:
  fs::path path_;
  bool ok_ = false;
};

TEST(IoError, KindsFollowErrno) {
#ifdef _WIN32
  GTEST_SKIP() << "the table is of Linux error numbers; the Windows codes have their own in "
                  "platform/windows/files_test.cpp";
#else
  const std::pair<int, IoKind> table[] = {
      {ENOENT, IoKind::NotFound},
      {EACCES, IoKind::PermissionDenied},
      {EPERM, IoKind::PermissionDenied},
      {ENOTDIR, IoKind::NotADirectory},
      {ENOTEMPTY, IoKind::DirectoryNotEmpty},
      {ENOSPC, IoKind::StorageFull},
      {EDQUOT, IoKind::QuotaExceeded},
      {EINVAL, IoKind::InvalidInput},
      {EBUSY, IoKind::ResourceBusy},
      {EHOSTDOWN, IoKind::Uncategorized},
  };
  for (const auto& [code, kind] : table) {
    const IoError error = IoError::from_errno(code);
    EXPECT_EQ(error.kind, kind) << code;
    EXPECT_EQ(error.os_code, code);
    EXPECT_FALSE(error.text.empty());
  }
  EXPECT_EQ(IoError::from_errno(ENOSPC).text, "No space left on device");
  const IoError own = IoError::make(IoKind::Other, "not a path to a file");
  EXPECT_FALSE(own.os_code);
#endif
}

TEST(LossyText, ReplacesEachIllFormedPart) {
  const std::pair<std::string_view, std::string_view> table[] = {
      {"plain", "plain"},
      {"Орт\xC3\xA9", "Орт\xC3\xA9"},
      {"a\xFF"
       "b",
       "a\xEF\xBF\xBD"
       "b"},
      {"\xE2\x82", "\xEF\xBF\xBD"},                              // truncated: one replacement
      {"\xE0\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // overlong: one per byte
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
      {"\xF4\x90\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
  };
  for (const auto& [in, out] : table) EXPECT_EQ(files::lossy_text(in), out);
  EXPECT_TRUE(files::is_valid_utf8("Ортег"));
  EXPECT_FALSE(files::is_valid_utf8("\xC3"));
}

TEST(WriteAtomic, MakesMissingFoldersAndReplacesWholeFiles) {
  TempDir dir;
  const fs::path target = dir / "a/b/settings.json";
  ASSERT_TRUE(files::write_atomic(sys, target, "first version, longer"));
  EXPECT_EQ(read_file(target), "first version, longer");
  ASSERT_TRUE(files::write_atomic(sys, target, "second"));
  EXPECT_EQ(read_file(target), "second");
  ASSERT_TRUE(files::write_atomic(sys, target, ""));
  EXPECT_EQ(read_file(target), "");
  EXPECT_EQ(names_in(dir / "a/b"), std::set<std::string>{"settings.json"});
}

TEST(WriteAtomic, RefusesPathsWithoutFileName) {
  TempDir dir;
  for (const fs::path& path : {fs::path("/"), fs::path(""), dir / "x/..", dir / "."}) {
    auto result = files::write_atomic(sys, path, "x");
    ASSERT_FALSE(result) << path;
    EXPECT_EQ(result.error().kind, IoKind::Other);
    EXPECT_EQ(result.error().text, "not a path to a file");
  }
  EXPECT_TRUE(names_in(dir.path()).empty());
}

TEST(WriteAtomic, ReplacesALinkInsteadOfWritingThroughIt) {
  TempDir dir;
  write_file(dir / "outside", "keep");
  testing::make_symlink(dir / "outside", dir / "target");
  ASSERT_TRUE(files::write_atomic(sys, dir / "target", "new"));
  EXPECT_EQ(read_file(dir / "outside"), "keep");
  EXPECT_FALSE(fs::is_symlink(dir / "target"));
  EXPECT_EQ(read_file(dir / "target"), "new");
}

TEST(WriteAtomic, FailedRenameKeepsTheTargetAndLeavesNoTemporaryFile) {
  TempDir dir;
  fs::create_directories(dir / "target");
  write_file(dir / "target/inside", "kept");
  // On the manual clock: Windows takes the refusal for a conflict that may pass, and waits it
  // out before it gives up.
  FaultyEnv env;
  auto result = files::write_atomic(env, dir / "target", "content");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().os_code, os_error::kFolderInTheWay);
  EXPECT_EQ(read_file(dir / "target/inside"), "kept");
  EXPECT_EQ(names_in(dir.path()), std::set<std::string>{"target"});
}

TEST(WriteAtomic, RetriesAConflictForTwoSecondsThenGivesUp) {
  TempDir dir;
  const fs::path target = dir / "state.json";
  write_file(target, "old");
  FaultyEnv env;
  env.files().fail(Op::Rename, "state.json", IoError::from_errno(os_error::kBusy), Turns::always());
  std::string temp_seen;
  env.clock().on_sleep([&] {
    for (const auto& name : names_in(dir.path()))
      if (name != "state.json") temp_seen = name;
  });
  auto result = files::write_atomic(env, target, "new");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().os_code, os_error::kBusy);
  EXPECT_EQ(pauses_of(env),
            (std::vector<long>{20, 40, 80, 160, 250, 250, 250, 250, 250, 250, 250}));
  EXPECT_EQ(env.files().calls(Op::Rename), 12);
  EXPECT_EQ(read_file(target), "old");
  EXPECT_EQ(names_in(dir.path()), std::set<std::string>{"state.json"});

  // The temporary name is ".{name}.{pid}-{counter}.tmp" and held the whole content.
  const std::string prefix = ".state.json." + std::to_string(platform::host::process_id()) + "-";
  ASSERT_TRUE(temp_seen.starts_with(prefix)) << temp_seen;
  ASSERT_TRUE(temp_seen.ends_with(".tmp"));
  const std::uint64_t counter =
      std::stoull(temp_seen.substr(prefix.size(), temp_seen.size() - prefix.size() - 4));

  // The next write takes the next counter value: a leftover file of that name is replaced, not
  // appended to.
  write_file(dir / (prefix + std::to_string(counter + 1) + ".tmp"), "leftover from a crash....");
  ASSERT_TRUE(files::write_atomic(sys, target, "new"));
  EXPECT_EQ(read_file(target), "new");
  EXPECT_EQ(names_in(dir.path()), std::set<std::string>{"state.json"});
}

// Only a busy file is waited out; it may come from another program holding the file, which the
// injected errors stand for here. A refused access is final on Linux.
TEST(WriteAtomic, AConflictThatEndsInTimeIsWaitedOut) {
#ifdef _WIN32
  GTEST_SKIP()
      << "the table is of Linux error numbers; which Windows codes pass is the platform's own test";
#else
  const std::pair<int, bool> table[] = {
      {EBUSY, true},   {ETXTBSY, true}, {EACCES, false}, {EPERM, false},
      {ENOSPC, false}, {EIO, false},    {EROFS, false},
  };
  for (const auto& [code, retried] : table) {
    TempDir dir;
    const fs::path target = dir / "state.json";
    write_file(target, "old");
    FaultyEnv env;
    env.files().fail(Op::Rename, "state.json", IoError::from_errno(code), {.nth = 1, .count = 3});
    auto result = files::write_atomic(env, target, "new");
    EXPECT_EQ(result.has_value(), retried) << code;
    const std::vector<long> pauses = retried ? std::vector<long>{20, 40, 80} : std::vector<long>{};
    EXPECT_EQ(pauses_of(env), pauses) << code;
    EXPECT_EQ(read_file(target), retried ? "new" : "old") << code;
    EXPECT_EQ(names_in(dir.path()), std::set<std::string>{"state.json"}) << code;
  }
#endif
}

// A real refusal: the immutable flag makes even root's rename over the file fail with EPERM, and
// no wait lifts it, so the write gives up at once and leaves no temporary file.
TEST(WriteAtomic, ARealRefusalIsFinal) {
  TempDir dir;
  const fs::path target = dir / "state.json";
  write_file(target, "old");
  Immutable locked(target);
  if (!locked.ok()) GTEST_SKIP() << "the file system has no immutable flag";
  FaultyEnv env;
  auto result = files::write_atomic(env, target, "new");
  locked.release();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().os_code, EPERM);
  EXPECT_TRUE(env.clock().pauses().empty());
  EXPECT_EQ(read_file(target), "old");
  EXPECT_EQ(names_in(dir.path()), std::set<std::string>{"state.json"});
}

TEST(WriteAtomic, AFailedWriteOrFlushLeavesTheTargetAndNoTemporaryFile) {
  const std::pair<Op, int> table[] = {
      {Op::Create, os_error::kAccessDenied},
      {Op::Write, os_error::kNoSpace},
      {Op::Write, os_error::kQuotaExceeded},
      {Op::Sync, os_error::kIo},
      {Op::Close, os_error::kIo},
  };
  for (const auto& [op, code] : table) {
    TempDir dir;
    const fs::path target = dir / "state.json";
    write_file(target, "old");
    FaultyEnv env;
    env.files().fail(op, "state.json", IoError::from_errno(code));
    auto result = files::write_atomic(env, target, "new");
    ASSERT_FALSE(result) << code;
    EXPECT_EQ(result.error(), IoError::from_errno(code));
    EXPECT_EQ(env.files().calls(Op::Rename), 0);
    EXPECT_EQ(read_file(target), "old");
    EXPECT_EQ(names_in(dir.path()), std::set<std::string>{"state.json"});
  }
}

TEST(RenameRetrying, OtherErrorsAreNotRetried) {
  TempDir dir;
  FaultyEnv env;
  auto result = files::rename_retrying(env, dir / "missing", dir / "to");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind, IoKind::NotFound);
  EXPECT_TRUE(env.clock().pauses().empty());
  write_file(dir / "from", "x");
  write_file(dir / "to", "y");
  env.files().fail(Op::Rename, "to", IoError::from_errno(os_error::kBusy), {.nth = 1, .count = 2});
  ASSERT_TRUE(files::rename_retrying(env, dir / "from", dir / "to"));
  EXPECT_EQ(pauses_of(env), (std::vector<long>{20, 40}));
  EXPECT_EQ(read_file(dir / "to"), "x");
}

TEST(EntryKind, TellsWhatStandsWithoutFollowingLinks) {
  if (!testing::links_are_seen()) GTEST_SKIP() << testing::kLinksUnseen;
  TempDir dir;
  write_file(dir / "file", "12345");
  fs::create_directory(dir / "dir");
  testing::make_directory_symlink(dir / "dir", dir / "dirlink");
  testing::make_symlink(dir / "nowhere", dir / "dangling");
  const std::pair<fs::path, EntryKind> table[] = {
      {dir / "file", {Type::File, 5}},       {dir / "dir", {Type::Dir, 0}},
      {dir / "dirlink", {Type::Link, 0}},    {dir / "dangling", {Type::Link, 0}},
      {dir / "missing", {Type::Missing, 0}}, {dir / "file/below", {Type::Missing, 0}},
  };
  for (const auto& [path, kind] : table) {
    auto got = files::entry_kind(sys, path);
    ASSERT_TRUE(got) << path;
    EXPECT_EQ(*got, kind) << path;
  }
}

TEST(Remove, RemovesLinksThemselvesAndNeverTheirTargets) {
  TempDir dir;
  fs::create_directories(dir / "data/sub");
  write_file(dir / "data/a", "a");
  write_file(dir / "data/sub/b", "b");
  testing::make_directory_symlink(dir / "data", dir / "link");
  fs::create_directories(dir / "tree/inner");
  write_file(dir / "tree/inner/x", "x");
  testing::make_directory_symlink(dir / "data", dir / "tree/inner/escape");
  testing::make_symlink(dir / "data/a", dir / "tree/file-link");

  ASSERT_TRUE(files::remove(sys, dir / "link"));
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "link")));
  ASSERT_TRUE(files::remove(sys, dir / "tree/"));
  EXPECT_FALSE(fs::exists(dir / "tree"));
  EXPECT_EQ(read_file(dir / "data/a"), "a");
  EXPECT_EQ(read_file(dir / "data/sub/b"), "b");

  ASSERT_TRUE(files::remove(sys, dir / "data/a"));
  EXPECT_FALSE(fs::exists(dir / "data/a"));
  EXPECT_TRUE(files::remove(sys, dir / "missing"));
  EXPECT_TRUE(files::remove(sys, dir / "missing/below"));
  for (const fs::path& bad : {fs::path("/"), fs::path(""), dir / "data/.."}) {
    auto refused = files::remove(sys, bad);
    ASSERT_FALSE(refused) << bad;
    EXPECT_EQ(refused.error().kind, IoKind::InvalidInput);
  }
  EXPECT_TRUE(fs::exists(dir / "data/sub/b"));
}

TEST(Remove, NeverEmptiesAnotherMountedFileSystem) {
  TempDir dir;
  testing::Tmpfs disk(dir / "game/mounted", 1 << 20);
  if (!disk.mounted()) GTEST_SKIP() << "mounting a tmpfs is not allowed here";
  write_file(dir / "game/mounted/precious", "p");
  auto result = files::remove(sys, dir / "game");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().os_code, EBUSY);
  EXPECT_EQ(read_file(dir / "game/mounted/precious"), "p");
}

TEST(RemoveInside, ReachesOnlyWhatStandsInsideTheBase) {
  TempDir dir;
  const fs::path base = dir / "instance";
  fs::create_directories(base / "lib/deep");
  write_file(base / "lib/deep/a.jar", "a");
  fs::create_directories(dir / "outside");
  write_file(dir / "outside/x.jar", "theirs");
  testing::make_directory_symlink(dir / "outside", base / "linked");
  write_file(base / "file", "f");

  ASSERT_TRUE(files::remove_inside(sys, base, "lib/deep"));
  EXPECT_FALSE(fs::exists(base / "lib/deep"));
  EXPECT_TRUE(fs::is_directory(base / "lib"));
  // A link or a file on the way: nothing of the base stands there.
  ASSERT_TRUE(files::remove_inside(sys, base, "linked/x.jar"));
  EXPECT_EQ(read_file(dir / "outside/x.jar"), "theirs");
  ASSERT_TRUE(files::remove_inside(sys, base, "file/below"));
  EXPECT_EQ(read_file(base / "file"), "f");
  // The link itself goes, its target stays.
  ASSERT_TRUE(files::remove_inside(sys, base, "linked"));
  EXPECT_FALSE(fs::exists(fs::symlink_status(base / "linked")));
  EXPECT_EQ(read_file(dir / "outside/x.jar"), "theirs");
  EXPECT_TRUE(files::remove_inside(sys, base, "missing/below"));

  for (const char* bad : {"", "lib/", "/lib", "lib//x", ".", "lib/..", "../outside"}) {
    auto refused = files::remove_inside(sys, base, bad);
    ASSERT_FALSE(refused) << bad;
    EXPECT_EQ(refused.error().kind, IoKind::InvalidInput) << bad;
  }
  EXPECT_TRUE(fs::exists(base / "lib"));
}

TEST(RemoveInside, NeverWalksIntoAnotherMountedFileSystem) {
  TempDir dir;
  testing::Tmpfs disk(dir / "instance/mounted", 1 << 20);
  if (!disk.mounted()) GTEST_SKIP() << "mounting a tmpfs is not allowed here";
  write_file(dir / "instance/mounted/precious", "p");
  auto result = files::remove_inside(sys, dir / "instance", "mounted/precious");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind, IoKind::CrossesDevices);
  EXPECT_EQ(read_file(dir / "instance/mounted/precious"), "p");
}

#ifndef _WIN32
// Makes `depth` folders "d", each inside the one before, below `top`, with a file at the bottom
// and a link to `outside` halfway down. It works from open folders: a path that deep is longer
// than the system takes.
void make_chain(const fs::path& top, int depth, const fs::path& outside) {
  fs::create_directories(top);
  int fd = ::open(top.c_str(), O_DIRECTORY | O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  for (int level = 0; level < depth; ++level) {
    if (level == depth / 2) {
      ASSERT_EQ(::symlinkat(outside.c_str(), fd, "escape"), 0);
    }
    ASSERT_EQ(::mkdirat(fd, "d", 0755), 0);
    const int inner = ::openat(fd, "d", O_DIRECTORY | O_RDONLY | O_CLOEXEC);
    ::close(fd);
    ASSERT_GE(inner, 0);
    fd = inner;
  }
  const int bottom = ::openat(fd, "bottom", O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
  EXPECT_GE(bottom, 0);
  ::close(bottom);
  ::close(fd);
}

// The process may open only `spare` more files and folders while it lives; the limit it had
// comes back after.
class FewOpenFiles {
 public:
  explicit FewOpenFiles(rlim_t spare) {
    EXPECT_EQ(::getrlimit(RLIMIT_NOFILE, &before_), 0);
    rlim_t open = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator("/proc/self/fd")) ++open;
    rlimit few = before_;
    few.rlim_cur = std::min(before_.rlim_cur, open + spare);
    EXPECT_EQ(::setrlimit(RLIMIT_NOFILE, &few), 0);
  }
  FewOpenFiles(const FewOpenFiles&) = delete;
  FewOpenFiles& operator=(const FewOpenFiles&) = delete;
  ~FewOpenFiles() { ::setrlimit(RLIMIT_NOFILE, &before_); }

 private:
  rlimit before_{};
};
#endif

// A folder nested far deeper than the process may open folders (an extra folder in a strict
// folder, something left in the natives) goes all the same: the removal keeps a bounded number of
// folders open, and no call per level; a link on the way goes as a link. (Removing a folder costs
// milliseconds on a busy disk, so the depths are hundreds, not the tens of thousands the removal
// takes just as well.)
TEST(Remove, AFolderOfAnyDepthGoesWithFewFoldersOpen) {
#ifdef _WIN32
  GTEST_SKIP()
      << "the chain is made through openat and the open-file limit is an rlimit: Linux only";
#else
  struct Case {
    std::string how;
    int depth;
  };
  for (const auto& [how, depth] :
       std::vector<Case>{{"remove", 1000}, {"remove_inside", 300}, {"clear_dir", 300}}) {
    TempDir dir;
    fs::create_directories(dir / "outside");
    write_file(dir / "outside/keep", "k");
    const fs::path base = dir / "instance";
    make_chain(base / "libraries/extra", depth, dir / "outside");
    if (HasFatalFailure()) return;
    std::expected<void, IoError> removed;
    {
      FewOpenFiles few(64);
      if (how == "remove") {
        removed = files::remove(sys, base / "libraries/extra");
      } else if (how == "remove_inside") {
        removed = files::remove_inside(sys, base, "libraries/extra");
      } else {
        removed = files::clear_dir(sys, base / "libraries");
      }
    }
    ASSERT_TRUE(removed) << how << " " << depth << ": " << removed.error().text;
    EXPECT_TRUE(names_in(base / "libraries").empty()) << how << " " << depth;
    EXPECT_EQ(read_file(dir / "outside/keep"), "k") << how << " " << depth;
  }
#endif
}

TEST(MakeDirs, ReplacesWhatStandsInTheWay) {
  TempDir dir;
  write_file(dir / "instances", "a file");
  auto made = files::make_dirs(sys, dir.path(), "instances/alpha");
  ASSERT_TRUE(made);
  EXPECT_EQ(*made, dir / "instances/alpha");
  EXPECT_TRUE(fs::is_directory(fs::symlink_status(dir / "instances/alpha")));

  fs::create_directories(dir / "elsewhere");
  write_file(dir / "elsewhere/keep", "k");
  testing::make_directory_symlink(dir / "elsewhere", dir / "instances/beta");
  ASSERT_TRUE(files::make_dirs(sys, dir.path(), "//instances//beta/gamma/"));
  EXPECT_TRUE(fs::is_directory(fs::symlink_status(dir / "instances/beta")));
  EXPECT_TRUE(fs::is_directory(dir / "instances/beta/gamma"));
  EXPECT_EQ(names_in(dir / "elsewhere"), std::set<std::string>{"keep"});
}

TEST(MakeDirs, NeverMakesTheBaseOrLeavesIt) {
  TempDir dir;
  auto missing = files::make_dirs(sys, dir / "no-base", "a");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, IoKind::NotFound);
  auto nothing = files::make_dirs(sys, dir / "no-base", "//");
  ASSERT_TRUE(nothing);
  EXPECT_EQ(*nothing, dir / "no-base");
  EXPECT_FALSE(fs::exists(dir / "no-base"));
  auto escape = files::make_dirs(sys, dir.path(), "a/../../b");
  ASSERT_FALSE(escape);
  EXPECT_EQ(escape.error().kind, IoKind::InvalidInput);
}

TEST(ClearDir, EmptiesTheFolderButNotWhatLinksPointAt) {
  TempDir dir;
  fs::create_directories(dir / "staging/deep/er");
  write_file(dir / "staging/deep/er/f", "f");
  write_file(dir / "outside", "o");
  testing::make_symlink(dir / "outside", dir / "staging/link");
  ASSERT_TRUE(files::clear_dir(sys, dir / "staging"));
  EXPECT_TRUE(fs::is_directory(dir / "staging"));
  EXPECT_TRUE(names_in(dir / "staging").empty());
  EXPECT_EQ(read_file(dir / "outside"), "o");

  fs::create_directories(dir / "target");
  write_file(dir / "target/keep", "k");
  testing::make_directory_symlink(dir / "target", dir / "alias");
  EXPECT_FALSE(files::clear_dir(sys, dir / "alias"));
  EXPECT_FALSE(files::clear_dir(sys, dir / "alias/"));
  EXPECT_EQ(read_file(dir / "target/keep"), "k");
  auto missing = files::clear_dir(sys, dir / "missing");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, IoKind::NotFound);
}

TEST(HashFile, StreamsFilesOfAnySize) {
  TempDir dir;
  write_file(dir / "empty", "");
  auto empty = files::hash_file(sys, dir / "empty");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->size, 0u);
  EXPECT_EQ(empty->sha256.str(),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");

  std::string big((3 << 20) + 17, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 31 % 251);
  write_file(dir / "big", big);
  auto hashed = files::hash_file(sys, dir / "big");
  ASSERT_TRUE(hashed);
  EXPECT_EQ(hashed->size, big.size());
  EXPECT_EQ(hashed->sha256, proto::hash::sha256_hex(big));

  // A short file after a long one hashes only its own bytes.
  write_file(dir / "short", "abc");
  auto short_file = files::hash_file(sys, dir / "short");
  ASSERT_TRUE(short_file);
  EXPECT_EQ(*short_file, (proto::FileRef{proto::hash::sha256_hex("abc").value(), 3}));

  auto missing = files::hash_file(sys, dir / "missing");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, IoKind::NotFound);
}

// A caller's buffer of any size but none carries the whole file, and reused after a longer
// file it carries only the next file's own bytes.
TEST(HashFile, ReadsThroughTheCallersBuffer) {
  TempDir dir;
  const std::string long_content = "the quick brown fox jumps over the lazy dog";
  write_file(dir / "long", long_content);
  write_file(dir / "short", "abc");
  const auto long_ref =
      proto::FileRef{proto::hash::sha256_hex(long_content).value(), long_content.size()};
  const auto short_ref = proto::FileRef{proto::hash::sha256_hex("abc").value(), 3};
  for (const std::size_t size : {std::size_t{1}, std::size_t{7}, long_content.size() + 1}) {
    SCOPED_TRACE(size);
    std::vector<std::uint8_t> buffer(size);
    auto hashed_long = files::hash_file(sys, dir / "long", buffer);
    ASSERT_TRUE(hashed_long);
    EXPECT_EQ(*hashed_long, long_ref);
    auto hashed_short = files::hash_file(sys, dir / "short", buffer);
    ASSERT_TRUE(hashed_short);
    EXPECT_EQ(*hashed_short, short_ref);
  }
  auto none = files::hash_file(sys, dir / "short", std::span<std::uint8_t>());
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().kind, IoKind::InvalidInput);
}

// Threads that hashed end cleanly, many times over: a buffer left behind in a thread's own
// storage with a destructor corrupted the heap at the threads' exits in the Windows build.
TEST(HashFile, ThreadsThatHashEndCleanly) {
  TempDir dir;
  write_file(dir / "file", "abc");
  const auto expected = proto::FileRef{proto::hash::sha256_hex("abc").value(), 3};
  std::atomic<int> right{0};
  constexpr int kRounds = 50;
  constexpr int kThreads = 8;
  for (int round = 0; round < kRounds; ++round) {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&] {
        auto hashed = files::hash_file(sys, dir / "file");
        if (hashed && *hashed == expected) ++right;
      });
    }
  }
  EXPECT_EQ(right.load(), kRounds * kThreads);
}

// Files end anywhere against the reads: exactly at the end of one, one byte before or after it,
// and after several whole reads, where a loop that stops on a full read or drops a last short
// one would give the wrong digest.
TEST(HashFile, HashesEveryByteWhereverTheFileEndsAgainstTheReads) {
  TempDir dir;
  constexpr std::size_t kRead = files::kHashReadSize;
  for (const std::size_t size :
       {std::size_t{1}, kRead - 1, kRead, kRead + 1, 2 * kRead, 3 * kRead - 1, 3 * kRead + 1}) {
    SCOPED_TRACE(size);
    std::string content(size, '\0');
    for (std::size_t i = 0; i < size; ++i) content[i] = static_cast<char>((i * 131 + size) % 253);
    write_file(dir / "file", content);
    auto hashed = files::hash_file(sys, dir / "file");
    ASSERT_TRUE(hashed);
    EXPECT_EQ(*hashed, (proto::FileRef{proto::hash::sha256_hex(content).value(), size}));
  }
}

// What stands at a build file's path may change after the scan looked at it: a pipe put there is
// refused without waiting for a writer, and a link is not followed.
TEST(HashFile, RefusesAPipeOrALinkWithoutWaiting) {
#ifdef _WIN32
  GTEST_SKIP() << "a named pipe inside a folder is Linux only";
#else
  TempDir dir;
  testing::make_fifo(dir / "pipe");
  write_file(dir / "target", "abc");
  testing::make_symlink(dir / "target", dir / "link");
  std::expected<proto::FileRef, IoError> pipe, link;
  ASSERT_TRUE(testing::ends_without_writer({dir / "pipe"}, [&] {
    pipe = files::hash_file(sys, dir / "pipe");
    link = files::hash_file(sys, dir / "link");
  }));
  ASSERT_FALSE(pipe);
  EXPECT_EQ(pipe.error().kind, IoKind::InvalidInput);
  EXPECT_FALSE(link);
#endif
}

// The copy of a game log: streamed into a temporary file beside the target and renamed over
// it; a source that is a pipe or a link is refused at once, and a failed write leaves the old
// target and no temporary file.
TEST(CopyAtomic, CopiesAnySizeAndRefusesWhatIsNoFile) {
  TempDir dir;
  std::string big((5 << 20) + 3, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7 % 253);
  write_file(dir / "game.log", big);
  write_file(dir / "out/copy.log", "older");
  ASSERT_TRUE(files::copy_atomic(sys, dir / "game.log", dir / "out/copy.log"));
  EXPECT_EQ(read_file(dir / "out/copy.log"), big);
  EXPECT_EQ(names_in(dir / "out"), std::set<std::string>{"copy.log"});

#ifndef _WIN32  // a named pipe inside a folder is Linux only
  testing::make_fifo(dir / "pipe.log");
  testing::make_symlink(dir / "game.log", dir / "link.log");
  std::expected<void, IoError> pipe, link;
  ASSERT_TRUE(testing::ends_without_writer({dir / "pipe.log"}, [&] {
    pipe = files::copy_atomic(sys, dir / "pipe.log", dir / "out/copy.log");
    link = files::copy_atomic(sys, dir / "link.log", dir / "out/copy.log");
  }));
  ASSERT_FALSE(pipe);
  EXPECT_EQ(pipe.error().kind, IoKind::InvalidInput);
  EXPECT_FALSE(link);
#endif

  FaultyEnv env;
  env.files().fail(Op::Write, "copy.log", IoError::from_errno(os_error::kNoSpace), Turns::always());
  const auto full = files::copy_atomic(env, dir / "game.log", dir / "out/copy.log");
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error().kind, IoKind::StorageFull);
  EXPECT_EQ(read_file(dir / "out/copy.log"), big);
  EXPECT_EQ(names_in(dir / "out"), std::set<std::string>{"copy.log"});
}

TEST(FreeSpace, ReadsTheDiskOfAnExistingPath) {
  TempDir dir;
  EXPECT_FALSE(files::free_space(sys, dir / "missing"));
  EXPECT_FALSE(files::free_space(sys, ""));
  EXPECT_TRUE(files::free_space(sys, dir.path()));
  FaultyEnv full;
  full.files().fill_disk(IoError::from_errno(os_error::kQuotaExceeded), 4096);
  EXPECT_EQ(files::free_space(full, dir.path()), 4096u);
  testing::Tmpfs disk(dir / "small", 1 << 20);
  if (!disk.mounted()) GTEST_SKIP() << "mounting a tmpfs is not allowed here";
  write_file(dir / "small/quarter", std::string(256 << 10, 'x'));
  auto free = files::free_space(sys, dir / "small/quarter");
  ASSERT_TRUE(free);
  EXPECT_EQ(*free, 768u << 10);
}

#ifdef _WIN32
// A game folder as a player's computer may leave it: chosen deep (past MAX_PATH before a build's
// 200-byte relative path), every file marked read-only (Explorer's box on a folder, an archive),
// and extra entries that bear names Windows keeps for itself, which any program makes through
// "\\?\" paths. The launcher replaces its files there and clears the folder.
TEST(WindowsGameFolder, DeepReadOnlyFilesAndKeptNamesAreReplacedAndCleared) {
  TempDir dir;
  auto root = files::make_dirs(
      sys, dir.path(),
      std::string(100, 'g') + "/" + std::string(100, 'h') + "/" + std::string(60, 'i'));
  ASSERT_TRUE(root) << root.error().text;
  ASSERT_GT(root->native().size(), 260U);
  const std::string relative = "mods/" + std::string(93, 'm') + "/" + std::string(93, 'n');
  auto made = files::make_dirs(sys, *root, relative);
  ASSERT_TRUE(made) << made.error().text;
  const fs::path file = *made / "lib.jar";  // 200 bytes below the root
  ASSERT_EQ(relative.size() + 8, 200U);
  ASSERT_TRUE(files::write_atomic(sys, file, "one"));
  // The mark, as the system's own chmod sets it; and entries of the kept names beside.
  std::error_code ec;
  const std::wstring whole = LR"(\\?\)" + fs::absolute(*made).native();
  for (const wchar_t* name : {L"nul.txt", L"con", L"aux.jar", L"COM1.log", L"trail.", L"space "}) {
    const fs::path kept = whole + L"\\" + name;
    std::ofstream(kept) << "extra";
    fs::permissions(kept, fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write,
                    fs::perm_options::remove, ec);
    ASSERT_FALSE(ec) << ec.message();
  }
  fs::permissions(whole + L"\\lib.jar",
                  fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write,
                  fs::perm_options::remove, ec);
  ASSERT_FALSE(ec) << ec.message();
  // Listed through the launcher's own files: the standard library's listing takes no "\\?\" path.
  const auto listed = [](const fs::path& folder) {
    auto open = sys.files.open_dir(folder);
    auto names = open ? sys.files.list(*open) : std::unexpected(open.error());
    return names.value_or(std::vector<std::string>{"?"});
  };
  ASSERT_EQ(listed(*made).size(), 7U);

  ASSERT_TRUE(files::write_atomic(sys, file, "two"));
  EXPECT_EQ(read_file(whole + L"\\lib.jar"), "two");
  auto cleared = files::clear_dir(sys, *root);
  ASSERT_TRUE(cleared) << cleared.error().text;
  EXPECT_TRUE(listed(*root).empty());
  auto removed = files::remove(sys, dir / std::string(100, 'g'));
  ASSERT_TRUE(removed) << removed.error().text;
}
#endif

}  // namespace
}  // namespace core
