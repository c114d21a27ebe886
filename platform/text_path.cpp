// Paths from text and back; see the header for the forms that are not well-formed.
#include "platform/text_path.h"

#include <cstdint>
#include <optional>

#include "proto/utf8.h"

namespace platform::text_path {
namespace {

// Stands in for each stretch of bytes the decoder rejects; it fits one UTF-16 unit.
constexpr char16_t kReplacement = 0xFFFD;

// Appends `c` in one to four bytes by its size. Surrogates are not refused: 0xD800 takes the
// three-byte branch and gives ED A0 80, which `text_of` relies on.
void put(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

// The surrogate written as its three bytes at the front of `text` (ED A0..BF 80..BF), if any.
std::optional<char16_t> encoded_surrogate(std::string_view text) {
  if (text.size() < 3) return std::nullopt;
  const auto b0 = static_cast<std::uint8_t>(text[0]);
  const auto b1 = static_cast<std::uint8_t>(text[1]);
  const auto b2 = static_cast<std::uint8_t>(text[2]);
  // The second byte decides: ED 80..9F starts ordinary characters (U+D000..U+D7FF), ED A0..BF a
  // surrogate.
  if (b0 != 0xED || b1 < 0xA0 || b1 > 0xBF || (b2 & 0xC0) != 0x80) return std::nullopt;
  // ED A0 80 gives 0xD000 | (0x20 << 6) | 0 = 0xD800.
  return static_cast<char16_t>(0xD000 | ((b1 & 0x3F) << 6) | (b2 & 0x3F));
}

}  // namespace

std::u16string utf16_of(std::string_view text) {
  std::u16string out;
  // Enough for any input: no sequence gives more units than it has bytes.
  out.reserve(text.size());
  while (!text.empty()) {
    // Tried before the decoder, which takes these bytes as ill-formed and would lose the surrogate
    // to replacements.
    if (const auto surrogate = encoded_surrogate(text)) {
      out += *surrogate;
      text.remove_prefix(3);
      continue;
    }
    const proto::utf8::Decoded d = proto::utf8::decode(text);
    text.remove_prefix(d.length);
    if (!d.valid) {
      out += kReplacement;
    } else if (d.value < 0x10000) {
      out += static_cast<char16_t>(d.value);
    } else {
      // U+1F600 leaves v = 0xF600: the upper ten bits give 0xD83D, the lower ten 0xDE00.
      const char32_t v = d.value - 0x10000;
      out += static_cast<char16_t>(0xD800 | (v >> 10));
      out += static_cast<char16_t>(0xDC00 | (v & 0x3FF));
    }
  }
  return out;
}

// Joins surrogate pairs into one four-byte character, so two surrogates written separately in a
// text come back from UTF-16 as that character.
std::string text_of(std::u16string_view utf16) {
  std::string out;
  out.reserve(utf16.size());
  for (std::size_t i = 0; i < utf16.size(); ++i) {
    const char16_t c = utf16[i];
    const bool high = c >= 0xD800 && c <= 0xDBFF;
    if (high && i + 1 < utf16.size() && utf16[i + 1] >= 0xDC00 && utf16[i + 1] <= 0xDFFF) {
      put(out, 0x10000 + ((char32_t{c} - 0xD800) << 10) + (char32_t{utf16[i + 1]} - 0xDC00));
      // The low half is already written; without this step it would be written again as a lone
      // surrogate.
      ++i;
    } else {
      put(out, c);  // a lone surrogate too, as its three bytes
    }
  }
  return out;
}

// Windows' paths are UTF-16; everywhere else they are bytes.
#ifdef _WIN32
std::filesystem::path to_path(std::string_view text) {
  const std::u16string wide = utf16_of(text);
  // Copied unit by unit, since `wchar_t` is 16 bits here, so lone surrogates survive.
  return std::filesystem::path(std::wstring(wide.begin(), wide.end()));
}

std::string to_text(const std::filesystem::path& path) {
  const std::wstring& wide = path.native();
  return text_of(std::u16string(wide.begin(), wide.end()));
}
#else
std::filesystem::path to_path(std::string_view text) {
  return std::filesystem::path(std::string(text));
}

std::string to_text(const std::filesystem::path& path) { return path.native(); }
#endif

}  // namespace platform::text_path
