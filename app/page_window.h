// The window "main" of the context with its web view showing the page (desktop/window.h and
// desktop/web_view.h); what the page may reach is decided here.
//
// What the window guarantees the launcher:
//   - the page is served from the context's file table at its own origin ("orteg://page", or
//     "http://orteg.localhost" where the view reaches the program's schemes over HTTP),
//     a scheme registered as secure (a secure context: clipboard, media source) and
//     CORS-enabled; documents carry the context's policy as a header;
//   - the shell's script interface (shell.js) is placed in the top frame at document start;
//   - every navigation of any frame to another origin is refused in the view's policy decision,
//     and so are new windows and a dropped file or link that would navigate;
//   - the channel takes a message only while the view is this window, its main frame shows the
//     page's origin and the message comes from that main frame (channel.h); a refused message
//     gets an error reply and reaches nothing;
//   - the page reaches no native dialog of the engine's (desktop/web_view.h);
//   - a command's secret fields ("password"), which the shell's script sends as the numbers of
//     their UTF-8 bytes, travel on the reply (`Reply::take_secret`), never in the arguments' text.
// Every member runs on the loop's thread.
//
// The page runs in an engine process of its own. When that process ends (a crash, the system's
// memory limit), the window keeps its last frame and nothing of the page answers any more: the
// view listens to nothing and its owner is told, so that it can load the page again.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/context.h"
#include "desktop/web_view.h"
#include "desktop/window.h"
#include "platform/secret.h"

namespace app {

// The answer to one call of the page, given once, on the main thread: a reply value, or a
// refusal the page's promise rejects with. Dropped unanswered, it refuses. It carries the web
// view's own reply (an interface of the desktop) and the call's secrets.
class Reply {
 public:
  explicit Reply(std::unique_ptr<desktop::web_view::Reply> reply);
  Reply(Reply&& other) noexcept;
  Reply& operator=(Reply&& other) noexcept;
  Reply(const Reply&) = delete;
  Reply& operator=(const Reply&) = delete;
  ~Reply();

  // `json` must be one JSON value; anything else refuses instead.
  void value(std::string_view json);
  void refuse(std::string_view text);

  // The call's secret field `key`, taken out of its arguments; none when the page sent no text
  // under that key. Each is given once.
  [[nodiscard]] std::optional<platform::Secret> take_secret(std::string_view key);
  void add_secret(std::string key, platform::Secret secret);

 private:
  std::unique_ptr<desktop::web_view::Reply> reply_;
  std::vector<std::pair<std::string, platform::Secret>> secrets_;
};

// A program command: its name, its arguments as the JSON text of an object (without its secret
// fields, which travel on the reply), the reply.
using CommandHandler =
    std::function<void(std::string_view name, std::string_view args, Reply reply)>;

struct WindowError {
  std::string text;
  // What the system lacks for the page's engine, which the player can mend (desktop/web_view.h).
  desktop::web_view::Lack lack = desktop::web_view::Lack::kNothing;
};

// Why the page's engine process ended.
using desktop::web_view::ProcessEnd;

class PageWindow {
 public:
  // The window of `entry`, hidden unless the entry says visible, with its view over the
  // context's page files; nothing is loaded yet. An engine that keeps files of its own keeps them
  // inside `data_folder`, the program's data folder. Fails when there is no display, and where
  // the engine needs a data folder, without one.
  [[nodiscard]] static std::expected<std::unique_ptr<PageWindow>, WindowError> create(
      const Context& context, const WindowEntry& entry, const std::filesystem::path& data_folder);

  // The options of the window and of its page, as `create` gives them to the desktop.
  [[nodiscard]] static desktop::window::Options window_options(const WindowEntry& entry);
  // The page's: served at the page's origin in the form of the system the program is built for,
  // with shell.js holding `frame_token` and that form's addresses.
  [[nodiscard]] static desktop::web_view::Options page_options(
      const Context& context, const WindowEntry& entry, const std::filesystem::path& data_folder,
      std::string_view frame_token);

  PageWindow(const PageWindow&) = delete;
  PageWindow& operator=(const PageWindow&) = delete;
  ~PageWindow();

  // Program commands go to `handler`; without one they are refused.
  void set_command_handler(CommandHandler handler);

  // `observer` is told the address of each navigation or new window the view refuses.
  void set_refusal_observer(std::function<void(std::string_view address)> observer);

  // `observer` is told each time the page's web process ends. Until `load` is called again the
  // window shows the page's last frame and nothing more.
  void set_process_end_observer(std::function<void(ProcessEnd)> observer);

  // Loads the entry's page, in a new web process when the last one ended.
  void load();

  // Shows the window veiled (desktop/window.h): mapped, so that its page paints its first
  // frame, while the screen shows what lies beneath and the window takes no click, no focus and
  // no place in the task bar. Only a window not yet shown is veiled.
  void show_veiled();
  // Lifts the veil: the window takes its place on the screen, its input and its focus as its
  // entry says, brought forward (presented) before it shows. Nothing when it is not veiled.
  void unveil();
  [[nodiscard]] bool veiled() const;

  // Sends `event` with the JSON text `payload` to the page when the page listens to it and the
  // view shows the page's origin; otherwise nothing.
  void emit(std::string_view event, std::string_view payload);

  [[nodiscard]] bool listens(std::string_view event) const;
  [[nodiscard]] std::string_view label() const;
  // The desktop's window and its web view.
  [[nodiscard]] desktop::window::Window& frame() const;
  [[nodiscard]] desktop::web_view::WebView& view() const;

  struct State;

 private:
  explicit PageWindow(std::unique_ptr<State> state);

  std::unique_ptr<State> state_;
};

}  // namespace app
