// The launcher log; see launcher_log.h.
#include "front/launcher_log.h"

#include <fmt/format.h>

#include <algorithm>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "core/files/files.h"  // is_valid_utf8
#include "platform/text_path.h"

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
    names.push_back(platform::text_path::to_text(it->path().filename()));
  }
  return names;
}

// Removes one file; a folder or a failure is left as it is.
void remove_file(const fs::path& folder, const std::string& name) {
  auto& system = platform::files::system();
  auto dir = system.open_dir(folder);
  if (!dir) return;
  auto there = system.status_at(*dir, name);
  if (!there || there->type == platform::files::Status::Type::Dir) return;
  (void)system.remove_at(*dir, name, there->type);
}

// None when the file cannot be opened. The log is the launcher's own file: whatever else stands
// at its name (a pipe that would hold the start until a reader came, a link) is removed and a
// file made in its place; a folder there is left alone and gives no log.
std::optional<platform::files::File> open_append(const fs::path& folder, const std::string& name) {
  using platform::files::Create;
  using platform::files::Status;
  auto& system = platform::files::system();
  auto dir = system.open_dir(folder);
  if (!dir) return std::nullopt;
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto file = system.create_at(*dir, name, attempt == 0 ? Create::Append : Create::New);
    if (file) return std::move(*file);
    auto there = system.status_at(*dir, name);
    if (!there || there->type == Status::Type::Dir || there->type == Status::Type::File ||
        !system.remove_at(*dir, name, there->type)) {
      return std::nullopt;
    }
  }
  return std::nullopt;
}

// One write of the whole text where the system allows it; errors are dropped.
void append(const platform::files::File& file, std::string_view text) {
  (void)platform::files::system().write(file, text);
}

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
  for (std::size_t i = 0; i + kKeep < names->size(); ++i) files::remove_file(logs, (*names)[i]);
}

std::chrono::steady_clock::time_point now(const MonotonicClock& clock) {
  return clock ? clock() : std::chrono::steady_clock::now();
}

}  // namespace

LauncherLog LauncherLog::open(const fs::path& logs, std::uint64_t start_unix,
                              MonotonicClock clock) {
  std::optional<platform::files::File> file;
  const std::string name = file_name(start_unix);
  if (files::make_folder(logs)) {
    prune(logs);
    file = files::open_append(logs, name);
  }
  std::optional<fs::path> path;
  if (file) path = logs / platform::text_path::to_path(name);
  return LauncherLog(std::move(path), std::move(file), std::move(clock));
}

LauncherLog::LauncherLog(std::optional<fs::path> path, std::optional<platform::files::File> file,
                         MonotonicClock clock)
    : path_(std::move(path)),
      clock_(std::move(clock)),
      opened_(now(clock_)),
      file_(std::move(file)) {}

LauncherLog::~LauncherLog() = default;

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
  if (file_) files::append(*file_, entry);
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
