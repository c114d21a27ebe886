// Keeping the front's picture of the account in line with the account service: the session
// check, the time zone told once per sign-in, and the player's sign-out.
//
// Lock order: `account_lock` before `slots.accounts_url`, `state` and `slots.session`; the
// session slot is taken alone or inside the state lock, never the other way round. The address
// lock is taken and released on its own. `signing_out` is lowered only by the sign-out thread
// once it holds `account_lock`, so every request started after a sign-out reaches the service
// after it. The session is out of its slot while a request uses it and goes back only while a
// player is still signed in; otherwise the request signs it out itself.
#include <fmt/format.h>

#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include "core/account/calls.h"
#include "core/failure.h"
#include "front/account_flows.h"
#include "front/telegram.h"

namespace front {
namespace {

namespace text {
constexpr std::string_view kMeFailed = "GET /me: {}";
constexpr std::string_view kNotTold = "signed out here; the service was not told: {}";
constexpr std::string_view kSignedOut = "signed out";
constexpr std::string_view kNotToldQuitting =
    "signed out here; the program ends before the service is told";
constexpr std::string_view kNotForgotten = "the kept login was not forgotten: {}";
constexpr std::string_view kZoneTold = "the time zone of this computer is told to the service";
constexpr std::string_view kZoneNotTold = "the time zone is not told: {}";
constexpr std::string_view kZoneUnknown =
    "the time zone of this computer is not known; the service is not told";
constexpr std::string_view kNoCheck = "the session check did not start: {}";
}  // namespace text

}  // namespace

std::optional<core::Session> take_session(Front& front) {
  return std::exchange(*front.slots.session.lock(), std::nullopt);
}

bool put_back(Front& front, core::Session session, std::string_view address) {
  {
    auto s = front.state.lock();
    if (s->nick) {
      std::optional<core::Session> old;
      {
        auto slot = front.slots.session.lock();
        old = std::exchange(*slot, std::move(session));
      }
      return true;
    }
  }
  if (auto out = core::account::logout(account_client(front, address), std::move(session)); !out) {
    front.log.write(fmt::format(text::kNotTold, out.error().failure().text()));
  }
  return false;
}

// --- the session check -----------------------------------------------------------------------

void Front::check_session() {
  if (!state.lock()->nick) return;
  if (!slots.accounts_url.lock()->has_value()) return;
  const auto now = clock().now();
  auto started = me_task.start(
      config.data_dir.env().threads, "orteg-me",
      [self = shared_from_this()](Task::Run& run) { session_check_worker(self, run); });
  if (!started) {
    log.write(fmt::format(text::kNoCheck, started.error()));
  } else if (*started) {
    slots.last_session_check.set(now);
  }
}

void session_check_worker(const std::shared_ptr<Front>& front, Task::Run& run) {
  auto result = fetch_me(*front);
  run.release();
  if (!result) {
    front->publish();
    return;
  }
  if (*result) {
    front->apply_me(**result);
    front->publish();
    front->tell_time_zone();
    return;
  }
  const core::Failure failure = result->error().failure();
  if (failure.code == core::FailureCode::Auth02) {
    front->session_closed(true);
  } else {
    front->log.write(fmt::format(text::kMeFailed, failure.text()));
  }
  front->publish();
}

std::optional<std::expected<proto::MeResponse, core::AccountError>> fetch_me(Front& front) {
  return session_request(front, [](const core::AccountClient& client, core::Session& session) {
    return core::account::me(client, session);
  });
}

void Front::tell_time_zone() {
  if (!flags.zone_pending.load()) return;
  const std::optional<std::int32_t> offset = core::account::local_utc_offset();
  wait_for_sign_out(*this);
  bool closed = false;
  {
    std::scoped_lock request(account_lock);
    const std::optional<std::string> address = slots.accounts_url.get();
    if (!address) return;
    std::optional<core::Session> session = take_session(*this);
    if (!session) return;
    if (flags.zone_pending.exchange(false)) {
      if (!offset) {
        log.write(text::kZoneUnknown);
      } else if (auto told =
                     core::account::set_zone(account_client(*this, *address), *session, *offset);
                 told) {
        log.write(text::kZoneTold);
      } else if (const core::Failure failure = told.error().failure();
                 failure.code == core::FailureCode::Auth02) {
        closed = true;
      } else {
        log.write(fmt::format(text::kZoneNotTold, failure.text()));
      }
    }
    // The service closed it: the local sign-out below drops it; put back, it would be dropped
    // there under the same locks.
    put_back(*this, std::move(*session), *address);
  }
  if (closed) {
    session_closed(true);
    publish();
  }
}

// --- sign-out --------------------------------------------------------------------------------

void Front::logout() {
  if (work_slot.busy()) {
    state.lock()->pending = PendingConfirm::kLogout;
  } else {
    sign_out();
  }
  publish();
}

void Front::sign_out(Reach reach) {
  std::optional<core::Session> session;
  {
    auto s = state.lock();
    s->nick.reset();
    s->form.reset(FormKind::kLogin);
    s->login_not_kept = false;
    s->failure.reset();
    s->crash.reset();
    s->telegram = TelegramState{};
    s->dialog.reset();
    session = take_session(*this);
  }
  forget_link();
  work_.forget_last_work();
  if (reach == Reach::kHere) {
    // The program ends next: a thread would be cut off before it forgot the kept login, so it is
    // forgotten here, after any account request that holds the session has put it back or signed
    // it out. The session's tokens are wiped with it.
    session.reset();
    const std::scoped_lock request(account_lock);
    if (auto forgotten = core::account::forget_session(config.data_dir); !forgotten) {
      log.write(fmt::format(text::kNotForgotten, forgotten.error().text));
    }
    log.write(text::kNotToldQuitting);
    return;
  }
  std::string address = slots.accounts_url.get().value_or(std::string());
  flags.signing_out.store(true);
  try {
    std::thread([self = shared_from_this(), session = std::move(session),
                 address = std::move(address)]() mutable {
      sign_out_worker(self, std::move(session), std::move(address));
    }).detach();
  } catch (const std::system_error& error) {
    // Every later account request waits while the flag is up. The session ended with the
    // thread that did not start, its tokens wiped.
    flags.signing_out.store(false);
    (void)core::account::forget_session(config.data_dir);
    log.write(fmt::format(text::kNotTold, error.what()));
  }
}

void sign_out_worker(const std::shared_ptr<Front>& front, std::optional<core::Session> session,
                     std::string address) {
  std::scoped_lock request(front->account_lock);
  front->flags.signing_out.store(false);
  if (!session) {
    // A request that holds the session signs it out itself.
    (void)core::account::forget_session(front->config.data_dir);
    return;
  }
  if (auto out = core::account::logout(account_client(*front, address), std::move(*session)); out) {
    front->log.write(text::kSignedOut);
  } else {
    front->log.write(fmt::format(text::kNotTold, out.error().failure().text()));
  }
}

}  // namespace front
