// Linux has no installer for the launcher: every request is refused with the same text.
#include "desktop/installer.h"

namespace desktop::installer {
namespace {

class NoInstaller final : public Installer {
 public:
  std::expected<void, Error> start(std::string_view /*package*/,
                                   const std::filesystem::path& /*folder*/) override {
    return std::unexpected(Error{.text = std::string(kNoInstaller)});
  }
};

}  // namespace

Installer& system() {
  static NoInstaller installer;
  return installer;
}

}  // namespace desktop::installer
