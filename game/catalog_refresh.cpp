// The catalog refresh and the caches of manifests and art; see catalog_refresh.h.
#include "game/catalog_refresh.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <system_error>
#include <thread>
#include <type_traits>
#include <utility>

#include "core/files/data_dir.h"

namespace game {
namespace {

namespace fs = std::filesystem;

// The module's texts.
constexpr std::string_view kAddressProblem = "{}: {}";
constexpr std::string_view kOlderThanSeen = "{}: older than the list seen before";
constexpr std::string_view kNotNamedBytes = "{}: not the bytes the list names";
constexpr std::string_view kExpired = "the list № {} has expired";
constexpr std::string_view kJoin = "{}/{}";
constexpr std::string_view kSeparator = "; ";

constexpr std::string_view kJpeg = "image/jpeg";
constexpr std::string_view kPng = "image/png";
constexpr std::string_view kWebp = "image/webp";
constexpr std::string_view kMp4 = "video/mp4";

constexpr std::uint64_t kBytesPerSecond = 16384;
constexpr std::uint64_t kBaseSeconds = 30;

std::string problem(std::string_view address, std::string_view error) {
  return fmt::format(kAddressProblem, address, error);
}

std::string joined(const std::vector<std::string>& parts) {
  return fmt::format("{}", fmt::join(parts, kSeparator));
}

std::string url_of(std::string_view base, std::string_view path) {
  return fmt::format(kJoin, base, path);
}

// TLS-01 only when at least one request failed and every failure was a refused secure connection;
// `otherwise` for anything else.
core::FailureCode network_code(const std::vector<core::NetError>& errors,
                               core::FailureCode otherwise) {
  const bool all_tls =
      !errors.empty() && std::all_of(errors.begin(), errors.end(), [](const core::NetError& error) {
        return error.kind == core::NetError::Kind::Tls;
      });
  return all_tls ? core::FailureCode::Tls01 : otherwise;
}

// The verification error of a copy the choice refused, or none for the choice's own reasons (stale,
// conflicting).
std::optional<proto::CatalogError> verification_error(const proto::CatalogProblemKind& kind) {
  return std::visit(
      [](const auto& reason) -> std::optional<proto::CatalogError> {
        using Reason = std::decay_t<decltype(reason)>;
        if constexpr (std::is_same_v<Reason, proto::CatalogProblem::Stale> ||
                      std::is_same_v<Reason, proto::CatalogProblem::Conflicting>) {
          return std::nullopt;
        } else {
          return proto::CatalogError{reason};
        }
      },
      kind);
}

std::expected<std::string, core::NetError> get_catalog(const core::Agents& agents,
                                                       std::string_view url) {
  return core::net::get_bytes_timed(agents, url, catalog_refresh::kCatalogLimit,
                                    catalog_refresh::kCatalogTimeout);
}

std::expected<std::string, core::NetError> get_content(const core::Agents& agents,
                                                       std::string_view url, std::uint64_t size) {
  return core::net::get_bytes_timed(agents, url, size, catalog_refresh::content_timeout(size));
}

// A kept art file is reused only when it is a plain file of the named size whose content hashes to
// the named digest; the size is told before any byte is read.
bool kept_art_matches(const core::Env& env, const fs::path& path, const proto::FileRef& art) {
  const auto entry = core::files::entry_kind(env, path);
  if (!entry || entry->type != core::EntryKind::Type::File || entry->size != art.size) return false;
  const auto seen = core::files::hash_file(env, path);
  return seen && *seen == art;
}

bool starts_at(std::string_view bytes, std::size_t offset, std::string_view expected) {
  return bytes.size() >= offset + expected.size() &&
         bytes.substr(offset, expected.size()) == expected;
}

}  // namespace

namespace catalog_refresh {

std::chrono::milliseconds content_timeout(std::uint64_t size) {
  using std::chrono::milliseconds;
  // Saturates far beyond any size a catalog may name, so the product cannot overflow.
  constexpr std::uint64_t kMostSeconds =
      static_cast<std::uint64_t>(std::numeric_limits<milliseconds::rep>::max() / 1000) -
      kBaseSeconds;
  const std::uint64_t seconds = std::min(size / kBytesPerSecond, kMostSeconds) + kBaseSeconds;
  return std::chrono::seconds(static_cast<std::chrono::seconds::rep>(seconds));
}

std::vector<std::string> object_urls(const std::vector<std::string>& dist_urls,
                                     const proto::Sha256& digest) {
  const std::string path = proto::hash::object_path(digest);
  std::vector<std::string> urls;
  urls.reserve(dist_urls.size());
  for (const auto& base : dist_urls) urls.push_back(url_of(base, path));
  return urls;
}

std::vector<std::expected<std::string, core::NetError>> fetch_catalogs(const proto::Brand& brand,
                                                                       const core::Agents& agents) {
  const auto& urls = brand.catalog_urls;
  std::vector<std::expected<std::string, core::NetError>> results(
      urls.size(), std::unexpected(core::NetError::no_answer({})));
  {
    std::vector<std::jthread> threads;
    threads.reserve(urls.size());
    for (std::size_t i = 0; i < urls.size(); ++i) {
      auto fetch = [&agents, &url = urls[i], &result = results[i]] {
        result = get_catalog(agents, url);
      };
      try {
        threads.emplace_back(fetch);
      } catch (const std::system_error&) {
        // The system refused a thread: this address is asked here instead, after the others have
        // started.
        fetch();
      }
    }
  }  // every thread is joined here
  return results;
}

CatalogRefresh refresh_catalog(const core::DataDir& data, const core::Agents& agents,
                               const proto::Brand& brand, const proto::TrustedKeys& keys,
                               const proto::Version& launcher, std::uint64_t now,
                               const std::vector<proto::Sha256>& in_use) {
  auto fetched = fetch_catalogs(brand, agents);
  std::vector<std::string> copies;
  std::vector<std::string_view> copy_urls;
  std::vector<std::string> problems;
  std::vector<core::NetError> errors;
  for (std::size_t i = 0; i < fetched.size(); ++i) {
    const std::string& url = brand.catalog_urls[i];
    if (fetched[i]) {
      copies.push_back(std::move(*fetched[i]));
      copy_urls.push_back(url);
    } else {
      problems.push_back(problem(url, fetched[i].error().text()));
      errors.push_back(std::move(fetched[i].error()));
    }
  }
  const bool offline = copies.empty();

  // What is remembered and kept is read, chosen against and written under the folder's lock,
  // after the fetch: a refresh that ran meanwhile, in this process or another, is seen, so no
  // sequence is lowered and no newer kept copy replaced. Without the lock it goes on alone.
  const std::optional<core::OpenFile> lock = data.lock_catalog();
  const core::Sequences remembered = data.load_sequences();
  const std::optional<std::string> kept = data.read_catalog();
  const auto choice = proto::catalog::choose_catalog(
      keys, remembered, kept ? std::optional<std::string_view>(*kept) : std::nullopt, copies);

  // The kept copy's own problems are not the network's: it is only a fallback.
  std::vector<std::string> lagging;
  for (const proto::CatalogProblem& refused : choice.problems()) {
    if (refused.origin.is_first()) continue;
    const std::string_view url = copy_urls.at(*refused.origin.list_index);
    if (auto error = verification_error(refused.kind)) {
      problems.push_back(problem(url, error->text()));
    } else {
      lagging.emplace_back(url);
    }
  }

  if (std::holds_alternative<proto::CatalogChoice::NewerFormat>(choice.result)) {
    return {CatalogRefresh::NewerLauncherNeeded{}};
  }
  if (const auto* none = std::get_if<proto::CatalogChoice::NoneUsable>(&choice.result)) {
    core::FailureCode code = core::FailureCode::Sig01;
    if (!none->list_copy_unsigned) {
      code = offline ? network_code(errors, core::FailureCode::Net01) : core::FailureCode::Net01;
    }
    for (const auto& url : lagging) {
      problems.push_back(fmt::format(kOlderThanSeen, url));
    }
    return {core::Failure{code, joined(problems)}};
  }

  const auto& picked = std::get<proto::CatalogChoice::Picked>(choice.result);
  const bool saved_newer = !picked.origin.is_first();
  if (saved_newer) {
    const std::string& copy = copies.at(*picked.origin.list_index);
    if (auto saved = core::files::write_atomic(data.env(), data.catalog_path(), copy); !saved) {
      return {core::Failure::disk(data.path(), saved.error())};
    }
  }
  core::Sequences raised = remembered;
  proto::catalog::remember_sequences(raised, picked.catalog);
  if (raised != remembered) {
    if (auto saved = data.save_sequences(raised); !saved) {
      return {core::Failure::disk(data.path(), saved.error())};
    }
  }
  if (saved_newer) {
    // Still under the lock: a refresh that keeps a newer copy after this one sees it as the copy
    // before, so what this one fetches next is kept by that one too.
    std::vector<proto::Sha256> keep = catalog_refresh::named_files(picked.catalog.catalog);
    if (kept) {
      if (auto before = proto::catalog::verify_catalog(*kept, keys)) {
        const auto named = catalog_refresh::named_files(before->catalog);
        keep.insert(keep.end(), named.begin(), named.end());
      }
    }
    keep.insert(keep.end(), in_use.begin(), in_use.end());
    (void)data.prune(keep);
  }

  const proto::Catalog& catalog = picked.catalog.catalog;
  if (launcher < catalog.launcher.min_version) {
    return {CatalogRefresh::NewerLauncherNeeded{catalog.launcher.update_urls}};
  }
  if (now >= catalog.expires_at) {
    return {core::Failure{core::FailureCode::Cat02, fmt::format(kExpired, catalog.sequence)}};
  }
  return {CatalogRefresh::Ok{.catalog = picked.catalog,
                             .lagging = std::move(lagging),
                             .problems = std::move(problems),
                             .offline = offline}};
}

std::vector<proto::Sha256> named_files(const proto::Catalog& catalog) {
  std::vector<proto::Sha256> named;
  for (const proto::Server& server : catalog.servers) {
    named.push_back(server.art.poster.sha256);
    if (server.art.video) named.push_back(server.art.video->sha256);
    named.push_back(server.build.manifest.sha256);
    for (const proto::AcceptedBuild& older : server.build.also_accepted) {
      named.push_back(older.manifest.sha256);
    }
  }
  return named;
}

std::expected<proto::Manifest, core::Failure> fetch_manifest(const core::DataDir& data,
                                                             const core::Agents& agents,
                                                             const proto::Catalog& catalog,
                                                             const proto::Server& server) {
  const proto::Build& build = server.build;
  const proto::FileRef& ref = build.manifest;
  const auto verify = [&](std::string_view bytes) {
    return proto::manifest::verify_manifest(bytes, ref, build.id, build.version);
  };

  if (const auto cached = data.read_manifest(ref.sha256)) {
    if (auto manifest = verify(*cached)) return std::move(*manifest);
    // A damaged or foreign cache file is simply fetched again and replaced.
  }

  const std::string path = proto::hash::manifest_path(ref.sha256);
  std::vector<std::string> problems;
  std::vector<core::NetError> errors;
  bool wrong_bytes = false;
  for (const auto& base : catalog.dist_urls) {
    const std::string url = url_of(base, path);
    auto got = get_content(agents, url, ref.size);
    if (!got) {
      wrong_bytes = wrong_bytes || got.error().kind == core::NetError::Kind::TooLarge;
      problems.push_back(problem(url, got.error().text()));
      errors.push_back(std::move(got.error()));
      continue;
    }
    auto manifest = verify(*got);
    if (manifest) {
      if (auto written =
              core::files::write_atomic(data.env(), data.manifest_path(ref.sha256), *got);
          !written) {
        return std::unexpected(core::Failure::disk(data.path(), written.error()));
      }
      return std::move(*manifest);
    }
    using Kind = proto::ManifestError::Kind;
    const Kind kind = manifest.error().kind;
    if (kind != Kind::kTooLarge && kind != Kind::kMismatch) {
      // The very bytes the catalog names cannot be used: no other address can do better.
      return std::unexpected(
          core::Failure{core::FailureCode::Cat03, problem(url, manifest.error().text())});
    }
    wrong_bytes = true;
    problems.push_back(problem(url, manifest.error().text()));
  }
  const core::FailureCode code =
      wrong_bytes ? core::FailureCode::Cat03 : network_code(errors, core::FailureCode::Net02);
  return std::unexpected(core::Failure{code, joined(problems)});
}

std::expected<fs::path, core::Failure> fetch_art(const core::DataDir& data,
                                                 const core::Agents& agents,
                                                 const std::vector<std::string>& dist_urls,
                                                 const proto::FileRef& art) {
  const fs::path path = data.art_path(art.sha256);
  if (kept_art_matches(data.env(), path, art)) return path;

  std::vector<std::string> problems;
  std::vector<core::NetError> errors;
  for (const auto& url : object_urls(dist_urls, art.sha256)) {
    auto got = get_content(agents, url, art.size);
    if (!got) {
      problems.push_back(problem(url, got.error().text()));
      errors.push_back(std::move(got.error()));
      continue;
    }
    if (!proto::hash::check_file(art, *got)) {
      problems.push_back(fmt::format(kNotNamedBytes, url));
      continue;
    }
    if (auto written = core::files::write_atomic(data.env(), path, *got); !written) {
      return std::unexpected(core::Failure::disk(path, written.error()));
    }
    return path;
  }
  return std::unexpected(
      core::Failure{network_code(errors, core::FailureCode::Net02), joined(problems)});
}

std::optional<std::string_view> sniff_art(std::string_view bytes) {
  if (bytes.size() < 3) return std::nullopt;
  if (starts_at(bytes, 0, "\xFF\xD8\xFF")) return kJpeg;
  if (bytes.size() < 8) return std::nullopt;
  if (starts_at(bytes, 0, "\x89PNG\r\n\x1A\n")) return kPng;
  if (bytes.size() < 12) return std::nullopt;
  if (starts_at(bytes, 0, "RIFF") && starts_at(bytes, 8, "WEBP")) return kWebp;
  if (starts_at(bytes, 4, "ftyp")) return kMp4;
  return std::nullopt;
}

std::optional<ArtFile> read_art(const core::DataDir& data, std::string_view sha256) {
  // The text comes from the page: only a digest may name a file, so nothing else can reach outside
  // the art folder.
  const auto digest = proto::Sha256::parse(sha256);
  if (!digest) return std::nullopt;
  auto bytes = data.read_art(*digest);
  if (!bytes || proto::hash::sha256_hex(*bytes) != *digest) return std::nullopt;
  const auto mime = sniff_art(*bytes);
  if (!mime) return std::nullopt;
  return ArtFile{.bytes = std::move(*bytes), .mime = std::string(*mime)};
}

}  // namespace catalog_refresh
}  // namespace game
