// UTF-8 validation and replacement; see utf8.h.
#include "proto/utf8.h"

#include <cstring>

namespace proto::utf8 {

namespace {

// The end of the run of ASCII from `pos`, stepping eight bytes at a time.
std::size_t ascii_run_end(std::string_view text, std::size_t pos) {
  // `pos` never passes the size, so the unsigned subtraction cannot wrap.
  while (text.size() - pos >= 8) {
    std::uint64_t word;
    // Copying the bytes avoids a misaligned read, as `pos` can be any offset.
    std::memcpy(&word, text.data() + pos, sizeof word);
    // A byte outside ASCII has its top bit set, so one test covers eight bytes in either byte
    // order. It does not tell which byte it was; the loop below finds it.
    if (word & 0x8080808080808080ULL) break;
    pos += 8;
  }
  while (pos < text.size() && static_cast<unsigned char>(text[pos]) < 0x80) ++pos;
  return pos;
}

}  // namespace

bool is_valid(std::string_view text) noexcept {
  std::size_t pos = ascii_run_end(text, 0);
  while (pos < text.size()) {
    const auto lead = static_cast<unsigned char>(text[pos]);
    if (lead < 0x80) {
      // The byte at `pos` is ASCII, so this moves on by at least one and the loop cannot stall.
      pos = ascii_run_end(text, pos);
      continue;
    }
    // Two-byte characters (Cyrillic among them) need no range check beyond the lead's.
    if (lead >= 0xC2 && lead <= 0xDF && text.size() - pos >= 2 &&
        (static_cast<unsigned char>(text[pos + 1]) & 0xC0) == 0x80) {
      pos += 2;
      continue;
    }
    // Everything else comes here: longer characters, stray continuation bytes, the leads C0 and
    // C1, and a two-byte lead cut off by the end of the text. `pos` is inside the text, so
    // `decode` gets the non-empty input it needs.
    const Decoded c = decode(text.substr(pos));
    if (!c.valid) return false;
    pos += c.length;
  }
  return true;
}

std::string lossy(std::string_view text) {
  if (is_valid(text)) return std::string(text);
  std::string out;
  // Only an estimate: a single bad byte grows to the three bytes of U+FFFD, and the string then
  // grows as needed.
  out.reserve(text.size());
  while (!text.empty()) {
    const Decoded c = decode(text);
    if (c.valid) {
      out.append(text.substr(0, c.length));
    } else {
      // One mark stands for the whole ill-formed part: in 61 E2 82 62 the bytes E2 82 become a
      // single U+FFFD between "a" and "b", while FF FE gives two.
      out.append(kReplacement);
    }
    // `length` is at least 1 even for ill-formed input, so the loop always ends.
    text.remove_prefix(c.length);
  }
  return out;
}

// The range of `c` picks the shortest form, and each following byte carries six bits. U+0416
// becomes D0 96, and U+1F600 becomes F0 9F 98 80. The value is not checked, so keeping surrogates
// out is up to the caller.
void append(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

// The result is a view into `text`, not a copy. If all of it is white space, the first loop brings
// `begin` to `end` and the result is empty.
std::string_view trim(std::string_view text) noexcept {
  std::size_t begin = 0;
  std::size_t end = text.size();
  while (begin < end) {
    const Decoded c = decode(text.substr(begin, end - begin));
    if (!c.valid || !is_white_space(c.value)) break;
    begin += c.length;
  }
  while (end > begin) {
    // Step back to the lead byte of the last character.
    std::size_t lead = end - 1;
    while (lead > begin && (static_cast<unsigned char>(text[lead]) & 0xC0) == 0x80) --lead;
    const Decoded c = decode(text.substr(lead, end - lead));
    // The character must fill the whole stretch from `lead` to `end`. In "a" followed by 20 80,
    // the step back lands on the space, which decodes to one byte out of two, so trimming stops
    // and the stray byte stays along with the space.
    if (!c.valid || c.length != end - lead || !is_white_space(c.value)) break;
    end = lead;
  }
  return text.substr(begin, end - begin);
}

}  // namespace proto::utf8
