// Data and home folders from the environment, after the XDG base directory rules: a relative
// XDG_DATA_HOME is ignored. LOCALAPPDATA comes first so that tests and portable setups can
// name the folder exactly as on Windows.
//
// The system drive holds the default game folder when the data folder's path is not plain
// ASCII. Linux has no drive that every user may write at its root, so it is the home folder
// when that path is ASCII, and else a folder of the user's own in /var/tmp: the one place
// with an ASCII path that an ordinary user may write and that outlives a restart (Debian does
// not age /var/tmp). That folder is shared with every user, so a folder found there is used
// only when it is this user's own and closed to others: anyone could have made it first.
#include "platform/folders.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <string>
#include <string_view>

namespace platform::folders {
namespace {

constexpr std::string_view kSharedRoot = "/var/tmp";
constexpr std::string_view kOwnPrefix = "home-";

std::optional<std::filesystem::path> absolute_env(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || value[0] != '/') return std::nullopt;
  return std::filesystem::path(value);
}

bool is_ascii(std::string_view text) {
  return std::all_of(text.begin(), text.end(),
                     [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

}  // namespace

std::optional<std::filesystem::path> data_root() {
  if (std::getenv("LOCALAPPDATA") != nullptr) return absolute_env("LOCALAPPDATA");
  if (auto xdg = absolute_env("XDG_DATA_HOME")) return xdg;
  if (auto home = absolute_env("HOME")) return *home / ".local" / "share";
  return std::nullopt;
}

std::optional<std::filesystem::path> own_folder(const std::filesystem::path& shared) {
  const uid_t user = ::geteuid();
  std::filesystem::path path = shared / (std::string(kOwnPrefix) + std::to_string(user));
  if (::mkdir(path.c_str(), S_IRWXU) != 0 && errno != EEXIST) return std::nullopt;
  // Judged by lstat: a link there, even to a folder of ours, is someone else's doing.
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) return std::nullopt;
  if (!S_ISDIR(info.st_mode) || info.st_uid != user) return std::nullopt;
  if ((info.st_mode & (S_IWGRP | S_IWOTH)) != 0) return std::nullopt;
  return path;
}

std::filesystem::path system_drive(const std::optional<std::filesystem::path>& home,
                                   const std::filesystem::path& shared) {
  if (home && is_ascii(home->native())) return *home;
  if (auto own = own_folder(shared); own && is_ascii(own->native())) return *own;
  return "/";
}

std::filesystem::path system_drive() {
  return system_drive(absolute_env("HOME"), std::filesystem::path(kSharedRoot));
}

std::optional<std::filesystem::path> home() { return absolute_env("HOME"); }

}  // namespace platform::folders
