// The sign-in screen's submissions: accepting or dropping them, their workers over the account
// client, applying the answer, and the rule that turns a refusal into form feedback.
//
// Lock order: the account lock is held by a worker for its service call only and released
// before the answer is applied; the address lock and the state lock are taken one after the
// other, never nested; `apply_sign_in` takes `registered_account_`, `session_` and the state one
// at a time. Nothing here holds a lock across a publish or `check_session`.
#include "front/account/account.h"

#include <fmt/format.h>

#include <limits>
#include <system_error>
#include <thread>
#include <utility>

#include "core/failure.h"
#include "front/view/main_view.h"

namespace front {
namespace {

namespace text {
constexpr std::string_view kSignedIn = "signed in as {}";
constexpr std::string_view kSignedInReset = "signed in as {} with a new password";
constexpr std::string_view kRefused = "the accounts service refused: {}";
constexpr std::string_view kVerdict = "{}: {}";
constexpr std::string_view kNoWorker = "the account request did not start: {}";
constexpr std::string_view kOfflineTitle = "Нет связи";
constexpr std::string_view kOfflineText =
    "Сервис аккаунтов недоступен: проверьте интернет и повторите";
constexpr std::string_view kNoListTitle = "Список серверов не загружен";
constexpr std::string_view kNoListText = "{} · {}";
constexpr std::string_view kInviteInvalid =
    "Код не подошёл: проверьте его или попросите новый у того, кто пригласил";
constexpr std::string_view kUsernameInvalid = "Ник — от 3 до 16 знаков: латиница, цифры и «_»";
constexpr std::string_view kPasswordWeak =
    "Слишком простой пароль: его часто подбирают. Возьмите фразу из нескольких слов";
constexpr std::string_view kTermsRequired = "Нужно принять правила сервера";
constexpr std::string_view kConsentRequired = "Нужно согласие на обработку персональных данных";
constexpr std::string_view kUsernameTaken = "Этот ник уже занят — выберите другой";
constexpr std::string_view kResetCodeInvalid =
    "Код не подошёл: проверьте ник и код или попросите у бота новый";
constexpr std::string_view kBannedTitle = "Аккаунт заблокирован";
constexpr std::string_view kFailureCode = "Код {}";
constexpr std::string_view kTooManyTitle = "Слишком много попыток";
constexpr std::string_view kTooManyField = "Слишком много попыток. {}";
constexpr std::string_view kWait = "Попробуйте через {} мин";
}  // namespace text

// The refusals that are the service's verdict on one field of what was typed, and what that
// field then says.
struct FieldRefusal {
  proto::ErrorCode code;
  FormField field;
  std::string_view text;
};
// Not constexpr: a wrong nick or password says what the failure AUTH-01 says, from its table.
const FieldRefusal kFieldRefusals[] = {
    {proto::ErrorCode::kInviteInvalid, FormField::kInvite, text::kInviteInvalid},
    {proto::ErrorCode::kUsernameInvalid, FormField::kUsername, text::kUsernameInvalid},
    {proto::ErrorCode::kPasswordWeak, FormField::kPassword, text::kPasswordWeak},
    {proto::ErrorCode::kTermsRequired, FormField::kTerms, text::kTermsRequired},
    {proto::ErrorCode::kConsentRequired, FormField::kConsent, text::kConsentRequired},
    {proto::ErrorCode::kInvalidCredentials, FormField::kPassword,
     core::failure::message(core::FailureCode::Auth01)},
    {proto::ErrorCode::kUsernameTaken, FormField::kUsername, text::kUsernameTaken},
    {proto::ErrorCode::kResetCodeInvalid, FormField::kCode, text::kResetCodeInvalid},
};

const FieldRefusal* field_refusal(const core::AccountError& error) {
  const std::optional<proto::ErrorCode> code = error.code();
  if (!code) return nullptr;
  for (const FieldRefusal& each : kFieldRefusals) {
    if (each.code == *code) return &each;
  }
  return nullptr;
}

constexpr std::uint64_t kDefaultWait = 60;
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

void set_error(FormArea area, FormField field, std::string_view text) {
  area.errors.insert_or_assign(field, std::string(text));
}

void set_banner(FormArea area, std::string_view title, std::string text) {
  area.banner = Banner{.bad = true, .title = std::string(title), .text = std::move(text)};
}

// The attempt lock: `now` + the wait, never past the last second there is.
void lock_attempts(FormArea area, FormKind kind, std::optional<std::uint64_t> retry_after,
                   std::uint64_t now) {
  const std::uint64_t wait = retry_after.value_or(kDefaultWait);
  area.locked_until = wait > kMax - now ? kMax : now + wait;
  const std::uint64_t minutes = std::max<std::uint64_t>(1, wait / 60 + (wait % 60 != 0 ? 1 : 0));
  const std::string wait_text = fmt::format(text::kWait, minutes);
  switch (kind) {
    case FormKind::kRegister:
      set_banner(area, text::kTooManyTitle, wait_text);
      break;
    case FormKind::kLogin:
      set_error(area, FormField::kPassword, fmt::format(text::kTooManyField, wait_text));
      break;
    case FormKind::kReset:
      set_error(area, FormField::kCode, fmt::format(text::kTooManyField, wait_text));
      break;
  }
}

}  // namespace

std::string refusal_text(const core::AccountError& error) {
  core::Failure failure = error.failure();
  if (field_refusal(error) == nullptr || failure.code != core::FailureCode::Acc01) {
    return failure.text();
  }
  // The service's message in the service's texts' form: one line, so that a message cannot
  // write lines of its own into the log.
  const proto::ErrorDetail& refused = *error.detail();
  return fmt::format(text::kVerdict, proto::as_str(refused.code),
                     core::account::service_text(refused.message));
}

Banner offline_banner() {
  return Banner{.bad = true,
                .title = std::string(text::kOfflineTitle),
                .text = std::string(text::kOfflineText)};
}

void apply_refusal(FormArea area, FormKind kind, const core::AccountError& error,
                   std::uint64_t now) {
  using proto::ErrorCode;
  if (const FieldRefusal* at = field_refusal(error)) {
    return set_error(area, at->field, at->text);
  }
  switch (error.code().value_or(ErrorCode::kUnknown)) {
    case ErrorCode::kAccountBanned:
      return set_banner(area, text::kBannedTitle, error.failure().detail);
    case ErrorCode::kRateLimited:
      return lock_attempts(area, kind, error.detail()->retry_after, now);
    default:
      break;
  }
  const core::FailureCode code = error.failure().code;
  set_banner(area, core::failure::message(code),
             fmt::format(text::kFailureCode, core::failure::code_text(code)));
}

// --- accepting a submission -----------------------------------------------------------------

// Without the account service's address: the catalog that names it failed, and the banner
// names that failure as the main screen would (its code included); while the catalog is still
// awaited, the service is unreachable as far as the player can tell.
Banner no_address_banner(const FrontState& state, std::uint64_t now) {
  if (!std::holds_alternative<CatalogState::Failed>(state.listing.value) &&
      !std::holds_alternative<CatalogState::NewerLauncherNeeded>(state.listing.value)) {
    return offline_banner();
  }
  const ReadyLine line = button_line(state, now).line;
  return Banner{.bad = true,
                .title = std::string(text::kNoListTitle),
                .text = fmt::format(text::kNoListText, line.title, line.detail)};
}

// Steps 2 to 5 of every submission.
bool Account::accept(FormKind kind, bool has_address) {
  const bool accepted = needs_.state.quietly([&](FrontState& s) {
    if (s.form.locks(kind, now_unix()) || s.form.busy || s.nick) return false;
    s.form.reset(kind);
    if (has_address) {
      s.form.busy = true;
    } else {
      s.form.banner = no_address_banner(s, now_unix());
    }
    return true;
  });
  if (!accepted) return false;
  needs_.state.publish();
  return has_address;
}

// A worker that cannot start leaves the form as after a request without an answer; its values,
// password included, end with the failed start.
template <class Body>
void Account::start_worker(FormKind kind, Body body) {
  try {
    std::thread(std::move(body)).detach();
  } catch (const std::system_error& error) {
    needs_.log.write(fmt::format(text::kNoWorker, error.what()));
    needs_.state.change([&](FrontState& s) {
      s.form.busy = false;
      apply_refusal(area_of(s.form), kind, core::AccountError::unavailable(error.what()),
                    now_unix());
    });
  }
}

// Steps 1 to 4 of every worker.
template <class Call>
std::expected<core::Session, core::AccountError> Account::ask(Call call) {
  wait_for_sign_out();
  const lock_rank::Hold request(lock_);
  return call();
}

// --- the commands ----------------------------------------------------------------------------

void Account::login(std::string username, platform::Secret password) {
  std::optional<std::string> address = accounts_url_.get();
  if (!accept(FormKind::kLogin, address.has_value())) return;
  start_worker(FormKind::kLogin,
               [this, keep = needs_.keep_alive(), address = std::move(*address),
                values = LoginValues{std::move(username), std::move(password)}]() mutable {
                 login_worker(std::move(address), std::move(values));
               });
}

void Account::register_account(std::string invite, std::string username, platform::Secret password,
                               bool accept_terms, bool accept_consent) {
  std::optional<std::string> address = accounts_url_.get();
  if (!accept(FormKind::kRegister, address.has_value())) return;
  start_worker(FormKind::kRegister,
               [this, keep = needs_.keep_alive(), address = std::move(*address),
                values = RegisterValues{std::move(invite), std::move(username), std::move(password),
                                        accept_terms, accept_consent}]() mutable {
                 register_worker(std::move(address), std::move(values));
               });
}

void Account::reset(std::string username, std::string code, platform::Secret password) {
  std::optional<std::string> address = accounts_url_.get();
  if (!accept(FormKind::kReset, address.has_value())) return;
  start_worker(FormKind::kReset, [this, keep = needs_.keep_alive(), address = std::move(*address),
                                  values = ResetValues{std::move(username), std::move(code),
                                                       std::move(password)}]() mutable {
    reset_worker(std::move(address), std::move(values));
  });
}

// --- the workers -----------------------------------------------------------------------------

void Account::login_worker(std::string address, LoginValues values) {
  auto result = ask([&] {
    return core::account::login(client(address), values.username, values.password.view());
  });
  values = {};
  apply_sign_in(FormKind::kLogin, std::move(result));
}

void Account::register_worker(std::string address, RegisterValues values) {
  auto result = ask([&] {
    return core::account::register_account(client(address), values.username, values.password.view(),
                                           values.invite, values.accept_terms,
                                           values.accept_consent);
  });
  values = {};
  apply_sign_in(FormKind::kRegister, std::move(result));
}

void Account::reset_worker(std::string address, ResetValues values) {
  auto result = ask([&] {
    return core::account::reset_password(client(address), values.username, values.code,
                                         values.password.view());
  });
  values = {};
  apply_sign_in(FormKind::kReset, std::move(result));
}

// --- the answer ------------------------------------------------------------------------------

void Account::apply_sign_in(FormKind kind,
                            std::expected<core::Session, core::AccountError> result) {
  if (!result) {
    needs_.log.write(fmt::format(text::kRefused, refusal_text(result.error())));
    needs_.state.change([&](FrontState& s) {
      s.form.busy = false;
      apply_refusal(area_of(s.form), kind, result.error(), now_unix());
    });
    return;
  }
  core::Session& session = *result;
  const std::string nick = session.account.username;
  const bool kept = session.kept;
  needs_.log.write(kind == FormKind::kReset ? fmt::format(text::kSignedInReset, nick)
                                            : fmt::format(text::kSignedIn, nick));
  registered_account_.set(
      kind == FormKind::kRegister ? std::optional<std::string>(session.account.id) : std::nullopt);
  session_.set(std::move(session));
  zone_pending_.store(true);
  needs_.state.quietly([&](FrontState& s) {
    s.nick = nick;
    s.form.reset(FormKind::kLogin);
    forget_account_notes(s);
    s.telegram = TelegramState{};
    s.login_not_kept = !kept;
  });
  check_session();
  needs_.state.publish();
}

}  // namespace front
