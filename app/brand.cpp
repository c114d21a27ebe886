// Brand reading; see brand.h. The TOML library parses and keeps the source places; everything
// said about a fault is composed here, since the library sorts a table's keys and words its
// errors its own way.
#include "app/brand.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include <toml++/toml.h>

namespace app {
namespace {

constexpr std::string_view kLoadError = "{}: {}";
constexpr std::string_view kSourceName = "brand.toml";
constexpr std::string_view kParseError = "TOML parse error at line {}, column {}\n";
constexpr std::string_view kDuplicateKey = "duplicate key";
constexpr std::string_view kUnknownField = "unknown field `{}`, expected one of {}";
constexpr std::string_view kDuplicateField = "duplicate field `{}`";
constexpr std::string_view kMissingField = "missing field `{}`";
constexpr std::string_view kInvalidType = "invalid type: {}, expected {}";
constexpr std::string_view kWantText = "a string";
constexpr std::string_view kWantList = "an array of strings";
// How the TOML library words a key defined twice (a key, a table header, a dotted key).
constexpr std::string_view kLibraryRedefinition = "redefine";

using TextField = std::string proto::Brand::*;
using ListField = std::vector<std::string> proto::Brand::*;

struct Field {
  std::string_view name;
  TextField text = nullptr;  // exactly one of `text` and `list` is set
  ListField list = nullptr;
  bool optional = false;  // absent reads as empty
};

// In the order of the record, the missing-field check and the expected-key list.
const std::array<Field, 11> kFields = {{
    {"name", &proto::Brand::name},
    {"folder", &proto::Brand::folder},
    {"app_id", &proto::Brand::app_id},
    {"catalog_urls", nullptr, &proto::Brand::catalog_urls},
    {"update_urls", nullptr, &proto::Brand::update_urls, true},
    {"build_keys", nullptr, &proto::Brand::build_keys},
    {"update_key", &proto::Brand::update_key, nullptr, true},
    {"telegram_bot", &proto::Brand::telegram_bot},
    {"rules_url", &proto::Brand::rules_url},
    {"consent_url", &proto::Brand::consent_url},
    {"privacy_url", &proto::Brand::privacy_url},
}};

// A place in the text: a line, the column where the fault begins and how many characters the
// mark spans. Lines and columns count from 1; columns count characters.
struct Place {
  std::uint32_t line = 0;
  std::uint32_t column = 0;
  std::uint32_t width = 1;
};

Place place_of(const toml::source_region& region) {
  Place place{region.begin.line, region.begin.column, 1};
  if (region.end.line == region.begin.line && region.end.column > region.begin.column) {
    place.width = region.end.column - region.begin.column;
  } else if (region.end.line > region.begin.line) {
    place.width = 0;  // to the end of the line
  }
  return place;
}

bool is_continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

std::string_view line_of(std::string_view text, std::uint32_t number) {
  std::size_t start = 0;
  for (std::uint32_t at = 1; at < number; ++at) {
    const std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) return {};
    start = end + 1;
  }
  std::string_view line = text.substr(start, text.find('\n', start) - start);
  if (line.ends_with('\r')) line.remove_suffix(1);
  return line;
}

std::string compose(std::string_view text, std::optional<Place> place, std::string_view says) {
  if (!place || place->line == 0 || place->column == 0) return std::string(says);
  const std::string_view line = line_of(text, place->line);
  const std::string number = std::to_string(place->line);
  const std::string gutter(number.size(), ' ');

  // The mark line repeats the tabs before the place so that the mark stands under it.
  std::string mark;
  std::uint32_t column = 1;
  std::uint32_t characters = 0;
  for (char c : line) {
    if (is_continuation(c)) continue;
    ++characters;
    if (column < place->column) {
      mark += c == '\t' ? '\t' : ' ';
      ++column;
    }
  }
  std::uint32_t width = place->width;
  if (width == 0) width = characters >= place->column ? characters - place->column + 1 : 1;
  mark.append(width, '^');

  std::string out = fmt::format(kParseError, place->line, place->column);
  out += fmt::format("{} |\n{} | {}\n{} | {}\n", gutter, number, line, gutter, mark);
  out += says;
  return out;
}

// The key that a redefinition error is about. The library places that error where the value
// begins (or at a table header's bracket), but the fault is the key: a key-value pair's key
// starts its line, a header's name stands inside its brackets. Quoted keys may hold "=" or "]".
// Gives nothing when the line does not have that shape, so the library's place is kept.
std::optional<Place> key_place(std::string_view line, std::uint32_t line_number) {
  std::size_t at = line.find_first_not_of(" \t");
  if (at == std::string_view::npos) return std::nullopt;
  const bool header = line[at] == '[';
  if (header) {
    while (at < line.size() && line[at] == '[') ++at;
    at = line.find_first_not_of(" \t", at);
    if (at == std::string_view::npos) return std::nullopt;
  }
  const char end_mark = header ? ']' : '=';
  std::size_t end = at;
  char quote = 0;
  for (; end < line.size(); ++end) {
    const char c = line[end];
    if (quote != 0) {
      if (c == '\\' && quote == '"') {
        ++end;  // an escaped character, perhaps the quote
      } else if (c == quote) {
        quote = 0;
      }
    } else if (c == '"' || c == '\'') {
      quote = c;
    } else if (c == end_mark) {
      break;
    }
  }
  if (end >= line.size()) return std::nullopt;
  std::string_view key = line.substr(at, end - at);
  while (!key.empty() && (key.back() == ' ' || key.back() == '\t')) key.remove_suffix(1);
  if (key.empty()) return std::nullopt;

  const auto characters = [](std::string_view part) {
    return static_cast<std::uint32_t>(
        std::count_if(part.begin(), part.end(), [](char c) { return !is_continuation(c); }));
  };
  return Place{line_number, characters(line.substr(0, at)) + 1, characters(key)};
}

std::string expected_fields() {
  std::string list;
  for (const Field& field : kFields) {
    if (!list.empty()) list += ", ";
    list += fmt::format("`{}`", field.name);
  }
  return list;
}

std::string describe(const toml::node& node) {
  switch (node.type()) {
    case toml::node_type::string:
      return fmt::format("string \"{}\"", node.value_exact<std::string>().value_or(""));
    case toml::node_type::integer:
      return fmt::format("integer `{}`", node.value_exact<std::int64_t>().value_or(0));
    case toml::node_type::floating_point:
      return fmt::format("floating point `{}`", node.value_exact<double>().value_or(0.0));
    case toml::node_type::boolean:
      return fmt::format("boolean `{}`", node.value_exact<bool>().value_or(false));
    case toml::node_type::date:
      return "date";
    case toml::node_type::time:
      return "time";
    case toml::node_type::date_time:
      return "date-time";
    case toml::node_type::array:
      return "array";
    case toml::node_type::table:
      return "table";
    case toml::node_type::none:
      break;
  }
  return "nothing";
}

std::unexpected<BrandReadError> fault(std::string_view text, std::optional<Place> place,
                                      std::string_view says) {
  return std::unexpected(BrandReadError{compose(text, place, says)});
}

std::unexpected<BrandReadError> invalid_type(std::string_view text, const toml::node& node,
                                             std::string_view wanted) {
  return fault(text, place_of(node.source()),
               fmt::format(kInvalidType, describe(node), wanted));
}

}  // namespace

std::expected<proto::Brand, BrandReadError> read_brand(std::string_view text) {
  // The system's TOML library is built with exceptions; its parse error stops here.
  toml::table root;
  try {
    root = toml::parse(text, kSourceName);
  } catch (const toml::parse_error& error) {
    const bool twice = error.description().find(kLibraryRedefinition) != std::string_view::npos;
    const auto& begin = error.source().begin;
    const Place library_place{begin.line, begin.column, 1};
    if (!twice) return fault(text, library_place, error.description());
    return fault(text, key_place(line_of(text, begin.line), begin.line).value_or(library_place),
                 kDuplicateKey);
  }

  // The root table is sorted by name; its keys are taken in the order they stand in the text.
  std::vector<std::pair<const toml::key*, const toml::node*>> entries;
  for (const auto& [key, node] : root) entries.emplace_back(&key, &node);
  std::stable_sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
    const auto& pa = a.first->source().begin;
    const auto& pb = b.first->source().begin;
    return std::pair(pa.line, pa.column) < std::pair(pb.line, pb.column);
  });

  proto::Brand brand;
  std::array<bool, kFields.size()> seen{};
  for (const auto& [key, node] : entries) {
    const auto field = std::find_if(kFields.begin(), kFields.end(),
                                    [&](const Field& f) { return f.name == key->str(); });
    if (field == kFields.end()) {
      return fault(text, place_of(key->source()),
                   fmt::format(kUnknownField, key->str(), expected_fields()));
    }
    bool& was_seen = seen[static_cast<std::size_t>(field - kFields.begin())];
    if (was_seen) {
      return fault(text, place_of(key->source()),
                   fmt::format(kDuplicateField, field->name));
    }
    was_seen = true;

    if (field->text != nullptr) {
      const auto value = node->value_exact<std::string>();
      if (!value) return invalid_type(text, *node, kWantText);
      brand.*(field->text) = *value;
      continue;
    }
    const toml::array* array = node->as_array();
    if (array == nullptr) return invalid_type(text, *node, kWantList);
    std::vector<std::string>& list = brand.*(field->list);
    for (const toml::node& element : *array) {
      const auto value = element.value_exact<std::string>();
      if (!value) return invalid_type(text, element, kWantText);
      list.push_back(*value);
    }
  }

  for (std::size_t i = 0; i < kFields.size(); ++i) {
    if (!seen[i] && !kFields[i].optional) {
      return fault(text, std::nullopt, fmt::format(kMissingField, kFields[i].name));
    }
  }
  return brand;
}

std::expected<LoadedBrand, BrandLoadError> load_brand(std::string_view text,
                                                      std::string_view file) {
  const auto refused = [&](std::string_view says) {
    return std::unexpected(BrandLoadError{fmt::format(kLoadError, file, says)});
  };
  auto brand = read_brand(text);
  if (!brand) return refused(brand.error().text);
  if (const auto broken = proto::check_brand(*brand)) return refused(broken->text());
  auto keys = proto::load_build_keys(*brand);
  if (!keys) return refused(keys.error().text());
  return LoadedBrand{std::move(*brand), std::move(*keys)};
}

}  // namespace app
