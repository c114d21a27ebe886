// The Russian wording of every time, duration, size, speed, count and date the player reads.
// Pure functions: they take plain numbers (or a date text), keep nothing, read no clock and
// cannot fail; callers compute the spans and put the result into their own sentences.
//
// Sizes use powers of two ("КБ" is 1024 bytes, "МБ" 2^20, "ГБ" 2^30, "КБ/с" 1024 bytes a second). A
// fraction has at most one decimal, written with a comma. Numbers are plain digits except where
// `grouped_number` is used. Arithmetic on sizes never overflows, whatever the input.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "front/view/view.h"
#include "proto/catalog.h"

namespace front {

// How long ago: "только что", "{} мин назад", "{} ч назад", "{} дн. назад" (rounded down).
[[nodiscard]] std::string ago_text(std::uint64_t seconds);
// Whole days, rounded up and at least one, with the day word: "1 день", "2 дня", "11 дней".
[[nodiscard]] std::string days_text(std::uint64_t seconds);
// The time left of a download, rounded up: "около 5 с", "около 2 мин", "около 1 ч 1 мин".
[[nodiscard]] std::string about_text(std::uint64_t seconds);
// A countdown, rounded up: "через минуту", "через 2 мин", "через 1 ч 30 мин".
[[nodiscard]] std::string in_text(std::uint64_t seconds);
// A duration, rounded down: "меньше минуты", "1 мин", "1 ч 1 мин", "2 ч".
[[nodiscard]] std::string left_text(std::uint64_t seconds);
// A size: kilobytes rounded up below 1024 КБ, megabytes rounded up below 1000 МБ, else gigabytes
// in tenths rounded half up.
[[nodiscard]] std::string size_text(std::uint64_t bytes);
// Progress of a transfer, in the unit of its whole: "0 из 44 КБ", "0 из 500 МБ", "0,2 из 2 ГБ".
[[nodiscard]] std::string size_of_text(std::uint64_t done, std::uint64_t total);
// A speed: "2 КБ/с", "1,5 МБ/с", "10 МБ/с".
[[nodiscard]] std::string speed_text(std::uint64_t bytes_per_second);
// A number of tenths: "0", "0,5", "12,3".
[[nodiscard]] std::string tenths_text(std::uint64_t tenths);
// Digits in groups of three, split by an ASCII space: "1 000 001".
[[nodiscard]] std::string grouped_number(std::uint64_t count);
// The grouped count with the file word: "1 файл", "1 234 файла", "12 файлов".
[[nodiscard]] std::string files_text(std::uint64_t count);
// "YYYY-MM-DD" as day and month name ("7 марта"); none for any other shape, a month outside
// 1-12 or a day outside 1-31. The day is not checked against the month's length.
[[nodiscard]] std::optional<std::string> news_day_text(std::string_view date);
// The news cards of the selected world, in catalog order; a date that `news_day_text` cannot
// read is shown as the catalog wrote it.
[[nodiscard]] std::vector<NewsCard> news_cards(std::span<const proto::News> news);

// The day and month of a Unix time three hours east of UTC (the network's own zone): "05.03".
[[nodiscard]] std::string day_month_text(std::uint64_t unix_seconds);

}  // namespace front
