// The game's option files; see options.h.
#include "game/build/options.h"

#include <array>
#include <cstdint>
#include <set>
#include <vector>

#include "core/files/files.h"
#include "game/build/layout.h"

namespace game::options {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kBom = "\xEF\xBB\xBF";
constexpr std::string_view kCrLf = "\r\n";
constexpr std::string_view kLf = "\n";
constexpr std::string_view kOptionSeparator = ":";    // "{}:{}"
constexpr std::string_view kConfigSeparator = " = ";  // "{} = {}"
constexpr std::string_view kBlanks = " \t\r\v\f";

// How one kind of file spells a setting.
enum class Format : std::uint8_t {
  Options,  // "key:value", the key untrimmed; no sections
  Config,   // "key = value", the key trimmed; sections after the settings
};

std::string_view trim(std::string_view text) {
  const auto first = text.find_first_not_of(kBlanks);
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(kBlanks);
  return text.substr(first, last - first + 1);
}

std::string_view key_of(std::string_view line, Format format) {
  if (format == Format::Options) return line.substr(0, line.find(':'));
  const auto equals = line.find('=');
  if (equals == std::string_view::npos) return {};
  return trim(line.substr(0, equals));
}

bool opens_section(std::string_view line) {
  const auto first = line.find_first_not_of(kBlanks);
  return first != std::string_view::npos && line[first] == '[';
}

// The lines of `text` split at "\n", each without its ending ("\n" or "\r\n"); a last line
// without an ending counts, and nothing follows a final ending.
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const auto newline = text.find('\n');
    if (newline == std::string_view::npos) {
      lines.push_back(text);
      break;
    }
    std::string_view line = text.substr(0, newline);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    text.remove_prefix(newline + 1);
  }
  return lines;
}

std::string merge(std::string_view text, const proto::Options& keys, Format format) {
  // A byte order mark belongs to the file, not to its first key.
  const bool bom = text.starts_with(kBom);
  if (bom) text.remove_prefix(kBom.size());
  const std::string_view separator =
      format == Format::Options ? kOptionSeparator : kConfigSeparator;
  const auto setting = [&](const std::string& key, const std::string& value) {
    std::string line = key;
    line += separator;
    line += value;
    return line;
  };

  std::vector<std::string> out;
  std::vector<std::string_view> section;
  std::set<std::string_view> seen;
  for (const std::string_view line : lines_of(text)) {
    if (!section.empty() || (format == Format::Config && opens_section(line))) {
      section.push_back(line);
      continue;
    }
    const auto found = keys.find(std::string(key_of(line, format)));
    if (found == keys.end()) {
      out.emplace_back(line);
    } else if (seen.insert(found->first).second) {
      out.push_back(setting(found->first, found->second));
    }
  }
  for (const auto& [key, value] : keys) {
    if (!seen.contains(key)) out.push_back(setting(key, value));
  }
  out.insert(out.end(), section.begin(), section.end());

  const std::string_view ending = line_ending(text);
  std::string result(bom ? kBom : std::string_view{});
  for (const auto& line : out) {
    result += line;
    result += ending;
  }
  return result;
}

template <class T>
std::unexpected<core::IoError> fail(const std::expected<T, core::IoError>& result) {
  return std::unexpected(result.error());
}

// A file as it stands before merging: its text, and whether there was none.
struct Current {
  std::string text;
  bool missing = true;
};

// Reads `relative` in `instance` for merging, after making room for it: a folder or link that
// stood at its path is gone and the file counts as missing.
std::expected<Current, core::IoError> read_current(const core::Env& env, const fs::path& instance,
                                                   std::string_view relative) {
  auto room = layout::make_room(env, instance, relative);
  if (!room) return fail(room);
  if (room->type == core::EntryKind::Type::Missing) return Current{};
  const fs::path path = instance / relative;
  // A pipe, socket or device put there holds no setting of the player's, and refusing it would
  // fail every install with advice (choose another folder) that cannot help: it goes, as a
  // folder there does, without being opened, so a pipe is never waited on.
  auto status = env.files.status(path, platform::files::Links::NoFollow);
  if (!status) return fail(status);
  if (status->type == platform::files::Status::Type::Other) {
    if (auto removed = core::files::remove(env, path); !removed) return fail(removed);
    return Current{};
  }
  // A file past the limit is refused rather than read into memory and written back whole.
  auto bytes = core::files::read_all(env, path, kMaxFileBytes);
  if (!bytes) return fail(bytes);
  return Current{core::files::lossy_text(*bytes), false};
}

// Merges `relative` in `instance` with `merged` and writes it when its text changes (or when
// it was missing and has something to hold).
template <class Merge>
std::expected<void, core::IoError> update(const core::Env& env, const fs::path& instance,
                                          std::string_view relative, Merge merged) {
  auto current = read_current(env, instance, relative);
  if (!current) return fail(current);
  const std::string text = merged(current->text);
  if ((current->missing && !text.empty()) || text != current->text) {
    return core::files::write_atomic(env, instance / relative, text);
  }
  return {};
}

}  // namespace

std::string_view line_ending(std::string_view text) {
  return text.find(kCrLf) != std::string_view::npos ? kCrLf : kLf;
}

std::string merge_options(std::string_view text, const proto::Options& keys) {
  return merge(text, keys, Format::Options);
}

std::string merge_config(std::string_view text, const proto::Options& keys) {
  return merge(text, keys, Format::Config);
}

std::expected<void, core::IoError> write_options(const core::Env& env, const fs::path& instance,
                                                 const proto::Manifest& manifest,
                                                 const proto::Platform& platform,
                                                 const proto::Preset* preset) {
  auto written = update(env, instance, kOptionsFile, [&](const std::string& text) {
    // The forced options go last, so they win over the preset's value of the same key.
    if (preset == nullptr) return merge_options(text, manifest.forced_options);
    return merge_options(merge_options(text, preset->options), manifest.forced_options);
  });
  if (!written) return written;
  for (const auto& config : platform.forced_config) {
    written = update(env, instance, config.path,
                     [&](const std::string& text) { return merge_config(text, config.keys); });
    if (!written) return written;
  }
  return {};
}

}  // namespace game::options
