// `Account`: the player's account in the launcher, the one owner of the session and of every
// request made with it. The sign-in screen's submissions and their workers, the rule that turns a
// refusal of the account service into form feedback, the session check, the time zone told once
// per sign-in, the sign-out, the account menu and its dialogs, the Telegram link with its wait
// for the bot, and the password change by the bot's code.
//
// It reaches the rest of the front only through what it is given: the state through `Changes`,
// the launcher log, the shell (to open addresses), the work slot (a sign-out asks first while a
// work runs), the data folder, the agents and the brand, and a callback that forgets the last
// work's kind on a sign-out. Its own values: the session, the accounts service's address (set by
// the catalog), the kept bot link, the account lock and the sign-out flag, which the self-update
// also respects (`request_lock`, `signing_out`).
//
// A sign-out forgets the kept login before anything else, without waiting for any request:
// through the keep gate, which also keeps a request that still holds the player's session from
// keeping it again. Only then is the service told, on a thread that carries the session.
// Every account thread first waits while a sign-out's thread runs (`signing_out`), then holds
// the account lock for its service call only. A request that needs the `Session` takes it out of
// its slot for the call and puts it back, or signs it out at the service when nobody is signed in
// any more: the session is never in two places. The dialogs' requests carry the submission's
// generation (raised whenever the dialog changes): an answer reaches the dialog only while its
// generation is still current. Every thread holds the owner alive for its run, except the wait
// for the bot, which holds it weakly. The passwords and the bot link live in `platform::Secret`s
// (the link, when the desktop did not open it, also in the state's note, in wiping memory);
// none of them is ever logged.
//
// Locks, in the front's lock order (front.h): `lock_` before `accounts_url_`, `session_`, the
// state, the cross-process lock file "session.lock", the keep gate and the credential vault; the
// state before `session_` and `telegram_link_`; `last_session_check_`, `registered_account_` and
// `link_wait_` alone. The keep gate, like the vault, comes after any front lock held when it is
// taken (`lock_`, or the work's folder lock for the local sign-out after a work); the sign-outs
// take it before the state and never behind `lock_`. None is held across a network call but
// `lock_`, nor across a publish.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/account/client.h"
#include "core/account/session.h"
#include "core/files/data_dir.h"
#include "core/net/http.h"
#include "front/args.h"
#include "front/changes.h"
#include "front/guarded.h"
#include "front/launcher_log.h"
#include "front/lock_rank.h"
#include "front/shell.h"
#include "front/state.h"
#include "front/task.h"
#include "front/view/view.h"
#include "platform/clock.h"
#include "platform/secret.h"
#include "proto/account.h"
#include "proto/brand.h"

namespace front {

namespace testing {
class FrontWorld;  // testing/front_world.h
}

// The part of a form that a refusal writes: the sign-in form's, or an account dialog's.
struct FormArea {
  std::optional<Banner>& banner;
  std::map<FormField, std::string>& errors;
  std::uint64_t& locked_until;
};
[[nodiscard]] inline FormArea area_of(FormState& form) {
  return {form.banner, form.errors, form.locked_until};
}
[[nodiscard]] inline FormArea area_of(AccountDialogState& dialog) {
  return {dialog.banner, dialog.errors, dialog.locked_until};
}

// Shows `error` on `area` as a field error, a banner or the attempt lock, `kind` choosing where
// the lock's wait text goes. `now` is in Unix seconds; the lock's end never wraps.
void apply_refusal(FormArea area, FormKind kind, const core::AccountError& error,
                   std::uint64_t now);
// What the log says of a refusal: the failure it makes (its code, message and detail), except
// for a refusal shown at a field of the form (a wrong invite, a taken nick), the service's
// verdict on what was typed. Such a refusal converts to the catch-all ACC-01, whose message says
// that the service does not answer; the log names it by the service's own code and message
// instead ("invite_invalid: …"), so that support reads what happened.
[[nodiscard]] std::string refusal_text(const core::AccountError& error);
// `text` replaces the field's earlier error.
void set_field_error(FormArea area, FormField field, std::string_view text);

// "Нет связи": the service could not be asked.
[[nodiscard]] Banner offline_banner();

// Take back the note of an address the desktop did not open once its place goes: the account's
// places (the sign-in forms and the dialog) with a sign-in or sign-out, the dialog's with the
// dialog's next step. The update card's note is not the account's.
void forget_account_notes(FrontState& locked);
void forget_dialog_note(FrontState& locked);

// What each form sends; the password is wiped when the value is released.
struct LoginValues {
  std::string username;
  platform::Secret password;
};
struct RegisterValues {
  std::string invite;
  std::string username;
  platform::Secret password;
  bool accept_terms = false;
  bool accept_consent = false;
};
struct ResetValues {
  std::string username;
  std::string code;
  platform::Secret password;
};

// A bot link the account service gave, not yet checked; the address is wiped when released.
struct BotLink {
  platform::Secret url;
  std::uint64_t expires_in = 0;  // seconds from the answer
};
// The answer of a link request: none when there was no service address or no session, or when
// the player signed out during the call.
using LinkAnswer = std::optional<std::expected<BotLink, core::AccountError>>;
// The answer of a password change: whether the credential store kept the new session; none as
// for a link.
using PasswordAnswer = std::optional<std::expected<bool, core::AccountError>>;
// The answer about the signed-in account; none as for a link.
using MeAnswer = std::optional<std::expected<proto::MeResponse, core::AccountError>>;

// Whether the service's link `now` is the one made during a wait that began at `wait_started`
// with the Telegram state `before` (linked at `before_linked_at`). With the state not known, a
// link at most a day older than the wait counts.
[[nodiscard]] bool link_counts(const TelegramState& before, std::uint64_t before_linked_at,
                               std::uint64_t wait_started, const proto::TelegramLink& now);

// The sum of two Unix times or durations, held at the last second there is.
[[nodiscard]] constexpr std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > ~std::uint64_t{0} - b ? ~std::uint64_t{0} : a + b;
}

class Account {
 public:
  // What the account is given; every reference outlives it.
  struct Needs {
    const core::DataDir& data;  // the kept session, the asked list, the clock and the threads
    const proto::Brand& brand;  // the bot and the documents the menu opens
    const core::Agents& agents;
    LauncherLog& log;
    Changes& state;
    Shell& shell;
    const WorkSlot& work;
    // Forgets the kind of the last work, so that no Retry outlives a sign-out.
    std::function<void()> forget_last_work;
    // A reference that keeps the account's owner alive, held by each account thread for its run.
    std::function<std::shared_ptr<const void>()> keep_alive;
  };

  // How far a sign-out reaches.
  enum class Reach : std::uint8_t {
    kService,  // this computer at once, then the account service on a thread of its own
    kHere,     // this computer only, the kept login included, before returning: the program ends
  };

  // The pause between two questions of a link wait.
  static constexpr std::chrono::milliseconds kLinkRound{3000};

  explicit Account(Needs needs);
  Account(const Account&) = delete;
  Account& operator=(const Account&) = delete;

  // --- the page's commands ---------------------------------------------------------------------

  // The sign-in screen's three commands. Each is dropped (its password wiped, nothing
  // published) while the attempt lock holds its form, a request of the form runs or a player is
  // signed in; otherwise the form is reset to it and, with a known account service, its worker
  // is started, else the offline banner is shown.
  void login(std::string username, platform::Secret password);
  void register_account(std::string invite, std::string username, platform::Secret password,
                        bool accept_terms, bool accept_consent);
  void reset(std::string username, std::string code, platform::Secret password);
  // The `logout` command: asks first while a work runs, else signs out; publishes.
  void logout();
  // The `account_act` command: opens or closes a dialog, opens the kept bot link again, the bot
  // or one of the brand's documents; publishes in every case.
  void account_act(AccountAct act);
  // The `link_telegram` command.
  void link_telegram(platform::Secret password);
  // The `change_password` command.
  void change_password(std::string code, platform::Secret password);

  // --- what the rest of the front asks ---------------------------------------------------------

  // Starts a session check unless nobody is signed in, no account service is known or a check
  // runs already.
  void check_session();
  // When the last session check started; none before the first.
  [[nodiscard]] std::optional<std::chrono::steady_clock::time_point> last_session_check();
  // The accounts service's address the catalog gave.
  void set_accounts_url(std::optional<std::string> url);
  // The player's sign-out: forgets the kept login and everything of the account before it
  // returns, waiting for no request, then tells the service on a thread of its own (the session's
  // holder does, when a request has it out), or nothing when the program is ending. Does not
  // publish.
  void sign_out(Reach reach = Reach::kService);
  // Local sign-out after the account service closed the session: clears the name, the form,
  // the account dialog and the Telegram state, shows the "sign in again" banner when asked,
  // drops the session, forgets the bot link, the last work kind and the kept session. Does not
  // publish.
  void session_closed(bool banner);
  // The session out of its slot, under the account lock, for a caller that uses it for a while
  // (the play) and gives it back with `restore_session`; none when nobody is signed in.
  [[nodiscard]] std::optional<core::Session> take_session();
  // Puts `session` in its slot, dropping (and so wiping) whatever the slot held: the session kept
  // from an earlier run, or one a caller took.
  void restore_session(std::optional<core::Session> session);
  // The client of one account request: the agents, the address the catalog gave, the data
  // folder, and the gate a sign-out closes, so that a request still holding a session (the play's
  // own, for one) cannot keep it again once the player has left.
  [[nodiscard]] core::AccountClient client(std::string_view address) const;
  // Shuts the kept login out of the credential store: forgets it, and no session begun before is
  // kept again. Logs a failure. Does not publish.
  void forget_kept_login();
  // The account lock and the sign-out flag, for the self-update, which never cuts an account
  // request half-way.
  [[nodiscard]] lock_rank::Mutex& request_lock() { return lock_; }
  [[nodiscard]] const std::atomic<bool>& signing_out() const { return signing_out_; }

 private:
  friend class testing::FrontWorld;  // reaches the account's marks for its own tests

  // --- the sign-in (account_flows.cpp) --------------------------------------------------------

  // Drops a submission, or resets the form to `kind` and shows either `busy` (with an address)
  // or the offline banner, then publishes. True when the worker is to start.
  bool accept(FormKind kind, bool has_address);
  // Starts a submission's worker on a thread of its own.
  template <class Body>
  void start_worker(FormKind kind, Body body);
  // Waits out a sign-out, then makes the call under the account lock.
  template <class Call>
  std::expected<core::Session, core::AccountError> ask(Call call);
  // The workers of accepted submissions: ask the service at `address` and apply the answer.
  void login_worker(std::string address, LoginValues values);
  void register_worker(std::string address, RegisterValues values);
  void reset_worker(std::string address, ResetValues values);
  // The end of a submission, on its worker: signs the player in with the session or shows the
  // refusal on the form; publishes.
  void apply_sign_in(FormKind kind, std::expected<core::Session, core::AccountError> result);

  // --- the session check, the time zone and the sign-out (session_check.cpp) ------------------

  // Waits, in 20 ms pauses on the clock, while a service sign-out is in flight.
  void wait_for_sign_out();
  // Puts `session` back while a player is signed in (dropping whatever the slot holds), else
  // signs it out at the service, logging when that fails. True when it went back.
  bool put_back(core::Session session, std::string_view address);
  // The session out of its slot, or none; the caller holds the account lock.
  [[nodiscard]] std::optional<core::Session> take_held_session();
  // One account request with the signed-in session: waits out a sign-out, holds the account
  // lock, and runs `call` with the client and the session taken out of its slot. None when there
  // is no address or no session, or when the player signed out meanwhile (the session, which
  // `call` may have replaced, is then signed out at the service).
  template <class Call>
  auto session_request(Call call)
      -> std::optional<decltype(call(std::declval<const core::AccountClient&>(),
                                     std::declval<core::Session&>()))>;
  // The session check thread's body.
  void session_check_worker(Task::Run& run);
  // Asks the service about the signed-in account.
  [[nodiscard]] MeAnswer fetch_me();
  // Tells the service this computer's UTC offset, once per sign-in.
  void tell_time_zone();
  // The sign-out thread's body: tells the service with `session`, after the requests before it.
  void sign_out_worker(core::Session session, std::string address);
  // Forgets the bot link: raises the generation (so stale answers are dropped) and wipes the
  // kept link.
  void forget_link();

  // --- the account menu (account_menu.cpp) ----------------------------------------------------

  // Opens a fresh dialog of `kind` (the link dialog for a password while no Telegram is linked)
  // when one may open; asks the service about the account when its Telegram is not known yet.
  // Does not publish.
  void open_dialog(DialogKind kind);
  // Accepts a submission of the open dialog of `kind` when it asks, is idle and not locked:
  // marks it busy, publishes and gives the submission's generation. None changes nothing.
  [[nodiscard]] std::optional<std::uint64_t> submit_dialog(DialogKind kind);
  // Opens the one-time prompt's link dialog in `locked` (the state, held by the caller) and
  // raises the generation.
  void open_asked_link_dialog(FrontState& locked);

  // How the log names an address the desktop did not open.
  enum class Secrecy : std::uint8_t {
    kPublic,   // by itself: the bot, the documents
    kBotLink,  // as "the link to the bot" alone: it signs its holder in
  };
  // Hands `address`, pressed for at `place`, to the desktop, and takes back the note of an
  // address before. When the desktop does not take it, the log says why, and the place shows the
  // address to copy while it is still there: the sign-in screen for its forms; for the dialog,
  // the dialog of `generation` (the one pressed in), waiting for the bot when it is the bot's
  // link. True when it opened. Does not publish; the caller holds no lock.
  bool open_for_player(std::string_view address, LinkPlace place, std::uint64_t generation,
                       Secrecy secrecy);

  // --- the Telegram link (telegram.cpp) -------------------------------------------------------

  // The thread body of an accepted link submission; the password is wiped when it ends.
  void link_worker(platform::Secret password, std::uint64_t generation);
  // Asks the service for a bot link with the account's password.
  [[nodiscard]] LinkAnswer request_link(std::string_view password);
  // The end of a link request of `generation`: opens a bot link of the edition and starts the
  // wait, or shows why not. An answer of an older generation is dropped.
  void apply_link(std::uint64_t generation, LinkAnswer answer);
  // The wait for the bot: every `period` on `clock`, while the owner lives (`alive`) and the
  // dialog of `generation` waits, asks the service about the account until the link shows or
  // runs out. Marks `end` when it stops.
  void link_poll_worker(const std::weak_ptr<const void>& alive, std::uint64_t generation,
                        platform::clock::Clock& clock, std::chrono::milliseconds period,
                        const std::shared_ptr<ThreadEnd>& end);
  // One round of the wait; false when the wait is over.
  bool poll_round(std::uint64_t generation);
  // Takes the kept link out and wipes it while `generation` is current; the caller holds the
  // state lock.
  void drop_kept_link(std::uint64_t generation);
  // The refusal of a link request on the dialog's form.
  void show_refusal(AccountDialogState& dialog, const core::AccountError& error);
  // The wait of `generation` ran out, or found the link made; each publishes.
  void link_expired(std::uint64_t generation);
  void link_confirmed(std::uint64_t generation);
  // Takes the service's account answer as the Telegram state and asks once per account and
  // computer to link a Telegram. Does not publish.
  void apply_me(const proto::MeResponse& me);

  // --- the password change (password_change.cpp) ----------------------------------------------

  // The thread body of an accepted password submission; the password is wiped when it ends.
  void password_worker(std::string code, platform::Secret password, std::uint64_t generation);
  // Asks the service to set `password` by the bot's `code` under the signed-in session, which is
  // replaced by the service's new one.
  [[nodiscard]] PasswordAnswer request_password_change(std::string_view code,
                                                       std::string_view password);
  // The end of a password change of `generation`.
  void apply_password_change(std::uint64_t generation, PasswordAnswer answer);

  [[nodiscard]] platform::clock::Clock& clock() const { return needs_.data.env().clock; }
  // The wall clock in Unix seconds.
  [[nodiscard]] std::uint64_t now_unix() const;

  Needs needs_;

  // One account request at a time.
  lock_rank::Mutex lock_ ACQUIRED_BEFORE(accounts_url_, session_){lock_rank::Rank::kAccount};
  Guarded<std::optional<std::string>> accounts_url_{lock_rank::Rank::kAccountsUrl};
  Guarded<std::optional<core::Session>> session_{lock_rank::Rank::kSession};
  // Closed by each sign-out; every client of the account's requests carries it.
  core::KeepGate keep_gate_;
  // wiped when released
  Guarded<std::optional<platform::Secret>> telegram_link_{lock_rank::Rank::kTelegramLink};
  Guarded<std::optional<std::chrono::steady_clock::time_point>> last_session_check_{
      lock_rank::Rank::kLastSessionCheck};
  // signed in by registration
  Guarded<std::optional<std::string>> registered_account_{lock_rank::Rank::kRegisteredAccount};
  // The end of the last link wait started, so that its owner may wait for it; null before.
  Guarded<std::shared_ptr<const ThreadEnd>> link_wait_{lock_rank::Rank::kLinkWait};

  std::atomic<std::uint64_t> link_generation_{0};  // raised when the account dialog changes
  // Raised by each sign-out and lowered by its thread once it holds the account lock, so every
  // request started after a sign-out reaches the service after it.
  std::atomic<bool> signing_out_{false};
  std::atomic<bool> zone_pending_{true};  // the time zone is still to be told
  Task me_task_;                          // the session check (GET /me)
};

template <class Call>
auto Account::session_request(Call call)
    -> std::optional<decltype(call(std::declval<const core::AccountClient&>(),
                                   std::declval<core::Session&>()))> {
  wait_for_sign_out();
  const lock_rank::Hold request(lock_);
  const std::optional<std::string> address = accounts_url_.get();
  if (!address) return std::nullopt;
  std::optional<core::Session> session = take_held_session();
  if (!session) return std::nullopt;
  auto result = call(client(*address), *session);
  if (!put_back(std::move(*session), *address)) return std::nullopt;
  return result;
}

}  // namespace front
