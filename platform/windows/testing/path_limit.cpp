// Linked into every test program of the Windows build: holds the file operations to the limit
// Windows puts on a path that is not in the "\\?\" form, from before the first test on, so that
// a path that escapes the long form fails under Wine (which has no such limit) as it would fail
// on a player's computer.
#include "platform/windows/system.h"

namespace {

struct HeldToPathLimit {
  HeldToPathLimit() { platform::windows::hold_to_path_limit(); }
};

const HeldToPathLimit held_to_path_limit;

}  // namespace
