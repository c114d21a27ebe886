// The stand-in Java keeps the steering contract its header states: the tool commands, the files a
// game leaves, the ways it ends, and the "standin.args" file beside it.
#include <fcntl.h>
#include <signal.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "core/testing/standin_java.h"
#include "core/testing/temp_dir.h"
#include "platform/process.h"

namespace devnet {
namespace {

namespace fs = std::filesystem;
using core::testing::read_file;
using core::testing::TempDir;
using platform::process::Exit;
using ::testing::HasSubstr;

class StandinJava : public ::testing::Test {
 protected:
  // Runs the stand-in placed at "bin/java" with `args`, in `temp_`, its output into "out.log".
  Exit run(const std::vector<std::string>& args, const std::vector<std::string>& file = {}) {
    const fs::path java = core::testing::place_standin_java(temp_.path(), "bin/java", file);
    auto log = platform::files::File(
        ::open((temp_ / "out.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    auto child = platform::process::system().spawn({.program = java,
                                                    .args = args,
                                                    .dir = temp_.path(),
                                                    .output = platform::process::Sink::to(log),
                                                    .error = platform::process::Sink::to(log)});
    EXPECT_TRUE(child.has_value());
    if (!child) return {};
    return child->wait().value_or(Exit{});
  }
  std::string output() { return read_file(temp_ / "out.log"); }

  TempDir temp_;
};

TEST_F(StandinJava, RunsAsAStepTool) {
  EXPECT_EQ(run({"-Xmx64M", "-jar", "tools/step.jar", "--write", "out/a.txt", "made by a step",
                 "--copy", "out/a.txt", "out/deep/b.txt"}),
            (Exit{Exit::Kind::Code, 0}));
  EXPECT_EQ(read_file(temp_ / "out/a.txt"), "made by a step");
  EXPECT_EQ(read_file(temp_ / "out/deep/b.txt"), "made by a step");
  EXPECT_THAT(output(), HasSubstr("standin argv "));

  EXPECT_EQ(run({"-jar", "tools/step.jar", "--shout"}), (Exit{Exit::Kind::Code, 2}));
  EXPECT_EQ(run({"-Dstandin.exit=3", "-jar", "tools/step.jar"}), (Exit{Exit::Kind::Code, 3}));
}

TEST_F(StandinJava, LeavesWhatAGameLeaves) {
  EXPECT_EQ(run({"-Dstandin.note={\"format\":1,\"kind\":\"disconnect\"}",
                 "-Dstandin.crash_report=crash-1.txt", "-Dstandin.hs_err=true", "-cp", "g.jar",
                 "game.Main"}),
            (Exit{Exit::Kind::Code, 0}));
  EXPECT_EQ(read_file(temp_ / "launcher-exit.json"), R"({"format":1,"kind":"disconnect"})");
  EXPECT_THAT(read_file(temp_ / "crash-reports/crash-1.txt"), HasSubstr("Crash Report"));
  bool hs_err = false;
  for (const auto& entry : fs::directory_iterator(temp_.path())) {
    hs_err |= entry.path().filename().string().starts_with("hs_err_pid");
  }
  EXPECT_TRUE(hs_err);
}

TEST_F(StandinJava, EndsAsTold) {
  EXPECT_EQ(run({"-Dstandin.signal=6", "game.Main"}), (Exit{Exit::Kind::Signal, SIGABRT}));
  EXPECT_EQ(run({"-Dstandin.exit=1", "-Dstandin.exit=4", "game.Main"}),
            (Exit{Exit::Kind::Code, 4}));
  EXPECT_EQ(run({}), (Exit{Exit::Kind::Code, 1}));
  EXPECT_THAT(output(), HasSubstr("no main class"));
}

TEST_F(StandinJava, TheProbeIsSteeredByTheFileBesideIt) {
  EXPECT_EQ(run({"-version"}, {"-Dstandin.version=1.8.0_392"}), (Exit{Exit::Kind::Code, 0}));
  EXPECT_THAT(output(), HasSubstr("java version \"1.8.0_392\""));
  // The command line wins over the file.
  EXPECT_EQ(run({"-Dstandin.exit=0", "-version"}, {"-Dstandin.exit=5"}),
            (Exit{Exit::Kind::Code, 0}));
  EXPECT_THAT(output(), HasSubstr("openjdk version \"17.0.9\""));
}

TEST_F(StandinJava, TheGamesWaitDoesNotHoldTheProbe) {
  // The file never appears: a probe that waited for it would never end.
  const std::vector<std::string> file = {"-Dstandin.play_until=" + (temp_ / "never").string()};
  EXPECT_EQ(run({"-version"}, file), (Exit{Exit::Kind::Code, 0}));
  // The game does wait for it; once it exists the game ends.
  const std::vector<std::string> there = {"-Dstandin.play_until=" + (temp_ / "out.log").string()};
  EXPECT_EQ(run({"-cp", "game.jar", "game.Main"}, there), (Exit{Exit::Kind::Code, 0}));
  EXPECT_THAT(output(), HasSubstr("standin ready"));
}

// The stand-in ends but its child keeps the standard handles until the latch file exists: a
// reader of its error output sees no end before that, and the end right after.
TEST_F(StandinJava, ALingeringChildHoldsTheOutputUntilTheLatch) {
  const fs::path latch = temp_ / "latch";
  const fs::path java = core::testing::place_standin_java(temp_.path(), "bin/java");
  auto child =
      platform::process::system().spawn({.program = java,
                                         .args = {"-Dstandin.linger=" + latch.string(), "-version"},
                                         .error = platform::process::Sink::pipe()});
  ASSERT_TRUE(child.has_value());
  EXPECT_EQ(child->wait(), (Exit{Exit::Kind::Code, 0}));
  const auto helper = static_cast<pid_t>(std::stol(read_file(fs::path(latch.string() + ".pid"))));
  EXPECT_EQ(::kill(helper, 0), 0) << "the child outlives the stand-in";
  // Everything the stand-in wrote is there, and then nothing: the pipe has not ended.
  std::vector<std::uint8_t> buffer(65536);
  std::string seen;
  for (;;) {
    auto got = platform::process::read_now(child->error(), buffer);
    ASSERT_TRUE(got.has_value());
    if (!*got) break;
    ASSERT_NE(**got, 0U) << "the pipe ended while the child held it";
    seen.append(reinterpret_cast<const char*>(buffer.data()), **got);
  }
  EXPECT_THAT(seen, HasSubstr("openjdk version \"17.0.9\""));
  core::testing::write_file(latch, "");
  // The child lets go once the latch is there; the reader then sees the end.
  EXPECT_EQ(platform::process::read(child->error(), buffer), std::size_t{0});
}

// A run steers the game from its working folder (the player's side of the build) and leaves
// the published build alone; the probe and the step tools never read that file.
TEST_F(StandinJava, TheGameIsSteeredByTheFileInItsWorkingFolder) {
  core::testing::write_file(temp_ / "standin.args", "-Dstandin.exit=7\n");
  EXPECT_EQ(run({"-cp", "game.jar", "game.Main"}), (Exit{Exit::Kind::Code, 7}));
  // After the file beside the program, before the command line.
  EXPECT_EQ(run({"-cp", "game.jar", "game.Main"}, {"-Dstandin.exit=5"}),
            (Exit{Exit::Kind::Code, 7}));
  EXPECT_EQ(run({"-Dstandin.exit=0", "-cp", "game.jar", "game.Main"}), (Exit{Exit::Kind::Code, 0}));
  EXPECT_EQ(run({"-version"}), (Exit{Exit::Kind::Code, 0}));
  EXPECT_EQ(run({"-jar", "tools/step.jar"}), (Exit{Exit::Kind::Code, 0}));
}

}  // namespace
}  // namespace devnet
