// The computer checks as the settings sheet shows them: nine rows in a fixed order (the Java row
// before the clock's, although its kind comes later), each summing up the results of one kind
// of the last completed run. Until a run completes every row waits.
#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "core/failure.h"
#include "front/view/panels.h"
#include "front/view/wording.h"

namespace front::panels {
namespace {

using game::CheckKind;

namespace text {
// Right-hand texts of the waiting rows: `kChecking` while a run is under way, `kNotYet` otherwise.
// `check_rows` chooses between them by `checks_running`, and only as long as no results are kept.
constexpr std::string_view kChecking = "Проверяю";
constexpr std::string_view kNotYet = "—";
constexpr std::string_view kSkipped = "Пропущено";
constexpr std::string_view kGood = "Хорошо";
// In this block `{}` marks where `fmt::format` puts a value, so a reworded text must keep as many
// placeholders as its call passes arguments.
constexpr std::string_view kFree = "{} свободно";
constexpr std::string_view kMillis = "{} мс";
constexpr std::string_view kJava = "Java {}";

// Reasons for a row that has no result at all. `skip_reason` covers the other case, a result that
// came back as skipped.
constexpr std::string_view kNoCatalog = "Нет списка серверов: адреса взять неоткуда";
constexpr std::string_view kNoSources = "Сборке не нужны чужие источники";
constexpr std::string_view kNotRead = "Сборка сервера ещё не прочитана";

// Takes the place of the kind's own warning whenever the failure code is `Tls01`, whichever row it
// happens in.
constexpr std::string_view kTls =
    "Защищённое соединение подменяется — обычно это антивирус или прокси с проверкой HTTPS. "
    "Отключите её для лаунчера.";
constexpr std::string_view kSpaceWarn =
    "Места мало: освободите его или выберите другую папку игры в группе «Файлы».";
constexpr std::string_view kWritingWarn =
    "В папку игры нельзя писать, или в ней чужие файлы. Выберите другую в группе «Файлы».";
constexpr std::string_view kPathWarn =
    "В пути есть буквы не латиницей: Java с таким путём не запускается. Выберите другую папку.";
constexpr std::string_view kListWarn =
    "Адрес списка серверов не отвечает. Проверьте интернет; если он есть — попробуйте позже.";
constexpr std::string_view kAccountsWarn =
    "Сервис аккаунтов не отвечает: вход и игра подождут его. Повторите через пару минут.";
constexpr std::string_view kAddressWarn = "Не отвечает {}: скачать сборку может не получиться.";
constexpr std::string_view kJavaWarn =
    "Java сборки не запускается. Проверьте файлы игры в группе «Файлы».";
// Takes three values: the ahead or behind word, the distance and a tail. `kBehind` already
// contains "от сервера", so the tail is `kAheadTail` for a fast clock and empty for a slow one.
constexpr std::string_view kClock =
    "{} на {}{}. Включите «Устанавливать время автоматически» в настройках даты и времени — "
    "иначе вход может не сработать.";
constexpr std::string_view kAhead = "Спешат";
constexpr std::string_view kBehind = "Отстают от сервера";
constexpr std::string_view kAheadTail = " относительно сервера";
constexpr std::string_view kMinutes = "{} мин";
constexpr std::string_view kHours = "{} ч";
constexpr std::string_view kDays = "{} дн.";

constexpr std::string_view kSpaceSkip = "Система не сообщила, сколько свободно";
constexpr std::string_view kNothingToCheck = "Не на чем проверить";
constexpr std::string_view kClockSkip = "Сервисы не назвали время";
constexpr std::string_view kJavaSkip = "Игра ещё не установлена";

constexpr std::string_view kSpaceTitle = "Место на диске";
constexpr std::string_view kWritingTitle = "Запись в папку игры";
constexpr std::string_view kPathTitleWindows = "Путь к папке без кириллицы";
constexpr std::string_view kPathTitle = "Путь к папке игры";
constexpr std::string_view kListTitle = "Список серверов";
constexpr std::string_view kAccountsTitle = "Сервис аккаунтов";
constexpr std::string_view kDistTitle = "Раздача файлов";
constexpr std::string_view kSourceTitle = "Серверы Mojang и NeoForge";
constexpr std::string_view kJavaTitle = "Java сборки запускается";
constexpr std::string_view kClockTitle = "Часы компьютера";
}  // namespace text

// The rows in display order.
constexpr CheckKind kRowKinds[] = {CheckKind::Space,  CheckKind::Writing,  CheckKind::Path,
                                   CheckKind::List,   CheckKind::Accounts, CheckKind::Dist,
                                   CheckKind::Source, CheckKind::Java,     CheckKind::Clock};

constexpr std::uint64_t kMinute = 60;
constexpr std::uint64_t kHour = 3600;
constexpr std::uint64_t kDay = 86400;
// With both bounds at two units the texts start at "2 ч" and "2 дн.", so one hour is told as 60
// minutes and one day as 24 hours.
constexpr std::uint64_t kHoursFrom = 2 * kHour;  // below this the clock is told in minutes
// The last second still told in hours: 172799 / 3600 gives 47, while 172800 becomes 2 days.
constexpr std::uint64_t kDaysAfter = 2 * kDay - 1;

// `windows` changes the path row's title alone. The clock leaves the switch for the final return,
// which gives the function a result on every path; a kind added without a case would therefore get
// the clock's title.
std::string_view title_of(CheckKind kind, bool windows) {
  switch (kind) {
    case CheckKind::Space:
      return text::kSpaceTitle;
    case CheckKind::Writing:
      return text::kWritingTitle;
    case CheckKind::Path:
      return windows ? text::kPathTitleWindows : text::kPathTitle;
    case CheckKind::List:
      return text::kListTitle;
    case CheckKind::Accounts:
      return text::kAccountsTitle;
    case CheckKind::Dist:
      return text::kDistTitle;
    case CheckKind::Source:
      return text::kSourceTitle;
    case CheckKind::Java:
      return text::kJavaTitle;
    case CheckKind::Clock:
      break;
  }
  return text::kClockTitle;
}

// Explains a skipped result by its kind alone; the text carried by the outcome itself is not
// shown.
std::string_view skip_reason(CheckKind kind) {
  switch (kind) {
    case CheckKind::Space:
      return text::kSpaceSkip;
    case CheckKind::Clock:
      return text::kClockSkip;
    case CheckKind::Java:
      return text::kJavaSkip;
    default:
      return text::kNothingToCheck;
  }
}

// How far the clocks are apart, in the largest unit that fits.
std::string clock_distance(std::uint64_t seconds) {
  if (seconds < kHoursFrom) {
    // Minutes round up, so a small difference is not told as zero: 400 s gives (400 + 59) / 60 =
    // 7. Just below the bound, 7199 s gives 120 minutes rather than 2 hours. Only a difference of
    // 0 yields 0.
    return fmt::format(text::kMinutes, (seconds + kMinute - 1) / kMinute);
  }
  // Hours and days round down, unlike minutes: 7200 s is 2 hours and so is 10799 s.
  if (seconds <= kDaysAfter) return fmt::format(text::kHours, seconds / kHour);
  return fmt::format(text::kDays, seconds / kDay);
}

// A positive difference means this computer's clock is ahead. Zero takes the behind wording. For
// the most negative value the subtraction from zero wraps to 2^63, which `clock_distance` tells as
// 106751991167300 days.
std::string clock_sentence(std::int64_t difference) {
  // The magnitude in unsigned arithmetic, so the most negative number has one too.
  const auto magnitude = difference < 0 ? std::uint64_t{0} - static_cast<std::uint64_t>(difference)
                                        : static_cast<std::uint64_t>(difference);
  const bool ahead = difference > 0;
  return fmt::format(text::kClock, ahead ? text::kAhead : text::kBehind, clock_distance(magnitude),
                     ahead ? text::kAheadTail : std::string_view{});
}

// Text for a failed result whose code is not `Tls01`; `check_row` handles that code before calling
// here. Only the address kinds and the clock read the result, for its subject or its number.
std::string warning(CheckKind kind, const game::Check& failed) {
  switch (kind) {
    case CheckKind::Space:
      return std::string(text::kSpaceWarn);
    case CheckKind::Writing:
      return std::string(text::kWritingWarn);
    case CheckKind::Path:
      return std::string(text::kPathWarn);
    case CheckKind::List:
      return std::string(text::kListWarn);
    case CheckKind::Accounts:
      return std::string(text::kAccountsWarn);
    case CheckKind::Dist:
    case CheckKind::Source:
      return fmt::format(text::kAddressWarn, failed.subject);
    case CheckKind::Java:
      return std::string(text::kJavaWarn);
    case CheckKind::Clock:
      break;
  }
  // A failure without a number is worded as a difference of zero: "Отстают от сервера на 0 мин".
  return clock_sentence(failed.number.value_or(0));
}

// The right-hand text of a row whose results all passed.
std::string passed_right(CheckKind kind, const std::vector<game::Check>& results) {
  switch (kind) {
    case CheckKind::Space: {
      const auto& free = results.front().number;
      // The sign is tested before the cast to unsigned, where -1 would turn into an enormous
      // amount of free space. A negative or absent number shows "Хорошо".
      if (free && *free >= 0) {
        return fmt::format(text::kFree, size_text(static_cast<std::uint64_t>(*free)));
      }
      break;
    }
    case CheckKind::List:
    case CheckKind::Accounts:
    case CheckKind::Dist: {
      // Stays empty until some result has a number, so a real time of 0 still shows "0 мс". For
      // 120, 340 and a result without a number the row shows 340.
      std::optional<std::int64_t> slowest;
      for (const game::Check& each : results) {
        if (each.number) slowest = std::max(slowest.value_or(*each.number), *each.number);
      }
      if (slowest) return fmt::format(text::kMillis, *slowest);
      break;
    }
    case CheckKind::Java:
      if (const auto& major = results.front().number) return fmt::format(text::kJava, *major);
      break;
    // Writing, path, source and clock end here. A number they carry is not shown: a source that
    // passed with 40 still reads "Хорошо".
    default:
      break;
  }
  return std::string(text::kGood);
}

// The results of one kind, in result order.
std::vector<game::Check> of_kind(const std::vector<game::Check>& results, CheckKind kind) {
  std::vector<game::Check> out;
  for (const game::Check& each : results) {
    if (each.kind == kind) out.push_back(each);
  }
  return out;
}

bool targets_windows(std::string_view target) {
  // The comparison respects case and needs the whole prefix: "windows-x86_64" and "windows" match,
  // "Windows-x" and "windo" do not.
  return target.size() >= 7 && target.starts_with("windows");
}

}  // namespace

CheckRow skipped_row(std::string_view title, std::string_view reason) {
  return CheckRow{.title = std::string(title),
                  .state = RowState::kSkip,
                  .right = std::string(text::kSkipped),
                  .text = std::string(reason)};
}

// Reduces the results of one kind to a row, and the order of the tests is the rule: no results
// skip the row, then a failure warns, then a skipped result skips, and only a list of passes is
// good. `results` must already be filtered by kind, which is not checked here.
CheckRow check_row(CheckKind kind, std::string_view title, const std::vector<game::Check>& results,
                   bool manifest_read) {
  if (results.empty()) {
    std::string_view reason = manifest_read ? text::kNoSources : text::kNotRead;
    // Overrides the choice above: for accounts and distribution the missing catalog is the reason,
    // whatever `manifest_read` says.
    if (kind == CheckKind::Accounts || kind == CheckKind::Dist) reason = text::kNoCatalog;
    return skipped_row(title, reason);
  }
  // The first failure supplies both the code and the warning; later ones leave no trace in the
  // row. With NET-01 before TLS-01 the row tells of NET-01.
  const auto failed = std::ranges::find_if(results, [](const game::Check& each) {
    return std::holds_alternative<game::CheckOutcome::Failed>(each.outcome.verdict);
  });
  if (failed != results.end()) {
    const core::Failure& failure =
        std::get<game::CheckOutcome::Failed>(failed->outcome.verdict).failure;
    return CheckRow{.title = std::string(title),
                    .state = RowState::kWarn,
                    .right = std::string(core::failure::code_text(failure.code)),
                    .text = failure.code == core::FailureCode::Tls01 ? std::string(text::kTls)
                                                                     : warning(kind, *failed)};
  }
  // One skipped result is enough to skip the row, even beside passed ones.
  const bool skipped = std::ranges::any_of(results, [](const game::Check& each) {
    return std::holds_alternative<game::CheckOutcome::Skipped>(each.outcome.verdict);
  });
  if (skipped) return skipped_row(title, skip_reason(kind));
  return CheckRow{.title = std::string(title),
                  .state = RowState::kOk,
                  .right = passed_right(kind, results),
                  .text = std::nullopt};
}

// Kept results win over `checks_running`, so a repeated run leaves the previous rows in place
// until its own results arrive. An empty list still counts as a completed run: its rows are
// skipped, not waiting.
std::vector<CheckRow> check_rows(const FrontState& state) {
  const bool windows = targets_windows(state.target);
  std::vector<CheckRow> rows;
  rows.reserve(std::size(kRowKinds));
  for (const CheckKind kind : kRowKinds) {
    const std::string_view title = title_of(kind, windows);
    if (!state.checks) {
      rows.push_back(
          CheckRow{.title = std::string(title),
                   .state = RowState::kWait,
                   .right = std::string(state.checks_running ? text::kChecking : text::kNotYet),
                   .text = std::nullopt});
      continue;
    }
    rows.push_back(
        check_row(kind, title, of_kind(*state.checks, kind), state.build_info.has_value()));
  }
  return rows;
}

// The span refers to a constant array with static storage, so callers may keep it.
std::span<const CheckKind> check_kinds() { return kRowKinds; }

std::string_view check_title(CheckKind kind, std::string_view target) {
  return title_of(kind, targets_windows(target));
}

// Counts rows rather than results by running each kind through `check_row`, so the precedence of
// failure over skip over pass holds here too. `told` includes the warned rows. As `check_row` does
// not return `kWait`, `told` and `skipped` add up to `rows`.
CheckTally tally_checks(const std::vector<game::Check>& results) {
  CheckTally tally;
  for (const CheckKind kind : kRowKinds) {
    // The state of a row depends on its results alone, not on its title or on the manifest.
    const RowState state = check_row(kind, {}, of_kind(results, kind), false).state;
    ++tally.rows;
    // Each comparison adds 0 or 1.
    tally.skipped += state == RowState::kSkip;
    tally.warned += state == RowState::kWarn;
    tally.told += state == RowState::kOk || state == RowState::kWarn;
  }
  return tally;
}

}  // namespace front::panels
