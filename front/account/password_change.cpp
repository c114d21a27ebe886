// A new password by the bot's code, for the signed-in player: the request under the session,
// which the service replaces (the player stays signed in here; other computers are signed out),
// and its answer on the password dialog.
//
// Lock order: the account lock for the call only; the state lock taken twice after a success, once
// for the kept flag and once for the dialog, never across `publish`.
#include <fmt/format.h>

#include <system_error>
#include <thread>
#include <utility>

#include "core/account/session.h"
#include "core/failure.h"
#include "front/account/account.h"

namespace front {
namespace {

namespace text {
constexpr std::string_view kChanged =
    "the password is changed by a code of the bot; the login stays";
constexpr std::string_view kRefused = "the new password was refused: {}";
constexpr std::string_view kNoWorker = "the password change did not start: {}";
constexpr std::string_view kCodeInvalid =
    "Код не подошёл: проверьте его или попросите у бота новый";
}  // namespace text

}  // namespace

void Account::change_password(std::string code, platform::Secret password) {
  const std::optional<std::uint64_t> generation = submit_dialog(DialogKind::kPassword);
  if (!generation) return;
  try {
    std::thread([this, keep = needs_.keep_alive(), code = std::move(code),
                 password = std::move(password), generation = *generation]() mutable {
      password_worker(std::move(code), std::move(password), generation);
    }).detach();
  } catch (const std::system_error& error) {
    // The password went with the thread that did not start.
    needs_.log.write(fmt::format(text::kNoWorker, error.what()));
    apply_password_change(*generation, std::nullopt);
  }
}

void Account::password_worker(std::string code, platform::Secret password,
                              std::uint64_t generation) {
  PasswordAnswer answer = request_password_change(code, password.view());
  password.clear();
  apply_password_change(generation, std::move(answer));
}

PasswordAnswer Account::request_password_change(std::string_view code, std::string_view password) {
  return session_request([&](const core::AccountClient& client,
                             core::Session& session) -> std::expected<bool, core::AccountError> {
    auto changed = core::account::change_password(client, session, code, password);
    if (!changed) return std::unexpected(std::move(changed.error()));
    return session.kept;
  });
}

void Account::apply_password_change(std::uint64_t generation, PasswordAnswer answer) {
  if (answer && !*answer && answer->error().failure().code == core::FailureCode::Auth02) {
    session_closed(true);
    needs_.state.publish();
    return;
  }
  if (answer && *answer) {
    // The new session is the one in use, whoever still looks at the dialog.
    needs_.log.write(text::kChanged);
    needs_.state.quietly([&](FrontState& s) { s.login_not_kept = !**answer; });
  }
  needs_.state.change([&](FrontState& s) {
    if (link_generation_.load() != generation || !s.dialog) return;
    AccountDialogState& dialog = *s.dialog;
    dialog.busy = false;
    if (!answer) {
      dialog.banner = offline_banner();
    } else if (*answer) {
      dialog.step = DialogStep::kDone;
    } else {
      const core::AccountError& error = answer->error();
      needs_.log.write(fmt::format(text::kRefused, refusal_text(error)));
      apply_refusal(area_of(dialog), FormKind::kReset, error, now_unix());
      if (error.code() == proto::ErrorCode::kResetCodeInvalid) {
        set_field_error(area_of(dialog), FormField::kCode, text::kCodeInvalid);
      }
    }
  });
}

}  // namespace front
