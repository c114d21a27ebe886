// Threads: starting one that runs on its own, and names of threads, as the system's tools (top, a
// debugger, a crash dump) show them.
#pragma once

#include <cstddef>
#include <expected>
#include <functional>
#include <string>
#include <string_view>

namespace platform::thread {

// Starts threads that run on their own (detached). The system refuses a thread when it runs out
// of them or of memory; a caller then gets the system's text and decides what to do, and the
// body ends without having run. Tests put a refusing one in the environment.
class Threads {
 public:
  virtual ~Threads() = default;
  // Starts `body` on a new thread named `name` (cut as `name_current` cuts it).
  [[nodiscard]] virtual std::expected<void, std::string> start(std::string_view name,
                                                               std::function<void()> body) = 0;
};

// The system's threads; lives for the process.
[[nodiscard]] Threads& system();

// Names the calling thread; the system keeps at most 15 bytes of it, so a longer name is cut
// there, or before, so as not to split a character. Failure is ignored: a name only helps the
// one who looks.
void name_current(std::string_view name);

// Runs `body` on a new thread whose stack is `stack_bytes` long and waits for it to end. Fails
// with the system's text, without running `body`, when such a thread cannot be started.
[[nodiscard]] std::expected<void, std::string> run_with_stack(std::size_t stack_bytes,
                                                              std::function<void()> body);

}  // namespace platform::thread
