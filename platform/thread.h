// Names of threads, as the system's tools (top, a debugger, a crash dump) show them.
#pragma once

#include <cstddef>
#include <expected>
#include <functional>
#include <string>
#include <string_view>

namespace platform::thread {

// Names the calling thread; the system keeps at most 15 bytes of it. Failure is ignored: a name
// only helps the one who looks.
void name_current(std::string_view name);

// Runs `body` on a new thread whose stack is `stack_bytes` long and waits for it to end. Fails
// with the system's text, without running `body`, when such a thread cannot be started.
[[nodiscard]] std::expected<void, std::string> run_with_stack(std::size_t stack_bytes,
                                                              std::function<void()> body);

}  // namespace platform::thread
