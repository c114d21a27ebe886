// Opening for the desktop; see main_open.h.
#include "app/main_open.h"

#include <fmt/format.h>
#include <unistd.h>

#include <filesystem>
#include <system_error>
#include <thread>
#include <utility>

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

std::expected<void, OpenError> launch(const std::string& uri) {
  auto started = desktop::opener::launch_default(uri);
  if (!started) return std::unexpected(std::move(started.error()));
  if (*started) {
    const std::uint32_t id = **started;
    // Without a thread the handler stays a zombie until the launcher ends; it was opened all
    // the same, so the caller hears of no failure.
    (void)detach([id] { reap_child(id); });
  }
  return {};
}

// The failure of `target`: its line on the error output, then the caller's word.
void not_opened(std::string_view target, const OpenError& error, const OpenFailed& failed) {
  print_error_line(fmt::format(kNotOpened, target, error.text));
  if (failed) failed(error.text);
}

void show_selected(const OpenCommand& command, const OpenFailed& failed) {
  if (desktop::opener::show_items(command.uri)) return;
  auto folder = desktop::opener::file_uri(std::filesystem::path(command.target).parent_path());
  auto opened = folder ? launch(*folder) : std::unexpected(std::move(folder.error()));
  if (!opened) not_opened(command.target, opened.error(), failed);
}

}  // namespace

std::expected<OpenCommand, OpenError> explorer_command(std::string_view target, bool select) {
  if (target.find('\0') == std::string_view::npos) {
    if (is_https(target)) {
      return OpenCommand{OpenCommand::Action::kOpen, std::string(target), std::string(target)};
    }
    if (!target.empty() && target.front() == '/') {
      auto uri = desktop::opener::file_uri(std::filesystem::path(target));
      if (!uri) return std::unexpected(std::move(uri.error()));
      return OpenCommand{select ? OpenCommand::Action::kShowSelected : OpenCommand::Action::kOpen,
                         std::string(target), std::move(*uri)};
    }
  }
  return std::unexpected(OpenError{std::string(kRefused)});
}

std::expected<void, OpenError> spawn_detached(const OpenCommand& command, OpenFailed failed) {
  if (command.action == OpenCommand::Action::kOpen) return launch(command.uri);
  return detach([command, failed = std::move(failed)] { show_selected(command, failed); });
}

void open_in_explorer(std::string_view target, bool select, OpenFailed failed) {
  auto command = explorer_command(target, select);
  auto started =
      command ? spawn_detached(*command, failed) : std::unexpected(std::move(command.error()));
  if (!started) not_opened(target, started.error(), failed);
}

void reap_child(std::uint32_t id) { desktop::opener::wait(id); }

void print_error_line(std::string_view line) {
  std::string whole(line);
  whole += '\n';
  // One write, so lines of several threads never interleave.
  std::string_view rest = whole;
  while (!rest.empty()) {
    const ssize_t written = ::write(STDERR_FILENO, rest.data(), rest.size());
    if (written <= 0) return;
    rest.remove_prefix(static_cast<std::size_t>(written));
  }
}

}  // namespace app::main
