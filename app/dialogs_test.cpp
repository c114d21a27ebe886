// The dialogs' one-at-a-time rule and their completions, with a dialog host that records what it
// was asked to open and answers on a thread of its own, as the system's does.
#include "app/dialogs.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "app/testing/dialog_front.h"
#include "core/testing/temp_dir.h"

namespace app {
namespace {

namespace fs = std::filesystem;
using desktop::dialogs::Completion;
using desktop::dialogs::FolderPicker;
using desktop::dialogs::Owner;
using desktop::dialogs::SaveDialog;

// Opens nothing: it stores each request with its completion and returns, so a dialog counts as
// open until the test calls `answer`. That leaves the test free to look at `busy`, or to send
// further commands, in between.
class AnsweringHost final : public desktop::dialogs::Host {
 public:
  // One request as it reached the host. Exactly one of `picker` and `save` is set, which tells the
  // two kinds of dialog apart.
  struct Opened {
    void* owner = nullptr;
    std::optional<FolderPicker> picker;
    std::optional<SaveDialog> save;
    // Holds shared references to the dialogs and the front. Calling it does not drop them; they go
    // when this entry is destroyed.
    Completion done;
  };

  void pick_folder(Owner owner, const FolderPicker& picker, Completion done) override {
    opened.push_back({owner.native, picker, std::nullopt, std::move(done)});
  }
  void save_file(Owner owner, const SaveDialog& dialog, Completion done) override {
    opened.push_back({owner.native, std::nullopt, dialog, std::move(done)});
  }
  std::vector<fs::path> start_folders() const override { return folders; }

  // Answers the dialog opened `index`-th on a thread of its own and waits for that thread.
  void answer(std::size_t index, std::optional<fs::path> chosen) {
    // The join comes before the return, so the lambda may capture by reference, and the test can
    // read what the front recorded without a lock.
    std::thread([&] { opened.at(index).done(std::move(chosen)); }).join();
  }

  std::vector<Opened> opened;
  std::vector<fs::path> folders;
};

using RecordingFront = testing::RecordingDialogFront;

// Gives each test a new host, dialogs and front, so `busy` starts lowered and no request is
// carried over.
class DialogsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dialogs_ = Dialogs::make(host_, "Ортег");
    // Lets the front note the state of `busy` at the moment it is told of a path, which is how the
    // tests check that the flag is lowered first.
    front_->dialogs = dialogs_;
  }

  // Declared before `dialogs_`, which keeps a reference to it and so must not outlive it in the
  // fixture.
  AnsweringHost host_;
  std::shared_ptr<Dialogs> dialogs_;
  std::shared_ptr<RecordingFront> front_ = std::make_shared<RecordingFront>();
  // Only its address matters: it stands in for a native window handle that can be recognised in
  // the recorded request.
  int window_ = 0;
  Owner owner_{&window_};
};

TEST_F(DialogsTest, FolderPickerAnswersTheFrontOffTheCallersThread) {
  dialogs_->choose_root(owner_, front_);
  ASSERT_EQ(host_.opened.size(), 1U);
  const auto& opened = host_.opened[0];
  EXPECT_EQ(opened.owner, &window_);
  ASSERT_TRUE(opened.picker);
  EXPECT_EQ(opened.picker->title, "Папка игры");
  EXPECT_TRUE(opened.picker->can_make_folders);
  EXPECT_TRUE(dialogs_->busy());
  // The command has already returned, yet the front knows nothing until the host answers.
  EXPECT_TRUE(front_->told.empty());

  host_.answer(0, fs::path("/games/orteg"));
  EXPECT_FALSE(dialogs_->busy());
  ASSERT_EQ(front_->told.size(), 1U);
  EXPECT_EQ(front_->told[0].what, "root_chosen");
  EXPECT_EQ(front_->told[0].path, fs::path("/games/orteg"));
  EXPECT_FALSE(front_->told[0].busy);  // lowered before the front is told
  EXPECT_NE(front_->told[0].thread, std::this_thread::get_id());
}

TEST_F(DialogsTest, TwoPickersInARowOpenOne) {
  dialogs_->choose_root(owner_, front_);
  // The first swap found the flag lowered and raised it; this one finds it raised and returns
  // before reaching the host.
  dialogs_->choose_root(owner_, front_);
  EXPECT_EQ(host_.opened.size(), 1U);
  EXPECT_TRUE(dialogs_->busy());
}

TEST_F(DialogsTest, ReportWhileThePickerIsOpenAsksTheNameAndDropsIt) {
  dialogs_->choose_root(owner_, front_);
  dialogs_->save_report(owner_, front_);
  // One, although no dialog opened: `save_report` asks for the name before it tries the flag.
  EXPECT_EQ(front_->names_asked, 1);
  EXPECT_EQ(host_.opened.size(), 1U);
  dialogs_->save_log(owner_, front_);
  EXPECT_EQ(host_.opened.size(), 1U);
  EXPECT_TRUE(dialogs_->busy());
}

// `save_log` returns on a missing name before it touches the flag. Were the flag raised first, no
// dialog would exist to lower it again, and the picker opened at the end would be refused.
TEST_F(DialogsTest, LogWithoutACrashScreenLeavesTheFlagDown) {
  front_->log_name.reset();
  dialogs_->save_log(owner_, front_);
  EXPECT_TRUE(host_.opened.empty());
  EXPECT_FALSE(dialogs_->busy());
  dialogs_->choose_root(owner_, front_);
  EXPECT_EQ(host_.opened.size(), 1U);
}

TEST_F(DialogsTest, CancelLowersTheFlagAndTellsNobody) {
  // `round` is also the index of the request it opens. Round 1 can open its dialog only because
  // the cancel in round 0 lowered the flag, so the growing count checks the release as well.
  for (int round = 0; round < 3; ++round) {
    switch (round) {
      case 0:
        dialogs_->choose_root(owner_, front_);
        break;
      case 1:
        dialogs_->save_report(owner_, front_);
        break;
      default:
        dialogs_->save_log(owner_, front_);
    }
    ASSERT_EQ(host_.opened.size(), static_cast<std::size_t>(round + 1));
    host_.answer(static_cast<std::size_t>(round), std::nullopt);
    EXPECT_FALSE(dialogs_->busy());
  }
  EXPECT_TRUE(front_->told.empty());
}

TEST_F(DialogsTest, SaveDialogsOfferTheProgramsTitleTheirNameAndTypes) {
  dialogs_->save_report(owner_, front_);
  // The answer must come before the next command, or `save_log` would find the flag raised and
  // open nothing.
  host_.answer(0, fs::path("/home/p/orteg-report.zip"));
  dialogs_->save_log(owner_, front_);
  host_.answer(1, fs::path("/home/p/latest.log"));

  ASSERT_EQ(host_.opened.size(), 2U);
  const auto& report = *host_.opened[0].save;
  EXPECT_EQ(report.title, "Ортег");
  EXPECT_EQ(report.suggested_name, "orteg-report.zip");
  ASSERT_EQ(report.types.size(), 1U);
  EXPECT_EQ(report.types[0].label, "Архив ZIP");
  EXPECT_EQ(report.types[0].extensions, std::vector<std::string>{"zip"});
  const auto& log = *host_.opened[1].save;
  EXPECT_EQ(log.title, "Ортег");
  EXPECT_EQ(log.suggested_name, "latest.log");
  ASSERT_EQ(log.types.size(), 1U);
  EXPECT_EQ(log.types[0].label, "Лог");
  EXPECT_EQ(log.types[0].extensions, (std::vector<std::string>{"log", "txt"}));

  ASSERT_EQ(front_->told.size(), 2U);
  EXPECT_EQ(front_->told[0].what, "save_report");
  EXPECT_EQ(front_->told[0].path, fs::path("/home/p/orteg-report.zip"));
  EXPECT_EQ(front_->told[1].what, "save_log");
  EXPECT_EQ(front_->told[1].path, fs::path("/home/p/latest.log"));
  EXPECT_FALSE(front_->told[1].busy);
}

TEST_F(DialogsTest, SaveDialogsStartInTheFirstOfTheHostsFoldersThatIsAFolder) {
  const core::testing::TempDir temp;
  const fs::path desktop = temp / "Desktop";
  const fs::path documents = temp / "Documents";
  const fs::path home = temp / "home";
  for (const fs::path& folder : {desktop, documents, home}) fs::create_directory(folder);
  // Wine has no folder links; Windows and Linux do.
  std::error_code linked;
  // The overload with an error code does not throw where links cannot be made; the failure stays
  // in `linked` for the checks below.
  fs::create_directory_symlink(desktop, temp / "link", linked);
#ifndef _WIN32
  ASSERT_FALSE(linked) << linked.message();
#endif
  core::testing::write_file(temp / "file", "not a folder");

  struct Case {
    std::vector<fs::path> folders;  // the Desktop, the documents, the home folder
    std::optional<fs::path> start;
  };
  // Each row lists the host's folders in order and the start expected from them. With {missing,
  // file, home}, the first does not exist, the second is no folder, and so the third is taken. For
  // a link the start is the link's own path, not its target. When no entry fits, the dialog gets
  // no start folder.
  const Case cases[] = {
      {{desktop, documents, home}, desktop},
      {{temp / "link", documents, home}, temp / "link"},  // a link to a folder is followed
      {{temp / "file", documents, home}, documents},
      {{temp / "missing", temp / "file", home}, home},
      {{documents, home}, documents},  // the system names no Desktop
      {{temp / "missing"}, std::nullopt},
      {{}, std::nullopt},
  };
  for (const Case& c : cases) {
    // Without the link its row would start in `documents` instead, so it is left out.
    if (linked && c.start == temp / "link") continue;
    host_.folders = c.folders;
    dialogs_->save_report(owner_, front_);
    const std::size_t at = host_.opened.size() - 1;
    EXPECT_EQ(host_.opened.at(at).save->start, c.start);
    // Cancelling lowers the flag; otherwise the next row's `save_report` would open nothing, and
    // `at` would point to this row's request again.
    host_.answer(at, std::nullopt);
  }
}

// The completion holds what it needs: the dialogs may be given up while a dialog is open.
TEST_F(DialogsTest, CompletionOutlivesTheCaller) {
  dialogs_->choose_root(owner_, front_);
  // Watches the dialogs' lifetime without prolonging it.
  const std::weak_ptr<Dialogs> weak = dialogs_;
  front_->dialogs.reset();
  dialogs_.reset();
  // With the fixture's and the front's references given up, the stored completion alone keeps the
  // dialogs alive.
  ASSERT_FALSE(weak.expired());
  host_.answer(0, fs::path("/x"));
  // `front_` itself was kept, so the test can still see that the late answer arrived.
  EXPECT_EQ(front_->told.size(), 1U);
  host_.opened.clear();  // the completion held the last reference
  EXPECT_TRUE(weak.expired());
}

}  // namespace
}  // namespace app
