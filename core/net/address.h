// The launcher's rules on addresses, without any I/O: the parts of an address, which hosts name
// this computer, which addresses the HTTP layer may ask (`is_safe_url`) and which redirect it may
// follow (`may_redirect`). The HTTP layer (http.h) and the self-update keep to them.
#pragma once

#include <string_view>

namespace core::net {

// The test every self-update address passes before it is asked: printable ASCII without "\",
// an authority without "@", and "https://", or "http://" to a loopback host.
[[nodiscard]] bool is_safe_url(std::string_view url);

// The text after the first "://" (all of it when there is none), cut before the first "/", "?"
// or "#".
[[nodiscard]] std::string_view authority_of(std::string_view url);
// The authority after its last "@"; a "[" runs to the first "]" included, anything else to the
// first ":" excluded. May be empty.
[[nodiscard]] std::string_view host_of(std::string_view url);
// True for exactly "[::1]", "127.0.0.1" and "localhost".
[[nodiscard]] bool is_loopback_host(std::string_view host);

// True when `host` (as `host_of` gives it) names this computer however it is spelled:
// "localhost" and names under ".localhost" in any case, with or without a final dot; IPv4
// addresses in 127.0.0.0/8 and 0.0.0.0; "[::1]", "[::]" and IPv6 forms of those or of mapped
// IPv4 loopback addresses.
[[nodiscard]] bool is_loopback_address(std::string_view host);

// Whether a redirect from `from` to the absolute address `to` may be followed: `to` is made of
// printable ASCII, names a host and no user information ("user:pw@"), and is https, or http
// from a loopback host to a loopback host; and a host that is not a loopback one never sends
// the call to an address of this computer (`is_loopback_address`).
[[nodiscard]] bool may_redirect(std::string_view from, std::string_view to);

}  // namespace core::net
