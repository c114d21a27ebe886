// The opener on Windows: what explorer.exe is given, as a table, and the hand-over itself to a
// recording stand-in of explorer.exe (testing/explorer_recorder.cpp, beside this program) that
// %SystemRoot% is aimed at for the test.
#include "desktop/opener.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "desktop/windows/explorer.h"
#include "desktop/windows/testing/temp_dir.h"
#include "desktop/windows/wide.h"

namespace desktop::opener {
namespace {

namespace fs = std::filesystem;

using desktop::windows::testing::TempDir;

// Binary mode keeps the recorder's UTF-16 bytes exact, with no newline translation. A file that
// cannot be opened reads as an empty string, not as an error.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Sets an environment variable of this process for the scope, and puts back what was there.
class ScopedVariable {
 public:
  ScopedVariable(const wchar_t* name, std::optional<std::wstring> value) : name_(name) {
    // Windows caps a variable at 32,767 characters, so this buffer holds the longest one and its
    // terminator.
    wchar_t old[32768];
    const DWORD length = ::GetEnvironmentVariableW(name, old, 32768);
    // The call returns 0 for an unset variable and for an empty one alike, so a variable that was
    // empty is removed at the end of the scope, not set to empty again.
    if (length > 0 && length < 32768) old_ = std::wstring(old, length);
    ::SetEnvironmentVariableW(name, value ? value->c_str() : nullptr);
  }
  ~ScopedVariable() { ::SetEnvironmentVariableW(name_, old_ ? old_->c_str() : nullptr); }
  ScopedVariable(const ScopedVariable&) = delete;
  ScopedVariable& operator=(const ScopedVariable&) = delete;

 private:
  // Only the pointer is kept and the destructor reads it again, so the name must outlive the
  // object; the callers here pass literals.
  const wchar_t* name_;
  std::optional<std::wstring> old_;
};

TEST(ExplorerProgram, IsExplorerInTheSystemFolderWhenItIsAWholePathElseCWindows) {
  struct Case {
    std::optional<std::wstring> root;
    std::wstring program;
  };
  const std::vector<Case> cases = {
      {L"D:\\Система", L"D:\\Система\\explorer.exe"}, {L"D:\\Sys\\", L"D:\\Sys\\explorer.exe"},
      {std::nullopt, L"C:\\Windows\\explorer.exe"},   {L"Windows", L"C:\\Windows\\explorer.exe"},
      {L"\\Windows", L"C:\\Windows\\explorer.exe"},  // the current drive's, whichever it is
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(windows::narrow(c.root.value_or(L"(unset)")));
    // Lives for one turn of the loop, so each case starts from the process's real value. An empty
    // optional unsets the variable, which is how the fallback case is reached.
    const ScopedVariable root(L"SystemRoot", c.root);
    EXPECT_EQ(explorer_program(), c.program);
  }
}

TEST(ExplorerArgument, SelectIsRawAndAnythingElseOneQuotedArgument) {
  struct Case {
    std::string target;
    bool select;
    std::string argument;
  };
  // The fourth target has a space and so needs quotes; its last backslash is doubled, or it would
  // escape the closing quote. The raw select form escapes nothing.
  const std::vector<Case> cases = {
      {"C:\\Игры\\отчёт 1.zip", true, "/select,\"C:\\Игры\\отчёт 1.zip\""},
      {"C:\\Games\\launcher.log", true, "/select,\"C:\\Games\\launcher.log\""},
      {"C:\\Games", false, "C:\\Games"},
      {"C:\\Мои игры\\", false, "\"C:\\Мои игры\\\\\""},
      {"https://orteg.example/a b?q=\"x\"", false, "\"https://orteg.example/a b?q=\\\"x\\\"\""},
      {"https://t.me/orteg_bot?start=abc", false, "https://t.me/orteg_bot?start=abc"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    EXPECT_EQ(explorer_argument(c.target, c.select), c.argument);
  }
}

// Aims SystemRoot at a scratch folder where the recorder stands under the name explorer.exe.
// `explorer_program` reads the variable on each call, so `open` and `show_selected` start the
// recorder, which inherits this process's environment and finds the record's path there.
class OpenerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    wchar_t self[MAX_PATH * 4];
    const DWORD length = ::GetModuleFileNameW(nullptr, self, MAX_PATH * 4);
    // A path too long for the buffer is cut and reported as the full buffer size, hence the strict
    // upper bound.
    ASSERT_TRUE(length > 0 && length < MAX_PATH * 4);
    const fs::path recorder =
        fs::path(std::wstring(self, length)).parent_path() / "explorer_recorder.exe";
    ASSERT_TRUE(fs::exists(recorder)) << recorder.string();
    fs::create_directories(root_);
    fs::copy_file(recorder, root_ / "explorer.exe");
  }

  // The command line the stand-in was started with.
  std::string recorded() const {
    // Complete only once the recorder has ended, so tests call `wait` first. Two bytes make one
    // unit: a 40-byte record gives 20.
    const std::string bytes = read_file(record_);
    std::u16string units(bytes.size() / 2, u'\0');
    std::memcpy(units.data(), bytes.data(), units.size() * 2);
    return platform::text_path::text_of(units);
  }

  std::string program() const { return windows::narrow(explorer_program()); }

  // The order matters: the paths are built from `dir_` and the variables from the paths.
  // Destruction runs backwards, so the variables are restored before the directory object goes.
  TempDir dir_{L"desktop"};
  fs::path root_ = dir_ / "система";
  fs::path record_ = dir_ / "record";
  ScopedVariable system_root_{L"SystemRoot", root_.wstring()};
  ScopedVariable record_name_{L"ORTEG_EXPLORER_RECORD", record_.wstring()};
};

TEST_F(OpenerTest, AnAddressIsExplorersOneArgumentUnchanged) {
  const std::string address = "https://orteg.example/путь к файлу?q=\"кавычки\"&x=%20;#ок";
  const auto started = open(address);
  ASSERT_TRUE(started) << started.error().text;
  ASSERT_TRUE(*started);
  wait(**started);
  EXPECT_EQ(
      recorded(),
      "\"" + program() + "\" \"https://orteg.example/путь к файлу?q=\\\"кавычки\\\"&x=%20;#ок\"");
}

TEST_F(OpenerTest, AFileShownSelectedGoesAsTheRawSelectArgument) {
  // This file is never created: `show_selected` passes the path on without looking for it.
  const fs::path report = dir_ / "отчёты" / "отчёт 1.zip";
  const auto started = show_selected(report);
  ASSERT_TRUE(started) << started.error().text;
  ASSERT_TRUE(*started);
  wait(**started);
  EXPECT_EQ(recorded(),
            "\"" + program() + "\" /select,\"" + platform::text_path::to_text(report) + "\"");
}

TEST_F(OpenerTest, WaitLetsGoOfTheHandleOnceAndIgnoresOtherIds) {
  const auto started = open("C:\\Games");
  ASSERT_TRUE(started && *started);
  const Id id = **started;
  wait(id);
  // The first `wait` took the handle out of the table, so this one finds no entry and returns. The
  // test's result is that both calls come back.
  wait(id);  // already collected: nothing is waited for
  wait(0);   // never started here
  SUCCEED();
}

TEST_F(OpenerTest, AMissingExplorerIsTheSystemsError) {
  // The opener gives the system a full program path, so no search falls back to the real Explorer
  // and the start fails.
  fs::remove(root_ / "explorer.exe");
  const auto started = open("https://orteg.example/");
  ASSERT_FALSE(started);
  EXPECT_FALSE(started.error().text.empty());
  EXPECT_FALSE(fs::exists(record_));
}

}  // namespace
}  // namespace desktop::opener
