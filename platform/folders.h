// Where the system keeps a user's program data, and the system drive that holds the default
// game folder when the data folder's path is not plain ASCII.
#pragma once

#include <filesystem>
#include <optional>

namespace platform::folders {

// The folder under which programs keep this user's data: `LOCALAPPDATA` when it is set (none
// when it is not an absolute path); otherwise `XDG_DATA_HOME` when it is an absolute path, else
// "~/.local/share". None when nothing names one.
[[nodiscard]] std::optional<std::filesystem::path> data_root();

// The root of the system drive: on Linux the home folder, when `HOME` is an absolute path of
// ASCII characters; else "/".
[[nodiscard]] std::filesystem::path system_drive();

// The user's home folder: `HOME` when it is an absolute path; none otherwise.
[[nodiscard]] std::optional<std::filesystem::path> home();

}  // namespace platform::folders
