/*
 * Checks how a state and a moment in time become the window's view, by building states by hand and
 * comparing the results with literal values. The tests start from `base()`, a state that is ready
 * to play, and change the few fields a case is about, so the expected difference comes from those
 * fields alone. The largest table, `rows()`, is run by one loop that asks `button_line` first and
 * then requires `build_view`, `button_action` and `line_act` to agree with it. The later tests
 * cover the other parts of the view. Time is an argument, so no test reads a clock, and no state
 * is shared between tests.
 */
#include "front/view/main_view.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "front/view/panels.h"
#include "platform/text_path.h"

namespace front {
namespace {

using core::Failure;
using core::FailureCode;
using game::CheckOutcome;
using game::InstallProgress;

// A fixed "now" that the times in the tests are written against. Cases set exactly to `kNow` test
// a boundary: a catalog that expires at `kNow` is already outdated, and a form lock that ends at
// `kNow` is already open.
constexpr std::uint64_t kNow = 1'800'000'000;
// Sizes on the screen are counted in these binary units, though labelled МБ and ГБ: 5 * kMiB shows
// as "5 МБ". An amount to fetch is rounded up, so 1 byte is "1 КБ"; an amount already done is cut
// down, so a quarter of a GiB is "0,2" and 2^64 - 1 bytes is 18014398509481983 КБ, one less than
// 2^54.
constexpr std::uint64_t kMiB = 1ULL << 20;
constexpr std::uint64_t kGiB = 1ULL << 30;

// The catalog that most cases start from. The literals here are repeated in expected texts further
// down, such as build 42 in "Вышла сборка 42" and the title in the session line, so changing one
// means changing those as well.
Listing listing() {
  Listing out;
  out.server.id = "north";
  out.server.title = "Северный предел";
  out.server.tagline = "Холодные земли";
  out.server.build.version = 42;
  // The second date lacks its leading zeros on purpose. The news test expects the well-formed date
  // as "7 марта" and this one unchanged, so a date that cannot be read is shown as it came instead
  // of dropping the card.
  out.server.news = {{.date = "2025-03-07", .title = "Сезон", .body = "Открыли"},
                     {.date = "2025-3-7", .title = "Криво", .body = ""}};
  // The first title equals the server's own, and the tabs test expects that tab to be the marked
  // one and the second to be unmarked.
  out.titles = {"Северный предел", "Южный берег"};
  out.notice = "";
  // One hour ahead, so the catalog counts as fresh at `kNow`. Cases about an outdated catalog move
  // this to `kNow` itself.
  out.expires_at = kNow + 3600;
  return out;
}

// A signed-in player, a loaded catalog and a build checked 30 s ago.
FrontState base() {
  // Fields not set here matter too. Rows such as "DSK-01 without a known free space", "fresh
  // install, free space unknown" and "working, checking an unknown count" rely on the free space
  // and the file count being left alone, so giving them a value here would change those rows.
  FrontState state;
  state.version = "0.3.2";
  state.bot = "orteg_bot";
  state.target = "linux-x86_64";
  // A present nick is what makes the player signed in: the tests of the sign-in screen only reset
  // this field.
  state.nick = "Алиса";
  state.listing = CatalogState::loaded(listing());
  // Thirty seconds reads as "только что". The row checked 99 s in the future expects the same
  // words, so a check time ahead of the clock must not wrap round into a huge age.
  state.check = BuildCheck{BuildCheck::Ready{.checked_at = kNow - 30}};
  state.update = UpdateState{UpdateState::Unknown{}};
  return state;
}

// Takes a copy of the loaded listing, lets `edit` change it and wraps it as a loaded catalog
// again. The listing is dereferenced without a test, so call this only while the state's catalog
// is loaded, before any step that replaces it with a failed or loading one.
void edit_listing(FrontState& state, const std::function<void(Listing&)>& edit) {
  Listing changed = *state.listing.listing();
  edit(changed);
  state.listing = CatalogState::loaded(std::move(changed));
}

// A zero rate and an absent time left are the defaults and stand for "not known yet": a download
// then shows no speed, and its second line becomes "Считаю, сколько осталось".
WorkPhase working(InstallProgress progress, std::uint64_t rate = 0,
                  std::optional<std::uint64_t> eta = std::nullopt) {
  return WorkPhase{WorkPhase::Working{.eta = eta, .progress = std::move(progress), .rate = rate}};
}

// `done` and `total` are bytes, `rate` is bytes per second and `eta` is seconds. With 250 of 500
// MiB, 3 MiB/s and 61 s the line reads "250 из 500 МБ · 3 МБ/с" and "около 2 мин", so the minutes
// left are rounded up.
WorkPhase fetching(std::uint64_t done, std::uint64_t total, std::uint64_t rate = 0,
                   std::optional<std::uint64_t> eta = std::nullopt) {
  return working({InstallProgress::Fetching{.done = done, .total = total}}, rate, eta);
}

// Some rows have Cyrillic folder names. On Windows a `std::filesystem::path` built straight from
// narrow text reads it in the system's own encoding, so the conversion goes through the platform
// helper.
std::filesystem::path path(std::string_view text) { return platform::text_path::to_path(text); }

// A path as the system writes it: with its own separators.
std::string native(std::string_view text) {
  // `make_preferred` changes the temporary path in place and returns a reference to it, which
  // stays valid until the full expression ends. It turns slashes into backslashes on Windows and
  // changes nothing on POSIX systems, so one expected text serves both.
  return platform::text_path::to_text(path(text).make_preferred());
}

// Builds a row of the clock kind with the outcome a case needs. The kind is what ties it to the
// "check your date and time" advice; one case below overwrites it to show that.
game::Check clock_row(game::CheckOutcome outcome) {
  return game::Check{.number = 600,
                     .subject = "the clock of the computer",
                     .outcome = std::move(outcome),
                     .kind = game::CheckKind::Clock};
}

// Packs the given rows into a vector in the order written. Going through an initializer list means
// the elements are copied once into the vector, which is of no matter for a test.
template <typename... Rows>
std::vector<game::Check> clock_checks(Rows... rows) {
  return {std::move(rows)...};
}

// One case: `setup` changes a fresh `base()`, and the fields from `kind` on are what `button_line`
// must return. The table fills rows by position, so the order of fields is part of its format: a
// row that gives only a progress must write out the absent work before it, and a new field belongs
// at the end with a default. Whether the button is enabled is not a field, because the loop
// derives it from `work`.
struct Row {
  std::string name;
  std::function<void(FrontState&)> setup;
  Kind kind;
  std::string label;
  std::string title;
  std::string detail;
  std::optional<ActId> act = std::nullopt;
  std::optional<WorkKind> work = std::nullopt;
  // Whole percent, cut down and held within 0 to 100: 250 of 500 MiB is 50, a quarter of a GiB out
  // of 2 GiB is 12.5 and so 12, nothing of nothing is 0 with no division by zero, and more done
  // than the total is 100. Absent means the button draws no progress at all, which differs from 0.
  std::optional<std::uint8_t> progress = std::nullopt;
  bool card = false;  // the self-update card covers the screen
};

// Every phase, every catalog state and every verdict of the build check, and so every `Kind`.
const std::vector<Row>& rows() {
  // Built on the first call and kept until the program ends, so the reference returned stays
  // valid. Each row gets its own `base()` in the loop, so the order of the rows only groups them
  // and decides no result.
  static const std::vector<Row> kRows = {
      // --- phases
      {"earlier game held",
       [](FrontState& s) { s.earlier_game = core::Lock{.pid = 7, .started = 0, .java = "java"}; },
       Kind::kHeld, "Игра уже запущена", "Игра от прежнего запуска ещё открыта",
       "Закройте её, чтобы начать заново", ActId::kCloseGame},
      {"earlier game beats a failed catalog",
       [](FrontState& s) {
         // Both conditions are set so that the order shows. The failed catalog alone would give
         // the SIG-01 error with a retry; a game still open from before has to be dealt with
         // first.
         s.earlier_game = core::Lock{.pid = 7, .started = 0, .java = "java"};
         s.listing = CatalogState{CatalogState::Failed{{FailureCode::Sig01, ""}}};
       },
       Kind::kHeld, "Игра уже запущена", "Игра от прежнего запуска ещё открыта",
       "Закройте её, чтобы начать заново", ActId::kCloseGame},
      {"working, checking",
       [](FrontState& s) {
         s.phase = working({InstallProgress::Checking{}});
         // 1234 tests two things in the text: the digits are grouped as "1 234", and the noun
         // follows the last digit, "файла". The quick check row below uses 1 for the singular
         // "файл".
         s.build_files = 1234;
       },
       Kind::kVerify, "Проверка файлов", "Сверяю 1 234 файла с сервером", "Обычно меньше минуты",
       ActId::kCancel},
      {"working, checking an unknown count",
       [](FrontState& s) { s.phase = working({InstallProgress::Checking{}}); }, Kind::kVerify,
       "Проверка файлов", "Сверяю файлы с сервером", "Обычно меньше минуты", ActId::kCancel},
      {"downloading with rate and eta",
       [](FrontState& s) { s.phase = fetching(250 * kMiB, 500 * kMiB, 3 * kMiB, 61); }, Kind::kLoad,
       "Загрузка", "250 из 500 МБ · 3 МБ/с", "Осталось около 2 мин", ActId::kCancel, std::nullopt,
       50},
      {"downloading without a rate or eta",
       [](FrontState& s) { s.phase = fetching(kGiB / 4, 2 * kGiB); }, Kind::kLoad, "Загрузка",
       "0,2 из 2 ГБ", "Считаю, сколько осталось", ActId::kCancel, std::nullopt, 12},
      {"downloading nothing of nothing", [](FrontState& s) { s.phase = fetching(0, 0); },
       Kind::kLoad, "Загрузка", "0 из 0 КБ", "Считаю, сколько осталось", ActId::kCancel,
       std::nullopt, 0},
      {"downloading beyond the total", [](FrontState& s) { s.phase = fetching(~0ULL, 10); },
       Kind::kLoad, "Загрузка", "18014398509481983 из 1 КБ", "Считаю, сколько осталось",
       ActId::kCancel, std::nullopt, 100},
      {"placing", [](FrontState& s) { s.phase = working({InstallProgress::Placing{}}); },
       Kind::kLoad, "Подготовка", "Раскладываю файлы по местам", "Ещё немного", std::nullopt,
       std::nullopt, 100},
      {"a step", [](FrontState& s) { s.phase = working({InstallProgress::Step{.id = "patch"}}); },
       Kind::kLoad, "Подготовка", "Раскладываю файлы по местам", "Ещё немного", std::nullopt,
       std::nullopt, 100},
      {"finishing", [](FrontState& s) { s.phase = working({InstallProgress::Finishing{}}); },
       Kind::kLoad, "Подготовка", "Раскладываю файлы по местам", "Ещё немного", std::nullopt,
       std::nullopt, 100},
      {"launching", [](FrontState& s) { s.phase = WorkPhase{WorkPhase::Launching{}}; },
       Kind::kLaunch, "Запуск", "Игра запускается", "Окно игры откроется само"},
      {"in game",
       [](FrontState& s) {
         // 3660 s is 61 minutes, which must be split into "1 ч 1 мин".
         s.phase = WorkPhase{WorkPhase::InGame{.since = kNow - 3660, .heartbeat_ok = true}};
       },
       Kind::kIngame, "В игре", "Сеанс 1 ч 1 мин · Северный предел", "Лаунчер вернётся после игры"},
      {"in game, started in the future, catalog failed",
       [](FrontState& s) {
         // The start lies 5 s after `kNow`. The times are unsigned, so a plain subtraction would
         // wrap to an enormous session; the expected text is "меньше минуты".
         s.phase = WorkPhase{WorkPhase::InGame{.since = kNow + 5, .heartbeat_ok = true}};
         // A failed catalog does not interrupt a running game, because the phase is looked at
         // first. It does take the world's title away, which is why the expected line ends right
         // after the separator.
         s.listing = CatalogState{CatalogState::Failed{{FailureCode::Net01, ""}}};
       },
       Kind::kIngame, "В игре", "Сеанс меньше минуты · ", "Лаунчер вернётся после игры"},
      {"in game without heartbeat",
       [](FrontState& s) {
         // The lost heartbeat replaces the session length and the closing line, but the kind stays
         // `kIngame`: the game itself goes on.
         s.phase = WorkPhase{WorkPhase::InGame{.since = kNow, .heartbeat_ok = false}};
       },
       Kind::kIngame, "В игре", "Нет связи с сервисом аккаунтов",
       "Игра продолжается: лаунчер повторяет"},
      {"ending", [](FrontState& s) { s.phase = WorkPhase{WorkPhase::Ending{}}; }, Kind::kLaunch,
       "Завершение", "Игра закрылась", "Лаунчер завершает сеанс"},
      {"closing an earlier game",
       [](FrontState& s) { s.phase = WorkPhase{WorkPhase::ClosingEarlier{}}; }, Kind::kLaunch,
       "Закрываю игру", "Игра прежнего запуска закрывается", "Это займёт несколько секунд"},
      // --- the catalog while idle
      {"catalog loading", [](FrontState& s) { s.listing = CatalogState{}; }, Kind::kWait,
       "Подключение", "Загружаю список серверов", "Обычно это пара секунд"},
      {"catalog expiring now",
       [](FrontState& s) { edit_listing(s, [](Listing& l) { l.expires_at = kNow; }); },
       Kind::kStale, "Список серверов устарел", "Попробуйте немного позже", "Код CAT-02",
       ActId::kRetry},
      {"catalog expired while the checks found the clock off",
       [](FrontState& s) {
         edit_listing(s, [](Listing& l) { l.expires_at = kNow; });
         // A wrong clock can by itself make a good catalog look expired, so a failed clock row
         // changes both the advice and the code, from CAT-02 to CLK-01. The kind, the label and
         // the retry act stay those of an outdated catalog.
         s.checks = clock_checks(clock_row(CheckOutcome::failed({FailureCode::Clk01, "ahead"})));
       },
       Kind::kStale, "Список серверов устарел", "Проверьте дату и время на компьютере",
       "Код CLK-01", ActId::kRetry},
      {"catalog failed as outdated while the checks found the clock off",
       [](FrontState& s) {
         // The same swap must happen when the catalog was refused as outdated on loading, not only
         // when a loaded one expires. The detail is "behind" here and "ahead" above, and the text
         // is the same for both.
         s.listing = CatalogState{CatalogState::Failed{{FailureCode::Cat02, ""}}};
         s.checks = clock_checks(clock_row(CheckOutcome::failed({FailureCode::Clk01, "behind"})));
       },
       Kind::kStale, "Список серверов устарел", "Проверьте дату и время на компьютере",
       "Код CLK-01", ActId::kRetry},
      {"catalog expired, the clock passed or could not be told",
       [](FrontState& s) {
         edit_listing(s, [](Listing& l) { l.expires_at = kNow; });
         // Only a failed clock row puts the blame on the clock. A passed one and a skipped one
         // leave the line at CAT-02, even side by side.
         s.checks = clock_checks(clock_row(CheckOutcome::passed()),
                                 clock_row(CheckOutcome::skipped("no date")));
       },
       Kind::kStale, "Список серверов устарел", "Попробуйте немного позже", "Код CAT-02",
       ActId::kRetry},
      {"catalog expired, another row failed",
       [](FrontState& s) {
         edit_listing(s, [](Listing& l) { l.expires_at = kNow; });
         game::Check space = clock_row(CheckOutcome::failed({FailureCode::Dsk01, "full"}));
         // With another kind the failed row has nothing to say about the date, so the line stays
         // at CAT-02.
         space.kind = game::CheckKind::Space;
         s.checks = clock_checks(space);
       },
       Kind::kStale, "Список серверов устарел", "Попробуйте немного позже", "Код CAT-02",
       ActId::kRetry},
      {"a fresh catalog with the clock off is used as it is",
       [](FrontState& s) {
         // The clock row only explains an outdated catalog. While the catalog is fresh it must not
         // block the button.
         s.checks = clock_checks(clock_row(CheckOutcome::failed({FailureCode::Clk01, "ahead"})));
       },
       Kind::kPlay, "Играть", "Файлы проверены только что", "Всё готово к запуску", std::nullopt,
       WorkKind::kPlay},
      {"catalog offline",
       [](FrontState& s) {
         edit_listing(s, [](Listing& l) { l.offline = true; });
         // The failure is there to be outranked: an offline copy is handled before any failure of
         // a work, so the line tells of the connection and not of AV-01. Here the button itself
         // starts the retry, and so the line offers no act.
         s.failure = Failure{FailureCode::Av01, ""};
       },
       Kind::kOffline, "Нет связи · Повторить", "Нет связи. Проверьте интернет", "Код NET-01",
       std::nullopt, WorkKind::kRetry},
      {"newer launcher needed",
       [](FrontState& s) { s.listing = CatalogState{CatalogState::NewerLauncherNeeded{}}; },
       Kind::kStale, "Нужен новый лаунчер", "Эта версия лаунчера устарела",
       "Скачайте новую на сайте сети", std::nullopt, std::nullopt, std::nullopt, true},
      {"catalog failed without connection",
       [](FrontState& s) {
         s.listing = CatalogState{CatalogState::Failed{{FailureCode::Net01, ""}}};
       },
       Kind::kOffline, "Нет связи · Повторить", "Нет связи. Проверьте интернет", "Код NET-01",
       std::nullopt, WorkKind::kRetry},
      {"catalog failed as outdated",
       [](FrontState& s) {
         s.listing = CatalogState{CatalogState::Failed{{FailureCode::Cat02, ""}}};
       },
       Kind::kStale, "Список серверов устарел", "Попробуйте немного позже", "Код CAT-02",
       ActId::kRetry},
      {"catalog failed otherwise",
       [](FrontState& s) {
         s.listing = CatalogState{CatalogState::Failed{{FailureCode::Sig01, "x"}}};
       },
       Kind::kError, "Ошибка · SIG-01", "Не удалось проверить список серверов. Игра не запускается",
       "Код SIG-01", ActId::kRetry},
      {"AV-01 with a failed catalog retries",
       [](FrontState& s) {
         // AV-01 normally offers a file check, but without a loaded catalog there is no build to
         // check files against. The next group has the same code with a loaded catalog and gets
         // `kVerify`.
         s.listing = CatalogState{CatalogState::Failed{{FailureCode::Av01, ""}}};
       },
       Kind::kError, "Ошибка · AV-01",
       "Файлы игры исчезают или меняются после загрузки. Вероятно, их трогает антивирус: "
       "добавьте папку игры в исключения",
       "Код AV-01", ActId::kRetry},
      // --- failures of a work with a loaded catalog
      {"AV-01 with a loaded catalog verifies",
       [](FrontState& s) {
         s.failure = Failure{FailureCode::Av01, ""};
       },
       Kind::kError, "Ошибка · AV-01",
       "Файлы игры исчезают или меняются после загрузки. Вероятно, их трогает антивирус: "
       "добавьте папку игры в исключения",
       "Код AV-01", ActId::kVerify},
      {"PATCH-01",
       [](FrontState& s) {
         // The detail "step" must not appear on the screen. For this code the title is fixed text,
         // and AUTH-03 and GAME-02 are the ones that take words from the detail.
         s.failure = Failure{FailureCode::Patch01, "step"};
       },
       Kind::kError, "Ошибка · PATCH-01", "Не удалось подготовить игру. Нажмите «Проверить файлы»",
       "Код PATCH-01", ActId::kVerify},
      {"JVM-01",
       [](FrontState& s) {
         s.failure = Failure{FailureCode::Jvm01, ""};
       },
       Kind::kError, "Ошибка · JVM-01", "Java не запустилась. Нажмите «Проверить файлы»",
       "Код JVM-01", ActId::kVerify},
      {"NET-02",
       [](FrontState& s) {
         s.failure = Failure{FailureCode::Net02, ""};
       },
       Kind::kError, "Ошибка · NET-02", "Не удалось скачать файлы игры: источник не отвечает",
       "Код NET-02", ActId::kRetry},
      {"DSK-01 with sizes",
       [](FrontState& s) {
         s.failure = Failure{FailureCode::Dsk01, ""};
         // The 1 GiB still to fetch is told as "Нужно 1,1 ГБ", so the need shown for DSK-01 is
         // more than the download alone. The install row further down shows its 1.5 GiB with
         // nothing added.
         s.check = BuildCheck{BuildCheck::Needs{.files = 3, .bytes = kGiB, .fresh = true}};
         s.free_space = 512 * kMiB;
       },
       Kind::kError, "Ошибка · DSK-01", "Мало места на диске", "Нужно 1,1 ГБ, свободно 512 МБ",
       ActId::kRetry},
      {"DSK-01 with the largest need",
       [](FrontState& s) {
         s.failure = Failure{FailureCode::Dsk01, ""};
         // Adding anything to the largest 64-bit number would wrap to a small one, so the sum has
         // to stop at the top. 2^64 - 1 bytes rounded up to whole GiB is 2^34, the 17179869184
         // expected below.
         s.check = BuildCheck{BuildCheck::Needs{.files = 3, .bytes = ~0ULL, .fresh = false}};
         // Zero is a known free space and is shown as "0 КБ". An unknown one is an absent value
         // and leads to advice without numbers.
         s.free_space = 0;
       },
       Kind::kError, "Ошибка · DSK-01", "Мало места на диске",
       "Нужно 17179869184 ГБ, свободно 0 КБ", ActId::kRetry},
      // A disk mounted inside the game folder lacks the room while the game folder's own has
      // plenty: that disk, with its own numbers.
      {"DSK-01 on another disk inside the game folder",
       [](FrontState& s) {
         s.root = path("/home/a/game");
         // A failure that carries its own room wins over the check's need and the state's free
         // space. Its 32 MiB and 12 MiB are shown as they are, with nothing added, and its path is
         // cut to the part below `root`.
         s.failure = Failure{.code = FailureCode::Dsk01,
                             .detail = "needed 32 MB, free 12 MB in /home/a/game/instances/s1/data",
                             .room = Failure::Room{path("/home/a/game/instances/s1/data"),
                                                   32 * kMiB, 12 * kMiB}};
         s.check = BuildCheck{BuildCheck::Needs{.files = 1, .bytes = 32 * kMiB, .fresh = false}};
         // Plenty of room on the game folder's own disk. If this number reached the text, the line
         // would claim that 32 МБ do not fit into 40 ГБ.
         s.free_space = 40 * kGiB;
       },
       Kind::kError, "Ошибка · DSK-01", "Мало места на диске",
       "Нужно 32 МБ, свободно 12 МБ на диске «" + native("instances/s1/data") + "»",
       ActId::kRetry},
      {"DSK-01 without a known free space",
       [](FrontState& s) {
         // One number without the other is no help, so with the free space unknown the known need
         // is left out too. The system's text in the detail is not shown either.
         s.failure = Failure{FailureCode::Dsk01, "/game: No space left"};
         s.check = BuildCheck{BuildCheck::Needs{.files = 3, .bytes = kGiB, .fresh = true}};
       },
       Kind::kError, "Ошибка · DSK-01", "Мало места на диске",
       "Освободите место или измените папку игры", ActId::kRetry},
      // The player's own entry in the way: named from the game folder, with what to do there
      // (not another folder); outside the game folder, named whole.
      {"DSK-02 with a file in the way",
       [](FrontState& s) {
         s.root = path("/home/a/Ортег");
         // `in_the_way` alone chooses this text and names the entry relative to `root`. The detail
         // holds the full path and must not be what the line is built from.
         s.failure = Failure{.code = FailureCode::Dsk02,
                             .detail = "/home/a/Ортег/instances/north/config/opts.cfg: holds …",
                             .in_the_way = path("/home/a/Ортег/instances/north/config/opts.cfg")};
       },
       Kind::kError, "Ошибка · DSK-02",
       "Мешает «" + native("instances/north/config/opts.cfg") +
           "»: лаунчер не удаляет то, что положил не он. "
           "Перенесите это из папки игры и нажмите «Повторить»",
       "Код DSK-02", ActId::kRetry},
      {"DSK-02 with a folder in the way",
       [](FrontState& s) {
         // The closing slash is deliberate. It gives the path an empty last component, which must
         // not stop the entry from being seen as inside the folder.
         s.root = path("/home/a/Ортег/");
         s.failure = Failure{.code = FailureCode::Dsk02,
                             .detail = "",
                             .in_the_way = path("/home/a/Ортег/instances/north/shaders")};
       },
       Kind::kError, "Ошибка · DSK-02",
       "Мешает «" + native("instances/north/shaders") +
           "»: лаунчер не удаляет то, что положил не он. "
           "Перенесите это из папки игры и нажмите «Повторить»",
       "Код DSK-02", ActId::kRetry},
      {"DSK-02 in the way outside the game folder",
       [](FrontState& s) {
         s.root = path("/home/a/Ортег");
         // The entry's path begins with the same characters as `root` but lies in a neighbouring
         // folder. A comparison of text would cut it to "-old/shaders"; comparing whole path
         // components keeps it outside and shows it in full.
         s.failure = Failure{.code = FailureCode::Dsk02,
                             .detail = "",
                             .in_the_way = path("/home/a/Ортег-old/shaders")};
       },
       Kind::kError, "Ошибка · DSK-02",
       "Мешает «/home/a/Ортег-old/shaders»: лаунчер не удаляет то, что положил не он. "
       "Перенесите это из папки игры и нажмите «Повторить»",
       "Код DSK-02", ActId::kRetry},
      {"DSK-02 without an entry in the way",
       [](FrontState& s) {
         s.root = path("/home/a/Ортег");
         // With no entry named, the folder itself is taken to be the trouble, and the fixed advice
         // is to choose another one.
         s.failure = Failure{FailureCode::Dsk02, "/home/a/Ортег: Read-only file system"};
       },
       Kind::kError, "Ошибка · DSK-02", "В папку игры нельзя записать. Выберите другую папку",
       "Код DSK-02", ActId::kRetry},
      {"AUTH-03 with a ban text",
       [](FrontState& s) {
         s.failure = Failure{FailureCode::Auth03, "  За читы до 1 мая\n"};
       },
       Kind::kError, "Ошибка · AUTH-03", "За читы до 1 мая", "Код AUTH-03", ActId::kRetry},
      {"AUTH-03 blank",
       [](FrontState& s) {
         s.failure = Failure{FailureCode::Auth03, " \t"};
       },
       Kind::kError, "Ошибка · AUTH-03", "Аккаунт заблокирован", "Код AUTH-03", ActId::kRetry},
      {"GAME-02 with a reason",
       [](FrontState& s) {
         // The server's reason is the text before the bracketed mark at the end; the mark is cut
         // off and the rest trimmed.
         s.failure = Failure{FailureCode::Game02, "Вы забанены [banned]"};
       },
       Kind::kError, "Ошибка · GAME-02", "Вы забанены", "Код GAME-02", ActId::kRetry},
      {"GAME-02 with two marks",
       [](FrontState& s) {
         // Only the last mark is cut, so brackets inside the reason survive: "a [b] c [full]"
         // gives "a [b] c".
         s.failure = Failure{FailureCode::Game02, "a [b] c [full]"};
       },
       Kind::kError, "Ошибка · GAME-02", "a [b] c", "Код GAME-02", ActId::kRetry},
      {"GAME-02 without a mark",
       [](FrontState& s) {
         // Without a mark the detail is not taken as the server's words, however readable, and the
         // fixed message stands in.
         s.failure = Failure{FailureCode::Game02, "Сервер полон"};
       },
       Kind::kError, "Ошибка · GAME-02", "Сервер отказал во входе", "Код GAME-02", ActId::kRetry},
      {"GAME-02 with only space before the mark",
       [](FrontState& s) {
         s.failure = Failure{FailureCode::Game02, "  [full]"};
       },
       Kind::kError, "Ошибка · GAME-02", "Сервер отказал во входе", "Код GAME-02", ActId::kRetry},
      // --- the build check
      {"not checked", [](FrontState& s) { s.check = BuildCheck{}; }, Kind::kWait, "Подключение",
       "Читаю сборку сервера", "Обычно это пара секунд"},
      {"the quick check runs",
       [](FrontState& s) {
         // This is the check's own state while no work runs. It looks like the checking phase
         // above but has no cancel act, since there is no work to cancel.
         s.check = BuildCheck{BuildCheck::Checking{}};
         s.build_files = 1;
       },
       Kind::kVerify, "Проверка файлов", "Сверяю 1 файл с сервером", "Обычно меньше минуты"},
      {"ready", [](FrontState&) {}, Kind::kPlay, "Играть", "Файлы проверены только что",
       "Всё готово к запуску", std::nullopt, WorkKind::kPlay},
      {"ready, checked in the future",
       [](FrontState& s) { s.check = BuildCheck{BuildCheck::Ready{.checked_at = kNow + 99}}; },
       Kind::kPlay, "Играть", "Файлы проверены только что", "Всё готово к запуску", std::nullopt,
       WorkKind::kPlay},
      {"ready, in maintenance with a return time",
       [](FrontState& s) {
         edit_listing(s, [](Listing& l) {
           // 5400 s is 90 minutes, told as "1 ч 30 мин". The build is ready, yet the row expects
           // no work: the button stays disabled until the world opens.
           l.server.status = {
               .state = proto::ServerState::kMaintenance, .message = "", .until = kNow + 5400};
         });
       },
       Kind::kRestart, "Сервер перезапускается", "Вернётся примерно через 1 ч 30 мин",
       "Кнопка включится сама"},
      {"ready, refused for maintenance, return time past",
       [](FrontState& s) {
         // A refused play closes the world even though the catalog's own state was not changed.
         // The return time equals `kNow`, which counts as past, so no duration is given.
         s.maintenance = "Техработы";
         edit_listing(s, [](Listing& l) { l.server.status.until = kNow; });
       },
       Kind::kRestart, "Сервер перезапускается", "Сервер скоро вернётся", "Кнопка включится сама"},
      {"fresh install with free space",
       [](FrontState& s) {
         s.check = BuildCheck{BuildCheck::Needs{.files = 10, .bytes = 3 * kGiB / 2, .fresh = true}};
         s.free_space = 20 * kGiB;
       },
       Kind::kInstall, "Установить", "Игра ещё не скачана · 1,5 ГБ", "Свободно 20 ГБ", std::nullopt,
       WorkKind::kInstall},
      {"fresh install, free space unknown",
       [](FrontState& s) {
         s.check = BuildCheck{BuildCheck::Needs{.files = 10, .bytes = 1, .fresh = true}};
       },
       Kind::kInstall, "Установить", "Игра ещё не скачана · 1 КБ", "Скачается в папку игры",
       std::nullopt, WorkKind::kInstall},
      {"fresh install while the server restarts",
       [](FrontState& s) {
         s.check = BuildCheck{BuildCheck::Needs{.files = 10, .bytes = 1, .fresh = true}};
         // The free space is known here, yet the second line tells of the restart instead: that
         // news comes before the room on the disk. Installing stays allowed, because files can be
         // fetched while the world is closed.
         s.free_space = kGiB;
         s.maintenance = "Скоро";
       },
       Kind::kInstall, "Установить", "Игра ещё не скачана · 1 КБ",
       "Сервер перезапускается — скачать можно заранее", std::nullopt, WorkKind::kInstall},
      {"update of a newer build",
       [](FrontState& s) {
         s.check = BuildCheck{BuildCheck::Needs{.files = 2, .bytes = 5 * kMiB, .fresh = false}};
         // An installed build of 41 against the catalog's 42 gives "Вышла сборка 42". With the
         // same number, or none known, the title is just "Сборка 42".
         s.installed = 41;
       },
       Kind::kUpdate, "Обновить · 5 МБ", "Вышла сборка 42", "Нужна для входа · 2 файла",
       std::nullopt, WorkKind::kPlay},
      {"repair of the same build",
       [](FrontState& s) {
         // Zero bytes and zero files drop out of the texts altogether: the label has no size and
         // the detail has no count.
         s.check = BuildCheck{BuildCheck::Needs{.files = 0, .bytes = 0, .fresh = false}};
         s.installed = 42;
       },
       Kind::kUpdate, "Обновить", "Сборка 42", "Нужна для входа", std::nullopt, WorkKind::kPlay},
      {"update while the server restarts only fetches",
       [](FrontState& s) {
         s.check = BuildCheck{BuildCheck::Needs{.files = 2, .bytes = 5 * kMiB, .fresh = false}};
         // The world is closed, so the work is `kInstall` and not the `kPlay` of the two rows
         // above: the files are updated without trying to enter.
         edit_listing(s,
                      [](Listing& l) { l.server.status.state = proto::ServerState::kMaintenance; });
       },
       Kind::kUpdate, "Обновить · 5 МБ", "Сборка 42",
       "Сервер перезапускается — обновить можно заранее", std::nullopt, WorkKind::kInstall},
  };
  return kRows;
}

TEST(MainView, ButtonAndLineFollowThePhaseTheCatalogAndTheCheck) {
  // Collects the distinct kinds the rows expect. The count at the end is held against
  // `kKindWords`, so an entry added there without a row that draws it makes this test fail.
  std::set<Kind> kinds;
  for (const Row& r : rows()) {
    SCOPED_TRACE(r.name);
    FrontState state = base();
    r.setup(state);
    const ButtonLine got = button_line(state, kNow);
    EXPECT_EQ(got.button.kind, r.kind);
    EXPECT_EQ(got.button.label, r.label);
    EXPECT_EQ(got.button.progress, r.progress);
    EXPECT_EQ(got.line.title, r.title);
    EXPECT_EQ(got.line.detail, r.detail);
    // Only the id of the act is compared here; the words on it are checked in the next test, which
    // keeps the table shorter.
    EXPECT_EQ(got.line.act ? std::optional(got.line.act->id) : std::nullopt, r.act);
    EXPECT_EQ(got.work, r.work);
    EXPECT_EQ(got.button.enabled, r.work.has_value());

    // The view must carry the same button and line as the direct call, so what is drawn and what a
    // press does cannot drift apart.
    const View view = build_view(state, kNow);
    EXPECT_EQ(view.button, got.button);
    EXPECT_EQ(view.line, got.line);
    // Under the card the button and the line are still built and have passed the checks above, but
    // neither a press nor the act may have any effect.
    if (r.card) {
      EXPECT_EQ(view.screen, Screen::kUpdate);
      EXPECT_EQ(button_action(state, kNow), std::nullopt);
      EXPECT_EQ(line_act(state, kNow), std::nullopt);
    } else {
      EXPECT_EQ(view.screen, Screen::kMain);
      EXPECT_EQ(button_action(state, kNow), (ButtonAction{got.button.kind, got.work}));
      EXPECT_EQ(line_act(state, kNow), r.act);
    }
    kinds.insert(r.kind);
  }
  EXPECT_EQ(kinds.size(), std::size(kKindWords));  // every kind is drawn by some row
}

TEST(MainView, ActLabels) {
  FrontState state = base();
  state.earlier_game = core::Lock{};
  EXPECT_EQ(button_line(state, kNow).line.act, (LineAct{ActId::kCloseGame, "Закрыть игру"}));
  state = base();
  state.failure = Failure{FailureCode::Av01, ""};
  EXPECT_EQ(button_line(state, kNow).line.act, (LineAct{ActId::kVerify, "Проверить файлы"}));
  state.failure = Failure{FailureCode::Net02, ""};
  EXPECT_EQ(button_line(state, kNow).line.act, (LineAct{ActId::kRetry, "Повторить"}));
  // The failure from the step before is still set. The cancel act shows that a running work is
  // looked at before an old failure.
  state.phase = fetching(1, 2);
  EXPECT_EQ(button_line(state, kNow).line.act, (LineAct{ActId::kCancel, "Отменить"}));
}

TEST(MainView, ScreenPutsTheUpdateCardFirstThenSignInThenCrash) {
  struct Case {
    bool card, signed_in, crash;
    Screen screen;
  };
  // The rows with several conditions set carry the order: the card wins over a signed-out player
  // with a crash, and sign-in wins over the crash.
  const Case cases[] = {
      {true, false, true, Screen::kUpdate}, {true, true, false, Screen::kUpdate},
      {false, false, true, Screen::kLogin}, {false, false, false, Screen::kLogin},
      {false, true, true, Screen::kCrash},  {false, true, false, Screen::kMain},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(choose_screen(c.card, c.signed_in, c.crash), c.screen)
        << c.card << c.signed_in << c.crash;
  }
}

TEST(MainView, SignedOutPlayerSeesTheLoginScreen) {
  FrontState state = base();
  state.nick.reset();
  state.crash = CrashState{};
  EXPECT_EQ(build_view(state, kNow).screen, Screen::kLogin);
}

TEST(MainView, UpdateCardStopsPressesActsAndTheDialog) {
  FrontState state = base();
  state.translocated = true;  // the move card
  // NET-02 would offer a retry on the line, so the absent act below is the work of the card and
  // not of a line that had none anyway.
  state.failure = Failure{FailureCode::Net02, ""};
  const View view = build_view(state, kNow);
  EXPECT_EQ(view.screen, Screen::kUpdate);
  ASSERT_TRUE(view.update.has_value());
  EXPECT_EQ(view.dialog, std::nullopt);
  EXPECT_EQ(button_action(state, kNow), std::nullopt);
  EXPECT_EQ(line_act(state, kNow), std::nullopt);
  // The main screen under the card is still drawn.
  EXPECT_EQ(view.button.kind, Kind::kError);
}

TEST(MainView, WorldCardSplitsTheTrimmedTitleAtItsFirstSpace) {
  struct Case {
    std::string title, first, rest, whole;
  };
  // The edges are trimmed first, including the wide space U+3000. The split is at the first plain
  // space, and further spaces before the rest are dropped: "  Северный  предел  " gives "Северный"
  // and "предел", while the whole title keeps its inner double space. A no-break space does not
  // split, so "Мир" and "Один" stay together.
  const Case cases[] = {
      {"Северный", "Северный", "", "Северный"},
      {"  Северный  предел  ", "Северный", "предел", "Северный  предел"},
      {"A b c", "A", "b c", "A b c"},
      {"\u3000Мир\u00a0Один ", "Мир\u00a0Один", "", "Мир\u00a0Один"},
  };
  for (const Case& c : cases) {
    FrontState state = base();
    edit_listing(state, [&](Listing& l) { l.server.title = c.title; });
    state.poster = "aa";
    const View view = build_view(state, kNow);
    ASSERT_TRUE(view.world.has_value());
    EXPECT_EQ(view.world->first, c.first) << c.title;
    EXPECT_EQ(view.world->rest, c.rest) << c.title;
    EXPECT_EQ(view.world->title, c.whole) << c.title;
    EXPECT_EQ(view.world->number, "Мир 01");
    EXPECT_EQ(view.world->kicker, "Сервер Minecraft 26.3 · свои моды · закрытый тест");
    EXPECT_EQ(view.world->tagline, "Холодные земли");
    EXPECT_EQ(view.world->poster, "aa");
    EXPECT_EQ(view.world->video, std::nullopt);
  }
}

TEST(MainView, TabsAndNewsOnlyWithALoadedCatalog) {
  FrontState state = base();
  View view = build_view(state, kNow);
  EXPECT_EQ(view.tabs, (std::vector<Tab>{{"Северный предел", true}, {"Южный берег", false}}));
  ASSERT_EQ(view.news.size(), 2U);
  EXPECT_EQ(view.news[0].day, "7 марта");
  EXPECT_EQ(view.news[1].day, "2025-3-7");

  state.listing = CatalogState{CatalogState::Failed{{FailureCode::Sig01, ""}}};
  view = build_view(state, kNow);
  EXPECT_EQ(view.world, std::nullopt);
  EXPECT_TRUE(view.tabs.empty());
  EXPECT_TRUE(view.news.empty());
}

TEST(MainView, ConsoleTellsTheServersState) {
  // Shared by several cases through lambdas that capture it by reference, which works because they
  // run within this test. The limit of 2000 players is not expected anywhere in the console.
  const PingState answered{PingState::Answered{{.online = 1234, .max = 2000, .latency_ms = 48}}};
  struct Case {
    std::string name;
    std::function<void(FrontState&)> setup;
    Led led;
    std::string state, players, ping, build;
  };
  const Case cases[] = {
      {"loading", [](FrontState& s) { s.listing = {}; }, Led::kOff, "Проверка", "—", "—", "—"},
      {"newer needed",
       [](FrontState& s) { s.listing = CatalogState{CatalogState::NewerLauncherNeeded{}}; },
       Led::kWarn, "Нужно обновление", "—", "—", "—"},
      {"failed offline",
       [](FrontState& s) {
         s.listing = CatalogState{CatalogState::Failed{{FailureCode::Net01, ""}}};
       },
       Led::kOff, "Нет связи", "—", "—", "—"},
      {"failed otherwise",
       [](FrontState& s) {
         s.listing = CatalogState{CatalogState::Failed{{FailureCode::Tls01, ""}}};
       },
       Led::kBad, "Ошибка", "—", "—", "—"},
      {"offline copy still shows the answer",
       [&](FrontState& s) {
         // An offline copy changes the lamp and the state's word but leaves the numbers of the
         // last answer and the build in place. Maintenance, in the case after it, hides the answer
         // and keeps only the build.
         edit_listing(s, [](Listing& l) { l.offline = true; });
         s.ping = answered;
       },
       Led::kOff, "Нет связи", "1 234", "48 мс", "42"},
      {"maintenance hides the answer",
       [&](FrontState& s) {
         s.maintenance = "Перерыв";
         s.ping = answered;
       },
       Led::kWarn, "Перезапуск", "—", "—", "42"},
      {"not pinged yet", [](FrontState&) {}, Led::kOff, "Проверка", "—", "—", "42"},
      {"answered", [&](FrontState& s) { s.ping = answered; }, Led::kOk, "В сети", "1 234", "48 мс",
       "42"},
      {"no answer", [](FrontState& s) { s.ping = PingState{PingState::NoAnswer{}}; }, Led::kBad,
       "Не отвечает", "—", "—", "42"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FrontState state = base();
    c.setup(state);
    EXPECT_EQ(build_view(state, kNow).console, (Console{.led = c.led,
                                                        .state = c.state,
                                                        .players = c.players,
                                                        .ping = c.ping,
                                                        .build = c.build}));
  }
}

TEST(MainView, NoticeTakesTheFirstThatHolds) {
  struct Case {
    std::string name;
    std::function<void(FrontState&)> setup;
    std::optional<std::string> notice;
  };
  const Case cases[] = {
      {"nothing", [](FrontState&) {}, std::nullopt},
      {"login not kept beats all",
       [](FrontState& s) {
         // Both are set to show the order. It goes on in the cases below: the message of a refused
         // play, the catalog's maintenance message, then the catalog's notice.
         s.login_not_kept = true;
         s.maintenance = "Техработы";
       },
       "Не удалось сохранить вход: пароль придётся вводить при каждом запуске"},
      {"refused play's message untrimmed",
       [](FrontState& s) { s.maintenance = " Техработы до 20:00 "; }, " Техработы до 20:00 "},
      {"the catalog's maintenance message",
       [](FrontState& s) {
         edit_listing(s, [](Listing& l) {
           l.server.status = {.state = proto::ServerState::kMaintenance,
                              .message = "Обновляемся",
                              .until = std::nullopt};
           l.notice = "Новости";
         });
       },
       "Обновляемся"},
      {"a message of an online server is no notice",
       [](FrontState& s) {
         // The server's message counts only together with the maintenance state. Here the state is
         // left as it was, so the text is ignored.
         edit_listing(s, [](Listing& l) { l.server.status.message = "Обновляемся"; });
       },
       std::nullopt},
      {"blank maintenance falls to the catalog's notice",
       [](FrontState& s) {
         // A blank message is passed over, and the search goes on to the next source. The
         // catalog's notice is trimmed, unlike the refused play's message, which is shown exactly
         // as received.
         s.maintenance = "  ";
         edit_listing(s, [](Listing& l) { l.notice = "\n Вышел лаунчер 0.4 \n"; });
       },
       "Вышел лаунчер 0.4"},
      {"blank notice", [](FrontState& s) { edit_listing(s, [](Listing& l) { l.notice = " \n"; }); },
       std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FrontState state = base();
    c.setup(state);
    EXPECT_EQ(build_view(state, kNow).notice, c.notice);
  }
}

TEST(MainView, ConfirmationByPhaseAndWhatIsPending) {
  struct Case {
    WorkPhase phase;
    PendingConfirm pending;
    std::optional<Confirmation> confirm;
  };
  const Confirmation game_quit{"Закрыть игру и выйти?",
                               "Игра закроется, а сеанс на сервере завершится", "Закрыть и выйти"};
  const Confirmation game_logout{"Закрыть игру и выйти из аккаунта?",
                                 "Игра закроется, а сеанс на сервере завершится",
                                 "Закрыть и выйти"};
  const Confirmation fetch_quit{"Прервать загрузку и выйти?",
                                "Файлы, скачанные целиком, сохранятся", "Выйти"};
  const Confirmation fetch_logout{"Прервать загрузку и выйти из аккаунта?",
                                  "Файлы, скачанные целиком, сохранятся", "Выйти"};
  const Confirmation other_quit{"Выйти из лаунчера?",
                                "Подготовка игры прервётся и продолжится при следующем запуске",
                                "Выйти"};
  const Confirmation other_logout{"Выйти из аккаунта?", "Подготовка игры прервётся", "Выйти"};
  // What is pending decides whether there is a question at all; the phase decides its words.
  // Launching, in game and ending share the text about closing the game, fetching has its own, and
  // the rest, idle included, get the general one.
  const Case cases[] = {
      {WorkPhase{}, PendingConfirm::kNone, std::nullopt},
      {WorkPhase{WorkPhase::InGame{}}, PendingConfirm::kNone, std::nullopt},
      {WorkPhase{WorkPhase::Launching{}}, PendingConfirm::kQuit, game_quit},
      {WorkPhase{WorkPhase::InGame{}}, PendingConfirm::kLogout, game_logout},
      {WorkPhase{WorkPhase::Ending{}}, PendingConfirm::kQuit, game_quit},
      {fetching(1, 2), PendingConfirm::kQuit, fetch_quit},
      {fetching(1, 2), PendingConfirm::kLogout, fetch_logout},
      {working({InstallProgress::Checking{}}), PendingConfirm::kQuit, other_quit},
      {WorkPhase{}, PendingConfirm::kLogout, other_logout},
      {WorkPhase{WorkPhase::ClosingEarlier{}}, PendingConfirm::kQuit, other_quit},
  };
  for (const Case& c : cases) {
    FrontState state = base();
    state.phase = c.phase;
    state.pending = c.pending;
    EXPECT_EQ(build_view(state, kNow).confirm, c.confirm)
        << c.phase.value.index() << static_cast<int>(c.pending);
  }
}

TEST(MainView, FormAndTheRestOfTheView) {
  FrontState state = base();
  state.form.on = FormKind::kRegister;
  state.form.busy = true;
  // Written with the consent first, while the view is expected to list the invite first: the order
  // must not depend on the order in which the errors were set.
  state.form.errors = {{FormField::kConsent, "нужно согласие"}, {FormField::kInvite, "нет такого"}};
  state.form.banner = Banner{.bad = true, .title = "Ошибка", .text = "Повторите"};
  state.form.locked_until = kNow + 1;
  // `still` is expected to be true during a game and false again once the phase is idle.
  state.phase = WorkPhase{WorkPhase::InGame{.since = kNow}};

  View view = build_view(state, kNow);
  EXPECT_EQ(view.seq, 0U);
  EXPECT_EQ(view.version, "0.3.2");
  EXPECT_EQ(view.nick, "Алиса");
  EXPECT_EQ(view.bot, "@orteg_bot");
  EXPECT_TRUE(view.still);
  EXPECT_EQ(view.form.on, FormKind::kRegister);
  EXPECT_TRUE(view.form.busy);
  EXPECT_TRUE(view.form.locked);
  EXPECT_EQ(view.form.errors, (std::vector<FieldError>{{FormField::kInvite, "нет такого"},
                                                       {FormField::kConsent, "нужно согласие"}}));
  EXPECT_EQ(view.form.banner, state.form.banner);

  state.form.locked_until = kNow;  // locked only while strictly later
  state.phase = WorkPhase{};
  view = build_view(state, kNow);
  EXPECT_FALSE(view.form.locked);
  EXPECT_FALSE(view.still);
}

// A note of an address the desktop did not open shows only while the place pressed on is on the
// screen, and says what the address was: a web address to copy, or a folder.
TEST(MainView, AnUnopenedAddressIsToldWhereItWasPressedWhileThatIsShown) {
  constexpr std::string_view kLink =
      "Система не смогла открыть ссылку. Скопируйте её и откройте в браузере:";
  constexpr std::string_view kFolder = "Система не смогла открыть папку. Она здесь:";
  enum class Scene { kSignedOut, kDialog, kMain, kCard, kCardOverDialog };
  struct Case {
    std::string name;
    LinkPlace place;
    Scene scene;
    std::string address;
    std::optional<std::string_view> text;  // none: no note
  };
  // The place must match what is on the screen: the sign-in places need a signed-out player, the
  // dialog's needs the dialog open and uncovered, the card's needs the card. The address picks the
  // words: a web address gets the browser text, a path such as "/Applications" the folder one.
  const std::vector<Case> cases = {
      {"the bot, signed out", LinkPlace::kReset, Scene::kSignedOut, "https://t.me/bot", kLink},
      {"a document, signed out", LinkPlace::kRegister, Scene::kSignedOut, "https://o.example/r",
       kLink},
      {"a document, signed in", LinkPlace::kRegister, Scene::kMain, "https://o.example/r",
       std::nullopt},
      {"the bot link, in the dialog", LinkPlace::kDialog, Scene::kDialog,
       "https://t.me/bot?start=link-x", kLink},
      {"the bot link, no dialog", LinkPlace::kDialog, Scene::kMain, "https://t.me/bot",
       std::nullopt},
      {"the dialog under the card", LinkPlace::kDialog, Scene::kCardOverDialog, "https://t.me/bot",
       std::nullopt},
      {"the card's site", LinkPlace::kUpdate, Scene::kCard, "https://o.example/get", kLink},
      {"the card's folder", LinkPlace::kUpdate, Scene::kCard, "/Applications", kFolder},
      {"the card gone", LinkPlace::kUpdate, Scene::kMain, "https://o.example/get", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FrontState state = base();
    if (c.scene == Scene::kSignedOut) state.nick.reset();
    if (c.scene == Scene::kDialog || c.scene == Scene::kCardOverDialog) {
      state.dialog = AccountDialogState{};
    }
    // Raises the card over whatever else is set. Combined with an open dialog, the dialog's note
    // has to vanish, because its place is covered.
    if (c.scene == Scene::kCard || c.scene == Scene::kCardOverDialog) state.translocated = true;
    state.unopened_link = UnopenedLink{.place = c.place, .address = WipedText(c.address)};
    const std::optional<LinkNote> note = build_view(state, kNow).link_unopened;
    if (!c.text) {
      // The note is only left out of the view. The state still holds the address, so hiding
      // depends on what is shown now and not on the note being cleared.
      EXPECT_EQ(note, std::nullopt);
      continue;
    }
    ASSERT_TRUE(note);
    EXPECT_EQ(note->place, c.place);
    EXPECT_EQ(note->text, *c.text);
    EXPECT_EQ(note->address.view(), c.address);
  }
}

TEST(MainView, PanelsStayEmptyUntilTheirFlowsFillThem) {
  const View view = build_view(base(), kNow);
  EXPECT_NE(view.menu, std::nullopt);  // a signed-in player has the account menu
  EXPECT_EQ(view.dialog, std::nullopt);
  // The settings panel is filled from the start, unlike the others. It is compared with a direct
  // call on a second `base()`, so this checks that the panel is passed on and not what it
  // contains.
  EXPECT_EQ(view.settings, panels::settings_panel(base(), kNow));
  EXPECT_EQ(view.crash, std::nullopt);
  EXPECT_EQ(view.update, std::nullopt);
}

}  // namespace
}  // namespace front
