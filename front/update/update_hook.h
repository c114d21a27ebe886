// What the front asks of the application shell to update the launcher: reading a release answer,
// checking a package's signature, handing a package to its installer and restarting. The front
// asks the update addresses and downloads packages itself; the hook never touches the network.
//
// Contract for implementations:
//   - every operation may be called from any thread, and works only on the bytes it is given;
//   - `verify` and `install` read the answer again from `ReleaseInfo::answer`, so a kept answer
//     and package from an earlier run can be verified and installed without asking anybody;
//   - a package whose signature does not hold, or names another version than the release's or
//     another target than this launcher's, is never run;
//   - nothing is shown or logged by the hook; every failure comes back as a text.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace front {

// A release that the hook found newer than this launcher and meant for this computer.
struct ReleaseInfo {
  std::string version{};  // the release's version as the answer writes it
  std::string notes{};    // the release's notes; empty when it has none
  std::string url{};      // the package's address for this computer
  std::string answer{};   // the whole answer, kept as "answer.json" beside the package
  friend bool operator==(const ReleaseInfo&, const ReleaseInfo&) = default;
};

// How handing a package to its installer ended.
struct InstallOutcome {
  enum class Code : std::uint32_t {
    kNoRights = 0,  // the new version could not be written for lack of rights
    kFailed = 1,    // any other failure, a release not newer and a bad signature included
    kStarted = 2,   // the package was handed to its installer (or put in place)
  };
  Code code = Code::kFailed;
  std::string text{};  // the error's text; empty when started
  friend bool operator==(const InstallOutcome&, const InstallOutcome&) = default;
};

class UpdateHook {
 public:
  virtual ~UpdateHook() = default;

  // Reads a release answer: the release when it is newer than this launcher and has a package
  // for this computer; none when it offers nothing newer; else the error's text.
  [[nodiscard]] virtual std::expected<std::optional<ReleaseInfo>, std::string> check(
      std::string_view answer) const = 0;
  // Checks `package` against the release's signature and the edition's update key.
  [[nodiscard]] virtual std::expected<void, std::string> verify(const ReleaseInfo& release,
                                                                std::string_view package) const = 0;
  // Checks the package again and hands it to its installer. When the installer has started the
  // program ends at once, so the call gives an outcome only when it did not start.
  [[nodiscard]] virtual InstallOutcome install(const ReleaseInfo& release,
                                               std::string_view package) const = 0;
  // Restarts the program; does not come back when the restart succeeds.
  virtual void restart() const = 0;
  // True when a new version is kept and handed to an installer at a later start; false when
  // `install` puts it in place at once.
  [[nodiscard]] virtual bool uses_installer() const = 0;
};

}  // namespace front
