// The small records the core keeps as JSON, with their written forms and strict readers.
//
// Data folder files (`Settings` in "settings.json", `Asked` in "telegram.json", the remembered
// sequences in "sequences.json") are written indented: two spaces per level, ": " after a key,
// empty objects and arrays as {} and [], and no line feed after the final brace. The kept
// session (`Kept`), the scan cache "hashes.json" and the game's lock file "launcher.lock" are
// written compact, without any white space. Members are written in declaration order; maps in
// ascending byte order of their keys. Texts are escaped as JSON requires (\" \\ \b \f \n \r \t,
// other controls as \u00xx) and otherwise written as their UTF-8 bytes.
//
// Reading is strict (proto/json.h): one value with only white space around it (a byte-order
// mark is no white space), members in any order, each at most once, unknown members skipped,
// integers that fit their field exactly, null only where a field says so, and one bad field
// fails the whole record. Callers decide what a failure means.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/secret.h"
#include "proto/account.h"
#include "proto/hash.h"
#include "proto/json.h"
#include "proto/manifest.h"

namespace core {

// The player's settings ("settings.json"). Every key may be absent; the writer writes all three.
struct Settings {
  std::optional<std::filesystem::path> game_root;  // the chosen game folder
  std::optional<std::uint32_t> memory_mb;          // the chosen memory for the game, in MB
  proto::PresetId preset = proto::PresetId::kMedium;
  friend bool operator==(const Settings&, const Settings&) = default;
};

// The accounts already asked once to link Telegram ("telegram.json").
struct Asked {
  std::vector<std::string> accounts;
  friend bool operator==(const Asked&, const Asked&) = default;
};

// The highest catalog sequence accepted under each trusted key id ("sequences.json").
using Sequences = std::map<std::string, std::uint64_t>;

// The session as the vault keeps it: no access token is ever stored.
struct Kept {
  proto::Account account;
  platform::Secret refresh_token;
  friend bool operator==(const Kept&, const Kept&) = default;
};

// A file's last write time: whole seconds and nanoseconds since the Unix epoch; written as a
// two-number array.
struct FileTime {
  std::uint64_t seconds = 0;
  std::uint32_t nanos = 0;
  friend bool operator==(const FileTime&, const FileTime&) = default;
};

// What the scan last saw of a build file.
struct Seen {
  std::uint64_t size = 0;
  FileTime modified;
  proto::Sha256 sha256;
  friend bool operator==(const Seen&, const Seen&) = default;
};

// The scan cache of an instance folder ("hashes.json"): relative path to what was seen.
using ScanCache = std::map<std::string, Seen>;

// The lock file of a running game ("launcher.lock").
struct Lock {
  std::uint32_t pid = 0;
  std::uint64_t started = 0;  // Unix seconds
  std::string java;           // the Java executable started
  // When the process began, as the system marks it (`Processes::start_mark`): with `pid` it names
  // the game's process alone, never a later holder of the id. A lock without it names no game.
  std::uint64_t start_mark = 0;
  friend bool operator==(const Lock&, const Lock&) = default;
};

// The note the game leaves when it quits ("launcher-exit.json"); written by the game side.
struct Note {
  std::uint32_t format = 0;
  std::string kind;     // "disconnect" for a kick by the server
  std::string reason;   // the server's reason code
  std::string message;  // the server's message
  friend bool operator==(const Note&, const Note&) = default;
};

struct Players {
  std::uint32_t max = 0;
  std::uint32_t online = 0;
  friend bool operator==(const Players&, const Players&) = default;
};

// The status answer of a game server's list ping; only the player counts are read.
struct Answer {
  Players players;
  friend bool operator==(const Answer&, const Answer&) = default;
};

// Readers, found by argument-dependent lookup from proto::json.
void read_value(proto::json::Reader& reader, Settings& value);
void read_value(proto::json::Reader& reader, Asked& value);
void read_value(proto::json::Reader& reader, FileTime& value);
void read_value(proto::json::Reader& reader, Seen& value);
void read_value(proto::json::Reader& reader, Lock& value);
void read_value(proto::json::Reader& reader, Note& value);
void read_value(proto::json::Reader& reader, Players& value);
void read_value(proto::json::Reader& reader, Answer& value);

namespace records {

// Why a record could not be written.
struct EncodeError {
  std::string text;
  friend bool operator==(const EncodeError&, const EncodeError&) = default;
};

// Indented. A game folder path that is not valid UTF-8 cannot be written: "path contains
// invalid UTF-8 characters".
[[nodiscard]] std::expected<std::string, EncodeError> encode(const Settings& settings);
// Indented.
[[nodiscard]] std::string encode(const Asked& asked);
[[nodiscard]] std::string encode(const Sequences& sequences);
// Compact. The text holds the refresh token, so it is written straight into a wiping buffer.
[[nodiscard]] platform::Secret encode(const Kept& kept);
[[nodiscard]] std::string encode(const ScanCache& cache);
[[nodiscard]] std::string encode(const Lock& lock);
[[nodiscard]] std::string encode(const Note& note);
[[nodiscard]] std::string encode(const Answer& answer);

[[nodiscard]] std::expected<Settings, proto::json::Error> decode_settings(std::string_view text);
[[nodiscard]] std::expected<Asked, proto::json::Error> decode_asked(std::string_view text);
[[nodiscard]] std::expected<Sequences, proto::json::Error> decode_sequences(std::string_view text);
// The refresh token is read through a buffer of the text's length, reserved up front so that it
// never moves, and wiped.
[[nodiscard]] std::expected<Kept, proto::json::Error> decode_kept(std::string_view text);
[[nodiscard]] std::expected<ScanCache, proto::json::Error> decode_scan_cache(std::string_view text);
[[nodiscard]] std::expected<Lock, proto::json::Error> decode_lock(std::string_view text);
[[nodiscard]] std::expected<Note, proto::json::Error> decode_note(std::string_view text);
[[nodiscard]] std::expected<Answer, proto::json::Error> decode_answer(std::string_view text);

// Reads a JSON text into `out` (a secret) without leaving a copy: the reader's text goes into a
// buffer of `room` bytes reserved up front, which must be at least the document's length so that
// it never moves, and which is wiped afterwards.
void read_secret(proto::json::Reader& reader, platform::Secret& out, std::size_t room);

}  // namespace records
}  // namespace core
