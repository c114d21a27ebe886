// Setup's first steps with the texts they fail with, and the gate of the update hook.
#include "app/setup.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/brand.h"
#include "core/brand_text.h"
#include "core/testing/temp_dir.h"
#include "platform/platform.h"
#include "proto/testing/release_signer.h"

namespace app::main {
namespace {

namespace fs = std::filesystem;
using core::testing::ScopedEnv;
using core::testing::TempDir;
using core::testing::write_file;

// The embedded brand with the line of `key` replaced by `line`.
std::string brand_with(std::string_view key, std::string_view line) {
  std::string text(core::brand_text::embedded());
  // The leading newline ties the match to the start of a line, so "name" cannot match inside a
  // longer key that ends in it.
  const auto at = text.find(std::string("\n") + std::string(key) + " = ");
  EXPECT_NE(at, std::string::npos) << key;
  // The search starts past the newline that was matched. With `at` 10 and `end` 20, the 9
  // characters from 11 to 19 are replaced and both newlines stay.
  const auto end = text.find('\n', at + 1);
  text.replace(at + 1, end - at - 1, line);
  return text;
}

// Runs `find_setup` on real facts with a few replaced, inside a temporary folder that also serves
// as the data root. A test changes one fact or one brand line and leaves the rest good, so the
// outcome can be laid to that change.
class SetupTest : public ::testing::Test {
 protected:
  SetupFacts facts(std::string_view brand_text, std::string_view key = "") {
    // Held in the member so that the text outlives this call should the settings keep only a view
    // of it. The next call of `facts` replaces it.
    key_ = std::string(key);
    SetupFacts made = system_facts(context_);
    // Must equal the core's formatted version: the version check comes first, and a mismatch would
    // hide what the other tests look for.
    made.window_version = "0.3.2";
    made.brand_text = brand_text;
    made.updater.public_key = key_;
    // No test creates this file, as the hook's gate looks only at the folder around it.
    made.program = dir_ / "bin/orteg";
    return made;
  }

  // A success becomes a text too, so a comparison with the expected error fails readably and never
  // reads the error of a result that has none.
  std::string failure(const SetupFacts& with) {
    const auto found = find_setup(with);
    if (found) return "no failure";
    return found.error().text;
  }

  // Declared before `data_root_`, whose initializer reads its path; members are built in the order
  // they are declared.
  TempDir dir_;
  ScopedEnv data_root_{"LOCALAPPDATA", dir_.path().string()};
  Context context_ = generated_context();
  std::string key_;
  std::string embedded_{core::brand_text::embedded()};
};

// Nothing creates `bin` here, so the gate finds no uninstaller and the hook stays null whatever
// key the brand holds. The empty error output shows that this refusal is silent.
TEST_F(SetupTest, FindsWhatTheFrontIsBuiltFrom) {
  ::testing::internal::CaptureStderr();
  const auto found = find_setup(facts(embedded_));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  ASSERT_TRUE(found) << found.error().text;
  EXPECT_EQ(found->brand, *read_brand(embedded_));
  EXPECT_EQ(found->data_dir.path(), dir_ / found->brand.folder);
  EXPECT_EQ(found->target, platform::kPlatformName);
  EXPECT_EQ(found->update_hook, nullptr);
  EXPECT_FALSE(found->translocated);
}

// The cases follow the order of the steps in `find_setup`: versions, brand, data folder, program
// path. Each leaves the steps before its own in order, otherwise an earlier text would come back.
TEST_F(SetupTest, FailuresAreTheirTexts) {
  auto versions = facts(embedded_);
  versions.window_version = "0.3.3";
  EXPECT_EQ(failure(versions),
            "версия окна 0.3.3 и ядра 0.3.2 разошлись: соберите app/tools/bundle");

  const std::string unreadable = brand_with("name", "name = 5");
  EXPECT_EQ(failure(facts(unreadable)), "brand.toml: " + read_brand(unreadable).error().text);
  // Only the start is compared, as `rfind` from position 0 can match nowhere else. In "name = 5"
  // the value that is not a string stands at column 8.
  EXPECT_EQ(
      failure(facts(unreadable)).rfind("brand.toml: TOML parse error at line 4, column 8\n", 0),
      0u);

  // The temporary brand text lives until the end of the whole expression, so the view in the facts
  // is still valid while `find_setup` reads it.
  EXPECT_EQ(failure(facts(brand_with("app_id", "app_id = \"launcher\""))),
            "brand.toml: brand field breaks the rules: app_id");
  EXPECT_EQ(failure(facts(brand_with("build_keys", "build_keys = [\"AAAA\"]"))),
            "brand.toml: brand field breaks the rules: build_keys");

  {
    // A path that is not absolute counts as no folder. The override is confined to this block
    // because the program case below must get past the data folder step.
    ScopedEnv relative("LOCALAPPDATA", "AppData/Local");
    EXPECT_EQ(failure(facts(embedded_)), "система не назвала папку для данных программ");
    // The one the player is told of in words of its own.
    EXPECT_EQ(find_setup(facts(embedded_)).error().fault, StartFault::kNoDataFolder);
  }

  auto no_program = facts(embedded_);
  no_program.program = std::unexpected(std::string("No such file or directory"));
  EXPECT_EQ(failure(no_program), "No such file or directory");
}

TEST_F(SetupTest, HookOnlyWithAKeyAndAnUninstallerFileBesideTheProgram) {
  const proto::testing::ReleaseSigner signer;
  const std::string key = signer.update_key();
  const fs::path bin = dir_ / "bin";
  fs::create_directories(bin);
  enum class Beside { kNothing, kFile, kFolder };
  struct Case {
    std::string key;
    Beside beside;
    bool hook;
  };
  // The blank key is paired with a real file, and the real key with nothing or a folder, so each
  // refusal has one cause. The last case shows that spaces around the key neither close the gate
  // nor stop the hook from being built.
  const std::vector<Case> cases = {
      {"   ", Beside::kFile, false},           {key, Beside::kNothing, false},
      {key, Beside::kFolder, false},           {key, Beside::kFile, true},
      {"  " + key + " ", Beside::kFile, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << '"' << c.key << "\" " << static_cast<int>(c.beside));
    // Clears what the case before left, be it a file or a folder; when nothing is there, it does
    // nothing.
    fs::remove_all(bin / "uninstall.exe");
    if (c.beside == Beside::kFile) write_file(bin / "uninstall.exe", "");
    if (c.beside == Beside::kFolder) fs::create_directory(bin / "uninstall.exe");
    // The key goes both into the brand, which the gate reads, and into the settings the hook is
    // built from.
    const std::string brand = brand_with("update_key", "update_key = \"" + c.key + "\"");
    ::testing::internal::CaptureStderr();
    const auto found = find_setup(facts(brand, c.key));
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    ASSERT_TRUE(found) << found.error().text;
    EXPECT_EQ(found->update_hook != nullptr, c.hook);
  }
}

// The uninstaller is present and the key is not blank, so the gate opens and it is the making of
// the hook that fails. The search must still succeed, with a null hook and the reason printed.
TEST_F(SetupTest, AHookThatCannotBeBuiltIsReportedAndSetupGoesOn) {
  fs::create_directories(dir_ / "bin");
  write_file(dir_ / "bin/uninstall.exe", "");
  // A key that passes the brand's rule but is no minisign key.
  const std::string key = proto::testing::base64("untrusted comment: x\nAAAA\n");
  ::testing::internal::CaptureStderr();
  const auto found =
      find_setup(facts(brand_with("update_key", "update_key = \"" + key + "\""), key));
  const std::string printed = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(found) << found.error().text;
  EXPECT_EQ(found->update_hook, nullptr);
  // Only the fixed start of the line is checked; the reason after it comes from the hook's own
  // error.
  EXPECT_EQ(printed.rfind("Ортег: модуль обновлений не готов: ", 0), 0u) << printed;
  EXPECT_EQ(printed.back(), '\n');
}

}  // namespace
}  // namespace app::main
