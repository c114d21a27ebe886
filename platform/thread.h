// Names of threads, as the system's tools (top, a debugger, a crash dump) show them.
#pragma once

#include <string_view>

namespace platform::thread {

// Names the calling thread; the system keeps at most 15 bytes of it. Failure is ignored: a name
// only helps the one who looks.
void name_current(std::string_view name);

}  // namespace platform::thread
