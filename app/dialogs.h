// The native dialogs the page's commands open: the game folder picker, and the save dialogs of
// the support report and of the crash screen's game log.
//
// At most one is open at a time: `busy` is raised by a command's atomic swap before it opens a
// dialog (a command that finds it raised opens nothing) and lowered by the dialog's completion,
// on every ending, before the completion tells the front. Commands run on the window's event loop
// and return at once; completions run on the dialog's own thread (desktop/dialogs.h). Whether the
// front acts on a chosen path is the front's rule; a dialog never fails toward the page.
#pragma once

#include <atomic>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "desktop/dialogs.h"
#include "front/commands.h"

namespace app {

// What the dialogs ask of the launcher front (front/commands.h).
using front::DialogFront;

namespace dialogs {
inline constexpr std::string_view kRootTitle = "Папка игры";
inline constexpr std::string_view kReportType = "Архив ZIP";
inline constexpr std::string_view kReportExtension = "zip";
inline constexpr std::string_view kLogType = "Лог";
inline constexpr std::string_view kLogExtensions[] = {"log", "txt"};
}  // namespace dialogs

class Dialogs : public std::enable_shared_from_this<Dialogs> {
 public:
  // `host` must outlive every dialog it opens. The save dialogs are titled `program_name`, as
  // the desktop names the program's windows.
  [[nodiscard]] static std::shared_ptr<Dialogs> make(desktop::dialogs::Host& host,
                                                     std::string program_name);
  // The same over a host the dialogs own (the program's: the system's dialogs).
  [[nodiscard]] static std::shared_ptr<Dialogs> make(std::unique_ptr<desktop::dialogs::Host> host,
                                                     std::string program_name);

  Dialogs(const Dialogs&) = delete;
  Dialogs& operator=(const Dialogs&) = delete;

  // The three commands; `owner` is the window that sent the command.
  void choose_root(desktop::dialogs::Owner owner, std::shared_ptr<DialogFront> front);
  void save_report(desktop::dialogs::Owner owner, std::shared_ptr<DialogFront> front);
  void save_log(desktop::dialogs::Owner owner, std::shared_ptr<DialogFront> front);

  [[nodiscard]] bool busy() const { return busy_.load(); }

  // Lowers `busy`; true when it was raised. For the completions.
  bool release() { return busy_.exchange(false); }

 private:
  Dialogs(desktop::dialogs::Host& host, std::string program_name)
      : host_(host), program_name_(std::move(program_name)) {}
  Dialogs(std::unique_ptr<desktop::dialogs::Host> host, std::string program_name)
      : owned_(std::move(host)), host_(*owned_), program_name_(std::move(program_name)) {}

  // The first of the host's start folders that is an existing folder (links followed); none
  // when none is.
  [[nodiscard]] std::optional<std::filesystem::path> start_folder() const;

  std::unique_ptr<desktop::dialogs::Host> owned_;  // none when the host is lent
  desktop::dialogs::Host& host_;
  std::string program_name_;
  std::atomic<bool> busy_{false};
};

namespace main {

// The completions: each lowers `busy` whatever the answer, then hands a chosen path to the front.
void on_root_picked(Dialogs& dialogs, DialogFront& front,
                    std::optional<std::filesystem::path> chosen);
void on_report_path(Dialogs& dialogs, DialogFront& front,
                    std::optional<std::filesystem::path> chosen);
void on_log_path(Dialogs& dialogs, DialogFront& front, std::optional<std::filesystem::path> chosen);

}  // namespace main
}  // namespace app
