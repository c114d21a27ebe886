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

#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "proto/hash.h"
#include "proto/keys.h"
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

// --- verification -----------------------------------------------------------------------

// An accepted catalog copy.
struct VerifiedCatalog {
  Catalog catalog;                    // passed every catalog rule
  std::vector<std::uint8_t> payload;  // the decoded payload exactly as signed
  std::vector<KeyId> signers;         // trusted signers, each once, in order of first valid entry
  friend bool operator==(const VerifiedCatalog&, const VerifiedCatalog&) = default;
};

// Why one catalog copy is refused. The kinds are in the order verification meets them.
struct CatalogError {
  struct TooLarge {
    friend bool operator==(const TooLarge&, const TooLarge&) = default;
  };
  // The file is not an envelope, has more than 8 signatures, or a payload that is not Base64.
  struct Malformed {
    friend bool operator==(const Malformed&, const Malformed&) = default;
  };
  struct NoValidSignature {
    friend bool operator==(const NoValidSignature&, const NoValidSignature&) = default;
  };
  struct DoesNotParse {
    std::string message;  // the JSON reader's message, with its position
    friend bool operator==(const DoesNotParse&, const DoesNotParse&) = default;
  };
  struct UnknownFormat {
    std::uint32_t format = 0;
    std::optional<std::uint64_t> sequence;  // `catalog::probe_sequence`; not shown in the text
    friend bool operator==(const UnknownFormat&, const UnknownFormat&) = default;
  };
  // `path` names the first failing field in the payload's member names ("servers[2].art").
  struct BreaksRules {
    std::string path;
    friend bool operator==(const BreaksRules&, const BreaksRules&) = default;
  };
  using Kind =
      std::variant<TooLarge, Malformed, NoValidSignature, DoesNotParse, UnknownFormat, BreaksRules>;

  Kind kind;

  // The English sentence shown for the refusal.
  [[nodiscard]] std::string text() const;
  friend bool operator==(const CatalogError&, const CatalogError&) = default;
};

// --- the choice among copies ----------------------------------------------------------------

// The highest catalog sequence seen per signer, as kept in the data folder: key id text to
// sequence. Keys are not trusted to be key ids; those that name no trusted key are ignored.
using RememberedSequences = std::map<std::string, std::uint64_t>;

// Where a copy came from: the one copy passed on its own (in practice the kept copy), or the
// copy at `list_index` of the list of fetched copies.
struct CopyOrigin {
  std::optional<std::uint64_t> list_index;  // none: the first copy

  [[nodiscard]] static CopyOrigin first() { return {}; }
  [[nodiscard]] static CopyOrigin list(std::uint64_t index) { return {index}; }
  [[nodiscard]] bool is_first() const { return !list_index.has_value(); }
  friend bool operator==(const CopyOrigin&, const CopyOrigin&) = default;
};

// One copy set aside, and why.
struct CatalogProblem {
  // Its sequence is below the floor, or below that of a better copy met before or after it.
  struct Stale {
    friend bool operator==(const Stale&, const Stale&) = default;
  };
  // Same sequence as the best copy so far, different payload bytes.
  struct Conflicting {
    friend bool operator==(const Conflicting&, const Conflicting&) = default;
  };
  // The refusals of verification with their data, then the two of the choice.
  using Kind =
      std::variant<CatalogError::TooLarge, CatalogError::Malformed, CatalogError::NoValidSignature,
                   CatalogError::DoesNotParse, CatalogError::UnknownFormat,
                   CatalogError::BreaksRules, Stale, Conflicting>;

  CopyOrigin origin;
  Kind kind;
  friend bool operator==(const CatalogProblem&, const CatalogProblem&) = default;
};
using CatalogProblemKind = CatalogProblem::Kind;

struct CatalogChoice {
  struct Picked {
    CopyOrigin origin;
    VerifiedCatalog catalog;
    std::vector<CatalogProblem> problems;
  };
  // A copy in a format this launcher cannot read is at least as new as anything usable: the
  // launcher must be updated first.
  struct NewerFormat {
    std::vector<CatalogProblem> problems;
  };
  struct NoneUsable {
    bool list_copy_unsigned = false;  // a list copy (not the first) had no valid signature
    std::vector<CatalogProblem> problems;
  };

  std::variant<Picked, NewerFormat, NoneUsable> result;

  // Every copy set aside, in the order the choice met the reasons; a copy merged as identical
  // to the chosen one, and the chosen one, are not listed.
  [[nodiscard]] const std::vector<CatalogProblem>& problems() const;
};

namespace catalog {

// A catalog file larger than this is refused before any byte of it is read.
inline constexpr std::size_t kMaxFileSize = 1048576;
inline constexpr std::size_t kMaxSignatures = 8;

// The sequence of a payload whatever its format: the value of the member `sequence` when the
// payload is one JSON object (strictly read) whose `sequence` is an integer that fits in 64
// unsigned bits; none otherwise, also when the payload is not JSON at all. It tells how new a
// catalog of a format this launcher cannot read is.
[[nodiscard]] std::optional<std::uint64_t> probe_sequence(std::string_view payload);
[[nodiscard]] std::optional<std::uint64_t> probe_sequence(std::span<const std::uint8_t> payload);

// The bytes of a payload from its text in the envelope: strict Base64 (the original alphabet,
// padded to a multiple of four, no unused bit set, nothing else in the text), exactly as
// base64::decode reads it; none when the text is not that. The payload is public, so a table
// decoder reads it: base64::decode runs in constant time for secrets, and on a full catalog
// that cost as much as the rest of the verification.
[[nodiscard]] std::optional<std::vector<std::uint8_t>> decode_payload(std::string_view text);

// Verifies one catalog file, in this order, the first failing step giving the refusal: its
// size; the envelope; the signatures over the decoded payload (entries that cannot count are
// skipped; at least one by a trusted key must verify); the payload's format; the payload as a
// `Catalog`; the catalog rules. Pure: no clock, no launcher version, no remembered sequence.
[[nodiscard]] std::expected<VerifiedCatalog, CatalogError> verify_catalog(std::string_view file,
                                                                          const TrustedKeys& keys);

// The catalog rules, in their order; the first failing field ends the check with a
// `BreaksRules` path. Used by `verify_catalog`.
[[nodiscard]] std::expected<void, CatalogError> check_catalog_rules(const Catalog& catalog);
// The rules of the server at `index` of `servers` other than its id.
[[nodiscard]] std::expected<void, CatalogError> check_server_rules(const Server& server,
                                                                   std::size_t index);

// The lowest sequence still acceptable: the greatest remembered for a trusted key id, else 0.
[[nodiscard]] std::uint64_t catalog_floor(const RememberedSequences& remembered,
                                          const TrustedKeys& keys);

// Verifies every copy once, in order (`first` when given, then `list`), and picks the newest
// usable catalog that is not below the floor, reporting every copy set aside. Of copies with
// equal sequence and equal payload bytes the earliest is kept; equal sequence with other bytes
// is `Conflicting`. The remembered sequences are not changed.
[[nodiscard]] CatalogChoice choose_catalog(const TrustedKeys& keys,
                                           const RememberedSequences& remembered,
                                           std::optional<std::string_view> first,
                                           std::span<const std::string> list);

// After `catalog` is accepted: raises the remembered sequence of each of its signers to the
// catalog's sequence. Never lowers a value, never removes an entry.
void remember_sequences(RememberedSequences& remembered, const VerifiedCatalog& catalog);

}  // namespace catalog
}  // namespace proto
