// Brand configuration rules; see brand.h.
#include "proto/brand.h"

#include <algorithm>

#include "proto/paths.h"
#include "proto/rules.h"

namespace proto {
namespace {

constexpr std::string_view kBreaksRules = "brand field breaks the rules: ";
constexpr std::string_view kHttps = "https://";
constexpr std::size_t kMaxName = 32;
constexpr std::size_t kMaxFolder = 32;
constexpr std::size_t kMinAppId = 3, kMaxAppId = 64;
constexpr std::size_t kMaxCatalogUrls = 8, kMaxUpdateUrls = 8;
constexpr std::size_t kMaxUpdateKey = 512;
constexpr std::size_t kMinBot = 5, kMaxBot = 32;
constexpr std::size_t kMaxBuildKeys = 4;

// Both tests compare plain ASCII ranges, so no locale takes part, and a byte of a multi-byte UTF-8
// character fails them both.
bool is_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The data folder's name: also never a name Windows keeps for a device.
bool is_valid_folder(std::string_view text) {
  if (text.empty() || text.size() > kMaxFolder || !is_letter(text.front())) return false;
  if (paths::is_reserved_name(text)) return false;
  return std::all_of(text.begin(), text.end(),
                     [](char c) { return is_letter(c) || is_digit(c) || c == '_' || c == '-'; });
}

// Walks the pieces between dots. For "net.orteg" the first round takes "net" (start 0, dot 3), the
// second takes "orteg" (start 4, no dot left), and the walk ends there.
bool is_valid_app_id(std::string_view text) {
  if (text.size() < kMinAppId || text.size() > kMaxAppId) return false;
  if (text.find('.') == std::string_view::npos) return false;
  std::size_t start = 0;
  for (;;) {
    const std::size_t dot = text.find('.', start);
    // For the last piece `dot` is npos, so the count is huge and substr cuts it to the end of the
    // text.
    const std::string_view piece = text.substr(start, dot - start);
    // A leading, trailing or doubled dot shows up as an empty piece. After a trailing dot `start`
    // equals text.size(), a position substr still accepts.
    if (piece.empty()) return false;
    for (char c : piece) {
      if (!((c >= 'a' && c <= 'z') || is_digit(c) || c == '-')) return false;
    }
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

bool are_valid_urls(const std::vector<std::string>& urls, std::size_t least, std::size_t most) {
  if (urls.size() < least || urls.size() > most) return false;
  return std::all_of(urls.begin(), urls.end(),
                     [](const std::string& url) { return rules::is_valid_url(url); });
}

// The prefix test makes this stricter than the rule for update addresses: a plain http address on
// the local machine can pass there but not here.
bool is_valid_document_url(std::string_view text) {
  return text.starts_with(kHttps) && rules::is_valid_url(text);
}

}  // namespace

std::string BrandFieldError::text() const {
  std::string out(kBreaksRules);
  out += field;
  return out;
}

bool is_valid_bot_name(std::string_view text) {
  if (text.size() < kMinBot || text.size() > kMaxBot || !is_letter(text.front())) return false;
  if (!std::all_of(text.begin(), text.end(),
                   [](char c) { return is_letter(c) || is_digit(c) || c == '_'; })) {
    return false;
  }
  // At least kMinBot bytes are present by now, so size() - 3 cannot wrap below zero.
  std::string tail(text.substr(text.size() - 3));
  std::transform(tail.begin(), tail.end(), tail.begin(), [](char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
  });
  return tail == "bot";
}

std::expected<TrustedKeys, BrandFieldError> load_build_keys(const Brand& brand) {
  // `field` is a view, so it must point at text that outlives the error; a string literal does.
  const BrandFieldError refused{"build_keys"};
  TrustedKeys keys;
  for (const auto& text : brand.build_keys) {
    const auto key = TrustedKeys::decode_public_key(text);
    if (!key) return std::unexpected(refused);
    keys.add(*key);
  }
  // A repeated key leaves the set smaller than the list: two equal texts give size 1 against 2.
  if (keys.size() != brand.build_keys.size() || keys.empty() || keys.size() > kMaxBuildKeys) {
    return std::unexpected(refused);
  }
  return keys;
}

std::optional<BrandFieldError> check_brand(const Brand& brand) {
  // is_valid_text accepts an empty text, which update_key below relies on, so the name needs its
  // own test. The limit counts characters, not bytes: 32 Cyrillic letters take 64 bytes and pass.
  if (brand.name.empty() || !rules::is_valid_text(brand.name, kMaxName, LineFeeds::kRefused)) {
    return BrandFieldError{"name"};
  }
  if (!is_valid_folder(brand.folder)) return BrandFieldError{"folder"};
  if (!is_valid_app_id(brand.app_id)) return BrandFieldError{"app_id"};
  if (!are_valid_urls(brand.catalog_urls, 1, kMaxCatalogUrls)) {
    return BrandFieldError{"catalog_urls"};
  }
  if (!are_valid_urls(brand.update_urls, 0, kMaxUpdateUrls)) return BrandFieldError{"update_urls"};
  if (!rules::is_valid_text(brand.update_key, kMaxUpdateKey, LineFeeds::kRefused)) {
    return BrandFieldError{"update_key"};
  }
  if (!is_valid_bot_name(brand.telegram_bot)) return BrandFieldError{"telegram_bot"};
  if (!is_valid_document_url(brand.rules_url)) return BrandFieldError{"rules_url"};
  if (!is_valid_document_url(brand.consent_url)) return BrandFieldError{"consent_url"};
  if (!is_valid_document_url(brand.privacy_url)) return BrandFieldError{"privacy_url"};
  // The set built here is dropped and only its error is kept; a caller that needs the keys calls
  // load_build_keys itself.
  if (auto keys = load_build_keys(brand); !keys) return keys.error();
  return std::nullopt;
}

}  // namespace proto
