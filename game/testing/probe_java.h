// For the tests of the Java probe: a stand-in Java that answers it, placed where a build's Java
// stands. On Linux the stand-in Java of the game tests (core/testing/standin_java.h); on Windows,
// where that is a Linux program, the probe's own stand-in (probe_java_windows.cpp), which lies
// beside the test program. Both read "standin.*" properties from "standin.args" beside them.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace game::testing {

// Places the stand-in at `relative` ("/"-separated, ASCII) in `folder`, steered by `steering`
// ("-Dstandin.version=21" …), making the folders on the way; gives its path.
std::filesystem::path place_probe_java(const std::filesystem::path& folder,
                                       std::string_view relative,
                                       const std::vector<std::string>& steering = {});

}  // namespace game::testing
