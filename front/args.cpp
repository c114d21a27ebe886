// Reading a word argument of a page command; the texts are those of the command layer the page
// was written against, so a refusal reads the same whichever side reports it.
#include "front/args.h"

#include <fmt/format.h>

#include <optional>
#include <string>
#include <vector>

#include "proto/json.h"

namespace front {
namespace {

namespace text {
constexpr std::string_view kRefusal = "invalid args `{}` for command `{}`: {}";
constexpr std::string_view kMissingKey = "command {} missing required key {}";
constexpr std::string_view kUnknownWord = "unknown variant `{}`, expected {}";
constexpr std::string_view kOneOf = "one of ";
constexpr std::string_view kWrongType = "invalid type: {}, expected string or map";
constexpr std::string_view kNotOneKey = "invalid value: map, expected map with a single key";
constexpr std::string_view kNotUnit = "invalid type: {}, expected unit";
// How the JSON reader reports a value that is not a string.
constexpr std::string_view kReaderWrongType = "invalid type: ";
constexpr std::string_view kReaderExpectedString = ", expected a string";
}  // namespace text

using proto::json::Reader;

int first_byte(std::string_view document, std::size_t offset) {
  while (offset < document.size()) {
    const char c = document[offset];
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return static_cast<unsigned char>(c);
    ++offset;
  }
  return -1;
}

// What the value at `offset` is, as a type error names it: "integer `5`", "boolean `true`",
// "null", "sequence", "map", "string \"x\"".
std::string describe(std::string_view document, std::size_t offset) {
  Reader reader = Reader(document).at(offset);
  switch (first_byte(document, offset)) {
    case '{':
      return "map";
    case '[':
      return "sequence";
    case '"': {
      std::string value;
      reader.read(value);
      return "string " + proto::json::quote(value);
    }
    default:
      break;
  }
  // The reader names scalars (numbers in their exact written form) when asked for a string.
  std::string ignored;
  reader.read(ignored);
  const std::string message = reader.error().message;
  const std::size_t end = message.rfind(text::kReaderExpectedString);
  if (!message.starts_with(text::kReaderWrongType) || end == std::string::npos) return message;
  return message.substr(text::kReaderWrongType.size(), end - text::kReaderWrongType.size());
}

std::string unknown_word(std::string_view value, std::span<const std::string_view> names) {
  std::string expected(text::kOneOf);
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i != 0) expected += ", ";
    expected += fmt::format("`{}`", names[i]);
  }
  return fmt::format(text::kUnknownWord, value, expected);
}

std::optional<std::size_t> find(std::string_view value, std::span<const std::string_view> names) {
  for (std::size_t i = 0; i < names.size(); ++i)
    if (names[i] == value) return i;
  return std::nullopt;
}

// The index of the word the value at `offset` names, or the reason it names none.
std::expected<std::size_t, std::string> read_word(std::string_view args, std::size_t offset,
                                                  std::span<const std::string_view> names) {
  Reader reader = Reader(args).at(offset);
  const int c = first_byte(args, offset);
  if (c == '"') {
    std::string value;
    reader.read(value);
    if (!reader.ok()) return std::unexpected(reader.error().message);
    if (auto index = find(value, names)) return *index;
    return std::unexpected(unknown_word(value, names));
  }
  if (c != '{') return std::unexpected(fmt::format(text::kWrongType, describe(args, offset)));

  std::size_t count = 0;
  std::string word;
  std::optional<std::size_t> not_null;  // where the first key's value starts, when not null
  reader.read_map([&](Reader& inner, std::string key) {
    if (++count == 1) {
      word = std::move(key);
      const std::size_t at = inner.end_offset();
      if (!inner.take_null()) {
        not_null = at;
        inner.skip();
      }
    } else {
      inner.skip();
    }
  });
  if (!reader.ok()) return std::unexpected(reader.error().message);
  if (count != 1) return std::unexpected(std::string(text::kNotOneKey));
  const auto index = find(word, names);
  if (!index) return std::unexpected(unknown_word(word, names));
  if (not_null) return std::unexpected(fmt::format(text::kNotUnit, describe(args, *not_null)));
  return *index;
}

}  // namespace

std::expected<std::size_t, std::string> read_word_arg(std::string_view command,
                                                      std::string_view key, std::string_view args,
                                                      std::span<const std::string_view> names) {
  const auto refuse = [&](std::string_view reason) {
    return std::unexpected(fmt::format(text::kRefusal, key, command, reason));
  };
  Reader reader(args);
  std::vector<proto::json::HeldMember> members;
  reader.read_held_object("a map", members);
  reader.finish();
  if (!reader.ok()) return refuse(reader.error().message);

  const proto::json::HeldMember* found = nullptr;
  for (const auto& member : members)
    if (member.key == key) found = &member;  // the last of two equal keys counts
  if (found == nullptr) return refuse(fmt::format(text::kMissingKey, command, key));

  auto index = read_word(args, found->value_offset, names);
  if (!index) return refuse(index.error());
  return *index;
}

}  // namespace front
