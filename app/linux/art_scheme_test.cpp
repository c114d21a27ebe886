// The art scheme through a real web view of this system (under xvfb-run in CI): the page's own
// fetch() of the shown world's art.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <nlohmann/json.hpp>
#include <string>

#include "app/art.h"
#include "app/context.h"
#include "app/generated.h"
#include "app/linux/testing/window_driver.h"
#include "app/page_window.h"
#include "app/testing/art_world.h"

namespace app::generated {
std::span<const page::PageFile> fixture_files();
}  // namespace app::generated

namespace app {
namespace {

using testing::ArtWorld;
using testing::digest_of;

class ArtSchemeTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { displayed_ = gtk_init_check(nullptr, nullptr); }

  void SetUp() override {
    if (!displayed_) GTEST_SKIP() << "no display: the window tests run under xvfb-run";
    context_ = main::generated_context();
    context_.page_files = generated::fixture_files();
    auto made = PageWindow::create(context_, context_.windows.front(), {});
    ASSERT_TRUE(made) << made.error().text;
    window_ = std::move(*made);
    window_->set_command_handler([this](std::string_view name, std::string_view, Reply reply) {
      if (name == "loaded") loaded_ = true;
      reply.value("null");
    });
    main::register_art_scheme(*window_, world_.lookup());
    window_->load();
    ASSERT_TRUE(testing::run_until([&] { return loaded_; }));
  }

  // What the page's fetch() of the art address of `hash` gives: the status, the type and the
  // body's length and SHA-256, or the text of the error it threw.
  nlohmann::json fetch(const std::string& hash) {
    const auto got = testing::run_js(
        app::testing::web_view_of(*window_),
        "try {"
        "  const r = await fetch(shell.address(" +
            nlohmann::json(hash).dump() +
            ", 'art'));"
            "  const body = await r.arrayBuffer();"
            "  const digest = new Uint8Array(await crypto.subtle.digest('SHA-256', body));"
            "  return {status: r.status, type: r.headers.get('content-type'), size: "
            "body.byteLength,"
            "          sha256: [...digest].map((b) => b.toString(16).padStart(2, '0')).join('')};"
            "} catch (e) { return {error: String(e)}; }");
    return got ? *got : nlohmann::json{{"error", got.error()}};
  }

  static inline bool displayed_ = false;
  ArtWorld world_;
  Context context_;
  std::unique_ptr<PageWindow> window_;
  bool loaded_ = false;
};

TEST_F(ArtSchemeTest, PageFetchesTheShownWorldsPosterAndVideo) {
  for (const std::string* bytes : {&world_.poster, &world_.video}) {
    const std::string hash = digest_of(*bytes);
    const auto got = fetch(hash);
    ASSERT_FALSE(got.contains("error")) << got.dump();
    EXPECT_EQ(got["status"], 200);
    EXPECT_EQ(got["type"], bytes == &world_.poster ? "image/png" : "video/mp4");
    EXPECT_EQ(got["size"], bytes->size());
    EXPECT_EQ(got["sha256"], hash);
  }
  // Read on a thread of the request's own, not on the event loop.
  EXPECT_NE(world_.looked_from.load(), std::this_thread::get_id());
}

// A 404 carries no permission for the page's origin, so its fetch() fails.
TEST_F(ArtSchemeTest, PageCannotFetchAnotherWorldsArt) {
  EXPECT_EQ(fetch(digest_of(world_.poster))["status"], 200);
  world_.show(digest_of(world_.other), std::nullopt);
  EXPECT_TRUE(fetch(digest_of(world_.poster)).contains("error"));
  EXPECT_EQ(fetch(digest_of(world_.other))["status"], 200);
}

// Many requests at once each get their answer.
TEST_F(ArtSchemeTest, ManyRequestsAtOnce) {
  const std::string hash = digest_of(world_.video);
  const auto got =
      testing::run_js(app::testing::web_view_of(*window_),
                      "const url = shell.address(" + nlohmann::json(hash).dump() +
                          ", 'art');"
                          "const all = await Promise.all([...Array(24)].map(() => fetch(url)"
                          "    .then((r) => r.arrayBuffer()).then((b) => b.byteLength)));"
                          "return all.filter((n) => n === " +
                          std::to_string(world_.video.size()) + ").length;");
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(*got, 24);
}

}  // namespace
}  // namespace app
