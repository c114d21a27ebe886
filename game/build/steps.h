// The post-install steps of a build: a Java tool that the build itself ships makes some of its
// files on the player's computer. A step runs the build's Java on the tool in a scratch folder of
// staging ("step-{id}"), with an emptied environment, writes its output into "step-{id}.log" in
// the logs folder (emptied on every run), must end within ten minutes, and its outputs are then
// checked against the manifest and moved into the instance folder.
//
// Contract:
//   - Every path of the build joined into the instance folder (the Java executable, the tool,
//     each output) and the step's id (it names the scratch folder and the log) pass the
//     manifest's rules before anything is done; one that does not is CAT-03.
//   - "${root}" and "${out}" in the step's arguments stand for the instance folder and the
//     scratch folder; each argument is replaced in one pass, so a folder whose path holds such
//     a text is never searched again. The tool's path is never replaced in.
//   - All outputs are checked (a regular file of the named size and SHA-256) before the first
//     is moved, so a step whose output is wrong or missing changes nothing in the instance
//     folder. They are moved in from the held instance's handle, each once the instance proved
//     to stand at its path still: a folder or link that took its place while the tool ran gets
//     nothing (AV-01). A failed or cancelled step leaves its scratch folder for the next run to
//     remove.
//   - The wait is a poll on the environment's clock every 50 ms; a step still running at the
//     limit, or when the cancel flag is raised, is killed and reaped.
#pragma once

#include <atomic>
#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/env.h"
#include "core/failure.h"
#include "core/files/records.h"
#include "game/build/layout.h"
#include "platform/process.h"
#include "proto/manifest.h"

namespace game {

// Why an install, or one of its steps, ended without its result.
struct InstallError {
  // The cancel flag was seen; nothing is shown to the player.
  struct Cancelled {
    friend bool operator==(const Cancelled&, const Cancelled&) = default;
  };
  // A game started earlier from the instance folder still runs; its lock lets the caller offer
  // to close it.
  struct EarlierGame {
    core::Lock lock;
    friend bool operator==(const EarlierGame&, const EarlierGame&) = default;
  };

  std::variant<Cancelled, EarlierGame, core::Failure> value;

  [[nodiscard]] static InstallError cancelled() { return {Cancelled{}}; }
  [[nodiscard]] static InstallError earlier_game(core::Lock lock) {
    return {EarlierGame{std::move(lock)}};
  }
  [[nodiscard]] static InstallError failed(core::Failure failure) { return {std::move(failure)}; }

  [[nodiscard]] bool is_cancelled() const { return std::holds_alternative<Cancelled>(value); }
  // The failure, or null for the other kinds.
  [[nodiscard]] const core::Failure* failure() const { return std::get_if<core::Failure>(&value); }
  // The earlier game's lock, or null for the other kinds.
  [[nodiscard]] const core::Lock* earlier_game() const {
    const auto* earlier = std::get_if<EarlierGame>(&value);
    return earlier != nullptr ? &earlier->lock : nullptr;
  }

  friend bool operator==(const InstallError&, const InstallError&) = default;
};

namespace steps {

// How long a step may run.
inline constexpr std::chrono::milliseconds kStepLimit = std::chrono::minutes(10);
// The pause between looks at a running step.
inline constexpr std::chrono::milliseconds kPoll{50};

// Runs `step` of `platform` for the held instance folder `instance`: scratch folder in
// `staging`, log in `logs`, outputs placed into the held instance from its handle (the tool
// itself works by the instance's path, as its arguments give it). Failures: CAT-03 for a path or
// id the rules refuse; `Failure::disk` of the scratch folder, the log or an output; DSK-02 for a
// path that is not Unicode; JVM-01 when Java does not start; PATCH-01 when waiting fails, the
// step runs past `limit`, ends with another status than 0, or an output is missing or not the
// named one; AV-01 when the held instance no longer stands at its path once the tool ended
// (nothing is placed; its outputs stay in the scratch folder); `Cancelled` when the flag was
// raised while it ran.
[[nodiscard]] std::expected<void, InstallError> run_step(
    const core::Env& env, const layout::Instance& instance, const std::filesystem::path& staging,
    const proto::Platform& platform, const proto::Step& step, const std::filesystem::path& logs,
    const std::atomic<bool>& cancel, std::chrono::milliseconds limit = kStepLimit);
// The same for the instance folder at `instance`, opened by its path (made when missing).
[[nodiscard]] std::expected<void, InstallError> run_step(
    const core::Env& env, const std::filesystem::path& instance,
    const std::filesystem::path& staging, const proto::Platform& platform, const proto::Step& step,
    const std::filesystem::path& logs, const std::atomic<bool>& cancel,
    std::chrono::milliseconds limit = kStepLimit);

// Waits for a started step: how it ended; none when it did not end by itself before `limit`
// passed or the cancel flag was raised (it is then killed and reaped); the error of asking.
[[nodiscard]] std::expected<std::optional<platform::process::Exit>, core::IoError> wait_step(
    const core::Env& env, platform::process::Child& process, const std::atomic<bool>& cancel,
    std::chrono::milliseconds limit = kStepLimit);

// Appends each of `args` to `line` with "${root}" and "${out}" replaced by `root` and `out`.
void add_args(std::vector<std::string>& line, std::span<const std::string> args,
              std::string_view root, std::string_view out);

}  // namespace steps
}  // namespace game
