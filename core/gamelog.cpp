// The game end analysis. Every file is read through the few functions of `files` below; the
// UTF-8 rules (where a character begins, a character cut at the start of a tail) sit in `utf8`.
#include "core/gamelog.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <span>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "core/account.h"

namespace core::gamelog {
namespace {

namespace fs = std::filesystem;
using WallClock = std::chrono::system_clock;

constexpr std::string_view kNoteFile = "game/launcher-exit.json";
// A larger note is treated as no note at all; it is not cut down to this size.
constexpr std::uint64_t kNoteLimit = 65536;
constexpr std::uint32_t kNoteFormat = 1;
constexpr std::string_view kDisconnect = "disconnect";
constexpr std::string_view kGameFolder = "game";
constexpr std::string_view kHsErr = "hs_err_pid{}.log";
constexpr std::string_view kCrashReports = "crash-reports";
// The start time is moved back by this much before file times are compared with it. With a start
// at 12:00:10, a report written at 12:00:08 still counts and one written at 12:00:07 does not.
constexpr auto kReportTolerance = std::chrono::seconds(2);

constexpr std::array<std::string_view, 3> kMemoryTexts = {
    "java.lang.OutOfMemoryError: Java heap space",
    "java.lang.OutOfMemoryError: GC overhead limit exceeded",
    "java.lang.OutOfMemoryError: Direct buffer memory",
};
// The order matters: first_of returns the first entry of this array that the text contains, not
// the one that occurs earliest in the text. A text with SIGABRT at the top and SIGSEGV further
// down gives SIGSEGV.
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
constexpr std::string_view kEllipsis = "\xE2\x80\xA6";     // …
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD
constexpr std::string_view kTabSpaces = "    ";
constexpr std::size_t kMaxLines = 200;
constexpr std::size_t kMaxLineChars = 400;

// --- UTF-8 ----------------------------------------------------------------------------------

namespace utf8 {

bool is_continuation(unsigned char byte) { return (byte & 0xC0) == 0x80; }

// The bytes of the character that begins at `at` in well-formed text (a stray byte alone).
std::size_t char_length(std::string_view text, std::size_t at) {
  const auto lead = static_cast<unsigned char>(text[at]);
  // The lead byte alone gives the length: 0xE2 lies from 0xE0 up to 0xEF, so three bytes. A stray
  // continuation byte (0x80 to 0xBF) counts as one, so a walk over the text moves on at each step.
  const std::size_t length = lead < 0xC0 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
  // The length is capped at the bytes that are left, so a walk cannot step past the end. `at` must
  // be below the size of the text.
  return std::min(length, text.size() - at);
}

// The code point of the character at `at` in well-formed text.
char32_t code_point(std::string_view text, std::size_t at, std::size_t length) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[at + k]); };
  if (length == 1) return byte(0);
  // The mask keeps the payload bits of the lead byte: 0x1F, 0x0F and 0x07 for lengths 2, 3 and 4.
  // For E2 80 A6 the value goes 0x02, 0x80, 0x2026.
  char32_t value = byte(0) & (0x7F >> length);
  for (std::size_t k = 1; k < length; ++k) value = (value << 6) | (byte(k) & 0x3F);
  return value;
}

// Bytes taken from inside a file as text: the rest of a character cut off at the start (at
// most three continuation bytes) becomes one U+FFFD, every other ill-formed sequence U+FFFD.
std::string tail_text(std::string_view bytes, bool cut) {
  std::string out;
  std::size_t skip = 0;
  // A fourth continuation byte cannot belong to the character that was cut, so it is left to
  // lossy_text. When the bytes start at the beginning of the file (`cut` is false), nothing is
  // skipped here.
  while (cut && skip < 3 && skip < bytes.size() &&
         is_continuation(static_cast<unsigned char>(bytes[skip]))) {
    ++skip;
  }
  if (skip > 0) out = kReplacement;
  out += tree::lossy_text(bytes.substr(skip));
  return out;
}

}  // namespace utf8

// --- files ----------------------------------------------------------------------------------

namespace files {

// Call this directly after the failed system call, before anything else can overwrite errno.
std::unexpected<IoError> last_error() { return std::unexpected(IoError::from_errno(errno)); }

// Reads from `fd` until the end or until `limit` bytes.
std::expected<std::string, IoError> read_up_to(int fd, std::uint64_t limit) {
  std::string out;
  std::array<char, 64 * 1024> buffer{};
  while (out.size() < limit) {
    // The last read asks only for what is left under the limit, so the result never grows past it.
    const std::size_t want = std::min<std::uint64_t>(buffer.size(), limit - out.size());
    const ssize_t got = ::read(fd, buffer.data(), want);
    // A read interrupted by a signal is not a failure; it is simply tried again. On a real error
    // the bytes read so far are dropped.
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return last_error();
    if (got == 0) break;
    out.append(buffer.data(), static_cast<std::size_t>(got));
  }
  return out;
}

// The whole file when it is a file (no link) of at most `limit` bytes.
std::optional<std::string> read_small(const fs::path& path, std::uint64_t limit) {
  const auto kind = tree::entry_kind(Env::system(), path);
  if (!kind || kind->type != EntryKind::Type::File || kind->size > limit) return std::nullopt;
  // The path may have been replaced since entry_kind looked at it, so the open itself refuses a
  // link as well.
  OpenFile fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (fd.fd() < 0) return std::nullopt;
  // One byte more than allowed tells a file that grew since it was looked at.
  auto content = read_up_to(fd.fd(), limit + 1);
  if (!content || content->size() > limit) return std::nullopt;
  return std::move(*content);
}

// The last-write time of a file that is no link; none for anything else.
std::optional<WallClock::time_point> file_written(const fs::path& path) {
  struct stat st {};
  // lstat describes a link itself and not its target, so a link fails the regular-file test.
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  const auto since_epoch =
      std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec);
  return WallClock::time_point(std::chrono::duration_cast<WallClock::duration>(since_epoch));
}

// The paths of a folder's entries; none when it cannot be listed.
std::optional<std::vector<fs::path>> list(const fs::path& folder) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return std::nullopt;
  std::vector<fs::path> out;
  // An error in the middle of the listing ends the loop, and the entries gathered until then are
  // still returned. Only a folder that cannot be opened gives none.
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) out.push_back(it->path());
  return out;
}

// The last `limit` bytes of a file, and whether they begin inside it.
std::expected<std::pair<std::string, bool>, IoError> tail(const fs::path& path,
                                                          std::uint64_t limit) {
  OpenFile fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.fd() < 0) return last_error();
  struct stat st {};
  if (::fstat(fd.fd(), &st) != 0) return last_error();
  const auto size = static_cast<std::uint64_t>(st.st_size);
  // For a file of 100 bytes and a limit of 30 the read starts at 70 and the flag is true; for a
  // file of 30 bytes or fewer it starts at 0 and the flag is false.
  const std::uint64_t start = size > limit ? size - limit : 0;
  if (start > 0 && ::lseek(fd.fd(), static_cast<off_t>(start), SEEK_SET) < 0) return last_error();
  // The limit is applied again because a log may grow between fstat and the read.
  auto bytes = read_up_to(fd.fd(), limit);
  if (!bytes) return std::unexpected(bytes.error());
  return std::pair{std::move(*bytes), start > 0};
}

}  // namespace files

// --- texts ----------------------------------------------------------------------------------

bool is_space(char c) {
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
  // The lines are views into `text`, which must outlive them.
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    // The "\r" goes only where a "\n" followed it; a last line without "\n" keeps its "\r".
    if (end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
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
  // Counts characters as shown, not bytes: a tab counts as four, a dropped control character as
  // none.
  std::size_t chars = 0;
  std::size_t at = 0;
  while (at < line.size()) {
    const std::size_t length = utf8::char_length(line, at);
    const char32_t c = utf8::code_point(line, at, length);
    if (c == 0x1B) {
      if (at + 1 < line.size() && line[at + 1] == '[') {
        // A control sequence ends with its first character from "@" to "~".
        at += 2;
        // In "\x1B[31mred" this skips "31" and stops at "m", which the next step drops, leaving
        // "red". A sequence that is never finished takes the rest of the line with it.
        while (at < line.size() && !(line[at] >= 0x40 && line[at] <= 0x7E)) {
          at += utf8::char_length(line, at);
        }
        at = std::min(at + 1, line.size());
      } else {
        // Without a "[" only the escape character itself is dropped; what follows is read as
        // ordinary text.
        ++at;
      }
      continue;
    }
    if (c == '\t') {
      out += kTabSpaces;
      chars += kTabSpaces.size();
    } else if (c >= 0x20 && !(c >= 0x7F && c <= 0x9F)) {
      out.append(line.substr(at, length));
      ++chars;
    }
    at += length;
  }
  if (chars <= kMaxLineChars) return out;
  // Cut after the 400th character.
  std::size_t end = 0;
  // Walking by whole characters keeps the cut from landing inside a multi-byte one. The ellipsis
  // is added on top, so a cut line has 401 characters.
  for (std::size_t n = 0; n < kMaxLineChars; ++n) end += utf8::char_length(out, end);
  out.resize(end);
  out += kEllipsis;
  return out;
}

bool starts_with_any(std::string_view text, std::span<const std::string_view> prefixes) {
  return std::ranges::any_of(prefixes, [&](std::string_view p) { return text.starts_with(p); });
}

// The tests run from the strongest sign to the weakest and the first match wins, so a log line
// tagged as an error stays an error whatever else it contains. `line` is expected as clean_line
// leaves it.
LineMark mark_of(std::string_view line, LineMark previous) {
  if (std::ranges::any_of(kErrorTags, [&](std::string_view tag) { return contains(line, tag); })) {
    return LineMark::Error;
  }
  if (contains(line, kWarnTag)) return LineMark::Warn;
  const std::string_view t = trim_start(line);
  if (t.starts_with('#')) {
    const std::string_view rest = trim(t.substr(1));
    // In a block of "#" lines, "# SIGSEGV (0xb)" is marked as an error, while the other lines of
    // the block count as its details.
    const bool fatal = starts_with_any(rest, kSignals) || rest.starts_with(kFatalError);
    return fatal ? LineMark::Error : LineMark::Stack;
  }
  if (exception_name(t)) return LineMark::Error;
  if (t.starts_with(kStackAt)) return LineMark::Stack;
  if (t.size() > kMoreStart.size() && t.starts_with(kMoreStart) && t.ends_with(kMoreEnd)) {
    return LineMark::Stack;
  }
  // An indented line continues an error or a stack above it. The test for a space is enough
  // because clean_line has already turned tabs into spaces. As Stack carries on to the next line,
  // a whole indented block is marked.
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

// A note that is absent, too large, undecodable or of another format gives the same result, none,
// so the caller cannot tell these cases apart.
std::optional<Note> read_note(const fs::path& instance) {
  const auto text = files::read_small(instance / kNoteFile, kNoteLimit);
  if (!text) return std::nullopt;
  auto note = records::decode_note(*text);
  if (!note || note->format != kNoteFormat) return std::nullopt;
  return std::move(*note);
}

std::optional<fs::path> crash_report(const fs::path& instance, WallClock::time_point started,
                                     std::uint32_t pid) {
  // Subtracting the tolerance from a time near the smallest one the clock can hold would overflow;
  // such a start is used as it is.
  const bool representable = started >= WallClock::time_point::min() + kReportTolerance;
  const auto threshold = representable ? started - kReportTolerance : started;
  const auto fresh = [&](const fs::path& path) -> std::optional<WallClock::time_point> {
    const auto written = files::file_written(path);
    if (!written || *written < threshold) return std::nullopt;
    return written;
  };

  const fs::path game = instance / kGameFolder;
  const fs::path hs_err = game / fmt::format(kHsErr, pid);
  // A fresh file for this process id wins at once, even when a newer report lies in the
  // crash-reports folder. The id and the time are both checked, as an old file may carry a reused
  // id.
  if (fresh(hs_err)) return hs_err;

  const auto entries = files::list(game / kCrashReports);
  if (!entries) return std::nullopt;
  std::optional<std::pair<WallClock::time_point, fs::path>> newest;
  for (const auto& path : *entries) {
    const auto written = fresh(path);
    if (!written) continue;
    std::pair candidate{*written, path};
    // Pairs compare by time first and by path second, so reports with equal times give the same
    // choice whatever order the folder lists them in.
    if (!newest || *newest < candidate) newest = std::move(candidate);
  }
  if (!newest) return std::nullopt;
  return std::move(newest->second);
}

// The order decides: a ticket's end comes before everything else, then a game that was closed,
// then a clean exit, and what remains is a crash.
GameEnd classify_end(const EndFacts& facts) {
  if (facts.ticket_end) {
    return {
        GameEnd::Refused{facts.ticket_end->reason,
                         account::kick_text(facts.ticket_end->reason, facts.ticket_end->message)}};
  }
  if (facts.closed) return {GameEnd::Closed{}};
  // A clean exit with a crash report still counts as a crash.
  if (facts.clean && !facts.crash) {
    if (facts.note && facts.note->kind == kDisconnect && !facts.note->reason.empty()) {
      std::string reason = account::service_text(facts.note->reason);
      std::string text = account::kick_text(reason, facts.note->message);
      return {GameEnd::Refused{std::move(reason), std::move(text)}};
    }
    return {GameEnd::Quit{}};
  }
  return {GameEnd::Crashed{facts.status, facts.crash}};
}

std::expected<std::string, IoError> read_tail(const fs::path& path, std::uint64_t limit) {
  auto bytes = files::tail(path, limit);
  if (!bytes) return std::unexpected(bytes.error());
  return utf8::tail_text(bytes->first, bytes->second);
}

ExitAnalysis analyse_exit(const fs::path& log, const std::optional<fs::path>& second,
                          std::string_view status) {
  // A log that cannot be read counts as empty, so the analysis still gives a result from the other
  // one or from the status.
  const std::string main = read_tail(log, kTailLimit).value_or("");
  const std::string other = second ? read_tail(*second, kTailLimit).value_or("") : "";

  const auto cause = [&]() -> CrashCause {
    // Memory errors are looked for in both texts before anything else, because other exceptions
    // often follow them and would hide the real cause.
    if (first_of(main, kMemoryTexts) || first_of(other, kMemoryTexts)) {
      return {CrashCause::Memory{}};
    }
    if (auto sign = first_of(other, kSignals)) return {CrashCause::Unknown{std::move(*sign)}};
    if (auto sign = first_of(main, kSignals)) return {CrashCause::Unknown{std::move(*sign)}};
    // The second text is searched from its top and the main log from its end, so the first
    // exception of the one or the last of the other gives the name. Splitting is left until the
    // plain searches have failed.
    for (const auto line : split_lines(other)) {
      if (auto name = exception_name(line)) return {CrashCause::Unknown{std::move(*name)}};
    }
    const auto main_lines = split_lines(main);
    for (auto it = main_lines.rbegin(); it != main_lines.rend(); ++it) {
      if (auto name = exception_name(*it)) return {CrashCause::Unknown{std::move(*name)}};
    }
    // With no sign in either text the cause is the trimmed exit status.
    return {CrashCause::Unknown{std::string(trim(status))}};
  };
  return ExitAnalysis{mark_lines(trim(main).empty() ? other : main), cause()};
}

std::vector<CrashLine> mark_lines(std::string_view text) {
  auto lines = split_lines(text);
  // Of 250 lines the first 50 are dropped. The first kept line is then marked as if a plain line
  // stood before it.
  const std::size_t first = lines.size() > kMaxLines ? lines.size() - kMaxLines : 0;
  std::vector<CrashLine> out;
  out.reserve(lines.size() - first);
  LineMark previous = LineMark::Plain;
  for (std::size_t i = first; i < lines.size(); ++i) {
    std::string cleaned = clean_line(lines[i]);
    // The mark is taken from the cleaned line, since colour sequences or tabs would defeat the
    // tests at the start of a line, and it is handed on to the next one.
    previous = mark_of(cleaned, previous);
    out.push_back(CrashLine{std::move(cleaned), previous});
  }
  return out;
}

// Returns the class name without its package. "Caused by: java.io.IOException: closed" loses the
// prefix, gives the token "java.io.IOException" and returns "IOException". For 'Exception in
// thread "main" java.lang.StackOverflowError' everything up to the name is removed first.
std::optional<std::string> exception_name(std::string_view line) {
  std::string_view rest = trim_start(line);
  if (rest.starts_with(kCausedBy)) rest.remove_prefix(kCausedBy.size());
  if (rest.size() > kThreadPrefix.size() - 1 && rest.starts_with(kThreadPrefix)) {
    const auto end = rest.find(kThreadEnd, kThreadPrefix.size());
    if (end != std::string_view::npos) rest.remove_prefix(end + kThreadEnd.size());
  }
  const std::string_view token = rest.substr(0, rest.find_first_of(" \t:"));
  // A dot is required, so a plain word such as "Error" at the start of a sentence is not taken for
  // a class.
  if (!contains(token, ".") || !std::ranges::all_of(token, is_class_char)) return std::nullopt;
  const std::string_view candidate = token.substr(token.rfind('.') + 1);
  // java.lang.Exception counts; a segment that is only "Error" does not.
  if ((candidate.size() >= kExceptionEnd.size() && candidate.ends_with(kExceptionEnd)) ||
      (candidate.size() > kErrorEnd.size() && candidate.ends_with(kErrorEnd))) {
    return std::string(candidate);
  }
  return std::nullopt;
}

}  // namespace core::gamelog
