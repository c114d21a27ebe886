// The core's JSON records; see records.h.
//
// Writing goes through the protocol's JSON writer rather than a DOM: it produces exactly the two
// forms the files use, cannot throw, and writes the kept session straight into wiped memory.
// Texts that are not valid UTF-8 are written with U+FFFD in place of the ill-formed bytes (only
// the game folder path refuses them instead), so every written file reads back.
#include "core/files/records.h"

#include <fmt/format.h>

#include "core/files/files.h"
#include "platform/text_path.h"
#include "proto/json_writer.h"

namespace core {
namespace {

namespace json = proto::json;
using json::Form;
using json::Presence;

constexpr std::string_view kBadPath = "path contains invalid UTF-8 characters";
// The placeholder takes the number of elements read, so `[1]` gives "invalid length 1, expected a
// tuple of size 2".
constexpr std::string_view kTupleLength = "invalid length {}, expected a tuple of size 2";
constexpr std::string_view kTrailing = "trailing characters";

using json::Layout;
using Writer = json::Writer<std::string>;
using SecretWriter = json::Writer<platform::Secret>;

// Writes the account as a nested object in the middle of the caller's record, so the caller must
// have written the key first. Its two keys have to stay the ones `decode_kept` requires.
void write_account(SecretWriter& w, const proto::Account& account) {
  w.begin_object();
  w.member("id", account.id);
  w.member("username", account.username);
  w.end_object();
}

// Finds the reader by the type of `T`: the structs use the `read_value` overloads below, while
// `Sequences` and `ScanCache` are plain maps with no overload here and rely on the reader's own
// handling of maps.
template <class T>
std::expected<T, json::Error> decode_record(std::string_view text) {
  return json::decode<T>(text);
}

}  // namespace

// Fills `v` in place, so an absent key leaves the default that `Settings` was built with: `{}`
// decodes to no folder, no memory and the medium preset.
void read_value(json::Reader& r, Settings& v) {
  r.read_record("struct Settings", Form::kObject,
                json::member("game_root", Presence::kOptional,
                             [&v](json::Reader& inner) {
                               // Reading into an optional lets null through: `text` stays empty
                               // and `game_root` is left unset. A value of another type, such as
                               // 5, fails the record instead.
                               std::optional<std::string> text;
                               read_value(inner, text);
                               if (text) v.game_root = platform::text_path::to_path(*text);
                             }),
                json::optional("memory_mb", v.memory_mb),
                json::member("preset", Presence::kDefaulted, [&v](json::Reader& inner) {
                  // The result is a position in `kPresetIds`, taken from either a plain string or
                  // an object such as `{"high":null}`.
                  const std::size_t index =
                      inner.read_variant(proto::manifest::kPresetIds, std::nullopt,
                                         json::VariantForm::kStringOrObject);
                  // The cast holds only while the enumerators of `PresetId` are numbered in the
                  // order of `kPresetIds`; reorder both together. After a failed read the index
                  // means nothing, so the preset is left alone.
                  if (inner.ok()) v.preset = static_cast<proto::PresetId>(index);
                }));
}

void read_value(json::Reader& r, Asked& v) {
  r.read_record("struct Asked", Form::kObject, json::required("accounts", v.accounts));
}

// Reads the two-number array by position, since the numbers carry no names. The lambda runs once
// for each element and `count` picks the field, so `[1700000000,999999999]` puts the first number
// in `seconds` and the second in `nanos`.
void read_value(json::Reader& r, FileTime& v) {
  std::size_t count = 0;
  r.read_array([&](json::Reader& inner) {
    switch (count++) {
      case 0:
        inner.read(v.seconds);
        break;
      case 1:
        inner.read(v.nanos);
        break;
      default:
        // A third element is an error rather than something to skip, unlike an unknown member of
        // an object.
        inner.fail(std::string(kTrailing));
    }
  });
  // Catches arrays that end early, with `count` at 0 or 1. The `ok()` test keeps this message for
  // arrays that were read without another error, so a bad element is not reported as a wrong
  // length.
  if (r.ok() && count < 2) r.fail(fmt::format(kTupleLength, count));
}

// `modified` goes through the `FileTime` reader above, so a wrong array there fails the entry, and
// with it the whole scan cache.
void read_value(json::Reader& r, Seen& v) {
  r.read_record("struct Seen", Form::kObject, json::required("size", v.size),
                json::required("modified", v.modified), json::required("sha256", v.sha256));
}

// All four members are required. A lock without `start_mark` therefore fails to decode instead of
// yielding a zero mark that a caller might compare with a real process.
void read_value(json::Reader& r, Lock& v) {
  r.read_record("struct Lock", Form::kObject, json::required("pid", v.pid),
                json::required("started", v.started), json::required("java", v.java),
                json::required("start_mark", v.start_mark));
}

// `reason` and `message` may be absent and then stay empty, but an explicit null is refused.
// `format` is only read here; judging its value is left to the caller.
void read_value(json::Reader& r, Note& v) {
  r.read_record("struct Note", Form::kObject, json::required("format", v.format),
                json::required("kind", v.kind), json::defaulted("reason", v.reason),
                json::defaulted("message", v.message));
}

// An absent count stays 0, so `{"online":2}` gives a maximum of 0 and 2 online.
void read_value(json::Reader& r, Players& v) {
  r.read_record("struct Players", Form::kObject, json::defaulted("max", v.max),
                json::defaulted("online", v.online));
}

void read_value(json::Reader& r, Answer& v) {
  r.read_record("struct Answer", Form::kObject, json::defaulted("players", v.players));
}

namespace records {

// The one encoder that can fail. An unset field is written as null, not left out, and the reader
// takes null back as unset.
std::expected<std::string, EncodeError> encode(const Settings& settings) {
  std::string out;
  Writer w(out, Layout::kIndented);
  w.begin_object();
  w.key("game_root");
  if (settings.game_root) {
    const std::string text = platform::text_path::to_text(*settings.game_root);
    // Checked before the writer sees the text, because the writer would put U+FFFD in place of the
    // bad bytes and the saved path would then name another folder. The early return drops the
    // half-written `out`.
    if (!files::is_valid_utf8(text)) return std::unexpected(EncodeError{std::string(kBadPath)});
    w.text(text);
  } else {
    w.null();
  }
  w.key("memory_mb");
  if (settings.memory_mb) {
    w.number(*settings.memory_mb);
  } else {
    w.null();
  }
  w.key("preset");
  w.text(proto::manifest::text(settings.preset));
  w.end_object();
  return out;
}

std::string encode(const Asked& asked) {
  std::string out;
  Writer w(out, Layout::kIndented);
  w.begin_object();
  w.key("accounts");
  w.begin_array();
  for (const auto& id : asked.accounts) w.text(id);
  w.end_array();
  w.end_object();
  return out;
}

// The map's own order gives the ascending keys, so equal maps produce identical text however they
// were filled.
std::string encode(const Sequences& sequences) {
  std::string out;
  Writer w(out, Layout::kIndented);
  w.begin_object();
  for (const auto& [key_id, sequence] : sequences) {
    w.key(key_id);
    w.number(sequence);
  }
  w.end_object();
  return out;
}

// The fixed keys and punctuation take 54 bytes, which the 64 in the reservation covers; the rest
// is sized from the three values.
platform::Secret encode(const Kept& kept) {
  platform::Secret out;
  // Room for the whole text up front (escaping at most doubles a token of printable ASCII), so
  // the bytes seldom move while they are written.
  out.reserve(64 + kept.account.id.size() + kept.account.username.size() +
              2 * kept.refresh_token.size());
  SecretWriter w(out);
  w.begin_object();
  w.key("account");
  write_account(w, kept.account);
  w.member("refresh_token", kept.refresh_token.view());
  w.end_object();
  return out;
}

std::string encode(const ScanCache& cache) {
  std::string out;
  Writer w(out, Layout::kCompact);
  w.begin_object();
  for (const auto& [path, seen] : cache) {
    w.key(path);
    w.begin_object();
    w.key("size");
    w.number(seen.size);
    w.key("modified");
    // Written by hand as a bare array in the order seconds, nanos, which is the order the
    // `FileTime` reader assigns by position. Swapping the two lines would still give valid JSON
    // with the wrong meaning.
    w.begin_array();
    w.number(seen.modified.seconds);
    w.number(seen.modified.nanos);
    w.end_array();
    w.key("sha256");
    w.text(seen.sha256.str());
    w.end_object();
  }
  w.end_object();
  return out;
}

std::string encode(const Lock& lock) {
  std::string out;
  Writer w(out, Layout::kCompact);
  w.begin_object();
  w.key("pid");
  w.number(lock.pid);
  w.key("started");
  w.number(lock.started);
  w.key("java");
  w.text(lock.java);
  w.key("start_mark");
  w.number(lock.start_mark);
  w.end_object();
  return out;
}

std::string encode(const Note& note) {
  std::string out;
  Writer w(out, Layout::kCompact);
  w.begin_object();
  w.key("format");
  w.number(note.format);
  w.key("kind");
  w.text(note.kind);
  w.key("reason");
  w.text(note.reason);
  w.key("message");
  w.text(note.message);
  w.end_object();
  return out;
}

std::string encode(const Answer& answer) {
  std::string out;
  Writer w(out, Layout::kCompact);
  w.begin_object();
  w.key("players");
  w.begin_object();
  w.key("max");
  w.number(answer.players.max);
  w.key("online");
  w.number(answer.players.online);
  w.end_object();
  w.end_object();
  return out;
}

std::expected<Settings, json::Error> decode_settings(std::string_view text) {
  return decode_record<Settings>(text);
}
std::expected<Asked, json::Error> decode_asked(std::string_view text) {
  return decode_record<Asked>(text);
}
// A key that occurs twice is no error in a map, unlike a repeated record member: `{"a":1,"a":2}`
// decodes to 2 under "a".
std::expected<Sequences, json::Error> decode_sequences(std::string_view text) {
  return decode_record<Sequences>(text);
}
// Has its own reader instead of a `read_value` overload, because `read_secret` needs the length of
// the whole document, which only this function holds as `text`.
std::expected<Kept, json::Error> decode_kept(std::string_view text) {
  Kept kept;
  auto read = json::decode_with(text, [&](json::Reader& r) {
    r.read_record("struct Kept", Form::kObject,
                  json::member("account", Presence::kRequired,
                               [&kept](json::Reader& inner) {
                                 // Only the object form: the kept session is written by us.
                                 inner.read_record(
                                     "struct Account", Form::kObject,
                                     json::required("id", kept.account.id),
                                     json::required("username", kept.account.username));
                               }),
                  json::member("refresh_token", Presence::kRequired, [&](json::Reader& inner) {
                    read_secret(inner, kept.refresh_token, text.size());
                  }));
  });
  if (!read) return std::unexpected(std::move(read.error()));
  return kept;
}
std::expected<ScanCache, json::Error> decode_scan_cache(std::string_view text) {
  return decode_record<ScanCache>(text);
}
std::expected<Lock, json::Error> decode_lock(std::string_view text) {
  return decode_record<Lock>(text);
}
std::expected<Note, json::Error> decode_note(std::string_view text) {
  return decode_record<Note>(text);
}
std::expected<Answer, json::Error> decode_answer(std::string_view text) {
  return decode_record<Answer>(text);
}

void read_secret(json::Reader& reader, platform::Secret& out, std::size_t room) {
  std::string text;
  // Must come before the read. If the string grew while being filled, the old block would be freed
  // with part of the token still in it.
  text.reserve(room);
  reader.read(text);
  // On a failed read `out` keeps its former value; the wipe below still runs, as part of the text
  // may already have arrived.
  if (reader.ok()) out = platform::Secret(text);
  // Covers the capacity, not the size, since a read that failed or shortened the string can leave
  // bytes beyond its end.
  platform::wipe(text.data(), text.capacity());
}

}  // namespace records
}  // namespace core
