// The opening tests' launcher: `open_probe <target> <select 0|1> <wait>` opens as the launcher
// does, in a process whose XDG folders and session bus the test chose, then waits as <wait>
// says before it ends:
//   record  until the recording handler has written ORTEG_OPEN_RECORD and no child of this
//           process is left, collected or not; prints "reaped" then (exit 3 when the record never
//           comes, 4 when a child is left);
//   input   until its standard input ends (the test has seen what it waited for);
//   told    until the opening has told its failure (exit 5 when it never does);
//   none    not at all.
// A failure told to the caller is printed as "unopened: {why}", before "reaped".
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <thread>

#include "app/main_open.h"

namespace {

constexpr auto kHangBound = std::chrono::seconds(20);

std::atomic<bool> told{false};

bool has_children() {
  siginfo_t info{};
  // WNOWAIT leaves an ended child uncollected, so that only the launcher's own thread collects.
  return ::waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) == 0 || errno != ECHILD;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) return 2;
  const std::string_view wait = argv[3];
  app::main::open_in_explorer(argv[1], std::string_view(argv[2]) == "1", [](std::string_view why) {
    const std::string line = "unopened: " + std::string(why) + "\n";
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
    told = true;
  });
  if (wait == "told") {
    const auto end = std::chrono::steady_clock::now() + kHangBound;
    while (!told) {
      if (std::chrono::steady_clock::now() > end) return 5;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return 0;
  }
  if (wait == "input") {
    char byte = 0;
    while (::read(STDIN_FILENO, &byte, 1) > 0) {
    }
    return 0;
  }
  if (wait != "record") return 0;
  const char* record = std::getenv("ORTEG_OPEN_RECORD");
  const auto end = std::chrono::steady_clock::now() + kHangBound;
  while (record == nullptr || !std::filesystem::exists(record)) {
    if (std::chrono::steady_clock::now() > end) return 3;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  while (has_children()) {
    if (std::chrono::steady_clock::now() > end) return 4;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::puts("reaped");
  return 0;
}
