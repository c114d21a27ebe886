// Linking a Telegram: the request for a bot link, the check that the link leads to the edition's
// own bot, the wait for the bot's confirmation, and the account's Telegram state from every
// answer of the service about the account, with the one-time prompt to link.
//
// Lock order: `account_lock` for the call only (inside it the state lock before the session
// slot); the state lock before the kept link's lock; `slots.registered_account` alone, before
// the state lock. The link is opened, logged about and waited on with no lock held. No line of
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
#include "front/panels.h"
#include "front/telegram.h"
#include "front/wording.h"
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

constexpr std::uint64_t kDay = 86'400;

bool is_auth02(const LinkAnswer& answer) {
  return answer && !*answer && answer->error().failure().code == core::FailureCode::Auth02;
}

// The refusal of a link request on the dialog's form.
void show_refusal(Front& front, AccountDialogState& dialog, const core::AccountError& error) {
  front.log.write(fmt::format(text::kRefused, error.failure().text()));
  switch (error.code().value_or(proto::ErrorCode::kUnknown)) {
    case proto::ErrorCode::kInvalidCredentials:
      set_field_error(area_of(dialog), FormField::kPassword, text::kWrongPassword);
      return;
    case proto::ErrorCode::kTelegramRelinkTooSoon: {
      const std::optional<std::uint64_t> wait =
          error.detail() ? error.detail()->retry_after : std::nullopt;
      dialog.banner =
          Banner{.bad = true,
                 .title = fmt::format(text::kRelinkTitle, days_text(wait.value_or(kDay))),
                 .text = std::string(text::kRelinkText)};
      return;
    }
    default:
      apply_refusal(area_of(dialog), FormKind::kLogin, error, front.now_unix());
  }
}

// One round of the wait; false when the wait is over.
bool poll_round(Front& front, std::uint64_t generation) {
  std::uint64_t wait_started = 0;
  std::uint64_t expires_at = 0;
  TelegramState before;
  std::uint64_t before_linked_at = 0;
  {
    auto s = front.state.lock();
    if (front.link_generation.load() != generation || !s->dialog ||
        s->dialog->step != DialogStep::kWait) {
      return false;
    }
    wait_started = s->dialog->link_given_at;
    expires_at = s->dialog->link_expires_at;
    before = s->dialog->telegram;
    before_linked_at = s->dialog->telegram_linked_at;
  }
  if (front.now_unix() >= expires_at) {
    front.link_expired(generation);
    return false;
  }
  auto me = fetch_me(front);
  if (me && !*me && me->error().failure().code == core::FailureCode::Auth02) {
    front.session_closed(true);
    front.publish();
    return false;
  }
  if (me && *me) {
    front.apply_me(**me);
    if ((*me)->telegram && link_counts(before, before_linked_at, wait_started, *(*me)->telegram)) {
      front.link_confirmed(generation);
      return false;
    }
  }
  front.publish();
  return true;
}

// Takes the kept link out and wipes it while `generation` is current; the caller holds the
// state lock.
void drop_kept_link(Front& front, std::uint64_t generation) {
  if (front.link_generation.load() != generation) return;
  front.slots.telegram_link.lock()->reset();
}

}  // namespace

// --- the request -----------------------------------------------------------------------------

void Front::link_telegram(platform::Secret password) {
  const std::optional<std::uint64_t> generation = submit_dialog(DialogKind::kLink);
  if (!generation) return;
  try {
    std::thread([self = shared_from_this(), password = std::move(password),
                 generation = *generation]() mutable {
      link_worker(self, std::move(password), generation);
    }).detach();
  } catch (const std::system_error& error) {
    // The password went with the thread that did not start.
    log.write(fmt::format(text::kNoWorker, error.what()));
    apply_link(*generation, std::nullopt);
  }
}

void link_worker(const std::shared_ptr<Front>& front, platform::Secret password,
                 std::uint64_t generation) {
  LinkAnswer answer = request_link(*front, password.view());
  password.clear();
  front->apply_link(generation, std::move(answer));
}

LinkAnswer request_link(Front& front, std::string_view password) {
  return session_request(front,
                         [&](const core::AccountClient& client,
                             core::Session& session) -> std::expected<BotLink, core::AccountError> {
                           auto given = core::account::link_telegram(client, session, password);
                           if (!given) return std::unexpected(std::move(given.error()));
                           BotLink link{.url = platform::Secret(given->url),
                                        .expires_in = given->expires_in};
                           platform::wipe(given->url.data(), given->url.size());
                           return link;
                         });
}

// --- the answer ------------------------------------------------------------------------------

void Front::apply_link(std::uint64_t generation, LinkAnswer answer) {
  if (is_auth02(answer)) {
    session_closed(true);
    publish();
    return;
  }
  std::optional<platform::Secret> to_open;
  {
    auto s = state.lock();
    if (link_generation.load() != generation || !s->dialog) return;
    AccountDialogState& dialog = *s->dialog;
    dialog.busy = false;
    if (!answer) {
      dialog.banner = offline_banner();
    } else if (!*answer) {
      show_refusal(*this, dialog, answer->error());
    } else if (BotLink& link = **answer;
               proto::is_telegram_link(link.url.view(), config.brand.telegram_bot)) {
      const std::uint64_t now = now_unix();
      dialog.step = DialogStep::kWait;
      dialog.link_given_at = now;
      dialog.link_minutes = link.expires_in / 60 + (link.expires_in % 60 != 0 ? 1 : 0);
      dialog.link_expires_at = saturating_add(now, link.expires_in);
      slots.telegram_link.lock()->emplace(link.url.view());
      to_open = std::move(link.url);
    } else {
      log.write(text::kNotTheBot);
      dialog.banner = Banner{.bad = true,
                             .title = std::string(text::kNotOpenedTitle),
                             .text = fmt::format(text::kNotOpenedText, config.brand.telegram_bot)};
    }
  }
  if (to_open) {
    log.write(text::kOpened);
    shell->open(to_open->view());
    to_open.reset();
    auto end = std::make_shared<ThreadEnd>();
    try {
      std::thread([weak = weak_from_this(), generation, &clock = clock(), end] {
        link_poll_worker(weak, generation, clock, kLinkRound, end);
      }).detach();
      link_wait.set(end);
    } catch (const std::system_error& error) {
      // Nothing would ever end the wait: back to asking, the link forgotten.
      log.write(fmt::format(text::kNoWait, error.what()));
      auto s = state.lock();
      if (link_generation.load() == generation && s->dialog) {
        s->dialog->step = DialogStep::kAsk;
        s->dialog->banner = offline_banner();
        drop_kept_link(*this, generation);
      }
    }
  }
  publish();
}

// --- the wait --------------------------------------------------------------------------------

void link_poll_worker(const std::weak_ptr<Front>& weak, std::uint64_t generation,
                      platform::clock::Clock& clock, std::chrono::milliseconds period,
                      const std::shared_ptr<ThreadEnd>& end) {
  for (bool more = true; more;) {
    clock.sleep(period);
    const std::shared_ptr<Front> front = weak.lock();
    more = front && poll_round(*front, generation);
  }
  end->mark();
}

bool link_counts(const TelegramState& before, std::uint64_t before_linked_at,
                 std::uint64_t wait_started, const proto::TelegramLink& now) {
  if (const auto* was = std::get_if<TelegramState::Linked>(&before.value)) {
    return now.via != was->via || now.linked_at != before_linked_at;
  }
  if (std::holds_alternative<TelegramState::NotLinked>(before.value)) return true;
  return wait_started <= saturating_add(now.linked_at, kDay);
}

void Front::link_expired(std::uint64_t generation) {
  change([&](FrontState& s) {
    if (link_generation.load() != generation || !s.dialog) return;
    AccountDialogState& dialog = *s.dialog;
    dialog.step = DialogStep::kAsk;
    dialog.banner = Banner{.bad = false,
                           .title = std::string(text::kExpiredTitle),
                           .text = std::string(text::kExpiredText)};
    dialog.errors.clear();
    dialog.locked_until = 0;
    dialog.busy = false;
    drop_kept_link(*this, generation);
  });
}

void Front::link_confirmed(std::uint64_t generation) {
  {
    auto s = state.lock();
    if (link_generation.load() == generation && s->dialog) {
      s->dialog->step = DialogStep::kDone;
      drop_kept_link(*this, generation);
    }
  }
  log.write(text::kConfirmed);
  publish();
}

// --- the account's Telegram state ------------------------------------------------------------

void Front::apply_me(const proto::MeResponse& me) {
  const bool just_registered = slots.registered_account.get() == me.account.id;
  auto s = state.lock();
  if (!s->nick) return;
  TelegramState fresh{TelegramState::NotLinked{}};
  std::uint64_t linked_at = 0;
  if (me.telegram) {
    fresh = TelegramState{TelegramState::Linked{.via = me.telegram->via}};
    linked_at = me.telegram->linked_at;
  }
  const bool now_linked = me.telegram.has_value();
  if (fresh != s->telegram || (now_linked && linked_at != s->telegram_linked_at)) {
    log.write(now_linked ? fmt::format(text::kLinked,
                                       text::kViaNames[static_cast<std::size_t>(me.telegram->via)])
                         : std::string(text::kNotLinked));
  }
  s->telegram = fresh;
  s->telegram_linked_at = linked_at;
  if (s->dialog && s->dialog->step == DialogStep::kAsk) {
    if (!now_linked) s->dialog->kind = DialogKind::kLink;
    s->dialog->telegram = fresh;
    s->dialog->telegram_linked_at = linked_at;
  }
  // Held back over the crash screen as it is shown, not by crash data kept behind another screen
  // (an earlier game still running, a work under way).
  if (now_linked || just_registered || panels::crash_panel(*s) || !s->may_open_dialog()) return;
  std::vector<std::string> asked = config.data_dir.load_asked();
  if (std::ranges::find(asked, me.account.id) != asked.end()) return;
  asked.push_back(me.account.id);
  if (auto saved = config.data_dir.save_asked(asked); !saved) {
    log.write(fmt::format(text::kAskedNotKept, saved.error().text));
  }
  log.write(text::kAskedOnce);
  open_asked_link_dialog(*s);
}

}  // namespace front
