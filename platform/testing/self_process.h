// For tests that need a real second process: the running test program started again, running
// only the tests a filter names, with its environment changed.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

extern "C" char** environ;

namespace platform::testing {

// How the child `pid` ended (its exit status, or 128 and the signal that ended it), once it has
// within `bound`; none past it (or when it cannot be waited for), and then it is killed and
// reaped, so that a test never waits for a hung child past its own bound.
inline std::optional<int> wait_child(pid_t pid, std::chrono::seconds bound) {
  const auto end = std::chrono::steady_clock::now() + bound;
  int status = 0;
  while (true) {
    const pid_t got = ::waitpid(pid, &status, WNOHANG);
    if (got == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    if (got < 0 && errno != EINTR) return std::nullopt;
    if (std::chrono::steady_clock::now() > end) {
      ::kill(pid, SIGKILL);
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
      return std::nullopt;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// Started at construction; `wait` (also run when dropped) gives the exit status, 128 + the
// signal when it was killed, -1 when it could not start; it waits 10 minutes at most. `env` changes
// the inherited environment: "NAME=value" sets NAME (replacing an inherited value), "NAME" alone
// unsets it.
class SelfProcess {
 public:
  SelfProcess(const std::string& filter, const std::vector<std::string>& env) : filter_(filter) {
    auto name_of = [](const std::string& var) { return var.substr(0, var.find('=')); };
    std::vector<std::string> vars;
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string var = *e;
      bool changed = false;
      for (const auto& change : env) changed |= name_of(change) == name_of(var);
      if (!changed) vars.push_back(var);
    }
    for (const auto& change : env)
      if (change.find('=') != std::string::npos) vars.push_back(change);
    std::vector<char*> envp;
    for (auto& var : vars) envp.push_back(var.data());
    envp.push_back(nullptr);
    std::string self = std::filesystem::read_symlink("/proc/self/exe");
    std::string filter_arg = "--gtest_filter=" + filter;
    char* argv[] = {self.data(), filter_arg.data(), nullptr};
    if (::posix_spawn(&pid_, self.c_str(), nullptr, nullptr, argv, envp.data()) != 0) pid_ = -1;
  }
  ~SelfProcess() { (void)wait(); }
  SelfProcess(const SelfProcess&) = delete;
  SelfProcess& operator=(const SelfProcess&) = delete;

  // Past `bound` the child is killed, the test fails naming it, and the status is that of the
  // kill: a test never waits for a hung child longer than that, and never for CTest's bound.
  int wait(std::chrono::seconds bound = kBound) {
    if (pid_ <= 0) return status_;
    const auto status = wait_child(pid_, bound);
    if (!status) {
      ADD_FAILURE() << "the test program's copy running " << filter_ << " did not end within "
                    << bound.count() << " s";
    }
    pid_ = -1;
    status_ = status.value_or(128 + SIGKILL);
    return status_;
  }

  static constexpr std::chrono::seconds kBound{600};

 private:
  std::string filter_;
  pid_t pid_ = -1;
  int status_ = -1;
};

// Runs the program again as above and waits for it.
inline int run_self(const std::string& filter, const std::vector<std::string>& env) {
  return SelfProcess(filter, env).wait();
}

}  // namespace platform::testing
