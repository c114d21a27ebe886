// The post-install steps; see steps.h.
#include "game/build/steps.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <string>

#include "core/files/files.h"
#include "game/build/layout.h"
#include "game/java/launch.h"
#include "platform/text_path.h"
#include "proto/paths.h"
#include "proto/rules.h"

namespace game::steps {
namespace {

namespace fs = std::filesystem;
using platform::process::Child;
using platform::process::Command;
using platform::process::Exit;
using platform::process::Input;
using platform::process::Sink;
using platform::process::Stop;

// --- texts ----------------------------------------------------------------------------------

constexpr std::string_view kScratchName = "step-{}";
constexpr std::string_view kLogName = "step-{}.log";
constexpr std::string_view kStepDetail = "step {}: {}";
constexpr std::string_view kNotUnicode = "{}: not Unicode";
constexpr std::string_view kDidNotStart = "Java did not start: {}";
constexpr std::string_view kDidNotEnd = "did not end in ten minutes";
constexpr std::string_view kEndedWith = "ended with {}, see {}";
constexpr std::string_view kNoOutput = "no output {}";
constexpr std::string_view kWrongOutput = "output {} is not what the manifest names";
constexpr std::string_view kBadId = "steps: {}: the id breaks the rules";
constexpr std::string_view kFieldJava = "launch.java";
constexpr std::string_view kFieldTool = "steps.tool";
constexpr std::string_view kFieldOutput = "steps.outputs";
constexpr std::string_view kJarOption = "-jar";

// A placeholder must match to its closing brace, so "${root" is copied as ordinary text.
constexpr std::string_view kRoot = "${root}";
constexpr std::string_view kOut = "${out}";

// The bare std::unexpected converts to an expected of whatever value type, so functions returning
// a path pair, a string or nothing all end with the same call.
std::unexpected<InstallError> fail(core::Failure failure) {
  return std::unexpected(InstallError::failed(std::move(failure)));
}

// Puts the step's id before the reason: id "patch" and "no output lib/b.bin" become "step patch:
// no output lib/b.bin".
std::unexpected<InstallError> step_failure(core::FailureCode code, const proto::Step& step,
                                           std::string_view what) {
  return fail(core::Failure{code, fmt::format(kStepDetail, step.id, what)});
}

// The path's text for the command line; DSK-02 naming the step when it is not UTF-8.
std::expected<std::string, InstallError> text_of(const proto::Step& step, const fs::path& path) {
  // The conversion reports no error of its own, so text that cannot go on a command line is caught
  // only by the check after it.
  std::string text = platform::text_path::to_text(path);
  if (!core::files::is_valid_utf8(text)) {
    return step_failure(core::FailureCode::Dsk02, step,
                        fmt::format(kNotUnicode, core::files::display(path)));
  }
  return text;
}

// The paths a step reaches in the instance folder, each checked by the manifest's rules.
struct StepPaths {
  fs::path java;
  fs::path tool;
};

// Tests the id first, then Java, the tool and the outputs, and returns the first refusal. Only
// Java and the tool come back as joined paths; the outputs are used later by their relative paths,
// against the scratch folder and the held instance.
std::expected<StepPaths, InstallError> check_step(const fs::path& instance,
                                                  const proto::Platform& platform,
                                                  const proto::Step& step) {
  // The id is formatted straight into names: "../x" would make the scratch folder "step-../x", a
  // path that climbs out of its own folder, and run_step deletes that folder's contents.
  if (!proto::rules::is_valid_id(step.id)) {
    return fail(core::Failure{core::FailureCode::Cat03, fmt::format(kBadId, step.id)});
  }
  auto java = launch::build_path(instance, platform.launch.java, kFieldJava);
  if (!java) return fail(std::move(java.error()));
  auto tool = launch::build_path(instance, step.tool, kFieldTool);
  if (!tool) return fail(std::move(tool.error()));
  for (const auto& output : step.outputs) {
    // Only a refusal matters here, so the joined path is dropped. The same relative path is later
    // appended to the scratch folder, which relies on this check too.
    if (auto checked = launch::build_path(instance, output.path, kFieldOutput); !checked) {
      return fail(std::move(checked.error()));
    }
  }
  return StepPaths{.java = std::move(*java), .tool = std::move(*tool)};
}

// The log file emptied, with a second handle for the error stream.
struct Log {
  platform::files::File output;
  // A duplicate of the first handle rather than a second open of the name, so both streams of the
  // child go to one open file.
  platform::files::File error;
};

// Any error comes back as a plain IoError; run_step attaches the log's path to it, even when it
// was the folder that could not be made.
std::expected<Log, core::IoError> open_log(const core::Env& env, const fs::path& logs,
                                           const fs::path& log) {
  if (auto made = env.files.make_dirs(logs); !made) return std::unexpected(made.error());
  auto dir = env.files.open_dir(logs);
  if (!dir) return std::unexpected(dir.error());
  // Only the last part of the path is used, because the file is created relative to the opened
  // folder.
  const std::string name = platform::text_path::to_text(log.filename());
  auto output = env.files.create_at(*dir, name, platform::files::Create::Truncate);
  // Only this kind of error leads to removing the entry and one more try; any other falls through
  // to the return below, as does a failure of the second try.
  if (!output && output.error().kind == core::IoKind::InvalidInput) {
    // A pipe put at the log's name was refused rather than waited on; the log is written
    // anew anyway, so the pipe goes and a file takes its place.
    if (auto removed = env.files.remove_at(*dir, name, platform::files::Status::Type::File);
        !removed) {
      return std::unexpected(removed.error());
    }
    output = env.files.create_at(*dir, name, platform::files::Create::Truncate);
  }
  if (!output) return std::unexpected(output.error());
  auto error = platform::process::duplicate(*output);
  if (!error) return std::unexpected(error.error());
  return Log{.output = std::move(*output), .error = std::move(*error)};
}

// Checks every output in the scratch folder; nothing is moved here.
std::expected<void, InstallError> check_outputs(const core::Env& env, const fs::path& scratch,
                                                const proto::Step& step) {
  for (const auto& output : step.outputs) {
    // The tool has to recreate the output's relative path: "lib/a.bin" is looked for at
    // "lib/a.bin" under the scratch folder.
    const fs::path made = scratch / output.path;
    auto kind = core::files::entry_kind(env, made);
    // A lookup that fails and an entry that is no regular file, such as a folder, are both
    // reported as a missing output.
    if (!kind || kind->type != core::EntryKind::Type::File) {
      return step_failure(core::FailureCode::Patch01, step, fmt::format(kNoOutput, output.path));
    }
    auto hashed = core::files::hash_file(env, made);
    // A file that cannot be read is a disk failure, not a wrong output.
    if (!hashed) return fail(core::Failure::disk(made, hashed.error()));
    // Against a named "beta" of 4 bytes, "betas" already differs in size, while "bet!" has the
    // right size and is caught by the digest alone.
    if (hashed->size != output.size || hashed->sha256 != output.sha256) {
      return step_failure(core::FailureCode::Patch01, step, fmt::format(kWrongOutput, output.path));
    }
  }
  return {};
}

// Moves the checked outputs into the held instance from its handle. An output the build lists as
// a file gets the run right that entry asks for, so a runnable derived file is whole in one round.
std::expected<void, InstallError> place_outputs(const core::Env& env,
                                                const layout::Instance& instance,
                                                const fs::path& scratch,
                                                const proto::Platform& platform,
                                                const proto::Step& step) {
  // Outputs move one at a time in the manifest's order. A failure returns at once and does not
  // take back those already moved.
  for (const auto& output : step.outputs) {
    const fs::path made = scratch / output.path;
    // The scratch folder is the launcher's own, in staging: reached by its path.
    auto from = env.files.open_dir(made.parent_path());
    if (!from) return fail(core::Failure::disk(made, from.error()));
    const std::string name = platform::text_path::to_text(made.filename());
    // The match is on the exact path text, so the two lists of the manifest must spell a path
    // alike for the entry's run right to apply.
    const auto entry = std::find_if(platform.files.begin(), platform.files.end(),
                                    [&](const auto& file) { return file.path == output.path; });
    if (entry != platform.files.end()) {
      // place_file takes the whole list and a position in it, hence the iterator is turned into an
      // index.
      const auto index = static_cast<std::size_t>(entry - platform.files.begin());
      if (auto placed = layout::place_file(env, instance, *from, name, platform.files, index);
          !placed) {
        return fail(std::move(placed.error()));
      }
      continue;
    }
    // Outputs absent from the file list take this way. The check comes again for each of them,
    // right before its move, because the instance can be swapped between two outputs.
    if (auto there = instance.check(env); !there) return fail(std::move(there.error()));
    if (auto placed = layout::place(env, instance, *from, name, output.path); !placed) {
      return fail(core::Failure::disk(made, placed.error()));
    }
  }
  return {};
}

}  // namespace

// `at` moves through the source argument only, while the result grows in a separate string; that
// is why inserted text is never looked at again. For "pre-${out}-suf", four characters are copied,
// the match at 4 adds the value and moves `at` by 6 to 10, and "-suf" is copied. `args` must not
// view `line` itself, since appending may reallocate it.
void add_args(std::vector<std::string>& line, std::span<const std::string> args,
              std::string_view root, std::string_view out) {
  const std::array<std::pair<std::string_view, std::string_view>, 2> values = {
      {{kRoot, root}, {kOut, out}}};
  for (const std::string& arg : args) {
    std::string replaced;
    std::size_t at = 0;
    while (at < arg.size()) {
      // The order of the pairs does not matter, as neither placeholder is the beginning of the
      // other.
      const auto found = std::find_if(values.begin(), values.end(), [&](const auto& value) {
        return std::string_view(arg).substr(at).starts_with(value.first);
      });
      if (found == values.end()) {
        replaced += arg[at++];
      } else {
        replaced += found->second;
        at += found->first.size();
      }
    }
    // An empty argument is appended as an empty string, so the number and positions of the
    // arguments stay as given.
    line.push_back(std::move(replaced));
  }
}

std::expected<std::optional<Exit>, core::IoError> wait_step(const core::Env& env, Child& process,
                                                            const std::atomic<bool>& cancel,
                                                            std::chrono::milliseconds limit) {
  // Time is read from the environment's clock alone, so a manual clock can play the whole wait
  // without real time passing.
  const auto deadline = env.clock.now() + limit;
  for (;;) {
    auto ended = process.try_wait();
    if (!ended) return std::unexpected(std::move(ended.error()));
    // The child is asked before the flag and the deadline are looked at, so a step that ended by
    // itself keeps its own exit status even if the limit passed during the last pause.
    if (*ended) return *ended;
    // With a limit of 200 ms the looks fall at 0, 50, 100, 150 and 200 ms, with four pauses
    // between them. A limit of zero still asks once.
    if (cancel.load() || env.clock.now() >= deadline) break;
    env.clock.sleep(kPoll);
  }
  (void)process.kill(Stop::Forced);
  (void)process.wait();
  // The same empty result stands for the limit and for a cancel; the caller tells them apart by
  // reading the flag.
  return std::nullopt;
}

std::expected<void, InstallError> run_step(const core::Env& env, const fs::path& instance,
                                           const fs::path& staging, const proto::Platform& platform,
                                           const proto::Step& step, const fs::path& logs,
                                           const std::atomic<bool>& cancel,
                                           std::chrono::milliseconds limit) {
  // Refused before the instance folder is opened, which may make it.
  if (auto paths = check_step(instance, platform, step); !paths) {
    return std::unexpected(std::move(paths.error()));
  }
  auto held = layout::Instance::open(env, instance.parent_path(),
                                     platform::text_path::to_text(instance.filename()));
  if (!held) return fail(core::Failure::disk(instance, held.error()));
  return run_step(env, *held, staging, platform, step, logs, cancel, limit);
}

std::expected<void, InstallError> run_step(const core::Env& env, const layout::Instance& held,
                                           const fs::path& staging, const proto::Platform& platform,
                                           const proto::Step& step, const fs::path& logs,
                                           const std::atomic<bool>& cancel,
                                           std::chrono::milliseconds limit) {
  const fs::path& instance = held.path();
  // Repeated for callers that come straight to this overload with a held instance; it also yields
  // the joined paths used below.
  auto paths = check_step(instance, platform, step);
  if (!paths) return std::unexpected(std::move(paths.error()));

  const fs::path scratch = staging / fmt::format(kScratchName, step.id);
  // Files left by an earlier run must go first: check_outputs looks only at what lies in the
  // folder and would accept an old output the tool did not make this time.
  if (auto removed = core::files::remove(env, scratch); !removed) {
    return fail(core::Failure::disk(scratch, removed.error()));
  }
  if (auto made = env.files.make_dirs(scratch); !made) {
    return fail(core::Failure::disk(scratch, made.error()));
  }

  auto root = text_of(step, instance);
  if (!root) return std::unexpected(std::move(root.error()));
  auto out = text_of(step, scratch);
  if (!out) return std::unexpected(std::move(out.error()));

  const fs::path log_path = logs / fmt::format(kLogName, step.id);
  auto log = open_log(env, logs, log_path);
  if (!log) return fail(core::Failure::disk(log_path, log.error()));

  std::vector<std::string> args;
  // The two extra places are for "-jar" and the tool's path.
  args.reserve(step.jvm_args.size() + 2 + step.args.size());
  // The order is fixed by the java command line: JVM options come before "-jar", and whatever
  // follows the jar is handed to the tool.
  add_args(args, step.jvm_args, *root, *out);
  args.emplace_back(kJarOption);
  auto tool = text_of(step, paths->tool);
  if (!tool) return std::unexpected(std::move(tool.error()));
  args.push_back(std::move(*tool));
  add_args(args, step.args, *root, *out);

  // The scratch folder is the working directory, so a relative path in the step's arguments, such
  // as "lib/a.bin", lands where check_outputs looks.
  auto process = env.processes.spawn(Command{.program = paths->java,
                                             .args = std::move(args),
                                             .dir = scratch,
                                             .env = launch::child_environment(env),
                                             .input = Input::Discard,
                                             .output = Sink::to(log->output),
                                             .error = Sink::to(log->error)});
  // The child holds its own copies of the log's handles now.
  log->output.close();
  log->error.close();
  // Looked at only after both log handles are closed, so they are released whether or not the
  // start succeeded.
  if (!process) {
    return step_failure(core::FailureCode::Jvm01, step,
                        fmt::format(kDidNotStart, process.error().text));
  }

  auto waited = wait_step(env, *process, cancel, limit);
  if (!waited) return step_failure(core::FailureCode::Patch01, step, waited.error().text);
  if (!*waited) {
    // The flag is read afresh, so one raised just after the limit ended the wait still counts as a
    // cancel.
    if (cancel.load()) return std::unexpected(InstallError::cancelled());
    return step_failure(core::FailureCode::Patch01, step, kDidNotEnd);
  }
  // The exit status is judged before the outputs: a tool that fails after writing correct files
  // still places nothing.
  if (!(*waited)->success()) {
    return step_failure(core::FailureCode::Patch01, step,
                        fmt::format(kEndedWith, platform::process::describe(**waited),
                                    core::files::display(log_path)));
  }

  if (auto checked = check_outputs(env, scratch, step); !checked) return checked;
  if (auto placed = place_outputs(env, held, scratch, platform, step); !placed) return placed;
  // The outputs are in the instance by now, so a failure here reports the step as failed although
  // its files are placed.
  if (auto removed = core::files::remove(env, scratch); !removed) {
    return fail(core::Failure::disk(scratch, removed.error()));
  }
  return {};
}

}  // namespace game::steps
