// The system's file dialogs: a folder picker and a save dialog, and where the user's Desktop is.
//
// A dialog is started from the window's event loop and returns at once; the player's answer (the
// chosen path, or none for a cancel or a closed dialog) reaches the completion once, on a short
// thread of its own, never on the event loop's thread, so the completion may take locks and call
// slow code. A chosen item that is not a local file-system path is answered as a cancel.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace desktop::dialogs {

// The window a dialog belongs to; the system keeps it from taking input while the dialog is open.
// On Linux a GtkWindow, on Windows an HWND; null opens the dialog without an owner.
struct Owner {
  void* native = nullptr;
};

// One entry of a save dialog's list of file types: its label and its extensions without the dot,
// in the order offered.
struct FileType {
  std::string label;
  std::vector<std::string> extensions;
};

struct FolderPicker {
  std::string title;
  bool can_make_folders = false;
};

// The system asks before a chosen file that exists is replaced.
struct SaveDialog {
  std::optional<std::string> title;  // none: the system's own
  std::string suggested_name;
  std::vector<FileType> types;
  std::optional<std::filesystem::path> start;  // none: where the system chooses
};

using Completion = std::function<void(std::optional<std::filesystem::path> chosen)>;

class Host {
 public:
  virtual ~Host() = default;

  // Both start the dialog and return; `done` is called once with the answer. Called on the
  // window's event loop.
  virtual void pick_folder(Owner owner, const FolderPicker& picker, Completion done) = 0;
  virtual void save_file(Owner owner, const SaveDialog& dialog, Completion done) = 0;

  // Where a save dialog may start, in the order preferred: the user's Desktop, documents and
  // home folders as the system knows them, unchecked; a folder the system names none of is left
  // out.
  [[nodiscard]] virtual std::vector<std::filesystem::path> start_folders() const = 0;
};

// The system's dialogs (GtkFileChooserNative on Linux, the Common Item Dialog on Windows); on
// Linux the toolkit must be initialised.
[[nodiscard]] std::unique_ptr<Host> system_host();

}  // namespace desktop::dialogs
