// The program asked to close or to end while a download runs: it keeps running, reveals its
// window and puts the question to the player; nothing ends the download by surprise. The program
// is `main` with the program's own registrations, run by a child of this test binary on a desktop
// of the test's own. Once its page has drawn, the child starts an install from a stand-in
// distribution whose first object the test holds back, and plays the player: it reports each
// question the front puts and answers it "no" as the page's dialog would.
#include <gtest/gtest.h>
#include <sys/types.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>

#include "app/linux/testing/desktop.h"
#include "app/main.h"
#include "core/testing/random_content.h"
#include "core/testing/temp_dir.h"
#include "devnet/publish.h"
#include "devnet/site.h"
#include "front/front.h"
#include "front/testing/front_probe.h"
#include "platform/platform.h"
#include "platform/process.h"
#include "proto/hash.h"
#include "proto/manifest.h"

namespace app::main {
namespace {

namespace fs = std::filesystem;
namespace process = platform::process;

constexpr const char* kDist = "ORTEG_TEST_DIST";          // the distribution's address
constexpr const char* kManifest = "ORTEG_TEST_MANIFEST";  // the published manifest's file
constexpr const char* kSelf = "--gtest_filter=ProgramAtWork.ProgramSide";

// The build the child installs, from the manifest the test published.
std::shared_ptr<const front::BuildData> published_build(const std::string& dist,
                                                        const fs::path& manifest_file) {
  std::ifstream in(manifest_file, std::ios::binary);
  const std::string json{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  const auto digest = proto::hash::sha256_hex(json);
  if (!digest) return nullptr;
  const proto::FileRef ref{.sha256 = *digest, .size = json.size()};
  auto manifest = proto::manifest::verify_manifest(json, ref, "demo", 1);
  if (!manifest) return nullptr;
  front::BuildData data;
  data.server.id = "s1";
  data.server.title = "Мир";
  data.server.build.id = "demo";
  data.server.build.version = 1;
  data.manifest = std::move(*manifest);
  data.dist_urls = {dist};
  data.sequence = 10;
  return std::make_shared<const front::BuildData>(std::move(data));
}

// The player: each question to quit is reported on the output and answered "no"; the end of the
// work after the second question is reported too.
void answer_questions(std::weak_ptr<front::Front> weak) {
  int asked = 0;
  bool told = false;
  while (const auto front = weak.lock()) {
    if (front::testing::FrontProbe::read(*front, [](const front::FrontState& s) {
          return s.pending;
        }) == front::PendingConfirm::kQuit) {
      std::printf("asked to quit: %d\n", ++asked);
      std::fflush(stdout);
      front->confirm(false);
    }
    if (asked >= 2 && !told &&
        front::testing::FrontProbe::read(
            *front, [](const front::FrontState& s) { return s.phase.idle(); })) {
      told = true;
      std::printf("work ended\n");
      std::fflush(stdout);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

TEST(ProgramAtWork, ProgramSide) {
  const char* dist = std::getenv(kDist);
  const char* manifest = std::getenv(kManifest);
  if (dist == nullptr || manifest == nullptr) {
    GTEST_SKIP() << "started by ProgramAtWork.CloseAndSignalDuringADownloadAskTheQuestion";
  }
  const auto build = published_build(dist, manifest);
  ASSERT_TRUE(build);
  Startup startup{.args = {"orteg"}, .context_stack = kContextStack, .registrations = {}};
  auto program = program_registrations().invoke;
  auto started = std::make_shared<std::atomic<bool>>(false);
  startup.registrations.invoke = [program, build, started](const Application& app,
                                                           std::string_view name,
                                                           std::string_view args, Reply reply) {
    program(app, name, args, std::move(reply));
    if (name != "shown" || started->exchange(true)) return;
    const auto front = app.front();
    front::testing::FrontProbe::select_build(*front, build);
    front::testing::FrontProbe::set_up(*front, [](front::FrontState& s) { s.nick = "steve"; });
    front::testing::FrontProbe::start_work(*front, front::WorkKind::kInstall);
    std::thread(answer_questions, std::weak_ptr<front::Front>(front)).detach();
    std::printf("download started\n");
    std::fflush(stdout);
  };
  const int code = main(startup);
  std::printf("ended: %d\n", code);
}

// The child's output read so far, for the failures' messages.
std::string seen;

// How long the child's next line may take: it comes at once on a quiet machine, within seconds
// on a busy one; past this the child is taken for hung.
constexpr auto kLineBound = std::chrono::seconds(180);

// Reads the child's output up to the line that begins with `prefix`: that line, or "" at its end
// or when no such line came within kLineBound (and then `seen` says so).
std::string line_with(platform::files::File& out, std::string_view prefix) {
  const auto end = std::chrono::steady_clock::now() + kLineBound;
  std::string line;
  char c = 0;
  while (true) {
    const auto got = process::read_now(out, std::span(reinterpret_cast<std::uint8_t*>(&c), 1));
    if (!got || (*got && **got == 0)) return "";
    if (!*got) {
      if (std::chrono::steady_clock::now() > end) {
        seen += "[no line \"" + std::string(prefix) + "\" within " +
                std::to_string(kLineBound.count()) + " s]";
        return "";
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      continue;
    }
    seen += c;
    if (c != '\n') {
      line += c;
      continue;
    }
    if (line.starts_with(prefix)) return line;
    line.clear();
  }
}

TEST(ProgramAtWork, CloseAndSignalDuringADownloadAskTheQuestion) {
  core::testing::TempDir temp;
  const fs::path build_dir = temp / "build";
  fs::create_directories(build_dir / "data");
  core::testing::write_file(build_dir / "data/part.bin",
                            core::testing::random_content(64 * 1024, 3));
  fs::create_directories(build_dir / "runtime");
  core::testing::write_file(build_dir / "runtime/java", "#!/bin/sh\n");
  core::testing::write_file(build_dir / "runtime/game.jar", "classes");
  devnet::publish::BuildRecipe recipe;
  recipe.platform = std::string(platform::kPlatformName);
  recipe.java = "runtime/java";
  recipe.strict_dirs = {"runtime"};
  recipe.main_class = "game.Main";
  recipe.classpath = {"runtime/game.jar"};
  auto published = devnet::publish::publish_folder(build_dir, recipe, temp / "dist");
  ASSERT_TRUE(published) << published.error();
  core::testing::write_file(temp / "manifest.json", published->manifest_json);
  auto site = devnet::Site::start({});
  ASSERT_TRUE(site) << site.error();
  (*site)->serve_folder(temp / "dist");
  // Every object is held back: the download is running, and stays so, until the test ends.
  for (const auto& entry : fs::recursive_directory_iterator(temp / "dist" / "objects")) {
    if (!entry.is_regular_file()) continue;
    (*site)->fault("/" + fs::relative(entry.path(), temp / "dist").generic_string(),
                   devnet::Fault::of(devnet::Fault::Kind::Stall, 1), devnet::Times::Always);
  }

  testing::Desktop desktop("1280x1024", /*window_manager=*/true);
  ASSERT_TRUE(desktop.ready());
  auto env = desktop.environment();
  env.push_back({kDist, (*site)->url()});
  env.push_back({kManifest, (temp / "manifest.json").string()});
  process::Command command{.program = fs::read_symlink("/proc/self/exe"),
                           .args = {kSelf},
                           .env = env,
                           .output = process::Sink::pipe()};
  auto child = process::system().spawn(command);
  ASSERT_TRUE(child) << child.error().text;
  struct Stop {
    process::Child& child;
    devnet::Site& site;
    ~Stop() {
      site.release_stalls();
      (void)child.kill(process::Stop::Forced);
      (void)child.wait();
    }
  } stop{*child, **site};

  ASSERT_EQ(line_with(child->output(), "download started"), "download started") << seen;
  ASSERT_TRUE((*site)->wait_for_stalls(1, std::chrono::minutes(1)));
  std::optional<testing::XWindow> window;
  ASSERT_TRUE(testing::eventually([&] { return (window = desktop.window()).has_value(); }));

  ASSERT_TRUE(testing::eventually([&] { return desktop.viewable(*window); }));

  // Closed from the task bar while minimized: the program stays, the window comes back, the
  // question is put.
  desktop.minimize(*window);
  ASSERT_TRUE(testing::eventually([&] { return !desktop.viewable(*window); }));
  desktop.close(*window);
  EXPECT_EQ(line_with(child->output(), "asked to quit"), "asked to quit: 1") << seen;
  EXPECT_TRUE(testing::eventually([&] { return desktop.viewable(*window); }));
  // Minimized, then ended by the system: the same question, and the window comes back.
  desktop.minimize(*window);
  ASSERT_TRUE(testing::eventually([&] { return !desktop.viewable(*window); }));
  ASSERT_EQ(::kill(static_cast<pid_t>(child->id()), SIGTERM), 0);
  EXPECT_EQ(line_with(child->output(), "asked to quit"), "asked to quit: 2") << seen;
  EXPECT_TRUE(testing::eventually([&] { return desktop.viewable(*window); }));
  const auto still = child->try_wait();
  ASSERT_TRUE(still);
  EXPECT_FALSE(still->has_value()) << "the program ended during the download";

  // The two questions answered "no" leave no trace: with the download over, the system's end
  // ends the program at once, and its code says that the signal ended it.
  (*site)->release_stalls();
  ASSERT_EQ(line_with(child->output(), "work ended"), "work ended") << seen;
  ASSERT_EQ(::kill(static_cast<pid_t>(child->id()), SIGTERM), 0);
  EXPECT_EQ(line_with(child->output(), "ended:"), "ended: 143") << seen;
}

}  // namespace
}  // namespace app::main
