// The system's credential store: small secrets kept for this user under a target name, never
// in a plain file. On Linux it is the desktop's secret service (libsecret over D-Bus), one item
// per target with the attributes "target" and "user".
//
// Every call blocks the calling thread; a call that the service does not finish within the
// store's time limit is cancelled and fails, so a missing, locked or stuck service never hangs
// the caller. When no secret service is reachable every call fails; nothing falls back to a
// file.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "platform/secret.h"

namespace platform::credentials {

enum class ErrorKind : std::uint8_t {
  NotFound,  // the credential does not exist
  Other,     // the store refused or could not be reached; the text says why
};

struct Error {
  ErrorKind kind = ErrorKind::Other;
  std::string text;
};

class Store {
 public:
  virtual ~Store() = default;

  // The secret of the credential `target`.
  [[nodiscard]] virtual std::expected<Secret, Error> read(std::string_view target) = 0;
  // Creates the credential `target` for `user` with `secret`, or replaces the secret of the one
  // that exists (which keeps its user name).
  [[nodiscard]] virtual std::expected<void, Error> write(std::string_view target,
                                                         std::string_view user,
                                                         std::span<const std::uint8_t> secret) = 0;
  // Deletes the credential `target`; NotFound when there is none.
  [[nodiscard]] virtual std::expected<void, Error> remove(std::string_view target) = 0;
};

// The desktop's secret service; each call gives up after `time_limit`.
[[nodiscard]] std::unique_ptr<Store> secret_service(std::chrono::milliseconds time_limit);

// A UTF-8 text lower-cased by the full Unicode mapping ("ДАННЫЕ" gives "данные"); ill-formed
// input must be made valid first.
[[nodiscard]] std::string lower_case(std::string_view utf8);

}  // namespace platform::credentials
