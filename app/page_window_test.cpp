// The page's view as the window asks the desktop for it: where the page is served, what the
// shell's script says of the view's addresses and where the engine keeps its files. The window
// itself, in a real view, is linux/page_window_test.cpp.
#include "app/page_window.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>

#include "app/channel.h"
#include "app/generated.h"

namespace app::generated {
// The fixture folder's table, bundled at build time like the page's own.
std::span<const page::PageFile> fixture_files();
}  // namespace app::generated

namespace app {
namespace {

namespace fs = std::filesystem;

desktop::web_view::Options options_for(const fs::path& data_folder, std::string_view token) {
  Context context = main::generated_context();
  context.page_files = generated::fixture_files();
  return PageWindow::page_options(context, context.windows.front(), data_folder, token);
}

std::optional<std::string> header_of(const desktop::web_view::Answer& answer,
                                     std::string_view name) {
  const auto found = std::find_if(answer.headers.begin(), answer.headers.end(),
                                  [&](const auto& h) { return h.first == name; });
  if (found == answer.headers.end()) return std::nullopt;
  return found->second;
}

TEST(PageOptions, ServesThePageAtItsOriginInTheViewsForm) {
  const desktop::web_view::Options page = options_for("data", "0123");
  EXPECT_EQ(page.scheme, channel::kPageScheme);
  const std::string own = channel::page_address("index.html");
  const std::string other = channel::page_address(
      "index.html",
      kSchemeForm == SchemeForm::kOwnScheme ? SchemeForm::kLocalHost : SchemeForm::kOwnScheme);
  struct Case {
    std::string uri;
    std::optional<std::string> path;
    int status;
    bool document = true;
  };
  const Case cases[] = {
      {own, "/index.html", 200},
      {std::string(channel::page_origin()), "/", 200},
      {channel::page_address("style.css"), "/style.css", 200, false},
      {other, "/index.html", 404},
      {"http://art.localhost/index.html", "/index.html", 404},
      {"https://example.com/index.html", "/index.html", 404},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.uri);
    const desktop::web_view::Answer answer = page.serve({c.uri, c.path, std::nullopt});
    EXPECT_EQ(answer.status, c.status);
    if (c.status != 200) continue;
    EXPECT_EQ(header_of(answer, "Access-Control-Allow-Origin"), channel::page_origin());
    if (c.document) {
      EXPECT_EQ(header_of(answer, "Content-Security-Policy"), policy_for(kSchemeForm));
    }
  }
  EXPECT_TRUE(page.navigates(own));
  EXPECT_FALSE(page.navigates(other));
  EXPECT_FALSE(page.navigates("https://example.com/"));
}

TEST(PageOptions, TheScriptHoldsTheTokenAndTheViewsAddresses) {
  const std::string token(32, 'a');
  const desktop::web_view::Options page = options_for("data", token);
  EXPECT_EQ(page.script.find(channel::kFrameTokenPlaceholder), std::string::npos);
  EXPECT_NE(page.script.find("'" + token + "'"), std::string::npos);
  const std::string_view address = kSchemeForm == SchemeForm::kLocalHost
                                       ? "`http://${scheme}.localhost/${hash}`"
                                       : "`${scheme}://localhost/${hash}`";
  EXPECT_NE(page.script.find(address), std::string::npos) << "the view's own form";
}

// The engine's files go inside the data folder, whose name reaches the desktop as UTF-8.
TEST(PageOptions, TheDataFolder) {
  const std::pair<fs::path, std::string> cases[] = {
      {fs::path(u8"C:/Users/Игрок/AppData/Local/Ортег"), "C:/Users/Игрок/AppData/Local/Ортег"},
      {fs::path("data"), "data"},
      {fs::path(), ""},
  };
  for (const auto& [folder, text] : cases) {
    EXPECT_EQ(options_for(folder, "0123").data_folder, text) << text;
  }
}

}  // namespace
}  // namespace app
