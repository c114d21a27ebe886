// The page's command handler: a decoded call (commands.h) carried out on what it reaches, the
// launcher front, the window that sent it, the dialogs and the desktop's opener, and the reply.
//
// The handler keeps no state and decides nothing about the launcher: every rule about whether a
// press, a form or a choice takes effect is the front's. `view` replies with the `View`; every
// other command with null, whatever the front made of it. A refused call reaches nothing. Calls
// come only through the page's checked channel (channel.h) and run on the window's event loop,
// one after another; every operation called here returns at once.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app/commands.h"
#include "app/dialogs.h"
#include "app/page_window.h"
#include "front/view.h"
#include "desktop/dialogs.h"
#include "platform/secret.h"

namespace app {

// What the commands ask of the launcher front: one operation per command that reaches it, with
// the command's arguments in its order. Each returns at once.
class CommandFront : public DialogFront {
 public:
  // A file or folder to hand to the desktop, and whether to show it selected in its folder.
  struct PlaceToOpen {
    std::filesystem::path path;
    bool select = false;
    friend bool operator==(const PlaceToOpen&, const PlaceToOpen&) = default;
  };

  [[nodiscard]] virtual front::View view() = 0;
  virtual void press(front::Kind kind) = 0;
  virtual void act(front::ActId id) = 0;
  virtual void login(std::string username, platform::Secret password) = 0;
  virtual void register_account(std::string invite, std::string username, platform::Secret password,
                                bool accept_terms, bool accept_consent) = 0;
  virtual void reset(std::string username, std::string code, platform::Secret password) = 0;
  virtual void logout() = 0;
  virtual void account_act(front::AccountAct act) = 0;
  virtual void link_telegram(platform::Secret password) = 0;
  virtual void shown(bool shown) = 0;
  virtual void change_password(std::string code, platform::Secret password) = 0;
  virtual void confirm(bool yes) = 0;
  virtual void verify() = 0;
  virtual void set_memory(std::uint32_t mb) = 0;
  virtual void set_preset(front::PresetId preset) = 0;
  virtual void diagnose() = 0;
  virtual void old_root(bool remove) = 0;
  virtual void crash_act(front::CrashAct act) = 0;
  // A folder path or an address to open, or none.
  [[nodiscard]] virtual std::optional<std::string> update_act(front::UpdateAct act) = 0;
  [[nodiscard]] virtual std::optional<PlaceToOpen> open_place(front::Place place) = 0;
};

// What the commands do to the window that sent them. Failures are ignored: the command still
// replies null.
class CommandWindow {
 public:
  virtual ~CommandWindow() = default;
  // Shows the window and gives it the focus.
  virtual void show_and_focus() = 0;
  virtual void minimize() = 0;
  // Asks the window to close exactly as its frame's close button does, after the command has
  // replied.
  virtual void post_close() = 0;
  // The window as the owner of a dialog.
  [[nodiscard]] virtual platform::dialogs::Owner owner() = 0;
};

// Hands a path or an address to the desktop, shown selected or opened.
using Opener = std::function<void(std::string_view target, bool select)>;

// What a command reaches besides its arguments. The front and the dialogs are registered before
// the window exists, so a command always finds them.
struct CommandTargets {
  CommandWindow* window = nullptr;
  std::shared_ptr<CommandFront> front;
  std::shared_ptr<Dialogs> dialogs;
  Opener open;
  // Told one line for each refused call (the launcher log keeps it); may be empty. The line names
  // a known command only, never what the page sent with it: that may be a password.
  std::function<void(std::string_view line)> note_refusal = {};
};

// The window of a `PageWindow` (the window "main"); it must outlive this.
class PageCommandWindow final : public CommandWindow {
 public:
  explicit PageCommandWindow(PageWindow& window) : window_(window) {}
  void show_and_focus() override;
  void minimize() override;
  void post_close() override;
  platform::dialogs::Owner owner() override;

 private:
  PageWindow& window_;
};

namespace commands {

// Carries out `call` and gives the reply's JSON text.
[[nodiscard]] std::string run(Call call, const CommandTargets& targets);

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
