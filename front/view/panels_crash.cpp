// The crash screen: a cause, the steps that fix it and two buttons whose effect depends on the
// cause and on whether the build allows more memory. The buttons' effects are decided here too
// (`crash_action`), from the same state as the screen, so a press does what its label said.
#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/failure.h"
#include "front/view/panels.h"
#include "front/view/wording.h"
#include "platform/text_path.h"
#include "proto/utf8.h"

namespace front::panels {
namespace {

namespace text {
constexpr std::string_view kKicker = "Игра закрылась с ошибкой · {} игры";
constexpr std::string_view kMemoryTitle = "Игре не хватило памяти";
constexpr std::string_view kUnknownTitle = "Игра закрылась с ошибкой";
constexpr std::string_view kMemoryLead =
    "Java остановила игру: память, которую ей дали, закончилась. Так бывает в больших городах и "
    "при дальней прорисовке.";
constexpr std::string_view kRuntimeLead =
    "Причину лаунчер не распознал: ошибка случилась внутри Java или драйвера видеокарты.";
constexpr std::string_view kLogLead =
    "Причину лаунчер не распознал. Последние строки лога — справа.";

// The first step is put together from three spans so that only the middle one, the amounts, is set
// in bold. The unit stands once, after the second amount: "с 4 до 6 ГБ".
constexpr std::string_view kRaiseBefore = "Поднимите память ";
constexpr std::string_view kRaiseFromTo = "с {} до {}";
constexpr std::string_view kGigabytes = "{} ГБ";
constexpr std::string_view kRaiseAfter = " — кнопка ниже сделает это сама и запустит игру.";
constexpr std::string_view kRaiseAgain =
    "Если повторится — уменьшите дальность прорисовки в игре или отправьте отчёт.";
constexpr std::string_view kAtLimit =
    "Уменьшите дальность прорисовки: «Настройки» в меню паузы игры. Памяти больше дать нельзя — "
    "это предел сервера.";
constexpr std::string_view kReportAgain = "Если повторится — отправьте отчёт для поддержки.";
constexpr std::string_view kCheckFiles = "Проверьте файлы игры — лаунчер скачает испорченные.";
constexpr std::string_view kStartAgain = "Запустите игру снова.";
constexpr std::string_view kReportWithLog =
    "Если повторится — отправьте отчёт для поддержки: в нём лог и сведения о системе.";

constexpr std::string_view kRaiseAndPlay = "{} и играть";
constexpr std::string_view kPlayAsIs = "Играть как есть";
constexpr std::string_view kPlayAgain = "Играть снова";
constexpr std::string_view kVerify = "Проверить файлы";

constexpr std::string_view kMemorySign = "OutOfMemoryError";
// Matched only at the start of the sign, as in "SIGSEGV" or "EXCEPTION_ACCESS_VIOLATION"; a sign
// that merely contains one of them does not count.
constexpr std::string_view kRuntimeSigns[] = {"SIG", "EXCEPTION_"};

constexpr std::string_view kRaiseDebug = "Raise({})";
// Indexed by the position of the alternative in the action's variant, so the two orders must stay
// equal. Slot 0 is empty because `debug` words `Raise` separately, with its number.
constexpr std::string_view kActionDebug[] = {"", "Verify", "Play", "Leave"};
}  // namespace text

constexpr std::uint64_t kRaiseMb = 2048;

// The screen is shown: a player is signed in, the crash is kept and nothing runs that could
// start the game again or hold its files.
const CrashState* shown_crash(const FrontState& state) {
  // The result points into `state` and is valid only as long as the crash kept there. Panel and
  // action both pass through this test, so a press does nothing when the screen would not be
  // shown.
  if (!state.nick || !state.crash || !state.phase.idle() || state.earlier_game) return nullptr;
  return &*state.crash;
}

bool memory_crash(const CrashState& crash) {
  return std::holds_alternative<game::CrashCause::Memory>(crash.cause.kind);
}

// Whole tenths of a gigabyte, the tenth rounded half up; in 64 bits, as mb × 10 does not fit 32.
std::string gigabytes(std::uint32_t mb) {
  // For 1500 MB this is (15000 + 512) / 1024 = 15 tenths; without the added half it would be 14.
  return tenths_text((std::uint64_t{mb} * 10 + 512) / 1024);
}
std::string gigabytes_text(std::uint32_t mb) {
  return fmt::format(text::kGigabytes, gigabytes(mb));
}

// A paragraph of one span with no emphasis.
Paragraph plain(std::string_view text) { return {TextSpan{.text = std::string(text)}}; }

LineMark line_mark(game::LineMark mark) {
  switch (mark) {
    case game::LineMark::Plain:
      return LineMark::kPlain;
    case game::LineMark::Warn:
      return LineMark::kWarn;
    case game::LineMark::Error:
      return LineMark::kError;
    case game::LineMark::Stack:
      return LineMark::kStack;
  }
  // Reached only by a value outside the named marks; such a line is shown as plain.
  return LineMark::kPlain;
}

std::string log_name(const std::filesystem::path& game_log) {
  return proto::utf8::lossy(platform::text_path::to_text(game_log.filename()));
}

}  // namespace

// The single source of the new amount: the button's label and the action it triggers both come
// from here. Empty when the crash is not about memory, when the build is not known, or when the
// limit leaves nothing to add.
std::optional<std::uint32_t> crash_raise(const FrontState& state) {
  if (!state.crash || !memory_crash(*state.crash) || !state.build_info) return std::nullopt;
  const std::uint64_t had = state.crash->memory_mb;
  // The sum is made in 64 bits and capped at the 32-bit maximum, so it cannot wrap and the cast at
  // the end loses nothing.
  const std::uint64_t raised =
      std::min<std::uint64_t>(had + kRaiseMb, std::numeric_limits<std::uint32_t>::max());
  const std::uint64_t limited = std::min<std::uint64_t>(raised, state.build_info->memory.max_mb);
  // With 4096 MB and a limit of 5120 the raise is cut from 6144 to 5120. A limit of 4096 or less
  // gives no raise, so a crash never leads to an offer of less memory.
  if (limited <= had) return std::nullopt;
  return static_cast<std::uint32_t>(limited);
}

std::optional<CrashPanel> crash_panel(const FrontState& state) {
  const CrashState* crash = shown_crash(state);
  if (crash == nullptr) return std::nullopt;
  CrashPanel panel;
  panel.kicker = fmt::format(text::kKicker, left_text(crash->played_secs));
  panel.code = std::string(core::failure::code_text(core::FailureCode::Game01));
  if (memory_crash(*crash)) {
    panel.title = text::kMemoryTitle;
    panel.lead = text::kMemoryLead;
    panel.sign = text::kMemorySign;
    if (const auto raise = crash_raise(state)) {
      panel.steps = {{TextSpan{.text = std::string(text::kRaiseBefore)},
                      TextSpan{.text = fmt::format(text::kRaiseFromTo, gigabytes(crash->memory_mb),
                                                   gigabytes_text(*raise)),
                               .strong = true},
                      TextSpan{.text = std::string(text::kRaiseAfter)}},
                     plain(text::kRaiseAgain)};
      panel.first = fmt::format(text::kRaiseAndPlay, gigabytes_text(*raise));
      panel.second = text::kPlayAsIs;
    } else {
      panel.steps = {plain(text::kAtLimit), plain(text::kReportAgain)};
      // No second label is set here, in step with `crash_action`, which has no action for that
      // button in this case.
      panel.first = text::kPlayAgain;
    }
  } else {
    // Relies on the cause being `Unknown` whenever it is not `Memory`; with a third alternative
    // `std::get` would throw here.
    const std::string& sign = std::get<game::CrashCause::Unknown>(crash->cause.kind).sign;
    const bool runtime = std::ranges::any_of(
        text::kRuntimeSigns, [&](std::string_view lead) { return sign.starts_with(lead); });
    panel.title = text::kUnknownTitle;
    panel.lead = runtime ? text::kRuntimeLead : text::kLogLead;
    panel.sign = sign;
    panel.steps = {plain(text::kCheckFiles), plain(text::kStartAgain), plain(text::kReportWithLog)};
    // The order of the labels must match `crash_action`: the first button verifies, the second
    // plays.
    panel.first = text::kVerify;
    panel.second = text::kPlayAgain;
  }
  panel.log = log_name(crash->game_log);
  panel.lines.reserve(crash->lines.size());
  for (const game::CrashLine& line : crash->lines)
    panel.lines.push_back(CrashLine{.text = line.text, .mark = line_mark(line.mark)});
  const std::optional<std::string> home = path_home(state);
  // The view points into `home`, which is a named local so that it outlives both calls below.
  const std::optional<std::string_view> home_view =
      home ? std::optional<std::string_view>(*home) : std::nullopt;
  panel.saved = save_state(crash->log_save, home_view);
  // Has to follow the line above, which assigns `saved` as a whole and would wipe a note set
  // earlier.
  panel.saved.unopened = unopened_note(state, Place::kCrashLog, &crash->log_save, home_view);
  return panel;
}

std::string debug(const CrashAction& action) {
  if (const auto* raise = std::get_if<CrashAction::Raise>(&action.value))
    return fmt::format(text::kRaiseDebug, raise->mb);
  return std::string(text::kActionDebug[action.value.index()]);
}

// Repeats the panel's choices on the same state: the cause first, then whether memory can be
// raised. A change to the buttons there needs the same change here.
std::optional<CrashAction> crash_action(const FrontState& state, CrashAct act) {
  const CrashState* crash = shown_crash(state);
  if (crash == nullptr) return std::nullopt;
  // Leaving is decided before the cause is looked at, as it is possible on every crash screen.
  if (act == CrashAct::kLeave) return CrashAction{CrashAction::Leave{}};
  if (!memory_crash(*crash)) {
    if (act == CrashAct::kFirst) return CrashAction{CrashAction::Verify{}};
    return CrashAction{CrashAction::Play{}};
  }
  // The amount travels inside the action, so the receiver need not work it out again from a state
  // that may have changed.
  if (const auto raise = crash_raise(state)) {
    if (act == CrashAct::kFirst) return CrashAction{CrashAction::Raise{*raise}};
    return CrashAction{CrashAction::Play{}};
  }
  // At the limit the screen offers only "play again", as its first button.
  if (act == CrashAct::kFirst) return CrashAction{CrashAction::Play{}};
  return std::nullopt;
}

}  // namespace front::panels
