// Signing of catalogs for tests, fuzz targets, benchmarks and the stand-in network.
//
// A signer is an Ed25519 key pair made from a 32-byte seed; tests make theirs from fixed seeds
// (`test_seed`), so no secret key is ever stored. The launcher program never links this: it
// only verifies.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "proto/catalog.h"
#include "proto/keys.h"

namespace proto::testing {

using Seed = std::array<std::uint8_t, 32>;

// A seed of 32 bytes all equal to `n`: test keys are named by a number.
[[nodiscard]] Seed test_seed(std::uint8_t n);

class CatalogSigner {
 public:
  explicit CatalogSigner(const Seed& seed);
  ~CatalogSigner();  // overwrites the secret key
  CatalogSigner(const CatalogSigner&) = default;
  CatalogSigner& operator=(const CatalogSigner&) = default;

  // The public key as the brand lists it (Base64 of 32 bytes), decoded, and its id.
  [[nodiscard]] const std::string& public_key_text() const { return public_text_; }
  [[nodiscard]] PublicKey public_key() const;
  [[nodiscard]] const std::string& key_id() const { return key_id_; }

  // Base64 of the 64-byte signature over exactly `payload`.
  [[nodiscard]] std::string signature(std::string_view payload) const;
  // The envelope entry of that signature.
  [[nodiscard]] CatalogSig sign(std::string_view payload) const;

 private:
  std::array<std::uint8_t, 64> secret_{};
  std::string public_text_;
  std::string key_id_;
};

// The envelope of `payload` (Base64-encoded here) with the given entries, as compact JSON.
[[nodiscard]] std::string envelope(std::string_view payload, std::span<const CatalogSig> sigs);
// The same with the payload member's text given as it is (to write a damaged one).
[[nodiscard]] std::string envelope_text(std::string_view payload_text,
                                        std::span<const CatalogSig> sigs);
// The envelope of `payload` signed by `signer` alone.
[[nodiscard]] std::string sign_catalog(std::string_view payload, const CatalogSigner& signer);

}  // namespace proto::testing
