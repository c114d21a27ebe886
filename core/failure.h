// The failures that reach the player: 25 fixed codes, each with a fixed Russian message, plus a
// free detail text saying what exactly went wrong. Inside the core errors are values with
// English sentences; a `Failure` is made only at the boundary to the player.
//
// Display forms: a code prints as its code text ("NET-01"); a failure prints as the code text,
// ": ", the message, and, only when the detail is not empty, " (", the detail, ")". The launcher
// log writes failures in that form.
//
// A failure whose cause is one entry the player can move (their own file where the build puts
// something) carries that entry's path besides the detail, so that the window can name it and
// tell the player to move it: the fixed message of its code would send them elsewhere (DSK-02's
// "choose another folder" starts the game over without their worlds, and a retry in the same
// folder is refused again).
#pragma once

#include <fmt/format.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace platform::files {
struct IoError;
}

namespace core {

// The error of every file operation (platform/files.h).
using IoError = platform::files::IoError;

// The code is its number in this order; the order is fixed.
enum class FailureCode : std::uint8_t {
  Net01,
  Net02,
  Tls01,
  Sig01,
  Cat02,
  Cat03,
  Clk01,
  Dsk01,
  Dsk02,
  Av01,
  Patch01,
  Acc01,
  Acc02,
  Key01,
  Upd01,
  Auth01,
  Auth02,
  Auth03,
  Auth04,
  Tkt01,
  Tkt02,
  Jvm01,
  Game01,
  Game02,
  // Came after the others: a download that ended under the speed floor, told apart from NET-02's
  // silent source.
  Net03,
};
inline constexpr std::size_t kFailureCodeCount = 25;

struct Failure {
  FailureCode code = FailureCode::Net01;
  std::string detail;  // empty when there is nothing to add; never parsed
  // The full path of the one entry in the way whose moving mends the failure; empty when the
  // cause is not one such entry. Not part of the display form (the detail names it already).
  std::filesystem::path in_the_way = {};
  // For a full disk the install measured: the folder where the disk that lacks the room begins
  // when it is another disk than the game folder's (one mounted inside the game folder), what
  // was needed there and what it had free. Not part of the display form (the detail says it).
  struct Room {
    std::filesystem::path disk;  // empty: the game folder's own disk
    std::uint64_t needed = 0;
    std::uint64_t free = 0;
    friend bool operator==(const Room&, const Room&) = default;
  };
  std::optional<Room> room = {};

  // A file-system error at `path`: DSK-01 when the disk is full or the quota exceeded, else
  // DSK-02; the detail is the path as the system shows it, ": " and the error's text.
  [[nodiscard]] static Failure disk(const std::filesystem::path& path, const IoError& error);

  // The display form.
  [[nodiscard]] std::string text() const;

  friend bool operator==(const Failure&, const Failure&) = default;
};

// How a game session ended, as the play sequence saw it once the game process was gone.
struct GameEnd {
  struct Quit {
    friend bool operator==(const Quit&, const Quit&) = default;
  };
  struct Closed {
    friend bool operator==(const Closed&, const Closed&) = default;
  };
  // A game server closed or refused the session.
  struct Refused {
    std::string reason;  // the server's reason code
    std::string text;    // what to show for it
    friend bool operator==(const Refused&, const Refused&) = default;
  };
  struct Crashed {
    std::string status;                           // how the process ended
    std::optional<std::filesystem::path> report;  // the crash report found, if any
    friend bool operator==(const Crashed&, const Crashed&) = default;
  };

  std::variant<Quit, Closed, Refused, Crashed> ending;
};

namespace failure {

// "NET-01"
[[nodiscard]] std::string_view code_text(FailureCode code);
// The fixed Russian message.
[[nodiscard]] std::string_view message(FailureCode code);
// What the window says of a failure caused by the entry `path` (as the player should read it:
// relative to the game folder) standing in the way: where and what to do, with the code's own
// words; the fixed message for a code that has no such words.
[[nodiscard]] std::string message_naming(FailureCode code, std::string_view path);
// The enumerator's name, "Net01".
[[nodiscard]] std::string_view debug_name(FailureCode code);

// None for a quit or a closed window; GAME-02 "{text} [{reason}]" for a refusal; GAME-01 with
// the status, then ", crash report " and the report's path when one was found, for a crash.
[[nodiscard]] std::optional<Failure> from_game_end(const GameEnd& end);

}  // namespace failure
}  // namespace core

template <>
struct fmt::formatter<core::FailureCode> : fmt::formatter<std::string_view> {
  template <class Context>
  auto format(core::FailureCode code, Context& ctx) const {
    return fmt::formatter<std::string_view>::format(core::failure::code_text(code), ctx);
  }
};

template <>
struct fmt::formatter<core::Failure> : fmt::formatter<std::string_view> {
  template <class Context>
  auto format(const core::Failure& failure, Context& ctx) const {
    return fmt::formatter<std::string_view>::format(failure.text(), ctx);
  }
};
