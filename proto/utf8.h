// UTF-8: the one decoder and validator behind every text the launcher reads or writes (the JSON
// reader and writer, the field rules, file names shown to the player, the account service's
// texts).
//
// Well-formed means RFC 3629: the shortest form only, no surrogates (U+D800-U+DFFF), nothing
// above U+10FFFF. Where ill-formed bytes are replaced (`lossy`, the JSON writer), each maximal
// subpart of an ill-formed sequence becomes one U+FFFD, as Unicode recommends: the longest
// prefix that could still have begun a well-formed sequence is replaced as one unit, and any
// other byte on its own.
//
// `decode` is inline: the loops of the reader and the rules call it per character.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace proto::utf8 {

// U+FFFD REPLACEMENT CHARACTER.
inline constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// One character decoded from the front of a text.
struct Decoded {
  char32_t value = 0;      // the scalar value; meaningless when !valid
  std::size_t length = 0;  // bytes taken: the character's, or the ill-formed maximal subpart's
  bool valid = false;
};

// Decodes the character at the front of `text`, which must not be empty. An ill-formed front
// gives !valid with `length` the bytes to replace by one U+FFFD (at least 1).
[[nodiscard]] constexpr Decoded decode(std::string_view text) noexcept {
  const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(text[i]); };
  const std::uint8_t lead = byte(0);
  if (lead < 0x80) return {lead, 1, true};
  std::size_t length = 0;
  char32_t value = 0;
  // The second byte's range narrows for the leads that could otherwise begin an overlong form,
  // a surrogate or a value above U+10FFFF.
  std::uint8_t low = 0x80;
  std::uint8_t high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
    value = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    value = lead & 0x0F;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    value = lead & 0x07;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return {0, 1, false};
  }
  for (std::size_t i = 1; i < length; ++i) {
    if (i >= text.size()) return {0, i, false};
    const std::uint8_t next = byte(i);
    if (i == 1 ? (next < low || next > high) : (next & 0xC0) != 0x80) return {0, i, false};
    value = (value << 6) | (next & 0x3F);
  }
  return {value, length, true};
}

// Whether all of `text` is well-formed. Runs of ASCII are stepped over eight bytes at a time.
[[nodiscard]] bool is_valid(std::string_view text) noexcept;

// `text` with every ill-formed maximal subpart replaced by U+FFFD; well-formed text comes back
// unchanged.
[[nodiscard]] std::string lossy(std::string_view text);

// Whether `c` has Unicode's White_Space property.
[[nodiscard]] constexpr bool is_white_space(char32_t c) noexcept {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// `text` without the white space (`is_white_space`) at both ends. Ill-formed bytes are not white
// space and stay.
[[nodiscard]] std::string_view trim(std::string_view text) noexcept;

// Appends the UTF-8 form of the scalar value `c` (not a surrogate, at most U+10FFFF).
void append(std::string& out, char32_t c);

}  // namespace proto::utf8
