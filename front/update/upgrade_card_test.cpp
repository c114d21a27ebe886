/*
 * Checks which update card is shown for a given situation, its full contents, and the line in the
 * settings. Most tests are tables of Case values, which facts_of turns into the facts that
 * update_card and updates_line read; the results are compared whole, so an unexpected field fails
 * as surely as a wrong one. The expected texts are spelled out again here, so a change of wording
 * has to be made on both sides. The last tests cover target matching, the site host and the JSON
 * written for the page.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "front/update/upgrade.h"
#include "front/view/view_json.h"
#include "front/view/wording.h"

namespace front {
namespace {

using S = UpdateState;

constexpr std::uint64_t kMiB = 1 << 20;
// One patch version above the "0.3.2" that facts_of reports as running, so a mix-up of the old and
// new versions shows in the results.
const Newer kNewer{.version = {0, 3, 3}, .notes = {"Быстрее", "Новый фон"}};
constexpr std::string_view kWin = "windows-x86_64";
constexpr std::string_view kMac = "darwin-aarch64";
constexpr std::string_view kLinux = "linux-x86_64";

// One situation: the state and the rest of what the card reads.
struct Case {
  // Some tables fill this struct by position: name, state, needed, idle, target, put_aside, copy.
  // Reordering the fields would change the meaning of those rows; swapping two of the flags would
  // still compile.
  std::string name{};
  UpdateState state{};
  bool needed = false;
  // The defaults describe an idle launcher on Windows with no demand, nothing put aside and no
  // temporary copy, so a row names only what departs from that.
  bool idle = true;
  std::string_view target = kWin;
  bool put_aside = false;
  bool copy = false;
};

// The running version is fixed at 0.3.2, and the designators have to follow the order in which
// UpdateFacts declares its fields.
UpdateFacts facts_of(const Case& c) {
  return {.update = c.state,
          .version = "0.3.2",
          .target = c.target,
          .translocated = c.copy,
          .newer_needed = c.needed,
          .idle = c.idle,
          .put_aside = c.put_aside};
}

std::optional<UpdateCard> card_of(const Case& c) { return upgrade::update_card(facts_of(c)); }
std::string line_of(const Case& c) { return upgrade::updates_line(facts_of(c)); }

// Taken from the configured site instead of a literal, so the expected steps hold for whichever
// address the build uses. site_host itself is checked against literals in SiteAddressAndHost.
std::string host() { return std::string(upgrade::site_host(upgrade::site_url())); }

// Rebuilds the two steps of the failed card span by span, where true marks the emphasised ones.
// The flag picks the second step: opening the installer, or dragging the app out of the image.
std::vector<Paragraph> failed_steps(bool installer) {
  std::vector<Paragraph> steps = {{{"Скачайте установщик с ", false},
                                   {host(), true},
                                   {" — это обязательное обновление.", false}}};
  if (installer) {
    steps.push_back({{"Откройте скачанный установщик — он ", false},
                     {"заменит старую версию", true},
                     {", вход и скачанная игра сохранятся.", false}});
  } else {
    steps.push_back({{"Откройте образ и перетащите ", false},
                     {"«Ортег»", true},
                     {" в «Программы», заменив старый.", false}});
  }
  return steps;
}

// Each row is demanded, which is what leads these states to the failed card. The no_write row
// shows that a demand wins over the move card, and the Linux row that neither put_aside nor a
// running game changes anything.
TEST(UpdateCardTest, FailedCardByState) {
  const struct {
    Case c;
    std::string title, lead;
    // False only for the Off rows, where the card must offer the site alone.
    bool retry = true;
    // Tells which second step to expect. It stays true for the Linux row, since Linux shares the
    // installer wording, and is false for macOS.
    bool installer = true;
  } cases[] = {
      {{"off", {S::Off{}}, true},
       "Новую версию нужно скачать",
       "Эта сборка лаунчера не обновляется сама: новую версию ставят с сайта.",
       false},
      {{"latest", {S::Latest{7}}, true},
       "Новую версию нужно скачать",
       "На сервере обновлений пока нет версии новее этой — новая версия есть на сайте."},
      {{"unreached", {S::Unreached{}}, true},
       "Нет связи с сервером обновлений",
       "Сервер обновлений не ответил. Проверьте интернет и повторите — или поставьте новую "
       "версию с сайта."},
      {{"unfetched", {S::Unfetched{kNewer}}, true},
       "Обновление не установилось",
       "Новая версия не скачалась или пришла повреждённой — её подпись не сошлась. Лаунчер "
       "ничего не поставил."},
      {{"uninstalled", {S::Uninstalled{kNewer, false}}, true},
       "Обновление не установилось",
       "Новую версию не удалось поставить на место. Прежняя версия осталась, но сервер с ней в "
       "игру не пустит."},
      {{"no write", {S::Uninstalled{kNewer, true}}, true},
       "Обновление не установилось",
       "Новую версию не удалось записать на место: у лаунчера нет прав на свою папку. Скорее "
       "всего, он лежит не в «Программах»."},
      {{"unreached on macOS", {S::Unreached{}}, true, true, kMac},
       "Нет связи с сервером обновлений",
       "Сервер обновлений не ответил. Проверьте интернет и повторите — или поставьте новую "
       "версию с сайта.",
       true,
       false},
      {{"off on Linux, put aside, at play", {S::Off{}}, true, false, kLinux, true},
       "Новую версию нужно скачать",
       "Эта сборка лаунчера не обновляется сама: новую версию ставят с сайта.",
       false},
  };
  for (const auto& t : cases) {
    SCOPED_TRACE(t.c.name);
    const auto card = card_of(t.c);
    // Stops the test before the optional is dereferenced; with a missing card the remaining rows
    // are not run either.
    ASSERT_TRUE(card);
    // Every field is listed, the empty ones too. The target version and its notes stay empty even
    // for rows whose state carries kNewer, because the failed card names only the running version.
    UpdateCard expected{.look = UpdateLook::kFailed,
                        .kicker = "Обновление лаунчера",
                        .title = t.title,
                        .lead = t.lead,
                        .source = "",
                        .steps = failed_steps(t.installer),
                        .from = "0.3.2",
                        .to = std::nullopt,
                        .what = {},
                        .bar = std::nullopt,
                        .first = UpdateChoice{UpdateAct::kSite, "Открыть сайт"},
                        .second = t.retry
                                      ? std::optional(UpdateChoice{UpdateAct::kRetry, "Повторить"})
                                      : std::nullopt,
                        .code = "UPD-01"};
    EXPECT_EQ(*card, expected);
  }
}

// Walks the states that are still under way, all of them demanded. Where the wording depends on a
// running game or on the target, there is a row for each side.
TEST(UpdateCardTest, MandatoryCardBars) {
  // 5 of 20 MiB gives 25 percent, and the zero speed must leave no trace in the left text; the
  // next row adds 2 MiB per second and expects the suffix.
  const S::Fetching fetching{kNewer, 5 * kMiB, 20 * kMiB, 0};
  // The edge rows pin the arithmetic: an unknown total and 0 of 0 both give 0, 30 of 20 is 150 cut
  // to 100, and the 64-bit maximum of itself gives 1 because the multiplication by 100 saturates.
  // For the last two, the size text is taken from size_of_text, so only the percentage is pinned
  // by hand.
  const struct {
    Case c;
    UpdateBar bar;
    // False for Unknown and Asking, which know no newer version yet.
    bool carries_newer = true;
  } cases[] = {
      {{"unknown", {S::Unknown{}}, true}, {"Проверка", 0, "Ищу новую версию", ""}, false},
      {{"asking at play", {S::Asking{}}, true, false},
       {"Проверка", 0, "Ищу новую версию", ""},
       false},
      {{"fetching", {fetching}, true}, {"Обновление", 25, "5 из 20 МБ", "Подпись проверяется"}},
      {{"fetching with a speed", {S::Fetching{kNewer, 5 * kMiB, 20 * kMiB, 2 * kMiB}}, true},
       {"Обновление", 25, "5 из 20 МБ · 2 МБ/с", "Подпись проверяется"}},
      {{"fetching, total unknown", {S::Fetching{kNewer, 5 * kMiB, std::nullopt, 0}}, true},
       {"Обновление", 0, "5 МБ", "Подпись проверяется"}},
      {{"fetching, nothing of nothing", {S::Fetching{kNewer, 0, 0, 0}}, true},
       {"Обновление", 0, "0 из 0 КБ", "Подпись проверяется"}},
      {{"fetching, more than announced", {S::Fetching{kNewer, 30, 20, 0}}, true},
       {"Обновление", 100, size_of_text(30, 20), "Подпись проверяется"}},
      {{"fetching, huge", {S::Fetching{kNewer, UINT64_MAX, UINT64_MAX, 0}}, true},
       {"Обновление", 1, size_of_text(UINT64_MAX, UINT64_MAX), "Подпись проверяется"}},
      {{"fetched, idle", {S::Fetched{kNewer}}, true},
       {"Установка", 100, "Ставлю новую версию на место", "Подпись проверена"}},
      {{"fetched, at play", {S::Fetched{kNewer}}, true, false},
       {"Обновление", 100, "Поставлю, когда закончится игра", "Подпись проверена"}},
      {{"installing", {S::Installing{kNewer}}, true, false},
       {"Установка", 100, "Ставлю новую версию на место", "Подпись проверена"}},
      {{"installed, Windows, idle", {S::Installed{kNewer}}, true},
       {"Установка", 100, "Запускаю установщик — лаунчер откроется снова", "Подпись проверена"}},
      {{"installed, Windows, at play", {S::Installed{kNewer}}, true, false},
       {"Установка", 100, "Поставлю, когда закончится игра", "Подпись проверена"}},
      {{"installed, Linux, idle", {S::Installed{kNewer}}, true, true, kLinux},
       {"Установка", 100, "Запускаю установщик — лаунчер откроется снова", "Подпись проверена"}},
      {{"installed, macOS, idle", {S::Installed{kNewer}}, true, true, kMac},
       {"Перезапуск", 100, "Лаунчер перезапускается", "Подпись проверена"}},
      {{"installed, macOS, at play", {S::Installed{kNewer}}, true, false, kMac},
       {"Перезапуск", 100, "Перезапущусь, когда закончится игра", "Подпись проверена"}},
  };
  for (const auto& t : cases) {
    SCOPED_TRACE(t.c.name);
    const auto card = card_of(t.c);
    ASSERT_TRUE(card);
    // Fields not assigned below keep their defaults, so the comparison also proves that this card
    // has no steps, buttons or code.
    UpdateCard expected;
    expected.look = UpdateLook::kMandatory;
    expected.kicker = "Обязательное обновление";
    expected.title = "Нужна новая версия лаунчера";
    expected.lead = "Без неё сервер не пустит в игру. Лаунчер скачает её сам и перезапустится.";
    expected.from = "0.3.2";
    expected.bar = t.bar;
    // The new version and its notes must appear together or not at all.
    if (t.carries_newer) {
      expected.to = "0.3.3";
      expected.what = kNewer.notes;
    }
    EXPECT_EQ(*card, expected);
  }
}

// First pins both variants of the move card by calling move_card directly, then checks through
// update_card when each is chosen.
TEST(UpdateCardTest, MoveCards) {
  // The temporary copy: no error code, and the second button closes the launcher.
  const UpdateCard copy{
      .look = UpdateLook::kMove,
      .kicker = "Лаунчер открыт не из «Программ»",
      .title = "Перенесите лаунчер в «Программы»",
      .lead =
          "macOS запустила его из временной копии — так он не сможет обновляться. Перенос "
          "займёт полминуты, вход и скачанная игра сохранятся.",
      .source = "из «Загрузок»",
      .steps = {{{"Закройте лаунчер и найдите ", false},
                 {"«Ортег»", true},
                 {" в папке «Загрузки» или в окне образа диска.", false}},
                {{"Перетащите его в ", false},
                 {"«Программы»", true},
                 {" и откройте оттуда или из Launchpad.", false}}},
      .from = "",
      .to = std::nullopt,
      .what = {},
      .bar = std::nullopt,
      .first = UpdateChoice{UpdateAct::kApplications, "Открыть «Программы»"},
      .second = UpdateChoice{UpdateAct::kClose, "Закрыть лаунчер"},
      .code = std::nullopt};
  // The unwritable folder: the lead names version 0.3.3, the code is present, and the second
  // button postpones. The version fields stay empty in both variants, as the lead alone mentions
  // the version.
  const UpdateCard no_write{
      .look = UpdateLook::kMove,
      .kicker = "Обновление лаунчера",
      .title = "Перенесите лаунчер в «Программы»",
      .lead =
          "Версию 0.3.3 не удалось записать на место: у лаунчера нет прав на свою папку. Из "
          "«Программ» он будет обновляться сам, вход и скачанная игра сохранятся.",
      .source = "из своей папки",
      .steps = {{{"Закройте лаунчер и перетащите ", false},
                 {"«Ортег»", true},
                 {" в «Программы».", false}},
                {{"Откройте его оттуда или из Launchpad — ", false},
                 {"новая версия поставится сама", true},
                 {".", false}}},
      .from = "",
      .to = std::nullopt,
      .what = {},
      .bar = std::nullopt,
      .first = UpdateChoice{UpdateAct::kApplications, "Открыть «Программы»"},
      .second = UpdateChoice{UpdateAct::kLater, "Не сейчас"},
      .code = "UPD-01"};
  EXPECT_EQ(upgrade::move_card(nullptr), copy);
  EXPECT_EQ(upgrade::move_card(&kNewer), no_write);

  // Rows mix conditions to pin the priority. A copy wins even over a demanded version that could
  // not be written. The no_write card is the same on Windows and macOS and during a game, and
  // putting it aside removes it only when there is neither a copy nor a demand.
  const struct {
    Case c;
    std::optional<UpdateCard> card;
  } cases[] = {
      // A temporary copy shows its card whatever the state and the catalog say.
      {{.name = "copy", .state = {S::Unknown{}}, .copy = true}, copy},
      {{.name = "copy, demanded, no write",
        .state = {S::Uninstalled{kNewer, true}},
        .needed = true,
        .copy = true},
       copy},
      {{.name = "copy, put aside", .state = {S::Off{}}, .put_aside = true, .copy = true}, copy},
      {{.name = "no write", .state = {S::Uninstalled{kNewer, true}}}, no_write},
      {{.name = "no write, macOS, at play",
        .state = {S::Uninstalled{kNewer, true}},
        .idle = false,
        .target = kMac},
       no_write},
      {{.name = "no write, put aside", .state = {S::Uninstalled{kNewer, true}}, .put_aside = true},
       std::nullopt},
  };
  for (const auto& t : cases) {
    SCOPED_TRACE(t.c.name);
    // Compares optionals as a whole, so the row that expects no card needs no separate check.
    EXPECT_EQ(card_of(t.c), t.card);
  }
}

// Without a demand the launcher stays quiet, even after a failed download or installation.
TEST(UpdateCardTest, NoCardWithoutADemand) {
  // Uninstalled appears only with no_write false: with true it would raise the move card, which
  // MoveCards covers. A new state should be added here by hand, as nothing forces the list to be
  // complete.
  const UpdateState states[] = {{S::Off{}},
                                {S::Unknown{}},
                                {S::Asking{}},
                                {S::Latest{1}},
                                {S::Unreached{}},
                                {S::Fetching{kNewer, 1, 2, 3}},
                                {S::Fetched{kNewer}},
                                {S::Installing{kNewer}},
                                {S::Installed{kNewer}},
                                {S::Unfetched{kNewer}},
                                {S::Uninstalled{kNewer, false}}};
  for (const auto& state : states) {
    // The states have no names of their own here, so their debug text identifies the failing one.
    SCOPED_TRACE(upgrade::debug(state));
    EXPECT_EQ(card_of({.state = state}), std::nullopt);
    // Repeated on macOS with a game running, as neither the target nor idle may bring up a card by
    // itself.
    EXPECT_EQ(card_of({.state = state, .idle = false, .target = kMac}), std::nullopt);
  }
}

// Covers the states with rows for both wordings where the target matters. Linux has a row for
// Fetched, where it must read like Windows.
TEST(UpdateCardTest, SettingsLine) {
  // Only the line for a failed installation under installer wording names the site, and the host
  // is read from the configured address.
  const std::string site = host();
  // The first row has an installed version and still expects the temporary copy text, because that
  // check comes first. The fetching row has a speed of 100 that must not appear, the demanded
  // Asking row reads like Unknown, and the put-aside row keeps its line although its card is gone.
  const struct {
    Case c;
    std::string line;
  } cases[] = {
      {{.name = "copy", .state = {S::Installed{kNewer}}, .copy = true},
       "Лаунчер открыт не из «Программ» и обновляться не будет."},
      {{.name = "off", .state = {S::Off{}}}, "Эта сборка лаунчера не обновляется сама."},
      {{.name = "unknown", .state = {S::Unknown{}}}, "Ищу обновления…"},
      {{.name = "asking", .state = {S::Asking{}}, .needed = true}, "Ищу обновления…"},
      {{.name = "latest", .state = {S::Latest{5}}},
       "Обновлений нет — проверено при запуске. Новая версия скачивается сама и ставится при "
       "следующем открытии лаунчера."},
      {{.name = "unreached", .state = {S::Unreached{}}},
       "Сервер обновлений не ответил — лаунчер спросит его при следующем запуске."},
      {{.name = "fetching", .state = {S::Fetching{kNewer, 5 * kMiB, 20 * kMiB, 100}}},
       "Скачиваю версию 0.3.3: 5 из 20 МБ."},
      {{.name = "fetching, total unknown",
        .state = {S::Fetching{kNewer, 5 * kMiB, std::nullopt, 0}}},
       "Скачиваю версию 0.3.3: 5 МБ."},
      {{.name = "fetched, Windows", .state = {S::Fetched{kNewer}}},
       "Версия 0.3.3 скачана, подпись проверена."},
      {{.name = "fetched, Linux", .state = {S::Fetched{kNewer}}, .target = kLinux},
       "Версия 0.3.3 скачана, подпись проверена."},
      {{.name = "fetched, macOS", .state = {S::Fetched{kNewer}}, .target = kMac},
       "Версия 0.3.3 скачана — поставлю её, когда закончится игра."},
      {{.name = "installing", .state = {S::Installing{kNewer}}}, "Ставлю версию 0.3.3…"},
      {{.name = "installed, Windows", .state = {S::Installed{kNewer}}},
       "Версия 0.3.3 скачана — поставится при следующем запуске лаунчера."},
      {{.name = "installed, macOS", .state = {S::Installed{kNewer}}, .target = kMac},
       "Версия 0.3.3 установлена — откроется при следующем запуске лаунчера."},
      {{.name = "unfetched", .state = {S::Unfetched{kNewer}}},
       "Версия 0.3.3 не скачалась или пришла повреждённой · UPD-01. Лаунчер попробует при "
       "следующем запуске."},
      {{.name = "no write, put aside", .state = {S::Uninstalled{kNewer, true}}, .put_aside = true},
       "Версию 0.3.3 не удалось записать: у лаунчера нет прав на свою папку · UPD-01. "
       "Перенесите его в «Программы»."},
      {{.name = "uninstalled, Windows", .state = {S::Uninstalled{kNewer, false}}},
       "Версия 0.3.3 не установилась · UPD-01. Установщик новой версии — на " + site + "."},
      {{.name = "uninstalled, macOS", .state = {S::Uninstalled{kNewer, false}}, .target = kMac},
       "Версия 0.3.3 не установилась · UPD-01. Лаунчер попробует при следующем запуске."},
  };
  for (const auto& t : cases) {
    SCOPED_TRACE(t.c.name);
    EXPECT_EQ(line_of(t.c), t.line);
  }
}

// Checks the two predicates side by side, since they differ for Linux: installer wording, yet not
// a Windows target.
TEST(UpdateCardTest, WindowsTargets) {
  // The near misses matter: "window" and "win" are shorter than the prefix, the capitalised name
  // fails because case counts, and an empty target falls to the in-place wording.
  const struct {
    std::string_view target;
    bool windows;
    bool installer;
  } cases[] = {
      {"windows-x86_64", true, true},
      {"windows", true, true},
      {"window", false, false},
      {"win", false, false},
      {"", false, false},
      {"Windows-x86_64", false, false},
      {"linux-x86_64", false, true},
      {"darwin-x86_64", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    EXPECT_EQ(upgrade::is_windows_target(c.target), c.windows);
    EXPECT_EQ(upgrade::installer_wording(c.target), c.installer);
  }
}

TEST(UpdateCardTest, SiteAddressAndHost) {
  // Ties the address to the ORTEG_SITE_URL macro, so the test follows the build's setting and
  // needs no literal.
  EXPECT_EQ(upgrade::site_url(), ORTEG_SITE_URL);
  // site_host removes only this scheme; with another one the steps and the settings line would
  // show the scheme in front of the host.
  EXPECT_TRUE(upgrade::site_url().starts_with("https://"));
  EXPECT_EQ(upgrade::site_host("https://orteg.example"), "orteg.example");
  // A repeated scheme is stripped completely, while the trailing slash stays: the function cuts
  // from the front only.
  EXPECT_EQ(upgrade::site_host("https://https://orteg.example/"), "orteg.example/");
  // A plain http address comes back unchanged.
  EXPECT_EQ(upgrade::site_host("http://orteg.example"), "http://orteg.example");
}

// Checks that the JSON encoder and update_card fit together, using a card that has both buttons
// and a code.
TEST(UpdateCardTest, TheCardIsWrittenForThePage) {
  std::string json;
  // The optional is dereferenced unchecked, which relies on a demanded Unreached state yielding
  // the failed card. The temporary card lives until the end of the full expression, so it outlasts
  // the encoding.
  encode_update_card(
      *upgrade::update_card(
          {.update = {S::Unreached{}}, .version = "0.3.2", .target = kWin, .newer_needed = true}),
      json);
  EXPECT_TRUE(json.starts_with(
      "{\"look\":\"failed\",\"kicker\":\"Обновление лаунчера\",\"title\":\"Нет связи с сервером "
      "обновлений\""))
      << json;
  // Only the two ends are compared. The middle, with the lead and the steps, is left out, so this
  // test does not depend on the site address; the JSON is printed when a check fails.
  EXPECT_TRUE(json.ends_with(
      "\"first\":{\"act\":\"site\",\"label\":\"Открыть сайт\"},\"second\":{\"act\":\"retry\","
      "\"label\":\"Повторить\"},\"code\":\"UPD-01\"}"))
      << json;
}

}  // namespace
}  // namespace front
