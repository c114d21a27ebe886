// page_fixtures: writes the views the page's browser tests draw, each through the front's own
// encoder, so the page is tested on exactly the bytes the program would send it.
//
//   page_fixtures <folder>
//
// For every screen and state it writes three files into <folder>:
//   <name>.json          the view as the front builds it;
//   <name>-long.json     the same view with every outside text long: world and news from the
//                        catalog, paths, log lines, service messages, check remarks;
//   <name>-hostile.json  the same view with every text replaced by markup, each carrying a number
//                        #n# of its own, so the page can show that none was parsed.
// and "fixtures.json", the list of them: {name, base, variant, screen, hostile}, where `hostile`
// lists the texts of a hostile fixture in the order they were given out. The folder must exist;
// files in it are overwritten, nothing else is touched.
#include <fmt/format.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <initializer_list>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "front/testing/sample_views.h"
#include "front/view.h"
#include "front/view_json.h"

namespace {

namespace fs = std::filesystem;
using front::View;

using TextFn = std::function<void(std::string&)>;

// Changes only the text of each span, so emphasis and the number of spans stay as they were.
void each_span(front::Paragraph& paragraph, const TextFn& fn) {
  for (auto& span : paragraph) fn(span.text);
}

// An absent text stays absent: rewriting a view never makes a part appear that its state does not
// have.
void each_optional(std::optional<std::string>& text, const TextFn& fn) {
  if (text) fn(*text);
}

void each_errors(std::vector<front::FieldError>& errors, const TextFn& fn) {
  for (auto& error : errors) fn(error.text);
}

void each_banner(std::optional<front::Banner>& banner, const TextFn& fn) {
  if (!banner) return;
  fn(banner->title);
  fn(banner->text);
}

// The busy flag is not a text and is left alone.
void each_save(front::SaveState& save, const TextFn& fn) {
  each_optional(save.saved, fn);
  each_optional(save.failed, fn);
}

// Calls `fn` on every text of the view that the page shows: everything but the enumerations,
// the numbers and the content hashes of the pictures.
void each_text(View& v, const TextFn& fn) {
  // The order of the calls below is the order in which make_hostile hands out its numbers, so this
  // text gets #0#. A text left out here would keep its ordinary words in the hostile fixture, and
  // nothing would point to it.
  fn(v.version);
  if (v.world) {
    // The lists hold pointers because the elements of a braced list are copies; with the strings
    // themselves `fn` would change the copies and leave the view as it was.
    for (auto* text : {&v.world->kicker, &v.world->first, &v.world->rest, &v.world->number,
                       &v.world->title, &v.world->tagline}) {
      fn(*text);
    }
  }
  for (auto& tab : v.tabs) fn(tab.title);
  fn(v.button.label);
  fn(v.line.title);
  fn(v.line.detail);
  if (v.line.act) fn(v.line.act->label);
  for (auto* text : {&v.console.state, &v.console.players, &v.console.ping, &v.console.build}) {
    fn(*text);
  }
  for (auto& card : v.news) {
    for (auto* text : {&card.date, &card.day, &card.title, &card.body}) fn(*text);
  }
  each_optional(v.notice, fn);
  each_optional(v.nick, fn);
  // The two rows of the menu are separate members, not a list, so they are named here one by one.
  if (v.menu) {
    for (auto* row : {&v.menu->telegram, &v.menu->password}) {
      fn(row->title);
      fn(row->sub);
    }
  }
  each_errors(v.form.errors, fn);
  each_banner(v.form.banner, fn);
  if (v.confirm) {
    for (auto* text : {&v.confirm->title, &v.confirm->text, &v.confirm->yes}) fn(*text);
  }
  if (v.dialog) {
    auto& d = *v.dialog;
    for (auto* text : {&d.kicker, &d.title, &d.lead, &d.go, &d.cancel}) fn(*text);
    each_errors(d.errors, fn);
    each_banner(d.banner, fn);
    fn(d.note);
    // The answer inside the dialog is optional on its own, apart from the dialog around it.
    if (d.says) {
      fn(d.says->title);
      each_span(d.says->text, fn);
    }
  }
  fn(v.bot);
  if (v.settings) {
    auto& s = *v.settings;
    fn(s.folder.head);
    fn(s.folder.tail);
    fn(s.folder.note);
    each_optional(s.folder.refused, fn);
    if (s.folder.old) fn(s.folder.old->path);
    each_span(s.files.text, fn);
    // Title and right-hand text are there on every row, the longer text only on some.
    for (auto& row : s.checks.rows) {
      fn(row.title);
      fn(row.right);
      each_optional(row.text, fn);
    }
    each_save(s.report, fn);
    for (auto* text : {&s.version, &s.system, &s.updates}) fn(*text);
  }
  if (v.crash) {
    auto& c = *v.crash;
    for (auto* text : {&c.kicker, &c.title, &c.lead}) fn(*text);
    for (auto& step : c.steps) each_span(step, fn);
    fn(c.first);
    each_optional(c.second, fn);
    for (auto* text : {&c.code, &c.sign, &c.log}) fn(*text);
    // Only the line's text is passed on; its mark is an enumeration and keeps its value.
    for (auto& line : c.lines) fn(line.text);
    each_save(c.saved, fn);
  }
  if (v.update) {
    auto& u = *v.update;
    for (auto* text : {&u.kicker, &u.title, &u.lead, &u.source}) fn(*text);
    for (auto& step : u.steps) each_span(step, fn);
    fn(u.from);
    each_optional(u.to, fn);
    for (auto& item : u.what) fn(item);
    // The bar and the two choices come and go independently, so each has its own test.
    if (u.bar) {
      for (auto* text : {&u.bar->label, &u.bar->left, &u.bar->right}) fn(*text);
    }
    if (u.first) fn(u.first->label);
    if (u.second) fn(u.second->label);
    each_optional(u.code, fn);
  }
}

// Markup of every kind a careless page would turn into elements or run; `#n#` finds it again.
std::string hostile_text(std::size_t n) {
  // The one argument fills every {0}: for n = 7 the text holds "#7#", the id "hostile-7" and
  // scripts that set window.__pwned to 7, so a script that ran tells which text let it in. The
  // entities at the end must appear on the page letter by letter, as they stand here.
  return fmt::format(
      "<img src=x onerror=\"window.__pwned='{0}'\"><script>window.__pwned='{0}'</script>"
      "<b class=\"hostile\" id=\"hostile-{0}\">#{0}#</b><svg onload=\"window.__pwned='{0}'\"/>"
      "&amp;&lt;/title&gt;",
      n);
}

std::vector<std::string> make_hostile(View& v) {
  std::vector<std::string> given;
  each_text(v, [&](std::string& text) {
    // The size before the push is the text's own index, so the text that carries #n# is entry n of
    // the returned list.
    text = hostile_text(given.size());
    given.push_back(text);
  });
  return given;
}

// `between` goes only between the pieces: "ab" three times with "/" gives "ab/ab/ab", and zero
// times gives an empty string.
std::string repeat(std::string_view piece, std::size_t times, std::string_view between = " ") {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) {
    if (i > 0) out += between;
    out += piece;
  }
  return out;
}

// The texts that come from outside the launcher, as long as they may plausibly get.
void make_long(View& v) {
  // Ends in "/game" with no slash after it; the folder's head and tail below are cut to match
  // that.
  const std::string deep_path =
      "/home/очень_длинное_имя_пользователя/.local/share/Ортег/Игровые сборки/" +
      repeat("Вложенная папка с длинным названием", 4, "/") + "/game";
  // The optional parts are lengthened only where the view has them, so a long fixture shows the
  // same state as its plain one.
  if (v.world) {
    v.world->kicker = "Сервер Minecraft 26.3 · свои моды · закрытый тест · сезон четвёртый";
    v.world->first = "Северо-Восточный";
    v.world->rest = "Заполярный предел";
    v.world->number = "Мир 1024";
    v.world->title = "Северо-Восточный Заполярный предел вечной мерзлоты";
    v.world->tagline = "Холодные земли, тёплые печи, долгие ночи и бесконечные караваны " +
                       repeat("через перевалы", 3);
  }
  // A view without tabs keeps none. Otherwise the sample's tabs give way to five, with exactly the
  // first selected.
  if (!v.tabs.empty()) {
    v.tabs.clear();
    for (int i = 0; i < 5; ++i) {
      v.tabs.push_back(
          front::Tab{.title = fmt::format("Северо-Восточный Заполярный предел {}", i + 1),
                     .selected = i == 0});
    }
  }
  // Added to the existing words rather than put in their place, so the line still says what its
  // state is about.
  v.line.title += " — " + repeat("сервер сообщает подробности", 4);
  v.line.detail += " · " + repeat("Подробнее", 6);
  v.console.state = "Сервер перегружен, очередь на вход";
  v.console.players = "1 234 567";
  v.console.ping = "12 345 мс";
  // As with the tabs, an empty list stays empty, and a filled one becomes twelve equal cards. Each
  // body has six lines, since its pieces are joined by a newline.
  if (!v.news.empty()) {
    v.news.clear();
    for (int i = 0; i < 12; ++i) {
      v.news.push_back(front::NewsCard{
          .date = "2025-03-07",
          .day = "27 сентября 2025",
          .title = "Большое обновление сборки: " + repeat("новые земли и караваны", 3),
          .body = repeat("Обновили сборку: новые моды, исправлены вылеты, переработаны "
                         "пещеры и подземелья, добавлены караваны между городами.",
                         6, "\n")});
    }
  }
  if (v.notice) *v.notice = repeat("Плановые работы в четверг с 10:00 до 18:00 по Москве.", 4);
  if (v.nick) *v.nick = "WWWWWWWWWWWWWWWW";  // the longest nick: 16 of the widest letter
  if (v.form.banner) v.form.banner->text = repeat("Служба аккаунтов ответила длинным текстом.", 5);
  for (auto& error : v.form.errors) error.text = repeat("Служба отказала", 4);
  v.bot = "@orteg_very_long_network_support_bot";
  if (v.dialog) {
    v.dialog->note = repeat("Ссылка действует 10 минут", 3);
    // A further span at the end; those already there keep their text and emphasis.
    if (v.dialog->says) v.dialog->says->text.push_back({.text = repeat("ответ бота", 10)});
  }
  if (v.settings) {
    auto& s = *v.settings;
    // Cuts after the last slash and keeps it, so head and tail put together give deep_path again.
    s.folder.head = deep_path.substr(0, deep_path.rfind('/') + 1);
    s.folder.tail = "game";
    if (s.folder.old) s.folder.old->path = deep_path + "_старая";
    // Written only over a path that is already there. Setting it in other views would turn an idle
    // or failed report into a saved one.
    if (s.report.saved) *s.report.saved = deep_path + "/Отчёт для поддержки.zip";
    for (auto& row : s.checks.rows) {
      row.right = "значительно спешат";
      if (row.text) *row.text = repeat("Часы компьютера спешат на 10 минут", 4);
    }
  }
  if (v.crash) {
    auto& c = *v.crash;
    c.sign = "java.lang.OutOfMemoryError: " + repeat("Java heap space", 6);
    c.log = "game-001765600000-очень-длинное-имя-журнала.log";
    c.lines.clear();
    for (int i = 0; i < 300; ++i) {
      c.lines.push_back(
          front::CrashLine{.text = fmt::format("[12:00:{:02}] [Поток сервера/INFO]: {}", i % 60,
                                               repeat("Загрузка мира Северо-Восточный предел", 8)),
                           .mark = static_cast<front::LineMark>(i % 4)});
    }
    if (c.saved.failed) *c.saved.failed = repeat("Нет места на диске", 5);
  }
  if (v.update) {
    // repeat builds a new string from its view of `item` before the assignment replaces `item`, so
    // the text can be its own source.
    for (auto& item : v.update->what) item = repeat(item, 4);
    v.update->source = deep_path;
  }
}

// Takes the view by value, so the caller's sample is untouched. Errors, banner and lock are
// cleared because they belong to the form the sample had open; what is left is a fresh form of the
// kind asked for.
View with_form(View v, front::FormKind on) {
  v.form.on = on;
  v.form.errors.clear();
  v.form.banner.reset();
  v.form.locked = false;
  return v;
}

// One look of the main screen: its button and ready line as the front words them.
struct Look {
  // Also the name of the state, and so of its fixture files.
  const char* name;
  front::Kind kind;
  const char* label;
  // Empty for a button that shows no progress; the two loading looks give 37 and 100, a bar partly
  // filled and a full one.
  std::optional<std::uint8_t> progress;
  bool enabled;
  const char* title;
  const char* detail;
  std::optional<front::LineAct> act;
};

// The main button's kinds that the sample views do not show, each on an idle main screen.
const Look kLooks[] = {
    {"main_install", front::Kind::kInstall, "Установить", std::nullopt, true,
     "Игра ещё не скачана · 1,1 ГБ", "Свободно 20 ГБ", std::nullopt},
    {"main_update", front::Kind::kUpdate, "Обновить · 240 МБ", std::nullopt, true,
     "Вышла сборка 18", "Нужна для входа · 312 файлов", std::nullopt},
    {"main_load", front::Kind::kLoad, "Загрузка", 37, false, "412 из 1100 МБ · 5,2 МБ/с",
     "Осталось около 3 мин", front::LineAct{.id = front::ActId::kCancel, .label = "Отменить"}},
    {"main_load_full", front::Kind::kLoad, "Подготовка", 100, false, "Раскладываю файлы по местам",
     "Ещё немного", std::nullopt},
    {"main_verify", front::Kind::kVerify, "Проверка файлов", std::nullopt, false,
     "Сверяю 1 234 файла с сервером", "Обычно меньше минуты",
     front::LineAct{.id = front::ActId::kCancel, .label = "Отменить"}},
    {"main_launch", front::Kind::kLaunch, "Запуск", std::nullopt, false, "Игра запускается",
     "Окно игры откроется само", std::nullopt},
    {"main_restart", front::Kind::kRestart, "Сервер перезапускается", std::nullopt, false,
     "Вернётся примерно через 5 мин", "Кнопка включится сама", std::nullopt},
    {"main_stale", front::Kind::kStale, "Список серверов устарел", std::nullopt, false,
     "Попробуйте немного позже", "Код CAT-02",
     front::LineAct{.id = front::ActId::kRetry, .label = "Повторить"}},
    {"main_held", front::Kind::kHeld, "Игра уже запущена", std::nullopt, false,
     "Игра от прежнего запуска ещё открыта", "Закройте её, чтобы начать заново",
     front::LineAct{.id = front::ActId::kCloseGame, .label = "Закрыть игру"}},
    {"main_wait", front::Kind::kWait, "Подключение", std::nullopt, false, "Читаю сборку сервера",
     "Обычно это пара секунд", std::nullopt},
};

// Makes each text a paragraph of one span without emphasis. Steps that need a strong word are
// written out span by span instead.
std::vector<front::Paragraph> plain_steps(std::initializer_list<const char*> texts) {
  std::vector<front::Paragraph> steps;
  for (const char* text : texts) steps.push_back({{.text = text}});
  return steps;
}

// The reference points into `views`, and adding to that vector may move its elements. The callers
// therefore copy the view before their first push_back.
const View& named(const std::vector<front::testing::NamedView>& views, std::string_view name) {
  for (const auto& v : views) {
    if (v.name == name) return v.view;
  }
  std::fprintf(stderr, "page_fixtures: no sample view %.*s\n", static_cast<int>(name.size()),
               name.data());
  // A misspelt or renamed sample ends the program with status 1, since there is no view to return
  // and a default one would pass for a real fixture.
  std::exit(1);
}

// The crash screen by cause, as the front words each, and the states of saving the log and
// the report around it.
void add_crash_views(std::vector<front::testing::NamedView>& views) {
  const View base = named(views, "crashed");
  const std::string memory_lead =
      "Java остановила игру: память, которую ей дали, закончилась. Так бывает в больших "
      "городах и при дальней прорисовке.";

  // The other crash views start from this one and change only what differs, so an edit here
  // reaches all of them. The code goes straight to `crash` and `settings`, so the "crashed" sample
  // must have both.
  View raise = base;
  raise.crash->kicker = "Игра закрылась с ошибкой · 12 мин игры";
  raise.crash->lead = memory_lead;
  raise.crash->steps = {
      {{.text = "Поднимите память "},
       {.text = "с 4 до 6 ГБ", .strong = true},
       {.text = " — кнопка ниже сделает это сама и запустит игру."}},
      {{.text = "Если повторится — уменьшите дальность прорисовки в игре или отправьте отчёт."}}};
  raise.crash->first = "6 ГБ и играть";
  raise.crash->second = "Играть как есть";
  // Clears what the sample says about saving the log; the busy and saved views below each set one
  // state from here.
  raise.crash->saved = {};
  views.push_back({"crash_raise", raise});

  View no_raise = raise;
  no_raise.crash->steps = plain_steps(
      {"Уменьшите дальность прорисовки: «Настройки» в меню паузы игры. Памяти больше дать "
       "нельзя — это предел сервера.",
       "Если повторится — отправьте отчёт для поддержки."});
  no_raise.crash->first = "Играть снова";
  // With no memory left to give there is only one choice, and this covers the screen without its
  // second button.
  no_raise.crash->second.reset();
  views.push_back({"crash_no_raise", no_raise});

  View unknown = raise;
  unknown.crash->title = "Игра закрылась с ошибкой";
  unknown.crash->lead =
      "Причину лаунчер не распознал: ошибка случилась внутри Java или драйвера видеокарты.";
  unknown.crash->steps = plain_steps(
      {"Проверьте файлы игры — лаунчер скачает испорченные.", "Запустите игру снова.",
       "Если повторится — отправьте отчёт для поддержки: в нём лог и сведения о системе."});
  unknown.crash->first = "Проверить файлы";
  unknown.crash->second = "Играть снова";
  unknown.crash->sign = "SIGSEGV";
  // Added after the sample's own lines: one with no text at all, then one marked as an error.
  unknown.crash->lines.push_back({.text = "", .mark = front::LineMark::kPlain});
  unknown.crash->lines.push_back(
      {.text = "# A fatal error has been detected by the Java Runtime Environment:",
       .mark = front::LineMark::kError});
  views.push_back({"crash_unknown", unknown});

  View saving = raise;
  // The log and the report are saved separately, so both are shown busy in one view. The report is
  // reset first, which drops an outcome left by the sample.
  saving.crash->saved.busy = true;
  saving.settings->report = {};
  saving.settings->report.busy = true;
  views.push_back({"crash_busy", saving});

  View saved = raise;
  // Opposite outcomes side by side: the log is saved while the report has failed, so neither
  // message can stand in for the other.
  saved.crash->saved.saved = "/home/player/Документы/game-001765600000.log";
  saved.settings->report = {};
  saved.settings->report.failed = "Не удалось записать отчёт: нет места на диске";
  views.push_back({"crash_saved", saved});
}

// The update card in each of its looks, one of them mid-download.
void add_update_views(std::vector<front::testing::NamedView>& views) {
  const View base = named(views, "update_card");

  View move = base;
  auto& m = *move.update;
  // Starts from an empty card, so nothing of the sample's bar, list or versions remains. `m` still
  // refers to the card inside `move`, and every line below fills that one.
  m = front::UpdateCard{};
  m.look = front::UpdateLook::kMove;
  m.kicker = "Установка";
  m.title = "Перенесите лаунчер в программы";
  m.lead = "Лаунчер запущен из временной копии и не сможет обновляться сам.";
  m.source = "/Volumes/Ортег/Ортег.app";
  m.steps = {{{.text = "Перетащите "},
              {.text = "Ортег", .strong = true},
              {.text = " в папку «Программы»"}},
             {{.text = "Запустите его оттуда"}}};
  m.first =
      front::UpdateChoice{.act = front::UpdateAct::kApplications, .label = "Открыть программы"};
  m.second = front::UpdateChoice{.act = front::UpdateAct::kClose, .label = "Закрыть"};
  views.push_back({"update_move", move});

  View loading = base;
  // The percentage agrees with the words beside it: 15 of 40 is 37.5, cut to 37. The sample must
  // have a bar, since only its values are changed.
  loading.update->bar->percent = 37;
  loading.update->bar->left = "15 из 40 МБ";
  views.push_back({"update_bar", loading});

  View failed = base;
  auto& f = *failed.update;
  f = front::UpdateCard{};
  f.look = front::UpdateLook::kFailed;
  f.kicker = "Обновление";
  f.title = "Обновление не удалось";
  f.lead = "Скачайте лаунчер с сайта и установите его поверх.";
  f.from = "0.3.2";
  f.first = front::UpdateChoice{.act = front::UpdateAct::kRetry, .label = "Повторить"};
  f.second = front::UpdateChoice{.act = front::UpdateAct::kSite, .label = "Открыть сайт"};
  // The sample's card was reset above, so a code is shown only because it is set here.
  f.code = "UPD-02";
  views.push_back({"update_failed", failed});

  View bare = failed;
  // The same failure without its two choices, leaving a card that has text and a code but no
  // button.
  bare.update->first.reset();
  bare.update->second.reset();
  views.push_back({"update_no_choice", bare});
}

// The sample views of every screen and phase, and the few states they do not reach.
std::vector<front::testing::NamedView> states() {
  auto views = front::testing::sample_views();
  View signed_out;
  View link;
  View downloading;
  // The samples are copied out before anything is added, because the additions may move the
  // vector's elements. Inside the loop `named` is the current sample and hides the function of
  // that name.
  for (const auto& named : views) {
    if (named.name == "signed_out") signed_out = named.view;
    if (named.name == "link_dialog") link = named.view;
    if (named.name == "downloading") downloading = named.view;
  }
  views.push_back({"login_form", with_form(signed_out, front::FormKind::kLogin)});
  views.push_back({"reset_form", with_form(signed_out, front::FormKind::kReset)});

  View asked = with_form(signed_out, front::FormKind::kLogin);
  // The question is borrowed from the downloading sample, and here it stands over a login form.
  asked.confirm = downloading.confirm;
  views.push_back({"login_confirm", asked});

  View password = link;
  // Made from the link dialog by changing its kind and going back to the asking step. The answer
  // and the busy flag belong to a later step, so they are cleared.
  password.dialog->kind = front::DialogKind::kPassword;
  password.dialog->step = front::DialogStep::kAsk;
  password.dialog->says.reset();
  password.dialog->busy = false;
  views.push_back({"password_dialog", password});

  View both = link;
  // Both layers at once: the question and, beneath it, the open dialog.
  both.confirm = downloading.confirm;
  views.push_back({"dialog_confirm", both});

  View idle;
  for (const auto& named : views) {
    if (named.name == "idle_news") idle = named.view;
  }
  for (const Look& look : kLooks) {
    View v = idle;
    // The notice is taken off so that the looks differ only in button and ready line. Those two
    // are replaced whole, and fields not named here return to their defaults instead of keeping
    // the sample's values.
    v.notice.reset();
    v.button = front::MainButton{
        .kind = look.kind, .label = look.label, .progress = look.progress, .enabled = look.enabled};
    v.line = front::ReadyLine{.title = look.title, .detail = look.detail, .act = look.act};
    views.push_back({look.name, v});
  }

  // Signed out with the catalog loaded: the world's sign and the console beside the login form.
  View known = with_form(signed_out, front::FormKind::kLogin);
  // Only these two parts come from the idle view; everything else is still that of a signed-out
  // player.
  known.world = idle.world;
  known.console = idle.console;
  views.push_back({"login_world", known});

  // The notice over three news items, one of them without a text.
  View news = idle;
  // The newline in the body gives this card two lines of text.
  news.news.push_back(
      front::NewsCard{.date = "2025-02-20",
                      .day = "20 февраля",
                      .title = "Турнир строителей",
                      .body = "Каждую субботу в 18:00.\nПризы: алмазы, слава и место на карте."});
  views.push_back({"news_three", news});

  // Both look up their base sample by name in the same vector and add to its end, so the samples
  // must be in it already.
  add_crash_views(views);
  add_update_views(views);
  return views;
}

bool write_file(const fs::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  // Closing writes out what is still buffered, so a full disk may show only now. The stream is
  // tested after this, not straight after the text is handed over.
  out.close();
  if (!out) {
    std::fprintf(stderr, "page_fixtures: cannot write %s\n", path.string().c_str());
    return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: page_fixtures <folder>\n");
    // Wrong usage returns 2, while a file that cannot be written returns 1.
    return 2;
  }
  const fs::path folder = argv[1];
  // The ordered kind keeps the keys of each entry in the order they are added, where the plain one
  // would sort them.
  nlohmann::ordered_json index = nlohmann::ordered_json::array();
  // The names become file names, so two states with the same name would overwrite each other's
  // files.
  for (const auto& [name, base] : states()) {
    for (const std::string_view variant : {"plain", "long", "hostile"}) {
      // Each variant starts from a fresh copy: the long texts do not reach the hostile view, whose
      // numbers follow the parts that the plain view has.
      View v = base;
      std::vector<std::string> given;
      if (variant == "long") make_long(v);
      if (variant == "hostile") given = make_hostile(v);
      // The state "login_form" gives login_form, login_form-long and login_form-hostile.
      const std::string file = variant == "plain" ? name : fmt::format("{}-{}", name, variant);
      std::string json;
      front::encode_view(v, json);
      if (!write_file(folder / (file + ".json"), json)) return 1;
      // For the plain and long variants `given` is empty and is written as an empty list, so every
      // entry has the same five keys.
      index.push_back({{"name", file},
                       {"base", name},
                       {"variant", variant},
                       {"screen", front::word(v.screen)},
                       {"hostile", given}});
    }
  }
  // The list comes last: if a view cannot be written, the run has returned before this and the
  // list is not touched.
  return write_file(folder / "fixtures.json", index.dump(1) + "\n") ? 0 : 1;
}
