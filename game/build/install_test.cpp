// Install and verify against a build published into the stand-in distribution and served by a
// stand-in site on 127.0.0.1. The environment's files are the fault-injecting ones; the clock is
// the manual one (the waits between download rounds pass at once) except where a post-install
// step runs, which gets the real clock so that its ten minutes are real.
#include "game/build/install.h"

#ifndef _WIN32
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <limits>
#include <map>
#include <mutex>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

#include "core/files/files.h"
#include "core/testing/faulty_env.h"
#include "core/testing/file_times.h"
#include "core/testing/forwarding_files.h"
#include "core/testing/random_content.h"
#ifndef _WIN32
#include "core/testing/small_disk.h"
#endif
#ifndef _WIN32
#include "core/testing/standin_java.h"
#endif
#include "core/testing/temp_dir.h"
#ifndef _WIN32
#include "devnet/publish.h"
#include "devnet/site.h"
#endif
#include "game/java/launch.h"
#include "platform/process.h"
#include "platform/testing/bounded_read.h"
#include "proto/hash.h"

namespace game::install {
namespace {

#ifdef _WIN32
TEST(InstallStandIn, RunsOnLinuxOnly) {
  GTEST_SKIP() << "these tests install from a stand-in site started inside this process (faults "
                  "per path, a build published by the test) with the stand-in Java, a Linux "
                  "program, as the build's step tool; the stand-in network is built on the Linux "
                  "side only (the core's remote tests download from it on Windows)";
}
#else

namespace fs = std::filesystem;
using core::testing::random_content;
using core::testing::read_file;
using core::testing::TempDir;
using core::testing::write_file;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::StartsWith;
using Code = core::FailureCode;
using namespace std::chrono_literals;

constexpr std::string_view kPlatform = "linux-x86_64";
constexpr std::uint64_t kMiB = 1024 * 1024;

std::string hash_of(std::string_view bytes) {
  return proto::hash::sha256_hex(bytes).value().string();
}

void put(const fs::path& path, std::string_view bytes) {
  fs::create_directories(path.parent_path());
  write_file(path, bytes);
}

bool runnable(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && (st.st_mode & S_IXUSR) != 0;
}

// Every progress report, kept in order; the workers' later `Fetching` reports apart.
class Recorder {
 public:
  InstallProgressFn fn() {
    return [this](const InstallProgress& progress) {
      std::lock_guard lock(mutex_);
      const auto* fetching = std::get_if<InstallProgress::Fetching>(&progress.value);
      if (fetching != nullptr && fetching->done > 0) {
        last_done_ = fetching->done;
        return;
      }
      seen_.push_back(progress);
    };
  }
  std::vector<InstallProgress> seen() const {
    std::lock_guard lock(mutex_);
    return seen_;
  }
  std::uint64_t last_done() const {
    std::lock_guard lock(mutex_);
    return last_done_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<InstallProgress> seen_;
  std::uint64_t last_done_ = 0;
};

const InstallProgress kChecking{InstallProgress::Checking{}};
const InstallProgress kPlacing{InstallProgress::Placing{}};
const InstallProgress kFinishing{InstallProgress::Finishing{}};
// The opening report of the first fix round.
InstallProgress fetching(std::uint64_t total) {
  return {InstallProgress::Fetching{.done = 0, .total = total, .round = 1}};
}

// A small build: a stand-in Java, libraries in a strict folder, a game archive, two files of one
// content and a seed configuration file; published into the distribution a stand-in site
// serves.
class InstallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    core::testing::place_standin_java(build_, "runtime/bin/java");
    put(build_ / "libraries/a/lib.jar", random_content(3000, 1));
    put(build_ / "libraries/b.jar", random_content(2000, 2));
    put(build_ / "game.jar", random_content(5000, 3));
    put(build_ / "assets/one.bin", random_content(700, 4));
    put(build_ / "assets/same.bin", random_content(700, 4));
    put(build_ / "config/demo.properties", "volume = 1\n");
    publish();

    auto site = devnet::Site::start({});
    ASSERT_TRUE(site) << site.error();
    site_ = std::move(*site);
    site_->serve_folder(dist_);
    dist_urls_ = {site_->url()};
    fs::create_directories(root_);
  }

  // Publishes the build folder as it stands now; the manifest and the platform are its.
  void publish() {
    devnet::publish::BuildRecipe recipe;
    recipe.platform = kPlatform;
    recipe.strict_dirs = strict_dirs_;
    recipe.seed_files = {"config/demo.properties"};
    recipe.java = "runtime/bin/java";
    recipe.main_class = "game.Main";
    recipe.classpath = {"libraries/b.jar"};
    auto published = devnet::publish::publish_folder(build_, recipe, dist_);
    ASSERT_TRUE(published) << published.error();
    auto manifest =
        proto::manifest::verify_manifest(published->manifest_json, published->manifest, "demo", 1);
    ASSERT_TRUE(manifest) << manifest.error().text();
    manifest_file_ = dist_ / proto::hash::manifest_path(published->manifest.sha256);
    manifest_ = std::move(*manifest);
    manifest_.presets = {{proto::PresetId::kLow, {{"graphics", "fast"}}},
                         {proto::PresetId::kMedium, {{"graphics", "fancy"}, {"fov", "70"}}}};
    manifest_.forced_options = {{"lang", "ru_ru"}};
    platform_ = *manifest_.platform(kPlatform);
  }

  BuildTarget target() {
    return {.retry_base = 1ms,
            .agents = agents_,
            .root = root_,
            .server_id = "s1",
            .dist_urls = dist_urls_,
            .manifest = manifest_,
            .platform = platform_,
            .cancel = cancel_,
            .logs = temp_ / "logs",
            .deep = false,
            .preset = proto::PresetId::kMedium};
  }

  std::expected<InstallReport, InstallError> run(Recorder* recorder = nullptr) {
    return install(env(), target(), recorder != nullptr ? recorder->fn() : InstallProgressFn{});
  }
  std::expected<InstallReport, InstallError> run_real() { return install(real_, target(), {}); }

  const core::Env& env() { return faulty_.env(); }
  fs::path instance() const { return root_ / "instances/s1"; }
  fs::path staging() const { return root_ / "staging"; }

  // The object paths the site was asked for since the last look, and forgets them.
  std::vector<std::string> asked() {
    std::vector<std::string> paths;
    for (const auto& request : site_->requests()) paths.push_back(request.path);
    site_->clear_requests();
    return paths;
  }

  // A strict file `generated/out.txt` with the bytes `made`, which the step "gen" writes by
  // running the build's game.jar.
  void add_derived_file(const std::string& made) {
    const auto hash = *proto::Sha256::parse(hash_of(made));
    platform_.files.push_back({.path = "generated/out.txt",
                               .size = made.size(),
                               .sha256 = hash,
                               .policy = proto::Policy::kStrict,
                               .exec = false,
                               .source = {proto::Source::Derived{"gen"}}});
    platform_.steps = {{.id = "gen",
                        .tool = "game.jar",
                        .jvm_args = {},
                        .args = {"--write", "${out}/generated/out.txt", made},
                        .inputs = {},
                        .outputs = {{"generated/out.txt", made.size(), hash}}}};
  }

  // Every file of the build stands in the instance folder with its bytes, and a scan finds
  // nothing to do.
  void expect_holds_build() {
    for (const auto& entry : fs::recursive_directory_iterator(build_)) {
      if (!entry.is_regular_file()) continue;
      const auto relative = fs::relative(entry.path(), build_);
      EXPECT_EQ(read_file(instance() / relative), read_file(entry.path())) << relative;
    }
    EXPECT_TRUE(runnable(instance() / "runtime/bin/java"));
    auto plan = verify(env(), target());
    ASSERT_TRUE(plan);
    EXPECT_TRUE(plan->empty()) << plan->summary(platform_);
  }

  core::Failure failure_of(const std::expected<InstallReport, InstallError>& result) {
    EXPECT_FALSE(result.has_value());
    if (result || result.error().failure() == nullptr) return {};
    return *result.error().failure();
  }

  TempDir temp_;
  fs::path build_ = temp_ / "build";
  fs::path dist_ = temp_ / "dist";
  fs::path root_ = temp_ / "root";
  std::vector<std::string> strict_dirs_ = {"libraries", "runtime"};  // of the build published
  proto::Manifest manifest_;
  fs::path manifest_file_;  // the published manifest, in the distribution
  proto::Platform platform_;
  std::unique_ptr<devnet::Site> site_;
  std::vector<std::string> dist_urls_;
  core::Agents agents_;
  core::testing::FaultyEnv faulty_;
  core::Env real_{.clock = platform::clock::system(),
                  .files = faulty_.files(),
                  .credentials = faulty_.credentials(),
                  .processes = platform::process::system()};
  std::atomic<bool> cancel_{false};
};

TEST_F(InstallTest, BringsABuildIntoAnEmptyFolder) {
  Recorder recorder;
  auto report = run(&recorder);
  ASSERT_TRUE(report) << failure_of(report).text();

  expect_holds_build();
  // Two files of one content are one download.
  const std::uint64_t total = fs::file_size(build_ / "runtime/bin/java") + 3000 + 2000 + 5000 +
                              700 + std::string_view("volume = 1\n").size();
  EXPECT_EQ(*report, (InstallReport{.removed = {},
                                    .steps_run = {},
                                    .files_fetched = 6,
                                    .bytes_fetched = total,
                                    .repairs = 1}));
  EXPECT_THAT(recorder.seen(),
              ElementsAre(kChecking, fetching(total), kPlacing, kChecking, kFinishing));
  EXPECT_EQ(recorder.last_done(), total);
  EXPECT_EQ(asked().size(), 6u);
  // Staging is emptied, the scan's cache kept, the due preset and the forced options written.
  EXPECT_TRUE(fs::is_directory(staging()));
  EXPECT_THAT(core::testing::names_in(staging()), IsEmpty());
  EXPECT_TRUE(fs::is_regular_file(instance() / "hashes.json"));
  EXPECT_EQ(read_file(instance() / "game/options.txt"), "fov:70\ngraphics:fancy\nlang:ru_ru\n");
  EXPECT_FALSE(fs::exists(instance() / "preset.due"));
}

// An empty content is an object like any other: a build may hold empty files (a stand-in's
// empty argument file), one of them in a strict folder, and several paths may share it, as two
// paths share the content of "assets/one.bin".
TEST_F(InstallTest, EmptyFilesAndSharedContentsInstall) {
  put(build_ / "runtime/bin/standin.args", "");
  put(build_ / "assets/empty.txt", "");
  put(build_ / "config/empty.properties", "");
  publish();

  auto report = run();
  ASSERT_TRUE(report) << failure_of(report).text();
  expect_holds_build();
  EXPECT_EQ(report->files_fetched, 7u);  // the six contents of the build and the empty one
  const auto objects = asked();
  const std::string empty_object = "/objects/" + hash_of("").substr(0, 2) + "/" + hash_of("");
  EXPECT_EQ(std::ranges::count(objects, empty_object), 1);
  const std::string shared = hash_of(random_content(700, 4));
  EXPECT_EQ(std::ranges::count(objects, "/objects/" + shared.substr(0, 2) + "/" + shared), 1);

  // Placed and checked, a second install finds every file, the empty ones too.
  auto again = run();
  ASSERT_TRUE(again) << failure_of(again).text();
  EXPECT_EQ(*again, InstallReport{});
  EXPECT_THAT(asked(), IsEmpty());
}

TEST_F(InstallTest, ASecondInstallOfACompleteFolderDownloadsNothing) {
  ASSERT_TRUE(run());
  asked();
  // The player's own choice stays; only the forced options are put back.
  write_file(instance() / "game/options.txt", "graphics:fast\nlang:en_us\n");

  Recorder recorder;
  auto report = run(&recorder);

  ASSERT_TRUE(report) << failure_of(report).text();
  EXPECT_EQ(*report, InstallReport{});
  EXPECT_THAT(recorder.seen(), ElementsAre(kChecking, kFinishing));
  EXPECT_THAT(asked(), IsEmpty());
  EXPECT_EQ(read_file(instance() / "game/options.txt"), "graphics:fast\nlang:ru_ru\n");
}

TEST_F(InstallTest, RepairsEachDifferenceInOneRound) {
  struct Case {
    std::string name;
    std::function<void(const fs::path&)> spoil;
    std::vector<std::string> asked;  // objects downloaded again, by the file they are for
    std::vector<std::string> removed;
  };
  const auto changed_byte = [](const fs::path& file) {
    std::string bytes = read_file(file);
    bytes[bytes.size() / 2] ^= 0x20;
    write_file(file, bytes);
  };
  const std::vector<Case> cases = {
      {"a changed byte in a strict folder",
       [&](const fs::path& in) { changed_byte(in / "libraries/a/lib.jar"); },
       {"libraries/a/lib.jar"},
       {}},
      {"a changed byte outside the strict folders",
       [&](const fs::path& in) { changed_byte(in / "game.jar"); },
       {"game.jar"},
       {}},
      {"a missing file",
       [](const fs::path& in) { fs::remove(in / "libraries/b.jar"); },
       {"libraries/b.jar"},
       {}},
      {"an extra file in a strict folder",
       [](const fs::path& in) { put(in / "libraries/a/extra.jar", "not of the build"); },
       {},
       {"libraries/a/extra.jar"}},
      // Holding nothing of anyone's: a folder of the player's own is left (see below).
      {"a folder where a file must be",
       [](const fs::path& in) {
         fs::remove(in / "game.jar");
         fs::create_directories(in / "game.jar/empty");
         put(in / "game.jar/Thumbs.db", "the system's own");
       },
       {"game.jar"},
       {"game.jar"}},
      {"a file that lost its run bit",
       [](const fs::path& in) { fs::permissions(in / "runtime/bin/java", fs::perms(0644)); },
       {},
       {}},
  };
  ASSERT_TRUE(run());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asked();
    c.spoil(instance());

    auto report = run();

    ASSERT_TRUE(report) << failure_of(report).text();
    EXPECT_EQ(report->repairs, 1u);
    EXPECT_EQ(report->removed, c.removed);
    std::vector<std::string> objects;
    for (const auto& file : c.asked) {
      objects.push_back(
          "/" + proto::hash::object_path(*proto::Sha256::parse(hash_of(read_file(build_ / file)))));
    }
    EXPECT_EQ(asked(), objects);
    expect_holds_build();
  }
}

TEST_F(InstallTest, AFileThatKeepsChangingIsAv01) {
  const std::string hash = hash_of(read_file(build_ / "game.jar"));
  // Another program rewrites every download of the game's archive right after it is written,
  // with as many bytes.
  faulty_.files().change_after_write(hash, random_content(5000, 99),
                                     core::testing::Turns::always());

  Recorder recorder;
  const auto failure = failure_of(run(&recorder));

  EXPECT_EQ(failure, (core::Failure{Code::Av01,
                                    "still differs after 3 repairs: files to bring 1: "
                                    "game.jar"}));
  int checks = 0;
  std::vector<std::uint32_t> rounds;
  for (const auto& seen : recorder.seen()) {
    checks += seen == kChecking;
    if (const auto* f = std::get_if<InstallProgress::Fetching>(&seen.value)) {
      rounds.push_back(f->round);
    }
  }
  EXPECT_EQ(checks, 4);
  // Each round fetches the same archive again from 0 and says which round it is.
  EXPECT_THAT(rounds, ElementsAre(1u, 2u, 3u));
  // The preset stays owed for the install that will succeed.
  EXPECT_TRUE(fs::is_regular_file(instance() / "preset.due"));
  EXPECT_FALSE(fs::exists(instance() / "game/options.txt"));
}

TEST_F(InstallTest, KeepsStagingOnFailureAndClearsItOnSuccess) {
  // A content of more than 8 MiB whose connection always drops after 1 MiB: its part file is
  // kept across the failed rounds and resumed by the next install.
  const std::string big = random_content(9 * kMiB, 7);
  put(build_ / "libraries/big.jar", big);
  auto ref = devnet::publish::put_object(big, dist_);
  ASSERT_TRUE(ref);
  platform_.files.push_back({.path = "libraries/big.jar",
                             .size = big.size(),
                             .sha256 = ref->sha256,
                             .policy = proto::Policy::kStrict,
                             .exec = false,
                             .source = {proto::Source::Dist{}}});
  const std::string object = "/" + proto::hash::object_path(ref->sha256);
  site_->fault(object, devnet::Fault::of(devnet::Fault::Kind::Drop, kMiB), devnet::Times::Always);

  const auto failure = failure_of(run());

  EXPECT_EQ(failure.code, Code::Net02);
  const fs::path part = staging() / (ref->sha256.string() + ".part");
  ASSERT_TRUE(fs::is_regular_file(part));
  const auto kept = fs::file_size(part);
  EXPECT_GT(kept, 0u);

  site_->clear_faults();
  asked();
  auto report = run();

  ASSERT_TRUE(report) << failure_of(report).text();
  EXPECT_THAT(core::testing::names_in(staging()), IsEmpty());
  EXPECT_EQ(read_file(instance() / "libraries/big.jar"), big);
  bool resumed = false;
  for (const auto& request : site_->requests()) {
    resumed |= request.path == object && request.range == fmt::format("bytes={}-", kept);
  }
  EXPECT_TRUE(resumed);
}

// The scan after a round reads none of the files the workers placed and read back while they
// stand as they were read: only the contents several paths name, which are copied after the
// downloads.
TEST_F(InstallTest, TheScanAfterARoundReadsOnlyWhatTheWorkersDidNotReadBack) {
  struct Reads final : core::testing::ForwardingFiles {
    using ForwardingFiles::ForwardingFiles;
    Result<File> open_regular(const fs::path& path) override {
      {
        const std::lock_guard lock(mutex);
        paths.insert(path);
      }
      return ForwardingFiles::open_regular(path);
    }
    std::mutex mutex;
    std::set<fs::path> paths;
  } reads{faulty_.files()};
  const core::Env env{.clock = faulty_.clock(),
                      .files = reads,
                      .credentials = faulty_.memory(),
                      .processes = platform::process::system()};

  auto report = install(env, target(), {});

  ASSERT_TRUE(report) << failure_of(report).text();
  std::set<std::string> read;
  for (const auto& file : platform_.files) {
    if (reads.paths.contains(instance() / file.path)) read.insert(file.path);
  }
  EXPECT_EQ(read, (std::set<std::string>{"assets/one.bin", "assets/same.bin"}));
  expect_holds_build();
}

// A file changed after the workers placed and read it back (written again in place, also with its
// old write time given back, or replaced by another file) is read again by the scan after the
// round, and brought again.
TEST_F(InstallTest, AFileChangedAfterItWasPlacedIsReadAgainAndBroughtAgain) {
  const std::string other = random_content(5000, 99);  // as long as "game.jar"
  struct Case {
    std::string name;
    std::function<void(const fs::path&)> change;
  };
  const Case cases[] = {
      {"written in place",
       [&](const fs::path& path) {
         write_file(path, other);
         EXPECT_TRUE(core::testing::set_write_time(path, 1'700'000'000, 0));
       }},
      {"written in place, its write time put back",
       [&](const fs::path& path) {
         EXPECT_TRUE(core::testing::rewrite_hiding_change(path, other));
       }},
      {"replaced",
       [&](const fs::path& path) {
         const fs::path aside = fs::path(path) += ".new";
         write_file(aside, other);
         fs::rename(aside, path);
       }},
  };
  const std::string object =
      "/" +
      proto::hash::object_path(proto::hash::sha256_hex(read_file(build_ / "game.jar")).value());
  for (const auto& [name, change] : cases) {
    SCOPED_TRACE(name);
    fs::remove_all(root_);
    fs::create_directories(root_);
    asked();
    bool changed = false;
    const auto progress = [&](const InstallProgress& seen) {
      if (changed || !std::holds_alternative<InstallProgress::Placing>(seen.value)) return;
      // The downloads have ended: "game.jar" was placed and read back.
      ASSERT_EQ(read_file(instance() / "game.jar"), read_file(build_ / "game.jar"));
      change(instance() / "game.jar");
      changed = true;
    };

    auto report = install(env(), target(), progress);

    ASSERT_TRUE(report) << failure_of(report).text();
    EXPECT_TRUE(changed);
    EXPECT_EQ(report->repairs, 2u);
    EXPECT_EQ(std::ranges::count(asked(), object), 2);
    expect_holds_build();
  }
}

// A round that fails or is cancelled while a content's download is held leaves the contents it
// verified in their place (and nothing it did not verify), and the next install brings only the
// rest. The held content is larger than 8 MiB, so its part is kept and continued. The cancel
// comes once every other content has been verified.
TEST_F(InstallTest, ARoundEndedMidwayLeavesWhatItVerifiedPlaced) {
  const std::string big = random_content(9 * kMiB, 7);
  put(build_ / "libraries/big.jar", big);
  publish();
  const std::string object = "/" + proto::hash::object_path(proto::hash::sha256_hex(big).value());
  // The files of a content no other file has, but the held one, by their names.
  std::map<std::string, std::size_t> sharing;
  for (const auto& file : platform_.files) ++sharing[std::string(file.sha256.str())];
  std::set<std::string> alone;
  for (const auto& file : platform_.files) {
    if (sharing[std::string(file.sha256.str())] == 1 && file.path != "libraries/big.jar") {
      alone.insert(file.path);
    }
  }
  // Tells once every name it is given has been renamed to. The cancel is raised apart, by the
  // test's own thread: the worker that renames may also be the one that drives the held download,
  // whose first MiB must have reached its part file before the cancel for the resume to be seen.
  struct TellWhenPlaced final : core::testing::ForwardingFiles {
    TellWhenPlaced(platform::files::FileSystem& inner, std::set<std::string> names,
                   std::atomic<bool>& placed)
        : ForwardingFiles(inner), names_(std::move(names)), placed_(placed) {}
    Result<void> rename_at(const Dir& from_dir, const std::string& from, const Dir& to_dir,
                           const std::string& to) override {
      auto renamed = ForwardingFiles::rename_at(from_dir, from, to_dir, to);
      const std::lock_guard lock(mutex_);
      if (renamed && names_.erase(to) > 0 && names_.empty()) placed_ = true;
      return renamed;
    }

   private:
    std::mutex mutex_;
    std::set<std::string> names_;
    std::atomic<bool>& placed_;
  };
  const fs::path held_part =
      root_ / "staging" / (std::string(proto::hash::sha256_hex(big).value().str()) + ".part");
  // The names the contents but the held one get when they are verified: a content of its own
  // its file's name in its place, a content several files share its hash in staging.
  std::set<std::string> names;
  for (const auto& file : platform_.files) {
    if (alone.contains(file.path)) {
      names.insert(fs::path(file.path).filename().string());
    } else if (file.path != "libraries/big.jar") {
      names.insert(std::string(file.sha256.str()));
    }
  }

  struct Case {
    std::string name;
    devnet::Fault fault;
    bool cancel;
  };
  const Case cases[] = {
      {"a content no source has", devnet::Fault::answer(404), false},
      {"a cancel while a download is held", devnet::Fault::of(devnet::Fault::Kind::Stall, kMiB),
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(root_);
    fs::create_directories(root_);
    site_->clear_faults();
    site_->fault(object, c.fault, devnet::Times::Always);
    asked();
    std::atomic<bool> placed = false;
    std::atomic<bool> ended_flag = false;
    TellWhenPlaced files(faulty_.files(), names, placed);
    const core::Env env{.clock = faulty_.clock(),
                        .files = files,
                        .credentials = faulty_.memory(),
                        .processes = platform::process::system()};
    // Cancels once every other content is in place and the held download's first MiB is in its
    // part file; past a minute it cancels all the same, and the resume's check below says so.
    std::thread canceller;
    if (c.cancel) {
      canceller = std::thread([&] {
        const auto limit = std::chrono::steady_clock::now() + 60s;
        while (!ended_flag && std::chrono::steady_clock::now() < limit) {
          std::error_code error;
          if (placed && fs::file_size(held_part, error) >= kMiB && !error) break;
          std::this_thread::sleep_for(5ms);
        }
        cancel_ = true;
      });
    }

    const auto ended = install(env, target(), {});
    ended_flag = true;
    if (canceller.joinable()) canceller.join();

    site_->release_stalls();
    ASSERT_FALSE(ended);
    if (c.cancel) {
      EXPECT_TRUE(ended.error().is_cancelled());
    } else {
      EXPECT_EQ(failure_of(ended).code, Code::Net02);
    }
    // Whatever stands is the build's; after the cancel every file of a content of its own does.
    for (const auto& file : platform_.files) {
      const fs::path path = instance() / file.path;
      if (fs::exists(path)) {
        EXPECT_EQ(read_file(path), read_file(build_ / file.path)) << file.path;
      } else {
        EXPECT_FALSE(c.cancel && alone.contains(file.path)) << file.path << " is not in place";
      }
    }
    EXPECT_FALSE(fs::exists(instance() / "libraries/big.jar"));

    site_->clear_faults();
    cancel_ = false;
    asked();
    auto report = run();

    ASSERT_TRUE(report) << failure_of(report).text();
    expect_holds_build();
    // Every other content arrived before the cancel: each is in place or whole in staging.
    if (c.cancel) {
      const auto requests = site_->requests();
      ASSERT_EQ(requests.size(), 1u);
      EXPECT_EQ(requests[0].path, object);
      EXPECT_EQ(requests[0].range, fmt::format("bytes={}-", kMiB));
    }
  }
}

// Bytes that were never checked are not left in the instance folder: a part file rewritten in
// place after its download's bytes were checked as they arrived (same file, same size), and a
// file swapped in at the name of a complete download found in staging while it was checked. What
// the worker moved is read back and compared before it counts as placed; what is not the content
// is taken back out at once (the rewritten part is brought again by the next round, the swapped
// file downloaded anew). A cancel raised right after the move shows that nothing unchecked is
// left standing; the next install brings the build.
TEST_F(InstallTest, BytesNeverCheckedAreNotLeftInPlace) {
  const std::string jar = read_file(build_ / "game.jar");
  const std::string hash = hash_of(jar);
  const std::string other = random_content(jar.size(), 98);
  // Changes the file `name` of staging just before a worker opens it to move it, once; raises
  // the cancel once something was renamed to "game.jar".
  struct Tamper final : core::testing::ForwardingFiles {
    Tamper(platform::files::FileSystem& inner, fs::path staging, std::string name,
           std::function<void(const fs::path&)> change, std::atomic<bool>& cancel)
        : ForwardingFiles(inner),
          staging_(std::move(staging)),
          name_(std::move(name)),
          change_(std::move(change)),
          cancel_(cancel) {}
    Result<File> open_regular_at(const Dir& dir, const std::string& name) override {
      if (name == name_ && !done.exchange(true)) change_(staging_ / name);
      return ForwardingFiles::open_regular_at(dir, name);
    }
    Result<void> rename_at(const Dir& from_dir, const std::string& from, const Dir& to_dir,
                           const std::string& to) override {
      auto renamed = ForwardingFiles::rename_at(from_dir, from, to_dir, to);
      if (to == "game.jar") cancel_ = true;
      return renamed;
    }
    std::atomic<bool> done{false};

   private:
    fs::path staging_;
    std::string name_;
    std::function<void(const fs::path&)> change_;
    std::atomic<bool>& cancel_;
  };
  struct Case {
    std::string name;
    std::string staged;  // the name the worker finds the checked content under
    bool earlier;        // the complete download lies in staging from an earlier install
    std::function<void(const fs::path&)> change;
  };
  const Case cases[] = {
      {"a part rewritten in place after its check", hash + ".part", false,
       [&](const fs::path& path) { write_file(path, other); }},
      {"a file swapped in while a staged download is checked", hash, true,
       [&](const fs::path& path) {
         const fs::path aside = fs::path(path) += ".aside";
         write_file(aside, other);
         fs::rename(aside, path);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(root_);
    fs::create_directories(root_);
    cancel_ = false;
    if (c.earlier) put(staging() / hash, jar);
    Tamper files(faulty_.files(), staging(), c.staged, c.change, cancel_);
    const core::Env env{.clock = faulty_.clock(),
                        .files = files,
                        .credentials = faulty_.memory(),
                        .processes = platform::process::system()};

    const auto ended = install(env, target(), {});

    EXPECT_TRUE(files.done);
    ASSERT_FALSE(ended);
    EXPECT_TRUE(ended.error().is_cancelled());
    // Whatever stands at the path is the build's.
    if (fs::exists(instance() / "game.jar")) {
      EXPECT_EQ(read_file(instance() / "game.jar"), jar);
    }

    cancel_ = false;
    auto report = run();
    ASSERT_TRUE(report) << failure_of(report).text();
    expect_holds_build();
  }
}

// A disk mounted inside the game folder, at "instances" or at a strict folder of the build, takes
// the build's files by a copy onto its own file system where a rename from staging cannot reach
// it: the install ends with the build in place and no copy left beside it. Skipped where the test
// may not mount a file system.
TEST_F(InstallTest, ADiskMountedInsideTheGameFolderTakesTheBuild) {
  for (const char* at : {"instances", "instances/s1/libraries"}) {
    SCOPED_TRACE(at);
    fs::remove_all(root_);
    fs::create_directories(root_ / at);
    const core::testing::SmallDisk disk(root_ / at, 64 * kMiB);
    if (!disk.mounted()) GTEST_SKIP() << disk.why();

    auto report = run();

    ASSERT_TRUE(report) << failure_of(report).text();
    expect_holds_build();
    for (const auto& entry : fs::recursive_directory_iterator(instance())) {
      EXPECT_FALSE(entry.path().filename().string().ends_with(".tmp")) << entry.path();
    }
    EXPECT_TRUE(core::testing::names_in(staging()).empty());
  }
}

// The instance folder swapped for a link to a folder outside (the real one moved away) during the
// steps after the downloads: while the copy for a content two paths name is written, and while a
// post-install step works (the other folder has the build's Java and tool, which may go by the
// path they were given). Nothing of the other folder is removed, written or made; the install
// ends with AV-01.
TEST_F(InstallTest, TheStepsAfterTheDownloadsNeverWorkThroughASwappedInstance) {
  const std::string made = "made on the player's computer\n";
  add_derived_file(made);
  const fs::path outside = temp_ / "outside";
  const fs::path moved = temp_ / "moved";
  // Swaps the instance once, as a file whose name ends with `at` is made.
  struct SwapAt final : core::testing::ForwardingFiles {
    using ForwardingFiles::ForwardingFiles;
    Result<File> create_at(const Dir& dir, const std::string& name,
                           platform::files::Create existing) override {
      if (swap && name.ends_with(at)) std::exchange(swap, nullptr)();
      return ForwardingFiles::create_at(dir, name, existing);
    }
    std::string at;
    std::function<void()> swap;
  } files(platform::files::system());
  const core::Env env{.clock = platform::clock::system(),
                      .files = files,
                      .credentials = faulty_.credentials(),
                      .processes = platform::process::system()};
  for (const char* at : {".copy", "step-gen.log"}) {
    SCOPED_TRACE(at);
    for (const auto& folder : {root_, outside, moved}) fs::remove_all(folder);
    fs::create_directories(root_);
    core::testing::place_standin_java(outside, "runtime/bin/java");
    put(outside / "game.jar", "theirs");
    put(outside / "assets/one.bin/keep.txt", "theirs");
    put(outside / "assets/same.bin/keep.txt", "theirs");
    put(outside / "generated/out.txt/keep.txt", "theirs");
    put(outside / "config", "theirs");
    const auto before = core::testing::names_in(outside);
    files.at = at;
    files.swap = [&] {
      fs::rename(instance(), moved);
      core::testing::make_directory_symlink(outside, instance());
    };

    auto report = install(env, target(), {});

    EXPECT_FALSE(files.swap);
    EXPECT_EQ(failure_of(report).code, Code::Av01) << failure_of(report).text();
    EXPECT_EQ(core::testing::names_in(outside), before);
    for (const char* kept : {"assets/one.bin/keep.txt", "assets/same.bin/keep.txt",
                             "generated/out.txt/keep.txt", "config"}) {
      EXPECT_EQ(read_file(outside / kept), "theirs") << kept;
    }
    EXPECT_EQ(core::testing::names_in(outside / "assets"),
              (std::set<std::string>{"one.bin", "same.bin"}));
    EXPECT_EQ(read_file(outside / "game.jar"), "theirs");
  }
}

// A copy onto a small disk mounted inside the instance, killed midway (the launcher killed, the
// power gone), left its hidden file holding that disk's room: the next install removes it and
// finishes. A disk that lacks the room whatever is cleared is named by DSK-01 with its own free
// space, not the game folder's.
TEST_F(InstallTest, ACopyKilledMidwayOntoAnotherDiskStopsNoLaterInstall) {
  const std::string big = random_content(32 * kMiB, 11);
  put(build_ / "data/big.bin", big);
  publish();
  struct Case {
    std::string name;
    std::uint64_t disk;
    bool ends_ok;
  };
  for (const Case& c : {Case{"a disk with room for one copy", 48 * kMiB, true},
                        Case{"a disk too small for the file", 24 * kMiB, false}}) {
    SCOPED_TRACE(c.name);
    fs::remove_all(root_);
    const fs::path data = instance() / "data";
    fs::create_directories(data);
    const core::testing::SmallDisk disk(data, c.disk);
    if (!disk.mounted()) GTEST_SKIP() << disk.why();
    // What the copy had written when the launcher was killed.
    put(data / ".big.bin.4242-0.tmp", std::string(20 * kMiB, 'x'));
    put(data / "saves.txt", "the player's own");

    auto report = run();

    if (c.ends_ok) {
      ASSERT_TRUE(report) << failure_of(report).text();
      expect_holds_build();
      EXPECT_EQ(core::testing::names_in(data), (std::set<std::string>{"big.bin", "saves.txt"}));
      EXPECT_TRUE(run());
    } else {
      const auto free = platform::files::system().free_bytes(data);
      ASSERT_TRUE(free);
      EXPECT_EQ(failure_of(report).code, Code::Dsk01);
      EXPECT_EQ(failure_of(report).detail, fmt::format("needed 32 MB, free {} MB in {}",
                                                       (*free + kMiB - 1) / kMiB, data.string()));
      EXPECT_EQ(core::testing::names_in(data), std::set<std::string>{"saves.txt"});
    }
    EXPECT_EQ(read_file(data / "saves.txt"), "the player's own");
  }
}

// What the killed side of `AnInstallKilledMidwayIsFinishedByTheNext` is given.
constexpr const char* kDist = "ORTEG_TEST_DIST";             // the distribution's address
constexpr const char* kManifest = "ORTEG_TEST_MANIFEST";     // the published manifest's file
constexpr const char* kRoot = "ORTEG_TEST_ROOT";             // the game folder
constexpr const char* kArrivedAt = "ORTEG_TEST_ARRIVED_AT";  // the bytes after which it says so

// The side that is killed: an install in a process of its own, which says "arrived" on its
// output once the count of bytes it was given has arrived, and is killed while it waits for a
// held download.
TEST(InstallKilled, ChildSide) {
  const char* dist = std::getenv(kDist);
  const char* manifest_file = std::getenv(kManifest);
  const char* root = std::getenv(kRoot);
  const char* arrived_at = std::getenv(kArrivedAt);
  if (dist == nullptr || manifest_file == nullptr || root == nullptr || arrived_at == nullptr) {
    GTEST_SKIP() << "started by InstallTest.AnInstallKilledMidwayIsFinishedByTheNext";
  }
  const std::string json = read_file(manifest_file);
  auto manifest = proto::manifest::verify_manifest(
      json, proto::FileRef{proto::hash::sha256_hex(json).value(), json.size()}, "demo", 1);
  ASSERT_TRUE(manifest) << manifest.error().text();
  const proto::Platform* platform = manifest->platform(kPlatform);
  ASSERT_NE(platform, nullptr);
  const core::Agents agents;
  const std::vector<std::string> dist_urls = {dist};
  const std::atomic<bool> cancel{false};
  const BuildTarget target{.agents = agents,
                           .root = root,
                           .server_id = "s1",
                           .dist_urls = dist_urls,
                           .manifest = *manifest,
                           .platform = *platform,
                           .cancel = cancel,
                           .logs = fs::path(root) / "logs"};
  const std::uint64_t signal = std::stoull(arrived_at);
  std::atomic<bool> said{false};
  (void)install(core::Env::system(), target, [&](const InstallProgress& progress) {
    const auto* fetching = std::get_if<InstallProgress::Fetching>(&progress.value);
    if (fetching != nullptr && fetching->done == signal && !said.exchange(true)) {
      std::printf("arrived\n");
      std::fflush(stdout);
    }
  });
}

// Reads a child's output up to a line that is `line`; false at its end, or when no line came
// within two minutes (a hung child), which is told as a failure.
bool wait_for_line(const platform::files::File& output, std::string_view line) {
  constexpr std::chrono::milliseconds bound{120'000};
  while (true) {
    const auto got = platform::testing::read_line_within(output, bound);
    if (!got) {
      ADD_FAILURE() << "no line \"" << line << "\" from the child within " << bound.count()
                    << " ms";
      return false;
    }
    if (got->empty()) return false;
    if (*got == std::string(line) + "\n") return true;
  }
}

// An install killed while a download is held, every other byte of the build arrived: whatever it
// placed, verified in staging or left as a part is taken up by the next install, which downloads
// only the rest of the held content.
TEST_F(InstallTest, AnInstallKilledMidwayIsFinishedByTheNext) {
  const std::string big = random_content(9 * kMiB, 7);
  put(build_ / "libraries/big.jar", big);
  publish();
  const std::string object = "/" + proto::hash::object_path(proto::hash::sha256_hex(big).value());
  site_->fault(object, devnet::Fault::of(devnet::Fault::Kind::Stall, kMiB), devnet::Times::Always);
  std::uint64_t total = 0;
  std::set<std::string_view> contents;
  for (const auto& file : platform_.files) {
    if (contents.insert(file.sha256.str()).second) total += file.size;
  }
  platform::process::Command command{.program = fs::read_symlink("/proc/self/exe"),
                                     .args = {"--gtest_filter=InstallKilled.ChildSide"},
                                     .output = platform::process::Sink::pipe()};
  for (char** variable = environ; *variable != nullptr; ++variable) {
    const std::string_view text = *variable;
    const auto equals = text.find('=');
    // The child writes no report of its own over the test run's.
    if (equals == std::string_view::npos || text.starts_with("GTEST_")) continue;
    command.env.push_back(
        {std::string(text.substr(0, equals)), std::string(text.substr(equals + 1))});
  }
  command.env.push_back({kDist, site_->url()});
  command.env.push_back({kManifest, manifest_file_.string()});
  command.env.push_back({kRoot, root_.string()});
  command.env.push_back({kArrivedAt, std::to_string(total - big.size() + kMiB)});
  auto child = platform::process::system().spawn(command);
  ASSERT_TRUE(child) << child.error().text;
  struct Reap {
    platform::process::Child& child;
    devnet::Site& site;
    ~Reap() {
      (void)child.kill(platform::process::Stop::Forced);
      (void)child.wait();
      site.release_stalls();
    }
  } reap{*child, *site_};

  ASSERT_TRUE(wait_for_line(child->output(), "arrived")) << "the child ended first";
  ASSERT_TRUE(child->kill(platform::process::Stop::Forced));
  ASSERT_TRUE(child->wait());
  site_->release_stalls();
  site_->clear_faults();
  asked();

  auto report = run();

  ASSERT_TRUE(report) << failure_of(report).text();
  expect_holds_build();
  const auto requests = site_->requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].path, object);
  EXPECT_EQ(requests[0].range, fmt::format("bytes={}-", kMiB));
}

TEST_F(InstallTest, ADerivedFileIsMadeByItsStep) {
  const std::string made = "made on the player's computer\n";
  add_derived_file(made);

  auto report = run_real();

  ASSERT_TRUE(report) << failure_of(report).text();
  EXPECT_EQ(report->steps_run, std::vector<std::string>{"gen"});
  EXPECT_EQ(report->repairs, 1u);
  EXPECT_EQ(read_file(instance() / "generated/out.txt"), made);
  EXPECT_TRUE(fs::is_regular_file(temp_ / "logs/step-gen.log"));
}

TEST_F(InstallTest, AFailedStepEndsTheInstall) {
  platform_.files.push_back({.path = "generated/out.txt",
                             .size = 1,
                             .sha256 = *proto::Sha256::parse(hash_of("x")),
                             .policy = proto::Policy::kStrict,
                             .exec = false,
                             .source = {proto::Source::Derived{"gen"}}});
  platform_.steps = {{.id = "gen",
                      .tool = "libraries/b.jar",
                      .jvm_args = {"-Dstandin.exit=3"},
                      .args = {},
                      .inputs = {},
                      .outputs = {{"generated/out.txt", 1, *proto::Sha256::parse(hash_of("x"))}}}};

  const auto failure = failure_of(run_real());

  EXPECT_EQ(failure.code, Code::Patch01);
  EXPECT_THAT(failure.detail, StartsWith("step gen: ended with exit code: 3, see "));
  // What was downloaded is laid out; the step's scratch folder waits in staging.
  EXPECT_EQ(read_file(instance() / "game.jar"), read_file(build_ / "game.jar"));
  EXPECT_TRUE(fs::is_directory(staging() / "step-gen"));
}

TEST_F(InstallTest, AnExtraFileAloneIsOneRoundWithoutDownloads) {
  ASSERT_TRUE(run());
  put(instance() / "runtime/stray.txt", "stray");
  asked();

  Recorder recorder;
  auto report = run(&recorder);

  ASSERT_TRUE(report);
  EXPECT_EQ(report->removed, std::vector<std::string>{"runtime/stray.txt"});
  EXPECT_EQ(report->files_fetched, 0u);
  EXPECT_THAT(recorder.seen(),
              ElementsAre(kChecking, fetching(0), kPlacing, kChecking, kFinishing));
  EXPECT_THAT(asked(), IsEmpty());
}

// The instance folder swapped for a link to a folder outside the game folder (the real one moved
// away) while the install works: nothing of that folder is read as the build, removed or written
// (the build, "hashes.json", the options). Within a round the install ends with AV-01; between two
// rounds its path is met as a first start meets it, the link replaced by a folder that then takes
// the build.
TEST_F(InstallTest, AnInstanceSwappedForALinkIsNeverWorkedThrough) {
  const fs::path outside = temp_ / "outside";
  const fs::path moved = temp_ / "moved";
  struct Case {
    std::string name;
    std::function<bool(const InstallProgress&, int checks)> when;
    bool ends_ok;
  };
  const Case cases[] = {
      {"while the round downloads",
       [](const InstallProgress& seen, int) {
         return std::holds_alternative<InstallProgress::Placing>(seen.value);
       },
       false},
      {"between two rounds",
       [](const InstallProgress& seen, int checks) {
         return std::holds_alternative<InstallProgress::Checking>(seen.value) && checks == 2;
       },
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& folder : {root_, outside, moved}) fs::remove_all(folder);
    fs::create_directories(root_);
    put(outside / "libraries/theirs.jar", "theirs");
    put(outside / "game.jar", "theirs too");
    // The first round leaves one file different, so that a second round follows.
    bool spoiled = false;
    bool swapped = false;
    int checks = 0;
    const auto progress = [&](const InstallProgress& seen) {
      if (std::holds_alternative<InstallProgress::Checking>(seen.value)) ++checks;
      if (!spoiled && std::holds_alternative<InstallProgress::Placing>(seen.value)) {
        put(instance() / "runtime/stray.txt", "made during the round");
        spoiled = true;
      }
      if (swapped || !c.when(seen, checks)) return;
      fs::rename(instance(), moved);
      core::testing::make_directory_symlink(outside, instance());
      swapped = true;
    };

    auto report = install(env(), target(), progress);

    EXPECT_TRUE(swapped);
    EXPECT_EQ(core::testing::names_in(outside), (std::set<std::string>{"game.jar", "libraries"}));
    EXPECT_EQ(core::testing::names_in(outside / "libraries"), std::set<std::string>{"theirs.jar"});
    EXPECT_EQ(read_file(outside / "game.jar"), "theirs too");
    if (c.ends_ok) {
      ASSERT_TRUE(report) << failure_of(report).text();
      EXPECT_FALSE(fs::is_symlink(instance()));
      expect_holds_build();
    } else {
      EXPECT_EQ(failure_of(report).code, Code::Av01);
      EXPECT_THAT(failure_of(report).detail, StartsWith(instance().string() + ": "));
    }
  }
}

// An update that names a file where the player keeps a folder of their own: the folder is not
// removed, and the install fails naming it. A folder of the earlier build's own files, which the
// update no longer names, gives way.
TEST_F(InstallTest, AnUpdateNeverRemovesThePlayersFolderInItsWay) {
  struct Case {
    std::string name;
    std::function<void()> before;  // in the first build, or the instance after its install
    bool ends_ok;
  };
  const Case cases[] = {
      {"the player's saves",
       [&] { put(instance() / "game/saves/world1/level.dat", "the player's world"); }, false},
      {"the earlier build's folder",
       [&] {
         put(build_ / "game/saves/old.bin", random_content(100, 7));
         publish();
       },
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(root_);
    fs::create_directories(root_);
    fs::remove_all(build_ / "game");
    publish();
    if (!c.ends_ok) {
      ASSERT_TRUE(run());
      c.before();
    } else {
      c.before();
      ASSERT_TRUE(run());
    }
    fs::remove_all(build_ / "game");
    put(build_ / "game/saves", random_content(300, 8));
    publish();

    auto report = run();

    if (c.ends_ok) {
      ASSERT_TRUE(report) << failure_of(report).text();
      expect_holds_build();
    } else {
      EXPECT_EQ(failure_of(report).code, Code::Dsk02);
      EXPECT_THAT(failure_of(report).detail,
                  StartsWith((instance() / "game/saves").string() + ": "));
      EXPECT_EQ(read_file(instance() / "game/saves/world1/level.dat"), "the player's world");
    }
  }
}

// An update over an install nobody touched clears the launcher's own files where it puts
// something else: also those of a strict folder it no longer makes strict (never cached before)
// and those of a larger build before it (whose cache is larger than the update's own could be).
// What the player changed or added there is still refused; and a round refused for the player's
// files elsewhere still knows the launcher's once the player has moved theirs.
TEST_F(InstallTest, AnUpdateClearsTheLaunchersOwnFilesInItsWayAndNoOneElses) {
  const auto packs_strict = [&] {
    strict_dirs_ = {"libraries", "runtime", "packs"};
    put(build_ / "packs/default/a.png", random_content(500, 20));
  };
  const auto packs_default_a_file = [&] {
    strict_dirs_ = {"libraries", "runtime"};
    fs::remove_all(build_ / "packs");
    put(build_ / "packs/default", random_content(400, 21));
  };
  const auto seven_hundred_files = [&] {
    for (int i = 0; i < 700; ++i) {
      put(build_ / fmt::format("assets/objects/{:03}.bin", i), random_content(16, 100 + i));
    }
    put(build_ / "assets/index", random_content(300, 22));
  };
  const auto assets_index_a_folder = [&] {
    fs::remove_all(build_ / "assets/objects");
    fs::remove(build_ / "assets/index");
    put(build_ / "assets/index/1.json", random_content(200, 23));
  };
  // Another file of the same size, written long ago: only the player's hand changed it.
  const auto changed = [&](std::string_view relative) {
    const fs::path path = instance() / relative;
    put(path, random_content(static_cast<std::size_t>(fs::file_size(path)), 24));
    ASSERT_TRUE(core::testing::set_write_time(path, 1'600'000'000, 0));
  };
  struct Case {
    std::string name;
    std::function<void()> earlier;  // the earlier build, made from the fixture's
    std::function<void()> touch;    // the instance after the earlier build's install
    std::function<void()> update;   // the update, made from the earlier build
    std::string refused = {};       // the path the update is refused at, if it is
    std::string players = {};       // the player's file that stays there
    std::string moved = {};         // what the player then moves out, and the next press finishes
  };
  const Case cases[] = {
      {"a file becoming a folder", [&] { put(build_ / "game/readme", "the old readme"); }, [] {},
       [&] {
         fs::remove(build_ / "game/readme");
         put(build_ / "game/readme/ru.txt", "the new readme");
       }},
      {"a strict folder dropped", packs_strict, [] {}, packs_default_a_file},
      {"a dropped strict folder becoming a file", packs_strict, [] {},
       [&] {
         strict_dirs_ = {"libraries", "runtime"};
         fs::remove_all(build_ / "packs");
         put(build_ / "packs", random_content(400, 26));
       }},
      {"the player's file in the dropped strict folder", packs_strict,
       [&] { put(instance() / "packs/default/mine.png", "mine"); }, packs_default_a_file,
       "packs/default", "packs/default/mine.png"},
      {"the launcher's file there changed by the player", packs_strict,
       [&] { changed("packs/default/a.png"); }, packs_default_a_file, "packs/default",
       "packs/default/a.png"},
      {"a build shrinking from 700 files", seven_hundred_files, [] {}, assets_index_a_folder},
      {"the larger build's file changed by the player", seven_hundred_files,
       [&] { changed("assets/index"); }, assets_index_a_folder, "assets/index", "assets/index"},
      {"the player's saves in the way first, then moved", packs_strict,
       [&] { put(instance() / "game/saves/world1/level.dat", "the player's world"); },
       [&] {
         packs_default_a_file();
         put(build_ / "game/saves", random_content(300, 25));
       },
       "game/saves", "game/saves/world1/level.dat", "game/saves"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(root_);
    fs::create_directories(root_);
    for (const char* made : {"packs", "assets/objects", "assets/index", "game"}) {
      fs::remove_all(build_ / made);
    }
    strict_dirs_ = {"libraries", "runtime"};
    c.earlier();
    publish();
    ASSERT_TRUE(run());
    c.touch();
    c.update();
    publish();
    const std::string players = c.players.empty() ? "" : read_file(instance() / c.players);

    auto report = run();

    if (!c.refused.empty()) {
      EXPECT_EQ(failure_of(report).code, Code::Dsk02);
      EXPECT_THAT(failure_of(report).detail, StartsWith((instance() / c.refused).string() + ": "));
      EXPECT_EQ(read_file(instance() / c.players), players);
      if (c.moved.empty()) continue;
      fs::rename(instance() / c.moved, temp_ / "moved");
      report = run();
      fs::remove_all(temp_ / "moved");
    }
    ASSERT_TRUE(report) << failure_of(report).text();
    expect_holds_build();
  }
}

TEST_F(InstallTest, TooLittleFreeSpaceIsDsk01CountingWhatStagingHolds) {
  // One content of 100 MiB, 30 MiB of it already in staging, 90 MiB free.
  const auto sha = *proto::Sha256::parse(std::string(64, 'a'));
  platform_.files = {{.path = "big.bin",
                      .size = 100 * kMiB,
                      .sha256 = sha,
                      .policy = proto::Policy::kStrict,
                      .exec = false,
                      .source = {proto::Source::Dist{}}}};
  platform_.strict_dirs.clear();
  put(instance() / "game/options.txt", "");
  fs::create_directories(staging());
  put(staging() / (sha.string() + ".part"), "");
  fs::resize_file(staging() / (sha.string() + ".part"), 30 * kMiB);
  faulty_.files().fill_disk(core::IoError::from_errno(ENOSPC), 90 * kMiB);

  const auto failure = failure_of(run());

  EXPECT_EQ(failure,
            (core::Failure{Code::Dsk01, "needed 134 MB, free 90 MB in " + root_.string()}));
  EXPECT_THAT(asked(), IsEmpty());
}

// Declared sizes whose sum does not fit in 64 bits: the sum stops at the largest u64, so no disk
// holds it, and the install stops before a byte is fetched. A sum that wrapped around looked
// small enough to fetch, and the part file then filled the disk and stayed.
TEST_F(InstallTest, SizesPastTwoToTheSixtyFourAreDsk01BeforeAnyDownload) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  const fs::path disk = temp_ / "disk";
  core::testing::Tmpfs tmpfs(disk, 16 * kMiB);
  if (!tmpfs.mounted()) GTEST_SKIP() << "mounting a tmpfs needs privileges this run lacks";
  root_ = disk / "root";
  fs::create_directories(root_);
  const std::vector<std::uint64_t> cases[] = {
      {kMax / 2 + 1, kMax / 2 + 1},
      {kMax, 1},
      {1, kMax},
      {kMax},
  };
  for (const auto& sizes : cases) {
    SCOPED_TRACE(fmt::format("{}", sizes));
    platform_.files.clear();
    platform_.strict_dirs.clear();
    for (const std::uint64_t size : sizes) {
      const auto index = platform_.files.size();
      platform_.files.push_back(
          {.path = fmt::format("big{}.bin", index),
           .size = size,
           .sha256 = proto::hash::sha256_hex(fmt::format("{}", index)).value(),
           .policy = proto::Policy::kStrict,
           .exec = false,
           .source = {proto::Source::Dist{}}});
    }

    Recorder recorder;
    const auto failure = failure_of(run(&recorder));

    EXPECT_EQ(failure.code, Code::Dsk01) << failure.text();
    EXPECT_THAT(failure.detail, StartsWith("needed 17592186044416 MB, free "));
    EXPECT_THAT(recorder.seen(), ElementsAre(kChecking));
    EXPECT_THAT(asked(), IsEmpty());
    EXPECT_THAT(core::testing::names_in(staging()), IsEmpty());
  }
}

// Where the free space is unknown there is no disk check, and the progress total saturates too.
TEST_F(InstallTest, TheProgressTotalOfSizesPastTwoToTheSixtyFourSaturates) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  struct NoFreeSpace final : core::testing::ForwardingFiles {
    using ForwardingFiles::ForwardingFiles;
    std::optional<std::uint64_t> free_bytes(const fs::path&) override { return std::nullopt; }
  } files{faulty_.files()};
  const core::Env env{.clock = faulty_.clock(),
                      .files = files,
                      .credentials = faulty_.memory(),
                      .processes = platform::process::system()};
  platform_.strict_dirs.clear();
  platform_.files.clear();
  for (const std::string_view name : {"a.bin", "b.bin"}) {
    platform_.files.push_back({.path = std::string(name),
                               .size = kMax / 2 + 1,
                               .sha256 = proto::hash::sha256_hex(name).value(),
                               .policy = proto::Policy::kStrict,
                               .exec = false,
                               .source = {proto::Source::Dist{}}});
  }
  Recorder recorder;
  const auto result = install(env, target(), recorder.fn());
  // The stand-in distribution has neither content.
  EXPECT_EQ(failure_of(result).code, Code::Net02);
  EXPECT_THAT(recorder.seen(), ElementsAre(kChecking, fetching(kMax)));
}

// A content that several paths name is downloaded once, and the layout writes a copy of it for
// every path but the last: the disk check counts those copies. Counting the content once let
// the install start and fill the disk with the copies on every run.
TEST_F(InstallTest, TheDiskCheckCountsACopyForEveryFurtherPathOfAContent) {
  const std::string content(40 * kMiB, 'c');
  const std::string sha = hash_of(content);
  put(dist_ / "objects" / sha.substr(0, 2) / sha, content);
  platform_.strict_dirs.clear();
  platform_.files.clear();
  for (const std::string_view path : {"a/one.pak", "b/two.pak", "three.pak"}) {
    platform_.files.push_back({.path = std::string(path),
                               .size = content.size(),
                               .sha256 = proto::Sha256::parse(sha).value(),
                               .policy = proto::Policy::kStrict,
                               .exec = false,
                               .source = {proto::Source::Dist{}}});
  }
  // 40 MiB once and 64 MiB to spare fit in 112 MiB; with the two copies 184 MiB do not. A
  // disk of 200 MiB holds them.
  struct Case {
    std::size_t disk_mib;
    bool fits;
  };
  for (const Case c : {Case{112, false}, Case{200, true}}) {
    SCOPED_TRACE(c.disk_mib);
    const fs::path disk = temp_ / fmt::format("disk{}", c.disk_mib);
    core::testing::Tmpfs tmpfs(disk, c.disk_mib * kMiB);
    if (!tmpfs.mounted()) GTEST_SKIP() << "mounting a tmpfs needs privileges this run lacks";
    root_ = disk / "root";
    fs::create_directories(root_);
    put(instance() / "game/options.txt", "");
    asked();

    auto result = run();

    if (c.fits) {
      ASSERT_TRUE(result) << failure_of(result).text();
      EXPECT_EQ(result->files_fetched, 1u);
      for (const auto& file : platform_.files) {
        EXPECT_EQ(fs::file_size(instance() / file.path), content.size()) << file.path;
      }
      EXPECT_EQ(asked().size(), 1u);
    } else {
      const auto free = core::files::free_space(real_, staging());
      ASSERT_TRUE(free);
      EXPECT_EQ(
          failure_of(result),
          (core::Failure{Code::Dsk01, fmt::format("needed 184 MB, free {} MB in {}",
                                                  (*free + kMiB - 1) / kMiB, root_.string())}));
      EXPECT_THAT(asked(), IsEmpty());
      EXPECT_THAT(core::testing::names_in(staging()), IsEmpty());
    }
  }
}

TEST_F(InstallTest, AGameOfTheInstanceThatStillRunsStopsTheInstall) {
  const fs::path java = core::testing::place_standin_java(instance(), "runtime/bin/java");
  auto game = platform::process::system().spawn(
      {.program = java,
       .args = {"-Dstandin.hang=true", "-cp", "game.jar", "game.Main"},
       .output = platform::process::Sink::pipe()});
  ASSERT_TRUE(game);
  ASSERT_TRUE(core::testing::wait_standin_ready(game->output()))
      << "the game ended before it was ready";
  const core::Lock lock{
      .pid = game->id(),
      .started = 5,
      .java = java.string(),
      .start_mark = platform::process::system().start_mark(game->id()).value_or(0)};
  ASSERT_TRUE(launch::write_lock(env(), instance(), core::records::encode(lock)));

  const auto result = run();

  ASSERT_FALSE(result);
  ASSERT_NE(result.error().earlier_game(), nullptr);
  EXPECT_EQ(*result.error().earlier_game(), lock);
  EXPECT_FALSE(fs::exists(staging()));
  EXPECT_THAT(asked(), IsEmpty());
  (void)game->kill(platform::process::Stop::Forced);
  (void)game->wait();
}

TEST_F(InstallTest, ACancelSeenAtTheTopEndsSilently) {
  cancel_ = true;
  const auto result = run();
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().is_cancelled());
  EXPECT_THAT(asked(), IsEmpty());
}

TEST_F(InstallTest, AServerIdThatBreaksTheRulesNamesNoFolder) {
  auto bad = target();
  bad.server_id = "../s1";
  const auto result = install(env(), bad, {});
  ASSERT_FALSE(result);
  ASSERT_NE(result.error().failure(), nullptr);
  EXPECT_EQ(result.error().failure()->code, Code::Cat03);
  EXPECT_THAT(core::testing::names_in(root_), IsEmpty());
}

TEST_F(InstallTest, VerifyOfANewInstanceListsEveryFileAndWritesNothing) {
  auto plan = verify(env(), target());
  ASSERT_TRUE(plan);
  EXPECT_EQ(plan->files_to_bring.size(), platform_.files.size());
  EXPECT_THAT(core::testing::names_in(instance()), IsEmpty());
  EXPECT_FALSE(fs::exists(staging()));
}

TEST_F(InstallTest, VerifyReportsALostRunBit) {
  ASSERT_TRUE(run());
  fs::permissions(instance() / "runtime/bin/java", fs::perms(0644));
  auto plan = verify(env(), target());
  ASSERT_TRUE(plan);
  ASSERT_EQ(plan->not_executable.size(), 1u);
  EXPECT_EQ(platform_.files[plan->not_executable[0]].path, "runtime/bin/java");
}

#endif

}  // namespace
}  // namespace game::install
