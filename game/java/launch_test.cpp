#include "game/java/launch.h"

#ifndef _WIN32
#include <signal.h>
#include <unistd.h>
#else
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#endif

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstring>
#include <future>
#include <nlohmann/json.hpp>
#include <thread>

#include "core/testing/faulty_env.h"
#include "core/testing/os_error.h"
#include "core/testing/spy_processes.h"
#include "core/testing/temp_dir.h"
#ifndef _WIN32
#include "core/testing/standin_java.h"
#endif
#include "game/testing/probe_java.h"
#include "platform/testing/bounded_read.h"
#include "proto/hash.h"

namespace game::launch {
namespace {

namespace fs = std::filesystem;
using core::testing::FaultyEnv;
using core::testing::Op;
using core::testing::read_file;
using core::testing::ScopedEnv;
using core::testing::TempDir;
using core::testing::Turns;
using core::testing::write_file;
using platform::process::Child;
using platform::process::Exit;
using platform::process::Stop;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using namespace std::chrono_literals;

constexpr std::string_view kJava = "runtime/bin/java";

using World = core::testing::SpiedEnv;

proto::Server server() {
  proto::Server s;
  s.id = "s1";
  s.discovery_url = "https://play.example/discovery.json";
  s.address = {.host = "mc.example", .port = 25565};
  return s;
}

proto::Profile profile(std::string name = "Вася Пупкин") {
  return {.id = "0f4e8d2c-uuid", .name = std::move(name)};
}

proto::Launch launch_of(std::vector<std::string> jvm_args, std::vector<std::string> game_args = {},
                        std::vector<std::string> classpath = {"libraries/a/b.jar", "game.jar"}) {
  return {.java = std::string(kJava),
          .main_class = "game.Main$Start",
          .classpath = std::move(classpath),
          .jvm_args = std::move(jvm_args),
          .game_args = std::move(game_args)};
}

// Waits as long as the system takes until the file holds `text`.
bool file_shows(const fs::path& path, std::string_view text) {
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (read_file(path).find(text) == std::string::npos) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// What the stand-in Java of the probe writes once it has started: a game that is ended only then
// is ended as a running game is, never half-way through its own start.
#ifdef _WIN32
constexpr std::string_view kStandInStarted = "version \"";
#else
constexpr std::string_view kStandInStarted = "standin ready";
#endif

// --- memory and command line ----------------------------------------------------------------

// The text of `relative` ("/"-separated) joined to the folder `instance`, as the system joins
// them, and the separator of the class path's entries.
#ifdef _WIN32
std::string joined(std::string_view instance, std::string_view relative) {
  return fmt::format("{}\\{}", instance, relative);
}
constexpr std::string_view kClassPathSeparator = ";";
#else
std::string joined(std::string_view instance, std::string_view relative) {
  return fmt::format("{}/{}", instance, relative);
}
constexpr std::string_view kClassPathSeparator = ":";
#endif

TEST(Launch, GameMemory) {
  const proto::Memory memory{.min_mb = 1024, .recommended_mb = 2048, .max_mb = 4096};
  struct Case {
    std::optional<std::uint32_t> choice;
    std::uint32_t expected;
  };
  for (const auto& [choice, expected] : std::vector<Case>{
           {512, 1024}, {std::nullopt, 2048}, {8192, 4096}, {3000, 3000}, {1024, 1024}}) {
    EXPECT_EQ(game_memory_mb(memory, choice), expected) << choice.value_or(0);
  }
}

TEST(Launch, CommandLineReplacesThePlaceholders) {
  const fs::path instance = "/games/instances/s1";
  const auto launch =
      launch_of({"-Xmx${memory_mb}M", "-D${memory_mb}x${memory_mb}", "-Dunknown=${unknown}",
                 "-Djava.library.path=${natives_dir}", "-Dname=${player_name}"},
                {"--username", "${player_name}", "--uuid", "${player_uuid}", "--server",
                 "${server_host}:${server_port}", "${discovery_url}", "${game_dir}",
                 "${assets_dir}", "${libraries_dir}"});
  const auto line = command_line(instance, launch, server(), profile(), 4096);
  ASSERT_TRUE(line.has_value()) << line.error().text();
  EXPECT_THAT(*line,
              ElementsAre("-Xmx4096M", "-D4096x4096", "-Dunknown=${unknown}",
                          "-Djava.library.path=" + joined(instance.string(), "natives"),
                          "-Dname=Вася Пупкин", "-cp",
                          fmt::format("{}{}{}", joined(instance.string(), "libraries/a/b.jar"),
                                      kClassPathSeparator, joined(instance.string(), "game.jar")),
                          "game.Main$Start", "--username", "Вася Пупкин", "--uuid", "0f4e8d2c-uuid",
                          "--server", "mc.example:25565", "https://play.example/discovery.json",
                          joined(instance.string(), "game"), joined(instance.string(), "assets"),
                          joined(instance.string(), "libraries")));
}

TEST(Launch, AValueIsNeverReadForPlaceholders) {
  const auto launch = launch_of({}, {"${player_name}", "${player_uuid}"});
  const auto line = command_line("/g", launch, server(),
                                 {.id = "${player_name}", .name = "${server_host}"}, 1024);
  ASSERT_TRUE(line.has_value());
  EXPECT_THAT(*line, ElementsAre("-cp",
                                 fmt::format("{}{}{}", joined("/g", "libraries/a/b.jar"),
                                             kClassPathSeparator, joined("/g", "game.jar")),
                                 "game.Main$Start", "${server_host}", "${player_name}"));
}

TEST(Launch, AnEmptyClassPathIsAnEmptyArgument) {
  const auto line = command_line("/g", launch_of({}, {}, {}), server(), profile(), 1024);
  ASSERT_TRUE(line.has_value());
  EXPECT_THAT(*line, ElementsAre("-cp", "", "game.Main$Start"));
}

TEST(Launch, ThePlayerNeverChoosesAJvmOption) {
  for (const std::string arg : {"${player_name}", "-${player_name}", "-XX:${player_uuid}",
                                "-D${player_name}=1", "${player_name}=x"}) {
    const auto line = command_line("/g", launch_of({arg}), server(), profile("-jar"), 1024);
    ASSERT_FALSE(line.has_value()) << arg;
    EXPECT_EQ(line.error().code, core::FailureCode::Cat03);
    EXPECT_THAT(line.error().detail, HasSubstr(arg));
  }
  for (const std::string arg : {"-Dplayer=${player_name}", "-javaagent:a.jar=${player_uuid}"}) {
    EXPECT_TRUE(command_line("/g", launch_of({arg}), server(), profile(), 1024).has_value()) << arg;
  }
}

TEST(Launch, BuildPathsFollowThePathRules) {
  for (const std::string entry : {"../outside.jar", "/abs.jar", "a\\b.jar", "a/./b.jar", ""}) {
    const auto line =
        command_line("/g", launch_of({}, {}, {"game.jar", entry}), server(), profile(), 1024);
    ASSERT_FALSE(line.has_value()) << entry;
    EXPECT_EQ(line.error().code, core::FailureCode::Cat03);
    EXPECT_THAT(line.error().detail, HasSubstr("launch.classpath: " + entry + ": "));
  }
}

TEST(Launch, AFolderThatIsNotUnicodeEndsTheCommandLine) {
#ifdef _WIN32
  // A name Windows allows that no Unicode text can say: a lone surrogate.
  const fs::path instance = std::wstring(L"/games/\xD800/s1");
#else
  const fs::path instance = std::string("/games/\xff\xfe/s1");
#endif
  const auto line = command_line(instance, launch_of({}), server(), profile(), 1024);
  ASSERT_FALSE(line.has_value());
  EXPECT_EQ(line.error().code, core::FailureCode::Dsk02);
  EXPECT_THAT(line.error().detail, HasSubstr(": the path is not valid Unicode"));
}

// --- the argument file --------------------------------------------------------------------------

// Each argument in quotation marks on a line of its own, so that Java reads no byte of it as a
// blank, a comment or a quote of its own; what needs it is escaped as Java's reader unescapes it.
TEST(Launch, ArgumentFileText) {
  const auto text = argument_file_text(
      "java", std::vector<std::string>{"-cp", "C:\\games\\a b.jar;x", "", "say \"hi\" #not",
                                       "line\nbreak\r\ttab\fend", "@file", "'single'"});
  ASSERT_TRUE(text.has_value()) << text.error().text();
  EXPECT_EQ(*text,
            "\"-cp\"\n"
            "\"C:\\\\games\\\\a b.jar;x\"\n"
            "\"\"\n"
            "\"say \\\"hi\\\" #not\"\n"
            "\"line\\nbreak\\r\\ttab\\fend\"\n"
            "\"@file\"\n"
            "\"'single'\"\n");
  EXPECT_EQ(argument_file_text("java", std::vector<std::string>{}), "");
}

// --- games of an earlier run: the paths
// -----------------------------------------------------------

// One process, as a test tells it: its id, start mark, program and arguments; nothing starts.
class OneProcess final : public platform::process::Processes {
 public:
  std::uint32_t id = 4242;
  std::uint64_t mark = 77;
  fs::path program;
  std::vector<std::string> args;

  std::expected<Child, platform::files::IoError> spawn(const platform::process::Command&) override {
    return std::unexpected(platform::files::IoError::make(platform::files::IoKind::InvalidInput,
                                                          "nothing starts here"));
  }
  std::expected<void, platform::files::IoError> stop(std::uint32_t, Stop) override { return {}; }
  bool exists(std::uint32_t pid) override { return pid == id; }
  std::optional<std::vector<std::string>> arguments(std::uint32_t pid) override {
    if (pid != id) return std::nullopt;
    return args;
  }
  std::optional<std::string> variable(std::string_view) override { return std::nullopt; }
  std::optional<std::uint64_t> start_mark(std::uint32_t pid) override {
    if (pid != id) return std::nullopt;
    return mark;
  }
  std::optional<fs::path> executable(std::uint32_t pid) override {
    if (pid != id) return std::nullopt;
    return program;
  }
  std::expected<bool, platform::files::IoError> stop_started(std::uint32_t, std::uint64_t,
                                                             Stop) override {
    return false;
  }
};

std::string upper(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}
std::string forward_slashes(std::string text) {
  std::replace(text.begin(), text.end(), '\\', '/');
  return text;
}

// The lock holds the Java path as the launcher wrote it (on Windows the instance folder, a
// backslash, then the build's "/"-separated path); the system names the program its own way.
// They are compared as the system compares paths: either separator, and on Windows without
// regard to case.
TEST(Launch, AnEarlierGameIsFoundWhateverFormItsPathsTake) {
  TempDir temp;
  const fs::path instance = temp / "instances" / "s1";
  fs::create_directories(instance);
  const core::Env& system = core::Env::system();
  const auto real = system.files.real_path(instance);
  ASSERT_TRUE(real.has_value()) << real.error().text;
  const std::string folder = platform::text_path::to_text(instance);
#ifdef _WIN32
  const std::string relative = "runtime/bin/java.exe";
  const bool windows = true;
#else
  const std::string relative = "runtime/bin/java";
  const bool windows = false;
#endif
  const fs::path program = *real / "runtime" / "bin" / fs::path(relative).filename();
  struct Case {
    std::string name;
    std::string java;  // in the lock, and in the process's command line
    fs::path program;  // as the system names the process's program
    bool found;
  };
  for (const auto& [name, java, named, found] : std::vector<Case>{
           {"the launcher's own form", joined(folder, relative), program, true},
           {"every separator a slash", forward_slashes(joined(folder, relative)), program, true},
           {"a separator doubled", joined(folder + "/", relative), program, true},
           {"the folder in another case", joined(upper(folder), relative), program, windows},
           {"the program in another case", joined(folder, relative),
            platform::text_path::to_path(upper(platform::text_path::to_text(program))), windows},
           {"another instance folder", joined(folder + "0", relative), program, false},
           {"out of the instance folder", joined(folder, "../s2/" + relative), program, false},
           {"another program", joined(folder, relative), *real / "other", false},
       }) {
    OneProcess process;
    process.program = named;
    process.args = {java, "-cp", "x"};
    const core::Env env{.clock = system.clock,
                        .files = system.files,
                        .credentials = system.credentials,
                        .processes = process};
    ASSERT_TRUE(
        write_lock(env, instance,
                   core::records::encode(core::Lock{
                       .pid = process.id, .started = 1, .java = java, .start_mark = process.mark}))
            .has_value());
    const auto earlier = earlier_game(env, instance);
    EXPECT_EQ(earlier.has_value(), found) << name << ": " << java;
    if (earlier) {
      EXPECT_EQ(earlier->java, java) << name;
    }
  }
}

// --- starting the game ------------------------------------------------------------------------

#ifdef _WIN32
TEST(LaunchStandIn, StartsOnLinuxOnly) {
  GTEST_SKIP() << "the stand-in Java that plays the game is a Linux program (the probe's tests "
                  "below start a Windows stand-in; the platform's own tests start and end "
                  "Windows processes)";
}

// A handle of a process, closed when dropped.
struct HeldProcess {
  HANDLE handle = nullptr;
  explicit HeldProcess(DWORD id) : handle(::OpenProcess(SYNCHRONIZE, FALSE, id)) {}
  ~HeldProcess() {
    if (handle != nullptr) ::CloseHandle(handle);
  }
  HeldProcess(const HeldProcess&) = delete;
  HeldProcess& operator=(const HeldProcess&) = delete;
  [[nodiscard]] bool running() const { return ::WaitForSingleObject(handle, 0) == WAIT_TIMEOUT; }
};

// The pipe's next line; empty at its end, or when none came within two minutes (a hung child),
// which is told as a failure.
std::string read_line(const platform::files::Handle& pipe) {
  constexpr std::chrono::milliseconds bound{120'000};
  auto line = platform::testing::read_line_within(pipe, bound);
  if (!line) ADD_FAILURE() << "no line from the child within " << bound.count() << " ms";
  return line.value_or("");
}

// A launcher (standin_launcher.exe, beside this program) starts a game through the launch module
// and then crashes, or is ended from outside as the Task Manager ends it. The game runs on; the
// next start finds it by its lock and closes it.
TEST(LaunchWindows, TheGameOutlivesItsLauncherAndTheNextStartFindsIt) {
  wchar_t self[MAX_PATH * 4];
  const DWORD length = ::GetModuleFileNameW(nullptr, self, MAX_PATH * 4);
  const fs::path launcher =
      fs::path(std::wstring(self, length)).parent_path() / L"standin_launcher.exe";
  struct Case {
    std::string name;
    bool crash;
    Exit end;
  };
  for (const auto& [name, crash, end] : std::vector<Case>{
           {"the launcher crashes", true, {Exit::Kind::Code, static_cast<int>(0xC0000005U)}},
           {"the launcher is ended from outside", false, {Exit::Kind::Code, 1}}}) {
    TempDir temp;
    const fs::path instance = temp / "instances" / "s1";
    fs::create_directories(instance);
    fs::create_directories(temp / "logs");
    game::testing::place_probe_java(instance, "runtime/bin/java.exe", {"-Dstandin.hang=true"});
    auto started = platform::process::system().spawn(
        {.program = launcher,
         .args = {platform::text_path::to_text(instance),
                  platform::text_path::to_text(temp / "logs" / "game.log")},
         .input = platform::process::Input::Pipe,
         .output = platform::process::Sink::pipe()});
    ASSERT_TRUE(started.has_value()) << started.error().text;
    const std::string line = read_line(started->output());
    ASSERT_TRUE(!line.empty() && std::isdigit(static_cast<unsigned char>(line[0])))
        << name << ": " << line;
    const auto pid = static_cast<DWORD>(std::stoul(line));
    const HeldProcess game(pid);
    ASSERT_NE(game.handle, nullptr) << name;
    EXPECT_TRUE(file_shows(temp / "logs" / "game.log", kStandInStarted)) << name;
    if (crash) {
      ASSERT_TRUE(platform::process::write(started->input(), "crash\n").has_value());
    } else {
      ASSERT_TRUE(platform::process::system().stop(started->id(), Stop::Forced).has_value());
    }
    EXPECT_EQ(started->wait(), end) << name;
    // The system ends what a job holds as the job's last handle closes, while the launcher's
    // process ends: a game in the launcher's job would be gone by now.
    const bool outlived = game.running();
    EXPECT_TRUE(outlived) << name << ": the game ended with its launcher";

    const auto found = earlier_game(core::Env::system(), instance);
    EXPECT_TRUE(found.has_value()) << name << ": the next start does not find the game";
    if (found) {
      EXPECT_EQ(found->pid, pid) << name;
    }
    // It has no window to close: the polite request goes unheard and the forced one ends it.
    const auto stopped = stop_earlier_game(core::Env::system(), instance, 100ms);
    EXPECT_TRUE(stopped.has_value() && *stopped)
        << name << ": " << (stopped ? std::string("it still runs") : stopped.error().text);
    if (outlived) {
      EXPECT_EQ(::WaitForSingleObject(game.handle, 60000), static_cast<DWORD>(WAIT_OBJECT_0))
          << name;
    }
    EXPECT_FALSE(fs::exists(instance / kLockFile)) << name;
    (void)platform::process::system().stop(pid, Stop::Forced);  // whatever went wrong above
  }
}
#else
using core::testing::standin_echo;

class Start : public ::testing::Test {
 protected:
  void SetUp() override {
    instance_ = temp_ / "instance";
    logs_ = temp_ / "logs";
    fs::create_directories(instance_);
    fs::create_directories(logs_);
    java_ = core::testing::place_standin_java(instance_, kJava);
  }

  std::expected<Child, core::Failure> start(const proto::Launch& launch, std::string_view ticket,
                                            const core::Env* env = nullptr) {
    const auto line = command_line(instance_, launch, server(), profile(), 2048);
    EXPECT_TRUE(line.has_value());
    if (!line) return std::unexpected(line.error());
    args_ = *line;
    return spawn_game(env != nullptr ? *env : world_.real, instance_, launch, *line, ticket, log(),
                      1'700'000'000, 17);
  }
  fs::path log() const { return logs_ / "game-001700000000.log"; }
  // Waits until the stand-in has done its work and only waits or ends.
  void ready() { ASSERT_TRUE(file_shows(log(), "standin ready")); }

  TempDir temp_;
  World world_;
  fs::path instance_, logs_, java_;
  std::vector<std::string> args_;
};

TEST_F(Start, EveryArgumentReachesTheGameIntact) {
  ScopedEnv path("PATH", "/usr/bin:/bin");
  ScopedEnv temp("TEMP", "/tmp/with blank");
  ScopedEnv tmp("TMP", std::nullopt);
  ScopedEnv appdata("APPDATA", "Данные");
  ScopedEnv secret("ORTEG_NOT_FOR_THE_GAME", "secret");
  ScopedEnv home("HOME", "/root");
  const auto launch = launch_of(
      {"-Xmx${memory_mb}M", "-Dtitle=two words \"quoted\"", "-Dpath=C:\\games\\"},
      {"--username", "${player_name}", "two  blanks", "\"quoted\"", "'single'", "trailing\\",
       "C:\\games\\", "", "Игрок ${player_name}", "-version", "a;b|c&d $HOME %PATH% *"});
  const std::string ticket = "tkt.Secret-Value_1234";
  auto game = start(launch, ticket);
  ASSERT_TRUE(game.has_value()) << game.error().text();
  EXPECT_EQ(game->wait(), (Exit{Exit::Kind::Code, 0}));

  const std::string output = read_file(log());
  std::vector<std::string> expected_argv = {java_.string()};
  expected_argv.insert(expected_argv.end(), args_.begin(), args_.end());
  EXPECT_THAT(standin_echo(output, "argv").get<std::vector<std::string>>(),
              ElementsAreArray(expected_argv));
  EXPECT_THAT(standin_echo(output, "env").get<std::vector<std::string>>(),
              ElementsAre("PATH=/usr/bin:/bin", "TEMP=/tmp/with blank", "APPDATA=Данные"));
  EXPECT_EQ(standin_echo(output, "cwd").get<std::string>(), (instance_ / "game").string());

  const auto seen = standin_echo(output, "ticket");
  EXPECT_EQ(seen["sha256"], proto::hash::sha256_hex(ticket).value().string());
  EXPECT_EQ(seen["line_end"], true);
  EXPECT_EQ(seen["after"], 0);
  EXPECT_THAT(output, Not(HasSubstr(ticket)));
  for (const auto& arg : args_) EXPECT_THAT(arg, Not(HasSubstr(ticket)));

  const auto lock = core::records::decode_lock(read_file(instance_ / kLockFile));
  ASSERT_TRUE(lock.has_value());
  EXPECT_NE(lock->start_mark, 0U);
  EXPECT_EQ(*lock, (core::Lock{.pid = game->id(),
                               .started = 1'700'000'000,
                               .java = java_.string(),
                               .start_mark = lock->start_mark}));
  EXPECT_EQ(read_file(instance_ / kLockFile),
            R"({"pid":)" + std::to_string(game->id()) + R"(,"started":1700000000,"java":")" +
                java_.string() + R"(","start_mark":)" + std::to_string(lock->start_mark) + "}");
}

TEST_F(Start, OutputAndErrorBothReachTheLog) {
  write_file(log(), std::string(10000, 'x'));  // an older file of the name is emptied
  auto game =
      start(launch_of({"-Dstandin.print=to the output", "-Dstandin.oom=true",
                       "-Dstandin.exception=java.lang.IllegalStateException", "-Dstandin.exit=3"}),
            "t");
  ASSERT_TRUE(game.has_value());
  EXPECT_EQ(game->wait(), (Exit{Exit::Kind::Code, 3}));
  const std::string output = read_file(log());
  EXPECT_THAT(output, Not(HasSubstr("xxxx")));
  EXPECT_THAT(output, HasSubstr("to the output\n"));
  EXPECT_THAT(output, HasSubstr("java.lang.OutOfMemoryError: Java heap space\n"));
  EXPECT_THAT(output, HasSubstr("Exception in thread \"main\" java.lang.IllegalStateException"));
}

TEST_F(Start, AMissingJavaDoesNotStart) {
  fs::remove(java_);
  auto game = start(launch_of({}), "t");
  ASSERT_FALSE(game.has_value());
  EXPECT_EQ(game.error().code, core::FailureCode::Jvm01);
  EXPECT_EQ(game.error().detail, java_.string() + ": Java did not start: " + std::strerror(ENOENT));
  EXPECT_FALSE(fs::exists(instance_ / kLockFile));
}

TEST_F(Start, DiskFailuresNameWhatFailed) {
  {
    World world;
    world.faulty.files().fail(Op::MakeDir, "game", platform::files::IoError::from_errno(ENOSPC));
    fs::remove_all(instance_ / "game");
    auto game = start(launch_of({}), "t", &world.real);
    ASSERT_FALSE(game.has_value());
    EXPECT_EQ(game.error().code, core::FailureCode::Dsk01);
    EXPECT_THAT(game.error().detail, ::testing::StartsWith(instance_.string() + ": "));
  }
  {
    fs::remove_all(logs_);
    auto game = start(launch_of({}), "t");
    ASSERT_FALSE(game.has_value());
    EXPECT_EQ(game.error().code, core::FailureCode::Dsk02);
    EXPECT_THAT(game.error().detail, ::testing::StartsWith(log().string() + ": "));
    fs::create_directories(logs_);
  }
}

TEST_F(Start, ALockThatCannotBeWrittenEndsTheGame) {
  World world;
  world.faulty.files().fail(Op::Rename, "launcher.lock",
                            platform::files::IoError::from_errno(EROFS), Turns::always());
  auto game = start(launch_of({"-Dstandin.hang=true"}), "t", &world.real);
  ASSERT_FALSE(game.has_value());
  EXPECT_EQ(game.error().code, core::FailureCode::Dsk02);
  EXPECT_THAT(game.error().detail, ::testing::StartsWith((instance_ / kLockFile).string()));
  ASSERT_EQ(world.processes.spawned().size(), 1U);
  EXPECT_FALSE(platform::process::system().exists(world.processes.spawned()[0]));
}

// --- games of an earlier run ------------------------------------------------------------------

TEST_F(Start, ARunningGameIsFoundByItsLock) {
  EXPECT_EQ(earlier_game(world_.real, instance_), std::nullopt) << "no lock";
  auto game = start(launch_of({"-Dstandin.hang=true"}), "t");
  ASSERT_TRUE(game.has_value());
  ready();
  const auto found = earlier_game(world_.real, instance_);
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->pid, game->id());
  EXPECT_EQ(found->java, java_.string());
  EXPECT_THAT(process_command_line(world_.real, game->id()),
              ::testing::Optional(HasSubstr(java_.string() + " -Dstandin.hang=true -cp ")));

  ASSERT_TRUE(game->kill(Stop::Forced).has_value());
  ASSERT_TRUE(game->wait().has_value());
  EXPECT_EQ(earlier_game(world_.real, instance_), std::nullopt) << "its process is gone";
  EXPECT_EQ(process_args(world_.real, game->id()), std::nullopt);
  EXPECT_TRUE(fs::exists(instance_ / kLockFile)) << "nothing is removed while looking";
}

// Anyone may write the lock: one that names another program is no game however it is made,
// and closing the "game" never reaches that program.
TEST_F(Start, LocksThatNameNoGame) {
  // Another program whose command line holds the instance's Java path, as a crafted lock needs.
  auto other = platform::process::system().spawn({.program = "/bin/sh",
                                                  .args = {"-c", "read line", java_.string()},
                                                  .input = platform::process::Input::Pipe});
  ASSERT_TRUE(other.has_value());
  // The spawn may come back before the child has become the shell: until then its command
  // line reads empty (2 runs in 20 at a load of five times the cores).
  for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
       !process_command_line(world_.real, other->id()).value_or("").contains(java_.string()) &&
       std::chrono::steady_clock::now() < until;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_THAT(process_command_line(world_.real, other->id()),
              ::testing::Optional(HasSubstr(java_.string())));
  const auto mark = platform::process::system().start_mark(other->id());
  ASSERT_TRUE(mark.has_value());
  // A link inside the instance folder that leads to the other program's folder.
  const auto program = platform::process::system().executable(other->id());
  ASSERT_TRUE(program.has_value());
  fs::create_directory_symlink(program->parent_path(), instance_ / "linked");
  const std::string through_link = (instance_ / "linked" / program->filename()).string();

  const auto lock_of = [&](std::uint32_t pid, std::string java, std::uint64_t start_mark) {
    return core::records::encode(
        core::Lock{.pid = pid, .started = 1, .java = std::move(java), .start_mark = start_mark});
  };
  struct Case {
    std::string name;
    std::string content;
  };
  for (const auto& [name, content] : std::vector<Case>{
           {"not JSON", "pid=1"},
           {"empty java", lock_of(other->id(), "", *mark)},
           {"pid 0", lock_of(0, java_.string(), *mark)},
           {"any Java text, as \"/\"", lock_of(other->id(), "/", *mark)},
           {"the other program's own path", lock_of(other->id(), program->string(), *mark)},
           {"the build's Java, run by another program",
            lock_of(other->id(), java_.string(), *mark)},
           {"a link in the instance to the other program",
            lock_of(other->id(), through_link, *mark)},
           {"another start mark", lock_of(other->id(), program->string(), *mark + 1)},
           {"an earlier launcher's lock, with no start mark",
            R"({"pid":)" + std::to_string(other->id()) + R"(,"started":1,"java":"/"})"},
       }) {
    ASSERT_TRUE(write_lock(world_.real, instance_, content).has_value());
    EXPECT_EQ(earlier_game(world_.real, instance_), std::nullopt) << name;
    // Closing it removes the stale lock and leaves the other program alone.
    const auto stopped = stop_earlier_game(world_.real, instance_, 10s);
    ASSERT_TRUE(stopped.has_value()) << name;
    EXPECT_TRUE(*stopped) << name;
    EXPECT_FALSE(fs::exists(instance_ / kLockFile)) << name;
  }
  EXPECT_THAT(world_.processes.stops(), IsEmpty());
  EXPECT_TRUE(platform::process::system().exists(other->id()));
  ASSERT_TRUE(other->kill(Stop::Forced).has_value());
  ASSERT_TRUE(other->wait().has_value());
}

// The game's own lock with another start mark: its id is taken for another process's, and the
// game is neither found nor stopped.
TEST_F(Start, AGameIsKnownByItsStartMark) {
  auto game = start(launch_of({"-Dstandin.hang=true"}), "t");
  ASSERT_TRUE(game.has_value());
  ready();
  auto lock = core::records::decode_lock(read_file(instance_ / kLockFile));
  ASSERT_TRUE(lock.has_value());
  ASSERT_TRUE(earlier_game(world_.real, instance_).has_value());
  lock->start_mark += 1;
  ASSERT_TRUE(write_lock(world_.real, instance_, core::records::encode(*lock)).has_value());
  EXPECT_EQ(earlier_game(world_.real, instance_), std::nullopt);
  EXPECT_EQ(stop_earlier_game(world_.real, instance_, 10s), true);
  EXPECT_THAT(world_.processes.stops(), IsEmpty());
  EXPECT_EQ(game->try_wait().value_or(Exit{}), std::nullopt);
  ASSERT_TRUE(game->kill(Stop::Forced).has_value());
  ASSERT_TRUE(game->wait().has_value());
}

// The game ignores the polite stop and its id passes to another process before the forced one
// is due: the forced stop is tested anew and not sent, and the game counts as gone.
TEST_F(Start, AnIdPassedOnAfterThePoliteStopIsNotForced) {
  World world;
  world.processes.pass_on_after_polite_stop();
  auto game = start(launch_of({"-Dstandin.ignore_term=true", "-Dstandin.hang=true"}), "t");
  ASSERT_TRUE(game.has_value());
  ready();
  const auto stopped = stop_earlier_game(world.real, instance_, 10s);
  ASSERT_TRUE(stopped.has_value());
  EXPECT_TRUE(*stopped);
  EXPECT_THAT(world.processes.stops(), ElementsAre(std::pair{game->id(), Stop::Polite}));
  ASSERT_TRUE(file_shows(log(), "standin asked to close"));
  EXPECT_EQ(game->try_wait().value_or(Exit{}), std::nullopt) << "no forced stop reached it";
  ASSERT_TRUE(game->kill(Stop::Forced).has_value());
  ASSERT_TRUE(game->wait().has_value());
}

// A pipe at the lock's name is no lock, told at once: the install and the play ask while they
// hold the game folder's lock. Closing the "game" takes the pipe away.
TEST_F(Start, APipeAtTheLockIsNoGameAtOnce) {
  core::testing::make_fifo(instance_ / kLockFile);
  std::optional<core::Lock> found;
  std::expected<bool, platform::files::IoError> stopped;
  ASSERT_TRUE(core::testing::ends_without_writer({instance_ / kLockFile}, [&] {
    found = earlier_game(world_.real, instance_);
    stopped = stop_earlier_game(world_.real, instance_, 10s);
  }));
  EXPECT_EQ(found, std::nullopt);
  ASSERT_TRUE(stopped.has_value());
  EXPECT_TRUE(*stopped);
  EXPECT_FALSE(fs::exists(fs::symlink_status(instance_ / kLockFile)));
  EXPECT_THAT(world_.processes.stops(), IsEmpty());
}

TEST_F(Start, AnEarlierGameThatClosesWhenAskedIsNotForced) {
  auto game = start(launch_of({"-Dstandin.hang=true"}), "t");
  ASSERT_TRUE(game.has_value());
  ready();
  const auto stopped = stop_earlier_game(world_.real, instance_, 10s);
  ASSERT_TRUE(stopped.has_value());
  EXPECT_TRUE(*stopped);
  EXPECT_FALSE(fs::exists(instance_ / kLockFile));
  EXPECT_THAT(world_.processes.stops(), ElementsAre(std::pair{game->id(), Stop::Polite}));
  EXPECT_EQ(game->wait(), (Exit{Exit::Kind::Signal, SIGTERM}));
}

TEST_F(Start, AnEarlierGameThatIgnoresTheRequestIsForced) {
  auto game = start(launch_of({"-Dstandin.ignore_term=true", "-Dstandin.hang=true"}), "t");
  ASSERT_TRUE(game.has_value());
  ready();
  const auto stopped = stop_earlier_game(world_.real, instance_, 100ms);
  ASSERT_TRUE(stopped.has_value());
  EXPECT_TRUE(*stopped);
  EXPECT_FALSE(fs::exists(instance_ / kLockFile));
  EXPECT_THAT(world_.processes.stops(), ElementsAre(std::pair{game->id(), Stop::Polite},
                                                    std::pair{game->id(), Stop::Forced}));
  EXPECT_EQ(game->wait(), (Exit{Exit::Kind::Signal, SIGKILL}));
}

TEST_F(Start, AnEarlierGameThatCannotBeEndedKeepsItsLock) {
  World deaf(/*swallow_stops=*/true);
  auto game = start(launch_of({"-Dstandin.hang=true"}), "t");
  ASSERT_TRUE(game.has_value());
  ready();
  const auto stopped = stop_earlier_game(deaf.manual, instance_, 10s);
  ASSERT_TRUE(stopped.has_value());
  EXPECT_FALSE(*stopped);
  EXPECT_TRUE(fs::exists(instance_ / kLockFile));
  EXPECT_THAT(deaf.processes.stops(), ElementsAre(std::pair{game->id(), Stop::Polite},
                                                  std::pair{game->id(), Stop::Forced}));
  std::chrono::milliseconds waited{0};
  for (const auto pause : deaf.faulty.clock().pauses()) waited += pause;
  EXPECT_EQ(waited, 12s);
  ASSERT_TRUE(game->kill(Stop::Forced).has_value());
  ASSERT_TRUE(game->wait().has_value());
}

TEST_F(Start, TheGameOfThisRunClosesWithinTheGrace) {
  auto game = start(launch_of({"-Dstandin.hang=true"}), "t");
  ASSERT_TRUE(game.has_value());
  ready();
  EXPECT_EQ(stop_game(world_.real, *game, 10s), (Exit{Exit::Kind::Signal, SIGTERM}));
}

TEST_F(Start, TheGameOfThisRunIsForcedAfterTheGrace) {
  auto game = start(launch_of({"-Dstandin.ignore_term=true", "-Dstandin.hang=true"}), "t");
  ASSERT_TRUE(game.has_value());
  ready();
  EXPECT_EQ(stop_game(world_.real, *game, 100ms), (Exit{Exit::Kind::Signal, SIGKILL}));
}

TEST_F(Start, AGameThatEndedByItselfGivesItsOwnStatus) {
  auto game = start(launch_of({"-Dstandin.exit=7"}), "t");
  ASSERT_TRUE(game.has_value());
  ASSERT_TRUE(file_shows(log(), "standin ready"));
  // Collected before the request, so no signal is sent to an id that may be another's now.
  while (!game->try_wait().value_or(std::nullopt)) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(stop_game(world_.real, *game, 10s), (Exit{Exit::Kind::Code, 7}));
}

#endif

TEST(Launch, TaskkillLeavesPidZeroAlone) {
  World world;
  taskkill(world.real, 0, Stop::Forced);
  EXPECT_THAT(world.processes.stops(), IsEmpty());
}

// --- game logs and clearing ---------------------------------------------------------------------

TEST(Launch, GameLogKeys) {
  using Key = std::pair<std::uint64_t, std::uint64_t>;
  struct Case {
    std::string_view name;
    Key key;
  };
  for (const auto& [name, key] : std::vector<Case>{
           {"game-000000000005.log", {5, 0}},
           {"game-000000000005-2.log", {5, 2}},
           {"game-+7-+3.log", {7, 3}},
           {"game-x.log", {0, 0}},
           {"game-.log", {0, 0}},
           {"game-12-x.log", {12, 0}},
           {"game-99999999999999999999.log", {0, 0}},
           {"game-1-2-3.log", {1, 0}},
       }) {
    EXPECT_EQ(game_log_key(name), key) << name;
  }
  EXPECT_TRUE(is_game_log("game-1.log"));
  EXPECT_FALSE(is_game_log("launcher-000000000001.log"));
  EXPECT_FALSE(is_game_log("game-1.log.old"));
}

TEST(Launch, NamesTheNewGameLog) {
  TempDir temp;
  FaultyEnv env;
  const fs::path logs = temp / "data" / "logs";
  auto path = game_log_path(env, logs, 1'700'000'000);
  ASSERT_TRUE(path.has_value());
  EXPECT_EQ(*path, logs / "game-001700000000.log");
  write_file(logs / "game-001700000000.log", "");
  fs::create_directory(logs / "game-001700000000-1.log");
  path = game_log_path(env, logs, 1'700'000'000);
  ASSERT_TRUE(path.has_value());
  EXPECT_EQ(*path, logs / "game-001700000000-2.log");
}

TEST(Launch, KeepsTheFourNewestGameLogs) {
  TempDir temp;
  FaultyEnv env;
  for (const std::string name :
       {"game-000000000007.log", "game-x.log", "game-000000000005-2.log", "game-000000000004.log",
        "game-000000000006.log", "game-000000000005.log", "launcher-000000000001.log"}) {
    write_file(temp / name, name);
  }
  ASSERT_TRUE(game_log_path(env, temp.path(), 8).has_value());
  EXPECT_THAT(
      core::testing::names_in(temp.path()),
      ElementsAre("game-000000000005-2.log", "game-000000000005.log", "game-000000000006.log",
                  "game-000000000007.log", "launcher-000000000001.log"));
}

TEST(Launch, ALogsFolderThatCannotBeMadeIsAnError) {
  TempDir temp;
  FaultyEnv env;
  write_file(temp / "data", "a file where the folder belongs");
  EXPECT_FALSE(game_log_path(env, temp / "data" / "logs", 1).has_value());
}

TEST(Launch, ClearsWhatAGameLeavesBeforeAStart) {
  TempDir temp;
  FaultyEnv env;
  const fs::path instance = temp / "i";
  fs::create_directories(instance / "natives");
  fs::create_directories(instance / "game" / ".cache" / "deep");
  write_file(instance / "natives" / "lib.so", "x");
  write_file(instance / "game" / ".cache" / "deep" / "c", "x");
  write_file(instance / "game" / "launcher-exit.json", "{}");
  write_file(instance / "game" / "options.txt", "kept");
  write_file(instance / "launcher.args", "\"-cp\"");
  const auto cleared = clear_before_start(env, instance);
  ASSERT_TRUE(cleared.has_value()) << cleared.error().text;
  EXPECT_FALSE(fs::exists(instance / "launcher.args"));
  EXPECT_THAT(core::testing::names_in(instance / "natives"), IsEmpty());
  EXPECT_THAT(core::testing::names_in(instance / "game" / ".cache"), IsEmpty());
  EXPECT_THAT(core::testing::names_in(instance / "game"), ElementsAre(".cache", "options.txt"));

  fs::remove_all(instance / "natives");
  fs::remove_all(instance / "game");
  ASSERT_TRUE(clear_before_start(env, instance).has_value()) << "missing folders are made";
  EXPECT_TRUE(fs::is_directory(instance / "natives"));
  EXPECT_TRUE(fs::is_directory(instance / "game" / ".cache"));

  write_file(instance / "game" / "launcher-exit.json", "{}");
  env.files().fail(Op::Remove, "launcher-exit.json",
                   platform::files::IoError::from_errno(core::testing::os_error::kBusy));
  EXPECT_FALSE(clear_before_start(env, instance).has_value());
}

// --- the Java probe
// -------------------------------------------------------------------------------

class Probe : public ::testing::Test {
 protected:
  std::expected<std::optional<std::uint32_t>, core::Failure> probe(
      const std::vector<std::string>& steering, std::chrono::milliseconds limit = kProbeLimit) {
    java_ = game::testing::place_probe_java(temp_.path(), kJava, steering);
    return probe_java(world_.real, temp_.path(), launch_of({}), limit);
  }

  TempDir temp_;
  World world_;
  fs::path java_;
};

TEST_F(Probe, ReadsTheMajorVersion) {
  struct Case {
    std::string version;
    std::uint32_t major;
  };
  for (const auto& [version, major] :
       std::vector<Case>{{"17.0.9", 17}, {"1.8.0_392", 8}, {"21", 21}}) {
    const auto found = probe({"-Dstandin.version=" + version});
    ASSERT_TRUE(found.has_value()) << found.error().text();
    EXPECT_EQ(*found, major) << version;
  }
}

TEST_F(Probe, AChattyJavaIsReadToTheEnd) {
  // The version after 64 KiB of talk is not seen; the probe still succeeds.
  const auto late = probe({"-Dstandin.chatter=100000"});
  ASSERT_TRUE(late.has_value()) << late.error().text();
  EXPECT_EQ(*late, std::nullopt);
  // The version first and a megabyte after it: the pipe never fills up.
  const auto early = probe({"-Dstandin.trailer=1048576"});
  ASSERT_TRUE(early.has_value()) << early.error().text();
  EXPECT_EQ(*early, 17U);
}

TEST_F(Probe, AJavaThatNeverEndsIsKilledAtTheLimit) {
  const auto result = probe({"-Dstandin.hang=true"}, 200ms);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), (core::Failure{core::FailureCode::Jvm01,
                                           java_.string() + ": Java did not answer in time"}));
  ASSERT_EQ(world_.processes.spawned().size(), 1U);
  EXPECT_FALSE(platform::process::system().exists(world_.processes.spawned()[0]));
}

#ifndef _WIN32
// A Java that answers and ends but leaves a child holding its error output: the probe returns
// with what Java wrote, within the launcher's own limit, while the child provably still holds
// the pipe (it waits for a file that the test makes only afterwards). A probe that waited for the
// child would reach its limit with no answer, or the test's longer wait below.
TEST_F(Probe, AChildThatKeepsTheOutputDoesNotHoldTheProbe) {
  const fs::path latch = temp_ / "latch";
  auto probing = std::async(std::launch::async, [&] {
    return probe({"-Dstandin.linger=" + latch.string(), "-Dstandin.version=21"});
  });
  // Only a probe that waits for the child takes this long; the latch then lets it go.
  if (probing.wait_for(60s) != std::future_status::ready) {
    write_file(latch, "");
    probing.wait();
    FAIL() << "the probe waited for the child that kept Java's error output";
  }
  const auto result = probing.get();
  const auto child = static_cast<pid_t>(std::stol(read_file(fs::path(latch.string() + ".pid"))));
  EXPECT_EQ(::kill(child, 0), 0) << "the child still held the pipe when the probe returned";
  write_file(latch, "");
  // The child ends once it sees the latch; the folder that holds it goes with the test, after
  // which a child that had not looked yet would wait for ever. It is not ours to wait for, so
  // its end is read from its state (gone, or a zombie its new parent has not reaped).
  const auto ended = [child] {
    const std::string stat = read_file(fs::path("/proc") / std::to_string(child) / "stat");
    const auto close = stat.rfind(')');
    return stat.empty() || close == std::string::npos || close + 2 >= stat.size() ||
           stat[close + 2] == 'Z';
  };
  for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
       !ended() && std::chrono::steady_clock::now() < until;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(ended()) << "the lingering child did not end after the latch";
  ASSERT_TRUE(result.has_value()) << result.error().text();
  EXPECT_EQ(*result, 21U);
}
#endif

TEST_F(Probe, AJavaThatFailsIsReportedWithItsStatus) {
  const auto result = probe({"-Dstandin.exit=3"});
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), (core::Failure{core::FailureCode::Jvm01,
                                           java_.string() + ": Java ended with exit code: 3"}));
}

TEST_F(Probe, AMissingJavaDoesNotStart) {
#ifdef _WIN32
  // Its folder is missing too: ERROR_PATH_NOT_FOUND.
  const std::string missing = platform::files::IoError::from_errno(3).text;
#else
  const std::string missing = std::strerror(ENOENT);
#endif
  const auto result = probe_java(world_.real, temp_.path(), launch_of({}));
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(),
            (core::Failure{core::FailureCode::Jvm01,
                           (temp_ / kJava).string() + ": Java did not start: " + missing}))
      << result.error().text();
}

// --- a command line longer than the system passes ---------------------------------------------

// A build of 2,000 libraries: its class path passes what either system takes (Windows' whole line
// of 32,766 units, the 128 KiB of one argument here).
std::vector<std::string> long_class_path() {
  std::vector<std::string> entries = {"libraries/game.jar"};
  for (int i = 0; i < 2000; ++i) {
    entries.push_back(
        fmt::format("libraries/org/example/library-{0}/1.0.{0}/library-{0}-1.0.{0}.jar", i));
  }
  return entries;
}

#ifdef _WIN32
constexpr std::string_view kJavaProgram = "runtime/bin/java.exe";
#else
constexpr std::string_view kJavaProgram = kJava;
#endif

// The game's arguments go into the argument file and Java gets "@" and its path alone, when it
// reads such files; an older Java, or one that told no version, is not started at all.
TEST(Launch, ALongCommandLineGoesThroughAnArgumentFile) {
  TempDir temp;
  World world;
  const fs::path instance = temp / "instances" / "s1";
  const fs::path logs = temp / "logs";
  fs::create_directories(instance);
  fs::create_directories(logs);
  const fs::path java =
      game::testing::place_probe_java(instance, kJavaProgram, {"-Dstandin.hang=true"});
  proto::Launch launch = launch_of({"-Xmx${memory_mb}M", "-Dtitle=two words"},
                                   {"--username", "${player_name}", "#", ""}, long_class_path());
  launch.java = std::string(kJavaProgram);
  // A player's name in Latin letters: every code page Java may read arguments in holds them.
  const auto line = command_line(instance, launch, server(), profile("steve"), 2048);
  ASSERT_TRUE(line.has_value());
  EXPECT_FALSE(platform::process::fits({.program = java, .args = *line}));
  const std::string file = (instance / kArgumentFile).string();

  struct Refused {
    std::optional<std::uint32_t> major;
    std::string why;
  };
  for (const auto& [major, why] : std::vector<Refused>{
           {8, "and Java 8 reads no argument file (Java 9 and later read one)"},
           {std::nullopt, "and Java told no version to show that it reads an argument file"}}) {
    const auto game =
        spawn_game(world.real, instance, launch, *line, "t", logs / "game.log", 1, major);
    ASSERT_FALSE(game.has_value());
    EXPECT_EQ(game.error(),
              (core::Failure{
                  core::FailureCode::Cat03,
                  java.string() + ": the command line is longer than the system passes, " + why}));
  }
  // A character the code page Java reads its arguments in lacks is refused, not replaced (on
  // Windows; a code page of UTF-8, and Linux, hold every character).
  auto unwritable = *line;
  unwritable.back() = "\U0001F600";
  auto refused =
      spawn_game(world.real, instance, launch, unwritable, "t", logs / "game.log", 1, 17);
  if (!platform::process::narrow_argument("\U0001F600")) {
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(
        refused.error(),
        (core::Failure{core::FailureCode::Cat03,
                       java.string() + ": an argument cannot be written for Java: a character "
                                       "has no place in the system's code page"}));
  } else {
    ASSERT_TRUE(refused.has_value()) << refused.error().text();
    ASSERT_TRUE(file_shows(logs / "game.log", kStandInStarted));
    ASSERT_TRUE(refused->kill(Stop::Forced).has_value());
    ASSERT_TRUE(refused->wait().has_value());
    fs::remove(instance / kLockFile);
    fs::remove(file);
  }
  EXPECT_THAT(world.processes.spawned(), ::testing::SizeIs(refused ? 1U : 0U));
  EXPECT_FALSE(fs::exists(instance / kLockFile));
  EXPECT_FALSE(fs::exists(file));

  auto game =
      spawn_game(world.real, instance, launch, *line, "ticket-text", logs / "game.log", 1, 17);
  ASSERT_TRUE(game.has_value()) << game.error().text();
  ASSERT_TRUE(file_shows(logs / "game.log", kStandInStarted));
  EXPECT_THAT(platform::process::system().arguments(game->id()),
              ::testing::Optional(ElementsAre(java.string(), "@" + file)));
  const auto text = argument_file_text(java.string(), *line);
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(read_file(file), *text);
  EXPECT_THAT(read_file(file), Not(HasSubstr("ticket-text")));
  EXPECT_TRUE(earlier_game(world.real, instance).has_value()) << "found by its lock as ever";
  ASSERT_TRUE(game->kill(Stop::Forced).has_value());
  ASSERT_TRUE(game->wait().has_value());

  // A line that fits goes as it is, with no file.
  fs::remove(file);
  launch.classpath = {"libraries/game.jar"};
  const auto short_line = command_line(instance, launch, server(), profile(), 2048);
  ASSERT_TRUE(short_line.has_value());
  auto direct = spawn_game(world.real, instance, launch, *short_line, "t", logs / "game.log", 1, 8);
  ASSERT_TRUE(direct.has_value()) << direct.error().text();
  ASSERT_TRUE(file_shows(logs / "game.log", kStandInStarted));
  std::vector<std::string> argv = {java.string()};
  argv.insert(argv.end(), short_line->begin(), short_line->end());
  EXPECT_THAT(platform::process::system().arguments(direct->id()),
              ::testing::Optional(ElementsAreArray(argv)));
  EXPECT_FALSE(fs::exists(file));
  ASSERT_TRUE(direct->kill(Stop::Forced).has_value());
  ASSERT_TRUE(direct->wait().has_value());
}

#if !defined(_WIN32) && defined(ORTEG_REAL_JAVA_BUILD)
// An instance folder with the runtime made from Debian's JDK and the stand-in game's archive.
fs::path real_java_instance(const TempDir& temp) {
  const fs::path instance = temp / "instances" / "s1";
  fs::create_directories(instance / "libraries");
  fs::create_directory_symlink(fs::path(ORTEG_REAL_JAVA_BUILD) / "runtime", instance / "runtime");
  fs::copy_file(fs::path(ORTEG_REAL_JAVA_BUILD) / "libraries" / "game.jar",
                instance / "libraries" / "game.jar");
  return instance;
}

// The hexadecimal of each argument's bytes, as the stand-in game shows them.
std::vector<std::string> shown_arguments(const std::string& output) {
  std::vector<std::string> args;
  constexpr std::string_view kMark = "game arg-hex ";
  for (std::size_t at = output.find(kMark); at != std::string::npos;
       at = output.find(kMark, at + 1)) {
    const auto start = at + kMark.size();
    const std::string hex = output.substr(start, output.find('\n', start) - start);
    std::string bytes;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
      bytes += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    }
    args.push_back(std::move(bytes));
  }
  return args;
}
#endif

// Java's own reader gives back every argument of the file byte for byte: every ASCII character
// but NUL, Cyrillic, blanks, quotes, backslashes, "#" and "@" where Java's reader gives them a
// meaning, an empty argument. Java decodes arguments by the locale, so it gets a UTF-8 one here.
TEST(Launch, ARealJavaReadsTheArgumentFileByteForByte) {
#if defined(_WIN32)
  GTEST_SKIP() << "the runtime made from Debian's JDK is a Linux program";
#elif !defined(ORTEG_REAL_JAVA_BUILD)
  GTEST_SKIP() << "no JDK 17 (javac, jar, jlink) was found when the build was configured";
#else
  TempDir temp;
  const fs::path instance = real_java_instance(temp);
  std::string every;
  for (int c = 1; c < 128; ++c) every += static_cast<char>(c);
  const std::vector<std::string> game_args = {every,
                                              "Игрок Пётр Ёлкин",
                                              "",
                                              " ",
                                              "#comment?",
                                              "a #b",
                                              "@other",
                                              "'single'",
                                              "\"",
                                              "\\",
                                              "\\\"",
                                              "C:\\games\\",
                                              "two  blanks",
                                              "\\n",
                                              "line\nbreak",
                                              "-version",
                                              "\t"};
  std::vector<std::string> args = {"-cp", (instance / "libraries" / "game.jar").string(),
                                   "StandinGame"};
  args.insert(args.end(), game_args.begin(), game_args.end());
  const auto text = argument_file_text("java", args);
  ASSERT_TRUE(text.has_value());
  write_file(instance / kArgumentFile, *text);
  auto java =
      platform::process::system().spawn({.program = instance / "runtime" / "bin" / "java",
                                         .args = {"@" + (instance / kArgumentFile).string()},
                                         .dir = instance,
                                         .env = {{"PATH", "/usr/bin:/bin"}, {"LC_ALL", "C.UTF-8"}},
                                         .output = platform::process::Sink::pipe(),
                                         .error = platform::process::Sink::pipe()});
  ASSERT_TRUE(java.has_value()) << java.error().text;
  const std::string output = read_pipe(java->output(), 1 << 20);
  const std::string errors = read_pipe(java->error(), 1 << 20);
  EXPECT_EQ(java->wait(), (Exit{Exit::Kind::Code, 0})) << errors;
  EXPECT_THAT(shown_arguments(output), ElementsAreArray(game_args)) << output << errors;
#endif
}

// The whole start, on a real Java, with a class path longer than one argument may be here: the
// game gets every argument and the whole class path through the file.
TEST(Launch, ARealJavaStartsWithALongClassPath) {
#if defined(_WIN32)
  GTEST_SKIP() << "the runtime made from Debian's JDK is a Linux program";
#elif !defined(ORTEG_REAL_JAVA_BUILD)
  GTEST_SKIP() << "no JDK 17 (javac, jar, jlink) was found when the build was configured";
#else
  TempDir temp;
  const fs::path instance = real_java_instance(temp);
  fs::create_directories(temp / "logs");
  proto::Launch launch = launch_of({"-Xmx64M", "-Dtitle=two words \"q\" #x"},
                                   {"--name", "${player_name}", "two  blanks", "\"quoted\"",
                                    "trailing\\", "#hash", "@at", "", "-version", "C:\\games\\"},
                                   long_class_path());
  launch.main_class = "StandinGame";
  const auto line = command_line(instance, launch, server(), profile("steve"), 64);
  ASSERT_TRUE(line.has_value());
  const fs::path log = temp / "logs" / "game.log";
  auto game = spawn_game(core::Env::system(), instance, launch, *line, "ticket", log, 1, 17);
  ASSERT_TRUE(game.has_value()) << game.error().text();
  EXPECT_EQ(game->wait(), (Exit{Exit::Kind::Code, 0})) << read_file(log);
  const std::string output = read_file(log);
  const std::vector<std::string> game_args(line->end() - static_cast<long>(launch.game_args.size()),
                                           line->end());
  EXPECT_THAT(shown_arguments(output), ElementsAreArray(game_args)) << output;
  const auto class_path = std::find(line->begin(), line->end(), "-cp") + 1;
  EXPECT_THAT(output, HasSubstr("game class-path " + *class_path + "\n"));
  EXPECT_GT(class_path->size(), 131072U);
  EXPECT_THAT(output, HasSubstr("game ticket bytes 6 line-end true"));
  EXPECT_TRUE(fs::exists(instance / kArgumentFile));
#endif
}

TEST(Launch, ProbesARealJavaRuntime) {
#ifdef _WIN32
  GTEST_SKIP() << "the runtime made from Debian's JDK is a Linux program";
#elif !defined(ORTEG_REAL_JAVA_BUILD)
  GTEST_SKIP() << "no JDK 17 (javac, jar, jlink) was found when the build was configured";
#else
  proto::Launch launch;
  launch.java = "runtime/bin/java";
  const auto probed = probe_java(core::Env::system(), ORTEG_REAL_JAVA_BUILD, launch);
  ASSERT_TRUE(probed) << probed.error().text();
  EXPECT_EQ(*probed, std::optional<std::uint32_t>(17));
#endif
}

TEST(Launch, JavaMajor) {
  struct Case {
    std::string_view output;
    std::optional<std::uint32_t> major;
  };
  for (const auto& [output, major] : std::vector<Case>{
           {"openjdk version \"17.0.9\" 2023-10-17\n", 17},
           {"java version \"1.8.0_392\"\n", 8},
           {"java version \"21\"", 21},
           {"java version \"1\" ", std::nullopt},
           {"java version \"1", std::nullopt},
           {"java version \"1.\"", std::nullopt},
           {"no version here", std::nullopt},
           {"version \"\"", std::nullopt},
           {"version \"4294967295\"", 4'294'967'295U},
           {"version \"4294967296\"", std::nullopt},
           {"version \"99999999999999999999999\"", std::nullopt},
           {"version \"x\" then version \"17\"", std::nullopt},
           {"\xff\xfe version \"11.0.2\"", 11},
           {"Version \"17\"", std::nullopt},
       }) {
    EXPECT_EQ(java_major(output), major) << output;
  }
}

TEST(Launch, ReadPipeKeepsTheStartAndReadsToTheEnd) {
  std::array<int, 2> ends{};
#ifdef _WIN32
  // A handle is kept as its value, as the platform's Windows side keeps it.
  std::array<HANDLE, 2> handles{};
  ASSERT_TRUE(::CreatePipe(&handles[0], &handles[1], nullptr, 0));
  for (std::size_t i = 0; i < 2; ++i) {
    ends[i] = static_cast<int>(reinterpret_cast<std::intptr_t>(handles[i]));
  }
#else
  ASSERT_EQ(::pipe(ends.data()), 0);
#endif
  platform::files::File read_end(ends[0]);
  std::thread writer([write_end = platform::files::File(ends[1])]() mutable {
    const std::string chunk(100000, 'v');
    (void)platform::process::write(write_end, "abc" + chunk);
    write_end.close();
  });
  EXPECT_EQ(read_pipe(read_end, 3), "abc");
  writer.join();  // ends only when everything was taken out of the pipe
}

}  // namespace
}  // namespace game::launch
