// The self-update end to end on Windows, under the real installer: a launcher that the older
// installer of this build put in place (so "uninstall.exe" lies beside it) passes setup's gate for
// the update hook, and the front's update check with the shell's own hook asks the stand-in
// network's update host, which offers the newer installer of this build as a signed release for
// "windows-x86_64". The hook downloads, verifies and hands the package over to the installer in its
// passive mode, then asks to end the program; the installer replaces the launcher and starts the
// new version. The launcher here is the installer tests' stand-in program, which writes its version
// and its path where the test reads them; the release is of the version after this build's, so
// newer than the running launcher (this program) too.
//
// The player moved the launcher's folder after installing it: the list of programs still names
// the old place, and the update must replace the program that runs (setup's program path, not
// this test program's own) and start it there.
#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <string>
#include <system_error>
#include <thread>

#include "app/context.h"
#include "app/setup.h"
#include "app/update_hook.h"
#include "app/windows/testing/file_lines.h"
#include "app/windows/testing/program_child.h"
#include "core/brand_text.h"
#include "core/testing/temp_dir.h"
#include "core/testing/watchdog.h"
#include "desktop/windows/launcher_names.h"
#include "front/front.h"
#include "front/testing/front_world.h"
#include "front/update/upgrade.h"
#include "platform/text_path.h"

namespace app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using core::testing::ScopedEnv;
using core::testing::TempDir;
using front::UpdateState;
using front::testing::FrontWorld;
namespace names = desktop::launcher_names;

// The stand-in network's release, as scripts/test passes it on.
struct OfferedRelease {
  std::string answer;  // the release answer's address
  std::string key;     // the update key its signatures verify with
  std::string version;
};

std::optional<OfferedRelease> offered_release() {
  const char* answer = std::getenv("ORTEG_DEVNET_UPDATES");
  const char* key = std::getenv("ORTEG_DEVNET_UPDATE_KEY");
  const char* version = std::getenv("ORTEG_DEVNET_RELEASE");
  if (answer == nullptr || key == nullptr || version == nullptr || *answer == '\0' ||
      *key == '\0' || *version == '\0') {
    return std::nullopt;
  }
  return OfferedRelease{answer, key, version};
}

// The embedded brand with the line of `key` replaced by `line`.
std::string brand_with(std::string text, std::string_view key, std::string_view line) {
  const auto at = text.find(std::string("\n") + std::string(key) + " = ");
  EXPECT_NE(at, std::string::npos) << key;
  const auto end = text.find('\n', at + 1);
  text.replace(at + 1, end - at - 1, line);
  return text;
}

std::wstring quoted(const fs::path& path) { return L"\"" + path.wstring() + L"\""; }

// Runs `line` and waits for it; its exit code.
std::optional<DWORD> run(std::wstring line) {
  return testing::run_and_wait(std::move(line), testing::kProgramBound);
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Whether `reached` holds within two minutes: installers under Wine on a loaded machine are slow,
// and the test waits on what they leave, never on a time.
bool eventually(const std::function<bool()>& reached) {
  const auto limit = std::chrono::steady_clock::now() + 120s;
  while (!reached()) {
    if (std::chrono::steady_clock::now() > limit) return false;
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

TEST(SelfUpdateUnderTheInstaller, AnInstalledLauncherUpdatesItselfToTheOfferedRelease) {
  const auto release = offered_release();
  if (!release) {
    GTEST_SKIP() << "no release named in ORTEG_DEVNET_UPDATES, ORTEG_DEVNET_UPDATE_KEY and "
                    "ORTEG_DEVNET_RELEASE (scripts/test starts the stand-in network with one)";
  }
  // Each wait below has a bound of its own; this one holds them all under CTest's, so that a
  // hang is told as one.
  const core::testing::Watchdog overall("the installed launcher to update itself", 1200s);
  const fs::path old_installer = fs::path(ORTEG_STANDIN_INSTALLERS) / "standin-0.0.1.exe";
  ASSERT_TRUE(fs::is_regular_file(old_installer)) << old_installer.string();

  const TempDir scratch;
  const fs::path installed = scratch / "Programs" / names::kBrandName;
  const fs::path dir = scratch / "Moved" / names::kBrandName;
  const fs::path temp = scratch / "temp";
  fs::create_directories(temp);
  const fs::path told = scratch / "launcher.txt";
  // The package lands in the temporary folder, and what the installer starts says its version.
  const ScopedEnv tmp("TMP", temp.string());
  const ScopedEnv temp_variable("TEMP", temp.string());
  const ScopedEnv data("LOCALAPPDATA", (scratch / "AppData").string());
  const ScopedEnv mode("ORTEG_STANDIN_MODE", "report");
  const ScopedEnv out("ORTEG_STANDIN_OUT", told.string());

  ASSERT_EQ(run(quoted(old_installer) + L" /S /D=" + installed.wstring()), 0u);
  // Uninstalled from wherever it lies at the end.
  struct Uninstall {
    fs::path dir;
    ~Uninstall() {
      (void)run(quoted(dir / "uninstall.exe") + L" /S");
      (void)eventually([&] { return !fs::exists(dir / "uninstall.exe"); });
    }
  } uninstall{installed};
  fs::create_directories(dir.parent_path());
  // Under Wine the folder stays held a moment after the installer ended.
  ASSERT_TRUE(eventually([&] {
    std::error_code error;
    fs::rename(installed, dir, error);
    return !error;
  }));
  uninstall.dir = dir;
  ASSERT_TRUE(fs::is_regular_file(dir / "uninstall.exe"));

  // Setup's gate: the brand's key and the uninstaller beside the program.
  const Context context = main::generated_context();
  main::SetupFacts facts = main::system_facts(context);
  const std::string brand =
      brand_with(brand_with(std::string(core::brand_text::embedded()), "update_key",
                            "update_key = \"" + release->key + "\""),
                 "update_urls", "update_urls = [\"" + release->answer + "\"]");
  facts.brand_text = brand;
  facts.updater.public_key = release->key;
  facts.program = dir / "orteg.exe";
  bool left = false;
  facts.leave = [&left] { left = true; };
  facts.restart = [] {};
  const auto found = main::find_setup(facts);
  ASSERT_TRUE(found) << found.error().text;
  ASSERT_NE(found->update_hook, nullptr);
  EXPECT_EQ(found->target, "windows-x86_64");

  // The check keeps the package for the installer; the next start hands it over, and the hook
  // asks to end the program once the installer has started.
  FrontWorld world;
  front::FrontConfig config = world.config({.update_key = release->key});
  config.brand.update_urls = found->brand.update_urls;
  config.update_hook = found->update_hook;
  const auto first = front::Front::create(config, world.shell);
  const UpdateState result = [&] {
    const core::testing::Watchdog bound("the update check to fetch, verify and keep the release",
                                        300s);
    return FrontWorld::updater(*first).check(*found->update_hook);
  }();
  ASSERT_TRUE(std::holds_alternative<UpdateState::Installed>(result.value))
      << front::upgrade::debug(result);
  EXPECT_FALSE(left);
  const auto next = front::Front::create(std::move(config), world.shell);
  {
    const core::testing::Watchdog bound("the kept release to be handed to its installer", 180s);
    EXPECT_EQ(next->start(), nullptr);
  }
  EXPECT_TRUE(left);

  // The installer waits for nothing (no launcher runs), replaces the program where it runs and
  // starts it there; the folder the list of programs named is not made again.
  const std::string started = release->version + " report";
  EXPECT_TRUE(eventually([&] { return read_file(told).find(started) != std::string::npos; }))
      << read_file(told);
  const std::string said = read_file(told);
  const std::size_t at = said.find(started);
  const std::string line = at == std::string::npos ? "" : said.substr(at, said.find('\n', at) - at);
  EXPECT_TRUE(line.ends_with(" " + platform::text_path::text_of((dir / "orteg.exe").u16string())))
      << line;
  EXPECT_TRUE(fs::is_regular_file(dir / "uninstall.exe"));
  EXPECT_FALSE(fs::exists(installed));
}

}  // namespace
}  // namespace app
