// The support report: the masking of the home folder in each of its spellings, the summary, the
// entries a data folder and a game folder give (which logs, in which order, how much of each),
// the archive as Python's zipfile and unzip see it, and saving over an existing file when the
// disk is full (the fault-injecting environment, and a real small tmpfs where mounting works).
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "core/testing/faulty_env.h"
#include "core/testing/file_times.h"
#include "core/testing/os_error.h"
#include "core/testing/system_probe.h"
#include "core/testing/temp_dir.h"
#include "core/version.h"
#include "game/checks/diag.h"

namespace game {
namespace {

namespace fs = std::filesystem;
using core::testing::FaultyEnv;
using core::testing::Op;
using core::testing::read_file;
using core::testing::TempDir;
using core::testing::Tmpfs;
using core::testing::write_file;

// Equal to `diag::kTail`, but written out here, so a change of that limit makes the tests of the
// cut fail.
constexpr std::size_t kMiB = 1024 * 1024;

// Sets the last write time of `path` to `seconds` after 1970.
void touch(const fs::path& path, std::int64_t seconds) {
  // A failed assertion in a helper returns from the helper only: the test is marked as failed but
  // runs on with whatever time the file has.
  ASSERT_TRUE(core::testing::set_write_time(path, seconds)) << path;
}

// Makes the parent folders, writes the file and sets its time last, since writing would move the
// time to now. The listings sort by that time, so each file gets a fixed one.
void put(const fs::path& path, std::string_view content, std::int64_t seconds = 1000) {
  fs::create_directories(path.parent_path());
  write_file(path, content);
  touch(path, seconds);
}

// Printable text that deflate cannot shrink much: about six bits of every byte are random.
std::string noise(std::size_t size, std::uint32_t seed = 7) {
  constexpr std::string_view kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out(size, '\0');
  for (auto& c : out) {
    // A linear congruential step; the unsigned product wraps at 2^32 by definition, so a seed
    // gives the same text on every system. The letter comes from the top eight bits because the
    // low bits of such a generator repeat quickly. Their 256 values fall evenly on the 64 letters,
    // four to each.
    seed = seed * 1664525u + 1013904223u;
    c = kAlphabet[(seed >> 24) % kAlphabet.size()];
  }
  return out;
}

namespace os_error = core::testing::os_error;

// The system's line of the summary, and the separator of its paths (as JSON writes it too).
#ifdef _WIN32
constexpr std::string_view kSystemLine = "Система: windows x86_64\n";
constexpr std::string_view kSep = "\\";
// Two characters, not one: JSON writes a backslash inside a string as a pair.
constexpr std::string_view kJsonSep = "\\\\";
#else
constexpr std::string_view kSystemLine = "Система: linux x86_64\n";
constexpr std::string_view kSep = "/";
constexpr std::string_view kJsonSep = "/";
#endif

#ifndef _WIN32
// The standard output of a shell command and its exit status.
std::pair<std::string, int> run(const std::string& command) {
  std::string out;
  // The shell's standard output alone comes through the pipe; a command that wants its error
  // messages in the result has to add "2>&1" itself.
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return {"", -1};
  std::array<char, 4096> buffer{};
  while (const auto got = std::fread(buffer.data(), 1, buffer.size(), pipe))
    out.append(buffer.data(), got);
  // `pclose` gives a wait status, not the bare exit code: on Linux an exit code of 1 arrives as
  // 256. Compare it with 0 only. A pipe that could not be opened gives -1 above.
  return {out, ::pclose(pipe)};
}
#endif

// Keeps the order of the entries, so comparing the result with a list checks the order in the
// archive as well as the names.
std::vector<std::string> names_of(const std::vector<ReportEntry>& entries) {
  std::vector<std::string> names;
  for (const auto& entry : entries) names.push_back(entry.name);
  return names;
}

// The result points into `entries` and lives no longer than that vector; with a temporary vector,
// use it within the same expression. Null when no entry has exactly this name.
const ReportEntry* find(const std::vector<ReportEntry>& entries, std::string_view name) {
  for (const auto& entry : entries) {
    if (entry.name == name) return &entry;
  }
  return nullptr;
}

TEST(Report, MasksTheHomeFolderInEachSpelling) {
  struct Case {
    std::optional<fs::path> home;
    std::string_view text;
    std::string_view masked;
  };
  // Where "\" is not a separator, this is simply a path of one piece with backslashes in its name,
  // so the Windows spellings are tested on Linux too.
  const fs::path windows = "C:\\Users\\player";
  // The match is of bytes, not of whole folder names: with the home "/home/player/", the final "/"
  // is dropped first and "/home/player2" turns into "~2". The home "/" has nothing left after that
  // drop and masks nothing, as does a home that is not well-formed UTF-8. A difference in letter
  // case also leaves the text alone.
  const std::vector<Case> cases = {
      {windows, "at C:\\Users\\player\\AppData\\Local\\x", "at ~\\AppData\\Local\\x"},
      {windows, "{\"game_root\":\"C:\\\\Users\\\\player\\\\Games\"}",
       "{\"game_root\":\"~\\\\Games\"}"},
      {windows, "C:/Users/player/x", "~/x"},
      {windows, "c:\\users\\PLAYER\\x", "c:\\users\\PLAYER\\x"},
      {windows, "player on DESKTOP-1", "player on DESKTOP-1"},
      {windows, "C:\\Users\\player C:\\Users\\player", "~ ~"},
      {fs::path("C:\\Users\\player\\"), "C:\\Users\\player\\x C:/Users/player/y", "~\\x ~/y"},
      {fs::path("/home/player/"), "/home/player/.local and /home/player2", "~/.local and ~2"},
      {fs::path("/"), "/etc/x", "/etc/x"},
      {fs::path("C:\\"), "C:\\x", "~\\x"},  // "C:" is two bytes: still masked
      {std::nullopt, "/home/player/x", "/home/player/x"},
      {fs::path("/home/pl\xff"), "/home/pl\xff/x", "/home/pl\xff/x"},
  };
  for (const auto& [home, text, masked] : cases) {
    EXPECT_EQ(diag::mask_home(text, home), masked) << text;
  }
}

TEST(Report, PlainNames) {
  for (std::string_view name : {"a", "launcher-000000001000.log", "A_b-9.log", "x."}) {
    EXPECT_TRUE(diag::is_plain_name(name)) << name;
  }
  // Both separators are refused on every system, so an accepted name is always a single piece of a
  // path. The Cyrillic name and "é" fail because their UTF-8 bytes lie outside ASCII.
  for (std::string_view name : {"", ".hidden.log", "журнал.log", "a b.log", "a/b", "a\\b", "é"}) {
    EXPECT_FALSE(diag::is_plain_name(name)) << name;
  }
}

// Gives every test an empty temporary folder that serves as the player's home, with the data
// folder and the game folder inside it. `data_` is built from the other two members, so it has to
// be declared after them.
class ReportTest : public ::testing::Test {
 protected:
  [[nodiscard]] ReportInput input() const {
    // A new input on each call, so a test may change its copy freely. The home is the temporary
    // folder itself, which makes "{temp}/data" appear as "~/data". The time is 20454 days of 86400
    // seconds: 56 years of 365 days and 14 leap days after 1970.
    return {.data = data_,
            .check_lines = {},
            .game_root = temp_ / "game",
            .home = temp_.path(),
            .now = 1'767'225'600};  // 2026-01-01 00:00:00
  }

  TempDir temp_;
  // The report gets its environment through `data_`, so a fault set here reaches the code under
  // test even though `collect_entries` takes no environment.
  FaultyEnv env_;
  core::DataDir data_{env_, temp_ / "data"};
};

// The checks' lines are the caller's (the settings sheet's words): written as given, in order,
// with the home folder masked as everywhere else in the summary.
TEST_F(ReportTest, SummaryNamesTheLauncherTheFoldersAndEveryRow) {
  auto given = input();
  given.check_lines = {
      "  Место на диске: 5 Б свободно",
      fmt::format("    {}", (temp_ / "game").string()),
      "  Часы компьютера: Пропущено — Сервисы не назвали время",
  };
  // The arguments are numbered because the text uses them out of order. `kSystemLine` brings its
  // own line break, which is why none follows {0}.
  EXPECT_EQ(diag::report_text(given),
            fmt::format("Отчёт лаунчера для поддержки\n"
                        "Лаунчер: {2}\n"
                        "{0}"
                        "Время: 2026-01-01 00:00:00 UTC\n"
                        "Папка данных: ~{1}data\n"
                        "Папка игры: ~{1}game\n"
                        "\n"
                        "Диагностика:\n"
                        "  Место на диске: 5 Б свободно\n"
                        "    ~{1}game\n"
                        "  Часы компьютера: Пропущено — Сервисы не назвали время\n",
                        kSystemLine, kSep, core::LAUNCHER_VERSION));

  given.check_lines.clear();
  given.game_root.reset();
  given.home.reset();
  // Without a game folder its line is gone altogether, without a home the data folder is written
  // in full, and without checks the heading still stands.
  EXPECT_EQ(diag::report_text(given),
            "Отчёт лаунчера для поддержки\n"
            "Лаунчер: " +
                std::string(core::LAUNCHER_VERSION) + "\n" + std::string(kSystemLine) +
                "Время: 2026-01-01 00:00:00 UTC\n"
                "Папка данных: " +
                data_.path().string() +
                "\n"
                "\n"
                "Диагностика:\n");
}

TEST_F(ReportTest, TakesTheNewestLogsOfTheLauncherAndOfEveryInstance) {
  const fs::path logs = data_.logs();
  // The times run from 1000 to 1006. Runs 6, 5 and 4 take the first three of the five places; run
  // 3 shares 1003 with the two "same" files below and, having the smallest name of the three, is
  // the one dropped.
  for (int i = 0; i < 7; ++i)
    put(logs / fmt::format("launcher-{:012}.log", i), fmt::format("run {}", i), 1000 + i);
  put(logs / "launcher-same-a.log", "a", 1003);  // same time: the greater name first
  put(logs / "launcher-same-b.log", "b", 1003);
  // This file and the next three have the latest time of all, so any of them wrongly let in would
  // head the list. They are refused for a leading dot, for letters outside ASCII, for the
  // extension and for being a folder.
  put(logs / ".hidden.log", "x", 5000);
  put(logs / "журнал.log", "x", 5000);
  put(logs / "notes.txt", "x", 5000);
  fs::create_directories(logs / "folder.log");
  touch(logs / "folder.log", 5000);
  const bool links = core::testing::links_are_seen();
  // The link has an acceptable name and leads to a real log, so only its being a link keeps it
  // out.
  if (links) core::testing::make_symlink(logs / "launcher-000000000006.log", logs / "link.log");

  const fs::path instances = temp_ / "game" / "instances";
  // "b": a 3 MiB game log whose end names the home folder, six crash reports, Java crash logs.
  const std::string big = noise(3 * kMiB - 40) + "\nsaved in " + temp_.path().string() + "/x\n";
  put(instances / "b" / "game" / "logs" / "latest.log", big);
  // One more than the report takes: "crash-0.txt" is the oldest and is left out.
  for (int i = 0; i < 6; ++i) {
    put(instances / "b" / "game" / "crash-reports" / fmt::format("crash-{}.txt", i), "crash",
        2000 + i);
  }
  // The times rise in the order 42, 7, no number, and the report reverses it. Sorting by name
  // would put 7 first, so the expected order proves that time decides. A name without a number
  // still counts; another extension does not.
  put(instances / "b" / "game" / "hs_err_pid42.log", "jvm 42", 3000);
  put(instances / "b" / "game" / "hs_err_pid7.log", "jvm 7", 3001);
  put(instances / "b" / "game" / "hs_err_pid.log", "no number", 3002);
  put(instances / "b" / "game" / "hs_err_pid8.txt", "not a log", 3003);
  // "a": no logs folder, yet its crash report and Java crash log count.
  put(instances / "a" / "game" / "crash-reports" / "crash.txt", "a crash");
  put(instances / "a" / "game" / "hs_err_pid1.log", "jvm 1");
  // Neither a hidden folder nor a link to an instance is an instance; a game log that is a
  // link is not read.
  put(instances / ".c" / "game" / "logs" / "latest.log", "hidden");
  put(temp_ / "elsewhere.log", "elsewhere");
  // With or without the link this instance gives no entry: its folder of logs is otherwise empty.
  fs::create_directories(instances / "e" / "game" / "logs");
  // Followed, the first link would repeat everything of "a" under "d", and the second would bring
  // a file from outside the game folder into the report.
  if (links) {
    core::testing::make_directory_symlink(instances / "a", instances / "d");
    core::testing::make_symlink(temp_ / "elsewhere.log",
                                instances / "e" / "game" / "logs" / "latest.log");
  }

  core::Settings settings;
  // Saved so that the settings entry holds a path under the home folder, in JSON spelling, for the
  // masking to change.
  settings.game_root = temp_ / "game";
  ASSERT_TRUE(data_.save_settings(settings));

  const auto entries = diag::collect_entries(input());
  EXPECT_EQ(names_of(entries), (std::vector<std::string>{
                                   "summary.txt",
                                   "settings.json",
                                   "launcher-logs/launcher-000000000006.log",
                                   "launcher-logs/launcher-000000000005.log",
                                   "launcher-logs/launcher-000000000004.log",
                                   "launcher-logs/launcher-same-b.log",
                                   "launcher-logs/launcher-same-a.log",
                                   "a/crash-reports/crash.txt",
                                   "a/hs_err_pid1.log",
                                   "b/latest.log",
                                   "b/crash-reports/crash-5.txt",
                                   "b/crash-reports/crash-4.txt",
                                   "b/crash-reports/crash-3.txt",
                                   "b/crash-reports/crash-2.txt",
                                   "b/crash-reports/crash-1.txt",
                                   "b/hs_err_pid.log",
                                   "b/hs_err_pid7.log",
                                   "b/hs_err_pid42.log",
                               }));
  const auto* latest = find(entries, "b/latest.log");
  ASSERT_NE(latest, nullptr);
  // The cut comes before the masking, and the expected text is built in the same order. The entry
  // therefore ends up shorter than 1 MiB: a home path of 20 bytes would leave 1048576 - 19 bytes.
  // Masking first would let more of the noise in at the front.
  std::string tail = big.substr(big.size() - kMiB);
  tail.replace(tail.find(temp_.path().string()), temp_.path().string().size(), "~");
  EXPECT_EQ(latest->bytes, tail);
  // The doubled braces are how fmt writes single ones. The memory and the preset were not set
  // above, so they show the defaults of `core::Settings`.
  EXPECT_EQ(find(entries, "settings.json")->bytes,
            fmt::format("{{\n  \"game_root\": \"~{}game\",\n  \"memory_mb\": null,\n  \"preset\": "
                        "\"medium\"\n}}\n",
                        kJsonSep));
  EXPECT_EQ(find(entries, "launcher-logs/launcher-000000000005.log")->bytes, "run 5");
  // Skipped only at the end, so everything that does not depend on links has been checked by then.
  if (!links) GTEST_SKIP() << "the links were left out: " << core::testing::kLinksUnseen;
}

TEST_F(ReportTest, AnInstancesFolderThatIsALinkGivesNoInstances) {
  if (!core::testing::links_are_seen()) GTEST_SKIP() << core::testing::kLinksUnseen;
  // A complete instance with a game log: following the link would add "a/latest.log" to the
  // entries.
  put(temp_ / "real" / "a" / "game" / "logs" / "latest.log", "game");
  fs::create_directories(temp_ / "game");
  core::testing::make_directory_symlink(temp_ / "real", temp_ / "game" / "instances");
  EXPECT_EQ(names_of(diag::collect_entries(input())),
            (std::vector<std::string>{"summary.txt", "settings.json"}));
}

TEST_F(ReportTest, ReadsLogsAsTextWithIllFormedBytesReplaced) {
  put(data_.logs() / "launcher-1.log", "ok \xff\xfe end");
  const auto entries = diag::collect_entries(input());
  ASSERT_EQ(entries.size(), 3U);
  // Each ill-formed byte becomes its own U+FFFD, three bytes in UTF-8, so two bad bytes give two
  // of them. Index 2 is the log, after the summary and the settings.
  EXPECT_EQ(entries[2].bytes, "ok \xef\xbf\xbd\xef\xbf\xbd end");
}

TEST_F(ReportTest, AnUnreadableFileIsLeftOut) {
  put(data_.logs() / "launcher-1.log", "one", 1001);
  put(data_.logs() / "launcher-2.log", "two", 1002);
  // The newer log is still listed, but each read of it fails; the older one must come through
  // regardless.
  env_.files().fail(Op::Read, "launcher-2.log", platform::files::IoError::from_errno(os_error::kIo),
                    core::testing::Turns::always());
  EXPECT_EQ(
      names_of(diag::collect_entries(input())),
      (std::vector<std::string>{"summary.txt", "settings.json", "launcher-logs/launcher-1.log"}));
}

TEST_F(ReportTest, TheArchiveOpensElsewhereWithItsEntriesInOrder) {
  // Twice the limit, so the listing below must show exactly 1048576 bytes for it.
  put(data_.logs() / "launcher-1.log", noise(2 * kMiB), 1001);
  put(data_.logs() / "launcher-2.log", "Журнал\n", 1002);
  put(temp_ / "game" / "instances" / "s1" / "game" / "logs" / "latest.log", "game log\n");
  const fs::path archive = temp_ / "report.zip";
  const auto written = diag::write_report(input(), archive);
  ASSERT_TRUE(written.has_value()) << written.error().text;
  const std::vector<std::string> names = {"summary.txt", "settings.json",
                                          "launcher-logs/launcher-2.log",
                                          "launcher-logs/launcher-1.log", "s1/latest.log"};
  EXPECT_EQ(*written, names);

#ifdef _WIN32
  GTEST_SKIP() << "Python's zipfile and unzip, which read the archive as other programs do, are "
                  "Linux programs here";
#else
  // The script sits in single quotes for the shell and so may use only double quotes inside.
  // `testzip` returns None when every entry's checksum is right.
  const auto [listing, status] =
      run("python3 -c 'import sys, zipfile\n"
          "z = zipfile.ZipFile(sys.argv[1])\n"
          "for i in z.infolist(): print(i.filename, i.date_time, i.compress_type, i.file_size)\n"
          "print(z.testzip())\n"
          "print(z.read(\"launcher-logs/launcher-2.log\").decode())' " +
          archive.string());
  ASSERT_EQ(status, 0) << listing;
  // The 8 is the deflate method, and the date is the earliest a zip entry can hold, not the file's
  // own. "Журнал" is six letters of two bytes, 13 with the line break; `print` adds the second
  // line break at the end.
  EXPECT_EQ(listing,
            fmt::format("summary.txt (1980, 1, 1, 0, 0, 0) 8 {}\n"
                        "settings.json (1980, 1, 1, 0, 0, 0) 8 {}\n"
                        "launcher-logs/launcher-2.log (1980, 1, 1, 0, 0, 0) 8 13\n"
                        "launcher-logs/launcher-1.log (1980, 1, 1, 0, 0, 0) 8 1048576\n"
                        "s1/latest.log (1980, 1, 1, 0, 0, 0) 8 9\n"
                        "None\n"
                        "Журнал\n\n",
                        diag::report_text(input()).size(),
                        find(diag::collect_entries(input()), "settings.json")->bytes.size()));
  const auto [tested, unzip_status] = run("unzip -t " + archive.string() + " 2>&1");
  EXPECT_EQ(unzip_status, 0) << tested;
  EXPECT_NE(tested.find("No errors detected"), std::string::npos) << tested;
#endif
}

TEST_F(ReportTest, AFolderThatIsNotThereIsTheSystemsErrorAndNothingIsMade) {
  const auto written = diag::write_report(input(), temp_ / "missing" / "report.zip");
  ASSERT_FALSE(written.has_value());
  EXPECT_EQ(written.error().kind, core::IoKind::NotFound);
  EXPECT_FALSE(fs::exists(temp_ / "missing"));
}

TEST_F(ReportTest, SavingOverAFileReplacesItWhole) {
  const fs::path archive = temp_ / "out" / "report.zip";
  put(archive, "the old report");
  ASSERT_TRUE(diag::write_report(input(), archive).has_value());
  // The signature that starts a zip archive's first entry, so the old text is no longer at the
  // front.
  EXPECT_EQ(read_file(archive).substr(0, 4), "PK\x03\x04");
  // The only name left in the folder: the temporary file was renamed, not copied.
  EXPECT_EQ(core::testing::names_in(temp_ / "out"), (std::set<std::string>{"report.zip"}));
}

TEST_F(ReportTest, AFailedSaveLeavesTheOldFileAndNoHalfArchive) {
  const fs::path archive = temp_ / "out" / "report.zip";
  struct Case {
    std::string name;
    std::function<void(FaultyEnv&)> fault;
    core::IoKind kind;
  };
  // One fault for each stage of saving: writing, flushing and renaming. Writes and flushes happen
  // on the temporary file, so the name given to `fail` has to match that one as well as the final
  // path.
  const std::vector<Case> cases = {
      {"a full disk",
       [](FaultyEnv& env) {
         env.files().fill_disk(platform::files::IoError::from_errno(os_error::kNoSpace));
       },
       core::IoKind::StorageFull},
      {"an exhausted quota",
       [](FaultyEnv& env) {
         env.files().fill_disk(platform::files::IoError::from_errno(os_error::kQuotaExceeded));
       },
       core::IoKind::QuotaExceeded},
      {"a write that fails midway",
       [](FaultyEnv& env) {
         env.files().fail(Op::Write, "report.zip",
                          platform::files::IoError::from_errno(os_error::kIo));
       },
       core::IoKind::Uncategorized},
      {"a flush that fails",
       [](FaultyEnv& env) {
         env.files().fail(Op::Sync, "report.zip",
                          platform::files::IoError::from_errno(os_error::kNoSpace));
       },
       core::IoKind::StorageFull},
      {"a rename that fails",
       [](FaultyEnv& env) {
         env.files().fail(Op::Rename, "report.zip",
                          platform::files::IoError::from_errno(os_error::kIo),
                          core::testing::Turns::always());
       },
       core::IoKind::Uncategorized},
  };
  for (const auto& [name, fault, kind] : cases) {
    // A new environment for each case keeps the fault of one case out of the next.
    FaultyEnv env;
    core::DataDir data{env, temp_ / "data"};
    put(archive, "the old report");
    fault(env);
    auto given = input();
    // Without this the report would go through the fixture's `env_`, which has no fault, and the
    // save would succeed.
    given.data = data;
    const auto written = diag::write_report(given, archive);
    ASSERT_FALSE(written.has_value()) << name;
    EXPECT_EQ(written.error().kind, kind) << name << ": " << written.error().text;
    EXPECT_EQ(read_file(archive), "the old report") << name;
    // The temporary file must be gone too, even when the failure comes at the rename, with the
    // archive already written in full.
    EXPECT_EQ(core::testing::names_in(temp_ / "out"), (std::set<std::string>{"report.zip"}))
        << name;
  }
}

TEST_F(ReportTest, AFullSmallDiskLeavesTheOldFile) {
  const fs::path small = temp_ / "small";
  Tmpfs disk(small, 256 * 1024);
  if (!disk.mounted()) GTEST_SKIP() << "mounting a tmpfs needs privileges this run lacks";
  // Written after the mount, because a file put there before would be hidden beneath it.
  put(small / "report.zip", "the old report");
  // Six random bits in each byte leave about 768 KiB after compression, three times what the disk
  // holds. The log itself lies in the data folder, outside the small disk, so only the archive
  // runs out of space.
  put(data_.logs() / "launcher-1.log", noise(kMiB));
  // The real environment: here the error comes from the system itself, not from an injected fault.
  core::DataDir data{core::Env::system(), temp_ / "data"};
  auto given = input();
  given.data = data;
  const auto written = diag::write_report(given, small / "report.zip");
  ASSERT_FALSE(written.has_value());
  EXPECT_EQ(written.error().kind, core::IoKind::StorageFull) << written.error().text;
  EXPECT_EQ(read_file(small / "report.zip"), "the old report");
  EXPECT_EQ(core::testing::names_in(small), (std::set<std::string>{"report.zip"}));
}

}  // namespace
}  // namespace game
