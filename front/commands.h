// What the front offers the page: one operation per page command that reaches the front, taking
// the command's arguments in the order the page protocol reads them, and what the native dialogs
// the page opens ask of the front when the player has answered.
//
// `Front` is the one implementation in the program; the shell's command table (app/commands.h)
// reads each command's arguments straight into the parameters of its operation here, so an
// operation's parameter types are the command's argument kinds: `std::string` a text,
// `platform::Secret` a text that is wiped (a password), `bool` a flag, `std::uint32_t` a whole
// number, an enumeration with `words` one of its words.
//
// Every operation returns at once: slow work runs on threads of the front's own. Each decides
// itself whether the call takes effect (a press no longer shown, a form while one is busy, a
// path while a work runs): none fails toward the page. The dialogs' part may be called from any
// thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>

#include "front/args.h"
#include "front/view/view.h"
#include "platform/secret.h"

namespace front {

// What the native dialogs ask of the front.
class DialogFront {
 public:
  virtual ~DialogFront() = default;
  // The suggested name of the support report's file.
  [[nodiscard]] virtual std::string report_file_name() const = 0;
  // The file name of the crash screen's game log; none without one.
  [[nodiscard]] virtual std::optional<std::string> log_file_name() = 0;
  // The chosen paths; each may be dropped.
  virtual void root_chosen(std::filesystem::path picked) = 0;
  virtual void save_report(std::filesystem::path destination) = 0;
  virtual void save_log(std::filesystem::path destination) = 0;
};

// The page's commands, in the order of the page protocol.
class Commands : public DialogFront {
 public:
  // The current view, numbered like the emitted ones and never emitted.
  [[nodiscard]] virtual View view() = 0;
  virtual void press(Kind kind) = 0;
  virtual void act(ActId id) = 0;
  virtual void login(std::string username, platform::Secret password) = 0;
  virtual void register_account(std::string invite, std::string username, platform::Secret password,
                                bool accept_terms, bool accept_consent) = 0;
  virtual void reset(std::string username, std::string code, platform::Secret password) = 0;
  virtual void logout() = 0;
  virtual void account_act(AccountAct act) = 0;
  virtual void link_telegram(platform::Secret password) = 0;
  // The window's shown state; the page's `shown` tells true.
  virtual void shown(bool visible) = 0;
  virtual void change_password(std::string code, platform::Secret password) = 0;
  virtual void confirm(bool yes) = 0;
  virtual void verify() = 0;
  virtual void set_memory(std::uint32_t mb) = 0;
  virtual void set_preset(PresetId preset) = 0;
  virtual void diagnose() = 0;
  virtual void old_root(bool remove) = 0;
  virtual void crash_act(CrashAct act) = 0;
  // A folder path or an address for the desktop to open, or none. A target given takes back
  // what the card said of an earlier one the desktop did not open.
  [[nodiscard]] virtual std::optional<std::string> update_act(UpdateAct act) = 0;
  // The desktop did not open `target`, which `update_act` gave: the card says so with the target
  // to copy, and `why` (the system's text) goes to the launcher log only. May be called from any
  // thread.
  virtual void update_open_failed(std::string target, std::string why) = 0;
  // A file or folder for the desktop, and whether to show it selected in its folder; or none.
  // A new ask takes back what the screen said of an earlier place the desktop did not open.
  [[nodiscard]] virtual std::optional<std::pair<std::filesystem::path, bool>> open_place(
      Place place) = 0;
  // The desktop did not open `path`, which `open_place` gave for `place`: the screen says so in
  // its own words, and `why` (the system's text) goes to the launcher log only. May be called
  // from any thread.
  virtual void open_failed(Place place, std::filesystem::path path, std::string why) = 0;
};

}  // namespace front
