// The launcher's self-update: the state every update screen and text is drawn from, the files
// that keep a downloaded version between runs, and the update card and settings line drawn from
// the state (built anew for every view; they change nothing).
//
// The kept files live in the folder "updates" of the data folder:
//   "answer.json"    the release answer, exactly as it came, of the kept version
//   "package"        the downloaded and verified package (at most 64 MiB)
//   "tried"          empty; present once the kept version was handed to its installer
//   "update-failed"  the text of a version ("0.3.3", no line end) whose installer did not put it
//                    in place
// Every file is written atomically. "answer.json" is removed first and written last when a
// package is kept, so a version is kept exactly when both "answer.json" and "package" can be
// read: a crash half-way leaves no kept version, never a package with another version's answer.
// No file lock is taken; the front makes sure one thread at a time works on these files.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "core/version.h"
#include "core/failure.h"
#include "core/files/data_dir.h"
#include "front/view/view.h"
#include "proto/version.h"

namespace front {

using core::Newer;

// Where the launcher's own update stands. Lives in the front's state under its lock; never
// written to disk. The variants, in this order:
struct UpdateState {
  // This launcher does not update itself (no update hook, an empty update key, or a temporary
  // copy). Never changes during a run.
  struct Off {
    friend bool operator==(const Off&, const Off&) = default;
  };
  // Updates are possible and nobody has asked yet in this run.
  struct Unknown {
    friend bool operator==(const Unknown&, const Unknown&) = default;
  };
  // The update addresses are being asked.
  struct Asking {
    friend bool operator==(const Asking&, const Asking&) = default;
  };
  // An address answered and nothing newer could be used; `at` is when the check ended.
  struct Latest {
    std::uint64_t at = 0;  // Unix seconds
    friend bool operator==(const Latest&, const Latest&) = default;
  };
  // No update address answered at all.
  struct Unreached {
    friend bool operator==(const Unreached&, const Unreached&) = default;
  };
  // The package of `newer` is downloading.
  struct Fetching {
    Newer newer;
    std::uint64_t done = 0;                // bytes received so far
    std::optional<std::uint64_t> total{};  // the size the answer announced
    std::uint64_t speed = 0;               // bytes a second; 0 while not known
    friend bool operator==(const Fetching&, const Fetching&) = default;
  };
  // The package arrived and its signature holds.
  struct Fetched {
    Newer newer;
    friend bool operator==(const Fetched&, const Fetched&) = default;
  };
  // The update hook puts the new version in place (hooks that install in place only).
  struct Installing {
    Newer newer;
    friend bool operator==(const Installing&, const Installing&) = default;
  };
  // With an installer: the verified package is kept for the next start. In place: the new
  // version stands and opens at the next start.
  struct Installed {
    Newer newer;
    friend bool operator==(const Installed&, const Installed&) = default;
  };
  // The newer version (the last one tried) could not be downloaded or did not verify.
  struct Unfetched {
    Newer newer;
    friend bool operator==(const Unfetched&, const Unfetched&) = default;
  };
  // The new version could not be kept or put in place; `no_write` when that was for lack of
  // the right to write the program's folder.
  struct Uninstalled {
    Newer newer;
    bool no_write = false;
    friend bool operator==(const Uninstalled&, const Uninstalled&) = default;
  };

  using Value = std::variant<Off, Unknown, Asking, Latest, Unreached, Fetching, Fetched, Installing,
                             Installed, Unfetched, Uninstalled>;
  Value value = Unknown{};

  // The newer version the state carries (every variant from `Fetching` on), or null.
  [[nodiscard]] const Newer* newer() const;

  friend bool operator==(const UpdateState&, const UpdateState&) = default;
};

// A version kept in the data folder for its installer.
struct KeptUpdate {
  std::string answer;   // the bytes of "answer.json"
  std::string package;  // the bytes of "package"
  bool tried = false;   // "tried" exists
  friend bool operator==(const KeptUpdate&, const KeptUpdate&) = default;
};

namespace upgrade {

inline constexpr std::string_view kUpdatesFolder = "updates";
inline constexpr std::string_view kAnswerFile = "answer.json";
inline constexpr std::string_view kPackageFile = "package";
inline constexpr std::string_view kTriedFile = "tried";
inline constexpr std::string_view kFailedFile = "update-failed";

// The debug form for the launcher log: the variant's name, then for a variant with fields
// " { name: value, … }" ("Fetching { newer: Newer { … }, done: 5, total: Some(20), speed: 0 }",
// "Latest { at: 1700000000 }", "Uninstalled { newer: Newer { … }, no_write: true }").
[[nodiscard]] std::string debug(const UpdateState& state);

// The state a front starts with, and the line it logs when that state is `Off`.
struct InitialUpdate {
  UpdateState state;
  std::optional<std::string_view> log;
};

// `Unknown`, or `Off` without an update hook, with an update key of only white space, or when
// the program runs from a temporary copy.
[[nodiscard]] InitialUpdate initial_state(bool has_hook, std::string_view update_key,
                                          bool translocated);

// "updates" in the data folder.
[[nodiscard]] std::filesystem::path updates_dir(const core::DataDir& data);

// Keeps a verified package for the next start: makes "updates" (with its parents), removes
// "answer.json" and "tried", writes "package", then "answer.json". Stops at the first step that
// fails and gives its error.
[[nodiscard]] std::expected<void, core::IoError> keep_package(const core::DataDir& data,
                                                              std::string_view answer,
                                                              std::string_view package);

// The kept version; none when "answer.json" or "package" cannot be read whole.
[[nodiscard]] std::optional<KeptUpdate> read_kept(const core::DataDir& data);

// Marks the kept version as handed to its installer ("tried", empty).
[[nodiscard]] std::expected<void, core::IoError> mark_tried(const core::DataDir& data);

// Remembers `version` as one whose installer did not put it in place ("update-failed").
[[nodiscard]] std::expected<void, core::IoError> write_failed(const core::DataDir& data,
                                                              const proto::Version& version);

// The version "update-failed" names, white space at both ends ignored; none when the file is
// missing or unreadable or its text is no version.
[[nodiscard]] std::optional<proto::Version> read_failed(const core::DataDir& data);

// Whether `program` (the running program's path) lies in a temporary copy that macOS made of an
// application opened where it was downloaded: its text holds a folder "/AppTranslocation/".
// Such a copy is thrown away after the run, so an update written there would be lost. Only a
// macOS build asks.
[[nodiscard]] bool is_translocated(const std::filesystem::path& program);

}  // namespace upgrade

// --- the update card and the settings line ---------------------------------------------

// What the card and the line read of the front's state; the caller holds the state lock.
struct UpdateFacts {
  const UpdateState& update;
  std::string_view version;   // the running launcher's version text
  std::string_view target;    // the front's target name ("windows-x86_64", "linux-x86_64")
  bool translocated = false;  // the program runs from a temporary copy made by macOS
  bool newer_needed = false;  // the catalog demands a newer launcher
  bool idle = true;           // no work runs (the work phase is Idle)
  bool put_aside = false;     // the player put the move card aside ("later")
};

namespace upgrade {

// The network's web site, where a new version can always be downloaded by hand: an https
// address fixed when the build is configured (ORTEG_SITE_URL).
[[nodiscard]] std::string_view site_url();
// `url` without its leading "https://" (every leading repetition of it).
[[nodiscard]] std::string_view site_host(std::string_view url);

// A target of at least seven characters that starts with "windows".
[[nodiscard]] bool is_windows_target(std::string_view target);
// Whether the card and the line speak of an installer (Windows) rather than of an image and
// the applications folder (macOS). Linux builds take the Windows wording: the product ships
// for Windows, and Linux is where it is built and tested.
[[nodiscard]] bool installer_wording(std::string_view target);

// The card shown over every screen while the player has to act or wait, or none. First match:
// a temporary copy gives the move card; a catalog that demands a newer launcher gives the failed
// card (states Off, Latest, Unreached, Unfetched, Uninstalled) or the mandatory card (the
// others); a version that could not be written for lack of rights gives the move card until
// the player puts it aside.
[[nodiscard]] std::optional<UpdateCard> update_card(const UpdateFacts& facts);

// The move card: with no version, the wording for a temporary copy; with the version that could
// not be written, the wording for a folder without the right to write.
[[nodiscard]] UpdateCard move_card(const Newer* could_not_write);

// The one sentence of the settings panel that tells where the update stands.
[[nodiscard]] std::string updates_line(const UpdateFacts& facts);

}  // namespace upgrade
}  // namespace front
