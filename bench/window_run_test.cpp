// The window benchmarks' reading of files: what a file that is gone, or that cannot be read to
// its end, gives.
#include "bench/window_run.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "core/testing/temp_dir.h"

namespace bench::window {
namespace {

TEST(ReadFile, GivesTheWholeFileAndNothingForOneThatCannotBeRead) {
  core::testing::TempDir temp;
  std::string bytes;
  for (int i = 0; i < 3000; ++i) bytes += std::to_string(i) + '\n';  // several reads' worth
  core::testing::write_file(temp / "whole", bytes);
  EXPECT_EQ(read_file(temp / "whole"), bytes);
  EXPECT_EQ(read_file(temp / "none"), "");
  // A folder opens and then fails its first read, as a process's file under /proc does when the
  // process ends between the two (ESRCH): read as gone, never thrown.
  EXPECT_EQ(read_file(temp.path()), "");
}

TEST(ReadFile, AProcessStatIsReadWhileItLivesAndIsGoneOnceItHasEnded) {
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::pause();
    ::_exit(0);
  }
  const std::string stat = "/proc/" + std::to_string(child) + "/stat";
  EXPECT_TRUE(read_file(stat).starts_with(std::to_string(child) + " ("));
  ::kill(child, SIGKILL);
  ASSERT_EQ(::waitpid(child, nullptr, 0), child);
  EXPECT_EQ(read_file(stat), "");
}

}  // namespace
}  // namespace bench::window
