// The account menu under the nick and the account dialog over the main screen: every text they
// carry, chosen from the Telegram state, the dialog's kind and step and the work's phase.
#include <fmt/format.h>

#include <string>
#include <string_view>
#include <variant>

#include "front/view/panels.h"
#include "front/view/wording.h"

namespace front::panels {
namespace {

namespace text {
// This title serves both the menu row while no link is known and the dialog for a first link, so
// one edit changes both. `kPasswordTitle` is shared more widely: menu row, dialog title and the
// dialog's main button.
constexpr std::string_view kLinkTitle = "Привязать Telegram";
constexpr std::string_view kLinkedTitle = "Telegram";
constexpr std::string_view kUncheckedSub = "Через него ставится новый пароль";
constexpr std::string_view kNotLinkedSub = "Без него пароль не восстановить";
// Filled with the `kVia` wording and then the day and month, as in "Из лаунчера · 05.03".
constexpr std::string_view kLinkedSub = "{} · {}";
// By `proto::LinkVia`.
constexpr std::string_view kVia[] = {"По приглашению", "Из лаунчера",
                                     "Возвращён кнопкой «Это не я»", "Привязан"};
constexpr std::string_view kPasswordTitle = "Сменить пароль";
constexpr std::string_view kPasswordNeedsLink = "Сначала привяжите Telegram";
constexpr std::string_view kPasswordSub = "Код придёт в Telegram";
constexpr std::string_view kAfterGame = "После выхода из игры";

// The trailing space is part of the text, because the nick is appended directly: "Аккаунт " and
// "steve" give "Аккаунт steve".
constexpr std::string_view kKicker = "Аккаунт ";
constexpr std::string_view kCancel = "Отмена";
constexpr std::string_view kNotNow = "Не сейчас";

constexpr std::string_view kRelinkTitle = "Сменить Telegram";
constexpr std::string_view kRelinkLead =
    "Новый Telegram заменит прежний. Прежний получит сообщение и 7 дней сможет вернуть аккаунт "
    "кнопкой «Это не я».";
constexpr std::string_view kRelinkNote = "Следующая смена — не раньше чем через 30 дней.";
constexpr std::string_view kLinkLead =
    "Если забудете пароль, новый поставите через бота сети — без поддержки и ожидания.";
constexpr std::string_view kLinkNote = "Сменить Telegram потом можно раз в 30 дней.";
constexpr std::string_view kOpenTelegram = "Открыть Telegram";
constexpr std::string_view kPasswordLead =
    "Старый пароль не нужен: код придёт в привязанный Telegram.";
constexpr std::string_view kPasswordNote =
    "На других компьютерах вход закроется — там войдите с новым паролем.";

constexpr std::string_view kWaitTitle = "Ждём подтверждения";
// The wait texts are pieces of a single sentence, split where the emphasis changes. Spaces between
// the pieces are carried by the plain ones, so the strong spans hold nothing but the emphasised
// words.
constexpr std::string_view kWaitPress = "В Telegram нажмите ";
constexpr std::string_view kWaitButton = "«Привязать»";
constexpr std::string_view kWaitMessage = " в сообщении бота ";
constexpr std::string_view kWaitLasts = ". Ссылка действует {} {}.";
// These forms are in the accusative, as "действует" demands ("действует 1 минуту"), so they do not
// suit a sentence that needs another case.
constexpr std::string_view kMinuteOne = "минуту";
constexpr std::string_view kMinuteFew = "минуты";
constexpr std::string_view kMinuteMany = "минут";

constexpr std::string_view kRelinkedTitle = "Telegram сменён";
constexpr std::string_view kRelinkedText =
    "Коды нового пароля новый Telegram получит через сутки. Прежний ещё 7 дней может вернуть "
    "аккаунт.";
constexpr std::string_view kLinkedDoneTitle = "Telegram привязан";
// Cut up like the wait sentence: the bot's name and the command are strong spans between plain
// ones, and the full stop is a piece of its own so that it is not emphasised.
constexpr std::string_view kLinkedDoneForget = "Забудете пароль — напишите боту ";
constexpr std::string_view kLinkedDoneCommand = " команду ";
constexpr std::string_view kLinkedDoneSlash = "/password";
constexpr std::string_view kLinkedDoneEnd = ".";
constexpr std::string_view kChangedTitle = "Пароль изменён";
constexpr std::string_view kChangedText =
    "На других компьютерах вход закрыт. Здесь вы остаётесь в аккаунте.";
}  // namespace text

TextSpan plain(std::string_view text) {
  return TextSpan{.text = std::string(text), .strong = false};
}
// Takes the string by value and moves it into the span, so a text built for the call, such as the
// bot's name with its "@", is not copied again.
TextSpan strong(std::string text) { return TextSpan{.text = std::move(text), .strong = true}; }
std::string at_bot(const FrontState& state) { return "@" + state.bot; }

// Picks the Russian word form for a count. The last two digits are tested first, because 11 to 14
// end in 1 to 4 yet take the "many" form: 111 leaves 11 and gives "минут", while 21 passes that
// test, leaves 1 and gives "минуту". Zero falls to the default, "минут".
std::string_view minutes_word(std::uint64_t minutes) {
  const std::uint64_t tens = minutes % 100;
  if (tens >= 11 && tens <= 14) return text::kMinuteMany;
  switch (minutes % 10) {
    case 1:
      return text::kMinuteOne;
    case 2:
    case 3:
    case 4:
      return text::kMinuteFew;
    default:
      return text::kMinuteMany;
  }
}

// An unchecked link counts as not linked here, so the dialog then speaks of a first link and not
// of a change.
bool linked(const TelegramState& telegram) {
  return std::holds_alternative<TelegramState::Linked>(telegram.value);
}

DialogSays wait_says(const FrontState& state, const AccountDialogState& dialog) {
  return {.title = std::string(text::kWaitTitle),
          .text = {plain(text::kWaitPress), strong(std::string(text::kWaitButton)),
                   plain(text::kWaitMessage), strong(at_bot(state)),
                   plain(fmt::format(text::kWaitLasts, dialog.link_minutes,
                                     minutes_word(dialog.link_minutes)))}};
}

// What the link dialog says in place of its form: nothing while it asks, the wait sentence while
// it waits, and at the end one of two results. The switch names each step without a default, which
// lets a compiler warn when a step is added; only the done step leaves it.
std::optional<DialogSays> link_says(const FrontState& state, const AccountDialogState& dialog) {
  switch (dialog.step) {
    case DialogStep::kAsk:
      return std::nullopt;
    case DialogStep::kWait:
      return wait_says(state, dialog);
    case DialogStep::kDone:
      break;
  }
  // This reads the dialog's own link state, not `state.telegram`. It must still hold what was
  // there before the dialog's work: were it updated to the new link, a first link would end with
  // "Telegram сменён".
  if (linked(dialog.telegram)) {
    return DialogSays{.title = std::string(text::kRelinkedTitle),
                      .text = {plain(text::kRelinkedText)}};
  }
  return DialogSays{
      .title = std::string(text::kLinkedDoneTitle),
      .text = {plain(text::kLinkedDoneForget), strong(at_bot(state)),
               plain(text::kLinkedDoneCommand), strong(std::string(text::kLinkedDoneSlash)),
               plain(text::kLinkedDoneEnd)}};
}

}  // namespace

// Builds both rows with the wording for an unchecked link, then overwrites what the link state and
// a running game change. The order of those steps decides which text wins.
std::optional<AccountMenu> account_menu(const FrontState& state) {
  if (!state.nick) return std::nullopt;
  const bool game = state.phase.game();
  AccountMenu menu{
      .telegram = {.title = std::string(text::kLinkTitle),
                   .sub = std::string(text::kUncheckedSub),
                   .mark = MenuMark::kNone,
                   .enabled = !game},
      .password = {.title = std::string(text::kPasswordTitle),
                   .sub = std::string(text::kPasswordSub),
                   .mark = MenuMark::kNone,
                   .enabled = !game},
  };
  if (const auto* link = std::get_if<TelegramState::Linked>(&state.telegram.value)) {
    menu.telegram.title = std::string(text::kLinkedTitle);
    // `via` indexes `kVia` with no range check, so the array must keep the enum's order and gain
    // an entry with each new enumerator.
    menu.telegram.sub =
        fmt::format(text::kLinkedSub, text::kVia[static_cast<std::size_t>(link->via)],
                    day_month_text(state.telegram_linked_at));
    menu.telegram.mark = MenuMark::kLinked;
  } else {
    // Without a link the password row changes its second line too, but stays enabled: the text
    // alone sends the player to link Telegram first.
    if (std::holds_alternative<TelegramState::NotLinked>(state.telegram.value)) {
      menu.telegram.sub = std::string(text::kNotLinkedSub);
      menu.telegram.mark = MenuMark::kNeeded;
      menu.password.sub = std::string(text::kPasswordNeedsLink);
    }
    // Comes after the not-linked texts so that it replaces them, while the mark set above stays.
    // It sits in the else branch because a linked row keeps its way and date during a game and is
    // merely disabled.
    if (game) menu.telegram.sub = std::string(text::kAfterGame);
  }
  // Applies to the linked state as well, and runs last so that it also replaces "Сначала привяжите
  // Telegram".
  if (game) menu.password.sub = std::string(text::kAfterGame);
  return menu;
}

std::optional<AccountDialog> account_dialog(const FrontState& state, std::uint64_t now) {
  // A waiting confirmation hides the dialog without touching its state, so the same dialog is
  // shown again once `pending` returns to `kNone`.
  if (!state.nick || !state.dialog || state.pending != PendingConfirm::kNone) return std::nullopt;
  const AccountDialogState& dialog = *state.dialog;
  // Fills what both kinds share; the empty texts are set below by kind. The lock is over at
  // `locked_until` itself, since the comparison is strict.
  AccountDialog view{.kind = dialog.kind,
                     .step = dialog.step,
                     .kicker = std::string(text::kKicker) + *state.nick,
                     .title = {},
                     .lead = {},
                     .go = {},
                     .cancel = std::string(dialog.asked ? text::kNotNow : text::kCancel),
                     .busy = dialog.busy,
                     .locked = now < dialog.locked_until,
                     .errors = {},
                     .banner = dialog.banner,
                     .note = {},
                     .says = std::nullopt};
  for (const auto& [field, error] : dialog.errors) {
    view.errors.push_back(FieldError{.field = field, .text = error});
  }
  // The password kind returns early, so the link wording below never reaches it. Only its done
  // step has something to say; at the other steps `says` stays none.
  if (dialog.kind == DialogKind::kPassword) {
    view.title = std::string(text::kPasswordTitle);
    view.lead = std::string(text::kPasswordLead);
    view.go = std::string(text::kPasswordTitle);
    view.note = std::string(text::kPasswordNote);
    if (dialog.step == DialogStep::kDone) {
      view.says = DialogSays{.title = std::string(text::kChangedTitle),
                             .text = {plain(text::kChangedText)}};
    }
    return view;
  }
  // One value chooses title, lead and note, and `link_says` tests the same field for the result,
  // so the texts of a dialog agree from the first step to the last.
  const bool relink = linked(dialog.telegram);
  view.title = std::string(relink ? text::kRelinkTitle : text::kLinkTitle);
  view.lead = std::string(relink ? text::kRelinkLead : text::kLinkLead);
  view.go = std::string(text::kOpenTelegram);
  view.note = std::string(relink ? text::kRelinkNote : text::kLinkNote);
  view.says = link_says(state, dialog);
  return view;
}

}  // namespace front::panels
