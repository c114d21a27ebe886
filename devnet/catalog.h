// Signed catalogs for the stand-in network: the development build key, the envelope that signs a
// payload, the JSON text of a catalog record, and a small catalog for the local demo.
//
// The envelope is {"payload": Base64 of the payload bytes, "sigs": [{"key": key id, "sig":
// Base64 of the Ed25519 signature over the payload bytes}, ...]}; the key id is the first 8
// bytes of the SHA-256 of the 32-byte public key as 16 lower-case hexadecimal digits. Tests hand
// the stand-in whatever bytes they need (damaged, unsigned, oversized); these helpers only make
// the sound ones.
#pragma once

#include <array>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>

#include "proto/catalog.h"
#include "proto/testing/catalog_signer.h"

namespace devnet::catalog {

// Catalogs are signed by the same signer the protocol's tests use.
using SigningKey = proto::testing::CatalogSigner;

// The development build key, the one the development edition's brand.toml trusts. Its seed is
// written in this module's source: it signs catalogs of the stand-in network only and must never
// be trusted by a release edition.
[[nodiscard]] const SigningKey& development_key();

// The signed envelope of `payload`, with one signature per key, in the given order.
[[nodiscard]] std::string sign(std::string_view payload,
                               std::initializer_list<const SigningKey*> keys);

// The compact JSON of a catalog record, members in the record's order; optional members that are
// none are left out.
[[nodiscard]] std::string payload(const proto::Catalog& catalog);

// A catalog of format 1 with one world for the local demo, valid from `now` for 30 days, whose
// sequence is `now` so that a later start always publishes a newer copy.
[[nodiscard]] proto::Catalog demo_catalog(std::uint64_t now, std::string accounts_url,
                                          std::string dist_url, proto::FileRef poster,
                                          std::string build_id, std::uint64_t build_version,
                                          proto::FileRef manifest);

}  // namespace devnet::catalog
