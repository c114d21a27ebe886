// The account menu's commands: opening and closing the account dialogs, the gate every dialog
// submission passes, and the addresses the menu, the dialogs and the sign-in screen open, with
// the note of one the desktop did not open.
//
// Lock order: the state lock before the kept link's lock; `check_session` and `publish` are
// called with no lock held, and so is the desktop.
#include <fmt/format.h>

#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "front/account/account.h"
#include "front/update/upgrade.h"
#include "front/view/main_view.h"
#include "proto/account.h"

namespace front {
namespace {

namespace text {
constexpr std::string_view kNotOpened = "the desktop did not open {}: {}";
// One placeholder, for the reason only: unlike the text above, this one is not given the address,
// so the caller does not put the bot link into the log.
constexpr std::string_view kBotLinkNotOpened =
    "the desktop did not open the link to the bot: {}; it is shown to be copied";
}  // namespace text

// A dialog of `kind` that asks, with the Telegram state it opened on.
AccountDialogState fresh_dialog(DialogKind kind, const FrontState& state, bool asked) {
  AccountDialogState dialog;
  dialog.kind = kind;
  dialog.step = DialogStep::kAsk;
  dialog.telegram = state.telegram;
  dialog.telegram_linked_at = state.telegram_linked_at;
  dialog.asked = asked;
  return dialog;
}

}  // namespace

// A dialog needs a signed-in player and a free screen: a game phase, another dialog, a
// confirmation still pending or an update card each rule it out.
bool FrontState::may_open_dialog() const {
  return nick && !phase.game() && !dialog && pending == PendingConfirm::kNone &&
         !upgrade::update_card(update_facts(*this));
}

void set_field_error(FormArea area, FormField field, std::string_view text) {
  area.errors.insert_or_assign(field, std::string(text));
}

// Runs under the caller's state lock. Both sign-outs use it; a note placed on the update card
// stays, since it does not depend on who is signed in.
void forget_account_notes(FrontState& locked) {
  if (locked.unopened_link && locked.unopened_link->place != LinkPlace::kUpdate) {
    locked.unopened_link.reset();
  }
}

void forget_dialog_note(FrontState& locked) {
  if (locked.unopened_link && locked.unopened_link->place == LinkPlace::kDialog) {
    locked.unopened_link.reset();
  }
}

// The desktop is called before the state lock is taken, so the player may have moved on meanwhile.
// The note of a failure is therefore kept only if the place that asked is still on screen.
bool Account::open_for_player(std::string_view address, LinkPlace place, std::uint64_t generation,
                              Secrecy secrecy) {
  const std::expected<void, NotOpened> opened = needs_.shell.open(address);
  if (!opened) {
    needs_.log.write(secrecy == Secrecy::kBotLink
                         ? fmt::format(text::kBotLinkNotOpened, opened.error().why)
                         : fmt::format(text::kNotOpened, address, opened.error().why));
  }
  needs_.state.quietly([&](FrontState& s) {
    // The earlier note goes whatever the outcome, so at most the latest failure is shown.
    s.unopened_link.reset();
    if (opened) return;
    bool there = false;
    switch (place) {
      case LinkPlace::kReset:
      case LinkPlace::kRegister:
        there = !s.nick;
        break;
      case LinkPlace::kDialog:
        // An unchanged generation means the same dialog: if the call began at 5 and the player
        // closed the dialog, `forget_link` made it 6 and no note lands on a later one. A bot link
        // also needs the waiting step.
        there = s.dialog && link_generation_.load() == generation &&
                (secrecy == Secrecy::kPublic || s.dialog->step == DialogStep::kWait);
        break;
      case LinkPlace::kUpdate:
        break;  // the shell opens the update card's addresses
    }
    if (there) s.unopened_link = UnopenedLink{.place = place, .address = WipedText(address)};
  });
  return opened.has_value();
}

void Account::open_dialog(DialogKind kind) {
  const bool unchecked = needs_.state.quietly([&](FrontState& s) {
    if (!s.may_open_dialog()) return false;
    // Without a linked Telegram there is no bot to send a code, so the player is asked to link
    // first. An unchecked state keeps the password dialog.
    if (kind == DialogKind::kPassword &&
        std::holds_alternative<TelegramState::NotLinked>(s.telegram.value)) {
      kind = DialogKind::kLink;
    }
    s.dialog = fresh_dialog(kind, s, false);
    forget_dialog_note(s);
    // Answers still under way for an earlier dialog carry the old number and are dropped when they
    // compare it.
    link_generation_.fetch_add(1);
    return std::holds_alternative<TelegramState::Unchecked>(s.telegram.value);
  });
  // Started only after the state lock is released, because `check_session` reads the state itself.
  if (unchecked) check_session();
}

// The caller holds the state lock and decides whether a dialog may open: nothing is tested here,
// and a dialog already open is replaced.
void Account::open_asked_link_dialog(FrontState& locked) {
  locked.dialog = fresh_dialog(DialogKind::kLink, locked, true);
  forget_dialog_note(locked);
  link_generation_.fetch_add(1);
}

void Account::account_act(AccountAct act) {
  switch (act) {
    case AccountAct::kLink:
      open_dialog(DialogKind::kLink);
      break;
    case AccountAct::kPassword:
      open_dialog(DialogKind::kPassword);
      break;
    case AccountAct::kClose:
      needs_.state.quietly([](FrontState& s) {
        s.dialog.reset();
        forget_dialog_note(s);
      });
      forget_link();
      break;
    case AccountAct::kAgain: {
      // Read before the step is tested, so a close or reopening after this point makes the number
      // stale and the note is not placed.
      const std::uint64_t generation = link_generation_.load();
      if (!needs_.state.read([](const FrontState& s) {
            return s.dialog && s.dialog->step == DialogStep::kWait;
          })) {
        break;
      }
      // The link is copied out so that its lock is released before the desktop is called.
      std::optional<platform::Secret> copy;
      {
        auto kept = telegram_link_.lock();
        if (*kept) copy.emplace((*kept)->view());
      }
      if (copy) open_for_player(copy->view(), LinkPlace::kDialog, generation, Secrecy::kBotLink);
      break;
    }
    case AccountAct::kBot: {
      // From the reset form while signed out; from the password dialog while signed in.
      const std::uint64_t generation = link_generation_.load();
      const bool signed_in =
          needs_.state.read([](const FrontState& s) { return s.nick.has_value(); });
      open_for_player(std::string(proto::kTelegramLinkPrefix) + needs_.brand.telegram_bot,
                      signed_in ? LinkPlace::kDialog : LinkPlace::kReset, generation,
                      Secrecy::kPublic);
      break;
    }
    case AccountAct::kRules:
      // The generation is 0 because only the dialog's place compares it.
      open_for_player(needs_.brand.rules_url, LinkPlace::kRegister, 0, Secrecy::kPublic);
      break;
    case AccountAct::kConsent:
      open_for_player(needs_.brand.consent_url, LinkPlace::kRegister, 0, Secrecy::kPublic);
      break;
    case AccountAct::kPrivacy:
      open_for_player(needs_.brand.privacy_url, LinkPlace::kRegister, 0, Secrecy::kPublic);
      break;
  }
  needs_.state.publish();
}

std::optional<std::uint64_t> Account::submit_dialog(DialogKind kind) {
  const std::optional<std::uint64_t> generation =
      needs_.state.quietly([&](FrontState& s) -> std::optional<std::uint64_t> {
        if (!s.dialog) return std::nullopt;
        AccountDialogState& dialog = *s.dialog;
        // `busy` stops a second submission while the first is unanswered. With `locked_until` at
        // 1000, a submission at 999 is refused and one at 1000 passes.
        if (dialog.kind != kind || dialog.step != DialogStep::kAsk || dialog.busy ||
            now_unix() < dialog.locked_until) {
          return std::nullopt;
        }
        dialog.banner.reset();
        dialog.errors.clear();
        dialog.locked_until = 0;
        dialog.busy = true;
        forget_dialog_note(s);
        // `fetch_add` returns the old value: from 7 the counter becomes 8, and 8 is what the
        // worker must hand back with its answer.
        return link_generation_.fetch_add(1) + 1;
      });
  if (!generation) return std::nullopt;
  needs_.state.publish();
  return generation;
}

}  // namespace front
