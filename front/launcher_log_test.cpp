/*
 * Checks the launcher log against real files in temporary folders: names and line layout, pruning,
 * what happens when something else stands at the log's name, repeated view lines and concurrent
 * writers. Most tests prepare a folder, call `LauncherLog::open`, write, then compare the folder's
 * names or the file's bytes. Where exact times matter a `ManualClock` drives the log; elsewhere
 * the real clock runs and the seconds are matched by pattern or not at all. Files are read while
 * the log is still open, which works because lines go straight to the file.
 */
#include "front/launcher_log.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <iterator>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/testing/temp_dir.h"
#include "platform/text_path.h"

namespace front {
namespace {

namespace fs = std::filesystem;
using std::chrono::steady_clock;

// A clock the test moves by hand.
struct ManualClock {
  // Shared, because `open` takes the clock by value and keeps it: the lambda holds this same
  // counter, so a later `advance` reaches a log that is already open. The non-zero start is
  // harmless, since the log uses only differences from its opening time.
  std::shared_ptr<std::atomic<steady_clock::rep>> ticks =
      std::make_shared<std::atomic<steady_clock::rep>>(1'000'000'000);
  MonotonicClock clock() const {
    return [t = ticks] { return steady_clock::time_point(steady_clock::duration(t->load())); };
  }
  void advance(std::chrono::nanoseconds by) {
    ticks->fetch_add(std::chrono::duration_cast<steady_clock::duration>(by).count());
  }
};

// Reads the bytes as they stand, so line ends compare exactly; a file that cannot be opened reads
// as an empty string.
std::string read(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// In binary: a text stream on Windows would write the line end as "\r\n".
void touch(const fs::path& file) { std::ofstream(file, std::ios::binary) << "earlier\n"; }

// The whole text matches the ECMAScript expression. GoogleTest's own regular expressions are
// POSIX ones on Linux but a small subset without brackets on Windows.
MATCHER_P(FullyMatches, expression, "") { return std::regex_match(arg, std::regex(expression)); }

using core::testing::names_in;

TEST(LauncherLog, FileNamePadsTheStartTime) {
  EXPECT_EQ(LauncherLog::file_name(1'765'600'000), "launcher-001765600000.log");
  EXPECT_EQ(LauncherLog::file_name(0), "launcher-000000000000.log");
  // Twelve digits is a minimum width, not a limit: 13 digits come out whole.
  EXPECT_EQ(LauncherLog::file_name(1'234'567'890'123), "launcher-1234567890123.log");
}

TEST(LauncherLog, LineFormat) {
  struct Case {
    double seconds;
    std::string expected;
  };
  // Rounding happens before padding: 99999.99 becomes 100000.0, which fills the 8 characters
  // exactly, while 1234567.89 needs 9 and pushes the text one column to the right.
  const Case cases[] = {
      {0.0, "     0.0 x\n"},      {0.04, "     0.0 x\n"},      {12.5, "    12.5 x\n"},
      {99999.99, "100000.0 x\n"}, {123456.78, "123456.8 x\n"}, {1234567.89, "1234567.9 x\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(LauncherLog::line(c.seconds, "x"), c.expected);
}

TEST(LauncherLog, LinesCountFromOpening) {
  core::testing::TempDir dir;
  ManualClock clock;
  auto log = LauncherLog::open(dir / "logs", 1'765'600'000, clock.clock());
  ASSERT_TRUE(log.path());
  EXPECT_EQ(*log.path(), dir / "logs" / "launcher-001765600000.log");
  log.write("launcher 0.3.2 for linux-x86_64");
  clock.advance(std::chrono::milliseconds(12'500));
  log.write("view Main Play «Играть» «Файлы проверены только что»");
  // Times count from the opening, not from the previous line: 12.5 + 123444.28 = 123456.78,
  // written as 123456.8.
  clock.advance(std::chrono::seconds(123'444) + std::chrono::milliseconds(280));
  log.write("failure NET-01: x");
  EXPECT_EQ(read(*log.path()),
            "     0.0 launcher 0.3.2 for linux-x86_64\n"
            "    12.5 view Main Play «Играть» «Файлы проверены только что»\n"
            "123456.8 failure NET-01: x\n");
}

TEST(LauncherLog, KeepsTheFourNewestEarlierLogs) {
  core::testing::TempDir dir;
  const fs::path logs = dir / "logs";
  fs::create_directories(logs);
  // Six names count as launcher logs, so pruning removes the two that sort first, 100 and 200. The
  // last four names fail the prefix or suffix test (the prefix is case-sensitive and includes the
  // hyphen) and are neither counted nor removed.
  for (const char* name :
       {"launcher-000000000100.log", "launcher-000000000200.log", "launcher-000000000300.log",
        "launcher-000000000400.log", "launcher-000000000500.log", "launcher-000000000600.log",
        "launcher-x.txt", "launcher.log", "Launcher-1.log", "game-000000000100.log"})
    touch(logs / name);
  // Pruning runs before this run's file is made, so four earlier logs and the new one remain, five
  // in all.
  auto log = LauncherLog::open(logs, 700, {});
  ASSERT_TRUE(log.path());
  EXPECT_EQ(names_in(logs),
            (std::set<std::string>{"launcher-000000000300.log", "launcher-000000000400.log",
                                   "launcher-000000000500.log", "launcher-000000000600.log",
                                   "launcher-000000000700.log", "launcher-x.txt", "launcher.log",
                                   "Launcher-1.log", "game-000000000100.log"}));
}

TEST(LauncherLog, NamesThatAreNotUtf8AreLeftAlone) {
  core::testing::TempDir dir;
  const fs::path logs = dir / "logs";
  fs::create_directories(logs);
  // Sorts first. A Linux name may hold bytes that form no character; a Windows name cannot, but it
  // may hold a lone surrogate, which the launcher's text of the name carries as ill-formed UTF-8.
#ifdef _WIN32
  const std::string odd = "launcher-!\xED\xA0\x80.log";
#else
  const std::string odd = "launcher-!\xff.log";
#endif
  touch(logs / platform::text_path::to_path(odd));
#ifdef _WIN32
  if (!names_in(logs).contains(odd)) {
    GTEST_SKIP() << "Wine refuses a file name holding a lone surrogate (CreateFileW fails with "
                    "ERROR_FILE_NOT_FOUND), which Windows allows";
  }
#endif
  // With these five, only log 1 is over the limit of four. The odd name sorts before them, since
  // '!' is below '0', so it would be the first to go if it passed the UTF-8 check.
  for (int i = 1; i <= 5; ++i) touch(logs / LauncherLog::file_name(static_cast<unsigned>(i)));
  auto log = LauncherLog::open(logs, 9, {});
  EXPECT_TRUE(names_in(logs).contains(odd));
  EXPECT_FALSE(names_in(logs).contains(LauncherLog::file_name(1)));
  EXPECT_TRUE(names_in(logs).contains(LauncherLog::file_name(2)));
}

TEST(LauncherLog, AStartInTheSameSecondContinuesTheFile) {
  core::testing::TempDir dir;
  {
    auto first = LauncherLog::open(dir.path(), 5, {});
    first.write("one");
  }
  auto second = LauncherLog::open(dir.path(), 5, {});
  second.write("two");
  ASSERT_TRUE(second.path());
  // Both lines in one file show that the second opening appended instead of truncating.
  EXPECT_THAT(read(*second.path()), FullyMatches(" +[0-9.]+ one\n +[0-9.]+ two\n"));
}

TEST(LauncherLog, WithoutAFolderThereIsNoLog) {
  core::testing::TempDir dir;
  // Creating "data/logs" fails under a plain file, so `open` skips both pruning and opening.
  touch(dir / "data");  // a file where the data folder must be
  auto log = LauncherLog::open(dir / "data" / "logs", 5, {});
  EXPECT_FALSE(log.path());
  log.write("nothing");
  // True although nothing reaches a disk: the result says that the line differs from the last view
  // line, not that a write succeeded.
  EXPECT_TRUE(log.write_view_line("view Login Wait «Подключение» «x»"));
  EXPECT_EQ(names_in(dir.path()), std::set<std::string>{"data"});
}

TEST(LauncherLog, AnUnopenableFileLeavesNoPath) {
  core::testing::TempDir dir;
  // A folder is the one non-file entry that `open_append` does not remove, so the attempt ends
  // without a file.
  fs::create_directories(dir / LauncherLog::file_name(5));  // a folder where the file must be
  auto log = LauncherLog::open(dir.path(), 5, {});
  EXPECT_FALSE(log.path());
  log.write("nothing");
}

TEST(LauncherLog, APipeAtTheLogsNameIsReplacedWithoutWaiting) {
#ifdef _WIN32
  GTEST_SKIP() << "a named pipe in a folder is a POSIX file; Windows has none";
#else
  core::testing::TempDir dir;
  const fs::path pipe = dir / LauncherLog::file_name(5);
  core::testing::make_fifo(pipe);
  // Copied out because the log is destroyed when the lambda ends.
  std::optional<fs::path> opened;
  ASSERT_TRUE(core::testing::ends_without_writer({pipe}, [&] {
    auto log = LauncherLog::open(dir.path(), 5, {});
    log.write("after a pipe");
    opened = log.path();
  }));
  ASSERT_TRUE(opened);
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(pipe)));
  EXPECT_THAT(core::testing::read_file(pipe), testing::HasSubstr("after a pipe"));
#endif
}

// A link at the name is not followed: the file it names stays as it was.
TEST(LauncherLog, ALinkAtTheLogsNameIsReplacedAndNotFollowed) {
  core::testing::TempDir dir;
  touch(dir / "elsewhere");
  const fs::path link = dir / LauncherLog::file_name(6);
  core::testing::make_symlink(dir / "elsewhere", link);
  auto log = LauncherLog::open(dir.path(), 6, {});
  log.write("after a link");
  ASSERT_TRUE(log.path());
  // `symlink_status` looks at the entry itself; `status` would follow a link to "elsewhere" and
  // report a regular file even if the link were still there.
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(link)));
  EXPECT_EQ(core::testing::read_file(dir / "elsewhere"), "earlier\n");
}

TEST(LauncherLog, ViewLinesAreWrittenOnlyWhenTheyChange) {
  core::testing::TempDir dir;
  ManualClock clock;
  auto log = LauncherLog::open(dir.path(), 5, clock.clock());
  EXPECT_TRUE(log.write_view_line("view Main Load «Загрузка»"));
  EXPECT_FALSE(log.write_view_line("view Main Load «Загрузка»"));
  log.write("failure NET-02: x");  // other lines do not reset the check
  EXPECT_FALSE(log.write_view_line("view Main Load «Загрузка»"));
  EXPECT_TRUE(log.write_view_line("view Main Play «Играть» «Файлы проверены только что»"));
  // Only the last view line is remembered, so a text seen earlier is written again once another
  // view has come between.
  EXPECT_TRUE(log.write_view_line("view Main Load «Загрузка»"));
  EXPECT_EQ(read(*log.path()),
            "     0.0 view Main Load «Загрузка»\n"
            "     0.0 failure NET-02: x\n"
            "     0.0 view Main Play «Играть» «Файлы проверены только что»\n"
            "     0.0 view Main Load «Загрузка»\n");
}

TEST(LauncherLog, LinesFromManyThreadsNeverInterleave) {
  core::testing::TempDir dir;
  auto log = LauncherLog::open(dir.path(), 5, {});
  const std::string long_text(3000, 'x');
  constexpr int kThreads = 4;
  constexpr int kLines = 200;
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      // `t` is captured by value because the loop changes it while earlier threads run; the log
      // and the text outlive the threads and can go by reference.
      threads.emplace_back([&log, &long_text, t] {
        for (int i = 0; i < kLines; ++i) log.write(std::to_string(t) + " " + long_text);
      });
    }
  }
  const std::string content = read(*log.path());
  std::size_t count = 0;
  std::size_t start = 0;
  while (start < content.size()) {
    const std::size_t end = content.find('\n', start);
    ASSERT_NE(end, std::string::npos);
    EXPECT_THAT(content.substr(start, end - start), FullyMatches(" +[0-9]+\\.[0-9] [0-3] x+"));
    // 8 for the seconds, a blank, the thread's digit, a blank and 3000 letters make 3011; the line
    // feed at `end` is not counted. A fragment of another line would change this length or break
    // the pattern.
    EXPECT_EQ(end - start, 8 + 1 + 1 + 1 + long_text.size());
    ++count;
    start = end + 1;
  }
  // 4 × 200 = 800 lines, so none was lost either.
  EXPECT_EQ(count, static_cast<std::size_t>(kThreads * kLines));
}

}  // namespace
}  // namespace front
