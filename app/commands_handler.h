// The page's command handler: a call decoded and carried out by the command table (commands.h)
// on what it reaches, the launcher front, the window that sent it, the dialogs and the desktop's
// opener, and the reply.
//
// The handler keeps no state and decides nothing about the launcher: every rule about whether a
// press, a form or a choice takes effect is the front's. A refused call reaches nothing. Calls
// come only through the page's checked channel (channel.h) and run on the window's event loop,
// one after another; every operation called here returns at once.
#pragma once

#include <string>
#include <string_view>

#include "app/commands.h"
#include "app/page_window.h"
#include "desktop/dialogs.h"

namespace app {

// The window of a `PageWindow` (the window "main"); it must outlive this.
class PageCommandWindow final : public CommandWindow {
 public:
  explicit PageCommandWindow(PageWindow& window) : window_(window) {}
  void show_and_focus() override;
  void minimize() override;
  void post_close() override;
  desktop::dialogs::Owner owner() override;

 private:
  PageWindow& window_;
};

namespace commands {

// The refusal of a name that no command has.
[[nodiscard]] std::string not_handled(std::string_view name);

}  // namespace commands

namespace main {

// The page's command handler: decodes the call, carries it out and replies; an unknown name or
// an unreadable argument is refused and reaches nothing.
void invoke_handler(const CommandTargets& targets, std::string_view name, std::string_view args,
                    Reply reply);

}  // namespace main
}  // namespace app
