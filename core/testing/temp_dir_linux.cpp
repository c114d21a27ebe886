// The test's temporary folder and its tools on Linux; see temp_dir.h.
#include "core/testing/temp_dir.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <future>

// Sets up what a test needs from the system and undoes it at scope end: the folder, mount and
// variable objects act in their constructors and revert in their destructors. The free functions
// make links and pipes, run a program to its end through `wait_child`, and free a body stuck on a
// pipe.
extern char** environ;

namespace core::testing {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kPrefix = "orteg-test-";

}  // namespace

TempDir::TempDir() {
  std::string pattern = (fs::temp_directory_path() / (std::string(kPrefix) + "XXXXXX")).string();
  // `mkdtemp` fills in the X's in place; on failure `path_` stays empty and the destructor removes
  // nothing.
  if (::mkdtemp(pattern.data()) != nullptr) path_ = pattern;
}

TempDir::~TempDir() {
  if (!path_.empty() && path_.filename().string().starts_with(kPrefix)) {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
}

Tmpfs::Tmpfs(const fs::path& where, std::size_t bytes, std::string_view extra, unsigned long flags)
    : where_(where) {
  std::error_code ec;
  fs::create_directories(where_, ec);
  // With 4096 bytes and an extra of "nr_inodes=10" this gives "size=4096,mode=0755,nr_inodes=10".
  std::string options = "size=" + std::to_string(bytes) + ",mode=0755";
  if (!extra.empty()) options += "," + std::string(extra);
  mounted_ = ::mount("tmpfs", where_.c_str(), "tmpfs", flags, options.c_str()) == 0;
}

Tmpfs::~Tmpfs() {
  // Detaching succeeds even while files on the mount are still open.
  if (mounted_) ::umount2(where_.c_str(), MNT_DETACH);
}

ScopedEnv::ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
  // Copied before the change, since `setenv` may invalidate the pointer from `getenv`.
  if (const char* old = std::getenv(name)) old_ = old;
  if (value) {
    ::setenv(name, value->c_str(), 1);
  } else {
    ::unsetenv(name);
  }
}

ScopedEnv::~ScopedEnv() {
  if (old_) {
    ::setenv(name_, old_->c_str(), 1);
  } else {
    ::unsetenv(name_);
  }
}

void make_symlink(const fs::path& target, const fs::path& link) {
  fs::create_symlink(target, link);
}

void make_directory_symlink(const fs::path& target, const fs::path& link) {
  fs::create_directory_symlink(target, link);
}

int wait_child(pid_t pid) {
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid) return -1;
  // Exit code 3 gives 3; death by SIGKILL (9) gives 137.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

void make_fifo(const fs::path& path) {
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0) << path << ": " << std::strerror(errno);
}

bool ends_without_writer(std::initializer_list<fs::path> fifos, const std::function<void()>& body) {
  auto running = std::async(std::launch::async, body);
  // Only a reader that waits for ever takes this long; one that does not wait ends at once.
  if (running.wait_for(std::chrono::seconds(60)) == std::future_status::ready) return true;
  // The future's destructor waits for the body, so returning before it ends would hang here.
  for (;;) {
    for (const auto& fifo : fifos) {
      // Without a reader this open fails at once; with one waiting, it succeeds, and the close
      // then gives that reader end of file.
      const int writer = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      if (writer >= 0) ::close(writer);
      // Likewise frees a body blocked in opening the pipe for writing.
      const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
      if (reader >= 0) ::close(reader);
    }
    if (running.wait_for(std::chrono::milliseconds(100)) == std::future_status::ready) break;
  }
  return false;
}

int run_program(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // A child that reads its input gets end of file instead of waiting on the terminal.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  pid_t pid = 0;
  const int spawned = ::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // `posix_spawnp` returns an error number, so any nonzero value means no child to wait for.
  if (spawned != 0) return -1;
  return wait_child(pid);
}

}  // namespace core::testing
