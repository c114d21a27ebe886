// The program's entry. The pure parts are tables; the rest runs the real `orteg` program on a
// desktop of the test's own (app/testing/desktop.h).
#include "app/main.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "app/icon.h"
#include "app/linux/testing/desktop.h"
#include "platform/process.h"

namespace app::main {
namespace {

namespace process = platform::process;
using app::testing::Desktop;
using app::testing::drain;
using app::testing::ended;
using app::testing::eventually;
using app::testing::passed_on;
using app::testing::Ran;
using app::testing::XWindow;

TEST(BusName, PartsBeginningWithADigitGetAnUnderscore) {
  struct Case {
    const char* app_id;
    const char* name;
  };
  for (const auto& c : std::initializer_list<Case>{
           {"dev.orteg.launcher", "dev.orteg.launcher"},
           {"ru.1orteg.app", "ru._1orteg.app"},
           {"7seas.launcher", "_7seas.launcher"},
           {"a.b2.c3d", "a.b2.c3d"},
       }) {
    EXPECT_EQ(bus_name(c.app_id), c.name);
  }
}

TEST(Main, AContextThreadThatCannotStartEndsWith101) {
  ::testing::internal::CaptureStderr();
  // A stack of one byte is refused by the system before the thread starts.
  const int code = main(Startup{.args = {"orteg"}, .context_stack = 1, .registrations = {}});
  const std::string printed = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(code, 101);
  EXPECT_EQ(printed, "Ортег: the window context could not be built: Invalid argument\n");
}

TEST(Program, ThePageShowsTheWindowAndASecondStartRevealsIt) {
  Desktop desktop("1280x1024", /*window_manager=*/true);
  ASSERT_TRUE(desktop.ready());
  auto first = desktop.start();
  std::optional<XWindow> window;
  ASSERT_TRUE(eventually([&] { return (window = desktop.window()).has_value(); }))
      << desktop.errors();
  // Setup maps the window off the screen; the page's `shown`, once it has painted, puts it on.
  EXPECT_TRUE(eventually([&] { return desktop.on_screen(*window); }));

  desktop.minimize(*window);
  ASSERT_TRUE(eventually([&] { return !desktop.viewable(*window); }));
  const Ran second = desktop.run();
  EXPECT_EQ(second.code, 0) << second.err;
  EXPECT_TRUE(eventually([&] { return desktop.on_screen(*window); }));

  ASSERT_EQ(::kill(static_cast<pid_t>(first.id()), SIGTERM), 0);
  // A signal that ends the launcher is told in its code, as a shell tells it.
  EXPECT_EQ(ended(first), 128 + SIGTERM) << desktop.errors();
}

// The window manager is asked to bring the window forward before the window comes onto the
// screen, not after: a minimize the player (or a test) sends once the window shows would
// otherwise meet the late activation, which undoes it. On a busy machine the launcher's main
// thread was seen to send its activation long after the veil was lifted, and a window minimized
// in between came back and stayed.
TEST(Program, TheWindowIsBroughtForwardBeforeItComesOntoTheScreen) {
  Desktop desktop("1280x1024", /*window_manager=*/true);
  ASSERT_TRUE(desktop.ready());
  app::testing::WindowRequests requests(desktop.display());
  ASSERT_TRUE(requests.recording());
  auto first = desktop.start();
  std::optional<XWindow> window;
  ASSERT_TRUE(eventually([&] { return (window = desktop.window()).has_value(); }))
      << desktop.errors();
  using Request = app::testing::WindowRequests::Request;
  using Kind = app::testing::WindowRequests::Kind;
  const Request activate{Kind::kActivate, *window}, lift{Kind::kLift, *window};
  std::vector<Request> taken;
  const auto has = [&](const Request& request) {
    return std::ranges::find(taken, request) != taken.end();
  };
  EXPECT_TRUE(eventually([&] {
    taken = requests.taken();
    return has(activate) && has(lift);
  })) << desktop.errors();
  EXPECT_LT(std::ranges::find(taken, activate) - taken.begin(),
            std::ranges::find(taken, lift) - taken.begin());

  ASSERT_EQ(::kill(static_cast<pid_t>(first.id()), SIGTERM), 0);
  // A signal that ends the launcher is told in its code, as a shell tells it.
  EXPECT_EQ(ended(first), 128 + SIGTERM) << desktop.errors();
}

TEST(Program, TheCloseButtonWithNoWorkEndsTheProgram) {
  Desktop desktop("1280x1024");
  ASSERT_TRUE(desktop.ready());
  auto first = desktop.start();
  std::optional<XWindow> window;
  ASSERT_TRUE(eventually([&] { return (window = desktop.window()).has_value(); }))
      << desktop.errors();
  desktop.close(*window);
  EXPECT_EQ(ended(first), 0) << desktop.errors();
}

TEST(Program, FitsTheWindowToTheScreen) {
  struct Case {
    std::string screen;
    std::array<int, 4> geometry;  // x, y, width, height
  };
  for (const auto& c : std::vector<Case>{
           {"1366x728", {100, 0, 1165, 728}},
           {"1920x1030", {320, 115, 1280, 800}},
           // Smaller than the window at three quarters: still all on the screen.
           {"800x600", {0, 50, 800, 500}},
           {"800x560", {0, 30, 800, 500}},
       }) {
    SCOPED_TRACE(c.screen);
    Desktop desktop(c.screen);
    ASSERT_TRUE(desktop.ready());
    auto first = desktop.start();
    std::optional<XWindow> window;
    ASSERT_TRUE(eventually([&] { return (window = desktop.window()).has_value(); }))
        << desktop.errors();
    const Ran second = desktop.run();  // reveals the window, which takes its fitted size
    EXPECT_EQ(second.code, 0) << second.err;
    ASSERT_TRUE(eventually([&] { return desktop.viewable(*window); }));
    EXPECT_TRUE(eventually([&] { return desktop.geometry(*window) == c.geometry; }));
    const auto got = desktop.geometry(*window).value_or(std::array<int, 4>{});
    EXPECT_EQ(got, c.geometry) << got[0] << "," << got[1] << " " << got[2] << "x" << got[3];
    ::kill(static_cast<pid_t>(first.id()), SIGTERM);
    EXPECT_EQ(ended(first), 128 + SIGTERM) << desktop.errors();
  }
}

// The window names its icon at the sizes a task bar and a window switcher ask for, each one the
// icon's own drawing.
TEST(Program, TheWindowCarriesTheIconAtEverySize) {
  Desktop desktop("1280x1024");
  ASSERT_TRUE(desktop.ready());
  auto first = desktop.start();
  std::optional<XWindow> window;
  ASSERT_TRUE(eventually([&] { return (window = desktop.window()).has_value(); }))
      << desktop.errors();
  std::vector<Desktop::IconPicture> pictures;
  EXPECT_TRUE(eventually([&] { return !(pictures = desktop.icon(*window)).empty(); }));

  std::vector<int> sides;
  for (const auto& picture : pictures) {
    SCOPED_TRACE(picture.width);
    sides.push_back(picture.width);
    ASSERT_EQ(picture.height, picture.width);
    const icon::Picture drawn = icon::draw(picture.width);
    ASSERT_EQ(picture.argb.size() * 4, drawn.rgba.size());
    for (std::size_t i = 0; i < picture.argb.size(); ++i) {
      const std::uint8_t* p = drawn.rgba.data() + i * 4;
      const std::uint32_t argb =
          std::uint32_t{p[3]} << 24 | std::uint32_t{p[0]} << 16 | std::uint32_t{p[1]} << 8 | p[2];
      ASSERT_EQ(picture.argb[i], argb) << "pixel " << i;
    }
  }
  // The toolkit leaves out what would make the property longer than one request carries: the
  // largest size; every size up to 128 is there.
  for (const int size : icon::kSizes) {
    if (size <= 128) {
      EXPECT_NE(std::ranges::find(sides, size), sides.end()) << size;
    }
  }

  ASSERT_EQ(::kill(static_cast<pid_t>(first.id()), SIGTERM), 0);
  // A signal that ends the launcher is told in its code, as a shell tells it.
  EXPECT_EQ(ended(first), 128 + SIGTERM) << desktop.errors();
}

TEST(Program, SetupFailureIsOneLineAndCode1) {
  Desktop desktop("1280x1024");
  ASSERT_TRUE(desktop.ready());
  const Ran ran = desktop.run("AppData/Local");
  EXPECT_EQ(ran.code, 1);
  EXPECT_NE(ran.err.find("Ортег: система не назвала папку для данных программ\n"),
            std::string::npos)
      << ran.err;
  EXPECT_FALSE(desktop.window());
}

TEST(Program, WithoutADisplayTheShellIsNotBuilt) {
  process::Command command{
      .program = ORTEG_PROGRAM, .args = {}, .env = passed_on(), .error = process::Sink::pipe()};
  auto child = process::system().spawn(command);
  ASSERT_TRUE(child);
  const std::string err = drain(child->error());
  EXPECT_EQ(ended(*child), 1);
  EXPECT_EQ(err, "Ортег: окно не открылось: no display to open a window on\n");
}

}  // namespace
}  // namespace app::main
