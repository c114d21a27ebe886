// The stand-in update host (the role "updates"), whose releases a `ReleaseSigner`
// (proto/testing/release_signer.h) signs.
//
// `Updates` serves, on a site of the network, release answers and the packages they name:
// `publish` puts the package at "/packages/{version}/{name}" and an answer naming it at the
// path the release gives, each target's entry with a signature of its own for that target (a
// launcher takes a package only when its signature names its own target). Anything else a test
// wants served (a changed answer, a changed package) goes straight to the site with `Site::put`.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "devnet/site.h"
#include "proto/testing/release_signer.h"

namespace devnet {

inline constexpr std::string_view kUpdatesRole = "updates";

// One release of the launcher as the update host offers it.
struct Release {
  std::string version;
  std::string notes{};
  std::string package{};
  std::string answer_path = "/latest.json";
  // The targets whose entry of `platforms` names the package, each signed for its target.
  std::vector<std::string> targets = {"linux-x86_64", "windows-x86_64"};
  std::string pub_date = "2024-05-01T12:00:00Z";
};

class Updates {
 public:
  Updates(Site& site, const proto::testing::ReleaseSigner& signer) : site_(site), signer_(signer) {}

  // Serves the release's package and its answer; gives the answer's text.
  std::string publish(const Release& release);
  // The address of the release's package.
  [[nodiscard]] std::string package_url(const Release& release) const;

 private:
  Site& site_;
  const proto::testing::ReleaseSigner& signer_;
};

}  // namespace devnet
