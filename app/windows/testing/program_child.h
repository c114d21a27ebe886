// A program that a Windows test starts as a child with an environment block of its own (the
// launcher, with the stand-in WebView2 runtime beside it), and the questions a test asks of it
// from outside: whether it ended and how, and which of its top-level windows has a class.
//
// The child inherits no handle but its output file and is ended (TerminateProcess) when the
// object goes while it still runs, so that a failed check never leaves it behind; a test that
// made folders for it declares them before the child, so that they outlive it.
#pragma once

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <algorithm>
#include <chrono>
#include <cwchar>
#include <cwctype>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "platform/text_path.h"
#include "platform/windows/process_line.h"

namespace app::testing {

// A variable the child's environment has other than this process's: a value sets it (added or
// replacing), none removes it.
struct EnvChange {
  std::wstring name;
  std::optional<std::wstring> value;
};

namespace child_detail {

inline std::wstring upper(std::wstring_view text) {
  std::wstring out(text);
  for (wchar_t& c : out) c = static_cast<wchar_t>(std::towupper(c));
  return out;
}

// The name of an entry "NAME=value"; an entry of the system's own ("=C:=C:\\...") keeps its
// leading "=" in its name.
inline std::wstring_view name_of(std::wstring_view entry) {
  const std::size_t equals = entry.find(L'=', 1);
  return entry.substr(0, equals == std::wstring_view::npos ? entry.size() : equals);
}

}  // namespace child_detail

// This process's environment with `changes` made, as the block CreateProcessW takes with
// CREATE_UNICODE_ENVIRONMENT: names compared without case, as the system compares them, and the
// entries sorted by name without case, as the system asks of a block it is given.
inline std::wstring environment_block(const std::vector<EnvChange>& changes) {
  using child_detail::name_of;
  using child_detail::upper;
  std::vector<std::wstring> entries;
  if (wchar_t* own = ::GetEnvironmentStringsW()) {
    for (const wchar_t* at = own; *at != L'\0'; at += std::wcslen(at) + 1) entries.emplace_back(at);
    ::FreeEnvironmentStringsW(own);
  }
  for (const EnvChange& change : changes) {
    const std::wstring wanted = upper(change.name);
    std::erase_if(entries,
                  [&](const std::wstring& entry) { return upper(name_of(entry)) == wanted; });
    if (change.value) entries.push_back(change.name + L"=" + *change.value);
  }
  std::ranges::stable_sort(entries, [](const std::wstring& a, const std::wstring& b) {
    return upper(name_of(a)) < upper(name_of(b));
  });
  std::wstring block;
  for (const std::wstring& entry : entries) {
    block += entry;
    block += L'\0';
  }
  block += L'\0';
  return block;
}

// Runs `line` with this process's environment and waits for it, at most `bound`; its exit code
// (none when it did not start or did not end in time, and then it is ended).
inline std::optional<DWORD> run_and_wait(std::wstring line, std::chrono::milliseconds bound) {
  STARTUPINFOW startup{};
  startup.cb = sizeof(startup);
  PROCESS_INFORMATION process{};
  if (!::CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                        &startup, &process)) {
    return std::nullopt;
  }
  ::CloseHandle(process.hThread);
  std::optional<DWORD> code;
  if (::WaitForSingleObject(process.hProcess, static_cast<DWORD>(bound.count())) ==
      WAIT_OBJECT_0) {
    DWORD value = 0;
    if (::GetExitCodeProcess(process.hProcess, &value)) code = value;
  } else {
    ::TerminateProcess(process.hProcess, 99);
  }
  ::CloseHandle(process.hProcess);
  return code;
}

// A top-level window of the process `process` whose class is `window_class`; none when it has
// none.
inline HWND top_window(DWORD process, std::wstring_view window_class) {
  struct Search {
    DWORD process;
    std::wstring_view window_class;
    HWND found = nullptr;
  } search{process, window_class};
  ::EnumWindows(
      [](HWND window, LPARAM context) -> BOOL {
        auto& wanted = *reinterpret_cast<Search*>(context);
        DWORD owner = 0;
        ::GetWindowThreadProcessId(window, &owner);
        if (owner != wanted.process) return TRUE;
        wchar_t name[256];
        const int length = ::GetClassNameW(window, name, 256);
        if (length <= 0 ||
            std::wstring_view(name, static_cast<std::size_t>(length)) != wanted.window_class) {
          return TRUE;
        }
        wanted.found = window;
        return FALSE;
      },
      reinterpret_cast<LPARAM>(&search));
  return search.found;
}

class ProgramChild {
 public:
  // The exit code of a child the object ended.
  static constexpr UINT kEnded = 99;

  // Starts `program` with `args` after its own name, in the folder `folder`, with
  // `environment` (environment_block); its output and error output are appended to `output`.
  // The system's error text when it does not start.
  [[nodiscard]] static std::expected<ProgramChild, std::string> start(
      const std::filesystem::path& program, const std::vector<std::string>& args,
      const std::filesystem::path& folder, const std::wstring& environment,
      const std::filesystem::path& output) {
    std::vector<std::string> all{platform::text_path::to_text(program)};
    all.insert(all.end(), args.begin(), args.end());
    const std::u16string units =
        platform::text_path::utf16_of(platform::process::command_line(all));
    std::wstring line(units.begin(), units.end());
    SECURITY_ATTRIBUTES inherited{
        .nLength = sizeof(inherited), .lpSecurityDescriptor = nullptr, .bInheritHandle = TRUE};
    const HANDLE out = ::CreateFileW(output.c_str(), FILE_APPEND_DATA,
                                     FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                     &inherited, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (out == INVALID_HANDLE_VALUE) return std::unexpected(error_text(::GetLastError()));
    // Only the output is handed down.
    SIZE_T size = 0;
    ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    std::vector<char> attributes(size);
    auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attributes.data());
    HANDLE handed = out;
    const bool listed =
        ::InitializeProcThreadAttributeList(list, 1, 0, &size) != FALSE &&
        ::UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, &handed,
                                    sizeof(handed), nullptr, nullptr) != FALSE;
    STARTUPINFOEXW startup{};
    startup.StartupInfo.cb = sizeof(startup);
    startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    startup.StartupInfo.hStdInput = nullptr;
    startup.StartupInfo.hStdOutput = startup.StartupInfo.hStdError = out;
    startup.lpAttributeList = listed ? list : nullptr;
    std::wstring block = environment;
    PROCESS_INFORMATION started{};
    const BOOL made =
        ::CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, TRUE,
                         CREATE_UNICODE_ENVIRONMENT | (listed ? EXTENDED_STARTUPINFO_PRESENT : 0),
                         block.data(), folder.c_str(), &startup.StartupInfo, &started);
    const DWORD why = ::GetLastError();
    if (listed) ::DeleteProcThreadAttributeList(list);
    ::CloseHandle(out);
    if (made == FALSE) return std::unexpected(error_text(why));
    ::CloseHandle(started.hThread);
    return ProgramChild(started.hProcess, started.dwProcessId);
  }

  ProgramChild(ProgramChild&& other) noexcept
      : process_(std::exchange(other.process_, nullptr)), id_(other.id_) {}
  ProgramChild& operator=(ProgramChild&&) = delete;
  ProgramChild(const ProgramChild&) = delete;
  ProgramChild& operator=(const ProgramChild&) = delete;
  ~ProgramChild() {
    if (process_ == nullptr) return;
    end();
    ::CloseHandle(process_);
  }

  [[nodiscard]] DWORD id() const { return id_; }
  [[nodiscard]] HANDLE handle() const { return process_; }

  [[nodiscard]] bool running() const { return ::WaitForSingleObject(process_, 0) == WAIT_TIMEOUT; }

  // Its exit code once it ended within `bound`; none while it still runs.
  [[nodiscard]] std::optional<DWORD> wait(std::chrono::milliseconds bound) const {
    if (::WaitForSingleObject(process_, static_cast<DWORD>(bound.count())) != WAIT_OBJECT_0) {
      return std::nullopt;
    }
    DWORD code = 0;
    if (::GetExitCodeProcess(process_, &code) == FALSE) return std::nullopt;
    return code;
  }

  // Ends it (with kEnded) when it still runs, and waits until it has.
  void end() {
    if (!running()) return;
    ::TerminateProcess(process_, kEnded);
    ::WaitForSingleObject(process_, INFINITE);
  }

 private:
  ProgramChild(HANDLE process, DWORD id) : process_(process), id_(id) {}

  static std::string error_text(DWORD code) {
    return std::system_category().message(static_cast<int>(code));
  }

  HANDLE process_ = nullptr;
  DWORD id_ = 0;
};

}  // namespace app::testing
