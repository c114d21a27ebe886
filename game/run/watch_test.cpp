/*
 * Exercises the folder watch at three depths. The pure text tests (`is_strict`, `relative_path`)
 * run over tables of paths, then `on_event` is fed hand-made events against a bare `WatchState`,
 * and at last real watchers run over temporary folders, through `Watched` or a full
 * `watch::start`. Events arrive on the watcher's thread, so a test expecting a change polls shared
 * state with `wait_until`. A test expecting silence through `Watched` first calls `settle`,
 * because an unchanged flag proves something only once the earlier events have been handled.
 */
#include "game/run/watch.h"

#ifndef _WIN32
#include <fcntl.h>
#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>
#endif

#include <array>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/files/files.h"
#include "core/testing/faulty_env.h"
#include "core/testing/os_error.h"
#include "core/testing/system_probe.h"
#include "core/testing/temp_dir.h"
#include "core/testing/watch_probe.h"
#include "platform/text_path.h"
#ifndef _WIN32
#include "platform/testing/watch_flood.h"
#endif

namespace game {
namespace {

namespace fs = std::filesystem;
namespace pw = platform::watch;
using namespace std::chrono_literals;
using core::testing::TempDir;
using core::testing::write_file;

// Long enough for a loaded machine; a passing test never waits for it.
constexpr auto kCap = 30s;
// Both folders share the holder "instances/s1", so creating, renaming or removing "instances" or
// "instances/s1" counts as a strict change in tests that use this list.
const std::vector<std::string> kStrict = {"instances/s1/mods", "instances/s1/config"};

// Polls `done` on the test's own thread while the watch's threads run, so `done` should read only
// atomics or state behind a lock.
template <class Done>
bool wait_until(Done done) {
  const auto deadline = std::chrono::steady_clock::now() + kCap;
  // The condition is tested before the deadline, so one that already holds returns true without a
  // sleep, and a slow last pause still gets one more look.
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

// Periods that keep a test short: a fast echo, and deafness only after the usual 10 s, which a
// working system never reaches, however loaded.
watch::Timing fast() {
  // `probe_wait` keeps its 2 s. `reprobe` is also the limit for a late cycle: if two echo cycles
  // start 25 ms apart, the gap exceeds 20 ms and `probe_due` begins a new probe without judging
  // the old one, so a stalled machine delays a deaf report rather than causing one.
  watch::Timing timing;
  timing.echo_period = 5ms;
  timing.reprobe = 20ms;
  return timing;
}

// The strict folder has 17 characters, which decides the near misses. "instances/s1/modsx/a.jar"
// matches all 17 but has "x" rather than "/" next; "instances/s1/mod" is shorter, and the folder's
// character 16 is "s", not "/"; "instances/s1" passes because the folder has "/" at 12. The empty
// text matches as a prefix but fails because the folder starts with "i".
TEST(WatchStrict, TellsWhatTouchesAStrictFolder) {
  const std::vector<std::string> strict = {"instances/s1/mods"};
  struct Case {
    std::string_view relative;
    bool is_dir;
    bool strict;
  };
  const Case cases[] = {
      {"instances/s1/mods/extra.jar", false, true},
      {"Instances/S1/MODS/extra.jar", false, true},  // letter case does not matter
      {"instances/s1/mods", true, true},             // the folder itself
      {"instances/s1/mods", false, true},
      {"instances/s1/mods/a/b/c.jar", false, true},
      {"instances/s1", true, true},  // holds the strict folder: renamed or removed
      {"instances", false, true},
      {"instances/s1/mods/thumbs.db", false, false},  // made by the system
      {"instances/s1/mods/Desktop.INI", false, false},
      {"instances/s1/mods/.DS_Store", false, false},
      {"instances/s1/mods/thumbs.db", true, true},  // a folder of that name is no system file
      {"instances/s1/mods/._x.jar", false, true},
      {"instances/s1/modsx/a.jar", false, false},  // not the same folder
      {"instances/s1/mod", false, false},
      {"instances/s1/logs/latest.log", false, false},
      {"instances/s2", true, false},
      {"", true, false},  // the root itself
  };
  for (const auto& c : cases) {
    EXPECT_EQ(watch::is_strict(c.relative, c.is_dir, strict), c.strict) << c.relative;
  }
}

// The comparison is by path component and touches no disk, so these folders need not exist. A
// trailing "/" on the root gives an empty component, which is skipped. Once the root's names are
// used up the rest is joined as it stands, which is why "./a" keeps its dot instead of being
// normalised.
TEST(WatchRelativePath, JoinsTheNamesBelowTheRoot) {
  struct Case {
    fs::path root;
    fs::path path;
    std::optional<std::string> relative;
  };
  const Case cases[] = {
      {"/g/root", "/g/root/instances/s1/mods/a.jar", "instances/s1/mods/a.jar"},
      {"/g/root", "/G/ROOT/Instances/a.jar", "Instances/a.jar"},  // names ignore letter case
      {"/g/root", "/g/root", ""},
      {"/g/root/", "/g/root/a", "a"},
      {"/g/root", "/g/rootx/a", std::nullopt},
      {"/g/root", "/g", std::nullopt},
      {"/g/root", "/elsewhere/a", std::nullopt},
      {"/g/root", "g/root/a", std::nullopt},  // the root separator must match exactly
      {"/g/root", "/g/root/./a", "./a"},
      // Ill-formed UTF-8 is replaced (on Windows, whose names are Unicode, already in the path).
      {"/g/root", platform::text_path::to_path("/g/root/x\xff"), "x\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(watch::relative_path(c.root, c.path), c.relative) << c.path;
  }
}

// One result handed to the event handler, over a small game folder.
TEST(WatchEvents, RecordsAtMostTheFirstStrictChangeOfAnEvent) {
  TempDir temp;
  // The handler compares names and resolves no links, so the root has to be canonical here just as
  // `watch::start` makes it.
  const fs::path root = fs::canonical(temp.path());
  // These folders must really exist: `on_event` asks the file system whether a path is a folder,
  // both to drop content changes of "sub" and to record the system name "._Cache". A path missing
  // from the disk, such as "a.jar", counts as no folder.
  fs::create_directories(root / "instances/s1/mods/sub");
  // A system name on a folder, one no file below shares (Windows' names ignore letter case).
  fs::create_directories(root / "instances/s1/mods/._Cache");
  fs::create_directories(root / "instances/s1/logs");

  using K = pw::EventKind;
  struct Case {
    std::string_view name;
    pw::Result result;
    std::optional<std::string> recorded;
  };
  // Builds a successful result with the given kind and paths; `rescan` stands for the system's
  // notice that events were dropped.
  const auto event = [&](K kind, std::vector<std::string> relative, bool rescan = false) {
    pw::Event e{kind, {}, rescan};
    // A text starting with "/" is kept as an absolute path, which lets a case name something
    // outside the root; other texts are joined below it.
    for (const auto& r : relative) e.paths.push_back(r.starts_with("/") ? fs::path(r) : root / r);
    return pw::Result(std::move(e));
  };
  // Three rules overlap in these cases. A rescan is judged before the paths, so "lost events"
  // hides the strict "a.jar" in the same event. A content change needs a path in the strict folder
  // itself or below, so the holder "instances/s1" counts when removed but not when modified. The
  // path loop skips harmless paths and stops at the first strict one.
  const Case cases[] = {
      {"new file", event(K::Create, {"instances/s1/mods/extra.jar"}),
       "instances/s1/mods/extra.jar"},
      {"other letter case", event(K::Create, {"Instances/S1/MODS/extra.jar"}),
       "Instances/S1/MODS/extra.jar"},
      {"system file made", event(K::Create, {"instances/s1/mods/thumbs.db"}), std::nullopt},
      {"system file changed", event(K::ModifyData, {"instances/s1/mods/Desktop.ini"}),
       std::nullopt},
      {"system name on a folder", event(K::Create, {"instances/s1/mods/._Cache"}),
       "instances/s1/mods/._Cache"},
      {"holder removed", event(K::Remove, {"instances/s1"}), "instances/s1"},
      {"holder renamed", event(K::Rename, {"instances/s1", "instances/old"}), "instances/s1"},
      {"strict folder removed", event(K::Remove, {"instances/s1/mods"}), "instances/s1/mods"},
      {"content of a folder", event(K::ModifyData, {"instances/s1/mods/sub"}), std::nullopt},
      {"content of a file", event(K::ModifyData, {"instances/s1/mods/a.jar"}),
       "instances/s1/mods/a.jar"},
      {"content of a holder", event(K::ModifyData, {"instances/s1"}), std::nullopt},
      {"access", event(K::Access, {"instances/s1/mods/a.jar"}), std::nullopt},
      {"metadata", event(K::ModifyMetadata, {"instances/s1/mods/a.jar"}), std::nullopt},
      {"other kind", event(K::Other, {"instances/s1/mods/a.jar"}), "instances/s1/mods/a.jar"},
      {"outside strict folders", event(K::Create, {"instances/s1/logs/latest.log"}), std::nullopt},
      {"outside the root", event(K::Create, {"/elsewhere/instances/s1/mods/a.jar"}), std::nullopt},
      {"second path counts", event(K::Rename, {"instances/s1/logs/x", "instances/s1/mods/x.jar"}),
       "instances/s1/mods/x.jar"},
      {"first path wins", event(K::Rename, {"instances/s1/mods/x.jar", "instances/s1/mods/y"}),
       "instances/s1/mods/x.jar"},
      {"lost events", event(K::Create, {"instances/s1/mods/a.jar"}, true),
       "the system has lost events"},
      {"watcher error", pw::Result(std::unexpected(pw::Error{"boom"})), "watching failed: boom"},
      {"the probe", event(K::Create, {".launcher-watch"}), std::nullopt},
  };
  for (const auto& c : cases) {
    // Each case needs a fresh state: the first text is kept until a reset, so a shared state would
    // show an earlier case's change in the later ones.
    WatchState state(core::Env::system(), root, {"instances/s1/mods"}, {});
    watch::on_event(state, c.result);
    EXPECT_EQ(state.first_change_text(), c.recorded) << c.name;
    EXPECT_EQ(state.changed.load(), c.recorded.has_value()) << c.name;
  }
}

// The echo is looked for before the handler filters by kind, so even Access and ModifyMetadata
// events, which can never record a change, prove that the system still reports.
TEST(WatchEvents, CountsTheProbesEchoOfEveryKindOncePerEvent) {
  // No such folder is needed, since none of these paths is strict and the handler drops them
  // before asking the disk about them.
  const fs::path root = "/g/root";
  WatchState state(core::Env::system(), root, kStrict, {});
  for (const auto kind : {pw::EventKind::Access, pw::EventKind::ModifyMetadata,
                          pw::EventKind::ModifyData, pw::EventKind::Create}) {
    watch::on_event(state, pw::Event{kind, {root / "x", root / ".launcher-watch"}, false});
  }
  // Both names of this rename are the probe, but the search stops at the first match, so the event
  // adds one echo and not two.
  watch::on_event(state, pw::Event{pw::EventKind::Rename,
                                   {root / ".launcher-watch", root / ".launcher-watch"},
                                   false});
  // The whole relative path must equal the probe's name; "a/.launcher-watch" is a different file
  // and adds nothing.
  watch::on_event(state, pw::Event{pw::EventKind::Create, {root / "a/.launcher-watch"}, false});
  // Four kinds give one echo each, the rename gives one and the file in "a" none: 4 + 1 + 0 = 5.
  EXPECT_EQ(state.echoes.load(), 5u);
  EXPECT_TRUE(state.probe_seen);
  EXPECT_FALSE(state.changed.load());
}

TEST(WatchEvents, KeepsTheFirstChangeUntilAReset) {
  const fs::path root = "/g/root";
  WatchState state(core::Env::system(), root, kStrict, {});
  const auto created = [&](std::string_view relative) {
    watch::on_event(state, pw::Event{pw::EventKind::Create, {root / relative}, false});
  };
  created("instances/s1/mods/a.jar");
  created("instances/s1/config/b.cfg");
  // The second change came through the same handler but leaves the first text in place.
  EXPECT_EQ(state.first_change_text(), "instances/s1/mods/a.jar");
  EXPECT_TRUE(state.changed.load());
  state.reset();
  EXPECT_EQ(state.first_change_text(), std::nullopt);
  EXPECT_FALSE(state.changed.load());
  // The same path that was passed over before the reset is now the first change, so the reset has
  // emptied the slot and not just lowered the flag.
  created("instances/s1/config/b.cfg");
  EXPECT_EQ(state.first_change_text(), "instances/s1/config/b.cfg");
}

// A platform watcher feeding a state of its own, without the echo thread, so that the test
// alone writes the probe and an echo proves that every earlier event was handled.
class Watched {
 public:
  explicit Watched(const fs::path& root, std::vector<std::string> strict = kStrict)
      : state_(std::make_shared<WatchState>(core::Env::system(), fs::canonical(root),
                                            std::move(strict), watch::Timing{})) {
    // A failed start leaves `watcher_` empty instead of failing the test here, so tests assert
    // `started()` before relying on events.
    auto watcher = watch::make_watcher(state_);
    if (watcher) watcher_ = std::move(*watcher);
  }

  [[nodiscard]] bool started() const { return watcher_.has_value(); }
  WatchState& state() { return *state_; }

  // Renames a new file onto the probe (one event) and waits for its echo.
  [[nodiscard]] bool settle() {
    // Read before the rename: the echo may arrive before the next statement runs, and a count
    // taken later would already include it and wait for another.
    const auto before = state_->echoes.load();
    // The temporary name lies directly in the root, outside the strict folders, so settling
    // records no change of its own.
    write_file(state_->root / "settle.tmp", "x");
    fs::rename(state_->root / "settle.tmp", state_->root / watch::kProbeFile);
    return wait_until([&] { return state_->echoes.load() > before; });
  }

 private:
  // Members are destroyed in reverse order, so the watcher goes before this reference to the state
  // its handler writes to.
  std::shared_ptr<WatchState> state_;
  std::optional<pw::Watcher> watcher_;
};

TEST(WatchSystem, SeesANewFileInStrictFoldersMadeAfterItStarted) {
  TempDir temp;
  Watched watched(temp.path());
  ASSERT_TRUE(watched.started());

  // The letter case differs from `kStrict` on purpose: the folder filter and the handler both have
  // to accept these new folders for the later file to be seen.
  fs::create_directories(temp.path() / "Instances/S1/MODS");
  ASSERT_TRUE(wait_until([&] { return watched.state().changed.load(); }));
  // "Instances" is only a holder of the strict folders, yet its creation is the first change
  // recorded.
  EXPECT_EQ(watched.state().first_change_text(), "Instances");
  // Settling comes before the reset because the events for "S1" and "MODS" may still be on their
  // way; handled after the reset, one of them would become the first change in place of the new
  // file.
  ASSERT_TRUE(watched.settle());
  watched.state().reset();

  write_file(temp.path() / "Instances/S1/MODS/extra.jar", "jar");
  ASSERT_TRUE(wait_until([&] { return watched.state().changed.load(); }));
  EXPECT_EQ(watched.state().first_change_text(), "Instances/S1/MODS/extra.jar");
}

TEST(WatchSystem, IgnoresSystemFilesAndChangesOutsideStrictFolders) {
  TempDir temp;
  fs::create_directories(temp.path() / "instances/s1/mods");
  fs::create_directories(temp.path() / "instances/s1/logs");
  // Written before the watcher starts, so that its creation is no event and only the later
  // permission change and read concern it.
  write_file(temp.path() / "instances/s1/mods/a.jar", "jar");
  Watched watched(temp.path());
  ASSERT_TRUE(watched.started());

  write_file(temp.path() / "instances/s1/mods/thumbs.db", "x");
  write_file(temp.path() / "instances/s1/mods/Thumbs.db", "y");
  write_file(temp.path() / "instances/s1/mods/desktop.ini", "z");
  write_file(temp.path() / "instances/s1/logs/latest.log", "log");
  write_file(temp.path() / "options.txt", "o");
  // "instances/s2/mods" is as long as the strict folder but differs at "s2", so neither it nor its
  // parent holds or is a strict folder.
  fs::create_directories(temp.path() / "instances/s2/mods");
  // Changing permissions and then reading the file should give at most metadata and access events,
  // which the handler drops even inside a strict folder.
  fs::permissions(temp.path() / "instances/s1/mods/a.jar",
                  fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace);
  (void)core::testing::read_file(temp.path() / "instances/s1/mods/a.jar");
  ASSERT_TRUE(watched.settle());
  // The message is evaluated only when the check fails, and `record_change` stores the text before
  // raising the flag, so there is a text to read by then.
  EXPECT_FALSE(watched.state().changed.load()) << *watched.state().first_change_text();
}

TEST(WatchSystem, RecordsEventsTheSystemLost) {
#ifdef _WIN32
  GTEST_SKIP() << "the flood that overfills the system's queue is made for Linux's inotify (the "
                  "platform's Windows watch test makes the system drop events there)";
#else
  TempDir temp;
  auto state = std::make_shared<WatchState>(core::Env::system(), fs::canonical(temp.path()),
                                            kStrict, watch::Timing{});
  // Declared before the watcher, whose handler refers to it, so the gate is still there while the
  // watcher shuts down.
  platform::testing::HandlerGate gate;
  // The handler holds the watcher's thread on its first result, so the system's queue fills.
  auto watcher = pw::Watcher::start(state->root, [&](const pw::Result& result) {
    gate.hold();
    watch::on_event(*state, result);
  });
  ASSERT_TRUE(watcher);
  platform::testing::Flood flood(temp.path());
  // The flood has to wait for this: until the handler is held, the watcher's thread could go on
  // emptying the queue as fast as it fills.
  ASSERT_TRUE(gate.wait_held(kCap));
  ASSERT_TRUE(flood.overflow());
  gate.release();
  ASSERT_TRUE(wait_until([&] { return state->changed.load(); }));
  // Results queued ahead of the loss are handled first, so this also requires that nothing before
  // it touched a strict folder.
  EXPECT_EQ(state->first_change_text(), "the system has lost events");
#endif
}

TEST(Watch, FailsToStartOnAMissingFolder) {
#ifdef _WIN32
  constexpr int kNotFound = 2;  // ERROR_FILE_NOT_FOUND
#else
  constexpr int kNotFound = ENOENT;
#endif
  TempDir temp;
  // The start stops at resolving the root, before any watcher or echo thread exists.
  const auto watch = watch::start(core::Env::system(), temp / "missing", kStrict);
  ASSERT_FALSE(watch);
  // The message names the root as the caller gave it, since there is no canonical path to show for
  // a missing folder.
  EXPECT_EQ(watch.error(),
            (core::Failure{core::FailureCode::Dsk02,
                           (temp / "missing").string() + ": watching not started: " +
                               platform::files::IoError::from_errno(kNotFound).text}))
      << watch.error().text();
}

#ifndef _WIN32
// Runs `body` on a thread of its own without the rights that let root read any folder, as a
// player's launcher runs (the rights are a thread's own, and the threads it starts inherit
// them); the process keeps its rights.
void as_a_player(const std::function<void()>& body) {
  // An ASSERT or GTEST_SKIP inside `body` returns from `body` alone, so the caller's code after
  // this function still runs. The join keeps whatever `body` refers to alive until it ends.
  std::thread([&] {
    // A process id of 0 means the calling thread, which is why the rights of the rest of the
    // process stay as they are.
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    // Version 3 of the interface spreads 64 rights over two 32-bit words, so the array must have
    // two elements.
    std::array<__user_cap_data_struct, 2> rights{};
    if (::syscall(SYS_capget, &header, rights.data()) == 0) {
      for (const unsigned right : {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH}) {
        // Picks the word and then the bit. CAP_DAC_OVERRIDE is 1 and CAP_DAC_READ_SEARCH is 2, so
        // both fall in word 0 with the masks 0x2 and 0x4.
        rights[right / 32].effective &= ~(1U << (right % 32));
      }
      (void)::syscall(SYS_capset, &header, rights.data());
    }
    body();
  }).join();
}

// A folder outside the strict folders that the player may not read (an old world another user
// left in "saves") is none of the watch's concern: it starts, and still sees the strict folders.
#endif

// The folder filter takes "instances/s1" because it holds strict folders but refuses
// "instances/s1/game", so the locked world below it need not be opened.
TEST(Watch, AFolderOutsideTheStrictFoldersThatCannotBeReadIsLeftOut) {
#ifdef _WIN32
  GTEST_SKIP() << "the unreadable folder is made by dropping the rights that let root read any "
                  "folder, which are Linux's";
#else
  TempDir temp;
  fs::create_directories(temp / "instances/s1/mods");
  const fs::path locked = temp / "instances/s1/game/saves/old world";
  fs::create_directories(locked / "region");
  fs::permissions(locked, fs::perms::none);
  as_a_player([&] {
    // Tries the folder directly, because the rights may not have been dropped: the result of
    // setting them is ignored, and a readable folder would let the test pass without testing
    // anything.
    const int fd = ::open(locked.c_str(), O_DIRECTORY | O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
      ::close(fd);
      GTEST_SKIP() << "this thread may read any folder: the fault cannot be made here";
    }
    auto watch = watch::start(core::Env::system(), temp.path(), kStrict, fast());
    ASSERT_TRUE(watch) << watch.error().text();
    // The save is written before the mod, so if "saves" were watched its path would be the likely
    // first change and the comparison below would fail.
    write_file(temp / "instances/s1/game/saves/new.dat", "a save");
    write_file(temp / "instances/s1/mods/extra.jar", "jar");
    ASSERT_TRUE(wait_until([&] { return watch->changed(); }));
    EXPECT_EQ(watch->first_change(), "instances/s1/mods/extra.jar");
  });
  // Reached even when the body skips or fails an assertion; it opens the folder again so that the
  // tree can be listed and removed.
  fs::permissions(locked, fs::perms::owner_all);
#endif
}

TEST(Watch, ARootGivenThroughALinkIsWatchedWhereItIs) {
  TempDir temp;
  fs::create_directories(temp / "real/instances/s1/mods");
  // Must exist for "other/.." to be resolved by the system; the root given below goes through both
  // this detour and the link.
  fs::create_directories(temp / "other");
  if (!core::testing::links_are_seen()) GTEST_SKIP() << core::testing::kLinksUnseen;
  core::testing::make_directory_symlink(temp / "real", temp / "link");
  auto watch = watch::start(core::Env::system(), temp / "other/../link", kStrict, fast());
  ASSERT_TRUE(watch) << watch.error().text();
  EXPECT_EQ(watch->state()->root, fs::canonical(temp / "real"));
  // Written through the real folder, not the link: the watch reports paths under the canonical
  // root, and they must still come out relative to it.
  write_file(temp / "real/instances/s1/mods/extra.jar", "jar");
  ASSERT_TRUE(wait_until([&] { return watch->changed(); }));
  EXPECT_EQ(watch->first_change(), "instances/s1/mods/extra.jar");
}

TEST(Watch, AWorkingSystemEchoesTheProbeAndStaysQuiet) {
  TempDir temp;
  auto watch = watch::start(core::Env::system(), temp.path(), kStrict, fast());
  ASSERT_TRUE(watch) << watch.error().text();
  // A new probe is written only after the last one echoed, so echoes keep coming.
  const auto state = watch->state();
  // Echoes count events, not probes, and one write may arrive as several events, so four echoes do
  // not stand for exactly four probes.
  ASSERT_TRUE(wait_until([&] { return state->echoes.load() >= 4; }));
  EXPECT_FALSE(watch->changed());
  EXPECT_TRUE(fs::exists(temp / ".launcher-watch"));

  watch->stop();
  // Can be checked at once: `stop` joins the echo thread, whose last act is to remove the probe
  // file.
  EXPECT_FALSE(fs::exists(temp / ".launcher-watch"));
  // The second call finds no thread to join and no watcher to drop; the destructor then makes a
  // third.
  watch->stop();
}

TEST(Watch, NoticesADeafSystem) {
  // Pins the default, which the other tests either shorten or rely on never being reached.
  EXPECT_EQ(watch::Timing{}.deaf, 10s);
  TempDir temp;
  // A folder where the probe file goes: no probe can be written, so none ever echoes.
  fs::create_directories(temp / ".launcher-watch/kept");
  watch::Timing timing = fast();
  // About twenty echo cycles of 5 ms. The first cycle notes the probe as written even though the
  // write fails, and the missing echo is judged against that time.
  timing.deaf = 100ms;
  auto watch = watch::start(core::Env::system(), temp.path(), kStrict, timing);
  ASSERT_TRUE(watch) << watch.error().text();
  ASSERT_TRUE(wait_until([&] { return watch->changed(); }));
  EXPECT_EQ(watch->first_change(), "the system has stopped telling of the folders");
  watch->stop();
  // The thread removes the probe's name only as a file, so a folder in its place survives with its
  // content.
  EXPECT_TRUE(fs::exists(temp / ".launcher-watch/kept"));
}

TEST(Watch, QuietReturnsWhenNothingChangesAndSeesChangesAfter) {
  if (!core::testing::watch_sees_inside_old_folders()) {
    GTEST_SKIP() << core::testing::kOldFoldersUnseen;
  }
  TempDir temp;
  fs::create_directories(temp / "instances/s1/mods");
  auto watch = watch::start(core::Env::system(), temp.path(), kStrict, fast());
  ASSERT_TRUE(watch) << watch.error().text();

  const auto begun = std::chrono::steady_clock::now();
  // `quiet` marks the moment of its call as the last change, so it waits out the full 10 ms even
  // when the folder has been still for longer.
  watch->quiet(10ms, kCap);
  EXPECT_GE(std::chrono::steady_clock::now() - begun, 10ms);
  watch->reset();
  EXPECT_FALSE(watch->changed());

  write_file(temp / "instances/s1/mods/extra.jar", "jar");
  ASSERT_TRUE(wait_until([&] { return watch->changed(); }));
  EXPECT_EQ(watch->first_change(), "instances/s1/mods/extra.jar");
}

TEST(Watch, QuietEndsAtItsLimit) {
  TempDir temp;
  auto watch = watch::start(core::Env::system(), temp.path(), kStrict, fast());
  ASSERT_TRUE(watch) << watch.error().text();
  const auto begun = std::chrono::steady_clock::now();
  // An hour of stillness cannot be reached, so only the limit can end the wait. The step is capped
  // at 50 ms, without which a single sleep would last the hour.
  watch->quiet(std::chrono::hours(1), 50ms);
  EXPECT_GE(std::chrono::steady_clock::now() - begun, 50ms);
}

TEST(Watch, QuietWaitsOnTheEnvironmentsClock) {
  TempDir temp;
  // Declared before the watch because the watch keeps a reference to it, and the echo thread uses
  // it until the watch is destroyed.
  core::testing::FaultyEnv faulty;
  auto watch = watch::start(faulty, temp.path(), kStrict, fast());
  ASSERT_TRUE(watch) << watch.error().text();
  watch->quiet(std::chrono::hours(1), 120ms);
  // Steps of at most 50 ms up to the limit, then the probe's polls of 20 ms while it waits for
  // its echo (on this clock, which the real echo may or may not beat).
  const auto pauses = faulty.clock().pauses();
  ASSERT_GE(pauses.size(), 3u);
  // With a 120 ms limit, pauses begin at 0, 50 and 100 ms, and the loop ends at 150 ms. The third
  // is not cut to the 20 ms left, because a pause is shortened by the remaining quiet time and not
  // by the limit.
  EXPECT_EQ(std::vector(pauses.begin(), pauses.begin() + 3), (std::vector{50ms, 50ms, 50ms}));
  for (std::size_t i = 3; i < pauses.size(); ++i) EXPECT_EQ(pauses[i], 20ms) << i;
}

// A link or a pipe at the probe's name is replaced by a file: the link is not followed, the
// pipe not waited on.
TEST(Watch, TheProbeReplacesALinkOrAPipeByAFile) {
  // One entry for each kind of obstacle this system can make: false for a link, true for a pipe.
  std::vector<bool> pipes;
  if (core::testing::links_are_seen()) pipes.push_back(false);
#ifndef _WIN32
  pipes.push_back(true);
#endif
  if (pipes.empty()) {
    GTEST_SKIP() << "a named pipe inside a folder is Linux only, and "
                 << core::testing::kLinksUnseen;
  }
  for (const bool pipe : pipes) {
    SCOPED_TRACE(pipe ? "a pipe" : "a link");
    TempDir temp;
    // The root is a subfolder so that the link's target lies outside what the watch writes to.
    const fs::path root = temp / "root";
    const fs::path probe = root / ".launcher-watch";
    fs::create_directories(root);
    write_file(temp / "target", "kept");
#ifndef _WIN32
    if (pipe) core::testing::make_fifo(probe);
#endif
    if (!pipe) core::testing::make_symlink(temp / "target", probe);
    // The echo thread writes its first probe at once, so either it or the call to `probe` below
    // may be the one that replaces the obstacle; the result has to be the same.
    auto watch = watch::start(core::Env::system(), root, kStrict, fast());
    ASSERT_TRUE(watch) << watch.error().text();
    bool probed = false;
#ifdef _WIN32
    probed = watch->probe(kCap);
#else
    EXPECT_TRUE(core::testing::ends_without_writer({probe}, [&] { probed = watch->probe(kCap); }));
#endif
    EXPECT_TRUE(probed);
    // The status is taken without following links, so a link left in place would show as a link
    // and not as the regular file it leads to.
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(probe)));
    // Had the link been followed, the text would now be "asked" or one of the echo thread's
    // counters.
    EXPECT_EQ(core::testing::read_file(temp / "target"), "kept");
    watch->stop();
    EXPECT_FALSE(fs::exists(fs::symlink_status(probe)));
  }
}

TEST(Watch, AProbeThatCannotBeWrittenFails) {
  TempDir temp;
  core::testing::FaultyEnv faulty;
  // Fails each creation of the probe file, for the echo thread as well as for the call below.
  faulty.files().fail(core::testing::Op::Create, ".launcher-watch",
                      platform::files::IoError::from_errno(core::testing::os_error::kNoSpace),
                      core::testing::Turns::always());
  auto watch = watch::start(faulty, temp.path(), kStrict, fast());
  ASSERT_TRUE(watch) << watch.error().text();
  // A failed write returns false straight away; the 30 s wait applies only to an echo that could
  // still come.
  EXPECT_FALSE(watch->probe(kCap));
  EXPECT_FALSE(fs::exists(temp / ".launcher-watch"));
}

TEST(Watch, QuietReplacesAWatcherWhoseProbeDoesNotEcho) {
  if (!core::testing::watch_sees_inside_old_folders()) {
    GTEST_SKIP() << core::testing::kOldFoldersUnseen;
  }
  TempDir temp;
  fs::create_directories(temp / "instances/s1/mods");
  fs::create_directories(temp / ".launcher-watch/kept");  // the probe cannot be written
  auto watch = watch::start(core::Env::system(), temp.path(), kStrict, fast());
  ASSERT_TRUE(watch) << watch.error().text();
  // The failed probe write skips the 2 s wait and leads directly to a new watcher. With `deaf` at
  // 10 s, the echo thread should not have recorded anything by then.
  watch->quiet(1ms, kCap);
  EXPECT_FALSE(watch->changed());

  // Shows that the replacement hears changes, and that swapping watchers left the shared state
  // usable.
  write_file(temp / "instances/s1/mods/extra.jar", "jar");
  ASSERT_TRUE(wait_until([&] { return watch->changed(); }));
  EXPECT_EQ(watch->first_change(), "instances/s1/mods/extra.jar");
}

TEST(Watch, QuietRecordsAWatcherThatCannotBeStartedAgain) {
#ifdef _WIN32
  GTEST_SKIP() << "Wine tells a watch nothing when its folder is removed (the platform's Windows "
                  "watch test shows it)";
#endif
  TempDir temp;
  const fs::path root = temp / "root";
  fs::create_directories(root);
  watch::Timing timing;
  // The long sleep does not hold up the end of the test, since a stop wakes the echo thread
  // through its condition variable.
  timing.echo_period = std::chrono::hours(1);  // only the first probe, written at the start
  auto watch = watch::start(core::Env::system(), root, kStrict, timing);
  ASSERT_TRUE(watch) << watch.error().text();
  const auto state = watch->state();
  // Waits until the first probe has been written and seen, so that removing the root does not race
  // with the echo thread creating a file in it.
  ASSERT_TRUE(wait_until([&] { return state->echoes.load() >= 1; }));
  ASSERT_TRUE(core::files::remove(core::Env::system(), root));

  // With the root gone the probe cannot be written, so `quiet` tries a new watcher, whose start
  // fails on the missing folder and is recorded.
  watch->quiet(1ms, kCap);
  ASSERT_TRUE(watch->changed());
  // Only the fixed beginning is compared, because the rest is the platform's own error text.
  EXPECT_TRUE(watch->first_change()->starts_with("watching failed: ")) << *watch->first_change();
}

}  // namespace
}  // namespace game
