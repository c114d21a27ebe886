// The rules on addresses; see address.h.
#include "core/net/address.h"

#include <algorithm>
#include <cstdint>
#include <string>

#include "platform/tcp.h"

namespace core::net {

bool is_safe_url(std::string_view url) {
  const bool printable = std::ranges::all_of(url, [](char c) {
    const auto b = static_cast<unsigned char>(c);
    return b >= 0x21 && b <= 0x7e && c != '\\';
  });
  if (!printable) return false;
  const auto authority = authority_of(url);
  if (authority.empty() || authority.find('@') != std::string_view::npos) return false;
  if (url.starts_with("https://")) return true;
  if (url.starts_with("http://")) return is_loopback_host(host_of(url));
  return false;
}

std::string_view authority_of(std::string_view url) {
  if (const auto scheme_end = url.find("://"); scheme_end != std::string_view::npos) {
    url.remove_prefix(scheme_end + 3);
  }
  return url.substr(0, url.find_first_of("/?#"));
}

std::string_view host_of(std::string_view url) {
  std::string_view host = authority_of(url);
  if (const auto at = host.rfind('@'); at != std::string_view::npos) host.remove_prefix(at + 1);
  if (host.starts_with('[')) {
    const auto close = host.find(']');
    return close == std::string_view::npos ? host : host.substr(0, close + 1);
  }
  return host.substr(0, host.find(':'));
}

bool is_loopback_host(std::string_view host) {
  return host == "[::1]" || host == "127.0.0.1" || host == "localhost";
}

bool is_loopback_address(std::string_view host) {
  if (host.starts_with('[') && host.ends_with(']') && host.size() > 2) {
    std::string literal(host.substr(1, host.size() - 2));
    literal = literal.substr(0, literal.find('%'));  // a zone names an interface, not a host
    const auto address = platform::tcp::ipv6_literal(literal);
    if (!address) return false;
    const auto& b = *address;
    const bool zeros_to_10 = std::all_of(b.begin(), b.begin() + 10, [](auto x) { return x == 0; });
    const bool zeros_to_15 =
        zeros_to_10 && std::all_of(b.begin() + 10, b.begin() + 15, [](auto x) { return x == 0; });
    if (zeros_to_15 && (b[15] == 1 || b[15] == 0)) return true;  // ::1 and ::
    const bool v4_mapped = zeros_to_10 && b[10] == 0xff && b[11] == 0xff;
    return v4_mapped && (b[12] == 127 || (b[12] == 0 && b[13] == 0 && b[14] == 0 && b[15] == 0));
  }
  if (const auto v4 = platform::tcp::ipv4_literal(std::string(host))) {
    const auto& b = *v4;
    return b[0] == 127 || (b[0] == 0 && b[1] == 0 && b[2] == 0 && b[3] == 0);
  }
  std::string name(host);
  if (name.ends_with('.')) name.pop_back();
  std::ranges::transform(name, name.begin(), [](char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  });
  return name == "localhost" || name.ends_with(".localhost");
}

bool may_redirect(std::string_view from, std::string_view to) {
  const bool printable = std::ranges::all_of(to, [](char c) {
    const auto b = static_cast<unsigned char>(c);
    return b >= 0x21 && b <= 0x7e;
  });
  const auto target = host_of(to);
  if (!printable || target.empty()) return false;
  if (authority_of(to).find('@') != std::string_view::npos) return false;
  const bool from_loopback = is_loopback_host(host_of(from));
  if (!from_loopback && is_loopback_address(target)) return false;
  if (to.starts_with("https://")) return true;
  if (to.starts_with("http://")) return from_loopback && is_loopback_host(target);
  return false;
}

}  // namespace core::net
