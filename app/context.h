// The window context: the fixed description from which the window shell is built. The
// program's identity and version, the one window, the page's security policy and permissions,
// the page's files and the self-updater's settings. Everything in it is made at build time
// (app/tools/bundle reads the page folders and the brand file) and compiled in; at run time
// nothing of it is read from disk and nothing changes.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "app/page.h"

namespace app {

// How the web view reaches the program's own schemes (the page's and `art`): by the scheme
// itself ("orteg://page", "art://localhost/..."), or, in an engine that reaches a program's own
// content only over plain HTTP (WebView2), at the host "<scheme>.localhost" of plain HTTP
// ("http://orteg.localhost"). The program uses the form of the system it is built for; the rules
// that depend on it take the form as an argument, so that each form is tested on either system.
enum class SchemeForm : std::uint8_t { kOwnScheme, kLocalHost };
#ifdef _WIN32
inline constexpr SchemeForm kSchemeForm = SchemeForm::kLocalHost;
#else
inline constexpr SchemeForm kSchemeForm = SchemeForm::kOwnScheme;
#endif

// The page's content security policy where the view reaches `art` in `form`: `art` is admitted in
// that form only, the one the view answers.
[[nodiscard]] std::string_view policy_for(SchemeForm form);

struct Identity {
  std::string_view product_name;  // the brand's `name`
  std::string_view version;       // the build's version; setup compares it with the core's
  std::string_view identifier;    // the brand's `app_id`
  std::string_view package_name;  // "launcher-app"
  std::string_view authors;       // empty
  std::string_view description;   // empty
};

struct Rgba {
  std::uint8_t red = 0, green = 0, blue = 0, alpha = 255;

  friend bool operator==(const Rgba&, const Rgba&) = default;
};

// One window as the shell creates it; every setting not named keeps the shell's default.
struct WindowEntry {
  std::string_view label;  // "main"
  std::string_view page;   // the page's file, "index.html"
  std::string_view title;
  double width = 0, height = 0;  // the inner size in logical pixels
  bool centered = true;
  bool resizable = false;
  bool maximizable = false;
  bool minimizable = true;
  bool closable = true;
  bool visible = false;      // shown only once the page has drawn, or when revealed
  bool decorations = false;  // frameless: the page draws its own caption
  bool shadow = true;
  bool focus = true;  // takes the focus when created
  bool file_drops_handled = true;
  Rgba background;
  bool fullscreen = false;
  bool maximized = false;
  bool transparent = false;
  bool always_on_top = false;
  bool skip_taskbar = false;
  bool focusable = true;
};

// A shell command that the page may call, and from which window.
struct Permission {
  std::string_view command;  // "listen", "unlisten", "start_dragging"
  std::string_view window;   // "main"
};

struct UpdaterSettings {
  std::string_view public_key;  // the brand's `update_key`
  bool signed_version_required = true;
  std::string_view installer_mode;  // "passive"
};

struct Context {
  Identity identity;
  std::vector<WindowEntry> windows;  // exactly one: "main"
  std::string_view policy;  // the page's content security policy: `policy_for(kSchemeForm)`
  std::span<const Permission> permissions;
  page::PageTable page_files;
  UpdaterSettings updater;
};

namespace main {

// The whole context. Assembles constants only and cannot fail.
[[nodiscard]] Context generated_context();

}  // namespace main
}  // namespace app
