// The stand-in Java runtime of the tests (the program devnet_java; its header comment says how
// its arguments and its "standin.args" file steer it), and placing it into an instance folder as
// a build would have it there.
#pragma once

#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/files.h"

namespace core::testing {

// The built stand-in program.
[[nodiscard]] std::filesystem::path standin_java();

// Copies the stand-in to `relative` ("/"-separated) in `instance`, making the folders on the way,
// and writes `args` as the lines of "standin.args" beside it (no file when empty, an older one
// removed). Gives the copy's path.
std::filesystem::path place_standin_java(const std::filesystem::path& instance,
                                         std::string_view relative,
                                         const std::vector<std::string>& args = {});

// The JSON the stand-in printed after "standin {what} " in `output` (its log): what it echoes of
// its argument vector ("argv"), environment ("env"), working folder ("cwd") or ticket
// ("ticket"). A test failure and null when it printed no such line.
[[nodiscard]] nlohmann::json standin_echo(std::string_view output, std::string_view what);

// Reads the output pipe `output` of a started stand-in until it says "standin ready"; what it
// said, or none when it ended first. A game of an earlier run has long been running; right after
// its start the system may still be laying out its arguments (they read as empty then), so a
// test that plays such a game waits for this first.
[[nodiscard]] std::optional<std::string> wait_standin_ready(const platform::files::File& output);

}  // namespace core::testing
