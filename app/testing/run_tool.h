// Running a build tool from a test: a shell command of the test's own making, its exit status
// and what it wrote to its output and error streams.
#pragma once

#include <cstdio>
#include <filesystem>
#include <string>

namespace app::testing {

struct ToolRun {
  int status = -1;
  std::string output;
};

inline ToolRun run(const std::string& command) {
  ToolRun ran;
  std::FILE* pipe = popen((command + " 2>&1").c_str(), "r");
  if (pipe == nullptr) return ran;
  char buffer[4096];
  for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) {
    ran.output.append(buffer, n);
  }
  ran.status = pclose(pipe);
  return ran;
}

inline std::string quoted(const std::filesystem::path& path) { return "'" + path.string() + "'"; }

}  // namespace app::testing
