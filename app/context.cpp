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

// `art` appears in the one form in which the view serves it: the other form would name an
// address that nothing of ours answers (on Linux the loopback host "art.localhost"). Commands
// travel by a message handler, which the policy needs no source for, and the injected script is
// not subject to it.
struct FormPolicy {
  SchemeForm form;
  std::string_view policy;
};

constexpr FormPolicy kPolicies[] = {
    {SchemeForm::kOwnScheme,
     "default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self' art: data:; "
     "font-src 'self'; media-src 'self' art: blob:; connect-src 'self' art:"},
    {SchemeForm::kLocalHost,
     "default-src 'self'; script-src 'self'; style-src 'self'; "
     "img-src 'self' http://art.localhost data:; font-src 'self'; "
     "media-src 'self' http://art.localhost blob:; connect-src 'self' http://art.localhost"},
};

constexpr std::array<Permission, 3> kPermissions = {{
    {"listen", kMainLabel},
    {"unlisten", kMainLabel},
    {"start_dragging", kMainLabel},
}};

}  // namespace

std::string_view policy_for(SchemeForm form) {
  for (const FormPolicy& row : kPolicies)
    if (row.form == form) return row.policy;
  return kPolicies[0].policy;  // every form has its row
}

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
  context.policy = policy_for(kSchemeForm);
  context.permissions = kPermissions;
  context.page_files = generated::page_files();
  context.updater = UpdaterSettings{facts.update_key, true, kInstallerMode};
  return context;
}

}  // namespace main
}  // namespace app
