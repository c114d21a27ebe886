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
// ASCII characters; else this user's own folder in "/var/tmp" (`own_folder`), which an
// ordinary user can write; "/" only when neither can be had.
[[nodiscard]] std::filesystem::path system_drive();
// The same with the home folder and the folder shared by all users given.
[[nodiscard]] std::filesystem::path system_drive(const std::optional<std::filesystem::path>& home,
                                                 const std::filesystem::path& shared);

// The folder "home-{user id}" in `shared` (a folder every user may write), made for this user
// alone when missing. None when it cannot be made, or when what stands there is not a folder
// (a link is not followed) owned by this user and closed to the writes of others.
[[nodiscard]] std::optional<std::filesystem::path> own_folder(const std::filesystem::path& shared);

// The user's home folder: `HOME` when it is an absolute path; none otherwise.
[[nodiscard]] std::optional<std::filesystem::path> home();

}  // namespace platform::folders
