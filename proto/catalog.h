// The signed server catalog: its records, their strict JSON reading, the verification of one
// catalog copy, and the choice of one catalog among several copies.
//
// A catalog file is an envelope: a JSON object holding the catalog JSON as Base64 text
// (`payload`) and up to eight Ed25519 signatures over the decoded payload bytes (`sigs`),
// each naming its signer by key id. Signatures cover the exact payload bytes; nothing is ever
// re-serialised before it is verified, and the payload is read as JSON only after a signature
// by a trusted key has verified over it.
//
// Reading. Every record is a JSON object (the array spelling of a record is refused, and so
// is any spelling of `state` other than its string); members may come in any order; members
// a record does not name are ignored but must be well-formed; a named member may occur once.
// Required members must be present; defaulted members (texts, lists) take their empty value
// only when absent (null is a wrong type); optional members read absent or null as none.
// Decoding checks JSON types, integer widths, digest and version texts and the `state`
// spelling; every other invariant is a catalog rule checked after decoding.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "proto/hash.h"
#include "proto/version.h"

namespace proto {

namespace json {
class Reader;
}

// --- the envelope -----------------------------------------------------------------------

// One signature. A `key` that is not a key id, or a `sig` that is not the Base64 of 64 bytes,
// is no reading error: such an entry simply counts for nothing.
struct CatalogSig {
  std::string key;  // key id of the signing build key
  std::string sig;  // Base64 of the 64-byte signature over the decoded payload
  friend bool operator==(const CatalogSig&, const CatalogSig&) = default;
};

struct SignedCatalog {
  std::string payload;           // Base64 of the catalog JSON bytes
  std::vector<CatalogSig> sigs;  // at most 8, else the envelope is malformed
  friend bool operator==(const SignedCatalog&, const SignedCatalog&) = default;
};

// The format probe of a payload: only `format` is read, every other member is skipped.
struct Head {
  std::uint32_t format = 0;
  friend bool operator==(const Head&, const Head&) = default;
};

// --- the payload ------------------------------------------------------------------------

struct LauncherInfo {
  Version min_version;                   // oldest launcher that may use the catalog
  std::vector<std::string> update_urls;  // default empty; further self-update addresses
  std::string notice;                    // default ""; shown to every player
  friend bool operator==(const LauncherInfo&, const LauncherInfo&) = default;
};

struct Address {
  std::string host;
  std::uint16_t port = 0;
  friend bool operator==(const Address&, const Address&) = default;
};

enum class ServerState : std::uint8_t { kOnline, kMaintenance };

struct Status {
  ServerState state = ServerState::kOnline;
  std::string message;                 // default ""
  std::optional<std::uint64_t> until;  // Unix seconds; absent or null is none
  friend bool operator==(const Status&, const Status&) = default;
};

struct Art {
  FileRef poster;
  std::optional<FileRef> video;  // absent or null is none
  friend bool operator==(const Art&, const Art&) = default;
};

// An older build the server still admits.
struct AcceptedBuild {
  std::uint64_t version = 0;
  FileRef manifest;
  friend bool operator==(const AcceptedBuild&, const AcceptedBuild&) = default;
};

struct Build {
  std::string id;
  std::uint64_t version = 0;
  FileRef manifest;
  std::vector<AcceptedBuild> also_accepted;  // default empty
  friend bool operator==(const Build&, const Build&) = default;
};

struct News {
  std::string date;  // "YYYY-MM-DD", digits not checked against the calendar
  std::string title;
  std::string body;  // default ""
  friend bool operator==(const News&, const News&) = default;
};

struct Server {
  std::string id;
  std::string title;
  std::string tagline;  // default ""
  Address address;
  std::string discovery_url;
  std::string accent;  // "#rrggbb"
  Status status;
  Art art;
  Build build;
  std::vector<News> news;  // default empty
  friend bool operator==(const Server&, const Server&) = default;
};

struct Catalog {
  std::uint32_t format = 0;
  std::uint64_t sequence = 0;  // issue number; a newer catalog has a greater one
  std::uint64_t issued_at = 0;
  std::uint64_t expires_at = 0;
  std::string accounts_url;
  std::vector<std::string> dist_urls;
  LauncherInfo launcher;
  std::vector<Server> servers;
  friend bool operator==(const Catalog&, const Catalog&) = default;
};

// Readers for the strict JSON reader; each names its record ("struct Catalog") in messages.
void read_value(json::Reader& reader, CatalogSig& value);
void read_value(json::Reader& reader, SignedCatalog& value);
void read_value(json::Reader& reader, Head& value);
void read_value(json::Reader& reader, LauncherInfo& value);
void read_value(json::Reader& reader, Address& value);
void read_value(json::Reader& reader, ServerState& value);
void read_value(json::Reader& reader, Status& value);
void read_value(json::Reader& reader, Art& value);
void read_value(json::Reader& reader, AcceptedBuild& value);
void read_value(json::Reader& reader, Build& value);
void read_value(json::Reader& reader, News& value);
void read_value(json::Reader& reader, Server& value);
void read_value(json::Reader& reader, Catalog& value);

namespace catalog {

// The sequence of a payload whatever its format: the value of the member `sequence` when the
// payload is one JSON object (strictly read) whose `sequence` is an integer that fits in 64
// unsigned bits; none otherwise, also when the payload is not JSON at all. It tells how new a
// catalog of a format this launcher cannot read is.
[[nodiscard]] std::optional<std::uint64_t> probe_sequence(std::string_view payload);
[[nodiscard]] std::optional<std::uint64_t> probe_sequence(std::span<const std::uint8_t> payload);

}  // namespace catalog
}  // namespace proto
