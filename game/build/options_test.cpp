/*
 * Checks the option merges at two levels. The table and line-ending tests call the pure text
 * functions directly, with no file involved. The fixture tests build an instance folder in a
 * temporary directory, set up what already stands there, run `write_options`, and read the files
 * back. Some of them pass a `FaultyEnv` instead of the system environment, to count file
 * operations or make one fail. Expected texts are compared whole, so line order, endings and a
 * byte order mark count as much as the values.
 */
#include "game/build/options.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "core/testing/faulty_env.h"
#include "core/testing/os_error.h"
#include "core/testing/system_probe.h"
#include "core/testing/temp_dir.h"

namespace game::options {
namespace {

namespace fs = std::filesystem;
using core::testing::FaultyEnv;
using core::testing::Op;
using core::testing::read_file;
using core::testing::TempDir;
using platform::files::IoError;
using platform::files::IoKind;

// Makes the parent folders first, because the fixture creates only the instance folder itself and
// a path such as "game/options.txt" needs "game" to exist.
void put(const fs::path& path, std::string_view content) {
  fs::create_directories(path.parent_path());
  core::testing::write_file(path, content);
}

// Chooses which of the two merge functions a table row goes through.
enum class Kind { Options, Config };

TEST(Merge, KeepsWhatItDoesNotSetByteForByte) {
  struct Case {
    const char* name;
    Kind kind;
    std::string text;
    proto::Options keys;
    std::string want;
  };
  // Kept as a separate string and joined with `+`: a hex escape takes in every hex digit that
  // follows, so writing "fov", "b" or "a" straight after it in one literal would change the last
  // byte.
  const std::string bom = "\xEF\xBB\xBF";
  const Case cases[] = {
      // options.txt
      {"an empty file gets the keys in order",
       Kind::Options,
       "",
       {{"b", "2"}, {"a", "1"}},
       "a:1\nb:2\n"},
      {"nothing set, nothing written", Kind::Options, "", {}, ""},
      {"kept keys, a forced key replaced, CRLF kept",
       Kind::Options,
       "fov:70\r\nrenderDistance:12\r\n",
       {{"renderDistance", "8"}},
       "fov:70\r\nrenderDistance:8\r\n"},
      {"one CRLF makes every ending CRLF", Kind::Options, "a:1\nb:2\r\n", {}, "a:1\r\nb:2\r\n"},
      {"the same key twice: the first set, the second dropped",
       Kind::Options,
       "a:1\nb:2\na:3\n",
       {{"a", "9"}},
       "a:9\nb:2\n"},
      {"a last line without an ending gets one", Kind::Options, "a:1\nb:2", {}, "a:1\nb:2\n"},
      {"a key not there is appended", Kind::Options, "a:1", {{"z", "0"}}, "a:1\nz:0\n"},
      {"a blank before the colon is another key",
       Kind::Options,
       "fov :70\n",
       {{"fov", "90"}},
       "fov :70\nfov:90\n"},
      {"the key ends at the first colon",
       Kind::Options,
       "key:a:b\n",
       {{"key", "c:d"}},
       "key:c:d\n"},
      {"blank lines and unknown lines stay",
       Kind::Options,
       "x\n\ny:1\n",
       {{"y", "2"}},
       "x\n\ny:2\n"},
      {"a BOM stays in front and out of the key",
       Kind::Options,
       bom + "fov:70\r\nb:1\r\n",
       {{"fov", "90"}},
       bom + "fov:90\r\nb:1\r\n"},
      {"a BOM alone", Kind::Options, bom, {{"a", "1"}}, bom + "a:1\n"},
      {"a BOM elsewhere is text",
       Kind::Options,
       "a:1\n" + bom + "b:2\n",
       {{"b", "3"}},
       "a:1\n" + bom + "b:2\nb:3\n"},
      {"Cyrillic values pass unchanged", Kind::Options, "lang:en\n", {{"lang", "ру"}}, "lang:ру\n"},
      // forced configuration files
      {"keys set above the section, missing ones before it",
       Kind::Config,
       "a = 1\n[section]\nb = 2\n",
       {{"a", "3"}, {"c", "4"}},
       "a = 3\nc = 4\n[section]\nb = 2\n"},
      {"a key only inside a section is added above and kept inside",
       Kind::Config,
       "[s]\nc = 1\n",
       {{"c", "4"}},
       "c = 4\n[s]\nc = 1\n"},
      {"an indented bracket opens the section",
       Kind::Config,
       "x = 1\n  [s]\nx = 2\n",
       {{"x", "5"}},
       "x = 5\n  [s]\nx = 2\n"},
      {"blanks around the key do not matter",
       Kind::Config,
       "  key\t=  old\r\n",
       {{"key", "new"}},
       "key = new\r\n"},
      {"a line without = is kept", Kind::Config, "# note\n", {{"a", "1"}}, "# note\na = 1\n"},
      {"the same key twice in a config", Kind::Config, "a=1\na = 2\n", {{"a", "3"}}, "a = 3\n"},
      {"a config with a BOM", Kind::Config, bom + "a = 1\n", {{"a", "2"}}, bom + "a = 2\n"},
      {"a config without a final ending",
       Kind::Config,
       "a = 1\n[s]\nb = 2",
       {},
       "a = 1\n[s]\nb = 2\n"},
  };
  for (const auto& c : cases) {
    // Names the row in a failure message; without it every failing row would report the same line.
    SCOPED_TRACE(c.name);
    const std::string got =
        c.kind == Kind::Options ? merge_options(c.text, c.keys) : merge_config(c.text, c.keys);
    EXPECT_EQ(got, c.want);
  }
}

// A lone "\r" is not an ending, so "a\rb\n" still gives "\n", while a single "\r\n" after a plain
// "\n" is enough to switch the whole text.
TEST(LineEnding, IsCrLfWhenTheTextHoldsOneAnywhere) {
  EXPECT_EQ(line_ending(""), "\n");
  EXPECT_EQ(line_ending("a\nb\n"), "\n");
  EXPECT_EQ(line_ending("a\rb\n"), "\n");
  EXPECT_EQ(line_ending("a\nb\r\n"), "\r\n");
}

class WriteOptionsTest : public ::testing::Test {
 protected:
  // "renderDistance" is in both the medium preset (12) and the forced options (8), so a test can
  // tell which one won. `platform` starts with no forced configuration files; a test that needs
  // some sets them before calling `write`.
  WriteOptionsTest() {
    fs::create_directories(instance);
    manifest.presets = {{proto::PresetId::kLow, {{"graphics", "0"}}},
                        {proto::PresetId::kMedium, {{"graphics", "1"}, {"renderDistance", "12"}}}};
    manifest.forced_options = {{"renderDistance", "8"}, {"server", "on"}};
  }

  // Passes the members as they stand at the call, so tests may change `platform` or even
  // `instance` first.
  std::expected<void, IoError> write(const proto::Preset* preset,
                                     const core::Env& env = core::Env::system()) {
    return write_options(env, instance, manifest, platform, preset);
  }

  // Must stay declared before `instance`, whose initializer uses it; members are initialized in
  // declaration order.
  TempDir tmp;
  fs::path instance = tmp / "instance";
  proto::Manifest manifest;
  proto::Platform platform;
};

// The preset merge yields "graphics:1" and "renderDistance:12"; the forced merge then rewrites the
// second line in place to 8 and appends "server:on".
TEST_F(WriteOptionsTest, FreshInstanceGetsThePresetAndTheForcedOptions) {
  platform.forced_config = {{"config/mod.cfg", {{"limit", "4"}}}};

  ASSERT_TRUE(write(&manifest.presets[1]));

  // The forced value wins over the preset's.
  EXPECT_EQ(read_file(instance / kOptionsFile), "graphics:1\nrenderDistance:8\nserver:on\n");
  EXPECT_EQ(read_file(instance / "config/mod.cfg"), "limit = 4\n");
}

// With a null preset only the forced options are merged, so no "graphics" line appears. The
// appended "server:on" takes the file's "\r\n" as well.
TEST_F(WriteOptionsTest, ThePlayersLinesStayWithoutAPreset) {
  put(instance / kOptionsFile, "fov:70\r\nrenderDistance:16\r\n");

  ASSERT_TRUE(write(nullptr));

  EXPECT_EQ(read_file(instance / kOptionsFile), "fov:70\r\nrenderDistance:8\r\nserver:on\r\n");
}

TEST_F(WriteOptionsTest, AFileWithNothingToChangeIsNotWritten) {
  platform.forced_config = {{"mod.cfg", {{"a", "1"}}}};
  put(instance / kOptionsFile, "renderDistance:8\nserver:on\n");
  put(instance / "mod.cfg", "a = 1\n");
  // Whole seconds, which every system keeps as they are.
  const auto old = std::chrono::floor<std::chrono::seconds>(fs::file_time_type::clock::now() -
                                                            std::chrono::hours(24 * 365));
  fs::last_write_time(instance / kOptionsFile, old);
  fs::last_write_time(instance / "mod.cfg", old);
  // No fault is set here; it serves only to count calls.
  FaultyEnv env;

  ASSERT_TRUE(write(nullptr, env));

  EXPECT_EQ(fs::last_write_time(instance / kOptionsFile), old);
  EXPECT_EQ(fs::last_write_time(instance / "mod.cfg"), old);
  // Backs up the time checks: an atomic write puts its file in place by a rename, so none at all
  // means neither file was rewritten.
  EXPECT_EQ(env.files().calls(Op::Rename), 0);
}

// A missing file and an empty key set merge to empty text, which equals what was read, so `update`
// has nothing to write.
TEST_F(WriteOptionsTest, AForcedConfigWithoutKeysIsNotMade) {
  platform.forced_config = {{"empty.cfg", {}}};

  ASSERT_TRUE(write(nullptr));

  EXPECT_FALSE(fs::exists(instance / "empty.cfg"));
}

TEST_F(WriteOptionsTest, AFolderOrLinkAtTheFileIsReplacedAndALinkTargetKept) {
  platform.forced_config = {{"mod.cfg", {{"a", "1"}}}};
  // Creating "inner.txt" beneath the options path turns "options.txt" itself into a folder that
  // isn't empty.
  put(instance / kOptionsFile / "inner.txt", "a folder where the file must be");
  put(tmp / "outside.cfg", "a = 9\n");
  // Where links can't be seen, "mod.cfg" is simply missing and the checks below still hold. The
  // skip comes last so that the folder half is tested either way.
  const bool links = core::testing::links_are_seen();
  if (links) core::testing::make_symlink(tmp / "outside.cfg", instance / "mod.cfg");

  ASSERT_TRUE(write(nullptr));

  EXPECT_EQ(read_file(instance / kOptionsFile), "renderDistance:8\nserver:on\n");
  EXPECT_FALSE(fs::is_symlink(instance / "mod.cfg"));
  EXPECT_EQ(read_file(instance / "mod.cfg"), "a = 1\n");
  // Had the link been followed, this file would now read "a = 1".
  EXPECT_EQ(read_file(tmp / "outside.cfg"), "a = 9\n");
  if (!links) GTEST_SKIP() << "only the folder was tried: " << core::testing::kLinksUnseen;
}

// The single byte 0xFF becomes the three bytes of U+FFFD. The file is written back at all because
// the forced options are added to it.
TEST_F(WriteOptionsTest, IllFormedBytesAreReadAsReplacementCharacters) {
  put(instance / kOptionsFile, "name:\xFF\n");

  ASSERT_TRUE(write(nullptr));

  EXPECT_EQ(read_file(instance / kOptionsFile), "name:\xEF\xBF\xBD\nrenderDistance:8\nserver:on\n");
}

TEST_F(WriteOptionsTest, TheFirstFailureEndsItAndWhatWasWrittenStays) {
  platform.forced_config = {{"first.cfg", {{"a", "1"}}}, {"second.cfg", {{"b", "2"}}}};
  FaultyEnv env;
  // The files go in the order options file, "first.cfg", "second.cfg", so failing the rename of
  // the middle one shows both sides: the earlier file stays and the later one is never begun.
  env.files().fail(Op::Rename, "first.cfg", IoError::from_errno(core::testing::os_error::kNoSpace));

  const auto result = write(nullptr, env);

  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind, IoKind::StorageFull);
  EXPECT_TRUE(fs::exists(instance / kOptionsFile));
  EXPECT_FALSE(fs::exists(instance / "first.cfg"));
  EXPECT_FALSE(fs::exists(instance / "second.cfg"));
}

// A pipe at the options file or at a forced configuration file holds none of the player's
// settings: it is replaced by the merged file, as a folder there is, and never opened, so the
// install (which holds the game folder's lock) does not wait for a writer.
TEST_F(WriteOptionsTest, APipeAtAFileIsReplacedWithoutWaiting) {
#ifdef _WIN32
  GTEST_SKIP() << "a named pipe inside a folder is Linux only";
#else
  struct Case {
    std::string_view relative;
    std::string written;
  };
  for (const auto& [relative, written] : std::vector<Case>{
           {kOptionsFile, "renderDistance:8\nserver:on\n"}, {"config/mod.cfg", "a = 1\n"}}) {
    // Each round gets its own folder, so the files written for one pipe can't affect the other.
    TempDir own;
    instance = own / "instance";
    platform.forced_config = {{"config/mod.cfg", {{"a", "1"}}}};
    fs::create_directories(instance / "game");
    fs::create_directories(instance / "config");
    core::testing::make_fifo(instance / relative);
    // Declared outside the lambda so that the outcome can be checked once the guarded call has
    // ended.
    std::expected<void, IoError> result;
    ASSERT_TRUE(core::testing::ends_without_writer({instance / relative}, [&] {
      result = write(nullptr);
    })) << relative;
    ASSERT_TRUE(result) << relative << ": " << result.error().text;
    // `symlink_status` doesn't follow links, so this looks at the entry itself, and before the
    // read below, which would block on a pipe.
    EXPECT_EQ(fs::symlink_status(instance / relative).type(), fs::file_type::regular) << relative;
    EXPECT_EQ(read_file(instance / relative), written) << relative;
  }
#endif
}

// The player's or the game's file is read only up to a bound: one byte past it is an error, and
// the file is neither read whole nor written back.
TEST_F(WriteOptionsTest, AFilePastTheLimitIsRefusedAndLeftAsItIs) {
  struct Case {
    std::uint64_t size;
    bool refused;
  };
  // The two sizes sit on either side of the bound: exactly `kMaxFileBytes` is still merged.
  for (const auto& [size, refused] :
       std::vector<Case>{{kMaxFileBytes, false}, {kMaxFileBytes + 1, true}}) {
    // Lines the merge keeps, so only the forced keys are added when it is read.
    std::string big(size, 'x');
    // Breaks the text into lines of 99 "x" and a newline. With no ":" in it, a whole line counts
    // as its key and matches no forced option.
    for (std::size_t i = 99; i < big.size(); i += 100) big[i] = '\n';
    put(instance / kOptionsFile, big);
    const auto result = write(nullptr);
    EXPECT_EQ(result.has_value(), !refused) << size;
    if (refused) {
      EXPECT_EQ(fs::file_size(instance / kOptionsFile), size);
    } else {
      // At the limit, 4194304 bytes leave a last line of 4 "x" without an ending; it gains one,
      // and two forced lines follow, so the file must grow.
      EXPECT_GT(fs::file_size(instance / kOptionsFile), size);
    }
  }
}

// From `instance`, "../escaped.cfg" would land directly in `tmp`, which is where the last check
// looks for it.
TEST_F(WriteOptionsTest, APathTheBuildMayNotNameIsRefused) {
  platform.forced_config = {{"../escaped.cfg", {{"a", "1"}}}};

  const auto result = write(nullptr);

  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind, IoKind::InvalidInput);
  EXPECT_FALSE(fs::exists(tmp / "escaped.cfg"));
}

}  // namespace
}  // namespace game::options
