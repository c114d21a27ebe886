// The launcher's one window: a top-level window of the system holding the web view (web_view.h)
// that shows the page, which draws its own caption when the window is frameless.
//
// Contract:
//   - Every member runs on the loop's thread (loop.h); the events come there too.
//   - A close asked by the frame's button, the system or `post_close` is never carried out: it is
//     reported as `Event::kCloseAsked` and the program decides.
//   - A veiled window (`show_veiled`) is shown as far as the web view can tell, so that its page
//     paints, while the screen shows what lies beneath it and it takes no click, no focus and no
//     place in the task bar (veil.h); `unveil` gives it back what its `Options` says.
//   - Questions (visible, minimized, work area) that the system cannot answer count as visible,
//     not minimized and no work area.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "desktop/web_view.h"

// The Windows headers name a function of theirs MessageBox through a macro, which would rename the
// type below in whatever file included them first.
#ifdef MessageBox
#undef MessageBox
#endif

namespace desktop::window {

struct Options {
  std::string title;
  double width = 0, height = 0;  // the inner size in logical pixels
  bool centered = true;
  bool resizable = false;
  bool closable = true;
  bool visible = false;
  bool decorations = false;
  bool focus = true;  // takes the focus when mapped
  bool fullscreen = false;
  bool maximized = false;
  bool always_on_top = false;
  bool skip_taskbar = false;
  bool focusable = true;
};

enum class Event : std::uint8_t {
  kFocusGained,
  kFocusLost,
  kSizeChanged,  // also a change of the minimized state
  kCloseAsked,
};

// A rectangle in logical pixels.
struct Area {
  int x = 0, y = 0, width = 0, height = 0;
  friend bool operator==(const Area&, const Area&) = default;
};

// One square picture of the window's icon, four bytes a pixel (red, green, blue, alpha).
struct Picture {
  int size = 0;
  std::vector<std::uint8_t> rgba;
};

// A message of the program's own: a title, a text and one button that ends it.
struct MessageBox {
  std::string title;
  std::string text;
  std::string button;
  // A message shown alone (`message_alone`) may have a second button, before `button`, that the
  // caller acts on (it opens a page): its label, or empty for none.
  std::string link = {};
};

struct Error {
  std::string text;
  // What the system lacks for the web view, which the player must mend (on Windows: no WebView2
  // runtime is installed, or the program's loader of it is missing); nothing of the view was
  // started then.
  web_view::Lack lack = web_view::Lack::kNothing;
};

class Window {
 public:
  virtual ~Window() = default;

  [[nodiscard]] virtual web_view::WebView& view() = 0;
  [[nodiscard]] virtual const web_view::WebView& view() const = 0;

  // The window's events; the handler may be replaced, and runs from its own copy.
  virtual void set_event_handler(std::function<void(Event)> handler) = 0;

  // The icon at each size of `pictures`, also the default of the program's other windows.
  virtual void set_icon(const std::vector<Picture>& pictures) = 0;

  virtual void show() = 0;
  // Shows the window and gives it the focus.
  virtual void show_and_focus() = 0;
  virtual void minimize() = 0;
  // Takes the window out of the minimized state.
  virtual void restore() = 0;
  [[nodiscard]] virtual bool visible() const = 0;
  [[nodiscard]] virtual bool minimized() const = 0;
  // Asks the window to close exactly as its frame's close button does, once the caller returned.
  virtual void post_close() = 0;
  // Moves the window with the pointer from the last press of the main button in it; nothing
  // without one.
  virtual void start_drag() = 0;

  // The work area (what the panels leave free) of the monitor the window is on.
  [[nodiscard]] virtual std::optional<Area> work_area() = 0;
  virtual void resize(int width, int height) = 0;
  virtual void move(int x, int y) = 0;

  virtual void show_veiled() = 0;
  virtual void unveil() = 0;
  [[nodiscard]] virtual bool veiled() const = 0;

  // Shows `message` over the window; `answered` runs once when the player ends it by any means.
  virtual void message(const MessageBox& message, std::function<void()> answered) = 0;

  // The window as the system's toolkit knows it: a dialog's owner, and the tests of this system's
  // side.
  [[nodiscard]] virtual void* native() const = 0;
};

// A window of `options` holding a web view of `page`, hidden unless `options` says visible; nothing
// is loaded yet. Fails when there is no display, or no engine for the view.
[[nodiscard]] std::expected<std::unique_ptr<Window>, Error> create(const Options& options,
                                                                   web_view::Options page);

// How a message shown alone ended.
enum class MessageEnd : std::uint8_t {
  kClosed,  // by the player: its button, its close, Escape
  kLink,    // by its link button
  kEnded,   // by `end_message_alone`, or by a close asked of the program from outside
};

// Shows `message` when the program has no window to show it over (its window could not be made,
// or a start failed before it), and returns once it was ended, saying how. On Windows, while it
// is shown, the program has a hidden window of the class by which the installer finds a
// launcher, whose close ends the message (kEnded). On the loop's thread.
[[nodiscard]] MessageEnd message_alone(const MessageBox& message);

// Ends the message `message_alone` shows (kEnded); when none is shown, the next one ends so at
// once. On the loop's thread.
void end_message_alone();

// Whether the player who started the program sees what it writes to its error output: on Linux
// the program is started from a terminal (or a desktop that keeps the output); a Windows window
// program has no error output that anybody reads, and says what it must in messages instead.
[[nodiscard]] bool error_output_seen();

}  // namespace desktop::window
