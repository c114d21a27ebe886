// The page's channel; see channel.h.
#include "app/channel.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdint>

#include <sodium.h>

namespace app::channel {
namespace {

constexpr std::string_view kMainWindow = "main";

// Where the page lives in each form, and the template of shell.js's `address()` there (the
// script holds the first row's exactly once).
struct PageForm {
  SchemeForm form;
  std::string_view scheme;  // of the page's addresses
  std::string_view host;
  // Must equal the row's scheme, "://" and host joined: page_address() builds from this, while
  // is_page_address() compares the two parts.
  std::string_view origin;
  std::string_view script_address;
};

// The own-scheme row has to stay first: script_with_address_form() searches for row 0's template
// whatever form is asked for, and page_form() falls back to that row.
constexpr PageForm kPageForms[] = {
    {SchemeForm::kOwnScheme, kPageScheme, "page", "orteg://page",
     "(hash, scheme) => `${scheme}://localhost/${hash}`;"},
    {SchemeForm::kLocalHost, "http", "orteg.localhost", "http://orteg.localhost",
     "(hash, scheme) => `http://${scheme}.localhost/${hash}`;"},
};

const PageForm& page_form(SchemeForm form) {
  for (const PageForm& row : kPageForms)
    if (row.form == form) return row;
  return kPageForms[0];  // every form has its row
}

constexpr std::string_view kNotMain =
    "the page's channel takes messages only from the window "
    "\"main\"";
constexpr std::string_view kNotPage =
    "the page's channel takes messages only from the page's "
    "own origin";
constexpr std::string_view kNotMainFrame =
    "the page's channel takes messages only from the page's "
    "main frame";
constexpr std::string_view kNotPermitted = "the page may not call the shell command ";
constexpr std::string_view kMalformed =
    "a message names a command and gives an object of "
    "arguments";
constexpr std::string_view kNoHandler = "no command handler is registered";

struct ShellName {
  std::string_view name;
  ShellCommand command;
};

// Names as they stand once "shell:" is cut off, matched in exact case. A row here is not enough to
// reach a command: route() also wants a permission.
constexpr std::array<ShellName, 3> kShellCommands = {{
    {"listen", ShellCommand::kListen},
    {"unlisten", ShellCommand::kUnlisten},
    {"start_dragging", ShellCommand::kStartDragging},
}};

// The size test comes first because this std::equal takes no end for `b` and would read past a
// shorter one. The casts are needed as std::tolower is undefined for negative char values.
bool equal_ignoring_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

}  // namespace

std::string_view page_origin(SchemeForm form) { return page_form(form).origin; }

std::string page_address(std::string_view file, SchemeForm form) {
  return std::string(page_origin(form)) + "/" + std::string(file);
}

bool is_page_address(std::string_view uri, SchemeForm form) {
  const PageForm& page = page_form(form);
  const std::size_t colon = uri.find(':');
  if (colon == std::string_view::npos || !equal_ignoring_case(uri.substr(0, colon), page.scheme)) {
    return false;
  }
  std::string_view rest = uri.substr(colon + 1);
  if (!rest.starts_with("//")) return false;
  rest.remove_prefix(2);
  const std::size_t end = rest.find_first_of("/?#");
  return rest.substr(0, end) == page.host;
}

std::string new_frame_token() {
  std::array<std::uint8_t, 16> bytes{};
  // libsodium's generator is the system's own (getrandom, BCryptGenRandom) once initialised.
  if (sodium_init() < 0) return {};  // no token: the window then takes no message at all
  randombytes_buf(bytes.data(), bytes.size());
  std::string token;
  // High half first, two digits a byte: 0xa7 becomes "a7", and 16 bytes give 32 digits.
  for (const std::uint8_t b : bytes) {
    token += "0123456789abcdef"[b >> 4];
    token += "0123456789abcdef"[b & 0xf];
  }
  return token;
}

std::string script_with_frame_token(std::string_view script, std::string_view token) {
  std::string out(script);
  // The placeholder includes its own quotes, which is why the token goes in quoted. A script
  // without the placeholder comes back unchanged.
  const std::size_t at = out.find(kFrameTokenPlaceholder);
  if (at != std::string::npos) {
    // Not "'" + string: GCC 12 warns falsely (-Wrestrict) of that inlined copy at -O2.
    std::string quoted;
    quoted.reserve(token.size() + 2);
    quoted.append(1, '\'').append(token).append(1, '\'');
    out.replace(at, kFrameTokenPlaceholder.size(), quoted);
  }
  return out;
}

std::string script_with_address_form(std::string_view script, SchemeForm form) {
  std::string out(script);
  const std::string_view own = kPageForms[0].script_address;
  const std::size_t at = out.find(own);
  // For the own-scheme form the template is replaced by itself, so the script comes out the same.
  if (at != std::string::npos) out.replace(at, own.size(), page_form(form).script_address);
  return out;
}

bool same_token(std::string_view sent, std::string_view token) {
  // The empty `token` is what new_frame_token() gives on failure; refusing it here keeps an empty
  // `sent` from matching it. Equal sizes also keep the loop's index inside `sent`.
  if (token.empty() || sent.size() != token.size()) return false;
  unsigned char differ = 0;
  for (std::size_t i = 0; i < token.size(); ++i) {
    // Gathers the differing bits of all positions instead of returning at the first mismatch,
    // which would make the time depend on where it lies.
    differ |= static_cast<unsigned char>(sent[i] ^ token[i]);
  }
  return differ == 0;
}

// The checks run from window to address to frame, and the first that fails picks the refusal text.
// Permissions are looked at only for names with the shell prefix.
std::expected<Route, Refusal> route(const Sender& sender, std::string_view name,
                                    std::span<const Permission> permissions) {
  if (sender.window != kMainWindow) return std::unexpected(Refusal{std::string(kNotMain)});
  if (!is_page_address(sender.main_frame_uri)) {
    return std::unexpected(Refusal{std::string(kNotPage)});
  }
  if (!sender.main_frame) return std::unexpected(Refusal{std::string(kNotMainFrame)});
  if (!name.starts_with(kShellPrefix)) return Route{};
  const std::string_view command = name.substr(kShellPrefix.size());
  const bool permitted = std::any_of(permissions.begin(), permissions.end(), [&](const auto& p) {
    return p.command == command && p.window == sender.window;
  });
  const auto known = std::find_if(kShellCommands.begin(), kShellCommands.end(),
                                  [&](const ShellName& s) { return s.name == command; });
  // An unknown command and a forbidden one get the same text. The second test also guards the use
  // of `known` below, which must not be the end iterator.
  if (!permitted || known == kShellCommands.end()) {
    return std::unexpected(Refusal{std::string(kNotPermitted) + std::string(command)});
  }
  return Route{true, known->command};
}

Refusal malformed() { return Refusal{std::string(kMalformed)}; }

Refusal no_handler() { return Refusal{std::string(kNoHandler)}; }

}  // namespace app::channel
