// The computer checks' rows: one row from the results of its kind, as a table of result lists
// per kind, and the nine rows of the state in their order before, during and after a run.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "front/view/panels.h"
#include "front/view/wording.h"

namespace front::panels {
namespace {

using core::Failure;
using core::FailureCode;
using game::Check;
using game::CheckKind;
using game::CheckOutcome;

// What the number means depends on the kind: free bytes for space, milliseconds for an address,
// the major version for Java, seconds of difference for the clock. Without one, the row has to
// fall back to "Хорошо".
Check passed(CheckKind kind, std::optional<std::int64_t> number = std::nullopt,
             std::string subject = "x") {
  // Designated initializers have to follow the order in which `Check` declares its members, here
  // and in the two helpers below.
  return {.number = number,
          .subject = std::move(subject),
          .outcome = CheckOutcome::passed(),
          .kind = kind};
}
// The outcome's own reason "no" occurs in no expected row, so the table also shows that the text
// comes from the kind.
Check skipped(CheckKind kind) {
  return {
      .number = std::nullopt, .subject = "x", .outcome = CheckOutcome::skipped("no"), .kind = kind};
}
// The code decides the right-hand text and, for `Tls01`, the warning as well. The failure's
// "detail" must not reach the row. The subject matters only for the address kinds, whose cases
// pass one of their own.
Check failed(CheckKind kind, FailureCode code, std::optional<std::int64_t> number = std::nullopt,
             std::string subject = "x") {
  return {.number = number,
          .subject = std::move(subject),
          .outcome = CheckOutcome::failed(Failure{code, "detail"}),
          .kind = kind};
}

// The fixed end of the clock's sentence. It starts at the full stop because everything before it
// varies with sign and distance. It is written out here, not taken from the code under test, so a
// change of wording there fails the cases.
constexpr std::string_view kClockTail =
    ". Включите «Устанавливать время автоматически» в настройках даты и времени — иначе вход "
    "может не сработать.";

// The title is the same "T" that the loop passes to `check_row`, so comparing whole rows also
// proves that the title is handed through. By default no text is expected, as for a row that is
// good.
CheckRow row(RowState state, std::string right, std::optional<std::string> text = std::nullopt) {
  return {.title = "T", .state = state, .right = std::move(right), .text = std::move(text)};
}
// A skipped row differs from another only in its reason; the right-hand text is the same for every
// kind.
CheckRow skip(std::string reason) { return row(RowState::kSkip, "Пропущено", std::move(reason)); }

// Calls `check_row` directly, with no `FrontState`. The table follows the order in which that
// function decides: no results, a failure, a skip, then all passed. A new rule belongs in the
// group whose branch it changes.
TEST(CheckRows, OneRowFromTheResultsOfItsKind) {
  struct Case {
    std::string_view name;
    CheckKind kind;
    std::vector<Check> results;
    // Matters only where `results` is empty; the cases that have results pass true. The
    // distribution case passes false and still expects the catalog reason, which shows that this
    // reason does not depend on the manifest.
    bool manifest_read;
    // Compared as a whole, so a wrong state, a wrong right-hand text or an unexpected explanation
    // each fail the case.
    CheckRow want;
  };
  const std::string no_catalog = "Нет списка серверов: адреса взять неоткуда";
  const std::string nothing = "Не на чем проверить";
  // The clock cases sit on the edges of the units. 400 s rounds up to 7 minutes, 7199 s to 120
  // minutes, and 7200 s is the first value told in hours. 172799 s is the last one, rounded down
  // to 47, and three days are told in days. Positive numbers give the ahead wording with its tail,
  // negative ones the behind wording.
  const std::vector<Case> cases = {
      // No result of the kind.
      {"no accounts row", CheckKind::Accounts, {}, true, skip(no_catalog)},
      {"no dist row", CheckKind::Dist, {}, false, skip(no_catalog)},
      {"no source row, manifest read",
       CheckKind::Source,
       {},
       true,
       skip("Сборке не нужны чужие источники")},
      {"no java row, manifest not read",
       CheckKind::Java,
       {},
       false,
       skip("Сборка сервера ещё не прочитана")},
      // A failure: the first failed result, its code, the kind's warning.
      {"space short",
       CheckKind::Space,
       {failed(CheckKind::Space, FailureCode::Dsk01, 5)},
       true,
       row(RowState::kWarn, "DSK-01",
           "Места мало: освободите его или выберите другую папку игры в группе «Файлы».")},
      {"writing refused",
       CheckKind::Writing,
       {failed(CheckKind::Writing, FailureCode::Dsk02)},
       true,
       row(RowState::kWarn, "DSK-02",
           "В папку игры нельзя писать, или в ней чужие файлы. Выберите другую в группе «Файлы».")},
      {"path not Latin",
       CheckKind::Path,
       {failed(CheckKind::Path, FailureCode::Dsk02)},
       true,
       row(RowState::kWarn, "DSK-02",
           "В пути есть буквы не латиницей: Java с таким путём не запускается. Выберите другую "
           "папку.")},
      {"list: the first failure counts",
       CheckKind::List,
       {passed(CheckKind::List, 10), failed(CheckKind::List, FailureCode::Net01),
        failed(CheckKind::List, FailureCode::Tls01)},
       true,
       row(RowState::kWarn, "NET-01",
           "Адрес списка серверов не отвечает. Проверьте интернет; если он есть — попробуйте "
           "позже.")},
      {"list refused by TLS",
       CheckKind::List,
       {failed(CheckKind::List, FailureCode::Tls01)},
       true,
       row(RowState::kWarn, "TLS-01",
           "Защищённое соединение подменяется — обычно это антивирус или прокси с проверкой "
           "HTTPS. Отключите её для лаунчера.")},
      {"accounts down",
       CheckKind::Accounts,
       {failed(CheckKind::Accounts, FailureCode::Acc01)},
       true,
       row(RowState::kWarn, "ACC-01",
           "Сервис аккаунтов не отвечает: вход и игра подождут его. Повторите через пару минут.")},
      {"dist down names the address",
       CheckKind::Dist,
       {passed(CheckKind::Dist, 3, "http://a"),
        failed(CheckKind::Dist, FailureCode::Net02, std::nullopt, "http://b")},
       true,
       row(RowState::kWarn, "NET-02", "Не отвечает http://b: скачать сборку может не получиться.")},
      {"source down names the address",
       CheckKind::Source,
       {failed(CheckKind::Source, FailureCode::Net02, std::nullopt, "https://c")},
       true,
       row(RowState::kWarn, "NET-02",
           "Не отвечает https://c: скачать сборку может не получиться.")},
      {"java does not start",
       CheckKind::Java,
       {failed(CheckKind::Java, FailureCode::Jvm01)},
       true,
       row(RowState::kWarn, "JVM-01",
           "Java сборки не запускается. Проверьте файлы игры в группе «Файлы».")},
      {"clock 400 s ahead",
       CheckKind::Clock,
       {failed(CheckKind::Clock, FailureCode::Clk01, 400)},
       true,
       row(RowState::kWarn, "CLK-01",
           "Спешат на 7 мин относительно сервера" + std::string(kClockTail))},
      {"clock 7199 s behind",
       CheckKind::Clock,
       {failed(CheckKind::Clock, FailureCode::Clk01, -7199)},
       true,
       row(RowState::kWarn, "CLK-01", "Отстают от сервера на 120 мин" + std::string(kClockTail))},
      {"clock exactly 7200 s behind",
       CheckKind::Clock,
       {failed(CheckKind::Clock, FailureCode::Clk01, -7200)},
       true,
       row(RowState::kWarn, "CLK-01", "Отстают от сервера на 2 ч" + std::string(kClockTail))},
      {"clock 172799 s ahead",
       CheckKind::Clock,
       {failed(CheckKind::Clock, FailureCode::Clk01, 172799)},
       true,
       row(RowState::kWarn, "CLK-01",
           "Спешат на 47 ч относительно сервера" + std::string(kClockTail))},
      {"clock three days behind",
       CheckKind::Clock,
       {failed(CheckKind::Clock, FailureCode::Clk01, -3 * 86400)},
       true,
       row(RowState::kWarn, "CLK-01", "Отстают от сервера на 3 дн." + std::string(kClockTail))},
      {"clock failed without a number",
       CheckKind::Clock,
       {failed(CheckKind::Clock, FailureCode::Clk01)},
       true,
       row(RowState::kWarn, "CLK-01", "Отстают от сервера на 0 мин" + std::string(kClockTail))},
      {"clock at the most negative number",
       CheckKind::Clock,
       {failed(CheckKind::Clock, FailureCode::Clk01, INT64_MIN)},
       true,
       row(RowState::kWarn, "CLK-01",
           "Отстают от сервера на 106751991167300 дн." + std::string(kClockTail))},
      // A skip, by kind.
      {"space skipped",
       CheckKind::Space,
       {skipped(CheckKind::Space)},
       true,
       skip("Система не сообщила, сколько свободно")},
      {"writing skipped", CheckKind::Writing, {skipped(CheckKind::Writing)}, true, skip(nothing)},
      {"dist skipped after a pass",
       CheckKind::Dist,
       {passed(CheckKind::Dist, 1), skipped(CheckKind::Dist)},
       true,
       skip(nothing)},
      {"clock skipped",
       CheckKind::Clock,
       {skipped(CheckKind::Clock)},
       true,
       skip("Сервисы не назвали время")},
      {"java skipped",
       CheckKind::Java,
       {skipped(CheckKind::Java)},
       true,
       skip("Игра ещё не установлена")},
      // All passed.
      {"space free",
       CheckKind::Space,
       {passed(CheckKind::Space, 5'000'000'000)},
       true,
       row(RowState::kOk, size_text(5'000'000'000) + " свободно")},
      {"space without a number",
       CheckKind::Space,
       {passed(CheckKind::Space)},
       true,
       row(RowState::kOk, "Хорошо")},
      {"space negative",
       CheckKind::Space,
       {passed(CheckKind::Space, -1)},
       true,
       row(RowState::kOk, "Хорошо")},
      {"list: the slowest answer",
       CheckKind::List,
       {passed(CheckKind::List, 120), passed(CheckKind::List, 340), passed(CheckKind::List)},
       true,
       row(RowState::kOk, "340 мс")},
      {"accounts without a time",
       CheckKind::Accounts,
       {passed(CheckKind::Accounts)},
       true,
       row(RowState::kOk, "Хорошо")},
      {"dist time",
       CheckKind::Dist,
       {passed(CheckKind::Dist, 0)},
       true,
       row(RowState::kOk, "0 мс")},
      {"java version",
       CheckKind::Java,
       {passed(CheckKind::Java, 21)},
       true,
       row(RowState::kOk, "Java 21")},
      {"java without a version",
       CheckKind::Java,
       {passed(CheckKind::Java)},
       true,
       row(RowState::kOk, "Хорошо")},
      {"source passes with a time",
       CheckKind::Source,
       {passed(CheckKind::Source, 40)},
       true,
       row(RowState::kOk, "Хорошо")},
      {"clock passes",
       CheckKind::Clock,
       {passed(CheckKind::Clock, 12)},
       true,
       row(RowState::kOk, "Хорошо")},
      {"path passes",
       CheckKind::Path,
       {passed(CheckKind::Path)},
       true,
       row(RowState::kOk, "Хорошо")},
  };
  // `EXPECT_EQ` does not stop the loop, so one run reports every wrong case, each under its name.
  for (const Case& c : cases) {
    EXPECT_EQ(check_row(c.kind, "T", c.results, c.manifest_read), c.want) << c.name;
  }
}

// Reduces rows to their titles, so that one comparison covers the number of rows, their order and
// their wording.
std::vector<std::string> titles(const std::vector<CheckRow>& rows) {
  std::vector<std::string> out;
  for (const CheckRow& each : rows) out.push_back(each.title);
  return out;
}

// The state holds no results here: titles and order must not depend on a run.
TEST(CheckRows, NineRowsWithJavaBeforeTheClock) {
  FrontState state;
  state.target = "linux-x86_64";
  const std::vector<std::string> linux_titles = {"Место на диске",
                                                 "Запись в папку игры",
                                                 "Путь к папке игры",
                                                 "Список серверов",
                                                 "Сервис аккаунтов",
                                                 "Раздача файлов",
                                                 "Серверы Mojang и NeoForge",
                                                 "Java сборки запускается",
                                                 "Часы компьютера"};
  EXPECT_EQ(titles(check_rows(state)), linux_titles);
  // Tries the edges of the prefix rule: the prefix with a suffix, the bare prefix, a string
  // shorter than it and one that differs only in case. The last two must get the ordinary title.
  for (const auto& [target, windows] : std::vector<std::pair<std::string, bool>>{
           {"windows-x86_64", true}, {"windows", true}, {"windo", false}, {"Windows-x", false}}) {
    state.target = target;
    // Index 2 is the path row, the one whose title depends on the target.
    EXPECT_EQ(check_rows(state)[2].title,
              windows ? "Путь к папке без кириллицы" : "Путь к папке игры")
        << target;
  }
}

// Takes one state through three stages, each adding to the one before, so the order of the
// assignments matters.
TEST(CheckRows, WaitBeforeTheFirstRunAndKeepTheLastResultsDuringAnother) {
  FrontState state;
  for (const CheckRow& each : check_rows(state)) {
    // The expected title is taken from the row itself, because the test above covers titles; this
    // one compares state, right-hand text and the absent explanation.
    EXPECT_EQ(each, (CheckRow{each.title, RowState::kWait, "—", std::nullopt}));
  }
  // From here on the flag stays true. The results set below are therefore shown while a run is
  // going on, which is what the end of the test's name claims.
  state.checks_running = true;
  for (const CheckRow& each : check_rows(state)) {
    EXPECT_EQ(each, (CheckRow{each.title, RowState::kWait, "Проверяю", std::nullopt}));
  }
  // A run completed: results of every kind; a later run keeps showing them.
  state.checks = std::vector<Check>{passed(CheckKind::Space, 0), passed(CheckKind::Writing),
                                    passed(CheckKind::Path), passed(CheckKind::List, 120),
                                    passed(CheckKind::Clock, 0)};
  const auto rows = check_rows(state);
  // `ASSERT_EQ` leaves the test on a mismatch, so the indexing below cannot go past the end.
  ASSERT_EQ(rows.size(), 9U);
  EXPECT_EQ(rows[3].right, "120 мс");
  // The list holds no result for accounts, so row 4 is skipped for lack of a catalog although the
  // list row itself passed.
  EXPECT_EQ(rows[4], (CheckRow{"Сервис аккаунтов", RowState::kSkip, "Пропущено",
                               "Нет списка серверов: адреса взять неоткуда"}));
  // Rows 6 and 7, sources and Java, have no results either. Their reason depends on `build_info`,
  // which is still unset.
  EXPECT_EQ(rows[6].text, "Сборка сервера ещё не прочитана");
  EXPECT_EQ(rows[7].text, "Сборка сервера ещё не прочитана");
  EXPECT_EQ(rows[8], (CheckRow{"Часы компьютера", RowState::kOk, "Хорошо", std::nullopt}));
  // A default object is enough, since `check_rows` only asks whether `build_info` has a value. The
  // reason changes although the results stay the same.
  state.build_info = BuildInfo{};
  EXPECT_EQ(check_rows(state)[7].text, "Сборке не нужны чужие источники");
}

// A run is counted as the rows show it: one per respect of the computer, so the count agrees
// with the sheet's heading (nine) whatever the number of addresses asked.
TEST(CheckRows, ATallyCountsTheRowsNotTheAddresses) {
  // In the offline case two failed list addresses make one warned row; with space, writing and
  // path that is 4 told. The skipped clock and the four kinds without results make 5 skipped. In
  // the mixed case the space row is skipped, the Java row warns and the seven other kinds have no
  // results: 1 told, 8 skipped.
  const struct {
    std::string_view name;
    std::vector<Check> results;
    // `told` counts good and warned rows together, so `told` plus `skipped` is 9 in each case and
    // `warned` is a part of `told`.
    CheckTally want;
  } cases[] = {
      {"nothing yet", {}, {.rows = 9, .told = 0, .skipped = 9, .warned = 0}},
      {"first start offline",
       {passed(CheckKind::Space, 1), passed(CheckKind::Writing), passed(CheckKind::Path),
        failed(CheckKind::List, FailureCode::Net01), failed(CheckKind::List, FailureCode::Net01),
        skipped(CheckKind::Clock)},
       {.rows = 9, .told = 4, .skipped = 5, .warned = 1}},
      // Thirteen answers: two catalog addresses, two distribution addresses, three sources.
      {"many addresses",
       {passed(CheckKind::Space, 1), passed(CheckKind::Writing), passed(CheckKind::Path),
        passed(CheckKind::List, 10), passed(CheckKind::List, 20), passed(CheckKind::Accounts, 5),
        passed(CheckKind::Dist, 7), failed(CheckKind::Dist, FailureCode::Net02),
        passed(CheckKind::Source, 1), passed(CheckKind::Source, 2),
        failed(CheckKind::Source, FailureCode::Tls01), passed(CheckKind::Java, 21),
        failed(CheckKind::Clock, FailureCode::Clk01, 400)},
       {.rows = 9, .told = 9, .skipped = 0, .warned = 3}},
      // A skipped answer beside a passed one skips its row; a failed one makes it warn.
      {"mixed kinds",
       {passed(CheckKind::Space, 1), skipped(CheckKind::Space),
        failed(CheckKind::Java, FailureCode::Jvm01), skipped(CheckKind::Java)},
       {.rows = 9, .told = 1, .skipped = 8, .warned = 1}},
  };
  for (const auto& c : cases) {
    // Adds the case's name to every failure reported in this pass of the loop, including those
    // about the rows.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(tally_checks(c.results), c.want);
    // The same as the rows the sheet draws from these results.
    FrontState state;
    // Even the empty list counts as a completed run once it is assigned, so "nothing yet" expects
    // nine skipped rows and not nine waiting ones.
    state.checks = c.results;
    const std::vector<CheckRow> rows = check_rows(state);
    EXPECT_EQ(rows.size(), c.want.rows);
    // Counts the rows in state `s` through a projection on `CheckRow::state`. `std::ranges::count`
    // returns a signed number, hence the cast before it is compared with the tally.
    const auto count = [&](RowState s) {
      return static_cast<std::size_t>(std::ranges::count(rows, s, &CheckRow::state));
    };
    // The three checks repeat the tally's sums on the rows of `check_rows`. If the two functions
    // ever grouped results differently, the heading and the list would disagree, and this is where
    // it would show.
    EXPECT_EQ(count(RowState::kSkip), c.want.skipped);
    EXPECT_EQ(count(RowState::kWarn), c.want.warned);
    EXPECT_EQ(count(RowState::kOk) + count(RowState::kWarn), c.want.told);
  }
}

}  // namespace
}  // namespace front::panels
