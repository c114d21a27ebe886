// The launcher log; see launcher_log.h.
#include "front/launcher_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "core/files/files.h"  // is_valid_utf8

namespace front {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kPrefix = "launcher-";
constexpr std::string_view kSuffix = ".log";
constexpr std::size_t kKeep = 4;  // earlier logs kept besides this run's

// The log's whole contact with the file system, kept together so that it can move behind the
// launcher's environment record with the rest of the file work.
namespace files {

bool make_folder(const fs::path& folder) {
  std::error_code error;
  fs::create_directories(folder, error);
  return !error && fs::is_directory(folder, error);
}

// The names of the entries of `folder`; none when it cannot be listed. Entries that cannot be
// read are left out.
std::optional<std::vector<std::string>> list_names(const fs::path& folder) {
  std::error_code error;
  fs::directory_iterator it(folder, error);
  if (error) return std::nullopt;
  std::vector<std::string> names;
  for (; it != fs::directory_iterator(); it.increment(error)) {
    if (error) break;
    names.push_back(it->path().filename().native());
  }
  return names;
}

// Removes one file; a folder or a failure is left as it is.
void remove_file(const fs::path& file) { ::unlink(file.c_str()); }

// -1 when the file cannot be opened. The log is the launcher's own file: whatever else stands at
// its name (a pipe that would hold the start until a reader came, a link) is removed and a file
// made in its place; a folder there is left alone and gives no log.
int open_append(const fs::path& file) {
  constexpr int kFlags = O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK;
  for (int attempt = 0; attempt < 2; ++attempt) {
    const int fd = ::open(file.c_str(), kFlags | (attempt == 0 ? 0 : O_EXCL), 0644);
    struct stat st {};
    if (fd >= 0 && ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) return fd;
    if (fd >= 0) ::close(fd);
    // ELOOP: a link; ENXIO: a pipe without a reader (opened for writing without waiting).
    struct stat there {};
    if (::lstat(file.c_str(), &there) != 0 || S_ISDIR(there.st_mode) ||
        S_ISREG(there.st_mode) || ::unlink(file.c_str()) != 0) {
      return -1;
    }
  }
  return -1;
}

// One write of the whole text where the system allows it; errors are dropped.
void append(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t written = ::write(fd, text.data(), text.size());
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return;
    text.remove_prefix(static_cast<std::size_t>(written));
  }
}

void close_file(int fd) { ::close(fd); }

}  // namespace files

bool is_launcher_log(const std::string& name) {
  return name.size() > 8 && name.starts_with(kPrefix) && name.ends_with(kSuffix) &&
         core::files::is_valid_utf8(name);
}

// Leaves the `kKeep` launcher logs whose names sort last; with the zero-padded start time in the
// name that is the newest. Names compare as unsigned bytes.
void prune(const fs::path& logs) {
  auto names = files::list_names(logs);
  if (!names) return;
  std::erase_if(*names, [](const std::string& name) { return !is_launcher_log(name); });
  if (names->size() <= kKeep) return;
  std::sort(names->begin(), names->end());
  for (std::size_t i = 0; i + kKeep < names->size(); ++i) files::remove_file(logs / (*names)[i]);
}

std::chrono::steady_clock::time_point now(const MonotonicClock& clock) {
  return clock ? clock() : std::chrono::steady_clock::now();
}

}  // namespace

LauncherLog LauncherLog::open(const fs::path& logs, std::uint64_t start_unix,
                              MonotonicClock clock) {
  int fd = -1;
  fs::path path = logs / file_name(start_unix);
  if (files::make_folder(logs)) {
    prune(logs);
    fd = files::open_append(path);
  }
  return LauncherLog(fd >= 0 ? std::optional(std::move(path)) : std::nullopt, fd, std::move(clock));
}

LauncherLog::LauncherLog(std::optional<fs::path> path, int fd, MonotonicClock clock)
    : path_(std::move(path)), clock_(std::move(clock)), opened_(now(clock_)), fd_(fd) {}

LauncherLog::~LauncherLog() {
  if (fd_ >= 0) files::close_file(fd_);
}

std::string LauncherLog::file_name(std::uint64_t start_unix) {
  return fmt::format("{}{:012}{}", kPrefix, start_unix, kSuffix);
}

std::string LauncherLog::line(double seconds, std::string_view text) {
  return fmt::format("{:8.1f} {}\n", seconds, text);
}

void LauncherLog::write(std::string_view text) {
  const auto elapsed = std::max(now(clock_) - opened_, std::chrono::steady_clock::duration{});
  const auto whole = std::chrono::duration_cast<std::chrono::seconds>(elapsed);
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed - whole);
  const std::string entry =
      line(static_cast<double>(whole.count()) + static_cast<double>(nanos.count()) / 1e9, text);
  const std::lock_guard lock(file_mutex_);
  if (fd_ >= 0) files::append(fd_, entry);
}

bool LauncherLog::write_view_line(std::string_view text) {
  {
    const std::lock_guard lock(last_view_mutex_);
    if (last_view_line_ == text) return false;
    last_view_line_ = text;
  }
  write(text);
  return true;
}

}  // namespace front
