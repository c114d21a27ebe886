/*
 * Checks the Russian wording as exact strings, mostly on the two sides of a place where a unit, a
 * plural form or a rounding changes. The number formats go through one table of deferred calls,
 * which a single loop runs and compares. Dates have a table of their own, where an empty optional
 * stands for a text that must be refused. The last test passes whole news items through, to show
 * what a card holds when its date is refused. The tests share only constants, so they can run in
 * any order.
 */
#include "front/view/wording.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace front {
namespace {

// Repeated here because wording.cpp keeps its own units in an unnamed namespace. Starting from a
// 64-bit one makes products such as 999 * kMib 64-bit as well.
constexpr std::uint64_t kMib = std::uint64_t{1} << 20;
constexpr std::uint64_t kGib = std::uint64_t{1} << 30;
// Whole multiples give exact day counts, so days_text shows the multiplier itself; one second more
// than a day, 86401, already gives 2.
constexpr std::uint64_t kDay = 86'400;
// The largest input tests the arithmetic: adding before dividing, or multiplying the whole value
// by ten, would wrap and give a wrong number.
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

// A call kept for later with the exact text it must give; `function` is printed when the row
// fails, since a lambda shows no name of its own.
struct Case {
  const char* function;
  std::function<std::string()> call;
  // Compared byte for byte, so a full stop in place of the decimal comma, or another kind of
  // space, fails the row.
  std::string expected;
};

TEST(Wording, Vectors) {
  // Some rows follow from rounding before the unit is chosen. about_text(3541) rounds up to 60
  // minutes and reads as an hour; size_text(999 * kMib + 1) rounds up to 1000 megabytes, so it is
  // shown in gigabytes, where about 0.98 becomes 1. In size_of_text the done part rounds down and
  // the total up: 20000 bytes is 19.5 kilobytes and shows 19, while 45046 is 43.99 and shows 44 as
  // a total. Changing a rounding direction in wording.cpp therefore breaks rows here.
  const std::vector<Case> cases = {
      {"ago_text", [] { return ago_text(0); }, "только что"},
      {"ago_text", [] { return ago_text(59); }, "только что"},
      {"ago_text", [] { return ago_text(60); }, "1 мин назад"},
      {"ago_text", [] { return ago_text(3599); }, "59 мин назад"},
      {"ago_text", [] { return ago_text(3600); }, "1 ч назад"},
      {"ago_text", [] { return ago_text(86'399); }, "23 ч назад"},
      {"ago_text", [] { return ago_text(86'400); }, "1 дн. назад"},
      {"ago_text", [] { return ago_text(111 * kDay + 5); }, "111 дн. назад"},

      {"days_text", [] { return days_text(0); }, "1 день"},
      {"days_text", [] { return days_text(1); }, "1 день"},
      {"days_text", [] { return days_text(kDay); }, "1 день"},
      {"days_text", [] { return days_text(86'401); }, "2 дня"},
      {"days_text", [] { return days_text(5 * kDay); }, "5 дней"},
      {"days_text", [] { return days_text(11 * kDay); }, "11 дней"},
      {"days_text", [] { return days_text(12 * kDay); }, "12 дней"},
      {"days_text", [] { return days_text(14 * kDay); }, "14 дней"},
      {"days_text", [] { return days_text(21 * kDay); }, "21 день"},
      {"days_text", [] { return days_text(22 * kDay); }, "22 дня"},
      {"days_text", [] { return days_text(101 * kDay); }, "101 день"},
      {"days_text", [] { return days_text(111 * kDay); }, "111 дней"},
      {"days_text", [] { return days_text(112 * kDay); }, "112 дней"},
      {"days_text", [] { return days_text(kMax); }, "213503982334602 дня"},

      {"about_text", [] { return about_text(0); }, "около 1 с"},
      {"about_text", [] { return about_text(1); }, "около 1 с"},
      {"about_text", [] { return about_text(59); }, "около 59 с"},
      {"about_text", [] { return about_text(60); }, "около 1 мин"},
      {"about_text", [] { return about_text(61); }, "около 2 мин"},
      {"about_text", [] { return about_text(3541); }, "около 1 ч"},
      {"about_text", [] { return about_text(3601); }, "около 1 ч 1 мин"},
      {"about_text", [] { return about_text(7200); }, "около 2 ч"},

      {"in_text", [] { return in_text(0); }, "через минуту"},
      {"in_text", [] { return in_text(60); }, "через минуту"},
      {"in_text", [] { return in_text(61); }, "через 2 мин"},
      {"in_text", [] { return in_text(3600); }, "через 1 ч"},
      {"in_text", [] { return in_text(5400); }, "через 1 ч 30 мин"},

      {"left_text", [] { return left_text(0); }, "меньше минуты"},
      {"left_text", [] { return left_text(59); }, "меньше минуты"},
      {"left_text", [] { return left_text(60); }, "1 мин"},
      {"left_text", [] { return left_text(119); }, "1 мин"},
      {"left_text", [] { return left_text(3599); }, "59 мин"},
      {"left_text", [] { return left_text(3600); }, "1 ч"},
      {"left_text", [] { return left_text(3660); }, "1 ч 1 мин"},
      {"left_text", [] { return left_text(7200); }, "2 ч"},
      {"left_text", [] { return left_text(7259); }, "2 ч"},

      // Under a megabyte in kilobytes, rounded up: a small update is not "1 МБ".
      {"size_text", [] { return size_text(0); }, "0 КБ"},
      {"size_text", [] { return size_text(1); }, "1 КБ"},
      {"size_text", [] { return size_text(1024); }, "1 КБ"},
      {"size_text", [] { return size_text(1025); }, "2 КБ"},
      {"size_text", [] { return size_text(45'046); }, "44 КБ"},
      {"size_text", [] { return size_text(1023 * 1024); }, "1023 КБ"},
      // 1023 КБ and a byte rounds up to a whole megabyte.
      {"size_text", [] { return size_text(1023 * 1024 + 1); }, "1 МБ"},
      {"size_text", [] { return size_text(kMib - 1); }, "1 МБ"},
      {"size_text", [] { return size_text(kMib); }, "1 МБ"},
      {"size_text", [] { return size_text(kMib + 1); }, "2 МБ"},
      {"size_text", [] { return size_text(999 * kMib); }, "999 МБ"},
      {"size_text", [] { return size_text(999 * kMib + 1); }, "1 ГБ"},
      {"size_text", [] { return size_text(kGib); }, "1 ГБ"},
      {"size_text", [] { return size_text(kGib * 3 / 2); }, "1,5 ГБ"},
      // The tenths round half up: 1.05 GiB lies between these two.
      {"size_text", [] { return size_text(kGib + 53'687'091); }, "1 ГБ"},
      {"size_text", [] { return size_text(kGib + 53'687'092); }, "1,1 ГБ"},
      {"size_text", [] { return size_text(kGib + 64 * kMib); }, "1,1 ГБ"},
      {"size_text", [] { return size_text(10 * kGib - 1); }, "10 ГБ"},
      {"size_text", [] { return size_text(kMax); }, "17179869184 ГБ"},

      {"size_of_text", [] { return size_of_text(0, 500 * kMib); }, "0 из 500 МБ"},
      {"size_of_text", [] { return size_of_text(kMib - 1, 500 * kMib); }, "0 из 500 МБ"},
      {"size_of_text", [] { return size_of_text(412 * kMib, 999 * kMib); }, "412 из 999 МБ"},
      {"size_of_text", [] { return size_of_text(0, 0); }, "0 из 0 КБ"},
      {"size_of_text", [] { return size_of_text(0, 45'046); }, "0 из 44 КБ"},
      {"size_of_text", [] { return size_of_text(20'000, 45'046); }, "19 из 44 КБ"},
      {"size_of_text", [] { return size_of_text(45'046, 45'046); }, "43 из 44 КБ"},
      {"size_of_text", [] { return size_of_text(1023 * 1024, 1023 * 1024); }, "1023 из 1023 КБ"},
      {"size_of_text", [] { return size_of_text(0, 1023 * 1024 + 1); }, "0 из 1 МБ"},
      {"size_of_text", [] { return size_of_text(kGib / 4, 2 * kGib); }, "0,2 из 2 ГБ"},
      {"size_of_text", [] { return size_of_text(0, 999 * kMib + 1); }, "0 из 1 ГБ"},
      {"size_of_text", [] { return size_of_text(kMax, kMax); }, "17179869183,9 из 17179869184 ГБ"},

      {"speed_text", [] { return speed_text(0); }, "0 КБ/с"},
      {"speed_text", [] { return speed_text(1); }, "1 КБ/с"},
      {"speed_text", [] { return speed_text(1024); }, "1 КБ/с"},
      {"speed_text", [] { return speed_text(1025); }, "2 КБ/с"},
      {"speed_text", [] { return speed_text(1'048'575); }, "1024 КБ/с"},
      {"speed_text", [] { return speed_text(1'048'576); }, "1 МБ/с"},
      {"speed_text", [] { return speed_text(kMib * 3 / 2); }, "1,5 МБ/с"},
      {"speed_text", [] { return speed_text(10'485'759); }, "9,9 МБ/с"},
      {"speed_text", [] { return speed_text(10'485'760); }, "10 МБ/с"},
      {"speed_text", [] { return speed_text(kMax); }, "17592186044415 МБ/с"},

      {"tenths_text", [] { return tenths_text(0); }, "0"},
      {"tenths_text", [] { return tenths_text(5); }, "0,5"},
      {"tenths_text", [] { return tenths_text(10); }, "1"},
      {"tenths_text", [] { return tenths_text(123); }, "12,3"},

      {"grouped_number", [] { return grouped_number(0); }, "0"},
      {"grouped_number", [] { return grouped_number(999); }, "999"},
      {"grouped_number", [] { return grouped_number(1000); }, "1 000"},
      {"grouped_number", [] { return grouped_number(123'456); }, "123 456"},
      {"grouped_number", [] { return grouped_number(1'234'567); }, "1 234 567"},
      {"grouped_number", [] { return grouped_number(kMax); }, "18 446 744 073 709 551 615"},

      {"files_text", [] { return files_text(0); }, "0 файлов"},
      {"files_text", [] { return files_text(1); }, "1 файл"},
      {"files_text", [] { return files_text(2); }, "2 файла"},
      {"files_text", [] { return files_text(4); }, "4 файла"},
      {"files_text", [] { return files_text(5); }, "5 файлов"},
      {"files_text", [] { return files_text(11); }, "11 файлов"},
      {"files_text", [] { return files_text(12); }, "12 файлов"},
      {"files_text", [] { return files_text(21); }, "21 файл"},
      {"files_text", [] { return files_text(111); }, "111 файлов"},
      {"files_text", [] { return files_text(1234); }, "1 234 файла"},
      {"files_text", [] { return files_text(1'000'001); }, "1 000 001 файл"},
  };
  // EXPECT_EQ lets the loop go on after a failure, so one run reports each row that differs.
  for (const Case& c : cases) EXPECT_EQ(c.call(), c.expected) << c.function;
}

// A date is refused for its shape or its range, not for the calendar: "2025-02-31" still gives a
// text, and the year "0000" passes because only its four digits are checked.
TEST(Wording, NewsDays) {
  // The refused rows include a month of 13 or 0, a one-digit month, a two-digit year, a third
  // hyphen and a sign in place of a digit. The full-width digits look like a year but take three
  // bytes each in UTF-8, so the length test turns them away.
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"2025-03-07", "7 марта"},    {"2025-01-01", "1 января"},       {"2025-12-31", "31 декабря"},
      {"2025-02-31", "31 февраля"}, {"0000-05-10", "10 мая"},         {"2025-13-01", std::nullopt},
      {"2025-00-01", std::nullopt}, {"2025-03-00", std::nullopt},     {"2025-03-32", std::nullopt},
      {"2025-3-07", std::nullopt},  {"25-03-07", std::nullopt},       {"2025-03-07-", std::nullopt},
      {"2025-03", std::nullopt},    {"2025/03/07", std::nullopt},     {"2025-0a-07", std::nullopt},
      {"2025-+3-07", std::nullopt}, {"２０２５-03-07", std::nullopt}, {"", std::nullopt},
  };
  // Both sides are optionals, so a refused date must compare equal to std::nullopt; an empty
  // string would not.
  for (const auto& [date, day] : cases) EXPECT_EQ(news_day_text(date), day) << date;
}

TEST(Wording, NewsCardsKeepOrderAndShowUnreadableDates) {
  // The second date has a one-digit month and day, so news_day_text refuses it. The line break in
  // the first body must come through unchanged.
  const std::vector<proto::News> news = {
      {.date = "2025-03-07", .title = "Весна", .body = "a\nb"},
      {.date = "2025-3-7", .title = "Кривая дата", .body = ""},
  };
  // `date` repeats the input in both cards; `day` is the derived field, and for the refused date
  // it falls back to the same text.
  const std::vector<NewsCard> expected = {
      {.date = "2025-03-07", .day = "7 марта", .title = "Весна", .body = "a\nb"},
      {.date = "2025-3-7", .day = "2025-3-7", .title = "Кривая дата", .body = ""},
  };
  // Vector equality compares size and position too, so a lost, added or reordered card fails.
  EXPECT_EQ(news_cards(news), expected);
  // An empty span gives an empty list, not a placeholder card.
  EXPECT_TRUE(news_cards({}).empty());
}

}  // namespace
}  // namespace front
