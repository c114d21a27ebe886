/*
 * Supplies fixed views and front states in two parallel sets. The first is written out by hand:
 * main_base gives a complete main screen, and the functions built on it change the fields their
 * case is about. The second starts from ready_state, changes the state instead, and lets
 * build_view make each view at the fixed time kGoldenNow. Cases found in both sets carry the same
 * name, so they can be matched by it. The two full_main functions take the number of servers and
 * news, for a screen of a chosen size.
 */
#include "front/testing/sample_views.h"

#include <fmt/format.h>

#include <string>
#include <utility>
#include <vector>

#include "front/view/main_view.h"

namespace front::testing {
namespace {

// The name appears twice, split into first and rest and whole in title, so a change must touch
// both. ready_state uses the same name, tagline and poster for its server.
WorldCard north_world() {
  return WorldCard{.kicker = "Сервер Minecraft 26.3 · свои моды · закрытый тест",
                   .first = "Северный",
                   .rest = "предел",
                   .number = "Мир 01",
                   .title = "Северный предел",
                   .tagline = "Холодные земли, тёплые печи",
                   .poster = "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08",
                   .video = std::nullopt};
}

// Only the first tab is selected and has a name of its own; the others are numbered from 2.
// tabs(3) gives "Северный предел", "Мир 2" and "Мир 3", and tabs(0) gives an empty list.
std::vector<Tab> tabs(std::size_t count) {
  std::vector<Tab> out;
  for (std::size_t i = 0; i < count; ++i) {
    out.push_back(Tab{.title = i == 0 ? "Северный предел" : "Мир " + std::to_string(i + 1),
                      .selected = i == 0});
  }
  return out;
}

// The second card's date has month 13, which is no real date, so its day repeats the raw text
// where the first card has "7 марта". The texts also hold quotes, line breaks, a tab, a backslash
// and an emoji. ready_state has the same two titles and bodies, but a valid second date.
std::vector<NewsCard> news_cards() {
  return {
      NewsCard{.date = "2025-03-07",
               .day = "7 марта",
               .title = "Весенний сезон",
               .body = "Открыли \"Северный предел\".\nЗаходите!\n\tДо встречи 🎉"},
      NewsCard{.date = "2025-13-01", .day = "2025-13-01", .title = "Путь C:\\Games", .body = ""},
  };
}

AccountMenu menu() {
  return AccountMenu{
      .telegram = MenuRow{.title = "Telegram",
                          .sub = "Привязан 3 дн. назад",
                          .mark = MenuMark::kLinked,
                          .enabled = true},
      .password = MenuRow{.title = "Новый пароль",
                          .sub = "Через бота",
                          .mark = MenuMark::kNone,
                          .enabled = true},
  };
}

// The slider's numbers fit its step: from 2048 to 8192 in steps of 512 makes 12 steps, and the
// value 4096 is the fourth, equal to the recommended one. The folder's full path is head followed
// by tail. bad is set although one check passed, because the other row is a warning.
SettingsPanel settings() {
  return SettingsPanel{
      .memory = MemorySlider{.min_mb = 2048,
                             .max_mb = 8192,
                             .recommended_mb = 4096,
                             .value_mb = 4096,
                             .step_mb = 512},
      .preset = PresetId::kHigh,
      .folder = FolderPanel{.head = "/home/player/.local/share/",
                            .tail = "orteg/game",
                            .note = "Свободно 20 ГБ",
                            .change = true,
                            .refused = std::nullopt,
                            .old = OldFolder{.path = "/mnt/old/game", .removing = false}},
      .files = FilesPanel{.text = {TextSpan{.text = "Проверено ", .strong = false},
                                   TextSpan{.text = "1 234 файла", .strong = true}},
                          .enabled = true,
                          .busy = false},
      .checks = ChecksPanel{.running = false,
                            .bad = true,
                            .enabled = true,
                            .rows = {CheckRow{.title = "Память",
                                              .state = RowState::kOk,
                                              .right = "16 ГБ",
                                              .text = std::nullopt},
                                     CheckRow{.title = "Время",
                                              .state = RowState::kWarn,
                                              .right = "спешит",
                                              .text = "Часы спешат на 10 мин"}}},
      .report = SaveState{.busy = false,
                          .saved = "/home/player/report.zip",
                          .failed = std::nullopt,
                          .unopened = std::nullopt},
      .log_unopened = std::nullopt,
      .version = "Лаунчер 0.3.2",
      .system = "linux-x86_64",
      .updates = "Обновления: последняя версия",
  };
}

// A signed-in main screen with the catalog loaded and the build ready.
View main_base() {
  // seq is left at its default here; each function that starts from this view sets its own, so
  // that the samples can be told apart by number.
  View v;
  v.screen = Screen::kMain;
  v.version = "0.3.2";
  v.world = north_world();
  v.tabs = tabs(2);
  v.button =
      MainButton{.kind = Kind::kPlay, .label = "Играть", .progress = std::nullopt, .enabled = true};
  v.line = ReadyLine{.title = "Файлы проверены 5 мин назад",
                     .detail = "Всё готово к запуску",
                     .act = std::nullopt};
  v.console = Console{
      .led = Led::kOk, .state = "В сети", .players = "1 234", .ping = "42 мс", .build = "17"};
  v.news = news_cards();
  v.nick = "Стёпа_42";
  v.menu = menu();
  v.bot = "@orteg_dev_bot";
  v.settings = settings();
  return v;
}

View signed_out() {
  // Starts from an empty View rather than main_base, so the nick, menu, news and settings of a
  // signed-in player stay unset. The form is locked but not busy: it shows its errors and banner
  // without a request under way.
  View v;
  v.seq = 1;
  v.screen = Screen::kLogin;
  v.version = "0.3.2";
  v.button = MainButton{
      .kind = Kind::kWait, .label = "Подключение", .progress = std::nullopt, .enabled = false};
  v.line = ReadyLine{
      .title = "Загружаю список серверов", .detail = "Обычно это пара секунд", .act = std::nullopt};
  v.console =
      Console{.led = Led::kOff, .state = "Проверка", .players = "—", .ping = "—", .build = "—"};
  v.form = AccountForm{
      .on = FormKind::kRegister,
      .busy = false,
      .locked = true,
      .errors = {FieldError{.field = FormField::kInvite, .text = "Нет такого приглашения"},
                 FieldError{.field = FormField::kConsent, .text = "Нужно согласие"}},
      .banner = Banner{.bad = true, .title = "Не удалось", .text = "Попробуйте через минуту"}};
  v.bot = "@orteg_dev_bot";
  return v;
}

View idle_with_news() {
  // Differs from main_base only in its number and the notice.
  View v = main_base();
  v.seq = 7;
  v.notice = "Плановые работы в четверг";
  return v;
}

View downloading() {
  View v = main_base();
  v.seq = 42;
  // 37 is the whole part of 412 / 1100, which is 37.45 percent. The amounts in the line below are
  // plain text, so the two must be changed together.
  v.button = MainButton{.kind = Kind::kLoad, .label = "Загрузка", .progress = 37, .enabled = false};
  v.line = ReadyLine{.title = "412 из 1100 МБ · 5,2 МБ/с",
                     .detail = "Осталось около 3 мин",
                     .act = LineAct{.id = ActId::kCancel, .label = "Отменить"}};
  v.confirm = Confirmation{.title = "Прервать загрузку и выйти?",
                           .text = "Файлы, скачанные целиком, сохранятся",
                           .yes = "Выйти"};
  // While files are being fetched, neither the file check nor a change of folder is offered. The
  // settings panel is there to change because main_base has filled it.
  v.settings->files.enabled = false;
  v.settings->folder.change = false;
  return v;
}

View in_game() {
  View v = main_base();
  v.seq = 100;
  v.button = MainButton{
      .kind = Kind::kIngame, .label = "В игре", .progress = std::nullopt, .enabled = false};
  // 1 h 5 min is 3900 seconds, the session length that built_views gives its own in_game state.
  v.line = ReadyLine{.title = "Сеанс 1 ч 5 мин · Северный предел",
                     .detail = "Лаунчер вернётся после игры",
                     .act = std::nullopt};
  v.still = true;
  return v;
}

View crashed() {
  View v = main_base();
  v.seq = 101;
  v.screen = Screen::kCrash;
  // The last log line carries raw control characters. The blanks after the hex escapes matter: an
  // escape takes in every hex digit that follows it, so without the blank before "del" its first
  // two letters would become part of the character. The save state shows a save that failed, with
  // the reason in failed and no saved path.
  v.crash = CrashPanel{
      .kicker = "Игра закрылась с ошибкой",
      .title = "Игре не хватило памяти",
      .lead = "Так бывает с большими сборками.",
      .steps = {{TextSpan{.text = "Дайте игре ", .strong = false},
                 TextSpan{.text = "6 ГБ", .strong = true}},
                {TextSpan{.text = "Запустите снова", .strong = false}}},
      .first = "Дать 6 ГБ и играть",
      .second = std::nullopt,
      .code = "GAME-01",
      .sign = "OutOfMemoryError",
      .log = "game-001765600000.log",
      .lines = {CrashLine{.text = "[12:00:01] [main/INFO]: Loading", .mark = LineMark::kPlain},
                CrashLine{.text = "java.lang.OutOfMemoryError: Java heap space",
                          .mark = LineMark::kError},
                CrashLine{.text = "\tat net.example.Chunk.load(Chunk.java:42)",
                          .mark = LineMark::kStack},
                CrashLine{.text = "bell\x07 unit\x1f del\x7f", .mark = LineMark::kWarn}},
      .saved = SaveState{.busy = false,
                         .saved = std::nullopt,
                         .failed = "Нет места на диске",
                         .unopened = std::nullopt}};
  return v;
}

// The shared shape of the failure samples: they differ only in their texts and in the action
// offered, and all carry number 9. The main button is disabled, so the way on is the action in the
// ready line. The strings are taken by value and moved into the view.
View failure(std::string label, std::string title, std::string detail, ActId act,
             std::string act_label) {
  View v = main_base();
  v.seq = 9;
  v.button = MainButton{
      .kind = Kind::kError, .label = std::move(label), .progress = std::nullopt, .enabled = false};
  v.line = ReadyLine{.title = std::move(title),
                     .detail = std::move(detail),
                     .act = LineAct{.id = act, .label = std::move(act_label)}};
  return v;
}

View offline() {
  View v = main_base();
  v.seq = 10;
  // Unlike in failure, the button stays enabled and itself offers the retry, so the ready line has
  // no action.
  v.button = MainButton{.kind = Kind::kOffline,
                        .label = "Нет связи · Повторить",
                        .progress = std::nullopt,
                        .enabled = true};
  v.line = ReadyLine{
      .title = "Нет связи. Проверьте интернет", .detail = "Код NET-01", .act = std::nullopt};
  // Players and ping are dashes, but the build number stays.
  v.console =
      Console{.led = Led::kOff, .state = "Нет связи", .players = "—", .ping = "—", .build = "17"};
  return v;
}

View update_card() {
  View v = main_base();
  v.seq = 11;
  // Only the screen and the card change, so the data of the signed-in main screen is still in the
  // view. The bar is present at 0 percent, which is not the same as having no bar.
  v.screen = Screen::kUpdate;
  v.update = UpdateCard{
      .look = UpdateLook::kMandatory,
      .kicker = "Обновление",
      .title = "Нужен новый лаунчер",
      .lead = "Без него сервер не пустит в игру.",
      .source = "",
      .steps = {},
      .from = "0.3.2",
      .to = "0.4.0",
      .what = {"Быстрее загрузка", "Исправлен вход"},
      .bar = UpdateBar{.label = "Скачиваю", .percent = 0, .left = "0 из 40 МБ", .right = "2 МБ/с"},
      .first = UpdateChoice{.act = UpdateAct::kApplications, .label = "Открыть программы"},
      .second = UpdateChoice{.act = UpdateAct::kLater, .label = "Позже"},
      .code = std::nullopt};
  return v;
}

View link_dialog() {
  View v = main_base();
  v.seq = 12;
  // The dialog belongs to the main screen, so v.screen stays kMain. It is busy waiting for the bot
  // and carries a field error at the same time, so both parts of the dialog are filled.
  v.dialog = AccountDialog{
      .kind = DialogKind::kLink,
      .step = DialogStep::kWait,
      .kicker = "Аккаунт",
      .title = "Привязка Telegram",
      .lead = "Откройте бота и нажмите «Старт»",
      .go = "Открыть бота",
      .cancel = "Закрыть",
      .busy = true,
      .locked = false,
      .errors = {FieldError{.field = FormField::kPassword, .text = "Слишком короткий"}},
      .banner = std::nullopt,
      .note = "Ссылка действует 10 минут",
      .says = DialogSays{.title = "Ждём ответа",
                         .text = {TextSpan{.text = "Бот ", .strong = false},
                                  TextSpan{.text = "@orteg_dev_bot", .strong = true}}}};
  return v;
}

}  // namespace

// The hand-written set. Its first eleven names are those of built_views in the same order;
// update_card and link_dialog exist only here. A case renamed or moved in one list needs the same
// change in the other to keep them in step.
std::vector<NamedView> sample_views() {
  return {
      {"signed_out", signed_out()},
      {"idle_news", idle_with_news()},
      {"downloading", downloading()},
      {"in_game", in_game()},
      {"crashed", crashed()},
      {"offline", offline()},
      {"failure_net02",
       failure("Ошибка · NET-02", "Не удалось скачать файлы игры: источник не отвечает",
               "Код NET-02", ActId::kRetry, "Повторить")},
      {"failure_av01", failure("Ошибка · AV-01",
                               "Файлы игры исчезают или меняются после загрузки. Вероятно, их "
                               "трогает антивирус: добавьте папку игры в исключения",
                               "Код AV-01", ActId::kVerify, "Проверить файлы")},
      {"failure_auth03", failure("Ошибка · AUTH-03", "Бан до 1 мая: \"гриферство\"", "Код AUTH-03",
                                 ActId::kRetry, "Повторить")},
      {"failure_game02",
       failure("Ошибка · GAME-02", "Сервер полон", "Код GAME-02", ActId::kRetry, "Повторить")},
      {"failure_dsk01", failure("Ошибка · DSK-01", "Мало места на диске",
                                "Нужно 1,1 ГБ, свободно 512 МБ", ActId::kRetry, "Повторить")},
      {"update_card", update_card()},
      {"link_dialog", link_dialog()},
  };
}

namespace {

// A signed-in player, the catalog loaded with two worlds and two news, the server answering and
// the build checked five minutes ago: the ready main screen.
FrontState ready_state(std::uint64_t now) {
  Listing listing;
  listing.server.id = "north";
  listing.server.title = "Северный предел";
  listing.server.tagline = "Холодные земли, тёплые печи";
  // Equal to state.installed below, so the ready state has the catalog's build installed.
  listing.server.build.version = 17;
  listing.server.news = {
      proto::News{.date = "2025-03-07",
                  .title = "Весенний сезон",
                  .body = "Открыли \"Северный предел\".\nЗаходите!\n\tДо встречи 🎉"},
      proto::News{.date = "2025-02-28", .title = "Путь C:\\Games", .body = ""},
  };
  listing.titles = {"Северный предел", "Мир 2"};
  // One day ahead of now, so the catalog has not expired at the time the view is built.
  listing.expires_at = now + 86'400;

  FrontState state;
  state.version = "0.3.2";
  state.bot = "orteg_dev_bot";
  state.target = "linux-x86_64";
  state.nick = "Стёпа_42";
  state.listing = CatalogState::loaded(std::move(listing));
  state.poster = "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08";
  state.ping = PingState{PingState::Answered{{.online = 1234, .max = 2000, .latency_ms = 42}}};
  // 300 seconds is the five minutes in the hand-written line. The times are unsigned, so now must
  // be larger than what is taken from it here and in the states built on this one, or the result
  // wraps to a huge number.
  state.check = BuildCheck{BuildCheck::Ready{.checked_at = now - 300}};
  state.installed = 17;
  state.build_files = 1234;
  state.update = UpdateState{UpdateState::Latest{.at = now - 60}};
  return state;
}

// Takes kGoldenNow itself instead of a parameter. built_views builds its views at the same time,
// and the two must stay equal for the ages in the state to come out right.
FrontState with_failure(core::FailureCode code, std::string detail) {
  FrontState state = ready_state(kGoldenNow);
  state.failure = core::Failure{code, std::move(detail)};
  return state;
}

}  // namespace

// Gathers named states first and turns them all into views at the end with the same now, so the
// result does not depend on when it runs. Each state begins as a fresh ready_state, so no case
// affects another.
std::vector<NamedView> built_views() {
  const std::uint64_t now = kGoldenNow;
  std::vector<std::pair<std::string, FrontState>> states;

  FrontState signed_out = ready_state(now);
  // Without a nick nobody is signed in. The listing and the ping from ready_state are put back to
  // loading and to the default, since this case comes before either has arrived.
  signed_out.nick.reset();
  signed_out.listing = CatalogState{CatalogState::Loading{}};
  signed_out.ping = PingState{};
  // locked_until lies 60 seconds after now, so the form is still locked at build time, as in the
  // hand-written signed_out.
  signed_out.form = FormState{
      .banner = Banner{.bad = true, .title = "Не удалось", .text = "Попробуйте через минуту"},
      .errors = {{FormField::kInvite, "Нет такого приглашения"},
                 {FormField::kConsent, "Нужно согласие"}},
      .locked_until = now + 60,
      .busy = false,
      .on = FormKind::kRegister};
  states.emplace_back("signed_out", std::move(signed_out));

  FrontState idle = ready_state(now);
  // The listing is copied out, changed and wrapped again by loaded. The dereference needs a loaded
  // catalog, which ready_state provides. The notice has blanks around it here, while the one in
  // idle_with_news has none.
  Listing noticed = *idle.listing.listing();
  noticed.notice = "  Плановые работы в четверг ";
  idle.listing = CatalogState::loaded(std::move(noticed));
  states.emplace_back("idle_news", std::move(idle));

  FrontState downloading = ready_state(now);
  downloading.check =
      BuildCheck{BuildCheck::Needs{.files = 1234, .bytes = 1100ULL << 20, .fresh = false}};
  // The amounts are in bytes: 412 << 20 is 432,013,312 and 1100 << 20 is 1,153,433,600. The rate
  // of 5,452,595 bytes a second is 5.2 MB/s at 1,048,576 bytes to the megabyte, the figure in the
  // hand-written line. The 170 seconds left are a value of their own, not worked out from the
  // rate.
  downloading.phase =
      WorkPhase{WorkPhase::Working{.eta = 170,
                                   .progress = {game::InstallProgress::Fetching{
                                       .done = 412ULL << 20, .total = 1100ULL << 20, .round = 1}},
                                   .rate = 5'452'595}};
  downloading.pending = PendingConfirm::kQuit;
  states.emplace_back("downloading", std::move(downloading));

  FrontState in_game = ready_state(now);
  in_game.phase = WorkPhase{WorkPhase::InGame{.since = now - 3'900, .heartbeat_ok = true}};
  states.emplace_back("in_game", std::move(in_game));

  FrontState crashed = ready_state(now);
  // Differs from the hand-written crash in its inputs: the log is a full path where the panel
  // names only the file, the line with control characters is absent, and the log save is idle
  // rather than failed.
  crashed.crash =
      CrashState{.lines = {game::CrashLine{.text = "[12:00:01] [main/INFO]: Loading",
                                           .mark = game::LineMark::Plain},
                           game::CrashLine{.text = "java.lang.OutOfMemoryError: Java heap space",
                                           .mark = game::LineMark::Error},
                           game::CrashLine{.text = "\tat net.example.Chunk.load(Chunk.java:42)",
                                           .mark = game::LineMark::Stack}},
                 .game_log = "/home/player/.local/share/orteg/logs/game-001765600000.log",
                 .cause = game::CrashCause{game::CrashCause::Memory{}},
                 .log_save = SaveStatus{SaveStatus::Idle{}},
                 .played_secs = 600,
                 .memory_mb = 4096};
  states.emplace_back("crashed", std::move(crashed));

  FrontState offline = ready_state(now);
  Listing cached = *offline.listing.listing();
  // Only this flag changes; the ping in the state is still the answered one from ready_state.
  cached.offline = true;
  offline.listing = CatalogState::loaded(std::move(cached));
  states.emplace_back("offline", std::move(offline));

  states.emplace_back("failure_net02",
                      with_failure(core::FailureCode::Net02, "https://dist.example: timed out"));
  states.emplace_back("failure_av01",
                      with_failure(core::FailureCode::Av01, "still differs after 3 repairs"));
  // The details are raw input rather than finished text: this one has blanks around it, and the
  // next has bracketed tags after the reason.
  states.emplace_back("failure_auth03",
                      with_failure(core::FailureCode::Auth03, "  Бан до 1 мая: \"гриферство\" "));
  states.emplace_back("failure_game02", with_failure(core::FailureCode::Game02,
                                                     "Сервер полон [server_full] [whitelist]"));
  // The detail speaks of 1100 MB, while the check below needs 1 << 30 bytes, which is 1024 MB. The
  // free space, 512 << 20 bytes, agrees with the detail and is half of what the check needs.
  FrontState disk = with_failure(core::FailureCode::Dsk01, "needed 1100 MB, free 512 MB");
  disk.check = BuildCheck{BuildCheck::Needs{.files = 12, .bytes = 1ULL << 30, .fresh = false}};
  disk.free_space = 512ULL << 20;
  states.emplace_back("failure_dsk01", std::move(disk));

  std::vector<NamedView> views;
  for (auto& [name, state] : states) views.push_back({name, build_view(state, now)});
  return views;
}

View full_main_view(std::size_t servers, std::size_t news) {
  // Everything but the tabs and the news comes from downloading, including its sequence number 42.
  // The two sample news are cleared first, so the list holds exactly the number asked for.
  View v = downloading();
  v.tabs = tabs(servers);
  v.news.clear();
  for (std::size_t i = 0; i < news; ++i) {
    // i % 28 + 1 keeps the day between 1 and 28, valid in any month: i = 27 gives 28 and i = 28
    // starts again at 01. The date pads the day to two digits and the label does not.
    v.news.push_back(NewsCard{
        .date = fmt::format("2025-03-{:02}", i % 28 + 1),
        .day = std::to_string(i % 28 + 1) + " марта",
        .title = "Новость номер " + std::to_string(i + 1),
        .body = "Обновили сборку: новые моды, исправлены вылеты.\n«Северный предел» ждёт вас "
                "по вечерам, а по выходным — турнир строителей. Подробности в Telegram."});
  }
  return v;
}

// The state counterpart of full_main_view: a download at the same amounts with a chosen number of
// tabs and news. The caller gives the time, and the catalog expires a day after it.
FrontState full_main_state(std::size_t servers, std::size_t news, std::uint64_t now) {
  Listing listing;
  listing.server.id = "north";
  listing.server.title = "Северный предел";
  listing.server.tagline = "Холодные земли, тёплые печи";
  listing.server.build.version = 42;
  for (std::size_t i = 0; i < news; ++i) {
    listing.server.news.push_back(proto::News{
        .date = fmt::format("2025-03-{:02}", i % 28 + 1),
        .title = "Новость номер " + std::to_string(i + 1),
        .body = "Обновили сборку: новые моды, исправлены вылеты.\n«Северный предел» ждёт вас по "
                "вечерам, а по выходным — турнир строителей. Подробности в Telegram."});
  }
  // Titles come from tabs, so both functions name the same servers for the same count.
  for (const Tab& tab : tabs(servers)) listing.titles.push_back(tab.title);
  listing.notice = "Вышел лаунчер 0.4";
  listing.expires_at = now + 86'400;

  FrontState state;
  state.version = "0.3.2";
  state.bot = "orteg_bot";
  state.target = "linux-x86_64";
  state.nick = "Алиса";
  state.listing = CatalogState::loaded(std::move(listing));
  state.poster = "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08";
  state.ping = PingState{PingState::Answered{{.online = 1234, .max = 2000, .latency_ms = 48}}};
  state.check =
      BuildCheck{BuildCheck::Needs{.files = 1234, .bytes = 1100ULL << 20, .fresh = false}};
  // One below the catalog's version 42, so an older build is installed while the new one is
  // fetched.
  state.installed = 41;
  state.phase = WorkPhase{WorkPhase::Working{
      .eta = 170,
      .progress = {game::InstallProgress::Fetching{.done = 412ULL << 20, .total = 1100ULL << 20}},
      .rate = 5'452'595}};
  state.pending = PendingConfirm::kQuit;
  state.update = UpdateState{UpdateState::Unknown{}};
  return state;
}

}  // namespace front::testing
