// The account menu's commands: opening and closing the account dialogs, the gate every dialog
// submission passes, and the addresses the menu and the dialogs open.
//
// Lock order: the state lock before the kept link's lock; `check_session` and `publish` are
// called with no lock held.
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "front/account/account.h"
#include "front/view/main_view.h"
#include "front/update/upgrade.h"
#include "proto/account.h"

namespace front {
namespace {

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

bool FrontState::may_open_dialog() const {
  return nick && !phase.game() && !dialog && pending == PendingConfirm::kNone &&
         !upgrade::update_card(update_facts(*this));
}

void set_field_error(FormArea area, FormField field, std::string_view text) {
  area.errors.insert_or_assign(field, std::string(text));
}

void Account::open_dialog(DialogKind kind) {
  const bool unchecked = needs_.state.quietly([&](FrontState& s) {
    if (!s.may_open_dialog()) return false;
    if (kind == DialogKind::kPassword &&
        std::holds_alternative<TelegramState::NotLinked>(s.telegram.value)) {
      kind = DialogKind::kLink;
    }
    s.dialog = fresh_dialog(kind, s, false);
    link_generation_.fetch_add(1);
    return std::holds_alternative<TelegramState::Unchecked>(s.telegram.value);
  });
  if (unchecked) check_session();
}

void Account::open_asked_link_dialog(FrontState& locked) {
  locked.dialog = fresh_dialog(DialogKind::kLink, locked, true);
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
      needs_.state.quietly([](FrontState& s) { s.dialog.reset(); });
      forget_link();
      break;
    case AccountAct::kAgain: {
      if (!needs_.state.read([](const FrontState& s) {
            return s.dialog && s.dialog->step == DialogStep::kWait;
          })) {
        break;
      }
      std::optional<platform::Secret> copy;
      {
        auto kept = telegram_link_.lock();
        if (*kept) copy.emplace((*kept)->view());
      }
      if (copy) needs_.shell.open(copy->view());
      break;
    }
    case AccountAct::kBot:
      needs_.shell.open(std::string(proto::kTelegramLinkPrefix) + needs_.brand.telegram_bot);
      break;
    case AccountAct::kRules:
      needs_.shell.open(needs_.brand.rules_url);
      break;
    case AccountAct::kConsent:
      needs_.shell.open(needs_.brand.consent_url);
      break;
    case AccountAct::kPrivacy:
      needs_.shell.open(needs_.brand.privacy_url);
      break;
  }
  needs_.state.publish();
}

std::optional<std::uint64_t> Account::submit_dialog(DialogKind kind) {
  const std::optional<std::uint64_t> generation =
      needs_.state.quietly([&](FrontState& s) -> std::optional<std::uint64_t> {
        if (!s.dialog) return std::nullopt;
        AccountDialogState& dialog = *s.dialog;
        if (dialog.kind != kind || dialog.step != DialogStep::kAsk || dialog.busy ||
            now_unix() < dialog.locked_until) {
          return std::nullopt;
        }
        dialog.banner.reset();
        dialog.errors.clear();
        dialog.locked_until = 0;
        dialog.busy = true;
        return link_generation_.fetch_add(1) + 1;
      });
  if (!generation) return std::nullopt;
  needs_.state.publish();
  return generation;
}

}  // namespace front
