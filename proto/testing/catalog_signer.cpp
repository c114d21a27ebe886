// Catalog signing; see catalog_signer.h.
#include "proto/testing/catalog_signer.h"

#include <sodium.h>

#include <cstdlib>
#include <nlohmann/json.hpp>

#include "proto/base64.h"

namespace proto::testing {

// The same number gives the same key pair on every run, so expected keys and signatures can be
// compared between runs.
Seed test_seed(std::uint8_t n) {
  Seed seed;
  seed.fill(n);
  return seed;
}

// The order matters: `public_key()` decodes `public_text_`, so the text must be set before the key
// id is worked out from it.
CatalogSigner::CatalogSigner(const Seed& seed) {
  // `sodium_init` returns 1 when the library is already set up, so only a negative result is a
  // failure and any number of signers can be made.
  if (sodium_init() < 0) std::abort();
  std::array<std::uint8_t, crypto_sign_PUBLICKEYBYTES> public_bytes{};
  crypto_sign_seed_keypair(public_bytes.data(), secret_.data(), seed.data());
  public_text_ = base64::encode(public_bytes);
  key_id_ = TrustedKeys::key_id(public_key()).string();
}

// A plain fill of a dying object may be optimised away; `sodium_memzero` is not. Copies of a
// signer hold their own secret, and each wipes its own.
CatalogSigner::~CatalogSigner() { sodium_memzero(secret_.data(), secret_.size()); }

PublicKey CatalogSigner::public_key() const {
  // A key made from a seed is always a valid, full-order point.
  auto key = TrustedKeys::decode_public_key(public_text_);
  if (!key) std::abort();
  return *key;
}

std::string CatalogSigner::signature(std::string_view payload) const {
  std::array<std::uint8_t, crypto_sign_BYTES> sig{};
  // The length output may be null because a detached Ed25519 signature always fills the 64 bytes.
  // Signing uses no random input, so the same payload and key repeat the same signature.
  crypto_sign_detached(sig.data(), nullptr, reinterpret_cast<const unsigned char*>(payload.data()),
                       payload.size(), secret_.data());
  return base64::encode(sig);
}

CatalogSig CatalogSigner::sign(std::string_view payload) const {
  return {key_id_, signature(payload)};
}

// Entries are written in the order given, with no check for duplicates or for a matching
// signature; an empty `sigs` gives an empty array.
std::string envelope_text(std::string_view payload_text, std::span<const CatalogSig> sigs) {
  nlohmann::ordered_json entries = nlohmann::ordered_json::array();
  for (const CatalogSig& s : sigs) entries.push_back({{"key", s.key}, {"sig", s.sig}});
  const nlohmann::ordered_json doc = {{"payload", payload_text}, {"sigs", std::move(entries)}};
  // The arguments before the handler are the defaults for compact output. The handler turns
  // ill-formed UTF-8 in a deliberately damaged payload text into U+FFFD where the default would
  // throw.
  return doc.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

// Signatures cover the raw payload, not its Base64 text, so `sigs` must have been made from the
// same bytes that are encoded here.
std::string envelope(std::string_view payload, std::span<const CatalogSig> sigs) {
  return envelope_text(base64::encode(payload), sigs);
}

std::string sign_catalog(std::string_view payload, const CatalogSigner& signer) {
  const CatalogSig sig = signer.sign(payload);
  return envelope(payload, std::span(&sig, 1));
}

}  // namespace proto::testing
