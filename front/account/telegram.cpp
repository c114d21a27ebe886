// Linking a Telegram: the request for a bot link, the check that the link leads to the edition's
// own bot, the wait for the bot's confirmation, and the account's Telegram state from every
// answer of the service about the account, with the one-time prompt to link.
//
// Lock order: the account lock for the call only (inside it the state lock before the session
// slot); the state lock before the kept link's lock; `registered_account_` alone, before the
// state lock. The link is opened, logged about and waited on with no lock held. No line of
// the log carries the link.
#include <fmt/format.h>

#include <algorithm>
#include <system_error>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include "core/account/calls.h"
#include "core/failure.h"
#include "front/account/account.h"
#include "front/view/panels.h"
#include "front/view/wording.h"
#include "proto/account.h"

namespace front {
namespace {

namespace text {
constexpr std::string_view kOpened =
    "the link to the bot is opened; the launcher waits for its button";
constexpr std::string_view kNotTheBot =
    "the link the service gave is not to the bot of the edition: it is not opened";
constexpr std::string_view kRefused = "the link of Telegram was refused: {}";
constexpr std::string_view kConfirmed = "the bot has linked the Telegram";
constexpr std::string_view kNoWorker = "the link request did not start: {}";
constexpr std::string_view kNoWait = "the wait for the bot did not start: {}";
constexpr std::string_view kLinked = "Telegram: linked ({})";
constexpr std::string_view kNotLinked = "Telegram: not linked";
constexpr std::string_view kAskedNotKept = "who was asked to link Telegram is not kept: {}";
constexpr std::string_view kAskedOnce = "the player is asked once to link a Telegram";
// By `proto::LinkVia`.
constexpr std::string_view kViaNames[] = {"Invite", "Launcher", "Restored", "Unknown"};

// The texts from here on are shown to the player in banners and under fields; the ones above go to
// the log.
constexpr std::string_view kNotOpenedTitle = "Ссылка не открыта";
constexpr std::string_view kNotOpenedText =
    "Сервис аккаунтов прислал ссылку не на бота сети @{}. Сообщите в поддержку.";
constexpr std::string_view kWrongPassword = "Неверный пароль";
constexpr std::string_view kRelinkTitle = "Telegram можно сменить через {}";
constexpr std::string_view kRelinkText =
    "Прежний Telegram остаётся привязанным: через него и ставится новый пароль.";
constexpr std::string_view kExpiredTitle = "Ссылка устарела";
constexpr std::string_view kExpiredText = "Введите пароль ещё раз — придёт новая ссылка.";
}  // namespace text

// Serves twice: as the wait named in a relink refusal that carries no time, and as the slack
// `link_counts` gives a link made before the wait.
constexpr std::uint64_t kDay = 86'400;

// The answer has two layers: an empty optional means no answer came at all, and is not a closed
// session; only a failure inside an answer with this one code is.
bool is_auth02(const LinkAnswer& answer) {
  return answer && !*answer && answer->error().failure().code == core::FailureCode::Auth02;
}

}  // namespace

// The refusal of a link request on the dialog's form.
void Account::show_refusal(AccountDialogState& dialog, const core::AccountError& error) {
  // Runs inside `apply_link`'s change of the state, so it only edits the dialog and leaves
  // publishing to the caller.
  needs_.log.write(fmt::format(text::kRefused, refusal_text(error)));
  // An error without a service code is read as `kUnknown` and lands in the default branch.
  switch (error.code().value_or(proto::ErrorCode::kUnknown)) {
    case proto::ErrorCode::kInvalidCredentials:
      set_field_error(area_of(dialog), FormField::kPassword, text::kWrongPassword);
      return;
    case proto::ErrorCode::kTelegramRelinkTooSoon: {
      // Both the detail and its `retry_after` may be absent; the title then names one day. With
      // 2,592,000 seconds it names 2,592,000 / 86,400 = 30 days.
      const std::optional<std::uint64_t> wait =
          error.detail() ? error.detail()->retry_after : std::nullopt;
      dialog.banner =
          Banner{.bad = true,
                 .title = fmt::format(text::kRelinkTitle, days_text(wait.value_or(kDay))),
                 .text = std::string(text::kRelinkText)};
      return;
    }
    default:
      apply_refusal(area_of(dialog), FormKind::kLogin, error, now_unix());
  }
}

// One look at the service. True asks `link_poll_worker` for another round; false ends the wait,
// whether the dialog went, the link ran out, the session closed or the bot confirmed.
bool Account::poll_round(std::uint64_t generation) {
  std::uint64_t wait_started = 0;
  std::uint64_t expires_at = 0;
  TelegramState before;
  std::uint64_t before_linked_at = 0;
  // The values are copied out so that the request below runs without the state lock. A dialog
  // closed or submitted anew has another generation, which ends this wait.
  const bool waits = needs_.state.quietly([&](FrontState& s) {
    if (link_generation_.load() != generation || !s.dialog || s.dialog->step != DialogStep::kWait) {
      return false;
    }
    wait_started = s.dialog->link_given_at;
    expires_at = s.dialog->link_expires_at;
    // The state the wait began with: `apply_me` updates the dialog's copy only in the asking step,
    // so a link seen in an earlier round cannot become its own baseline.
    before = s.dialog->telegram;
    before_linked_at = s.dialog->telegram_linked_at;
    return true;
  });
  if (!waits) return false;
  // Checked before the request, so a link with lifetime 0 ends in the first round without asking
  // the service.
  if (now_unix() >= expires_at) {
    link_expired(generation);
    return false;
  }
  auto me = fetch_me();
  if (me && !*me && me->error().failure().code == core::FailureCode::Auth02) {
    session_closed(true);
    needs_.state.publish();
    return false;
  }
  if (me && *me) {
    // The account's state takes the answer first, even when the link in it does not count for this
    // wait. With no answer, or another failure, the round changes nothing and the wait goes on.
    apply_me(**me);
    if ((*me)->telegram && link_counts(before, before_linked_at, wait_started, *(*me)->telegram)) {
      link_confirmed(generation);
      return false;
    }
  }
  needs_.state.publish();
  return true;
}

void Account::drop_kept_link(std::uint64_t generation) {
  // A wait that was overtaken must not drop the link of a newer request. The callers here hold the
  // state lock, which keeps the dialog and the kept link in step.
  if (link_generation_.load() != generation) return;
  telegram_link_.lock()->reset();
}

// --- the request -----------------------------------------------------------------------------

void Account::link_telegram(platform::Secret password) {
  // An empty result means the submission was not let through, and nothing is sent. Otherwise the
  // dialog is busy until `apply_link` clears it.
  const std::optional<std::uint64_t> generation = submit_dialog(DialogKind::kLink);
  if (!generation) return;
  try {
    // `keep` holds the owner alive until the detached thread is done, since nothing joins it.
    std::thread([this, keep = needs_.keep_alive(), password = std::move(password),
                 generation = *generation]() mutable {
      link_worker(std::move(password), generation);
    }).detach();
  } catch (const std::system_error& error) {
    // The password went with the thread that did not start.
    needs_.log.write(fmt::format(text::kNoWorker, error.what()));
    // Taken as no answer: the dialog stops being busy and shows the offline banner, so the player
    // can try again.
    apply_link(*generation, std::nullopt);
  }
}

void Account::link_worker(platform::Secret password, std::uint64_t generation) {
  LinkAnswer answer = request_link(password.view());
  // Cleared before the answer is applied, so the password does not stay in memory while the link
  // is being opened.
  password.clear();
  apply_link(generation, std::move(answer));
}

LinkAnswer Account::request_link(std::string_view password) {
  return session_request([&](const core::AccountClient& client,
                             core::Session& session) -> std::expected<BotLink, core::AccountError> {
    auto given = core::account::link_telegram(client, session, password);
    if (!given) return std::unexpected(std::move(given.error()));
    // The link is copied into a `Secret` first and only then is the plain string wiped; the other
    // order would keep an empty link.
    BotLink link{.url = platform::Secret(given->url), .expires_in = given->expires_in};
    platform::wipe(given->url.data(), given->url.size());
    return link;
  });
}

// --- the answer ------------------------------------------------------------------------------

void Account::apply_link(std::uint64_t generation, LinkAnswer answer) {
  // Handled before the generation is looked at: a closed session signs the player out even if the
  // dialog has gone meanwhile.
  if (is_auth02(answer)) {
    session_closed(true);
    needs_.state.publish();
    return;
  }
  // Carries the link out of the locked block, since opening it has to happen with no lock held.
  std::optional<platform::Secret> to_open;
  const bool current = needs_.state.quietly([&](FrontState& s) {
    // A late answer leaves everything as it is, `busy` included, because that flag may belong to a
    // newer submission.
    if (link_generation_.load() != generation || !s.dialog) return false;
    AccountDialogState& dialog = *s.dialog;
    dialog.busy = false;
    if (!answer) {
      dialog.banner = offline_banner();
    } else if (!*answer) {
      show_refusal(dialog, answer->error());
    } else if (BotLink& link = **answer;
               proto::is_telegram_link(link.url.view(), needs_.brand.telegram_bot)) {
      const std::uint64_t now = now_unix();
      dialog.step = DialogStep::kWait;
      dialog.link_given_at = now;
      // Rounds up to whole minutes: 901 seconds give 15 + 1 = 16, 900 give 15. Adding 59 before
      // dividing could overflow on a huge lifetime.
      dialog.link_minutes = link.expires_in / 60 + (link.expires_in % 60 != 0 ? 1 : 0);
      dialog.link_expires_at = saturating_add(now, link.expires_in);
      // The kept copy is what "again" reopens. It is made before the move on the next line, which
      // empties `link.url`.
      telegram_link_.lock()->emplace(link.url.view());
      to_open = std::move(link.url);
    } else {
      needs_.log.write(text::kNotTheBot);
      dialog.banner = Banner{.bad = true,
                             .title = std::string(text::kNotOpenedTitle),
                             .text = fmt::format(text::kNotOpenedText, needs_.brand.telegram_bot)};
    }
    return true;
  });
  if (!current) return;
  if (to_open) {
    // A link the desktop did not open is shown to be copied, so the wait goes on all the same:
    // the player may open it by hand.
    if (open_for_player(to_open->view(), LinkPlace::kDialog, generation, Secrecy::kBotLink)) {
      needs_.log.write(text::kOpened);
    }
    to_open.reset();
    // Shared by the thread and the account, so the end of the wait can still be marked and seen
    // after the account is gone.
    auto end = std::make_shared<ThreadEnd>();
    try {
      // The wait holds its owner only weakly, so a pause does not keep the front alive. The clock
      // is taken by reference because it is used when `this` may be gone; it therefore has to
      // outlive the front.
      std::thread([this, alive = std::weak_ptr<const void>(needs_.keep_alive()), generation,
                   &clock = clock(), end] {
        link_poll_worker(alive, generation, clock, kLinkRound, end);
      }).detach();
      link_wait_.set(end);
    } catch (const std::system_error& error) {
      // Nothing would ever end the wait: back to asking, the link forgotten.
      needs_.log.write(fmt::format(text::kNoWait, error.what()));
      needs_.state.quietly([&](FrontState& s) {
        // Checked again, as the dialog may have been closed while the link was being opened with
        // no lock held.
        if (link_generation_.load() == generation && s.dialog) {
          s.dialog->step = DialogStep::kAsk;
          s.dialog->banner = offline_banner();
          drop_kept_link(generation);
          forget_dialog_note(s);
        }
      });
    }
  }
  needs_.state.publish();
}

// --- the wait --------------------------------------------------------------------------------

void Account::link_poll_worker(const std::weak_ptr<const void>& alive, std::uint64_t generation,
                               platform::clock::Clock& clock, std::chrono::milliseconds period,
                               const std::shared_ptr<ThreadEnd>& end) {
  // `this` is touched only while `owner` holds it alive.
  for (bool more = true; more;) {
    // The pause comes first, so the service is first asked one period after the link was given.
    // `owner` lives for one pass only and is released before the next pause.
    clock.sleep(period);
    const std::shared_ptr<const void> owner = alive.lock();
    more = owner && poll_round(generation);
  }
  end->mark();
}

// Decides whether the link the service tells now came out of this wait, and not from before it.
bool link_counts(const TelegramState& before, std::uint64_t before_linked_at,
                 std::uint64_t wait_started, const proto::TelegramLink& now) {
  // For a relink the old link stays visible until the bot replaces it, so only another `via` or
  // another time counts.
  if (const auto* was = std::get_if<TelegramState::Linked>(&before.value)) {
    return now.via != was->via || now.linked_at != before_linked_at;
  }
  if (std::holds_alternative<TelegramState::NotLinked>(before.value)) return true;
  // Reached when the state before was not known: a link made up to a day before the wait counts.
  // The day is added to `linked_at`, not taken from `wait_started`, so a small time cannot wrap
  // below zero.
  return wait_started <= saturating_add(now.linked_at, kDay);
}

void Account::link_expired(std::uint64_t generation) {
  needs_.state.change([&](FrontState& s) {
    if (link_generation_.load() != generation || !s.dialog) return;
    AccountDialogState& dialog = *s.dialog;
    dialog.step = DialogStep::kAsk;
    dialog.banner = Banner{.bad = false,
                           .title = std::string(text::kExpiredTitle),
                           .text = std::string(text::kExpiredText)};
    // Old errors, lock and busy flag would otherwise stand in the way of asking for a new link at
    // once.
    dialog.errors.clear();
    dialog.locked_until = 0;
    dialog.busy = false;
    drop_kept_link(generation);
    forget_dialog_note(s);
  });
}

void Account::link_confirmed(std::uint64_t generation) {
  needs_.state.quietly([&](FrontState& s) {
    // If the dialog was closed meanwhile, only this part is skipped: the link exists all the same,
    // so it is logged and published.
    if (link_generation_.load() == generation && s.dialog) {
      s.dialog->step = DialogStep::kDone;
      drop_kept_link(generation);
      forget_dialog_note(s);
    }
  });
  needs_.log.write(text::kConfirmed);
  needs_.state.publish();
}

// --- the account's Telegram state ------------------------------------------------------------

void Account::apply_me(const proto::MeResponse& me) {
  const bool just_registered = registered_account_.get() == me.account.id;
  needs_.state.quietly([&](FrontState& s) {
    // An answer that comes after a sign-out must not bring the account's state back.
    if (!s.nick) return;
    // An answer without a Telegram is a definite "not linked", which differs from the state before
    // any answer.
    TelegramState fresh{TelegramState::NotLinked{}};
    std::uint64_t linked_at = 0;
    if (me.telegram) {
      fresh = TelegramState{TelegramState::Linked{.via = me.telegram->via}};
      linked_at = me.telegram->linked_at;
    }
    const bool now_linked = me.telegram.has_value();
    // Logged on a change only; otherwise each round of a wait would repeat the line.
    if (fresh != s.telegram || (now_linked && linked_at != s.telegram_linked_at)) {
      // The enum's value is the index, so the table has to keep the enum's order and have a name
      // for each value.
      needs_.log.write(
          now_linked ? fmt::format(text::kLinked,
                                   text::kViaNames[static_cast<std::size_t>(me.telegram->via)])
                     : std::string(text::kNotLinked));
    }
    s.telegram = fresh;
    s.telegram_linked_at = linked_at;
    // A waiting dialog is left alone to keep its baseline. An asking one becomes a link dialog
    // when there is no Telegram, since a password change needs a code from the bot.
    if (s.dialog && s.dialog->step == DialogStep::kAsk) {
      if (!now_linked) s.dialog->kind = DialogKind::kLink;
      s.dialog->telegram = fresh;
      s.dialog->telegram_linked_at = linked_at;
    }
    // Held back over the crash screen as it is shown, not by crash data kept behind another
    // screen (an earlier game still running, a work under way).
    if (now_linked || just_registered || panels::crash_panel(s) || !s.may_open_dialog()) return;
    std::vector<std::string> asked = needs_.data.load_asked();
    if (std::ranges::find(asked, me.account.id) != asked.end()) return;
    // Listed before the dialog opens, so the next answer finds the account. A failed save is only
    // logged: the prompt still opens, and may come again.
    asked.push_back(me.account.id);
    if (auto saved = needs_.data.save_asked(asked); !saved) {
      needs_.log.write(fmt::format(text::kAskedNotKept, saved.error().text));
    }
    needs_.log.write(text::kAskedOnce);
    open_asked_link_dialog(s);
  });
}

}  // namespace front
