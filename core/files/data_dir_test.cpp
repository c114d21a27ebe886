#include "core/files/data_dir.h"

#ifndef _WIN32
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <future>
#include <set>
#include <sstream>
#include <thread>
#include <tuple>
#include <vector>

#include "core/testing/faulty_env.h"
#include "core/testing/temp_dir.h"
#include "platform/folders.h"
#include "platform/text_path.h"

namespace core {
namespace {

namespace fs = std::filesystem;
const Env& sys = Env::system();
using testing::read_file;
using testing::ScopedEnv;
using testing::TempDir;
using testing::write_file;

const proto::Sha256 kDigest =
    *proto::Sha256::parse("ab00000000000000000000000000000000000000000000000000000000000001");

#ifdef _WIN32
// The local application data folder when it is an absolute path, under a user profile whose
// name is Cyrillic too: the path is built from UTF-8 text, and a byte read as a character
// anywhere on the way would make another folder.
TEST(DataDir, LocatesTheEditionsFolder) {
  {
    ScopedEnv local("LOCALAPPDATA", "C:\\users\\Пётр\\AppData\\Local");
    const auto data = DataDir::locate(sys, "Orteg");
    ASSERT_TRUE(data);
    EXPECT_EQ(platform::text_path::to_text(data->path()), "C:\\users\\Пётр\\AppData\\Local\\Orteg");
  }
  {
    ScopedEnv local("LOCALAPPDATA", "AppData\\Local");
    EXPECT_FALSE(DataDir::locate(sys, "Orteg"));
  }

  // Real files there: the profile is a folder of the test's own.
  TempDir dir;
  const fs::path local = dir / "users/Пётр/AppData/Local";
  fs::create_directories(local);
  ScopedEnv profile("LOCALAPPDATA", platform::text_path::to_text(local));
  const auto data = DataDir::locate(sys, "Orteg");
  ASSERT_TRUE(data);
  EXPECT_EQ(data->path(), local / "Orteg");
  const Settings chosen{dir / "Игры", 4096, proto::PresetId::kLow};
  ASSERT_TRUE(data->save_settings(chosen));
  EXPECT_EQ(DataDir(sys, local / "Orteg").load_settings(), chosen);
  EXPECT_EQ(testing::names_in(local), std::set<std::string>{"Orteg"});
  EXPECT_EQ(testing::names_in(dir / "users"), std::set<std::string>{"Пётр"});
}
#else
TEST(DataDir, LocatesTheEditionsFolder) {
  ScopedEnv home("HOME", "/home/player");
  {
    ScopedEnv local("LOCALAPPDATA", "/c/Users/A/AppData/Local");
    EXPECT_EQ(DataDir::locate(sys, "Orteg")->path(), "/c/Users/A/AppData/Local/Orteg");
  }
  {
    ScopedEnv local("LOCALAPPDATA", "AppData/Local");
    EXPECT_FALSE(DataDir::locate(sys, "Orteg"));
  }
  ScopedEnv local("LOCALAPPDATA", std::nullopt);
  {
    ScopedEnv xdg("XDG_DATA_HOME", "/xdg/data");
    EXPECT_EQ(DataDir::locate(sys, "Orteg")->path(), "/xdg/data/Orteg");
  }
  {
    ScopedEnv xdg("XDG_DATA_HOME", "relative/data");
    EXPECT_EQ(DataDir::locate(sys, "Orteg")->path(), "/home/player/.local/share/Orteg");
  }
  ScopedEnv xdg("XDG_DATA_HOME", std::nullopt);
  EXPECT_EQ(DataDir::locate(sys, "Orteg")->path(), "/home/player/.local/share/Orteg");
  ScopedEnv no_home("HOME", std::nullopt);
  EXPECT_FALSE(DataDir::locate(sys, "Orteg"));
}
#endif

TEST(DataDir, NamesItsFiles) {
  const DataDir data(sys, "/d/Orteg");
  EXPECT_EQ(data.logs(), "/d/Orteg/logs");
  EXPECT_EQ(data.manifest_path(kDigest), "/d/Orteg/manifests/" + kDigest.string() + ".json");
  EXPECT_EQ(data.catalog_path(), "/d/Orteg/catalog.signed.json");
  EXPECT_EQ(data.art_path(kDigest), "/d/Orteg/art/" + kDigest.string());
}

TEST(DataDir, SettingsAreSavedIndentedAndLoadedWithDefaults) {
  TempDir dir;
  const DataDir data(sys, dir / "Orteg");
  EXPECT_EQ(data.load_settings(), Settings{});
  const Settings chosen{fs::path("/games/orteg"), 8192, proto::PresetId::kLow};
  ASSERT_TRUE(data.save_settings(chosen));
  EXPECT_EQ(read_file(dir / "Orteg/settings.json"),
            "{\n  \"game_root\": \"/games/orteg\",\n  \"memory_mb\": 8192,\n  \"preset\": "
            "\"low\"\n}");
  EXPECT_EQ(data.load_settings(), chosen);

  // One wrong value loses all three settings, the chosen game folder too.
  for (const char* broken : {R"({"game_root":"/g","preset":"ultra"})", "\xEF\xBB\xBF{}", "{"}) {
    write_file(dir / "Orteg/settings.json", broken);
    EXPECT_EQ(data.load_settings(), Settings{}) << broken;
  }
#ifdef _WIN32
  // A Windows name may hold a lone surrogate, which no UTF-8 text can say.
  auto refused = data.save_settings(Settings{fs::path(L"C:\\g\\\xD800"), std::nullopt, {}});
#else
  auto refused = data.save_settings(Settings{fs::path("/g/\xFF"), std::nullopt, {}});
#endif
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, IoKind::Other);
  EXPECT_EQ(refused.error().text, "path contains invalid UTF-8 characters");
}

TEST(DataDir, SequencesAndAskedAccounts) {
  TempDir dir;
  const DataDir data(sys, dir / "Orteg");
  EXPECT_TRUE(data.load_sequences().empty());
  EXPECT_TRUE(data.load_asked().empty());
  ASSERT_TRUE(data.save_sequences({{"0123456789abcdef", 9}}));
  ASSERT_TRUE(data.save_asked({"a1"}));
  EXPECT_EQ(data.load_sequences(), (Sequences{{"0123456789abcdef", 9}}));
  EXPECT_EQ(data.load_asked(), std::vector<std::string>{"a1"});
  EXPECT_EQ(read_file(dir / "Orteg/telegram.json"), "{\n  \"accounts\": [\n    \"a1\"\n  ]\n}");

  write_file(dir / "Orteg/telegram.json", "{}");
  EXPECT_TRUE(data.load_asked().empty());
  write_file(dir / "Orteg/sequences.json", R"({"k":-1})");
  EXPECT_TRUE(data.load_sequences().empty());
}

TEST(DataDir, ReadsTheCachedCatalogAndManifests) {
  TempDir dir;
  const DataDir data(sys, dir / "Orteg");
  EXPECT_FALSE(data.read_catalog());
  EXPECT_FALSE(data.read_manifest(kDigest));
  fs::create_directories(dir / "Orteg/manifests");
  write_file(dir / "Orteg/catalog.signed.json", std::string("{\"a\":\0}", 7));
  write_file(data.manifest_path(kDigest), "manifest");
  EXPECT_EQ(data.read_catalog().value(), std::string("{\"a\":\0}", 7));
  EXPECT_EQ(data.read_manifest(kDigest).value(), "manifest");
  EXPECT_FALSE(data.read_art(kDigest));
  fs::create_directories(dir / "Orteg/art");
  write_file(data.art_path(kDigest), "picture");
  EXPECT_EQ(data.read_art(kDigest).value(), "picture");
  fs::create_directories(dir / "Orteg/catalog.signed.json.d");
  EXPECT_FALSE(DataDir(sys, dir / "Orteg/catalog.signed.json.d").read_catalog());
}

// The digest whose text is `fill` repeated 64 times (one of "0123456789abcdef").
proto::Sha256 digest_of(char fill) { return *proto::Sha256::parse(std::string(64, fill)); }

// The names in `folder`, sorted; none when it is missing.
std::set<std::string> names_in(const fs::path& folder) {
  std::set<std::string> names;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(folder, ec)) {
    names.insert(platform::text_path::to_text(entry.path().filename()));
  }
  return names;
}

// Only the files the launcher names after a digest leave "art" and "manifests", and only those
// the digests to keep leave out; a link of such a name goes itself, its target stays. What the
// launcher does not make there stays: a folder, a temporary file of a write, a name in capitals,
// a name with another ending, another program's file.
TEST(DataDir, PruneRemovesOnlyItsOwnFilesThatNothingNames) {
  TempDir dir;
  const DataDir data(sys, dir / "Orteg");
  const fs::path art = dir / "Orteg/art";
  const fs::path manifests = dir / "Orteg/manifests";
  fs::create_directories(art);
  fs::create_directories(manifests);
  const std::string old_art = digest_of('1').string();
  const std::string kept_art = digest_of('2').string();
  const std::string linked = digest_of('3').string();
  const std::string folder = digest_of('4').string();
  const std::string old_manifest = digest_of('5').string();
  const std::string kept_manifest = digest_of('6').string();
  const std::string capitals = std::string(64, 'A');
  for (const std::string& name :
       std::vector<std::string>{old_art, kept_art, "." + old_art + ".42-1.tmp", capitals,
                                "notes.txt", old_art + ".json"}) {
    write_file(art / name, "bytes");
  }
  write_file(dir / "outside", "not the launcher's");
  // Wine lists no link that CreateSymbolicLinkW made, so there the link is not there to remove.
#ifndef _WIN32
  testing::make_symlink(dir / "outside", art / linked);
  constexpr std::size_t kLinks = 1;
#else
  constexpr std::size_t kLinks = 0;
#endif
  fs::create_directories(art / folder);
  write_file(art / folder / "inside", "bytes");
  std::set<std::string> other_manifests{old_manifest, old_manifest + ".json.bak"};
  // Another case of the ending is another name only where names keep their case.
  if (!platform::files::kNamesIgnoreCase) other_manifests.insert(old_manifest + ".JSON");
  for (const std::string& name : other_manifests) write_file(manifests / name, "{}");
  for (const std::string& name : {old_manifest + ".json", kept_manifest + ".json"}) {
    write_file(manifests / name, "{}");
  }

  EXPECT_EQ(data.prune({digest_of('6'), digest_of('2'), digest_of('9')}), 2U + kLinks);
  EXPECT_EQ(names_in(art), (std::set<std::string>{kept_art, "." + old_art + ".42-1.tmp", capitals,
                                                  "notes.txt", old_art + ".json", folder}));
  EXPECT_EQ(read_file(dir / "outside"), "not the launcher's");
  EXPECT_EQ(read_file(art / folder / "inside"), "bytes");
  other_manifests.insert(kept_manifest + ".json");
  EXPECT_EQ(names_in(manifests), other_manifests);
  // Once nothing names them, the kept two go as well; then nothing is left to remove, nor is
  // anything in a data folder without the two folders, or without itself.
  EXPECT_EQ(data.prune({}), 2U);
  EXPECT_EQ(data.prune({}), 0U);
  fs::create_directories(dir / "Bare");
  EXPECT_EQ(DataDir(sys, dir / "Bare").prune({}), 0U);
  EXPECT_EQ(DataDir(sys, dir / "Missing").prune({}), 0U);
}

// An "art" or "manifests" that is a link to another folder is not the launcher's: nothing in the
// folder it points at is removed.
TEST(DataDir, PruneLeavesAFolderThatALinkStandsFor) {
  TempDir dir;
  const DataDir data(sys, dir / "Orteg");
  fs::create_directories(dir / "Orteg");
  fs::create_directories(dir / "elsewhere");
  const std::string name = digest_of('7').string();
  write_file(dir / "elsewhere" / name, "a picture");
  write_file(dir / "elsewhere" / (name + ".json"), "a manifest");
  testing::make_directory_symlink(dir / "elsewhere", dir / "Orteg/art");
  testing::make_directory_symlink(dir / "elsewhere", dir / "Orteg/manifests");
  EXPECT_EQ(data.prune({}), 0U);
  EXPECT_EQ(names_in(dir / "elsewhere"), (std::set<std::string>{name, name + ".json"}));
}

// A pipe where the kept catalog belongs is no catalog, told at once: the open does not wait for
// a writer. (Should it wait, the test opens the pipe's other end to let it go, and fails.)
TEST(DataDir, APipeInPlaceOfTheCatalogIsNoneAtOnce) {
#ifdef _WIN32
  GTEST_SKIP() << "a named pipe inside a folder is Linux only";
#else
  TempDir dir;
  const DataDir data(sys, dir / "Orteg");
  fs::create_directories(dir / "Orteg/manifests");
  for (const fs::path& path :
       {data.catalog_path(), data.manifest_path(kDigest), fs::path(dir / "Orteg/settings.json")}) {
    ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
  }
  auto reading = std::async(std::launch::async, [&] {
    return std::make_tuple(data.read_catalog(), data.read_manifest(kDigest), data.load_settings());
  });
  if (reading.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
    for (const fs::path& path : {data.catalog_path(), data.manifest_path(kDigest),
                                 fs::path(dir / "Orteg/settings.json")}) {
      const int writer = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      if (writer >= 0) ::close(writer);
    }
    FAIL() << "a reader waited on a pipe";
  }
  const auto [catalog, manifest, settings] = reading.get();
  EXPECT_FALSE(catalog);
  EXPECT_FALSE(manifest);
  EXPECT_EQ(settings, Settings{});
#endif
}

// Links are not followed, and nothing larger than its content may be is read.
TEST(DataDir, ReadsOnlyPlainFilesWithinTheirLimits) {
  TempDir dir;
  const DataDir data(sys, dir / "Orteg");
  fs::create_directories(dir / "Orteg/manifests");
  fs::create_directories(dir / "Orteg/art");
  write_file(dir / "elsewhere.json", "{}");
  testing::make_symlink(dir / "elsewhere.json", data.catalog_path());
  testing::make_symlink(dir / "elsewhere.json", data.manifest_path(kDigest));
  testing::make_symlink(dir / "elsewhere.json", data.art_path(kDigest));
  EXPECT_FALSE(data.read_catalog());
  EXPECT_FALSE(data.read_manifest(kDigest));
  EXPECT_FALSE(data.read_art(kDigest));

  const std::pair<std::uint64_t, bool> catalogs[] = {{1 << 20, true}, {(1 << 20) + 1, false}};
  for (const auto& [size, read] : catalogs) {
    fs::remove(data.catalog_path());
    write_file(data.catalog_path(), "");
    fs::resize_file(data.catalog_path(), size);
    EXPECT_EQ(data.read_catalog().has_value(), read) << size;
  }
  const std::pair<std::uint64_t, bool> manifests[] = {{16 << 20, true}, {(16 << 20) + 1, false}};
  for (const auto& [size, read] : manifests) {
    fs::remove(data.manifest_path(kDigest));
    write_file(data.manifest_path(kDigest), "");
    fs::resize_file(data.manifest_path(kDigest), size);
    EXPECT_EQ(data.read_manifest(kDigest).has_value(), read) << size;
  }
  fs::remove(data.art_path(kDigest));
  write_file(data.art_path(kDigest), "picture");
  EXPECT_EQ(data.read_art(kDigest, 7), "picture");
  EXPECT_EQ(data.read_art(kDigest, 6), std::nullopt);
  EXPECT_EQ(data.read_art(kDigest), "picture");
}

TEST(DataDir, GameRootPrefersTheChoiceThenPlainAsciiPlaces) {
  TempDir dir;
  ScopedEnv home("HOME", "/home/player");
  const DataDir plain(sys, dir / "Orteg");
  EXPECT_EQ(plain.game_root("Orteg"), dir / "Orteg/game");
  ASSERT_TRUE(plain.save_settings(Settings{fs::path("/chosen"), std::nullopt, {}}));
  EXPECT_EQ(plain.game_root("Orteg"), "/chosen");

  // A profile whose path holds Cyrillic letters: the edition's folder on the system drive.
  const DataDir cyrillic(sys, dir / "Пользователь/Orteg");
#ifdef _WIN32
  EXPECT_EQ(cyrillic.game_root("Orteg"), platform::folders::system_drive() / "Orteg");
#else
  EXPECT_EQ(cyrillic.game_root("Orteg"), "/home/player/Orteg");
#endif
  // Where the system drive is when the home's path is not ASCII either is the platform's
  // answer (platform/linux/folders_test.cpp); finding it makes a folder outside this test's.
}

#ifndef _WIN32
// Whether /proc/locks shows `pid` waiting for a lock.
bool waits_for_a_lock(pid_t pid) {
  std::ifstream locks("/proc/locks");
  std::string line;
  const std::string needle = " " + std::to_string(pid) + " ";
  while (std::getline(locks, line)) {
    if (line.find("->") != std::string::npos && line.find(needle) != std::string::npos) {
      return true;
    }
  }
  return false;
}
#endif

TEST(DataDir, SessionLockMakesAnotherProcessWait) {
#ifdef _WIN32
  GTEST_SKIP() << "the other launcher is a forked child, seen waiting in /proc/locks: Linux only";
#else
  TempDir dir;
  const DataDir data(sys, dir / "new/Orteg");
  auto held = data.lock_session();
  ASSERT_TRUE(held);
  EXPECT_TRUE(fs::exists(dir / "new/Orteg/session.lock"));

  const pid_t child = testing::fork_child([&] {
    held->close();                    // the copy of the parent's file would keep its lock alive
    auto lock = data.lock_session();  // waits until the parent lets go
    return lock ? 0 : 1;
  });
  ASSERT_GT(child, 0);
  // Wait (bounded) until the kernel shows the child queued behind this process's lock.
  bool waiting = false;
  for (int i = 0; i < 10000 && !waiting; ++i) {
    waiting = waits_for_a_lock(child);
    if (!waiting) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_TRUE(waiting);
  int status = 0;
  EXPECT_EQ(::waitpid(child, &status, WNOHANG), 0);  // still blocked
  held->close();
  EXPECT_EQ(testing::wait_child(child), 0);

  // A data folder that cannot be made gives no lock.
  write_file(dir / "file", "x");
  EXPECT_FALSE(DataDir(sys, dir / "file/Orteg").lock_session());
#endif
}

TEST(DataDir, SettingsChangeWaitsForTheLockAndReadsTheFileUnderIt) {
#ifdef _WIN32
  GTEST_SKIP() << "the other launcher is a forked child, seen waiting in /proc/locks: Linux only";
#else
  TempDir dir;
  const DataDir data(sys, dir / "Orteg");
  ASSERT_TRUE(data.save_settings(Settings{std::nullopt, 4096, proto::PresetId::kLow}));

  // Another launcher holds the settings lock while it writes its game folder.
  auto folder = sys.files.open_dir(dir / "Orteg");
  ASSERT_TRUE(folder);
  auto held = sys.files.create_at(*folder, "settings.lock", platform::files::Create::Keep);
  ASSERT_TRUE(held);
  auto locked = sys.files.lock(*held, platform::files::Wait::Yes);
  ASSERT_TRUE(locked && *locked);

  const pid_t child = testing::fork_child([&] {
    held->close();  // the copy of the parent's file would keep its lock alive
    auto changed = data.change_settings([](Settings& s) { s.preset = proto::PresetId::kHigh; });
    return changed && changed->game_root == fs::path("/games/late") ? 0 : 1;
  });
  ASSERT_GT(child, 0);
  bool waiting = false;
  for (int i = 0; i < 10000 && !waiting; ++i) {
    waiting = waits_for_a_lock(child);
    if (!waiting) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_TRUE(waiting);
  ASSERT_TRUE(data.save_settings(Settings{fs::path("/games/late"), 4096, proto::PresetId::kLow}));
  held->close();
  EXPECT_EQ(testing::wait_child(child), 0);
  EXPECT_EQ(data.load_settings(),
            (Settings{fs::path("/games/late"), 4096, proto::PresetId::kHigh}));

  // A change that cannot be written says so and leaves the file as it was.
  const DataDir blocked(sys, dir / "file/Orteg");
  write_file(dir / "file", "x");
  EXPECT_FALSE(blocked.change_settings([](Settings& s) { s.memory_mb = 1; }));
#endif
}

}  // namespace
}  // namespace core
