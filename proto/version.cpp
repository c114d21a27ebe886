// Versions; see version.h.
#include "proto/version.h"

#include "proto/json.h"

namespace proto {
namespace {

constexpr std::string_view kBadVersion = "expected a version of three numbers separated by dots";

// One piece: 1 to 9 ASCII digits, no leading zero unless the piece is "0".
std::optional<std::uint32_t> parse_piece(std::string_view piece) {
  if (piece.empty() || piece.size() > 9) return std::nullopt;
  if (piece.size() > 1 && piece.front() == '0') return std::nullopt;
  std::uint32_t value = 0;
  for (char c : piece) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
  }
  return value;
}

}  // namespace

std::string to_string(const Version& version) { return fmt::format("{}", version); }

void read_value(json::Reader& reader, Version& version) {
  reader.read_converted(
      version, [](std::string_view text) { return catalog::parse_version(text); }, kBadVersion);
}

namespace catalog {

std::optional<Version> parse_version(std::string_view text) {
  std::uint32_t numbers[3];
  for (int i = 0; i < 3; ++i) {
    const std::size_t dot = text.find('.');
    // The third piece must be the rest of the text: a further dot makes a fourth piece.
    if ((i < 2) == (dot == std::string_view::npos)) return std::nullopt;
    const auto piece = parse_piece(text.substr(0, dot));
    if (!piece) return std::nullopt;
    numbers[i] = *piece;
    text = i < 2 ? text.substr(dot + 1) : std::string_view{};
  }
  return Version{numbers[0], numbers[1], numbers[2]};
}

}  // namespace catalog
}  // namespace proto
