// The game's option files: writes the settings a build imposes (the graphics preset when due,
// the forced options, the forced configuration files) into the files the game reads, changing
// only the keys it sets, so that the player's own settings survive.
//
// Formats:
//   - "game/options.txt": one option a line, "{key}:{value}"; the key is everything before the
//     first ":" (nothing trimmed).
//   - a forced configuration file: one setting a line, "{key} = {value}"; the key is the text
//     before the first "=", white space trimmed. A line that begins with "[" (after white
//     space) opens a section: it and every later line are left as they are, and keys are set
//     only above it.
//
// Merging keeps every other line and the order of the lines; the first line of a key set takes
// its new value and later lines of that key are dropped; keys not found are appended in
// ascending byte order (in a configuration file, before the first section). The text keeps its
// line ending ("\r\n" when it holds one anywhere, else "\n") on every line, the last included,
// and a byte order mark at its start stays there without becoming part of the first key.
// Values are written as the build gives them, with no quoting.
//
// A file is read as UTF-8 with ill-formed bytes replaced by U+FFFD, and rewritten (atomically)
// only when the merged text differs from what was read; a folder or link standing at its path
// is removed first and the file counts as missing; so is a pipe, socket or device, which is never
// opened (a pipe would wait for a writer). The game and the player write these files, so a file
// larger than `kMaxFileBytes` is refused with an error rather than read whole into memory.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/env.h"
#include "core/failure.h"
#include "proto/manifest.h"

namespace game::options {

// The game's options file, relative to the instance folder.
inline constexpr std::string_view kOptionsFile = "game/options.txt";

// The largest option or configuration file merged: the game's own are a few kilobytes.
inline constexpr std::uint64_t kMaxFileBytes = 4 * 1024 * 1024;

// Writes `preset` (when given) and the manifest's forced options into "game/options.txt" of
// `instance`, the forced options winning, then merges each forced configuration file of
// `platform` in order. The first file-system error ends it; files already written stay.
[[nodiscard]] std::expected<void, core::IoError> write_options(
    const core::Env& env, const std::filesystem::path& instance, const proto::Manifest& manifest,
    const proto::Platform& platform, const proto::Preset* preset);

// `text` with the options of `keys` set, in the "{}:{}" format.
[[nodiscard]] std::string merge_options(std::string_view text, const proto::Options& keys);

// `text` with the settings of `keys` set above the first section, in the "{} = {}" format.
[[nodiscard]] std::string merge_config(std::string_view text, const proto::Options& keys);

// "\r\n" when `text` holds "\r\n" anywhere, else "\n".
[[nodiscard]] std::string_view line_ending(std::string_view text);

}  // namespace game::options
