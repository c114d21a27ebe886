// The field rules that signed records and the brand configuration apply to their identifiers,
// addresses and free texts.
//
// Each test is a pure predicate over UTF-8 bytes: it answers true or false, never allocates,
// never reports a reason and never changes its input. Which field gets which test, which limit
// and which error is the caller's business.
//
// - `is_valid_id`: 1 to 32 bytes of "a"-"z", "0"-"9" and "-", not starting or ending with "-".
// - `is_valid_url`: an absolute "https://" address of at most 2048 printable ASCII bytes with a
//   plain host name or a bracketed IPv6-style host and an optional port 1-65535; "http://" only
//   for the hosts "localhost", "127.0.0.1" and "[::1]" exactly. The path, query and fragment
//   are only held to the printable-ASCII rule.
// - `is_valid_text`: at most `max_chars` Unicode scalar values (the limit is inclusive), no
//   control character (U+0000-U+001F, U+007F-U+009F) except the line feed where line feeds are
//   allowed. Bytes that are not well-formed UTF-8 (overlong forms, surrogates, values above
//   U+10FFFF, truncated or stray continuation bytes) refuse the text: texts normally come from
//   the JSON reader, which yields only well-formed UTF-8, so refusing is the safe answer for
//   anything else.
#pragma once

#include <cstddef>
#include <string_view>

namespace proto {

// Whether a free text may hold line feeds (U+000A). Carriage returns and tabs are refused
// either way.
enum class LineFeeds : bool { kRefused = false, kAllowed = true };

namespace rules {

[[nodiscard]] bool is_valid_id(std::string_view text) noexcept;
[[nodiscard]] bool is_valid_url(std::string_view text) noexcept;
[[nodiscard]] bool is_valid_text(std::string_view text, std::size_t max_chars,
                                 LineFeeds line_feeds) noexcept;

}  // namespace rules
}  // namespace proto
