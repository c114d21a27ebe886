/*
 * Starts real Linux programs and checks what reaches them, what comes back and how they end. The
 * usual path builds a Command, hands it to system().spawn, reads the child's pipe to its end and
 * then waits for the exit. Tools from /usr/bin serve as probes: printf shows the arguments, env
 * the variables, and sleep is a process that stays until it is stopped. Other cases look at or
 * stop a process by its id alone, without using the child object. Cases that change the test
 * program's own environment or signal settings put them back, since later cases may run in the
 * same process.
 */
#include "platform/process.h"

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace platform::process {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

// A folder of this test's own, removed with its content when dropped.
class Scratch {
 public:
  Scratch() {
    std::string pattern = (fs::temp_directory_path() / "process-test-XXXXXX").string();
    // mkdtemp replaces the six X's in place, so `pattern` holds the real name afterwards. On
    // failure path_ stays empty, and the destructor then removes nothing.
    if (::mkdtemp(pattern.data()) != nullptr) path_ = pattern;
  }
  ~Scratch() {
    // The overload with an error code is used so that a failed removal does not throw out of a
    // destructor.
    std::error_code ignored;
    if (!path_.empty()) fs::remove_all(path_, ignored);
  }
  // A copy would be a second owner removing the same folder. Declaring these also leaves the class
  // without a move.
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;
  [[nodiscard]] const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// Collects what the pipe gives until its end. A failed read ends the loop too and gives the text
// so far, so a caller notices it through the comparison of the text.
std::string read_all(const files::Handle& pipe) {
  std::string text;
  std::vector<std::uint8_t> buffer(4096);
  for (;;) {
    auto got = read(pipe, buffer);
    if (!got || *got == 0) return text;
    text.append(reinterpret_cast<const char*>(buffer.data()), *got);
  }
}

// Standard input is left at the Command's default, and errors are discarded so that a tool's
// complaint cannot mix with the text under test.
Command piped(fs::path program, std::vector<std::string> args) {
  return Command{.program = std::move(program),
                 .args = std::move(args),
                 .output = Sink::pipe(),
                 .error = Sink::discard()};
}

// Runs `command` and gives what it wrote on its standard output.
std::string output_of(const Command& command) {
  auto child = system().spawn(command);
  // EXPECT and not ASSERT: a fatal assertion returns without a value, which a function giving a
  // string cannot do. Hence the separate early return below.
  EXPECT_TRUE(child.has_value()) << (child ? "" : child.error().text);
  if (!child) return {};
  // Reading comes before waiting. A child that writes more than the pipe holds stops until someone
  // reads, so waiting first could leave both sides waiting for each other.
  std::string text = read_all(child->output());
  EXPECT_TRUE(child->wait().has_value());
  return text;
}

// Waits, for as long as it takes the system, until the process `id` is gone.
bool gone_soon(std::uint32_t id) {
  // The limit only keeps a failing test from hanging. A process already gone gives true at once,
  // without a sleep.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (system().exists(id)) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

TEST(Process, EveryArgumentArrivesAsItIs) {
  const std::vector<std::string> args = {"two words", "\"quoted\"", "'single'", "trailing\\",
                                         "C:\\dir\\", "",           "Игрок",    "-version",
                                         "$HOME",     "*",          "a;b|c&d",  "%PATH%"};
  // printf repeats its format until the arguments are used up, so twelve arguments give twelve
  // lines, the empty one as "<>". With no shell between, $HOME and * must arrive unexpanded.
  std::vector<std::string> printed = {"<%s>\n"};
  printed.insert(printed.end(), args.begin(), args.end());
  std::string expected;
  for (const auto& arg : args) expected += "<" + arg + ">\n";
  EXPECT_EQ(output_of(piped("/usr/bin/printf", printed)), expected);
}

TEST(Process, TheEnvironmentIsOnlyTheChosenVariables) {
  ::setenv("ORTEG_PROCESS_TEST_LEAK", "inherited", 1);
  Command command = piped("/usr/bin/env", {});
  command.env = {{"PATH", "/nowhere"}, {"WITH_BLANKS", "a b  c"}, {"EMPTY", ""}};
  // env prints one variable per line in the order it got them, so the exact match proves that
  // order as well as the absence of anything inherited.
  EXPECT_EQ(output_of(command), "PATH=/nowhere\nWITH_BLANKS=a b  c\nEMPTY=\n");
  ::unsetenv("ORTEG_PROCESS_TEST_LEAK");
}

TEST(Process, AVariableThatCannotBePassedIsRefused) {
  // A variable travels as "name=value" ended by a zero byte. "A=B" with "x" would become "A=B=x",
  // which reads as A holding "B=x", and "x\0y" would be cut to "x". The explicit length 3 keeps
  // the zero byte inside the string.
  for (const auto& bad :
       std::vector<Variable>{{"", "x"}, {"A=B", "x"}, {"A", std::string("x\0y", 3)}}) {
    Command command = piped("/usr/bin/env", {});
    command.env = {bad};
    auto child = system().spawn(command);
    ASSERT_FALSE(child.has_value());
    EXPECT_EQ(child.error().kind, files::IoKind::InvalidInput);
  }
  // Arguments end at a zero byte too: this one would arrive as "a", so it must be refused and not
  // shortened.
  auto child = system().spawn(piped("/usr/bin/printf", {std::string("a\0b", 3)}));
  ASSERT_FALSE(child.has_value());
  EXPECT_EQ(child.error().kind, files::IoKind::InvalidInput);
}

TEST(Process, RunsInTheChosenFolder) {
  Scratch scratch;
  Command command = piped("/usr/bin/pwd", {"-P"});
  command.dir = scratch.path();
  // pwd -P prints the path with links resolved, so the expected side is resolved too. The
  // temporary folder may itself be reached through a link.
  EXPECT_EQ(output_of(command), fs::canonical(scratch.path()).string() + "\n");
}

TEST(Process, StandardInputIsAPipeTheLauncherCloses) {
  Command command = piped("/usr/bin/cat", {});
  command.input = Input::Pipe;
  auto child = system().spawn(command);
  ASSERT_TRUE(child.has_value());
  ASSERT_TRUE(write(child->input(), "ticket\n").has_value());
  // cat ends only once its input does. Without this close it would keep its output open and
  // read_all would not return.
  child->input().close();
  EXPECT_EQ(read_all(child->output()), "ticket\n");
  EXPECT_EQ(child->wait(), (Exit{Exit::Kind::Code, 0}));
}

// The command chooses no input, so this checks the default: cat finds the end at once and does not
// wait on the launcher's own input.
TEST(Process, DiscardedInputIsEmpty) { EXPECT_EQ(output_of(piped("/usr/bin/cat", {})), ""); }

TEST(Process, OutputAndErrorShareOneFileThroughTwoHandles) {
  Scratch scratch;
  const fs::path log = scratch.path() / "out.log";
  files::File file(::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  ASSERT_TRUE(file.is_open());
  auto second = duplicate(file);
  ASSERT_TRUE(second.has_value());
  // One existing and one missing entry make ls write to both streams in a single run. The checks
  // look for the names and a non-zero code, not for the wording of the message, which depends on
  // the language set.
  auto child = system().spawn(Command{.program = "/usr/bin/ls",
                                      .args = {"-d", "/", "/no-such-entry-here"},
                                      .output = Sink::to(file),
                                      .error = Sink::to(*second)});
  ASSERT_TRUE(child.has_value());
  auto exit = child->wait();
  ASSERT_TRUE(exit.has_value());
  EXPECT_EQ(exit->kind, Exit::Kind::Code);
  EXPECT_NE(exit->value, 0);
  std::ifstream in(log);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_THAT(text, HasSubstr("/\n"));
  EXPECT_THAT(text, HasSubstr("no-such-entry-here"));
}

TEST(Process, ExitCodesAndSignalsAreTold) {
  auto fails = system().spawn(Command{.program = "/usr/bin/false"});
  ASSERT_TRUE(fails.has_value());
  const auto failed = fails->wait();
  ASSERT_TRUE(failed.has_value());
  EXPECT_FALSE(failed->success());
  EXPECT_EQ(describe(*failed), "exit code: 1");
  // From here on the exits are built by hand, since describe needs no process.
  EXPECT_EQ(describe(Exit{Exit::Kind::Code, 0}), "exit code: 0");
  EXPECT_EQ(describe(Exit{Exit::Kind::Signal, SIGKILL}), "signal: 9 (SIGKILL)");
  EXPECT_EQ(describe(Exit{Exit::Kind::Signal, SIGTERM}), "signal: 15 (SIGTERM)");
}

TEST(Process, PoliteAndForcedStops) {
  for (const auto& [how, signal] : {std::pair{Stop::Polite, SIGTERM}, {Stop::Forced, SIGKILL}}) {
    auto child = system().spawn(Command{.program = "/usr/bin/sleep", .args = {"1000"}});
    ASSERT_TRUE(child.has_value());
    // Two layers: the outer one tells whether asking worked, the inner one is empty while the
    // child still runs.
    auto running = child->try_wait();
    ASSERT_TRUE(running.has_value());
    EXPECT_EQ(*running, std::nullopt);
    ASSERT_TRUE(child->kill(how).has_value());
    EXPECT_EQ(child->wait(), (Exit{Exit::Kind::Signal, signal}));
    // The kernel gives a child's exit status once, so asking again after wait must answer from
    // what the child object kept.
    auto ended = child->try_wait();
    ASSERT_TRUE(ended.has_value());
    EXPECT_EQ(*ended, std::optional<Exit>(Exit{Exit::Kind::Signal, signal}));
    // Once collected, the id may belong to another process. The call must therefore succeed
    // without needing a process of that id.
    EXPECT_TRUE(child->kill(Stop::Forced).has_value()) << "a collected child is left alone";
  }
}

TEST(Process, WhatTheLauncherIgnoresOrBlocksDoesNotReachTheChild) {
  // An ignored signal stays ignored across exec, unlike one with a handler, which goes back to its
  // default. Without a reset in the launch, sleep would inherit this.
  struct sigaction ignore {
  }, old{};
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGTERM, &ignore, &old);
  sigset_t term, old_mask;
  ::sigemptyset(&term);
  ::sigaddset(&term, SIGINT);
  ::pthread_sigmask(SIG_BLOCK, &term, &old_mask);
  // The old settings return right after the start and before any ASSERT, since a failed ASSERT
  // leaves the test and later cases would run with the changed ones.
  auto child = system().spawn(Command{.program = "/usr/bin/sleep", .args = {"1000"}});
  ::sigaction(SIGTERM, &old, nullptr);
  ::pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  ASSERT_TRUE(child.has_value());
  ASSERT_TRUE(system().stop(child->id(), Stop::Polite).has_value());
  // Had the ignored SIGTERM reached the child, this wait would last for the whole 1000 seconds of
  // the sleep.
  EXPECT_EQ(child->wait(), (Exit{Exit::Kind::Signal, SIGTERM}));
}

TEST(Process, NoOtherHandleReachesTheChild) {
  const int leaked = ::dup2(STDOUT_FILENO, 100);  // no close-on-exec
  ASSERT_EQ(leaked, 100);
  const std::string fds = output_of(piped("/usr/bin/ls", {"/proc/self/fd"}));
  ::close(leaked);
  // ls opens the folder it lists and so shows a handle of its own, which is why the list is
  // searched and not compared whole. Sorted as text, a leaked 100 would also come between 1 and 2
  // and break this first check.
  EXPECT_THAT(fds, HasSubstr("0\n1\n2\n"));
  EXPECT_THAT(fds, Not(HasSubstr("100")));
}

TEST(Process, AMissingProgramDoesNotStart) {
  auto child = system().spawn(Command{.program = "/no/such/java"});
  // The failed exec has to come back from spawn itself, not as a child that starts and then exits
  // with an error code.
  ASSERT_FALSE(child.has_value());
  EXPECT_EQ(child.error().kind, files::IoKind::NotFound);
}

TEST(Process, OtherProcessesAreSeenByTheirId) {
  auto child = system().spawn(Command{.program = "/usr/bin/sleep", .args = {"1000"}});
  ASSERT_TRUE(child.has_value());
  EXPECT_TRUE(system().exists(child->id()));
  // The arguments show once the new program has been set up, a moment after the start returns.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // No answer and an empty list both mean "not yet" here. Running into the deadline is not
  // reported by the loop but by the expectation after it.
  while (system().arguments(child->id()).value_or(std::vector<std::string>{}).empty() &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_THAT(system().arguments(child->id()),
              ::testing::Optional(ElementsAre("/usr/bin/sleep", "1000")));

  // Ended but not yet collected: gone, as far as anyone asking by id is concerned.
  ASSERT_TRUE(system().stop(child->id(), Stop::Forced).has_value());
  // A plain kill with signal 0 still succeeds for an ended process nobody has collected, so
  // `exists` has to tell the two apart. Until the wait below, the id cannot pass to another
  // process, which keeps this check steady.
  EXPECT_TRUE(gone_soon(child->id()));
  EXPECT_EQ(child->wait(), (Exit{Exit::Kind::Signal, SIGKILL}));
  EXPECT_FALSE(system().exists(child->id()));
  EXPECT_EQ(system().arguments(child->id()), std::nullopt);
}

// An id and its start mark name one process: a stop with another mark never reaches it, one
// with its own does, and once it has ended nothing is named any more.
TEST(Process, AStartMarkAndAProgramNameOneProcess) {
  auto child = system().spawn(Command{.program = "/usr/bin/sleep", .args = {"1000"}});
  ASSERT_TRUE(child.has_value());
  const auto mark = system().start_mark(child->id());
  ASSERT_TRUE(mark.has_value());
  EXPECT_EQ(system().start_mark(child->id()), mark) << "the mark does not move";
  // The answer is the resolved file, so the expected path is resolved as well, in case
  // /usr/bin/sleep is a link.
  EXPECT_EQ(system().executable(child->id()),
            std::optional<fs::path>(fs::canonical("/usr/bin/sleep")));

  // Both neighbours of the mark are tried: it has to be equal, not merely older or newer.
  EXPECT_EQ(system().stop_started(child->id(), *mark + 1, Stop::Forced), false);
  EXPECT_EQ(system().stop_started(child->id(), *mark - 1, Stop::Forced), false);
  // A failed call becomes an Exit{} here, which differs from nullopt, so it fails this line as
  // well.
  EXPECT_EQ(child->try_wait().value_or(Exit{}), std::nullopt) << "still running";
  EXPECT_EQ(system().stop_started(child->id(), *mark, Stop::Forced), true);
  EXPECT_TRUE(gone_soon(child->id()));
  EXPECT_EQ(system().start_mark(child->id()), std::nullopt) << "ended, not yet collected";
  // Even the right mark stops nothing once the process has ended, collected or not, and the answer
  // is false.
  EXPECT_EQ(system().stop_started(child->id(), *mark, Stop::Forced), false);
  EXPECT_EQ(child->wait(), (Exit{Exit::Kind::Signal, SIGKILL}));
  EXPECT_EQ(system().start_mark(child->id()), std::nullopt);
  EXPECT_EQ(system().executable(child->id()), std::nullopt);
  EXPECT_EQ(system().stop_started(child->id(), *mark, Stop::Forced), false);
  // As a signed pid, 0x80000000 is the lowest negative number and 0xFFFFFFFF is -1. To kill, 0
  // means the caller's own group and -1 every process it may signal, so none of these may pass as
  // an id.
  for (const std::uint32_t id : {0U, 0x80000000U, 0xFFFFFFFFU}) {
    EXPECT_EQ(system().start_mark(id), std::nullopt);
    EXPECT_EQ(system().stop_started(id, 1, Stop::Forced), false);
  }
}

// Reading what a pipe holds never waits, whoever holds its other end: nothing yet, then the
// bytes written, then the end once every writer has gone.
TEST(Process, ReadNowNeverWaits) {
  // A child that keeps a copy of the writing end, as a program's helper may.
  auto holder = system().spawn(Command{.program = "/usr/bin/sleep",
                                       .args = {"1000"},
                                       .output = Sink::pipe(),
                                       .error = Sink::discard()});
  ASSERT_TRUE(holder.has_value());
  std::vector<std::uint8_t> buffer(16);
  // What the pipe gives now: none for nothing yet, 0 at its end; an error fails the test.
  const auto now = [&](const files::Handle& pipe) -> std::optional<std::size_t> {
    auto got = read_now(pipe, buffer);
    EXPECT_TRUE(got.has_value()) << got.error().text;
    // SIZE_MAX stands for an error. It equals none of the expected answers (none, 0, 3), so the
    // comparison at the call fails too.
    return got.value_or(std::optional<std::size_t>(SIZE_MAX));
  };
  EXPECT_EQ(now(holder->output()), std::nullopt);

  std::array<int, 2> ends{};
  // Both ends are ordinary blocking ones held by this thread. A plain read of the empty pipe would
  // hang here, as nobody else could write.
  ASSERT_EQ(::pipe(ends.data()), 0);
  files::File reader(ends[0]);
  files::File writer(ends[1]);
  EXPECT_EQ(now(reader), std::nullopt);
  ASSERT_TRUE(write(writer, "abc").has_value());
  EXPECT_EQ(now(reader), std::optional<std::size_t>(3));
  EXPECT_EQ(std::string(buffer.begin(), buffer.begin() + 3), "abc");
  writer.close();
  EXPECT_EQ(now(reader), std::optional<std::size_t>(0));

  ASSERT_TRUE(holder->kill(Stop::Forced).has_value());
  ASSERT_TRUE(holder->wait().has_value());
  // The end shows only when no writer is left, so this also proves that the launcher kept no copy
  // of the child's writing end.
  EXPECT_EQ(now(holder->output()), std::optional<std::size_t>(0));
}

TEST(Process, IdsThatNameNoSingleProcessAreLeftAlone) {
  for (const std::uint32_t id : {0U, 0x80000000U, 0xFFFFFFFFU}) {
    EXPECT_FALSE(system().exists(id));
    EXPECT_EQ(system().arguments(id), std::nullopt);
    // Unlike stop_started, which answers false, a plain stop counts as done when there is nothing
    // to stop. Let through to kill, id 0 would end the test program itself.
    EXPECT_TRUE(system().stop(id, Stop::Forced).has_value());
  }
}

TEST(Process, WritingToAReaderThatWentIsAnErrorNotTheEnd) {
  Command command{.program = "/usr/bin/true", .input = Input::Pipe};
  auto child = system().spawn(command);
  ASSERT_TRUE(child.has_value());
  // The wait makes sure the reading end is gone. Before that, the few bytes could fit into the
  // pipe and the write would succeed.
  ASSERT_TRUE(child->wait().has_value());
  auto written = write(child->input(), "ticket\n");
  ASSERT_FALSE(written.has_value());
  EXPECT_EQ(written.error().os_code, EPIPE);
  // Such a write normally raises SIGPIPE, which ends the process by default. It must not stay
  // pending either, or it would strike later, once unblocked.
  sigset_t pending;
  ::sigpending(&pending);
  EXPECT_EQ(::sigismember(&pending, SIGPIPE), 0);
}

TEST(Process, TheLaunchersOwnVariables) {
  ::setenv("ORTEG_PROCESS_TEST_VAR", "value", 1);
  EXPECT_EQ(system().variable("ORTEG_PROCESS_TEST_VAR"), "value");
  ::unsetenv("ORTEG_PROCESS_TEST_VAR");
  // An unset variable gives nothing, which a caller can tell from one set to an empty string.
  EXPECT_EQ(system().variable("ORTEG_PROCESS_TEST_VAR"), std::nullopt);
  EXPECT_EQ(system().variable(""), std::nullopt);
}

TEST(Process, ClassPathSeparator) { EXPECT_EQ(class_path_separator(), ":"); }

// Names are bytes here: a name in another case is another name, and a backslash is part of one.
TEST(Process, PathsAreComparedByteForByte) {
  struct Case {
    // `inside` is the expected rest of `path` below `folder`, or nothing when the path is not
    // below it.
    fs::path folder;
    fs::path path;
    std::optional<std::string> inside;
  };
  // Whole components are compared, so "s10" is not inside "s1" though its text begins alike, and
  // doubled or trailing slashes do not count. The folder is not inside itself. Dots stay as
  // written: "s1/../x" gives "../x".
  for (const auto& [folder, path, inside] : std::vector<Case>{
           {"/g/instances/s1", "/g/instances/s1/runtime/bin/java", "runtime/bin/java"},
           {"/g/instances/s1/", "/g//instances/s1/runtime/bin/java", "runtime/bin/java"},
           {"/g/instances/s1", "/g/instances/S1/runtime/bin/java", std::nullopt},
           {"/g/instances/s1", "/g/instances/s10/runtime/bin/java", std::nullopt},
           {"/g/instances/s1", "/g/instances/s1", std::nullopt},
           {"/g/instances/s1", "/g/instances", std::nullopt},
           {"/g/instances/s1", "g/instances/s1/java", std::nullopt},
           {"/g/instances/s1", "/g/instances/s1\\runtime/java", std::nullopt},
           {"/g/instances/s1", "/g/instances/s1/../x", "../x"},
       }) {
    EXPECT_EQ(path_inside(folder, path), inside) << folder << " " << path;
  }
  EXPECT_TRUE(same_path("/g/s1/runtime/bin/java", "/g//s1/runtime/bin/java"));
  EXPECT_TRUE(same_path("/g/s1/", "/g/s1"));
  EXPECT_FALSE(same_path("/g/s1/java", "/g/S1/java"));
  // Linux adds " (deleted)" to the program path it reports when the file has been removed. That
  // text is not stripped, so the paths differ.
  EXPECT_FALSE(same_path("/g/s1/java", "/g/s1/java (deleted)"));
  EXPECT_FALSE(same_path("/g/s1/java", "g/s1/java"));
}

// Each argument must stay below 128 KiB here (the class path is the long one); a longer one is
// refused before anything starts, and arguments pass to a program as their bytes.
TEST(Process, AnArgumentPastTheSystemsLimitIsRefused) {
  // The limit of 131072 bytes counts the closing zero byte: 131071 + 1 just fits, while 131072 + 1
  // is one too many.
  Command longest = piped("/usr/bin/printf", {"%s", std::string(131071, 'x')});
  EXPECT_TRUE(fits(longest));
  // This is more than a pipe holds by default (64 KiB), so it passes only because output_of reads
  // before it waits.
  EXPECT_EQ(output_of(longest).size(), 131071U);
  Command longer = piped("/usr/bin/printf", {"%s", std::string(131072, 'x')});
  EXPECT_FALSE(fits(longer));
  auto child = system().spawn(longer);
  ASSERT_FALSE(child.has_value());
  EXPECT_EQ(child.error().kind, files::IoKind::InvalidInput);
  EXPECT_EQ(child.error().text, "the arguments are longer than the system passes to a program");
  EXPECT_EQ(narrow_argument("Игрок \"#\\"), "Игрок \"#\\");
  // A lone 0xff byte is not valid UTF-8 and must still come through unchanged, neither refused nor
  // replaced.
  EXPECT_EQ(narrow_argument("\xff"), "\xff");
}

}  // namespace
}  // namespace platform::process
