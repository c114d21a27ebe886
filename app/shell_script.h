// The window shell's script interface (shell.js), compiled into the program at build time.
#pragma once

#include <string_view>

namespace app::shell_script {

// The script's text, exactly as shell.js holds it.
[[nodiscard]] std::string_view text();

}  // namespace app::shell_script
