// The log spellings of how a game ended and why it crashed, as the play work writes them:
// a variant's name, then its fields inside braces with a blank inside each brace and its texts
// quoted ("Unknown { sign: \"SIGSEGV\" }").
#pragma once

#include <string>

#include "core/failure.h"
#include "game/run/gamelog.h"

namespace front {

[[nodiscard]] std::string debug_text(const core::GameEnd& end);
[[nodiscard]] std::string debug_text(const game::CrashCause& cause);

}  // namespace front
