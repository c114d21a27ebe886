// Handing a file, a folder or a web address to the desktop: the default handler of an address's
// scheme or of a file's type, and the file manager's view of a file selected in its folder.
//
// Contract:
//   - The handler gets the address as one argument element of its own command line, never
//     through a shell; the address reaches it byte for byte.
//   - A handler that the desktop starts as a process of this launcher is a child of it: the
//     caller must collect it with `wait` (from any thread), or it stays a zombie until the
//     launcher ends. A handler reached over the session bus starts no process here.
//   - Nothing is shown or logged; every failure comes back as the system's text.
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

// The file URI of an absolute path, its bytes percent-encoded where a URI needs it ("/tmp/a b"
// gives "file:///tmp/a%20b"). Fails for a relative path.
[[nodiscard]] std::expected<std::string, OpenError> file_uri(const std::filesystem::path& path);

// Starts the desktop's default handler of `uri`: the handler of its scheme, or for a file URI
// the handler of the file's type. Gives the id of the process it started, or none when the
// desktop started none of its own (a handler activated over the session bus). Fails when no
// handler is known or it cannot be started.
[[nodiscard]] std::expected<std::optional<std::uint32_t>, OpenError> launch_default(
    std::string_view uri);

// Waits until the handler process `id` that `launch_default` started has ended and collects
// it; its exit status is not looked at.
void wait(std::uint32_t id);

// Asks the session's file manager (org.freedesktop.FileManager1 on the session bus) to show the
// file of `uri` selected in its folder. Fails when there is no session bus, nobody owns the
// name and none can be started, or the call is refused.
[[nodiscard]] std::expected<void, OpenError> show_items(std::string_view uri);

}  // namespace desktop::opener
