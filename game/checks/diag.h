// The computer checks and the support report: what stands between this computer and a working
// game (free space, writing and the letters of the game folder, the addresses of the network,
// the build's Java, the clock), and one zip archive for support with a summary, the settings and
// the newest logs.
//
// Contract:
// - `diag::run_checks` never fails: every problem is the outcome of its row, and the next check
//   runs. Rows come in a fixed order (see `run_checks`), which is not the order of `CheckKind`.
//   Requests are made one after another on the caller's thread; nothing is shared.
// - The checks change nothing on the computer; the report reads files and writes only the
//   archive, and only through the environment.
// - Whatever goes into the report (summary, settings, logs) has the player's home folder
//   replaced by "~" in each of its spellings (`mask_home`).
// - The archive is made whole in memory, written to a temporary file beside the chosen path,
//   flushed and only then renamed over it: a failure leaves a file that was there as it was and
//   no half archive behind. The folder of the path is never made.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/env.h"
#include "core/failure.h"
#include "core/files/data_dir.h"
#include "core/net/http.h"
#include "proto/manifest.h"

namespace game {

// Which check a row is; the numbers are fixed, and `diag::kind_name` gives each an English name
// for the tests.
enum class CheckKind : std::uint8_t {
  Space = 0,     // free space for the build
  Writing = 1,   // the game folder can be prepared and written
  Path = 2,      // the game folder's path has Latin letters only
  List = 3,      // one catalog address
  Accounts = 4,  // the account service
  Dist = 5,      // one distribution address
  Source = 6,    // one download source of the build
  Clock = 7,     // the computer's clock
  Java = 8,      // the build's Java
};

// The verdict of one row.
struct CheckOutcome {
  struct Passed {
    friend bool operator==(const Passed&, const Passed&) = default;
  };
  // The check could not tell.
  struct Skipped {
    std::string reason;
    friend bool operator==(const Skipped&, const Skipped&) = default;
  };
  struct Failed {
    core::Failure failure;
    friend bool operator==(const Failed&, const Failed&) = default;
  };

  std::variant<Passed, Skipped, Failed> verdict{};

  [[nodiscard]] static CheckOutcome passed() { return {Passed{}}; }
  [[nodiscard]] static CheckOutcome skipped(std::string reason) {
    return {Skipped{std::move(reason)}};
  }
  [[nodiscard]] static CheckOutcome failed(core::Failure failure) {
    return {Failed{std::move(failure)}};
  }

  friend bool operator==(const CheckOutcome&, const CheckOutcome&) = default;
};

// One row of the computer checks.
struct Check {
  // By kind: space, the free bytes; list, accounts, dist and source, the milliseconds from the
  // request to the answer; java, the major version; clock, the computer's clock minus the
  // service's in seconds (positive when the computer is ahead). None for writing and path, and
  // whenever the value is unknown.
  std::optional<std::int64_t> number{};
  // What was checked: the game folder (space, writing, path), the address asked, the Java path,
  // or "the clock of the computer".
  std::string subject{};
  CheckOutcome outcome{};
  CheckKind kind = CheckKind::Space;

  friend bool operator==(const Check&, const Check&) = default;
};

// What the caller copies out of its state for the checks.
struct ChecksInput {
  // The addresses of the last accepted catalog.
  struct CatalogAddresses {
    std::string accounts_url;
    std::vector<std::string> dist_urls;
  };
  // The selected build as the last quick check found it.
  struct Build {
    std::filesystem::path instance;
    proto::Platform platform;  // the build's files for this computer
  };

  const core::Agents& agents;
  std::vector<std::string> catalog_urls{};  // the brand's, in order
  std::filesystem::path game_root{};
  std::optional<core::Failure> prepare_failure{};  // of preparing the game folder just before
  std::optional<CatalogAddresses> catalog{};
  std::optional<Build> build{};
  std::uint64_t needed = 0;  // bytes the selected build still needs
  std::uint64_t now = 0;     // the wall clock in Unix seconds, read before the checks
};

// The address check's row and the answer's "date" header, when one came.
struct AddressCheck {
  Check check;
  std::optional<std::string> date{};
};

// What the report is made from; a copy of the caller's state.
struct ReportInput {
  core::DataDir data;
  // The computer checks of the summary, a line each, in the words and order the player saw them
  // in (the caller's: the report writes them as given, masked with the rest).
  std::vector<std::string> check_lines{};
  std::optional<std::filesystem::path> game_root{};
  std::optional<std::filesystem::path> home{};  // the player's home folder
  std::uint64_t now = 0;                        // Unix seconds
};

// One entry of the report: its name in the archive ("/" between folders) and its UTF-8 text.
struct ReportEntry {
  std::string name;
  std::string bytes;
  friend bool operator==(const ReportEntry&, const ReportEntry&) = default;
};

// An entry of a folder listing.
struct Listed {
  std::string name;
  std::filesystem::path path;
  // The last write: seconds since 1970 (negative before) and nanoseconds into that second.
  std::int64_t modified_seconds = 0;
  std::uint32_t modified_nanos = 0;
  friend bool operator==(const Listed&, const Listed&) = default;
};

namespace diag {

// Free space asked for beyond what the build needs.
inline constexpr std::uint64_t kSpaceMargin = 64ull * 1024 * 1024;
// Largest difference between the clocks that passes, in seconds.
inline constexpr std::uint64_t kClockSlack = 300;
// What one file gives the report: its last bytes.
inline constexpr std::uint64_t kTail = 1024 * 1024;
// How many files of a listing the report takes.
inline constexpr std::size_t kNewest = 5;

// "space", "writing", "path", "list", "accounts", "dist", "source", "clock", "java".
[[nodiscard]] std::string_view kind_name(CheckKind kind);

// Every row, in this order: space, writing, path, a list row per catalog address; with the
// catalog's addresses, accounts and a dist row per distribution address; with the build, a
// source row per origin of its download addresses, then java; clock last.
[[nodiscard]] std::vector<Check> run_checks(const core::Env& env, const ChecksInput& input);

// Free space at the nearest existing folder on the way up from the game folder, against
// `needed` plus `kSpaceMargin`: DSK-01 "needed {} MB, free {} MB in {}" when short; passes
// whatever is free when nothing is needed; skipped when the system does not tell.
[[nodiscard]] Check check_space(const core::Env& env, const std::filesystem::path& game_root,
                                std::uint64_t needed);

// The writing row: the preparation's own failure, else passed.
[[nodiscard]] Check check_writing(const std::filesystem::path& game_root,
                                  const std::optional<core::Failure>& prepare_failure);

// DSK-02 "{path}: the path has letters other than Latin" unless the path is all ASCII.
[[nodiscard]] Check check_path(const std::filesystem::path& game_root);

// "{accounts}/api/v1/status" with the trailing "/" of the address removed.
[[nodiscard]] std::string accounts_status_url(std::string_view accounts_url);

// One GET of `address` for a row of `kind` (List, Accounts, Dist or Source). A TLS refusal is
// TLS-01 "{address}: {the TLS error}"; another network error the row's code (NET-01, ACC-01,
// NET-02) with "{address}: {error}"; list and accounts also fail on a status outside 200-299
// ("{address}: server answered {status}"), dist and source pass on any answer.
[[nodiscard]] AddressCheck check_address(const core::Env& env, const core::Agents& agents,
                                         CheckKind kind, std::string_view address);

// The build's Java (`launch.java` in the instance folder): the probe's verdict and major
// version when a file stands there, else skipped "the build is not installed yet".
[[nodiscard]] Check check_java(const core::Env& env, const std::filesystem::path& instance,
                               const proto::Platform& platform);

// The clock row from the kept "date" header: CLK-01 "the clock of the computer is {} s {} the
// service" ("ahead of" or "behind") beyond `kClockSlack`; skipped "the service did not tell the
// time" without a header that parses.
[[nodiscard]] Check clock_outcome(const std::optional<std::string>& date, std::uint64_t now);

// An HTTP date ("Sun, 06 Nov 1994 08:49:37 GMT") as Unix seconds; none unless it has exactly
// the six parts of that form with numbers in their bounds (years 1970 to 9999).
[[nodiscard]] std::optional<std::uint64_t> parse_http_date(std::string_view text);

// Days from 1970-01-01 to the day, in the proleptic Gregorian calendar.
[[nodiscard]] std::int64_t days_from_civil(std::int64_t year, unsigned month, unsigned day);

// "{scheme}://{authority}" of an address, both as written; none when either is empty.
[[nodiscard]] std::optional<std::string> origin(std::string_view address);

// The origins of every download address of the platform's files, sorted by their bytes, each
// once.
[[nodiscard]] std::vector<std::string> source_origins(const proto::Platform& platform);

// --- the support report --------------------------------------------------------------------

// Gathers the entries and writes the archive at `archive`; the names written, in order, or the
// error that stopped it (an archive writer's complaint is an error of kind Other with its text).
[[nodiscard]] std::expected<std::vector<std::string>, core::IoError> write_report(
    const ReportInput& input, const std::filesystem::path& archive);

// The entries in the archive's order: "summary.txt", "settings.json", up to five launcher logs
// as "launcher-logs/{name}", then per instance "{instance}/latest.log", up to five
// "{instance}/crash-reports/{name}" and up to five "{instance}/{hs_err_pid…log}". A file or
// folder that cannot be read is left out without a word.
[[nodiscard]] std::vector<ReportEntry> collect_entries(const ReportInput& input);

// The summary: version, system, time, folders and the checks' lines under "Диагностика:",
// masked.
[[nodiscard]] std::string report_text(const ReportInput& input);

// `text` with every occurrence of the home folder replaced by "~": first as written inside JSON
// strings ("\" doubled), then with "/" for "\", then as it is; exact bytes and letter case.
[[nodiscard]] std::string mask_home(std::string_view text,
                                    const std::optional<std::filesystem::path>& home);

// Appends the entry `name` with the last `kTail` bytes of `file` as text (ill-formed UTF-8
// replaced), masked; nothing when the file cannot be read.
void add_file(const core::Env& env, std::vector<ReportEntry>& entries, std::string name,
              const std::filesystem::path& file, const std::optional<std::filesystem::path>& home);

// Not empty, not beginning with ".", only ASCII letters, digits, "-", "_" and ".".
[[nodiscard]] bool is_plain_name(std::string_view name);

// `relative` ("/" between names) below `base` when every piece of the way is a folder and no
// link; none otherwise.
[[nodiscard]] std::optional<std::filesystem::path> folder_below(const core::Env& env,
                                                                const std::filesystem::path& base,
                                                                std::string_view relative);

// The listings the report takes its files from. The three file listings come newest first (by
// last write, then name, then path, each descending) and keep five; the instances come by name.
[[nodiscard]] std::vector<Listed> list_logs(const core::DataDir& data);
[[nodiscard]] std::vector<Listed> list_crash_reports(const core::Env& env,
                                                     const std::filesystem::path& instance);
[[nodiscard]] std::vector<Listed> list_jvm_crash_logs(const core::Env& env,
                                                      const std::filesystem::path& instance);
[[nodiscard]] std::vector<Listed> list_instances(const core::Env& env,
                                                 const std::filesystem::path& game_root);

}  // namespace diag
}  // namespace game
