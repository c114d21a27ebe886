#include "game/build/steps.h"

#ifndef _WIN32
#include <sys/stat.h>
#endif

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <functional>
#include <set>
#include <string>
#include <utility>

#include "core/testing/faulty_env.h"
#include "core/testing/forwarding_files.h"
#include "core/testing/spy_processes.h"
#include "core/testing/temp_dir.h"
#ifndef _WIN32
#include "core/testing/standin_java.h"
#endif
#include "platform/clock.h"
#include "platform/files.h"
#include "proto/hash.h"

namespace game::steps {
namespace {

namespace fs = std::filesystem;
using core::testing::read_file;
using core::testing::ScopedEnv;
using core::testing::TempDir;
using core::testing::write_file;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;
using namespace std::chrono_literals;

proto::Sha256 digest(std::string_view content) { return proto::hash::sha256_hex(content).value(); }

// Size and digest are both taken from the content, so an entry cannot disagree with itself. The
// source names "patch", the id of the step that StepWorld sets up.
proto::FileEntry derived(std::string path, std::string_view content, bool exec = false) {
  return {.path = std::move(path),
          .size = content.size(),
          .sha256 = digest(content),
          .exec = exec,
          .source = {proto::Source::Derived{"patch"}}};
}

// An instance folder holding the stand-in Java (on Windows, where the stand-in is a Linux program,
// a file in its place that no step gets to run) and a tool, and a build with one step "patch"
// that makes "lib/a.bin" ("alpha") and "lib/b.bin" ("beta", runnable).
struct StepWorld : core::testing::SpiedEnv {
  // Must stay the first of these members: the three paths below are initialised from it, and
  // members are initialised in the order they are declared.
  TempDir temp;
  fs::path instance = temp / "instances/s1";
  fs::path staging = temp / "staging";
  fs::path logs = temp / "logs";
  proto::Platform platform;
  // Passed to run_step by reference, so a test can raise it while the step is being waited for.
  std::atomic<bool> cancel{false};

  StepWorld() {
#ifdef _WIN32
    fs::create_directories(instance / "runtime/bin");
    write_file(instance / "runtime/bin/java", "no program");
#else
    core::testing::place_standin_java(instance, "runtime/bin/java");
#endif
    // Plain text rather than a jar: the rules and the command line need only its path.
    write_file(instance / "tools/patch.jar", "a tool");
    fs::create_directories(staging);
    platform.launch.java = "runtime/bin/java";
    // Both outputs are also listed as files of the build, so placing them takes the place_file
    // branch, where the entry's run right counts.
    platform.files = {derived("lib/a.bin", "alpha"), derived("lib/b.bin", "beta", true)};
    // The arguments come in threes: "--write", a path relative to the scratch folder, and the
    // content. The sizes 5 and 4 are the lengths of "alpha" and "beta".
    platform.steps = {
        {.id = "patch",
         .tool = "tools/patch.jar",
         .jvm_args = {},
         .args = {"--write", "lib/a.bin", "alpha", "--write", "lib/b.bin", "beta"},
         .inputs = {},
         .outputs = {{"lib/a.bin", 5, digest("alpha")}, {"lib/b.bin", 4, digest("beta")}}}};
  }

  // A reference into the platform that run passes on, so changes made through it before the run
  // take effect.
  proto::Step& step() { return platform.steps[0]; }
  fs::path scratch() const { return staging / "step-patch"; }
  fs::path log() const { return logs / "step-patch.log"; }

  // Goes through the overload that takes a path, so the instance is opened anew on each run.
  std::expected<void, InstallError> run(const core::Env& env,
                                        std::chrono::milliseconds limit = kStepLimit) {
    return run_step(env, instance, staging, platform, platform.steps[0], logs, cancel, limit);
  }

#ifndef _WIN32
  // The JSON the stand-in printed after "standin {what} " in the log.
  nlohmann::json echoed(std::string_view what) const {
    return core::testing::standin_echo(read_file(log()), what);
  }
#endif
};

// A success or an error of another kind gives an empty Failure, so callers can compare its fields
// without meeting a null pointer.
core::Failure failure_of(const std::expected<void, InstallError>& result) {
  EXPECT_FALSE(result.has_value());
  if (result || result.error().failure() == nullptr) return {};
  return *result.error().failure();
}

#ifdef _WIN32
TEST(RunStep, RunsTheStandInJavaOnLinuxOnly) {
  GTEST_SKIP() << "the tests whose step runs play it with the stand-in Java, a Linux program; "
                  "those that refuse a step before it runs are here";
}
#else
TEST(RunStep, PlacesCheckedOutputsAndRemovesTheScratchFolder) {
  StepWorld world;
  // Stands for the remains of an earlier run; nested folders show that the removal goes all the
  // way down.
  write_file(world.scratch() / "left/by/an/earlier/run", "stale");

  ASSERT_TRUE(world.run(world.real).has_value());

  EXPECT_EQ(read_file(world.instance / "lib/a.bin"), "alpha");
  EXPECT_EQ(read_file(world.instance / "lib/b.bin"), "beta");
  EXPECT_FALSE(fs::exists(world.scratch()));
  // The word struct is needed because stat is also the name of a function.
  struct stat a {
  }, b{};
  ASSERT_EQ(::stat((world.instance / "lib/a.bin").c_str(), &a), 0);
  ASSERT_EQ(::stat((world.instance / "lib/b.bin").c_str(), &b), 0);
  // 0111 covers the run bits of owner, group and others: none may be set for "lib/a.bin", and at
  // least one must be for "lib/b.bin", whose entry is runnable.
  EXPECT_EQ(a.st_mode & 0111, 0u);
  EXPECT_NE(b.st_mode & 0111, 0u);
  // The step ran in its scratch folder and wrote its output into its log.
  EXPECT_EQ(world.echoed("cwd"), world.scratch().string());
}

TEST(RunStep, ReplacesPlaceholdersInEveryArgumentButNeverInTheToolPath) {
  StepWorld world;
  // The file's name really contains the placeholder text, so the step can find its tool only if
  // the path is left as it is.
  write_file(world.instance / "tools/${out}.jar", "a tool");
  world.step().tool = "tools/${out}.jar";
  world.step().jvm_args = {"-Dstandin.print=${root}|${out}|${root}", "-Dplain=${root"};
  // The second write makes a file that is not among the step's outputs; the run still succeeds,
  // since only the listed outputs are checked.
  world.step().args = {"--write", "${out}/lib/a.bin", "alpha",     "--write", "pre-${out}-suf",
                       "x",       "--write",          "lib/b.bin", "beta"};

  ASSERT_TRUE(world.run(world.real).has_value());

  const std::string root = world.instance.string();
  const std::string out = world.scratch().string();
  const auto argv = world.echoed("argv");
  ASSERT_TRUE(argv.is_array());
  // The two JVM arguments are at 1 and 2, "-jar" at 3 and the tool at 4. The tool's own arguments
  // begin at 5 with "--write", which puts the first path at 6 and the "pre-" one at 9.
  EXPECT_EQ(argv[1], "-Dstandin.print=" + root + "|" + out + "|" + root);
  EXPECT_EQ(argv[2], "-Dplain=${root");
  EXPECT_EQ(argv[3], "-jar");
  EXPECT_EQ(argv[4], root + "/tools/${out}.jar");
  EXPECT_EQ(argv[6], out + "/lib/a.bin");
  EXPECT_EQ(argv[9], "pre-" + out + "-suf");
  EXPECT_THAT(read_file(world.log()), HasSubstr(root + "|" + out + "|" + root + "\n"));
}

#endif

TEST(AddArgs, ReplacesInOnePassSoAValueIsNeverSearchedAgain) {
  std::vector<std::string> line = {"java"};
  const std::vector<std::string> args = {"${root}${out}", "${out}", "x${roo}t", ""};
  // The root itself holds "${out}". In the first argument the match at 0 adds it and moves on 7
  // characters to the real "${out}", so the inserted one survives. "x${roo}t" matches nothing, the
  // empty argument is kept, and "java" shows that the line is appended to.
  add_args(line, args, "/games/${out}", "/staging/step-a");
  EXPECT_THAT(
      line, ElementsAre("java", "/games/${out}/staging/step-a", "/staging/step-a", "x${roo}t", ""));
}

#ifndef _WIN32
TEST(RunStep, FailsWithoutPlacingAnything) {
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::vector<std::string> jvm_args;
    std::string detail;  // after "step patch: "
  };
  // The first two cases ask for both correct writes, so only the way the process ended can fail
  // them. "bet!" has the 4 bytes of "beta" and fails by its digest, "betas" has 5 and fails by its
  // size.
  const std::vector<Case> cases = {
      {"exit 3",
       {"--write", "lib/a.bin", "alpha", "--write", "lib/b.bin", "beta"},
       {"-Dstandin.exit=3"},
       "ended with exit code: 3, see "},
      {"killed by a signal",
       {"--write", "lib/a.bin", "alpha", "--write", "lib/b.bin", "beta"},
       {"-Dstandin.signal=6"},
       "ended with signal: 6 (SIGABRT), see "},
      {"second output missing", {"--write", "lib/a.bin", "alpha"}, {}, "no output lib/b.bin"},
      {"output of another content",
       {"--write", "lib/a.bin", "alpha", "--write", "lib/b.bin", "bet!"},
       {},
       "output lib/b.bin is not what the manifest names"},
      {"output of another size",
       {"--write", "lib/a.bin", "alpha", "--write", "lib/b.bin", "betas"},
       {},
       "output lib/b.bin is not what the manifest names"},
      {"unknown tool command", {"--frobnicate"}, {}, "ended with exit code: 2, see "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own folders, so nothing placed or left by one can change the result of
    // the next.
    StepWorld world;
    world.step().args = c.args;
    world.step().jvm_args = c.jvm_args;
    const auto failure = failure_of(world.run(world.real));
    EXPECT_EQ(failure.code, core::FailureCode::Patch01);
    EXPECT_THAT(failure.detail, StartsWith("step patch: " + c.detail));
    // These details end with the log's path, which depends on the temporary folder and is
    // therefore added here before the full comparison.
    if (c.detail.starts_with("ended")) {
      EXPECT_EQ(failure.detail, "step patch: " + c.detail + world.log().string());
    }
    // Holds even where "lib/a.bin" was correct: all outputs are checked before the first is moved.
    EXPECT_FALSE(fs::exists(world.instance / "lib"));
    // What the step made stays in its scratch folder until the next run removes it.
    EXPECT_TRUE(fs::is_directory(world.scratch()));
  }
}

TEST(RunStep, KillsAStepThatRunsPastTheLimit) {
  StepWorld world;
  world.step().jvm_args = {"-Dstandin.hang=true"};

  // The manual clock moves only by the step runner's own pauses: ten minutes pass at once.
  const auto failure = failure_of(world.run(world.manual));

  EXPECT_EQ(failure,
            (core::Failure{core::FailureCode::Patch01, "step patch: did not end in ten minutes"}));
  std::chrono::milliseconds waited{0};
  // Ten minutes in steps of 50 ms make 12,000 pauses. The limit is a whole multiple of the pause,
  // so their sum meets it exactly.
  for (const auto pause : world.faulty.clock().pauses()) {
    EXPECT_EQ(pause, kPoll);
    waited += pause;
  }
  EXPECT_EQ(waited, kStepLimit);
  ASSERT_EQ(world.processes.spawned().size(), 1u);
  // The process must be reaped as well as killed: on POSIX a dead child that nobody waited for
  // still holds its process id.
  EXPECT_FALSE(world.processes.exists(world.processes.spawned()[0]));
  EXPECT_FALSE(fs::exists(world.instance / "lib"));
}

TEST(RunStep, TakesAShorterLimitWhenGivenOne) {
  StepWorld world;
  world.step().jvm_args = {"-Dstandin.hang=true"};
  const auto failure = failure_of(world.run(world.manual, 200ms));
  EXPECT_EQ(failure.detail, "step patch: did not end in ten minutes");
  // 200 ms divided by 50 ms gives four pauses; the fifth look is at the deadline and ends the wait
  // without another.
  EXPECT_EQ(world.faulty.clock().pauses().size(), 4u);
}

TEST(RunStep, CancelKillsTheStepAndEndsSilently) {
  StepWorld world;
  world.step().jvm_args = {"-Dstandin.hang=true"};
  // The flag goes up during the first pause, after the child was started and asked once. The next
  // look finds it still running and stops, hence the single pause expected below.
  world.faulty.clock().on_sleep([&] { world.cancel = true; });

  const auto result = world.run(world.manual);

  ASSERT_FALSE(result.has_value());
  EXPECT_TRUE(result.error().is_cancelled());
  EXPECT_EQ(world.faulty.clock().pauses().size(), 1u);
  ASSERT_EQ(world.processes.spawned().size(), 1u);
  EXPECT_FALSE(world.processes.exists(world.processes.spawned()[0]));
}

TEST(RunStep, GivesTheStepOnlyTheWhitelistedVariables) {
  StepWorld world;
  // TEMP is taken out because the list of accepted names below does not hold it, and TMP gets a
  // known value to look for in the child.
  ScopedEnv temp("TEMP", std::nullopt);
  ScopedEnv tmp("TMP", "/tmp/for-steps");
  ScopedEnv secret("ORTEG_NOT_FOR_STEPS", "secret");

  ASSERT_TRUE(world.run(world.real).has_value());

  std::vector<std::string> names;
  for (const auto& variable : world.echoed("env")) {
    const std::string text = variable.get<std::string>();
    // Each entry is "NAME=value"; the name is what comes before the first equals sign.
    names.push_back(text.substr(0, text.find('=')));
  }
  EXPECT_THAT(world.echoed("env"), Contains("TMP=/tmp/for-steps"));
  // Checks in one direction only: each name the child received must be listed, but a listed name
  // may be absent, as the Windows ones can be elsewhere.
  for (const auto& name : names) {
    EXPECT_THAT((std::vector<std::string>{"PATH", "SystemRoot", "SystemDrive", "windir", "TMP",
                                          "USERPROFILE", "APPDATA", "LOCALAPPDATA"}),
                Contains(name));
  }
}

#endif

TEST(RunStep, RefusesPathsAndIdsTheRulesRefuseBeforeRunningAnything) {
  struct Case {
    std::string name;
    std::function<void(proto::Platform&)> spoil;
    std::string detail;
  };
  // Each case breaks one value and expects the detail to open with the field and the refused text.
  // The first spoils the second output, which shows that the check does not stop at the first.
  const std::vector<Case> cases = {
      {"output outside", [](auto& p) { p.steps[0].outputs[1].path = "../../escape"; },
       "steps.outputs: ../../escape: "},
      {"absolute tool", [](auto& p) { p.steps[0].tool = "/bin/sh"; }, "steps.tool: /bin/sh: "},
      {"java outside", [](auto& p) { p.launch.java = "../java"; }, "launch.java: ../java: "},
      {"id with a slash", [](auto& p) { p.steps[0].id = "../x"; }, "steps: ../x: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StepWorld world;
    c.spoil(world.platform);
    const auto failure = failure_of(world.run(world.real));
    EXPECT_EQ(failure.code, core::FailureCode::Cat03);
    EXPECT_THAT(failure.detail, StartsWith(c.detail));
    EXPECT_THAT(world.processes.spawned(), IsEmpty());
    // The logs folder is made just before the child is started, so its absence shows that the
    // refusal came earlier than that.
    EXPECT_FALSE(fs::exists(world.logs));
  }
}

TEST(RunStep, JavaThatDoesNotStartIsJvm01) {
  StepWorld world;
  // The path obeys the rules and merely has no file behind it, so check_step lets it through and
  // the failure comes from starting the process.
  world.platform.launch.java = "runtime/bin/missing";
  const auto failure = failure_of(world.run(world.real));
  EXPECT_EQ(failure.code, core::FailureCode::Jvm01);
  EXPECT_THAT(failure.detail, StartsWith("step patch: Java did not start: "));
}

#ifndef _WIN32
// The log of an earlier run is emptied; a pipe put at its name is neither waited on for a
// reader nor kept: the step writes its log into a file there.
TEST(RunStep, EmptiesTheLogOfAnEarlierRunAndReplacesAPipe) {
  for (const bool pipe : {false, true}) {
    SCOPED_TRACE(pipe ? "a pipe" : "a file");
    StepWorld world;
    fs::create_directories(world.logs);
    if (pipe) {
      core::testing::make_fifo(world.log());
    } else {
      write_file(world.log(), std::string(100000, 'x'));
    }
    // Set only when the run returns, so a run that hangs on the pipe cannot pass for a success.
    bool ran = false;
    EXPECT_TRUE(core::testing::ends_without_writer(
        {world.log()}, [&] { ran = world.run(world.real).has_value(); }));
    EXPECT_TRUE(ran);
    // symlink_status does not follow links, so the entry at the log's name must itself be a
    // regular file.
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(world.log())));
    EXPECT_THAT(read_file(world.log()), StartsWith("standin argv "));
  }
}

#endif

TEST(RunStep, ALogThatCannotBeMadeIsADiskFailure) {
  StepWorld world;
  // A file at the folder's path makes creating the folder fail, before a child is started.
  write_file(world.logs, "a file where the logs folder must be");
  const auto failure = failure_of(world.run(world.real));
  EXPECT_EQ(failure.code, core::FailureCode::Dsk02);
  // The message names the log file and not the folder, because run_step attaches the log's path to
  // whichever error open_log returns.
  EXPECT_THAT(failure.detail, StartsWith(world.log().string() + ": "));
}

#ifndef _WIN32
// The instance swapped for a link to a folder outside, or another folder moved into its place,
// while a step works: the tool may go by the path it was given (the other folder has a Java and
// the tool too), but its outputs go nowhere but the held instance, and only while it stands at
// its path: AV-01, nothing written, made or removed in the other folder, the outputs left in the
// scratch folder.
TEST(RunStep, OutputsGoNowhereOnceAnotherTakesTheInstancesPlace) {
  for (const bool link : {true, false}) {
    SCOPED_TRACE(link ? "a link to a folder outside" : "another folder moved in");
    StepWorld world;
    const fs::path outside = world.temp / "outside";
    const fs::path moved = world.temp / "moved";
    core::testing::place_standin_java(outside, "runtime/bin/java");
    fs::create_directories(outside / "tools");
    // A folder stands where an output would go. Placing an output replaces such a folder, so its
    // inner file surviving proves that nothing was placed here.
    fs::create_directories(outside / "lib/a.bin");
    write_file(outside / "tools/patch.jar", "a tool");
    write_file(outside / "lib/a.bin/keep.txt", "theirs");
    // Swaps the instance once the step has begun, as its log is made.
    struct SwapAtTheLog final : core::testing::ForwardingFiles {
      using ForwardingFiles::ForwardingFiles;
      Result<File> create_at(const Dir& dir, const std::string& name,
                             platform::files::Create existing) override {
        // At this call the instance is already held and its paths are checked, but the tool has
        // not started. The exchange empties `swap` before running it, so it happens once even if
        // the log is created again.
        if (name == "step-patch.log" && swap) std::exchange(swap, nullptr)();
        return ForwardingFiles::create_at(dir, name, existing);
      }
      std::function<void()> swap;
    } files(platform::files::system());
    files.swap = [&] {
      // The held instance now lives under "moved", while its old path leads to the other folder.
      fs::rename(world.instance, moved);
      if (link) {
        core::testing::make_directory_symlink(outside, world.instance);
      } else {
        fs::rename(outside, world.instance);
      }
    };
    const core::Env env{.clock = platform::clock::system(),
                        .files = files,
                        .credentials = world.faulty.memory(),
                        .processes = world.processes};

    const auto failure = failure_of(run_step(env, world.instance, world.staging, world.platform,
                                             world.step(), world.logs, world.cancel));

    // An empty `swap` proves that the exchange of folders took place; without it the rest would
    // show nothing.
    EXPECT_FALSE(files.swap);
    EXPECT_EQ(failure.code, core::FailureCode::Av01) << failure.text();
    // With a link the other folder stays where it was; in the second round it was itself renamed
    // to the instance's path.
    const fs::path theirs = link ? outside : world.instance;
    EXPECT_EQ(read_file(theirs / "lib/a.bin/keep.txt"), "theirs");
    EXPECT_EQ(core::testing::names_in(theirs / "lib"), std::set<std::string>{"a.bin"});
    // The original instance gets nothing either, though it still exists at its new path.
    EXPECT_FALSE(fs::exists(moved / "lib"));
    // Shows that the tool did run and made its output, so the refusal came at placing and not
    // earlier.
    EXPECT_EQ(read_file(world.scratch() / "lib/a.bin"), "alpha");
  }
}

TEST(RunStep, AnOutputReplacesAFolderStandingInItsPlace) {
  StepWorld world;
  // Creates "lib/a.bin" as a folder with a file in it, so the output has to displace a folder that
  // is not empty.
  write_file(world.instance / "lib/a.bin/inside", "in the way");
  ASSERT_TRUE(world.run(world.real).has_value());
  EXPECT_EQ(read_file(world.instance / "lib/a.bin"), "alpha");
}
#endif

}  // namespace
}  // namespace game::steps
