// The web view inside the launcher's window: it shows the page, carries the page's calls to the
// program with a reply for each, delivers the program's events to the page, and reports what it
// refused and when the page's engine ended. What the page may reach, what the page's files are and
// which calls are taken is the program's to decide (the callbacks of `Options` and the message
// handler); the view only carries.
//
// Contract:
//   - The page is served from the custom scheme `Options::scheme`, registered as secure and
//     CORS-enabled; every request to it is answered at once by `Options::serve` on the loop.
//     Where the engine reaches a program's own content only over plain HTTP (WebView2), a scheme
//     `s` is served at the origin "http://s.localhost" instead, the addresses the program is
//     given and gives are in that form, and every other request of the page is refused.
//   - Every navigation of any frame is put to `Options::navigates`; a refused one, a new window and
//   a
//     dropped file or link are refused and reported to the refusal observer.
//   - `Options::script` is placed in the top frame at document start.
//   - The page reaches no native dialog of the engine's (printing, script dialogs, file and colour
//     choosers, sign-in prompts, notifications, permission requests): each is refused at once so
//     that the page goes on.
//   - A message from the page becomes a `Message`: its name, the frame token it sent, the address
//     the main frame shows, and its arguments as JSON text without their secret fields
//     (`Options::secret_keys`), which the shell's script sends as the numbers of their UTF-8 bytes
//     and which are copied straight into wiping buffers, the message's own numbers overwritten.
//   - Every member runs on the loop's thread (loop.h) except `Responder::answer`.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/secret.h"

namespace desktop::web_view {

// What the computer lacks for the view, which the player can mend, when a view cannot be made.
enum class Lack : std::uint8_t {
  kNothing,  // nothing the player can mend: the view failed otherwise
  kRuntime,  // the engine is not installed (Windows: the WebView2 runtime)
  kLoader,   // the engine's loader that comes with the program (Windows: WebView2Loader.dll
             // beside it) is missing, or is no loader
};

// A request to one of the view's schemes, as far as the program reads it.
struct Request {
  std::string uri;
  std::optional<std::string> path;    // none: the address has none
  std::optional<std::string> origin;  // the first `Origin` value
};

// An answer to a request.
struct Answer {
  int status = 200;
  std::string content_type;                                  // empty: none said
  std::vector<std::pair<std::string, std::string>> headers;  // in order
  std::string body;
  friend bool operator==(const Answer&, const Answer&) = default;
};

// The one-time answer of an asynchronous scheme's request; `answer` may be called from any thread
// and hands the answer back to the loop. Dropped unanswered, it answers 500.
class Responder {
 public:
  virtual ~Responder() = default;
  virtual void answer(Answer answer) = 0;
};
using AsyncScheme = std::function<void(Request request, std::unique_ptr<Responder> respond)>;

// The answer to one call of the page, given once on the loop's thread: a reply value, or a refusal
// the page's promise rejects with. Dropped unanswered, it refuses.
class Reply {
 public:
  virtual ~Reply() = default;
  // `json` must be one JSON value; anything else refuses instead.
  virtual void value(std::string_view json) = 0;
  virtual void refuse(std::string_view text) = 0;
};

// One call of the page. `well_formed` is false when the message was not an object with a text
// `name` and an object `args`; the other fields are then empty.
struct Message {
  bool well_formed = false;
  std::string name;
  std::string frame;  // the frame token the message carried; empty without
  std::string shown;  // the address the view's main frame shows
  std::string args;   // the JSON text of the arguments without their secret fields
  std::vector<std::pair<std::string, platform::Secret>> secrets;
};
using MessageHandler = std::function<void(Message message, std::unique_ptr<Reply> reply)>;

// Why the page's engine process ended.
enum class ProcessEnd : std::uint8_t {
  kCrashed,      // also a process killed from outside
  kOutOfMemory,  // the engine's own memory limit
  kEnded,        // the engine was asked to end it
};

struct Rgba {
  std::uint8_t red = 0, green = 0, blue = 0, alpha = 255;
  friend bool operator==(const Rgba&, const Rgba&) = default;
};

struct Options {
  std::string scheme;  // the page's own scheme
  std::function<Answer(const Request& request)> serve;
  std::function<bool(std::string_view address)> navigates;
  std::string script;  // placed in the top frame at document start
  std::vector<std::string> secret_keys;
  Rgba background;  // under the page until its first frame
  // The program's data folder (UTF-8). An engine that keeps files of its own keeps them in a
  // folder inside it, never beside the program (Windows: "WebView2"); the engine of this
  // system keeps none on disk and reads no folder.
  std::string data_folder;
};

class WebView {
 public:
  virtual ~WebView() = default;

  virtual void set_message_handler(MessageHandler handler) = 0;
  // Told the address of each navigation or new window the view refuses.
  virtual void set_refusal_observer(std::function<void(std::string_view address)> observer) = 0;
  // Told each time the page's engine process ends. Until `load` is called again the window shows
  // the page's last frame and nothing more.
  virtual void set_process_end_observer(std::function<void(ProcessEnd)> observer) = 0;
  // Told each time a new document is committed in the main frame (before its scripts run).
  virtual void set_document_observer(std::function<void()> observer) = 0;

  // Registers a scheme answered asynchronously, before the page loads.
  virtual void register_scheme(std::string_view scheme, AsyncScheme serve) = 0;

  // Loads `address`, in a new engine process when the last one ended.
  virtual void load(std::string_view address) = 0;
  // The address the main frame shows; empty before any.
  [[nodiscard]] virtual std::string address() const = 0;
  // Calls the page's `window.shell.deliver(event, payload)` with both as argument values, never
  // pasted into script text; nothing when either is not UTF-8.
  virtual void deliver(std::string_view event, std::string_view payload) = 0;

  virtual void set_zoom(double zoom) = 0;
  virtual void set_background(Rgba colour) = 0;

  // The view as the system's toolkit knows it, for the tests of this system's side (named apart
  // from the window's own: one object of a system may be both).
  [[nodiscard]] virtual void* native_view() const = 0;
};

}  // namespace desktop::web_view
