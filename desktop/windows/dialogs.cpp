// The file dialogs on Windows: the Common Item Dialog (IFileOpenDialog picking a folder,
// IFileSaveDialog asking before a file is replaced), each on a thread of its own that enters a
// single-threaded apartment, shows the dialog modal to its owner, and calls the completion there
// once the dialog is closed. A cancel (the player's, or a closed dialog) is a cancel, and so is a
// dialog that could not be shown: the page hears nothing either way, and the launcher's "a
// dialog is open" flag comes down.
#include "desktop/dialogs.h"

#include "desktop/windows/wide.h"

#include <knownfolders.h>
#include <objbase.h>
#include <shlobj.h>
#include <shobjidl.h>

#include <memory>
#include <system_error>
#include <thread>
#include <utility>

#include "platform/text_path.h"
#include "platform/thread.h"

namespace desktop::dialogs {
namespace {

constexpr std::string_view kThreadName = "dialog";

// The OK buttons' labels, the launcher's own words whatever the system's language, with the
// system's mnemonic mark. The cancel button has no label of the caller's on this system.
namespace text {
constexpr std::string_view kChoose = "&Выбрать";
constexpr std::string_view kSave = "&Сохранить";
}  // namespace text

using windows::Com;
using windows::wide;

struct TaskFree {
  void operator()(wchar_t* text) const { ::CoTaskMemFree(text); }
};
using TaskText = std::unique_ptr<wchar_t, TaskFree>;

// The apartment of the dialog's thread, left when the thread is done with it.
class Apartment {
 public:
  Apartment()
      : entered_(SUCCEEDED(
            ::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE))) {}
  ~Apartment() {
    if (entered_) ::CoUninitialize();
  }
  Apartment(const Apartment&) = delete;
  Apartment& operator=(const Apartment&) = delete;
  [[nodiscard]] bool entered() const { return entered_; }

 private:
  bool entered_;
};

// The file-system path of the dialog's chosen item; none when it has none.
std::optional<std::filesystem::path> chosen_path(IFileDialog* dialog) {
  Com<IShellItem> item;
  if (FAILED(dialog->GetResult(item.put()))) return std::nullopt;
  wchar_t* raw = nullptr;
  if (FAILED(item->GetDisplayName(SIGDN_FILESYSPATH, &raw)) || raw == nullptr) {
    return std::nullopt;
  }
  const TaskText path(raw);
  return std::filesystem::path(std::wstring(path.get()));
}

// Starts the dialog's folder at `folder`; a folder the shell cannot name leaves the system's.
void start_in(IFileDialog* dialog, const std::filesystem::path& folder) {
  Com<IShellItem> item;
  if (SUCCEEDED(::SHCreateItemFromParsingName(folder.wstring().c_str(), nullptr, IID_IShellItem,
                                              reinterpret_cast<void**>(item.put())))) {
    (void)dialog->SetFolder(item.get());
  }
}

// Shows `dialog` modal to `owner` and gives the chosen path; none for a cancel or a failure.
std::optional<std::filesystem::path> show(IFileDialog* dialog, Owner owner) {
  const HRESULT shown = dialog->Show(static_cast<HWND>(owner.native));
  if (FAILED(shown)) return std::nullopt;  // HRESULT_FROM_WIN32(ERROR_CANCELLED) among them
  return chosen_path(dialog);
}

std::optional<std::filesystem::path> pick_folder_here(Owner owner, const FolderPicker& picker) {
  Com<IFileOpenDialog> dialog;
  if (FAILED(::CoCreateInstance(CLSID_FileOpenDialog, nullptr, CLSCTX_INPROC_SERVER,
                                IID_IFileOpenDialog, reinterpret_cast<void**>(dialog.put())))) {
    return std::nullopt;
  }
  FILEOPENDIALOGOPTIONS options = 0;
  (void)dialog->GetOptions(&options);
  options |= FOS_PICKFOLDERS | FOS_FORCEFILESYSTEM | FOS_PATHMUSTEXIST;
  options &= ~static_cast<FILEOPENDIALOGOPTIONS>(FOS_ALLOWMULTISELECT);
  // The dialog of a folder picker always lets the player make a folder; there is no option to
  // forbid it, so `can_make_folders` asks for nothing more here.
  (void)dialog->SetOptions(options);
  (void)dialog->SetTitle(wide(picker.title).c_str());
  (void)dialog->SetOkButtonLabel(wide(text::kChoose).c_str());
  return show(dialog.get(), owner);
}

std::optional<std::filesystem::path> save_file_here(Owner owner, const SaveDialog& settings) {
  Com<IFileSaveDialog> dialog;
  if (FAILED(::CoCreateInstance(CLSID_FileSaveDialog, nullptr, CLSCTX_INPROC_SERVER,
                                IID_IFileSaveDialog, reinterpret_cast<void**>(dialog.put())))) {
    return std::nullopt;
  }
  FILEOPENDIALOGOPTIONS options = 0;
  (void)dialog->GetOptions(&options);
  options |= FOS_OVERWRITEPROMPT | FOS_FORCEFILESYSTEM | FOS_PATHMUSTEXIST;
  (void)dialog->SetOptions(options);
  if (settings.title) (void)dialog->SetTitle(wide(*settings.title).c_str());
  (void)dialog->SetOkButtonLabel(wide(text::kSave).c_str());
  (void)dialog->SetFileName(wide(settings.suggested_name).c_str());
  // The types as the dialog lists them: each one's label and its patterns ("*.log;*.txt"). The
  // texts must live until the dialog is gone.
  std::vector<std::wstring> labels, patterns;
  for (const FileType& type : settings.types) {
    std::wstring pattern;
    for (const std::string& extension : type.extensions) {
      if (!pattern.empty()) pattern += L';';
      pattern += L"*." + wide(extension);
    }
    labels.push_back(wide(type.label));
    patterns.push_back(std::move(pattern));
  }
  std::vector<COMDLG_FILTERSPEC> specs;
  for (std::size_t i = 0; i < labels.size(); ++i) {
    specs.push_back({labels[i].c_str(), patterns[i].c_str()});
  }
  if (!specs.empty()) {
    (void)dialog->SetFileTypes(static_cast<UINT>(specs.size()), specs.data());
    (void)dialog->SetFileTypeIndex(1);
    if (!settings.types.front().extensions.empty()) {
      (void)dialog->SetDefaultExtension(wide(settings.types.front().extensions.front()).c_str());
    }
  }
  if (settings.start) start_in(dialog.get(), *settings.start);
  return show(dialog.get(), owner);
}

// Runs `body` and then `done` with its answer on a thread of its own in a single-threaded
// apartment; should no thread start, `done` hears a cancel here rather than never, which would
// leave the caller thinking the dialog is still open.
template <typename Body>
void on_own_thread(Body body, Completion done) {
  auto shared = std::make_shared<Completion>(std::move(done));
  try {
    std::thread([shared, body = std::move(body)] {
      platform::thread::name_current(kThreadName);
      std::optional<std::filesystem::path> chosen;
      {
        const Apartment apartment;
        if (apartment.entered()) chosen = body();
      }
      (*shared)(std::move(chosen));
    }).detach();
  } catch (const std::system_error&) {
    (*shared)(std::nullopt);
  }
}

// A known folder's path; none when the system names none.
std::optional<std::filesystem::path> known_folder(REFKNOWNFOLDERID id) {
  wchar_t* raw = nullptr;
  const HRESULT found = ::SHGetKnownFolderPath(id, KF_FLAG_DEFAULT, nullptr, &raw);
  const TaskText path(raw);
  if (FAILED(found) || raw == nullptr) return std::nullopt;
  return std::filesystem::path(std::wstring(path.get()));
}

class SystemHost final : public Host {
 public:
  void pick_folder(Owner owner, const FolderPicker& picker, Completion done) override {
    on_own_thread([owner, picker] { return pick_folder_here(owner, picker); }, std::move(done));
  }

  void save_file(Owner owner, const SaveDialog& dialog, Completion done) override {
    on_own_thread([owner, dialog] { return save_file_here(owner, dialog); }, std::move(done));
  }

  std::vector<std::filesystem::path> start_folders() const override {
    std::vector<std::filesystem::path> folders;
    for (const KNOWNFOLDERID* id : {&FOLDERID_Desktop, &FOLDERID_Documents, &FOLDERID_Profile}) {
      if (auto folder = known_folder(*id)) folders.push_back(std::move(*folder));
    }
    return folders;
  }
};

}  // namespace

std::unique_ptr<Host> system_host() { return std::make_unique<SystemHost>(); }

}  // namespace desktop::dialogs
