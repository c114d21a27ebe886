// The bundled page itself (app/ui, as the program carries it) in a real WebKitGTK view under a
// real display, fed a fixture view through the window's real command interface; what the page
// did is read back by evaluating script in it.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "app/generated.h"
#include "app/page_window.h"
#include "app/testing/window_driver.h"

namespace app {
namespace {

using nlohmann::json;

std::string read_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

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
      if (name == "shown") {
        // What the page shows at the moment it says it is shown; read before anything else
        // can reach it.
        drawn_at_shown_ = app::testing::run_js(window_->web_view(), kTitleText).value_or(json());
      }
      reply.value(name == "view" ? view_ : "null");
    });
  }

  static constexpr const char* kTitleText =
      "return document.body.innerText.includes('Файлы проверены 5 мин назад');";

  static inline bool displayed_ = false;
  Context context_;
  std::string view_;
  std::unique_ptr<PageWindow> window_;
  std::vector<std::string> names_;
  json drawn_at_shown_;
};

TEST_F(RealPageTest, TheFirstViewIsDrawnBeforeShownAndInlineScriptDoesNotRun) {
  window_->load();
  ASSERT_TRUE(app::testing::run_until([&] { return !drawn_at_shown_.is_null(); }));
  EXPECT_EQ(drawn_at_shown_, true) << "the page said shown before drawing its first view";
  ASSERT_FALSE(names_.empty());
  EXPECT_EQ(std::count(names_.begin(), names_.end(), "view"), 1);

  // A script element the page's own code did not bring: the page's policy keeps it from running.
  const auto ran = app::testing::run_js(window_->web_view(),
                                        "const s = document.createElement('script');"
                                        "s.textContent = 'window.inlineRan = true;';"
                                        "document.body.appendChild(s);"
                                        "await new Promise((done) => setTimeout(done, 0));"
                                        "return window.inlineRan === true;");
  ASSERT_TRUE(ran.has_value()) << ran.error();
  EXPECT_EQ(*ran, false);
}

}  // namespace
}  // namespace app
