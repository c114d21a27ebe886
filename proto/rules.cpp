// Field rules; see rules.h. Everything here works on the bytes in place: no copies, no
// allocation, no locale.
#include "proto/rules.h"

#include <cstdint>

#include "proto/utf8.h"

namespace proto::rules {
namespace {

constexpr std::size_t kMaxIdBytes = 32;
constexpr std::size_t kMaxUrlBytes = 2048;
constexpr std::size_t kMinBracketedHost = 4;  // "[::]" is the shortest form with a colon
constexpr std::size_t kMaxBracketedHost = 47;
constexpr std::size_t kMaxHostName = 253;
constexpr std::size_t kMaxPortDigits = 5;
constexpr std::string_view kHttps = "https://";
constexpr std::string_view kHttp = "http://";
// The only hosts plain http may name: this computer, spelled exactly so.
constexpr std::string_view kLocalHosts[] = {"localhost", "127.0.0.1", "[::1]"};

constexpr bool is_digit(char c) { return c >= '0' && c <= '9'; }
constexpr bool is_lower(char c) { return c >= 'a' && c <= 'z'; }
constexpr bool is_letter(char c) { return is_lower(c) || (c >= 'A' && c <= 'Z'); }
constexpr bool is_alnum(char c) { return is_letter(c) || is_digit(c); }
constexpr bool is_hex(char c) {
  return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// "[" address "]" with at least one ":" inside and only hex digits, "." and ":".
bool is_valid_bracketed_host(std::string_view host) {
  if (host.size() < kMinBracketedHost || host.size() > kMaxBracketedHost) return false;
  const std::string_view inside = host.substr(1, host.size() - 2);
  bool colon = false;
  for (char c : inside) {
    if (c == ':') {
      colon = true;
    } else if (!is_hex(c) && c != '.') {
      return false;
    }
  }
  return colon;
}

// Letters, digits, "-" and ".", beginning and ending with a letter or digit. Labels are not
// judged one by one.
bool is_valid_host_name(std::string_view host) {
  if (host.empty() || host.size() > kMaxHostName) return false;
  for (char c : host) {
    if (!is_alnum(c) && c != '-' && c != '.') return false;
  }
  return is_alnum(host.front()) && is_alnum(host.back());
}

// Empty, or ":" and 1 to 5 digits whose value is 1 to 65535 (leading zeros allowed).
bool is_valid_port(std::string_view port) {
  if (port.empty()) return true;
  if (port.front() != ':') return false;
  const std::string_view digits = port.substr(1);
  if (digits.empty() || digits.size() > kMaxPortDigits) return false;
  std::uint32_t value = 0;
  for (char c : digits) {
    if (!is_digit(c)) return false;
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
  }
  return value >= 1 && value <= 65535;
}

bool is_control(char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

}  // namespace

bool is_valid_id(std::string_view text) noexcept {
  if (text.empty() || text.size() > kMaxIdBytes) return false;
  for (char c : text) {
    if (!is_lower(c) && !is_digit(c) && c != '-') return false;
  }
  return text.front() != '-' && text.back() != '-';
}

bool is_valid_url(std::string_view text) noexcept {
  if (text.size() > kMaxUrlBytes) return false;
  for (char c : text) {
    if (c < 0x21 || c > 0x7E) return false;  // also catches every byte >= 0x80 (char is signed)
  }
  bool plain_http = false;
  std::string_view rest;
  if (text.starts_with(kHttps)) {
    rest = text.substr(kHttps.size());
  } else if (text.starts_with(kHttp)) {
    rest = text.substr(kHttp.size());
    plain_http = true;
  } else {
    return false;
  }

  const std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  std::string_view host;
  std::string_view port;
  if (authority.starts_with('[')) {
    const std::size_t close = authority.find(']');
    if (close == std::string_view::npos) return false;
    host = authority.substr(0, close + 1);
    port = authority.substr(close + 1);
    if (!is_valid_bracketed_host(host)) return false;
  } else {
    const std::size_t colon = authority.find(':');
    host = authority.substr(0, colon);
    port = colon == std::string_view::npos ? std::string_view{} : authority.substr(colon);
    if (!is_valid_host_name(host)) return false;
  }
  if (!is_valid_port(port)) return false;

  if (!plain_http) return true;
  for (std::string_view local : kLocalHosts) {
    if (host == local) return true;
  }
  return false;
}

bool is_valid_text(std::string_view text, std::size_t max_chars, LineFeeds line_feeds) noexcept {
  std::size_t count = 0;
  while (!text.empty()) {
    const utf8::Decoded c = utf8::decode(text);
    if (!c.valid) return false;
    if (++count > max_chars) return false;
    if (is_control(c.value) && !(c.value == U'\n' && line_feeds == LineFeeds::kAllowed)) {
      return false;
    }
    text.remove_prefix(c.length);
  }
  return true;
}

}  // namespace proto::rules
