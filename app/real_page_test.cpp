// The bundled page itself (app/ui, as the program carries it) in a real WebKitGTK view under a
// real display, fed a fixture view through the window's real command interface, its art served
// by the program's own art scheme from a real data folder; what the page did is read back by
// evaluating script in it.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "app/art.h"
#include "app/generated.h"
#include "app/page_window.h"
#include "app/testing/window_driver.h"
#include "core/data_dir.h"
#include "core/env.h"
#include "core/lists.h"
#include "core/testing/temp_dir.h"
#include "proto/hash.h"

namespace app {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

std::string read_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The width and height a PNG's header gives.
std::pair<std::uint32_t, std::uint32_t> png_size(std::string_view png) {
  const auto at = [&](std::size_t offset) {
    std::uint32_t value = 0;
    for (std::size_t i = 0; i < 4; ++i) {
      value = value << 8 | static_cast<unsigned char>(png[offset + i]);
    }
    return value;
  };
  return png.size() >= 24 ? std::pair{at(16), at(20)} : std::pair{0u, 0u};
}

// How long a wait in the page may take before it counts as hung: a page load on a machine
// loaded many times over takes tens of seconds, and nothing here is timed.
constexpr auto kPageBound = std::chrono::minutes(3);

// The page's media monitor, placed while the page waits for its first view (before the
// background can start a video): counts every seek of any media element.
constexpr const char* kSeekMonitor =
    "window.__seeks = 0;"
    "document.addEventListener('seeking', () => { window.__seeks += 1; }, true);"
    "return true;";

class RealPageTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { displayed_ = gtk_init_check(nullptr, nullptr); }

  void SetUp() override {
    if (!displayed_) GTEST_SKIP() << "no display: the window tests run under xvfb-run";
    context_ = main::generated_context();
    view_ = read_text(ORTEG_SOURCE_DIR "/front/testdata/idle_news.json");
    ASSERT_FALSE(view_.empty());
    auto made = PageWindow::create(context_, context_.windows.front());
    ASSERT_TRUE(made.has_value()) << made.error().text;
    window_ = std::move(*made);
    window_->set_command_handler([this](std::string_view name, std::string_view, Reply reply) {
      names_.emplace_back(name);
      if (name == "view" && !monitored_) {
        monitored_ =
            app::testing::run_js(window_->web_view(), kSeekMonitor, kPageBound).value_or(false);
      }
      if (name == "shown") {
        // What the page shows at the moment it says it is shown; read before anything else
        // can reach it.
        drawn_at_shown_ =
            app::testing::run_js(window_->web_view(), kTitleText, kPageBound).value_or(json());
        // As the program does: the window appears once the page says so, and a visible
        // document is what lets the background move.
        gtk_widget_show(GTK_WIDGET(window_->window()));
      }
      reply.value(name == "view" ? view_ : "null");
    });
    // The art the page asks for is read from the data folder's art folder, checked against its
    // name, as the program serves it.
    main::register_art_scheme(*window_, [data = data_](std::string_view hash) {
      return core::lists::read_art(*data, hash);
    });
  }

  // Keeps `bytes` in the data folder's art folder; gives its content hash.
  std::string keep_art(std::string_view bytes) {
    const auto digest = proto::hash::sha256_hex(bytes);
    fs::create_directories(data_->art_path(*digest).parent_path());
    core::testing::write_file(data_->art_path(*digest), bytes);
    return digest->string();
  }

  // The view the page gets, its world showing `poster` and `video` (null for none).
  void show_world(const json& poster, const json& video) {
    json view = json::parse(view_);
    view["world"]["poster"] = poster;
    view["world"]["video"] = video;
    view["still"] = false;
    view_ = view.dump();
  }

  void load_until_shown() {
    window_->load();
    ASSERT_TRUE(app::testing::run_until([&] { return !drawn_at_shown_.is_null(); }, kPageBound));
  }

  static constexpr const char* kTitleText =
      "return document.body.innerText.includes('Файлы проверены 5 мин назад');";

  static inline bool displayed_ = false;
  core::testing::TempDir temp_;
  // Shared with the art requests' own threads, which may outlive a failed test's wait.
  std::shared_ptr<core::DataDir> data_ =
      std::make_shared<core::DataDir>(core::Env::system(), temp_ / "Orteg");
  Context context_;
  std::string view_;
  std::unique_ptr<PageWindow> window_;
  std::vector<std::string> names_;
  bool monitored_ = false;
  json drawn_at_shown_;
};

TEST_F(RealPageTest, TheFirstViewIsDrawnBeforeShownAndInlineScriptDoesNotRun) {
  load_until_shown();
  EXPECT_EQ(drawn_at_shown_, true) << "the page said shown before drawing its first view";
  ASSERT_FALSE(names_.empty());
  EXPECT_EQ(std::count(names_.begin(), names_.end(), "view"), 1);

  // A script element the page's own code did not bring: the page's policy keeps it from running.
  const auto ran = app::testing::run_js(window_->web_view(),
                                        "const s = document.createElement('script');"
                                        "s.textContent = 'window.inlineRan = true;';"
                                        "document.body.appendChild(s);"
                                        "await new Promise((done) => setTimeout(done, 0));"
                                        "return window.inlineRan === true;",
                                        kPageBound);
  ASSERT_TRUE(ran.has_value()) << ran.error();
  EXPECT_EQ(*ran, false);
}

TEST_F(RealPageTest, ThePosterLoadsThroughTheArtScheme) {
  const std::string poster = read_text(ORTEG_DEV_ART_FOLDER "/poster.png");
  ASSERT_FALSE(poster.empty()) << "the build draws the poster into " ORTEG_DEV_ART_FOLDER;
  const std::string hash = keep_art(poster);
  show_world(hash, nullptr);
  load_until_shown();

  // The picture has loaded or failed once `complete` holds; the page shows it only loaded.
  const auto got = app::testing::run_js(
      window_->web_view(),
      "const p = document.getElementById('poster');"
      "while (!(p.complete && p.getAttribute('src'))) {"
      "  await new Promise((done) => setTimeout(done, 50));"
      "}"
      "while (p.naturalWidth > 0 && p.hidden) await new Promise((done) => setTimeout(done, 50));"
      "return {src: p.getAttribute('src'), width: p.naturalWidth, height: p.naturalHeight,"
      "        hidden: p.hidden};",
      kPageBound);
  ASSERT_TRUE(got.has_value()) << got.error();
  const auto [width, height] = png_size(poster);
  ASSERT_GT(width, 0u);
  EXPECT_EQ(got->at("src"), "art://localhost/" + hash);
  EXPECT_EQ(got->at("width"), width) << got->dump();
  EXPECT_EQ(got->at("height"), height) << got->dump();
  EXPECT_EQ(got->at("hidden"), false);
}

TEST_F(RealPageTest, WhereH264IsSupportedTheLoopPassesThreeLapsWithoutASeek) {
  // The page tests' loop video: one second of H.264 in two fragments, made by ffmpeg at build
  // time.
  const std::string loop = read_text(ORTEG_PAGE_MEDIA "/loop.mp4");
  if (loop.empty()) {
    GTEST_SKIP() << "the test video " ORTEG_PAGE_MEDIA
                    "/loop.mp4 is missing (ffmpeg was not "
                    "found at build time)";
  }
  const std::string poster = read_text(ORTEG_DEV_ART_FOLDER "/poster.png");
  show_world(keep_art(poster), keep_art(loop));
  load_until_shown();
  ASSERT_TRUE(monitored_);

  const auto supported =
      app::testing::run_js(window_->web_view(),
                           "return typeof MediaSource === 'function' &&"
                           "    MediaSource.isTypeSupported('video/mp4; codecs=\"avc1.640028\"');",
                           kPageBound);
  ASSERT_TRUE(supported.has_value()) << supported.error();
  if (*supported != true) {
    const char* why =
        "this WebKitGTK reports H.264 (avc1.640028) unsupported for media sources: the seamless "
        "loop is not checked";
    std::printf("%s\n", why);
    GTEST_SKIP() << why;
  }

  // Past three and a half laps of the one-second video.
  const auto got = app::testing::run_js(
      window_->web_view(),
      "const v = document.getElementById('bg-video');"
      "const source = () => v.getAttribute('src') || '';"
      "while (!source().startsWith('blob:')) await new Promise((done) => setTimeout(done, 50));"
      "const src = source();"
      "while (v.currentTime <= 3.5) await new Promise((done) => setTimeout(done, 100));"
      "return {seeks: window.__seeks, src, now: source(), loop: v.loop,"
      "        time: v.currentTime, on: v.classList.contains('is-on')};",
      kPageBound);
  ASSERT_TRUE(got.has_value()) << got.error();
  EXPECT_EQ(got->at("seeks"), 0) << "playback never seeks: " << got->dump();
  EXPECT_TRUE(got->at("src").get<std::string>().starts_with("blob:")) << got->dump();
  EXPECT_EQ(got->at("now"), got->at("src")) << "the same source throughout";
  EXPECT_EQ(got->at("loop"), false) << "a media source loops by its laps, not by looping";
  EXPECT_EQ(got->at("on"), true);
}

}  // namespace
}  // namespace app
