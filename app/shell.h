// The application handle: the window shell of this run as every handler, page command and the
// host interface reach it. One per run; copies share it.
//
// Threads: the loop runs on the main thread. `post`, `exit`, `front` and `dialogs` may be called
// from any thread; everything that touches a window (`main_window`, `set_main_window`,
// `loop`) only on the main thread. A posted task always runs later on the main thread, never
// inside the call that posted it, and tasks run in the order they were posted.
#pragma once

#include <functional>
#include <memory>
#include <optional>

#include "app/page_window.h"
#include "desktop/loop.h"
#include "front/shell.h"
#include "front/task.h"
#include "front/view/view.h"

namespace front {
class Front;
}  // namespace front

namespace app {

class Dialogs;

class Application {
 public:
  // A handle with no window shell yet (tests of the handlers, and main before it builds one).
  Application();

  // Runs `task` on the main thread, after the call returns. A task posted after the loop ended
  // never runs.
  void post(std::function<void()> task) const;

  // Asks the loop to end; the program then exits with `code`. The first request's code counts.
  void exit(int code) const;
  // The code the program ends with, once an exit was asked.
  [[nodiscard]] std::optional<int> exit_code() const;
  // Ends the loop with code 0 so that the program starts itself again once the shell is gone.
  void restart() const;
  [[nodiscard]] bool restarting() const;

  // The shared state setup registers: none before. `background` tells when the front's
  // background thread has ended.
  [[nodiscard]] std::shared_ptr<front::Front> front() const;
  void set_front(std::shared_ptr<front::Front> front,
                 std::shared_ptr<const front::ThreadEnd> background = nullptr) const;
  [[nodiscard]] std::shared_ptr<const front::ThreadEnd> background_end() const;
  [[nodiscard]] std::shared_ptr<Dialogs> dialogs() const;
  void set_dialogs(std::shared_ptr<Dialogs> dialogs) const;

  // The window "main"; null before setup created it.
  [[nodiscard]] PageWindow* main_window() const;
  void set_main_window(std::unique_ptr<PageWindow> window) const;

  // The desktop's loop; null before main opened it. Not owned.
  [[nodiscard]] desktop::loop::Loop* loop() const;
  void set_loop(desktop::loop::Loop* loop) const;

  // Whether two handles are one application.
  friend bool operator==(const Application& a, const Application& b) {
    return a.state_ == b.state_;
  }

  struct State;

 private:
  std::shared_ptr<State> state_;
};

// The host interface the front reaches the window through. Any thread may call it; every
// window operation is posted to the main thread, so no call waits for the loop.
//   - `emit` writes the view's JSON on the calling thread (in the order of the front's numbers,
//     since the front emits under its last-view lock) and posts its delivery: the page gets the
//     event "view" with the JSON as an argument value, never pasted into script text. A page
//     that does not listen, or a window not yet made, drops it. The text is wiped once
//     delivered or dropped: a view may carry a bot link shown to be copied.
//   - `window`: 0 minimizes the window "main", 1 reveals it, anything else ends the program
//     with code 0.
//   - `open`: an https address to the desktop's handler; a failure is one line on the error
//     output, "Ортег: ссылка не открылась: {}", naming the error and not the address, and comes
//     back to the front with the same error, so that the screen the player pressed on says so.
class AppShell final : public front::Shell {
 public:
  explicit AppShell(Application app) : app_(std::move(app)) {}

  void emit(const front::View& view) override;
  void window(std::uint8_t code) override;
  [[nodiscard]] std::expected<void, front::NotOpened> open(std::string_view address) override;

 private:
  Application app_;
};

}  // namespace app
