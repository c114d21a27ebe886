// The world's sign and the page's script as the player's WebKitGTK draws and runs them: the
// bundled page in a real window under a real display, fed fixture views through the window's
// real command interface. The browser tests check the same in Chromium; the two engines differ
// in how they clip a mask and in which script syntax they take.
#include <cairo.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "app/generated.h"
#include "app/linux/testing/window_driver.h"
#include "app/page_window.h"

namespace app {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// A page load on a machine loaded many times over takes tens of seconds; nothing here is timed.
constexpr auto kSignBound = std::chrono::minutes(3);

// Placed at document start, before the page's own scripts: every error the page's scripts
// throw or leave unhandled, a script that does not parse included.
constexpr const char* kErrorLog =
    "window.__errors = [];"
    "addEventListener('error', (e) => {"
    "  window.__errors.push(String(e.message || (e.target && e.target.src) || e.type));"
    "}, true);"
    "addEventListener('unhandledrejection', (e) => {"
    "  window.__errors.push('unhandled: ' + String(e.reason && e.reason.message || e.reason));"
    "});";

// The sign's lines with their clear bands (in page pixels, as the sign's stylesheet places them:
// from 47 % to 52.5 % of the line's own height under its padding) and a box around the sign
// with room for the marks above its first line and below its last.
constexpr const char* kSignLayout =
    "await document.fonts.ready;"
    "await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));"
    "const logo = document.getElementById('logo');"
    "if (!logo || logo.hidden) return null;"
    "const bands = [...logo.querySelectorAll('.l1, .l2')].filter((el) => !el.hidden)"
    "    .map((el) => {"
    "      const r = el.getBoundingClientRect();"
    "      const s = getComputedStyle(el);"
    "      const top = r.top + parseFloat(s.paddingTop);"
    "      const bottom = r.bottom - parseFloat(s.paddingBottom);"
    "      return [top + (bottom - top) * .47, top + (bottom - top) * .525];"
    "    });"
    "const r = logo.getBoundingClientRect();"
    "const margin = parseFloat(getComputedStyle(logo).fontSize) * .6;"
    "return {bands, x: Math.max(0, Math.floor(r.left - margin)),"
    "        y: Math.max(0, Math.floor(r.top - margin)),"
    "        right: Math.min(innerWidth, Math.ceil(r.right + margin)),"
    "        bottom: Math.min(innerHeight, Math.ceil(r.bottom + margin))};";

// Sheets of the test's own, adopted through the object model (the page's policy refuses inline
// styles). `kAlone` leaves the sign alone on the page's ground; `kBare` takes its masks off;
// `kOldRoom` gives the lines the mask they had before they took room for their ink (the box of
// the line only), to show that the check below sees a cut mark in this engine; `kBare` is as
// specific as that and comes after it, so it takes those masks off too.
constexpr const char* kAlone =
    "body * { visibility: hidden !important; transition: none !important;"
    "         animation: none !important; }"
    "#logo, #logo * { visibility: visible !important; }";
constexpr const char* kBare =
    "#logo *, #logo .l1, #logo .l2 { -webkit-mask-image: none !important;"
    "                                 mask-image: none !important; }";
constexpr const char* kOldRoom =
    "#logo .l1, #logo .l2 { margin: 0 !important; padding: 0 !important;"
    "  -webkit-mask-image: linear-gradient(180deg, #000 47%, transparent 47%, transparent 52.5%,"
    "                                      #000 52.5%) !important; }";

std::string adopt(std::string_view css) {
  return "const sheet = new CSSStyleSheet(); sheet.replaceSync(" + json(css).dump() +
         "); document.adoptedStyleSheets = [...document.adoptedStyleSheets, sheet];"
         "await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));"
         "return document.adoptedStyleSheets.length;";
}
constexpr const char* kDropSheets = "document.adoptedStyleSheets = []; return true;";

std::string read_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

struct SurfaceDeleter {
  void operator()(cairo_surface_t* surface) const { cairo_surface_destroy(surface); }
};
using Surface = std::unique_ptr<cairo_surface_t, SurfaceDeleter>;

// What the view shows now, drawn by the view itself at the page's own scale.
Surface snapshot(WebKitWebView* view) {
  struct Shot {
    bool done = false;
    cairo_surface_t* surface = nullptr;
  } shot;
  webkit_web_view_get_snapshot(
      view, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        auto* out = static_cast<Shot*>(data);
        out->surface =
            webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, nullptr);
        out->done = true;
      },
      &shot);
  // The answer always comes; the shot is the view's own and outlives a failed wait.
  if (!app::testing::run_until([&] { return shot.done; }, kSignBound)) return nullptr;
  if (shot.surface != nullptr) cairo_surface_flush(shot.surface);
  return Surface(shot.surface);
}

// The pixels outside every line's band (with a pixel and a half of anti-aliased slack at its
// edges) where the sign drawn with its masks differs from the sign drawn without them: ink that
// a mask cut. The bands are the only place the masks may take ink away.
std::size_t cut_pixels(cairo_surface_t* masked, cairo_surface_t* bare, const json& layout) {
  const int width = cairo_image_surface_get_width(masked);
  const int height = cairo_image_surface_get_height(masked);
  if (width != cairo_image_surface_get_width(bare) ||
      height != cairo_image_surface_get_height(bare)) {
    return static_cast<std::size_t>(-1);
  }
  const int stride = cairo_image_surface_get_stride(masked);
  const unsigned char* a = cairo_image_surface_get_data(masked);
  const unsigned char* b = cairo_image_surface_get_data(bare);
  const auto in_band = [&](double y) {
    for (const auto& band : layout.at("bands")) {
      if (y >= band[0].get<double>() - 1.5 && y <= band[1].get<double>() + 1.5) return true;
    }
    return false;
  };
  std::size_t cut = 0;
  for (int y = layout.at("y").get<int>(); y < std::min(height, layout.at("bottom").get<int>());
       ++y) {
    if (in_band(y + .5)) continue;
    for (int x = layout.at("x").get<int>(); x < std::min(width, layout.at("right").get<int>());
         ++x) {
      int diff = 0;
      for (int c = 0; c < 3; ++c) {  // blue, green, red of a native-endian ARGB word
        diff = std::max(diff, std::abs(a[y * stride + x * 4 + c] - b[y * stride + x * 4 + c]));
      }
      if (diff > 24) ++cut;
    }
  }
  return cut;
}

class RealSignTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { displayed_ = gtk_init_check(nullptr, nullptr); }

  void SetUp() override {
    if (!displayed_) GTEST_SKIP() << "no display: the window tests run under xvfb-run";
    app::testing::set_motion(app::testing::Motion::kReduced);
    context_ = main::generated_context();
    auto made = PageWindow::create(context_, context_.windows.front(), {});
    ASSERT_TRUE(made.has_value()) << made.error().text;
    window_ = std::move(*made);
    window_->set_command_handler([this](std::string_view name, std::string_view, Reply reply) {
      if (name == "shown") {
        shown_ = true;
        window_->unveil();
      }
      reply.value(name == "view" ? view_.dump() : "null");
    });
    WebKitUserScript* log =
        webkit_user_script_new(kErrorLog, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(
        webkit_web_view_get_user_content_manager(app::testing::web_view_of(*window_)), log);
    webkit_user_script_unref(log);
  }

  // As the program does: the window is mapped but veiled while the page paints its first view,
  // which the page waits for before it says it is shown.
  void load_until_shown() {
    window_->show_veiled();
    window_->load();
    ASSERT_TRUE(app::testing::run_until([&] { return shown_; }, kSignBound))
        << "the page never said it was shown";
  }

  json run(const std::string& body) {
    auto got = app::testing::run_js(app::testing::web_view_of(*window_), body, kSignBound);
    EXPECT_TRUE(got.has_value()) << got.error();
    return got.value_or(json());
  }

  // What the page's scripts threw, as the error log placed before them kept it.
  json errors() { return run("return window.__errors === undefined ? null : window.__errors;"); }

  // Keeps `surface` as `name` under the build tree's test output (app/), where one is given.
  static void keep(cairo_surface_t* surface, const std::string& name) {
    const char* build = std::getenv("ORTEG_BUILD_DIR");
    if (build == nullptr || surface == nullptr) return;
    const fs::path folder = fs::path(build) / "test-output" / "app";
    fs::create_directories(folder);
    EXPECT_EQ(cairo_surface_write_to_png(surface, (folder / name).c_str()), CAIRO_STATUS_SUCCESS);
  }

  static inline bool displayed_ = false;
  Context context_;
  json view_;
  std::unique_ptr<PageWindow> window_;
  bool shown_ = false;
};

// A sign whose both lines hold every letter with a mark above (Й, Ё) or a tail below (Щ, Ц, Д)
// on the main screen: each mask takes ink only in its line's clear band.
TEST_F(RealSignTest, TheSignsMarksAboveAndTailsBelowAreWhole) {
  view_ = json::parse(read_text(ORTEG_SOURCE_DIR "/front/testdata/idle_news.json"));
  view_["world"]["first"] = "Йёщцд";
  view_["world"]["rest"] = "Дцщёй Ёж";
  view_["world"]["title"] = "Йёщцд дцщёй ёж";
  view_["world"]["poster"] = nullptr;
  view_["still"] = true;
  load_until_shown();

  const json layout = run(kSignLayout);
  ASSERT_TRUE(layout.is_object()) << "the sign is not shown";
  ASSERT_EQ(layout.at("bands").size(), 2u) << layout.dump();
  const Surface window = snapshot(app::testing::web_view_of(*window_));
  ASSERT_NE(window, nullptr);
  keep(window.get(), "sign.png");

  ASSERT_TRUE(run(adopt(kAlone)).is_number());
  const Surface masked = snapshot(app::testing::web_view_of(*window_));
  ASSERT_TRUE(run(adopt(kBare)).is_number());
  const Surface bare = snapshot(app::testing::web_view_of(*window_));
  ASSERT_TRUE(masked && bare);
  EXPECT_EQ(cut_pixels(masked.get(), bare.get(), layout), 0u)
      << "the sign's masks cut ink outside their bands: " << layout.dump();

  // The check itself: the lines' old masks, the box of the line only, cut the breves, the dots
  // and the tails, and the same comparison sees it in this engine.
  ASSERT_TRUE(run(kDropSheets).get<bool>());
  ASSERT_TRUE(run(adopt(kAlone)).is_number());
  ASSERT_TRUE(run(adopt(kOldRoom)).is_number());
  const Surface old_masked = snapshot(app::testing::web_view_of(*window_));
  ASSERT_TRUE(run(adopt(kBare)).is_number());
  const Surface old_bare = snapshot(app::testing::web_view_of(*window_));
  ASSERT_TRUE(old_masked && old_bare);
  keep(old_masked.get(), "sign-old-mask.png");
  EXPECT_GT(cut_pixels(old_masked.get(), old_bare.get(), layout), 100u)
      << "the check does not see the marks the old masks cut";

  EXPECT_EQ(errors(), json::array());
}

// The crash title binds a one-letter word to the next with a lookbehind in its expression; an
// engine without lookbehind would refuse the whole script, and the page would never show.
TEST_F(RealSignTest, TheCrashTitleBindsOneLetterWordsInThisEngine) {
  view_ = json::parse(read_text(ORTEG_SOURCE_DIR "/front/testdata/crashed.json"));
  view_["crash"]["title"] = "Игра упала и не ответила в срок";
  view_["world"]["poster"] = nullptr;
  view_["still"] = true;
  load_until_shown();

  const json title =
      run("const h = document.getElementById('crash-h');"
          "while (!h.textContent) await new Promise((r) => setTimeout(r, 20));"
          "return h.textContent;");
  EXPECT_EQ(title, "Игра упала и\u00a0не ответила в\u00a0срок");
  EXPECT_EQ(errors(), json::array());
}

// Several long world names shrink the tabs, and each keeps its first word readable (its title
// no narrower than that word and the ellipsis in this engine's drawing of the face) and its
// whole name on hover.
TEST_F(RealSignTest, LongTabNamesKeepTheirFirstWordAndTheWholeNameOnHover) {
  view_ = json::parse(read_text(ORTEG_SOURCE_DIR "/front/testdata/idle_news.json"));
  view_["world"]["poster"] = nullptr;
  view_["still"] = true;
  const std::vector<std::string> names = {"Северный предел вечной мерзлоты",
                                          "Южные острова тёплого моря", "Щедрые долины Цитадели",
                                          "Ёлочный край"};
  view_["tabs"] = json::array();
  for (const auto& name : names) view_["tabs"].push_back({{"title", name}, {"selected", false}});
  view_["tabs"][0]["selected"] = true;
  load_until_shown();

  const json tabs =
      run("await document.fonts.ready;"
          "await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));"
          "return [...document.querySelectorAll('#tabs .world-tab:not(:disabled)')].map((tab) => {"
          "  const title = tab.querySelector('.title');"
          "  const probe = title.cloneNode(false);"
          "  probe.textContent = title.textContent.trim().split(/\\s+/)[0] + '\u2026';"
          "  probe.style.position = 'absolute';"
          "  probe.style.overflow = 'visible';"
          "  tab.append(probe);"
          "  const word = probe.getBoundingClientRect().width;"
          "  probe.remove();"
          "  return {hover: tab.title, shown: title.getBoundingClientRect().width, word};"
          "});");
  ASSERT_TRUE(tabs.is_array());
  ASSERT_EQ(tabs.size(), names.size()) << tabs.dump();
  for (std::size_t i = 0; i < names.size(); ++i) {
    SCOPED_TRACE(names[i]);
    EXPECT_EQ(tabs[i].at("hover"), names[i]);
    EXPECT_GE(tabs[i].at("shown").get<double>() + 0.5, tabs[i].at("word").get<double>())
        << tabs.dump();
  }
  EXPECT_EQ(errors(), json::array());
}

// The error log the two tests above read does see an error the page throws.
TEST_F(RealSignTest, TheErrorLogSeesAnErrorThePageThrows) {
  view_ = json::parse(read_text(ORTEG_SOURCE_DIR "/front/testdata/idle_news.json"));
  view_["world"]["poster"] = nullptr;
  load_until_shown();
  ASSERT_EQ(errors(), json::array());
  run("setTimeout(() => { throw new Error('thrown by the test'); }, 0);"
      "await new Promise((r) => setTimeout(r, 50));"
      "return true;");
  const json got = errors();
  ASSERT_TRUE(got.is_array());
  ASSERT_EQ(got.size(), 1u) << got.dump();
  EXPECT_NE(got[0].get<std::string>().find("thrown by the test"), std::string::npos) << got.dump();
}

}  // namespace
}  // namespace app
