// The account dialogs' requests: the Telegram link with its wait for the bot, and the password
// change by the bot's code. The `Front` members they end in are declared in front.h.
//
// Each request runs on a worker of its own, holds `account_lock` for the service call only and
// carries the submission's generation (`Front::link_generation`): its answer reaches the dialog
// only while the generation is still current. The wait holds only a weak reference to the front.
// The bot link and the passwords live in `platform::Secret`s; none of them is ever logged.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/account/session.h"
#include "front/account_flows.h"
#include "front/front.h"
#include "front/state.h"
#include "platform/clock.h"
#include "platform/secret.h"
#include "proto/account.h"

namespace front {

// `text` replaces the field's earlier error.
void set_field_error(FormArea area, FormField field, std::string_view text);

// The session out of its slot, or none (session_check.cpp).
[[nodiscard]] std::optional<core::Session> take_session(Front& front);
// Puts `session` back while a player is signed in (dropping whatever the slot holds), else signs
// it out at the service, logging when that fails. True when it went back (session_check.cpp).
bool put_back(Front& front, core::Session session, std::string_view address);

// One account request with the signed-in session: waits out a sign-out, holds `account_lock`,
// and runs `call` with the client and the session taken out of its slot. None when there is no
// address or no session, or when the player signed out meanwhile (the session, which `call`
// may have replaced, is then signed out at the service).
template <class Call>
auto session_request(Front& front, Call call)
    -> std::optional<decltype(call(std::declval<const core::AccountClient&>(),
                                   std::declval<core::Session&>()))> {
  wait_for_sign_out(front);
  std::scoped_lock request(front.account_lock);
  const std::optional<std::string> address = front.slots.accounts_url.get();
  if (!address) return std::nullopt;
  std::optional<core::Session> session = take_session(front);
  if (!session) return std::nullopt;
  auto result = call(account_client(front, *address), *session);
  if (!put_back(front, std::move(*session), *address)) return std::nullopt;
  return result;
}

// --- the Telegram link -----------------------------------------------------------------------

// The thread body of an accepted link submission; the password is wiped when it ends.
void link_worker(const std::shared_ptr<Front>& front, platform::Secret password,
                 std::uint64_t generation);
// Asks the service for a bot link with the account's password.
[[nodiscard]] LinkAnswer request_link(Front& front, std::string_view password);
// The wait for the bot: every `period` on `clock`, while the front lives and the dialog of
// `generation` waits, asks the service about the account until the link shows or runs out.
// Marks `end` when it stops.
void link_poll_worker(const std::weak_ptr<Front>& weak, std::uint64_t generation,
                      platform::clock::Clock& clock, std::chrono::milliseconds period,
                      const std::shared_ptr<ThreadEnd>& end);
// Whether the service's link `now` is the one made during a wait that began at `wait_started`
// with the Telegram state `before` (linked at `before_linked_at`). With the state not known, a
// link at most a day older than the wait counts.
[[nodiscard]] bool link_counts(const TelegramState& before, std::uint64_t before_linked_at,
                               std::uint64_t wait_started, const proto::TelegramLink& now);

// --- the password change ---------------------------------------------------------------------

// The thread body of an accepted password submission; the password is wiped when it ends.
void password_worker(const std::shared_ptr<Front>& front, std::string code,
                     platform::Secret password, std::uint64_t generation);
// Asks the service to set `password` by the bot's `code` under the signed-in session, which is
// replaced by the service's new one.
[[nodiscard]] PasswordAnswer request_password_change(Front& front, std::string_view code,
                                                     std::string_view password);

// The sum of two Unix times or durations, held at the last second there is.
[[nodiscard]] constexpr std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > ~std::uint64_t{0} - b ? ~std::uint64_t{0} : a + b;
}

}  // namespace front
