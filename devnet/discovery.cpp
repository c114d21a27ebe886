// Discovery documents written with nlohmann's ordered writer.
#include "devnet/discovery.h"

#include <fmt/format.h>

#include <cstdint>
#include <nlohmann/json.hpp>

#include "devnet/site.h"

namespace devnet {

// Builds the nested JSON that holds a game's join address and places it on a site. The caller
// makes the address with `join_uri`, and `serve_discovery` wraps it and returns where it can be
// fetched.
std::string discovery_document(std::string_view join_uri) {
  nlohmann::ordered_json join;
  join["uri"] = std::string(join_uri);
  nlohmann::ordered_json document;
  document["discovery"]["version"] = 1;
  document["discovery"]["session"]["endpoints"]["join"] = std::move(join);
  return document.dump();
}

std::string join_uri(std::string_view host, std::uint16_t port) {
  return fmt::format("game://{}:{}", host, port);
}

std::string serve_discovery(Site& site, std::string path, std::string_view join_uri) {
  // Taken first, because the next line moves `path` away.
  std::string address = site.url(path);
  site.put(std::move(path), discovery_document(join_uri));
  return address;
}

}  // namespace devnet
