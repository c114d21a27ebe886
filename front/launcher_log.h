// The launcher log: one plain-text file per run in the data folder's "logs", named
// "launcher-" + the start time in Unix seconds padded with zeros to at least 12 digits + ".log".
// Each line is the seconds since the log was opened, "%8.1f", a blank and an English sentence
// ("view ...", "failure ...", "signed in as ..."). Opening keeps only the four newest earlier
// launcher logs. The log never fails loudly: without a folder or file the launcher runs without
// a log and `path()` is none.
//
// Any thread writes. Lines are written whole and straight to the file, so they never interleave
// and the log is complete up to the last line when the process ends abruptly. Lock order: the
// last-view-line lock is released before the file lock is taken; neither is held while calling
// out.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "platform/files.h"

namespace front {

// The monotonic clock the log's line times are measured on; tests hand in their own.
using MonotonicClock = std::function<std::chrono::steady_clock::time_point()>;

class LauncherLog {
 public:
  // Prunes the earlier launcher logs in `logs` (made with its parents when missing) to the four
  // newest and opens this run's file for appending; a file of the same name (a start in the same
  // second) is continued. Never fails.
  [[nodiscard]] static LauncherLog open(const std::filesystem::path& logs, std::uint64_t start_unix,
                                        MonotonicClock clock = {});

  LauncherLog(const LauncherLog&) = delete;
  LauncherLog& operator=(const LauncherLog&) = delete;
  ~LauncherLog();

  // Appends one line; nothing when there is no file. A failed write loses that line only.
  void write(std::string_view text);

  // Writes a view line unless it is the same as the last view line written, so a running
  // download (whose view changes with every step of the bar) leaves one line. True when written.
  bool write_view_line(std::string_view text);

  // This run's log file; none when it could not be opened.
  [[nodiscard]] const std::optional<std::filesystem::path>& path() const { return path_; }

  // "launcher-001765600000.log" for a start at 1765600000.
  [[nodiscard]] static std::string file_name(std::uint64_t start_unix);
  // One line: the seconds right-aligned in 8 characters with one decimal, a blank, the text and
  // a line feed. Wider numbers are not cut.
  [[nodiscard]] static std::string line(double seconds, std::string_view text);

 private:
  LauncherLog(std::optional<std::filesystem::path> path, std::optional<platform::files::File> file,
              MonotonicClock clock);

  const std::optional<std::filesystem::path> path_;
  const MonotonicClock clock_;
  const std::chrono::steady_clock::time_point opened_;
  std::mutex file_mutex_;
  std::optional<platform::files::File> file_;  // guarded by file_mutex_; none without a file
  std::mutex last_view_mutex_;
  std::string last_view_line_;  // guarded by last_view_mutex_
};

}  // namespace front
