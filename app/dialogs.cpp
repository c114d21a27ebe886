// The dialogs of the page's commands; see dialogs.h.
#include "app/dialogs.h"

#include <system_error>
#include <utility>

namespace app {
namespace {

using desktop::dialogs::FileType;
using desktop::dialogs::Owner;
using desktop::dialogs::SaveDialog;

using Completion = void (*)(Dialogs&, DialogFront&, std::optional<std::filesystem::path>);

// The completion of a dialog: holds the dialogs and the front until the answer comes.
desktop::dialogs::Completion complete_with(Completion completion, std::shared_ptr<Dialogs> dialogs,
                                           std::shared_ptr<DialogFront> front) {
  return [completion, dialogs = std::move(dialogs),
          front = std::move(front)](std::optional<std::filesystem::path> chosen) {
    completion(*dialogs, *front, std::move(chosen));
  };
}

FileType report_type() {
  return {std::string(dialogs::kReportType), {std::string(dialogs::kReportExtension)}};
}

FileType log_type() {
  FileType type{std::string(dialogs::kLogType), {}};
  for (std::string_view extension : dialogs::kLogExtensions)
    type.extensions.emplace_back(extension);
  return type;
}

}  // namespace

std::shared_ptr<Dialogs> Dialogs::make(desktop::dialogs::Host& host, std::string program_name) {
  return std::shared_ptr<Dialogs>(new Dialogs(host, std::move(program_name)));
}

std::shared_ptr<Dialogs> Dialogs::make(std::unique_ptr<desktop::dialogs::Host> host,
                                       std::string program_name) {
  return std::shared_ptr<Dialogs>(new Dialogs(std::move(host), std::move(program_name)));
}

// Without a start folder the toolkit opens the dialog in the program's working folder, which is
// wherever the program happened to be started and rarely where a player keeps files.
std::optional<std::filesystem::path> Dialogs::start_folder() const {
  for (auto& folder : host_.start_folders()) {
    std::error_code error;
    if (std::filesystem::is_directory(folder, error)) return std::move(folder);
  }
  return std::nullopt;
}

void Dialogs::choose_root(Owner owner, std::shared_ptr<DialogFront> front) {
  if (busy_.exchange(true)) return;
  host_.pick_folder(owner, {std::string(dialogs::kRootTitle), /*can_make_folders=*/true},
                    complete_with(main::on_root_picked, shared_from_this(), std::move(front)));
}

void Dialogs::save_report(Owner owner, std::shared_ptr<DialogFront> front) {
  // Asked before the swap: a command that finds a dialog open drops the name.
  std::string name = front->report_file_name();
  if (busy_.exchange(true)) return;
  host_.save_file(owner,
                  SaveDialog{program_name_, std::move(name), {report_type()}, start_folder()},
                  complete_with(main::on_report_path, shared_from_this(), std::move(front)));
}

void Dialogs::save_log(Owner owner, std::shared_ptr<DialogFront> front) {
  auto name = front->log_file_name();
  if (!name) return;
  if (busy_.exchange(true)) return;
  host_.save_file(owner, SaveDialog{program_name_, std::move(*name), {log_type()}, start_folder()},
                  complete_with(main::on_log_path, shared_from_this(), std::move(front)));
}

namespace main {

void on_root_picked(Dialogs& dialogs, DialogFront& front,
                    std::optional<std::filesystem::path> chosen) {
  dialogs.release();
  if (chosen) front.root_chosen(std::move(*chosen));
}

void on_report_path(Dialogs& dialogs, DialogFront& front,
                    std::optional<std::filesystem::path> chosen) {
  dialogs.release();
  if (chosen) front.save_report(std::move(*chosen));
}

void on_log_path(Dialogs& dialogs, DialogFront& front,
                 std::optional<std::filesystem::path> chosen) {
  dialogs.release();
  if (chosen) front.save_log(std::move(*chosen));
}

}  // namespace main
}  // namespace app
