// Data and home folders from the environment, after the XDG base directory rules: a relative
// XDG_DATA_HOME is ignored. LOCALAPPDATA comes first so that tests and portable setups can
// name the folder exactly as on Windows.
#include "platform/folders.h"

#include <algorithm>
#include <cstdlib>
#include <string_view>

namespace platform::folders {
namespace {

std::optional<std::filesystem::path> absolute_env(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || value[0] != '/') return std::nullopt;
  return std::filesystem::path(value);
}

}  // namespace

std::optional<std::filesystem::path> data_root() {
  if (std::getenv("LOCALAPPDATA") != nullptr) return absolute_env("LOCALAPPDATA");
  if (auto xdg = absolute_env("XDG_DATA_HOME")) return xdg;
  if (auto home = absolute_env("HOME")) return *home / ".local" / "share";
  return std::nullopt;
}

std::filesystem::path system_drive() {
  if (auto home = absolute_env("HOME")) {
    const std::string_view text = home->native();
    if (std::all_of(text.begin(), text.end(),
                    [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
      return *home;
    }
  }
  return "/";
}

std::optional<std::filesystem::path> home() { return absolute_env("HOME"); }

}  // namespace platform::folders
