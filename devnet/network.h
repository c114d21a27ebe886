// The whole stand-in network: its certificate authority and one site per role, found by the
// role's name. The roles of today are the catalog mirrors ("catalog-1", "catalog-2", …), the
// distribution ("dist") and the distribution over TLS ("dist-tls"); the account service
// ("accounts") and the update host ("updates") join the same registry as further sites with
// their routes.
//
// `Mirrors` drives the catalog roles together: every mirror serves "/catalog.signed.json", by
// default the copy published last, or on request a lagging, damaged or replayed copy.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "devnet/authority.h"
#include "devnet/site.h"

namespace devnet {

inline constexpr std::string_view kCatalogPath = "/catalog.signed.json";

class Network {
 public:
  [[nodiscard]] static std::expected<std::unique_ptr<Network>, std::string> create();
  ~Network();
  Network(const Network&) = delete;
  Network& operator=(const Network&) = delete;

  [[nodiscard]] const Authority& authority() const { return authority_; }

  // Starts the site of a new role on `port` (0 picks a free one); with `tls` it speaks HTTPS
  // with a certificate of the network's authority.
  [[nodiscard]] std::expected<Site*, std::string> add(std::string role, std::uint16_t port = 0,
                                                      bool tls = false);
  [[nodiscard]] Site* find(std::string_view role) const;
  [[nodiscard]] std::vector<std::string> roles() const;

  // Stops every site; the network cannot be used afterwards.
  void stop();

 private:
  explicit Network(Authority authority) : authority_(std::move(authority)) {}
  Authority authority_;
  std::map<std::string, std::unique_ptr<Site>, std::less<>> sites_;
};

// The catalog copies served by a set of mirror sites.
class Mirrors {
 public:
  enum class Mode : std::uint8_t {
    Current,  // the copy published last
    Lagging,  // the copy published before it (none yet: 404)
    Damaged,  // the current copy with its first signature changed, still well-formed
    Replay,   // an older copy, by its index in the order of publishing
    Missing,  // 404
  };

  explicit Mirrors(std::vector<Site*> sites) : sites_(std::move(sites)), modes_(sites_.size()) {}

  // Makes `copy` the current copy.
  void publish(std::string copy);
  void set_mode(std::size_t mirror, Mode mode, std::size_t replay = 0);

  // The catalog address of every mirror, in order.
  [[nodiscard]] std::vector<std::string> urls() const;
  [[nodiscard]] const std::vector<std::string>& history() const { return history_; }

 private:
  struct Setting {
    Mode mode = Mode::Current;
    std::size_t replay = 0;
  };
  void refresh(std::size_t mirror);

  std::vector<Site*> sites_;
  std::vector<Setting> modes_;
  std::vector<std::string> history_;
};

// The envelope `copy` with one character of its first signature changed: still a well-formed
// envelope, but the signature no longer verifies. Unchanged when it holds no signature.
[[nodiscard]] std::string damage_signature(std::string_view copy);

}  // namespace devnet
