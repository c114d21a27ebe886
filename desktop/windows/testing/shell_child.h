// What the loop's and the window's tests share: their own program started again as a second
// process (a second start of the launcher, a window at another scale), the arguments that tell
// such a child what it is, a file it reports in, and a message pump that waits for a state.
#pragma once

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
// After windows.h.
#include <shellapi.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/text_path.h"
#include "platform/windows/process_line.h"

namespace desktop::windows::testing {

// How long a test waits for anything that should come at once: long enough for a machine under
// four times its cores' load, only ever waited out when the test fails.
constexpr DWORD kBound = 60'000;

inline std::string narrow(std::wstring_view text) {
  return platform::text_path::text_of(std::u16string(text.begin(), text.end()));
}

inline std::wstring wide(std::string_view text) {
  const std::u16string units = platform::text_path::utf16_of(text);
  return std::wstring(units.begin(), units.end());
}

inline std::wstring self_path() {
  std::wstring path(32'768, L'\0');
  path.resize(::GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size())));
  return path;
}

// This process's arguments, as the system splits its command line, in UTF-8.
inline std::vector<std::string> own_arguments() {
  int count = 0;
  LPWSTR* split = ::CommandLineToArgvW(::GetCommandLineW(), &count);
  std::vector<std::string> args;
  for (int at = 0; at < count; ++at) args.push_back(narrow(split[at]));
  ::LocalFree(split);
  return args;
}

// The value of this process's argument `--<name>=<value>`; none without one.
inline std::optional<std::string> own_argument(std::string_view name) {
  const std::string prefix = "--" + std::string(name) + "=";
  for (const auto& arg : own_arguments()) {
    if (arg.starts_with(prefix)) return arg.substr(prefix.size());
  }
  return std::nullopt;
}

// Names of this test run's own: the process's id and a count.
inline std::wstring fresh_name(std::wstring_view what) {
  static int count = 0;
  return L"orteg-test-" + std::wstring(what) + L"-" + std::to_wstring(::GetCurrentProcessId()) +
         L"-" + std::to_wstring(++count);
}

inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Appends `line` and a line end to `path`.
inline void report_line(const std::filesystem::path& path, const std::string& line) {
  std::ofstream out(path, std::ios::binary | std::ios::app);
  out << line << '\n';
}

// This test program started again: `before` (a program and its arguments that start it, or
// nothing), then the program running the tests of `filter`, with `args` after. Its output goes to
// the file `log`, which a failing test shows.
class Child {
 public:
  Child(const std::vector<std::string>& before, const std::string& filter,
        const std::vector<std::string>& args, const std::filesystem::path& log) {
    std::vector<std::string> all = before;
    all.push_back(narrow(self_path()));
    all.push_back("--gtest_filter=" + filter);
    all.insert(all.end(), args.begin(), args.end());
    std::wstring line = wide(platform::process::command_line(all));
    SECURITY_ATTRIBUTES inherited{
        .nLength = sizeof(inherited), .lpSecurityDescriptor = nullptr, .bInheritHandle = TRUE};
    HANDLE output = ::CreateFileW(log.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                  &inherited, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    STARTUPINFOW startup{};
    startup.cb = sizeof(startup);
    if (output != INVALID_HANDLE_VALUE) {
      startup.dwFlags = STARTF_USESTDHANDLES;
      startup.hStdInput = nullptr;
      startup.hStdOutput = startup.hStdError = output;
    }
    PROCESS_INFORMATION started{};
    if (::CreateProcessW(nullptr, line.data(), nullptr, nullptr, output != INVALID_HANDLE_VALUE, 0,
                         nullptr, nullptr, &startup, &started) != 0) {
      ::CloseHandle(started.hThread);
      handle_ = started.hProcess;
    }
    if (output != INVALID_HANDLE_VALUE) ::CloseHandle(output);
  }
  ~Child() {
    if (handle_ == nullptr) return;
    if (::WaitForSingleObject(handle_, 0) == WAIT_TIMEOUT) {
      ::TerminateProcess(handle_, 99);
      ::WaitForSingleObject(handle_, kBound);
    }
    ::CloseHandle(handle_);
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  [[nodiscard]] HANDLE handle() const { return handle_; }
  // Its exit code once it ended within the bound.
  [[nodiscard]] std::optional<DWORD> wait() const {
    if (handle_ == nullptr || ::WaitForSingleObject(handle_, kBound) != WAIT_OBJECT_0) return {};
    DWORD code = 0;
    ::GetExitCodeProcess(handle_, &code);
    return code;
  }

 private:
  HANDLE handle_ = nullptr;
};

// Dispatches this thread's messages until `reached` holds or the bound passed; whether it held.
inline bool pump_until(const std::function<bool()>& reached, DWORD bound = kBound) {
  const ULONGLONG end = ::GetTickCount64() + bound;
  while (!reached()) {
    if (::GetTickCount64() > end) return false;
    MSG message{};
    while (::PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE) != FALSE) {
      ::TranslateMessage(&message);
      ::DispatchMessageW(&message);
    }
    if (reached()) break;
    ::MsgWaitForMultipleObjects(0, nullptr, FALSE, 20, QS_ALLINPUT);
  }
  return true;
}

// Dispatches what this thread has waiting now.
inline void pump() {
  MSG message{};
  while (::PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE) != FALSE) {
    ::TranslateMessage(&message);
    ::DispatchMessageW(&message);
  }
}

}  // namespace desktop::windows::testing
