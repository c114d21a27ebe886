// The main view builder; see main_view.h. Every Russian text of the main screen outside the
// panels is in the table below.
#include "front/view/main_view.h"

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <limits>
#include <string>
#include <utility>
#include <variant>

#include "core/files/files.h"
#include "front/view/panels.h"
#include "front/view/wording.h"
#include "proto/utf8.h"

namespace front {
namespace {

namespace text {
// Phases.
constexpr std::string_view kHeldLabel = "Игра уже запущена";
constexpr std::string_view kHeldTitle = "Игра от прежнего запуска ещё открыта";
constexpr std::string_view kHeldDetail = "Закройте её, чтобы начать заново";
constexpr std::string_view kCloseGame = "Закрыть игру";
constexpr std::string_view kLoadLabel = "Загрузка";
constexpr std::string_view kRepairLabel = "Исправление";
// The braces in these texts are filled by fmt::format in order, so a reworded text must not have
// more of them than its caller passes, nor swap their meaning. Here they are the size done of the
// total, then the speed.
constexpr std::string_view kWithSpeed = "{} · {}";
constexpr std::string_view kLeft = "Осталось {}";
constexpr std::string_view kCounting = "Считаю, сколько осталось";
constexpr std::string_view kCancel = "Отменить";
constexpr std::string_view kPlacingLabel = "Подготовка";
constexpr std::string_view kPlacingTitle = "Раскладываю файлы по местам";
constexpr std::string_view kPlacingDetail = "Ещё немного";
constexpr std::string_view kLaunchLabel = "Запуск";
constexpr std::string_view kLaunchTitle = "Игра запускается";
constexpr std::string_view kLaunchDetail = "Окно игры откроется само";
constexpr std::string_view kInGameLabel = "В игре";
// Takes the length of the session first, then the title of the world.
constexpr std::string_view kSession = "Сеанс {} · {}";
constexpr std::string_view kBackAfterGame = "Лаунчер вернётся после игры";
constexpr std::string_view kNoHeartbeat = "Нет связи с сервисом аккаунтов";
constexpr std::string_view kHeartbeatRetry = "Игра продолжается: лаунчер повторяет";
constexpr std::string_view kEndingLabel = "Завершение";
constexpr std::string_view kEndingTitle = "Игра закрылась";
constexpr std::string_view kEndingDetail = "Лаунчер завершает сеанс";
constexpr std::string_view kClosingLabel = "Закрываю игру";
constexpr std::string_view kClosingTitle = "Игра прежнего запуска закрывается";
constexpr std::string_view kClosingDetail = "Это займёт несколько секунд";
// The catalog.
constexpr std::string_view kConnecting = "Подключение";
constexpr std::string_view kLoadingList = "Загружаю список серверов";
constexpr std::string_view kFewSeconds = "Обычно это пара секунд";
constexpr std::string_view kNewerLabel = "Нужен новый лаунчер";
constexpr std::string_view kNewerTitle = "Эта версия лаунчера устарела";
constexpr std::string_view kNewerDetail = "Скачайте новую на сайте сети";
constexpr std::string_view kStaleLabel = "Список серверов устарел";
constexpr std::string_view kStaleTitle = "Попробуйте немного позже";
constexpr std::string_view kRetry = "Повторить";
constexpr std::string_view kOfflineLabel = "Нет связи · Повторить";
constexpr std::string_view kOfflineTitle = "Нет связи. Проверьте интернет";
constexpr std::string_view kCheckingLabel = "Проверка файлов";
constexpr std::string_view kCheckingFiles = "Сверяю {} с сервером";
constexpr std::string_view kCheckingAny = "Сверяю файлы с сервером";
constexpr std::string_view kUnderMinute = "Обычно меньше минуты";
// Failures.
constexpr std::string_view kErrorLabel = "Ошибка · {}";
constexpr std::string_view kCode = "Код {}";
constexpr std::string_view kVerifyFiles = "Проверить файлы";
constexpr std::string_view kLowSpace = "Мало места на диске";
constexpr std::string_view kSpaceNeeded = "Нужно {}, свободно {}";
// The third value is the path of the disk, shortened by as_in_game_folder when it lies below the
// game folder.
constexpr std::string_view kSpaceNeededOn = "Нужно {}, свободно {} на диске «{}»";
constexpr std::string_view kFreeSpace = "Освободите место или измените папку игры";
// Separates the readable reason from a bracketed tail in the detail of a Game02 failure;
// failure_line cuts the text at its last occurrence.
constexpr std::string_view kRefusedMark = " [";
// The build check.
constexpr std::string_view kReadingBuild = "Читаю сборку сервера";
constexpr std::string_view kPlayLabel = "Играть";
constexpr std::string_view kChecked = "Файлы проверены {}";
constexpr std::string_view kAllReady = "Всё готово к запуску";
constexpr std::string_view kRestartLabel = "Сервер перезапускается";
constexpr std::string_view kBackIn = "Вернётся примерно {}";
constexpr std::string_view kBackSoon = "Сервер скоро вернётся";
constexpr std::string_view kButtonWakes = "Кнопка включится сама";
constexpr std::string_view kInstallLabel = "Установить";
constexpr std::string_view kNotDownloaded = "Игра ещё не скачана · {}";
constexpr std::string_view kFetchAhead = "Сервер перезапускается — скачать можно заранее";
constexpr std::string_view kFree = "Свободно {}";
constexpr std::string_view kIntoFolder = "Скачается в папку игры";
constexpr std::string_view kUpdateSized = "Обновить · {}";
constexpr std::string_view kUpdateLabel = "Обновить";
constexpr std::string_view kNewBuild = "Вышла сборка {}";
constexpr std::string_view kBuild = "Сборка {}";
constexpr std::string_view kNeededFiles = "Нужна для входа · {}";
constexpr std::string_view kNeeded = "Нужна для входа";
constexpr std::string_view kUpdateAhead = "Сервер перезапускается — обновить можно заранее";
// The world card and the console.
constexpr std::string_view kKicker = "Сервер Minecraft 26.3 · свои моды · закрытый тест";
constexpr std::string_view kNumber = "Мир 01";
constexpr std::string_view kChecking = "Проверка";
constexpr std::string_view kNeedsUpdate = "Нужно обновление";
constexpr std::string_view kNoLink = "Нет связи";
constexpr std::string_view kError = "Ошибка";
constexpr std::string_view kRestarting = "Перезапуск";
constexpr std::string_view kOnline = "В сети";
constexpr std::string_view kNotAnswering = "Не отвечает";
constexpr std::string_view kNone = "—";
constexpr std::string_view kMs = "{} мс";
// The rest of the view.
constexpr std::string_view kNotKept =
    "Не удалось сохранить вход: пароль придётся вводить при каждом запуске";
constexpr std::string_view kBot = "@{}";
// An address the desktop did not open, shown to be copied: a web address, or a folder.
constexpr std::string_view kLinkNotOpened =
    "Система не смогла открыть ссылку. Скопируйте её и откройте в браузере:";
constexpr std::string_view kFolderNotOpened = "Система не смогла открыть папку. Она здесь:";
// Decides the wording in link_note: an address with this prefix is called a link, anything else a
// folder.
constexpr std::string_view kWebAddress = "https://";
}  // namespace text

// A path as the player finds it from the game folder they chose ("instances/s1/config"), or
// whole when it lies elsewhere.
std::string as_in_game_folder(const std::filesystem::path& path,
                              const std::filesystem::path& root) {
  // lexically_relative compares the paths as text and does not touch the disk, so it works for a
  // path that no longer exists. It gives an empty path when the two cannot be related.
  const std::filesystem::path inside = path.lexically_relative(root);
  // With the root /games, /games/instances/s1 gives "instances/s1" and is shown so. /other/x gives
  // "../other/x", whose first part shows that it lies outside, and the root itself gives "."; both
  // are shown whole, as is any path while no root is set.
  const bool under = !root.empty() && !inside.empty() && inside != "." && *inside.begin() != "..";
  return core::files::display(under ? inside : path);
}

// A confirmation by the phase (rows) and what is pending (quit, logout).
struct ConfirmTexts {
  // Views into string literals, so the tables below can be constexpr and confirmation() copies the
  // texts out.
  std::string_view title;
  std::string_view text;
  std::string_view yes;
};
// In this table and the two below, entry 0 is for quitting and entry 1 for logging out.
// confirmation() picks by that index, so the order must stay the same in all three.
constexpr ConfirmTexts kConfirmGame[] = {
    {"Закрыть игру и выйти?", "Игра закроется, а сеанс на сервере завершится", "Закрыть и выйти"},
    {"Закрыть игру и выйти из аккаунта?", "Игра закроется, а сеанс на сервере завершится",
     "Закрыть и выйти"},
};
// A cut download keeps for sure only what had arrived whole: a content of 8 MiB or less
// starts again from 0 next time (game/build/fetch.h), so nothing promises that it goes on.
constexpr ConfirmTexts kConfirmDownload[] = {
    {"Прервать загрузку и выйти?", "Файлы, скачанные целиком, сохранятся", "Выйти"},
    {"Прервать загрузку и выйти из аккаунта?", "Файлы, скачанные целиком, сохранятся", "Выйти"},
};
// Used for the phases that are neither a game nor a download, idle among them.
constexpr ConfirmTexts kConfirmOther[] = {
    {"Выйти из лаунчера?", "Подготовка игры прервётся и продолжится при следующем запуске",
     "Выйти"},
    {"Выйти из аккаунта?", "Подготовка игры прервётся", "Выйти"},
};

// 64 MiB, that is 67108864 bytes. failure_line adds it to the size of the files when it says how
// much room is needed.
constexpr std::uint64_t kDiskMargin = 64ULL << 20;  // what a build needs beyond its files

// Joins several lambdas into one object for std::visit, which then picks the lambda by the type
// held. Without a generic lambda, an alternative that has no case is a compile error, so a new
// state cannot be forgotten in those visits.
template <class... Fs>
struct Overloaded : Fs... {
  using Fs::operator()...;
};

// The shape most rows share: a disabled button of `kind` and `label`, without a bar, and the
// line.
ButtonLine row(Kind kind, std::string_view label, std::string title, std::string detail,
               std::optional<LineAct> act = std::nullopt) {
  // The button starts disabled and without work. A row becomes pressable through with_work alone,
  // which keeps the two fields in step; an act concerns the line beside the button, not the
  // button.
  return ButtonLine{
      .button = MainButton{.kind = kind,
                           .label = std::string(label),
                           .progress = std::nullopt,
                           .enabled = false},
      .line =
          ReadyLine{.title = std::move(title), .detail = std::move(detail), .act = std::move(act)},
      .work = std::nullopt};
}

// Sets the work and enables the button together, so an enabled button has something to do and
// button_action can report it.
ButtonLine with_work(ButtonLine line, WorkKind work) {
  line.work = work;
  line.button.enabled = true;
  return line;
}

LineAct act(ActId id, std::string_view label) {
  return LineAct{.id = id, .label = std::string(label)};
}

// The times are unsigned, so a start later than now, as after the clock was set back, must not be
// subtracted: it would wrap to a huge span. With now 100 and then 130 the result is 0.
std::uint64_t since(std::uint64_t now, std::uint64_t then) { return now > then ? now - then : 0; }

// done × 100 / total, the product saturating, at most 100; 0 of nothing is 0.
std::uint8_t percent(std::uint64_t done, std::uint64_t total) {
  // Nothing to fetch would otherwise divide by zero.
  if (total == 0) return 0;
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  // 5 of 20 gives 500 / 20 = 25. The check before multiplying keeps a huge count from wrapping to
  // a small one. 30 of 20 gives 150, which is cut to 100, and that bound also makes the narrowing
  // cast lossless.
  const std::uint64_t product = done > kMax / 100 ? kMax : done * 100;
  return static_cast<std::uint8_t>(std::min<std::uint64_t>(product / total, 100));
}

ButtonLine download_row(const WorkPhase::Working& working,
                        const game::InstallProgress::Fetching& fetching) {
  std::string title = size_of_text(fetching.done, fetching.total);
  // A rate of 0 means there is no speed to show, so the title stays with the sizes alone.
  if (working.rate != 0) title = fmt::format(text::kWithSpeed, title, speed_text(working.rate));
  // Without an estimate the line says that the time is still being counted, rather than showing an
  // invented one.
  std::string detail = working.eta ? fmt::format(text::kLeft, about_text(*working.eta))
                                   : std::string(text::kCounting);
  // A second round fetches again what still differed after the first: a new step, named so,
  // not the first download starting over.
  const std::string_view label = fetching.round > 1 ? text::kRepairLabel : text::kLoadLabel;
  ButtonLine line = row(Kind::kLoad, label, std::move(title), std::move(detail),
                        act(ActId::kCancel, text::kCancel));
  // The bar uses the same two numbers as the title, so they agree within one view.
  line.button.progress = percent(fetching.done, fetching.total);
  return line;
}

// The files are fetched and laid out, post-install steps run, the result is checked again.
ButtonLine placing_row() {
  // No act is passed, so this step offers no cancel, unlike the download before it.
  ButtonLine line = row(Kind::kLoad, text::kPlacingLabel, std::string(text::kPlacingTitle),
                        std::string(text::kPlacingDetail));
  // The download is complete, so the bar stays full instead of vanishing or jumping back.
  line.button.progress = 100;
  return line;
}

// The selected world's title as the catalog gives it; empty without a loaded catalog.
std::string_view world_title(const FrontState& state) {
  // The result points into the listing held by the state. Use it while that state is alive and
  // unchanged, as button_line does by formatting it at once.
  const Listing* listing = state.listing.listing();
  return listing != nullptr ? std::string_view(listing->server.title) : std::string_view();
}

// Whether the last computer checks found this computer's clock off the service's. A catalog's
// expiry is judged by that clock, so an outdated list then is the clock's doing: waiting for a
// newer list cannot help, and the line names the clock instead.
bool clock_is_off(const FrontState& state) {
  // Checks that have not run yet say nothing about the clock, so the usual outdated line is used.
  if (!state.checks) return false;
  return std::any_of(state.checks->begin(), state.checks->end(), [](const game::Check& check) {
    const auto* failed = std::get_if<game::CheckOutcome::Failed>(&check.outcome.verdict);
    // Both the kind and the code must match: a clock check that failed for another reason does not
    // put the blame on the clock.
    return check.kind == game::CheckKind::Clock && failed != nullptr &&
           failed->failure.code == core::FailureCode::Clk01;
  });
}

// The outdated list's line, naming the clock when the checks found it off.
ButtonLine outdated_line(const FrontState& state) {
  // Both lines have the same button and the same retry act; they differ in the title and the code,
  // Cat02 against Clk01.
  if (!clock_is_off(state)) return stale_line();
  return row(Kind::kStale, text::kStaleLabel,
             std::string(core::failure::message(core::FailureCode::Clk01)),
             fmt::format(text::kCode, core::failure::code_text(core::FailureCode::Clk01)),
             act(ActId::kRetry, text::kRetry));
}

// Called by button_line when no work runs and no earlier game is open. It settles what the catalog
// alone can decide and hands a usable list to ready_line.
ButtonLine idle_line(const FrontState& state, std::uint64_t now) {
  return std::visit(
      Overloaded{
          [&](const CatalogState::Loading&) {
            return row(Kind::kWait, text::kConnecting, std::string(text::kLoadingList),
                       std::string(text::kFewSeconds));
          },
          [&](const CatalogState::Loaded& loaded) {
            const Listing& listing = *loaded.listing;
            // The order of these tests is the priority of the messages. Expiry comes first, so an
            // outdated list is named so even when it is also offline or a failure is stored. A
            // list that expires exactly now is already outdated.
            if (listing.expires_at <= now) return outdated_line(state);
            if (listing.offline) return offline_line();
            // The failure of earlier work replaces the ready line until the state drops it.
            if (state.failure) return failure_line(state, *state.failure);
            return ready_line(state, listing, now);
          },
          [&](const CatalogState::NewerLauncherNeeded&) {
            // Neither work nor an act is given: retrying cannot help here, so nothing can be
            // pressed on this row.
            return row(Kind::kStale, text::kNewerLabel, std::string(text::kNewerTitle),
                       std::string(text::kNewerDetail));
          },
          [&](const CatalogState::Failed& failed) {
            // Two codes have lines of their own, the same ones a loaded list gets when it is
            // offline or expired, so the player sees one wording for one situation. The other
            // codes go to the general failure line.
            if (failed.failure.code == core::FailureCode::Net01) return offline_line();
            if (failed.failure.code == core::FailureCode::Cat02) return outdated_line(state);
            return failure_line(state, failed.failure);
          },
      },
      state.listing.value);
}

std::optional<WorldCard> world_card(const FrontState& state) {
  const Listing* listing = state.listing.listing();
  if (listing == nullptr) return std::nullopt;
  // Trimming first keeps a leading blank from being taken as the split, which would leave the
  // first part empty.
  const std::string_view title = proto::utf8::trim(listing->server.title);
  const std::size_t space = title.find(' ');
  const std::string_view first = title.substr(0, space);
  // "Alpha Beta Gamma" splits into "Alpha" and "Beta Gamma". A one-word title has no space:
  // substr(0, npos) takes it whole as the first part, and the rest must be set empty by hand,
  // because npos + 1 wraps to 0 and would repeat the title.
  const std::string_view rest = space == std::string_view::npos
                                    ? std::string_view()
                                    : proto::utf8::trim(title.substr(space + 1));
  return WorldCard{.kicker = std::string(text::kKicker),
                   .first = std::string(first),
                   .rest = std::string(rest),
                   .number = std::string(text::kNumber),
                   .title = std::string(title),
                   .tagline = listing->server.tagline,
                   .poster = state.poster,
                   .video = state.video};
}

std::vector<Tab> tabs(const FrontState& state) {
  std::vector<Tab> out;
  const Listing* listing = state.listing.listing();
  if (listing == nullptr) return out;
  out.reserve(listing->titles.size());
  for (const std::string& title : listing->titles) {
    // out is still empty while the first tab is built, so the first tab is the selected one and
    // the later ones are not.
    out.push_back(Tab{.title = title, .selected = out.empty()});
  }
  return out;
}

Console console(const FrontState& state) {
  // These are the values for "not known yet". The cases below overwrite what they know, so without
  // a loaded list the players, ping and build stay dashes.
  Console out{.led = Led::kOff,
              .state = std::string(text::kChecking),
              .players = std::string(text::kNone),
              .ping = std::string(text::kNone),
              .build = std::string(text::kNone)};
  const auto set = [&](std::string_view words, Led led) {
    out.state = std::string(words);
    out.led = led;
  };
  std::visit(
      Overloaded{
          [&](const CatalogState::Loading&) { set(text::kChecking, Led::kOff); },
          [&](const CatalogState::NewerLauncherNeeded&) { set(text::kNeedsUpdate, Led::kWarn); },
          [&](const CatalogState::Failed& failed) {
            // A lost connection turns the light off and is not marked as bad, since it says
            // nothing about the server.
            if (failed.failure.code == core::FailureCode::Net01) {
              set(text::kNoLink, Led::kOff);
            } else {
              set(text::kError, Led::kBad);
            }
          },
          [&](const CatalogState::Loaded& loaded) {
            const Listing& listing = *loaded.listing;
            const bool open = server_open(state, listing);
            const auto* answered = std::get_if<PingState::Answered>(&state.ping.value);
            // The first match wins: an offline list comes before maintenance, and maintenance
            // before the ping. A ping that was answered during a restart therefore does not show
            // the server as online.
            if (listing.offline) {
              set(text::kNoLink, Led::kOff);
            } else if (!open) {
              set(text::kRestarting, Led::kWarn);
            } else if (answered != nullptr) {
              set(text::kOnline, Led::kOk);
            } else if (std::holds_alternative<PingState::NoAnswer>(state.ping.value)) {
              set(text::kNotAnswering, Led::kBad);
            } else {
              set(text::kChecking, Led::kOff);
            }
            // The open test is repeated here because the chain above sets the words and the light
            // only; without it a server in maintenance would still show players and ping.
            if (open && answered != nullptr) {
              out.players = grouped_number(answered->ping.online);
              out.ping = fmt::format(text::kMs, answered->ping.latency_ms);
            }
            // The build comes from the list itself, so it is shown whether or not the server
            // answers.
            out.build = fmt::format("{}", listing.server.build.version);
          },
      },
      state.listing.value);
  return out;
}

std::optional<std::string> notice(const FrontState& state) {
  // The player has to act on this one at the next start, so it outranks both the maintenance text
  // and the notice of the list.
  if (state.login_not_kept) return std::string(text::kNotKept);
  const Listing* listing = state.listing.listing();
  std::optional<std::string_view> maintenance;
  // The text held by the state takes the place of the list's own maintenance message, even when it
  // is blank.
  if (state.maintenance) {
    maintenance = *state.maintenance;
  } else if (listing != nullptr &&
             listing->server.status.state == proto::ServerState::kMaintenance) {
    maintenance = listing->server.status.message;
  }
  // A blank maintenance text would give an empty strip, so it is passed over and the notice of the
  // list gets its turn.
  if (maintenance && !proto::utf8::trim(*maintenance).empty()) return std::string(*maintenance);
  if (listing != nullptr) {
    const std::string_view trimmed = proto::utf8::trim(listing->notice);
    if (!trimmed.empty()) return std::string(trimmed);
  }
  return std::nullopt;
}

AccountForm form(const FrontState& state, std::uint64_t now) {
  // The lock ends by itself: the form is locked while locked_until lies after now, and free from
  // that very moment on. A later view with a newer time shows it open.
  AccountForm out{.on = state.form.on,
                  .busy = state.form.busy,
                  .locked = state.form.locked_until > now,
                  .errors = {},
                  .banner = state.form.banner};
  out.errors.reserve(state.form.errors.size());
  for (const auto& [field, error] : state.form.errors) {
    out.errors.push_back(FieldError{.field = field, .text = error});
  }
  return out;
}

std::optional<Confirmation> confirmation(const FrontState& state) {
  if (state.pending == PendingConfirm::kNone) return std::nullopt;
  // This index must agree with the order in the ConfirmGame, ConfirmDownload and ConfirmOther
  // tables.
  const std::size_t column = state.pending == PendingConfirm::kQuit ? 0 : 1;
  // The phase is read at the time the view is built, so the warning follows the work: logging out
  // during a download gives kConfirmDownload[1], and the same question after the download ended
  // gives a text from kConfirmOther.
  const ConfirmTexts& texts = state.phase.game()          ? kConfirmGame[column]
                              : state.phase.downloading() ? kConfirmDownload[column]
                                                          : kConfirmOther[column];
  return Confirmation{.title = std::string(texts.title),
                      .text = std::string(texts.text),
                      .yes = std::string(texts.yes)};
}

// The note of an address the desktop did not open, while the place pressed on is shown.
std::optional<LinkNote> link_note(const FrontState& state, const View& view) {
  // Reads the screen, the dialog and the update card from the view, so build_view must fill these
  // before it calls this function.
  if (!state.unopened_link) return std::nullopt;
  const UnopenedLink& unopened = *state.unopened_link;
  bool shown = false;
  // There is no default on purpose of safety for the reader: a place without a case would leave
  // shown false, and its note would not appear.
  switch (unopened.place) {
    case LinkPlace::kReset:
    case LinkPlace::kRegister:
      shown = view.screen == Screen::kLogin;
      break;
    case LinkPlace::kDialog:
      shown = view.dialog.has_value();
      break;
    case LinkPlace::kUpdate:
      shown = view.update.has_value();
      break;
  }
  if (!shown) return std::nullopt;
  const bool web = unopened.address.view().starts_with(text::kWebAddress);
  return LinkNote{.place = unopened.place,
                  .text = std::string(web ? text::kLinkNotOpened : text::kFolderNotOpened),
                  .address = unopened.address};
}

}  // namespace

// --- lines ---------------------------------------------------------------------------------

ButtonLine button_line(const FrontState& state, std::uint64_t now) {
  // The phase of the work decides first; the catalog, the build check and failures matter in the
  // idle phase alone. The function reads the state and changes nothing, so the gates below can
  // call it again and get the same line.
  return std::visit(
      Overloaded{
          [&](const WorkPhase::Idle&) {
            // The earlier game must be closed before anything new can start, so its row hides
            // whatever the catalog would say.
            if (state.earlier_game) {
              return row(Kind::kHeld, text::kHeldLabel, std::string(text::kHeldTitle),
                         std::string(text::kHeldDetail), act(ActId::kCloseGame, text::kCloseGame));
            }
            return idle_line(state, now);
          },
          [&](const WorkPhase::Working& working) {
            // The generic case at the end takes the remaining progress kinds. A kind added later
            // would compile and be shown as placing files, so it needs a case of its own if that
            // is wrong.
            return std::visit(Overloaded{
                                  [&](const game::InstallProgress::Checking&) {
                                    // Checking happens twice: before the download, with a cancel,
                                    // and again once the files are prepared. The second pass keeps
                                    // the placing row, so the player does not see the work fall
                                    // back to its first step.
                                    if (working.prepared) return placing_row();
                                    return checking_line(state.build_files, true);
                                  },
                                  [&](const game::InstallProgress::Fetching& fetching) {
                                    return download_row(working, fetching);
                                  },
                                  [&](const auto&) { return placing_row(); },
                              },
                              working.progress.value);
          },
          [&](const WorkPhase::Launching&) {
            return row(Kind::kLaunch, text::kLaunchLabel, std::string(text::kLaunchTitle),
                       std::string(text::kLaunchDetail));
          },
          [&](const WorkPhase::InGame& game) {
            // The missing heartbeat replaces the session time but not the kind of the button,
            // because the game itself goes on.
            if (!game.heartbeat_ok) {
              return row(Kind::kIngame, text::kInGameLabel, std::string(text::kNoHeartbeat),
                         std::string(text::kHeartbeatRetry));
            }
            // The session time is worked out from now on each build, so it grows with later views
            // without being stored.
            return row(
                Kind::kIngame, text::kInGameLabel,
                fmt::format(text::kSession, left_text(since(now, game.since)), world_title(state)),
                std::string(text::kBackAfterGame));
          },
          [&](const WorkPhase::Ending&) {
            return row(Kind::kLaunch, text::kEndingLabel, std::string(text::kEndingTitle),
                       std::string(text::kEndingDetail));
          },
          [&](const WorkPhase::ClosingEarlier&) {
            return row(Kind::kLaunch, text::kClosingLabel, std::string(text::kClosingTitle),
                       std::string(text::kClosingDetail));
          },
      },
      state.phase.value);
}

ButtonLine ready_line(const FrontState& state, const Listing& listing, std::uint64_t now) {
  // idle_line comes here after it has ruled out an expired list, an offline list and a stored
  // failure. What is left depends on the build check and on whether the server is open.
  const bool open = server_open(state, listing);
  const proto::Status& status = listing.server.status;
  return std::visit(
      Overloaded{
          [&](const BuildCheck::NotChecked&) {
            return row(Kind::kWait, text::kConnecting, std::string(text::kReadingBuild),
                       std::string(text::kFewSeconds));
          },
          [&](const BuildCheck::Checking&) { return checking_line(state.build_files, false); },
          [&](const BuildCheck::Ready& ready) {
            if (open) {
              // Play is offered when both hold: the files are ready and the server is open.
              return with_work(
                  row(Kind::kPlay, text::kPlayLabel,
                      fmt::format(text::kChecked, ago_text(since(now, ready.checked_at))),
                      std::string(text::kAllReady)),
                  WorkKind::kPlay);
            }
            // The test for a later time also protects the unsigned subtraction. With until 1600
            // and now 1000 the line speaks of 600 from now; a time already past, or none, gives
            // "soon" instead of a wrapped, huge number.
            std::string back = status.until && *status.until > now
                                   ? fmt::format(text::kBackIn, in_text(*status.until - now))
                                   : std::string(text::kBackSoon);
            // No work is set, so the button stays disabled until a later view finds the server
            // open and takes the branch above.
            return row(Kind::kRestart, text::kRestartLabel, std::move(back),
                       std::string(text::kButtonWakes));
          },
          [&](const BuildCheck::Needs& needs) {
            // fresh separates a first download from an update of files already there: the two have
            // different buttons and texts.
            if (needs.fresh) {
              // The closed server is mentioned before anything else. The free space comes next if
              // it is known, and the folder is the fallback.
              std::string detail = !open ? std::string(text::kFetchAhead)
                                   : state.free_space
                                       ? fmt::format(text::kFree, size_text(*state.free_space))
                                       : std::string(text::kIntoFolder);
              // The work is kInstall whether the server is open or not, unlike the update below.
              return with_work(
                  row(Kind::kInstall, text::kInstallLabel,
                      fmt::format(text::kNotDownloaded, size_text(needs.bytes)), std::move(detail)),
                  WorkKind::kInstall);
            }
            const std::uint64_t version = listing.server.build.version;
            // A need of 0 bytes is possible here, and "0" beside the button would only puzzle, so
            // the size is left out.
            const std::string label = needs.bytes != 0
                                          ? fmt::format(text::kUpdateSized, size_text(needs.bytes))
                                          : std::string(text::kUpdateLabel);
            // With 41 installed and 42 in the list the title announces a new build. With 42
            // already installed, or the installed build unknown, nothing new came out and the
            // title just names the build.
            std::string title = state.installed && *state.installed < version
                                    ? fmt::format(text::kNewBuild, version)
                                    : fmt::format(text::kBuild, version);
            std::string detail = !open ? std::string(text::kUpdateAhead)
                                 : needs.files != 0
                                     ? fmt::format(text::kNeededFiles, files_text(needs.files))
                                     : std::string(text::kNeeded);
            // The button looks the same in both cases but asks for different work: kPlay with an
            // open server, kInstall with a closed one, where the files can be fetched but the game
            // cannot be entered.
            return with_work(row(Kind::kUpdate, label, std::move(title), std::move(detail)),
                             open ? WorkKind::kPlay : WorkKind::kInstall);
          },
      },
      state.check.value);
}

ButtonLine failure_line(const FrontState& state, const core::Failure& failure) {
  using core::FailureCode;
  const std::string_view code = core::failure::code_text(failure.code);
  std::string title;
  // The code is the usual detail. The disk case below replaces it, as its numbers help more, and
  // the code is still on the button.
  std::string detail = fmt::format(text::kCode, code);
  switch (failure.code) {
    case FailureCode::Dsk01: {
      title = std::string(text::kLowSpace);
      // The size needed comes from the build check, so it is at hand only while the check still
      // says that files are needed.
      const auto* needs = std::get_if<BuildCheck::Needs>(&state.check.value);
      if (failure.room && !failure.room->disk.empty()) {
        // Another disk inside the game folder lacks the room: its own numbers, not the game
        // folder's free space, which may be ample.
        detail = fmt::format(text::kSpaceNeededOn, size_text(failure.room->needed),
                             size_text(failure.room->free),
                             as_in_game_folder(failure.room->disk, state.root));
      } else if (needs != nullptr && state.free_space) {
        // Adding the margin could wrap for a huge size, so the sum stops at the largest value. For
        // 100 MiB of files the line asks for 164 MiB.
        const std::uint64_t bytes =
            needs->bytes > std::numeric_limits<std::uint64_t>::max() - kDiskMargin
                ? std::numeric_limits<std::uint64_t>::max()
                : needs->bytes + kDiskMargin;
        detail = fmt::format(text::kSpaceNeeded, size_text(bytes), size_text(*state.free_space));
      } else {
        // Neither a named disk nor the two numbers are known, so the line gives advice instead.
        detail = std::string(text::kFreeSpace);
      }
      break;
    }
    case FailureCode::Auth03:
      // The detail of the failure becomes the title here; failure_title falls back to the standard
      // message if it is blank.
      title = failure_title(failure.code, failure.detail);
      break;
    case FailureCode::Game02: {
      // "Reason [tail]" gives "Reason". The search runs from the end, so an earlier bracket inside
      // the reason is kept. Without the mark an empty text is passed on, and failure_title answers
      // with the standard message.
      const std::size_t mark = failure.detail.rfind(text::kRefusedMark);
      title = failure_title(failure.code, mark == std::string::npos
                                              ? std::string_view()
                                              : std::string_view(failure.detail).substr(0, mark));
      break;
    }
    default:
      // If something is known to be in the way, the message names it, with its path shortened for
      // the game folder.
      title = failure.in_the_way.empty()
                  ? std::string(core::failure::message(failure.code))
                  : core::failure::message_naming(
                        failure.code, as_in_game_folder(failure.in_the_way, state.root));
  }
  // Checking the files is offered for three codes, and needs a list to check them against; without
  // one the act is a plain retry.
  const bool verify = (failure.code == FailureCode::Av01 || failure.code == FailureCode::Patch01 ||
                       failure.code == FailureCode::Jvm01) &&
                      state.listing.listing() != nullptr;
  // The formatted label is a temporary that row takes as a view. This works because row copies it
  // into a string before the full expression ends.
  return row(Kind::kError, fmt::format(text::kErrorLabel, code), std::move(title),
             std::move(detail),
             verify ? act(ActId::kVerify, text::kVerifyFiles) : act(ActId::kRetry, text::kRetry));
}

std::string failure_title(core::FailureCode code, std::string_view text) {
  // A text of blanks alone would show as an empty title, so it counts as no text.
  const std::string_view trimmed = proto::utf8::trim(text);
  if (!trimmed.empty()) return std::string(trimmed);
  return std::string(core::failure::message(code));
}

ButtonLine checking_line(std::uint64_t files, bool cancel) {
  // A count of 0 means the number of files is not known, and the title then speaks of files in
  // general.
  std::string title = files != 0 ? fmt::format(text::kCheckingFiles, files_text(files))
                                 : std::string(text::kCheckingAny);
  return row(Kind::kVerify, text::kCheckingLabel, std::move(title), std::string(text::kUnderMinute),
             cancel ? std::optional(act(ActId::kCancel, text::kCancel)) : std::nullopt);
}

// The retry sits on the main button here, which is therefore enabled; stale_line keeps its button
// disabled and puts the retry beside the line.
ButtonLine offline_line() {
  return with_work(
      row(Kind::kOffline, text::kOfflineLabel, std::string(text::kOfflineTitle),
          fmt::format(text::kCode, core::failure::code_text(core::FailureCode::Net01))),
      WorkKind::kRetry);
}

ButtonLine stale_line() {
  return row(Kind::kStale, text::kStaleLabel, std::string(text::kStaleTitle),
             fmt::format(text::kCode, core::failure::code_text(core::FailureCode::Cat02)),
             act(ActId::kRetry, text::kRetry));
}

// --- gates ---------------------------------------------------------------------------------

std::optional<ButtonAction> button_action(const FrontState& state, std::uint64_t now) {
  // While the update card is shown the main button is not on the screen, so a press must not start
  // work. The test is the one build_view uses to show the card, and the two must stay alike.
  if (upgrade::update_card(update_facts(state))) return std::nullopt;
  // The action is derived from the same line that is drawn, so what a press does cannot drift from
  // what the button says for the same state and time.
  ButtonLine line = button_line(state, now);
  return ButtonAction{.kind = line.button.kind, .work = line.work};
}

std::optional<ActId> line_act(const FrontState& state, std::uint64_t now) {
  if (upgrade::update_card(update_facts(state))) return std::nullopt;
  const ButtonLine line = button_line(state, now);
  // Many lines carry no act; a press is then answered with nothing instead of a dereferenced empty
  // optional.
  if (!line.line.act) return std::nullopt;
  return line.line.act->id;
}

// --- the view ------------------------------------------------------------------------------

bool news_equal(std::span<const NewsCard> a, std::span<const NewsCard> b) {
  // Lists of different lengths are unequal, and so are the same cards in another order.
  return std::ranges::equal(a, b);
}

// The order is the priority: the update card covers the login, and the crash panel waits until the
// player is signed in.
Screen choose_screen(bool update_card, bool signed_in, bool crash_panel) {
  if (update_card) return Screen::kUpdate;
  if (!signed_in) return Screen::kLogin;
  if (crash_panel) return Screen::kCrash;
  return Screen::kMain;
}

// The one place that gathers what the card depends on. The view and both gates go through it, so
// they reach the same decision.
UpdateFacts update_facts(const FrontState& state) {
  return UpdateFacts{.update = state.update,
                     .version = state.version,
                     .target = state.target,
                     .translocated = state.translocated,
                     .newer_needed = std::holds_alternative<CatalogState::NewerLauncherNeeded>(
                         state.listing.value),
                     .idle = state.phase.idle(),
                     .put_aside = state.update_dismissed};
}

bool server_open(const FrontState& state, const Listing& listing) {
  // A maintenance text in the state closes the server even if the list still calls it open. Apart
  // from that, kMaintenance is the one listed state that counts as closed.
  return !state.maintenance && listing.server.status.state != proto::ServerState::kMaintenance;
}

// Builds the whole view anew from the state and the time, keeping nothing between calls. The card,
// the crash panel and the main line come first, because several fields depend on them.
View build_view(const FrontState& state, std::uint64_t now) {
  std::optional<UpdateCard> card = upgrade::update_card(update_facts(state));
  std::optional<CrashPanel> crash = panels::crash_panel(state);
  ButtonLine main = button_line(state, now);
  const Listing* listing = state.listing.listing();

  View view;
  view.seq = 0;
  // Must come before the card and the crash panel are moved into the view below.
  view.screen = choose_screen(card.has_value(), state.nick.has_value(), crash.has_value());
  view.version = state.version;
  view.world = world_card(state);
  view.tabs = tabs(state);
  view.button = std::move(main.button);
  view.line = std::move(main.line);
  view.console = console(state);
  // Without a list the news stays as empty as the new view made it.
  if (listing != nullptr) view.news = news_cards(listing->server.news);
  view.notice = notice(state);
  view.nick = state.nick;
  view.menu = panels::account_menu(state);
  view.form = form(state, now);
  view.confirm = confirmation(state);
  // The update card takes the whole screen, so no account dialog is put over it. The card must
  // still be unmoved at this point.
  if (!card) view.dialog = panels::account_dialog(state, now);
  view.bot = fmt::format(text::kBot, state.bot);
  view.still = state.phase.game();
  view.settings = panels::settings_panel(state, now);
  view.crash = std::move(crash);
  view.update = std::move(card);
  // Has to stay last: the note looks into the view for its place, and before the lines above the
  // dialog and the card would still seem absent.
  view.link_unopened = link_note(state, view);
  return view;
}

}  // namespace front
