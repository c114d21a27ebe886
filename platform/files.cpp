// What the file primitives of every system share: errors this program makes itself, the one
// decision on which errors may pass (the system's side names the codes), and the ownership of
// a handle (the system's side closes it).
#include "platform/files.h"

#include "platform/side.h"

namespace platform::files {

IoError IoError::make(IoKind kind, std::string text) {
  return IoError{kind, std::nullopt, std::move(text)};
}

// An error this program made itself has no code, and is never one that passes.
bool is_passing_conflict(const IoError& error) {
  return error.os_code && side::is_passing_code(*error.os_code);
}

Handle::~Handle() { close(); }

Handle& Handle::operator=(Handle&& other) noexcept {
  if (this != &other) {
    close();
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

}  // namespace platform::files
