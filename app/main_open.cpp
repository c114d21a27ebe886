// Opening for the desktop; see main_open.h.
#include "app/main_open.h"

#include <fmt/format.h>

#include <filesystem>
#include <system_error>
#include <thread>
#include <utility>

#include "desktop/error_output.h"
#include "platform/text_path.h"

namespace app::main {
namespace {

constexpr std::string_view kHttps = "https://";
constexpr std::string_view kRefused = "only https addresses and absolute paths are opened";
constexpr std::string_view kNotOpened = "Ортег: {} не открыт: {}";

bool is_https(std::string_view target) {
  if (target.size() <= kHttps.size()) return false;
  for (std::size_t i = 0; i < kHttps.size(); ++i) {
    char c = target[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != kHttps[i]) return false;
  }
  return true;
}

// A path the system takes as absolute: from the root on Linux; with a drive and a separator, or a
// share's double separator, on Windows. A path relative to the working folder, or to the current
// drive's root ("\\Games"), names whatever the launcher's folder happens to be.
bool is_absolute_path(std::string_view target) {
  if (target.empty()) return false;
  const std::filesystem::path path = platform::text_path::to_path(target);
  return path.is_absolute();
}

// Starts `body` on a detached thread; the system's text when no thread can be started.
template <typename Body>
std::expected<void, OpenError> detach(Body body) {
  try {
    std::thread(std::move(body)).detach();
  } catch (const std::system_error& error) {
    return std::unexpected(OpenError{error.what()});
  }
  return {};
}

// Collects the handler a hand-over started, if it started one.
void collect(const std::optional<desktop::opener::Id>& started) {
  if (started) {
    const desktop::opener::Id id = *started;
    // Without a thread the handler stays a zombie until the launcher ends; it was opened all
    // the same, so the caller hears of no failure.
    (void)detach([id] { reap_child(id); });
  }
}

std::expected<void, OpenError> launch(std::string_view target) {
  auto started = desktop::opener::open(target);
  if (!started) return std::unexpected(std::move(started.error()));
  collect(*started);
  return {};
}

// The failure of `target`: its line on the error output, then the caller's word.
void not_opened(std::string_view target, const OpenError& error, const OpenFailed& failed) {
  print_error_line(fmt::format(kNotOpened, target, error.text));
  if (failed) failed(error.text);
}

void show_selected(const OpenCommand& command, const OpenFailed& failed) {
  const std::filesystem::path path = platform::text_path::to_path(command.target);
  if (auto shown = desktop::opener::show_selected(path)) {
    collect(*shown);
    return;
  }
  const auto opened = launch(platform::text_path::to_text(path.parent_path()));
  if (!opened) not_opened(command.target, opened.error(), failed);
}

}  // namespace

std::expected<OpenCommand, OpenError> explorer_command(std::string_view target, bool select) {
  if (target.find('\0') == std::string_view::npos) {
    if (is_https(target)) {
      return OpenCommand{OpenCommand::Action::kOpen, std::string(target)};
    }
    if (is_absolute_path(target)) {
      return OpenCommand{select ? OpenCommand::Action::kShowSelected : OpenCommand::Action::kOpen,
                         std::string(target)};
    }
  }
  return std::unexpected(OpenError{std::string(kRefused)});
}

std::expected<void, OpenError> spawn_detached(const OpenCommand& command, OpenFailed failed) {
  if (command.action == OpenCommand::Action::kOpen) return launch(command.target);
  return detach([command, failed = std::move(failed)] { show_selected(command, failed); });
}

void open_in_explorer(std::string_view target, bool select, OpenFailed failed) {
  auto command = explorer_command(target, select);
  auto started =
      command ? spawn_detached(*command, failed) : std::unexpected(std::move(command.error()));
  if (!started) not_opened(target, started.error(), failed);
}

void reap_child(desktop::opener::Id id) { desktop::opener::wait(id); }

void print_error_line(std::string_view line) { desktop::error_output::write_line(line); }

}  // namespace app::main
