// The JSON writer behind every document the launcher writes itself: the core's records and the
// account service's request bodies.
//
// It writes into any byte sink with `push_back(char)` and `append(std::string_view)`: a
// std::string, or a secret buffer that wipes itself, so a body holding a password is written
// straight into wiped memory and no ordinary copy of it is ever made (which is also why texts
// are escaped as they are written rather than through a temporary).
//
// Two layouts: compact (no white space at all) and indented (a line per member or element,
// two spaces per level, ": " after a key, empty objects and arrays as {} and [], no line feed
// after the last bracket). Texts are escaped as JSON requires (\" \\ \b \f \n \r \t, other
// controls below U+0020 as \u00xx) and otherwise written as their UTF-8 bytes; bytes that are
// not well-formed UTF-8 are written as U+FFFD, one per ill-formed part (utf8.h), so whatever
// is written reads back. Integers are written in decimal.
//
// The writer checks no structure: callers write whole values in a valid order (a key before
// each member's value, every container closed).
#pragma once

#include <fmt/format.h>

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "proto/utf8.h"

namespace proto::json {

template <class S>
concept Sink = requires(S& sink, char c, std::string_view bytes) {
  sink.push_back(c);
  sink.append(bytes);
};

enum class Layout : bool { kCompact, kIndented };

// Appends `text` to `out` in double quotes, escaped as described above.
template <Sink Out>
void write_string(Out& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  while (!text.empty()) {
    // The run of bytes written as they are: printable ASCII other than the quote and backslash,
    // and well-formed characters beyond ASCII (most texts shown to the player are Cyrillic).
    std::size_t plain = 0;
    while (plain < text.size()) {
      const auto b = static_cast<unsigned char>(text[plain]);
      if (b >= 0x80) {
        const utf8::Decoded decoded = utf8::decode(text.substr(plain));
        if (!decoded.valid) break;
        plain += decoded.length;
        continue;
      }
      if (b < 0x20 || b == '"' || b == '\\') break;
      ++plain;
    }
    if (plain != 0) {
      out.append(text.substr(0, plain));
      text.remove_prefix(plain);
      continue;
    }
    const char c = text.front();
    const auto b = static_cast<unsigned char>(c);
    if (b >= 0x80) {  // an ill-formed part
      out.append(utf8::kReplacement);
      text.remove_prefix(utf8::decode(text).length);
      continue;
    }
    switch (c) {
      case '"':
        out.append("\\\"");
        break;
      case '\\':
        out.append("\\\\");
        break;
      case '\b':
        out.append("\\b");
        break;
      case '\f':
        out.append("\\f");
        break;
      case '\n':
        out.append("\\n");
        break;
      case '\r':
        out.append("\\r");
        break;
      case '\t':
        out.append("\\t");
        break;
      default:
        out.append("\\u00");
        out.push_back(kHex[b >> 4]);
        out.push_back(kHex[b & 0x0F]);
    }
    text.remove_prefix(1);
  }
  out.push_back('"');
}

template <Sink Out>
class Writer {
 public:
  explicit Writer(Out& out, Layout layout = Layout::kCompact)
      : out_(out), indented_(layout == Layout::kIndented) {}

  void begin_object() { open('{'); }
  void end_object() { close('}'); }
  void begin_array() { open('['); }
  void end_array() { close(']'); }

  void key(std::string_view name) {
    separate();
    write_string(out_, name);
    out_.append(indented_ ? ": " : ":");
    after_key_ = true;
  }
  void text(std::string_view value) {
    before_value();
    write_string(out_, value);
  }
  template <std::integral Int>
  requires(!std::same_as<Int, bool>) void number(Int value) {
    before_value();
    const fmt::format_int digits(value);
    out_.append(std::string_view(digits.data(), digits.size()));
  }
  void boolean(bool value) {
    before_value();
    out_.append(value ? "true" : "false");
  }
  void null() {
    before_value();
    out_.append("null");
  }

  // A member whose value is a text.
  void member(std::string_view name, std::string_view value) {
    key(name);
    text(value);
  }

 private:
  void open(char bracket) {
    before_value();
    out_.push_back(bracket);
    empty_.push_back(true);
  }

  void close(char bracket) {
    const bool empty = empty_.back();
    empty_.pop_back();
    if (!empty) line_break();
    out_.push_back(bracket);
  }

  // A new member or element: the comma after the one before, and its own line.
  void separate() {
    if (!empty_.back()) out_.push_back(',');
    empty_.back() = false;
    line_break();
  }

  void before_value() {
    if (after_key_) {
      after_key_ = false;
      return;
    }
    if (!empty_.empty()) separate();
  }

  void line_break() {
    if (!indented_) return;
    out_.push_back('\n');
    for (std::size_t i = 0; i < empty_.size(); ++i) out_.append("  ");
  }

  Out& out_;
  bool indented_;
  bool after_key_ = false;
  std::vector<bool> empty_;  // per open container: nothing written in it yet
};

}  // namespace proto::json
