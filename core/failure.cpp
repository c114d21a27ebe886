// Failure codes and their texts; see failure.h.
#include "core/failure.h"

#include <array>

#include "platform/files.h"
#include "platform/text_path.h"
#include "proto/utf8.h"

namespace core {
namespace {

// A row of the table. `naming` has a default so that a row may leave it out; only Dsk02 gives it,
// and an empty one makes message_naming fall back to `message`.
struct CodeTexts {
  std::string_view debug_name;
  std::string_view code;
  std::string_view message;
  // With the path of the entry in the way for "{}"; empty for a code no single entry causes.
  std::string_view naming = {};
};

// Indexed by the code's number.
constexpr std::array<CodeTexts, kFailureCodeCount> kTexts{{
    {"Net01", "NET-01", "Нет связи. Проверьте интернет и повторите"},
    {"Net02", "NET-02", "Не удалось скачать файлы игры: источник не отвечает"},
    {"Tls01", "TLS-01",
     "Защищённое соединение подменяется антивирусом или прокси. Отключите проверку защищённых "
     "соединений для лаунчера"},
    {"Sig01", "SIG-01", "Не удалось проверить список серверов. Игра не запускается"},
    {"Cat02", "CAT-02", "Список серверов устарел. Попробуйте позже"},
    {"Cat03", "CAT-03", "Сборка сервера повреждена. Попробуйте позже"},
    {"Clk01", "CLK-01", "Проверьте дату и время на компьютере"},
    {"Dsk01", "DSK-01", "Не хватает места на диске. Освободите место или измените папку игры"},
    {"Dsk02", "DSK-02", "В папку игры нельзя записать. Выберите другую папку",
     "Мешает «{}»: лаунчер не удаляет то, что положил не он. Перенесите это из папки игры и "
     "нажмите «Повторить»"},
    {"Av01", "AV-01",
     "Файлы игры исчезают или меняются после загрузки. Вероятно, их трогает антивирус: добавьте "
     "папку игры в исключения"},
    {"Patch01", "PATCH-01", "Не удалось подготовить игру. Нажмите «Проверить файлы»"},
    {"Acc01", "ACC-01", "Сервис аккаунтов не отвечает. Повторите позже"},
    {"Acc02", "ACC-02", "Сервис входа не готов. Повторите позже"},
    {"Key01", "KEY-01", "Не удалось сохранить вход: пароль придётся вводить при каждом запуске"},
    {"Upd01", "UPD-01", "Обновление лаунчера не установилось"},
    {"Auth01", "AUTH-01", "Неверный ник или пароль"},
    {"Auth02", "AUTH-02", "Вход в аккаунт завершён. Войдите заново"},
    {"Auth03", "AUTH-03", "Аккаунт заблокирован"},
    {"Auth04", "AUTH-04", "Слишком много попыток. Подождите и повторите"},
    {"Tkt01", "TKT-01", "Вышло обновление. Лаунчер обновит игру"},
    {"Tkt02", "TKT-02", "Сервер не найден. Повторите позже"},
    {"Jvm01", "JVM-01", "Java не запустилась. Нажмите «Проверить файлы»"},
    {"Game01", "GAME-01", "Игра завершилась с ошибкой"},
    {"Game02", "GAME-02", "Сервер отказал во входе"},
    {"Net03", "NET-03", "Не удалось скачать файлы игры: источник отвечает слишком медленно"},
}};

// Nothing but its position ties a row to its code, so the rows must follow the order of the enum.
// The array's size is fixed: a row too many fails to build, while a row too few would leave empty
// texts at the end. A number past the table, such as 25 cast to FailureCode, reads row 0 (Net01)
// instead of memory beyond the array.
const CodeTexts& texts(FailureCode code) {
  const auto index = static_cast<std::size_t>(code);
  return kTexts[index < kTexts.size() ? index : 0];
}

constexpr std::string_view kCrashReport = ", crash report ";

}  // namespace

// Sets only the code and the detail. `in_the_way` and `room` keep their empty defaults, so a
// caller that knows either must fill it in.
Failure Failure::disk(const std::filesystem::path& path, const IoError& error) {
  using platform::files::IoKind;
  // A spent quota counts as a full disk, since freeing room or changing the folder, as Dsk01 tells
  // the player, can help with both. Any other kind gives Dsk02, even a missing path.
  const bool full = error.kind == IoKind::StorageFull || error.kind == IoKind::QuotaExceeded;
  // A path is shown as its bytes with ill-formed UTF-8 replaced, as everywhere else.
  return Failure{full ? FailureCode::Dsk01 : FailureCode::Dsk02,
                 proto::utf8::lossy(platform::text_path::to_text(path)) + ": " + error.text};
}

// The fmt formatter of Failure prints this string too, so a change here changes formatted output
// as well.
std::string Failure::text() const {
  std::string out(failure::code_text(code));
  out += ": ";
  out += failure::message(code);
  if (!detail.empty()) {
    out += " (";
    out += detail;
    out += ")";
  }
  return out;
}

namespace failure {

std::string_view code_text(FailureCode code) { return texts(code).code; }
std::string_view message(FailureCode code) { return texts(code).message; }
std::string_view debug_name(FailureCode code) { return texts(code).debug_name; }

std::string message_naming(FailureCode code, std::string_view path) {
  const CodeTexts& row = texts(code);
  if (row.naming.empty()) return std::string(row.message);
  // The pattern is read from the table at run time, hence fmt::runtime, which gives up the
  // compile-time check: a malformed `naming` would throw here. Braces in `path` come out
  // unchanged, as an argument is not parsed as a pattern.
  return fmt::format(fmt::runtime(row.naming), path);
}

// Tries the two endings that are failures; Quit and Closed drop through to nullopt, as would a
// kind of ending added later without a branch of its own.
std::optional<Failure> from_game_end(const GameEnd& end) {
  if (const auto* refused = std::get_if<GameEnd::Refused>(&end.ending)) {
    return Failure{FailureCode::Game02, refused->text + " [" + refused->reason + "]"};
  }
  if (const auto* crashed = std::get_if<GameEnd::Crashed>(&end.ending)) {
    std::string detail = crashed->status;
    if (crashed->report) {
      detail += kCrashReport;
      detail += proto::utf8::lossy(platform::text_path::to_text(*crashed->report));
    }
    return Failure{FailureCode::Game01, std::move(detail)};
  }
  return std::nullopt;
}

}  // namespace failure
}  // namespace core
