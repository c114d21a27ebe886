/*
 * Checks the account menu and the account dialog by building a state, asking for the panel and
 * comparing it with texts written out in full. The date wording the menu uses is tested first,
 * around midnight. Tables then cover the link states, the dialog's kinds and steps and the minute
 * counts, each row starting from a fresh signed-in state. The last tests of each panel cover the
 * conditions under which it is none. Time is passed in as a constant, so no result depends on the
 * clock.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "front/view/panels.h"
#include "front/view/wording.h"

namespace front::panels {
namespace {

// The `now` given to the dialog; the lock test places `locked_until` one second after it.
constexpr std::uint64_t kNow = 1'800'000'000;
// 5 March 2027, 12:00 UTC.
constexpr std::uint64_t kMarch5 = 1'804'248'000;

// The smallest state that gives a menu: a nick, and the bot's name for the texts that mention it.
// Everything else keeps its default, and the tests rely on that default having no dialog, no
// waiting confirmation and no game.
FrontState signed_in() {
  FrontState state;
  state.nick = "steve";
  state.bot = "orteg_bot";
  return state;
}

TelegramState linked(proto::LinkVia via) { return {TelegramState::Linked{.via = via}}; }
// Kept apart from "not linked" because the menu words the two differently, although the dialog
// treats them alike.
const TelegramState kUnchecked{TelegramState::Unchecked{}};
const TelegramState kNotLinked{TelegramState::NotLinked{}};

TEST(DayMonth, IsTheDateThreeHoursEastOfUtc) {
  EXPECT_EQ(day_month_text(kMarch5), "05.03");
  // 21:00 UTC on 4 March is midnight of the 5th in the network's zone.
  const std::uint64_t march4_2100 = kMarch5 - 15 * 3600;
  // One second before the boundary must still read the 4th; together with the next check this pins
  // the shift to exactly three hours.
  EXPECT_EQ(day_month_text(march4_2100 - 1), "04.03");
  EXPECT_EQ(day_month_text(march4_2100), "05.03");
  // The zone's shift never wraps past the last second.
  EXPECT_FALSE(day_month_text(~std::uint64_t{0}).empty());
}

TEST(DayMonth, ALinkAt2230UtcOnTheFourthReadsTheFifth) {
  // Noon less twelve hours is midnight, and ninety minutes more gives 22:30 UTC on the 4th. Three
  // hours east that is 01:30 on the 5th, the date the menu has to show.
  const std::uint64_t march4_2230 = kMarch5 - 12 * 3600 - 90 * 60;
  FrontState state = signed_in();
  state.telegram = linked(proto::LinkVia::kInvite);
  state.telegram_linked_at = march4_2230;
  EXPECT_EQ(account_menu(state)->telegram.sub, "По приглашению · 05.03");
}

// The cases fill this by position, so the order of the fields matters. Both rows are expected
// whole: title, second line, mark and whether the row is enabled.
struct MenuCase {
  std::string name;
  TelegramState telegram;
  bool game;
  MenuRow telegram_row;
  MenuRow password_row;
};

// The in-game cases show which parts a game replaces. "Not linked" loses its warning text but
// keeps the `kNeeded` mark, and a linked row keeps its second line and is just disabled.
TEST(AccountMenu, EveryTelegramStateWithAndWithoutAGame) {
  const std::string ticket = "Код придёт в Telegram";
  const std::string after = "После выхода из игры";
  const std::vector<MenuCase> cases = {
      {"unchecked",
       kUnchecked,
       false,
       {"Привязать Telegram", "Через него ставится новый пароль", MenuMark::kNone, true},
       {"Сменить пароль", ticket, MenuMark::kNone, true}},
      {"not linked",
       kNotLinked,
       false,
       {"Привязать Telegram", "Без него пароль не восстановить", MenuMark::kNeeded, true},
       {"Сменить пароль", "Сначала привяжите Telegram", MenuMark::kNone, true}},
      {"invite",
       linked(proto::LinkVia::kInvite),
       false,
       {"Telegram", "По приглашению · 05.03", MenuMark::kLinked, true},
       {"Сменить пароль", ticket, MenuMark::kNone, true}},
      {"launcher",
       linked(proto::LinkVia::kLauncher),
       false,
       {"Telegram", "Из лаунчера · 05.03", MenuMark::kLinked, true},
       {"Сменить пароль", ticket, MenuMark::kNone, true}},
      {"restored",
       linked(proto::LinkVia::kRestored),
       false,
       {"Telegram", "Возвращён кнопкой «Это не я» · 05.03", MenuMark::kLinked, true},
       {"Сменить пароль", ticket, MenuMark::kNone, true}},
      {"unknown via",
       linked(proto::LinkVia::kUnknown),
       false,
       {"Telegram", "Привязан · 05.03", MenuMark::kLinked, true},
       {"Сменить пароль", ticket, MenuMark::kNone, true}},
      {"unchecked in game",
       kUnchecked,
       true,
       {"Привязать Telegram", after, MenuMark::kNone, false},
       {"Сменить пароль", after, MenuMark::kNone, false}},
      {"not linked in game",
       kNotLinked,
       true,
       {"Привязать Telegram", after, MenuMark::kNeeded, false},
       {"Сменить пароль", after, MenuMark::kNone, false}},
      {"linked in game keeps its via and date",
       linked(proto::LinkVia::kLauncher),
       true,
       {"Telegram", "Из лаунчера · 05.03", MenuMark::kLinked, false},
       {"Сменить пароль", after, MenuMark::kNone, false}},
  };
  for (const MenuCase& c : cases) {
    SCOPED_TRACE(c.name);
    FrontState state = signed_in();
    state.telegram = c.telegram;
    // Set for the unlinked cases too, which shows that a stored date does not leak into their
    // rows.
    state.telegram_linked_at = kMarch5;
    if (c.game) state.phase.value = WorkPhase::InGame{.since = kNow, .heartbeat_ok = true};
    const std::optional<AccountMenu> menu = account_menu(state);
    // Stops the test here when there is no menu, as the checks below dereference it.
    ASSERT_TRUE(menu);
    EXPECT_EQ(menu->telegram, c.telegram_row);
    EXPECT_EQ(menu->password, c.password_row);
  }
}

// Launching and ending count as a game just like `InGame`, which the table above covers. `Working`
// is the counterexample: the launcher is busy, yet the rows stay enabled.
TEST(AccountMenu, EveryGamePhaseDisablesTheRows) {
  for (WorkPhase phase : {WorkPhase{WorkPhase::Launching{}}, WorkPhase{WorkPhase::Ending{}}}) {
    FrontState state = signed_in();
    state.phase = phase;
    EXPECT_FALSE(account_menu(state)->telegram.enabled);
  }
  FrontState state = signed_in();
  state.phase.value = WorkPhase::Working{};
  EXPECT_TRUE(account_menu(state)->password.enabled);
}

TEST(AccountMenu, NoneWhileSignedOut) {
  FrontState state = signed_in();
  state.nick.reset();
  EXPECT_EQ(account_menu(state), std::nullopt);
}

// --- the dialog ------------------------------------------------------------------------------

AccountDialogState dialog(DialogKind kind, DialogStep step, TelegramState before = kNotLinked) {
  AccountDialogState d;
  d.kind = kind;
  d.step = step;
  d.telegram = before;
  // Fifteen takes the form "минут", which the wait cases of the table expect.
  d.link_minutes = 15;
  return d;
}

// Built here separately from the helpers of the same names that the panel's code uses; both sets
// are in unnamed namespaces, so they do not clash.
TextSpan plain(std::string text) { return {std::move(text), false}; }
TextSpan strong(std::string text) { return {std::move(text), true}; }

// The expected texts are repeated here, not shared with the panel, so a change of wording has to
// be made in both places and cannot slip through unnoticed.
const std::string kLinkLead =
    "Если забудете пароль, новый поставите через бота сети — без поддержки и ожидания.";
const std::string kRelinkLead =
    "Новый Telegram заменит прежний. Прежний получит сообщение и 7 дней сможет вернуть аккаунт "
    "кнопкой «Это не я».";
const std::string kLinkNote = "Сменить Telegram потом можно раз в 30 дней.";
const std::string kRelinkNote = "Следующая смена — не раньше чем через 30 дней.";

// Takes the number and its word as one string, such as "21 минуту", so the expected sentence does
// not depend on the rule under test.
DialogSays wait_says(std::string minutes) {
  return {"Ждём подтверждения",
          {plain("В Telegram нажмите "), strong("«Привязать»"), plain(" в сообщении бота "),
           strong("@orteg_bot"), plain(". Ссылка действует " + minutes + ".")}};
}

// `says` is none where the dialog should show its form; the comparison of optionals then also
// fails if a text appears when none is due.
struct DialogCase {
  std::string name;
  AccountDialogState state;
  std::string title, lead, go, note;
  std::optional<DialogSays> says;
};

TEST(AccountDialog, EveryKindStepAndEarlierLink) {
  // A link that existed before the dialog opened: it is what turns the link cases into relink
  // cases.
  const TelegramState was = linked(proto::LinkVia::kInvite);
  const DialogSays linked_done{"Telegram привязан",
                               {plain("Забудете пароль — напишите боту "), strong("@orteg_bot"),
                                plain(" команду "), strong("/password"), plain(".")}};
  const DialogSays relinked_done{
      "Telegram сменён",
      {plain("Коды нового пароля новый Telegram получит через сутки. Прежний ещё 7 дней может "
             "вернуть аккаунт.")}};
  const std::string pw_lead = "Старый пароль не нужен: код придёт в привязанный Telegram.";
  const std::string pw_note = "На других компьютерах вход закроется — там войдите с новым паролем.";
  // The title, lead, button and note stay the same through the steps of a kind, and only `says`
  // changes. The unchecked case expects the same texts as the not-linked one.
  const std::vector<DialogCase> cases = {
      {"link ask", dialog(DialogKind::kLink, DialogStep::kAsk), "Привязать Telegram", kLinkLead,
       "Открыть Telegram", kLinkNote, std::nullopt},
      {"link ask unchecked", dialog(DialogKind::kLink, DialogStep::kAsk, kUnchecked),
       "Привязать Telegram", kLinkLead, "Открыть Telegram", kLinkNote, std::nullopt},
      {"link wait", dialog(DialogKind::kLink, DialogStep::kWait), "Привязать Telegram", kLinkLead,
       "Открыть Telegram", kLinkNote, wait_says("15 минут")},
      {"link done", dialog(DialogKind::kLink, DialogStep::kDone), "Привязать Telegram", kLinkLead,
       "Открыть Telegram", kLinkNote, linked_done},
      {"relink ask", dialog(DialogKind::kLink, DialogStep::kAsk, was), "Сменить Telegram",
       kRelinkLead, "Открыть Telegram", kRelinkNote, std::nullopt},
      {"relink wait", dialog(DialogKind::kLink, DialogStep::kWait, was), "Сменить Telegram",
       kRelinkLead, "Открыть Telegram", kRelinkNote, wait_says("15 минут")},
      {"relink done", dialog(DialogKind::kLink, DialogStep::kDone, was), "Сменить Telegram",
       kRelinkLead, "Открыть Telegram", kRelinkNote, relinked_done},
      {"password ask", dialog(DialogKind::kPassword, DialogStep::kAsk, was), "Сменить пароль",
       pw_lead, "Сменить пароль", pw_note, std::nullopt},
      {"password done", dialog(DialogKind::kPassword, DialogStep::kDone, was), "Сменить пароль",
       pw_lead, "Сменить пароль", pw_note,
       DialogSays{"Пароль изменён",
                  {plain("На других компьютерах вход закрыт. Здесь вы остаётесь в аккаунте.")}}},
  };
  for (const DialogCase& c : cases) {
    SCOPED_TRACE(c.name);
    FrontState state = signed_in();
    // Only the dialog's own link state is set; `state.telegram` keeps its default, so the relink
    // texts can come from nowhere else.
    state.dialog = c.state;
    const std::optional<AccountDialog> view = account_dialog(state, kNow);
    ASSERT_TRUE(view);
    EXPECT_EQ(view->kind, c.state.kind);
    EXPECT_EQ(view->step, c.state.step);
    EXPECT_EQ(view->kicker, "Аккаунт steve");
    // `asked` is left at its default in these cases, so the plain cancel is expected; the other
    // wording has its own test below.
    EXPECT_EQ(view->cancel, "Отмена");
    EXPECT_EQ(view->title, c.title);
    EXPECT_EQ(view->lead, c.lead);
    EXPECT_EQ(view->go, c.go);
    EXPECT_EQ(view->note, c.note);
    EXPECT_EQ(view->says, c.says);
  }
}

TEST(AccountDialog, TheMinutesWordFollowsTheRussianRule) {
  // The pairs sit on both sides of the rule's exceptions: 1, 21 and 101 take "минуту", but 11 and
  // 111 take "минут"; 2 to 4 and 22 take "минуты", but 12 and 14 do not. Zero goes with the "many"
  // form.
  const std::vector<std::pair<std::uint64_t, std::string>> cases = {
      {1, "1 минуту"},   {21, "21 минуту"},  {2, "2 минуты"},  {3, "3 минуты"},    {4, "4 минуты"},
      {22, "22 минуты"}, {5, "5 минут"},     {11, "11 минут"}, {12, "12 минут"},   {14, "14 минут"},
      {15, "15 минут"},  {111, "111 минут"}, {0, "0 минут"},   {101, "101 минуту"}};
  for (const auto& [minutes, words] : cases) {
    SCOPED_TRACE(minutes);
    FrontState state = signed_in();
    state.dialog = dialog(DialogKind::kLink, DialogStep::kWait);
    state.dialog->link_minutes = minutes;
    EXPECT_EQ(account_dialog(state, kNow)->says, wait_says(words));
  }
}

TEST(AccountDialog, CarriesTheFormAreaAndTheAskedCancel) {
  FrontState state = signed_in();
  state.dialog = dialog(DialogKind::kLink, DialogStep::kAsk);
  state.dialog->asked = true;
  state.dialog->busy = true;
  state.dialog->locked_until = kNow + 1;
  // Given with the password first, while the view is expected to list the code first: the order
  // follows the field, not the order in which the errors were written.
  state.dialog->errors = {{FormField::kPassword, "b"}, {FormField::kCode, "a"}};
  state.dialog->banner = Banner{.bad = true, .title = "t", .text = "x"};
  const AccountDialog view = *account_dialog(state, kNow);
  EXPECT_EQ(view.cancel, "Не сейчас");
  EXPECT_TRUE(view.busy);
  EXPECT_TRUE(view.locked);
  EXPECT_EQ(view.errors,
            (std::vector<FieldError>{{FormField::kCode, "a"}, {FormField::kPassword, "b"}}));
  EXPECT_EQ(view.banner, state.dialog->banner);
  // At `locked_until` itself the lock is over.
  EXPECT_FALSE(account_dialog(state, kNow + 1)->locked);
}

// Removes one condition at a time: first there is no dialog, then a confirmation waits, then
// nobody is signed in.
TEST(AccountDialog, NoneSignedOutWithoutADialogOrWhileAConfirmationWaits) {
  FrontState state = signed_in();
  EXPECT_EQ(account_dialog(state, kNow), std::nullopt);
  state.dialog = dialog(DialogKind::kLink, DialogStep::kAsk);
  state.pending = PendingConfirm::kLogout;
  EXPECT_EQ(account_dialog(state, kNow), std::nullopt);
  // Cleared before the nick is removed, so that the last check can only be met by the missing
  // nick.
  state.pending = PendingConfirm::kNone;
  state.nick.reset();
  EXPECT_EQ(account_dialog(state, kNow), std::nullopt);
}

}  // namespace
}  // namespace front::panels
