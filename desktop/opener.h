// Handing a file, a folder or a web address to the desktop: the default handler of an address's
// scheme or of a file's type, and the file manager's view of a file selected in its folder.
//
// Contract:
//   - The caller passes the path or the address itself; each system makes its own form of it (a
//     file URI on Linux, the argument of the system's explorer.exe on Windows).
//   - The handler gets the target as one argument element of its own command line, never through
//     a shell; an address reaches it byte for byte.
//   - A handler started as a process of this launcher comes back as an id: the caller must collect
//     it with `wait` (from any thread), which also lets go of what the system holds for it. A
//     handler reached over the session bus starts no process here and gives none.
//   - Nothing is shown or logged; every failure comes back as the system's text. A copy of the
//     target made here is wiped (an address may sign its holder in).
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace desktop::opener {

struct OpenError {
  std::string text;
  friend bool operator==(const OpenError&, const OpenError&) = default;
};

// A started handler: the process's id, by which `wait` finds what the system holds for it.
using Id = std::uint32_t;

// Starts the desktop's default handler of `target`, an address or an absolute path. Fails when no
// handler is known or it cannot be started.
[[nodiscard]] std::expected<std::optional<Id>, OpenError> open(std::string_view target);

// Asks the desktop to show the file at `path` selected in its folder. Fails when nobody answers.
[[nodiscard]] std::expected<std::optional<Id>, OpenError> show_selected(
    const std::filesystem::path& path);

// Waits until the handler `id` that `open` or `show_selected` started has ended and lets go of
// it; its exit status is not looked at. An id not started by them is ignored.
void wait(Id id);

}  // namespace desktop::opener
