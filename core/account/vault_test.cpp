#include "core/account/vault.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <numeric>
#include <vector>

#include "core/testing/faulty_env.h"
#include "core/testing/temp_dir.h"
#include "platform/credentials.h"
#include "platform/text_path.h"
#ifndef _WIN32
#include "platform/testing/self_process.h"
#endif

namespace core {
namespace {

namespace fs = std::filesystem;
const Env& sys = Env::system();

// The vault over a credential store in memory whose answers a test can spoil, with a clock that
// records the pauses.
struct Harness {
  testing::FaultyEnv env;
  testing::FaultyStore& store = env.credentials();
  [[nodiscard]] std::vector<long> waits() {
    std::vector<long> out;
    for (const auto pause : env.clock().pauses()) out.push_back(static_cast<long>(pause.count()));
    return out;
  }
  [[nodiscard]] long waited() {
    const auto all = waits();
    return std::accumulate(all.begin(), all.end(), 0L);
  }
};

std::string key_of(std::string_view text) {
  return proto::hash::sha256_hex(text).value().string().substr(0, 16);
}

#ifdef _WIN32
// The key is taken from the folder's full path as Windows writes it, lower-cased by Unicode: the
// drive first, "\\" between the names. Each key here was worked out apart from the
// launcher, as the first 16 digits of the SHA-256 of the text beside it.
TEST(VaultEntry, NamesTheCredentialAfterTheFolder) {
  struct Case {
    const char* folder;
    const char* text;  // what is hashed
    const char* key;
    const char* user;
  };
  for (const Case& c : {
           Case{"C:\\Users\\A\\AppData\\Local\\Orteg", "c:\\users\\a\\appdata\\local\\orteg",
                "a3f25903f586f6fd", "Orteg"},
           Case{"C:\\Users\\Пётр\\AppData\\Local\\Orteg", "c:\\users\\пётр\\appdata\\local\\orteg",
                "34c31641d8f30763", "Orteg"},
           Case{"D:\\Игры\\ОРТЕГ", "d:\\игры\\ортег", "405b0b595b96e79c", "ОРТЕГ"},
       }) {
    auto made = vault::entry(platform::text_path::to_path(c.folder));
    ASSERT_TRUE(made) << c.folder;
    EXPECT_EQ(key_of(c.text), c.key) << c.text;
    EXPECT_EQ(made->target, std::string(c.user) + "/session/" + c.key) << c.folder;
    EXPECT_EQ(made->user, c.user) << c.folder;
  }
}

TEST(VaultEntry, SpellingsOfOneFolderShareTheCredential) {
  const auto expected = vault::entry("C:\\Users\\A\\AppData\\Local\\Orteg")->target;
  for (const char* spelling :
       {"C:\\Users\\A\\AppData\\Local\\Orteg\\", "C:/Users/A/AppData/Local/Orteg",
        "C:\\Users\\A\\.\\AppData\\x\\..\\Local\\Orteg", "C:\\Users\\A\\\\AppData\\Local\\Orteg"}) {
    EXPECT_EQ(vault::entry(spelling)->target, expected) << spelling;
  }
  // Spellings in another case: the target keeps the name as given, and the credential manager
  // matches targets without case, so they name one credential.
  const auto same_credential = [](const fs::path& a, const fs::path& b) {
    return platform::credentials::lower_case(vault::entry(a)->target) ==
           platform::credentials::lower_case(vault::entry(b)->target);
  };
  EXPECT_TRUE(same_credential("C:\\Users\\A\\AppData\\Local\\Orteg",
                              "c:\\users\\a\\appdata\\local\\orteg"));
  EXPECT_TRUE(
      same_credential(platform::text_path::to_path("C:\\Users\\Пётр\\AppData\\Local\\Orteg"),
                      platform::text_path::to_path("C:\\USERS\\ПЁТР\\AppData\\Local\\Orteg")));
  const auto cwd = fs::current_path();
  EXPECT_EQ(vault::entry("rel\\Orteg")->target, vault::entry(cwd / "rel\\Orteg")->target);
  // Two folders of the same name elsewhere have their own keys.
  EXPECT_NE(vault::entry("C:\\Users\\B\\AppData\\Local\\Orteg")->target, expected);
  EXPECT_NE(vault::entry("D:\\Users\\A\\AppData\\Local\\Orteg")->target, expected);
}
#else
TEST(VaultEntry, NamesTheCredentialAfterTheFolder) {
  auto made = vault::entry("/Users/A/AppData/Local/Orteg");
  ASSERT_TRUE(made);
  EXPECT_EQ(made->target, "Orteg/session/" + key_of("/Users/A/AppData/Local/Orteg"));
  EXPECT_EQ(made->user, "Orteg");
  EXPECT_EQ(vault::entry("/ДАННЫЕ/Orteg")->target, "Orteg/session/" + key_of("/ДАННЫЕ/Orteg"));
}

// Here file names keep their case: two folders that differ only in it are two folders, each with
// its own credential.
TEST(VaultEntry, FoldersDifferingInCaseAreTwoFolders) {
#ifdef _WIN32
  GTEST_SKIP()
      << "Windows names ignore case: such folders are one folder there, with one credential";
#else
  static_assert(!platform::files::kNamesIgnoreCase);
  EXPECT_NE(vault::entry("/home/a/Orteg")->target, vault::entry("/home/a/orteg")->target);
  EXPECT_NE(vault::entry("/HOME/A/Orteg")->target, vault::entry("/home/a/Orteg")->target);
  EXPECT_NE(vault::entry("/данные/Orteg")->target, vault::entry("/ДАННЫЕ/Orteg")->target);
#endif
}

TEST(VaultEntry, SpellingsOfOneFolderShareTheCredential) {
  const auto expected = vault::entry("/home/a/.local/share/Orteg")->target;
  for (const char* spelling : {"/home/a/.local/share/Orteg/", "/home//a/.local/share/Orteg",
                               "/home/./a/.local/share/Orteg", "/home/a/x/../.local/share/Orteg"}) {
    EXPECT_EQ(vault::entry(spelling)->target, expected) << spelling;
  }
  const auto cwd = fs::current_path();
  EXPECT_EQ(vault::entry("rel/Orteg")->target, vault::entry(cwd / "rel/Orteg")->target);
  // Two folders of the same name elsewhere have their own keys.
  EXPECT_NE(vault::entry("/home/b/.local/share/Orteg")->target, expected);
  EXPECT_EQ(vault::entry("/data/\xFF")->user, "\xEF\xBF\xBD");
}
#endif

TEST(Vault, AnEmptyPathHasNoCredential) {
  Harness h;
  EXPECT_FALSE(vault::read(h.env, ""));
  for (auto result : {vault::write(h.env, "", "s"), vault::forget(h.env, "")}) {
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind, IoKind::InvalidInput);
    EXPECT_EQ(result.error().text, "cannot make an empty path absolute");
  }
  EXPECT_EQ(h.store.writes + h.store.removes + h.store.reads, 0);
}

TEST(Vault, WriteIsConfirmedByTheFirstMatchingReadBack) {
  Harness h;
  ASSERT_TRUE(vault::write(h.env, "/d/Orteg", R"({"account":{"id":"1","username":"a"}})"));
  EXPECT_EQ(h.waits(), (std::vector<long>{15}));
  EXPECT_EQ(h.env.memory().user_of(vault::entry("/d/Orteg")->target), "Orteg");
  auto back = vault::read(h.env, "/d/Orteg");
  ASSERT_TRUE(back);
  EXPECT_EQ(back->view(), R"({"account":{"id":"1","username":"a"}})");
}

TEST(Vault, WriteGivesUpWhenTheStoreNeverGivesTheSameBytes) {
  for (bool garble : {true, false}) {
    Harness h;
    h.store.garbles_reads = garble;
    h.store.read_fails = !garble;
    auto result = vault::write(h.env, "/d/Orteg", "secret");
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().text, "the Credential Manager does not keep the login");
    EXPECT_EQ(h.waits(), (std::vector<long>{15, 40, 100, 250, 500, 1000}));
    EXPECT_EQ(h.waited(), 1905);
    EXPECT_EQ(h.store.writes, 6);
  }
}

TEST(Vault, RefusedWritesReturnAtOnce) {
  Harness h;
  h.store.refuses_writes = true;
  auto refused = vault::write(h.env, "/d/Orteg", "secret");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text, "store refused");
  EXPECT_TRUE(h.waits().empty());

  Harness big;
  auto too_long = vault::write(big.env, "/d/Orteg", std::string(2561, 'x'));
  ASSERT_FALSE(too_long);
  EXPECT_TRUE(big.waits().empty());
  EXPECT_EQ(big.store.writes, 0);
  EXPECT_TRUE(vault::write(big.env, "/d/Orteg", std::string(2560, 'x')));
}

TEST(Vault, ForgetChecksThatTheCredentialIsGone) {
  Harness none;
  ASSERT_TRUE(vault::forget(none.env, "/d/Orteg"));
  EXPECT_EQ(none.waits(), (std::vector<long>{15}));

  Harness kept;
  ASSERT_TRUE(vault::write(kept.env, "/d/Orteg", "s"));
  ASSERT_TRUE(vault::forget(kept.env, "/d/Orteg"));
  EXPECT_FALSE(vault::read(kept.env, "/d/Orteg"));

  Harness stubborn;
  ASSERT_TRUE(vault::write(stubborn.env, "/d/Orteg", "s"));
  stubborn.env.clock().clear_pauses();
  stubborn.store.ignores_removes = true;
  auto result = vault::forget(stubborn.env, "/d/Orteg");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().text, "the Credential Manager keeps the login it was told to forget");
  EXPECT_EQ(stubborn.waited(), 1905);

  Harness unreadable;
  unreadable.store.read_fails = true;
  EXPECT_FALSE(vault::forget(unreadable.env, "/d/Orteg"));
  EXPECT_EQ(unreadable.store.removes, 6);

  Harness refusing;
  refusing.store.refuses_removes = true;
  ASSERT_FALSE(vault::forget(refusing.env, "/d/Orteg"));
  EXPECT_TRUE(refusing.waits().empty());
}

TEST(Vault, ReadTreatsEveryFailureAsNoCredential) {
  Harness h;
  EXPECT_FALSE(vault::read(h.env, "/d/Orteg"));
  ASSERT_TRUE(vault::write(h.env, "/d/Orteg", "s"));
  h.store.read_fails = true;
  EXPECT_FALSE(vault::read(h.env, "/d/Orteg"));
}

// --- the system store ----------------------------------------------------------------------

// Whether the system's credential store is there: on Linux a secret service on the session bus,
// on Windows the credential manager, which every session has.
bool has_system_store() {
#ifdef _WIN32
  return true;
#else
  return std::getenv("DBUS_SESSION_BUS_ADDRESS") != nullptr;
#endif
}

// The real secret service of the test session (an unlocked gnome-keyring under
// dbus-run-session in CI), or the Windows credential manager.
TEST(VaultSystem, WritesReadsBackAndForgetsASession) {
  if (!has_system_store()) GTEST_SKIP() << "no session bus: run the tests under dbus-run-session";
  testing::TempDir dir;
  const fs::path data = dir / "Orteg";
  const std::string kept = R"({"account":{"id":"7","username":"Стив"},"refresh_token":"r1"})";
  auto written = vault::write(sys, data, kept);
  ASSERT_TRUE(written) << written.error().text;
  auto back = vault::read(sys, data);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->view(), kept);

  ASSERT_TRUE(vault::write(sys, data, "second"));
  EXPECT_EQ(vault::read(sys, data)->view(), "second");
  // Another data folder does not see it.
  EXPECT_FALSE(vault::read(sys, dir / "Other"));

  auto forgotten = vault::forget(sys, data);
  ASSERT_TRUE(forgotten) << forgotten.error().text;
  EXPECT_FALSE(vault::read(sys, data));
  EXPECT_TRUE(vault::forget(sys, data));
}

constexpr const char* kChildSecret = "child-secret-7f3a9c";

// The child's half: with no secret service reachable every operation fails cleanly and fast.
TEST(VaultChild, EveryOperationFailsWithoutASecretService) {
#ifdef _WIN32
  GTEST_SKIP() << "an unreachable secret service is a session bus of Linux desktops; the Windows "
                  "store is always there";
#else
  const char* home = std::getenv("ORTEG_VAULT_CHILD");
  if (home == nullptr) GTEST_SKIP() << "runs only as the child of a VaultSystem test";
  const fs::path data = fs::path(home) / "Orteg";
  auto written = vault::write(sys, data, kChildSecret);
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().kind, IoKind::Other);
  EXPECT_FALSE(written.error().text.empty());
  EXPECT_FALSE(vault::read(sys, data));
  EXPECT_FALSE(vault::forget(sys, data));
  testing::write_file(fs::path(home) / "child-ran", "yes");
#endif
}

#ifndef _WIN32
// No file under the child's home, data or runtime folders may hold the secret.
void expect_secret_nowhere(const fs::path& root) {
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (!entry.is_regular_file()) continue;
    std::ifstream in(entry.path(), std::ios::binary);
    const std::string content{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    EXPECT_EQ(content.find(kChildSecret), std::string::npos) << entry.path();
  }
}
#endif

TEST(VaultSystem, NoReachableServiceFailsCleanly) {
#ifdef _WIN32
  GTEST_SKIP() << "an unreachable secret service is a session bus of Linux desktops; the Windows "
                  "store is always there";
#else
  testing::TempDir dir;
  const std::string home = dir.path().string();
  const int status = platform::testing::run_self(
      "VaultChild.*",
      {"ORTEG_VAULT_CHILD=" + home, "DBUS_SESSION_BUS_ADDRESS=unix:path=" + home + "/no-bus",
       "HOME=" + home, "XDG_DATA_HOME=" + home + "/data", "XDG_CONFIG_HOME=" + home + "/config",
       "XDG_CACHE_HOME=" + home + "/cache", "XDG_RUNTIME_DIR=" + home, "DISPLAY",
       "SECRET_BACKEND=file"});
  EXPECT_EQ(status, 0);
  EXPECT_TRUE(fs::exists(dir / "child-ran"));
  expect_secret_nowhere(dir.path());
#endif
}

}  // namespace
}  // namespace core
