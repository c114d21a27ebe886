// The Russian wording; see wording.h. Every word the functions write is in the table below.
#include "front/view/wording.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

#include "proto/dates.h"

namespace front {
namespace {

namespace text {
// The arguments of the fmt::format call fill the {} marks from left to right, so a new wording has
// to keep them in the order the caller passes them.
constexpr std::string_view kJustNow = "только что";
constexpr std::string_view kMinutesAgo = "{} мин назад";
constexpr std::string_view kHoursAgo = "{} ч назад";
constexpr std::string_view kDaysAgo = "{} дн. назад";
constexpr std::string_view kMinutes = "{} мин";
constexpr std::string_view kHoursMinutes = "{} ч {} мин";
constexpr std::string_view kHours = "{} ч";
constexpr std::string_view kAboutSeconds = "около {} с";
constexpr std::string_view kAbout = "около {}";
constexpr std::string_view kInAMinute = "через минуту";
constexpr std::string_view kIn = "через {}";
constexpr std::string_view kUnderAMinute = "меньше минуты";
constexpr std::string_view kKilobytes = "{} КБ";
constexpr std::string_view kMegabytes = "{} МБ";
constexpr std::string_view kGigabytes = "{} ГБ";
constexpr std::string_view kKilobytesOf = "{} из {} КБ";
constexpr std::string_view kMegabytesOf = "{} из {} МБ";
constexpr std::string_view kGigabytesOf = "{} из {} ГБ";
constexpr std::string_view kKilobytesPerSecond = "{} КБ/с";
constexpr std::string_view kMegabytesPerSecond = "{} МБ/с";
constexpr std::string_view kTenths = "{},{}";
constexpr std::string_view kCountWord = "{} {}";
constexpr std::string_view kDayMonth = "{} {}";
// one, few, many
constexpr std::string_view kDayWords[] = {"день", "дня", "дней"};
constexpr std::string_view kFileWords[] = {"файл", "файла", "файлов"};
// The genitive form, which Russian puts after a day number. January sits at index 0, so
// news_day_text looks up the month number minus one.
constexpr std::string_view kMonths[] = {"января",   "февраля", "марта",  "апреля",
                                        "мая",      "июня",    "июля",   "августа",
                                        "сентября", "октября", "ноября", "декабря"};
}  // namespace text

constexpr std::uint64_t kMinute = 60;
constexpr std::uint64_t kHour = 3600;
constexpr std::uint64_t kDay = 86'400;
constexpr std::uint64_t kKib = 1024;
constexpr std::uint64_t kMib = std::uint64_t{1} << 20;
constexpr std::uint64_t kGib = std::uint64_t{1} << 30;

// Adding by - 1 to the value before dividing would wrap near the 64-bit maximum, so the remainder
// is tested instead. 61 by 60 gives 1 + 1 = 2, 60 by 60 gives 1, and zero stays 0.
std::uint64_t ceil_div(std::uint64_t value, std::uint64_t by) {
  return value / by + (value % by != 0 ? 1 : 0);
}

// value × 10 / unit, rounded down, or rounded half up with `half`; split at the unit so that
// the product cannot overflow.
std::uint64_t tenths_of(std::uint64_t value, std::uint64_t unit, bool half) {
  // Half a unit is added after the multiplication by ten, so it is worth half a tenth. For 1.5 GiB
  // the remainder is half a unit: times ten plus a half is 5.5 units, which divides to 5, and 1 *
  // 10 + 5 gives 15.
  const std::uint64_t rest = value % unit * 10 + (half ? unit / 2 : 0);
  return value / unit * 10 + rest / unit;
}

// The Russian plural: the one-, few- or many-form for a count.
std::string_view plural(std::uint64_t n, const std::string_view (&forms)[3]) {
  // The teens come first because their last digit would mislead the tests below: 12 ends in 2 yet
  // takes the many-form, as does 111. 21 and 101 still reach the one-form.
  if (n % 100 >= 11 && n % 100 <= 14) return forms[2];
  if (n % 10 == 1) return forms[0];
  if (n % 10 >= 2 && n % 10 <= 4) return forms[1];
  return forms[2];
}

// A whole number of minutes, at least one: "5 мин", "1 ч 5 мин", "2 ч".
std::string hours_minutes(std::uint64_t minutes) {
  // The minutes are already rounded, so about_text turns 3541 seconds into 60 minutes and the
  // answer is "1 ч", not "60 мин".
  if (minutes < 60) return fmt::format(text::kMinutes, minutes);
  if (minutes % 60 != 0) return fmt::format(text::kHoursMinutes, minutes / 60, minutes % 60);
  return fmt::format(text::kHours, minutes / 60);
}

// The value of `digits` when it is exactly `count` ASCII digits.
std::optional<unsigned> digits_value(std::string_view digits, std::size_t count) {
  if (digits.size() != count) return std::nullopt;
  unsigned value = 0;
  for (const char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  return value;
}

}  // namespace

std::string ago_text(std::uint64_t seconds) {
  if (seconds < kMinute) return std::string(text::kJustNow);
  if (seconds < kHour) return fmt::format(text::kMinutesAgo, seconds / kMinute);
  if (seconds < kDay) return fmt::format(text::kHoursAgo, seconds / kHour);
  return fmt::format(text::kDaysAgo, seconds / kDay);
}

std::string days_text(std::uint64_t seconds) {
  // Zero seconds divides to 0 days; the lower bound makes it 1 before the day word is picked, so
  // the word fits the number shown.
  const std::uint64_t days = std::max<std::uint64_t>(ceil_div(seconds, kDay), 1);
  return fmt::format(text::kCountWord, days, plural(days, text::kDayWords));
}

std::string about_text(std::uint64_t seconds) {
  if (seconds < kMinute)
    return fmt::format(text::kAboutSeconds, std::max<std::uint64_t>(seconds, 1));
  return fmt::format(text::kAbout, hours_minutes(ceil_div(seconds, kMinute)));
}

std::string in_text(std::uint64_t seconds) {
  // The bound is inclusive, so 60 seconds gets the set phrase and hours_minutes receives 2 or
  // more: 61 seconds rounds up to 2.
  if (seconds <= kMinute) return std::string(text::kInAMinute);
  return fmt::format(text::kIn, hours_minutes(ceil_div(seconds, kMinute)));
}

std::string left_text(std::uint64_t seconds) {
  if (seconds < kMinute) return std::string(text::kUnderAMinute);
  if (seconds < kHour) return fmt::format(text::kMinutes, seconds / kMinute);
  const std::uint64_t minutes = seconds / kMinute % 60;
  if (minutes != 0) return fmt::format(text::kHoursMinutes, seconds / kHour, minutes);
  return fmt::format(text::kHours, seconds / kHour);
}

// A size under a megabyte is counted in kilobytes: rounded up to a whole megabyte, a small update
// would read as "1 МБ" however few bytes it fetches.
std::string size_text(std::uint64_t bytes) {
  // The unit is chosen by the rounded count, not by the raw bytes: 1023 * 1024 + 1 bytes rounds up
  // to 1024 kilobytes and moves on to the megabyte branch, so "1024 КБ" is not written.
  const std::uint64_t kb = ceil_div(bytes, kKib);
  if (kb < 1024) return fmt::format(text::kKilobytes, kb);
  const std::uint64_t mb = ceil_div(bytes, kMib);
  // Gigabytes begin at 1000 megabytes, not 1024. Just past 999 MiB is about 0.98 GiB, which rounds
  // to "1 ГБ".
  if (mb < 1000) return fmt::format(text::kMegabytes, mb);
  return fmt::format(text::kGigabytes, tenths_text(tenths_of(bytes, kGib, true)));
}

std::string size_of_text(std::uint64_t done, std::uint64_t total) {
  const std::uint64_t total_kb = ceil_div(total, kKib);
  // The total alone picks the unit. What is done rounds down while the total rounds up, so 20000
  // of 45046 bytes reads as 19 of 44.
  if (total_kb < 1024) return fmt::format(text::kKilobytesOf, done / kKib, total_kb);
  const std::uint64_t total_mb = ceil_div(total, kMib);
  if (total_mb < 1000) return fmt::format(text::kMegabytesOf, done / kMib, total_mb);
  return fmt::format(text::kGigabytesOf, tenths_text(tenths_of(done, kGib, false)),
                     tenths_text(tenths_of(total, kGib, true)));
}

std::string speed_text(std::uint64_t bytes_per_second) {
  if (bytes_per_second < kMib)
    return fmt::format(text::kKilobytesPerSecond, ceil_div(bytes_per_second, 1024));
  // The decimal is cut, not rounded, so 10485759 gives 9,9 and "10" first appears where the
  // whole-number branch begins.
  if (bytes_per_second < 10 * kMib)
    return fmt::format(text::kMegabytesPerSecond,
                       tenths_text(tenths_of(bytes_per_second, kMib, false)));
  return fmt::format(text::kMegabytesPerSecond, bytes_per_second / kMib);
}

std::string tenths_text(std::uint64_t tenths) {
  if (tenths % 10 == 0) return fmt::format("{}", tenths / 10);
  return fmt::format(text::kTenths, tenths / 10, tenths % 10);
}

std::string grouped_number(std::uint64_t count) {
  const std::string digits = fmt::format("{}", count);
  std::string out;
  out.reserve(digits.size() + digits.size() / 3);
  for (std::size_t i = 0; i < digits.size(); ++i) {
    // A space goes before a digit when the digits still to write, this one included, are a
    // multiple of three: 1234567 gets one before 2 and one before 5. Testing i keeps 123456 from
    // starting with a space.
    if (i != 0 && (digits.size() - i) % 3 == 0) out.push_back(' ');
    out.push_back(digits[i]);
  }
  return out;
}

std::string files_text(std::uint64_t count) {
  return fmt::format(text::kCountWord, grouped_number(count), plural(count, text::kFileWords));
}

std::optional<std::string> news_day_text(std::string_view date) {
  const std::size_t first = date.find('-');
  if (first == std::string_view::npos) return std::nullopt;
  const std::size_t second = date.find('-', first + 1);
  if (second == std::string_view::npos) return std::nullopt;
  // Exactly two hyphens are allowed, so "2025-03-07-" stops here.
  if (date.find('-', second + 1) != std::string_view::npos) return std::nullopt;
  const auto year = digits_value(date.substr(0, first), 4);
  const auto month = digits_value(date.substr(first + 1, second - first - 1), 2);
  const auto day = digits_value(date.substr(second + 1), 2);
  if (!year || !month || !day) return std::nullopt;
  if (*month < 1 || *month > 12 || *day < 1 || *day > 31) return std::nullopt;
  // The range test above keeps the month index within 0 to 11. The day is printed as a number, so
  // "07" loses its zero.
  return fmt::format(text::kDayMonth, *day, text::kMonths[*month - 1]);
}

std::vector<NewsCard> news_cards(std::span<const proto::News> news) {
  std::vector<NewsCard> cards;
  cards.reserve(news.size());
  for (const proto::News& item : news) {
    cards.push_back(NewsCard{.date = item.date,
                             .day = news_day_text(item.date).value_or(item.date),
                             .title = item.title,
                             .body = item.body});
  }
  return cards;
}

std::string day_month_text(std::uint64_t unix_seconds) {
  constexpr std::uint64_t kZone = 3 * 3600;
  constexpr std::uint64_t kMaxSeconds = std::numeric_limits<std::uint64_t>::max();
  // Near the 64-bit maximum the sum would wrap round to a time just after the start of 1970, so it
  // is held at the maximum.
  const std::uint64_t shifted =
      unix_seconds > kMaxSeconds - kZone ? kMaxSeconds : unix_seconds + kZone;
  // "YYYY-MM-DD" with at least four digits of year: the month and day are the last five.
  const std::string date = proto::format_date(shifted);
  if (date.size() < 5) return date;
  const std::string_view tail = std::string_view(date).substr(date.size() - 5);
  // The tail is month, hyphen, day: with "03-05" the day comes from offset 3 and the month from
  // offset 0, giving "05.03".
  return fmt::format("{}.{}", tail.substr(3, 2), tail.substr(0, 2));
}

}  // namespace front
