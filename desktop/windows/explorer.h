// How the Windows opener calls Explorer, for its tests: the program and the one argument.
#pragma once

#include <string>
#include <string_view>

namespace desktop::opener {

// "explorer.exe" in the system folder: %SystemRoot% when it is set and a whole path, else
// C:\Windows.
[[nodiscard]] std::wstring explorer_program();

// The argument for `target`: /select,"<target>" written as it stands when `select`, else the
// target as one argument of a command line, quoted where it must be.
[[nodiscard]] std::string explorer_argument(std::string_view target, bool select);

}  // namespace desktop::opener
