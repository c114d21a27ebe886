// The support report and the copy of a crashed game's log, saved where the player chose: the
// suggested names, the report as an archive libzip opens, the Busy guard, the failures in the
// system's words, and the log copy onto itself, onto a hard link of itself, onto a full small
// tmpfs and after the crash screen closed. The report's checks ask the stand-in network's one
// site on 127.0.0.1; a case that needs a report under way stalls that site's answer.
#include <zip.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#ifndef _WIN32
#include <sys/stat.h>
#endif

#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "core/testing/faulty_env.h"
#include "core/testing/temp_dir.h"
#ifndef _WIN32
#include "devnet/site.h"
#endif
#include "front/front.h"
#include "front/view/panels.h"
#include "front/testing/front_world.h"

namespace front {
namespace {

#ifdef _WIN32
// On Windows the fixture and its cases are compiled out, so this one case is there to show up as
// skipped with the reason.
TEST(SavesStandIn, RunsOnLinuxOnly) {
  GTEST_SKIP() << "these tests serve a catalog of their own from a stand-in site in this "
                  "process; the stand-in network is built on the Linux side only";
}
#else

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::Each;
using ::testing::Field;
using testing::FrontWorld;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

constexpr std::string_view kCatalogPath = "/catalog";

// Polls `done` up to 6000 times, 10 ms apart, so a condition that stays false gives up after a
// minute or a little more. The last call catches one that came true during the final sleep.
template <typename F>
bool eventually(F done) {
  for (int i = 0; i < 6000; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return done();
}

// Expected messages are built from the errno value, so the cases do not depend on how the system
// words or translates its errors.
std::string system_text(int code) { return platform::files::IoError::from_errno(code).text; }

// The entries of the archive at `path` by name, read with libzip; empty when it does not open.
std::map<std::string, std::string> unzip(const fs::path& path) {
  std::map<std::string, std::string> out;
  int error = 0;
  // ZIP_CHECKCONS has libzip run stricter consistency checks on opening, so a damaged archive
  // tends to come back as no entries at all.
  zip_t* archive = zip_open(path.c_str(), ZIP_RDONLY | ZIP_CHECKCONS, &error);
  if (archive == nullptr) return out;
  const zip_int64_t count = zip_get_num_entries(archive, 0);
  for (zip_int64_t i = 0; i < count; ++i) {
    zip_stat_t stat;
    if (zip_stat_index(archive, static_cast<zip_uint64_t>(i), 0, &stat) != 0) continue;
    zip_file_t* file = zip_fopen_index(archive, static_cast<zip_uint64_t>(i), 0);
    if (file == nullptr) continue;
    std::string bytes(stat.size, '\0');
    const zip_int64_t read = zip_fread(file, bytes.data(), stat.size);
    zip_fclose(file);
    // An entry that came out short is left out, so a case fails on the missing name instead of
    // comparing half a file.
    if (read == static_cast<zip_int64_t>(stat.size)) out[stat.name] = std::move(bytes);
  }
  zip_discard(archive);
  return out;
}

// Cases put a nick, checks or a crash straight into the front's state, call the real save, then
// poll until its detached thread has stored a result. The front's only catalog address is the
// local site's.
class Saves : public ::testing::Test {
 protected:
  void SetUp() override {
    auto site = devnet::Site::start({});
    ASSERT_TRUE(site) << site.error();
    site_ = std::move(*site);
    // The catalog address answers 404; while `hold_` is raised it first waits at the gate.
    site_->route("GET", std::string(kCatalogPath), [this](const devnet::Asked&) {
      // Asked on the site's side for each request, while the test raises the flag from its own
      // thread; hence the atomic.
      if (hold_) gate_.pass();
      return devnet::Reply{
          .status = 404, .headers = {}, .body = "{}", .content_type = "text/plain"};
    });
    front_ = make("orteg");
  }

  void TearDown() override {
    // Opened before the wait below: a request still held at the gate would keep the report's
    // thread, and its reference to the front, alive.
    gate_.open();
    if (front_) {
      // The save threads are detached and cannot be joined. Each holds a shared pointer to the
      // front, so a count of 1 means they have let go before the site and the temporary folder are
      // destroyed.
      EXPECT_TRUE(eventually([this] { return front_.use_count() == 1; }));
    }
  }

  std::shared_ptr<Front> make(std::string folder) {
    FrontConfig config = world_.config({.game_root = world_.temp / "game"});
    config.brand.folder = std::move(folder);
    config.brand.catalog_urls = {site_->url(kCatalogPath)};
    return Front::create(std::move(config), world_.shell);
  }

  SaveStatus report() { return FrontWorld::state(*front_).lock()->report; }
  // Reads through `crash` without a test, so it may be called only while a crash screen is set.
  SaveStatus log_save() { return FrontWorld::state(*front_).lock()->crash->log_save; }
  static bool busy(const SaveStatus& status) {
    return std::holds_alternative<SaveStatus::Busy>(status.value);
  }
  static SaveStatus saved(const fs::path& path) { return {SaveStatus::Saved{path.string()}}; }
  static SaveStatus failed(std::string text) { return {SaveStatus::Failed{std::move(text)}}; }

  // The report saved at `destination` once its thread has stored the result.
  SaveStatus save_report(const fs::path& destination) {
    // An accepted save sets Busy before this call returns, so the poll below cannot take the
    // status from before the save for its result.
    front_->save_report(destination);
    EXPECT_TRUE(eventually([this] { return !busy(report()); }));
    return report();
  }

  // A crash screen whose game log holds `content`.
  fs::path crash(std::string_view content) {
    const fs::path log = world_.temp / "game/instances/s1/logs/latest.log";
    fs::create_directories(log.parent_path());
    core::testing::write_file(log, content);
    CrashState state;
    state.game_log = log;
    // Replaces the whole crash state, so the status of an earlier log copy goes back to its
    // default too.
    FrontWorld::state(*front_).lock()->crash = std::move(state);
    return log;
  }
  SaveStatus save_log(const fs::path& destination) {
    front_->save_log(destination);
    EXPECT_TRUE(eventually([this] { return !busy(log_save()); }));
    return log_save();
  }

  // Members are destroyed from the last to the first: the front, then the site, then the flag and
  // gate its route uses, and the world last. Keep this order when adding one.
  FrontWorld world_;
  core::testing::Gate gate_;  // outlives the site, whose threads may wait at it
  std::atomic<bool> hold_{false};
  std::unique_ptr<devnet::Site> site_;
  std::shared_ptr<Front> front_;
};

// --- the support report -------------------------------------------------------------------

TEST_F(Saves, TheReportsNameHasTheBrandsFolderInLowerCaseAndTodaysDate) {
  front_ = make("Orteg");
  // 2026-12-13 23:59:59 UTC.
  world_.env.clock().set_wall(std::chrono::system_clock::time_point(1'797'206'399s));
  // The clock stands one second before midnight UTC, so a date taken in a zone east of it would
  // already read 2026-12-14.
  EXPECT_EQ(front_->report_file_name(), "orteg-report-2026-12-13.zip");
}

// With `checks` unset, the report's thread runs the checks itself and keeps the results to itself.
// The state must therefore still show no checks afterwards, and every row must still wait.
TEST_F(Saves, AReportBeforeAnyCheckHoldsCheckResultsAndTheRowsStillWait) {
  FrontWorld::state(*front_).lock()->nick = "steve";
  const fs::path destination = world_.temp / "report.zip";
  EXPECT_EQ(save_report(destination), saved(destination));
  const auto entries = unzip(destination);
  ASSERT_TRUE(entries.contains("summary.txt"));
  // A copy made under a lock that lasts for this statement only, so the panel functions below work
  // without holding it.
  const FrontState state = *FrontWorld::state(*front_).lock();
  // Every row of the settings sheet, in its words, the rows with nothing to check included.
  for (const game::CheckKind kind : panels::check_kinds()) {
    EXPECT_THAT(entries.at("summary.txt"),
                HasSubstr(fmt::format("\n  {}: ", panels::check_title(kind, state.target))));
  }
  EXPECT_THAT(entries.at("summary.txt"), Not(HasSubstr("] space")));
  EXPECT_FALSE(state.checks);
  EXPECT_FALSE(state.checks_running);
  EXPECT_THAT(panels::check_rows(state), Each(Field(&CheckRow::state, RowState::kWait)));
  EXPECT_THAT(FrontWorld::log_texts(*front_),
              ::testing::Contains(fmt::format("the report is saved: {}, {} files",
                                              destination.string(), entries.size())));
}

TEST_F(Saves, AReportNeedsAPlayerAndOneAtATime) {
  const fs::path first = world_.temp / "first.zip";
  const fs::path second = world_.temp / "second.zip";
  front_->save_report(first);  // nobody is signed in
  // Without a nick the save returns before it touches the status or publishes, so neither the
  // status nor the shell's views change.
  EXPECT_EQ(report(), SaveStatus{});
  EXPECT_TRUE(world_.shell->views().empty());

  FrontWorld::state(*front_).lock()->nick = "steve";
  hold_ = true;
  front_->save_report(first);
  // From here the first report is known to be inside its checks, and it stays Busy until the gate
  // opens.
  gate_.wait_for_arrivals(1);  // the report's checks ask the catalog address
  EXPECT_TRUE(busy(report()));
  front_->save_report(second);
  gate_.open();
  ASSERT_TRUE(eventually([this] { return !busy(report()); }));
  EXPECT_EQ(report(), saved(first));
  EXPECT_FALSE(fs::exists(second));
  // `hold_` is still raised, so a second run of checks would have come to the gate as well. One
  // arrival shows that the dropped save started none.
  EXPECT_EQ(gate_.arrivals(), 1);
}

TEST_F(Saves, AReportIntoAMissingFolderFailsInTheSystemsWords) {
  FrontWorld::state(*front_).lock()->nick = "steve";
  // An empty list still counts as checks already made, because the report's thread tests the
  // optional and not the list's size. No request goes to the site.
  FrontWorld::state(*front_).lock()->checks = std::vector<game::Check>{};
  const fs::path destination = world_.temp / "nowhere" / "report.zip";
  EXPECT_EQ(save_report(destination), failed("Отчёт не сохранён: " + system_text(ENOENT)));
  EXPECT_FALSE(fs::exists(world_.temp / "nowhere"));
  EXPECT_THAT(FrontWorld::log_texts(*front_),
              ::testing::Contains(fmt::format("the report is not saved: {}: {}",
                                              destination.string(), system_text(ENOENT))));
  // A new save is taken after a failure.
  EXPECT_EQ(save_report(world_.temp / "report.zip"), saved(world_.temp / "report.zip"));
}

TEST_F(Saves, AReportOverTheLauncherLogHoldsThatLogsEarlierContent) {
  FrontWorld::state(*front_).lock()->nick = "steve";
  FrontWorld::state(*front_).lock()->checks = std::vector<game::Check>{};
  ASSERT_TRUE(front_->log.path());
  const fs::path log = *front_->log.path();
  const std::string earlier = core::testing::read_file(log);
  // Every text starts with an empty one, so with an empty log the last expectation would prove
  // nothing.
  ASSERT_FALSE(earlier.empty());
  EXPECT_EQ(save_report(log), saved(log));
  const auto entries = unzip(log);
  const std::string name = "launcher-logs/" + log.filename().string();
  ASSERT_TRUE(entries.contains(name)) << ::testing::PrintToString(entries);
  // A prefix and not the whole: the launcher may write more lines between the read above and the
  // packing of the log.
  EXPECT_THAT(entries.at(name), StartsWith(earlier));
}

// --- the crashed game's log ---------------------------------------------------------------

TEST_F(Saves, TheLogsNameIsTheGameLogsOwn) {
  EXPECT_EQ(front_->log_file_name(), std::nullopt);
  crash("log");
  EXPECT_EQ(front_->log_file_name(), "latest.log");
  // A root path has no file name, so there is nothing to suggest even though a crash is set.
  FrontWorld::state(*front_).lock()->crash->game_log = fs::path("/");
  EXPECT_EQ(front_->log_file_name(), std::nullopt);
  // The byte 0xFF cannot occur in UTF-8; the suggested name shows U+FFFD in its place. The escape
  // ends there because "g" is not a hex digit.
  FrontWorld::state(*front_).lock()->crash->game_log = fs::path("logs/l\xffg.log");
  EXPECT_EQ(front_->log_file_name(), "l\uFFFDg.log");
}

TEST_F(Saves, TheCopyIsTheGameLogByteForByteAndReplacesAFileThere) {
  std::string content = "line 1\n";
  // Pushed on its own, since a NUL inside the literal would end the string there.
  content.push_back('\0');
  content += "\xff\xfe the end";
  crash(content);
  const fs::path destination = world_.temp / "copy.log";
  // These 41 bytes give way to 18, so a copy written in place without truncation would leave a
  // tail of the old text.
  core::testing::write_file(destination, "an older copy, longer than the log itself");
  EXPECT_EQ(save_log(destination), saved(destination));
  EXPECT_EQ(core::testing::read_file(destination), content);
  // The full set of names also shows that no temporary file stayed beside the destination.
  EXPECT_EQ(core::testing::names_in(world_.temp.path()),
            (std::set<std::string>{"copy.log", "data", "game"}));
}

TEST_F(Saves, TheCopyOntoTheGameLogWritesNothing) {
  const fs::path log = crash("the game log");
  struct stat before {};
  ASSERT_EQ(::stat(log.c_str(), &before), 0);
  // The same file spelled differently: comparing the paths as text would miss it. The status still
  // repeats the spelling the player gave.
  EXPECT_EQ(save_log(world_.temp / "game/instances/s1/logs/../logs/./latest.log"),
            saved(world_.temp / "game/instances/s1/logs/../logs/./latest.log"));
  struct stat after {};
  ASSERT_EQ(::stat(log.c_str(), &after), 0);
  // A copy renamed over the log would hold the same bytes under another inode, so the content
  // alone could not tell the two apart.
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(core::testing::read_file(log), "the game log");
}

TEST_F(Saves, TheCopyOntoAHardLinkOfTheGameLogKeepsBoth) {
  const fs::path log = crash("the game log");
  const fs::path link = world_.temp / "link.log";
  // Both names lead to one inode, so opening the link for writing would truncate the log before it
  // was read.
  fs::create_hard_link(log, link);
  EXPECT_EQ(save_log(link), saved(link));
  EXPECT_EQ(core::testing::read_file(log), "the game log");
  EXPECT_EQ(core::testing::read_file(link), "the game log");
}

TEST_F(Saves, TheCopyIntoAMissingFolderFailsInTheSystemsWords) {
  crash("log");
  EXPECT_EQ(save_log(world_.temp / "nowhere/copy.log"),
            failed("Лог не сохранён: " + system_text(ENOENT)));
  EXPECT_FALSE(fs::exists(world_.temp / "nowhere"));
}

TEST_F(Saves, TheCopyOnAFullDiskFailsAndLeavesTheFileThereAsItWas) {
  const fs::path small = world_.temp / "small";
  const core::testing::Tmpfs tmpfs(small, 64 * 1024);
  if (!tmpfs.mounted()) GTEST_SKIP() << "a tmpfs cannot be mounted here";
  core::testing::write_file(small / "copy.log", "the copy saved before");
  // The log is 256 KiB and lies outside the 64 KiB tmpfs, so the copy starts but runs out of room.
  crash(std::string(256 * 1024, 'x'));
  EXPECT_EQ(save_log(small / "copy.log"), failed("Лог не сохранён: " + system_text(ENOSPC)));
  EXPECT_EQ(core::testing::read_file(small / "copy.log"), "the copy saved before");
  EXPECT_EQ(core::testing::names_in(small), std::set<std::string>{"copy.log"});
}

TEST_F(Saves, ACopyWhileOneRunsIsDroppedAndOneAfterTheCrashScreenClosedStoresNothing) {
  crash("the game log");
  const fs::path destination = world_.temp / "copy.log";
  // The first rename of the copy meets a busy file; while the copy waits to try again the crash
  // screen closes and a second destination arrives.
  world_.env.files().fail(core::testing::Op::Rename, "copy.log",
                          platform::files::IoError::from_errno(EBUSY));
  // Written on the copy's thread while it waits, read here after it has ended.
  std::mutex during_lock;
  std::optional<SaveStatus> during;
  world_.env.clock().on_sleep([&] {
    const std::lock_guard hold(during_lock);
    // Only the first sleep counts. After it the crash is gone, and `log_save()` would read through
    // an empty optional.
    if (during) return;
    during = log_save();
    // Must come before the reset below: with the crash gone, the copy would be dropped for that
    // reason and not because one is Busy.
    front_->save_log(world_.temp / "second.log");
    FrontWorld::state(*front_).lock()->crash.reset();
  });
  front_->save_log(destination);
  ASSERT_TRUE(eventually([&] { return fs::exists(destination); }));
  // The status went away with the crash screen, so the thread's end is seen by its reference to
  // the front going away.
  ASSERT_TRUE(eventually([this] { return front_.use_count() == 1; }));
  {
    const std::lock_guard hold(during_lock);
    EXPECT_EQ(during, SaveStatus{SaveStatus::Busy{}});
  }
  EXPECT_EQ(core::testing::read_file(destination), "the game log");
  EXPECT_FALSE(fs::exists(world_.temp / "second.log"));
  EXPECT_FALSE(FrontWorld::state(*front_).lock()->crash);
}

TEST_F(Saves, ACopyWithoutACrashScreenIsDropped) {
  front_->save_log(world_.temp / "copy.log");
  EXPECT_TRUE(world_.shell->views().empty());
  // Checked without waiting: the call returns before it publishes or starts a thread.
  EXPECT_EQ(front_.use_count(), 1);
  EXPECT_FALSE(fs::exists(world_.temp / "copy.log"));
}

#endif  // _WIN32
}  // namespace
}  // namespace front
