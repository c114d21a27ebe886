// The play sequence; see play.h.
//
// Lock order: none. `HeartbeatShare`'s two mutexes are each held alone, never while calling out.
#include "game/run/play.h"

#include <fmt/format.h>

#include <algorithm>
#include <system_error>
#include <thread>
#include <utility>

#include "core/files/files.h"
#include "core/net/http.h"
#include "core/version.h"
#include "game/java/launch.h"
#include "game/run/gamelog.h"
#include "platform/secret.h"
#include "platform/thread.h"
#include "proto/json.h"
#include "proto/version.h"

namespace game {
namespace play {
namespace {

namespace fs = std::filesystem;
using platform::process::Child;
using platform::process::Exit;

// --- texts --------------------------------------------------------------------------------

constexpr std::string_view kKeepChanging = "files keep changing before the game starts: {}";
constexpr std::string_view kAtAddress = "{}: {}";
constexpr std::string_view kNotDiscovery = "not a discovery document";
constexpr std::string_view kStrictRoot = "instances/{}/{}";
constexpr std::string_view kHeartbeatThread = "play-heartbeat";

// The keys from the document's top down to the join address.
constexpr std::string_view kJoinPath[] = {"discovery", "session", "endpoints", "join", "uri"};

// --- small helpers --------------------------------------------------------------------------

void report(const PlayEventFn& on_event, PlayEvent event) {
  // An empty callback is allowed: calling an empty std::function would throw.
  if (on_event) on_event(event);
}

PlayError failed(core::Failure failure) { return PlayError{std::move(failure)}; }

// Maps the install's three kinds of error. The order matters: the last line dereferences the
// failure, so the cancelled and earlier-game kinds must have been answered before it.
PlayError from_install(InstallError error) {
  if (error.is_cancelled()) return PlayError{PlayError::Cancelled{}};
  if (const core::Lock* lock = error.earlier_game())
    return PlayError{PlayError::EarlierGame{*lock}};
  return failed(std::move(*error.failure()));
}

// The launch ticket while the play holds it. Its text is wiped as soon as the game has it, and
// on every way out.
class HeldTicket {
 public:
  HeldTicket() = default;
  // Copying is deleted so that no second copy of the text can escape the wipe in the destructor.
  HeldTicket(const HeldTicket&) = delete;
  HeldTicket& operator=(const HeldTicket&) = delete;
  ~HeldTicket() { forget_text(); }

  void hold(proto::TicketResponse ticket) {
    // The old text is wiped first, because the assignment would drop its buffer with the bytes
    // still in it.
    forget_text();
    ticket_ = std::move(ticket);
  }
  [[nodiscard]] bool held() const { return ticket_.has_value(); }
  [[nodiscard]] const proto::TicketResponse& get() const { return *ticket_; }
  // Wipes the text but keeps the rest of the response: `held()` stays true, and the ticket id and
  // heartbeat interval remain usable for beats and the release. A second call finds an empty text
  // and does no harm.
  void forget_text() {
    if (!ticket_) return;
    std::string& text = ticket_->ticket;
    // The wipe comes before the clear, which sets the length to zero without overwriting the
    // characters.
    platform::wipe(text.data(), text.size());
    text.clear();
  }

 private:
  std::optional<proto::TicketResponse> ticket_;
};

// Waits `delay` from now in slices, looking at the cancel flag before every slice and once
// more at the end; false when it was raised.
bool wait_uncancelled(const core::Env& env, const std::atomic<bool>& cancel,
                      std::chrono::milliseconds delay, std::chrono::milliseconds slice) {
  const auto until = env.clock.now() + delay;
  // At least 1 ms, so a zero slice does not turn the loop into a busy spin. The last slice is not
  // cut short: a delay of 50 ms in slices of 20 sleeps three times and ends near 60.
  const auto step = std::max(std::min(delay, slice), std::chrono::milliseconds(1));
  while (env.clock.now() < until) {
    if (cancel.load()) return false;
    env.clock.sleep(step);
  }
  // A zero delay skips the loop and comes straight here, so the flag is looked at in that case
  // too.
  return !cancel.load();
}

// The offset of the value of `key` in the object that starts at `offset`; none when there is
// no object there or it has no such member.
std::optional<std::size_t> member_at(std::string_view document, std::size_t offset,
                                     std::string_view key) {
  // The size test also catches `npos`, which `names_join` passes in when the document holds
  // nothing but blanks.
  if (offset >= document.size() || document[offset] != '{') return std::nullopt;
  proto::json::Reader reader = proto::json::Reader(document).at(offset);
  std::vector<proto::json::HeldMember> members;
  reader.read_held_object("an object", members);
  if (!reader.ok()) return std::nullopt;
  // With duplicate keys the first one wins. The offset counts from the start of the document, so
  // the caller can use it for the next step down.
  for (const auto& member : members) {
    if (member.key == key) return member.value_offset;
  }
  return std::nullopt;
}

// Turns the service's seconds into a usable wait: 0 becomes 1 s, 90 stays 90 s, 100000 becomes
// 86400 s. The cap is applied while the number is still unsigned, so a huge value cannot overflow
// the signed duration.
std::chrono::milliseconds beat_interval(std::uint64_t heartbeat_sec) {
  if (heartbeat_sec == 0) return std::chrono::seconds(1);
  const auto longest = static_cast<std::uint64_t>(kLongestInterval.count());
  return std::chrono::seconds(std::min(heartbeat_sec, longest));
}

// The attempts: install, settle, verify until the build stands still, and the ticket once.
std::expected<void, PlayError> settle_build(const core::Env& env, const PlayRequest& request,
                                            core::Session& session, const PlayEventFn& on_event,
                                            const fs::path& instance, Watch& watch,
                                            HeldTicket& ticket,
                                            std::optional<std::uint32_t>& java_major) {
  const BuildTarget& target = request.target;
  const play::Timing& timing = request.timing;
  // `attempts` counts finished verifications and is tested before the next install. With
  // `kAttempts` at 4, a fourth round that finds work or a change comes back here and fails without
  // a fifth install.
  for (std::uint32_t attempts = 0;;) {
    if (attempts >= kAttempts) {
      return std::unexpected(failed(core::Failure{
          core::FailureCode::Av01, fmt::format(kKeepChanging, watch.first_change().value_or(""))}));
    }
    auto installed = install::install(env, target, [&on_event](const InstallProgress& progress) {
      report(on_event, PlayEvent{PlayEvent::Install{progress}});
    });
    if (!installed) return std::unexpected(from_install(std::move(installed.error())));
    if (auto cleared = launch::clear_before_start(env, instance); !cleared) {
      return std::unexpected(failed(core::Failure::disk(instance, cleared.error())));
    }
    report(on_event, PlayEvent{PlayEvent::Checking{}});
    // The order of these three steps matters. Waiting for quiet lets the install's own writes
    // settle, the reset forgets them, and the verification starts after that, so a change made
    // while it reads still counts. A reset after the verification would lose such a change.
    watch.quiet(timing.quiet, timing.quiet_limit);
    watch.reset();
    auto plan = install::verify(env, target);
    if (!plan) return std::unexpected(failed(std::move(plan.error())));
    ++attempts;
    // A plan that is not empty means files still need work, so the next round installs again.
    if (!plan->empty()) continue;

    // Runs once per play: later rounds already hold the ticket and skip the Java probe, the
    // discovery check and the request. `java_major` belongs to the caller, so its value survives
    // those rounds.
    if (!ticket.held()) {
      auto probed = launch::probe_java(env, instance, target.platform.launch, timing.probe_limit);
      if (!probed) return std::unexpected(failed(std::move(probed.error())));
      java_major = *probed;
      // Checked before the ticket is asked for, so a server without a usable join address costs no
      // ticket.
      if (auto checked = check_discovery(target.agents, request.server.discovery_url); !checked) {
        return std::unexpected(failed(std::move(checked.error())));
      }
      report(on_event, PlayEvent{PlayEvent::Launching{}});
      auto granted = request_ticket(env, request, session);
      if (!granted) return std::unexpected(std::move(granted.error()));
      ticket.hold(std::move(*granted));
    }
    // The last look at the cancel flag in the sequence. Once the game runs, `wait_game` watches
    // `end_game` instead.
    if (target.cancel.load()) return std::unexpected(PlayError{PlayError::Cancelled{}});
    // The system tells of changes on its own time: a change made a moment ago (while the ticket
    // was asked for) may not have been delivered yet. Events come in order, so once the probe's
    // echo is in, so is every change made before it.
    (void)watch.probe(timing.watch.probe_wait);
    // A change since the reset makes the verification stale, so the whole round is repeated with
    // the ticket still held.
    if (watch.changed()) continue;
    return {};
  }
}

}  // namespace

std::vector<std::string> strict_roots(const BuildTarget& target) {
  std::vector<std::string> roots;
  roots.reserve(target.platform.strict_dirs.size());
  for (const auto& folder : target.platform.strict_dirs) {
    roots.push_back(fmt::format(kStrictRoot, target.server_id, folder));
  }
  return roots;
}

std::expected<bool, std::string> names_join(std::string_view document) {
  // The whole text is read once to prove it is a single valid JSON value. That keeps two answers
  // apart: an error for text that is not JSON, and false for good JSON without the address.
  proto::json::Reader whole(document);
  whole.skip();
  whole.finish();
  if (!whole.ok()) return std::unexpected(whole.error().message);

  std::size_t offset = document.find_first_not_of(" \t\r\n");
  // Each step moves `offset` to the value just found. For a document starting {"discovery":{ it
  // goes from 0 to 13, the inner brace, where "session" is looked up next.
  for (const std::string_view key : kJoinPath) {
    const auto found = member_at(document, offset, key);
    if (!found) return false;
    offset = *found;
  }
  // A number, null or object at the last key counts as not naming an address, not as an error.
  if (offset >= document.size() || document[offset] != '"') return false;
  proto::json::Reader value = proto::json::Reader(document).at(offset);
  std::string uri;
  value.read(uri);
  return value.ok() && !uri.empty();
}

std::expected<void, core::Failure> check_discovery(const core::Agents& agents,
                                                   std::string_view url) {
  auto body = core::net::get_bytes_timed(agents, url, kDiscoveryLimit, kDiscoveryTimeout);
  if (!body) {
    // Certificate and handshake trouble gets its own failure code; other network errors share
    // ACC-02 with a bad document.
    if (body.error().kind == core::NetError::Kind::Tls) {
      return std::unexpected(core::Failure{core::FailureCode::Tls01,
                                           fmt::format(kAtAddress, url, body.error().detail)});
    }
    return std::unexpected(
        core::Failure{core::FailureCode::Acc02, fmt::format(kAtAddress, url, body.error().text())});
  }
  const auto named = names_join(*body);
  // Two levels of answer: `named` without a value is a parse error, while a value of false is
  // valid JSON without the join address.
  if (!named)
    return std::unexpected(
        core::Failure{core::FailureCode::Acc02, fmt::format(kAtAddress, url, named.error())});
  if (!*named) {
    return std::unexpected(
        core::Failure{core::FailureCode::Acc02, fmt::format(kAtAddress, url, kNotDiscovery)});
  }
  return {};
}

std::expected<proto::TicketResponse, PlayError> request_ticket(const core::Env& env,
                                                               const PlayRequest& request,
                                                               core::Session& session) {
  const core::TicketRequest asked{
      .server_id = request.server.id,
      .build_version = request.target.manifest.build.version,
      .launcher_version = proto::to_string(core::version::launcher_version()),
      .platform = request.platform};
  // `retries` counts repeats, not requests: with `kTicketRetries` at 12 there can be 13 requests,
  // and with the default delay of 5 s about a minute of waiting.
  for (std::uint32_t retries = 0;; ++retries) {
    auto ticket = core::account::ticket(request.account, session, asked);
    if (ticket) return std::move(*ticket);
    const core::AccountError& refused = ticket.error();
    if (refused.is(proto::ErrorCode::kBuildOutdated) && retries < kTicketRetries) {
      // The service may not know the catalog that named this build yet: wait for it while it
      // is behind, never when it is as new or newer.
      auto status = core::account::status(request.account);
      // With 41 at the service and 42 here it waits and asks again; with 42 at both, or when the
      // status call itself fails, the refusal falls through to the failure below.
      if (status && status->catalog_sequence < request.catalog_sequence) {
        if (!wait_uncancelled(env, request.target.cancel, request.attempt_delay,
                              request.timing.ticket_slice)) {
          return std::unexpected(PlayError{PlayError::Cancelled{}});
        }
        continue;
      }
    }
    if (refused.is(proto::ErrorCode::kServerMaintenance)) {
      return std::unexpected(PlayError{PlayError::Maintenance{}});
    }
    return std::unexpected(failed(refused.failure()));
  }
}

std::expected<Child, core::Failure> spawn(const core::Env& env, const fs::path& instance,
                                          const proto::Launch& launch, const proto::Server& server,
                                          const proto::Profile& profile, std::uint32_t memory_mb,
                                          std::string_view ticket, const fs::path& log,
                                          std::optional<std::uint32_t> java_major) {
  // The ticket is not passed to the command line builder; it goes to `spawn_game` as a separate
  // argument.
  auto args = launch::command_line(instance, launch, server, profile, memory_mb);
  if (!args) return std::unexpected(std::move(args.error()));
  const std::uint64_t started = core::version::unix_seconds(env.clock.wall());
  return launch::spawn_game(env, instance, launch, *args, ticket, log, started, java_major);
}

void heartbeat_loop(const core::Env& env, const PlayRequest& request, core::Session& session,
                    const proto::TicketResponse& ticket, const WatchState& watch,
                    HeartbeatShare& share, const PlayEventFn& on_event) {
  const auto interval = beat_interval(ticket.heartbeat_sec);
  // The pause bounds how late a raised stop flag or a strict change is noticed, so it stays short
  // however long the beat interval is.
  const auto pause = std::min(request.attempt_delay, request.timing.beat_round);
  // Two clocks are kept because the steady one may stand still while the machine sleeps, and the
  // wall clock then shows the time that passed.
  auto last_steady = env.clock.now();
  auto last_wall = env.clock.wall();
  std::chrono::milliseconds wait{0};  // the first beat goes at once
  bool failing = false;
  bool said_changed = false;

  while (!share.stop.load()) {
    // Read once per round, so the event, the due test and the integrity sent with the beat agree
    // with each other.
    const bool changed = watch.changed.load();
    if (changed) {
      std::optional<std::string> first;
      {
        std::lock_guard lock(share.strict_change_mutex);
        // Only the first change is stored. An unknown path is stored as an empty string, which
        // still fills the optional and keeps the event from being sent twice.
        if (!share.strict_change) {
          share.strict_change = watch.first_change_text().value_or("");
          first = share.strict_change;
        }
      }
      if (first) report(on_event, PlayEvent{PlayEvent::StrictChanged{std::move(*first)}});
    }

    const auto steady = env.clock.now();
    const auto wall = env.clock.wall();
    // A new change makes a beat due at once, even in the middle of an interval. After a sleep in
    // which the steady clock moved 10 s and the wall clock an hour, a 60 s wait is over by the
    // wall clock. A wall clock set back would otherwise hold its own test off for a long time.
    const bool due = (changed && !said_changed) || steady - last_steady >= wait ||
                     wall - last_wall >= wait || wall < last_wall;
    if (!due) {
      env.clock.sleep(pause);
      continue;
    }

    auto beat = core::account::heartbeat(request.account, session, ticket.ticket_id,
                                         changed ? core::Integrity::Changed : core::Integrity::Ok);
    // The thread ends here by itself. `wait_game` sees the stored end through `ticket_ended()` and
    // closes the game.
    if (auto* revoked = std::get_if<core::HeartbeatOutcome::Revoked>(&beat.outcome)) {
      std::lock_guard lock(share.ticket_end_mutex);
      share.ticket_end = std::move(*revoked);
      return;
    }
    const bool now_failing = std::holds_alternative<core::HeartbeatOutcome::Failed>(beat.outcome);
    // Reported only when the state flips. `failing` starts as false, so a first beat that succeeds
    // is silent and a first one that fails is reported.
    if (now_failing != failing) {
      report(on_event, PlayEvent{PlayEvent::Heartbeat{.ok = !now_failing}});
    }
    wait = now_failing ? request.attempt_delay : interval;
    failing = now_failing;
    said_changed = changed;
    // Taken after the call, so the wait runs from the end of a slow request and not from its
    // start.
    last_steady = env.clock.now();
    last_wall = env.clock.wall();
    env.clock.sleep(pause);
  }
}

GameWait wait_game(const core::Env& env, const PlayRequest& request, core::Session& session,
                   const proto::TicketResponse& ticket, HeartbeatShare& share, const Watch& watch,
                   const PlayEventFn& on_event, Child& game, const fs::path& instance) {
  // Declared outside the try block so that it lives until the function returns, where its
  // destructor joins the thread. The loop watches `share.stop` and not the jthread's stop token,
  // so each return below must raise that flag first or the join could wait without end.
  std::jthread beats;
  try {
    // The thread borrows the caller's objects by reference, which holds because it is joined
    // before this function returns. The watch state is captured by value.
    beats = std::jthread([&, state = watch.state()] {
      platform::thread::name_current(kHeartbeatThread);
      heartbeat_loop(env, request, session, ticket, *state, share, on_event);
    });
  } catch (const std::system_error&) {
    // No thread for the heartbeat: the game still runs and is waited for; the service ends the
    // ticket when its beats stay away.
  }

  GameWait result{.exit = std::unexpected(core::IoError{})};
  for (;;) {
    // Three answers: an error, an empty optional while the game still runs, and the exit once it
    // has ended.
    auto ended = game.try_wait();
    if (!ended) {
      share.stop.store(true);
      result.exit = std::unexpected(ended.error());
      return result;  // the heartbeat thread is joined on the way out; the lock stays
    }
    if (*ended) {
      result.exit = **ended;
      break;
    }
    // Either reason closes the game the same way. `closed` is set only on this path, so a game
    // that ended by itself before this look is not counted as closed by the launcher.
    if (share.ticket_ended() || request.end_game.load()) {
      auto stopped = launch::stop_game(env, game, request.close_grace);
      if (!stopped) {
        share.stop.store(true);
        result.exit = std::unexpected(stopped.error());
        return result;
      }
      result.exit = *stopped;
      result.closed = true;
      break;
    }
    env.clock.sleep(request.timing.look);
  }
  // The thread looks at this flag once per round, so the join at return may wait for a request
  // still in flight.
  share.stop.store(true);
  (void)core::files::remove(env, instance / launch::kLockFile);
  (void)core::files::remove(env, instance / launch::kArgumentFile);
  report(on_event, PlayEvent{PlayEvent::Ended{}});
  return result;
}

void release_ticket(const PlayRequest& request, core::Session& session,
                    std::string_view ticket_id) {
  (void)core::account::release(request.account, session, ticket_id);
}

PlayOutcome play(const core::Env& env, const PlayRequest& request, core::Session& session,
                 const PlayEventFn& on_event) {
  const BuildTarget& target = request.target;
  const proto::Server& server = request.server;
  // Refused from the catalog's data before any file or network work, and with the server's own
  // message.
  if (server.status.state == proto::ServerState::kMaintenance) {
    return std::unexpected(PlayError{PlayError::Maintenance{server.status.message}});
  }
  auto instance = install::instance_dir(env, target);
  if (!instance) return std::unexpected(failed(std::move(instance.error())));
  // Must come before the install, which would otherwise change files under a running game.
  if (auto earlier = launch::earlier_game(env, *instance)) {
    return std::unexpected(PlayError{PlayError::EarlierGame{std::move(*earlier)}});
  }
  // Started before the install, since `settle_build` relies on it from the first round on.
  auto watch = watch::start(env, target.root, strict_roots(target), request.timing.watch);
  if (!watch) return std::unexpected(failed(std::move(watch.error())));

  HeldTicket ticket;
  // Every way out between the ticket and the game's start gives the ticket back.
  const auto give_back = [&](PlayError error) -> PlayOutcome {
    if (ticket.held()) release_ticket(request, session, ticket.get().ticket_id);
    return std::unexpected(std::move(error));
  };

  std::optional<std::uint32_t> java_major;
  // The ticket and the Java version come back through references, so a failure can leave a ticket
  // held; `give_back` then releases it.
  if (auto settled =
          settle_build(env, request, session, on_event, *instance, *watch, ticket, java_major);
      !settled) {
    return give_back(std::move(settled.error()));
  }

  // Taken before the start, so the crash report search below begins no later than the game itself.
  const auto started = env.clock.wall();
  auto log = launch::game_log_path(env, request.logs, core::version::unix_seconds(started));
  if (!log) return give_back(failed(core::Failure::disk(request.logs, log.error())));
  auto game = spawn(env, *instance, target.platform.launch, server, ticket.get().profile,
                    request.memory_mb, ticket.get().ticket, *log, java_major);
  // Wiped whether or not the start worked. `give_back` can still release the ticket, because it
  // needs just the id.
  ticket.forget_text();
  if (!game) return give_back(failed(std::move(game.error())));
  const std::uint32_t pid = game->id();
  report(on_event, PlayEvent{PlayEvent::Started{.log = *log, .pid = pid}});

  HeartbeatShare share;
  GameWait waited =
      wait_game(env, request, session, ticket.get(), share, *watch, on_event, *game, *instance);
  // Stopped after `wait_game` has joined the heartbeat thread, which reads the watch's state until
  // then.
  watch->stop();

  // A ticket the service ended is not released. This comes before the exit is examined, so a
  // failed wait gives the ticket back too.
  auto ticket_end = share.take_ticket_end();
  if (!ticket_end) release_ticket(request, session, ticket.get().ticket_id);
  if (!waited.exit)
    return std::unexpected(failed(core::Failure::disk(*instance, waited.exit.error())));

  // The facts are gathered after the game is gone. The start time and process id are handed to the
  // crash search to tie a report to this run.
  const EndFacts facts{.status = platform::process::describe(*waited.exit),
                       .crash = gamelog::crash_report(env, *instance, started, pid),
                       .ticket_end = std::move(ticket_end),
                       .note = gamelog::read_note(env, *instance),
                       .closed = waited.closed,
                       .clean = waited.exit->success()};
  return GameSession{.log = std::move(*log),
                     .strict_change = share.take_strict_change(),
                     .end = gamelog::classify_end(facts)};
}

}  // namespace play

bool HeartbeatShare::ticket_ended() {
  std::lock_guard lock(ticket_end_mutex);
  return ticket_end.has_value();
}

// Moves the value out and leaves none behind, so a second call returns nothing and
// `ticket_ended()` turns false. `play` calls it after the game wait is over.
std::optional<core::HeartbeatOutcome::Revoked> HeartbeatShare::take_ticket_end() {
  std::lock_guard lock(ticket_end_mutex);
  return std::exchange(ticket_end, std::nullopt);
}

std::optional<std::string> HeartbeatShare::take_strict_change() {
  std::lock_guard lock(strict_change_mutex);
  return std::exchange(strict_change, std::nullopt);
}

}  // namespace game
