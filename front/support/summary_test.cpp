// The support report's checks in the settings sheet's words: every row the sheet shows, in its
// order, the results under each.
#include "front/support/summary.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/failure.h"

namespace front {
namespace {

using core::FailureCode;
using game::Check;
using game::CheckKind;
using game::CheckOutcome;
using ::testing::ElementsAre;

Check passed(CheckKind kind, std::string subject, std::optional<std::int64_t> number = {}) {
  return {.number = number,
          .subject = std::move(subject),
          .outcome = CheckOutcome::passed(),
          .kind = kind};
}

// A run as the report gets it: a failed address among two, a Java not installed, the clock off,
// and no outside sources for the build (a row the sheet shows as skipped with no result).
std::vector<Check> run() {
  return {
      passed(CheckKind::Space, "/home/p/game", 0),
      passed(CheckKind::Writing, "/home/p/game"),
      passed(CheckKind::Path, "/home/p/game"),
      passed(CheckKind::List, "http://127.0.0.1:18710/catalog.json", 3),
      passed(CheckKind::Accounts, "http://127.0.0.1:18713/api/v1/status", 2),
      passed(CheckKind::Dist, "http://127.0.0.1:18711", 4),
      {.subject = "http://x.example",
       .outcome =
           CheckOutcome::failed({FailureCode::Net02, "http://x.example: server answered 503"}),
       .kind = CheckKind::Dist},
      {.subject = "/home/p/game/instances/demo/runtime/bin/java",
       .outcome = CheckOutcome::skipped("the build is not installed yet"),
       .kind = CheckKind::Java},
      {.number = 600,
       .subject = "the clock of the computer",
       .outcome = CheckOutcome::failed(
           {FailureCode::Clk01, "the clock of the computer is 600 s ahead of the service"}),
       .kind = CheckKind::Clock},
  };
}

TEST(Summary, EveryRowOfTheSheetInItsWordsWithWhatItChecked) {
  EXPECT_THAT(
      summary::check_lines(run(), "linux-x86_64", true),
      ElementsAre(
          "  Место на диске: 0 КБ свободно", "    /home/p/game", "  Запись в папку игры: Хорошо",
          "    /home/p/game", "  Путь к папке игры: Хорошо", "    /home/p/game",
          "  Список серверов: 3 мс", "    http://127.0.0.1:18710/catalog.json",
          "  Сервис аккаунтов: 2 мс", "    http://127.0.0.1:18713/api/v1/status",
          "  Раздача файлов: NET-02 — Не отвечает http://x.example: скачать сборку может не "
          "получиться.",
          "    http://127.0.0.1:18711",
          "    http://x.example — NET-02: Не удалось скачать файлы игры: источник не отвечает "
          "(http://x.example: server answered 503)",
          "  Серверы Mojang и NeoForge: Пропущено — Сборке не нужны чужие источники",
          "  Java сборки запускается: Пропущено — Игра ещё не установлена",
          "    /home/p/game/instances/demo/runtime/bin/java",
          "  Часы компьютера: CLK-01 — Спешат на 10 мин относительно сервера. Включите "
          "«Устанавливать время автоматически» в настройках даты и времени — иначе вход может не "
          "сработать.",
          "    CLK-01: Проверьте дату и время на компьютере (the clock of the computer is 600 s "
          "ahead of the service)"));
}

// No result at all (a run that could not reach anything yet) still names every row; a build
// for Windows names its path row as the sheet does there.
TEST(Summary, RowsWithoutResultsAreSkippedAsTheSheetSkipsThem) {
  EXPECT_THAT(
      summary::check_lines({}, "windows-x86_64", false),
      ElementsAre("  Место на диске: Пропущено — Сборка сервера ещё не прочитана",
                  "  Запись в папку игры: Пропущено — Сборка сервера ещё не прочитана",
                  "  Путь к папке без кириллицы: Пропущено — Сборка сервера ещё не прочитана",
                  "  Список серверов: Пропущено — Сборка сервера ещё не прочитана",
                  "  Сервис аккаунтов: Пропущено — Нет списка серверов: адреса взять неоткуда",
                  "  Раздача файлов: Пропущено — Нет списка серверов: адреса взять неоткуда",
                  "  Серверы Mojang и NeoForge: Пропущено — Сборка сервера ещё не прочитана",
                  "  Java сборки запускается: Пропущено — Сборка сервера ещё не прочитана",
                  "  Часы компьютера: Пропущено — Сборка сервера ещё не прочитана"));
}

}  // namespace
}  // namespace front
