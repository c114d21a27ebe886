// Processes on Linux: posix_spawn with file actions for the standard handles, the working folder
// (posix_spawn_file_actions_addchdir_np) and the closing of every other descriptor
// (addclosefrom_np), and with the signal mask emptied and every signal set to its default, so
// that what the launcher ignores or blocks does not reach the child. waitpid for the exit
// tests, kill for the stops, /proc/{id}/stat and /proc/{id}/cmdline for other processes,
// /proc/{id}/exe for the program a process runs, and a pidfd (pidfd_open, pidfd_send_signal) to
// signal a process only while it is the one that began at a start mark.
//
// Writing into a pipe whose reader has gone raises SIGPIPE, which would end the launcher; the
// write blocks the signal on its own thread and takes a SIGPIPE it caused back before unblocking.
//
// Nothing here ties a child to the launcher (no parent-death signal, no shared group that a
// stop would reach), so a child's `Lifetime` changes nothing: every child runs on by itself.
// A program's arguments are its bytes, and a path's names are compared byte for byte.
#include "platform/process.h"
#include "platform/side.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <fmt/format.h>

#include <array>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string_view>
#include <utility>

extern "C" char** environ;

namespace platform::process {
namespace {

using files::File;
using files::IoKind;

constexpr std::string_view kNullDevice = "/dev/null";
constexpr std::string_view kExitCode = "exit code: {}";
constexpr std::string_view kSignalNamed = "signal: {} (SIG{})";
constexpr std::string_view kSignal = "signal: {}";
constexpr std::string_view kNulInArgument = "an argument holds a NUL byte";
constexpr std::string_view kBadVariable = "a variable's name is empty or holds \"=\" or NUL";
constexpr std::string_view kTooLong =
    "the arguments are longer than the system passes to a program";
// The most one argument or variable may take, its NUL included (the kernel's MAX_ARG_STRLEN).
constexpr std::size_t kLongestArgument = 32 * 4096;
constexpr std::string_view kNoFile = "no open file to write to";
constexpr std::string_view kProcStat = "/proc/{}/stat";
constexpr std::string_view kProcCmdline = "/proc/{}/cmdline";
constexpr std::string_view kProcExe = "/proc/{}/exe";
// The start time is the 22nd field of /proc/{id}/stat, the 20th after the command name.
constexpr std::size_t kStartField = 19;

// A process id the system could name: 0 would signal the launcher's own group and anything
// above INT_MAX becomes negative, which signals whole groups.
bool is_nameable(std::uint32_t id) { return id > 0 && id <= static_cast<std::uint32_t>(INT_MAX); }

Exit exit_of(int status) {
  if (WIFSIGNALED(status)) return {.kind = Exit::Kind::Signal, .value = WTERMSIG(status)};
  return {.kind = Exit::Kind::Code, .value = WEXITSTATUS(status)};
}

int signal_of(Stop how) { return how == Stop::Polite ? SIGTERM : SIGKILL; }

bool holds_nul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

// The whole content of a small system file; none when it cannot be read.
std::optional<std::string> read_proc(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::nullopt;
  return content;
}

// Whether /proc says the process has ended and waits to be collected ("Z") or is being torn
// down ("X"). The state is the first field after the command name, which is in parentheses and
// may itself hold ") ".
bool is_zombie(std::uint32_t id) {
  const auto stat = read_proc(fmt::format(kProcStat, id));
  if (!stat) return false;
  const auto close = stat->rfind(')');
  if (close == std::string::npos || close + 2 >= stat->size()) return false;
  const char state = (*stat)[close + 2];
  return state == 'Z' || state == 'X';
}

// The fields of /proc/{id}/stat after the command name (which is in parentheses and may itself
// hold ") " and blanks): the state first. None when the process is gone.
std::optional<std::vector<std::string>> stat_fields(std::uint32_t id) {
  const auto stat = read_proc(fmt::format(kProcStat, id));
  if (!stat) return std::nullopt;
  const auto close = stat->rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::vector<std::string> fields;
  std::string_view rest = std::string_view(*stat).substr(close + 1);
  while (!rest.empty()) {
    const auto start = rest.find_first_not_of(" \n");
    if (start == std::string_view::npos) break;
    rest.remove_prefix(start);
    const auto end = rest.find_first_of(" \n");
    fields.emplace_back(rest.substr(0, end));
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end);
  }
  return fields;
}

std::optional<std::uint64_t> decimal(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

// A process handle that stays with one process: signals through it never reach a later holder
// of the id.
std::expected<File, IoError> open_process(std::uint32_t id) {
  const long fd = ::syscall(SYS_pidfd_open, static_cast<pid_t>(id), 0U);
  if (fd < 0) return std::unexpected(IoError::from_errno(errno));
  return File(static_cast<int>(fd));
}

// The owners of what posix_spawn needs, released in every case.
struct Actions {
  posix_spawn_file_actions_t value{};
  Actions() { ::posix_spawn_file_actions_init(&value); }
  ~Actions() { ::posix_spawn_file_actions_destroy(&value); }
  Actions(const Actions&) = delete;
  Actions& operator=(const Actions&) = delete;
};
struct Attributes {
  posix_spawnattr_t value{};
  Attributes() { ::posix_spawnattr_init(&value); }
  ~Attributes() { ::posix_spawnattr_destroy(&value); }
  Attributes(const Attributes&) = delete;
  Attributes& operator=(const Attributes&) = delete;
};

// A pipe, both ends close-on-exec: the child's end reaches it only through dup2. Neither end is
// one of the three standard descriptors (a launcher started with them closed would get those
// numbers), since a dup2 onto itself would leave the child's end closed on exec.
struct Pipe {
  File read;
  File write;
};
std::expected<File, IoError> above_standard(int fd) {
  File file(fd);
  if (fd > STDERR_FILENO) return file;
  const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
  if (moved < 0) return std::unexpected(IoError::from_errno(errno));
  return File(moved);
}
std::expected<Pipe, IoError> make_pipe() {
  std::array<int, 2> ends{};
  if (::pipe2(ends.data(), O_CLOEXEC) != 0) return std::unexpected(IoError::from_errno(errno));
  auto read = above_standard(ends[0]);
  auto write = above_standard(ends[1]);
  if (!read) return std::unexpected(read.error());
  if (!write) return std::unexpected(write.error());
  return Pipe{std::move(*read), std::move(*write)};
}

std::expected<void, IoError> checked(int code) {
  if (code != 0) return std::unexpected(IoError::from_errno(code));
  return {};
}

// Connects the child's descriptor `target` as `sink` says; the launcher's end of a pipe goes to
// `ours`, the child's end to `theirs` (kept open until the start has happened).
std::expected<void, IoError> connect(Actions& actions, int target, const Sink& sink, File& ours,
                                     File& theirs) {
  switch (sink.kind) {
    case Sink::Kind::Discard:
      return checked(::posix_spawn_file_actions_addopen(&actions.value, target, kNullDevice.data(),
                                                        O_WRONLY, 0));
    case Sink::Kind::Pipe: {
      auto pipe = make_pipe();
      if (!pipe) return std::unexpected(pipe.error());
      ours = std::move(pipe->read);
      theirs = std::move(pipe->write);
      return checked(::posix_spawn_file_actions_adddup2(&actions.value, theirs.fd(), target));
    }
    case Sink::Kind::File:
      if (sink.file == nullptr || !sink.file->is_open()) {
        return std::unexpected(IoError::make(IoKind::InvalidInput, std::string(kNoFile)));
      }
      return checked(::posix_spawn_file_actions_adddup2(&actions.value, sink.file->fd(), target));
  }
  return {};
}

class SystemProcesses final : public Processes {
 public:
  std::expected<Child, IoError> spawn(const Command& command) override;
  std::expected<void, IoError> stop(std::uint32_t id, Stop how) override;
  bool exists(std::uint32_t id) override;
  std::optional<std::vector<std::string>> arguments(std::uint32_t id) override;
  std::optional<std::string> variable(std::string_view name) override;
  std::optional<std::uint64_t> start_mark(std::uint32_t id) override;
  std::optional<std::filesystem::path> executable(std::uint32_t id) override;
  std::expected<bool, IoError> stop_started(std::uint32_t id, std::uint64_t start,
                                            Stop how) override;
};

std::expected<Child, IoError> SystemProcesses::spawn(const Command& command) {
  const std::string& program = command.program.native();
  bool nul = holds_nul(program) || holds_nul(command.dir.native());
  for (const auto& arg : command.args) nul = nul || holds_nul(arg);
  if (nul) return std::unexpected(IoError::make(IoKind::InvalidInput, std::string(kNulInArgument)));
  if (!fits(command))
    return std::unexpected(IoError::make(IoKind::InvalidInput, std::string(kTooLong)));

  std::vector<std::string> vars;
  vars.reserve(command.env.size());
  for (const auto& var : command.env) {
    if (var.name.empty() || var.name.find('=') != std::string::npos || holds_nul(var.name) ||
        holds_nul(var.value)) {
      return std::unexpected(IoError::make(IoKind::InvalidInput, std::string(kBadVariable)));
    }
    vars.push_back(var.name + "=" + var.value);
  }
  std::vector<char*> envp;
  envp.reserve(vars.size() + 1);
  for (auto& var : vars) envp.push_back(var.data());
  envp.push_back(nullptr);

  std::vector<std::string> args;
  args.reserve(command.args.size() + 1);
  args.push_back(program);
  args.insert(args.end(), command.args.begin(), command.args.end());
  std::vector<char*> argv;
  argv.reserve(args.size() + 1);
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);

  Actions actions;
  File input, output, error;            // the launcher's ends
  File child_in, child_out, child_err;  // the child's ends, closed once it has started
  if (command.input == Input::Pipe) {
    auto pipe = make_pipe();
    if (!pipe) return std::unexpected(pipe.error());
    input = std::move(pipe->write);
    child_in = std::move(pipe->read);
    if (auto done = checked(
            ::posix_spawn_file_actions_adddup2(&actions.value, child_in.fd(), STDIN_FILENO));
        !done) {
      return std::unexpected(done.error());
    }
  } else if (auto done = checked(::posix_spawn_file_actions_addopen(
                 &actions.value, STDIN_FILENO, kNullDevice.data(), O_RDONLY, 0));
             !done) {
    return std::unexpected(done.error());
  }
  if (auto done = connect(actions, STDOUT_FILENO, command.output, output, child_out); !done) {
    return std::unexpected(done.error());
  }
  if (auto done = connect(actions, STDERR_FILENO, command.error, error, child_err); !done) {
    return std::unexpected(done.error());
  }
  if (auto done = checked(::posix_spawn_file_actions_addclosefrom_np(&actions.value, 3)); !done) {
    return std::unexpected(done.error());
  }
  if (!command.dir.empty()) {
    if (auto done =
            checked(::posix_spawn_file_actions_addchdir_np(&actions.value, command.dir.c_str()));
        !done) {
      return std::unexpected(done.error());
    }
  }

  Attributes attributes;
  sigset_t none, all;
  ::sigemptyset(&none);
  ::sigfillset(&all);
  if (auto done = checked(::posix_spawnattr_setsigmask(&attributes.value, &none)); !done) {
    return std::unexpected(done.error());
  }
  if (auto done = checked(::posix_spawnattr_setsigdefault(&attributes.value, &all)); !done) {
    return std::unexpected(done.error());
  }
  if (auto done = checked(::posix_spawnattr_setflags(
          &attributes.value, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF));
      !done) {
    return std::unexpected(done.error());
  }

  pid_t pid = 0;
  const int started = ::posix_spawn(&pid, program.c_str(), &actions.value, &attributes.value,
                                    argv.data(), envp.data());
  if (started != 0) return std::unexpected(IoError::from_errno(started));
  return Child(static_cast<std::uint32_t>(pid), std::move(input), std::move(output),
               std::move(error));
}

std::expected<void, IoError> SystemProcesses::stop(std::uint32_t id, Stop how) {
  if (!is_nameable(id)) return {};
  if (::kill(static_cast<pid_t>(id), signal_of(how)) != 0 && errno != ESRCH) {
    return std::unexpected(IoError::from_errno(errno));
  }
  return {};
}

bool SystemProcesses::exists(std::uint32_t id) {
  if (!is_nameable(id)) return false;
  if (::kill(static_cast<pid_t>(id), 0) != 0 && errno != EPERM) return false;
  return !is_zombie(id);
}

std::optional<std::vector<std::string>> SystemProcesses::arguments(std::uint32_t id) {
  if (!is_nameable(id)) return std::nullopt;
  const auto content = read_proc(fmt::format(kProcCmdline, id));
  if (!content) return std::nullopt;
  std::vector<std::string> args;
  std::string_view rest = *content;
  while (!rest.empty()) {
    const auto end = rest.find('\0');
    args.emplace_back(rest.substr(0, end));
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  return args;
}

std::optional<std::string> SystemProcesses::variable(std::string_view name) {
  const std::string key(name);
  if (key.empty() || key.find('=') != std::string::npos) return std::nullopt;
  const char* value = std::getenv(key.c_str());
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

std::optional<std::uint64_t> SystemProcesses::start_mark(std::uint32_t id) {
  if (!is_nameable(id)) return std::nullopt;
  const auto fields = stat_fields(id);
  if (!fields || fields->size() <= kStartField) return std::nullopt;
  const std::string& state = fields->front();
  if (state == "Z" || state == "X") return std::nullopt;
  return decimal((*fields)[kStartField]);
}

std::optional<std::filesystem::path> SystemProcesses::executable(std::uint32_t id) {
  if (!is_nameable(id)) return std::nullopt;
  std::error_code ec;
  auto target = std::filesystem::read_symlink(fmt::format(kProcExe, id), ec);
  if (ec) return std::nullopt;
  return target;
}

std::expected<bool, IoError> SystemProcesses::stop_started(std::uint32_t id, std::uint64_t start,
                                                           Stop how) {
  if (!is_nameable(id)) return false;
  auto handle = open_process(id);
  if (!handle) {
    if (handle.error().os_code == ESRCH) return false;
    // A system older than process handles: the test and the signal are two steps there.
    if (handle.error().os_code == ENOSYS) {
      if (start_mark(id) != start) return false;
      if (auto stopped = stop(id, how); !stopped) return std::unexpected(stopped.error());
      return true;
    }
    return std::unexpected(handle.error());
  }
  // Tested after the handle was taken: had the id passed on before, the mark read now is the
  // newcomer's, and nothing is signalled.
  if (start_mark(id) != start) return false;
  if (::syscall(SYS_pidfd_send_signal, handle->fd(), signal_of(how), nullptr, 0U) != 0) {
    if (errno == ESRCH) return false;
    return std::unexpected(IoError::from_errno(errno));
  }
  return true;
}

}  // namespace

std::string_view class_path_separator() { return ":"; }

bool fits(const Command& command) {
  // What a new program is given: each string with its NUL and a pointer to it, within the
  // system's limit, and none of them longer than one argument may be.
  std::size_t total = 0;
  const auto take = [&total](std::size_t size) {
    total += size + 1 + sizeof(char*);
    return size + 1 <= kLongestArgument;
  };
  bool each = take(command.program.native().size());
  for (const auto& arg : command.args) each = take(arg.size()) && each;
  for (const auto& var : command.env) each = take(var.name.size() + 1 + var.value.size()) && each;
  const long limit = ::sysconf(_SC_ARG_MAX);
  return each && (limit <= 0 || total <= static_cast<std::size_t>(limit));
}

std::expected<std::string, IoError> narrow_argument(std::string_view text) {
  return std::string(text);
}

std::string describe(const Exit& exit) {
  if (exit.kind == Exit::Kind::Code) return fmt::format(kExitCode, exit.value);
  if (const char* name = ::sigabbrev_np(exit.value); name != nullptr) {
    return fmt::format(kSignalNamed, exit.value, name);
  }
  return fmt::format(kSignal, exit.value);
}

Child::Child(std::uint32_t id, File input, File output, File error)
    : id_(id), input_(std::move(input)), output_(std::move(output)), error_(std::move(error)) {}

Child::~Child() {
  // Collects a child that has already ended, so it does not linger in the process table; one
  // that runs is left running.
  if (id_ != 0 && !ended_) (void)try_wait();
}

Child::Child(Child&& other) noexcept
    : id_(std::exchange(other.id_, 0)),
      ended_(std::exchange(other.ended_, std::nullopt)),
      input_(std::move(other.input_)),
      output_(std::move(other.output_)),
      error_(std::move(other.error_)) {}

Child& Child::operator=(Child&& other) noexcept {
  if (this != &other) {
    if (id_ != 0 && !ended_) (void)try_wait();
    id_ = std::exchange(other.id_, 0);
    ended_ = std::exchange(other.ended_, std::nullopt);
    input_ = std::move(other.input_);
    output_ = std::move(other.output_);
    error_ = std::move(other.error_);
  }
  return *this;
}

std::expected<std::optional<Exit>, IoError> Child::try_wait() {
  if (ended_ || id_ == 0) return ended_;
  int status = 0;
  for (;;) {
    const pid_t got = ::waitpid(static_cast<pid_t>(id_), &status, WNOHANG);
    if (got == 0) return std::nullopt;
    if (got > 0) {
      ended_ = exit_of(status);
      return ended_;
    }
    if (errno != EINTR) return std::unexpected(IoError::from_errno(errno));
  }
}

std::expected<Exit, IoError> Child::wait() {
  if (ended_) return *ended_;
  if (id_ == 0) return std::unexpected(IoError::from_errno(ECHILD));
  int status = 0;
  for (;;) {
    if (::waitpid(static_cast<pid_t>(id_), &status, 0) > 0) {
      ended_ = exit_of(status);
      return *ended_;
    }
    if (errno != EINTR) return std::unexpected(IoError::from_errno(errno));
  }
}

std::expected<void, IoError> Child::kill(Stop how) {
  if (ended_ || id_ == 0) return {};
  if (::kill(static_cast<pid_t>(id_), signal_of(how)) != 0 && errno != ESRCH) {
    return std::unexpected(IoError::from_errno(errno));
  }
  return {};
}

Processes& system() {
  static SystemProcesses processes;
  return processes;
}

std::expected<File, IoError> duplicate(const files::Handle& file) {
  const int fd = ::fcntl(file.fd(), F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(IoError::from_errno(errno));
  return File(fd);
}

std::expected<std::size_t, IoError> read(const files::Handle& pipe,
                                         std::span<std::uint8_t> buffer) {
  for (;;) {
    const ssize_t got = ::read(pipe.fd(), buffer.data(), buffer.size());
    if (got >= 0) return static_cast<std::size_t>(got);
    if (errno != EINTR) return std::unexpected(IoError::from_errno(errno));
  }
}

std::expected<std::optional<std::size_t>, IoError> read_now(const files::Handle& pipe,
                                                            std::span<std::uint8_t> buffer) {
  pollfd watched{.fd = pipe.fd(), .events = POLLIN, .revents = 0};
  for (;;) {
    const int ready = ::poll(&watched, 1, 0);
    if (ready == 0) return std::nullopt;
    if (ready > 0) break;
    if (errno != EINTR) return std::unexpected(IoError::from_errno(errno));
  }
  // Something to read, or the end (every writer gone), or an error: the read tells which
  // without waiting.
  auto got = read(pipe, buffer);
  if (!got) return std::unexpected(got.error());
  return *got;
}

std::expected<void, IoError> write(const files::Handle& pipe, std::string_view bytes) {
  sigset_t pipe_signal, old;
  ::sigemptyset(&pipe_signal);
  ::sigaddset(&pipe_signal, SIGPIPE);
  ::pthread_sigmask(SIG_BLOCK, &pipe_signal, &old);
  sigset_t pending;
  ::sigpending(&pending);
  const bool was_pending = ::sigismember(&pending, SIGPIPE) == 1;

  std::expected<void, IoError> result;
  while (!bytes.empty()) {
    const ssize_t put = ::write(pipe.fd(), bytes.data(), bytes.size());
    if (put >= 0) {
      bytes.remove_prefix(static_cast<std::size_t>(put));
      continue;
    }
    if (errno == EINTR) continue;
    const int code = errno;
    if (code == EPIPE && !was_pending) {
      const timespec now{};
      while (::sigtimedwait(&pipe_signal, nullptr, &now) < 0 && errno == EINTR) {
      }
    }
    result = std::unexpected(IoError::from_errno(code));
    break;
  }
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  return result;
}

}  // namespace platform::process

namespace platform::side {

bool same_name(const std::filesystem::path& a, const std::filesystem::path& b) {
  return a.native() == b.native();
}

}  // namespace platform::side
