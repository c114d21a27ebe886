// The page's commands, declared once. One row per command gives its name, the keys it reads into
// its record (the parameters of its operation on the front, front/commands.h, in their order)
// and what it does with the record; decoding, running and the listing of the page protocol
// (`protocol_json`, which the page's test host reads) all come from the rows.
//
// Decoding is pure: it reads the name and the JSON text of the arguments object and touches
// nothing else, so a refused call cannot have reached the launcher. Names match byte for byte.
// Arguments are read in the command's own order and the first one that is missing, of another
// JSON type, out of range or an unknown word ends the reading with one refusal text,
// "invalid args `{key}` for command `{command}`: {reason}" (the same form as front/args.h's words);
// keys a command does not name are ignored, and of two equal keys the last counts. Passwords are
// read straight into wiping buffers; a text already read is released (a password wiped) when a
// later argument refuses.
//
// Running carries the record to the front, the window that sent the call, the dialogs or the
// desktop's opener, and gives the reply: the `View` for `view`, null for every other command,
// whatever the front made of it. Every operation called returns at once.
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "app/dialogs.h"
#include "desktop/dialogs.h"
#include "front/commands.h"
#include "platform/secret.h"

namespace app {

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
  [[nodiscard]] virtual desktop::dialogs::Owner owner() = 0;
};

// Told the system's text when the desktop did not open a target, on any thread; may be empty.
using OpenFailed = std::function<void(std::string_view why)>;
// Hands a path or an address to the desktop, shown selected or opened, and tells `failed` when
// the desktop does not take it.
using Opener = std::function<void(std::string_view target, bool select, OpenFailed failed)>;

// What a command reaches besides its arguments. The front and the dialogs are registered before
// the window exists, so a command always finds them.
struct CommandTargets {
  CommandWindow* window = nullptr;
  std::shared_ptr<front::Commands> front;
  std::shared_ptr<Dialogs> dialogs;
  Opener open;
  // The launcher log; may be empty. Told one line for each refused call, naming a known command
  // only, never what the page sent with it (that may be a password), and one when the page says
  // its first view is drawn, so that the time to it can be read from outside.
  std::function<void(std::string_view line)> log = {};
};

namespace commands {

struct Refusal {
  std::string text;
  friend bool operator==(const Refusal&, const Refusal&) = default;
};

// One decoded call: its command and its record, run at most once.
class Call {
 public:
  using Run = std::move_only_function<std::string(const CommandTargets&)>;
  Call(std::string_view name, Run run) : name_(name), run_(std::move(run)) {}

  // The command's name as the page calls it.
  [[nodiscard]] std::string_view name() const { return name_; }
  // Carries the call out and gives the reply's JSON text.
  [[nodiscard]] std::string run(const CommandTargets& targets) && { return run_(targets); }

 private:
  std::string_view name_;
  Run run_;
};

// Gives a secret argument by its key when it was taken out of the arguments' text before (the
// window reads passwords out of the page's message itself); none sends the reading to the text.
using SecretSource = std::function<std::optional<platform::Secret>(std::string_view key)>;

// The call named `name` with `args` (the JSON text of an object), or why it is refused; none when
// no command has that name (the call is not handled). A secret argument is asked of `secrets`
// first, in its turn among the arguments, and read from `args` when `secrets` has none.
[[nodiscard]] std::optional<std::expected<Call, Refusal>> decode(std::string_view name,
                                                                 std::string_view args,
                                                                 const SecretSource& secrets = {});

// The page protocol as a JSON document, for the page's test host:
//   {"commands": {"<name>": [{"key": "<key>", "kind": "text" | "flag" | "u32" | "word",
//                             "secret": true (a password only), "words": [...] (a word only)},
//                            ...], ...},
//    "views": {"<enumeration of the view>": ["<word>", ...], ...}}
// with the commands in the order of the page protocol and each one's keys in reading order.
[[nodiscard]] std::string protocol_json();

}  // namespace commands
}  // namespace app
