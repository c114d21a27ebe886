// The shell's update hook: reads the release answers of the launcher's self-update, checks a
// package's signature against the edition's update key, and hands a checked package to the
// system's installer.
//
// The release answer is a JSON object: `version` (three numbers, "0.3.3"), `notes` (optional
// text), `pub_date` (optional RFC 3339 date and time), `name` (optional text) and either
// `platforms` (an object from target names, "windows-x86_64", to objects with `url` and
// `signature`) or, without `platforms`, `url` and `signature` at the top level. Other members are
// ignored.
//
// Signatures are of the minisign format, checked with libsodium alone:
//   - the update key is strict Base64 of the two-line public key text: an untrusted comment,
//     then Base64 of "Ed", the 8-byte key id and the 32-byte Ed25519 key;
//   - a release's `signature` is strict Base64 of the four-line signature text: an untrusted
//     comment; Base64 of "ED", the key id and the Ed25519 signature of the package's BLAKE2b-512
//     digest; "trusted comment: " and its text; Base64 of the Ed25519 signature of the first
//     signature followed by the trusted comment's text.
// Only the prehashed "ED" form is taken (the legacy form signs the whole package and is
// refused), the key ids must match, and both signatures must hold. The trusted comment binds the
// package to what it was built for, as items split by tabs and spaces:
//   - "version:{version}" with the release's version text exactly, so that an older signed
//     package cannot be passed off under a newer version;
//   - "target:{target}" with this launcher's target exactly ("linux-x86_64"), so that a package
//     signed for another platform cannot be passed off under this one's entry (or under the
//     top-level form, which names no target at all). A trusted comment without it, as signed
//     before targets were bound, is refused: no released launcher depends on that form.
// Two items of one name that disagree name nothing. A release is signed once per target, even
// when two targets share the same package bytes.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app/context.h"
#include "desktop/installer.h"
#include "front/update/update_hook.h"
#include "platform/platform.h"
#include "proto/version.h"

namespace app {

// A release that the answer offers for one target.
struct UpdateDescription {
  std::string version{};  // as the answer writes it
  std::string notes{};    // empty without
  std::optional<std::string> pub_date{};
  std::string url{};
  std::string signature{};  // the Base64 text of the signature
  friend bool operator==(const UpdateDescription&, const UpdateDescription&) = default;
};

// The edition's update key.
struct UpdateKey {
  std::array<std::uint8_t, 8> id{};
  std::array<std::uint8_t, 32> key{};

  // The key from the brand's `update_key` text (white space around it ignored).
  [[nodiscard]] static std::expected<UpdateKey, std::string> decode(std::string_view text);
};

namespace updater {

// What a package's trusted comment must name.
struct SignedFor {
  std::string_view target;                       // always required
  std::optional<std::string_view> version = {};  // required when given
};

// Checks `package` against `signature` (the Base64 text of a release) and `key`; the trusted
// comment must name `signed_for.target` and, when given, `signed_for.version`.
[[nodiscard]] std::expected<void, std::string> check_signature(const UpdateKey& key,
                                                               std::string_view signature,
                                                               std::string_view package,
                                                               const SignedFor& signed_for);

}  // namespace updater

namespace main {

// The release `answer` offers for `target` when it is newer than `current`; the reader's error
// text, "the version is not newer than this one", or the error of a missing entry otherwise.
[[nodiscard]] std::expected<UpdateDescription, std::string> update_for_version(
    std::string_view answer, const proto::Version& current, std::string_view target);

}  // namespace main

class AppUpdateHook final : public front::UpdateHook {
 public:
  struct Parts {
    UpdaterSettings settings;                            // the window context's, with the key
    std::string target{platform::kPlatformName};         // whose entry of `platforms` is read
    proto::Version current{};                            // the running launcher's version
    desktop::installer::Installer* installer = nullptr;  // the system's when null
    // The running program's path as setup found it: the installer replaces the program in its
    // folder and starts it again there (the list of programs may name another copy).
    std::filesystem::path program{};
    // Ends the program at once with exit code 0; called when the installer has started.
    std::function<void()> leave{};
    // Asks the window shell to restart the program.
    std::function<void()> restart{};
  };

  // The hook, or why it cannot be built (the update key does not decode, libsodium does not
  // start).
  [[nodiscard]] static std::expected<std::shared_ptr<AppUpdateHook>, std::string> make(Parts parts);

  [[nodiscard]] std::expected<std::optional<front::ReleaseInfo>, std::string> check(
      std::string_view answer) const override;
  [[nodiscard]] std::expected<void, std::string> verify(const front::ReleaseInfo& release,
                                                        std::string_view package) const override;
  [[nodiscard]] front::InstallOutcome install(const front::ReleaseInfo& release,
                                              std::string_view package) const override;
  void restart() const override;
  [[nodiscard]] bool uses_installer() const override { return true; }

 private:
  AppUpdateHook(Parts parts, UpdateKey key) : parts_(std::move(parts)), key_(key) {}

  Parts parts_;
  UpdateKey key_;
};

}  // namespace app
