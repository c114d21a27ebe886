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
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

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
// sequence is `now` so that a later start always publishes a newer copy. The world shows
// `poster`, and `video` when given.
[[nodiscard]] proto::Catalog demo_catalog(std::uint64_t now, std::string accounts_url,
                                          std::string dist_url, proto::FileRef poster,
                                          std::string build_id, std::uint64_t build_version,
                                          proto::FileRef manifest,
                                          std::optional<proto::FileRef> video = std::nullopt);

// Issues of a catalog for the cases a launcher must handle; each still passes every catalog rule.

// `catalog` issued again as number `sequence`; its notice names the issue, so two issues of
// different numbers never share their bytes.
[[nodiscard]] proto::Catalog reissue(proto::Catalog catalog, std::uint64_t sequence);

// `catalog` valid until `expires_at` (Unix seconds), issued a day before.
[[nodiscard]] proto::Catalog expiring_at(proto::Catalog catalog, std::uint64_t expires_at);

// `catalog` for launchers of `min_version` and newer; older ones are sent to `update_urls`.
[[nodiscard]] proto::Catalog for_launchers_from(proto::Catalog catalog, proto::Version min_version,
                                                std::vector<std::string> update_urls);

// The payload of a catalog numbered `sequence` in `format`, a format after the one the launcher
// reads: only its format and sequence are meaningful.
[[nodiscard]] std::string future_payload(std::uint64_t sequence, std::uint32_t format = 2);

}  // namespace devnet::catalog
