// The window context; see context.h. The build's facts and the page table come from the source
// that app/tools/bundle generates; the rest is fixed here.
#include "app/context.h"

#include <array>

#include "app/generated.h"

namespace app {
namespace {

constexpr std::string_view kPackageName = "launcher-app";
constexpr std::string_view kMainLabel = "main";
constexpr std::string_view kMainPage = "index.html";
constexpr double kWidth = 1280, kHeight = 800;
constexpr Rgba kBackground{11, 13, 16, 255};  // "#0b0d10", the page's darkest ink
constexpr std::string_view kInstallerMode = "passive";

// The `art` scheme appears in the one form this system serves it in (art:); the plain-HTTP
// host form of other systems' web views would here name a loopback address that nothing of
// ours answers on. Commands travel by a message handler, which the policy needs no source for,
// and the injected script is not subject to it.
constexpr std::string_view kPolicy =
    "default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self' art: data:; "
    "font-src 'self'; media-src 'self' art: blob:; connect-src 'self' art:";

constexpr std::array<Permission, 3> kPermissions = {{
    {"listen", kMainLabel},
    {"unlisten", kMainLabel},
    {"start_dragging", kMainLabel},
}};

}  // namespace

namespace main {

Context generated_context() {
  const generated::BuildFacts facts = generated::build_facts();
  Context context;
  context.identity = Identity{facts.name, facts.version, facts.app_id, kPackageName, {}, {}};
  WindowEntry window;
  window.label = kMainLabel;
  window.page = kMainPage;
  window.title = facts.name;
  window.width = kWidth;
  window.height = kHeight;
  window.background = kBackground;
  context.windows.push_back(window);
  context.policy = kPolicy;
  context.permissions = kPermissions;
  context.page_files = generated::page_files();
  context.updater = UpdaterSettings{facts.update_key, true, kInstallerMode};
  return context;
}

}  // namespace main
}  // namespace app
