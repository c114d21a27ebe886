// The restart the update hook asks for: the program ends its loop, lets go of its name on the
// session bus and executes itself again with the arguments it was started with. The program here
// is this test binary: a child of the test runs `main` on a desktop of the test's own and asks
// for the restart once its page is up; the image that comes back reports whether the name was
// let go of.
#include <gio/gio.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include "app/linux/testing/desktop.h"
#include "app/main.h"
#include "platform/process.h"

namespace app::main {
namespace {

namespace process = platform::process;

constexpr const char* kRole = "ORTEG_TEST_RESTART";
constexpr const char* kSelf = "--gtest_filter=Restart.ProgramSide";

// Whether another program holds `name` on the session bus.
bool name_held(const std::string& name) {
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (bus == nullptr) return false;
  GVariant* answer = g_dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
      g_variant_new("(s)", name.c_str()), G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, -1,
      nullptr, nullptr);
  gboolean held = FALSE;
  if (answer != nullptr) {
    g_variant_get(answer, "(b)", &held);
    g_variant_unref(answer);
  }
  g_object_unref(bus);
  return held != FALSE;
}

// The program's side, started by the test below: "first" runs the program and restarts it when
// its page has drawn; "again" is the restarted image.
TEST(Restart, ProgramSide) {
  const char* role = std::getenv(kRole);
  if (role == nullptr) GTEST_SKIP() << "started by Restart.ExecutesTheProgramAgain";
  if (std::string_view(role) == "again") {
    const std::string name = bus_name(generated_context().identity.identifier);
    std::printf("restarted: %s %s\n", name.c_str(), name_held(name) ? "held" : "free");
    std::fflush(stdout);
    return;
  }
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  Startup startup{.args = {self, kSelf}, .context_stack = kContextStack, .registrations = {}};
  startup.registrations.invoke = [](const Application& app, std::string_view name, std::string_view,
                                    Reply reply) {
    reply.value("null");
    if (name == "shown") {
      ::setenv(kRole, "again", 1);
      app.restart();
    }
  };
  const int code = main(startup);
  ADD_FAILURE() << "the program came back with " << code << " instead of starting again";
}

TEST(Restart, ExecutesTheProgramAgainAfterLettingGoOfItsName) {
  testing::Desktop desktop("1280x1024");
  ASSERT_TRUE(desktop.ready());
  auto env = desktop.environment();
  env.push_back({kRole, "first"});
  process::Command command{.program = std::filesystem::read_symlink("/proc/self/exe"),
                           .args = {kSelf},
                           .env = env,
                           .output = process::Sink::pipe()};
  auto child = process::system().spawn(command);
  ASSERT_TRUE(child) << child.error().text;
  const std::string out = testing::drain(child->output());
  EXPECT_EQ(testing::ended(*child), 0) << out;
  const std::string name = bus_name(generated_context().identity.identifier);
  EXPECT_NE(out.find("restarted: " + name + " free\n"), std::string::npos) << out;
  // The first image's test never finished: only the restarted one reports.
  EXPECT_EQ(out.find("instead of starting again"), std::string::npos) << out;
}

}  // namespace
}  // namespace app::main
