// Data and home folders on Windows: LOCALAPPDATA when it is set (an absolute path, else none,
// as on every system), else the system's own Local AppData folder; the profile folder as home;
// the system drive's root from SystemDrive. Variables are read as wide text, so that a
// Cyrillic user name survives.
#include <shlobj.h>

#include <cstdlib>
#include <filesystem>
#include <optional>

#include "platform/folders.h"
#include "platform/windows/system.h"

namespace platform::folders {
namespace {

std::optional<std::wstring> variable(const wchar_t* name) {
  const DWORD needed = ::GetEnvironmentVariableW(name, nullptr, 0);
  if (needed == 0) return std::nullopt;
  std::wstring value(needed, L'\0');
  const DWORD length = ::GetEnvironmentVariableW(name, value.data(), needed);
  if (length == 0 || length >= needed) return std::nullopt;
  value.resize(length);
  return value;
}

std::optional<std::filesystem::path> absolute_variable(const wchar_t* name) {
  auto value = variable(name);
  if (!value) return std::nullopt;
  std::filesystem::path path(*value);
  if (!path.is_absolute()) return std::nullopt;
  return path;
}

}  // namespace

std::optional<std::filesystem::path> data_root() {
  if (variable(L"LOCALAPPDATA")) return absolute_variable(L"LOCALAPPDATA");
  wchar_t* found = nullptr;
  const HRESULT result = ::SHGetKnownFolderPath(FOLDERID_LocalAppData, 0, nullptr, &found);
  std::optional<std::filesystem::path> out;
  if (SUCCEEDED(result) && found != nullptr) out = std::filesystem::path(found);
  ::CoTaskMemFree(found);
  return out;
}

std::filesystem::path system_drive() {
  if (auto drive = variable(L"SystemDrive"); drive && drive->size() == 2 && (*drive)[1] == L':') {
    return std::filesystem::path(*drive + L"\\");
  }
  return std::filesystem::path(L"C:\\");
}

std::optional<std::filesystem::path> home() { return absolute_variable(L"USERPROFILE"); }

}  // namespace platform::folders
