// The main view builder: turns the state and the time now into one complete `View`, and tells
// what a press on the main button or the ready line's act does, so that the player can only
// start what the window shows at that moment.
//
// Every function here is pure: it reads the state it is given (the caller holds the state lock)
// and the Unix time `now`, keeps nothing and takes no lock of its own. Every input state has one
// picture; nothing here can fail.
//
// The main button and the ready line are decided together: first by the work's phase, then,
// while idle, by the catalog's state, then, with a loaded catalog and no failure, by the verdict
// of the quick build check. The button is enabled exactly when a press starts a work.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/failure.h"
#include "front/state.h"
#include "front/update/upgrade.h"
#include "front/view/view.h"

namespace front {

// The main button, the ready line under it and the work a press starts, decided together.
struct ButtonLine {
  MainButton button;
  ReadyLine line;
  std::optional<WorkKind> work;  // present exactly when `button.enabled`
  friend bool operator==(const ButtonLine&, const ButtonLine&) = default;
};

// What a press on the main button means now.
struct ButtonAction {
  Kind kind = Kind::kWait;
  std::optional<WorkKind> work;
  friend bool operator==(const ButtonAction&, const ButtonAction&) = default;
};

// The whole view, with `seq` 0 (publication numbers it).
[[nodiscard]] View build_view(const FrontState& state, std::uint64_t now);

// The main button and the ready line.
[[nodiscard]] ButtonLine button_line(const FrontState& state, std::uint64_t now);
// None while the self-update card is shown (no press is honoured then); otherwise the button's
// kind and the work a press starts.
[[nodiscard]] std::optional<ButtonAction> button_action(const FrontState& state, std::uint64_t now);
// The act the ready line offers; none while the self-update card is shown or when the line has
// no act.
[[nodiscard]] std::optional<ActId> line_act(const FrontState& state, std::uint64_t now);

// The line of a loaded catalog without a failure, by the quick build check's verdict.
[[nodiscard]] ButtonLine ready_line(const FrontState& state, const Listing& listing,
                                    std::uint64_t now);
// The line that explains a failure.
[[nodiscard]] ButtonLine failure_line(const FrontState& state, const core::Failure& failure);
// The headline of AUTH-03 and GAME-02: `text` trimmed, or the code's fixed message when nothing
// is left.
[[nodiscard]] std::string failure_title(core::FailureCode code, std::string_view text);
// A file check over `files` files (0: not known yet), with a cancel act when offered.
[[nodiscard]] ButtonLine checking_line(std::uint64_t files, bool cancel);
// The connection is lost; a press retries.
[[nodiscard]] ButtonLine offline_line();
// The server list is outdated.
[[nodiscard]] ButtonLine stale_line();

// The same news, card by card.
[[nodiscard]] bool news_equal(std::span<const NewsCard> a, std::span<const NewsCard> b);

// Which screen the window shows: the update card over everything, then the sign-in screen while
// nobody is signed in, then the crash screen, else the main one.
[[nodiscard]] Screen choose_screen(bool update_card, bool signed_in, bool crash_panel);

// What the self-update card and the settings' update line read of the state.
[[nodiscard]] UpdateFacts update_facts(const FrontState& state);

// Whether the selected world takes players: no maintenance message of a refused play, and the
// catalog does not say it is in maintenance.
[[nodiscard]] bool server_open(const FrontState& state, const Listing& listing);

}  // namespace front
