// The program's event loop on the main thread, and the single-instance guard that a start of the
// program claims before its loop runs.
//
// Contract:
//   - `post` may be called from any thread, with or without a loop object, before or while the loop
//     runs: the task runs later on the main thread, never inside the call that posted it, and
//     tasks run in the order they were posted. A task posted after the loop ended may never run.
//   - The guard is claimed by the program's identifier; a second start of the program hands over
//     to the first, whose `again` callback runs on its loop, and ends. A copy that has nothing
//     to hand over to (a start that failed, showing only its message) declines: a second start
//     then runs as the first once that copy has ended, or at once.
//   - An exit the program did not ask for (a system's request to end it) is put to `exit_asked`,
//     on the loop, which answers whether it may go on and ends nothing itself; the loop ends
//     when it may. The end of the system's session is first only a question, which another
//     program may still cancel: the loop ends when the session does (`set_session_end`).
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace desktop::loop {

using Task = std::function<void()>;

struct Error {
  std::string text;
  // Another copy holds the guard but answers no hand-over.
  bool silent_copy = false;
};

struct Options {
  std::string name;  // the program's name as the desktop shows it
  std::string id;    // the program's identifier, which the guard claims
};

// Runs `task` on the main thread's loop, later.
void post(Task task);

// What runs before any thread and any window: the system's choices that the page's engine reads
// from the process's environment.
void prepare();

class Loop {
 public:
  virtual ~Loop() = default;

  // Claims the guard: true when this start is the first, false when another copy runs and this
  // start was handed over to it.
  [[nodiscard]] virtual std::expected<bool, Error> claim() = 0;

  // `handler` answers, on the loop, whether an exit the program did not ask for may go on; the
  // loop ends then (a signal on Linux), or answers the system's question with it (the end of the
  // session on Windows, which goes on only with `set_session_end`).
  virtual void set_exit_asked(std::function<bool()> handler) = 0;

  // `ending` runs on the loop when the system ends the session for good (on Windows, once every
  // program said yes and none cancelled): the program's shutdown is done inside it, which is all
  // the time the system gives, and it ends the process. Without one the loop ends. Never on
  // Linux, whose session's end is a signal (`set_exit_asked`).
  virtual void set_session_end(Task ending) = 0;

  // From now on this copy takes no hand-over: a second start is told so, and `asked` runs on the
  // loop (for this copy to end sooner: the second start runs once it has). On Linux this copy
  // lets go of its name, so that a second start is the first.
  virtual void decline_hand_over(Task asked) = 0;

  // Runs the loop until `quit`: `started` runs on its first turn, `again` each time another start
  // of the program hands over to this one. Gives the loop's own status, or 128 and the signal's
  // number when a signal's exit that `exit_asked` let go on ended it (Linux); a signal answered
  // by going on leaves no trace in it.
  virtual int run(Task started, Task again) = 0;
  // Ends the loop; from any thread.
  virtual void quit() = 0;

  // After `run` has returned: lets go of the guard and starts the program again with `args` (its
  // own name first) in place of this process. Comes back only when that failed.
  virtual void restart(const std::vector<std::string>& args) = 0;
};

// The system's loop; fails when there is no display to open a window on or the identifier is
// refused.
[[nodiscard]] std::expected<std::unique_ptr<Loop>, Error> open(const Options& options);

}  // namespace desktop::loop
