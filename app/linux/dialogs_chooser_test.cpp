// The dialogs on this system's own chooser, under a real display.
#include "app/dialogs.h"

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "app/linux/testing/window_driver.h"
#include "app/testing/dialog_front.h"
#include "core/testing/temp_dir.h"

namespace app {
namespace {

namespace fs = std::filesystem;
using desktop::dialogs::Completion;
using desktop::dialogs::FolderPicker;
using desktop::dialogs::Owner;
using desktop::dialogs::SaveDialog;
using RecordingFront = testing::RecordingDialogFront;

// The system's chooser under a real display (xvfb-run in CI): GTK's own dialog stands in for the
// native one there. The test answers it as the player's button would and waits for the front.
class RealChooserTest : public ::testing::Test {
 protected:
  // The system's dialogs with the Desktop placed where the test says.
  class DesktopAt final : public desktop::dialogs::Host {
   public:
    // Both dialogs go to the system's host unchanged; the completion is moved along, so the real
    // chooser answers the caller directly. Only the start folders are replaced.
    void pick_folder(Owner owner, const FolderPicker& picker, Completion done) override {
      system_->pick_folder(owner, picker, std::move(done));
    }
    void save_file(Owner owner, const SaveDialog& dialog, Completion done) override {
      system_->save_file(owner, dialog, std::move(done));
    }
    // Gives a copy of the list as it stands at the call, so a test may fill `folders` after the
    // dialogs object has been made. It is empty until then.
    std::vector<fs::path> start_folders() const override { return folders; }

    std::vector<fs::path> folders;

   private:
    std::unique_ptr<desktop::dialogs::Host> system_ = desktop::dialogs::system_host();
  };

  static void SetUpTestSuite() { displayed_ = gtk_init_check(nullptr, nullptr); }

  // The owner window is shown before any dialog is opened over it. The Desktop is made inside the
  // temporary folder, so the tests neither need nor touch the real one.
  void SetUp() override {
    if (!displayed_) GTEST_SKIP() << "no display: the dialog tests run under xvfb-run";
    window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_widget_show(window_);
    dialogs_ = Dialogs::make(host_, "Ортег");
    front_->dialogs = dialogs_;
    fs::create_directory(temp_ / "Desktop");
  }

  // After a skipped SetUp there is no window to destroy. A toplevel is kept alive by GTK itself,
  // so it has to be destroyed explicitly.
  void TearDown() override {
    if (window_ != nullptr) gtk_widget_destroy(window_);
  }

  Owner owner() { return Owner{window_}; }

  // The chooser that is open now, once it is shown.
  static GtkFileChooserDialog* open_chooser() {
    // Stays null if no chooser appears before run_until gives up; callers must check for it. That
    // is also why the result of run_until is not looked at.
    GtkFileChooserDialog* found = nullptr;
    testing::run_until([&] {
      // The list belongs to the caller but the windows in it do not, so only the list is freed.
      // Hidden choosers are passed over, as one may exist before it is ready to be answered or
      // after it was closed.
      GList* windows = gtk_window_list_toplevels();
      for (GList* at = windows; at != nullptr; at = at->next) {
        if (GTK_IS_FILE_CHOOSER_DIALOG(at->data) && gtk_widget_get_visible(GTK_WIDGET(at->data))) {
          found = GTK_FILE_CHOOSER_DIALOG(at->data);
        }
      }
      g_list_free(windows);
      return found != nullptr;
    });
    return found;
  }

  static std::string current_folder(GtkFileChooser* chooser) {
    // GTK hands over an allocated string, or null while the chooser has no current folder. Null
    // becomes an empty text, so that a caller waiting for a folder simply compares again.
    char* folder = gtk_file_chooser_get_current_folder(chooser);
    std::string text = folder != nullptr ? folder : "";
    g_free(folder);
    return text;
  }

  // Each filter's name and its patterns, in order.
  static std::vector<std::pair<std::string, std::vector<std::string>>> filters(
      GtkFileChooser* chooser) {
    std::vector<std::pair<std::string, std::vector<std::string>>> listed;
    GSList* list = gtk_file_chooser_list_filters(chooser);
    for (GSList* at = list; at != nullptr; at = at->next) {
      // The patterns are read from the filter's serialized form: a name and an array of pairs,
      // each a kind and a text. The "*.zip" filter, for example, gives its name and one pair whose
      // text is "*.zip".
      GVariant* filter = gtk_file_filter_to_gvariant(GTK_FILE_FILTER(at->data));
      const char* name = nullptr;
      GVariantIter* rules = nullptr;
      // The & in the format borrows the strings from the variant instead of copying them. They
      // must be copied into std::string before the variant is released below; the iterator is
      // allocated and needs its own free.
      g_variant_get(filter, "(&sa(us))", &name, &rules);
      std::vector<std::string> patterns;
      guint32 kind = 0;
      const char* pattern = nullptr;
      while (g_variant_iter_next(rules, "(u&s)", &kind, &pattern)) patterns.emplace_back(pattern);
      g_variant_iter_free(rules);
      listed.emplace_back(name, std::move(patterns));
      g_variant_unref(filter);
    }
    // Frees only the list; the filters in it still belong to the chooser.
    g_slist_free(list);
    return listed;
  }

  // Waits until the front has been told as many times as `count`.
  bool told(std::size_t count) {
    // The front is told on another thread, so its list is read under its mutex. The lock is taken
    // anew at each check and released between them, or the telling thread could not add its entry.
    return testing::run_until([&] {
      std::lock_guard lock(front_->mutex());
      return front_->told.size() >= count;
    });
  }

  static inline bool displayed_ = false;
  core::testing::TempDir temp_;
  GtkWidget* window_ = nullptr;
  // Declared before dialogs_, which is made from it by reference, so that the host is still there
  // when the fixture lets go of the dialogs.
  DesktopAt host_;
  std::shared_ptr<Dialogs> dialogs_;
  std::shared_ptr<RecordingFront> front_ = std::make_shared<RecordingFront>();
};

TEST_F(RealChooserTest, FolderPickerIsTitledOwnedAndMayMakeFolders) {
  const fs::path games = temp_ / "games";
  fs::create_directory(games);
  // Returns while the dialog is still open; the test then finds the chooser and answers it from
  // the same thread.
  dialogs_->choose_root(owner(), front_);
  GtkFileChooserDialog* dialog = open_chooser();
  ASSERT_NE(dialog, nullptr);
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
  EXPECT_STREQ(gtk_window_get_title(GTK_WINDOW(dialog)), "Папка игры");
  EXPECT_EQ(gtk_file_chooser_get_action(chooser), GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER);
  EXPECT_TRUE(gtk_file_chooser_get_create_folders(chooser));
  EXPECT_FALSE(gtk_file_chooser_get_select_multiple(chooser));
  // Transient for the owner and modal: the dialog stays with the launcher's window and keeps input
  // from it until it is answered.
  EXPECT_EQ(gtk_window_get_transient_for(GTK_WINDOW(dialog)), GTK_WINDOW(window_));
  EXPECT_TRUE(gtk_window_get_modal(GTK_WINDOW(dialog)));

  ASSERT_TRUE(gtk_file_chooser_set_current_folder(chooser, games.c_str()));
  // The chooser loads a folder in the background, so the accept has to wait for it; sent at once,
  // it could still answer with the folder shown before.
  testing::run_until([&] { return current_folder(chooser) == games.string(); });
  gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_ACCEPT);
  ASSERT_TRUE(told(1));
  EXPECT_EQ(front_->told[0].what, "root_chosen");
  EXPECT_EQ(front_->told[0].path, games);
  // By the time the front hears of the choice the dialogs are already free again, so it could open
  // the next one from that very call.
  EXPECT_FALSE(front_->told[0].busy);
  EXPECT_NE(front_->told[0].thread, std::this_thread::get_id());  // off the event loop
  EXPECT_FALSE(dialogs_->busy());
}

TEST_F(RealChooserTest, SaveDialogsOfferTitleNameTypesDesktopAndAskBeforeReplacing) {
  fs::create_directory(temp_ / "home");
  // The order is the order of preference. Both folders exist at first, so the Desktop is expected;
  // home comes into play only further down.
  host_.folders = {temp_ / "Desktop", temp_ / "home"};
  dialogs_->save_report(owner(), front_);
  GtkFileChooserDialog* dialog = open_chooser();
  ASSERT_NE(dialog, nullptr);
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
  EXPECT_STREQ(gtk_window_get_title(GTK_WINDOW(dialog)), "Ортег");
  EXPECT_EQ(gtk_file_chooser_get_action(chooser), GTK_FILE_CHOOSER_ACTION_SAVE);
  EXPECT_TRUE(gtk_file_chooser_get_do_overwrite_confirmation(chooser));
  char* name = gtk_file_chooser_get_current_name(chooser);
  EXPECT_STREQ(name, "orteg-report.zip");
  g_free(name);
  using Filters = std::vector<std::pair<std::string, std::vector<std::string>>>;
  EXPECT_EQ(filters(chooser), (Filters{{"Архив ZIP", {"*.zip"}}}));
  // The chooser loads its folder after it is shown.
  EXPECT_TRUE(
      testing::run_until([&] { return current_folder(chooser) == (temp_ / "Desktop").string(); }));
  EXPECT_EQ(gtk_window_get_transient_for(GTK_WINDOW(dialog)), GTK_WINDOW(window_));
  // Nothing is typed, so the answer is made of the start folder and the offered name:
  // Desktop/orteg-report.zip. No such file exists yet, so the question about replacing does not
  // come up.
  gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_ACCEPT);
  ASSERT_TRUE(told(1));
  EXPECT_EQ(front_->told[0].what, "save_report");
  EXPECT_EQ(front_->told[0].path, temp_ / "Desktop" / "orteg-report.zip");

  // The Desktop replaced by a file: the dialog opens in the next folder.
  fs::remove(temp_ / "Desktop");
  // The path still exists but is no longer a folder. A check for mere existence would pick it, so
  // the expected home folder shows that the kind is checked too.
  core::testing::write_file(temp_ / "Desktop", "a file");
  dialogs_->save_log(owner(), front_);
  dialog = open_chooser();
  ASSERT_NE(dialog, nullptr);
  chooser = GTK_FILE_CHOOSER(dialog);
  name = gtk_file_chooser_get_current_name(chooser);
  EXPECT_STREQ(name, "latest.log");
  g_free(name);
  EXPECT_EQ(filters(chooser), (Filters{{"Лог", {"*.log", "*.txt"}}}));
  EXPECT_TRUE(
      testing::run_until([&] { return current_folder(chooser) == (temp_ / "home").string(); }));
  EXPECT_TRUE(gtk_file_chooser_get_do_overwrite_confirmation(chooser));
  gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_CANCEL);
  // A cancel tells the front nothing, so there is no entry to wait for; the end of the dialog is
  // seen from busy(). The count below is still the 1 left by the saved report.
  ASSERT_TRUE(testing::run_until([&] { return !dialogs_->busy(); }));
  EXPECT_EQ(front_->told.size(), 1U);
}

// The buttons carry the launcher's words whatever the system's language: GTK's own would be
// English on a system without a Russian locale.
TEST_F(RealChooserTest, ButtonsAreWordedInRussian) {
  struct Case {
    std::string_view name;
    // A pointer to a member function, as the openers share one signature; the same steps can then
    // run for a folder picker and a save dialog.
    void (Dialogs::*open)(Owner, std::shared_ptr<DialogFront>);
    std::string_view accept;
  };
  const Case cases[] = {
      {"the folder picker", &Dialogs::choose_root, "_Выбрать"},
      {"the report's save dialog", &Dialogs::save_report, "_Сохранить"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ((*dialogs_).*c.open)(owner(), front_);
    GtkFileChooserDialog* dialog = open_chooser();
    ASSERT_NE(dialog, nullptr);
    // Gives an empty text when the response has no button or the widget is not one, so a missing
    // button fails the comparison instead of crashing. The underscore in the labels marks the
    // keyboard mnemonic.
    const auto label = [dialog](int response) -> std::string {
      GtkWidget* button = gtk_dialog_get_widget_for_response(GTK_DIALOG(dialog), response);
      const char* text = button != nullptr && GTK_IS_BUTTON(button)
                             ? gtk_button_get_label(GTK_BUTTON(button))
                             : nullptr;
      return text != nullptr ? text : "";
    };
    EXPECT_EQ(label(GTK_RESPONSE_ACCEPT), c.accept);
    EXPECT_EQ(label(GTK_RESPONSE_CANCEL), "_Отмена");
    gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_CANCEL);
    // The next round opens another dialog, so this one must be over first.
    ASSERT_TRUE(testing::run_until([&] { return !dialogs_->busy(); }));
  }
}

TEST_F(RealChooserTest, ClosingTheDialogIsACancel) {
  dialogs_->choose_root(owner(), front_);
  GtkFileChooserDialog* dialog = open_chooser();
  ASSERT_NE(dialog, nullptr);
  // This is the response GTK gives when the window itself is closed, with no button pressed.
  gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_DELETE_EVENT);
  ASSERT_TRUE(testing::run_until([&] { return !dialogs_->busy(); }));
  EXPECT_TRUE(front_->told.empty());
  dialogs_->choose_root(owner(), front_);  // a new one opens
  dialog = open_chooser();
  ASSERT_NE(dialog, nullptr);
  gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_CANCEL);
  ASSERT_TRUE(testing::run_until([&] { return !dialogs_->busy(); }));
}

// The system's start folders end in the home folder, so that a save dialog never falls back to
// the program's working folder while the player has a home of their own.
TEST_F(RealChooserTest, StartFoldersAreGlibsDesktopDocumentsAndHome) {
  // The expected list is built from GLib's own answers, since the folders differ from system to
  // system. A special folder may be unset and is then left out; home is added in any case and
  // comes last.
  std::vector<fs::path> expected;
  for (const GUserDirectory kind : {G_USER_DIRECTORY_DESKTOP, G_USER_DIRECTORY_DOCUMENTS}) {
    const char* glib = g_get_user_special_dir(kind);
    if (glib != nullptr && *glib != '\0') expected.emplace_back(glib);
  }
  expected.emplace_back(g_get_home_dir());
  // Asks a system host of its own, because host_ replaces just this method.
  EXPECT_EQ(desktop::dialogs::system_host()->start_folders(), expected);
}
}  // namespace
}  // namespace app
