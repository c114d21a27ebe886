// The desktop's handlers on Windows: the system's explorer.exe, started with one argument and not
// waited for. A file to be shown selected goes as the raw argument /select,"<path>", written as
// it stands; anything else goes as one ordinary argument, quoted by the command line's rules
// where it must be. Explorer hands an address to the system's browser and a path to the handler
// of its type.
//
// A started Explorer is kept by its process id in a table of this module, with the process's
// handle: `wait` finds the handle by the id, waits on it and closes it, so the id can never name
// another process that took a freed number meanwhile.
#include "desktop/opener.h"

#include <map>
#include <mutex>
#include <utility>

#include "desktop/windows/explorer.h"
#include "desktop/windows/wide.h"
#include "platform/secret.h"
#include "platform/windows/process_line.h"

namespace desktop::opener {
namespace {

constexpr std::wstring_view kFallbackRoot = L"C:\\Windows";
constexpr std::wstring_view kExplorer = L"explorer.exe";
constexpr std::string_view kSelect = "/select,";

// The handles of the Explorers started and not yet waited for, by id. Lock order: alone.
struct Started {
  std::mutex lock;
  std::map<Id, HANDLE> handles;  // under `lock`; owned
};

Started& started() {
  static Started table;
  return table;
}

// A wide copy of a text that may be a secret (a link that signs its holder in): wiped when dropped.
struct WipedWide {
  std::wstring text;
  WipedWide() = default;
  WipedWide(const WipedWide&) = delete;
  WipedWide& operator=(const WipedWide&) = delete;
  ~WipedWide() { platform::wipe(text.data(), text.capacity() * sizeof(wchar_t)); }
};

std::expected<std::optional<Id>, OpenError> start(std::string_view argument) {
  const std::wstring program = explorer_program();
  WipedWide line;
  line.text = L"\"" + program + L"\" " + windows::wide(argument);
  STARTUPINFOW startup{};
  startup.cb = sizeof(startup);
  PROCESS_INFORMATION process{};
  if (::CreateProcessW(program.c_str(), line.text.data(), nullptr, nullptr, FALSE, 0, nullptr,
                       nullptr, &startup, &process) == FALSE) {
    return std::unexpected(OpenError{windows::message(::GetLastError())});
  }
  ::CloseHandle(process.hThread);
  const Id id = process.dwProcessId;
  std::lock_guard hold(started().lock);
  // An id still in the table belongs to an Explorer that ended uncollected; its number is free.
  if (auto old = started().handles.find(id); old != started().handles.end()) {
    ::CloseHandle(old->second);
  }
  started().handles[id] = process.hProcess;
  return id;
}

}  // namespace

std::wstring explorer_program() {
  // The system folder as the environment names it, when it is a whole path.
  std::wstring root;
  const DWORD size = ::GetEnvironmentVariableW(L"SystemRoot", nullptr, 0);
  if (size > 0) {
    root.resize(size);
    const DWORD length = ::GetEnvironmentVariableW(L"SystemRoot", root.data(), size);
    root.resize(length < size ? length : 0);
  }
  if (root.empty() || !std::filesystem::path(root).is_absolute()) root = kFallbackRoot;
  while (!root.empty() && (root.back() == L'\\' || root.back() == L'/')) root.pop_back();
  return root + L"\\" + std::wstring(kExplorer);
}

std::string explorer_argument(std::string_view target, bool select) {
  if (select) return std::string(kSelect) + "\"" + std::string(target) + "\"";
  return platform::process::quote_argument(target);
}

std::expected<std::optional<Id>, OpenError> open(std::string_view target) {
  std::string argument = explorer_argument(target, false);
  auto opened = start(argument);
  platform::wipe(argument.data(), argument.capacity());
  return opened;
}

std::expected<std::optional<Id>, OpenError> show_selected(const std::filesystem::path& path) {
  return start(explorer_argument(platform::text_path::to_text(path), true));
}

void wait(Id id) {
  HANDLE handle = nullptr;
  {
    std::lock_guard hold(started().lock);
    const auto found = started().handles.find(id);
    if (found == started().handles.end()) return;
    handle = found->second;
    started().handles.erase(found);
  }
  ::WaitForSingleObject(handle, INFINITE);
  ::CloseHandle(handle);
}

}  // namespace desktop::opener
