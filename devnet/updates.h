// The stand-in update host (the role "updates") and the signer of launcher releases.
//
// `Signer` makes an Ed25519 key pair of the minisign format at run time (nothing is built in):
// the public key text and the update key that a brand would carry, and signature texts in the
// prehashed form (or, for tests that must see it refused, the legacy form). Its signatures
// verify with Debian's `minisign -V`.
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

namespace devnet {

inline constexpr std::string_view kUpdatesRole = "updates";

class Signer {
 public:
  enum class Form : std::uint8_t {
    Prehashed,  // "ED": the Ed25519 signature of the BLAKE2b-512 digest of the file
    Legacy,     // "Ed": the Ed25519 signature of the whole file
  };

  // A fresh key pair with a random key id.
  Signer();
  ~Signer();
  Signer(const Signer&) = delete;
  Signer& operator=(const Signer&) = delete;

  // "untrusted comment: minisign public key {ID}\n{Base64 of "Ed", id, key}\n".
  [[nodiscard]] std::string public_key_text() const;
  // Base64 of `public_key_text()`: the brand's `update_key`.
  [[nodiscard]] std::string update_key() const;
  // The four lines of a signature file of `file` with `trusted_comment`, each ending in a line
  // feed.
  [[nodiscard]] std::string signature_text(std::string_view file, std::string_view trusted_comment,
                                           Form form = Form::Prehashed) const;
  // The `signature` of a release for one target: Base64 of the signature text whose trusted
  // comment is "timestamp:{now}\tfile:package\tversion:{version}\ttarget:{target}".
  [[nodiscard]] std::string sign_release(std::string_view package, std::string_view version,
                                         std::string_view target) const;

 private:
  std::array<std::uint8_t, 8> id_{};
  std::array<std::uint8_t, 32> public_{};
  std::array<std::uint8_t, 64> secret_{};
};

// Base64 (the original alphabet, with padding) of `bytes`.
[[nodiscard]] std::string base64(std::string_view bytes);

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
  Updates(Site& site, const Signer& signer) : site_(site), signer_(signer) {}

  // Serves the release's package and its answer; gives the answer's text.
  std::string publish(const Release& release);
  // The address of the release's package.
  [[nodiscard]] std::string package_url(const Release& release) const;

 private:
  Site& site_;
  const Signer& signer_;
};

}  // namespace devnet
