// The bundled page itself (app/ui, as the program carries it) in a real WebKitGTK view under a
// real display, fed a fixture view through the window's real command interface, its art served
// by the program's own art scheme from a real data folder; what the page did is read back by
// evaluating script in it.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <array>
#include <bit>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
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
#include "app/linux/testing/desktop.h"
#include "app/linux/testing/window_driver.h"
#include "app/page_window.h"
#include "core/env.h"
#include "core/files/data_dir.h"
#include "core/testing/temp_dir.h"
#include "game/catalog_refresh.h"
#include "proto/hash.h"

// After the toolkit and the C++ headers: Xlib's macros would reach them otherwise.
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/XTest.h>
#include <X11/extensions/shape.h>
#include <gdk/gdkx.h>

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

// The page's monitor, placed while the page waits for its first view (before the background can
// start a video or the window take a click): counts every seek of any media element and every
// press of a pointer button on the page.
constexpr const char* kSeekMonitor =
    "window.__seeks = 0;"
    "window.__presses = 0;"
    "document.addEventListener('seeking', () => { window.__seeks += 1; }, true);"
    "document.addEventListener('mousedown', () => { window.__presses += 1; }, true);"
    "return true;";

class RealPageTest : public ::testing::Test {
 protected:
  // The suite reads the screen back, so it runs on a display of its own whenever the toolkit has
  // none yet (ctest runs each suite in a process of its own): on the display that every test
  // shares, a window another test maps later lies above anything this one put beneath its
  // window, and the screen there shows that window instead. The display stays until the process
  // ends, after the toolkit's last use of it.
  static void SetUpTestSuite() {
    if (gdk_display_get_default() == nullptr) {
      static const app::testing::Desktop own("1280x1024");
      if (own.ready()) ::setenv("DISPLAY", own.display().c_str(), 1);
    }
    displayed_ = gtk_init_check(nullptr, nullptr);
  }

  void SetUp() override {
    if (!displayed_) GTEST_SKIP() << "no display: the window tests run under xvfb-run";
    // Only the loop's test looks at the world's motion; it asks for it again.
    app::testing::set_motion(app::testing::Motion::kReduced);
    context_ = main::generated_context();
    view_ = read_text(ORTEG_SOURCE_DIR "/front/testdata/idle_news.json");
    ASSERT_FALSE(view_.empty());
    auto made = PageWindow::create(context_, context_.windows.front(), {});
    ASSERT_TRUE(made.has_value()) << made.error().text;
    window_ = std::move(*made);
    window_->set_command_handler([this](std::string_view name, std::string_view, Reply reply) {
      names_.emplace_back(name);
      if (name == "view" && !monitored_) {
        monitored_ =
            app::testing::run_js(app::testing::web_view_of(*window_), kSeekMonitor, kPageBound)
                .value_or(false);
      }
      if (name == "shown") {
        // What the page shows at the moment it says it is shown; read before anything else
        // can reach it.
        drawn_at_shown_ =
            app::testing::run_js(app::testing::web_view_of(*window_), kTitleText, kPageBound)
                .value_or(json());
        if (at_shown_) at_shown_();
        // As the program does: the window, veiled while the page paints, comes onto the screen
        // once the page says so.
        window_->unveil();
      }
      reply.value(name == "view" ? view_ : "null");
    });
    // The art the page asks for is read from the data folder's art folder, checked against its
    // name, as the program serves it.
    main::register_art_scheme(*window_, [data = data_](std::string_view hash) {
      return game::catalog_refresh::read_art(*data, hash);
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

  // As the program does: the window is mapped but veiled while the page paints its first view.
  void load_until_shown() {
    window_->show_veiled();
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
  std::function<void()> at_shown_;  // runs when the page says shown, before the veil is lifted
};

TEST_F(RealPageTest, TheFirstViewIsDrawnBeforeShownAndInlineScriptDoesNotRun) {
  load_until_shown();
  EXPECT_EQ(drawn_at_shown_, true) << "the page said shown before drawing its first view";
  ASSERT_FALSE(names_.empty());
  EXPECT_EQ(std::count(names_.begin(), names_.end(), "view"), 1);

  // A script element the page's own code did not bring: the page's policy keeps it from running.
  const auto ran = app::testing::run_js(app::testing::web_view_of(*window_),
                                        "const s = document.createElement('script');"
                                        "s.textContent = 'window.inlineRan = true;';"
                                        "document.body.appendChild(s);"
                                        "await new Promise((done) => setTimeout(done, 0));"
                                        "return window.inlineRan === true;",
                                        kPageBound);
  ASSERT_TRUE(ran.has_value()) << ran.error();
  EXPECT_EQ(*ran, false);
}

// What the screen shows in the window's area, read back from the display (the root window holds
// every mapped window's pixels: the test display composites nothing).
struct ScreenSample {
  std::size_t pixels = 0;
  std::size_t light = 0;  // every channel at 200 or more: the toolkit theme's grey, not the ground
  bool uniform = true;
  std::array<std::uint8_t, 3> first{};
};

// The screen's pixels in an area as the server holds them, read through memory shared with it.
// The page paints only while the loop turns, and a sample is taken at every turn, so a slow read
// holds the page back: the same 4 MB read through the connection took 0.2 s at three times the
// cores' load (the server and the test taking turns at the socket's buffer), and the page then
// took minutes to reach the screen. Where the server shares no memory, through the connection.
// No image when the area cannot be read (partly off the screen).
class ScreenShot {
 public:
  ScreenShot(GdkDisplay* display, int x, int y, unsigned width, unsigned height)
      : display_(display), x11_(gdk_x11_display_get_xdisplay(display)) {
    gdk_x11_display_error_trap_push(display_);
    const bool shared = read_shared(x, y, width, height);
    if (gdk_x11_display_error_trap_pop(display_) != 0 || !shared) release();
    if (image_ != nullptr) return;
    gdk_x11_display_error_trap_push(display_);
    image_ = XGetImage(x11_, DefaultRootWindow(x11_), x, y, width, height, AllPlanes, ZPixmap);
    if (gdk_x11_display_error_trap_pop(display_) != 0) release();
  }
  ~ScreenShot() { release(); }
  ScreenShot(const ScreenShot&) = delete;
  ScreenShot& operator=(const ScreenShot&) = delete;

  [[nodiscard]] XImage* image() const { return image_; }

 private:
  bool read_shared(int x, int y, unsigned width, unsigned height) {
    if (XShmQueryExtension(x11_) != True) return false;
    const int screen = DefaultScreen(x11_);
    image_ = XShmCreateImage(x11_, DefaultVisual(x11_, screen),
                             static_cast<unsigned>(DefaultDepth(x11_, screen)), ZPixmap, nullptr,
                             &segment_, width, height);
    if (image_ == nullptr) return false;
    segment_.shmid = ::shmget(
        IPC_PRIVATE,
        static_cast<std::size_t>(image_->bytes_per_line) * static_cast<std::size_t>(image_->height),
        IPC_CREAT | 0600);
    if (segment_.shmid < 0) return false;
    void* at = ::shmat(segment_.shmid, nullptr, 0);
    // Removed now, gone once both sides have let go of it: a failed test leaves none behind.
    ::shmctl(segment_.shmid, IPC_RMID, nullptr);
    if (at == reinterpret_cast<void*>(-1)) return false;
    segment_.shmaddr = image_->data = static_cast<char*>(at);
    segment_.readOnly = False;
    attached_ = XShmAttach(x11_, &segment_) == True;
    return attached_ &&
           XShmGetImage(x11_, DefaultRootWindow(x11_), image_, x, y, AllPlanes) == True;
  }

  void release() {
    if (attached_) {
      gdk_x11_display_error_trap_push(display_);
      XShmDetach(x11_, &segment_);
      XSync(x11_, False);
      gdk_x11_display_error_trap_pop_ignored(display_);
      attached_ = false;
    }
    if (segment_.shmaddr != nullptr) {
      ::shmdt(segment_.shmaddr);
      segment_.shmaddr = nullptr;
      image_->data = nullptr;
    }
    if (image_ != nullptr) XDestroyImage(image_);
    image_ = nullptr;
  }

  GdkDisplay* display_;
  Display* x11_;
  XImage* image_ = nullptr;
  XShmSegmentInfo segment_{};
  bool attached_ = false;
};

// Looked at as cheaply as it is read: a row with the first row's bytes is one colour with it,
// and the light pixels are counted only in a sample of more than one colour (one of one colour
// is all light or none).
std::optional<ScreenSample> sample_screen(GtkWindow* window) {
  GdkWindow* surface = gtk_widget_get_window(GTK_WIDGET(window));
  if (surface == nullptr || gdk_window_is_viewable(surface) == FALSE) return std::nullopt;
  int x = 0, y = 0;
  gdk_window_get_origin(surface, &x, &y);
  const ScreenShot shot(gdk_window_get_display(surface), x, y,
                        static_cast<unsigned>(gdk_window_get_width(surface)),
                        static_cast<unsigned>(gdk_window_get_height(surface)));
  XImage* image = shot.image();
  if (image == nullptr) return std::nullopt;
  const auto channel = [](unsigned long pixel, unsigned long mask) {
    if (mask == 0) return std::uint8_t{0};
    while ((mask & 1) == 0) {
      mask >>= 1;
      pixel >>= 1;
    }
    return static_cast<std::uint8_t>((pixel & mask) * 255 / mask);
  };
  const auto rgb = [&](unsigned long pixel) {
    return std::array<std::uint8_t, 3>{channel(pixel, image->red_mask),
                                       channel(pixel, image->green_mask),
                                       channel(pixel, image->blue_mask)};
  };
  const auto is_light = [](const std::array<std::uint8_t, 3>& p) {
    return p[0] >= 200 && p[1] >= 200 && p[2] >= 200;
  };
  // Each pixel as the server holds it: on the test displays 32 bits in the machine's order,
  // read in place; another layout through Xlib, pixel by pixel.
  const bool direct =
      image->bits_per_pixel == 32 &&
      image->byte_order == (std::endian::native == std::endian::little ? LSBFirst : MSBFirst);
  const auto pixel = [&](int column, int row) -> unsigned long {
    if (!direct) return XGetPixel(image, column, row);
    std::uint32_t value = 0;
    std::memcpy(&value, image->data + row * image->bytes_per_line + column * 4, sizeof value);
    return value;
  };
  const unsigned long colour = image->red_mask | image->green_mask | image->blue_mask;
  ScreenSample sample;
  sample.pixels = static_cast<std::size_t>(image->width) * static_cast<std::size_t>(image->height);
  const unsigned long first = sample.pixels == 0 ? 0 : pixel(0, 0) & colour;
  sample.first = rgb(first);
  const std::size_t row_bytes = static_cast<std::size_t>(image->width) * 4;
  for (int row = 0; row < image->height && sample.uniform; ++row) {
    if (direct && row > 0 &&
        std::memcmp(image->data + row * image->bytes_per_line, image->data, row_bytes) == 0) {
      continue;
    }
    for (int column = 0; column < image->width; ++column) {
      if ((pixel(column, row) & colour) != first) {
        sample.uniform = false;
        break;
      }
    }
  }
  if (sample.uniform) {
    sample.light = is_light(sample.first) ? sample.pixels : 0;
  } else {
    for (int row = 0; row < image->height; ++row) {
      for (int column = 0; column < image->width; ++column) {
        if (is_light(rgb(pixel(column, row)))) ++sample.light;
      }
    }
  }
  return sample;
}

// From the window's mapping until the page's first view is on the screen, the window's area
// shows the ground colour and nothing light: the page says it is shown once it has drawn, but
// its frame reaches the screen only a moment later, on a loaded machine seconds later.
TEST_F(RealPageTest, NoLightPixelShowsFromTheWindowsMappingToTheFirstView) {
  show_world(keep_art(read_text(ORTEG_DEV_ART_FOLDER "/poster.png")), nullptr);
  bool mapped = false;
  g_signal_connect(app::testing::gtk_window_of(*window_), "map-event",
                   G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer data) -> gboolean {
                     *static_cast<bool*>(data) = true;
                     return FALSE;
                   }),
                   &mapped);
  // Sampled on every turn of the loop, which the steady tick of `run_until` keeps turning while
  // the view waits for its web process.
  std::vector<ScreenSample> before;  // the samples while the window's area is all one colour
  std::optional<ScreenSample> first_view;
  window_->show_veiled();
  window_->load();
  ASSERT_TRUE(app::testing::run_until(
      [&] {
        if (!mapped) return false;
        auto sample = sample_screen(app::testing::gtk_window_of(*window_));
        if (!sample) return false;
        if (!sample->uniform) {
          first_view = sample;
          return true;
        }
        before.push_back(*sample);
        return false;
      },
      kPageBound));
  g_signal_handlers_disconnect_by_data(app::testing::gtk_window_of(*window_), &mapped);

  for (const ScreenSample& sample : before) {
    EXPECT_EQ(sample.light, 0u) << "the window showed rgb(" << int{sample.first[0]} << ", "
                                << int{sample.first[1]} << ", " << int{sample.first[2]}
                                << ") before the page";
    EXPECT_LT(sample.first[0] + sample.first[1] + sample.first[2], 3 * 48);
  }
  // The first view itself has light letters, but no light flood: the poster and the ground
  // make the most of it.
  EXPECT_LT(first_view->light * 4, first_view->pixels)
      << first_view->light << " light pixels of " << first_view->pixels;
}

// Until the page has painted its first view its window is on the screen only as far as the
// toolkit and the engine can tell, so that the page paints: the screen shows what lies beneath it,
// and a click there reaches what lies beneath. Once the page says it is shown, the painted view
// takes the window's place without a flat ground between.
TEST_F(RealPageTest, TheScreenShowsWhatLiesBeneathTheWindowUntilItsFirstViewIsPainted) {
  show_world(keep_art(read_text(ORTEG_DEV_ART_FOLDER "/poster.png")), nullptr);
  // Beneath: a window of the X server's own over the whole screen, in a colour the page has none
  // of, on a connection of its own.
  constexpr std::array<std::uint8_t, 3> kBeneath = {255, 0, 255};
  struct Beneath {
    Display* x11 = XOpenDisplay(nullptr);
    ::Window window = 0;
    ~Beneath() {
      if (x11 == nullptr) return;
      if (window != 0) XDestroyWindow(x11, window);
      XCloseDisplay(x11);
    }
  } beneath;
  ASSERT_NE(beneath.x11, nullptr);
  const int number = DefaultScreen(beneath.x11);
  XSetWindowAttributes attributes{};
  attributes.background_pixel = 0xff00ff;
  attributes.override_redirect = True;
  beneath.window =
      XCreateWindow(beneath.x11, RootWindow(beneath.x11, number), 0, 0,
                    static_cast<unsigned>(DisplayWidth(beneath.x11, number)),
                    static_cast<unsigned>(DisplayHeight(beneath.x11, number)), 0, CopyFromParent,
                    InputOutput, CopyFromParent, CWBackPixel | CWOverrideRedirect, &attributes);
  XMapWindow(beneath.x11, beneath.window);
  XSync(beneath.x11, False);
  const auto all_beneath = [&](const ScreenSample& sample) {
    return sample.uniform && sample.first == kBeneath;
  };

  // When the page says its first view is painted, the window is still veiled: the screen shows
  // what lies beneath, the window takes no input anywhere, and a click in the middle of the
  // window does not reach the page. Where the click lands instead is not asked (on a display
  // shared with other tests, their windows may lie there); the empty input shape says that no
  // click could have reached this window.
  std::optional<ScreenSample> at_shown;
  int input_rectangles = -1;
  Display* x11 = gdk_x11_get_default_xdisplay();
  at_shown_ = [&] {
    at_shown = sample_screen(app::testing::gtk_window_of(*window_));
    const ::Window own = gdk_x11_window_get_xid(
        gtk_widget_get_window(GTK_WIDGET(app::testing::gtk_window_of(*window_))));
    int ordering = 0;
    XRectangle* rectangles =
        XShapeGetRectangles(x11, own, ShapeInput, &input_rectangles, &ordering);
    if (rectangles != nullptr) XFree(rectangles);
    int x = 0, y = 0;
    gdk_window_get_origin(gtk_widget_get_window(GTK_WIDGET(app::testing::gtk_window_of(*window_))),
                          &x, &y);
    // A grab this process may hold from an earlier test (a window drag it started) would take
    // the click from whatever lies under the pointer.
    XUngrabPointer(x11, CurrentTime);
    XTestFakeMotionEvent(x11, -1, x + 640, y + 400, CurrentTime);
    XTestFakeButtonEvent(x11, 1, True, CurrentTime);
    XTestFakeButtonEvent(x11, 1, False, CurrentTime);
    XSync(x11, False);
  };
  load_until_shown();
  ASSERT_TRUE(at_shown.has_value()) << "the veiled window was not viewable";
  EXPECT_TRUE(all_beneath(*at_shown))
      << "the veiled window showed rgb(" << int{at_shown->first[0]} << ", "
      << int{at_shown->first[1]} << ", " << int{at_shown->first[2]} << ")";
  EXPECT_EQ(drawn_at_shown_, true);
  EXPECT_EQ(input_rectangles, 0) << "the veiled window takes input";
  const auto presses = app::testing::run_js(app::testing::web_view_of(*window_),
                                            "return window.__presses;", kPageBound);
  ASSERT_TRUE(presses.has_value()) << presses.error();
  EXPECT_EQ(*presses, 0) << "a click before the reveal reached the page";

  // Lifted: the first sample that is not what lies beneath shows the painted view, neither a
  // flat ground nor a flood of light.
  std::optional<ScreenSample> revealed;
  ASSERT_TRUE(app::testing::run_until(
      [&] {
        const auto sample = sample_screen(app::testing::gtk_window_of(*window_));
        if (sample && !all_beneath(*sample)) revealed = sample;
        return revealed.has_value();
      },
      kPageBound));
  EXPECT_FALSE(revealed->uniform) << "the window showed only rgb(" << int{revealed->first[0]}
                                  << ", " << int{revealed->first[1]} << ", "
                                  << int{revealed->first[2]} << ")";
  EXPECT_LT(revealed->light * 4, revealed->pixels);
}

TEST_F(RealPageTest, ThePosterLoadsThroughTheArtScheme) {
  const std::string poster = read_text(ORTEG_DEV_ART_FOLDER "/poster.png");
  ASSERT_FALSE(poster.empty()) << "the build draws the poster into " ORTEG_DEV_ART_FOLDER;
  const std::string hash = keep_art(poster);
  show_world(hash, nullptr);
  load_until_shown();

  // The picture has loaded or failed once `complete` holds; the page shows it only loaded.
  const auto got = app::testing::run_js(
      app::testing::web_view_of(*window_),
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
  app::testing::set_motion(app::testing::Motion::kFull);
  load_until_shown();
  ASSERT_TRUE(monitored_);

  const auto supported =
      app::testing::run_js(app::testing::web_view_of(*window_),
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
      app::testing::web_view_of(*window_),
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
