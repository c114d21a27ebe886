// The host interface: the front's only way out to the window. The application shell implements
// it and hands it to `Front` as a shared reference; tests use a recording one
// (front/testing/recording_shell.h).
//
// Contract for implementations:
//   - `emit` is called only by publication, while the front's last-view lock is held, so views
//     leave in the order of their numbers. It must not call back into `Front`, and a failure to
//     deliver is the shell's to swallow.
//   - `window` with `kReveal` calls back `Front::shown` with true once the window is revealed
//     (that takes no lock); no other operation calls back into `Front`.
//   - `open` gives back whether the system took the address, and only that: a handler that
//     started and then fails on its own is beyond the launcher's sight. Its error text is the
//     system's and never holds the address (a bot link signs its holder in).
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "front/view/view.h"

namespace front {

// Why the system did not open an address: its own words.
struct NotOpened {
  std::string why;
  friend bool operator==(const NotOpened&, const NotOpened&) = default;
};

class Shell {
 public:
  // The window codes of `window`.
  static constexpr std::uint8_t kMinimize = 0;  // the game has started
  static constexpr std::uint8_t kReveal = 1;    // unminimize, show and focus
  static constexpr std::uint8_t kQuit = 2;      // any code above 1 ends the program with 0

  virtual ~Shell() = default;

  // Hands the view to the page as the event "view".
  virtual void emit(const View& view) = 0;
  // A window action: `kMinimize`, `kReveal`, or anything else to end the program.
  virtual void window(std::uint8_t code) = 0;
  // Opens an address (the Telegram bot, a link the service gave, a document of the brand) with
  // the system's handler; fails when no handler is set for it or it could not be started.
  [[nodiscard]] virtual std::expected<void, NotOpened> open(std::string_view address) = 0;
};

}  // namespace front
