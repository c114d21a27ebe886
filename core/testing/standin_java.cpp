// The stand-in Java of the tests; see standin_java.h.
#include "core/testing/standin_java.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace core::testing {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kArgsFile = "standin.args";

}  // namespace

fs::path standin_java() { return ORTEG_DEVNET_JAVA; }

fs::path place_standin_java(const fs::path& instance, std::string_view relative,
                            const std::vector<std::string>& args) {
  const fs::path java = instance / relative;
  fs::create_directories(java.parent_path());
  // Without overwriting, a second placing at the same path would throw.
  fs::copy_file(standin_java(), java, fs::copy_options::overwrite_existing);
  const fs::path args_file = java.parent_path() / kArgsFile;
  // Removed even when `args` is empty, so arguments of an earlier placing do not steer this one; a
  // file that is not there is no error.
  fs::remove(args_file);
  if (!args.empty()) {
    std::ofstream out(args_file, std::ios::binary);
    for (const auto& arg : args) out << arg << '\n';
  }
  return java;
}

nlohmann::json standin_echo(std::string_view output, std::string_view what) {
  const std::string prefix = "standin " + std::string(what) + " ";
  std::istringstream lines{std::string(output)};
  for (std::string line; std::getline(lines, line);) {
    // The space ending the prefix keeps "env" from matching a longer word that begins with it. The
    // first matching line wins, and text after it that is not JSON throws.
    if (line.starts_with(prefix)) return nlohmann::json::parse(line.substr(prefix.size()));
  }
  ADD_FAILURE() << "no " << prefix << "in " << output;
  return nullptr;
}

std::optional<std::string> wait_standin_ready(const platform::files::File& output) {
  std::string said;
  // The whole text is searched after each read, since the words may arrive split, as "standin re"
  // and then "ady".
  while (said.find("standin ready") == std::string::npos) {
    char buffer[256];
    const ssize_t got = ::read(output.fd(), buffer, sizeof buffer);
    // Zero is the end of the pipe and a negative count a failed read; both give none.
    if (got <= 0) return std::nullopt;
    said.append(buffer, static_cast<std::size_t>(got));
  }
  return said;
}

}  // namespace core::testing
