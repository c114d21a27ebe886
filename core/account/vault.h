// The credential vault: the one credential per data folder that keeps the signed-in session
// across restarts in the system's credential store, never in a file.
//
// The credential of a data folder: target "{name}/session/{key}" and user name {name}, where
// {name} is the folder's last component as spelled (ill-formed bytes become U+FFFD) and {key}
// the first 16 hexadecimal digits of the SHA-256 of the text of the folder's normalized absolute
// path as the system writes it, lower-cased by the full Unicode mapping only where the system's
// file names ignore case (`platform::files::kNamesIgnoreCase`). Normalized: made absolute against
// the current folder, "." and ".." resolved by text (links are not resolved), rebuilt from its
// components (root name, root folder, names) joined by the system's separator, so repeated and
// trailing separators disappear: "c:\users\a\appdata\local\orteg" on Windows,
// "/home/a/.local/share/Orteg" on Linux. The secret is opaque bytes, at most 2,560.
//
// `write` succeeds only once the store gives the same bytes back, `forget` only once the store
// says the credential is gone: each tries up to six times, pausing 15, 40, 100, 250, 500 and
// 1000 ms (on the environment's clock) before its check. The three operations serialize on one
// process-wide vault lock held for their whole duration, pauses included; callers take their own
// locks (the account-request lock, "session.lock") before it, never while holding it.
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/env.h"
#include "core/files/files.h"
#include "platform/secret.h"

namespace core::vault {

// The largest secret a credential holds, in bytes.
inline constexpr std::size_t kMaxSecret = 2560;

// The credential of a data folder; it is kept locally, for this user only.
struct Entry {
  std::string target;
  std::string user;
  friend bool operator==(const Entry&, const Entry&) = default;
};

// The credential of `data`; fails only for an empty path or when it cannot be made absolute.
[[nodiscard]] std::expected<Entry, IoError> entry(const std::filesystem::path& data);

// The stored secret, or none when there is none or it cannot be read.
[[nodiscard]] std::optional<platform::Secret> read(const Env& env,
                                                   const std::filesystem::path& data);

// Stores `secret` and checks that the store keeps it ("the Credential Manager does not keep the
// login" after six failed checks). A refusal of the store is returned at once.
[[nodiscard]] std::expected<void, IoError> write(const Env& env, const std::filesystem::path& data,
                                                 std::string_view secret);

// Deletes the credential and checks that it is gone ("the Credential Manager keeps the login it
// was told to forget" after six failed checks). No credential is success.
[[nodiscard]] std::expected<void, IoError> forget(const Env& env,
                                                  const std::filesystem::path& data);

}  // namespace core::vault
