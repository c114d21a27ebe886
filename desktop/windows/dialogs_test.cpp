// The system's file dialogs on Windows, opened for real and answered as a player would: the
// test finds the dialog among this process's windows, reads its title and closes it. Under Wine
// a window needs a display (a Wine server started without one has none for good), so without one
// these tests are skipped, saying so; the known folders need none.
#include "desktop/dialogs.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "desktop/windows/wide.h"

namespace desktop::dialogs {
namespace {

namespace fs = std::filesystem;
constexpr auto kHangBound = std::chrono::seconds(60);

// Whether windows can be made here: on Windows always; under Wine only with a display.
bool can_make_windows() {
  HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
  const bool wine = ntdll != nullptr && ::GetProcAddress(ntdll, "wine_get_version") != nullptr;
  return !wine || std::getenv("DISPLAY") != nullptr;
}

// The dialog's answer, once it came.
class Answer {
 public:
  Completion completion() {
    return [this](std::optional<fs::path> chosen) {
      std::lock_guard hold(lock_);
      chosen_ = std::move(chosen);
      thread_ = std::this_thread::get_id();
      done_ = true;
      changed_.notify_all();
    };
  }
  bool wait() {
    std::unique_lock hold(lock_);
    return changed_.wait_for(hold, kHangBound, [this] { return done_; });
  }
  std::optional<fs::path> chosen() {
    std::lock_guard hold(lock_);
    return chosen_;
  }
  std::thread::id thread() {
    std::lock_guard hold(lock_);
    return thread_;
  }

 private:
  std::mutex lock_;
  std::condition_variable changed_;
  bool done_ = false;
  std::optional<fs::path> chosen_;
  std::thread::id thread_;
};

// A dialog window of this process (the standard dialog class), polled until it is there.
HWND find_dialog() {
  const auto end = std::chrono::steady_clock::now() + kHangBound;
  while (std::chrono::steady_clock::now() < end) {
    struct Search {
      HWND found = nullptr;
    } search;
    ::EnumWindows(
        [](HWND window, LPARAM data) -> BOOL {
          DWORD process = 0;
          ::GetWindowThreadProcessId(window, &process);
          wchar_t name[64] = {};
          ::GetClassNameW(window, name, 64);
          if (process == ::GetCurrentProcessId() && std::wstring_view(name) == L"#32770" &&
              ::IsWindowVisible(window) != FALSE) {
            reinterpret_cast<Search*>(data)->found = window;
            return FALSE;
          }
          return TRUE;
        },
        reinterpret_cast<LPARAM>(&search));
    if (search.found != nullptr) return search.found;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return nullptr;
}

std::string title_of(HWND window) {
  wchar_t title[256] = {};
  const int length = ::GetWindowTextW(window, title, 256);
  return windows::narrow(std::wstring_view(title, static_cast<std::size_t>(length)));
}

TEST(SystemDialogs, StartFoldersAreTheKnownDesktopDocumentsAndProfile) {
  const auto folders = system_host()->start_folders();
  ASSERT_EQ(folders.size(), 3U);
  for (const fs::path& folder : folders) EXPECT_TRUE(folder.is_absolute()) << folder.string();
  EXPECT_EQ(folders[0].filename(), fs::path(L"Desktop"));
}

TEST(SystemDialogs, AClosedFolderPickerIsACancelOnTheDialogsOwnThread) {
  if (!can_make_windows()) GTEST_SKIP() << "no display for Wine to make a window on";
  Answer answer;
  system_host()->pick_folder(Owner{}, FolderPicker{"Папка игры", true}, answer.completion());
  const HWND dialog = find_dialog();
  ASSERT_NE(dialog, nullptr) << "the folder picker was not shown";
  EXPECT_EQ(title_of(dialog), "Папка игры");
  EXPECT_EQ(title_of(::GetDlgItem(dialog, IDOK)), "&Выбрать");
  ::PostMessageW(dialog, WM_COMMAND, IDCANCEL, 0);
  ASSERT_TRUE(answer.wait());
  EXPECT_EQ(answer.chosen(), std::nullopt);
  EXPECT_NE(answer.thread(), std::this_thread::get_id());
}

TEST(SystemDialogs, AClosedSaveDialogIsACancel) {
  if (!can_make_windows()) GTEST_SKIP() << "no display for Wine to make a window on";
  Answer answer;
  system_host()->save_file(
      Owner{}, SaveDialog{"Ортег", "orteg-report.zip", {{"Архив ZIP", {"zip"}}}, std::nullopt},
      answer.completion());
  const HWND dialog = find_dialog();
  ASSERT_NE(dialog, nullptr) << "the save dialog was not shown";
  EXPECT_EQ(title_of(dialog), "Ортег");
  EXPECT_EQ(title_of(::GetDlgItem(dialog, IDOK)), "&Сохранить");
  ::PostMessageW(dialog, WM_CLOSE, 0, 0);
  ASSERT_TRUE(answer.wait());
  EXPECT_EQ(answer.chosen(), std::nullopt);
}

}  // namespace
}  // namespace desktop::dialogs
