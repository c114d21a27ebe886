// The launcher's state: `FrontState`, the one record every `View` is built from, and the
// records around it (the work's phase and kind, the catalog's listing, the verdict of the quick
// build check, the last ping, the Telegram link, the crash screen's data, the account dialog).
//
// Everything here is a plain value. `FrontState` lives in `Front` under the state lock
// (front.h); the builders read it with that lock held and never keep a reference past it. The
// selected world's `Listing` is shared read-only and replaced whole, so a view can be built
// from it without copying the catalog's news.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/failure.h"
#include "core/files/records.h"
#include "front/args.h"
#include "front/update/upgrade.h"
#include "front/view/view.h"
#include "game/build/install.h"
#include "game/checks/diag.h"
#include "game/checks/ping.h"
#include "game/run/gamelog.h"
#include "proto/account.h"
#include "proto/catalog.h"
#include "proto/manifest.h"

namespace front {

// What a work thread does; the same words in the log ("work: Install").
enum class WorkKind : std::uint8_t { kInstall, kPlay, kRetry, kVerify };

inline constexpr std::string_view kWorkKindDebug[] = {"Install", "Play", "Retry", "Verify"};
[[nodiscard]] constexpr std::string_view debug_word(WorkKind kind) {
  return kWorkKindDebug[static_cast<std::size_t>(kind)];
}

// What the work thread is doing. A work runs in every phase but `Idle`; `Launching`, `InGame`
// and `Ending` are the phases of a started game.
struct WorkPhase {
  struct Idle {
    friend bool operator==(const Idle&, const Idle&) = default;
  };
  struct Working {
    std::optional<std::uint64_t> eta{};  // seconds left, when known
    game::InstallProgress progress{};    // the last event
    std::uint64_t rate = 0;              // bytes per second
    // The work has fetched or laid out files: a check after that is the last part of preparing
    // the game, and the button keeps saying so rather than stepping back to its first check.
    bool prepared = false;
    friend bool operator==(const Working&, const Working&) = default;
  };
  struct Launching {
    friend bool operator==(const Launching&, const Launching&) = default;
  };
  struct InGame {
    std::uint64_t since = 0;  // Unix seconds
    bool heartbeat_ok = true;
    friend bool operator==(const InGame&, const InGame&) = default;
  };
  struct Ending {
    friend bool operator==(const Ending&, const Ending&) = default;
  };
  struct ClosingEarlier {
    friend bool operator==(const ClosingEarlier&, const ClosingEarlier&) = default;
  };

  std::variant<Idle, Working, Launching, InGame, Ending, ClosingEarlier> value;

  [[nodiscard]] bool idle() const { return std::holds_alternative<Idle>(value); }
  // The game starts, runs or ends.
  [[nodiscard]] bool game() const;
  // Files of the build are downloading: `Working` with a `Fetching` progress.
  [[nodiscard]] bool downloading() const;

  friend bool operator==(const WorkPhase&, const WorkPhase&) = default;
};

// What a work thread hands to the finishing step: a failure, or that it ended without one.
struct WorkResult {
  struct Done {
    // The work proved the build complete (an install or verify that succeeded, a game session
    // that ran to its end), so no quick check is needed afterwards.
    bool complete = false;
    friend bool operator==(const Done&, const Done&) = default;
  };
  std::variant<Done, core::Failure> value;

  [[nodiscard]] static WorkResult done(bool complete) { return {Done{complete}}; }
  [[nodiscard]] static WorkResult failed(core::Failure failure) { return {std::move(failure)}; }

  friend bool operator==(const WorkResult&, const WorkResult&) = default;
};

// The catalog as the view shows it: the selected world (the catalog's first server) and what
// the main screen needs of the rest. Replaced whole by every accepted refresh.
struct Listing {
  proto::Server server{};
  std::vector<std::string>
      titles{};                  // every server's title in catalog order; the first is selected
  std::string notice{};          // the catalog's launcher notice
  std::uint64_t expires_at = 0;  // Unix seconds
  bool offline = false;          // only the cached copy could be read
  friend bool operator==(const Listing&, const Listing&) = default;
};

// The result of the last catalog refresh.
struct CatalogState {
  struct Loading {
    friend bool operator==(const Loading&, const Loading&) = default;
  };
  struct Loaded {
    std::shared_ptr<const Listing> listing{};  // never null
    friend bool operator==(const Loaded& a, const Loaded& b) {
      return a.listing == b.listing || (a.listing && b.listing && *a.listing == *b.listing);
    }
  };
  struct NewerLauncherNeeded {
    friend bool operator==(const NewerLauncherNeeded&, const NewerLauncherNeeded&) = default;
  };
  struct Failed {
    core::Failure failure{};
    friend bool operator==(const Failed&, const Failed&) = default;
  };

  std::variant<Loading, Loaded, NewerLauncherNeeded, Failed> value;

  [[nodiscard]] static CatalogState loaded(Listing listing) {
    return {Loaded{std::make_shared<const Listing>(std::move(listing))}};
  }
  // The listing when loaded, else null.
  [[nodiscard]] const Listing* listing() const;

  friend bool operator==(const CatalogState&, const CatalogState&) = default;
};

// The verdict of the quick build check.
struct BuildCheck {
  struct NotChecked {
    friend bool operator==(const NotChecked&, const NotChecked&) = default;
  };
  struct Checking {
    friend bool operator==(const Checking&, const Checking&) = default;
  };
  struct Ready {
    std::uint64_t checked_at = 0;  // Unix seconds
    friend bool operator==(const Ready&, const Ready&) = default;
  };
  struct Needs {
    std::uint64_t files = 0;
    std::uint64_t bytes = 0;
    bool fresh = false;  // nothing of the build is installed
    friend bool operator==(const Needs&, const Needs&) = default;
  };
  std::variant<NotChecked, Checking, Ready, Needs> value;
  friend bool operator==(const BuildCheck&, const BuildCheck&) = default;
};

// The last ping of the selected server.
struct PingState {
  struct Unknown {
    friend bool operator==(const Unknown&, const Unknown&) = default;
  };
  struct Answered {
    game::ServerPing ping{};
    friend bool operator==(const Answered&, const Answered&) = default;
  };
  struct NoAnswer {
    friend bool operator==(const NoAnswer&, const NoAnswer&) = default;
  };
  std::variant<Unknown, Answered, NoAnswer> value;
  friend bool operator==(const PingState&, const PingState&) = default;
};

// The account's Telegram link as the last session check told it.
struct TelegramState {
  struct Linked {
    proto::LinkVia via = proto::LinkVia::kUnknown;  // kUnknown stands for any other word
    friend bool operator==(const Linked&, const Linked&) = default;
  };
  struct Unchecked {  // not told yet
    friend bool operator==(const Unchecked&, const Unchecked&) = default;
  };
  struct NotLinked {
    friend bool operator==(const NotLinked&, const NotLinked&) = default;
  };
  std::variant<Linked, Unchecked, NotLinked> value = Unchecked{};
  friend bool operator==(const TelegramState&, const TelegramState&) = default;
};

// Saving a file elsewhere: the support report, a crashed game's log.
struct SaveStatus {
  struct Idle {
    friend bool operator==(const Idle&, const Idle&) = default;
  };
  struct Busy {
    friend bool operator==(const Busy&, const Busy&) = default;
  };
  struct Saved {
    std::string path{};
    friend bool operator==(const Saved&, const Saved&) = default;
  };
  struct Failed {
    std::string text{};
    friend bool operator==(const Failed&, const Failed&) = default;
  };
  std::variant<Idle, Busy, Saved, Failed> value;
  friend bool operator==(const SaveStatus&, const SaveStatus&) = default;
};

// A place the desktop did not open when the player asked to see it (no program for the file's
// type, no file manager): the screen says so until the player asks to see a place again.
struct Unopened {
  Place place = Place::kLog;
  std::filesystem::path path{};  // what the desktop was given
  friend bool operator==(const Unopened&, const Unopened&) = default;
};

// An address the desktop did not open when the player pressed for it (no program for https
// addresses): the place pressed on says so, with the address to copy, until the player presses
// for an address again or the place goes (a sign-in or sign-out, the dialog's next step).
struct UnopenedLink {
  LinkPlace place = LinkPlace::kDialog;
  WipedText address;  // a bot link signs its holder in
  friend bool operator==(const UnopenedLink&, const UnopenedLink&) = default;
};

// A quit or sign-out the player asked for while a work runs, awaiting confirmation.
enum class PendingConfirm : std::uint8_t { kQuit, kLogout, kNone };

// The crash screen's data, built by the play work when the game crashed.
struct CrashState {
  std::vector<game::CrashLine> lines{};  // the marked last lines of the game log
  std::filesystem::path game_log{};      // the game's log file of this session
  game::CrashCause cause{};
  SaveStatus log_save;            // saving the log elsewhere; Idle when built
  std::uint64_t played_secs = 0;  // whole seconds the game ran; 0 when unknown
  std::uint32_t memory_mb = 0;    // the memory the game was started with
  friend bool operator==(const CrashState&, const CrashState&) = default;
};

// The open account dialog; the account flows open, fill and close it.
struct AccountDialogState {
  DialogKind kind = DialogKind::kLink;
  DialogStep step = DialogStep::kAsk;
  std::optional<Banner> banner{};
  std::map<FormField, std::string> errors{};
  bool busy = false;
  std::uint64_t locked_until = 0;  // Unix seconds; sending is refused while later than now
  // Copies of the state's Telegram link, taken when the dialog opens.
  std::uint64_t telegram_linked_at = 0;
  TelegramState telegram;
  // Once the service has given a bot link: when (Unix seconds), until when, and its lifetime in
  // minutes rounded up; all zero before.
  std::uint64_t link_given_at = 0;
  std::uint64_t link_expires_at = 0;
  std::uint64_t link_minutes = 0;
  bool asked = false;  // opened by the one-time prompt to link, not by the player
  friend bool operator==(const AccountDialogState&, const AccountDialogState&) = default;
};

// What the selected build needs on this platform.
struct BuildInfo {
  std::uint64_t total_bytes = 0;  // the sum of its files' sizes
  proto::Memory memory{};
  friend bool operator==(const BuildInfo&, const BuildInfo&) = default;
};

// The sign-in screen's form: the one banner above it, at most one text per field (kept in field
// order), the attempt lock and whether a request of the form is under way. `on` names the form
// of the last accepted submission; the lock holds only that form.
struct FormState {
  std::optional<Banner> banner{};
  std::map<FormField, std::string> errors{};
  std::uint64_t locked_until = 0;  // Unix seconds; 0: no lock
  bool busy = false;
  FormKind on = FormKind::kLogin;

  // Empty, idle and about `on`: what an accepted submission, a sign-in and a sign-out leave.
  void reset(FormKind kind) { *this = FormState{.on = kind}; }
  // The attempt lock holds `kind` at `now`.
  [[nodiscard]] bool locks(FormKind kind, std::uint64_t now) const {
    return on == kind && locked_until > now;
  }
  friend bool operator==(const FormState&, const FormState&) = default;
};

// Everything the view is built from. Initial values are set by `Front`'s construction; the
// defaults here are the ones the construction does not change.
struct FrontState {
  std::optional<std::uint64_t> installed{};   // build version the quick check last found
  std::optional<std::uint64_t> free_space{};  // bytes free on the game folder's disk
  std::optional<BuildInfo> build_info{};
  WorkPhase phase;
  UpdateState update;
  std::string version{};         // the launcher's own version, the project's
  std::string bot{};             // the Telegram bot's name, without "@"
  std::string target{};          // the platform name the build's files are picked by
  std::filesystem::path root{};  // the game folder
  std::optional<std::filesystem::path> old_root{};  // left behind by a folder change
  std::optional<std::string> root_refused{};
  bool old_root_removing = false;
  std::optional<core::Failure> failure{};    // what the main screen explains
  std::optional<core::Lock> earlier_game{};  // a game of an earlier run, still running
  std::optional<std::string> maintenance{};  // the message of the server that refused a play
  std::optional<std::string> nick{};         // none: signed out
  FormState form{};
  std::optional<std::string> poster{};  // SHA-256 texts once the files are present
  std::optional<std::string> video{};
  core::Settings settings{};
  std::optional<std::vector<game::Check>> checks{};
  bool checks_running = false;
  std::optional<CrashState> crash{};
  std::optional<std::filesystem::path> home{};
  std::optional<AccountDialogState> dialog{};
  CatalogState listing;
  SaveStatus report;
  std::optional<Unopened> unopened{};
  std::optional<UnopenedLink> unopened_link{};
  PingState ping;
  BuildCheck check;
  std::uint64_t telegram_linked_at = 0;  // read only while `telegram` is Linked
  TelegramState telegram;
  std::uint64_t build_files = 0;  // files the selected build lists for this platform
  bool login_not_kept = false;    // the credential store did not keep the last login
  bool translocated = false;
  bool update_dismissed = false;  // the player put the update card off ("later")
  PendingConfirm pending = PendingConfirm::kNone;

  // An account dialog may open: a player is signed in, no game starts, runs or ends, no dialog
  // is open, no confirmation waits and no update card is shown (telegram.cpp).
  [[nodiscard]] bool may_open_dialog() const;
};

}  // namespace front
