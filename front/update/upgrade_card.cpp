// The update card and the settings line; see upgrade.h.
#include <fmt/format.h>

#include <limits>

#include "front/update/upgrade.h"
#include "front/view/wording.h"

namespace front::upgrade {
namespace {

using S = UpdateState;

// --- texts ----------------------------------------------------------------------------------

constexpr std::string_view kHttps = "https://";
// Targets are matched by these lower-case prefixes and case counts, so "windows-x86_64" matches
// while "Windows-x86_64" does not.
constexpr std::string_view kWindows = "windows";
constexpr std::string_view kLinux = "linux";
constexpr std::string_view kBrand = "«Ортег»";
constexpr std::string_view kCode = "UPD-01";

constexpr std::string_view kFailedKicker = "Обновление лаунчера";
constexpr std::string_view kDownloadTitle = "Новую версию нужно скачать";
constexpr std::string_view kUnreachedTitle = "Нет связи с сервером обновлений";
constexpr std::string_view kNotInstalledTitle = "Обновление не установилось";
constexpr std::string_view kOffLead =
    "Эта сборка лаунчера не обновляется сама: новую версию ставят с сайта.";
constexpr std::string_view kLatestLead =
    "На сервере обновлений пока нет версии новее этой — новая версия есть на сайте.";
constexpr std::string_view kUnreachedLead =
    "Сервер обновлений не ответил. Проверьте интернет и повторите — или поставьте новую версию "
    "с сайта.";
constexpr std::string_view kUnfetchedLead =
    "Новая версия не скачалась или пришла повреждённой — её подпись не сошлась. Лаунчер ничего "
    "не поставил.";
constexpr std::string_view kUninstalledLead =
    "Новую версию не удалось поставить на место. Прежняя версия осталась, но сервер с ней в игру "
    "не пустит.";
constexpr std::string_view kNoWriteLead =
    "Новую версию не удалось записать на место: у лаунчера нет прав на свою папку. Скорее всего, "
    "он лежит не в «Программах».";
// Steps with an emphasised part are stored as pieces in reading order and picked by index when the
// spans are built. The emphasised text carries no padding, so the spaces around it belong to the
// neighbouring pieces. Between these two pieces goes the site host.
constexpr std::string_view kSiteStep[] = {"Скачайте установщик с ",
                                          " — это обязательное обновление."};
// Here the emphasised words are the middle piece itself, whereas kImageStep leaves a gap that
// kBrand fills.
constexpr std::string_view kInstallerStep[] = {"Откройте скачанный установщик — он ",
                                               "заменит старую версию",
                                               ", вход и скачанная игра сохранятся."};
constexpr std::string_view kImageStep[] = {"Откройте образ и перетащите ",
                                           " в «Программы», заменив старый."};
constexpr std::string_view kSiteLabel = "Открыть сайт";
constexpr std::string_view kRetryLabel = "Повторить";

constexpr std::string_view kMandatoryKicker = "Обязательное обновление";
constexpr std::string_view kMandatoryTitle = "Нужна новая версия лаунчера";
constexpr std::string_view kMandatoryLead =
    "Без неё сервер не пустит в игру. Лаунчер скачает её сам и перезапустится.";
constexpr std::string_view kChecking = "Проверка";
constexpr std::string_view kUpdating = "Обновление";
constexpr std::string_view kInstalling = "Установка";
constexpr std::string_view kRestarting = "Перезапуск";
constexpr std::string_view kLooking = "Ищу новую версию";
constexpr std::string_view kSignChecking = "Подпись проверяется";
constexpr std::string_view kSignChecked = "Подпись проверена";
constexpr std::string_view kPutting = "Ставлю новую версию на место";
constexpr std::string_view kAfterGame = "Поставлю, когда закончится игра";
constexpr std::string_view kStartingInstaller = "Запускаю установщик — лаунчер откроется снова";
constexpr std::string_view kRestartingNow = "Лаунчер перезапускается";
constexpr std::string_view kRestartAfterGame = "Перезапущусь, когда закончится игра";
constexpr std::string_view kDot = " · ";

constexpr std::string_view kMoveTitle = "Перенесите лаунчер в «Программы»";
constexpr std::string_view kApplicationsLabel = "Открыть «Программы»";
constexpr std::string_view kCopyKicker = "Лаунчер открыт не из «Программ»";
constexpr std::string_view kCopyLead =
    "macOS запустила его из временной копии — так он не сможет обновляться. Перенос займёт "
    "полминуты, вход и скачанная игра сохранятся.";
constexpr std::string_view kCopySource = "из «Загрузок»";
constexpr std::string_view kCopyStep1[] = {"Закройте лаунчер и найдите ",
                                           " в папке «Загрузки» или в окне образа диска."};
constexpr std::string_view kCopyStep2[] = {"Перетащите его в ", "«Программы»",
                                           " и откройте оттуда или из Launchpad."};
constexpr std::string_view kCloseLabel = "Закрыть лаунчер";
// The placeholder takes the version that could not be written; move_card fills it.
constexpr std::string_view kNoWriteMoveLead =
    "Версию {} не удалось записать на место: у лаунчера нет прав на свою папку. Из «Программ» он "
    "будет обновляться сам, вход и скачанная игра сохранятся.";
constexpr std::string_view kNoWriteSource = "из своей папки";
constexpr std::string_view kNoWriteStep1[] = {"Закройте лаунчер и перетащите ", " в «Программы»."};
constexpr std::string_view kNoWriteStep2[] = {"Откройте его оттуда или из Launchpad — ",
                                              "новая версия поставится сама", "."};
constexpr std::string_view kLaterLabel = "Не сейчас";

constexpr std::string_view kLineCopy = "Лаунчер открыт не из «Программ» и обновляться не будет.";
constexpr std::string_view kLineOff = "Эта сборка лаунчера не обновляется сама.";
constexpr std::string_view kLineAsking = "Ищу обновления…";
constexpr std::string_view kLineLatest =
    "Обновлений нет — проверено при запуске. Новая версия скачивается сама и ставится при "
    "следующем открытии лаунчера.";
constexpr std::string_view kLineUnreached =
    "Сервер обновлений не ответил — лаунчер спросит его при следующем запуске.";
// The second placeholder is the downloaded size, not the error code. This pattern therefore stays
// out of the line helper in updates_line, which would put UPD-01 there.
constexpr std::string_view kLineFetching = "Скачиваю версию {}: {}.";
// Patterns used through the line helper may take just the version: the helper passes the code as
// well, and fmt ignores an argument that no placeholder uses.
constexpr std::string_view kLineFetchedInstaller = "Версия {} скачана, подпись проверена.";
constexpr std::string_view kLineFetchedInPlace =
    "Версия {} скачана — поставлю её, когда закончится игра.";
constexpr std::string_view kLineInstalling = "Ставлю версию {}…";
constexpr std::string_view kLineInstalledInstaller =
    "Версия {} скачана — поставится при следующем запуске лаунчера.";
constexpr std::string_view kLineInstalledInPlace =
    "Версия {} установлена — откроется при следующем запуске лаунчера.";
constexpr std::string_view kLineUnfetched =
    "Версия {} не скачалась или пришла повреждённой · {}. Лаунчер попробует при следующем "
    "запуске.";
constexpr std::string_view kLineNoWrite =
    "Версию {} не удалось записать: у лаунчера нет прав на свою папку · {}. Перенесите его в "
    "«Программы».";
// Placeholders are the version, the code and the site host, in that order. The line helper
// supplies only two arguments, so updates_line formats this pattern directly.
constexpr std::string_view kLineUninstalledInstaller =
    "Версия {} не установилась · {}. Установщик новой версии — на {}.";
constexpr std::string_view kLineUninstalledInPlace =
    "Версия {} не установилась · {}. Лаунчер попробует при следующем запуске.";

// --- helpers --------------------------------------------------------------------------------

TextSpan plain(std::string_view text) { return {std::string(text), false}; }
TextSpan strong(std::string_view text) { return {std::string(text), true}; }

std::string version_text(const Newer& newer) { return proto::to_string(newer.version); }

UpdateChoice choice(UpdateAct act, std::string_view label) { return {act, std::string(label)}; }

UpdateBar bar(std::string_view label, std::uint8_t percent, std::string left,
              std::string_view right) {
  return {std::string(label), percent, std::move(left), std::string(right)};
}

// Gives a whole percentage from 0 to 100, rounded down. Without a total there is nothing to divide
// by and the result is 0, so the size text beside the bar is what shows progress.
std::uint8_t percent_of(std::uint64_t done, std::optional<std::uint64_t> total) {
  if (!total) return 0;
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  // Multiplying first keeps the precision of integer division, but it could wrap for huge sizes,
  // so the product is held at the maximum instead. With done and total both at the 64-bit maximum
  // this yields 1 rather than 100.
  const std::uint64_t scaled = done > kMax / 100 ? kMax : done * 100;
  // A total of zero is divided as 1, which avoids a division by zero: 0 of 0 gives 0 percent.
  const std::uint64_t percent = scaled / std::max<std::uint64_t>(*total, 1);
  // More bytes than announced would pass 100: 30 of 20 gives 150, cut to 100. The cap also makes
  // the narrowing to eight bits lossless.
  return static_cast<std::uint8_t>(std::min<std::uint64_t>(percent, 100));
}

// Used by both the mandatory bar and the settings line, so the two word the same progress alike,
// with or without a known total.
std::string size_done(const S::Fetching& s) {
  return s.total ? size_of_text(s.done, *s.total) : size_text(s.done);
}

// Builds the card for a demanded update that cannot proceed by itself. It expects one of the
// states accepted by wants_failed_card; any other state would silently get the texts of a failed
// installation.
UpdateCard failed_card(const UpdateFacts& facts) {
  UpdateCard card;
  card.look = UpdateLook::kFailed;
  card.kicker = kFailedKicker;
  const auto& state = facts.update.value;
  // These defaults are the texts for Uninstalled without no_write. The branches below replace only
  // what differs, so a state added to wants_failed_card needs its own branch here unless these
  // words fit it.
  std::string_view title = kNotInstalledTitle;
  std::string_view lead = kUninstalledLead;
  if (std::holds_alternative<S::Off>(state)) {
    title = kDownloadTitle;
    lead = kOffLead;
  } else if (std::holds_alternative<S::Latest>(state)) {
    title = kDownloadTitle;
    lead = kLatestLead;
  } else if (std::holds_alternative<S::Unreached>(state)) {
    title = kUnreachedTitle;
    lead = kUnreachedLead;
  } else if (std::holds_alternative<S::Unfetched>(state)) {
    // Only the lead changes: the title that the update was not installed holds for a failed
    // download too, and likewise for the no_write case below.
    lead = kUnfetchedLead;
  } else if (const auto* u = std::get_if<S::Uninstalled>(&state); u && u->no_write) {
    lead = kNoWriteLead;
  }
  card.title = title;
  card.lead = lead;
  // The first step, downloading from the site, is the same on every target; the second depends on
  // whether the target gets an installer or a disk image.
  card.steps.push_back({plain(kSiteStep[0]), strong(site_host(site_url())), plain(kSiteStep[1])});
  if (installer_wording(facts.target)) {
    card.steps.push_back(
        {plain(kInstallerStep[0]), strong(kInstallerStep[1]), plain(kInstallerStep[2])});
  } else {
    card.steps.push_back({plain(kImageStep[0]), strong(kBrand), plain(kImageStep[1])});
  }
  card.from = facts.version;
  card.first = choice(UpdateAct::kSite, kSiteLabel);
  // Off means this build does not update itself, so a retry would have nothing to repeat and the
  // site button stands alone.
  if (!std::holds_alternative<S::Off>(state)) card.second = choice(UpdateAct::kRetry, kRetryLabel);
  card.code = std::string(kCode);
  return card;
}

// Maps the state to a label, a percentage and the texts on the left and right. States that call
// for the failed card would fall through to the "looking" bar at the end, but update_card sends
// them to failed_card before this is reached.
UpdateBar mandatory_bar(const UpdateFacts& facts) {
  const auto& state = facts.update.value;
  if (const auto* s = std::get_if<S::Fetching>(&state)) {
    std::string left = size_done(*s);
    // A speed of zero is left out instead of being shown. With 5 of 20 MiB done at 2 MiB per
    // second the text reads "5 из 20 МБ · 2 МБ/с".
    if (s->speed > 0) left += std::string(kDot) + speed_text(s->speed);
    return bar(kUpdating, percent_of(s->done, s->total), std::move(left), kSignChecking);
  }
  if (std::holds_alternative<S::Fetched>(state)) {
    // A fetched version waits for the game to end, so both the label and the left text depend on
    // idle. Installing, below, shows the same bar whether or not a game is running.
    return facts.idle ? bar(kInstalling, 100, std::string(kPutting), kSignChecked)
                      : bar(kUpdating, 100, std::string(kAfterGame), kSignChecked);
  }
  if (std::holds_alternative<S::Installing>(state)) {
    return bar(kInstalling, 100, std::string(kPutting), kSignChecked);
  }
  if (std::holds_alternative<S::Installed>(state)) {
    // Installed reads differently by target: with installer wording the bar still speaks of
    // installing, since the installer has yet to be started; otherwise the new version is in place
    // and only the restart remains.
    if (installer_wording(facts.target)) {
      return bar(kInstalling, 100, std::string(facts.idle ? kStartingInstaller : kAfterGame),
                 kSignChecked);
    }
    return bar(kRestarting, 100, std::string(facts.idle ? kRestartingNow : kRestartAfterGame),
               kSignChecked);
  }
  // Unknown and Asking.
  return bar(kChecking, 0, std::string(kLooking), "");
}

// Builds the progress card for a demanded update that is still under way. It sets no steps,
// buttons or code, because the launcher carries on by itself.
UpdateCard mandatory_card(const UpdateFacts& facts) {
  UpdateCard card;
  card.look = UpdateLook::kMandatory;
  card.kicker = kMandatoryKicker;
  card.title = kMandatoryTitle;
  card.lead = kMandatoryLead;
  card.from = facts.version;
  // Unknown and Asking carry no newer version, so the target version and its notes stay unset
  // until one has been found.
  if (const Newer* newer = facts.update.newer()) {
    card.to = version_text(*newer);
    card.what = newer->notes;
  }
  card.bar = mandatory_bar(facts);
  return card;
}

// Splits the states between the two demanded cards. The ones listed are dead ends; Unknown,
// Asking, Fetching, Fetched, Installing and Installed give false and get the mandatory card. A new
// alternative also gives false until it is listed here.
bool wants_failed_card(const UpdateState& update) {
  return std::visit(
      [](const auto& s) {
        using T = std::decay_t<decltype(s)>;
        return std::is_same_v<T, S::Off> || std::is_same_v<T, S::Latest> ||
               std::is_same_v<T, S::Unreached> || std::is_same_v<T, S::Unfetched> ||
               std::is_same_v<T, S::Uninstalled>;
      },
      update.value);
}

}  // namespace

std::string_view site_host(std::string_view url) {
  while (url.starts_with(kHttps)) url.remove_prefix(kHttps.size());
  return url;
}

bool is_windows_target(std::string_view target) { return target.starts_with(kWindows); }

// Tells whether texts should speak of an installer, as on Windows and Linux, or of an image and an
// in-place replacement, as for any other target, including an empty one.
bool installer_wording(std::string_view target) {
  return is_windows_target(target) || target.starts_with(kLinux);
}

// Chooses the card by priority: a temporary copy first, then a demanded version, then a launcher
// folder that could not be written. The order matters, because several of these can hold at once
// and the first match wins.
std::optional<UpdateCard> update_card(const UpdateFacts& facts) {
  if (facts.translocated) return move_card(nullptr);
  // A demand comes before the no_write check below, so a demanded version that could not be
  // written gets the failed card with kNoWriteLead, and put_aside cannot hide it.
  if (facts.newer_needed) {
    return wants_failed_card(facts.update) ? failed_card(facts) : mandatory_card(facts);
  }
  // Without a demand only this failure raises a card, and the user can put it aside; the other
  // states show up just in the settings line.
  if (const auto* u = std::get_if<S::Uninstalled>(&facts.update.value);
      u && u->no_write && !facts.put_aside) {
    return move_card(&u->newer);
  }
  return std::nullopt;
}

// The argument selects the variant: null means macOS runs the launcher from a temporary copy,
// otherwise it is the version that could not be written. The pointer is read only during the call,
// so it may point into the caller's facts.
UpdateCard move_card(const Newer* could_not_write) {
  UpdateCard card;
  card.look = UpdateLook::kMove;
  card.title = kMoveTitle;
  card.first = choice(UpdateAct::kApplications, kApplicationsLabel);
  // This variant returns early and leaves the code unset, as running from a copy is not a failed
  // update. Its second button closes the launcher, where the other variant offers to postpone.
  if (could_not_write == nullptr) {
    card.kicker = kCopyKicker;
    card.lead = kCopyLead;
    card.source = kCopySource;
    card.steps = {{plain(kCopyStep1[0]), strong(kBrand), plain(kCopyStep1[1])},
                  {plain(kCopyStep2[0]), strong(kCopyStep2[1]), plain(kCopyStep2[2])}};
    card.second = choice(UpdateAct::kClose, kCloseLabel);
    return card;
  }
  card.kicker = kFailedKicker;
  card.lead = fmt::format(kNoWriteMoveLead, version_text(*could_not_write));
  card.source = kNoWriteSource;
  card.steps = {{plain(kNoWriteStep1[0]), strong(kBrand), plain(kNoWriteStep1[1])},
                {plain(kNoWriteStep2[0]), strong(kNoWriteStep2[1]), plain(kNoWriteStep2[2])}};
  card.second = choice(UpdateAct::kLater, kLaterLabel);
  card.code = std::string(kCode);
  return card;
}

// Gives the settings text for every state. It reads the target, the state and translocated, but
// not newer_needed, idle or put_aside, so a no_write failure stays visible here after its card was
// put aside.
std::string updates_line(const UpdateFacts& facts) {
  if (facts.translocated) return std::string(kLineCopy);
  const bool installer = installer_wording(facts.target);
  // The pattern is one of the table's, chosen by the wording of the target.
  const auto line = [](std::string_view pattern, const Newer& newer) {
    // fmt::runtime is needed because the pattern is a parameter, which means fmt checks it when
    // the line is built and not at compile time. A pattern with more than two placeholders would
    // throw here.
    return fmt::format(fmt::runtime(pattern), version_text(newer), kCode);
  };
  // Each alternative compiles only its own branch, so s.newer is touched just where it exists. The
  // last branches test no_write with a plain if: they are compiled for whatever type is left,
  // which is Uninstalled, and a new alternative lacking those fields fails to compile until it
  // gets a branch.
  return std::visit(
      [&](const auto& s) -> std::string {
        using T = std::decay_t<decltype(s)>;
        if constexpr (std::is_same_v<T, S::Off>) {
          return std::string(kLineOff);
        } else if constexpr (std::is_same_v<T, S::Unknown> || std::is_same_v<T, S::Asking>) {
          return std::string(kLineAsking);
        } else if constexpr (std::is_same_v<T, S::Latest>) {
          return std::string(kLineLatest);
        } else if constexpr (std::is_same_v<T, S::Unreached>) {
          return std::string(kLineUnreached);
        } else if constexpr (std::is_same_v<T, S::Fetching>) {
          return fmt::format(kLineFetching, version_text(s.newer), size_done(s));
        } else if constexpr (std::is_same_v<T, S::Fetched>) {
          return line(installer ? kLineFetchedInstaller : kLineFetchedInPlace, s.newer);
        } else if constexpr (std::is_same_v<T, S::Installing>) {
          return line(kLineInstalling, s.newer);
        } else if constexpr (std::is_same_v<T, S::Installed>) {
          return line(installer ? kLineInstalledInstaller : kLineInstalledInPlace, s.newer);
        } else if constexpr (std::is_same_v<T, S::Unfetched>) {
          return line(kLineUnfetched, s.newer);
        } else if (s.no_write) {
          // Checked before the installer wording, so missing write access gives the same advice on
          // every target.
          return line(kLineNoWrite, s.newer);
        } else if (installer) {
          return fmt::format(kLineUninstalledInstaller, version_text(s.newer), kCode,
                             site_host(site_url()));
        } else {
          return line(kLineUninstalledInPlace, s.newer);
        }
      },
      facts.update.value);
}

}  // namespace front::upgrade
