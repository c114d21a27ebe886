// The account flows of the front: the sign-in screen's submissions and their workers, the rule
// that turns a refusal of the account service into form feedback, the session check and the
// sign-out. The `Front` members they use are declared in front.h.
//
// Every account thread first waits while `signing_out` is up, then holds `account_lock` for its
// service call only. A request that needs the `Session` takes it out of its slot for the call and
// puts it back, or signs it out at the service when nobody is signed in any more: the session is
// never in two places.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "core/account/client.h"
#include "core/account/session.h"
#include "front/front.h"
#include "front/state.h"
#include "front/view.h"
#include "platform/secret.h"
#include "proto/account.h"

namespace front {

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

// "Нет связи": the service could not be asked.
[[nodiscard]] Banner offline_banner();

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

// The workers of accepted submissions: ask the service at `address` and apply the answer.
void login_worker(const std::shared_ptr<Front>& front, std::string address, LoginValues values);
void register_worker(const std::shared_ptr<Front>& front, std::string address,
                     RegisterValues values);
void reset_worker(const std::shared_ptr<Front>& front, std::string address, ResetValues values);

// The client of one account request: the front's agents, the address the catalog gave, the data
// folder.
[[nodiscard]] core::AccountClient account_client(const Front& front, std::string_view address);

// Waits, in 20 ms pauses on the front's clock, while a service sign-out is in flight.
void wait_for_sign_out(Front& front);

// The session check thread's body.
void session_check_worker(const std::shared_ptr<Front>& front, Task::Run& run);
// Asks the service about the signed-in account: none when there is no address or no session
// to ask with, or when the player signed out during the call.
[[nodiscard]] std::optional<std::expected<proto::MeResponse, core::AccountError>> fetch_me(
    Front& front);
// The sign-out thread's body: tells the service with `session`, or, without one, only forgets
// the kept session.
void sign_out_worker(const std::shared_ptr<Front>& front, std::optional<core::Session> session,
                     std::string address);

}  // namespace front
