// Base64 as the protocol reads and writes it: the standard alphabet ("+" and "/") with
// canonical padding.
//
// Decoding is strict. A text is accepted only when it is exactly the encoding this module's
// `encode` would produce for some bytes: "=" signs exactly where the length calls for them and
// nowhere else, the unused low bits of the last data character zero, and no other character
// at all (no white space, no line breaks, no URL-safe "-" or "_"). The empty text is the
// encoding of no bytes. Failures carry no detail: every caller treats all of them alike.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace proto::base64 {

// The length of the encoding of `size` bytes: four characters for every started three bytes.
[[nodiscard]] constexpr std::size_t encoded_size(std::size_t size) { return (size + 2) / 3 * 4; }

[[nodiscard]] std::string encode(std::span<const std::uint8_t> bytes);
[[nodiscard]] std::string encode(std::string_view bytes);

[[nodiscard]] std::optional<std::vector<std::uint8_t>> decode(std::string_view text);

// Decodes `text` into `out` when it is the canonical encoding of exactly `out.size()` bytes;
// true on success. On failure the contents of `out` are unspecified.
[[nodiscard]] bool decode_exact(std::string_view text, std::span<std::uint8_t> out);

}  // namespace proto::base64
