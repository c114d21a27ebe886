// The one crossing between text (UTF-8, as the launcher keeps every text) and the system's paths.
//
// Every path built from text, and every text taken from a path, goes through here. On Linux a
// path is its bytes, so both directions copy them unchanged, ill-formed UTF-8 included. On
// Windows a path is UTF-16, and the standard library's own `path(std::string)` reads each byte
// as one character (Cyrillic comes out as mojibake, with no error anywhere), so the conversion
// is done here instead.
//
// Windows file names may hold a lone surrogate, which no UTF-8 text can say. `to_text` writes
// one as the three bytes its code point would take (the "WTF-8" form): the text is then not
// well-formed UTF-8, so a caller that refuses ill-formed text (a path for a command line, a
// record) refuses such a name just as it refuses ill-formed bytes on Linux, while `to_path`
// gives back the very same path. Bytes of `to_path`'s text that form no character (nor such a
// surrogate) become U+FFFD there, since a Windows path cannot carry them.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace platform::text_path {

// The path that `text` names.
[[nodiscard]] std::filesystem::path to_path(std::string_view text);
// The text of `path`: see above for what is not well-formed.
[[nodiscard]] std::string to_text(const std::filesystem::path& path);

// The conversions behind the Windows side, kept apart from the system's path type so that
// they are the same code on every system (and tested on each). A lone surrogate travels as
// described above.
[[nodiscard]] std::u16string utf16_of(std::string_view text);
[[nodiscard]] std::string text_of(std::u16string_view utf16);

}  // namespace platform::text_path
