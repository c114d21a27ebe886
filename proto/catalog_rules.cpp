// The catalog rules: the invariants of a decoded catalog that its JSON form cannot express.
// They run in a fixed order and stop at the first failing field, which they name by a path in
// the payload's own member names ("servers[2].art"), never by its value. Limits are inclusive;
// text limits count Unicode characters, size limits bytes.
#include <fmt/format.h>

#include <algorithm>
#include <array>

#include "proto/catalog.h"
#include "proto/paths.h"
#include "proto/rules.h"

namespace proto::catalog {
namespace {

// Paths of the failing fields.
constexpr std::string_view kFormatPath = "format";
constexpr std::string_view kExpiresAtPath = "expires_at";
constexpr std::string_view kAccountsUrlPath = "accounts_url";
constexpr std::string_view kDistUrlsPath = "dist_urls";
constexpr std::string_view kUpdateUrlsPath = "launcher.update_urls";
constexpr std::string_view kNoticePath = "launcher.notice";
constexpr std::string_view kServersPath = "servers";
// Filled with the server's index and one of the member names below, so index 2 and kArt give
// "servers[2].art". It must stay constexpr because fmt checks format strings at compile time.
constexpr std::string_view kServerPath = "servers[{}].{}";
constexpr std::string_view kNewsItemPath = "servers[{}].news[{}]";
constexpr std::string_view kId = "id";
constexpr std::string_view kTitle = "title";
constexpr std::string_view kTagline = "tagline";
constexpr std::string_view kAddress = "address";
constexpr std::string_view kDiscoveryUrl = "discovery_url";
constexpr std::string_view kAccent = "accent";
constexpr std::string_view kStatus = "status";
constexpr std::string_view kArt = "art";
constexpr std::string_view kBuild = "build";
// A path inside the server, so an error here reads "servers[2].build.also_accepted" and is told
// apart from one in the build itself.
constexpr std::string_view kAlsoAccepted = "build.also_accepted";
constexpr std::string_view kNews = "news";

constexpr std::uint32_t kFormat = 1;
constexpr std::size_t kMaxDistUrls = 8;
constexpr std::size_t kMaxUpdateUrls = 8;
constexpr std::size_t kMaxNotice = 500;
constexpr std::size_t kMaxServers = 16;
constexpr std::size_t kMaxTitle = 64;
constexpr std::size_t kMaxTagline = 160;
constexpr std::size_t kMaxHost = 253;
constexpr std::size_t kMaxStatusMessage = 300;
constexpr std::uint64_t kMaxPoster = 8 * 1024 * 1024;
constexpr std::uint64_t kMaxManifest = 16 * 1024 * 1024;
constexpr std::size_t kMaxAlsoAccepted = 8;
constexpr std::size_t kMaxNews = 20;
constexpr std::size_t kMaxNewsTitle = 120;
constexpr std::size_t kMaxNewsBody = 2000;

// The result converts to an expected of any value type whose error is CatalogError, so a rule can
// return it directly.
std::unexpected<CatalogError> breaks(std::string path) {
  return std::unexpected(CatalogError{CatalogError::BreaksRules{std::move(path)}});
}

std::unexpected<CatalogError> breaks_server(std::size_t index, std::string_view name) {
  return breaks(fmt::format(kServerPath, index, name));
}

// Plain ASCII comparisons do not depend on the locale and are well defined for negative char
// values, unlike the <cctype> functions.
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool is_alnum(char c) { return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// A base address: valid, and safe to append a path to (no final "/", no query, no fragment).
bool is_base_url(std::string_view url) {
  return rules::is_valid_url(url) && !url.ends_with('/') &&
         url.find_first_of("?#") == std::string_view::npos;
}

// A host name or dotted IPv4 address: 1 to 253 bytes of letters, digits, "." and "-", first
// and last a letter or digit.
bool is_valid_host(std::string_view host) {
  // The empty check must come first, because front() and back() are undefined on an empty view.
  return !host.empty() && host.size() <= kMaxHost && is_alnum(host.front()) &&
         is_alnum(host.back()) && std::all_of(host.begin(), host.end(), [](char c) {
           return is_alnum(c) || c == '.' || c == '-';
         });
}

// "#" and six hexadecimal digits of either case.
bool is_accent(std::string_view accent) {
  // The size is compared first, so reading accent[0] and skipping one character stay in bounds.
  return accent.size() == 7 && accent[0] == '#' &&
         std::all_of(accent.begin() + 1, accent.end(), is_hex);
}

// "YYYY-MM-DD" in ASCII digits; the calendar is not consulted.
bool is_news_date(std::string_view date) {
  // A "d" stands for a digit and any other character for itself, so positions 4 and 7 must hold
  // "-".
  constexpr std::string_view kShape = "dddd-dd-dd";
  if (date.size() != kShape.size()) return false;
  for (std::size_t i = 0; i < date.size(); ++i) {
    if (kShape[i] == 'd' ? !is_digit(date[i]) : date[i] != kShape[i]) return false;
  }
  return true;
}

bool is_manifest_size(std::uint64_t size) { return size >= 1 && size <= kMaxManifest; }

// Takes no view on empty text; callers that need some text, such as those for titles, test for
// that themselves.
bool is_line(std::string_view text, std::size_t max) {
  return rules::is_valid_text(text, max, LineFeeds::kRefused);
}

bool is_lines(std::string_view text, std::size_t max) {
  return rules::is_valid_text(text, max, LineFeeds::kAllowed);
}

// Older builds that are still accepted: each version is at least 1, below the current one and
// listed once. For a current version 3 the list {2, 1} passes, while {3} and {2, 2} fail. An empty
// list passes, and a build of version 1 can have no other.
bool accepted_builds_pass(const Build& build) {
  const auto& list = build.also_accepted;
  if (list.size() > kMaxAlsoAccepted) return false;
  for (std::size_t k = 0; k < list.size(); ++k) {
    const AcceptedBuild& older = list[k];
    if (older.version < 1 || older.version >= build.version) return false;
    const auto earlier = list.begin() + static_cast<std::ptrdiff_t>(k);
    // Looks only at the entries before k, so an entry is not compared with itself and a repeat is
    // found at its second place.
    if (std::any_of(list.begin(), earlier,
                    [&](const AcceptedBuild& e) { return e.version == older.version; })) {
      return false;
    }
    if (!is_manifest_size(older.manifest.size)) return false;
  }
  return true;
}

// The title must not be empty and stays on one line; the body may hold line feeds and is not
// tested for being empty.
bool news_item_passes(const News& item) {
  return is_news_date(item.date) && !item.title.empty() && is_line(item.title, kMaxNewsTitle) &&
         is_lines(item.body, kMaxNewsBody);
}

}  // namespace

// Checks one server by itself. The index serves only to build the path. The id is left to
// check_catalog_rules, which can compare it with the servers before it. The order of the checks
// decides which field is named when several fail.
std::expected<void, CatalogError> check_server_rules(const Server& s, std::size_t i) {
  if (s.title.empty() || !is_line(s.title, kMaxTitle)) return breaks_server(i, kTitle);
  if (!is_line(s.tagline, kMaxTagline)) return breaks_server(i, kTagline);
  // Port 0 fits the type but is refused; the host and the port share one path.
  if (!is_valid_host(s.address.host) || s.address.port == 0) return breaks_server(i, kAddress);
  if (!rules::is_valid_url(s.discovery_url)) return breaks_server(i, kDiscoveryUrl);
  if (!is_accent(s.accent)) return breaks_server(i, kAccent);
  if (!is_lines(s.status.message, kMaxStatusMessage)) return breaks_server(i, kStatus);
  // The video is optional. When present it must not be empty, and unlike the poster it has no
  // upper limit.
  const auto& video = s.art.video;
  if (s.art.poster.size < 1 || s.art.poster.size > kMaxPoster || (video && video->size < 1)) {
    return breaks_server(i, kArt);
  }
  if (!rules::is_valid_id(s.build.id) || s.build.version < 1 ||
      !is_manifest_size(s.build.manifest.size)) {
    return breaks_server(i, kBuild);
  }
  // Runs after the build's own version is known to be at least 1, since the older versions are
  // measured against it.
  if (!accepted_builds_pass(s.build)) return breaks_server(i, kAlsoAccepted);
  if (s.news.size() > kMaxNews) return breaks_server(i, kNews);
  for (std::size_t j = 0; j < s.news.size(); ++j) {
    if (!news_item_passes(s.news[j])) {
      return breaks(fmt::format(kNewsItemPath, i, j));
    }
  }
  return {};
}

std::expected<void, CatalogError> check_catalog_rules(const Catalog& c) {
  if (c.format != kFormat) return breaks(std::string(kFormatPath));
  // Equal times are refused too: the catalog must expire after it was issued.
  if (c.expires_at <= c.issued_at) return breaks(std::string(kExpiresAtPath));
  if (!is_base_url(c.accounts_url)) return breaks(std::string(kAccountsUrlPath));
  // At least one address is required, and each must be a base address.
  if (c.dist_urls.empty() || c.dist_urls.size() > kMaxDistUrls ||
      !std::all_of(c.dist_urls.begin(), c.dist_urls.end(), is_base_url)) {
    return breaks(std::string(kDistUrlsPath));
  }
  // May be empty, and needs only valid URLs: a query such as "?channel=stable" is allowed here,
  // though is_base_url would refuse it.
  const auto& updates = c.launcher.update_urls;
  if (updates.size() > kMaxUpdateUrls ||
      !std::all_of(updates.begin(), updates.end(),
                   [](const std::string& url) { return rules::is_valid_url(url); })) {
    return breaks(std::string(kUpdateUrlsPath));
  }
  if (!is_lines(c.launcher.notice, kMaxNotice)) return breaks(std::string(kNoticePath));
  if (c.servers.empty() || c.servers.size() > kMaxServers) {
    return breaks(std::string(kServersPath));
  }
  for (std::size_t i = 0; i < c.servers.size(); ++i) {
    const std::string& id = c.servers[i].id;
    // The end of the range searched for the same id. It stops before server i, which would
    // otherwise match itself, so a repeated id is reported at its later place.
    const auto before = c.servers.begin() + static_cast<std::ptrdiff_t>(i);
    // The id names the server's folder, so it may not be a name Windows keeps for a device.
    if (!rules::is_valid_id(id) || paths::is_reserved_name(id) ||
        std::any_of(c.servers.begin(), before, [&](const Server& s) { return s.id == id; })) {
      return breaks_server(i, kId);
    }
    // A server's own rules finish before the next server's id is looked at, so the lowest failing
    // index is the one reported.
    if (auto server = check_server_rules(c.servers[i], i); !server) return server;
  }
  return {};
}

}  // namespace proto::catalog
