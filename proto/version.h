// The three-number version of the launcher and of the catalog's minimum launcher version.
//
// Text form: three decimal numbers joined by "." ("0.3.2"), each 1 to 9 digits without a
// leading zero (except "0" itself); nothing else. Versions order by major, then minor, then
// patch, as numbers. In JSON a version is a string in the text form.
#pragma once

#include <fmt/format.h>

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace proto {

namespace json {
class Reader;
}

struct Version {
  std::uint32_t major = 0;
  std::uint32_t minor = 0;
  std::uint32_t patch = 0;

  friend bool operator==(const Version&, const Version&) = default;
  friend auto operator<=>(const Version&, const Version&) = default;
};

// "{major}.{minor}.{patch}"; parsing it gives the same version back.
[[nodiscard]] std::string to_string(const Version& version);

// A JSON string in the text form; anything else fails with
// "expected a version of three numbers separated by dots".
void read_value(json::Reader& reader, Version& version);

namespace catalog {

// The version a text spells, or none when the text breaks any rule of the text form.
[[nodiscard]] std::optional<Version> parse_version(std::string_view text);

}  // namespace catalog
}  // namespace proto

template <>
struct fmt::formatter<proto::Version> : fmt::formatter<std::string_view> {
  template <class Context>
  auto format(const proto::Version& v, Context& ctx) const {
    return fmt::format_to(ctx.out(), "{}.{}.{}", v.major, v.minor, v.patch);
  }
};
