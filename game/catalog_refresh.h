// The three things the launcher keeps from the network's distribution, each verified before it
// is used or kept: the signed catalog of servers, the build manifests it names and its pictures
// and videos ("art").
//
// Files in the data folder, every one written with `files::write_atomic` (a reader sees the old
// file or the whole new one) and only after it verified:
//   "catalog.signed.json"   the copy last accepted from the network, byte for byte as fetched;
//   "catalog.lock"          empty; held while a refresh reads, chooses and writes;
//   "sequences.json"        the highest catalog sequence seen per signing key;
//   "manifests/{sha}.json"  each build manifest that passed verification;
//   "art/{sha}"             each picture or video that matched its reference.
// Nothing else is written (but "catalog.lock" made), and no state lives between calls.
//
// What is removed. Once a refresh has kept a newer copy, "manifests" and "art" keep only what that
// catalog or the one kept before it names, and what the caller says is in use (`in_use`: the
// manifest of a running install or play, the picture and video on show): the rest is removed
// (`core::DataDir::prune`), under the lock of "catalog.lock". The folder thus holds the files of
// two catalogs at most, and a launcher still on the catalog before (another process that has not
// refreshed yet) finds its files. Nothing is removed when the refresh kept no newer copy.
//
// Order of the refresh's writes. After a copy is picked, the fetched copy is written first and
// "sequences.json" raised second; both happen before the launcher-version and expiry tests, so
// a catalog that demands a newer launcher or has expired is still remembered and kept. A process
// that stops between the two writes leaves a kept copy above the floor, which takes part in the
// next choice like any fetched copy: the launcher still starts offline, and nothing rolls back.
// (The other order would leave a raised floor over an older kept copy, refused as stale, and no
// catalog to start with until a mirror answers.)
//
// Refreshes of one data folder. The copies are fetched first; then "sequences.json" and the kept
// copy are read, the choice made and both written under the lock of "catalog.lock", so a refresh
// that ran meanwhile (another thread, another launcher process) is seen by the next: no
// remembered sequence is lowered and no newer kept copy replaced.
//
// Trust. A kept file is never used on its name alone: the kept catalog takes part in the choice
// like any fetched copy, a cached manifest is verified against the catalog's reference, and a
// kept art file is hashed before it is served or reused.
//
// Threads. `refresh_catalog` starts one thread per catalog address and joins them all before it
// returns; the threads share only the agents. Every operation may run on any thread at the same
// time as the others: two writers of one file each write a temporary file of their own and
// rename it over the target, so the last rename wins with a whole file; two catalog refreshes
// take turns at the lock for their reading, choice and writes.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/failure.h"
#include "core/files/files.h"
#include "core/files/records.h"
#include "core/net/http.h"
#include "proto/brand.h"
#include "proto/catalog.h"
#include "proto/hash.h"
#include "proto/keys.h"
#include "proto/manifest.h"
#include "proto/version.h"

namespace core {
class DataDir;
}  // namespace core

namespace game {

// What a catalog refresh ended with.
struct CatalogRefresh {
  // A catalog was accepted.
  struct Ok {
    proto::VerifiedCatalog catalog;
    // Addresses whose copy was older than, or in conflict with, what was accepted before.
    std::vector<std::string> lagging;
    // "{address}: {error}" for every other failed address: the fetch failures in the order of the
    // brand's addresses, then the refused copies in the order the choice met them.
    std::vector<std::string> problems;
    // No address gave any bytes: the catalog is the kept copy alone.
    bool offline = false;
    friend bool operator==(const Ok&, const Ok&) = default;
  };
  // The accepted catalog asks for a newer launcher. `update_urls` is its list of update addresses,
  // or empty when a copy of a catalog format this launcher cannot read was met.
  struct NewerLauncherNeeded {
    std::vector<std::string> update_urls;
    friend bool operator==(const NewerLauncherNeeded&, const NewerLauncherNeeded&) = default;
  };

  std::variant<Ok, NewerLauncherNeeded, core::Failure> outcome;
  friend bool operator==(const CatalogRefresh&, const CatalogRefresh&) = default;
};

// A kept art file with its type.
struct ArtFile {
  std::string bytes;
  std::string mime;  // "image/jpeg", "image/png", "image/webp" or "video/mp4"
  friend bool operator==(const ArtFile&, const ArtFile&) = default;
};

namespace catalog_refresh {

// One catalog copy: at most 1 MiB, the whole request within 30 s.
inline constexpr std::uint64_t kCatalogLimit = proto::catalog::kMaxFileSize;
inline constexpr std::chrono::milliseconds kCatalogTimeout = std::chrono::seconds(30);

// The time-out of a whole request for a content of `size` bytes (a manifest, an art file): one
// second per 16 KiB, rounded down, plus 30 s.
[[nodiscard]] std::chrono::milliseconds content_timeout(std::uint64_t size);

// "{address}/{objects/ab/ab…}" for each distribution address, in their order. Nothing is trimmed or
// escaped.
[[nodiscard]] std::vector<std::string> object_urls(const std::vector<std::string>& dist_urls,
                                                   const proto::Sha256& digest);

// One GET of every catalog address at once, each on its own thread; every thread is joined before
// this returns. One entry per address, in the brand's order.
[[nodiscard]] std::vector<std::expected<std::string, core::NetError>> fetch_catalogs(
    const proto::Brand& brand, const core::Agents& agents);

// Fetches every catalog copy, picks one together with the kept copy against the remembered
// sequences, keeps what was picked (removing what neither it, the copy kept before it nor `in_use`
// names), then tests the launcher's version and the catalog's expiry at `now` (Unix seconds).
[[nodiscard]] CatalogRefresh refresh_catalog(const core::DataDir& data, const core::Agents& agents,
                                             const proto::Brand& brand,
                                             const proto::TrustedKeys& keys,
                                             const proto::Version& launcher, std::uint64_t now,
                                             const std::vector<proto::Sha256>& in_use);

// The digests of every file `catalog` names that the launcher keeps: each server's poster and
// video, and the manifest of its build and of every older build it still admits.
[[nodiscard]] std::vector<proto::Sha256> named_files(const proto::Catalog& catalog);

// The manifest of `server`'s build: the cached one when it verifies, else the first that verifies
// from the catalog's distribution addresses, in their order (then cached).
[[nodiscard]] std::expected<proto::Manifest, core::Failure> fetch_manifest(
    const core::DataDir& data, const core::Agents& agents, const proto::Catalog& catalog,
    const proto::Server& server);

// The path of the art file of `art`: the kept one when it matches, else the first matching download
// from the distribution addresses, in their order (then kept; a damaged kept file is replaced).
[[nodiscard]] std::expected<std::filesystem::path, core::Failure> fetch_art(
    const core::DataDir& data, const core::Agents& agents,
    const std::vector<std::string>& dist_urls, const proto::FileRef& art);

// The kept art file named `sha256` with its type, told by its first bytes. None when the text is
// not a digest, the file is missing or unreadable, its content does not hash to its name, or its
// type is none of the four.
[[nodiscard]] std::optional<ArtFile> read_art(const core::DataDir& data, std::string_view sha256);

// The type of art bytes by their first bytes; none for anything but JPEG, PNG, WebP and MP4.
[[nodiscard]] std::optional<std::string_view> sniff_art(std::string_view bytes);

}  // namespace catalog_refresh
}  // namespace game
