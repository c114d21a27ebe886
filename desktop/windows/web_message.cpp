// The page's messages and the view's texts; see web_message.h.
//
// A message is read with the strict JSON reader in place: the members' values are sliced out of
// the message's own text, never decoded into copies, except the texts `id`, `name` and `frame`.
// A secret array is scanned here by hand, digit by digit, so that no reader's error message or
// number buffer ever holds one of its bytes.
#include "desktop/windows/web_message.h"

#include <algorithm>
#include <cstdint>
#include <utility>

#include "proto/json.h"

namespace desktop::windows::web_message {
namespace {

namespace key {
constexpr std::string_view kId = "id";
constexpr std::string_view kName = "name";
constexpr std::string_view kArgs = "args";
constexpr std::string_view kFrame = "frame";
}  // namespace key

constexpr std::string_view kLocalHost = ".localhost";
constexpr std::string_view kHttp = "http://";
// Four bytes to a character, and a password is far shorter than this.
constexpr std::size_t kMostSecretBytes = 4096;

// The view's channel in the page. The shell's script takes `window.webkit.messageHandlers.shell`
// (its channel on the other system) once, before any script of the page runs; here it is made
// over `chrome.webview`, fixed on `window` so that no later script can replace it. The runtime's
// own objects are taken first for the same reason. Replies are matched by an id that begins with
// a random part of this document: a reply still travelling to the document before it cannot
// settle a call of this one.
constexpr std::string_view kChannel = R"js((() => {
  'use strict';
  const view = window.chrome && window.chrome.webview;
  if (!view || Object.prototype.hasOwnProperty.call(window, 'webkit')) return;
  const send = view.postMessage.bind(view);
  const hear = view.addEventListener.bind(view);
  const random = new Uint32Array(2);
  crypto.getRandomValues(random);
  const session = random[0].toString(36) + random[1].toString(36);
  const waiting = new Map();
  let count = 0;
  const postMessage = (message) => new Promise((resolve, reject) => {
    const id = session + ':' + (++count);
    waiting.set(id, {resolve, reject});
    const {name, args, frame} = message || {};
    send({id, name, args, frame});
  });
  hear('message', (event) => {
    const data = event.data;
    if (data === null || typeof data !== 'object') return;
    if (typeof data.reply === 'string') {
      const call = waiting.get(data.reply);
      if (!call) return;
      waiting.delete(data.reply);
      if (typeof data.error === 'string') call.reject(new Error(data.error));
      else call.resolve(data.value);
      return;
    }
    if (typeof data.event === 'string' && typeof data.payload === 'string') {
      const shell = window.shell;
      if (shell && shell.deliver) shell.deliver(data.event, data.payload);
    }
  });
  const freeze = Object.freeze;
  Object.defineProperty(window, 'webkit', {
    value: freeze({messageHandlers: freeze({shell: freeze({postMessage})})}),
  });
})();
)js";

// Only the top frame: `window.top` cannot be redefined by a page's script, and nothing of the
// page has run when this does.
constexpr std::string_view kTopOnly = "if (window.top === window) {\n";
constexpr std::string_view kTopOnlyEnd = "\n}\n";

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool equal_ignoring_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                            [](char x, char y) { return lower(x) == lower(y); });
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// The text of the JSON value that starts at `offset` of `json`; empty when it is not one.
std::string_view value_text(std::string_view json, const proto::json::Reader& reader,
                            std::size_t offset) {
  proto::json::Reader value = reader.at(offset);
  value.skip();
  if (!value.ok()) return {};
  std::string_view text = json.substr(offset, value.end_offset() - offset);
  while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
  return text;
}

// The bytes of the array `text` ("[1, 2, 3]") when each element is a whole number from 0 to 255
// and together they are UTF-8. Scanned by hand: a number's digits are read into an integer and
// nowhere else.
std::optional<platform::Secret> bytes_of(std::string_view text) {
  if (text.size() < 2 || text.front() != '[' || text.back() != ']') return std::nullopt;
  platform::Secret secret;
  // The array's own length bounds its elements: the buffer never moves while it is filled.
  secret.reserve(std::min(text.size() / 2, kMostSecretBytes));
  std::size_t at = 1;
  const std::size_t end = text.size() - 1;
  const auto skip_space = [&] {
    while (at < end && is_space(text[at])) ++at;
  };
  skip_space();
  if (at == end) return secret;
  for (;;) {
    skip_space();
    // JSON allows no leading zero but "0" itself.
    if (at >= end || text[at] < '0' || text[at] > '9') return std::nullopt;
    if (text[at] == '0' && at + 1 < end && text[at + 1] >= '0' && text[at + 1] <= '9') {
      return std::nullopt;
    }
    unsigned value = 0;
    while (at < end && text[at] >= '0' && text[at] <= '9') {
      value = value * 10 + static_cast<unsigned>(text[at] - '0');
      if (value > 255) return std::nullopt;
      ++at;
    }
    if (secret.size() == kMostSecretBytes) return std::nullopt;
    secret.push_back(static_cast<char>(value));
    skip_space();
    if (at == end) break;
    if (text[at] != ',') return std::nullopt;  // a fraction, an exponent, anything else
    ++at;
  }
  if (!is_utf8(secret.view())) return std::nullopt;
  return secret;
}

// A text member, read whole; none when it is no text.
std::optional<std::string> text_at(const proto::json::Reader& reader, std::size_t offset) {
  proto::json::Reader value = reader.at(offset);
  std::string text;
  value.read(text);
  if (!value.ok()) return std::nullopt;
  return text;
}

bool has_duplicate(const std::vector<proto::json::HeldMember>& members) {
  std::vector<std::string_view> keys;
  keys.reserve(members.size());
  for (const auto& member : members) keys.emplace_back(member.key);
  std::sort(keys.begin(), keys.end());
  return std::adjacent_find(keys.begin(), keys.end()) != keys.end();
}

// The arguments' text without their secret fields, which go to `message`; none when `text` is
// not an object or names a member twice.
std::optional<std::string> take_secrets(std::string_view text, std::span<const std::string> keys,
                                        web_view::Message& message) {
  proto::json::Reader reader(text);
  std::vector<proto::json::HeldMember> members;
  reader.read_held_object("an object", members);
  if (reader.ok()) reader.finish();
  if (!reader.ok() || has_duplicate(members)) return std::nullopt;
  std::string args = "{";
  for (const auto& member : members) {
    const std::string_view value = value_text(text, reader, member.value_offset);
    if (value.empty()) return std::nullopt;
    std::string_view kept = value;
    if (value.front() == '[' && std::find(keys.begin(), keys.end(), member.key) != keys.end()) {
      auto secret = bytes_of(value);
      if (secret) {
        message.secrets.emplace_back(member.key, std::move(*secret));
        continue;
      }
      kept = "null";
    }
    if (args.size() > 1) args += ',';
    args += json_string(member.key);
    args += ':';
    args += kept;
  }
  args += '}';
  return args;
}

void append_hex(std::string& out, unsigned value) {
  constexpr std::string_view kDigits = "0123456789abcdef";
  out += "\\u00";
  out += kDigits[(value >> 4) & 0xf];
  out += kDigits[value & 0xf];
}

}  // namespace

Received read(std::string_view json, std::span<const std::string> secret_keys) {
  Received received;
  proto::json::Reader reader(json);
  std::vector<proto::json::HeldMember> members;
  reader.read_held_object("a message", members);
  if (reader.ok()) reader.finish();
  if (!reader.ok() || has_duplicate(members)) return received;
  std::optional<std::string> id, name, frame;
  std::string_view args;
  bool well_formed = true;
  for (const auto& member : members) {
    if (member.key == key::kId) {
      id = text_at(reader, member.value_offset);
      well_formed = well_formed && id.has_value();
    } else if (member.key == key::kName) {
      name = text_at(reader, member.value_offset);
      well_formed = well_formed && name.has_value();
    } else if (member.key == key::kFrame) {
      frame = text_at(reader, member.value_offset);
      well_formed = well_formed && frame.has_value();
    } else if (member.key == key::kArgs) {
      args = value_text(json, reader, member.value_offset);
    }
  }
  // A reply needs only the id: a malformed call is still refused to the page.
  if (id) received.id = std::move(*id);
  if (!well_formed || !id || !name || args.empty() || args.front() != '{') return received;
  web_view::Message& message = received.message;
  auto rest = take_secrets(args, secret_keys, message);
  if (!rest) {
    message.secrets.clear();
    return received;
  }
  message.well_formed = true;
  message.name = std::move(*name);
  message.frame = frame.value_or("");
  message.args = std::move(*rest);
  return received;
}

bool is_utf8(std::string_view text) {
  std::size_t at = 0;
  while (at < text.size()) {
    const auto byte = static_cast<unsigned char>(text[at]);
    std::size_t length = 0;
    std::uint32_t code = 0;
    if (byte < 0x80) {
      ++at;
      continue;
    } else if (byte >= 0xc2 && byte <= 0xdf) {
      length = 2;
      code = byte & 0x1f;
    } else if (byte >= 0xe0 && byte <= 0xef) {
      length = 3;
      code = byte & 0x0f;
    } else if (byte >= 0xf0 && byte <= 0xf4) {
      length = 4;
      code = byte & 0x07;
    } else {
      return false;
    }
    if (text.size() - at < length) return false;
    for (std::size_t i = 1; i < length; ++i) {
      const auto next = static_cast<unsigned char>(text[at + i]);
      if ((next & 0xc0) != 0x80) return false;
      code = (code << 6) | (next & 0x3f);
    }
    // No overlong form, no surrogate, nothing past the last code point.
    if ((length == 3 && code < 0x800) || (length == 4 && code < 0x10000) || code > 0x10ffff ||
        (code >= 0xd800 && code <= 0xdfff)) {
      return false;
    }
    at += length;
  }
  return true;
}

bool is_json(std::string_view json) {
  proto::json::Reader reader(json);
  reader.skip();
  if (reader.ok()) reader.finish();
  return reader.ok();
}

std::string json_string(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (byte < 0x20) {
      append_hex(out, byte);
    } else {
      out += c;
    }
  }
  out += '"';
  return out;
}

std::string reply_value(std::string_view id, std::string_view json) {
  return "{\"reply\":" + json_string(id) + ",\"value\":" + std::string(json) + "}";
}

std::string reply_refusal(std::string_view id, std::string_view text) {
  return "{\"reply\":" + json_string(id) + ",\"error\":" + json_string(text) + "}";
}

std::string event(std::string_view name, std::string_view payload) {
  return "{\"event\":" + json_string(name) + ",\"payload\":" + json_string(payload) + "}";
}

std::string origin_of(std::string_view scheme) {
  return std::string(kHttp) + std::string(scheme) + std::string(kLocalHost);
}

std::optional<std::string> scheme_at(std::string_view uri, std::span<const std::string> schemes) {
  if (uri.size() < kHttp.size() || !equal_ignoring_case(uri.substr(0, kHttp.size()), kHttp)) {
    return std::nullopt;
  }
  const std::string_view rest = uri.substr(kHttp.size());
  const std::string_view host = rest.substr(0, rest.find_first_of("/?#"));
  // A user or a port ("@", ":") makes the host no exact match below.
  for (const std::string& scheme : schemes) {
    if (equal_ignoring_case(host, std::string(scheme) + std::string(kLocalHost))) return scheme;
  }
  return std::nullopt;
}

std::optional<std::string> path_of(std::string_view uri) {
  const std::size_t scheme_end = uri.find("://");
  if (scheme_end == std::string_view::npos) return std::nullopt;
  std::string_view rest = uri.substr(scheme_end + 3);
  rest = rest.substr(0, rest.find_first_of("?#"));
  const std::size_t slash = rest.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  return std::string(rest.substr(slash));
}

std::string placed_script(std::string_view script) {
  std::string placed(kTopOnly);
  placed += kChannel;
  placed += script;
  placed += kTopOnlyEnd;
  return placed;
}

}  // namespace desktop::windows::web_message
