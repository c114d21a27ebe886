// Processes: starting a program with exactly the arguments, folder, environment and standard
// handles the caller names; asking whether it has ended, waiting for it, ending it; and looking
// at other processes by their id (whether one runs, with which arguments).
//
// Contract:
//   - A program is started directly from its path with an explicit argument vector: no shell,
//     no search along PATH, no quoting. Every argument reaches the program byte for byte; a NUL
//     byte in an argument, a variable or the program path is refused, since it cannot be passed.
//   - The child's environment is exactly the variables the caller lists; nothing of the
//     launcher's own environment is inherited. Signal dispositions and the signal mask are reset
//     for the child, and no handle of the launcher but the three standard ones reaches it.
//   - Ending a process has two strengths: `Stop::Polite` asks it to close (SIGTERM here, the
//     plain `taskkill` on Windows) and `Stop::Forced` ends it at once (SIGKILL, `taskkill /F`).
//   - A process id 0, or one the system cannot name, names no process: nothing is signalled.
//     A process that has ended but whose parent has not collected it yet counts as gone.
//   - A `Child` that is dropped before it was waited for is left running (a game may outlive a
//     failed wait); only its pipe ends are closed.
//   - A process of another run is known by its id together with its start mark (`start_mark`):
//     an id alone may have passed to another program since. `stop_started` signals an id only
//     while it still names the process that began at that mark.
//   - A child lives as its `Lifetime` says. On Windows a `Lifetime::Launcher` child is ended by
//     the system when the launcher ends in whatever way (a crash, the Task Manager), its own
//     children with it; a `Lifetime::Own` child is kept out of that and runs on. Here nothing
//     ties a child to the launcher: every child runs until it ends or is stopped.
//   - A command is started only whole: one whose arguments the system cannot pass in full
//     (`fits`) is refused before anything starts, never cut short.
//
// The operations on processes by id, the start and the launcher's own variables go through
// `Processes`, an interface, so a test can put a wrapper in between; `system()` is the real one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/files.h"

namespace platform::process {

using files::IoError;

// The separator of the entries of a Java class path on this system.
[[nodiscard]] std::string_view class_path_separator();

// What a child reads on its standard input.
enum class Input : std::uint8_t {
  Discard,  // nothing: the null device
  Pipe,     // a pipe whose writing end the launcher holds (`Child::input`)
};

// Where a child's standard output or error goes.
struct Sink {
  enum class Kind : std::uint8_t {
    Discard,  // the null device
    Pipe,     // a pipe whose reading end the launcher holds
    File,     // an open file of the launcher, shared with the child
  };
  Kind kind = Kind::Discard;
  const files::Handle* file = nullptr;  // for `File`; must stay open until the start returns

  [[nodiscard]] static Sink discard() { return {}; }
  [[nodiscard]] static Sink pipe() { return {.kind = Kind::Pipe}; }
  [[nodiscard]] static Sink to(const files::Handle& file) {
    return {.kind = Kind::File, .file = &file};
  }
};

// How long a child may live.
enum class Lifetime : std::uint8_t {
  Launcher,  // no longer than the launcher: a tool it waits for (the Java probe, a step)
  Own,       // on after the launcher has ended (the game: a crashed launcher loses no play)
};

// One variable of a child's environment.
struct Variable {
  std::string name;
  std::string value;
  friend bool operator==(const Variable&, const Variable&) = default;
};

// What to start and how.
struct Command {
  std::filesystem::path program{};  // the program's path; also the child's first argument
  std::vector<std::string> args{};  // the arguments after the program, each passed as it is
  std::filesystem::path dir{};      // the working folder; empty keeps the launcher's
  std::vector<Variable> env{};      // the child's whole environment
  Input input = Input::Discard;
  Sink output{};
  Sink error{};
  Lifetime lifetime = Lifetime::Launcher;
};

// The longest command line Windows passes to a new process, in UTF-16 units, its closing NUL not
// counted. Longer lines it refuses, and Wine cuts them short without a word.
inline constexpr std::size_t kLongestCommandLine = 32766;

// Whether the system passes the program and arguments of `command` to a new process whole: on
// Windows the one command line they are written into (quoted) holds at most
// `kLongestCommandLine` units; here each argument is shorter than 128 KiB and the arguments and
// variables together stay within the system's limit for a new program.
[[nodiscard]] bool fits(const Command& command);

// `text` as a program receives it when it reads its arguments as narrow bytes: in the system's
// ANSI code page on Windows (as such a program's own command line reaches it), the bytes
// themselves here. InvalidInput when the code page has no place for one of its characters, or
// the text is not well-formed UTF-8 where it must be converted.
[[nodiscard]] std::expected<std::string, IoError> narrow_argument(std::string_view text);

// For telling which program a process runs, paths are compared by the system's rules for names:
// on Windows either separator, and names without regard to case, as its file systems compare
// them; here byte for byte. Empty names (from separators at the end) are left out.
//
// The names of `path` below `folder`, joined by "/", when `path` lies inside `folder` by those
// rules; none when it does not, or names the folder itself.
[[nodiscard]] std::optional<std::string> path_inside(const std::filesystem::path& folder,
                                                     const std::filesystem::path& path);
// Whether two paths name one file by those rules.
[[nodiscard]] bool same_path(const std::filesystem::path& a, const std::filesystem::path& b);

// How a process ended.
struct Exit {
  enum class Kind : std::uint8_t {
    Code,    // it ended by itself with an exit code
    Signal,  // a signal ended it (Linux)
  };
  Kind kind = Kind::Code;
  int value = 0;  // the exit code or the signal number

  [[nodiscard]] bool success() const { return kind == Kind::Code && value == 0; }
  friend bool operator==(const Exit&, const Exit&) = default;
};

// How a process ended, as the system writes it: "exit code: 3", "signal: 9 (SIGKILL)".
[[nodiscard]] std::string describe(const Exit& exit);

enum class Stop : std::uint8_t {
  Polite,  // asks the process to close
  Forced,  // ends it at once
};

// A process this launcher started. Neither copied; moved, it leaves an empty child behind.
class Child {
 public:
  Child() = default;
  // For implementations of `Processes`: takes over the id of a started child and the
  // launcher's ends of its pipes (closed handles for what is no pipe).
  Child(std::uint32_t id, files::File input, files::File output, files::File error);
  ~Child();
  Child(Child&& other) noexcept;
  Child& operator=(Child&& other) noexcept;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  [[nodiscard]] std::uint32_t id() const { return id_; }
  // The writing end of its standard input, when that is a pipe; closing it ends the input.
  [[nodiscard]] files::File& input() { return input_; }
  // The reading ends of its standard output and error, when they are pipes.
  [[nodiscard]] files::File& output() { return output_; }
  [[nodiscard]] files::File& error() { return error_; }

  // How it ended, or none while it runs; never blocks.
  [[nodiscard]] std::expected<std::optional<Exit>, IoError> try_wait();
  // Blocks until it has ended.
  [[nodiscard]] std::expected<Exit, IoError> wait();
  // Signals it, unless it has already been waited for (then nothing happens).
  [[nodiscard]] std::expected<void, IoError> kill(Stop how);

 private:
  std::uint32_t id_ = 0;
  std::optional<Exit> ended_;
  files::File input_;
  files::File output_;
  files::File error_;
};

class Processes {
 public:
  virtual ~Processes() = default;

  // Starts `command`. The error is the system's (a missing program is NotFound, a file that is
  // no program PermissionDenied or "Exec format error"); a command that does not `fit` is
  // InvalidInput.
  [[nodiscard]] virtual std::expected<Child, IoError> spawn(const Command& command) = 0;
  // Signals the process `id`; one that does not exist is no error.
  [[nodiscard]] virtual std::expected<void, IoError> stop(std::uint32_t id, Stop how) = 0;
  // Whether a process `id` runs.
  [[nodiscard]] virtual bool exists(std::uint32_t id) = 0;
  // The arguments the process `id` was started with, its program first; none when no such
  // process runs or its arguments cannot be read.
  [[nodiscard]] virtual std::optional<std::vector<std::string>> arguments(std::uint32_t id) = 0;
  // A variable of the launcher's own environment; none when it is not set.
  [[nodiscard]] virtual std::optional<std::string> variable(std::string_view name) = 0;

  // When the process `id` began, in the system's own unit (clock ticks since the system started,
  // here): with the id it names one process for as long as the system runs, since a process that
  // takes the id over later began later. None when no such process runs (an ended one that waits
  // to be collected included).
  [[nodiscard]] virtual std::optional<std::uint64_t> start_mark(std::uint32_t id) = 0;
  // The program file the process `id` runs, as the system resolved it when the program started
  // (every link resolved); none when no such process runs or the system does not tell. A file
  // replaced or removed since is no longer at that path, and the system says so in its own way
  // (" (deleted)" after the path here), so the path no longer matches the file's.
  [[nodiscard]] virtual std::optional<std::filesystem::path> executable(std::uint32_t id) = 0;
  // Signals the process `id` only while it is the one that began at `start` (`start_mark`). The
  // test and the signal hold together: a handle of the process is taken first and the test made
  // through it, so an id passed to another program in between is never signalled. True when it
  // was signalled; false when the id names no such process.
  [[nodiscard]] virtual std::expected<bool, IoError> stop_started(std::uint32_t id,
                                                                  std::uint64_t start,
                                                                  Stop how) = 0;
};

// The system's processes; lives for the process and may be used from any thread.
[[nodiscard]] Processes& system();

// A second handle of an open file, sharing its position (the game's output and error go to one
// log file through two handles).
[[nodiscard]] std::expected<files::File, IoError> duplicate(const files::Handle& file);

// Reads at most `buffer.size()` bytes from a pipe; 0 at its end.
[[nodiscard]] std::expected<std::size_t, IoError> read(const files::Handle& pipe,
                                                       std::span<std::uint8_t> buffer);
// Reads at most `buffer.size()` bytes that a pipe holds now, without waiting: none while it holds
// nothing and its writers are still there, 0 at its end. A caller that must keep a deadline reads
// with this whatever the writers do: a writer that lives on, or a child of it that kept the
// pipe's end, cannot hold the caller.
[[nodiscard]] std::expected<std::optional<std::size_t>, IoError> read_now(
    const files::Handle& pipe, std::span<std::uint8_t> buffer);
// Writes all of `bytes` into a pipe. A reader that has gone is the error "Broken pipe"; it never
// ends the launcher.
[[nodiscard]] std::expected<void, IoError> write(const files::Handle& pipe, std::string_view bytes);

}  // namespace platform::process
