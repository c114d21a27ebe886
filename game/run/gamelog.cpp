// The game end analysis. Every file is read through the environment by the few functions of
// `files` below; characters are decoded by proto/utf8.h.
#include "game/run/gamelog.h"

#include <algorithm>
#include <array>
#include <span>
#include <utility>

#include <fmt/format.h>

#include "core/account/client.h"
#include "platform/text_path.h"
#include "proto/utf8.h"

namespace game::gamelog {
namespace {

namespace fs = std::filesystem;
using WallClock = std::chrono::system_clock;

constexpr std::string_view kNoteFile = "game/launcher-exit.json";
// A note of exactly 65536 bytes is still read; one byte more and `read_small` gives nothing.
constexpr std::uint64_t kNoteLimit = 65536;
constexpr std::uint32_t kNoteFormat = 1;
constexpr std::string_view kDisconnect = "disconnect";
constexpr std::string_view kGameFolder = "game";
// The braces take the process id, so pid 4711 looks for hs_err_pid4711.log.
constexpr std::string_view kHsErr = "hs_err_pid{}.log";
constexpr std::string_view kCrashReports = "crash-reports";
// How far before the start of the game a report may be dated and still count: with a start at
// 12:00:10, one written at 12:00:08 is taken and one at 12:00:07 is not.
constexpr auto kReportTolerance = std::chrono::seconds(2);

constexpr std::array<std::string_view, 3> kMemoryTexts = {
    "java.lang.OutOfMemoryError: Java heap space",
    "java.lang.OutOfMemoryError: GC overhead limit exceeded",
    "java.lang.OutOfMemoryError: Direct buffer memory",
};
// The order matters: `first_of` returns the first entry of this list that occurs anywhere in the
// text, not the one that stands first in the text. `mark_of` uses the same names as prefixes.
constexpr std::array<std::string_view, 5> kSignals = {
    "SIGSEGV", "SIGBUS", "SIGILL", "SIGABRT", "EXCEPTION_ACCESS_VIOLATION",
};
constexpr std::string_view kFatalError = "A fatal error";
constexpr std::string_view kCausedBy = "Caused by: ";
constexpr std::string_view kThreadPrefix = "Exception in thread \"";
constexpr std::string_view kThreadEnd = "\" ";
constexpr std::string_view kExceptionEnd = "Exception";
constexpr std::string_view kErrorEnd = "Error";
constexpr std::string_view kStackAt = "at ";
constexpr std::string_view kMoreStart = "...";
constexpr std::string_view kMoreEnd = "more";
constexpr std::string_view kErrorTags[] = {"/ERROR]", "/FATAL]"};
constexpr std::string_view kWarnTag = "/WARN]";
constexpr std::string_view kEllipsis = "\xE2\x80\xA6";  // …
constexpr std::string_view kTabSpaces = "    ";
constexpr std::size_t kMaxLines = 200;
// Counted in decoded characters, not in bytes.
constexpr std::size_t kMaxLineChars = 400;

// --- UTF-8 ----------------------------------------------------------------------------------

// The bytes of the character (or of the ill-formed sequence) at the front of `text`.
std::size_t char_length(std::string_view text) { return proto::utf8::decode(text).length; }

// Bytes taken from inside a file as text: the rest of a character cut off at the start (at
// most three continuation bytes) becomes one U+FFFD, every other ill-formed sequence U+FFFD.
std::string tail_text(std::string_view bytes, bool cut) {
  const auto is_continuation = [](char byte) {
    return (static_cast<unsigned char>(byte) & 0xC0) == 0x80;
  };
  std::string out;
  // Stays 0 unless `cut` is set. When the cut falls after the first byte of the three-byte E2 82
  // AC, the text starts with 82 AC; both are skipped here and stand as one U+FFFD.
  std::size_t skip = 0;
  while (cut && skip < 3 && skip < bytes.size() && is_continuation(bytes[skip])) ++skip;
  if (skip > 0) out = proto::utf8::kReplacement;
  out += proto::utf8::lossy(bytes.substr(skip));
  return out;
}

// --- files ----------------------------------------------------------------------------------

namespace files {

using platform::files::Links;
using platform::files::Status;

// Reads `file` from `offset` on, until its end or until `limit` bytes.
std::expected<std::string, core::IoError> read_up_to(const core::Env& env,
                                                     const core::OpenFile& file,
                                                     std::uint64_t offset, std::uint64_t limit) {
  std::string out;
  std::array<std::uint8_t, 64 * 1024> buffer{};
  // One read may return fewer bytes than asked for, so each round continues at `offset` plus what
  // is already held. A read of zero bytes is the end of the file; an error drops what was read
  // before it.
  while (out.size() < limit) {
    const std::size_t want = std::min<std::uint64_t>(buffer.size(), limit - out.size());
    auto got = env.files.read_at(file, offset + out.size(), std::span(buffer).first(want));
    if (!got) return std::unexpected(got.error());
    if (*got == 0) break;
    out.append(reinterpret_cast<const char*>(buffer.data()), *got);
  }
  return out;
}

// The whole file when it is a file (no link) of at most `limit` bytes.
std::optional<std::string> read_small(const core::Env& env, const fs::path& path,
                                      std::uint64_t limit) {
  // The look comes before the open so that a link, a folder or an oversized file is turned away
  // without being opened. Its device and inode are compared with the open file below.
  const auto entry = env.files.status(path, Links::NoFollow);
  if (!entry || entry->type != Status::Type::File || entry->size > limit) return std::nullopt;
  // Never waits on a pipe and never follows a link put there since the look: either fails the
  // open at once. The open file being the entry looked at shows it was not swapped meanwhile.
  auto file = env.files.open_regular(path);
  if (!file) return std::nullopt;
  const auto opened = env.files.status_of(*file);
  if (!opened || opened->device != entry->device || opened->inode != entry->inode) {
    return std::nullopt;
  }
  // One byte more than allowed tells a file that grew since it was looked at.
  auto content = read_up_to(env, *file, 0, limit + 1);
  if (!content || content->size() > limit) return std::nullopt;
  return std::move(*content);
}

// The last-write time of a file that is no link; none for anything else.
std::optional<WallClock::time_point> file_written(const core::Env& env, const fs::path& path) {
  const auto entry = env.files.status(path, Links::NoFollow);
  if (!entry || entry->type != Status::Type::File) return std::nullopt;
  // Both parts are added in full before the cast to the clock's own resolution, so the fraction of
  // a second is lost only as far as that clock cannot hold it.
  const auto since_epoch = std::chrono::seconds(entry->modified_seconds) +
                           std::chrono::nanoseconds(entry->modified_nanos);
  return WallClock::time_point(std::chrono::duration_cast<WallClock::duration>(since_epoch));
}

// The paths of a folder's entries; none when it cannot be listed.
std::optional<std::vector<fs::path>> list(const core::Env& env, const fs::path& folder) {
  auto dir = env.files.open_dir(folder);
  if (!dir) return std::nullopt;
  auto names = env.files.list(*dir);
  if (!names) return std::nullopt;
  std::vector<fs::path> out;
  out.reserve(names->size());
  // Nothing is filtered here: folders and links are listed too, and callers have to check the type
  // of each entry.
  for (const auto& name : *names) out.push_back(folder / platform::text_path::to_path(name));
  return out;
}

// The last `limit` bytes of a file, and whether they begin inside it.
std::expected<std::pair<std::string, bool>, core::IoError> tail(const core::Env& env,
                                                                const fs::path& path,
                                                                std::uint64_t limit) {
  // A pipe put where the log was is not waited on, and a link is not followed.
  auto file = env.files.open_regular(path);
  if (!file) return std::unexpected(file.error());
  // The size is asked of the open file, not of the path, so it belongs to the same file that is
  // read below.
  const auto opened = env.files.status_of(*file);
  if (!opened) return std::unexpected(opened.error());
  // With a limit of 400, a file of 1000 bytes is read from 600 and one of 300 bytes from 0. Bytes
  // appended after the size was taken can be returned too, but only until `limit` is reached.
  const std::uint64_t start = opened->size > limit ? opened->size - limit : 0;
  auto bytes = read_up_to(env, *file, start, limit);
  if (!bytes) return std::unexpected(bytes.error());
  return std::pair{std::move(*bytes), start > 0};
}

}  // namespace files

// --- texts ----------------------------------------------------------------------------------

bool is_space(char c) {
  // Compares ASCII characters only, so no byte of a multi-byte UTF-8 character is mistaken for a
  // space.
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

std::string_view trim_start(std::string_view text) {
  while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
  return text;
}

std::string_view trim(std::string_view text) {
  text = trim_start(text);
  while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
  return text;
}

bool contains(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

// The lines of a text split at "\n", a "\r" before it removed; no empty line after a final "\n".
std::vector<std::string_view> split_lines(std::string_view text) {
  // The lines are views into `text`, so its buffer must outlive them. "a\r\n\nb" gives "a", "" and
  // "b"; an empty text gives no lines.
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    // Only a "\r" directly before a "\n" goes; one at the end of an unfinished last line stays.
    if (end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    // Needed before the step below: `npos + 1` wraps to 0, which would remove nothing and repeat
    // the last line forever.
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

bool is_class_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '$' ||
         c == '.' || c == '_';
}

// A line as shown: control sequences and control characters dropped, tabs as four spaces, cut
// to 400 characters.
std::string clean_line(std::string_view line) {
  std::string out;
  // Counts what is shown, not what is read: dropped sequences cost nothing and a tab costs four.
  std::size_t chars = 0;
  std::size_t at = 0;
  while (at < line.size()) {
    const auto [c, length, valid] = proto::utf8::decode(line.substr(at));
    if (!valid) {
      // Ill-formed bytes are shown as one replacement character.
      out += proto::utf8::kReplacement;
      ++chars;
      at += length;
      continue;
    }
    if (c == 0x1B) {
      if (at + 1 < line.size() && line[at + 1] == '[') {
        // A control sequence ends with its first character from "@" to "~".
        at += 2;
        // An ESC followed by "[31m" vanishes up to and including the "m". A sequence that never
        // ends swallows the rest of the line, and the `min` below keeps `at` from passing the end.
        while (at < line.size() && !(line[at] >= 0x40 && line[at] <= 0x7E)) {
          at += char_length(line.substr(at));
        }
        at = std::min(at + 1, line.size());
      } else {
        // Without a "[" only the escape character itself is dropped; the text after it is kept.
        ++at;
      }
      continue;
    }
    // Tested before the range check below, which would drop a tab as a control character.
    if (c == '\t') {
      out += kTabSpaces;
      chars += kTabSpaces.size();
    } else if (c >= 0x20 && !(c >= 0x7F && c <= 0x9F)) {
      out.append(line.substr(at, length));
      ++chars;
    }
    at += length;
  }
  // Exactly 400 characters pass unchanged; 401 become the first 400 and an ellipsis.
  if (chars <= kMaxLineChars) return out;
  // Cut after the 400th character.
  std::size_t end = 0;
  // Steps by whole characters so that the cut never splits one. More than 400 were counted, so
  // `end` stays inside `out`.
  for (std::size_t n = 0; n < kMaxLineChars; ++n) end += char_length(out.substr(end));
  out.resize(end);
  out += kEllipsis;
  return out;
}

bool starts_with_any(std::string_view text, std::span<const std::string_view> prefixes) {
  return std::ranges::any_of(prefixes, [&](std::string_view p) { return text.starts_with(p); });
}

// Expects a line already passed through `clean_line`, and the mark given to the line before it.
// The first test that matches decides, so a level tag outranks the shape of the line.
LineMark mark_of(std::string_view line, LineMark previous) {
  if (std::ranges::any_of(kErrorTags, [&](std::string_view tag) { return contains(line, tag); })) {
    return LineMark::Error;
  }
  if (contains(line, kWarnTag)) return LineMark::Warn;
  const std::string_view t = trim_start(line);
  // The "#" lines of a JVM fatal error banner: "# SIGSEGV (0xb)" is an Error, while a bare "#" or
  // any other text after it is Stack.
  if (t.starts_with('#')) {
    const std::string_view rest = trim(t.substr(1));
    const bool fatal = starts_with_any(rest, kSignals) || rest.starts_with(kFatalError);
    return fatal ? LineMark::Error : LineMark::Stack;
  }
  // Comes before the indentation test below, so that an indented "Caused by: java.io.IOException:
  // x" is an Error and not one more Stack line.
  if (exception_name(t)) return LineMark::Error;
  if (t.starts_with(kStackAt)) return LineMark::Stack;
  if (t.size() > kMoreStart.size() && t.starts_with(kMoreStart) && t.ends_with(kMoreEnd)) {
    return LineMark::Stack;
  }
  // Carries a trace on through indented lines; as Stack itself counts, the run lasts until a line
  // is Plain or Warn. Testing for a space is enough because `clean_line` has turned tabs into
  // spaces.
  if ((previous == LineMark::Error || previous == LineMark::Stack) && line.starts_with(' ')) {
    return LineMark::Stack;
  }
  return LineMark::Plain;
}

std::optional<std::string> first_of(std::string_view text,
                                    std::span<const std::string_view> signs) {
  for (const auto sign : signs) {
    if (contains(text, sign)) return std::string(sign);
  }
  return std::nullopt;
}

}  // namespace

// None when the note is absent, is no regular file, is too large, cannot be decoded or has another
// format number; the caller cannot tell these apart.
std::optional<core::Note> read_note(const core::Env& env, const fs::path& instance) {
  const auto text = files::read_small(env, instance / kNoteFile, kNoteLimit);
  if (!text) return std::nullopt;
  auto note = core::records::decode_note(*text);
  if (!note || note->format != kNoteFormat) return std::nullopt;
  return std::move(*note);
}

std::optional<fs::path> crash_report(const core::Env& env, const fs::path& instance,
                                     WallClock::time_point started, std::uint32_t pid) {
  // Subtracting the tolerance from a time close to the clock's minimum would overflow, so such a
  // start is used as it is.
  const bool representable = started >= WallClock::time_point::min() + kReportTolerance;
  const auto threshold = representable ? started - kReportTolerance : started;
  // Gives the write time only for a regular file dated at or after the threshold, which keeps
  // reports of earlier runs out.
  const auto fresh = [&](const fs::path& path) -> std::optional<WallClock::time_point> {
    const auto written = files::file_written(env, path);
    if (!written || *written < threshold) return std::nullopt;
    return written;
  };

  const fs::path game = instance / kGameFolder;
  const fs::path hs_err = game / fmt::format(kHsErr, pid);
  // The JVM's own file for this pid wins even over a newer crash report. The date still matters,
  // since a pid can be used again and an old file may bear the same number.
  if (fresh(hs_err)) return hs_err;

  const auto entries = files::list(env, game / kCrashReports);
  if (!entries) return std::nullopt;
  std::optional<std::pair<WallClock::time_point, fs::path>> newest;
  for (const auto& path : *entries) {
    const auto written = fresh(path);
    if (!written) continue;
    std::pair candidate{*written, path};
    // Pairs compare by time first and then by path, so two reports with the same time give the
    // same result whatever order the folder is listed in.
    if (!newest || *newest < candidate) newest = std::move(candidate);
  }
  if (!newest) return std::nullopt;
  return std::move(newest->second);
}

// The order of the tests is the precedence: a ticket end outranks everything, a closed game is
// never reported as crashed, and a clean end counts as a crash once there is a crash report.
core::GameEnd classify_end(const EndFacts& facts) {
  if (facts.ticket_end) {
    return {core::GameEnd::Refused{
        facts.ticket_end->reason,
        core::account::kick_text(facts.ticket_end->reason, facts.ticket_end->message)}};
  }
  if (facts.closed) return {core::GameEnd::Closed{}};
  if (facts.clean && !facts.crash) {
    // A note is consulted only for a clean end without a report. One of another kind or with an
    // empty reason leaves the end a plain Quit.
    if (facts.note && facts.note->kind == kDisconnect && !facts.note->reason.empty()) {
      std::string reason = core::account::service_text(facts.note->reason);
      // Built before `reason` is moved into the result, as it still needs the reason.
      std::string text = core::account::kick_text(reason, facts.note->message);
      return {core::GameEnd::Refused{std::move(reason), std::move(text)}};
    }
    return {core::GameEnd::Quit{}};
  }
  return {core::GameEnd::Crashed{facts.status, facts.crash}};
}

// `limit` counts the bytes read; the text can come out longer, since a single ill-formed byte may
// become the three bytes of U+FFFD.
std::expected<std::string, core::IoError> read_tail(const core::Env& env, const fs::path& path,
                                                    std::uint64_t limit) {
  auto bytes = files::tail(env, path, limit);
  if (!bytes) return std::unexpected(bytes.error());
  return tail_text(bytes->first, bytes->second);
}

ExitAnalysis analyse_exit(const core::Env& env, const fs::path& log,
                          const std::optional<fs::path>& second, std::string_view status) {
  // A log that cannot be read counts as empty, so the analysis always yields a result, in the last
  // resort from `status` alone.
  const std::string main = read_tail(env, log, kTailLimit).value_or("");
  const std::string other = second ? read_tail(env, *second, kTailLimit).value_or("") : "";

  const auto cause = [&]() -> CrashCause {
    // Memory comes first because `exception_name` would also match such a line and report it as an
    // Unknown "OutOfMemoryError".
    if (first_of(main, kMemoryTexts) || first_of(other, kMemoryTexts)) {
      return {CrashCause::Memory{}};
    }
    if (auto sign = first_of(other, kSignals)) return {CrashCause::Unknown{std::move(*sign)}};
    if (auto sign = first_of(main, kSignals)) return {CrashCause::Unknown{std::move(*sign)}};
    for (const auto line : split_lines(other)) {
      if (auto name = exception_name(line)) return {CrashCause::Unknown{std::move(*name)}};
    }
    const auto main_lines = split_lines(main);
    for (auto it = main_lines.rbegin(); it != main_lines.rend(); ++it) {
      if (auto name = exception_name(*it)) return {CrashCause::Unknown{std::move(*name)}};
    }
    return {CrashCause::Unknown{std::string(trim(status))}};
  };
  // `other` is shown only when `main` is blank, yet the cause is drawn from both, so it may come
  // from a line that is not among those shown.
  return ExitAnalysis{mark_lines(trim(main).empty() ? other : main), cause()};
}

std::vector<CrashLine> mark_lines(std::string_view text) {
  auto lines = split_lines(text);
  // Of 250 lines, those at index 50 to 249 are kept.
  const std::size_t first = lines.size() > kMaxLines ? lines.size() - kMaxLines : 0;
  std::vector<CrashLine> out;
  out.reserve(lines.size() - first);
  // Lines before the cut are not looked at, so an indented line at the very start is Plain unless
  // its own text marks it.
  LineMark previous = LineMark::Plain;
  for (std::size_t i = first; i < lines.size(); ++i) {
    std::string cleaned = clean_line(lines[i]);
    // Marked after cleaning, as a colour sequence inside a tag would hide it, and before the text
    // is moved away below.
    previous = mark_of(cleaned, previous);
    out.push_back(CrashLine{std::move(cleaned), previous});
  }
  return out;
}

// `Exception in thread "main" java.lang.IllegalStateException: boom` loses everything up to the
// closing quote and space, the token ends at the colon, and the part after its last dot,
// "IllegalStateException", is returned.
std::optional<std::string> exception_name(std::string_view line) {
  std::string_view rest = trim_start(line);
  if (rest.starts_with(kCausedBy)) rest.remove_prefix(kCausedBy.size());
  if (rest.size() > kThreadPrefix.size() - 1 && rest.starts_with(kThreadPrefix)) {
    // Starts behind the opening quote. Without a closing one nothing is removed, the token is just
    // "Exception", and the missing dot below rejects it.
    const auto end = rest.find(kThreadEnd, kThreadPrefix.size());
    if (end != std::string_view::npos) rest.remove_prefix(end + kThreadEnd.size());
  }
  const std::string_view token = rest.substr(0, rest.find_first_of(" \t:"));
  // The dot keeps ordinary words such as "Error" from matching and guarantees that `rfind` below
  // finds one. An empty line has an empty token and ends here too.
  if (!contains(token, ".") || !std::ranges::all_of(token, is_class_char)) return std::nullopt;
  const std::string_view candidate = token.substr(token.rfind('.') + 1);
  // java.lang.Exception counts; a segment that is only "Error" does not.
  if ((candidate.size() >= kExceptionEnd.size() && candidate.ends_with(kExceptionEnd)) ||
      (candidate.size() > kErrorEnd.size() && candidate.ends_with(kErrorEnd))) {
    return std::string(candidate);
  }
  return std::nullopt;
}

}  // namespace game::gamelog
