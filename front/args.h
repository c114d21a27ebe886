// The fixed words the page's commands carry (`press` {kind}, `act` {id}, `account_act` {act},
// `update_act` {act}, `open_place` {place}, `crash_act` {act}, `set_preset` {preset}) and how
// such an argument is read from the command's JSON arguments.
//
// A word is matched exactly (case, hyphen and length; no trimming). As the page's command layer
// reads enumerations, the word may also come as an object with the word as its only key and null
// as its value. A refusal is one text, "invalid args `{key}` for command `{command}`: {reason}",
// with the reasons:
//   - "command {command} missing required key {key}";
//   - "unknown variant `{value}`, expected one of `a`, `b`, ..." (every word, in order);
//   - "invalid type: {what was found}, expected string or map" for a number, boolean, null or
//     array; "invalid value: map, expected map with a single key" for an object with another
//     count of keys; "invalid type: {what was found}, expected unit" for a key whose value is not
//     null.
// The refusal is what the command answers; it touches nothing else.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "front/view/view.h"

namespace front {

// What the player asked of the account items and dialogs (`account_act`).
enum class AccountAct : std::uint8_t {
  kLink,      // open the Telegram link dialog
  kPassword,  // open the new-password dialog
  kClose,     // close the account dialog
  kAgain,     // open the Telegram link once more while the link dialog waits
  kBot,       // open the Telegram bot
  kRules,     // open the rules document
  kConsent,   // open the consent document
  kPrivacy,   // open the privacy document
};

// What to show in the file manager (`open_place`).
enum class Place : std::uint8_t { kLog, kReport, kCrashLog, kFolder };

// A button of the crash screen (`crash_act`).
enum class CrashAct : std::uint8_t { kFirst, kSecond, kLeave };

inline constexpr std::string_view kAccountActWords[] = {"link", "password", "close",   "again",
                                                        "bot",  "rules",    "consent", "privacy"};
inline constexpr std::string_view kPlaceWords[] = {"log", "report", "crash-log", "folder"};
inline constexpr std::string_view kCrashActWords[] = {"first", "second", "leave"};

constexpr std::span<const std::string_view> words(AccountAct) { return kAccountActWords; }
constexpr std::span<const std::string_view> words(Place) { return kPlaceWords; }
constexpr std::span<const std::string_view> words(CrashAct) { return kCrashActWords; }

// The index among `names` of the word under `key` in `args` (the command's JSON arguments, an
// object), or the refusal text.
[[nodiscard]] std::expected<std::size_t, std::string> read_word_arg(
    std::string_view command, std::string_view key, std::string_view args,
    std::span<const std::string_view> names);

// The argument `key` of `command` as the enumeration `E` (`Kind`, `ActId`, `AccountAct`,
// `UpdateAct`, `Place`, `CrashAct`, `PresetId`), or the refusal text.
template <class E>
[[nodiscard]] std::expected<E, std::string> from_arg(std::string_view command, std::string_view key,
                                                     std::string_view args) {
  auto index = read_word_arg(command, key, args, words(E{}));
  if (!index) return std::unexpected(std::move(index.error()));
  return static_cast<E>(*index);
}

}  // namespace front
