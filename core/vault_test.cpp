/*
 * Checks how the vault names credentials and how it retries, first against a store in memory, then
 * against the system's own. A Harness joins the fake store to a backend whose wait function only
 * records milliseconds, so the full retry schedule runs without sleeping. Tests spoil the fake's
 * answers through its flags, call write, read or forget, then compare the result, the waits and
 * the call counters. The last test runs this same program again as a child with an unreachable
 * session bus, and searches the folders it was given for the secret.
 */
#include "core/vault.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <numeric>
#include <vector>

#include "core/test_util.h"
#include "platform/testing/self_process.h"

namespace core {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using platform::Secret;
using platform::credentials::Error;
using platform::credentials::ErrorKind;

// A store in memory whose answers a test can spoil.
class FakeStore final : public platform::credentials::Store {
 public:
  struct Item {
    std::string user;
    std::string secret;
  };

  // The counter goes up before the flags are looked at, so a refused call still counts. read_fails
  // wins over a stored item and reports Other, which is distinct from the NotFound of an absent
  // one.
  std::expected<Secret, Error> read(std::string_view target) override {
    ++reads;
    if (read_fails) return std::unexpected(Error{ErrorKind::Other, "read failed"});
    auto found = items.find(std::string(target));
    if (found == items.end()) return std::unexpected(Error{ErrorKind::NotFound, "none"});
    // One extra byte makes the answer differ from whatever was written.
    if (garbles_reads) return Secret(found->second.secret + "?");
    return Secret(found->second.secret);
  }

  std::expected<void, Error> write(std::string_view target, std::string_view user,
                                   std::span<const std::uint8_t> secret) override {
    ++writes;
    if (refuses_writes) return std::unexpected(Error{ErrorKind::Other, "store refused"});
    auto& item = items[std::string(target)];
    // A rewrite of an existing item keeps the user name of the first write and replaces only the
    // secret.
    if (item.user.empty()) item.user = user;
    item.secret.assign(secret.begin(), secret.end());
    return {};
  }

  std::expected<void, Error> remove(std::string_view target) override {
    ++removes;
    if (refuses_removes) return std::unexpected(Error{ErrorKind::Other, "store refused"});
    // Claims success but keeps the item, so only a read back can reveal it.
    if (ignores_removes) return {};
    if (items.erase(std::string(target)) == 0) {
      return std::unexpected(Error{ErrorKind::NotFound, "none"});
    }
    return {};
  }

  std::map<std::string, Item> items;
  bool read_fails = false, garbles_reads = false, refuses_writes = false;
  bool refuses_removes = false, ignores_removes = false;
  int reads = 0, writes = 0, removes = 0;
};

// The wait function captures `this`, so a copied Harness would record into the original; build a
// fresh one for each case instead. `store` and `waits` stand before `backend` because members are
// constructed in that order.
struct Harness {
  FakeStore store;
  std::vector<long> waits;
  vault::Backend backend{store,
                         [this](std::chrono::milliseconds w) { waits.push_back(w.count()); }};
  [[nodiscard]] long waited() const { return std::accumulate(waits.begin(), waits.end(), 0L); }
};

std::string key_of(std::string_view text) {
  // Keeps the first 16 of the 64 hex digits, that is 64 bits of the hash; value() throws if
  // hashing failed.
  return proto::hash::sha256_hex(text).value().string().substr(0, 16);
}

TEST(VaultEntry, NamesTheCredentialAfterTheFolder) {
  auto made = vault::entry("/Users/A/AppData/Local/Orteg");
  ASSERT_TRUE(made);
  // The hash is over the lower-cased path, while the user name keeps the folder's own spelling.
  EXPECT_EQ(made->target, "Orteg/session/" + key_of("/users/a/appdata/local/orteg"));
  EXPECT_EQ(made->user, "Orteg");
  // Lower-casing is full Unicode, not ASCII only.
  EXPECT_EQ(vault::entry("/ДАННЫЕ/Orteg")->target, "Orteg/session/" + key_of("/данные/orteg"));
}

TEST(VaultEntry, SpellingsOfOneFolderShareTheCredential) {
  const auto expected = vault::entry("/home/a/.local/share/Orteg")->target;
  // A trailing slash, a doubled slash, a dot, a dot-dot step and another letter case must all
  // reduce to one path before hashing.
  for (const char* spelling : {"/home/a/.local/share/Orteg/", "/home//a/.local/share/Orteg",
                               "/home/./a/.local/share/Orteg", "/home/a/x/../.local/share/Orteg",
                               "/HOME/A/.local/share/Orteg"}) {
    EXPECT_EQ(vault::entry(spelling)->target, expected) << spelling;
  }
  const auto cwd = fs::current_path();
  // A relative path is resolved against the current folder.
  EXPECT_EQ(vault::entry("rel/Orteg")->target, vault::entry(cwd / "rel/Orteg")->target);
  // Two folders of the same name elsewhere have their own keys.
  EXPECT_NE(vault::entry("/home/b/.local/share/Orteg")->target, expected);
  // A byte that is not valid UTF-8 becomes U+FFFD, the three bytes EF BF BD, so the user name is
  // still valid UTF-8.
  EXPECT_EQ(vault::entry("/data/\xFF")->user, "\xEF\xBF\xBD");
}

TEST(Vault, AnEmptyPathHasNoCredential) {
  Harness h;
  EXPECT_FALSE(vault::read("", h.backend));
  for (auto result : {vault::write("", "s", h.backend), vault::forget("", h.backend)}) {
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind, IoKind::InvalidInput);
    EXPECT_EQ(result.error().text, "cannot make an empty path absolute");
  }
  // The counters are never negative, so a zero sum shows that the path was refused before the
  // store was touched.
  EXPECT_EQ(h.store.writes + h.store.removes + h.store.reads, 0);
}

TEST(Vault, WriteIsConfirmedByTheFirstMatchingReadBack) {
  Harness h;
  ASSERT_TRUE(vault::write("/d/Orteg", R"({"account":{"id":"1","username":"a"}})", h.backend));
  // Even a write that succeeds at the first try waits 15 ms before its read back.
  EXPECT_EQ(h.waits, (std::vector<long>{15}));
  const auto& item = h.store.items.at(vault::entry("/d/Orteg")->target);
  EXPECT_EQ(item.user, "Orteg");
  auto back = vault::read("/d/Orteg", h.backend);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->view(), R"({"account":{"id":"1","username":"a"}})");
}

TEST(Vault, WriteGivesUpWhenTheStoreNeverGivesTheSameBytes) {
  // Wrong bytes and a failing read must end alike, since neither confirms the write.
  for (bool garble : {true, false}) {
    Harness h;
    h.store.garbles_reads = garble;
    h.store.read_fails = !garble;
    auto result = vault::write("/d/Orteg", "secret", h.backend);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().text, "the Credential Manager does not keep the login");
    EXPECT_EQ(h.waits, (std::vector<long>{15, 40, 100, 250, 500, 1000}));
    EXPECT_EQ(h.waited(), 1905);
    // One write for each of the six waits: the write itself is repeated, not just the read back.
    EXPECT_EQ(h.store.writes, 6);
  }
}

TEST(Vault, RefusedWritesReturnAtOnce) {
  Harness h;
  h.store.refuses_writes = true;
  auto refused = vault::write("/d/Orteg", "secret", h.backend);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text, "store refused");
  // A refusal is final: nothing was stored that a read back could confirm, so no wait is made.
  EXPECT_TRUE(h.waits.empty());

  Harness big;
  // 2560 bytes is the largest secret accepted; one byte more is refused before the store sees it.
  auto too_long = vault::write("/d/Orteg", std::string(2561, 'x'), big.backend);
  ASSERT_FALSE(too_long);
  EXPECT_TRUE(big.waits.empty());
  EXPECT_EQ(big.store.writes, 0);
  EXPECT_TRUE(vault::write("/d/Orteg", std::string(2560, 'x'), big.backend));
}

TEST(Vault, ForgetChecksThatTheCredentialIsGone) {
  Harness none;
  // The removal answers NotFound here, which forget takes as success once the check after 15 ms
  // finds nothing.
  ASSERT_TRUE(vault::forget("/d/Orteg", none.backend));
  EXPECT_EQ(none.waits, (std::vector<long>{15}));

  Harness kept;
  ASSERT_TRUE(vault::write("/d/Orteg", "s", kept.backend));
  ASSERT_TRUE(vault::forget("/d/Orteg", kept.backend));
  EXPECT_FALSE(vault::read("/d/Orteg", kept.backend));

  Harness stubborn;
  ASSERT_TRUE(vault::write("/d/Orteg", "s", stubborn.backend));
  // Drops the 15 ms of the write, which would make the sum below 1920.
  stubborn.waits.clear();
  stubborn.store.ignores_removes = true;
  auto result = vault::forget("/d/Orteg", stubborn.backend);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().text, "the Credential Manager keeps the login it was told to forget");
  EXPECT_EQ(stubborn.waited(), 1905);

  Harness unreadable;
  // The removal answers NotFound, yet a read that fails with Other does not prove absence, so
  // forget tries six times and then reports an error.
  unreadable.store.read_fails = true;
  EXPECT_FALSE(vault::forget("/d/Orteg", unreadable.backend));
  EXPECT_EQ(unreadable.store.removes, 6);

  Harness refusing;
  refusing.store.refuses_removes = true;
  ASSERT_FALSE(vault::forget("/d/Orteg", refusing.backend));
  EXPECT_TRUE(refusing.waits.empty());
}

TEST(Vault, ReadTreatsEveryFailureAsNoCredential) {
  Harness h;
  EXPECT_FALSE(vault::read("/d/Orteg", h.backend));
  ASSERT_TRUE(vault::write("/d/Orteg", "s", h.backend));
  // The item is still stored; only reading it fails.
  h.store.read_fails = true;
  EXPECT_FALSE(vault::read("/d/Orteg", h.backend));
}

// --- the system store ----------------------------------------------------------------------

bool has_session_bus() { return std::getenv("DBUS_SESSION_BUS_ADDRESS") != nullptr; }

// The real secret service of the test session (an unlocked gnome-keyring under
// dbus-run-session in CI).
TEST(VaultSystem, WritesReadsBackAndForgetsASession) {
  if (!has_session_bus()) GTEST_SKIP() << "no session bus: run the tests under dbus-run-session";
  testing::TempDir dir;
  const fs::path data = dir / "Orteg";
  const std::string kept = R"({"account":{"id":"7","username":"Стив"},"refresh_token":"r1"})";
  // Without a backend argument the call goes to the system's store.
  auto written = vault::write(data, kept);
  ASSERT_TRUE(written) << written.error().text;
  auto back = vault::read(data);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->view(), kept);

  ASSERT_TRUE(vault::write(data, "second"));
  EXPECT_EQ(vault::read(data)->view(), "second");
  // Another data folder does not see it.
  EXPECT_FALSE(vault::read(dir / "Other"));

  auto forgotten = vault::forget(data);
  ASSERT_TRUE(forgotten) << forgotten.error().text;
  EXPECT_FALSE(vault::read(data));
  // Forgetting what is already gone is a success.
  EXPECT_TRUE(vault::forget(data));
}

constexpr const char* kChildSecret = "child-secret-7f3a9c";

// The child's half: with no secret service reachable every operation fails cleanly and fast.
TEST(VaultChild, EveryOperationFailsWithoutASecretService) {
  // The variable both names the folder and marks the child: an ordinary run of the tests skips
  // here.
  const char* home = std::getenv("ORTEG_VAULT_CHILD");
  if (home == nullptr) GTEST_SKIP() << "runs only as the child of a VaultSystem test";
  const fs::path data = fs::path(home) / "Orteg";
  auto written = vault::write(data, kChildSecret);
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().kind, IoKind::Other);
  EXPECT_FALSE(written.error().text.empty());
  EXPECT_FALSE(vault::read(data));
  EXPECT_FALSE(vault::forget(data));
  testing::write_file(fs::path(home) / "child-ran", "yes");
}

// No file under the child's home, data or runtime folders may hold the secret.
void expect_secret_nowhere(const fs::path& root) {
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    // Folders and sockets have no content to search.
    if (!entry.is_regular_file()) continue;
    std::ifstream in(entry.path(), std::ios::binary);
    const std::string content{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    EXPECT_EQ(content.find(kChildSecret), std::string::npos) << entry.path();
  }
}

TEST(VaultSystem, NoReachableServiceFailsCleanly) {
  testing::TempDir dir;
  const std::string home = dir.path().string();
  // `home` is a fresh folder, so no bus listens at the address below it. The data, config, cache
  // and runtime folders lie in it too, which puts whatever the child leaves there within reach of
  // the search.
  const int status = platform::testing::run_self(
      "VaultChild.*",
      {"ORTEG_VAULT_CHILD=" + home, "DBUS_SESSION_BUS_ADDRESS=unix:path=" + home + "/no-bus",
       "HOME=" + home, "XDG_DATA_HOME=" + home + "/data", "XDG_CONFIG_HOME=" + home + "/config",
       "XDG_CACHE_HOME=" + home + "/cache", "XDG_RUNTIME_DIR=" + home, "DISPLAY",
       "SECRET_BACKEND=file"});
  EXPECT_EQ(status, 0);
  // A skipped test also ends with status 0, so this file is what proves that the child's checks
  // were reached.
  EXPECT_TRUE(fs::exists(dir / "child-ran"));
  expect_secret_nowhere(dir.path());
}

}  // namespace
}  // namespace core
