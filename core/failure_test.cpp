/*
 * Pins what the player and the log see of a failure: the number, name, text and message of each
 * code, the form a Failure prints in, and how file-system errors and game endings turn into one.
 * The expected texts stand here a second time in kTable, apart from the table in failure.cpp, so
 * rewording a message means changing both. The full-disk test makes an atomic write fail and
 * follows its error through Failure::disk to the printed line; the other tests feed values
 * straight to the functions.
 */
#include "core/failure.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <set>
#include <utility>
#include <vector>

#include "core/files/files.h"
#include "core/testing/faulty_env.h"
#include "core/testing/os_error.h"
#include "core/testing/temp_dir.h"

namespace core {
namespace {

namespace fs = std::filesystem;
// Env::system() makes its object on the first call, so this reference is bound to a finished one
// whatever order the globals of different files are set up in.
const Env& sys = Env::system();

struct Row {
  FailureCode code;
  std::string_view name;
  std::string_view text;
  std::string_view message;
};

// The table of codes, in their fixed order.
constexpr Row kTable[] = {
    {FailureCode::Net01, "Net01", "NET-01", "Нет связи. Проверьте интернет и повторите"},
    {FailureCode::Net02, "Net02", "NET-02", "Не удалось скачать файлы игры: источник не отвечает"},
    {FailureCode::Tls01, "Tls01", "TLS-01",
     "Защищённое соединение подменяется антивирусом или прокси. Отключите проверку защищённых "
     "соединений для лаунчера"},
    {FailureCode::Sig01, "Sig01", "SIG-01",
     "Не удалось проверить список серверов. Игра не запускается"},
    {FailureCode::Cat02, "Cat02", "CAT-02", "Список серверов устарел. Попробуйте позже"},
    {FailureCode::Cat03, "Cat03", "CAT-03", "Сборка сервера повреждена. Попробуйте позже"},
    {FailureCode::Clk01, "Clk01", "CLK-01", "Проверьте дату и время на компьютере"},
    {FailureCode::Dsk01, "Dsk01", "DSK-01",
     "Не хватает места на диске. Освободите место или измените папку игры"},
    {FailureCode::Dsk02, "Dsk02", "DSK-02", "В папку игры нельзя записать. Выберите другую папку"},
    {FailureCode::Av01, "Av01", "AV-01",
     "Файлы игры исчезают или меняются после загрузки. Вероятно, их трогает антивирус: добавьте "
     "папку игры в исключения"},
    {FailureCode::Patch01, "Patch01", "PATCH-01",
     "Не удалось подготовить игру. Нажмите «Проверить файлы»"},
    {FailureCode::Acc01, "Acc01", "ACC-01", "Сервис аккаунтов не отвечает. Повторите позже"},
    {FailureCode::Acc02, "Acc02", "ACC-02", "Сервис входа не готов. Повторите позже"},
    {FailureCode::Key01, "Key01", "KEY-01",
     "Не удалось сохранить вход: пароль придётся вводить при каждом запуске"},
    {FailureCode::Upd01, "Upd01", "UPD-01", "Обновление лаунчера не установилось"},
    {FailureCode::Auth01, "Auth01", "AUTH-01", "Неверный ник или пароль"},
    {FailureCode::Auth02, "Auth02", "AUTH-02", "Вход в аккаунт завершён. Войдите заново"},
    {FailureCode::Auth03, "Auth03", "AUTH-03", "Аккаунт заблокирован"},
    {FailureCode::Auth04, "Auth04", "AUTH-04", "Слишком много попыток. Подождите и повторите"},
    {FailureCode::Tkt01, "Tkt01", "TKT-01", "Вышло обновление. Лаунчер обновит игру"},
    {FailureCode::Tkt02, "Tkt02", "TKT-02", "Сервер не найден. Повторите позже"},
    {FailureCode::Jvm01, "Jvm01", "JVM-01", "Java не запустилась. Нажмите «Проверить файлы»"},
    {FailureCode::Game01, "Game01", "GAME-01", "Игра завершилась с ошибкой"},
    {FailureCode::Game02, "Game02", "GAME-02", "Сервер отказал во входе"},
    {FailureCode::Net03, "Net03", "NET-03",
     "Не удалось скачать файлы игры: источник отвечает слишком медленно"},
};

TEST(Failure, EveryCodeHasItsNumberNameTextAndMessage) {
  // Ties kTable to the count in failure.h: raising the count for a new code without adding its row
  // here stops the build.
  static_assert(std::size(kTable) == kFailureCodeCount);
  for (std::size_t i = 0; i < std::size(kTable); ++i) {
    const Row& row = kTable[i];
    // The place in kTable must equal the code's number, so moving an enumerator fails here; Net03,
    // for one, must stay 24.
    EXPECT_EQ(static_cast<std::size_t>(row.code), i);
    EXPECT_EQ(failure::debug_name(row.code), row.name);
    EXPECT_EQ(failure::code_text(row.code), row.text);
    EXPECT_EQ(fmt::format("{}", row.code), row.text);
    EXPECT_EQ(failure::message(row.code), row.message);
    EXPECT_EQ((Failure{row.code, ""}.text()),
              std::string(row.text) + ": " + std::string(row.message));
  }
}

TEST(Failure, DetailIsAddedInParenthesesOnlyWhenPresent) {
  EXPECT_EQ((Failure{FailureCode::Net01, "timeout"}.text()),
            "NET-01: Нет связи. Проверьте интернет и повторите (timeout)");
  EXPECT_EQ((Failure{FailureCode::Net01, ""}.text()),
            "NET-01: Нет связи. Проверьте интернет и повторите");
  // One space is not empty, so the parentheses appear. This case also reaches text() through the
  // fmt formatter.
  EXPECT_EQ(fmt::format("{}", Failure{FailureCode::Auth03, " "}),
            "AUTH-03: Аккаунт заблокирован ( )");
}

// An entry in the way is named, and the player is told to move it rather than to choose another
// folder; a code that no single entry causes keeps its fixed message, and the entry stays out
// of the display form the log writes.
TEST(Failure, NamesTheEntryInTheWayWithTheCodesOwnWords) {
  EXPECT_EQ(failure::message_naming(FailureCode::Dsk02, "instances/s1/config/opts.cfg"),
            "Мешает «instances/s1/config/opts.cfg»: лаунчер не удаляет то, что положил не он. "
            "Перенесите это из папки игры и нажмите «Повторить»");
  // A path is put in as it stands: braces in it are no placeholders.
  EXPECT_EQ(failure::message_naming(FailureCode::Dsk02, "{}"),
            "Мешает «{}»: лаунчер не удаляет то, что положил не он. "
            "Перенесите это из папки игры и нажмите «Повторить»");
  for (const Row& row : kTable) {
    if (row.code == FailureCode::Dsk02) continue;
    EXPECT_EQ(failure::message_naming(row.code, "a/b"), row.message) << row.text;
  }
  const Failure failure{.code = FailureCode::Dsk02, .detail = "x", .in_the_way = "/g/a"};
  EXPECT_EQ(failure.text(), "DSK-02: В папку игры нельзя записать. Выберите другую папку (x)");
  // The same code and detail without the path: the two print alike, yet equality compares
  // `in_the_way` too, so they differ.
  EXPECT_NE(failure, (Failure{FailureCode::Dsk02, "x"}));
}

TEST(Failure, DiskErrorsChooseTheCodeByKind) {
#ifdef _WIN32
  GTEST_SKIP() << "the table is of Linux error numbers; the kinds of the Windows codes are the "
                  "platform's own test";
#else
  // Goes from errno through the kind to the code. Only the two that mean no room, ENOSPC and
  // EDQUOT, give Dsk01; a busy, missing, forbidden or read-only path gives Dsk02.
  const std::pair<int, FailureCode> table[] = {
      {ENOSPC, FailureCode::Dsk01}, {EDQUOT, FailureCode::Dsk01}, {EACCES, FailureCode::Dsk02},
      {EBUSY, FailureCode::Dsk02},  {ENOENT, FailureCode::Dsk02}, {EROFS, FailureCode::Dsk02},
  };
  for (const auto& [code, expected] : table) {
    const IoError error = IoError::from_errno(code);
    const Failure failure = Failure::disk("/games/x", error);
    EXPECT_EQ(failure.code, expected) << code;
    EXPECT_EQ(failure.detail, "/games/x: " + error.text);
  }
  // The byte FF occurs nowhere in UTF-8, so the detail shows U+FFFD, the bytes EF BF BD, in its
  // place. The kind alone decides the code; the error's text is only copied into the detail.
  const Failure own = Failure::disk("a\xFF", IoError::make(IoKind::StorageFull, "full"));
  EXPECT_EQ(own.code, FailureCode::Dsk01);
  EXPECT_EQ(own.detail, "a\xEF\xBF\xBD: full");
#endif
}

// A full disk met by an atomic write: a real small tmpfs where mounting is allowed, and the
// injected full disk everywhere.
TEST(Failure, AFullDiskGivesDsk01AndKeepsTheOldFile) {
  // Locals are destroyed in reverse order, so the disk placed inside `dir` goes before the folder
  // that holds it.
  testing::TempDir dir;
  testing::Tmpfs disk(dir / "disk", 64 << 10);
  testing::FaultyEnv full;
  full.files().fill_disk(IoError::from_errno(testing::os_error::kNoSpace));
  // Each case pairs the environment that meets the full disk with the folder to write in. The
  // injected case needs no mount; the tmpfs case uses the plain system environment and is left out
  // when the disk is not mounted.
  std::vector<std::pair<const Env*, fs::path>> cases{{&full.env(), dir / "injected"}};
  if (disk.mounted()) cases.emplace_back(&sys, dir / "disk");
#ifdef _WIN32
  const std::string no_space = IoError::from_errno(testing::os_error::kNoSpace).text;
#else
  // Spelled out rather than taken from IoError, so the printed line is checked against a fixed
  // text.
  const std::string no_space = "No space left on device";
#endif
  for (const auto& [env, folder] : cases) {
    const fs::path target = folder / "catalog.signed.json";
    // The old file goes through `sys` in both cases, since the injected environment already
    // reports a full disk.
    ASSERT_TRUE(files::write_atomic(sys, target, "old"));
    // 256 KiB is four times the 64 KiB asked for the tmpfs, so the real small disk cannot hold the
    // new content.
    auto result = files::write_atomic(*env, target, std::string(256 << 10, 'x'));
    ASSERT_FALSE(result) << folder;
    EXPECT_EQ(result.error().kind, IoKind::StorageFull);
    EXPECT_EQ(testing::read_file(target), "old");
    // The target must be the one name left in the folder, so a temporary file left behind by the
    // failed write would show here.
    EXPECT_EQ(testing::names_in(folder), std::set<std::string>{"catalog.signed.json"});
    const Failure failure = Failure::disk(target, result.error());
    EXPECT_EQ(failure.code, FailureCode::Dsk01);
    EXPECT_EQ(failure.text(),
              "DSK-01: Не хватает места на диске. Освободите место или измените папку игры (" +
                  target.string() + ": " + no_space + ")");
  }
}

TEST(Failure, GameEndings) {
  using End = GameEnd;
  EXPECT_FALSE(failure::from_game_end({End::Quit{}}));
  EXPECT_FALSE(failure::from_game_end({End::Closed{}}));
  EXPECT_EQ(failure::from_game_end({End::Refused{"maintenance", "Технические работы"}}),
            (Failure{FailureCode::Game02, "Технические работы [maintenance]"}));
  // An empty text still gets the space and the brackets, hence the leading space in the detail.
  EXPECT_EQ(failure::from_game_end({End::Refused{"banned", ""}}),
            (Failure{FailureCode::Game02, " [banned]"}));
  EXPECT_EQ(failure::from_game_end({End::Crashed{"exit code 1", std::nullopt}}),
            (Failure{FailureCode::Game01, "exit code 1"}));
  // The status comes first, and the report follows only when there is one; the case above has
  // none.
  EXPECT_EQ(failure::from_game_end({End::Crashed{"exit code 1", fs::path("/g/crash-1.txt")}}),
            (Failure{FailureCode::Game01, "exit code 1, crash report /g/crash-1.txt"}));
}

}  // namespace
}  // namespace core
