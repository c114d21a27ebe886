// Starting and ending the programs that the window benchmarks time: a process with its output
// kept in a file (or piped), the ids of its descendants (the web engine's processes) read from
// /proc, and its end with every descendant awaited. Also the stand-in network that the launcher
// needs for its first view. Header-only: each window benchmark is one program.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

extern char** environ;

namespace bench::window {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

inline constexpr auto kLimit = 120s;  // only a broken start takes this long

// The whole of a file, or nothing when it cannot be opened or read to its end. A process's
// files under /proc can be opened and then fail to read, when the process ends in between
// (ESRCH): such a file is read as gone, as one that could not be opened. (A stream would throw
// there: libstdc++'s file buffer reports a failed read by an exception whatever its mask says.)
inline std::string read_file(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  std::string text;
  char buffer[4096];
  while (true) {
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      ::close(fd);
      if (got < 0) return {};
      return text;
    }
    text.append(buffer, static_cast<std::size_t>(got));
  }
}

// A started process; `out` is the reading end of its standard output when piped, else -1.
struct Started {
  pid_t pid = -1;
  int out = -1;
  Clock::time_point at;
};

inline std::optional<Started> start(const std::vector<std::string>& args,
                                    const std::vector<std::string>& extra_env, bool pipe_out,
                                    const fs::path& output) {
  std::vector<std::string> env_texts;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string_view entry(*e);
    bool replaced = false;
    for (const auto& extra : extra_env) {
      if (entry.starts_with(extra.substr(0, extra.find('=') + 1))) replaced = true;
    }
    if (!replaced) env_texts.emplace_back(entry);
  }
  for (const auto& extra : extra_env) env_texts.push_back(extra);
  std::vector<char*> envp;
  for (auto& text : env_texts) envp.push_back(text.data());
  envp.push_back(nullptr);
  std::vector<char*> argv;
  for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);

  int pipe_fds[2] = {-1, -1};
  if (pipe_out && ::pipe2(pipe_fds, O_CLOEXEC) != 0) return std::nullopt;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  if (pipe_out) {
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 1);
  } else {
    posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
  }
  posix_spawn_file_actions_addopen(&actions, 2, (output.string() + ".err").c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0600);
  Started started;
  started.at = Clock::now();
  const int spawned =
      posix_spawn(&started.pid, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (pipe_out) ::close(pipe_fds[1]);
  if (spawned != 0) {
    if (pipe_out) ::close(pipe_fds[0]);
    return std::nullopt;
  }
  started.out = pipe_out ? pipe_fds[0] : -1;
  return started;
}

// The ids of every living descendant of `root`.
inline std::vector<pid_t> descendants(pid_t root) {
  std::multimap<pid_t, pid_t> children;
  std::error_code error;
  for (fs::directory_iterator it("/proc", error), last; !error && it != last; it.increment(error)) {
    const fs::directory_entry& entry = *it;
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string stat = read_file(entry.path() / "stat");
    const auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 2));
    char state = 0;
    pid_t parent = 0;
    rest >> state >> parent;
    if (state != 'Z') children.emplace(parent, static_cast<pid_t>(std::stol(name)));
  }
  std::vector<pid_t> found;
  std::vector<pid_t> open = {root};
  while (!open.empty()) {
    const pid_t at = open.back();
    open.pop_back();
    const auto [from, to] = children.equal_range(at);
    for (auto it = from; it != to; ++it) {
      found.push_back(it->second);
      open.push_back(it->second);
    }
  }
  return found;
}

// Ends `started` and every descendant it has left, and waits for them.
inline void end(const Started& started) {
  const auto left = descendants(started.pid);
  ::kill(started.pid, SIGTERM);
  // A launcher that would not end (it asks first while a work runs) is ended at once.
  int status = 0;
  const auto forced = Clock::now() + 20s;
  while (::waitpid(started.pid, &status, WNOHANG) == 0) {
    if (Clock::now() > forced) {
      ::kill(started.pid, SIGKILL);
      ::waitpid(started.pid, &status, 0);
      break;
    }
    std::this_thread::sleep_for(10ms);
  }
  if (started.out >= 0) ::close(started.out);
  const auto until = Clock::now() + 20s;
  for (pid_t pid : left) {
    while (::kill(pid, 0) == 0 && Clock::now() < until) std::this_thread::sleep_for(10ms);
    if (::kill(pid, 0) == 0) ::kill(pid, SIGKILL);
  }
}

// The stand-in network for the whole run; stopped when dropped.
class Network {
 public:
  explicit Network(const fs::path& folder) : out_(folder / "devnet.out") {
    started_ = start({ORTEG_DEVNET_PROGRAM}, {}, false, out_);
  }
  ~Network() {
    if (started_) end(*started_);
  }
  Network(const Network&) = delete;
  Network& operator=(const Network&) = delete;

  // Waits until the network has printed its last address line.
  [[nodiscard]] bool ready() const {
    if (!started_) return false;
    while (Clock::now() - started_->at < kLimit) {
      if (read_file(out_).find("devnet: signed by") != std::string::npos) return true;
      int status = 0;
      if (::waitpid(started_->pid, &status, WNOHANG) == started_->pid) return false;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }

 private:
  fs::path out_;
  std::optional<Started> started_;
};

// Starts the stand-in network in `folder` into `network`, again every 2 s while its fixed ports
// are held by another run on the machine, for at most `wait`; `network` stays empty when it
// never became ready. (A network cannot move, so it is built in the caller's place.)
inline void start_network(std::optional<Network>& network, const fs::path& folder,
                          Clock::duration wait) {
  for (const auto until = Clock::now() + wait; Clock::now() < until;) {
    network.emplace(folder);
    if (network->ready()) return;
    network.reset();
    std::this_thread::sleep_for(2s);
  }
}

}  // namespace bench::window
