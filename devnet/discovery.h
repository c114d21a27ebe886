// Discovery documents of the stand-in game servers: the JSON a game server publishes at its
// catalog entry's `discovery_url`, which tells the game where to join. The launcher only checks
// that the join address is there (a non-empty text at discovery.session.endpoints.join.uri);
// the game itself reads it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace devnet {

class Site;

// {"discovery":{"version":1,"session":{"endpoints":{"join":{"uri":…}}}}}
[[nodiscard]] std::string discovery_document(std::string_view join_uri);

// The join address of a game server at `host` and `port`: "game://{host}:{port}".
[[nodiscard]] std::string join_uri(std::string_view host, std::uint16_t port);

// Serves the discovery document of a game server at `path` of `site`; gives its address.
std::string serve_discovery(Site& site, std::string path, std::string_view join_uri);

}  // namespace devnet
