/*
 * Builds the window context with `generated_context()` afresh in three of the four tests and
 * compares its fields with literal values, with the brand read again from its embedded text, and
 * with the version constants. The remaining test calls `policy_for` directly, so the policies of
 * both forms are checked whatever system the tests are built for. The tests share no state and can
 * run in any order.
 */
#include "app/context.h"

#include <gtest/gtest.h>

#include "app/brand.h"
#include "core/brand_text.h"
#include "core/version.h"

namespace app {
namespace {

TEST(Context, IdentityIsTheBuildsAndTheEditions) {
  const Context context = main::generated_context();
  const auto brand = read_brand(core::brand_text::embedded());
  // Stops here when the brand cannot be read, since the lines below dereference it.
  ASSERT_TRUE(brand.has_value()) << brand.error().text;
  EXPECT_EQ(context.identity.product_name, brand->name);
  EXPECT_EQ(context.identity.identifier, brand->app_id);
  EXPECT_EQ(context.identity.version, ORTEG_PROJECT_VERSION);
  // Setup stops the program when these differ; the build keeps them one.
  EXPECT_EQ(context.identity.version, core::LAUNCHER_VERSION);
  EXPECT_EQ(context.identity.package_name, "launcher-app");
  EXPECT_EQ(context.identity.authors, "");
  EXPECT_EQ(context.identity.description, "");
  EXPECT_EQ(context.updater.public_key, brand->update_key);
  EXPECT_TRUE(context.updater.signed_version_required);
  EXPECT_EQ(context.updater.installer_mode, "passive");
}

TEST(Context, OneHiddenFramelessWindowOfFixedSize) {
  const Context context = main::generated_context();
  // Guards the `front()` below, which is undefined on an empty vector.
  ASSERT_EQ(context.windows.size(), 1u);
  const WindowEntry& main = context.windows.front();
  EXPECT_EQ(main.label, "main");
  EXPECT_EQ(main.page, "index.html");
  // Both come from the same generated name, so the caption cannot drift from the product name.
  EXPECT_EQ(main.title, context.identity.product_name);
  EXPECT_EQ(main.width, 1280);
  EXPECT_EQ(main.height, 800);
  EXPECT_FALSE(main.visible);
  EXPECT_FALSE(main.decorations);
  EXPECT_FALSE(main.resizable);
  EXPECT_FALSE(main.maximizable);
  EXPECT_TRUE(main.minimizable);
  EXPECT_TRUE(main.closable);
  EXPECT_TRUE(main.centered);
  EXPECT_TRUE(main.focus);
  EXPECT_TRUE(main.file_drops_handled);
  // The outer parentheses keep the macro from splitting the braced list at its commas.
  EXPECT_EQ(main.background, (Rgba{11, 13, 16, 255}));
  EXPECT_FALSE(main.fullscreen || main.maximized || main.transparent || main.always_on_top ||
               main.skip_taskbar);
  EXPECT_TRUE(main.focusable);
}

// `art` is admitted in the form in which the view serves it, and only in that one.
TEST(Context, ThePolicyOfEachForm) {
  // The texts are written out in full, not taken from `policy_for`, so that an unintended edit to
  // a policy's sources fails here.
  const std::pair<SchemeForm, std::string_view> cases[] = {
      {SchemeForm::kOwnScheme,
       "default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self' art: data:; "
       "font-src 'self'; media-src 'self' art: blob:; connect-src 'self' art:"},
      {SchemeForm::kLocalHost,
       "default-src 'self'; script-src 'self'; style-src 'self'; "
       "img-src 'self' http://art.localhost data:; font-src 'self'; "
       "media-src 'self' http://art.localhost blob:; connect-src 'self' http://art.localhost"},
  };
  for (const auto& [form, policy] : cases) EXPECT_EQ(policy_for(form), policy);
}

TEST(Context, PolicyPermissionsAndPage) {
  const Context context = main::generated_context();
  EXPECT_EQ(context.policy, policy_for(kSchemeForm));
  // Indexing a span past its end is undefined, so a wrong count must end the test before the lines
  // below.
  ASSERT_EQ(context.permissions.size(), 3u);
  EXPECT_EQ(context.permissions[0].command, "listen");
  EXPECT_EQ(context.permissions[1].command, "unlisten");
  EXPECT_EQ(context.permissions[2].command, "start_dragging");
  for (const Permission& p : context.permissions) EXPECT_EQ(p.window, "main");
  // The page table is searched by a path with a leading slash, while the window entry names the
  // same page as "index.html" without one.
  EXPECT_NE(page::find(context.page_files, "/index.html"), nullptr);
}

}  // namespace
}  // namespace app
