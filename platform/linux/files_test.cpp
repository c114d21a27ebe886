// The file operations that the core's tree tests do not reach on their own: cutting a file, a
// lock held by another open file, opening regular files only, and which errors count as a
// passing conflict.
#include "platform/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "platform/testing/scratch.h"

namespace platform::files {
namespace {

namespace fs = std::filesystem;
using platform::testing::Scratch;

std::string read_all(FileSystem& files, const fs::path& path) {
  auto file = files.open_read(path);
  if (!file) return "<" + file.error().text + ">";
  std::string out;
  std::array<std::uint8_t, 4> buffer{};  // small, so that a read loop is needed
  for (;;) {
    auto got = files.read(*file, buffer);
    if (!got || *got == 0) return out;
    out.append(reinterpret_cast<const char*>(buffer.data()), *got);
  }
}

TEST(Files, CutShortensAndWritesOnFromThere) {
  Scratch scratch("orteg-files");
  ASSERT_FALSE(scratch.path().empty());
  FileSystem& files = system();
  auto dir = files.open_dir(scratch.path());
  ASSERT_TRUE(dir);
  auto file = files.create_at(*dir, "part", Create::New);
  ASSERT_TRUE(file);
  ASSERT_TRUE(files.write(*file, "0123456789"));
  ASSERT_TRUE(files.cut(*file, 4));
  ASSERT_TRUE(files.write(*file, "ab"));
  ASSERT_TRUE(files.close(*file));
  EXPECT_EQ(read_all(files, scratch.path() / "part"), "0123ab");

  auto again = files.create_at(*dir, "part", Create::New);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind, IoKind::AlreadyExists);
  auto kept = files.create_at(*dir, "part", Create::Keep);
  ASSERT_TRUE(kept);
  EXPECT_EQ(files.status_of(*kept)->size, 6u);
}

TEST(Files, ReadAtTakesBytesFromAnOffsetAndLeavesThePosition) {
  Scratch scratch("orteg-files");
  ASSERT_FALSE(scratch.path().empty());
  FileSystem& files = system();
  auto dir = files.open_dir(scratch.path());
  ASSERT_TRUE(dir);
  auto written = files.create_at(*dir, "part", Create::New);
  ASSERT_TRUE(written);
  ASSERT_TRUE(files.write(*written, "0123456789"));
  ASSERT_TRUE(files.close(*written));

  auto file = files.open_read(scratch.path() / "part");
  ASSERT_TRUE(file);
  std::array<std::uint8_t, 4> buffer{};
  const auto text = [&](std::size_t n) {
    return std::string(reinterpret_cast<const char*>(buffer.data()), n);
  };
  auto got = files.read_at(*file, 7, buffer);
  ASSERT_TRUE(got);
  EXPECT_EQ(text(*got), "789");
  got = files.read_at(*file, 10, buffer);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, 0u);
  got = files.read_at(*file, std::uint64_t{1} << 63, buffer);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, 0u);
  // The position is still at the start.
  got = files.read(*file, buffer);
  ASSERT_TRUE(got);
  EXPECT_EQ(text(*got), "0123");
}

TEST(Files, ALockHeldByAnotherOpenFileIsBusyWithoutWaiting) {
  Scratch scratch("orteg-files");
  FileSystem& files = system();
  auto dir = files.open_dir(scratch.path());
  ASSERT_TRUE(dir);
  auto first = files.create_at(*dir, "lock", Create::Keep);
  auto second = files.create_at(*dir, "lock", Create::Keep);
  ASSERT_TRUE(first && second);
  EXPECT_EQ(files.lock(*first, Wait::No), true);
  EXPECT_EQ(files.lock(*second, Wait::No), false);
  first->close();
  EXPECT_EQ(files.lock(*second, Wait::No), true);
}

// A folder is locked the same way, and two opens of it in one process exclude each other as two
// processes do; a waiting lock is given when the holder lets go.
TEST(Files, AFolderIsLockedByOneOpenHandleAtATime) {
  Scratch scratch("orteg-files");
  FileSystem& files = system();
  auto first = files.open_dir(scratch.path());
  auto second = files.open_dir(scratch.path());
  ASSERT_TRUE(first && second);
  EXPECT_EQ(files.lock(*first, Wait::No), true);
  EXPECT_EQ(files.lock(*second, Wait::No), false);
  std::thread release([&] { first->close(); });
  EXPECT_EQ(files.lock(*second, Wait::Yes), true);
  release.join();
}

// A folder opened under its lock: a second locker finds it busy, plain opens and the files
// inside go on, and a waiting locker gets it once the holder's handle is closed.
TEST(Files, AFolderLockLastsAsLongAsTheHandleItGives) {
  Scratch scratch("orteg-files");
  FileSystem& files = system();
  auto first = files.lock_dir(scratch.path(), Wait::No);
  ASSERT_TRUE(first && *first);
  auto second = files.lock_dir(scratch.path(), Wait::No);
  ASSERT_TRUE(second);
  EXPECT_FALSE(*second);
  auto plain = files.open_dir(scratch.path());
  ASSERT_TRUE(plain);
  EXPECT_TRUE(files.create_at(*plain, "inside", Create::New));
  std::thread release([&] { (*first)->close(); });
  auto waited = files.lock_dir(scratch.path(), Wait::Yes);
  release.join();
  ASSERT_TRUE(waited);
  EXPECT_TRUE(*waited);
  auto missing = files.lock_dir(scratch.path() / "missing", Wait::No);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, IoKind::NotFound);
}

TEST(Files, LinksAreToldAsLinksOnlyWhenNotFollowed) {
  Scratch scratch("orteg-files");
  FileSystem& files = system();
  fs::create_directory(scratch.path() / "folder");
  fs::create_directory_symlink(scratch.path() / "folder", scratch.path() / "link");
  EXPECT_EQ(files.status(scratch.path() / "link", Links::NoFollow)->type, Status::Type::Link);
  EXPECT_EQ(files.status(scratch.path() / "link", Links::Follow)->type, Status::Type::Dir);
  auto dir = files.open_dir(scratch.path());
  ASSERT_TRUE(dir);
  EXPECT_EQ(files.status_at(*dir, "link")->type, Status::Type::Link);
  auto through = files.open_dir_at(*dir, "link");
  ASSERT_FALSE(through);
  EXPECT_TRUE(through.error().kind == IoKind::NotADirectory ||
              through.error().kind == IoKind::FilesystemLoop);
}

TEST(Files, RealPathResolvesLinksAndDots) {
  Scratch scratch("orteg-files");
  FileSystem& files = system();
  const fs::path real = fs::canonical(scratch.path());
  fs::create_directories(real / "a/b");
  fs::create_directory_symlink(real / "a/b", real / "link");
  EXPECT_EQ(files.real_path(real / "link"), real / "a/b");
  EXPECT_EQ(files.real_path(real / "a/./b/../b/"), real / "a/b");
  const auto missing = files.real_path(real / "link/missing");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, IoKind::NotFound);
  EXPECT_EQ(files.real_path("").error().kind, IoKind::NotFound);
}

// A file to write is a regular file: a pipe there fails at once, whether or not anyone reads
// it, instead of waiting for a reader; a file made or kept writes as before.
TEST(Files, CreateAtWritesOnlyRegularFiles) {
  Scratch scratch("orteg-files");
  FileSystem& files = system();
  const fs::path pipe = scratch.path() / "pipe";
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  auto dir = files.open_dir(scratch.path());
  ASSERT_TRUE(dir);

  for (const Create existing : {Create::Keep, Create::Truncate}) {
    {
      // Someone reads: the open itself would succeed, and the type refuses it.
      const int reader = ::open(pipe.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
      ASSERT_GE(reader, 0);
      auto read_one = files.create_at(*dir, "pipe", existing);
      ::close(reader);
      ASSERT_FALSE(read_one);
      EXPECT_EQ(read_one.error().kind, IoKind::InvalidInput);
      EXPECT_EQ(read_one.error().text, "not a regular file");
    }
    // Nobody reads: a blocking open would wait for ever. A reader opened after a bound lets a
    // waiting open go, so a fault fails the test instead of hanging it.
    auto opening =
        std::async(std::launch::async, [&] { return files.create_at(*dir, "pipe", existing); });
    bool waited = false;
    while (opening.wait_for(std::chrono::seconds(waited ? 0 : 60)) != std::future_status::ready) {
      waited = true;
      const int reader = ::open(pipe.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      if (reader >= 0) ::close(reader);
    }
    EXPECT_FALSE(waited) << "the open waited for a reader";
    auto unread = opening.get();
    ASSERT_FALSE(unread);
    EXPECT_EQ(unread.error().kind, IoKind::InvalidInput);
  }
  EXPECT_TRUE(fs::is_fifo(fs::symlink_status(pipe)));

  auto made = files.create_at(*dir, "file", Create::New);
  ASSERT_TRUE(made);
  ASSERT_TRUE(files.write(*made, "bytes"));
  EXPECT_EQ(::fcntl(made->fd(), F_GETFL) & O_NONBLOCK, 0) << "the file writes as it blocks";
  ASSERT_TRUE(files.close(*made));
  EXPECT_EQ(fs::file_size(scratch.path() / "file"), 5u);

  // A new file is made only where nothing stands: a pipe nobody reads is not waited on, a link
  // is not followed (its missing target is not made), a folder stays.
  fs::create_symlink(scratch.path() / "target", scratch.path() / "link");
  fs::create_directory(scratch.path() / "folder");
  for (const char* name : {"pipe", "link", "folder", "file"}) {
    SCOPED_TRACE(name);
    auto again = files.create_at(*dir, name, Create::New);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().kind, IoKind::AlreadyExists);
  }
  EXPECT_FALSE(fs::exists(scratch.path() / "target"));
  EXPECT_TRUE(fs::is_fifo(fs::symlink_status(pipe)));
  EXPECT_EQ(fs::file_size(scratch.path() / "file"), 5u);
}

// Only a regular file opens, by its path or by its name in an open folder; a pipe fails without
// waiting for a writer, a link is not followed.
TEST(Files, OpenRegularOpensOnlyRegularFiles) {
  Scratch scratch("orteg-files");
  FileSystem& files = system();
  auto dir = files.open_dir(scratch.path());
  ASSERT_TRUE(dir);
  {
    auto made = files.create_at(*dir, "file", Create::New);
    ASSERT_TRUE(made && files.write(*made, "bytes"));
  }
  ASSERT_EQ(::mkfifo((scratch.path() / "pipe").c_str(), 0600), 0);
  fs::create_symlink(scratch.path() / "file", scratch.path() / "link");
  fs::create_directory(scratch.path() / "folder");

  const std::pair<const char*, std::function<std::expected<File, IoError>(const std::string&)>>
      openers[] = {
          {"by path",
           [&](const std::string& name) { return files.open_regular(scratch.path() / name); }},
          {"in a folder",
           [&](const std::string& name) { return files.open_regular_at(*dir, name); }},
      };
  for (const auto& [how, open] : openers) {
    SCOPED_TRACE(how);
    auto opened = open("file");
    ASSERT_TRUE(opened);
    std::array<std::uint8_t, 16> buffer{};
    EXPECT_EQ(files.read(*opened, buffer), 5u);
    const std::pair<const char*, IoKind> refused[] = {
        {"pipe", IoKind::InvalidInput},
        {"folder", IoKind::InvalidInput},
        {"link", IoKind::FilesystemLoop},
        {"missing", IoKind::NotFound},
    };
    for (const auto& [name, kind] : refused) {
      auto result = open(name);
      ASSERT_FALSE(result) << name;
      EXPECT_EQ(result.error().kind, kind) << name;
    }
    EXPECT_EQ(open("pipe").error().text, "not a regular file");
  }
}

// A refused access is final on Linux: no other program's handle stands behind it.
TEST(Files, OnlyBusyConflictsMayPass) {
  for (const int code : {EBUSY, ETXTBSY}) {
    EXPECT_TRUE(is_passing_conflict(IoError::from_errno(code))) << code;
  }
  for (const int code : {EACCES, EPERM, ENOENT, ENOSPC, EDQUOT, EIO, EROFS, EEXIST}) {
    EXPECT_FALSE(is_passing_conflict(IoError::from_errno(code))) << code;
  }
  EXPECT_FALSE(is_passing_conflict(IoError::make(IoKind::PermissionDenied, "made here")));
}

// Makes an empty file and sets its last write time.
bool make_file_at(const fs::path& path, std::int64_t seconds, long nanos) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  const struct timespec times[2] = {{0, UTIME_OMIT}, {static_cast<time_t>(seconds), nanos}};
  const bool set = ::futimens(fd, times) == 0;
  ::close(fd);
  return set;
}

TEST(Files, StatusTellsTheLastWriteTime) {
  Scratch folder("orteg-files");
  ASSERT_FALSE(folder.path().empty());
  struct Case {
    std::int64_t seconds;
    long nanos;
  };
  // The second case lies before 1970: the seconds are negative, the nanoseconds still count
  // forward into the second.
  for (const Case& c : {Case{1'700'000'123, 456'789'012}, Case{-315'619'200, 500'000'000}}) {
    const fs::path file = folder.path() / "f";
    ASSERT_TRUE(make_file_at(file, c.seconds, c.nanos));
    auto seen = system().status(file, Links::NoFollow);
    ASSERT_TRUE(seen.has_value());
    EXPECT_EQ(seen->modified_seconds, c.seconds);
    EXPECT_EQ(seen->modified_nanos, static_cast<std::uint32_t>(c.nanos));
    auto dir = system().open_dir(folder.path());
    ASSERT_TRUE(dir.has_value());
    auto at = system().status_at(*dir, "f");
    ASSERT_TRUE(at.has_value());
    EXPECT_EQ(at->modified_seconds, c.seconds);
    EXPECT_EQ(at->modified_nanos, static_cast<std::uint32_t>(c.nanos));
  }
}

// A file rewritten in place and given its old write time back still shows that it changed: its
// change time is the system's own, which no program sets. The system's clock for file times moves
// in ticks of a few milliseconds, so the rewrite is made again until a tick has passed.
TEST(Files, StatusTellsAChangeThatTheWriteTimeHides) {
  Scratch folder("orteg-files");
  ASSERT_FALSE(folder.path().empty());
  const fs::path file = folder.path() / "f";
  ASSERT_TRUE(make_file_at(file, 1'700'000'123, 456'789'012));
  auto first = system().status(file, Links::NoFollow);
  ASSERT_TRUE(first.has_value());
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(first->changed_seconds, st.st_ctim.tv_sec);
  EXPECT_EQ(first->changed_nanos, static_cast<std::uint32_t>(st.st_ctim.tv_nsec));

  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  std::optional<Status> later;
  do {
    ASSERT_TRUE(make_file_at(file, 1'700'000'123, 456'789'012));
    auto seen = system().status(file, Links::NoFollow);
    ASSERT_TRUE(seen.has_value());
    later = *seen;
  } while (later->changed_seconds == first->changed_seconds &&
           later->changed_nanos == first->changed_nanos &&
           std::chrono::steady_clock::now() < give_up);
  EXPECT_EQ(later->modified_seconds, first->modified_seconds);
  EXPECT_EQ(later->modified_nanos, first->modified_nanos);
  EXPECT_GT(std::make_pair(later->changed_seconds, later->changed_nanos),
            std::make_pair(first->changed_seconds, first->changed_nanos));
}

TEST(Files, StatusTellsWhetherEveryReaderMayRunTheFile) {
  Scratch folder("orteg-files");
  ASSERT_FALSE(folder.path().empty());
  const fs::path file = folder.path() / "f";
  ASSERT_TRUE(make_file_at(file, 1'700'000'000, 0));
  struct Case {
    mode_t mode;
    bool runnable;
  };
  for (const Case& c : {Case{0644, false}, Case{0755, true}, Case{0744, false}, Case{0700, true},
                        Case{0600, false}, Case{0000, true}}) {
    ASSERT_EQ(::chmod(file.c_str(), c.mode), 0);
    auto seen = system().status(file, Links::NoFollow);
    ASSERT_TRUE(seen.has_value());
    EXPECT_EQ(seen->runnable, c.runnable) << std::oct << c.mode;
    // A file the system made runnable reads as runnable.
    auto opened = system().open_read(file);
    ASSERT_TRUE(opened.has_value());
    ASSERT_TRUE(system().set_runnable(*opened, true).has_value());
    EXPECT_TRUE(system().status_of(*opened)->runnable) << std::oct << c.mode;
  }
}

}  // namespace
}  // namespace platform::files
