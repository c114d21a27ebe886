// Starting the game and finding, or closing, a game that already runs: the game's memory, its
// command line with the launch placeholders, its environment, the game log files, the lock file
// "launcher.lock" that marks a running game in its instance folder, the Java probe, and the ways
// of closing a game.
//
// Contract:
//   - Every relative path of the build joined into the instance folder (the Java executable, the
//     class path entries) passes the manifest's path rules first; one that does not is CAT-03.
//   - The command line is an argument list, handed to the system as it is (no shell, no quoting).
//     The placeholders of the launch template are replaced in one pass over each template
//     argument, so a value is never searched for placeholders itself: a player called
//     "${server_host}" stays so. The player's name and id may stand in a JVM argument only after
//     its first "=", where they are a value: before it they would choose which option it is.
//   - The ticket reaches the game only through its standard input, followed by "\n", and that
//     pipe is closed at once; it is never part of the command line, a log line or an error text.
//   - A command line the system cannot pass whole (a long class path in a deep game folder) goes
//     to Java through an argument file: every argument after the program is written into
//     "launcher.args" in the instance folder, quoted so that Java reads each back byte for byte
//     (in the code page Java reads its arguments in), and Java is given "@" and the file's path
//     alone. Java reads such files from version 9 on (`kArgumentFileJava`); with an earlier
//     Java, or one that told no version, or when even that line is too long, the start is
//     refused (CAT-03, the detail naming the cause). The file holds nothing secret (the ticket
//     never is an argument); it is replaced at the next start and removed once the game ended
//     or before the next verification.
//   - Only the game outlives the launcher (`Lifetime::Own`): a launcher that crashes or is ended
//     leaves the game running, and the next start finds it by its lock. The Java probe is tied
//     to the launcher.
//   - The child's environment is emptied, then each of `kEnvironment` is copied from the
//     launcher's own environment when it is set there.
//   - "launcher.lock" is compact JSON {"pid":…,"started":…,"java":"…","start_mark":…}
//     (core/files/records.h). Anyone may write it, so a lock names a game only while the process
//     with its id is the one that began at its start mark, runs the Java file the lock names inside
//     the instance folder (links resolved), and has that path in its command line. Anything
//     else (a process id now used by another program, a lock aimed at another program, a lock
//     without a start mark, written by an earlier launcher) is no game and is never stopped;
//     every stop of an earlier game is tested anew against the id and the mark as it is sent.
//   - Files others may put in the instance folder ("launcher.lock") are read without waiting
//     and without following a link: a pipe there is no lock.
//   - Game logs are "game-{stamp}.log" in the logs folder, the stamp in Unix seconds padded with
//     zeros to 12 digits, "-{n}" before ".log" (n = 1, 2, …) while a name is taken; the four
//     newest earlier logs are kept beside a new one.
//   - Waits are polls on the environment's clock: 50 ms between looks while Java is probed and
//     while a process is asked to close. The probe reads Java's error output between its looks
//     and never waits on the pipe, so its limit holds even when Java leaves a child holding it.
//   - Nothing here keeps state in memory; every file and process goes through the `Env`.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/env.h"
#include "core/failure.h"
#include "core/files/records.h"
#include "platform/process.h"
#include "proto/account.h"
#include "proto/catalog.h"
#include "proto/manifest.h"

namespace game::launch {

inline constexpr std::string_view kLockFile = "launcher.lock";
inline constexpr std::string_view kArgumentFile = "launcher.args";
// The first Java version whose launcher reads arguments from a file ("@file").
inline constexpr std::uint32_t kArgumentFileJava = 9;

// The variables of the launcher's environment a started Java may see, in this order.
inline constexpr std::array<std::string_view, 9> kEnvironment = {
    "PATH", "SystemRoot",  "SystemDrive", "windir",      "TEMP",
    "TMP",  "USERPROFILE", "APPDATA",     "LOCALAPPDATA"};

// How long the Java probe waits for Java to end, and how much of its error output it keeps.
inline constexpr std::chrono::milliseconds kProbeLimit = std::chrono::seconds(30);
inline constexpr std::size_t kProbeKeep = 65536;
// How long a game of an earlier run may take to end after the forced stop.
inline constexpr std::chrono::milliseconds kForcedGrace = std::chrono::seconds(2);

// The player's choice, else the recommended memory, held within the manifest's bounds (MB).
[[nodiscard]] std::uint32_t game_memory_mb(const proto::Memory& memory,
                                           std::optional<std::uint32_t> choice);

// The path's text; DSK-02 "{path}: the path is not valid Unicode" when it is not UTF-8.
[[nodiscard]] std::expected<std::string, core::Failure> path_text(
    const std::filesystem::path& path);

// `relative` (a path of the build, "/" between its names) inside the instance folder, once it
// has passed the manifest's path rules; CAT-03 "{field}: {relative}: {why}" when it has not.
[[nodiscard]] std::expected<std::filesystem::path, core::Failure> build_path(
    const std::filesystem::path& instance, std::string_view relative, std::string_view field);

// The environment of a started Java (the game, the probe, a post-install step).
[[nodiscard]] std::vector<platform::process::Variable> child_environment(const core::Env& env);

// The arguments after the program: the JVM arguments with the placeholders replaced, "-cp", the
// class path (the entries in the instance folder, joined with the system's separator), the main
// class as it is, then the game arguments with the placeholders replaced.
[[nodiscard]] std::expected<std::vector<std::string>, core::Failure> command_line(
    const std::filesystem::path& instance, const proto::Launch& launch, const proto::Server& server,
    const proto::Profile& profile, std::uint32_t memory_mb);

// Starts the game: "game" in the instance folder made and its working folder, output and error
// into the truncated log file `log`, the ticket and "\n" on its input (a failure to write it is
// ignored), then "launcher.lock" written with its id, `started` and the Java path. The game
// outlives the launcher. `java_major` is the version the Java probe read: a command line too
// long for the system goes through the argument file when it is `kArgumentFileJava` or later.
// Failures: CAT-03 for a Java path that breaks the path rules, or a command line that cannot
// reach this Java whole; `Failure::disk` of the instance folder, the log, the argument file or
// the lock file (the game is then killed and waited for), DSK-02 for a path that is not
// Unicode, JVM-01 "{java}: Java did not start: {error}".
[[nodiscard]] std::expected<platform::process::Child, core::Failure> spawn_game(
    const core::Env& env, const std::filesystem::path& instance, const proto::Launch& launch,
    std::span<const std::string> args, std::string_view ticket, const std::filesystem::path& log,
    std::uint64_t started, std::optional<std::uint32_t> java_major);

// The text of a Java argument file that gives back `args` exactly: one argument a line, each in
// double quotation marks, a backslash before every backslash and quotation mark, and line
// breaks, carriage returns, tabs and form feeds as "\n", "\r", "\t" and "\f", so that no byte
// of an argument is read as a blank, a comment ("#") or a quote of Java's; then in the code page
// Java reads its arguments in (`platform::process::narrow_argument`). CAT-03
// "{java}: an argument cannot be written for Java: {why}" when that code page has no place for
// one of its characters.
[[nodiscard]] std::expected<std::string, core::Failure> argument_file_text(
    std::string_view java, std::span<const std::string> args);

// Writes the serialized lock as "launcher.lock" of the instance folder, atomically.
[[nodiscard]] std::expected<void, core::IoError> write_lock(const core::Env& env,
                                                            const std::filesystem::path& instance,
                                                            std::string_view serialized);

// Whether a file name is a game log's: it begins "game-" and ends ".log".
[[nodiscard]] bool is_game_log(std::string_view name);
// The order of game logs: the stamp, then the number after it (0 for none); a part that is no
// unsigned decimal number (a leading "+" allowed) counts 0.
[[nodiscard]] std::pair<std::uint64_t, std::uint64_t> game_log_key(std::string_view name);
// The game logs in the logs folder, as the listing gives them.
[[nodiscard]] std::expected<std::vector<std::string>, core::IoError> list_game_logs(
    const core::Env& env, const std::filesystem::path& logs);
// Makes the logs folder, removes all but the four newest game logs, and names the new one for
// `stamp`; nothing is created.
[[nodiscard]] std::expected<std::filesystem::path, core::IoError> game_log_path(
    const core::Env& env, const std::filesystem::path& logs, std::uint64_t stamp);

// Empties "natives" and "game/.cache" (made when missing) and removes "game/launcher-exit.json",
// so that what is found after a game was made during it, and an argument file an earlier start
// left.
[[nodiscard]] std::expected<void, core::IoError> clear_before_start(
    const core::Env& env, const std::filesystem::path& instance);

// The lock of a game started earlier from this instance folder that still runs; none when there
// is no readable lock (a pipe or link at its name included), its Java is empty or not a path
// inside the instance folder, its process is gone or is not the one that began at the lock's
// start mark, that process runs another program than that Java, or its command line does not
// hold the Java path.
[[nodiscard]] std::optional<core::Lock> earlier_game(const core::Env& env,
                                                     const std::filesystem::path& instance);

// Closes a game of an earlier run: asks it to close, waits up to `wait`, then forces it and waits
// up to `kForcedGrace` more; each stop reaches the process only while its id still names the
// process that began at the lock's start mark. True when no such game is left (its lock
// removed), false when it still runs (the lock stays); the error of removing the lock.
[[nodiscard]] std::expected<bool, core::IoError> stop_earlier_game(
    const core::Env& env, const std::filesystem::path& instance, std::chrono::milliseconds wait);

// Closes the game of this run: asks it to close, and forces it when it has not ended after
// `grace`. Gives how it ended.
[[nodiscard]] std::expected<platform::process::Exit, core::IoError> stop_game(
    const core::Env& env, platform::process::Child& game, std::chrono::milliseconds grace);

// Asks the process `pid` to close, or forces it; failures are ignored, pid 0 is left alone.
void taskkill(const core::Env& env, std::uint32_t pid, platform::process::Stop how);

// The arguments of the process `pid`, program first; none when no such process runs.
[[nodiscard]] std::optional<std::vector<std::string>> process_args(const core::Env& env,
                                                                   std::uint32_t pid);
// Its arguments as text, joined by single blanks.
[[nodiscard]] std::optional<std::string> process_command_line(const core::Env& env,
                                                              std::uint32_t pid);

// --- the Java probe ---------------------------------------------------------------------------

// Runs the build's Java with "-version" in the instance folder and reads the major version from
// its error output: none when it printed no version it could tell. JVM-01 "{java}: {why}" when
// Java does not start, fails, or runs longer than `limit` (it is then killed). Returns within
// `limit` (and a look) whatever Java's children do with its error output.
[[nodiscard]] std::expected<std::optional<std::uint32_t>, core::Failure> probe_java(
    const core::Env& env, const std::filesystem::path& instance, const proto::Launch& launch,
    std::chrono::milliseconds limit = kProbeLimit);

// The major version in a Java version text ('version "17.0.9"' gives 17, '"1.8.0_392"' 8).
[[nodiscard]] std::optional<std::uint32_t> java_major(std::string_view output);

// Reads a pipe to its end and gives its first `keep` bytes; the rest is read and dropped, so
// the writer never blocks on a full pipe. A read error ends the reading.
[[nodiscard]] std::string read_pipe(const platform::files::Handle& pipe,
                                    std::size_t keep = kProbeKeep);

}  // namespace game::launch
