// The strict JSON reader; see json.h for the rules and the message forms.
//
// Positions follow one convention throughout: an error found after consuming some bytes is
// placed after them ("consumed"); an error about the byte just looked at includes it
// ("peeked"). Problems a container finds in what it has read (a missing or repeated member,
// an unknown enumeration text) are placed when the container ends its part, after it has
// stepped over the white space and the closing bracket that follow.
#include "proto/json.h"

#include <fmt/format.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>

#include "proto/utf8.h"

namespace proto::json {
namespace {

// Messages of malformed documents.
constexpr std::string_view kEofValue = "EOF while parsing a value";
// These four texts mark the document ending too early. Which one is used depends on what was still
// open, so an end inside a string reads differently from an end between list elements.
constexpr std::string_view kEofList = "EOF while parsing a list";
constexpr std::string_view kEofObject = "EOF while parsing an object";
constexpr std::string_view kEofString = "EOF while parsing a string";
constexpr std::string_view kExpectedColon = "expected `:`";
constexpr std::string_view kExpectedListCommaOrEnd = "expected `,` or `]`";
constexpr std::string_view kExpectedObjectCommaOrEnd = "expected `,` or `}`";
constexpr std::string_view kExpectedIdent = "expected ident";
constexpr std::string_view kExpectedValue = "expected value";
constexpr std::string_view kInvalidEscape = "invalid escape";
constexpr std::string_view kInvalidNumber = "invalid number";
constexpr std::string_view kNumberOutOfRange = "number out of range";
constexpr std::string_view kInvalidCodePoint = "invalid unicode code point";
constexpr std::string_view kControlCharacter =
    "control character (\\u0000-\\u001F) found while parsing a string";
constexpr std::string_view kKeyMustBeString = "key must be a string";
constexpr std::string_view kLoneSurrogate = "lone leading surrogate in hex escape";
constexpr std::string_view kEndOfHexEscape = "unexpected end of hex escape";
constexpr std::string_view kTrailingComma = "trailing comma";
constexpr std::string_view kTrailingCharacters = "trailing characters";
constexpr std::string_view kRecursionLimit = "recursion limit exceeded";

// Takes an int so that the peek helpers can pass -1 for the document's end, which is then simply
// not a digit.
bool is_digit(int c) { return c >= '0' && c <= '9'; }

// Gives 0 to 15, or -1 for a byte that is not a hexadecimal digit. The caller has to test for -1
// before using the result.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The run of string bytes from `pos` that need no attention: no quote, no backslash, no
// control character. Checks sixteen bytes at a time with SSE2, which every x86-64 processor
// has (a byte at a time elsewhere), and notes on the way whether the run is all ASCII, which
// needs no UTF-8 check.
struct PlainRun {
  // Index of the first byte that stops the run, or the document's size when nothing does. That
  // byte itself is not part of the run.
  std::size_t end;
  bool ascii;
};

// `pos` must not lie beyond the document's end: the subtraction in the loop condition is unsigned
// and would wrap to a huge count. The vector loop takes whole blocks of sixteen, and the byte loop
// below finishes the tail with the same three tests.
PlainRun plain_run(std::string_view doc, std::size_t pos) {
  unsigned seen_high = 0;  // some byte of 0x80 or above
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i slash = _mm_set1_epi8('\\');
  const __m128i above_controls = _mm_set1_epi8(static_cast<char>(0xe0));
  const __m128i zero = _mm_setzero_si128();
  while (doc.size() - pos >= 16) {
    const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(doc.data() + pos));
    // A control character is a byte with none of its three high bits set.
    const __m128i flagged =
        _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(bytes, quote), _mm_cmpeq_epi8(bytes, slash)),
                     _mm_cmpeq_epi8(_mm_and_si128(bytes, above_controls), zero));
    // One bit for each byte, the lowest for the first byte in the text, so the count of trailing
    // zeros is the distance to the first stop. The mask of the raw bytes collects their top bits,
    // which are set exactly in non-ASCII bytes.
    const auto stops = static_cast<unsigned>(_mm_movemask_epi8(flagged));
    const auto high = static_cast<unsigned>(_mm_movemask_epi8(bytes));
    if (stops != 0) {
      const int first = std::countr_zero(stops);
      // Only bytes before the stop belong to the run. With a stop at index 3 the mask is 0b111, so
      // a non-ASCII byte later in the block does not cost this run its ASCII mark; at index 0 the
      // mask is empty.
      seen_high |= high & ((1u << first) - 1);
      return {pos + static_cast<std::size_t>(first), seen_high == 0};
    }
    seen_high |= high;
    pos += 16;
  }
#endif
  while (pos < doc.size()) {
    const auto c = static_cast<unsigned char>(doc[pos]);
    if (c == '"' || c == '\\' || c < 0x20) break;
    seen_high |= c & 0x80u;
    ++pos;
  }
  return {pos, seen_high == 0};
}

// A float as the network's tools print one: the shortest digits that read back the same,
// plain up to 16 integer digits ("100000.0", "1.5"), else with an exponent ("1e21").
std::string format_float(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  char buffer[64];
  // The shortest scientific form of a double is far below 64 characters, so the error code has
  // nothing to report.
  auto [end, ec] =
      std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
  (void)ec;
  std::string_view text(buffer, static_cast<std::size_t>(end - buffer));
  std::string out;
  if (text.front() == '-') {
    out.push_back('-');
    text.remove_prefix(1);
  }
  const std::size_t e = text.find('e');
  std::string digits;
  for (char c : text.substr(0, e))
    if (c != '.') digits.push_back(c);
  int exponent = 0;
  std::string_view exp_text = text.substr(e + 1);
  // `from_chars` accepts a minus sign but not a plus, and `to_chars` writes one, as in "1e+21".
  // Left in place it would make the conversion fail and the exponent stay 0.
  if (!exp_text.empty() && exp_text.front() == '+') exp_text.remove_prefix(1);
  std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exponent);
  // Zero has no leading digit to place the point by, so it is settled here; the sign is already in
  // `out`, which makes negative zero "-0.0".
  if (digits == "0") return out + "0.0";
  const int length = static_cast<int>(digits.size());
  const int kk = exponent + 1;  // digits before the decimal point
  // A whole number: zeros fill the places the digits do not reach. For 100000 the digits are "1"
  // and `kk` is 6, so five zeros and ".0" follow.
  if (length <= kk && kk <= 16) {
    out += digits;
    out.append(static_cast<std::size_t>(kk - length), '0');
    out += ".0";
  } else if (0 < kk && kk <= 16) {
    out += digits.substr(0, static_cast<std::size_t>(kk));
    out.push_back('.');
    out += digits.substr(static_cast<std::size_t>(kk));
  } else if (-5 < kk && kk <= 0) {
    // Small fractions down to `kk` of -4: 0.00001 has digits "1" and `kk` -4, giving "0." with
    // four zeros and the 1. One step smaller, 0.000001, falls to the exponent form as "1e-6".
    out += "0.";
    out.append(static_cast<std::size_t>(-kk), '0');
    out += digits;
  } else {
    // One digit stands before the point, so the exponent is `kk - 1`. A single digit gets no point
    // at all: "1e21", not "1.0e21".
    out.push_back(digits[0]);
    if (length > 1) {
      out.push_back('.');
      out += digits.substr(1);
    }
    out += fmt::format("e{}", kk - 1);
  }
  return out;
}

// A number as read from the document.
struct Number {
  // Tells which one of `u`, `i` and `f` holds the value; the other two keep their zeros.
  // `parse_number_text` uses `kSigned` only for negative integers, so a positive number is never
  // found in `i`.
  enum class Kind { kUnsigned, kSigned, kFloat } kind = Kind::kUnsigned;
  std::uint64_t u = 0;
  std::int64_t i = 0;
  double f = 0;

  // Words the number for an "invalid type" or "invalid value" message. Floats go through
  // `format_float`, so 1.0 is shown as "1.0" and not as an integer.
  [[nodiscard]] std::string unexpected() const {
    switch (kind) {
      case Kind::kUnsigned:
        return fmt::format("integer `{}`", u);
      case Kind::kSigned:
        return fmt::format("integer `{}`", i);
      case Kind::kFloat:
        break;
    }
    return fmt::format("floating point `{}`", format_float(f));
  }
};

// Whether a number text whose conversion fell out of range was too large (rather than too
// close to zero): its magnitude is at least one when its integer part, shifted by the
// exponent, has a digit left of the point.
bool overflows(std::string_view text) {
  if (!text.empty() && text.front() == '-') text.remove_prefix(1);
  const std::size_t e = text.find_first_of("eE");
  long long exponent = 0;
  if (e != std::string_view::npos) {
    std::string_view exp = text.substr(e + 1);
    bool negative = false;
    if (!exp.empty() && (exp.front() == '+' || exp.front() == '-')) {
      negative = exp.front() == '-';
      exp.remove_prefix(1);
    }
    // The cap keeps a very long exponent from overflowing the arithmetic. It is far outside what a
    // double can hold, so the capped value still falls on the same side for an exponent of that
    // size.
    for (char c : exp) exponent = std::min<long long>(exponent * 10 + (c - '0'), 1'000'000);
    if (negative) exponent = -exponent;
  }
  const std::string_view mantissa = text.substr(0, e);
  const std::size_t dot = mantissa.find('.');
  const std::string_view whole = mantissa.substr(0, dot);
  if (whole != "0") return static_cast<long long>(whole.size()) + exponent > 0;
  // With nothing but 0 before the point, the zeros right after it use up part of the exponent.
  // "0.001e400" has two of them, and 400 - 2 is still above zero.
  long long zeros = 0;
  if (dot != std::string_view::npos) {
    for (char c : mantissa.substr(dot + 1)) {
      if (c != '0') break;
      ++zeros;
    }
  }
  return exponent - zeros > 0;
}

}  // namespace

namespace detail {

std::string missing_field(std::string_view name) { return fmt::format("missing field `{}`", name); }

std::string duplicate_field(std::string_view name) {
  return fmt::format("duplicate field `{}`", name);
}

// `got` is the length found and `count` the length wanted; only the wanted one decides the plural,
// as in "with 1 element" and "with 2 elements".
std::string invalid_length(std::size_t got, std::string_view expected, std::size_t count) {
  return fmt::format("invalid length {}, expected {} with {} element{}", got, expected, count,
                     count == 1 ? "" : "s");
}

}  // namespace detail

namespace {

enum class Escape : bool { kControls, kControlsQuotesAndBackslashes };

// Appends `text` with its control characters (C0, DEL, C1) escaped the way the network's tools
// show them, and with `Escape::kControlsQuotesAndBackslashes` its quotes and backslashes too.
void append_escaped(std::string& out, std::string_view text, Escape escape) {
  // Without quoting, quotes and backslashes are copied unchanged, but they still need their own
  // cases since both modes share the one switch.
  const bool quoting = escape == Escape::kControlsQuotesAndBackslashes;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    switch (c) {
      case '"':
        out += quoting ? "\\\"" : "\"";
        break;
      case '\\':
        out += quoting ? "\\\\" : "\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\0':
        out += "\\0";
        break;
      default:
        if (c < 0x20 || c == 0x7F) {
          out += fmt::format("\\u{{{:x}}}", c);
        } else if (c == 0xC2 && i + 1 < text.size() &&
                   static_cast<unsigned char>(text[i + 1]) < 0xA0) {
          out += fmt::format("\\u{{{:x}}}", static_cast<unsigned char>(text[i + 1]));
          ++i;
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
}

}  // namespace

std::string quote(std::string_view text) {
  std::string out = "\"";
  append_escaped(out, text, Escape::kControlsQuotesAndBackslashes);
  out.push_back('"');
  return out;
}

std::string escape_controls(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  append_escaped(out, text, Escape::kControls);
  return out;
}

Reader::Reader(std::string_view document) : doc_(document) {}

// Builds the final text from the recorded failure. A failure still waiting for its container's end
// has no offset, and then the present position stands in. Without a failure the result is a
// default `Error`.
Error Reader::error() const {
  if (!error_) return Error{};
  const std::size_t offset = error_->offset.value_or(pos_);
  const auto [line, column] = line_column(offset);
  return Error{fmt::format("{} at line {} column {}", error_->message, line, column)};
}

std::pair<std::size_t, std::size_t> Reader::line_column(std::size_t offset) const {
  offset = std::min(offset, doc_.size());
  std::size_t line = 1;
  std::size_t line_start = 0;
  for (std::size_t i = 0; i < offset; ++i) {
    if (doc_[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  return {line, offset - line_start};
}

// Records a "consumed" error. Like the other recorders it keeps the first failure and drops later
// ones, so callers may go on to their cleanup without hiding the original cause.
void Reader::syntax_error(std::string_view message) {
  if (!error_) error_ = Failure{std::string(message), pos_};
}

void Reader::peek_error(std::string_view message) {
  // At the document's end there is no byte to include, so the position is held to the size.
  if (!error_) error_ = Failure{std::string(message), std::min(pos_ + 1, doc_.size())};
}

void Reader::fail(std::string message) {
  if (!error_) error_ = Failure{std::move(message), pos_};
}

// Leaves the offset empty on purpose: the innermost `end_container` that runs next fills it in, or
// `finish` does when no container is open.
void Reader::fail_in_container(std::string message) {
  if (!error_) error_ = Failure{std::move(message), std::nullopt};
}

void Reader::fail_at(std::string message, std::size_t offset) {
  if (!error_) error_ = Failure{std::move(message), offset};
}

// Takes over a failure from another reader, at `offset` if one is given, else where that reader
// placed it. A failure without a place gets the other reader's position, because the containers
// open in this reader have no bearing on it.
void Reader::adopt_error(const Reader& other, std::optional<std::size_t> offset) {
  if (error_ || !other.error_) return;
  error_ =
      Failure{other.error_->message, offset ? offset : other.error_->offset.value_or(other.pos_)};
}

// A second reader over the same document, so its offsets mean the same as here. It inherits the
// remaining depth, which keeps the nesting limit in force, but not a recorded error or any later
// movement of this reader.
Reader Reader::at(std::size_t offset) const {
  Reader reader(doc_);
  reader.pos_ = offset;
  reader.depth_left_ = depth_left_;
  return reader;
}

// Steps over the four JSON white space characters and leaves `pos_` on the byte it returns, or
// returns -1 at the end. Going through unsigned char keeps bytes of 0x80 and above from turning
// negative and being taken for the end. It works after a failure too, which `end_container` relies
// on.
int Reader::peek_ws() {
  while (pos_ < doc_.size()) {
    const char c = doc_[pos_];
    if (c != ' ' && c != '\n' && c != '\t' && c != '\r') return static_cast<unsigned char>(c);
    ++pos_;
  }
  return -1;
}

// Matches the rest of a literal whose first letter the caller has consumed. A wrong byte is
// consumed before it is reported, so the error lies after it. What follows the literal is not
// looked at: in "nullx" the x is left for the next step to refuse.
bool Reader::parse_ident(std::string_view rest) {
  for (char expected : rest) {
    if (pos_ >= doc_.size()) {
      syntax_error(kEofValue);
      return false;
    }
    if (doc_[pos_++] != expected) {
      syntax_error(kExpectedIdent);
      return false;
    }
  }
  return true;
}

bool Reader::hex_escape(std::uint16_t& out) {
  if (doc_.size() - pos_ < 4) {
    // A cut-off escape is reported at the document's end, whatever the bytes before it are.
    pos_ = doc_.size();
    syntax_error(kEofString);
    return false;
  }
  std::uint16_t value = 0;
  bool good = true;
  for (int i = 0; i < 4; ++i) {
    const int digit = hex_value(doc_[pos_ + static_cast<std::size_t>(i)]);
    if (digit < 0) good = false;
    // The mask keeps the -1 of a bad digit from filling the upper bits; the value is dropped in
    // that case. The loop does not stop early, so that an invalid escape is placed after all four
    // digits.
    value = static_cast<std::uint16_t>(value << 4 | (digit & 0xF));
  }
  pos_ += 4;
  if (!good) {
    syntax_error(kInvalidEscape);
    return false;
  }
  out = value;
  return true;
}

// Decodes one escape whose backslash is consumed. With a null `out` it makes the same checks and
// moves just as far, but stores nothing.
bool Reader::parse_escape(std::string* out) {
  if (pos_ >= doc_.size()) {
    syntax_error(kEofString);
    return false;
  }
  const char c = doc_[pos_++];
  char plain = 0;
  switch (c) {
    case '"':
      plain = '"';
      break;
    case '\\':
      plain = '\\';
      break;
    case '/':
      plain = '/';
      break;
    case 'b':
      plain = '\b';
      break;
    case 'f':
      plain = '\f';
      break;
    case 'n':
      plain = '\n';
      break;
    case 'r':
      plain = '\r';
      break;
    case 't':
      plain = '\t';
      break;
    case 'u': {
      std::uint16_t first = 0;
      if (!hex_escape(first)) return false;
      // A trailing surrogate cannot come first. It shares the message of a leading one that lacks
      // its partner.
      if (first >= 0xDC00 && first <= 0xDFFF) {
        syntax_error(kLoneSurrogate);
        return false;
      }
      if (first < 0xD800 || first > 0xDBFF) {
        if (out) utf8::append(*out, first);
        return true;
      }
      for (char expected : {'\\', 'u'}) {
        if (pos_ >= doc_.size()) {
          syntax_error(kEofString);
          return false;
        }
        if (doc_[pos_++] != expected) {
          syntax_error(kEndOfHexEscape);
          return false;
        }
      }
      std::uint16_t second = 0;
      if (!hex_escape(second)) return false;
      if (second < 0xDC00 || second > 0xDFFF) {
        syntax_error(kLoneSurrogate);
        return false;
      }
      // Each half carries ten bits, offset by 0x10000. For D83D DE00 the halves are 0x3D and
      // 0x200, which join to 0xF600 and give U+1F600.
      const std::uint32_t cp =
          ((static_cast<std::uint32_t>(first - 0xD800) << 10) | (second - 0xDC00U)) + 0x10000;
      if (out) utf8::append(*out, cp);
      return true;
    }
    default:
      syntax_error(kInvalidEscape);
      return false;
  }
  if (out) out->push_back(plain);
  return true;
}

// Reads the rest of a string whose opening quote is consumed, into `out` when there is one.
// Strings that are only skipped are held to the same rules as those that are kept: escapes
// must form whole characters and the text must be UTF-8. Escapes always give whole
// characters, so the text is UTF-8 exactly when each run of bytes between them is, and the
// runs are checked where they lie, without a copy.
bool Reader::parse_string(std::string* out) {
  if (out) out->clear();
  // Start of the current run between escapes. It moves past each decoded escape, so escape text is
  // neither checked nor copied as plain text.
  std::size_t start = pos_;
  bool well_formed = true;
  while (true) {
    const PlainRun plain = plain_run(doc_, pos_);
    pos_ = plain.end;
    if (pos_ >= doc_.size()) {
      syntax_error(kEofString);
      return false;
    }
    const char c = doc_[pos_];
    const std::string_view run = doc_.substr(start, pos_ - start);
    // Bad UTF-8 is only remembered here and reported once the closing quote is consumed. A bad
    // escape, a control character or the document's end met before that quote is reported instead.
    if (!plain.ascii) well_formed = well_formed && utf8::is_valid(run);
    if (out) out->append(run);
    if (c == '"') {
      ++pos_;
      if (!well_formed) {
        syntax_error(kInvalidCodePoint);
        return false;
      }
      return true;
    }
    if (c == '\\') {
      ++pos_;
      if (!parse_escape(out)) return false;
      start = pos_;
      continue;
    }
    ++pos_;
    syntax_error(kControlCharacter);
    return false;
  }
}

// Reads a number whose sign, if any, is consumed; `start` is where its text began.
static bool parse_number_text(std::string_view doc, std::size_t& pos, bool positive,
                              std::size_t start, Number& number, std::string_view& problem,
                              bool& peeked) {
  // Gives -1 at the document's end, so the grammar tests below need no separate bounds check.
  auto peek = [&]() -> int { return pos < doc.size() ? static_cast<unsigned char>(doc[pos]) : -1; };
  peeked = false;
  if (pos >= doc.size()) {
    problem = kEofValue;
    return false;
  }
  const char first = doc[pos++];
  std::uint64_t significand = 0;
  bool is_float = false;
  if (first == '0') {
    // A leading zero stands alone before the point: "0.5" and "0e1" pass, "01" is refused at the
    // 1.
    if (is_digit(peek())) {
      problem = kInvalidNumber;
      peeked = true;
      return false;
    }
  } else if (first >= '1' && first <= '9') {
    significand = static_cast<std::uint64_t>(first - '0');
    while (is_digit(peek())) {
      const auto digit = static_cast<std::uint64_t>(doc[pos] - '0');
      // Tests before multiplying whether the next digit still fits in 64 bits.
      // 18446744073709551615 fits; with a last digit of 6 the number becomes a float. From then on
      // digits are only stepped over, as the value is converted from the text later.
      if (!is_float && (significand > std::numeric_limits<std::uint64_t>::max() / 10 ||
                        (significand == std::numeric_limits<std::uint64_t>::max() / 10 &&
                         digit > std::numeric_limits<std::uint64_t>::max() % 10))) {
        is_float = true;
      }
      if (!is_float) significand = significand * 10 + digit;
      ++pos;
    }
  } else {
    problem = kInvalidNumber;
    return false;
  }
  if (peek() == '.') {
    is_float = true;
    ++pos;
    if (!is_digit(peek())) {
      // At least one digit has to follow the point. "1." at the document's end counts as an
      // unfinished value, "1.x" as an invalid number.
      problem = peek() < 0 ? kEofValue : kInvalidNumber;
      peeked = true;
      return false;
    }
    while (is_digit(peek())) ++pos;
  }
  if (peek() == 'e' || peek() == 'E') {
    is_float = true;
    ++pos;
    if (peek() == '+' || peek() == '-') ++pos;
    if (pos >= doc.size()) {
      problem = kEofValue;
      return false;
    }
    if (!is_digit(doc[pos++])) {
      problem = kInvalidNumber;
      return false;
    }
    while (is_digit(peek())) ++pos;
  }
  if (!is_float) {
    if (positive) {
      number.kind = Number::Kind::kUnsigned;
      number.u = significand;
      return true;
    }
    // -0 and magnitudes beyond the signed range read as floats.
    if (significand == 0 ||
        significand > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1) {
      number.kind = Number::Kind::kFloat;
      number.f = -static_cast<double>(significand);
      return true;
    }
    number.kind = Number::Kind::kSigned;
    // The subtraction wraps in unsigned arithmetic, which is well defined, so even a magnitude of
    // 2^63 becomes the lowest int64 without negating a signed value that could not hold it.
    number.i = static_cast<std::int64_t>(0 - significand);
    return true;
  }
  // `start` lies before the minus sign, so the conversion sees the sign and needs no correction
  // afterwards.
  const std::string_view text = doc.substr(start, pos - start);
  double value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  (void)end;
  // `from_chars` gives this same code for too large and too small and leaves `value` untouched, so
  // `overflows` has to tell them apart. "1e400" is an error, while "1e-400" reads as a zero that
  // keeps its sign.
  if (ec == std::errc::result_out_of_range) {
    if (overflows(text)) {
      problem = kNumberOutOfRange;
      return false;
    }
    value = positive ? 0.0 : -0.0;
  }
  number.kind = Number::Kind::kFloat;
  number.f = value;
  return true;
}

// Checks the same grammar as `parse_number_text`, with the sign already consumed, but converts
// nothing. A skipped value such as 1e400 therefore passes, although reading it would report it as
// out of range.
void Reader::skip_number() {
  auto peek = [&]() -> int {
    return pos_ < doc_.size() ? static_cast<unsigned char>(doc_[pos_]) : -1;
  };
  const int first = pos_ < doc_.size() ? static_cast<unsigned char>(doc_[pos_++]) : -1;
  if (first == '0') {
    if (is_digit(peek())) {
      peek_error(kInvalidNumber);
      return;
    }
  } else if (first >= '1' && first <= '9') {
    while (is_digit(peek())) ++pos_;
  } else {
    syntax_error(kInvalidNumber);
    return;
  }
  if (peek() == '.') {
    ++pos_;
    if (!is_digit(peek())) {
      peek_error(kInvalidNumber);
      return;
    }
    while (is_digit(peek())) ++pos_;
  }
  if (peek() == 'e' || peek() == 'E') {
    ++pos_;
    if (peek() == '+' || peek() == '-') ++pos_;
    const int digit = pos_ < doc_.size() ? static_cast<unsigned char>(doc_[pos_++]) : -1;
    if (!is_digit(digit)) {
      syntax_error(kInvalidNumber);
      return;
    }
    while (is_digit(peek())) ++pos_;
  }
}

// A value of the wrong type: reads a scalar to name it, and reports at the place after it
// (before it for arrays and objects, which are not read).
void Reader::invalid_type(std::string_view expected) {
  // An earlier failure stands, and a scalar that is itself malformed is reported as such rather
  // than as a wrong type. Reading a string where the document has 5 gives "invalid type: integer
  // `5`, expected a string".
  if (failed()) return;
  const int c = peek_ws();
  std::string found;
  switch (c) {
    case 'n':
      ++pos_;
      if (!parse_ident("ull")) return;
      found = "null";
      break;
    case 't':
      ++pos_;
      if (!parse_ident("rue")) return;
      found = "boolean `true`";
      break;
    case 'f':
      ++pos_;
      if (!parse_ident("alse")) return;
      found = "boolean `false`";
      break;
    case '"': {
      ++pos_;
      std::string text;
      if (!parse_string(&text)) return;
      found = "string " + quote(text);
      break;
    }
    case '[':
      found = "sequence";
      break;
    case '{':
      found = "map";
      break;
    default: {
      if (c != '-' && !is_digit(c)) {
        peek_error(c < 0 ? kEofValue : kExpectedValue);
        return;
      }
      const std::size_t start = pos_;
      const bool positive = c != '-';
      if (!positive) ++pos_;
      Number number;
      std::string_view problem;
      bool peeked = false;
      if (!parse_number_text(doc_, pos_, positive, start, number, problem, peeked)) {
        peeked ? peek_error(problem) : syntax_error(problem);
        return;
      }
      found = number.unexpected();
    }
  }
  fail(fmt::format("invalid type: {}, expected {}", found, expected));
}

// On success `pos_` is just after the opening quote, where `parse_string` and `plain_run` begin.
bool Reader::open_string() {
  if (failed()) return false;
  const int c = peek_ws();
  if (c < 0) {
    peek_error(kEofValue);
    return false;
  }
  if (c != '"') {
    invalid_type("a string");
    return false;
  }
  ++pos_;
  return true;
}

void Reader::read(std::string& out) {
  if (open_string()) (void)parse_string(&out);
}

// Returns a view into the document when the string has no escapes, and a view of `decoded`
// otherwise. The result thus depends on both outliving it, and on `decoded` not being changed
// meanwhile. An empty view also comes back on failure, so `failed()` tells that apart from an
// empty string.
std::string_view Reader::read_text(std::string& decoded) {
  if (!open_string()) return {};
  const std::size_t start = pos_;
  const PlainRun plain = plain_run(doc_, start);
  // Nothing is consumed until the run is known to end at the quote and to be valid UTF-8.
  // Otherwise `pos_` still stands at the string's start and the full reading begins there again.
  if (plain.end < doc_.size() && doc_[plain.end] == '"') {
    const std::string_view text = doc_.substr(start, plain.end - start);
    if (plain.ascii || utf8::is_valid(text)) {
      pos_ = plain.end + 1;
      return text;
    }
  }
  // An escape, a character that may not stand in a string, or the document's end: the full
  // reading decodes it or reports it where it lies.
  if (!parse_string(&decoded)) return {};
  return decoded;
}

// `out` is written only once the whole literal has matched.
void Reader::read(bool& out) {
  if (failed()) return;
  const int c = peek_ws();
  if (c < 0) return peek_error(kEofValue);
  if (c == 't') {
    ++pos_;
    if (parse_ident("rue")) out = true;
  } else if (c == 'f') {
    ++pos_;
    if (parse_ident("alse")) out = false;
  } else {
    invalid_type("a boolean");
  }
}

// Shared by the sized integer reads. The whole number is read before its range is tested, so a
// range error lies after it: 300 for a u8 gives "invalid value: integer `300`, expected u8". `out`
// keeps its old value on failure.
template <class Int>
void Reader::read_integer(Int& out, std::string_view expected) {
  if (failed()) return;
  const int c = peek_ws();
  if (c < 0) return peek_error(kEofValue);
  if (c != '-' && !is_digit(c)) return invalid_type(expected);
  const std::size_t start = pos_;
  const bool positive = c != '-';
  if (!positive) ++pos_;
  Number number;
  std::string_view problem;
  bool peeked = false;
  if (!parse_number_text(doc_, pos_, positive, start, number, problem, peeked)) {
    peeked ? peek_error(problem) : syntax_error(problem);
    return;
  }
  bool fits = false;
  switch (number.kind) {
    case Number::Kind::kUnsigned:
      fits = number.u <= static_cast<std::uint64_t>(std::numeric_limits<Int>::max());
      if (fits) out = static_cast<Int>(number.u);
      break;
    case Number::Kind::kSigned:
      // A negative number never fits an unsigned type, and the sign test settles that before the
      // limit is compared. For an i32, -2147483648 passes and -2147483649 does not.
      fits = std::is_signed_v<Int> &&
             number.i >= static_cast<std::int64_t>(std::numeric_limits<Int>::min());
      if (fits) out = static_cast<Int>(number.i);
      break;
    case Number::Kind::kFloat:
      // Numbers written with a point or an exponent are refused even when whole, such as 1.0 or
      // 1e2, and so are -0 and integers beyond 64 bits, which arrive here as floats.
      fail(fmt::format("invalid type: {}, expected {}", number.unexpected(), expected));
      return;
  }
  if (!fits) fail(fmt::format("invalid value: {}, expected {}", number.unexpected(), expected));
}

void Reader::read(std::uint8_t& out) { read_integer(out, "u8"); }
void Reader::read(std::uint16_t& out) { read_integer(out, "u16"); }
void Reader::read(std::uint32_t& out) { read_integer(out, "u32"); }
void Reader::read(std::uint64_t& out) { read_integer(out, "u64"); }
void Reader::read(std::int32_t& out) { read_integer(out, "i32"); }
void Reader::read(std::int64_t& out) { read_integer(out, "i64"); }

// False with no failure means another value, or the document's end, comes next and can still be
// read; only white space was consumed. True means an n was found and the literal read, with a
// misspelt one recorded as a failure.
bool Reader::take_null() {
  if (failed()) return false;
  if (peek_ws() != 'n') return false;
  ++pos_;
  (void)parse_ident("ull");
  return true;
}

// Skips a value without building it; nesting is tracked on a heap stack, so no depth is
// too deep to skip.
void Reader::skip() {
  if (failed()) return;
  // Holds the opening bracket of each container not yet closed. For {"a":[1]} it grows to "{[",
  // then the 1 is read and both closing brackets are taken in one pass of the inner loop.
  // `depth_left_` plays no part here.
  std::vector<char> open;
  while (true) {
    const int c = peek_ws();
    if (c < 0) return peek_error(kEofValue);
    bool nested = false;
    switch (c) {
      case 'n':
        ++pos_;
        if (!parse_ident("ull")) return;
        break;
      case 't':
        ++pos_;
        if (!parse_ident("rue")) return;
        break;
      case 'f':
        ++pos_;
        if (!parse_ident("alse")) return;
        break;
      case '-':
        ++pos_;
        skip_number();
        if (failed()) return;
        break;
      case '"':
        ++pos_;
        if (!parse_string(nullptr)) return;
        break;
      case '[':
      case '{':
        ++pos_;
        open.push_back(static_cast<char>(c));
        nested = true;
        break;
      default:
        if (!is_digit(c)) return peek_error(kExpectedValue);
        skip_number();
        if (failed()) return;
    }
    // After a value (or an opening bracket): close what ends here, then find the next
    // value's start.
    bool accept_comma = !nested;
    if (open.empty()) return;
    while (true) {
      const int d = peek_ws();
      const char frame = open.back();
      // A comma counts only after a finished value, not right after an opening bracket. In "[1,]"
      // it is accepted and the closing bracket is then refused as the start of a value.
      if (d == ',' && accept_comma) {
        ++pos_;
        break;
      }
      if ((d == ']' && frame == '[') || (d == '}' && frame == '{')) {
        ++pos_;
        open.pop_back();
        if (open.empty()) return;
        accept_comma = true;
        continue;
      }
      if (d < 0) return peek_error(frame == '[' ? kEofList : kEofObject);
      if (accept_comma) {
        return peek_error(frame == '[' ? kExpectedListCommaOrEnd : kExpectedObjectCommaOrEnd);
      }
      // Reached only right after an opening bracket with something other than its closing one: the
      // first element or key starts here.
      break;
    }
    // Inside an object a key and a colon come before each value, so they are taken here and the
    // outer loop sees only the value.
    if (open.back() == '{') {
      const int d = peek_ws();
      if (d < 0) return peek_error(kEofObject);
      if (d != '"') return peek_error(kKeyMustBeString);
      ++pos_;
      if (!parse_string(nullptr)) return;
      const int colon = peek_ws();
      if (colon < 0) return peek_error(kEofObject);
      if (colon != ':') return peek_error(kExpectedColon);
      ++pos_;
    }
  }
}

// Leaves the bracket unread, so the caller can choose how to read the value.
bool Reader::peek_array() { return !failed() && peek_ws() == '['; }

// Consumes the opening bracket and one level of depth. When it returns true, `end_container` has
// to follow, even after a failure in between, to give the level back; when it returns false it
// must not.
bool Reader::begin_container(char open, std::string_view expected) {
  if (failed()) return false;
  const int c = peek_ws();
  if (c < 0) {
    peek_error(kEofValue);
    return false;
  }
  if (c != open) {
    invalid_type(expected);
    return false;
  }
  // The level that brings the count to zero is refused: with `depth_left_` at 3, two nested
  // containers open and the third fails. The bracket is not consumed, so the error is placed as a
  // peeked one.
  if (--depth_left_ == 0) {
    peek_error(kRecursionLimit);
    return false;
  }
  ++pos_;
  return true;
}

// Moves to the next element and leaves `pos_` on its first byte. The caller sets `first` to true
// before the first call. The closing bracket is left for `end_container`.
Reader::Next Reader::next_element(bool& first) {
  if (failed()) return Next::kFailed;
  int c = peek_ws();
  if (c == ']') return Next::kEnd;
  if (c == ',' && !first) {
    ++pos_;
    c = peek_ws();
  } else if (c < 0) {
    peek_error(kEofList);
    return Next::kFailed;
  } else if (first) {
    // The first element needs no comma. In "[,1]" the comma is passed on as the start of a value,
    // and reading that value reports it.
    first = false;
  } else {
    peek_error(kExpectedListCommaOrEnd);
    return Next::kFailed;
  }
  if (c == ']') {
    peek_error(kTrailingComma);
    return Next::kFailed;
  }
  if (c < 0) {
    peek_error(kEofValue);
    return Next::kFailed;
  }
  return Next::kValue;
}

// Like `next_element`, but also reads the key. After `kValue` the colon is still unread, so
// `member_colon` has to be called before the value is read.
Reader::Next Reader::next_member(bool& first, std::string& key) {
  if (failed()) return Next::kFailed;
  int c = peek_ws();
  if (c == '}') return Next::kEnd;
  if (c == ',' && !first) {
    ++pos_;
    c = peek_ws();
  } else if (c < 0) {
    peek_error(kEofObject);
    return Next::kFailed;
  } else if (first) {
    first = false;
  } else {
    peek_error(kExpectedObjectCommaOrEnd);
    return Next::kFailed;
  }
  if (c == '"') {
    ++pos_;
    return parse_string(&key) ? Next::kValue : Next::kFailed;
  }
  if (c == '}') {
    peek_error(kTrailingComma);
  } else if (c < 0) {
    peek_error(kEofValue);
  } else {
    peek_error(kKeyMustBeString);
  }
  return Next::kFailed;
}

bool Reader::member_colon() {
  if (failed()) return false;
  const int c = peek_ws();
  if (c == ':') {
    ++pos_;
    return true;
  }
  peek_error(c < 0 ? kEofObject : kExpectedColon);
  return false;
}

// Gives back the level taken by `begin_container` before anything else, so the count stays right
// on the failing paths too.
void Reader::end_container(char close) {
  ++depth_left_;
  if (error_) {
    // A failure with a place is final. This also means that the innermost container places a
    // waiting one, and the containers around it leave it alone.
    if (error_->offset) return;
    // A problem found in what the container read is placed after the container's end.
    const int c = peek_ws();
    if (c == close) {
      // For {"b":1} with a member missing, the error is placed after the closing brace, at column
      // 7.
      ++pos_;
    } else if (c == ',' && close == ']') {
      ++pos_;
      (void)peek_ws();
    }
    error_->offset = pos_;
    return;
  }
  const int c = peek_ws();
  if (c == close) {
    ++pos_;
    return;
  }
  // The container is not at its end, as when a caller stops after a fixed number of elements. For
  // an object the leftover byte is reported where it stands. For a list a comma is consumed first,
  // so "[1,2]" read as one element is reported at the 2, and "[1,]" as a trailing comma.
  if (close == '}') {
    if (c < 0) return peek_error(kEofObject);
    return peek_error(c == ',' ? kTrailingComma : kTrailingCharacters);
  }
  if (c < 0) return peek_error(kEofList);
  if (c == ',') {
    ++pos_;
    return peek_error(peek_ws() == ']' ? kTrailingComma : kTrailingCharacters);
  }
  peek_error(kTrailingCharacters);
}

std::size_t Reader::read_variant(std::span<const std::string_view> names,
                                 std::optional<std::size_t> catch_all, VariantForm form) {
  // The result is an index into `names`, or the value of `catch_all`. Failures also give 0, which
  // is a valid index, so `failed()` has to be checked before the result is used.
  if (failed()) return 0;
  const int c = peek_ws();
  if (c < 0) {
    peek_error(kEofValue);
    return 0;
  }
  // The object form is a single member whose key is the variant and whose value is null, as in
  // {"name":null}. It takes a level of depth like any other container, though it does not go
  // through `begin_container`.
  if (c == '{' && form == VariantForm::kStringOrObject) {
    if (--depth_left_ == 0) {
      peek_error(kRecursionLimit);
      return 0;
    }
    ++pos_;
    const std::size_t index = match_variant(names, catch_all);
    // Returns false at once when `match_variant` has failed, so the value is not looked at then.
    if (member_colon()) {
      const int value = peek_ws();
      if (value == 'n') {
        ++pos_;
        (void)parse_ident("ull");
      } else if (value < 0) {
        peek_error(kEofValue);
      } else {
        invalid_type("unit");
      }
    }
    // The level is given back before the failure test, so both outcomes leave the count balanced.
    // An unknown variant is still without a place here and gets it from the container around this
    // value, or from `finish`.
    ++depth_left_;
    if (failed()) return 0;
    const int close = peek_ws();
    if (close == '}') {
      ++pos_;
    } else {
      syntax_error(close < 0 ? kEofObject : kExpectedValue);
    }
    return index;
  }
  if (c == '{' || c == '[') {
    invalid_type("a string");
    return 0;
  }
  // Numbers, booleans and null are not read and named as `invalid_type` would do; they are
  // reported by their first byte alone.
  if (c != '"') {
    peek_error(kExpectedValue);
    return 0;
  }
  return match_variant(names, catch_all);
}

// Reads the string that names a variant and finds it among `names`.
std::size_t Reader::match_variant(std::span<const std::string_view> names,
                                  std::optional<std::size_t> catch_all) {
  const int c = peek_ws();
  if (c != '"') {
    if (c < 0) {
      peek_error(kEofValue);
    } else {
      invalid_type("variant identifier");
    }
    return 0;
  }
  ++pos_;
  std::string text;
  if (!parse_string(&text)) return 0;
  for (std::size_t i = 0; i < names.size(); ++i)
    if (names[i] == text) return i;
  // With a catch-all an unknown text is no error, but the text itself is not handed back.
  if (catch_all) return *catch_all;
  std::string expected;
  if (names.empty()) {
    fail_in_container(fmt::format("unknown variant `{}`, there are no variants", text));
    return 0;
  }
  // The wording follows the number of names: "`a`", then "`a` or `b`", then "one of `a`, `b`,
  // `c`".
  if (names.size() == 1) {
    expected = fmt::format("`{}`", names[0]);
  } else if (names.size() == 2) {
    expected = fmt::format("`{}` or `{}`", names[0], names[1]);
  } else {
    expected = "one of ";
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (i) expected += ", ";
      expected += fmt::format("`{}`", names[i]);
    }
  }
  fail_in_container(fmt::format("unknown variant `{}`, expected {}", text, expected));
  return 0;
}

// Lists the members without interpreting their values: each entry holds the key and the offset of
// its value, from which `at` can start a reader. Repeated keys are kept as separate entries, in
// document order.
void Reader::read_held_object(std::string_view expected, std::vector<HeldMember>& out) {
  out.clear();
  if (!begin_container('{', expected)) return;
  bool first = true;
  std::string key;
  while (next_member(first, key) == Next::kValue) {
    if (!member_colon()) break;
    (void)peek_ws();
    // White space is stepped over first, so the offset is that of the value's first byte: 6 in
    // {"a": 1}. The key may be moved from because `parse_string` clears it before the next use.
    out.push_back(HeldMember{std::move(key), pos_});
    // Checks the value's syntax and finds its end. Wrong types and numbers out of range show only
    // when the value is read from its offset.
    skip();
    if (failed()) break;
  }
  end_container('}');
}

// To be called after the last read. It gives a place to a failure that no container has placed,
// and otherwise requires that only white space is left, so a second value after the first is an
// error.
void Reader::finish() {
  if (error_) {
    if (!error_->offset) error_->offset = pos_;
    return;
  }
  if (peek_ws() >= 0) peek_error(kTrailingCharacters);
}

}  // namespace proto::json
