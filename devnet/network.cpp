// The stand-in network's registry of roles and its catalog mirrors.
#include "devnet/network.h"

#include <nlohmann/json.hpp>

namespace devnet {

// Keeps one running site per role name, all under one certificate authority, and decides which
// catalog copy each mirror site hands out. The registry owns its sites, while the mirrors only
// borrow pointers, so the sites must outlive the mirrors. Publishing a copy and changing a mode
// both end in one refresh step, which picks a body from the history and puts it on the site, or
// removes the path when there is none to serve.
std::expected<std::unique_ptr<Network>, std::string> Network::create() {
  auto authority = Authority::create();
  if (!authority) return std::unexpected(authority.error());
  return std::unique_ptr<Network>(new Network(std::move(*authority)));
}

Network::~Network() { stop(); }

std::expected<Site*, std::string> Network::add(std::string role, std::uint16_t port, bool tls) {
  if (sites_.contains(role)) return std::unexpected("the role " + role + " is already served");
  // The site gets a pointer to the network's own authority, which keeps its address because the
  // network lives on the heap and cannot be copied.
  auto site = Site::start({.port = port, .tls = tls ? &authority_ : nullptr});
  if (!site) return std::unexpected(role + ": " + site.error());
  Site* raw = site->get();
  sites_.emplace(std::move(role), std::move(*site));
  return raw;
}

Site* Network::find(std::string_view role) const {
  auto it = sites_.find(role);
  return it == sites_.end() ? nullptr : it->second.get();
}

std::vector<std::string> Network::roles() const {
  std::vector<std::string> names;
  for (const auto& [name, site] : sites_) names.push_back(name);
  return names;
}

void Network::stop() {
  for (auto& [name, site] : sites_) site->stop();
}

void Mirrors::publish(std::string copy) {
  // The history grows before the refresh, because a refresh takes the current copy from its end.
  history_.push_back(std::move(copy));
  for (std::size_t i = 0; i < sites_.size(); ++i) refresh(i);
}

void Mirrors::set_mode(std::size_t mirror, Mode mode, std::size_t replay) {
  modes_.at(mirror) = {.mode = mode, .replay = replay};
  refresh(mirror);
}

std::vector<std::string> Mirrors::urls() const {
  std::vector<std::string> all;
  for (const Site* site : sites_) all.push_back(site->url(kCatalogPath));
  return all;
}

void Mirrors::refresh(std::size_t mirror) {
  Site& site = *sites_.at(mirror);
  const auto [mode, replay] = modes_.at(mirror);
  std::optional<std::string> serve;
  const std::size_t count = history_.size();
  switch (mode) {
    case Mode::Current:
      if (count > 0) serve = history_.back();
      break;
    case Mode::Lagging:
      // With three copies the index is 1, the one before the last; with a single copy nothing is
      // served.
      if (count > 1) serve = history_[count - 2];
      break;
    case Mode::Damaged:
      if (count > 0) serve = damage_signature(history_.back());
      break;
    case Mode::Replay:
      if (replay < count) serve = history_[replay];
      break;
    case Mode::Missing:
      break;
  }
  if (serve) {
    site.put(std::string(kCatalogPath), std::move(*serve));
  } else {
    site.remove(std::string(kCatalogPath));
  }
}

std::string damage_signature(std::string_view copy) {
  auto envelope = nlohmann::ordered_json::parse(copy, nullptr, /*allow_exceptions=*/false);
  // Text that does not parse gives a discarded value, which is no object, so it comes back
  // unchanged, like an envelope without a usable signature.
  if (!envelope.is_object() || !envelope.contains("sigs") || !envelope["sigs"].is_array() ||
      envelope["sigs"].empty() || !envelope["sigs"][0].contains("sig") ||
      !envelope["sigs"][0]["sig"].is_string()) {
    return std::string(copy);
  }
  auto sig = envelope["sigs"][0]["sig"].get<std::string>();
  if (sig.empty()) return std::string(copy);
  // The first character carries six whole bits of the signature's first byte.
  sig[0] = sig[0] == 'A' ? 'B' : 'A';
  envelope["sigs"][0]["sig"] = sig;
  return envelope.dump();
}

}  // namespace devnet
