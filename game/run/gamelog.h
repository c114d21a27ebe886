// How a game ended, read after its process is gone: the exit note the game side leaves in
// "game/launcher-exit.json", the crash report the game or its Java runtime left, the
// classification of the end, and after a crash the cause to name and the last lines of the game
// log to show, each marked for colour.
//
// Contract: reading after the game never fails. A missing, oversized, unreadable or malformed
// note is no note; a missing "crash-reports" folder is no report; an unreadable log is empty
// text. Nothing here writes.
//
// A crash report counts only when it was last written at or after the game's start less 2 s:
// process ids are reused, and an old "hs_err_pid{pid}.log" or an old file in "crash-reports"
// must not be shown as this game's crash.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/account/calls.h"
#include "core/env.h"
#include "core/failure.h"
#include "core/files/files.h"
#include "core/files/records.h"

namespace game {

// What the play sequence knows once the game process has ended.
struct EndFacts {
  std::string status;                          // "exit code: {}"
  std::optional<std::filesystem::path> crash;  // by `gamelog::crash_report`
  // The account service ended the game's ticket through the heartbeat.
  std::optional<core::HeartbeatOutcome::Revoked> ticket_end;
  std::optional<core::Note> note;  // by `gamelog::read_note`
  bool closed = false;       // the launcher stopped the game
  bool clean = false;        // the process ended with exit code 0
};

// How a crash line is coloured, in this order.
enum class LineMark : std::uint8_t { Plain, Warn, Error, Stack };

struct CrashLine {
  std::string text;  // cleaned: no control characters, at most 400 characters and "…"
  LineMark mark = LineMark::Plain;
  friend bool operator==(const CrashLine&, const CrashLine&) = default;
};

struct CrashCause {
  // The Java heap or memory ran out.
  struct Memory {
    friend bool operator==(const Memory&, const Memory&) = default;
  };
  // A signal name, an exception class's simple name, or the exit status.
  struct Unknown {
    std::string sign;
    friend bool operator==(const Unknown&, const Unknown&) = default;
  };
  std::variant<Memory, Unknown> kind;
  friend bool operator==(const CrashCause&, const CrashCause&) = default;
};

struct ExitAnalysis {
  std::vector<CrashLine> lines;  // at most 200, in the log's order
  CrashCause cause;
  friend bool operator==(const ExitAnalysis&, const ExitAnalysis&) = default;
};

namespace gamelog {

inline constexpr std::uint64_t kTailLimit = 256 * 1024;

// The exit note of an instance folder, format 1 only; none for anything else, a file over
// 64 KiB included.
[[nodiscard]] std::optional<core::Note> read_note(const core::Env& env,
                                                  const std::filesystem::path& instance);

// The crash report of the game with process id `pid` started at `started` (wall clock):
// "game/hs_err_pid{pid}.log", else the newest file of "game/crash-reports" (between two as
// new, the one whose path sorts last); either only when last written at or after `started`
// less 2 s. Links and folders are never reports.
[[nodiscard]] std::optional<std::filesystem::path> crash_report(
    const core::Env& env, const std::filesystem::path& instance,
    std::chrono::system_clock::time_point started, std::uint32_t pid);

// The first that applies: the ticket's end (Refused with its Russian text), the launcher's close
// (Closed), a clean exit without a report (Refused by a disconnect note with a reason, else
// Quit), else Crashed.
[[nodiscard]] core::GameEnd classify_end(const EndFacts& facts);

// The cause and the marked last lines of a crash, from the game log and an optional crash
// report; `status` is the sign when nothing else names one.
[[nodiscard]] ExitAnalysis analyse_exit(const core::Env& env, const std::filesystem::path& log,
                                        const std::optional<std::filesystem::path>& second,
                                        std::string_view status);

// The last `limit` bytes of a file as text; ill-formed UTF-8 becomes U+FFFD, a character cut
// at the start of the tail one U+FFFD.
[[nodiscard]] std::expected<std::string, core::IoError> read_tail(const core::Env& env,
                                                                  const std::filesystem::path& path,
                                                                  std::uint64_t limit);

// The last 200 lines of `text`, cleaned and marked.
[[nodiscard]] std::vector<CrashLine> mark_lines(std::string_view text);

// The simple name of the exception class a line names ("IllegalStateException" for
// "Exception in thread \"main\" java.lang.IllegalStateException: boom"); none when the line
// names no class in a package that ends in "Exception" or "Error".
[[nodiscard]] std::optional<std::string> exception_name(std::string_view line);

}  // namespace gamelog
}  // namespace game
