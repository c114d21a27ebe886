// devnet_java: a stand-in for a build's Java runtime. Test builds publish it as their
// `launch.java`, so the launcher's Java probe, post-install steps and game starts meet a real
// program that answers over the real channels (arguments, standard input, output and error, the
// exit status, signals and the files it leaves).
//
// It reads its command line as a JVM does:
//   devnet_java [options] -version                       answers the Java probe
//   devnet_java [options] -jar <tool> [tool commands]    runs as a post-install step tool
//   devnet_java [options] -cp <class path> <main class> [game arguments]   plays the game
// Options are the arguments before "-jar" or the main class; "-cp" and "-classpath" take the next
// argument. Only the system properties named "standin.*" steer it; every other option ("-Xmx…",
// other "-D…") is accepted and ignored, as a JVM would take them. Steering travels as system
// properties because they are what a manifest's launch template and a step's JVM arguments can
// carry, and they survive the template unchanged; the child's environment is emptied by the
// launcher and cannot carry it.
//
// The Java probe passes nothing but "-version". Lines of a file "standin.args" in the folder of
// the program (the folder of its first argument; the program's own file when that has no folder)
// are therefore read first, one argument per line, as if they stood before the command line's
// own options; a property given on the command line wins over one from the file. As the game it
// also reads a "standin.args" in its working folder (the instance's game folder, the player's
// side of the build), after the program's own: a run can steer the game there without changing
// the published build.
//
// Properties (a flag is on when its value is "true"):
//   standin.version=<text>     the version "-version" prints; "1.x…" in the old form
//                              (java version "1.8.0_392"), else the new one
//                              (openjdk version "17.0.9"); default 17.0.9
//   standin.chatter=<n>        n bytes of filler lines on standard error before anything else
//   standin.trailer=<n>        n bytes of filler lines on standard error at the end
//   standin.ignore_term=true   ignores the polite stop (SIGTERM), saying "standin asked to close"
//                              on standard output each time it comes
//   standin.print=<line>       a line on standard output (repeatable, in order)
//   standin.oom=true           the out-of-memory line of a Java heap on standard error
//   standin.exception=<class>  an uncaught exception of that class, with stack lines, on
//                              standard error
//   standin.note=<text>        written as the exit note "launcher-exit.json" in the working
//                              folder, byte for byte (so malformed notes can be made)
//   standin.crash_report=<name>  a crash report "crash-reports/<name>" in the working folder
//   standin.hs_err=true        the runtime's fatal error file "hs_err_pid<pid>.log" there
//   standin.until=<path>       keeps running until that file exists (looked for every 10 ms)
//   standin.play_until=<path>  the same, only as the game (so that "standin.args" can hold the
//                              game's wait without holding up the Java probe)
//   standin.linger=<path>      before it ends, starts a child that keeps its standard output
//                              and error open until that file exists (looked for every 10 ms),
//                              as a runtime that leaves a helper behind; the child's id is
//                              written as "<path>.pid" before the stand-in ends
//   standin.hang=true          never ends by itself
//   standin.signal=<n>         ends by raising signal n
//   standin.exit=<n>           ends with exit code n (default 0)
//
// As the game and as a step tool it first prints, on standard output, one line each:
//   "standin argv " and a JSON array of every argument, its own first
//   "standin env " and a JSON array of its environment ("NAME=value")
//   "standin cwd " and a JSON string of its working folder
// As the game it then reads its standard input to the end and prints
//   "standin ticket " and a JSON object {"sha256", "bytes", "line_end", "after"}: the SHA-256 and
//   length of the first line (the ticket itself is never printed), whether a line end closed
//   it, and how many bytes followed it.
// When its work is done and only the waiting is left it prints "standin ready".
//
// Tool commands after "-jar <tool>", run in order (relative paths from the working folder):
//   --write <path> <text>   writes the text as the file (parent folders made)
//   --copy <from> <to>      copies a file (parent folders made)
// An unknown command ends it with exit code 2.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "proto/hash.h"

extern "C" char** environ;

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr std::string_view kPrefix = "standin.";
constexpr std::string_view kArgsFile = "standin.args";
constexpr std::string_view kNoteFile = "launcher-exit.json";
constexpr std::string_view kCrashReports = "crash-reports";

enum class Mode { Version, Tool, Game };

struct Parsed {
  Mode mode = Mode::Game;
  std::multimap<std::string, std::string> properties;
  std::vector<std::string> rest;  // the tool's commands or the game's arguments
};

// Writes everything to a descriptor; a reader that went away ends the writing quietly.
void put(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t done = ::write(fd, text.data(), text.size());
    if (done < 0) {
      if (errno == EINTR) continue;
      return;
    }
    text.remove_prefix(static_cast<std::size_t>(done));
  }
}
void out(std::string_view line) { put(STDOUT_FILENO, std::string(line) + "\n"); }

// The polite stop, taken note of and ignored; only write(2) is safe in a signal handler.
void asked_to_close(int) {
  constexpr std::string_view kAsked = "standin asked to close\n";
  const int saved = errno;
  (void)!::write(STDOUT_FILENO, kAsked.data(), kAsked.size());
  errno = saved;
}
void err(std::string_view line) { put(STDERR_FILENO, std::string(line) + "\n"); }

std::string dump(const json& value) {
  return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

// The lines of the arguments file in `folder`, one argument each; none when it is missing.
std::vector<std::string> file_arguments(const fs::path& folder) {
  std::ifstream in(folder / kArgsFile);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!line.empty()) lines.push_back(line);
  }
  return lines;
}

fs::path program_folder(const char* self) {
  const fs::path program = self;
  if (program.has_parent_path()) return program.parent_path();
  std::error_code ec;
  return fs::read_symlink("/proc/self/exe", ec).parent_path();
}

// Reads the options, the file's first, as a JVM does; nullopt when there is nothing to run.
std::optional<Parsed> parse(const std::vector<std::string>& args) {
  Parsed parsed;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "-version") {
      parsed.mode = Mode::Version;
      return parsed;
    }
    if (arg == "-cp" || arg == "-classpath" || arg == "--class-path") {
      ++i;
      continue;
    }
    if (arg == "-jar") {
      if (i + 1 >= args.size()) return std::nullopt;
      parsed.mode = Mode::Tool;
      parsed.rest.assign(args.begin() + static_cast<std::ptrdiff_t>(i) + 2, args.end());
      return parsed;
    }
    if (arg.starts_with("-D")) {
      const std::string property = arg.substr(2);
      const auto equals = property.find('=');
      const std::string name = property.substr(0, equals);
      if (name.starts_with(kPrefix)) {
        parsed.properties.emplace(name.substr(kPrefix.size()),
                                  equals == std::string::npos ? "" : property.substr(equals + 1));
      }
      continue;
    }
    if (arg.starts_with("-")) continue;
    parsed.mode = Mode::Game;
    parsed.rest.assign(args.begin() + static_cast<std::ptrdiff_t>(i) + 1, args.end());
    return parsed;
  }
  return std::nullopt;
}

class Steering {
 public:
  explicit Steering(const std::multimap<std::string, std::string>& properties)
      : properties_(properties) {}

  // The last value given, as a JVM keeps the last of repeated properties.
  [[nodiscard]] std::optional<std::string> text(const std::string& name) const {
    const auto [first, last] = properties_.equal_range(name);
    if (first == last) return std::nullopt;
    return std::prev(last)->second;
  }
  [[nodiscard]] std::vector<std::string> all(const std::string& name) const {
    std::vector<std::string> values;
    const auto [first, last] = properties_.equal_range(name);
    for (auto it = first; it != last; ++it) values.push_back(it->second);
    return values;
  }
  [[nodiscard]] bool flag(const std::string& name) const { return text(name) == "true"; }
  [[nodiscard]] long number(const std::string& name, long fallback) const {
    const auto value = text(name);
    return value ? std::strtol(value->c_str(), nullptr, 10) : fallback;
  }

 private:
  const std::multimap<std::string, std::string>& properties_;
};

void filler(long bytes) {
  constexpr std::string_view kLine =
      "standin chatter: the runtime is talkative today, and says so at length.\n";
  std::string text;
  while (static_cast<long>(text.size()) < bytes) text += kLine;
  text.resize(static_cast<std::size_t>(std::max(bytes, 0L)));
  put(STDERR_FILENO, text);
}

void print_version(const std::string& version) {
  if (version.starts_with("1.")) {
    err("java version \"" + version + "\"");
    err("Java Runtime Environment (build " + version + "-b08)");
    err("Java 64-Bit Server VM (build 25.392-b08, mixed mode)");
  } else {
    err("openjdk version \"" + version + "\" 2023-10-17");
    err("OpenJDK Runtime Environment (build " + version + "+9)");
    err("OpenJDK 64-Bit Server VM (build " + version + "+9, mixed mode, sharing)");
  }
}

void echo(int argc, char** argv) {
  json args = json::array();
  for (int i = 0; i < argc; ++i) args.push_back(argv[i]);
  json env = json::array();
  for (char** var = environ; *var != nullptr; ++var) env.push_back(*var);
  std::error_code ec;
  out("standin argv " + dump(args));
  out("standin env " + dump(env));
  out("standin cwd " + dump(fs::current_path(ec).string()));
}

void read_ticket() {
  std::string input;
  char buffer[4096];
  for (;;) {
    const ssize_t got = ::read(STDIN_FILENO, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    input.append(buffer, static_cast<std::size_t>(got));
  }
  const auto end = input.find('\n');
  const std::string line = input.substr(0, end);
  json seen = {{"sha256", proto::hash::sha256_hex(line).value().string()},
               {"bytes", line.size()},
               {"line_end", end != std::string::npos},
               {"after", end == std::string::npos ? 0 : input.size() - end - 1}};
  out("standin ticket " + dump(seen));
}

bool write_file(const fs::path& path, std::string_view content) {
  std::error_code ec;
  if (path.has_parent_path()) fs::create_directories(path.parent_path(), ec);
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  file.write(content.data(), static_cast<std::streamsize>(content.size()));
  return static_cast<bool>(file);
}

// Runs the tool commands; false for an unknown or failing one.
bool run_tool(const std::vector<std::string>& commands) {
  for (std::size_t i = 0; i < commands.size(); ++i) {
    if (commands[i] == "--write" && i + 2 < commands.size()) {
      if (!write_file(commands[i + 1], commands[i + 2])) return false;
      i += 2;
    } else if (commands[i] == "--copy" && i + 2 < commands.size()) {
      std::error_code ec;
      const fs::path to = commands[i + 2];
      if (to.has_parent_path()) fs::create_directories(to.parent_path(), ec);
      fs::copy_file(commands[i + 1], to, fs::copy_options::overwrite_existing, ec);
      if (ec) {
        err("standin: cannot copy " + commands[i + 1] + ": " + ec.message());
        return false;
      }
      i += 2;
    } else {
      err("standin: unknown tool command " + commands[i]);
      return false;
    }
  }
  return true;
}

void crash_lines(const Steering& steering) {
  if (steering.flag("oom")) {
    err("Exception in thread \"main\" java.lang.OutOfMemoryError: Java heap space");
    err("\tat java.base/java.util.Arrays.copyOf(Arrays.java:3537)");
  }
  if (const auto name = steering.text("exception")) {
    err("Exception in thread \"main\" " + *name + ": the stand-in game failed");
    err("\tat game.Main.run(Main.java:42)");
    err("\tat game.Main.main(Main.java:7)");
  }
}

void crash_files(const Steering& steering) {
  if (const auto note = steering.text("note")) write_file(fs::path(kNoteFile), *note);
  if (const auto name = steering.text("crash_report")) {
    write_file(fs::path(kCrashReports) / *name,
               "---- Crash Report ----\n"
               "Description: the stand-in game crashed on purpose\n\n"
               "java.lang.IllegalStateException: stand-in crash\n"
               "\tat game.Main.main(Main.java:7)\n");
  }
  if (steering.flag("hs_err")) {
    write_file(fs::path("hs_err_pid" + std::to_string(::getpid()) + ".log"),
               "#\n# A fatal error has been detected by the Java Runtime Environment:\n#\n"
               "#  SIGSEGV (0xb) at pc=0x00007f0000000000, pid=" +
                   std::to_string(::getpid()) + ", tid=1\n#\n");
  }
}

void wait_for_file(const std::string& path);

// Leaves a child behind that holds the inherited standard handles until `latch` exists. The
// child has them from the fork on, so it holds them before this process can end.
void linger(const std::string& latch) {
  const pid_t child = ::fork();
  if (child == 0) {
    wait_for_file(latch);
    ::_exit(0);
  }
  if (child > 0) write_file(fs::path(latch + ".pid"), std::to_string(child));
}

[[noreturn]] void finish(const Steering& steering) {
  filler(steering.number("trailer", 0));
  if (const auto latch = steering.text("linger")) linger(*latch);
  if (const auto signal = steering.number("signal", 0); signal > 0) {
    ::signal(static_cast<int>(signal), SIG_DFL);
    ::raise(static_cast<int>(signal));
  }
  std::exit(static_cast<int>(steering.number("exit", 0)));
}

void wait_for_file(const std::string& path) {
  std::error_code ec;
  while (!fs::exists(path, ec)) std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

void wait_as_told(const Steering& steering, bool game) {
  out("standin ready");
  if (const auto until = steering.text("until")) wait_for_file(*until);
  if (const auto until = steering.text("play_until"); until && game) wait_for_file(*until);
  if (steering.flag("hang")) {
    for (;;) ::pause();
  }
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> own = file_arguments(program_folder(argc > 0 ? argv[0] : ""));
  const std::vector<std::string> given(argv + std::min(argc, 1), argv + argc);
  auto gather = [&](const std::vector<std::string>& middle) {
    std::vector<std::string> args = own;
    args.insert(args.end(), middle.begin(), middle.end());
    args.insert(args.end(), given.begin(), given.end());
    return args;
  };
  auto parsed = parse(gather({}));
  if (parsed && parsed->mode == Mode::Game) {
    std::error_code ec;
    const auto here = file_arguments(fs::current_path(ec));
    if (!here.empty()) parsed = parse(gather(here));
  }
  if (!parsed) {
    err("Error: no main class given to the stand-in Java");
    return 1;
  }
  const Steering steering(parsed->properties);
  if (steering.flag("ignore_term")) {
    struct sigaction action {};
    action.sa_handler = asked_to_close;
    action.sa_flags = SA_RESTART;
    ::sigaction(SIGTERM, &action, nullptr);
  }
  filler(steering.number("chatter", 0));

  switch (parsed->mode) {
    case Mode::Version:
      print_version(steering.text("version").value_or("17.0.9"));
      break;
    case Mode::Tool:
      echo(argc, argv);
      if (!run_tool(parsed->rest)) return 2;
      break;
    case Mode::Game:
      echo(argc, argv);
      read_ticket();
      break;
  }
  for (const auto& line : steering.all("print")) out(line);
  crash_lines(steering);
  crash_files(steering);
  wait_as_told(steering, parsed->mode == Mode::Game);
  finish(steering);
}
