// The signer of launcher releases, for tests, benchmarks and the stand-in network's update host.
//
// A `ReleaseSigner` makes an Ed25519 key pair of the minisign format at run time (nothing is
// built in): the public key text and the update key that a brand would carry, and signature texts
// in the prehashed form (or, for tests that must see it refused, the legacy form). Its signatures
// verify with Debian's `minisign -V`. The launcher program never links this: it only verifies.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace proto::testing {

class ReleaseSigner {
 public:
  enum class Form : std::uint8_t {
    Prehashed,  // "ED": the Ed25519 signature of the BLAKE2b-512 digest of the file
    Legacy,     // "Ed": the Ed25519 signature of the whole file
  };

  // A fresh key pair with a random key id.
  ReleaseSigner();
  ~ReleaseSigner();
  ReleaseSigner(const ReleaseSigner&) = delete;
  ReleaseSigner& operator=(const ReleaseSigner&) = delete;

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

// Base64 (the original alphabet, with padding) of `bytes`.
[[nodiscard]] std::string base64(std::string_view bytes);

}  // namespace proto::testing
