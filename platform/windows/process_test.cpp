// The Windows side of processes, with a real child (process_echo.exe, beside this program) that
// tells what it was given: the quoting of arguments, the environment block, the handles it
// inherits, exit codes, the stops, the job that ends the children with their launcher, and the
// look at other processes by id.
#include "platform/process.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/text_path.h"
#include "platform/windows/process_line.h"
#include "platform/windows/system.h"

namespace platform::process {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;

// A fresh folder under the system's temporary folder, under a Cyrillic name; removed with all
// it holds when the test ends, and only that folder.
class Scratch {
 public:
  Scratch() {
    const fs::path base = fs::temp_directory_path();
    for (int attempt = 0; attempt < 100 && path_.empty(); ++attempt) {
      const fs::path candidate =
          base /
          text_path::to_path("процесс-" + std::to_string(::GetCurrentProcessId()) + "-" +
                             std::to_string(::GetTickCount64()) + "-" + std::to_string(attempt));
      if (::CreateDirectoryW(candidate.c_str(), nullptr)) path_ = candidate;
    }
  }
  ~Scratch() {
    if (path_.empty()) return;
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;
  [[nodiscard]] const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

fs::path echo_program() {
  wchar_t self[MAX_PATH * 4];
  const DWORD length = ::GetModuleFileNameW(nullptr, self, MAX_PATH * 4);
  return fs::path(std::wstring(self, length)).parent_path() / L"process_echo.exe";
}

Command echo(std::vector<std::string> args) {
  return Command{.program = echo_program(),
                 .args = std::move(args),
                 .output = Sink::pipe(),
                 .error = Sink::discard()};
}

std::string read_all(const files::Handle& pipe) {
  std::string text;
  std::vector<std::uint8_t> buffer(4096);
  for (;;) {
    auto got = read(pipe, buffer);
    if (!got || *got == 0) return text;
    text.append(reinterpret_cast<const char*>(buffer.data()), *got);
  }
}

std::string output_of(const Command& command) {
  auto child = system().spawn(command);
  EXPECT_TRUE(child.has_value()) << (child ? "" : child.error().text);
  if (!child) return {};
  std::string text = read_all(child->output());
  EXPECT_TRUE(child->wait().has_value());
  return text;
}

// Reads up to the first line break (or the end), one byte at a time, so that nothing after it
// is waited for.
std::string read_line(const files::Handle& pipe) {
  std::string line;
  std::vector<std::uint8_t> byte(1);
  while (line.find('\n') == std::string::npos) {
    auto got = read(pipe, byte);
    if (!got || *got == 0) break;
    line += static_cast<char>(byte[0]);
  }
  return line;
}

std::vector<std::string> split_nul(const std::string& text) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  for (std::size_t end; (end = text.find('\0', start)) != std::string::npos; start = end + 1) {
    parts.push_back(text.substr(start, end - start));
  }
  return parts;
}

// Whether this runs under Wine, which differs from Windows in a few places the tests name.
bool under_wine() {
  return ::GetProcAddress(::GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr;
}

// The variables a child shows, without those Wine puts into every process's environment
// whatever its parent asked for (its own WINE… ones, SystemDrive and SystemRoot); Windows adds
// none.
std::vector<std::string> chosen_variables(const std::string& block) {
  std::vector<std::string> vars = split_nul(block);
  if (!under_wine()) return vars;
  std::erase_if(vars, [](const std::string& var) {
    return var.starts_with("WINE") || var.starts_with("SystemDrive=") ||
           var.starts_with("SystemRoot=");
  });
  return vars;
}

bool gone_soon(std::uint32_t id) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (system().exists(id)) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// The arguments whose quoting has a rule of its own, with the command line each becomes.
struct Quoted {
  std::string arg;
  std::string written;
};
const std::vector<Quoted> kQuoting = {
    {"plain", "plain"},
    {"", "\"\""},
    {"two words", "\"two words\""},
    {"tab\there", "\"tab\there\""},
    {"\"quoted\"", "\"\\\"quoted\\\"\""},
    {"C:\\dir\\", "C:\\dir\\"},                  // no blank: backslashes stay as they are
    {"C:\\my dir\\", "\"C:\\my dir\\\\\""},      // a trailing one doubled before the closing mark
    {"a\\\\\"b", "\"a\\\\\\\\\\\"b\""},          // two before a mark: doubled, then one for it
    {"\\\\server\\share", "\\\\server\\share"},  // leading ones, no mark after them
    {"a\\b c", "\"a\\b c\""},
    {"\\", "\\"},
    {"\\\"", "\"\\\\\\\"\""},
    {"Игрок Пётр", "\"Игрок Пётр\""},
    {"-Dk=v;w", "-Dk=v;w"},
    {"%PATH%", "%PATH%"},
    {"a&b|c<d>e^f", "a&b|c<d>e^f"},
    {"line\nbreak", "\"line\nbreak\""},
};

TEST(WindowsProcessLine, QuotesEachArgumentByTheRules) {
  for (const auto& [arg, written] : kQuoting) {
    EXPECT_EQ(quote_argument(arg), written) << arg;
    EXPECT_THAT(split_command_line("\"C:\\p.exe\" " + written),
                ElementsAreArray(std::vector<std::string>{"C:\\p.exe", arg}))
        << written;
  }
}

TEST(WindowsProcessLine, ReadsWhatOtherProgramsWrite) {
  const std::vector<std::pair<std::string, std::vector<std::string>>> lines = {
      {"C:\\p.exe a b", {"C:\\p.exe", "a", "b"}},
      {"\"C:\\Program Files\\p.exe\"  a\t b ", {"C:\\Program Files\\p.exe", "a", "b"}},
      {"C:\\dir\\p.exe \\\"a", {"C:\\dir\\p.exe", "\"a"}},  // the name's backslashes are its own
      {"p \"a\"\"b\"", {"p", "a\"b"}},                      // a doubled mark inside quotes
      {"p a\"b c\"d", {"p", "ab cd"}},                      // quotes in the middle
      {"p \"\" \"\"", {"p", "", ""}},
      {"p \"unclosed arg", {"p", "unclosed arg"}},
      {"p", {"p"}},
  };
  for (const auto& [line, args] : lines) {
    EXPECT_THAT(split_command_line(line), ElementsAreArray(args)) << line;
  }
}

// The child's C runtime reads back every argument exactly, one child for the whole table.
TEST(WindowsProcess, EveryArgumentArrivesAsItIs) {
  std::vector<std::string> args = {"args"};
  for (const auto& quoted : kQuoting) args.push_back(quoted.arg);
  const std::vector<std::string> expected(args.begin() + 1, args.end());
  EXPECT_THAT(split_nul(output_of(echo(args))), ElementsAreArray(expected));
  // And the command line the system keeps for it is the one written here.
  auto line = output_of(echo({"line", "two words", ""}));
  EXPECT_EQ(line, "\"" + text_path::to_text(echo_program()) + "\" line \"two words\" \"\"");
}

TEST(WindowsProcess, AProgramInACyrillicFolderWithBlanks) {
  Scratch scratch;
  ASSERT_FALSE(scratch.path().empty());
  const fs::path copy = scratch.path() / text_path::to_path("Игры и всё/echo copy.exe");
  fs::create_directories(copy.parent_path());
  fs::copy_file(echo_program(), copy);
  Command command = echo({"args", "Ё"});
  command.program = copy;
  EXPECT_EQ(output_of(command), std::string("Ё\0", 3));
}

TEST(WindowsProcess, WhatCannotBePassedIsRefused) {
  std::vector<Command> refused;
  for (const auto& bad : std::vector<Variable>{{"", "x"},
                                               {"A=B", "x"},
                                               {"=C:", "C:\\"},
                                               {"A", std::string("x\0y", 3)},
                                               {"A", "\xff"}}) {
    refused.push_back(echo({"env"}));
    refused.back().env = {bad};
  }
  refused.push_back(echo({std::string("a\0b", 3)}));
  refused.push_back(echo({"\xc3"}));  // cut short: the child would get another text
  refused.push_back(echo({"args"}));
  refused.back().program = fs::path(L"C:\\a\"b.exe");
  for (const auto& command : refused) {
    auto child = system().spawn(command);
    ASSERT_FALSE(child.has_value());
    EXPECT_EQ(child.error().kind, files::IoKind::InvalidInput) << child.error().text;
  }
}

TEST(WindowsProcess, TheEnvironmentIsOnlyTheChosenVariablesSorted) {
  ASSERT_TRUE(::SetEnvironmentVariableW(L"ORTEG_PROCESS_TEST_LEAK", L"inherited"));
  Command command = echo({"env"});
  command.env = {{"b_lower", "2"}, {"Path", "C:\\nowhere"}, {"A", "a b  c"},
                 {"EMPTY", ""},    {"ИГРА", "Ёлка"},        {"_x", "3"}};
  // Sorted by name without case, as Windows keeps a block: '_' after the letters.
  EXPECT_THAT(chosen_variables(output_of(command)),
              ElementsAreArray(std::vector<std::string>{
                  "A=a b  c", "b_lower=2", "EMPTY=", "Path=C:\\nowhere", "_x=3", "ИГРА=Ёлка"}));
  command.env = {};
  EXPECT_THAT(chosen_variables(output_of(command)), ::testing::IsEmpty());
  ::SetEnvironmentVariableW(L"ORTEG_PROCESS_TEST_LEAK", nullptr);
}

TEST(WindowsProcess, RunsInTheChosenFolder) {
  Scratch scratch;
  ASSERT_FALSE(scratch.path().empty());
  Command command = echo({"dir"});
  command.dir = scratch.path();
  EXPECT_EQ(output_of(command), text_path::to_text(scratch.path()));
}

TEST(WindowsProcess, StandardHandles) {
  {
    Command command = echo({"cat"});
    command.input = Input::Pipe;
    auto child = system().spawn(command);
    ASSERT_TRUE(child.has_value());
    ASSERT_TRUE(write(child->input(), "ticket\n").has_value());
    child->input().close();
    EXPECT_EQ(read_all(child->output()), "ticket\n");
    EXPECT_EQ(child->wait(), (Exit{Exit::Kind::Code, 0}));
  }
  EXPECT_EQ(output_of(echo({"cat"})), "") << "discarded input is empty";
  {
    // Output and error into one file through two handles, as the game's log.
    Scratch scratch;
    ASSERT_FALSE(scratch.path().empty());
    const fs::path path = scratch.path() / "game.log";
    HANDLE made = ::CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_NEW,
                                0, nullptr);
    ASSERT_NE(made, INVALID_HANDLE_VALUE);
    auto log = std::optional<files::File>(
        files::File(static_cast<int>(reinterpret_cast<std::intptr_t>(made))));
    auto second = duplicate(*log);
    ASSERT_TRUE(second.has_value());
    Command command = echo({"error", "to the log"});
    command.output = Sink::to(*log);
    command.error = Sink::to(*second);
    auto child = system().spawn(command);
    ASSERT_TRUE(child.has_value());
    EXPECT_EQ(child->wait(), (Exit{Exit::Kind::Code, 0}));
    log->close();
    second->close();
    std::ifstream in(path, std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "to the log");
  }
}

// An inheritable handle of the launcher's that no standard handle names stays with the
// launcher: once the launcher closes its writing end, the pipe has no writer left.
TEST(WindowsProcess, NoOtherHandleReachesTheChild) {
  SECURITY_ATTRIBUTES inherited{.nLength = sizeof(SECURITY_ATTRIBUTES),
                                .lpSecurityDescriptor = nullptr,
                                .bInheritHandle = TRUE};
  HANDLE read_end = nullptr, write_end = nullptr;
  ASSERT_TRUE(::CreatePipe(&read_end, &write_end, &inherited, 0));
  windows::OwnedHandle reader(read_end), writer(write_end);
  Command command = echo({"wait"});
  command.input = Input::Pipe;
  auto child = system().spawn(command);
  ASSERT_TRUE(child.has_value());
  writer.reset();
  DWORD held = 0;
  EXPECT_FALSE(::PeekNamedPipe(reader.get(), nullptr, 0, nullptr, &held, nullptr));
  EXPECT_EQ(::GetLastError(), static_cast<DWORD>(ERROR_BROKEN_PIPE)) << "the child holds a copy";
  child->input().close();
  EXPECT_EQ(child->wait(), (Exit{Exit::Kind::Code, 0}));
}

TEST(WindowsProcess, ExitCodesAreTold) {
  for (const int code : {0, 1, 3, 255, 4096}) {
    auto child = system().spawn(echo({"exit", std::to_string(code)}));
    ASSERT_TRUE(child.has_value());
    EXPECT_EQ(child->wait(), (Exit{Exit::Kind::Code, code}));
    EXPECT_EQ(child->try_wait().value_or(std::nullopt), (Exit{Exit::Kind::Code, code}));
  }
  EXPECT_EQ(describe(Exit{Exit::Kind::Code, 3}), "exit code: 3");
  EXPECT_EQ(describe(Exit{Exit::Kind::Code, static_cast<int>(0xC0000005U)}),
            "exit code: 0xC0000005");
}

TEST(WindowsProcess, AMissingProgramDoesNotStart) {
  auto child = system().spawn(Command{.program = L"C:\\no\\such\\java.exe"});
  ASSERT_FALSE(child.has_value());
  EXPECT_EQ(child.error().kind, files::IoKind::NotFound);
}

TEST(WindowsProcess, AForcedStopEndsAtOnce) {
  Command command = echo({"wait"});
  command.input = Input::Pipe;
  auto child = system().spawn(command);
  ASSERT_TRUE(child.has_value());
  EXPECT_EQ(child->try_wait().value_or(Exit{}), std::nullopt) << "still running";
  ASSERT_TRUE(child->kill(Stop::Forced).has_value());
  EXPECT_EQ(child->wait(), (Exit{Exit::Kind::Code, 1}));
  EXPECT_TRUE(child->kill(Stop::Forced).has_value()) << "waited for: nothing happens";

  auto other = system().spawn(command);
  ASSERT_TRUE(other.has_value());
  ASSERT_TRUE(system().stop(other->id(), Stop::Forced).has_value());
  EXPECT_EQ(other->wait(), (Exit{Exit::Kind::Code, 1}));
  EXPECT_TRUE(system().stop(other->id(), Stop::Forced).has_value()) << "gone is no error";
}

// A polite stop asks the windows of the process to close, and the program decides: this one
// ends with its own code; a program without windows is not asked at all. Wine opens no window
// without a display, and then the test says so after the windowless half.
TEST(WindowsProcess, APoliteStopAsksTheWindowsToClose) {
  Command waiting = echo({"wait"});
  waiting.input = Input::Pipe;
  auto windowless = system().spawn(waiting);
  ASSERT_TRUE(windowless.has_value());
  EXPECT_TRUE(windowless->kill(Stop::Polite).has_value());
  EXPECT_TRUE(system().stop(windowless->id(), Stop::Polite).has_value());
  windowless->input().close();
  EXPECT_EQ(windowless->wait(), (Exit{Exit::Kind::Code, 0})) << "it ended by itself";

  auto child = system().spawn(echo({"window"}));
  ASSERT_TRUE(child.has_value());
  if (read_line(child->output()) != "open\n") {
    const auto ended = child->wait();
    ASSERT_TRUE(ended.has_value());
    ASSERT_TRUE(under_wine()) << describe(*ended);
    GTEST_SKIP() << "the child could open no window (" << describe(*ended)
                 << "): Wine without a display";
  }
  ASSERT_TRUE(child->kill(Stop::Polite).has_value());
  EXPECT_EQ(child->wait(), (Exit{Exit::Kind::Code, 3}));
  auto again = system().spawn(echo({"window"}));
  ASSERT_TRUE(again.has_value());
  ASSERT_EQ(read_line(again->output()), "open\n");
  ASSERT_TRUE(system().stop(again->id(), Stop::Polite).has_value());
  EXPECT_EQ(again->wait(), (Exit{Exit::Kind::Code, 3}));
}

TEST(WindowsProcess, OtherProcessesAreSeenByTheirIdAndStartMark) {
  Command command = echo({"wait", "Игрок", "two words"});
  command.input = Input::Pipe;
  auto child = system().spawn(command);
  ASSERT_TRUE(child.has_value());
  const std::uint32_t id = child->id();
  EXPECT_TRUE(system().exists(id));
  EXPECT_THAT(system().arguments(id),
              ::testing::Optional(ElementsAreArray(std::vector<std::string>{
                  text_path::to_text(echo_program()), "wait", "Игрок", "two words"})));
  EXPECT_EQ(system().executable(id), std::optional<fs::path>(echo_program()));
  const auto mark = system().start_mark(id);
  ASSERT_TRUE(mark.has_value());
  EXPECT_EQ(system().start_mark(id), mark) << "the mark does not move";
  EXPECT_NE(system().start_mark(::GetCurrentProcessId()), mark);

  EXPECT_EQ(system().stop_started(id, *mark + 1, Stop::Forced), false);
  EXPECT_EQ(system().stop_started(id, *mark - 1, Stop::Forced), false);
  EXPECT_EQ(child->try_wait().value_or(Exit{}), std::nullopt) << "still running";
  EXPECT_EQ(system().stop_started(id, *mark, Stop::Forced), true);
  EXPECT_TRUE(gone_soon(id));
  // Ended, its handle still held by the launcher: gone for everyone asking by id.
  EXPECT_EQ(system().start_mark(id), std::nullopt);
  EXPECT_EQ(system().arguments(id), std::nullopt);
  EXPECT_EQ(system().executable(id), std::nullopt);
  EXPECT_EQ(system().stop_started(id, *mark, Stop::Forced), false);
  EXPECT_EQ(child->wait(), (Exit{Exit::Kind::Code, 1}));
  for (const std::uint32_t none : {0U, 0xFFFFFFFFU}) {
    EXPECT_FALSE(system().exists(none));
    EXPECT_EQ(system().arguments(none), std::nullopt);
    EXPECT_EQ(system().start_mark(none), std::nullopt);
    EXPECT_EQ(system().stop_started(none, 1, Stop::Forced), false);
    EXPECT_TRUE(system().stop(none, Stop::Forced).has_value());
  }
}

// The children of a launcher end with it: the child here starts a grandchild through the same
// code and then ends, and the grandchild goes with it though nobody stops it.
TEST(WindowsProcess, ChildrenEndWithTheirLauncher) {
  Command command = echo({"grandchild"});
  command.input = Input::Pipe;
  command.error = Sink::pipe();
  auto child = system().spawn(command);
  ASSERT_TRUE(child.has_value());
  const std::string line = read_line(child->output());
  ASSERT_FALSE(line.empty()) << read_all(child->error());
  const auto grandchild = static_cast<DWORD>(std::stoul(line));
  windows::OwnedHandle held(::OpenProcess(SYNCHRONIZE, FALSE, grandchild));
  ASSERT_TRUE(held.valid());
  EXPECT_EQ(::WaitForSingleObject(held.get(), 0), static_cast<DWORD>(WAIT_TIMEOUT));
  child->input().close();
  EXPECT_EQ(child->wait(), (Exit{Exit::Kind::Code, 0}));
  EXPECT_EQ(::WaitForSingleObject(held.get(), 60000), static_cast<DWORD>(WAIT_OBJECT_0));
}

// A child of its own lifetime (the game) is kept out of the launcher's job: the child here starts
// one through the same code and then ends, and the grandchild runs on until it is stopped.
TEST(WindowsProcess, AChildOfItsOwnLifetimeOutlivesItsLauncher) {
  Command command = echo({"grandchild", "own"});
  command.input = Input::Pipe;
  command.error = Sink::pipe();
  auto child = system().spawn(command);
  ASSERT_TRUE(child.has_value());
  const std::string line = read_line(child->output());
  ASSERT_FALSE(line.empty()) << read_all(child->error());
  const auto grandchild = static_cast<DWORD>(std::stoul(line));
  windows::OwnedHandle held(::OpenProcess(SYNCHRONIZE | PROCESS_TERMINATE, FALSE, grandchild));
  ASSERT_TRUE(held.valid());
  child->input().close();
  EXPECT_EQ(child->wait(), (Exit{Exit::Kind::Code, 0}));
  // The system ends a job's processes as the job's last handle closes, which is while the
  // launcher's process ends: by now a grandchild in it would be ended.
  EXPECT_EQ(::WaitForSingleObject(held.get(), 0), static_cast<DWORD>(WAIT_TIMEOUT));
  EXPECT_TRUE(system().exists(grandchild));
  ASSERT_TRUE(system().stop(grandchild, Stop::Forced).has_value());
  EXPECT_EQ(::WaitForSingleObject(held.get(), 60000), static_cast<DWORD>(WAIT_OBJECT_0));
}

// A launcher that runs inside a job of another program's (a shell, a tool), one that ends its
// processes as it closes but lets them leave it: the game leaves it, and outlives both.
TEST(WindowsProcess, AChildOfItsOwnLifetimeLeavesAJobThatLetsIt) {
  windows::OwnedHandle job(::CreateJobObjectW(nullptr, nullptr));
  ASSERT_TRUE(job.valid());
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
  limits.BasicLimitInformation.LimitFlags =
      JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE | JOB_OBJECT_LIMIT_BREAKAWAY_OK;
  ASSERT_TRUE(::SetInformationJobObject(job.get(), JobObjectExtendedLimitInformation, &limits,
                                        sizeof(limits)));
  // The "launcher" waits for a line before it starts its game, so that it is in the job first;
  // it is itself of its own lifetime here, so that the test's own job does not hold it.
  Command command = echo({"grandchild", "own", "after-line"});
  command.input = Input::Pipe;
  command.error = Sink::pipe();
  command.lifetime = Lifetime::Own;
  auto child = system().spawn(command);
  ASSERT_TRUE(child.has_value());
  {
    windows::OwnedHandle launcher(
        ::OpenProcess(PROCESS_SET_QUOTA | PROCESS_TERMINATE, FALSE, child->id()));
    ASSERT_TRUE(launcher.valid());
    if (!::AssignProcessToJobObject(job.get(), launcher.get())) {
      (void)child->kill(Stop::Forced);
      (void)child->wait();
      FAIL() << "the child could not be put into the job: " << ::GetLastError();
    }
  }
  ASSERT_TRUE(write(child->input(), "go\n").has_value());
  const std::string line = read_line(child->output());
  ASSERT_FALSE(line.empty()) << read_all(child->error());
  const auto grandchild = static_cast<DWORD>(std::stoul(line));
  windows::OwnedHandle held(::OpenProcess(SYNCHRONIZE | PROCESS_TERMINATE, FALSE, grandchild));
  ASSERT_TRUE(held.valid());
  // Closing the job ends what is in it: the launcher, not the game.
  job.reset();
  EXPECT_EQ(child->wait(), (Exit{Exit::Kind::Code, 0})) << "ended by the job";
  const bool left = ::WaitForSingleObject(held.get(), 0) == WAIT_TIMEOUT;
  (void)system().stop(grandchild, Stop::Forced);
  EXPECT_EQ(::WaitForSingleObject(held.get(), 60000), static_cast<DWORD>(WAIT_OBJECT_0));
  EXPECT_TRUE(left) << "the game went with the job";
}

// The command line holds at most 32,766 UTF-16 units: such a line reaches the child whole, and a
// longer one is refused before the system sees it (Wine would cut it short and start the child).
TEST(WindowsProcess, ALineAtTheSystemsLimitArrivesWholeAndALongerOneIsRefused) {
  const std::size_t used =
      windows::wide(command_line({text_path::to_text(echo_program()), "args", ""})).size() - 2;
  ASSERT_LT(used, kLongestCommandLine);
  const std::size_t room = kLongestCommandLine - used;
  struct Case {
    std::string arg;
    bool fits;
  };
  std::string cyrillic;  // one unit each, two bytes each
  for (std::size_t i = 0; i < room; ++i) cyrillic += "Ё";
  std::string pairs;  // two units each
  for (std::size_t i = 0; i < room / 2; ++i) pairs += "\U0001F600";
  for (const auto& [arg, fitting] : std::vector<Case>{{std::string(room, 'x'), true},
                                                      {std::string(room + 1, 'x'), false},
                                                      {cyrillic, true},
                                                      {cyrillic + "Ё", false},
                                                      {pairs, true},
                                                      {pairs + "x", room % 2 == 1},
                                                      {std::string(room - 2, ' '), true},
                                                      {std::string(room - 1, ' '), false}}) {
    const Command command = echo({"args", arg});
    EXPECT_EQ(fits(command), fitting) << arg.size();
    if (fitting) {
      EXPECT_EQ(output_of(command), arg + std::string(1, '\0')) << arg.size();
      continue;
    }
    auto child = system().spawn(command);
    ASSERT_FALSE(child.has_value()) << arg.size();
    EXPECT_EQ(child.error().kind, files::IoKind::InvalidInput);
    EXPECT_EQ(child.error().text, "the command line is longer than the system passes");
  }
}

// A program that reads its arguments as bytes gets them in the system's ANSI code page: text is
// written there, and a character the code page lacks is refused rather than replaced.
TEST(WindowsProcess, ArgumentsForTheCodePage) {
  EXPECT_EQ(narrow_argument("-cp \"C:\\a b\\\" #x @y"), "-cp \"C:\\a b\\\" #x @y");
  EXPECT_EQ(narrow_argument(""), "");
  const auto emoji = narrow_argument("\U0001F600");
  if (::GetACP() == CP_UTF8) {
    EXPECT_EQ(emoji, "\U0001F600");
  } else {
    ASSERT_FALSE(emoji.has_value());
    EXPECT_EQ(emoji.error().text, "a character has no place in the system's code page");
  }
  // What the code page holds comes back through it unchanged.
  const auto cyrillic = narrow_argument("Ёлка");
  if (cyrillic) {
    const std::wstring back = [&] {
      std::wstring wide(16, L'\0');
      wide.resize(static_cast<std::size_t>(::MultiByteToWideChar(
          ::GetACP(), 0, cyrillic->data(), static_cast<int>(cyrillic->size()), wide.data(), 16)));
      return wide;
    }();
    EXPECT_EQ(back, L"Ёлка");
  }
  EXPECT_FALSE(narrow_argument("\xc3").has_value()) << "ill-formed text";
}

// The launcher writes a game's Java path as the instance folder, a backslash and the build's
// "/"-separated path, and the system may name the folder in another case: names are compared as
// Windows compares them.
TEST(WindowsProcessPaths, ComparedAsTheSystemComparesNames) {
  struct Case {
    std::string folder;
    std::string path;
    std::optional<std::string> inside;
  };
  for (const auto& [folder, path, inside] : std::vector<Case>{
           {"C:\\Games\\instances\\s1", "C:\\Games\\instances\\s1\\runtime/bin/java.exe",
            "runtime/bin/java.exe"},
           {"C:\\Games\\instances\\s1\\", "C:\\Games\\instances\\s1\\runtime\\bin\\java.exe",
            "runtime/bin/java.exe"},
           {"C:/Games/instances/s1", "c:\\GAMES\\Instances\\S1\\runtime\\bin\\java.exe",
            "runtime/bin/java.exe"},
           {"C:\\Игры\\s1", "c:\\иГРЫ\\s1\\Ёж/java.exe", "Ёж/java.exe"},
           {"\\\\server\\share\\s1", "\\\\SERVER\\Share\\s1\\java.exe", "java.exe"},
           {"C:\\Games\\instances\\s1", "C:\\Games\\instances\\s10\\runtime/bin/java.exe",
            std::nullopt},
           {"C:\\Games\\instances\\s1", "C:\\Games\\instances\\s1", std::nullopt},
           {"C:\\Games\\instances\\s1", "D:\\Games\\instances\\s1\\java.exe", std::nullopt},
           {"C:\\Games\\instances\\s1", "C:Games\\instances\\s1\\java.exe", std::nullopt},
           {"C:\\Games\\instances\\s1", "C:\\Games\\instances\\s1\\..\\x.exe", "../x.exe"},
       }) {
    EXPECT_EQ(path_inside(text_path::to_path(folder), text_path::to_path(path)), inside)
        << folder << " " << path;
  }
  EXPECT_TRUE(same_path(text_path::to_path("C:\\Games\\s1\\runtime\\bin\\java.exe"),
                        text_path::to_path("c:/games/S1\\runtime/bin/JAVA.EXE")));
  EXPECT_TRUE(
      same_path(text_path::to_path("C:\\Games\\s1\\"), text_path::to_path("C:\\Games\\s1")));
  EXPECT_FALSE(same_path(text_path::to_path("C:\\Games\\s1\\java.exe"),
                         text_path::to_path("C:\\Games\\s1\\java.ex")));
  EXPECT_FALSE(same_path(text_path::to_path("C:\\Games\\s1\\java.exe"),
                         text_path::to_path("C:\\Games\\s2\\java.exe")));
}

TEST(WindowsProcess, ReadNowNeverWaits) {
  Command command = echo({"cat"});
  command.input = Input::Pipe;
  auto child = system().spawn(command);
  ASSERT_TRUE(child.has_value());
  std::vector<std::uint8_t> buffer(16);
  auto now = read_now(child->output(), buffer);
  ASSERT_TRUE(now.has_value()) << now.error().text;
  EXPECT_EQ(*now, std::nullopt);
  ASSERT_TRUE(write(child->input(), "abc").has_value());
  // The child copies in its own time: wait for the bytes, never for the pipe.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  std::optional<std::size_t> got;
  while (!got && std::chrono::steady_clock::now() < deadline) {
    auto next = read_now(child->output(), buffer);
    ASSERT_TRUE(next.has_value());
    got = *next;
    if (!got) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  EXPECT_EQ(got, std::optional<std::size_t>(3));
  EXPECT_EQ(std::string(buffer.begin(), buffer.begin() + 3), "abc");
  child->input().close();
  EXPECT_EQ(child->wait(), (Exit{Exit::Kind::Code, 0}));
  // The end shows once the system has closed the child's handles: under Wine a moment after
  // the process counts as ended.
  got = std::nullopt;
  while (!got && std::chrono::steady_clock::now() < deadline) {
    auto next = read_now(child->output(), buffer);
    ASSERT_TRUE(next.has_value());
    got = *next;
    if (!got) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  EXPECT_EQ(got, std::optional<std::size_t>(0));
}

TEST(WindowsProcess, WritingToAReaderThatWentIsAnError) {
  Command command = echo({"exit", "0"});
  command.input = Input::Pipe;
  auto child = system().spawn(command);
  ASSERT_TRUE(child.has_value());
  ASSERT_TRUE(child->wait().has_value());
  // The end of its output says its handles are closed, its input's reading end with them (Wine
  // signals the process's end a moment before).
  EXPECT_EQ(read_all(child->output()), "");
  auto written = write(child->input(), "ticket\n");
  ASSERT_FALSE(written.has_value());
  EXPECT_EQ(written.error().os_code, static_cast<int>(ERROR_BROKEN_PIPE));
}

TEST(WindowsProcess, TheLaunchersOwnVariables) {
  ASSERT_TRUE(::SetEnvironmentVariableW(L"ORTEG_ПРОБА", L"значение"));
  EXPECT_EQ(system().variable("ORTEG_ПРОБА"), "значение");
  EXPECT_EQ(system().variable("orteg_проба"), "значение") << "names ignore case";
  ASSERT_TRUE(::SetEnvironmentVariableW(L"ORTEG_ПРОБА", L""));
  EXPECT_EQ(system().variable("ORTEG_ПРОБА"), "");
  ::SetEnvironmentVariableW(L"ORTEG_ПРОБА", nullptr);
  EXPECT_EQ(system().variable("ORTEG_ПРОБА"), std::nullopt);
  EXPECT_EQ(system().variable(""), std::nullopt);
  EXPECT_EQ(class_path_separator(), ";");
}

}  // namespace
}  // namespace platform::process
