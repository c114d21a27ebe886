// The file dialogs on GtkFileChooserNative, which is the desktop portal's dialog where one
// serves and GTK's own chooser elsewhere. GTK answers on the event loop; the answer is taken
// there and the completion handed to a thread of its own.
//
// The buttons carry the launcher's own Russian words: GTK would word them in the system's
// language, so on a system without a Russian locale the dialog was the one English screen of the
// launcher. What GTK draws inside its chooser (its places, its column heads) stays the system's.
#include "desktop/dialogs.h"

#include <gtk/gtk.h>

#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "desktop/linux/glib_ptr.h"
#include "platform/thread.h"

namespace desktop::dialogs {
namespace {

constexpr std::string_view kThreadName = "dialog";

// The buttons' labels, with GTK's mnemonic mark.
constexpr const char* kSave = "_Сохранить";
constexpr const char* kChoose = "_Выбрать";
constexpr const char* kCancel = "_Отмена";

using desktop::Text;

// One open dialog: the dialog holds itself until it answers.
struct Open {
  GtkFileChooserNative* dialog = nullptr;  // owned
  Completion done;
};

// Runs `done` on a thread of its own; should no thread start, runs it here rather than never,
// which would leave the caller thinking the dialog is still open.
void finish(Completion done, std::optional<std::filesystem::path> chosen) {
  auto shared = std::make_shared<Completion>(std::move(done));
  try {
    std::thread([shared, chosen]() mutable {
      platform::thread::name_current(kThreadName);
      (*shared)(std::move(chosen));
    }).detach();
  } catch (const std::system_error&) {
    (*shared)(std::move(chosen));
  }
}

void responded(GtkNativeDialog* native, gint response, gpointer data) {
  std::unique_ptr<Open> open(static_cast<Open*>(data));
  std::optional<std::filesystem::path> chosen;
  if (response == GTK_RESPONSE_ACCEPT) {
    if (GFile* file = gtk_file_chooser_get_file(GTK_FILE_CHOOSER(native))) {
      // None for an item that is no local file (a remote place of the desktop's chooser).
      if (Text path{g_file_get_path(file)}) chosen = std::filesystem::path(path.get());
      g_object_unref(file);
    }
  }
  g_signal_handlers_disconnect_by_data(native, open.get());
  gtk_native_dialog_destroy(native);
  g_object_unref(open->dialog);  // the emission holds its own reference until it returns
  finish(std::move(open->done), std::move(chosen));
}

void start(GtkFileChooserNative* dialog, Owner owner, Completion done) {
  if (owner.native != nullptr) gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
  auto open = std::make_unique<Open>(Open{dialog, std::move(done)});
  g_signal_connect(dialog, "response", G_CALLBACK(responded), open.get());
  open.release();  // owned by the connection until the answer
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
}

class GtkHost final : public Host {
 public:
  void pick_folder(Owner owner, const FolderPicker& picker, Completion done) override {
    GtkFileChooserNative* dialog =
        gtk_file_chooser_native_new(picker.title.c_str(), static_cast<GtkWindow*>(owner.native),
                                    GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, kChoose, kCancel);
    gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(dialog), FALSE);
    gtk_file_chooser_set_create_folders(GTK_FILE_CHOOSER(dialog), picker.can_make_folders);
    start(dialog, owner, std::move(done));
  }

  void save_file(Owner owner, const SaveDialog& settings, Completion done) override {
    GtkFileChooserNative* dialog = gtk_file_chooser_native_new(
        settings.title ? settings.title->c_str() : nullptr, static_cast<GtkWindow*>(owner.native),
        GTK_FILE_CHOOSER_ACTION_SAVE, kSave, kCancel);
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
    gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
    for (const FileType& type : settings.types) {
      GtkFileFilter* filter = gtk_file_filter_new();  // floating: the chooser takes it
      gtk_file_filter_set_name(filter, type.label.c_str());
      for (const std::string& extension : type.extensions) {
        gtk_file_filter_add_pattern(filter, ("*." + extension).c_str());
      }
      gtk_file_chooser_add_filter(chooser, filter);
    }
    if (settings.start) gtk_file_chooser_set_current_folder(chooser, settings.start->c_str());
    gtk_file_chooser_set_current_name(chooser, settings.suggested_name.c_str());
    start(dialog, owner, std::move(done));
  }

  std::vector<std::filesystem::path> start_folders() const override {
    std::vector<std::filesystem::path> folders;
    for (const GUserDirectory kind : {G_USER_DIRECTORY_DESKTOP, G_USER_DIRECTORY_DOCUMENTS}) {
      const char* path = g_get_user_special_dir(kind);
      if (path != nullptr && *path != '\0') folders.emplace_back(path);
    }
    const char* home = g_get_home_dir();
    if (home != nullptr && *home != '\0') folders.emplace_back(home);
    return folders;
  }
};

}  // namespace

std::unique_ptr<Host> system_host() { return std::make_unique<GtkHost>(); }

}  // namespace desktop::dialogs
