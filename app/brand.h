// The edition's brand configuration: reading the TOML text compiled into the program into
// `proto::Brand`, and the loading that setup does before anything else is built.
//
// `read_brand` accepts any values; the rules of the values are `proto::check_brand`'s and
// `proto::load_build_keys`'s, which `load_brand` applies after the reading. The reader composes
// its own error texts (the TOML library's own wording and key order are not used): a fault
// whose place is known reads
//
//   TOML parse error at line 3, column 8
//     |
//   3 | name = 5
//     |        ^
//   invalid type: integer `5`, expected a string
//
// with the line shown and a mark under the place (columns count characters, from 1); a fault
// without a place (a missing field) is only its last line. Keys are judged in the order they
// stand in the text, so the first fault in the text is the one reported.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "proto/brand.h"
#include "proto/keys.h"

namespace app {

// The reader's error: its whole text.
struct BrandReadError {
  std::string text;

  friend bool operator==(const BrandReadError&, const BrandReadError&) = default;
};

// The `Brand` of a brand text. Every key must be one of the eleven fields, each at most once;
// `update_urls` and `update_key` may be absent (then empty), every other field is required.
[[nodiscard]] std::expected<proto::Brand, BrandReadError> read_brand(std::string_view text);

// The brand of this edition with its trusted build keys.
struct LoadedBrand {
  proto::Brand brand;
  proto::TrustedKeys build_keys;
};

// Setup's brand step: "brand.toml: {}" with the reader's text, or with
// "brand field breaks the rules: {}" and the first field that breaks its rule. The build's judge
// of a brand file (app/tools/brand_judge.cpp) names the file it was given in the place of
// "brand.toml".
struct BrandLoadError {
  std::string text;

  friend bool operator==(const BrandLoadError&, const BrandLoadError&) = default;
};

// `read_brand`, then `proto::check_brand`, then `proto::load_build_keys`; the first failure
// ends the loading, its text beginning with `file` and ": ".
[[nodiscard]] std::expected<LoadedBrand, BrandLoadError> load_brand(
    std::string_view text, std::string_view file = "brand.toml");

}  // namespace app
