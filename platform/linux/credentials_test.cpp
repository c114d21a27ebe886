#include "platform/credentials.h"

#include <fcntl.h>
#include <gio/gio.h>
#include <libsecret/secret.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "platform/testing/self_process.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

extern char** environ;

namespace platform::credentials {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

bool has_session_bus() { return std::getenv("DBUS_SESSION_BUS_ADDRESS") != nullptr; }

std::string unique_target(std::string_view what) {
  return "OrtegTest/" + std::string(what) + "/" + std::to_string(::getpid());
}

std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// The user attribute of every item stored under `target`, straight from libsecret.
std::vector<std::string> users_of(const std::string& target) {
  GHashTable* attrs = g_hash_table_new(g_str_hash, g_str_equal);
  g_hash_table_insert(attrs, const_cast<char*>("target"), const_cast<char*>(target.c_str()));
  GList* items =
      secret_service_search_sync(nullptr, nullptr, attrs, SECRET_SEARCH_ALL, nullptr, nullptr);
  g_hash_table_unref(attrs);
  std::vector<std::string> users;
  for (GList* it = items; it != nullptr; it = it->next) {
    GHashTable* found = secret_item_get_attributes(SECRET_ITEM(it->data));
    const auto* user = static_cast<const char*>(g_hash_table_lookup(found, "user"));
    users.emplace_back(user != nullptr ? user : "");
    g_hash_table_unref(found);
  }
  g_list_free_full(items, g_object_unref);
  return users;
}

TEST(Credentials, LowerCaseIsFullUnicode) {
  EXPECT_EQ(lower_case("/Users/A/ДАННЫЕ/Ärger"), "/users/a/данные/ärger");
  EXPECT_EQ(lower_case(""), "");
}

TEST(SecretServiceStore, KeepsBinarySecretsAndTheFirstUserName) {
  if (!has_session_bus()) GTEST_SKIP() << "no session bus: run the tests under dbus-run-session";
  auto store = secret_service(10s);
  const std::string target = unique_target("binary");
  const std::string secret("a\0b\xFF\n", 5);

  auto missing = store->read(target);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, ErrorKind::NotFound);

  ASSERT_TRUE(store->write(target, "first", bytes_of(secret)));
  ASSERT_TRUE(store->write(target, "second", bytes_of("replaced")));
  auto back = store->read(target);
  ASSERT_TRUE(back) << back.error().text;
  EXPECT_EQ(back->view(), "replaced");
  EXPECT_EQ(users_of(target), std::vector<std::string>{"first"});

  ASSERT_TRUE(store->remove(target));
  auto gone = store->remove(target);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().kind, ErrorKind::NotFound);
  EXPECT_TRUE(users_of(target).empty());
}

// --- a private bus for the child below -----------------------------------------------------

// The child's half: on a private bus, first without any secret service (refused at once), then
// with a service that takes every call and never answers (each call ends at its time limit).
TEST(SecretServiceChild, FailsPromptlyWhenTheServiceIsMissingOrStuck) {
  if (std::getenv("ORTEG_CREDENTIALS_CHILD") == nullptr) {
    GTEST_SKIP() << "runs only as the child of a SecretServiceStore test";
  }
  const std::string target = unique_target("stuck");
  // Without a service the bus refuses at once; the limit here only has to outlast a loaded
  // machine's answer (it took more than 300 ms at a load of six times the cores).
  auto none = secret_service(60s)->read(target);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().kind, ErrorKind::Other);
  EXPECT_TRUE(none.error().text.starts_with("the secret service refused: ")) << none.error().text;

  // A second connection owns the service's name and drops every call it receives.
  const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  GDBusConnection* owner = g_dbus_connection_new_for_address_sync(
      address,
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, nullptr);
  ASSERT_NE(owner, nullptr);
  g_dbus_connection_add_filter(
      owner,
      [](GDBusConnection*, GDBusMessage* message, gboolean incoming, gpointer) -> GDBusMessage* {
        if (incoming &&
            g_dbus_message_get_message_type(message) == G_DBUS_MESSAGE_TYPE_METHOD_CALL) {
          g_object_unref(message);
          return nullptr;
        }
        return message;
      },
      nullptr, nullptr);
  GVariant* reply = g_dbus_connection_call_sync(
      owner, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
      g_variant_new("(su)", "org.freedesktop.secrets", 0u), G_VARIANT_TYPE("(u)"),
      G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
  ASSERT_NE(reply, nullptr);
  g_variant_unref(reply);

  const std::string timed_out = "the secret service did not answer within 300 ms";
  auto store = secret_service(300ms);
  auto read = store->read(target);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().text, timed_out);
  auto written = store->write(target, "user", bytes_of("secret"));
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().text, timed_out);
  auto removed = store->remove(target);
  ASSERT_FALSE(removed);
  EXPECT_EQ(removed.error().text, timed_out);
  std::ofstream(std::string(std::getenv("ORTEG_CREDENTIALS_CHILD")) + "/child-ran") << "yes";
  g_object_unref(owner);
}

class PrivateBus {
 public:
  explicit PrivateBus(const fs::path& dir) {
    const fs::path config = dir / "bus.conf";
    std::ofstream(config) << "<busconfig><type>session</type><listen>unix:path="
                          << (dir / "bus").string()
                          << "</listen><auth>EXTERNAL</auth><policy context=\"default\">"
                             "<allow send_destination=\"*\" eavesdrop=\"true\"/>"
                             "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>";
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 3);
    std::string program = "dbus-daemon";
    std::string config_arg = "--config-file=" + config.string();
    std::string nofork = "--nofork";
    std::string print = "--print-address=3";
    char* argv[] = {program.data(), config_arg.data(), nofork.data(), print.data(), nullptr};
    const bool spawned =
        ::posix_spawnp(&pid_, program.c_str(), &actions, nullptr, argv, environ) == 0;
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    if (spawned) {
      char buffer[512];
      const ssize_t got = ::read(out[0], buffer, sizeof buffer);  // ready once it prints
      if (got > 0) address_.assign(buffer, static_cast<std::size_t>(got));
      while (!address_.empty() && address_.back() == '\n') address_.pop_back();
    } else {
      pid_ = -1;
    }
    ::close(out[0]);
  }
  ~PrivateBus() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  [[nodiscard]] const std::string& address() const { return address_; }

 private:
  pid_t pid_ = -1;
  std::string address_;
};

TEST(SecretServiceStore, MissingOrStuckServicesFailWithinTheTimeLimit) {
  std::string pattern = (fs::temp_directory_path() / "orteg-test-XXXXXX").string();
  ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
  const fs::path dir = pattern;
  int status = -1;
  {
    PrivateBus bus(dir);
    if (bus.address().empty()) {
      fs::remove_all(dir);
      GTEST_SKIP() << "dbus-daemon could not be started";
    }
    status = platform::testing::run_self(
        "SecretServiceChild.*",
        {"DBUS_SESSION_BUS_ADDRESS=" + bus.address(), "ORTEG_CREDENTIALS_CHILD=" + dir.string()});
  }
  EXPECT_EQ(status, 0);
  EXPECT_TRUE(fs::exists(dir / "child-ran"));
  fs::remove_all(dir);
}

// --- nothing lost per call ------------------------------------------------------------------

// Whether this build checks for lost memory at exit (LeakSanitizer, with AddressSanitizer).
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kLeaksChecked = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kLeaksChecked = true;
#else
constexpr bool kLeaksChecked = false;
#endif
#else
constexpr bool kLeaksChecked = false;
#endif

// The child's half: writes, reads many times and forgets a credential, as a launcher does over a
// long session; the leak check at its exit fails it for any block lost on the way.
TEST(SecretServiceLeakChild, ReadsAndWritesManyTimes) {
  const char* dir = std::getenv("ORTEG_CREDENTIALS_LEAK_CHILD");
  if (dir == nullptr) GTEST_SKIP() << "runs only as the child of a SecretServiceStore test";
  auto store = secret_service(60s);
  const std::string target = unique_target("rounds");
  ASSERT_TRUE(store->write(target, "first", bytes_of("a login")));
  for (int round = 0; round < 8; ++round) {
    const std::string kept = "login " + std::to_string(round);
    ASSERT_TRUE(store->write(target, "later", bytes_of(kept)));
    for (int read = 0; read < 4; ++read) {
      auto back = store->read(target);
      ASSERT_TRUE(back) << back.error().text;
      EXPECT_EQ(back->view(), kept);
    }
    auto missing = store->read(target + "/none");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind, ErrorKind::NotFound);
  }
  ASSERT_TRUE(store->remove(target));
  std::ofstream(std::string(dir) + "/child-ran") << "yes";
}

// Reading the kept login, which the launcher does at every sign-in round and session check, and
// writing it lose nothing: checked by LeakSanitizer in a process of its own that talks to the
// secret service alone. That process runs without the suppressions the other tests need for
// the process-long caches of GTK and the web view (they name GLib's allocator, so they would hide
// any lost GLib block), and with GLib's slab allocator off, which would hide a lost block too.
TEST(SecretServiceStore, ReadsAndWritesLoseNothing) {
  if (!kLeaksChecked) GTEST_SKIP() << "lost memory is told by the sanitizer build's leak check";
  if (!has_session_bus()) GTEST_SKIP() << "no session bus: run the tests under dbus-run-session";
  std::string pattern = (fs::temp_directory_path() / "orteg-test-XXXXXX").string();
  ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
  const fs::path dir = pattern;
  const char* asan = std::getenv("ASAN_OPTIONS");
  const int status = platform::testing::run_self(
      "SecretServiceLeakChild.*",
      {"ORTEG_CREDENTIALS_LEAK_CHILD=" + dir.string(), "G_SLICE=always-malloc",
       "ASAN_OPTIONS=" + std::string(asan != nullptr ? asan : "") +
           ":detect_leaks=1:fast_unwind_on_malloc=0",
       "LSAN_OPTIONS=print_suppressions=0"});
  EXPECT_EQ(status, 0) << "the child lost memory or failed: its report is above";
  EXPECT_TRUE(fs::exists(dir / "child-ran"));
  fs::remove_all(dir);
}

}  // namespace
}  // namespace platform::credentials
