// A test's own temporary folder and the small tools around it: a tmpfs mounted inside it to
// produce a real full disk, whole files written and read, a folder's names, a forked child and
// an environment variable changed for a while.
//
// The folder, the files and the environment work on Linux and Windows alike
// (temp_dir_linux.cpp, temp_dir_windows.cpp). A Windows program can mount nothing, so `Tmpfs`
// never mounts there (tests that need a real full disk skip, and the fault-injecting files
// report one instead); forked children, named pipes in a folder and `run_program` are Linux's
// alone.
#pragma once

#ifndef _WIN32
#include <sys/types.h>
#include <unistd.h>
#endif

#include <cstddef>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "platform/text_path.h"

namespace core::testing {

// A fresh folder under the system's temporary folder, made for one test; removed with everything in
// it when dropped. Only this folder, which the test made itself, is ever removed.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  [[nodiscard]] const std::filesystem::path& path() const { return path_; }
  // `name` is UTF-8 text ("/"-separated), made a path the one safe way (see text_path.h).
  [[nodiscard]] std::filesystem::path operator/(std::string_view name) const {
    return path_ / platform::text_path::to_path(name);
  }

 private:
  std::filesystem::path path_;
};

// A tmpfs of `bytes` mounted at `where` (made if missing) for the life of the object. Mounting
// needs privileges (and Linux); `mounted()` says whether it worked.
class Tmpfs {
 public:
  // `extra` adds mount options ("nr_inodes=3"); `flags` mount flags (MS_RDONLY).
  Tmpfs(const std::filesystem::path& where, std::size_t bytes, std::string_view extra = "",
        unsigned long flags = 0);
  ~Tmpfs();
  Tmpfs(const Tmpfs&) = delete;
  Tmpfs& operator=(const Tmpfs&) = delete;

  [[nodiscard]] bool mounted() const { return mounted_; }

 private:
  std::filesystem::path where_;
  bool mounted_ = false;
};

// Sets (or, with none, unsets) an environment variable for the life of the object.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, std::optional<std::string> value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

#ifndef _WIN32
// Runs `body` in a forked child process, which ends with the int `body` gives; gives its pid.
// The child only makes system calls of its own and never returns into the test.
template <class Body>
pid_t fork_child(Body body) {
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(body());
  return pid;
}

// Waits for the child and gives its exit code (128 + signal when killed).
[[nodiscard]] int wait_child(pid_t pid);

// Makes a named pipe (FIFO) at `path`; a test failure when it cannot.
void make_fifo(const std::filesystem::path& path);

// Runs `body` on a thread and tells whether it ended by itself while nobody wrote into or read
// from the pipes at `fifos`. A body that waits on one of them is let go (each pipe's writing and
// reading ends are opened and closed, which ends a reader's or a writer's wait) and false comes
// back, so a fault shows as a failure rather than as a test that never ends.
[[nodiscard]] bool ends_without_writer(std::initializer_list<std::filesystem::path> fifos,
                                       const std::function<void()>& body);

// Runs the program `args[0]` (found on PATH) with the arguments after it, its input empty, and
// gives its exit code (128 + signal when killed); -1 when it cannot start.
[[nodiscard]] int run_program(const std::vector<std::string>& args);
#endif

// Makes a symbolic link at `link` to `target` (a file, or nothing), or to the folder `target`.
// Through the system's own call on Windows, where mingw's std::filesystem makes no links; an
// exception, as std::filesystem's, when it cannot.
void make_symlink(const std::filesystem::path& target, const std::filesystem::path& link);
void make_directory_symlink(const std::filesystem::path& target,
                            const std::filesystem::path& link);

void write_file(const std::filesystem::path& path, std::string_view content);
[[nodiscard]] std::string read_file(const std::filesystem::path& path);
// The names in a folder.
[[nodiscard]] std::set<std::string> names_in(const std::filesystem::path& folder);

}  // namespace core::testing
