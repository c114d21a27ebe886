// The launcher's version, the clock and debug forms; see version.h.
#include "core/version.h"

#include <fmt/format.h>

#include "proto/json.h"

namespace core::version {

proto::Version launcher_version() {
  return proto::catalog::parse_version(LAUNCHER_VERSION).value_or(proto::Version{});
}

std::uint64_t unix_seconds(std::chrono::system_clock::time_point when) {
  // floor rounds towards minus infinity: 1999 ms gives 1 and -1 ms gives -1.
  const auto seconds = std::chrono::floor<std::chrono::seconds>(when.time_since_epoch()).count();
  // A negative count cast to unsigned would wrap to a huge number.
  return seconds < 0 ? 0 : static_cast<std::uint64_t>(seconds);
}

std::uint64_t now_unix() { return unix_seconds(std::chrono::system_clock::now()); }

std::string debug(const proto::Version& version) {
  // Doubled braces are fmt's escape for a literal one.
  return fmt::format("Version {{ major: {}, minor: {}, patch: {} }}", version.major, version.minor,
                     version.patch);
}

std::string debug(const Newer& newer) {
  std::string notes;
  for (const auto& note : newer.notes) {
    // Quoting adds marks even to an empty note, so `notes` is empty only before the first one.
    if (!notes.empty()) notes += ", ";
    notes += proto::json::quote(note);
  }
  return fmt::format("Newer {{ version: {}, notes: [{}] }}", debug(newer.version), notes);
}

}  // namespace core::version
