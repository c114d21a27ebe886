// The edition's brand configuration and its rules.
//
// `Brand` is fixed at build time and read by the application shell; it is judged at every
// start before anything uses it. `check_brand` applies one rule per field in a fixed order
// (name, folder, app_id, catalog_urls, update_urls, update_key, telegram_bot, rules_url,
// consent_url, privacy_url, build_keys) and names the first field that breaks its rule, never
// the value; `load_build_keys` turns the build keys into the `TrustedKeys` that verify the
// catalog.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "proto/keys.h"

namespace proto {

struct Brand {
  std::string name;                       // the product name
  std::string folder;                     // the data folder's name
  std::string app_id;                     // the reverse-domain application identifier
  std::vector<std::string> catalog_urls;  // the addresses of the signed catalog
  std::vector<std::string> update_urls;   // the self-update addresses
  std::vector<std::string> build_keys;    // Base64 of the Ed25519 keys that sign the catalog
  std::string update_key;                 // the key of the launcher's updates; may be empty
  std::string telegram_bot;               // the bot's user name, without "@"
  std::string rules_url;
  std::string consent_url;
  std::string privacy_url;

  friend bool operator==(const Brand&, const Brand&) = default;
};

// The first field of `Brand` that breaks its rule.
struct BrandFieldError {
  std::string_view field;  // one of the eleven field names

  // "brand field breaks the rules: {field}"
  [[nodiscard]] std::string text() const;

  friend bool operator==(const BrandFieldError&, const BrandFieldError&) = default;
};

// None when every rule holds.
[[nodiscard]] std::optional<BrandFieldError> check_brand(const Brand& brand);

// The trusted keys of `build_keys`: one to four texts, each a valid key, no two the same;
// anything else is the error "build_keys".
[[nodiscard]] std::expected<TrustedKeys, BrandFieldError> load_build_keys(const Brand& brand);

// 5 to 32 bytes of ASCII letters, digits and "_", beginning with a letter and ending, ignoring
// case, with "bot".
[[nodiscard]] bool is_valid_bot_name(std::string_view text);

}  // namespace proto
