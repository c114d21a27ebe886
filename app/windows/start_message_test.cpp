// What a start that fails tells the player on Windows, shown in this process as the program shows
// it: the missing runtime's message opens the runtime's page by its button and stays until it is
// closed; a page that does not open is said in it, with its address to copy. Explorer is the
// recording stand-in of explorer.exe, or none, in a system folder of the test's own that
// %SystemRoot% names (the program's children get the system's own %SystemRoot% from Wine, so this
// is tried here and not in the whole program's test).
#include "app/start_message.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "app/windows/testing/file_lines.h"
#include "core/testing/temp_dir.h"
#include "platform/text_path.h"

namespace app::main {
namespace {

namespace fs = std::filesystem;
using core::testing::ScopedEnv;
using core::testing::TempDir;

std::string text_of(HWND window) {
  std::wstring text(static_cast<std::size_t>(::GetWindowTextLengthW(window)) + 1, L'\0');
  text.resize(static_cast<std::size_t>(
      ::GetWindowTextW(window, text.data(), static_cast<int>(text.size()))));
  return platform::text_path::text_of(std::u16string(text.begin(), text.end()));
}

// What a box shows: its caption, its text, its two buttons.
struct Shown {
  std::string caption, body, first, second;
};

Shown shown_in(HWND box) {
  const auto item = [&](int id) {
    const HWND control = ::GetDlgItem(box, id);
    return control != nullptr ? text_of(control) : std::string();
  };
  return {text_of(box), item(0xFFFF), item(IDOK), item(IDCANCEL)};
}

// This process's visible message box other than `not_this`, once there is one.
HWND next_box(HWND not_this) {
  HWND box = nullptr;
  testing::wait_until([&] {
    box = ::FindWindowW(L"#32770", nullptr);
    return box != nullptr && box != not_this && ::IsWindowVisible(box) != FALSE;
  });
  return box;
}

TEST(StartMessage, TheMissingRuntimesButtonOpensItsPageAndTheMessageStays) {
  const std::string page(kRuntimePage);
  for (const bool explorer : {true, false}) {
    SCOPED_TRACE(explorer ? "opened" : "no program opens it");
    const TempDir dir;
    const fs::path root = dir / "система";
    const fs::path record = dir / "record";
    fs::create_directories(root);
    if (explorer) fs::copy_file(ORTEG_EXPLORER_RECORDER, root / "explorer.exe");
    const ScopedEnv system_root("SystemRoot", platform::text_path::to_text(root));
    const ScopedEnv record_name("ORTEG_EXPLORER_RECORD", platform::text_path::to_text(record));

    Shown first, second;
    std::atomic<bool> ended = false;
    std::thread player([&] {
      const HWND box = next_box(nullptr);
      if (box == nullptr) return;
      first = shown_in(box);
      ::PostMessageW(box, WM_COMMAND, IDOK, 0);
      // The message again, once the page was handed to the system (or was not).
      const HWND again = next_box(box);
      if (again == nullptr) return;
      second = shown_in(again);
      ::PostMessageW(again, WM_COMMAND, IDCANCEL, 0);
      ended = true;
    });
    tell_failed_start(StartFault::kNoRuntime, "Ортег: the WebView2 runtime is not installed",
                      nullptr);
    player.join();
    ASSERT_TRUE(ended) << "no message, or none after its button";

    EXPECT_EQ(first.caption, "Ортег: не найден WebView2");
    EXPECT_EQ(first.first, "Скачать");
    EXPECT_EQ(first.second, "Закрыть");
    EXPECT_EQ(first.body.find("https://"), std::string::npos)
        << "an address to read: " << first.body;
    if (explorer) {
      EXPECT_EQ(second.body, first.body);
      // The stand-in writes its command line as the system's UTF-16.
      const std::u16string units = platform::text_path::utf16_of(page);
      std::string wanted(units.size() * sizeof(char16_t), '\0');
      std::memcpy(wanted.data(), units.data(), wanted.size());
      EXPECT_TRUE(testing::wait_until([&] {
        return testing::shared_text(record).find(wanted) != std::string::npos;
      })) << "explorer.exe was not given the page";
    } else {
      EXPECT_TRUE(second.body.starts_with(first.body + "\n\nСистема не смогла открыть страницу ("))
          << second.body;
      EXPECT_TRUE(second.body.ends_with("). Её адрес: " + page)) << second.body;
    }
  }
}

}  // namespace
}  // namespace app::main
