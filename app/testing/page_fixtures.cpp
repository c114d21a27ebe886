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
// lists the texts of a hostile fixture in the order they were given out; and "protocol.json", the
// page protocol as the program's command table lists it (its commands with their keys, kinds and
// words, and the words of the view), from which the test host reads every call. The folder must
// exist; files in it are overwritten, nothing else is touched.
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

#include "app/commands.h"
#include "front/testing/sample_views.h"
#include "front/view/view.h"
#include "front/view/view_json.h"

namespace {

namespace fs = std::filesystem;
using front::View;

using TextFn = std::function<void(std::string&)>;

// Taken by non-const reference, as in the helpers below, so that fn may read a text or overwrite
// it in place. The strong mark of a span is left as it was: a rewritten paragraph keeps its number
// of spans and its bold places.
void each_span(front::Paragraph& paragraph, const TextFn& fn) {
  for (auto& span : paragraph) fn(span.text);
}

// An absent text stays absent and fn is not called for it, so a rewrite cannot make a line appear
// that the base view did not show, and no hostile number is spent on it.
void each_optional(std::optional<std::string>& text, const TextFn& fn) {
  if (text) fn(*text);
}

// The field an error belongs to is an enumeration and is passed over, so a rewritten error still
// stands at the same field of the form.
void each_errors(std::vector<front::FieldError>& errors, const TextFn& fn) {
  for (auto& error : errors) fn(error.text);
}

// Title before text, and nothing at all without a banner. The bad flag is not a text and keeps its
// value, so the banner's look survives the rewrite.
void each_banner(std::optional<front::Banner>& banner, const TextFn& fn) {
  if (!banner) return;
  fn(banner->title);
  fn(banner->text);
}

// The path of a saved file comes before the failure's words. The order counts when both are set,
// since the hostile texts are numbered in the order they are met.
void each_save(front::SaveState& save, const TextFn& fn) {
  each_optional(save.saved, fn);
  each_optional(save.failed, fn);
}

// Calls `fn` on every text of the view that the page shows: everything but the enumerations,
// the numbers and the content hashes of the pictures.
void each_text(View& v, const TextFn& fn) {
  // The order of the calls from here on is part of the output: make_hostile numbers texts as they
  // come, so moving a line renumbers those after it. A text field added to the view needs a call
  // here too, or it keeps its ordinary words in the hostile fixtures and the tests on them do not
  // cover it.
  fn(v.version);
  if (v.world) {
    // The list holds addresses because a braced list of the strings themselves would hold const
    // copies, and fn could then not write into the view. The lists below do the same.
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
    if (u.bar) {
      for (auto* text : {&u.bar->label, &u.bar->left, &u.bar->right}) fn(*text);
    }
    if (u.first) fn(u.first->label);
    if (u.second) fn(u.second->label);
    each_optional(u.code, fn);
  }
  // The address is kept in a WipedText, read here through a view and so not open to change in
  // place. It is copied into a string, given to fn and wrapped again, whether or not fn changed
  // it. That string lives until the end of this block, so fn must not keep a reference to its
  // argument.
  if (v.link_unopened) {
    fn(v.link_unopened->text);
    std::string address(v.link_unopened->address.view());
    fn(address);
    v.link_unopened->address = front::WipedText(address);
  }
}

// Markup of every kind a careless page would turn into elements or run; `#n#` finds it again.
std::string hostile_text(std::size_t n) {
  // The one argument is used five times through its index {0}. For n = 7 the visible mark is #7#,
  // the element's id ends in 7 and the three scripts would set window.__pwned to '7', so a test
  // can tell which text was parsed. The entities at the end show as typed when the text is set as
  // plain text, and would turn into signs if it were read as markup.
  return fmt::format(
      "<img src=x onerror=\"window.__pwned='{0}'\"><script>window.__pwned='{0}'</script>"
      "<b class=\"hostile\" id=\"hostile-{0}\">#{0}#</b><svg onload=\"window.__pwned='{0}'\"/>"
      "&amp;&lt;/title&gt;",
      n);
}

// Replaces the view's texts in place and returns what it put there, in the order of each_text;
// main writes that list into fixtures.json.
std::vector<std::string> make_hostile(View& v) {
  std::vector<std::string> given;
  // The number is the list's size before the push, so the first text carries #0# and the text
  // marked #n# is found at index n of the list. Pushing before building the text would shift the
  // marks by one.
  each_text(v, [&](std::string& text) {
    text = hostile_text(given.size());
    given.push_back(text);
  });
  return given;
}

// Joins copies of the piece with the separator between them and none at the ends: three times "a"
// with "/" gives "a/a/a". Zero times gives an empty string.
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
  // A path with Cyrillic letters and spaces, four nested folders of the same name and "game" at
  // its end. The settings, the crash-free old folder, the saved report and the update card's
  // source below are all made from it.
  const std::string deep_path =
      "/home/очень_длинное_имя_пользователя/.local/share/Ортег/Игровые сборки/" +
      repeat("Вложенная папка с длинным названием", 4, "/") + "/game";
  // The optional parts are lengthened where the base view has them and are not created where it
  // has none. A long fixture therefore shows the same parts as its plain one and differs in the
  // length of the words.
  if (v.world) {
    v.world->kicker = "Сервер Minecraft 26.3 · свои моды · закрытый тест · сезон четвёртый";
    v.world->first = "Северо-Восточный";
    v.world->rest = "Заполярный предел";
    v.world->number = "Мир 1024";
    v.world->title = "Северо-Восточный Заполярный предел вечной мерзлоты";
    v.world->tagline = "Холодные земли, тёплые печи, долгие ночи и бесконечные караваны " +
                       repeat("через перевалы", 3);
  }
  // An empty row of tabs stays empty. Otherwise the tabs are replaced by five long ones, of which
  // the first alone is selected.
  if (!v.tabs.empty()) {
    v.tabs.clear();
    for (int i = 0; i < 5; ++i) {
      v.tabs.push_back(
          front::Tab{.title = fmt::format("Северо-Восточный Заполярный предел {}", i + 1),
                     .selected = i == 0});
    }
  }
  // Appended to rather than replaced, so the line still opens with the words of its own state and
  // the long fixtures of different states stay distinct.
  v.line.title += " — " + repeat("сервер сообщает подробности", 4);
  v.line.detail += " · " + repeat("Подробнее", 6);
  // The console is a plain member, not an optional one, so these words are set in every long
  // fixture, also where the base view had other ones or none.
  v.console.state = "Сервер перегружен, очередь на вход";
  v.console.players = "1 234 567";
  v.console.ping = "12 345 мс";
  // Twelve equal cards, each body six sentences joined by line breaks, stand in for the sample's
  // news. A view without news stays without, so its empty state is kept in the long variant too.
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
  // Only the words change; the field stays, so the long error is drawn at the same input as the
  // short one.
  for (auto& error : v.form.errors) error.text = repeat("Служба отказала", 4);
  v.bot = "@orteg_very_long_network_support_bot";
  if (v.menu) {
    for (auto* row : {&v.menu->telegram, &v.menu->password}) {
      row->title = "Привязать Telegram к аккаунту сети";
      row->sub = repeat("Без него пароль не восстановить", 3);
    }
  }
  if (v.dialog) {
    v.dialog->kicker = "Аккаунт WWWWWWWWWWWWWWWW";
    v.dialog->title = "Сменить привязанный Telegram";
    v.dialog->lead = repeat("Новый Telegram заменит прежний.", 3);
    for (auto& error : v.dialog->errors) error.text = repeat("Служба отказала", 4);
    if (v.dialog->banner) v.dialog->banner->text = repeat("Служба ответила длинным текстом.", 4);
    v.dialog->note = repeat("Ссылка действует 10 минут", 3);
    // The long text is added as one more span after the sample's own, which keeps the bold parts
    // before it in the paragraph.
    if (v.dialog->says) v.dialog->says->text.push_back({.text = repeat("ответ бота", 10)});
  }
  if (v.settings) {
    auto& s = *v.settings;
    // Cuts after the last slash, which stays with the head, so head and tail joined give deep_path
    // again: "…/game" becomes "…/" and "game". The tail below is typed by hand and has to follow
    // if the path's last folder is renamed.
    s.folder.head = deep_path.substr(0, deep_path.rfind('/') + 1);
    s.folder.tail = "game";
    // The old folder is the same long path with a few letters added, so the two paths on the sheet
    // differ at their very ends.
    if (s.folder.old) s.folder.old->path = deep_path + "_старая";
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
    // Each item is built from its own words four times over. The repeated string is finished
    // before it is assigned, so reading the item while making its replacement is sound.
    for (auto& item : v.update->what) item = repeat(item, 4);
    v.update->source = deep_path;
  }
  if (v.link_unopened) {
    // Four path pieces joined by slashes and a query make an address without a single space, which
    // gives the page no word gap to break the line at.
    v.link_unopened->address = front::WipedText(
        "https://orteg.example/" + repeat("documents/personal-data-processing-consent", 4, "/") +
        "?edition=very-long-edition-name&lang=ru");
  }
}

// The view is taken by value, so the sample handed in stays as it was and can serve for the next
// form. Errors, banner and lock are cleared to give a form with no verdict on it; callers that
// want one, or a request under way, set it on the result.
View with_form(View v, front::FormKind on) {
  v.form.on = on;
  v.form.errors.clear();
  v.form.banner.reset();
  v.form.locked = false;
  return v;
}

// One look of the main screen: its button and ready line as the front words them.
struct Look {
  // Becomes the view's name and with it the fixture's file name, so it has to differ from the
  // names of the other views.
  const char* name;
  front::Kind kind;
  const char* label;
  // Whole percent, or nothing for a button without a known share. In the loading look it agrees
  // with the words beside it: 412 of 1100 MB is 37.45 percent, given as 37. Nothing computes it,
  // so the number and the words are changed together.
  std::optional<std::uint8_t> progress;
  bool enabled;
  const char* title;
  const char* detail;
  // What the player can press at the end of the line. Looks that merely wait, such as the launch
  // or the restart, have none.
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

// The nick menu in its three looks and the two account dialogs in each of their steps, worded
// as the front words them, over an idle main screen.
void add_account_states(std::vector<front::testing::NamedView>& views, const View& idle) {
  using front::AccountDialog;
  using front::DialogKind;
  using front::DialogStep;
  using front::MenuMark;
  using front::MenuRow;
  // The looks of the menu are made one from another: linked copies base and playing copies linked.
  // A change to an earlier one therefore reaches the later ones, and the dialogs too, since they
  // are laid over linked.
  View base = idle;
  base.nick = "steve";
  base.bot = "orteg_bot";
  base.menu = front::AccountMenu{.telegram = MenuRow{.title = "Привязать Telegram",
                                                     .sub = "Без него пароль не восстановить",
                                                     .mark = MenuMark::kNeeded,
                                                     .enabled = true},
                                 .password = MenuRow{.title = "Сменить пароль",
                                                     .sub = "Сначала привяжите Telegram",
                                                     .mark = MenuMark::kNone,
                                                     .enabled = true}};
  views.push_back({"menu_needed", base});

  View linked = base;
  // The Telegram row is replaced whole, while of the password row just the second line changes:
  // its title, mark and enabled state come from base.
  linked.menu->telegram = MenuRow{.title = "Telegram",
                                  .sub = "По приглашению · 05.03",
                                  .mark = MenuMark::kLinked,
                                  .enabled = true};
  linked.menu->password.sub = "Код придёт в Telegram";
  views.push_back({"menu_linked", linked});

  View playing = linked;
  // During a game both rows are switched off. The password row also gives the reason in its second
  // line, and the Telegram row keeps the one it had.
  playing.menu->telegram.enabled = false;
  playing.menu->password.enabled = false;
  playing.menu->password.sub = "После выхода из игры";
  views.push_back({"menu_playing", playing});

  // Starts from base again, not from playing, and drops the menu: the nick is known but there is
  // nothing to open under it.
  View bare = base;
  bare.menu.reset();
  views.push_back({"menu_bare", bare});

  // The dialog in its asking step, with no error, banner or answer. It is a const pattern: the
  // states below change copies of it, so their order does not matter and none inherits from
  // another.
  const AccountDialog link{
      .kind = DialogKind::kLink,
      .step = DialogStep::kAsk,
      .kicker = "Аккаунт steve",
      .title = "Привязать Telegram",
      .lead = "Если забудете пароль, новый поставите через бота сети — без поддержки и ожидания.",
      .go = "Открыть Telegram",
      .cancel = "Отмена",
      .busy = false,
      .locked = false,
      .errors = {},
      .banner = std::nullopt,
      .note = "Сменить Telegram потом можно раз в 30 дней.",
      .says = std::nullopt};
  const AccountDialog password{
      .kind = DialogKind::kPassword,
      .step = DialogStep::kAsk,
      .kicker = "Аккаунт steve",
      .title = "Сменить пароль",
      .lead = "Старый пароль не нужен: код придёт в привязанный Telegram.",
      .go = "Сменить пароль",
      .cancel = "Отмена",
      .busy = false,
      .locked = false,
      .errors = {},
      .banner = std::nullopt,
      .note = "На других компьютерах вход закроется — там войдите с новым паролем.",
      .says = std::nullopt};
  // Lays one dialog over the linked menu and stores it under its name. The dialog comes by value,
  // so change works on a copy and the pattern stays clean for the next call. The parameter change
  // is auto because each lambda passed to it has a type of its own.
  const auto with = [&](const char* name, AccountDialog d, auto change) {
    change(d);
    View v = linked;
    v.dialog = std::move(d);
    views.push_back({name, v});
  };
  // For the asking steps, which show the pattern unchanged.
  const auto same = [](AccountDialog&) {};
  using front::Banner;
  using front::DialogSays;
  using front::FieldError;
  using front::FormField;
  using front::TextSpan;
  with("link_ask", link, same);
  with("link_busy", link, [](AccountDialog& d) { d.busy = true; });
  // Lock, field errors and banner at once. The second error names the code field and says itself
  // that it is not for this window, so the page is also given an error that this dialog does not
  // ask a value for.
  with("link_refused", link, [](AccountDialog& d) {
    d.locked = true;
    d.errors = {FieldError{.field = FormField::kPassword, .text = "Неверный пароль"},
                FieldError{.field = FormField::kCode, .text = "Не для этого окна"}};
    d.banner = Banner{.bad = true, .title = "Слишком много попыток", .text = "Подождите минуту."};
  });
  // A bold word needs a span of its own, so the sentence is cut into five. The spaces at the cuts
  // belong to the plain spans; without them the words would run together once the page joins the
  // spans.
  with("link_wait", link, [](AccountDialog& d) {
    d.step = DialogStep::kWait;
    d.says = DialogSays{.title = "Ждём подтверждения",
                        .text = {TextSpan{.text = "В Telegram нажмите "},
                                 TextSpan{.text = "«Привязать»", .strong = true},
                                 TextSpan{.text = " в сообщении бота "},
                                 TextSpan{.text = "@orteg_bot", .strong = true},
                                 TextSpan{.text = ". Ссылка действует 15 минут."}}};
  });
  // Step and answer are set together, here as in the waiting state. The title, lead and button
  // words are still those of the asking step, since the change does not touch them.
  with("link_done", link, [](AccountDialog& d) {
    d.step = DialogStep::kDone;
    d.says = DialogSays{
        .title = "Telegram привязан",
        .text = {TextSpan{.text = "Забудете пароль — напишите боту "},
                 TextSpan{.text = "@orteg_bot", .strong = true}, TextSpan{.text = " команду "},
                 TextSpan{.text = "/password", .strong = true}, TextSpan{.text = "."}}};
  });
  with("password_ask", password, same);
  with("password_busy", password, [](AccountDialog& d) { d.busy = true; });
  with("password_refused", password, [](AccountDialog& d) {
    d.errors = {FieldError{.field = FormField::kCode, .text = "Код не подошёл"},
                FieldError{.field = FormField::kPassword, .text = "Слишком простой пароль"}};
    d.banner = Banner{.bad = true, .title = "Нет связи", .text = "Попробуйте ещё раз."};
  });
  // The answer here is a paragraph of one plain span, unlike those of the link dialog with their
  // bold parts.
  with("password_done", password, [](AccountDialog& d) {
    d.step = DialogStep::kDone;
    d.says = DialogSays{
        .title = "Пароль изменён",
        .text = {
            TextSpan{.text = "На других компьютерах вход закрыт. Здесь вы остаётесь в аккаунте."}}};
  });
}

// The nine computer checks as the front words them, one of each mark.
std::vector<front::CheckRow> nine_rows(bool running) {
  using front::RowState;
  // The remark under a row is left out by default, so the rows in good order pass three arguments.
  auto row = [](const char* title, RowState state, const char* right,
                std::optional<std::string> text = std::nullopt) {
    return front::CheckRow{.title = title, .state = state, .right = right, .text = text};
  };
  // While the checks run, the account service and the Java row wait without a remark and the other
  // seven stand finished. With running false the fifth row is a warning with a remark and the
  // eighth is in order. The remark's literal is wrapped in an optional by hand because
  // std::nullopt and a bare literal have no common type in a conditional expression.
  return {
      row("Место на диске", RowState::kOk, "свободно 40 ГБ"),
      row("Запись в папку игры", RowState::kOk, "можно"),
      row("Путь к папке игры", RowState::kOk, "в порядке"),
      row("Список серверов", RowState::kOk, "42 мс"),
      row("Сервис аккаунтов", running ? RowState::kWait : RowState::kWarn,
          running ? "Проверяю" : "нет ответа",
          running ? std::nullopt
                  : std::optional<std::string>("Сервис аккаунтов не ответил за 10 секунд.")),
      row("Раздача файлов", RowState::kOk, "отвечает"),
      row("Серверы Mojang и NeoForge", RowState::kSkip, "Пропущено",
          "Сборка сервера ещё не прочитана."),
      row("Java сборки запускается", running ? RowState::kWait : RowState::kOk,
          running ? "Проверяю" : "Java 21"),
      row("Часы компьютера", RowState::kOk, "точно"),
  };
}

// The settings in the states the sheet draws differently: each group's parts at their ends.
void add_settings(std::vector<front::testing::NamedView>& views, const View& idle) {
  // Works on a copy of the idle view without its notice, and hands change the settings panel
  // inside that copy. The panel is reached without a test, so the idle sample has to carry one.
  auto with = [&](const char* name, auto change) {
    View v = idle;
    v.notice.reset();
    change(*v.settings);
    views.push_back({name, v});
  };
  with("settings", [](front::SettingsPanel& s) {
    // The slider stands between its ends: from 2048 in steps of 1024 the recommended 4096 is two
    // steps up, the value 6144 four, and the end 8192 six.
    s.memory = front::MemorySlider{
        .min_mb = 2048, .max_mb = 8192, .recommended_mb = 4096, .value_mb = 6144, .step_mb = 1024};
    s.preset = front::PresetId::kMedium;
    s.checks.rows = nine_rows(false);
    // Set by hand, since nothing here derives it from the rows: nine_rows(false) holds a warning,
    // and the flag has to agree with it.
    s.checks.bad = true;
    s.report = front::SaveState{};
    s.system = "Linux · x86-64";
  });
  with("settings_memory_wait", [](front::SettingsPanel& s) { s.memory.reset(); });
  with("settings_memory_min", [](front::SettingsPanel& s) {
    // The value equals the lower end, so the handle stands at the very start. The step is 512
    // here: the recommended 4096 lies six steps up and the upper end 22.
    s.memory = front::MemorySlider{
        .min_mb = 1024, .max_mb = 12288, .recommended_mb = 4096, .value_mb = 1024, .step_mb = 512};
  });
  with("settings_memory_max", [](front::SettingsPanel& s) {
    // The value equals the upper end, 14 steps of 1024 above the lower one, for the handle at the
    // very end of the track.
    s.memory = front::MemorySlider{.min_mb = 2048,
                                   .max_mb = 16384,
                                   .recommended_mb = 4096,
                                   .value_mb = 16384,
                                   .step_mb = 1024};
  });
  // Everything on the sheet is under way at once: the folder cannot be changed, the old one is
  // being removed, and the files, checks and report are busy. The old folder is reached without a
  // test, so the idle sample must have one.
  with("settings_busy", [](front::SettingsPanel& s) {
    s.folder.change = false;
    s.folder.refused = "В пути к папке есть кириллица: выберите папку с латинскими буквами.";
    s.folder.old->removing = true;
    s.files = front::FilesPanel{
        .text = {{.text = "Сверяю каждый файл сборки с сервером…", .strong = false}},
        .enabled = false,
        .busy = true};
    // The running flag, the disabled button and the rows with waiting marks describe one moment
    // and are set together; rows from nine_rows(false) would show finished checks under a running
    // head.
    s.checks = front::ChecksPanel{
        .running = true, .bad = false, .enabled = false, .rows = nine_rows(true)};
    s.report = front::SaveState{
        .busy = true, .saved = std::nullopt, .failed = std::nullopt, .unopened = std::nullopt};
  });
  with("settings_checks_failed", [](front::SettingsPanel& s) {
    s.checks = front::ChecksPanel{
        .running = false, .bad = true, .enabled = true, .rows = nine_rows(false)};
    s.report = front::SaveState{.busy = false,
                                .saved = std::nullopt,
                                .failed = "Не удалось сохранить отчёт: нет места.",
                                .unopened = std::nullopt};
  });
  with("settings_report_saved", [](front::SettingsPanel& s) {
    s.checks.rows = nine_rows(false);
    s.report = front::SaveState{.busy = false,
                                .saved = "/home/игрок/Документы/Отчёт для поддержки.zip",
                                .failed = std::nullopt,
                                .unopened = std::nullopt};
  });
}

// Makes one paragraph with a single span from each text. The inner braces are the span, the outer
// ones the paragraph around it; the strong mark keeps its default.
std::vector<front::Paragraph> plain_steps(std::initializer_list<const char*> texts) {
  std::vector<front::Paragraph> steps;
  for (const char* text : texts) steps.push_back({{.text = text}});
  return steps;
}

// Returns a reference into the vector, which the next push_back may leave dangling when the vector
// grows. That is why the callers copy the view at once. The first view of that name wins. An
// unknown name ends the program with code 1, so a renamed sample is noticed at once and not drawn
// as an empty page.
const View& named(const std::vector<front::testing::NamedView>& views, std::string_view name) {
  for (const auto& v : views) {
    if (v.name == name) return v.view;
  }
  // A string_view need not end in a zero byte, so its length goes along as the precision, which
  // printf expects as an int.
  std::fprintf(stderr, "page_fixtures: no sample view %.*s\n", static_cast<int>(name.size()),
               name.data());
  std::exit(1);
}

// The crash screen by cause, as the front words each, and the states of saving the log and
// the report around it.
void add_crash_views(std::vector<front::testing::NamedView>& views) {
  const View base = named(views, "crashed");
  const std::string memory_lead =
      "Java остановила игру: память, которую ей дали, закончилась. Так бывает в больших "
      "городах и при дальней прорисовке.";

  // The pattern for the other crash views. Clearing saved at its end matters to them: whatever the
  // sample had saved or failed would otherwise show in each copy.
  View raise = base;
  raise.crash->kicker = "Игра закрылась с ошибкой · 12 мин игры";
  raise.crash->lead = memory_lead;
  // The step names 6 GB in bold and the button below names 6 GB too. Both are typed here, so they
  // change together.
  raise.crash->steps = {
      {{.text = "Поднимите память "},
       {.text = "с 4 до 6 ГБ", .strong = true},
       {.text = " — кнопка ниже сделает это сама и запустит игру."}},
      {{.text = "Если повторится — уменьшите дальность прорисовки в игре или отправьте отчёт."}}};
  raise.crash->first = "6 ГБ и играть";
  raise.crash->second = "Играть как есть";
  raise.crash->saved = {};
  views.push_back({"crash_raise", raise});

  // With no more memory to give there is no second way to start, so the second button is taken
  // away and the first becomes the plain replay.
  View no_raise = raise;
  no_raise.crash->steps = plain_steps(
      {"Уменьшите дальность прорисовки: «Настройки» в меню паузы игры. Памяти больше дать "
       "нельзя — это предел сервера.",
       "Если повторится — отправьте отчёт для поддержки."});
  no_raise.crash->first = "Играть снова";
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
  // Added after the sample's own lines: first an empty one, so that a log line without text is
  // drawn as well, then the line marked as an error.
  unknown.crash->lines.push_back({.text = "", .mark = front::LineMark::kPlain});
  unknown.crash->lines.push_back(
      {.text = "# A fatal error has been detected by the Java Runtime Environment:",
       .mark = front::LineMark::kError});
  views.push_back({"crash_unknown", unknown});

  // Saving the log and saving the report are two separate states in one view, the first on the
  // crash screen and the second in the settings. The report is emptied before its busy flag is
  // raised, as emptying it later would lower the flag again.
  View saving = raise;
  saving.crash->saved.busy = true;
  saving.settings->report = {};
  saving.settings->report.busy = true;
  views.push_back({"crash_busy", saving});

  // The two savings end differently, the log saved and the report failed, so a page that mixed
  // them up would show it.
  View saved = raise;
  saved.crash->saved.saved = "/home/player/Документы/game-001765600000.log";
  saved.settings->report = {};
  saved.settings->report.failed = "Не удалось записать отчёт: нет места на диске";
  views.push_back({"crash_saved", saved});
}

// The update card in each of its looks, one of them mid-download.
void add_update_views(std::vector<front::testing::NamedView>& views) {
  const View base = named(views, "update_card");

  // The reference points into the copy. The card is blanked before it is filled, so the sample's
  // versions, list of changes and download bar do not linger in a look that has none; what is not
  // set below stays empty.
  View move = base;
  auto& m = *move.update;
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

  // Keeps the sample's card and moves its bar. 15 of 40 MB is 37.5 percent, given as the whole
  // number 37; the share and the words are set apart from each other and have to agree.
  View loading = base;
  loading.update->bar->percent = 37;
  loading.update->bar->left = "15 из 40 МБ";
  views.push_back({"update_bar", loading});

  // Blanked first like the card above. It names the version the launcher has and leaves the new
  // one absent, so the page also meets a from without a to.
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
  f.code = "UPD-02";
  views.push_back({"update_failed", failed});

  // The same failure with both buttons gone, leaving the words and the code.
  View bare = failed;
  bare.update->first.reset();
  bare.update->second.reset();
  views.push_back({"update_no_choice", bare});
}

// Each place that says so when the desktop did not open the address pressed for there, with the
// address to copy: the reset form's bot, the registration's documents, the link dialog's bot
// link while it waits, the password dialog's bot and the update card's site.
void add_unopened_views(std::vector<front::testing::NamedView>& views) {
  // The sentence is the same in all places; place tells the page where to put it, and the address
  // is wrapped as the view keeps it.
  const auto note = [](front::LinkPlace place, std::string_view address) {
    return front::LinkNote{
        .place = place,
        .text = "Система не смогла открыть ссылку. Скопируйте её и откройте в браузере:",
        .address = front::WipedText(address)};
  };
  // Finds the base among the views made so far, so that view must have been added before the call.
  // It is copied before the push, which may move the vector's elements.
  const auto add = [&](const char* name, const char* base, front::LinkPlace place,
                       std::string_view address) {
    View v = named(views, base);
    v.link_unopened = note(place, address);
    views.push_back({name, v});
  };
  add("reset_unopened", "reset_form", front::LinkPlace::kReset, "https://t.me/orteg_bot");
  add("register_unopened", "login_form", front::LinkPlace::kRegister,
      "https://orteg.example/consent");
  // The views so far have no registration form free of errors and locks, so the login form is used
  // and its kind switched afterwards. back() is the view that add has just stored, hence this line
  // must follow that call directly.
  views.back().view.form.on = front::FormKind::kRegister;
  add("link_wait_unopened", "link_wait", front::LinkPlace::kDialog,
      "https://t.me/orteg_bot?start=link-Qx7_k2Lm9Pz4Rt8Vw1Yb3Nc6Hd5Fg0Js");
  add("password_unopened", "password_ask", front::LinkPlace::kDialog, "https://t.me/orteg_bot");
  add("update_unopened", "update_failed", front::LinkPlace::kUpdate,
      "https://orteg.example/download");
}

// The sample views of every screen and phase, and the few states they do not reach.
std::vector<front::testing::NamedView> states() {
  // The samples come first in the list; the states below are derived from them and appended.
  auto views = front::testing::sample_views();
  View signed_out;
  View link;
  View downloading;
  // Copies are kept because the appending below may move the vector's elements. The three names
  // have to match those in the samples: the dialog of the link view, for one, is later reached
  // without a test.
  for (const auto& named : views) {
    if (named.name == "signed_out") signed_out = named.view;
    if (named.name == "link_dialog") link = named.view;
    if (named.name == "downloading") downloading = named.view;
  }
  views.push_back({"login_form", with_form(signed_out, front::FormKind::kLogin)});
  views.push_back({"reset_form", with_form(signed_out, front::FormKind::kReset)});

  // The sign-in forms with the front's verdicts: banners, field errors, a request under way and
  // the wait after too many attempts.
  using front::FormField;
  const auto error = [](FormField field, const char* text) {
    return front::FieldError{.field = field, .text = text};
  };
  // Each form starts afresh from the signed-out view through with_form, so the errors of one state
  // do not carry over into the next.
  View login_banner = with_form(signed_out, front::FormKind::kLogin);
  login_banner.form.errors = {error(FormField::kPassword, "Неверный ник или пароль")};
  login_banner.form.banner =
      front::Banner{.bad = true, .title = "Вход не удался", .text = "Проверьте ник и пароль."};
  views.push_back({"login_banner", login_banner});
  View login_busy = with_form(signed_out, front::FormKind::kLogin);
  login_busy.form.busy = true;
  views.push_back({"login_busy", login_busy});
  // Errors at five fields at once, and the one banner built in this file that is not marked bad,
  // for its milder look.
  View register_errors = with_form(signed_out, front::FormKind::kRegister);
  register_errors.form.errors = {error(FormField::kInvite, "Код уже использован"),
                                 error(FormField::kUsername, "Ник занят"),
                                 error(FormField::kPassword, "Слишком простой пароль"),
                                 error(FormField::kTerms, "Нужно принять правила"),
                                 error(FormField::kConsent, "Нужно согласие")};
  register_errors.form.banner = front::Banner{
      .bad = false, .title = "Проверьте поля", .text = "Служба аккаунтов вернула замечания."};
  views.push_back({"register_errors", register_errors});
  View register_locked = with_form(signed_out, front::FormKind::kRegister);
  register_locked.form.locked = true;
  register_locked.form.banner = front::Banner{
      .bad = true, .title = "Слишком много попыток", .text = "Попробуйте через 5 минут."};
  views.push_back({"register_locked", register_locked});
  View reset_errors = with_form(signed_out, front::FormKind::kReset);
  reset_errors.form.errors = {error(FormField::kUsername, "Нет такого ника"),
                              error(FormField::kCode, "Код устарел"),
                              error(FormField::kPassword, "Слишком короткий пароль")};
  reset_errors.form.banner =
      front::Banner{.bad = true, .title = "Не получилось", .text = "Запросите у бота новый код."};
  views.push_back({"reset_errors", reset_errors});
  View reset_busy = with_form(signed_out, front::FormKind::kReset);
  reset_busy.form.busy = true;
  views.push_back({"reset_busy", reset_busy});

  // The question is borrowed from the downloading sample and laid over the login form; below, the
  // same question is laid over an account dialog, so that two layers are open together.
  View asked = with_form(signed_out, front::FormKind::kLogin);
  asked.confirm = downloading.confirm;
  views.push_back({"login_confirm", asked});

  // The link sample turned into a password dialog: kind and step are switched, and the answer and
  // busy flag are cleared because an asking step has neither. The words stay those of the link
  // sample; the password dialog with its own wording is password_ask.
  View password = link;
  password.dialog->kind = front::DialogKind::kPassword;
  password.dialog->step = front::DialogStep::kAsk;
  password.dialog->says.reset();
  password.dialog->busy = false;
  views.push_back({"password_dialog", password});

  View both = link;
  both.confirm = downloading.confirm;
  views.push_back({"dialog_confirm", both});

  View idle;
  for (const auto& named : views) {
    if (named.name == "idle_news") idle = named.view;
  }
  // Button and line are replaced whole, so nothing of the idle ones remains. The rest of the
  // screen is the idle view's, apart from the notice, which is taken off.
  for (const Look& look : kLooks) {
    View v = idle;
    v.notice.reset();
    v.button = front::MainButton{
        .kind = look.kind, .label = look.label, .progress = look.progress, .enabled = look.enabled};
    v.line = front::ReadyLine{.title = look.title, .detail = look.detail, .act = look.act};
    views.push_back({look.name, v});
  }

  // Signed out with the catalog loaded: the world's sign and the console beside the login form.
  View known = with_form(signed_out, front::FormKind::kLogin);
  // The signed-out view borrows the world and the console of the idle one and keeps its own login
  // form.
  known.world = idle.world;
  known.console = idle.console;
  views.push_back({"login_world", known});

  // The notice over three news items, one of them without a text.
  View news = idle;
  news.news.push_back(
      front::NewsCard{.date = "2025-02-20",
                      .day = "20 февраля",
                      .title = "Турнир строителей",
                      .body = "Каждую субботу в 18:00.\nПризы: алмазы, слава и место на карте."});
  views.push_back({"news_three", news});

  // Runs before add_unopened_views, which looks up link_wait and password_ask made here.
  add_account_states(views, idle);
  add_settings(views, idle);
  add_crash_views(views);
  add_update_views(views);
  // Goes last, since its bases come from the steps above: the two sign-in forms, the account
  // dialogs and the failed update. Called earlier, named would not find them and would end the
  // program.
  add_unopened_views(views);
  return views;
}

bool write_file(const fs::path& path, const std::string& text) {
  // Binary mode keeps line breaks as the encoder wrote them; in text mode Windows would turn each
  // into two bytes.
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  // Closed before the test, because the last bytes may leave the buffer only now, and a full disk
  // would show up no sooner. The same test catches a file that did not open, as the failed state
  // stays set.
  out.close();
  if (!out) {
    std::fprintf(stderr, "page_fixtures: cannot write %s\n", path.string().c_str());
    return false;
  }
  return true;
}

}  // namespace

// Ends with 2 for a wrong call, 1 when a sample is not found or a file cannot be written, and 0
// when the whole set is there. The first failed write stops the run.
int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: page_fixtures <folder>\n");
    return 2;
  }
  const fs::path folder = argv[1];
  // The ordered kind keeps the keys as they are inserted, name first; the ordinary json type would
  // sort them by letter.
  nlohmann::ordered_json index = nlohmann::ordered_json::array();
  for (const auto& [name, base] : states()) {
    for (const std::string_view variant : {"plain", "long", "hostile"}) {
      // A fresh copy for each variant, so that the hostile view is made from the base and not from
      // the long one.
      View v = base;
      // Filled for the hostile variant alone; for the other two the list in the index is an empty
      // array.
      std::vector<std::string> given;
      if (variant == "long") make_long(v);
      if (variant == "hostile") given = make_hostile(v);
      // The plain variant takes the bare name: menu_bare gives menu_bare.json, menu_bare-long.json
      // and menu_bare-hostile.json. The index holds the name without its ending. Two views of one
      // name would write to the same file, the later over the earlier, so names must be unique.
      const std::string file = variant == "plain" ? name : fmt::format("{}-{}", name, variant);
      std::string json;
      front::encode_view(v, json);
      if (!write_file(folder / (file + ".json"), json)) return 1;
      // Pairs that begin with a string are read by the json library as an object, not as an array
      // of arrays. The entry is added after its file is written, so the index names no fixture
      // that failed.
      index.push_back({{"name", file},
                       {"base", name},
                       {"variant", variant},
                       {"screen", front::word(v.screen)},
                       {"hostile", given}});
    }
  }
  if (!write_file(folder / "protocol.json", app::commands::protocol_json())) return 1;
  // Written last, once the fixtures and the protocol are in place, with an indent of one space and
  // a closing line break.
  return write_file(folder / "fixtures.json", index.dump(1) + "\n") ? 0 : 1;
}
