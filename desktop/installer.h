// Starting the installer of a new launcher version: the package (a signed installer program) is
// written to a temporary file and started in its passive mode (a progress window, no
// questions), told the folder of the program it replaces. Once it has started the caller ends
// the program, so that the installer can replace it.
//
// Only Windows has such an installer (packaging/windows/ makes it). There the package goes to a
// fresh file in the user's temporary folder and is started with "/P /D=<folder>" outside the
// launcher's kill-on-close job, with no handle of the launcher's and the temporary folder as its
// working folder: it outlives the launcher, waits for it to end, replaces the program in that
// folder (not the one the list of programs names: the player may have moved the launcher's
// folder or run a second copy) and starts it again. The folder is the caller's to name (the
// running program's, as setup found it), never this module's guess. The Linux
// side answers every request with "this system has no installer for the launcher"; launchers
// built here never keep a version for an installer, since setup builds no update hook without
// the Windows uninstaller beside the program.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/files.h"

namespace desktop::installer {

inline constexpr std::string_view kNoInstaller = "this system has no installer for the launcher";

// Why the installer did not start.
struct Error {
  // The file-system error, when writing the package or starting it failed with one.
  std::optional<platform::files::IoKind> io{};
  // The system refused or the player cancelled the elevation the installer asked for.
  bool authentication = false;
  std::string text;
  friend bool operator==(const Error&, const Error&) = default;
};

class Installer {
 public:
  virtual ~Installer() = default;
  // Writes `package` to a temporary file and starts it in its passive mode to install into
  // `folder`, a whole path (the folder of the program to replace). The caller checked the
  // package's signature.
  [[nodiscard]] virtual std::expected<void, Error> start(std::string_view package,
                                                         const std::filesystem::path& folder) = 0;
};

// The system's installer; lives for the process and may be used from any thread.
[[nodiscard]] Installer& system();

}  // namespace desktop::installer
