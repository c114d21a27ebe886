#include "app/shell.h"

#include <glib.h>
#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace app {
namespace {

// Runs what is pending on the default loop.
void drain_loop() {
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
}

TEST(Application, PostedTasksRunLaterAndInOrder) {
  const Application app;
  std::vector<int> ran;
  app.post([&] { ran.push_back(1); });
  app.post([&] {
    ran.push_back(2);
    // Posted from a task: after the ones already waiting.
    app.post([&] { ran.push_back(4); });
  });
  app.post([&] { ran.push_back(3); });
  EXPECT_TRUE(ran.empty());
  drain_loop();
  EXPECT_EQ(ran, (std::vector<int>{1, 2, 3, 4}));
}

TEST(Application, TheFirstExitCodeCountsAndARestartNeverOverridesAnExit) {
  {
    const Application app;
    EXPECT_EQ(app.exit_code(), std::nullopt);
    app.exit(1);
    app.exit(0);
    app.restart();
    EXPECT_EQ(app.exit_code(), 1);
    EXPECT_FALSE(app.restarting());
  }
  {
    const Application app;
    std::thread([app] { app.restart(); }).join();
    EXPECT_TRUE(app.restarting());
    EXPECT_EQ(app.exit_code(), 0);
  }
  drain_loop();
}

// The front hears of the failure too, in the same words, so that the screen can say so.
TEST(AppShell, AnAddressThatCannotBeOpenedIsOneLineWithoutTheAddressAndComesBack) {
  AppShell shell{Application()};
  for (const char* address : {"http://orteg.example/", "tg://resolve?domain=bot", "-x"}) {
    ::testing::internal::CaptureStderr();
    const auto opened = shell.open(address);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "Ортег: ссылка не открылась: only https addresses and absolute paths are opened\n");
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().why, "only https addresses and absolute paths are opened");
  }
}

}  // namespace
}  // namespace app
