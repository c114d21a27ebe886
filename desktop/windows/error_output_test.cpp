// The error output on Windows: a console shows the line's own letters whatever its code page, and
// a file (what a redirection makes) gets the line's UTF-8 bytes with the system's line end. The
// test points the process's standard error handle at a console screen buffer or a file of its
// own for each case, and puts the handle back.
#include "desktop/error_output.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>

#include "desktop/windows/testing/temp_dir.h"
#include "desktop/windows/wide.h"

namespace desktop::error_output {
namespace {

namespace fs = std::filesystem;
using desktop::windows::testing::TempDir;

constexpr std::string_view kLine = "Ортег: окно не открылось: «ё» — 100 %";

// The process's standard error handle pointed at `handle` for the scope.
class ErrorHandle {
 public:
  explicit ErrorHandle(HANDLE handle) : old_(::GetStdHandle(STD_ERROR_HANDLE)) {
    ::SetStdHandle(STD_ERROR_HANDLE, handle);
  }
  ~ErrorHandle() { ::SetStdHandle(STD_ERROR_HANDLE, old_); }
  ErrorHandle(const ErrorHandle&) = delete;
  ErrorHandle& operator=(const ErrorHandle&) = delete;

 private:
  HANDLE old_;
};

// A console of this process's, made for the test when the process has none, with a screen
// buffer of its own whose output code page is an OEM one, as cmd.exe's is on a player's computer.
class Console {
 public:
  explicit Console(UINT code_page) {
    // A console of the test's own: the one the process may have been given (Wine's for a
    // program started from a terminal, or none) is let go first, and its handles kept for after.
    kept_output_ = ::GetStdHandle(STD_OUTPUT_HANDLE);
    kept_input_ = ::GetStdHandle(STD_INPUT_HANDLE);
    ::FreeConsole();
    made_ = ::AllocConsole() != FALSE;
    old_page_ = ::GetConsoleOutputCP();
    ::SetConsoleOutputCP(code_page);
    buffer_ = ::CreateConsoleScreenBuffer(GENERIC_READ | GENERIC_WRITE,
                                          FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                          CONSOLE_TEXTMODE_BUFFER, nullptr);
  }
  ~Console() {
    if (buffer_ != INVALID_HANDLE_VALUE) ::CloseHandle(buffer_);
    if (old_page_ != 0) ::SetConsoleOutputCP(old_page_);
    if (made_) ::FreeConsole();
    ::SetStdHandle(STD_OUTPUT_HANDLE, kept_output_);
    ::SetStdHandle(STD_INPUT_HANDLE, kept_input_);
  }
  Console(const Console&) = delete;
  Console& operator=(const Console&) = delete;

  [[nodiscard]] bool made() const { return made_; }
  [[nodiscard]] HANDLE buffer() const { return buffer_; }

  // The characters of the buffer's row `row`, the spaces after them dropped.
  [[nodiscard]] std::wstring row(SHORT row) const {
    CONSOLE_SCREEN_BUFFER_INFO info{};
    if (::GetConsoleScreenBufferInfo(buffer_, &info) == FALSE) return L"(no buffer)";
    std::wstring text(static_cast<std::size_t>(info.dwSize.X), L' ');
    DWORD read = 0;
    ::ReadConsoleOutputCharacterW(buffer_, text.data(), static_cast<DWORD>(text.size()),
                                  COORD{0, row}, &read);
    text.resize(read);
    text.erase(text.find_last_not_of(L' ') + 1);
    return text;
  }

  [[nodiscard]] COORD cursor() const {
    CONSOLE_SCREEN_BUFFER_INFO info{};
    ::GetConsoleScreenBufferInfo(buffer_, &info);
    return info.dwCursorPosition;
  }

 private:
  HANDLE kept_output_ = nullptr;
  HANDLE kept_input_ = nullptr;
  bool made_ = false;
  UINT old_page_ = 0;
  HANDLE buffer_ = INVALID_HANDLE_VALUE;
};

TEST(ErrorOutput, AConsoleShowsTheLinesOwnLettersWhateverItsCodePage) {
  for (const UINT page : {866u, 437u, 65001u}) {
    SCOPED_TRACE(page);
    const Console console(page);
    ASSERT_TRUE(console.made()) << "no console made: " << ::GetLastError();
    ASSERT_NE(console.buffer(), INVALID_HANDLE_VALUE) << ::GetLastError();
    {
      const ErrorHandle pointed(console.buffer());
      write_line(kLine);
      write_line("второй");
    }
    EXPECT_EQ(console.row(0), windows::wide(kLine));
    EXPECT_EQ(console.row(1), L"второй");
    const COORD cursor = console.cursor();
    EXPECT_EQ(cursor.X, 0);
    EXPECT_EQ(cursor.Y, 2) << "each line ends with a line end";
  }
}

TEST(ErrorOutput, AFileGetsTheLinesUtf8BytesWithTheSystemsLineEnd) {
  const TempDir folder(L"error-output");
  const fs::path path = folder.path() / L"вывод.txt";
  const HANDLE file = ::CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                                    CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(file, INVALID_HANDLE_VALUE) << ::GetLastError();
  {
    const ErrorHandle pointed(file);
    write_line(kLine);
    write_line("");
  }
  ::CloseHandle(file);
  std::ifstream in(path, std::ios::binary);
  const std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  EXPECT_EQ(bytes, std::string(kLine) + "\r\n\r\n");
}

TEST(ErrorOutput, NoErrorOutputIsNoFault) {
  const ErrorHandle none(nullptr);
  write_line(kLine);
}

}  // namespace
}  // namespace desktop::error_output
