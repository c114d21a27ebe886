// Opening for the desktop: the pure choice of what may leave the launcher, as a table. The
// hand-over itself is each system's (linux/main_open_handler_test.cpp).
#include "app/main_open.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/testing/temp_dir.h"
#include "platform/process.h"

namespace app::main {
namespace {

namespace fs = std::filesystem;
using core::testing::read_file;
using core::testing::TempDir;
using core::testing::write_file;
namespace process = platform::process;

constexpr std::string_view kRefused =
    "Ортег: {} не открыт: only https addresses and absolute paths are opened\n";
constexpr auto kHangBound = std::chrono::seconds(20);

// Only the first "{}" is replaced, so the target is put in as it stands, whatever braces it holds
// itself.
std::string refused_line(std::string_view target) {
  std::string line(kRefused);
  line.replace(line.find("{}"), 2, target);
  return line;
}

// explorer_command only decides and starts nothing, and its path check is lexical, so accepted
// rows open no program and their files need not exist.
TEST(ExplorerCommand, OpensOnlyHttpsAddressesAndAbsolutePaths) {
  struct Case {
    std::string target;
    bool select;
    // Empty when the target must be refused.
    std::optional<OpenCommand> command;
  };
  using enum OpenCommand::Action;
  // Spaces, quotes, shell characters and Cyrillic must come out byte for byte: the command carries
  // the text as given, without escaping.
  const std::string odd = "https://orteg.example/a b?q=\"x\";$(id)&n=Ортег";
#ifdef _WIN32
  // Each system needs its own samples, since a path without a drive, such as "/tmp/x", is not
  // absolute on Windows.
  const std::string log = "C:\\Temp\\a b\\лог.txt";
  const std::string report = "C:\\Temp\\a b\\report.zip";
#else
  const std::string log = "/tmp/a b/лог.txt";
  const std::string report = "/tmp/a b/report.zip";
#endif
  const std::vector<Case> cases = {
      {odd, false, OpenCommand{kOpen, odd}},
      {"HTTPS://orteg.example/", false, OpenCommand{kOpen, "HTTPS://orteg.example/"}},
      // Selecting means nothing for an address: it is opened.
      {"https://t.me/orteg_bot", true, OpenCommand{kOpen, "https://t.me/orteg_bot"}},
      {log, false, OpenCommand{kOpen, log}},
      {report, true, OpenCommand{kShowSelected, report}},
      {"http://orteg.example/", false, std::nullopt},
      {"https://", false, std::nullopt},
      {"file:///etc/passwd", false, std::nullopt},
      {"javascript:alert(1)", false, std::nullopt},
      {"relative/path", false, std::nullopt},
      {"-help", false, std::nullopt},
      {"--version", true, std::nullopt},
      {"", false, std::nullopt},
      {std::string("/tmp/a\0b", 8), false, std::nullopt},
      {std::string("https://x\0y", 11), false, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    const auto command = explorer_command(c.target, c.select);
    if (c.command) {
      // Stops the test here, as reading the value of a refused command below would be undefined.
      ASSERT_TRUE(command) << command.error().text;
      EXPECT_EQ(*command, *c.command);
    } else {
      ASSERT_FALSE(command);
      EXPECT_EQ(command.error().text, "only https addresses and absolute paths are opened");
    }
  }
}

TEST(OpenInExplorer, RefusalIsOneLineNamingTheTargetAndToldToTheCaller) {
  for (const std::string target : {"http://orteg.example/", "-x", "javascript:void(0)"}) {
    std::vector<std::string> told;
    ::testing::internal::CaptureStderr();
    // Capturing `told` by reference holds because a refusal calls back before open_in_explorer
    // returns; no detached thread is started for it.
    open_in_explorer(target, false, [&told](std::string_view why) { told.emplace_back(why); });
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), refused_line(target));
    // One element means one call, with the bare reason and without the printed line's prefix.
    EXPECT_EQ(told, std::vector<std::string>{"only https addresses and absolute paths are opened"});
  }
}

}  // namespace
}  // namespace app::main
