// The strict JSON reader behind every record the launcher reads (catalog, manifest, data
// folder files, account service answers).
//
// A document is exactly one JSON value with only white space (space, tab, CR, LF) around it.
// Values are read straight into typed records, in one pass, so the first problem in document
// order is the one reported. Messages are those of the reader the network's tools use, so a
// message names the same problem at the same place on both sides:
//   "missing field `x`", "duplicate field `x`", "unknown variant `x`, expected one of `a`, `b`",
//   "invalid type: string \"x\", expected u32", "invalid value: integer `-1`, expected u32",
//   "invalid length 1, expected struct Ban with 2 elements", "trailing characters", ...
// each followed by " at line {} column {}". Lines count from 1; the column is the number of
// bytes consumed on that line when the problem was found.
//
// Records:
//   - a member the record names may occur once; a second occurrence is an error reported right
//     after its name;
//   - a missing required member is an error reported after the closing brace, naming the first
//     missing one in the record's declared order; a defaulted member keeps the value the record
//     had before reading; an optional member (std::optional) reads absent or null as none;
//   - in the array form, trailing members may be left out only when they have a default
//     (`defaulted`, `optional_defaulted`);
//   - members the record does not name are skipped but must be well-formed, their strings
//     UTF-8 with escapes forming whole characters like every string read (their numbers are
//     not range-checked, so 1e400 there is fine);
//   - records are objects; a record may accept the array form (its members' values in declared
//     order) only where it says so with `Form::ObjectOrArray`.
// Integers must fit the member's width exactly: no sign on unsigned members, no fraction, no
// exponent. Maps (std::map<std::string, T>) keep the last of two equal keys. Nesting deeper
// than 127 arrays or objects in a typed value is refused ("recursion limit exceeded").
//
// Errors are sticky: once a read fails, every later read does nothing, and the first error is
// the one reported. Readers of records are free functions `read_value(json::Reader&, T&)`
// found by argument-dependent lookup, so a record's reader sits beside the record.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace proto::json {

struct Error {
  std::string message;  // the whole text, position included
  friend bool operator==(const Error&, const Error&) = default;
};

// How a record's member behaves when it is absent.
enum class Presence {
  kRequired,           // absent is an error
  kDefaulted,          // absent keeps the record's initial value; null is still a wrong type
  kOptional,           // absent or null is none (the target is a std::optional)
  kOptionalDefaulted,  // as kOptional, and may also be left out at the end of the array form
};

// Whether a record may also be written as a JSON array of its members' values.
enum class Form { kObject, kObjectOrArray };

// Whether an enumeration may also be written as an object {"spelling": null}.
enum class VariantForm { kString, kStringOrObject };

// A member of an object read without being decoded: its name and where its value starts.
struct HeldMember {
  std::string key;
  std::size_t value_offset = 0;
};

class Reader {
 public:
  explicit Reader(std::string_view document);

  [[nodiscard]] bool ok() const { return !error_.has_value(); }
  // The first error; only meaningful when !ok().
  [[nodiscard]] Error error() const;

  // Scalars. Each skips leading white space.
  void read(std::string& out);
  void read(bool& out);
  void read(std::uint8_t& out);
  void read(std::uint16_t& out);
  void read(std::uint32_t& out);
  void read(std::uint64_t& out);
  void read(std::int32_t& out);
  void read(std::int64_t& out);

  // Skips one well-formed value of any type.
  void skip();
  // Consumes a `null` when one comes next; true if it did.
  [[nodiscard]] bool take_null();

  // Reads a string and converts it (`convert` is given a std::string_view valid during the
  // call); when `convert` gives none the read fails with `message`, reported right after the
  // string.
  template <class T, class Convert>
  void read_converted(T& out, Convert&& convert, std::string_view message);

  // Reads an array, calling `element(*this)` for each element ("a sequence" when it is not).
  template <class OnElement>
  void read_array(OnElement&& element);
  // Reads an object as a map, calling `member(*this, std::string key)` for each member, which
  // must read the value ("a map" when it is not).
  template <class OnMember>
  void read_map(OnMember&& on_member);

  // Reads an enumeration's text and gives the index of the matching name. A text matching no
  // name gives `catch_all` when there is one, else fails with the unknown-variant message.
  // With `VariantForm::kStringOrObject` the text may also be the only member name of an
  // object whose value is null ({"active": null}).
  [[nodiscard]] std::size_t read_variant(std::span<const std::string_view> names,
                                         std::optional<std::size_t> catch_all = std::nullopt,
                                         VariantForm form = VariantForm::kString);

  // Reads a record: `expected` names it in messages ("struct FileRef"); `fields` come from
  // `required`, `defaulted`, `optional` and `member` below, in the record's declared order.
  template <class... Fields>
  void read_record(std::string_view expected, Form form, Fields&&... fields);

  // Reads an object whose values are held aside unread (for records whose shape depends on
  // one of their members). `expected` names it when the value is not an object. On return
  // `end_offset()` is just past the closing brace.
  void read_held_object(std::string_view expected, std::vector<HeldMember>& out);
  // Reads held members as the record `expected`; every error is reported at `report_offset`
  // (where the held object ended), members named `skip_key` are passed over.
  template <class... Fields>
  void read_held_record(std::span<const HeldMember> members, std::string_view skip_key,
                        std::string_view expected, std::size_t report_offset, Fields&&... fields);
  // A reader of the same document positioned at `offset`.
  [[nodiscard]] Reader at(std::size_t offset) const;
  [[nodiscard]] std::size_t end_offset() const { return pos_; }

  // Fails the read with `message` reported at the current place.
  void fail(std::string message);
  // Fails the read with `message` reported where the enclosing array, object or record ends
  // its part (for problems a record finds in what it has just read).
  void fail_in_container(std::string message);
  // Fails the read with `message` reported at `offset`.
  void fail_at(std::string message, std::size_t offset);
  // Takes the error of `other` (a reader of the same document), reported at `offset`.
  void adopt_error(const Reader& other, std::optional<std::size_t> offset);

  // Ends the document: only white space may follow.
  void finish();

  // Internal steps used by the templates below.
  enum class Next { kValue, kEnd, kFailed };
  [[nodiscard]] bool begin_container(char open, std::string_view expected);
  [[nodiscard]] Next next_element(bool& first);
  [[nodiscard]] Next next_member(bool& first, std::string& key);
  [[nodiscard]] bool member_colon();
  void end_container(char close);
  [[nodiscard]] bool peek_array();

 private:
  struct Failure {
    std::string message;
    std::optional<std::size_t> offset;  // none until the enclosing container places it
  };

  [[nodiscard]] bool failed() const { return error_.has_value(); }
  void syntax_error(std::string_view message);  // at the consumed position
  void peek_error(std::string_view message);    // including the byte looked at
  void invalid_type(std::string_view expected);
  [[nodiscard]] int peek_ws();  // skips white space; the next byte or -1
  // Consumes a string's opening quote, or fails as a read of a string would; whether it did.
  [[nodiscard]] bool open_string();
  [[nodiscard]] bool parse_string(std::string* out);
  // A string's text: where it has no escape, the document's own bytes, copied nowhere; else
  // its decoded text in `decoded`. Empty on failure.
  [[nodiscard]] std::string_view read_text(std::string& decoded);
  [[nodiscard]] bool parse_escape(std::string* out);
  [[nodiscard]] bool hex_escape(std::uint16_t& out);
  [[nodiscard]] bool parse_ident(std::string_view rest);
  [[nodiscard]] std::size_t match_variant(std::span<const std::string_view> names,
                                          std::optional<std::size_t> catch_all);
  void skip_number();
  template <class Int>
  void read_integer(Int& out, std::string_view expected);
  [[nodiscard]] std::pair<std::size_t, std::size_t> line_column(std::size_t offset) const;

  std::string_view doc_;
  std::size_t pos_ = 0;
  int depth_left_ = 128;
  std::optional<Failure> error_;
};

// --- members of a record ------------------------------------------------------------------

template <class Read>
struct Member {
  std::string_view name;
  Presence presence;
  Read read;  // void(Reader&)
};

// A member with its own way of reading (`read(Reader&)` must read the value).
template <class Read>
Member<std::decay_t<Read>> member(std::string_view name, Presence presence, Read&& read) {
  return {name, presence, std::forward<Read>(read)};
}

template <class T>
auto required(std::string_view name, T& target) {
  return member(name, Presence::kRequired, [&target](Reader& r) { read_value(r, target); });
}

template <class T>
auto defaulted(std::string_view name, T& target) {
  return member(name, Presence::kDefaulted, [&target](Reader& r) { read_value(r, target); });
}

template <class T>
auto optional(std::string_view name, std::optional<T>& target) {
  return member(name, Presence::kOptional, [&target](Reader& r) { read_value(r, target); });
}

template <class T>
auto optional_defaulted(std::string_view name, std::optional<T>& target) {
  return member(name, Presence::kOptionalDefaulted,
                [&target](Reader& r) { read_value(r, target); });
}

// --- values of the standard types ---------------------------------------------------------

inline void read_value(Reader& r, std::string& v) { r.read(v); }
inline void read_value(Reader& r, bool& v) { r.read(v); }
inline void read_value(Reader& r, std::uint8_t& v) { r.read(v); }
inline void read_value(Reader& r, std::uint16_t& v) { r.read(v); }
inline void read_value(Reader& r, std::uint32_t& v) { r.read(v); }
inline void read_value(Reader& r, std::uint64_t& v) { r.read(v); }
inline void read_value(Reader& r, std::int32_t& v) { r.read(v); }
inline void read_value(Reader& r, std::int64_t& v) { r.read(v); }

template <class T>
void read_value(Reader& r, std::optional<T>& v) {
  if (r.take_null()) {
    v.reset();
    return;
  }
  T value{};
  read_value(r, value);
  if (r.ok()) v = std::move(value);
}

template <class T>
void read_value(Reader& r, std::vector<T>& v) {
  v.clear();
  r.read_array([&v](Reader& inner) {
    v.emplace_back();
    read_value(inner, v.back());
  });
}

template <class T>
void read_value(Reader& r, std::map<std::string, T>& v) {
  v.clear();
  r.read_map([&v](Reader& inner, std::string key) {
    T value{};
    read_value(inner, value);
    v.insert_or_assign(std::move(key), std::move(value));
  });
}

// `text` in double quotes with quotes, backslashes and control characters escaped, as the
// network's tools quote a text in messages and debug forms.
[[nodiscard]] std::string quote(std::string_view text);
// `text` with only its control characters escaped as `quote` escapes them, no quotes around: for
// outside text shown inside a message, so that the message stays one line.
[[nodiscard]] std::string escape_controls(std::string_view text);

// Decodes a whole document as one `T`.
template <class T>
[[nodiscard]] std::expected<T, Error> decode(std::string_view document) {
  Reader reader(document);
  T value{};
  read_value(reader, value);
  reader.finish();
  if (!reader.ok()) return std::unexpected(reader.error());
  return value;
}

// Decodes a whole document with `read(Reader&)`.
template <class Read>
[[nodiscard]] std::expected<void, Error> decode_with(std::string_view document, Read&& read) {
  Reader reader(document);
  read(reader);
  reader.finish();
  if (!reader.ok()) return std::unexpected(reader.error());
  return {};
}

// --- templates ----------------------------------------------------------------------------

template <class T, class Convert>
void Reader::read_converted(T& out, Convert&& convert, std::string_view message) {
  std::string decoded;
  const std::string_view text = read_text(decoded);
  if (failed()) return;
  auto converted = convert(text);
  if (!converted) {
    fail(std::string(message));
    return;
  }
  out = std::move(*converted);
}

template <class OnElement>
void Reader::read_array(OnElement&& element) {
  if (!begin_container('[', "a sequence")) return;
  bool first = true;
  while (next_element(first) == Next::kValue) {
    element(*this);
    if (failed()) break;
  }
  end_container(']');
}

template <class OnMember>
void Reader::read_map(OnMember&& on_member) {
  if (!begin_container('{', "a map")) return;
  bool first = true;
  std::string key;
  while (next_member(first, key) == Next::kValue) {
    if (!member_colon()) break;
    on_member(*this, std::move(key));
    if (failed()) break;
  }
  end_container('}');
}

namespace detail {

std::string missing_field(std::string_view name);
std::string duplicate_field(std::string_view name);
std::string invalid_length(std::size_t got, std::string_view expected, std::size_t count);

// Calls the read of the field at `index` among `fields`.
template <class... Fields>
void read_field(Reader& r, std::size_t index, Fields&... fields) {
  std::size_t i = 0;
  ((i++ == index ? (fields.read(r), 0) : 0), ...);
}

template <std::size_t N>
std::size_t find_field(const std::array<std::string_view, N>& names, std::string_view key) {
  for (std::size_t i = 0; i < N; ++i)
    if (names[i] == key) return i;
  return N;
}

}  // namespace detail

template <class... Fields>
void Reader::read_record(std::string_view expected, Form form, Fields&&... fields) {
  constexpr std::size_t kCount = sizeof...(Fields);
  static_assert(kCount <= 64, "records hold at most 64 members");
  const std::array<std::string_view, kCount> names{fields.name...};
  const std::array<Presence, kCount> presence{fields.presence...};

  if (form == Form::kObjectOrArray && peek_array()) {
    if (!begin_container('[', expected)) return;
    bool first = true;
    std::size_t index = 0;
    for (; index < kCount; ++index) {
      Next next = next_element(first);
      if (next == Next::kFailed) break;
      if (next == Next::kEnd) {
        for (std::size_t rest = index; rest < kCount; ++rest) {
          if (presence[rest] == Presence::kRequired || presence[rest] == Presence::kOptional) {
            fail_in_container(detail::invalid_length(index, expected, kCount));
            break;
          }
        }
        break;
      }
      detail::read_field(*this, index, fields...);
      if (failed()) break;
    }
    end_container(']');
    return;
  }

  if (!begin_container('{', expected)) return;
  std::uint64_t seen = 0;
  bool first = true;
  std::string key;
  Next next;
  while ((next = next_member(first, key)) == Next::kValue) {
    const std::size_t index = detail::find_field(names, key);
    if (index < kCount && (seen >> index & 1U)) {
      fail_in_container(detail::duplicate_field(key));
      break;
    }
    if (!member_colon()) break;
    if (index == kCount) {
      skip();
    } else {
      seen |= std::uint64_t{1} << index;
      detail::read_field(*this, index, fields...);
    }
    if (failed()) break;
  }
  if (next == Next::kEnd) {
    for (std::size_t i = 0; i < kCount; ++i) {
      if (presence[i] == Presence::kRequired && !(seen >> i & 1U)) {
        fail_in_container(detail::missing_field(names[i]));
        break;
      }
    }
  }
  end_container('}');
}

template <class... Fields>
void Reader::read_held_record(std::span<const HeldMember> members, std::string_view skip_key,
                              std::string_view expected, std::size_t report_offset,
                              Fields&&... fields) {
  (void)expected;
  if (failed()) return;
  constexpr std::size_t kCount = sizeof...(Fields);
  static_assert(kCount <= 64, "records hold at most 64 members");
  const std::array<std::string_view, kCount> names{fields.name...};
  const std::array<Presence, kCount> presence{fields.presence...};
  std::uint64_t seen = 0;
  for (const HeldMember& held : members) {
    if (held.key == skip_key) continue;
    const std::size_t index = detail::find_field(names, held.key);
    if (index == kCount) continue;
    if (seen >> index & 1U) {
      fail_at(detail::duplicate_field(held.key), report_offset);
      return;
    }
    seen |= std::uint64_t{1} << index;
    Reader value = at(held.value_offset);
    detail::read_field(value, index, fields...);
    if (!value.ok()) {
      adopt_error(value, report_offset);
      return;
    }
  }
  for (std::size_t i = 0; i < kCount; ++i) {
    if (presence[i] == Presence::kRequired && !(seen >> i & 1U)) {
      fail_at(detail::missing_field(names[i]), report_offset);
      return;
    }
  }
}

}  // namespace proto::json
