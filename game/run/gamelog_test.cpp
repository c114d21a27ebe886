/*
 * Checks how the end of a game is read: naming exceptions, marking log lines, reading a file's
 * tail, reading the exit note, finding a crash report, classifying the end and naming a crash's
 * cause. Most tests walk a table of named rows and compare whole results, so a failure prints the
 * row it came from. Tests that need files build them in a temporary folder and read them through
 * the system environment, or through a wrapped one that injects a failed read or swaps a file for
 * a link. Write times are set by hand against a fixed start, so the age rules don't depend on the
 * machine's clock. Where links can't be seen, the link checks are skipped.
 */
#include "game/run/gamelog.h"

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/account/calls.h"
#include "core/testing/faulty_env.h"
#include "core/testing/file_times.h"
#include "core/testing/forwarding_files.h"
#include "core/testing/os_error.h"
#include "core/testing/system_probe.h"
#include "core/testing/temp_dir.h"

namespace game {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using core::testing::TempDir;
using core::testing::write_file;
using WallClock = std::chrono::system_clock;

// U+FFFD in UTF-8, three bytes. Rows wrap it in std::string before joining it, since a string_view
// can't be added to a string literal.
constexpr std::string_view kFffd = "\xEF\xBF\xBD";

// A name counts only with a package before it and the right ending. The name is what follows the
// last dot, so a nested class keeps its outer part, as in "Outer$InnerException".
TEST(GamelogExceptionName, FindsTheSimpleNameOfTheClass) {
  struct Case {
    std::string_view line;
    std::optional<std::string> name;
  };
  // The rows also fix where a name stops: at a colon with or without a space after it, at a tab,
  // or at the end of the line. "IllegalStateExceptions" fails because the ending must close the
  // name, not merely occur in it. A quoted thread name is passed over before the class is looked
  // for, so one that contains a space, "Render thread", does no harm.
  const Case cases[] = {
      {"Exception in thread \"main\" java.lang.IllegalStateException: boom",
       "IllegalStateException"},
      {"Caused by: java.lang.NoClassDefFoundError: a/b", "NoClassDefFoundError"},
      {"MyException: no package", std::nullopt},
      {"Exception in thread \"Render thread\" com.example.ReportedException: x",
       "ReportedException"},
      {"\t  java.io.IOException", "IOException"},
      {"java.lang.IllegalStateException:boom", "IllegalStateException"},
      {"com.example.Outer$InnerException\tmore", "Outer$InnerException"},
      {"java.lang.OutOfMemoryError: Java heap space", "OutOfMemoryError"},
      {"java.lang.Exception", "Exception"},
      {"java.lang.Error", std::nullopt},  // too short a name
      {"java.lang.IllegalStateExceptions", std::nullopt},
      {"com.example.Bad-Exception: x", std::nullopt},  // not a class name
      {"Exception in thread \"main", std::nullopt},    // the thread's name never ends
      {"at java.lang.Thread.run(Thread.java:833)", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(gamelog::exception_name(c.line), c.name) << c.line;
}

// A line's mark can depend on the line before it, so rows with several lines compare the whole
// vector, text and mark together.
TEST(GamelogMarkLines, CleansAndMarksEachLine) {
  using M = LineMark;
  struct Case {
    std::string_view name;
    std::string text;
    std::vector<CrashLine> lines;
  };
  // Long enough to be cut: 1000 characters of one byte each, of which 400 and the "…" remain.
  const std::string long_line(1000, 'x');
  // Shows that the limit counts characters, not bytes. Each "я" takes two bytes, so 500 of them
  // are 1000 bytes and the expected cut is 400 characters, or 800 bytes. A limit in bytes would
  // keep only 200 of them.
  std::string cyrillic;
  for (int i = 0; i < 500; ++i) cyrillic += "я";
  std::string cyrillic_cut;
  for (int i = 0; i < 400; ++i) cyrillic_cut += "я";
  // A tab becomes four spaces. An indented line is Stack after an error but Plain after a plain
  // line, and an empty line ends that carry-over. An escape that opens no colour sequence loses
  // only its own byte, while an unended sequence is dropped to the end of the line. Some literals
  // are split in two because a hex escape takes every hex digit that follows: "\x01b" would be one
  // character, not a control character and a "b". "\xC2\x85" is U+0085, a control character of two
  // bytes.
  const Case cases[] = {
      {"error tag",
       "[12:00:01] [Render thread/ERROR]: broken",
       {{"[12:00:01] [Render thread/ERROR]: broken", M::Error}}},
      {"fatal tag", "[12:00:01] [main/FATAL]: gone", {{"[12:00:01] [main/FATAL]: gone", M::Error}}},
      {"warn tag",
       "[12:00:01] [Server thread/WARN]: slow",
       {{"[12:00:01] [Server thread/WARN]: slow", M::Warn}}},
      {"stack frame",
       "\tat com.example.Game.tick(Game.java:10)",
       {{"    at com.example.Game.tick(Game.java:10)", M::Stack}}},
      {"more frames", "\t... 12 more", {{"    ... 12 more", M::Stack}}},
      {"signal line", "# SIGSEGV (0xb) at pc=0x0", {{"# SIGSEGV (0xb) at pc=0x0", M::Error}}},
      {"fatal error line",
       "#  A fatal error has been detected",
       {{"#  A fatal error has been detected", M::Error}}},
      {"other hash line", "# JRE version: 17", {{"# JRE version: 17", M::Stack}}},
      {"exception line",
       "java.lang.IllegalStateException: boom",
       {{"java.lang.IllegalStateException: boom", M::Error}}},
      {"continuation after an error",
       "java.lang.IllegalStateException: boom\n  detail",
       {{"java.lang.IllegalStateException: boom", M::Error}, {"  detail", M::Stack}}},
      {"indent after a plain line",
       "hello\n  detail",
       {{"hello", M::Plain}, {"  detail", M::Plain}}},
      {"empty line ends a stack",
       "\tat a.B.c(B.java:1)\n\n x",
       {{"    at a.B.c(B.java:1)", M::Stack}, {"", M::Plain}, {" x", M::Plain}}},
      {"crlf and final feed", "a\r\nb\r\n", {{"a", M::Plain}, {"b", M::Plain}}},
      {"colour sequences", "\x1b[31;1mred\x1b[0m text", {{"red text", M::Plain}}},
      {"lone escape", "a\x1bXb", {{"aXb", M::Plain}}},
      {"unended sequence", "a\x1b[31", {{"a", M::Plain}}},
      {"control characters",
       "a\x01"
       "b\x7f c\xC2\x85"
       "d\r",
       {{"ab cd", M::Plain}}},
      {"long line", long_line, {{std::string(400, 'x') + "\xE2\x80\xA6", M::Plain}}},
      {"long line of two-byte characters", cyrillic, {{cyrillic_cut + "\xE2\x80\xA6", M::Plain}}},
      {"400 characters stay whole", std::string(400, 'y'), {{std::string(400, 'y'), M::Plain}}},
      {"ill-formed bytes",
       "a\xFF"
       "b\xE2\x82",
       {{"a" + std::string(kFffd) + "b" + std::string(kFffd), M::Plain}}},
      {"nothing", "", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(gamelog::mark_lines(c.text), c.lines) << c.name;
}

// 250 numbered lines, 0 to 249, leave 50 to 249. The final line feed must not count as an empty
// line of its own, or the first line kept would be 51.
TEST(GamelogMarkLines, KeepsTheLast200Lines) {
  std::string text;
  for (int i = 0; i < 250; ++i) text += std::to_string(i) + "\n";
  const auto lines = gamelog::mark_lines(text);
  // Stops the test on a wrong size, as front() and back() on an empty vector are undefined.
  ASSERT_EQ(lines.size(), 200u);
  EXPECT_EQ(lines.front().text, "50");
  EXPECT_EQ(lines.back().text, "249");
}

// The limit is in bytes, so the cut can fall inside a character; the rows place it there for
// characters of two, three and four bytes.
TEST(GamelogReadTail, DecodesTheLastBytes) {
  TempDir temp;
  struct Case {
    std::string_view name;
    std::string content;
    std::uint64_t limit;
    std::string text;
  };
  // The leftover bytes of one cut character give a single U+FFFD, however many they are. With a
  // limit of 4, "\xF0\x9F\x98\x80z" leaves 9F 98 80 and "z", and the text is one U+FFFD and "z". A
  // cut that falls exactly between characters, as before "\xD1\x8F" with a limit of 2, adds none.
  const Case cases[] = {
      {"whole file", "hello", 100, "hello"},
      {"last bytes", "hello", 3, "llo"},
      {"cut two-byte character",
       "x\xD1\x8F"
       "b",
       2, std::string(kFffd) + "b"},
      {"cut three-byte character",
       "\xE2\x82\xAC"
       "z",
       3, std::string(kFffd) + "z"},
      {"cut four-byte character",
       "\xF0\x9F\x98\x80"
       "z",
       4, std::string(kFffd) + "z"},
      {"whole character at the cut", "ab\xD1\x8F", 2, "\xD1\x8F"},
      {"ill-formed inside",
       "a\xFF"
       "b",
       10, "a" + std::string(kFffd) + "b"},
      {"cut at the end", "ab\xE2\x82", 10, "ab" + std::string(kFffd)},
  };
  for (const auto& c : cases) {
    const fs::path file = temp / "log";
    write_file(file, c.content);
    // Comparing the expected with a plain string holds only when it carries a value, so an error
    // fails the row too.
    EXPECT_EQ(gamelog::read_tail(core::Env::system(), file, c.limit), c.text) << c.name;
  }
  const auto missing = gamelog::read_tail(core::Env::system(), temp / "missing", 10);
  // Must hold before error() is called, which is undefined on an expected that carries a value.
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, core::IoKind::NotFound);
}

// Each rejected row breaks one rule, and the result is the same empty optional whatever the rule.
TEST(GamelogReadNote, ReadsOnlyASmallWellFormedNoteOfFormat1) {
  TempDir temp;
  const fs::path note = temp / "game/launcher-exit.json";
  // Carries a key the note has no field for, "extra", which must be ignored rather than make the
  // note malformed.
  const std::string good =
      R"({"format":1,"kind":"disconnect","reason":"maintenance","message":"m","extra":[1]})";
  // Grows a note to an exact size with trailing spaces, which JSON allows. The content stays
  // valid, so the rows of 65536 and 65537 bytes differ only in size and test the limit itself: 64
  // * 1024 is still read, one byte more is not.
  const auto padded = [](std::string text, std::size_t size) {
    text.resize(size, ' ');
    return text;
  };
  struct Case {
    std::string_view name;
    // None writes no file at all, which differs from an empty one.
    std::optional<std::string> content;
    std::optional<core::Note> expected;
  };
  const Case cases[] = {
      {"good", good, core::Note{1, "disconnect", "maintenance", "m"}},
      {"only the required keys", R"({"format":1,"kind":"quit"})", core::Note{1, "quit", "", ""}},
      {"white space after it", good + "\n  ", core::Note{1, "disconnect", "maintenance", "m"}},
      {"64 KiB", padded(good, 65536), core::Note{1, "disconnect", "maintenance", "m"}},
      {"larger than 64 KiB", padded(good, 65537), std::nullopt},
      {"format 2", R"({"format":2,"kind":"disconnect","reason":"maintenance"})", std::nullopt},
      {"not JSON", "disconnect maintenance", std::nullopt},
      {"something after it", good + "x", std::nullopt},
      {"no kind", R"({"format":1,"reason":"maintenance"})", std::nullopt},
      {"a wrong type", R"({"format":"1","kind":"disconnect"})", std::nullopt},
      {"no file", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    // Clears the previous row's note; otherwise the "no file" row would find the one before it.
    fs::remove_all(temp / "game");
    fs::create_directories(temp / "game");
    if (c.content) write_file(note, *c.content);
    EXPECT_EQ(gamelog::read_note(core::Env::system(), temp.path()), c.expected) << c.name;
  }

  // Neither a folder nor a link is a note.
  fs::remove_all(temp / "game");
  // Makes a folder with the note's own name.
  fs::create_directories(note);
  EXPECT_EQ(gamelog::read_note(core::Env::system(), temp.path()), std::nullopt);
  fs::remove_all(temp / "game");
  fs::create_directories(temp / "game");
  // The link's target is a well-formed note, so following the link would return it. An empty
  // result can only come from refusing the link.
  write_file(temp / "elsewhere.json", good);
  // Comes after the table and the folder check, so those still run where links can't be seen.
  if (!core::testing::links_are_seen()) GTEST_SKIP() << core::testing::kLinksUnseen;
  core::testing::make_symlink(temp / "elsewhere.json", note);
  EXPECT_EQ(gamelog::read_note(core::Env::system(), temp.path()), std::nullopt);
}

// Files that put a link in place of the note just before it is opened, as another program
// could between the look at the entry and the open.
class LinkBeforeOpen final : public core::testing::ForwardingFiles {
 public:
  LinkBeforeOpen(platform::files::FileSystem& inner, fs::path note, fs::path target)
      : ForwardingFiles(inner), note_(std::move(note)), target_(std::move(target)) {}

  // Both ways of opening a file do the swap, so the test doesn't depend on which one the reader
  // picks.
  Result<File> open_read(const fs::path& path) override {
    swap(path);
    return ForwardingFiles::open_read(path);
  }
  Result<File> open_regular(const fs::path& path) override {
    swap(path);
    return ForwardingFiles::open_regular(path);
  }

 private:
  // Acts only on the exact path of the note and lets other opens through untouched. The old entry
  // is removed first because a link can't be created over an existing name. Should the note be
  // opened twice, the removal takes away the link itself, not its target.
  void swap(const fs::path& path) {
    if (path != note_) return;
    fs::remove(note_);
    core::testing::make_symlink(target_, note_);
  }

  fs::path note_;
  fs::path target_;
};

// The file in place and the link's target hold different valid notes, "quit" and "disconnect".
// Reading either one would give a value, so the empty result shows that the open itself refused
// the link.
TEST(GamelogReadNote, ALinkPutInPlaceBeforeTheOpenIsNotFollowed) {
  if (!core::testing::links_are_seen()) GTEST_SKIP() << core::testing::kLinksUnseen;
  TempDir temp;
  const fs::path note = temp / "game/launcher-exit.json";
  fs::create_directories(temp / "game");
  write_file(note, R"({"format":1,"kind":"quit"})");
  write_file(temp / "elsewhere.json", R"({"format":1,"kind":"disconnect","reason":"r"})");
  core::testing::FaultyEnv faulty;
  LinkBeforeOpen files(faulty.files(), note, temp / "elsewhere.json");
  // Takes the clock, credentials and processes from the faulty environment and replaces only the
  // files. No fault is set here, so the swap is the one disturbance.
  const core::Env env{.clock = faulty.clock(),
                      .files = files,
                      .credentials = faulty.credentials(),
                      .processes = faulty.env().processes};
  EXPECT_EQ(gamelog::read_note(env, temp.path()), std::nullopt);
}

// The files exist with good content, so the failures come from the injected error and not from
// what is on disk.
TEST(GamelogReadTail, AFailedReadIsAnErrorAndLeavesTheAnalysisEmpty) {
  TempDir temp;
  write_file(temp / "game.log", "[main/ERROR]: x\n");
  write_file(temp / "game/launcher-exit.json", R"({"format":1,"kind":"quit"})");
  core::testing::FaultyEnv faulty;
  const auto error = core::IoError::from_errno(core::testing::os_error::kIo);
  // The open is the first turn of a file's reading; the read after it fails.
  faulty.files().fail(core::testing::Op::Read, "game.log", error, core::testing::Turns{2, 1});
  EXPECT_EQ(gamelog::read_tail(faulty, temp / "game.log", 100), std::unexpected(error));
  // With the log unreadable and no report given, nothing names a cause. The status "s" becomes the
  // sign and there are no lines, though the file holds a line that would be marked Error.
  faulty.files().fail(core::testing::Op::Read, "game.log", error, core::testing::Turns::always());
  EXPECT_EQ(gamelog::analyse_exit(faulty, temp / "game.log", std::nullopt, "s"),
            (ExitAnalysis{{}, CrashCause{CrashCause::Unknown{"s"}}}));
  faulty.files().fail(core::testing::Op::Read, "launcher-exit.json", error,
                      core::testing::Turns{2, 1});
  EXPECT_EQ(gamelog::read_note(faulty, temp.path()), std::nullopt);
}

// Sets the last-write time of a file (or link) relative to `started`.
void written_at(const fs::path& path, WallClock::time_point when) {
  // Splits the time into whole seconds and the nanoseconds left over, as the setter takes them.
  // The cast truncates toward zero, so the remainder isn't negative for times after 1970.
  const auto since = when.time_since_epoch();
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since);
  const auto nanoseconds = std::chrono::duration_cast<std::chrono::nanoseconds>(since - seconds);
  // A fatal assertion needs a function that returns void, and it leaves only this helper: the
  // calling test goes on after a failure.
  ASSERT_TRUE(core::testing::set_write_time(path, seconds.count(), nanoseconds.count())) << path;
}

TEST(GamelogCrashReport, FindsThisGamesFreshReport) {
  // A fixed start rather than now. The files' times are set relative to it, so the rows at the 2 s
  // edge can't drift with a slow run.
  const auto started = WallClock::time_point(std::chrono::seconds(1'800'000'000));
  constexpr std::uint32_t kPid = 4242;
  struct File {
    std::string name;          // in "game"
    std::chrono::seconds age;  // before the start; negative is after it
  };
  struct Case {
    std::string_view name;
    std::vector<File> files;
    std::optional<std::string> report;
  };
  // The edge is inclusive: 2 s before the start counts, 3 s doesn't. The winners among several
  // reports are listed neither first nor last, so taking either end of the list would fail. In
  // "hs_err of the process wins" the other report is 59 s newer and still loses, so age decides
  // only among the files of "crash-reports".
  const Case cases[] = {
      {"nothing", {}, std::nullopt},
      {"report 1 s before the start", {{"crash-reports/a.txt", 1s}}, "crash-reports/a.txt"},
      {"report 2 s before the start", {{"crash-reports/a.txt", 2s}}, "crash-reports/a.txt"},
      {"report 3 s before the start", {{"crash-reports/a.txt", 3s}}, std::nullopt},
      {"the newest report",
       {{"crash-reports/b.txt", -5s}, {"crash-reports/a.txt", -9s}, {"crash-reports/c.txt", 0s}},
       "crash-reports/a.txt"},
      {"as new: the last path",
       {{"crash-reports/b.txt", -5s}, {"crash-reports/c.txt", -5s}, {"crash-reports/a.txt", -5s}},
       "crash-reports/c.txt"},
      {"hs_err of the process wins",
       {{"hs_err_pid4242.log", -1s}, {"crash-reports/a.txt", -60s}},
       "hs_err_pid4242.log"},
      {"hs_err written 1 s before the start", {{"hs_err_pid4242.log", 1s}}, "hs_err_pid4242.log"},
      // Process ids are reused: an old file of the same id is not this game's.
      {"old hs_err",
       {{"hs_err_pid4242.log", 3600s}, {"crash-reports/a.txt", -1s}},
       "crash-reports/a.txt"},
      {"hs_err of another process", {{"hs_err_pid4243.log", -1s}}, std::nullopt},
  };
  for (const auto& c : cases) {
    TempDir temp;
    for (const auto& file : c.files) {
      const fs::path path = temp / "game" / file.name;
      fs::create_directories(path.parent_path());
      write_file(path, "report");
      // Set after the content, since writing the file would renew its time. An age of -5s
      // subtracts to 5 s after the start.
      written_at(path, started - file.age);
    }
    const auto report = gamelog::crash_report(core::Env::system(), temp.path(), started, kPid);
    const std::optional<fs::path> expected =
        c.report ? std::optional(temp / "game" / *c.report) : std::nullopt;
    EXPECT_EQ(report, expected) << c.name;
  }
}

// Everything that looks fresh here is a folder or a link, and the one regular file in the reports
// folder is too old, so no report may be found.
TEST(GamelogCrashReport, SkipsFoldersAndLinks) {
  const auto started = WallClock::time_point(std::chrono::seconds(1'800'000'000));
  TempDir temp;
  const fs::path reports = temp / "game/crash-reports";
  fs::create_directories(reports / "folder");
  write_file(temp / "target.txt", "x");
  const bool links = core::testing::links_are_seen();
  if (links) {
    core::testing::make_symlink(temp / "target.txt", reports / "link.txt");
    // The process id in this name matches the 7 passed below, so only its being a link keeps it
    // from winning.
    core::testing::make_symlink(temp / "target.txt", temp / "game/hs_err_pid7.log");
    written_at(reports / "link.txt", started);
  }
  written_at(reports / "folder", started);
  // The target is given a fresh time as well, so a reader that took the time from behind the link
  // would not reject it for its age.
  written_at(temp / "target.txt", started);
  write_file(reports / "old.txt", "x");
  written_at(reports / "old.txt", started - 10s);
  EXPECT_EQ(gamelog::crash_report(core::Env::system(), temp.path(), started, 7), std::nullopt);
  // Skips at the end, so the folder and the old file are still checked without links.
  if (!links) GTEST_SKIP() << "only the folder was tried: " << core::testing::kLinksUnseen;
}

TEST(GamelogClassifyEnd, TakesTheFirstRuleThatApplies) {
  // Only a value to carry through: no such file is created for this test.
  const fs::path report = "/g/instances/s1/game/crash-reports/a.txt";
  const auto note = [](std::string kind, std::string reason) {
    return core::Note{1, std::move(kind), std::move(reason), "Сервер закрыт"};
  };
  struct Case {
    std::string_view name;
    EndFacts facts;
    core::GameEnd end;
  };
  // The facts are filled by position: status, crash, ticket end, note, closed, clean. Rows set
  // several facts at once to fix the order of the rules: the first has a report and a close too,
  // yet the ticket's end wins. A report turns even exit code 0 with a disconnect note into a
  // crash. Expected texts come from kick_text itself, so its wording isn't fixed here. In the
  // cleaned reason, the control character and the outer spaces go, and "maintenance" remains.
  const Case cases[] = {
      {"ticket ended, also closed",
       {"exit code: 1",
        report,
        core::HeartbeatOutcome::Revoked{"account_banned", "cheats"},
        {},
        true,
        false},
       {core::GameEnd::Refused{"account_banned",
                               core::account::kick_text("account_banned", "cheats")}}},
      {"closed",
       {"exit code: 143", std::nullopt, std::nullopt, {}, true, false},
       {core::GameEnd::Closed{}}},
      {"quit",
       {"exit code: 0", std::nullopt, std::nullopt, {}, false, true},
       {core::GameEnd::Quit{}}},
      {"disconnect without a reason",
       {"exit code: 0", std::nullopt, std::nullopt, note("disconnect", ""), false, true},
       {core::GameEnd::Quit{}}},
      {"disconnect for maintenance",
       {"exit code: 0", std::nullopt, std::nullopt, note("disconnect", "maintenance"), false, true},
       {core::GameEnd::Refused{"maintenance",
                               core::account::kick_text("maintenance", "Сервер закрыт")}}},
      {"a reason is cleaned",
       {"exit code: 0", std::nullopt, std::nullopt,
        note("disconnect",
             " maint\x01"
             "enance "),
        false, true},
       {core::GameEnd::Refused{"maintenance",
                               core::account::kick_text("maintenance", "Сервер закрыт")}}},
      {"another kind of note",
       {"exit code: 0", std::nullopt, std::nullopt, note("quit", "maintenance"), false, true},
       {core::GameEnd::Quit{}}},
      {"clean exit with a report",
       {"exit code: 0", report, std::nullopt, note("disconnect", "maintenance"), false, true},
       {core::GameEnd::Crashed{"exit code: 0", report}}},
      {"exit code 1",
       {"exit code: 1", std::nullopt, std::nullopt, {}, false, false},
       {core::GameEnd::Crashed{"exit code: 1", std::nullopt}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(gamelog::classify_end(c.facts).ending, c.end.ending) << c.name;
  }
}

// Joins read_note and classify_end. One note is valid JSON pushed past 64 KiB by 65536 spaces, the
// other breaks off before its value. Had either been accepted as a maintenance disconnect, the end
// would be Refused instead of Quit.
TEST(GamelogClassifyEnd, AnUnreadableNoteLeavesACleanExitAQuit) {
  TempDir temp;
  fs::create_directories(temp / "game");
  for (const std::string& content :
       {std::string(R"({"format":1,"kind":"disconnect","reason":"maintenance"})") +
            std::string(65536, ' '),
        std::string(R"({"format":1,"kind":"disconnect","reason":)")}) {
    write_file(temp / "game/launcher-exit.json", content);
    EndFacts facts{"exit code: 0", std::nullopt,
                   std::nullopt,   gamelog::read_note(core::Env::system(), temp.path()),
                   false,          true};
    EXPECT_EQ(gamelog::classify_end(facts).ending, core::GameEnd{core::GameEnd::Quit{}}.ending);
  }
}

TEST(GamelogAnalyseExit, NamesTheCause) {
  const auto memory = CrashCause{CrashCause::Memory{}};
  const auto sign = [](std::string text) {
    return CrashCause{CrashCause::Unknown{std::move(text)}};
  };
  struct Case {
    std::string_view name;
    std::string main;
    std::optional<std::string> other;
    CrashCause cause;
  };
  // Heap exhaustion comes before signals, signals before exceptions, and the status last, trimmed.
  // Signals rank by a fixed order, not by place in the text: "SIGABRT then SIGILL" gives SIGILL.
  // The report is asked before the log, for signals and exceptions alike. Within the log the last
  // exception counts, within the report the first. An OutOfMemoryError for Metaspace isn't Memory
  // but is named like any other exception.
  const Case cases[] = {
      {"heap beats a signal", "# SIGSEGV\njava.lang.OutOfMemoryError: Java heap space\n",
       std::nullopt, memory},
      {"memory in the report", "x\n", "java.lang.OutOfMemoryError: Direct buffer memory", memory},
      {"GC overhead", "java.lang.OutOfMemoryError: GC overhead limit exceeded", std::nullopt,
       memory},
      {"other memory errors are exceptions", "java.lang.OutOfMemoryError: Metaspace", std::nullopt,
       sign("OutOfMemoryError")},
      {"the report's signal first", "# SIGSEGV\n", "# SIGBUS (0x7)\n", sign("SIGBUS")},
      {"signals in order", "SIGABRT then SIGILL\n", std::nullopt, sign("SIGILL")},
      {"access violation", "EXCEPTION_ACCESS_VIOLATION", std::nullopt,
       sign("EXCEPTION_ACCESS_VIOLATION")},
      {"the later exception of the log",
       "java.lang.IllegalStateException: a\r\nfine\r\njava.io.IOException: b\r\n", std::nullopt,
       sign("IOException")},
      {"the first exception of the report", "java.io.IOException: b\n",
       "x\na.FirstException: 1\nb.SecondException: 2\n", sign("FirstException")},
      {"the status without white space", "nothing here\n", "nor here", sign("exit code: 3")},
  };
  for (const auto& c : cases) {
    TempDir temp;
    write_file(temp / "game.log", c.main);
    // Stays empty when the row has no report, which differs from passing the path of a missing
    // file.
    std::optional<fs::path> second;
    if (c.other) {
      second = temp / "report.txt";
      write_file(*second, *c.other);
    }
    EXPECT_EQ(
        gamelog::analyse_exit(core::Env::system(), temp / "game.log", second, "  exit code: 3\n")
            .cause,
        c.cause)
        << c.name;
  }
}

TEST(GamelogAnalyseExit, ShowsTheLogOrElseTheReport) {
  TempDir temp;
  write_file(temp / "game.log", "[main/ERROR]: x\n");
  // White space alone counts as nothing to show, so the report's lines are used instead.
  write_file(temp / "blank.log", " \n\t\n");
  write_file(temp / "report.txt", "# SIGSEGV\n");
  const auto log_lines =
      gamelog::analyse_exit(core::Env::system(), temp / "game.log", temp / "report.txt", "s").lines;
  // The report is given too, but its signal line must not be mixed into the log's lines.
  EXPECT_EQ(log_lines, (std::vector<CrashLine>{{"[main/ERROR]: x", LineMark::Error}}));
  const auto report_lines =
      gamelog::analyse_exit(core::Env::system(), temp / "blank.log", temp / "report.txt", "s")
          .lines;
  EXPECT_EQ(report_lines, (std::vector<CrashLine>{{"# SIGSEGV", LineMark::Error}}));

  // Nothing readable: the status, and no lines.
  const auto nothing =
      gamelog::analyse_exit(core::Env::system(), temp / "missing.log", temp / "missing.txt", "s");
  EXPECT_EQ(nothing, (ExitAnalysis{{}, CrashCause{CrashCause::Unknown{"s"}}}));
}

TEST(GamelogAnalyseExit, ReadsOnlyTheTailOfALongLog) {
  TempDir temp;
  // The out-of-memory line lies before the last 256 KiB and is not seen.
  std::string log = "java.lang.OutOfMemoryError: Java heap space\n";
  // The tail is 262144 bytes: the final line feed and 262143 of the 262144 dots. It starts at the
  // second dot, so the first line is wholly outside it. Reading the whole file would give Memory
  // as the cause and two lines instead of one.
  log += std::string(gamelog::kTailLimit, '.') + "\n";
  write_file(temp / "game.log", log);
  const auto analysis =
      gamelog::analyse_exit(core::Env::system(), temp / "game.log", std::nullopt, "exit code: 1");
  EXPECT_EQ(analysis.cause, (CrashCause{CrashCause::Unknown{"exit code: 1"}}));
  ASSERT_EQ(analysis.lines.size(), 1u);
}

}  // namespace
}  // namespace game
