// The game launch and the Java probe; see launch.h.
#include "game/java/launch.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <memory>
#include <string>

#include "core/files/files.h"
#include "platform/text_path.h"
#include "proto/paths.h"

namespace game::launch {
namespace {

namespace fs = std::filesystem;
using platform::process::Child;
using platform::process::Command;
using platform::process::Exit;
using platform::process::Input;
using platform::process::Sink;
using platform::process::Stop;

// --- texts --------------------------------------------------------------------------------

constexpr std::string_view kNotUnicode = "{}: the path is not valid Unicode";
constexpr std::string_view kBadBuildPath = "{}: {}: {}";
constexpr std::string_view kNameAsOption =
    "launch.jvm_args: {}: the player's name or id would stand where an option is named";
constexpr std::string_view kJavaFailed = "{}: {}";
constexpr std::string_view kDidNotStart = "Java did not start: {}";
constexpr std::string_view kNoAnswer = "Java did not answer in time";
constexpr std::string_view kEndedWith = "Java ended with {}";
constexpr std::string_view kTooLong = "{}: the command line is longer than the system passes, {}";
constexpr std::string_view kOldJava =
    "and Java {} reads no argument file (Java {} and later read one)";
constexpr std::string_view kNoVersion =
    "and Java told no version to show that it reads an argument file";
constexpr std::string_view kTooLongEven = "even with the arguments in an argument file";
constexpr std::string_view kNotWritable = "{}: an argument cannot be written for Java: {}";
constexpr std::string_view kArgumentFileArg = "@{}";
constexpr std::string_view kFieldJava = "launch.java";
constexpr std::string_view kFieldClasspath = "launch.classpath";

constexpr std::string_view kClassPathOption = "-cp";
constexpr std::string_view kVersionOption = "-version";
constexpr std::string_view kGameDir = "game";
constexpr std::string_view kAssetsDir = "assets";
constexpr std::string_view kLibrariesDir = "libraries";
constexpr std::string_view kNativesDir = "natives";
constexpr std::string_view kCacheDir = "game/.cache";
constexpr std::string_view kExitNote = "game/launcher-exit.json";

constexpr std::string_view kLogPrefix = "game-";
constexpr std::string_view kLogSuffix = ".log";
constexpr std::string_view kLogName = "game-{:012}.log";
constexpr std::string_view kNumberedLogName = "game-{:012}-{}.log";
constexpr std::size_t kLogsKept = 4;

constexpr std::string_view kVersionMark = "version \"";

// The launch placeholders, in the order of `Values`.
constexpr std::array<std::string_view, 10> kPlaceholders = {
    "${game_dir}",    "${assets_dir}", "${libraries_dir}", "${natives_dir}", "${player_name}",
    "${player_uuid}", "${memory_mb}",  "${discovery_url}", "${server_host}", "${server_port}"};
constexpr std::size_t kPlayerName = 4;
constexpr std::size_t kPlayerUuid = 5;

// --- limits and pauses --------------------------------------------------------------------

constexpr std::chrono::milliseconds kLook{50};
// The most of Java's error output read between two looks at the process, so that a writer that
// never stops cannot keep the probe from its limit.
constexpr std::size_t kDrainPerLook = 1 << 20;
// A lock file is some tens of bytes; anything this large is no lock.
constexpr std::size_t kLockLimit = 65536;

using Values = std::array<std::string, kPlaceholders.size()>;

// `text` with every placeholder replaced by its value, in one pass from left to right: a value
// put in is never searched again.
std::string replace_placeholders(std::string_view text, const Values& values) {
  std::string result;
  result.reserve(text.size());
  while (!text.empty()) {
    std::size_t found = kPlaceholders.size();
    if (text.starts_with("${")) {
      for (std::size_t i = 0; i < kPlaceholders.size(); ++i) {
        if (text.starts_with(kPlaceholders[i])) {
          found = i;
          break;
        }
      }
    }
    if (found < kPlaceholders.size()) {
      result += values[found];
      text.remove_prefix(kPlaceholders[found].size());
    } else {
      result += text.front();
      text.remove_prefix(1);
    }
  }
  return result;
}

// Whether the player's name or id stands before the first "=" of a JVM argument template.
bool names_option_by_player(std::string_view arg) {
  const std::string_view head = arg.substr(0, arg.find('='));
  return head.find(kPlaceholders[kPlayerName]) != std::string_view::npos ||
         head.find(kPlaceholders[kPlayerUuid]) != std::string_view::npos;
}

core::Failure java_failure(std::string_view java, std::string_view why) {
  return core::Failure{core::FailureCode::Jvm01, fmt::format(kJavaFailed, java, why)};
}

// A part of a game log's name as a number; 0 when it is none.
std::uint64_t log_number(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return 0;
  std::uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return 0;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    if (value > (UINT64_MAX - digit) / 10) return 0;
    value = value * 10 + digit;
  }
  return value;
}

// Whether the process `lock` names has ended (or its id now names a later process) within
// `wait`.
bool gone_within(const core::Env& env, const core::Lock& lock, std::chrono::milliseconds wait) {
  const auto since = env.clock.now();
  while (env.processes.start_mark(lock.pid) == lock.start_mark) {
    if (env.clock.now() - since >= wait) return false;
    env.clock.sleep(kLook);
  }
  return true;
}

// Whether the process the lock names is a game this launcher started from `instance`: the very
// process that began at the lock's start mark, whose program is the Java file at the lock's path
// inside the instance folder (every link resolved, so a link in the folder leads nowhere else).
// Anyone may write the lock; this is what keeps it from aiming a stop at another program. The
// paths are compared as the system compares them: the launcher writes the Java path as the
// instance folder, the system's separator and the build's "/"-separated path, and the system may
// name the folder in another case than the game folder was chosen in.
bool is_game_of(const core::Env& env, const fs::path& instance, const core::Lock& lock) {
  if (lock.pid == 0 || lock.start_mark == 0 || lock.java.empty()) return false;
  const auto relative =
      platform::process::path_inside(instance, platform::text_path::to_path(lock.java));
  if (!relative || !proto::paths::check_path(*relative)) return false;
  if (env.processes.start_mark(lock.pid) != lock.start_mark) return false;
  const auto program = env.processes.executable(lock.pid);
  if (!program) return false;
  const auto folder = env.files.real_path(instance);
  return folder &&
         platform::process::same_path(*program, *folder / platform::text_path::to_path(*relative));
}

std::expected<void, core::IoError> remove_lock(const core::Env& env, const fs::path& instance) {
  return core::files::remove(env, instance / kLockFile);
}

// When the system cannot pass `command` whole, puts its arguments into the argument file and
// gives Java that file's path instead; nothing changes for a command that fits.
std::expected<void, core::Failure> pass_long_line(const core::Env& env, const fs::path& instance,
                                                  std::string_view java,
                                                  std::optional<std::uint32_t> java_major,
                                                  Command& command) {
  if (platform::process::fits(command)) return {};
  const auto too_long = [java](std::string_view why) {
    return std::unexpected(
        core::Failure{core::FailureCode::Cat03, fmt::format(kTooLong, java, why)});
  };
  if (!java_major) return too_long(kNoVersion);
  if (*java_major < kArgumentFileJava) {
    return too_long(fmt::format(kOldJava, *java_major, kArgumentFileJava));
  }
  auto text = argument_file_text(java, command.args);
  if (!text) return std::unexpected(std::move(text.error()));
  const fs::path file = instance / kArgumentFile;
  auto file_text = path_text(file);
  if (!file_text) return std::unexpected(std::move(file_text.error()));
  command.args = {fmt::format(kArgumentFileArg, *file_text)};
  if (!platform::process::fits(command)) return too_long(kTooLongEven);
  if (auto written = core::files::write_atomic(env, file, *text); !written) {
    return std::unexpected(core::Failure::disk(file, written.error()));
  }
  return {};
}

// A run of ASCII digits at the start of `text` as a u32, and the run's length; none when the run
// is empty or its value too large.
std::optional<std::uint32_t> leading_number(std::string_view text, std::size_t& length) {
  length = 0;
  std::uint64_t value = 0;
  bool too_large = false;
  while (length < text.size() && text[length] >= '0' && text[length] <= '9') {
    if (!too_large) {
      value = value * 10 + static_cast<std::uint64_t>(text[length] - '0');
      too_large = value > UINT32_MAX;
    }
    ++length;
  }
  if (length == 0 || too_large) return std::nullopt;
  return static_cast<std::uint32_t>(value);
}

// Java's error output as the probe reads it: the first `kProbeKeep` bytes kept, the rest read and
// dropped so the writer never blocks on a full pipe, and nothing ever waited for.
class ErrorOutput {
 public:
  explicit ErrorOutput(const platform::files::Handle& pipe) : pipe_(pipe) {}

  // Reads what the pipe holds now, at most `most` bytes; whether anything came. A read error is
  // taken as the end of the output.
  bool take(std::size_t most) {
    std::size_t taken = 0;
    while (open_ && taken < most) {
      auto got = platform::process::read_now(pipe_, buffer_);
      if (got && !*got) break;  // nothing there now
      if (!got || **got == 0) {
        open_ = false;
        break;
      }
      const std::size_t size = **got;
      taken += size;
      if (kept_.size() < kProbeKeep) {
        kept_.append(reinterpret_cast<const char*>(buffer_.data()),
                     std::min(size, kProbeKeep - kept_.size()));
      }
    }
    return taken > 0;
  }

  [[nodiscard]] std::string_view kept() const { return kept_; }

 private:
  const platform::files::Handle& pipe_;
  bool open_ = true;
  std::string kept_;
  std::array<std::uint8_t, 16384> buffer_{};
};

}  // namespace

std::uint32_t game_memory_mb(const proto::Memory& memory, std::optional<std::uint32_t> choice) {
  const std::uint32_t wanted = choice.value_or(memory.recommended_mb);
  if (wanted < memory.min_mb) return memory.min_mb;
  if (wanted > memory.max_mb) return memory.max_mb;
  return wanted;
}

std::expected<std::string, core::Failure> path_text(const fs::path& path) {
  std::string text = platform::text_path::to_text(path);
  if (!core::files::is_valid_utf8(text)) {
    return std::unexpected(core::Failure{core::FailureCode::Dsk02,
                                         fmt::format(kNotUnicode, core::files::display(path))});
  }
  return text;
}

std::expected<fs::path, core::Failure> build_path(const fs::path& instance,
                                                  std::string_view relative,
                                                  std::string_view field) {
  if (auto checked = proto::paths::check_path(relative); !checked) {
    return std::unexpected(core::Failure{
        core::FailureCode::Cat03,
        fmt::format(kBadBuildPath, field, relative, proto::paths::text(checked.error()))});
  }
  return instance / relative;
}

std::vector<platform::process::Variable> child_environment(const core::Env& env) {
  std::vector<platform::process::Variable> vars;
  for (const std::string_view name : kEnvironment) {
    if (auto value = env.processes.variable(name)) {
      vars.push_back({std::string(name), std::move(*value)});
    }
  }
  return vars;
}

std::expected<std::vector<std::string>, core::Failure> command_line(const fs::path& instance,
                                                                    const proto::Launch& launch,
                                                                    const proto::Server& server,
                                                                    const proto::Profile& profile,
                                                                    std::uint32_t memory_mb) {
  Values values;
  const std::array<std::string_view, 4> folders = {kGameDir, kAssetsDir, kLibrariesDir,
                                                   kNativesDir};
  for (std::size_t i = 0; i < folders.size(); ++i) {
    auto text = path_text(instance / folders[i]);
    if (!text) return std::unexpected(std::move(text.error()));
    values[i] = std::move(*text);
  }
  values[kPlayerName] = profile.name;
  values[kPlayerUuid] = profile.id;
  values[6] = std::to_string(memory_mb);
  values[7] = server.discovery_url;
  values[8] = server.address.host;
  values[9] = std::to_string(server.address.port);

  std::string classpath;
  for (std::size_t i = 0; i < launch.classpath.size(); ++i) {
    auto entry = build_path(instance, launch.classpath[i], kFieldClasspath);
    if (!entry) return std::unexpected(std::move(entry.error()));
    auto text = path_text(*entry);
    if (!text) return std::unexpected(std::move(text.error()));
    if (i > 0) classpath += platform::process::class_path_separator();
    classpath += *text;
  }

  std::vector<std::string> args;
  args.reserve(launch.jvm_args.size() + 3 + launch.game_args.size());
  for (const auto& arg : launch.jvm_args) {
    if (names_option_by_player(arg)) {
      return std::unexpected(
          core::Failure{core::FailureCode::Cat03, fmt::format(kNameAsOption, arg)});
    }
    args.push_back(replace_placeholders(arg, values));
  }
  args.emplace_back(kClassPathOption);
  args.push_back(std::move(classpath));
  args.push_back(launch.main_class);
  for (const auto& arg : launch.game_args) args.push_back(replace_placeholders(arg, values));
  return args;
}

std::expected<std::string, core::Failure> argument_file_text(std::string_view java,
                                                             std::span<const std::string> args) {
  std::string text;
  for (const auto& arg : args) {
    text += '"';
    for (const char c : arg) {
      switch (c) {
        case '\\':
        case '"':
          text += '\\';
          text += c;
          break;
        case '\n':
          text += "\\n";
          break;
        case '\r':
          text += "\\r";
          break;
        case '\t':
          text += "\\t";
          break;
        case '\f':
          text += "\\f";
          break;
        default:
          text += c;
      }
    }
    text += "\"\n";
  }
  auto narrow = platform::process::narrow_argument(text);
  if (!narrow) {
    return std::unexpected(core::Failure{core::FailureCode::Cat03,
                                         fmt::format(kNotWritable, java, narrow.error().text)});
  }
  return std::move(*narrow);
}

std::expected<Child, core::Failure> spawn_game(const core::Env& env, const fs::path& instance,
                                               const proto::Launch& launch,
                                               std::span<const std::string> args,
                                               std::string_view ticket, const fs::path& log,
                                               std::uint64_t started,
                                               std::optional<std::uint32_t> java_major) {
  auto java = build_path(instance, launch.java, kFieldJava);
  if (!java) return std::unexpected(std::move(java.error()));
  auto game_dir = core::files::make_dirs(env, instance, kGameDir);
  if (!game_dir) return std::unexpected(core::Failure::disk(instance, game_dir.error()));

  auto log_dir = env.files.open_dir(log.parent_path());
  if (!log_dir) return std::unexpected(core::Failure::disk(log, log_dir.error()));
  auto output = env.files.create_at(*log_dir, platform::text_path::to_text(log.filename()),
                                    platform::files::Create::Truncate);
  if (!output) return std::unexpected(core::Failure::disk(log, output.error()));
  auto error = platform::process::duplicate(*output);
  if (!error) return std::unexpected(core::Failure::disk(log, error.error()));

  auto java_text = path_text(*java);
  if (!java_text) return std::unexpected(std::move(java_text.error()));

  Command command{.program = *java,
                  .args = {args.begin(), args.end()},
                  .dir = *game_dir,
                  .env = child_environment(env),
                  .input = Input::Pipe,
                  .output = Sink::to(*output),
                  .error = Sink::to(*error),
                  .lifetime = platform::process::Lifetime::Own};
  if (auto passed = pass_long_line(env, instance, *java_text, java_major, command); !passed) {
    return std::unexpected(std::move(passed.error()));
  }
  auto game = env.processes.spawn(command);
  if (!game) {
    return std::unexpected(java_failure(*java_text, fmt::format(kDidNotStart, game.error().text)));
  }
  // Read while the game waits for its ticket and cannot have been collected (this launcher alone
  // would collect it), so its id still names it.
  const std::uint64_t start_mark = env.processes.start_mark(game->id()).value_or(0);
  // The ticket and its line end go as two writes, so no copy of the ticket is made.
  if (platform::process::write(game->input(), ticket)) {
    (void)platform::process::write(game->input(), "\n");
  }
  game->input().close();

  const core::Lock lock{
      .pid = game->id(), .started = started, .java = *java_text, .start_mark = start_mark};
  if (auto written = write_lock(env, instance, core::records::encode(lock)); !written) {
    (void)game->kill(Stop::Forced);
    (void)game->wait();
    return std::unexpected(core::Failure::disk(instance / kLockFile, written.error()));
  }
  return std::move(*game);
}

std::expected<void, core::IoError> write_lock(const core::Env& env, const fs::path& instance,
                                              std::string_view serialized) {
  return core::files::write_atomic(env, instance / kLockFile, serialized);
}

bool is_game_log(std::string_view name) {
  return name.size() >= kLogPrefix.size() + kLogSuffix.size() && name.starts_with(kLogPrefix) &&
         name.ends_with(kLogSuffix);
}

std::pair<std::uint64_t, std::uint64_t> game_log_key(std::string_view name) {
  if (!is_game_log(name)) return {0, 0};
  name.remove_prefix(kLogPrefix.size());
  name.remove_suffix(kLogSuffix.size());
  const auto dash = name.find('-');
  if (dash == std::string_view::npos) return {log_number(name), 0};
  return {log_number(name.substr(0, dash)), log_number(name.substr(dash + 1))};
}

std::expected<std::vector<std::string>, core::IoError> list_game_logs(const core::Env& env,
                                                                      const fs::path& logs) {
  auto dir = env.files.open_dir(logs);
  if (!dir) return std::unexpected(dir.error());
  auto names = env.files.list(*dir);
  if (!names) return std::unexpected(names.error());
  std::vector<std::string> found;
  for (auto& name : *names) {
    if (is_game_log(core::files::lossy_text(name))) found.push_back(std::move(name));
  }
  return found;
}

std::expected<fs::path, core::IoError> game_log_path(const core::Env& env, const fs::path& logs,
                                                     std::uint64_t stamp) {
  if (auto made = env.files.make_dirs(logs); !made) return std::unexpected(made.error());
  auto found = list_game_logs(env, logs);
  if (!found) return std::unexpected(found.error());
  std::stable_sort(found->begin(), found->end(), [](const std::string& a, const std::string& b) {
    return game_log_key(core::files::lossy_text(a)) < game_log_key(core::files::lossy_text(b));
  });
  const std::size_t excess = found->size() > kLogsKept ? found->size() - kLogsKept : 0;
  for (std::size_t i = 0; i < excess; ++i) {
    if (auto removed = core::files::remove(env, logs / (*found)[i]); !removed) {
      return std::unexpected(removed.error());
    }
  }
  fs::path candidate = logs / fmt::format(kLogName, stamp);
  for (std::uint64_t n = 1;; ++n) {
    auto kind = core::files::entry_kind(env, candidate);
    if (!kind) return std::unexpected(kind.error());
    if (kind->type == core::EntryKind::Type::Missing) return candidate;
    candidate = logs / fmt::format(kNumberedLogName, stamp, n);
  }
}

std::expected<void, core::IoError> clear_before_start(const core::Env& env,
                                                      const fs::path& instance) {
  for (const std::string_view folder : {kNativesDir, kCacheDir}) {
    auto made = core::files::make_dirs(env, instance, folder);
    if (!made) return std::unexpected(made.error());
    if (auto cleared = core::files::clear_dir(env, *made); !cleared) return cleared;
  }
  if (auto removed = core::files::remove(env, instance / kArgumentFile); !removed) return removed;
  return core::files::remove(env, instance / kExitNote);
}

std::optional<core::Lock> earlier_game(const core::Env& env, const fs::path& instance) {
  // Read without waiting and without following a link: a pipe put at the lock's name is no lock,
  // and must not hold up the install or the play that asks.
  const auto text = core::files::read_all(env, instance / kLockFile, kLockLimit);
  if (!text) return std::nullopt;
  auto lock = core::records::decode_lock(*text);
  if (!lock || lock->java.empty()) return std::nullopt;
  if (lock->pid == 0 || !env.processes.exists(lock->pid)) return std::nullopt;
  const auto command = process_command_line(env, lock->pid);
  if (!command || command->empty()) return std::nullopt;
  if (command->find(lock->java) == std::string::npos) return std::nullopt;
  if (!is_game_of(env, instance, *lock)) return std::nullopt;
  return std::move(*lock);
}

std::expected<bool, core::IoError> stop_earlier_game(const core::Env& env, const fs::path& instance,
                                                     std::chrono::milliseconds wait) {
  const auto lock = earlier_game(env, instance);
  if (!lock) {
    if (auto removed = remove_lock(env, instance); !removed)
      return std::unexpected(removed.error());
    return true;
  }
  // From here on the process is known by its id and start mark together, each stop tested anew
  // as it is sent: an id that passed to another program while the game closed is never signalled,
  // and counts as the game gone. A failure to signal is left to the polling, as taskkill's is.
  (void)env.processes.stop_started(lock->pid, lock->start_mark, Stop::Polite);
  if (!gone_within(env, *lock, wait)) {
    (void)env.processes.stop_started(lock->pid, lock->start_mark, Stop::Forced);
    if (!gone_within(env, *lock, kForcedGrace)) return false;
  }
  if (auto removed = remove_lock(env, instance); !removed) return std::unexpected(removed.error());
  return true;
}

std::expected<Exit, core::IoError> stop_game(const core::Env& env, Child& game,
                                             std::chrono::milliseconds grace) {
  // Through the child itself rather than its id: an id is only ever signalled while this
  // launcher has not collected the process, so it cannot have passed to another program.
  (void)game.kill(Stop::Polite);
  const auto since = env.clock.now();
  for (;;) {
    auto ended = game.try_wait();
    if (!ended) return std::unexpected(ended.error());
    if (*ended) return **ended;
    if (env.clock.now() - since >= grace) break;
    env.clock.sleep(kLook);
  }
  if (auto killed = game.kill(Stop::Forced); !killed) return std::unexpected(killed.error());
  return game.wait();
}

void taskkill(const core::Env& env, std::uint32_t pid, Stop how) {
  if (pid == 0) return;
  (void)env.processes.stop(pid, how);
}

std::optional<std::vector<std::string>> process_args(const core::Env& env, std::uint32_t pid) {
  if (pid == 0 || !env.processes.exists(pid)) return std::nullopt;
  return env.processes.arguments(pid);
}

std::optional<std::string> process_command_line(const core::Env& env, std::uint32_t pid) {
  const auto args = process_args(env, pid);
  if (!args) return std::nullopt;
  std::string line;
  for (std::size_t i = 0; i < args->size(); ++i) {
    if (i > 0) line += ' ';
    line += core::files::lossy_text((*args)[i]);
  }
  return line;
}

// --- the Java probe -----------------------------------------------------------------------

std::expected<std::optional<std::uint32_t>, core::Failure> probe_java(
    const core::Env& env, const fs::path& instance, const proto::Launch& launch,
    std::chrono::milliseconds limit) {
  auto java = build_path(instance, launch.java, kFieldJava);
  if (!java) return std::unexpected(std::move(java.error()));
  const std::string shown = core::files::display(*java);
  auto probe = env.processes.spawn(Command{.program = *java,
                                           .args = {std::string(kVersionOption)},
                                           .dir = instance,
                                           .env = child_environment(env),
                                           .input = Input::Discard,
                                           .output = Sink::discard(),
                                           .error = Sink::pipe()});
  if (!probe) {
    return std::unexpected(java_failure(shown, fmt::format(kDidNotStart, probe.error().text)));
  }
  const auto started = env.clock.now();

  // The error output is read here, between the looks at the process, and never waited on: a Java
  // that ended may have left a child holding the pipe's other end, and the limit holds whatever
  // that child does.
  ErrorOutput output(probe->error());
  for (;;) {
    const bool moved = output.take(kDrainPerLook);
    auto ended = probe->try_wait();
    if (!ended) return std::unexpected(java_failure(shown, ended.error().text));
    if (*ended) {
      if (!(*ended)->success()) {
        return std::unexpected(
            java_failure(shown, fmt::format(kEndedWith, platform::process::describe(**ended))));
      }
      break;
    }
    if (env.clock.now() - started >= limit) {
      (void)probe->kill(Stop::Forced);
      (void)probe->wait();
      return std::unexpected(java_failure(shown, kNoAnswer));
    }
    // While the output flows it is read on at once, so Java never waits on a full pipe.
    if (!moved) env.clock.sleep(kLook);
  }
  // Java has ended, so everything it wrote is in the pipe now: that is taken, and the end of the
  // pipe, which a child may keep away, is not waited for.
  output.take(kProbeKeep);
  return java_major(output.kept());
}

std::optional<std::uint32_t> java_major(std::string_view output) {
  const auto mark = output.find(kVersionMark);
  if (mark == std::string_view::npos) return std::nullopt;
  std::string_view rest = output.substr(mark + kVersionMark.size());
  std::size_t length = 0;
  const auto first = leading_number(rest, length);
  if (!first) return std::nullopt;
  if (*first != 1) return first;
  if (length >= rest.size()) return std::nullopt;
  rest.remove_prefix(length + 1);
  return leading_number(rest, length);
}

std::string read_pipe(const platform::files::Handle& pipe, std::size_t keep) {
  std::string kept;
  std::array<std::uint8_t, 16384> buffer{};
  for (;;) {
    auto got = platform::process::read(pipe, buffer);
    if (!got || *got == 0) return kept;
    if (kept.size() < keep) {
      kept.append(reinterpret_cast<const char*>(buffer.data()), std::min(*got, keep - kept.size()));
    }
  }
}

}  // namespace game::launch
