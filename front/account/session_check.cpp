// Keeping the front's picture of the account in line with the account service: the session
// check, the time zone told once per sign-in, the player's sign-out, and the local sign-out after
// the service closed the session.
//
// Lock order: the account lock before `accounts_url_`, the state and `session_`; the session
// slot is taken alone or inside the state lock, never the other way round. The address lock is
// taken and released on its own. `signing_out_` is lowered only by the sign-out thread once it
// holds the account lock, so every request started after a sign-out reaches the service after
// it. The session is out of its slot while a request uses it and goes back only while a player
// is still signed in; otherwise the request signs it out itself.
//
// Both sign-outs forget the kept login first, through the keep gate and never behind the account
// lock, which a request holds for its whole call.
#include <fmt/format.h>

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "core/account/calls.h"
#include "core/failure.h"
#include "core/version.h"
#include "front/account/account.h"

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
constexpr std::string_view kClosedTitle = "Войдите снова";
constexpr std::string_view kClosedText =
    "Сервер закрыл вход на этом компьютере: например, сменился пароль или был выход на всех "
    "устройствах.";
}  // namespace text

constexpr std::chrono::milliseconds kSignOutPause{20};

}  // namespace

Account::Account(Needs needs) : needs_(std::move(needs)) {}

std::uint64_t Account::now_unix() const { return core::version::unix_seconds(clock().wall()); }

core::AccountClient Account::client(std::string_view address) const {
  return {.agents = needs_.agents, .base = address, .data = needs_.data, .gate = &keep_gate_};
}

void Account::wait_for_sign_out() {
  while (signing_out_.load()) clock().sleep(kSignOutPause);
}

void Account::set_accounts_url(std::optional<std::string> url) {
  accounts_url_.set(std::move(url));
}

std::optional<std::chrono::steady_clock::time_point> Account::last_session_check() {
  return last_session_check_.get();
}

// --- the session's slot ----------------------------------------------------------------------

std::optional<core::Session> Account::take_held_session() {
  return std::exchange(*session_.lock(), std::nullopt);
}

std::optional<core::Session> Account::take_session() {
  const lock_rank::Hold request(lock_);
  return take_held_session();
}

void Account::restore_session(std::optional<core::Session> session) {
  session_.set(std::move(session));
}

bool Account::put_back(core::Session session, std::string_view address) {
  const bool back = needs_.state.quietly([&](FrontState& s) {
    if (!s.nick) return false;
    std::optional<core::Session> old;
    {
      auto slot = session_.lock();
      old = std::exchange(*slot, std::move(session));
    }
    return true;
  });
  if (back) return true;
  if (auto out = core::account::logout(client(address), std::move(session)); !out) {
    needs_.log.write(fmt::format(text::kNotTold, out.error().failure().text()));
  }
  return false;
}

// --- the session check -----------------------------------------------------------------------

void Account::check_session() {
  if (!needs_.state.read([](const FrontState& s) { return s.nick.has_value(); })) return;
  if (!accounts_url_.lock()->has_value()) return;
  const auto now = clock().now();
  auto started = me_task_.start(
      needs_.data.env().threads, "orteg-me",
      [this, keep = needs_.keep_alive()](Task::Run& run) { session_check_worker(run); });
  if (!started) {
    needs_.log.write(fmt::format(text::kNoCheck, started.error()));
  } else if (*started) {
    last_session_check_.set(now);
  }
}

void Account::session_check_worker(Task::Run& run) {
  auto result = fetch_me();
  run.release();
  if (!result) {
    needs_.state.publish();
    return;
  }
  if (*result) {
    apply_me(**result);
    needs_.state.publish();
    tell_time_zone();
    return;
  }
  const core::Failure failure = result->error().failure();
  if (failure.code == core::FailureCode::Auth02) {
    session_closed(true);
  } else {
    needs_.log.write(fmt::format(text::kMeFailed, failure.text()));
  }
  needs_.state.publish();
}

MeAnswer Account::fetch_me() {
  return session_request([](const core::AccountClient& client, core::Session& session) {
    return core::account::me(client, session);
  });
}

void Account::tell_time_zone() {
  if (!zone_pending_.load()) return;
  const std::optional<std::int32_t> offset = core::account::local_utc_offset();
  wait_for_sign_out();
  bool closed = false;
  {
    const lock_rank::Hold request(lock_);
    const std::optional<std::string> address = accounts_url_.get();
    if (!address) return;
    std::optional<core::Session> session = take_held_session();
    if (!session) return;
    if (zone_pending_.exchange(false)) {
      if (!offset) {
        needs_.log.write(text::kZoneUnknown);
      } else if (auto told = core::account::set_zone(client(*address), *session, *offset); told) {
        needs_.log.write(text::kZoneTold);
      } else if (const core::Failure failure = told.error().failure();
                 failure.code == core::FailureCode::Auth02) {
        closed = true;
      } else {
        needs_.log.write(fmt::format(text::kZoneNotTold, failure.text()));
      }
    }
    // The service closed it: the local sign-out below drops it; put back, it would be dropped
    // there under the same locks.
    put_back(std::move(*session), *address);
  }
  if (closed) {
    session_closed(true);
    needs_.state.publish();
  }
}

// --- sign-out --------------------------------------------------------------------------------

void Account::logout() {
  if (needs_.work.busy()) {
    needs_.state.quietly([](FrontState& s) { s.pending = PendingConfirm::kLogout; });
  } else {
    sign_out();
  }
  needs_.state.publish();
}

void Account::sign_out(Reach reach) {
  // First of all, before any request and without waiting for one: the next start of the program
  // must not find this player signed in, however soon the program ends or however long the
  // service takes to answer. A request still holding the session cannot keep it again.
  forget_kept_login();
  std::optional<core::Session> session;
  needs_.state.quietly([&](FrontState& s) {
    s.nick.reset();
    s.form.reset(FormKind::kLogin);
    s.login_not_kept = false;
    s.failure.reset();
    s.crash.reset();
    s.telegram = TelegramState{};
    s.dialog.reset();
    forget_account_notes(s);
    session = take_held_session();
  });
  forget_link();
  needs_.forget_last_work();
  if (reach == Reach::kHere) {
    // The program ends next: a thread would be cut off before the service answered. The
    // session's tokens are wiped with it.
    needs_.log.write(text::kNotToldQuitting);
    return;
  }
  // Without the session a request holds it, and signs it out itself once its call returns.
  if (!session) return;
  std::string address = accounts_url_.get().value_or(std::string());
  signing_out_.store(true);
  try {
    std::thread([this, keep = needs_.keep_alive(), session = std::move(session),
                 address = std::move(address)]() mutable {
      sign_out_worker(std::move(*session), std::move(address));
    }).detach();
  } catch (const std::system_error& error) {
    // Every later account request waits while the flag is up. The session ended with the
    // thread that did not start, its tokens wiped.
    signing_out_.store(false);
    needs_.log.write(fmt::format(text::kNotTold, error.what()));
  }
}

void Account::sign_out_worker(core::Session session, std::string address) {
  const lock_rank::Hold request(lock_);
  signing_out_.store(false);
  if (auto out = core::account::logout(client(address), std::move(session)); out) {
    needs_.log.write(text::kSignedOut);
  } else {
    needs_.log.write(fmt::format(text::kNotTold, out.error().failure().text()));
  }
}

void Account::forget_kept_login() {
  if (auto forgotten = keep_gate_.close(needs_.data); !forgotten) {
    needs_.log.write(fmt::format(text::kNotForgotten, forgotten.error().text));
  }
}

// --- the local sign-out ----------------------------------------------------------------------

void Account::session_closed(bool banner) {
  forget_kept_login();
  needs_.state.quietly([&](FrontState& s) {
    s.nick.reset();
    s.form.reset(FormKind::kLogin);
    if (banner) {
      s.form.banner = Banner{.bad = false,
                             .title = std::string(text::kClosedTitle),
                             .text = std::string(text::kClosedText)};
    }
    s.telegram = TelegramState{};
    s.dialog.reset();
    forget_account_notes(s);
    // Dropping the session wipes its tokens.
    session_.lock()->reset();
  });
  forget_link();
  needs_.forget_last_work();
}

void Account::forget_link() {
  link_generation_.fetch_add(1);
  telegram_link_.lock()->reset();
}

}  // namespace front
