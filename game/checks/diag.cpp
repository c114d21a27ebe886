// The computer checks and the support report; see diag.h.
//
// The clock row compares with the "now" the caller read before the checks began, so the time the
// slow address checks take counts towards the difference (a computer that is just within the
// slack may fail after a long run; it never passes for a clock that was off at the start).
#include "game/checks/diag.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <limits>
#include <set>
#include <tuple>
#include <utility>

#include "core/files/files.h"
#include "core/files/records.h"
#include "core/version.h"
#include "game/java/launch.h"
#include "platform/platform.h"
#include "platform/text_path.h"
#include "platform/zip.h"
#include "proto/dates.h"

namespace game {
namespace {

namespace fs = std::filesystem;
using platform::files::Links;
using platform::files::Status;

namespace text {
// kind_name indexes this table with the numeric value of CheckKind, so the order here has to
// follow the order of the enumerators.
constexpr std::array<std::string_view, 9> kKindNames = {
    "space", "writing", "path", "list", "accounts", "dist", "source", "clock", "java"};

constexpr std::string_view kSpaceUnknown = "the system does not tell how much is free";
// Filled by check_space in this order: the space required, the space free, the folder.
constexpr std::string_view kSpaceShort = "needed {} MB, free {} MB in {}";
constexpr std::string_view kNotLatin = "{}: the path has letters other than Latin";
constexpr std::string_view kAddressError = "{}: {}";
constexpr std::string_view kAccountsStatus = "{}/api/v1/status";
constexpr std::string_view kNotInstalled = "the build is not installed yet";
constexpr std::string_view kClockSubject = "the clock of the computer";
constexpr std::string_view kNoTime = "the service did not tell the time";
constexpr std::string_view kClockOff = "the clock of the computer is {} s {} the service";
constexpr std::string_view kAhead = "ahead of";
constexpr std::string_view kBehind = "behind";

// The position in this table plus one is the month number in parse_http_date. The match is exact,
// so "jan" or "January" makes the whole date unreadable.
constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
constexpr std::string_view kGmt = "GMT";

// The report.
constexpr std::string_view kTitle = "Отчёт лаунчера для поддержки";
constexpr std::string_view kLauncher = "Лаунчер: {}";
constexpr std::string_view kSystem = "Система: {} {}";
constexpr std::string_view kTime = "Время: {} UTC";
constexpr std::string_view kDataFolder = "Папка данных: {}";
constexpr std::string_view kGameFolder = "Папка игры: {}";
constexpr std::string_view kChecks = "Диагностика:";
constexpr std::string_view kHome = "~";

constexpr std::string_view kSummaryEntry = "summary.txt";
constexpr std::string_view kSettingsEntry = "settings.json";
constexpr std::string_view kLauncherLogEntry = "launcher-logs/{}";
constexpr std::string_view kGameLogEntry = "{}/latest.log";
constexpr std::string_view kCrashReportEntry = "{}/crash-reports/{}";
constexpr std::string_view kJvmCrashEntry = "{}/{}";

constexpr std::string_view kInstances = "instances";
constexpr std::string_view kGameLogs = "game/logs";
constexpr std::string_view kLatestLog = "latest.log";
constexpr std::string_view kCrashReports = "game/crash-reports";
constexpr std::string_view kGame = "game";
constexpr std::string_view kLogSuffix = ".log";
constexpr std::string_view kJvmCrashPrefix = "hs_err_pid";
}  // namespace text

constexpr std::uint64_t kMiB = 1024 * 1024;
constexpr std::int64_t kInt64Max = std::numeric_limits<std::int64_t>::max();

// Values above the signed maximum become that maximum, so a huge count of free bytes can't turn
// into a negative row number.
std::int64_t clamp_signed(std::uint64_t value) {
  return value > static_cast<std::uint64_t>(kInt64Max) ? kInt64Max
                                                       : static_cast<std::int64_t>(value);
}

// Rounds up without adding to `bytes` first, which could wrap near the top of the range: 0 gives
// 0, 1 gives 1, 1048576 gives 1 and 1048577 gives 2.
std::uint64_t mib_up(std::uint64_t bytes) { return bytes / kMiB + (bytes % kMiB != 0 ? 1 : 0); }

// The code a failed address row carries, and whether its status is judged.
struct AddressRule {
  core::FailureCode code;
  // When false, a reply with any status passes, even a 404: the row then tells just that the
  // address answered.
  bool tests_status;
};

AddressRule rule_of(CheckKind kind) {
  switch (kind) {
    case CheckKind::List:
      return {core::FailureCode::Net01, true};
    case CheckKind::Accounts:
      return {core::FailureCode::Acc01, true};
    default:
      // Dist and Source rows land here, because run_checks asks for them with a bare base address
      // or origin, not with a document that must exist.
      return {core::FailureCode::Net02, false};
  }
}

// The nearest folder on the way up from `path`; the path itself when none is found.
fs::path nearest_folder(const core::Env& env, const fs::path& path) {
  // The game folder may not have been created yet, so the walk climbs until something on the way
  // is a folder. With only /a present, /a/b/c gives /a. Links are followed, so a link to a folder
  // counts as one.
  for (fs::path at = path; !at.empty(); at = at.parent_path()) {
    const auto status = env.files.status(at, Links::Follow);
    if (status && status->type == Status::Type::Dir) return at;
    // The parent of a root is the root itself, so without this test the loop would never end when
    // the root can't be read.
    if (at == at.parent_path()) break;
  }
  return path;
}

// A decimal number of at most nine digits with an optional leading "+".
std::optional<unsigned> date_number(std::string_view part) {
  if (part.starts_with('+')) part.remove_prefix(1);
  // Nine digits give at most 999999999, which fits a 32-bit unsigned, so the sum below can't
  // overflow. A lone "+" is empty by now and is refused.
  if (part.empty() || part.size() > 9) return std::nullopt;
  unsigned value = 0;
  for (char c : part) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  return value;
}

bool is_date_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

// `text` replaced everywhere by "~", left to right, never overlapping.
void replace_all(std::string& text, std::string_view what) {
  // An empty search text is found at every position without moving `from` forward, so the loop
  // below would not end.
  if (what.empty()) return;
  std::string out;
  std::size_t from = 0;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, from)) {
    out.append(text, from, at - from);
    // The parameter `text` does not hide the namespace here, since a name before "::" is looked up
    // among namespaces, types and templates only.
    out += text::kHome;
    from = at + what.size();
  }
  // Each match leaves `from` above zero, so zero means that nothing was found and the text can
  // stay as it is.
  if (from == 0) return;
  out.append(text, from);
  text = std::move(out);
}

std::string replace_char(std::string_view text, char what, std::string_view with) {
  std::string out;
  for (char c : text) {
    if (c == what) {
      out += with;
    } else {
      out += c;
    }
  }
  return out;
}

// `at_least` counts the whole name, suffix included.
bool ends_with_log(std::string_view name, std::size_t at_least) {
  return name.size() >= at_least && name.ends_with(text::kLogSuffix);
}

// One folder's plain-named entries that pass `keep`, read once; nothing when it cannot be read.
template <class Keep>
std::vector<Listed> listing(const core::Env& env, const fs::path& folder, Keep keep) {
  std::vector<Listed> out;
  auto dir = env.files.open_dir(folder);
  if (!dir) return out;
  auto names = env.files.list(*dir);
  if (!names) return out;
  for (const auto& name : *names) {
    // These names later become parts of archive entry names, so one with a separator, a space or a
    // leading dot is dropped before its status is even asked.
    if (!diag::is_plain_name(name)) continue;
    const auto status = env.files.status_at(*dir, name);
    // An entry whose status can't be read, for instance because it was removed after the listing,
    // is left out and the rest of the folder is still returned.
    if (!status || !keep(name, *status)) continue;
    out.push_back({.name = name,
                   .path = folder / platform::text_path::to_path(name),
                   .modified_seconds = status->modified_seconds,
                   .modified_nanos = status->modified_nanos});
  }
  return out;
}

// Newest first (last write, then name, then path, each descending), the first five kept.
std::vector<Listed> newest(std::vector<Listed> files) {
  // Comparing with ">" sorts in descending order. Name and path break ties between equal times, so
  // the choice of the files kept does not depend on the order the folder was read in.
  std::ranges::sort(files, [](const Listed& a, const Listed& b) {
    return std::tie(a.modified_seconds, a.modified_nanos, a.name, a.path.native()) >
           std::tie(b.modified_seconds, b.modified_nanos, b.name, b.path.native());
  });
  if (files.size() > diag::kNewest) files.resize(diag::kNewest);
  return files;
}

bool is_file(const Status& status) { return status.type == Status::Type::File; }

// The last `kTail` bytes of a file; an error when it cannot be opened or read. A link or a pipe
// put in the file's place after it was listed is refused rather than followed or waited on.
std::expected<std::string, core::IoError> read_tail(const core::Env& env, const fs::path& path) {
  auto file = env.files.open_regular(path);
  if (!file) return std::unexpected(std::move(file.error()));
  auto status = env.files.status_of(*file);
  if (!status) return std::unexpected(std::move(status.error()));
  // Skips straight to the last `kTail` bytes, so a very large log is not read from its start. The
  // size is a snapshot; growth after it is dealt with in the loop.
  if (status->size > diag::kTail) {
    if (auto moved = env.files.seek(*file, status->size - diag::kTail); !moved) {
      return std::unexpected(std::move(moved.error()));
    }
  }
  std::string bytes;
  std::array<std::uint8_t, 65536> piece{};
  // The buffer is cut back only once it holds twice `kTail`, which avoids shifting it after each
  // piece. It therefore stays below 2 * kTail + 65536 bytes, however fast the file grows.
  for (;;) {
    auto got = env.files.read(*file, piece);
    if (!got) return std::unexpected(std::move(got.error()));
    if (*got == 0) break;
    bytes.append(reinterpret_cast<const char*>(piece.data()), *got);
    // A file that grows while it is read still gives no more than its last `kTail` bytes.
    if (bytes.size() >= 2 * diag::kTail) bytes.erase(0, bytes.size() - diag::kTail);
  }
  // The loop may stop with anything below 2 * kTail bytes in hand, so the final cut is still
  // needed to keep the limit.
  if (bytes.size() > diag::kTail) bytes.erase(0, bytes.size() - diag::kTail);
  return bytes;
}

}  // namespace

namespace diag {

// A value beyond the table gives an empty name instead of reading past its end.
std::string_view kind_name(CheckKind kind) {
  const auto index = static_cast<std::size_t>(kind);
  return index < text::kKindNames.size() ? text::kKindNames[index] : std::string_view{};
}

// --- the checks ------------------------------------------------------------------------------

Check check_space(const core::Env& env, const fs::path& game_root, std::uint64_t needed) {
  Check row{.subject = core::files::display(game_root), .kind = CheckKind::Space};
  // Free space is asked of the nearest existing folder, since the game folder itself may still be
  // missing.
  const auto free = core::files::free_space(env, nearest_folder(env, game_root));
  if (!free) {
    row.outcome = CheckOutcome::skipped(std::string(text::kSpaceUnknown));
    return row;
  }
  // Set before the verdict, so a failed row carries the free bytes as well as a passed one.
  row.number = clamp_signed(*free);
  // The sum saturates, because a wrapped one would come out small and let a full disk pass.
  const std::uint64_t required = core::version::saturating_add(needed, kSpaceMargin);
  // With nothing to download the row passes whatever is free; the margin matters only when
  // `needed` is above zero.
  if (needed > 0 && *free < required) {
    row.outcome = CheckOutcome::failed(
        {core::FailureCode::Dsk01,
         fmt::format(text::kSpaceShort, mib_up(required), mib_up(*free), row.subject)});
  } else {
    row.outcome = CheckOutcome::passed();
  }
  return row;
}

// Writes nothing itself: the caller has already tried to prepare the folder, and the row repeats
// the failure of that attempt, or passes when there was none.
Check check_writing(const fs::path& game_root,
                    const std::optional<core::Failure>& prepare_failure) {
  return {
      .subject = core::files::display(game_root),
      .outcome = prepare_failure ? CheckOutcome::failed(*prepare_failure) : CheckOutcome::passed(),
      .kind = CheckKind::Writing};
}

Check check_path(const fs::path& game_root) {
  Check row{.subject = core::files::display(game_root), .kind = CheckKind::Path};
  const std::string bytes = platform::text_path::to_text(game_root);
  // The cast matters because char may be signed, and a byte such as 0xD0 would then be negative
  // and count as below 0x80. Any byte from 0x80 up fails the row, so an accented letter such as
  // "é" does too.
  const bool latin =
      std::ranges::all_of(bytes, [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  row.outcome = latin ? CheckOutcome::passed()
                      : CheckOutcome::failed(
                            {core::FailureCode::Dsk02, fmt::format(text::kNotLatin, row.subject)});
  return row;
}

// Trailing slashes are removed first, so that "host", "host/" and "host//" all give
// "host/api/v1/status".
std::string accounts_status_url(std::string_view accounts_url) {
  while (accounts_url.ends_with('/')) accounts_url.remove_suffix(1);
  return fmt::format(text::kAccountsStatus, accounts_url);
}

// Sends one probe and turns it into a row, and hands back the reply's date beside it so that
// run_checks can judge the clock without a request of its own.
AddressCheck check_address(const core::Env& env, const core::Agents& agents, CheckKind kind,
                           std::string_view address) {
  const auto rule = rule_of(kind);
  AddressCheck out{.check = {.subject = std::string(address), .kind = kind}};
  const auto start = env.clock.now();
  auto reply = core::net::probe(agents, address);
  if (!reply) {
    const auto& error = reply.error();
    // A TLS failure has its own code whatever the kind of row, and shows the bare detail; other
    // network errors take the code of the rule.
    const bool tls = error.kind == core::NetError::Kind::Tls;
    out.check.outcome = CheckOutcome::failed(
        {tls ? core::FailureCode::Tls01 : rule.code,
         fmt::format(text::kAddressError, address, tls ? error.detail : error.text())});
    return out;
  }
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(env.clock.now() - start);
  // The clock may be set back while the probe runs, which would make the time taken negative; such
  // a result is shown as 0.
  out.check.number = std::max<std::int64_t>(took.count(), 0);
  // Kept before the status is judged, so an answer that fails its row, such as a 500, can still
  // tell the time.
  out.date = std::move(reply->date);
  if (rule.tests_status && (reply->status < 200 || reply->status > 299)) {
    out.check.outcome = CheckOutcome::failed(
        {rule.code, fmt::format(text::kAddressError, address,
                                core::NetError::status_of(reply->status).text())});
  } else {
    out.check.outcome = CheckOutcome::passed();
  }
  return out;
}

Check check_java(const core::Env& env, const fs::path& instance, const proto::Platform& platform) {
  fs::path java;
  // Rebuilds the path from its parts to leave out "." and the empty part a trailing slash gives,
  // so "./bin/java" is shown as "bin/java" below the instance. A ".." is kept as it is.
  for (const auto& part : instance / platform.launch.java) {
    if (!part.empty() && part != ".") java /= part;
  }
  Check row{.subject = core::files::display(java), .kind = CheckKind::Java};
  const auto entry = core::files::entry_kind(env, java);
  // A file that isn't there is the usual state before an install, so the row is skipped, not
  // failed, and the probe is not started.
  if (!entry || entry->type != core::EntryKind::Type::File) {
    row.outcome = CheckOutcome::skipped(std::string(text::kNotInstalled));
    return row;
  }
  auto probed = launch::probe_java(env, instance, platform.launch);
  if (!probed) {
    row.outcome = CheckOutcome::failed(std::move(probed.error()));
    return row;
  }
  // The probe can succeed without giving a number; the row passes all the same and `number` is
  // left unset by this function.
  if (*probed) row.number = **probed;
  row.outcome = CheckOutcome::passed();
  return row;
}

Check clock_outcome(const std::optional<std::string>& date, std::uint64_t now) {
  Check row{.subject = std::string(text::kClockSubject), .kind = CheckKind::Clock};
  // A missing date and one that can't be parsed are treated alike: the row is skipped, since
  // neither proves the clock wrong.
  const auto service = date ? parse_http_date(*date) : std::nullopt;
  if (!service) {
    row.outcome = CheckOutcome::skipped(std::string(text::kNoTime));
    return row;
  }
  // Both values are unsigned, so the smaller is taken from the larger; the other way round would
  // wrap to a huge difference. A difference equal to kClockSlack still passes.
  const std::uint64_t apart = *service > now ? *service - now : now - *service;
  if (apart > kClockSlack) {
    row.outcome = CheckOutcome::failed(
        {core::FailureCode::Clk01,
         fmt::format(text::kClockOff, apart, *service < now ? text::kAhead : text::kBehind)});
  } else {
    row.outcome = CheckOutcome::passed();
  }
  const auto limit = static_cast<std::uint64_t>(kInt64Max);
  // Positive when the computer is ahead: now 1000 and service 400 give 600, swapped they give
  // -600. With both values in signed range the subtraction can't overflow. Passed rows get the
  // number too.
  if (now <= limit && *service <= limit) {
    row.number = static_cast<std::int64_t>(now) - static_cast<std::int64_t>(*service);
  }
  return row;
}

// Days since 1970-01-01 in the Gregorian calendar, negative before it. For 1970-01-01 the year
// becomes 1969, so era is 4, year_of_era 369, day_of_year 306 and day_of_era 135080; 4 * 146097 +
// 135080 - 719468 is 0.
std::int64_t days_from_civil(std::int64_t year, unsigned month, unsigned day) {
  // Counted in eras of 400 years from 0000-03-01, so that the leap day ends a year.
  year -= month <= 2 ? 1 : 0;
  // Division truncates towards zero, so negative years are shifted by 399 first to round down;
  // year -1 then belongs to era -1 and year_of_era stays within 0 to 399.
  const std::int64_t era = (year >= 0 ? year : year - 399) / 400;
  const auto year_of_era = static_cast<std::uint64_t>(year - era * 400);
  // March is month 0 here, and (153 * m + 2) / 5 is the number of days before month m: 0 for
  // March, 31 for April, 61 for May. `day` must be at least 1, as the arithmetic is unsigned.
  const std::uint64_t day_of_year = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5 + day - 1;
  const std::uint64_t day_of_era =
      year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;
  // An era has 146097 days, and 719468 is the number of days from 0000-03-01 to 1970-01-01.
  return era * 146097 + static_cast<std::int64_t>(day_of_era) - 719468;
}

// Accepts the one form "Fri, 02 Jan 1970 01:00:05 GMT", which gives 86400 + 3600 + 5 = 90005
// seconds. Any run of spaces separates the parts, and the weekday must be present but is not
// compared with the date.
std::optional<std::uint64_t> parse_http_date(std::string_view date) {
  std::vector<std::string_view> parts;
  for (std::size_t at = 0; at < date.size();) {
    if (is_date_space(date[at])) {
      ++at;
      continue;
    }
    std::size_t end = at;
    while (end < date.size() && !is_date_space(date[end])) ++end;
    parts.push_back(date.substr(at, end - at));
    at = end;
  }
  if (parts.size() != 6 || parts[5] != text::kGmt) return std::nullopt;
  const auto day = date_number(parts[1]);
  const auto month = std::ranges::find(text::kMonths, parts[2]);
  const auto year = date_number(parts[3]);
  // The lower bound on the year keeps the day count from being negative, which the cast to
  // unsigned at the end relies on.
  if (!day || *day < 1 || *day > 31 || month == text::kMonths.end() || !year || *year < 1970 ||
      *year > 9999) {
    return std::nullopt;
  }
  std::array<unsigned, 3> clock{};
  std::string_view time = parts[4];
  for (std::size_t i = 0; i < clock.size(); ++i) {
    const auto colon = time.find(':');
    const bool last = i + 1 == clock.size();
    // A colon must follow the first two numbers and must not follow the third, so both "10:20" and
    // "10:20:30:40" are refused.
    if (last != (colon == std::string_view::npos)) return std::nullopt;
    const auto number = date_number(time.substr(0, colon));
    if (!number) return std::nullopt;
    clock[i] = *number;
    if (!last) time.remove_prefix(colon + 1);
  }
  // A second of 60 is allowed for leap seconds; in the sum below it equals the first second of the
  // next minute.
  if (clock[0] > 23 || clock[1] > 59 || clock[2] > 60) return std::nullopt;
  const auto month_number = static_cast<unsigned>(month - text::kMonths.begin()) + 1;
  const std::int64_t days = days_from_civil(*year, month_number, *day);
  return static_cast<std::uint64_t>(days) * 86400 + clock[0] * 3600ull + clock[1] * 60ull +
         clock[2];
}

std::optional<std::string> origin(std::string_view address) {
  const auto separator = address.find("://");
  if (separator == std::string_view::npos || separator == 0) return std::nullopt;
  const auto rest = address.substr(separator + 3);
  const auto authority = rest.substr(0, rest.find_first_of("/?#"));
  if (authority.empty()) return std::nullopt;
  return std::string(address.substr(0, separator + 3)) + std::string(authority);
}

std::vector<std::string> source_origins(const proto::Platform& platform) {
  // Many files usually share a host, so the set leaves one probe for each distinct origin and puts
  // the rows in sorted order. Files whose source is not a download add nothing.
  std::set<std::string> found;
  for (const auto& file : platform.files) {
    const auto* download = std::get_if<proto::Source::Download>(&file.source.kind);
    if (download == nullptr) continue;
    for (const auto& url : download->urls) {
      if (auto at = origin(url)) found.insert(std::move(*at));
    }
  }
  return {found.begin(), found.end()};
}

std::vector<Check> run_checks(const core::Env& env, const ChecksInput& input) {
  std::vector<Check> rows;
  rows.push_back(check_space(env, input.game_root, input.needed));
  rows.push_back(check_writing(input.game_root, input.prepare_failure));
  rows.push_back(check_path(input.game_root));

  // The clock is judged by the first catalog answer that is dated, or the account service's.
  std::optional<std::string> date;
  for (const auto& url : input.catalog_urls) {
    auto asked = check_address(env, input.agents, CheckKind::List, url);
    // Only the first dated catalog answer is kept; later ones still get their rows.
    if (!date) date = std::move(asked.date);
    rows.push_back(std::move(asked.check));
  }
  if (input.catalog) {
    auto accounts = check_address(env, input.agents, CheckKind::Accounts,
                                  accounts_status_url(input.catalog->accounts_url));
    // A dated answer of the account service replaces the catalog's date; an undated one leaves it
    // in place.
    if (accounts.date) date = std::move(accounts.date);
    rows.push_back(std::move(accounts.check));
    for (const auto& url : input.catalog->dist_urls) {
      rows.push_back(check_address(env, input.agents, CheckKind::Dist, url).check);
    }
  }
  if (input.build) {
    for (const auto& at : source_origins(input.build->platform)) {
      rows.push_back(check_address(env, input.agents, CheckKind::Source, at).check);
    }
    rows.push_back(check_java(env, input.build->instance, input.build->platform));
  }
  // Has to come after the address rows, since they supply the date; if none of them did, the row
  // is skipped.
  rows.push_back(clock_outcome(date, input.now));
  return rows;
}

// --- the support report ----------------------------------------------------------------------

bool is_plain_name(std::string_view name) {
  // Refusing a leading dot also rules out "." and "..", and the letters allowed below include no
  // separator, so an accepted name is always a single path component.
  if (name.empty() || name.front() == '.') return false;
  return std::ranges::all_of(name, [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '_' || c == '.';
  });
}

std::string mask_home(std::string_view text, const std::optional<fs::path>& home) {
  std::string out(text);
  if (!home) return out;
  const std::string home_text = platform::text_path::to_text(*home);
  if (!core::files::is_valid_utf8(home_text)) return out;
  std::string_view path = home_text;
  while (!path.empty() && (path.back() == '\\' || path.back() == '/')) path.remove_suffix(1);
  // A home of "/" is empty by now, and a single character would be replaced all over the text, so
  // such a home masks nothing.
  if (path.size() <= 1) return out;
  std::vector<std::string> spellings;
  // The same folder may be written with escaped backslashes, as in JSON, with forward slashes, or
  // as it is. The doubled form goes first: a short path such as \a is also found inside \\a and
  // would leave a stray backslash there.
  for (std::string spelling :
       {replace_char(path, '\\', "\\\\"), replace_char(path, '\\', "/"), std::string(path)}) {
    // Without a backslash in the path all three spellings are equal, so comparing with the last
    // one kept is enough to drop the repeats.
    if (spellings.empty() || spellings.back() != spelling) spellings.push_back(std::move(spelling));
  }
  for (const auto& spelling : spellings) replace_all(out, spelling);
  return out;
}

std::string report_text(const ReportInput& input) {
  const std::string_view platform_name = platform::kPlatformName;
  // The name is split at its first dash, so "a-b-c" gives "a" and "b-c". Without a dash the whole
  // name is the system and the machine part is empty.
  const auto dash = platform_name.find('-');
  const auto system = platform_name.substr(0, dash);
  const auto machine =
      dash == std::string_view::npos ? std::string_view{} : platform_name.substr(dash + 1);
  std::vector<std::string> lines = {
      std::string(text::kTitle),
      fmt::format(text::kLauncher, core::version::launcher_version()),
      fmt::format(text::kSystem, system, machine),
      fmt::format(text::kTime, proto::format_datetime(input.now)),
      fmt::format(text::kDataFolder, core::files::display(input.data.path())),
  };
  if (input.game_root) {
    lines.push_back(fmt::format(text::kGameFolder, core::files::display(*input.game_root)));
  }
  lines.emplace_back();
  lines.emplace_back(text::kChecks);
  lines.insert(lines.end(), input.check_lines.begin(), input.check_lines.end());
  std::string out;
  for (const auto& line : lines) {
    out += line;
    out += '\n';
  }
  // Masking the finished text covers the folder lines and the check lines handed in by the caller
  // in one pass.
  return mask_home(out, input.home);
}

// Tests each step on the way down, so "game/logs" needs `game` to be a folder before `game/logs`
// is looked at. Empty parts are skipped, and an empty `relative` returns `base` untested.
std::optional<fs::path> folder_below(const core::Env& env, const fs::path& base,
                                     std::string_view relative) {
  fs::path at = base;
  // After the last part `start` becomes size + 1, which is what ends a loop that runs while
  // `start` is at most the size.
  for (std::size_t start = 0; start <= relative.size();) {
    auto end = relative.find('/', start);
    if (end == std::string_view::npos) end = relative.size();
    if (end > start) {
      at /= relative.substr(start, end - start);
      const auto entry = core::files::entry_kind(env, at);
      if (!entry || entry->type != core::EntryKind::Type::Dir) return std::nullopt;
    }
    start = end + 1;
  }
  return at;
}

std::vector<Listed> list_logs(const core::DataDir& data) {
  return newest(listing(data.env(), data.logs(), [](std::string_view name, const Status& status) {
    return is_file(status) && ends_with_log(name, 4);
  }));
}

std::vector<Listed> list_crash_reports(const core::Env& env, const fs::path& instance) {
  const auto folder = folder_below(env, instance, text::kCrashReports);
  if (!folder) return {};
  return newest(listing(env, *folder,
                        [](std::string_view, const Status& status) { return is_file(status); }));
}

std::vector<Listed> list_jvm_crash_logs(const core::Env& env, const fs::path& instance) {
  const auto folder = folder_below(env, instance, text::kGame);
  if (!folder) return {};
  return newest(listing(env, *folder, [](std::string_view name, const Status& status) {
    // The prefix and the suffix can't overlap, so the shortest name that passes is
    // "hs_err_pid.log"; the length of 10 adds no limit beyond these two tests.
    return is_file(status) && ends_with_log(name, 10) && name.starts_with(text::kJvmCrashPrefix);
  }));
}

std::vector<Listed> list_instances(const core::Env& env, const fs::path& game_root) {
  const auto folder = folder_below(env, game_root, text::kInstances);
  if (!folder) return {};
  auto found = listing(env, *folder, [](std::string_view, const Status& status) {
    return status.type == Status::Type::Dir;
  });
  // Sorted by name and not cut to the newest few, so each instance listed gets its entries, in the
  // same order on each run.
  std::ranges::sort(found, [](const Listed& a, const Listed& b) {
    return std::tie(a.name, a.path.native()) < std::tie(b.name, b.path.native());
  });
  return found;
}

void add_file(const core::Env& env, std::vector<ReportEntry>& entries, std::string name,
              const fs::path& file, const std::optional<fs::path>& home) {
  auto bytes = read_tail(env, file);
  // A file that has vanished or can't be read is left out, so one bad log doesn't cost the player
  // the whole report.
  if (!bytes) return;
  // The tail may begin in the middle of a multi-byte character, so the bytes are made into text
  // before the home folder is masked.
  entries.push_back({std::move(name), mask_home(core::files::lossy_text(*bytes), home)});
}

std::vector<ReportEntry> collect_entries(const ReportInput& input) {
  const core::Env& env = input.data.env();
  std::vector<ReportEntry> entries;
  entries.push_back({std::string(text::kSummaryEntry), report_text(input)});
  // Settings that can't be encoded are left out without an error; the summary and the logs still
  // go in.
  if (auto settings = core::records::encode(input.data.load_settings())) {
    entries.push_back({std::string(text::kSettingsEntry), mask_home(*settings + "\n", input.home)});
  }
  for (const auto& log : list_logs(input.data)) {
    add_file(env, entries, fmt::format(text::kLauncherLogEntry, log.name), log.path, input.home);
  }
  // Everything below is found through the game folder, so without one the report ends with the
  // launcher's own files.
  if (!input.game_root) return entries;
  for (const auto& instance : list_instances(env, *input.game_root)) {
    if (const auto logs = folder_below(env, instance.path, text::kGameLogs)) {
      const auto latest = *logs / text::kLatestLog;
      const auto entry = core::files::entry_kind(env, latest);
      // The log is opened by a fixed name instead of coming from `listing`, so its type is tested
      // here.
      if (entry && entry->type == core::EntryKind::Type::File) {
        add_file(env, entries, fmt::format(text::kGameLogEntry, instance.name), latest, input.home);
      }
    }
    for (const auto& report : list_crash_reports(env, instance.path)) {
      add_file(env, entries, fmt::format(text::kCrashReportEntry, instance.name, report.name),
               report.path, input.home);
    }
    for (const auto& log : list_jvm_crash_logs(env, instance.path)) {
      add_file(env, entries, fmt::format(text::kJvmCrashEntry, instance.name, log.name), log.path,
               input.home);
    }
  }
  return entries;
}

std::expected<std::vector<std::string>, core::IoError> write_report(const ReportInput& input,
                                                                    const fs::path& archive) {
  const core::Env& env = input.data.env();
  const auto entries = collect_entries(input);
  std::vector<platform::zip::Entry> parts;
  std::vector<std::string> names;
  // `names` is filled alongside `parts`, so the caller gets the entry names in archive order.
  for (const auto& entry : entries) {
    parts.push_back({entry.name, entry.bytes});
    names.push_back(entry.name);
  }
  // The archive is built in memory before the disk is touched, so a failure here leaves whatever
  // is at `archive` as it was.
  auto bytes = platform::zip::archive(parts);
  if (!bytes)
    return std::unexpected(core::IoError::make(core::IoKind::Other, std::move(bytes.error().text)));

  // The player chose a folder that exists; one that does not is the system's error, never made.
  const fs::path parent = archive.parent_path().empty() ? fs::path(".") : archive.parent_path();
  // Opened only to see that the folder is there and to return the system's error if not. A bare
  // file name has an empty parent, hence the "." above.
  if (auto folder = env.files.open_dir(parent); !folder) {
    return std::unexpected(std::move(folder.error()));
  }
  if (auto written = core::files::write_atomic(env, archive, *bytes); !written) {
    return std::unexpected(std::move(written.error()));
  }
  return names;
}

}  // namespace diag
}  // namespace game
