// The play sequence: everything between the press of the play button and the classified end of
// the game. It refuses a server under maintenance, finds a game of this instance folder that
// still runs, watches the build's strict folders, installs and verifies until the build stands
// still, probes Java, checks the server's discovery document, takes a launch ticket, starts the
// game, keeps the ticket alive with heartbeats while the game runs, closes the game when the
// front asks or the service ends the ticket, releases the ticket and analyses the end.
//
// Contract:
//   - The ticket is requested once per play, after the first verification that found nothing to
//     do, and held through later attempts. Every way out after it was obtained releases it,
//     except after the service ended it (a revoked ticket is never released).
//   - The ticket reaches the game only through its standard input; it is never logged, never put
//     on the command line or into an error text, and the launcher's copy is wiped once the game
//     has it.
//   - The session is used by one thread at a time: by the calling thread before and after the
//     game, by the heartbeat thread while it runs; `play` returns only after every thread it
//     started has ended.
//   - The event callback is called from the calling thread, the download workers and the
//     heartbeat thread, possibly at once: it must be safe for that and must not block for long.
//   - Every wait is a poll on the environment's clock: 20 ms slices between ticket requests,
//     100 ms between looks at the game, at most 200 ms between heartbeat rounds. A heartbeat is
//     due by the monotonic clock or by the wall clock, whichever says so first, and at once
//     when the wall clock was set back.
//
// Locks: the heartbeat share's two mutexes are each held only to read, store or take one value;
// no other lock is taken under them.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/account/calls.h"
#include "core/account/client.h"
#include "core/account/session.h"
#include "core/env.h"
#include "core/failure.h"
#include "core/files/records.h"
#include "game/build/install.h"
#include "game/run/watch.h"
#include "platform/process.h"
#include "proto/account.h"
#include "proto/catalog.h"
#include "proto/manifest.h"

namespace game {

namespace play {

// The sequence's periods; tests may lengthen or shorten them.
struct Timing {
  std::chrono::milliseconds look{100};           // between looks at the running game
  std::chrono::milliseconds ticket_slice{20};    // cancel checks between ticket requests
  std::chrono::milliseconds beat_round{200};     // the longest pause between heartbeat rounds
  std::chrono::milliseconds quiet{400};          // the folder must be quiet this long
  std::chrono::milliseconds quiet_limit{5000};   // before a verification, at most
  std::chrono::milliseconds probe_limit{30000};  // Java must answer "-version" within it
  watch::Timing watch{};
};

}  // namespace play

// Everything one play needs; built by the caller and borrowed for the whole call.
struct PlayRequest {
  std::chrono::milliseconds attempt_delay = std::chrono::seconds(5);  // ticket retries, beats
  std::chrono::milliseconds close_grace = std::chrono::seconds(10);   // before a game is killed
  const BuildTarget& target;
  const core::AccountClient& account;
  const proto::Server& server;
  std::string platform;                // sent with the ticket request
  std::filesystem::path logs;          // the data folder's logs; the game log goes there
  const std::atomic<bool>& end_game;   // raised by the front to close the game; only read
  std::uint64_t catalog_sequence = 0;  // of the catalog that named the server
  std::uint32_t memory_mb = 0;
  play::Timing timing{};
};

// What a play reports, in the order one play can report it.
struct PlayEvent {
  struct Install {  // every progress report of the install, unchanged
    InstallProgress progress;
    friend bool operator==(const Install&, const Install&) = default;
  };
  struct Checking {  // after each install attempt, before the verification
    friend bool operator==(const Checking&, const Checking&) = default;
  };
  struct Launching {  // Java and the discovery document passed; the ticket is asked for
    friend bool operator==(const Launching&, const Launching&) = default;
  };
  struct Started {
    std::filesystem::path log;
    std::uint32_t pid = 0;
    friend bool operator==(const Started&, const Started&) = default;
  };
  struct Heartbeat {  // the heartbeat stopped getting through (false) or got through again
    bool ok = false;
    friend bool operator==(const Heartbeat&, const Heartbeat&) = default;
  };
  struct StrictChanged {  // once, the first strict-folder change seen while the game runs
    std::string path;
    friend bool operator==(const StrictChanged&, const StrictChanged&) = default;
  };
  struct Ended {  // the game process ended and its lock was removed
    friend bool operator==(const Ended&, const Ended&) = default;
  };

  std::variant<Install, Checking, Launching, Started, Heartbeat, StrictChanged, Ended> value;
  friend bool operator==(const PlayEvent&, const PlayEvent&) = default;
};

using PlayEventFn = std::function<void(const PlayEvent&)>;

// A game that ran.
struct GameSession {
  std::filesystem::path log;                 // the game log
  std::optional<std::string> strict_change;  // the first strict-folder change while it ran
  core::GameEnd end;
};

// Why a play did not run a game.
struct PlayError {
  struct Cancelled {  // the target's cancel flag; nothing to show
    friend bool operator==(const Cancelled&, const Cancelled&) = default;
  };
  struct EarlierGame {  // a game of this instance folder still runs
    core::Lock lock;
    friend bool operator==(const EarlierGame&, const EarlierGame&) = default;
  };
  struct Maintenance {  // the server's status message; empty when the ticket was refused
    std::string message;
    friend bool operator==(const Maintenance&, const Maintenance&) = default;
  };

  std::variant<Cancelled, core::Failure, EarlierGame, Maintenance> value;

  // The failure, or null for the other kinds.
  [[nodiscard]] const core::Failure* failure() const { return std::get_if<core::Failure>(&value); }
  friend bool operator==(const PlayError&, const PlayError&) = default;
};

using PlayOutcome = std::expected<GameSession, PlayError>;

// What the game wait and the heartbeat thread share for one game.
struct HeartbeatShare {
  std::mutex strict_change_mutex;
  std::optional<std::string> strict_change;
  std::mutex ticket_end_mutex;
  std::optional<core::HeartbeatOutcome::Revoked> ticket_end;
  std::atomic<bool> stop{false};

  [[nodiscard]] bool ticket_ended();
  [[nodiscard]] std::optional<core::HeartbeatOutcome::Revoked> take_ticket_end();
  [[nodiscard]] std::optional<std::string> take_strict_change();
};

// How waiting for the game ended: its exit or the error of waiting, and whether the launcher
// closed it.
struct GameWait {
  std::expected<platform::process::Exit, core::IoError> exit;
  bool closed = false;
};

namespace play {

inline constexpr std::uint64_t kDiscoveryLimit = 65536;
inline constexpr std::chrono::milliseconds kDiscoveryTimeout = std::chrono::seconds(30);
inline constexpr std::uint32_t kAttempts = 4;
inline constexpr std::uint32_t kTicketRetries = 12;
// The longest heartbeat interval kept: a service asking for rarer beats gets one a day.
inline constexpr std::chrono::seconds kLongestInterval = std::chrono::hours(24);

// The whole play. The session is the play's alone for the call.
[[nodiscard]] PlayOutcome play(const core::Env& env, const PlayRequest& request,
                               core::Session& session, const PlayEventFn& on_event);

// "instances/{server id}/{folder}" for each strict folder of the target's platform, in order.
[[nodiscard]] std::vector<std::string> strict_roots(const BuildTarget& target);

// Fetches the discovery document at `url` and checks that it names where to join: a non-empty
// text at discovery.session.endpoints.join.uri. TLS-01 or ACC-02 "{url}: {why}".
[[nodiscard]] std::expected<void, core::Failure> check_discovery(const core::Agents& agents,
                                                                 std::string_view url);

// Whether a discovery document names where to join; the reader's error when it is no JSON.
[[nodiscard]] std::expected<bool, std::string> names_join(std::string_view document);

// Asks for the ticket, repeating a refusal "build_outdated" while the service's catalog is older
// than the launcher's (at most 12 times, `attempt_delay` apart).
[[nodiscard]] std::expected<proto::TicketResponse, PlayError> request_ticket(
    const core::Env& env, const PlayRequest& request, core::Session& session);

// Builds the command line and starts the game with the ticket on its input; `java_major` is
// what the Java probe read (it decides whether a long command line may go through a file).
[[nodiscard]] std::expected<platform::process::Child, core::Failure> spawn(
    const core::Env& env, const std::filesystem::path& instance, const proto::Launch& launch,
    const proto::Server& server, const proto::Profile& profile, std::uint32_t memory_mb,
    std::string_view ticket, const std::filesystem::path& log,
    std::optional<std::uint32_t> java_major);

// Waits for the game with the heartbeat thread beside it; closes the game when the ticket ended
// or the front asks. Removes "launcher.lock" (and an argument file) and reports `Ended` once the
// game is gone.
[[nodiscard]] GameWait wait_game(const core::Env& env, const PlayRequest& request,
                                 core::Session& session, const proto::TicketResponse& ticket,
                                 HeartbeatShare& share, const Watch& watch,
                                 const PlayEventFn& on_event, platform::process::Child& game,
                                 const std::filesystem::path& instance);

// The heartbeat thread's body: beats until `share.stop` is raised or the service ends the ticket.
void heartbeat_loop(const core::Env& env, const PlayRequest& request, core::Session& session,
                    const proto::TicketResponse& ticket, const WatchState& watch,
                    HeartbeatShare& share, const PlayEventFn& on_event);

// Releases the ticket; the answer and any failure are dropped.
void release_ticket(const PlayRequest& request, core::Session& session, std::string_view ticket_id);

}  // namespace play
}  // namespace game
