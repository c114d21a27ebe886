// The manifest rules, the platform rules and the rules of steps and the launch command.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "proto/json.h"
#include "proto/manifest.h"
#include "proto/testing/manifest_sample.h"

namespace proto::manifest {
namespace {

using nlohmann::ordered_json;
using Change = std::function<void(ordered_json& manifest, ordered_json& platform)>;

// One row of a table: expect_verdicts runs `change` through verdict and compares the answer with
// `expected`, while `what` only labels a failure. `expected` owns its text because some rows put
// it together at run time, such as a message ending in a name of 33 bytes.
struct Case {
  std::string_view what;
  Change change;
  std::string expected;  // the rule's message, or "ok"
};

// The verdict of the rules on the sample manifest after `change`, which gets the manifest and
// its "linux-x86_64" platform. Adding a platform moves the others (an ordered JSON object is a
// vector), so a change copies the platform before it adds one.
std::string verdict(const Change& change) {
  ordered_json doc = testing::sample_manifest();
  // The platform is passed as a reference into `doc`, so a change can edit either argument and
  // both edits reach the same document.
  change(doc, doc["platforms"][std::string(testing::kLinuxPlatform)]);
  auto manifest = json::decode<Manifest>(doc.dump());
  // The changed document goes through the reader before the rules see it. A change that the reader
  // refuses gets this prefix, so it cannot be mistaken for a rule's message.
  if (!manifest) return "does not decode: " + manifest.error().message;
  auto checked = check_manifest_rules(*manifest);
  return checked ? "ok" : checked.error();
}

void expect_verdicts(std::span<const Case> cases) {
  // A mismatch is not fatal, so the remaining rows still run, and the label tells which one
  // failed.
  for (const Case& c : cases) EXPECT_EQ(verdict(c.change), c.expected) << c.what;
}

// Counts copies of `text`, not bytes. Cyrillic letters take two bytes in UTF-8, so 128 copies of
// one fill 256 bytes and 32 copies fill 64. The rows use this to show that the limits are in
// bytes.
std::string repeat(std::string_view text, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += text;
  return out;
}

// Makes a file entry that is complete for the reader: `exec` is left out and reads as false. The
// size is fixed and the digest comes from the path, so entries with different paths have different
// digests. Without a source given, the file comes from the distribution.
ordered_json file(std::string_view path, std::string_view policy,
                  ordered_json source = {{"kind", "dist"}}) {
  return {{"path", path},
          {"size", 10},
          {"sha256", hash::sha256_hex(path).value().string()},
          {"policy", policy},
          {"source", std::move(source)}};
}

// The source of a file made by a step. The rules want that step to exist and to list the file
// among its outputs with the same size and digest.
ordered_json derived(std::string_view step) { return {{"kind", "derived"}, {"step", step}}; }

// Makes a step with no arguments and no inputs; `jvm_args` is left out because it has a default.
// Without `outputs` the step produces nothing, which the rules accept.
ordered_json step(std::string_view id, std::string_view tool,
                  ordered_json outputs = ordered_json::array()) {
  return {{"id", id},
          {"tool", tool},
          {"args", ordered_json::array()},
          {"inputs", ordered_json::array()},
          {"outputs", std::move(outputs)}};
}

// Copies path, size and digest from a file entry, so the output agrees with the file on all that
// is compared between them.
ordered_json output_of(const ordered_json& file) {
  return {{"path", file["path"]}, {"size", file["size"]}, {"sha256", file["sha256"]}};
}

constexpr std::string_view kL = "linux-x86_64";

// The baseline for the tables below: since the unchanged sample passes, a message in another row
// comes from that row's change.
TEST(ManifestRules, TheSamplePassesOnEveryPlatform) {
  EXPECT_EQ(verdict([](ordered_json&, ordered_json&) {}), "ok");
}

// At this level a message is the name of the broken part alone; a bad platform name is also
// quoted. Many rows come in pairs around a limit, such as a build id of 32 bytes, which passes,
// and one of 33, which does not.
TEST(ManifestRules, ManifestLevelRulesInOrder) {
  const Case cases[] = {
      {"format", [](auto& m, auto&) { m["format"] = 2; }, "format"},
      {"format before build",
       [](auto& m, auto&) {
         // Breaks two parts at once, so the answer shows which is looked at first.
         m["format"] = 0;
         m["build"]["version"] = 0;
       },
       "format"},
      {"build id case", [](auto& m, auto&) { m["build"]["id"] = "S0-build"; }, "build"},
      {"build id empty", [](auto& m, auto&) { m["build"]["id"] = ""; }, "build"},
      {"build id long", [](auto& m, auto&) { m["build"]["id"] = std::string(33, 'a'); }, "build"},
      {"build id 32", [](auto& m, auto&) { m["build"]["id"] = std::string(32, 'a'); }, "ok"},
      {"build version 0", [](auto& m, auto&) { m["build"]["version"] = 0; }, "build"},
      {"min 0", [](auto& m, auto&) { m["memory"]["min_mb"] = 0; }, "memory"},
      {"recommended above max", [](auto& m, auto&) { m["memory"]["recommended_mb"] = 16385; },
       "memory"},
      {"min above recommended", [](auto& m, auto&) { m["memory"]["min_mb"] = 4097; }, "memory"},
      {"all equal",
       [](auto& m, auto&) {
         // The three sizes may be equal, and the largest 32-bit value is allowed: the rules ask
         // for a minimum above 0 and an order without decrease, nothing more.
         m["memory"] = {
             {"min_mb", 4294967295u}, {"recommended_mb", 4294967295u}, {"max_mb", 4294967295u}};
       },
       "ok"},
      {"two medium presets", [](auto& m, auto&) { m["presets"][0]["id"] = "medium"; }, "presets"},
      {"no presets", [](auto& m, auto&) { m["presets"] = ordered_json::array(); }, "ok"},
      {"option key with a space",
       [](auto& m, auto&) { m["presets"][1]["options"]["render distance"] = "1"; }, "presets"},
      {"option key of 65 bytes",
       [](auto& m, auto&) { m["presets"][1]["options"][std::string(65, 'k')] = "1"; }, "presets"},
      {"option key of 64 bytes",
       [](auto& m, auto&) { m["presets"][1]["options"][std::string(64, 'k')] = "1"; }, "ok"},
      {"empty option key", [](auto& m, auto&) { m["presets"][2]["options"][""] = "1"; }, "presets"},
      {"option value of 256 bytes",
       [](auto& m, auto&) { m["presets"][0]["options"]["a"] = std::string(256, 'v'); }, "ok"},
      {"option value of 257 bytes",
       [](auto& m, auto&) { m["presets"][0]["options"]["a"] = std::string(257, 'v'); }, "presets"},
      {"Cyrillic option value of 128 letters",
       [](auto& m, auto&) { m["presets"][0]["options"]["a"] = repeat("р", 128); }, "ok"},
      {"option value with a tab", [](auto& m, auto&) { m["presets"][0]["options"]["a"] = "a\tb"; },
       "presets"},
      {"option value with U+0085",
       [](auto& m, auto&) { m["presets"][0]["options"]["a"] = "a\u0085"; }, "presets"},
      {"256 options",
       [](auto& m, auto&) {
         // The sample's first preset already holds two options, so 254 new keys bring it to 256,
         // the largest count allowed. The values are empty, which is allowed too.
         for (int i = 0; i < 254; ++i) m["presets"][0]["options"]["k" + std::to_string(i)] = "";
       },
       "ok"},
      {"257 options",
       [](auto& m, auto&) {
         // One key more: 2 + 255 = 257, just over the limit.
         for (int i = 0; i < 255; ++i) m["presets"][0]["options"]["k" + std::to_string(i)] = "";
       },
       "presets"},
      {"forced option key", [](auto& m, auto&) { m["forced_options"]["a:b"] = "1"; },
       "forced_options"},
      {"forced option line feed", [](auto& m, auto&) { m["forced_options"]["lang"] = "ru\n"; },
       "forced_options"},
      {"eight packs",
       [](auto& m, auto&) {
         // The sample has two packs, so six more make eight, the limit. They all have the same
         // name, so repeated names are accepted.
         for (int i = 0; i < 6; ++i) m["packs"].push_back("p");
       },
       "ok"},
      {"nine packs",
       [](auto& m, auto&) {
         // 2 + 7 = 9 packs, one too many.
         for (int i = 0; i < 7; ++i) m["packs"].push_back("p");
       },
       "packs"},
      {"empty pack name", [](auto& m, auto&) { m["packs"][0] = ""; }, "packs"},
      {"pack of 64 bytes", [](auto& m, auto&) { m["packs"][0] = repeat("ж", 32); }, "ok"},
      {"pack of 65 bytes", [](auto& m, auto&) { m["packs"][0] = repeat("ж", 32) + "!"; }, "packs"},
      {"pack with a control", [](auto& m, auto&) { m["packs"][0] = "a\u007f"; }, "packs"},
      {"no platforms", [](auto& m, auto&) { m["platforms"] = ordered_json::object(); },
       "platforms"},
      {"eight platforms",
       [](auto& m, auto& p) {
         // The copy must come first, because adding a platform can move the entry `p` refers to.
         // Two sample platforms and six copies make eight, the limit.
         const ordered_json copy = p;
         for (int i = 0; i < 6; ++i) m["platforms"]["p" + std::to_string(i)] = copy;
       },
       "ok"},
      {"nine platforms",
       [](auto& m, auto& p) {
         // 2 + 7 = 9 platforms. The message has no name after it, as the count is wrong and not a
         // single platform.
         const ordered_json copy = p;
         for (int i = 0; i < 7; ++i) m["platforms"]["p" + std::to_string(i)] = copy;
       },
       "platforms"},
      {"upper-case platform name",
       [](auto& m, auto& p) {
         // The platform's content is a valid copy, so only the upper-case letter in its name is
         // left to refuse.
         const ordered_json copy = p;
         m["platforms"]["Windows"] = copy;
       },
       "platforms: Windows"},
      {"empty platform name",
       [](auto& m, auto& p) {
         // An empty name is quoted like others, which leaves nothing after the colon and the
         // space.
         const ordered_json copy = p;
         m["platforms"][""] = copy;
       },
       "platforms: "},
      {"platform name of 33 bytes",
       [](auto& m, auto& p) {
         // One byte over the limit for platform names; the next row takes 32 bytes and passes.
         const ordered_json copy = p;
         m["platforms"][std::string(33, 'x')] = copy;
       },
       "platforms: " + std::string(33, 'x')},
      {"platform name of 32 bytes",
       [](auto& m, auto& p) {
         const ordered_json copy = p;
         m["platforms"][std::string(32, 'x')] = copy;
       },
       "ok"},
      {"platform name with a dot",
       [](auto& m, auto& p) {
         const ordered_json copy = p;
         m["platforms"]["linux.x86"] = copy;
       },
       "platforms: linux.x86"},
  };
  expect_verdicts(cases);
}

TEST(ManifestRules, PlatformsAreJudgedInByteOrderOfTheirNames) {
  const auto break_platform = [](ordered_json& platform) {
    // An empty file list is refused by the earliest platform rule, so a broken platform answers
    // with its name and ".files" and nothing more specific.
    platform["files"] = ordered_json::array();
  };
  EXPECT_EQ(verdict([&](auto& m, auto& p) {
              // Windows is broken first and Linux second, yet Linux is reported: the order of the
              // names decides, not the order of the edits.
              break_platform(m["platforms"]["windows-x86_64"]);
              break_platform(p);
            }),
            "linux-x86_64.files");
  EXPECT_EQ(verdict([&](auto& m, auto&) { break_platform(m["platforms"]["windows-x86_64"]); }),
            "windows-x86_64.files");
  // "Z" sorts before "a": its bad name is reported before the broken platform "a".
  EXPECT_EQ(verdict([&](auto& m, auto& p) {
              const ordered_json copy = p;
              m["platforms"]["a"] = copy;
              // The platform is looked up again by name and not kept as a reference, since the
              // additions around it can move the entries.
              break_platform(m["platforms"]["a"]);
              m["platforms"]["Z"] = copy;
            }),
            "platforms: Z");
  EXPECT_EQ(verdict([&](auto& m, auto& p) {
              const ordered_json copy = p;
              m["platforms"]["a"] = copy;
              break_platform(m["platforms"]["a"]);
              m["platforms"]["b"] = copy;
              // "b" breaks at a later rule than "a" does. Only the first broken platform is
              // reported, so the strict folder "/x" does not show up.
              m["platforms"]["b"]["strict_dirs"] = {"/x"};
            }),
            "a.files");
}

// The added paths clash with files the sample already has, such as mods/example.jar. The message
// quotes the path that was added and tells the three clashes apart: the same file, a folder
// spelled in another case, and a file standing where a folder is needed.
TEST(ManifestRules, FileListAndPaths) {
  const Case cases[] = {
      {"no files", [](auto&, auto& p) { p["files"] = ordered_json::array(); },
       "linux-x86_64.files"},
      {"bad path", [](auto&, auto& p) { p["files"][4]["path"] = "mods/../x.jar"; },
       "linux-x86_64.files: mods/../x.jar: dot segment"},
      {"duplicate ignoring case",
       [](auto&, auto& p) { p["files"].push_back(file("Mods/Example.jar", "managed")); },
       "linux-x86_64.files: Mods/Example.jar: duplicate path (ignoring case)"},
      {"folder spelled two ways",
       [](auto&, auto& p) { p["files"].push_back(file("Mods/other.jar", "managed")); },
       "linux-x86_64.files: Mods/other.jar: folder spelled in two ways (differing by case)"},
      {"file used as a folder",
       [](auto&, auto& p) { p["files"].push_back(file("options-default.txt/x", "managed")); },
       "linux-x86_64.files: options-default.txt/x: path goes through another file"},
  };
  expect_verdicts(cases);

  // The largest file list, built as records: the limit is inclusive.
  auto platform = json::decode<Platform>(testing::sample_platform().dump());
  ASSERT_TRUE(platform) << platform.error().message;
  // The fifth file is a managed one from the distribution, with no step or address to keep in
  // agreement, so only its path has to change from copy to copy.
  FileEntry extra = platform->files[4];
  while (platform->files.size() < kMaxFiles) {
    // The list's current length goes into the name, and it grows with each round, so no two added
    // paths are alike.
    extra.path = "extra/f" + std::to_string(platform->files.size());
    platform->files.push_back(extra);
  }
  // Exactly kMaxFiles entries pass. The second argument is the platform's name, used as the prefix
  // of the message below.
  EXPECT_TRUE(check_platform_rules(*platform, "x"));
  platform->files.push_back(extra);
  // `extra` still carries the last path used, so the new entry gets its own. That leaves the count
  // as the only thing wrong, and the message names no path.
  platform->files.back().path = "extra/last";
  EXPECT_EQ(check_platform_rules(*platform, "x").error(), "x.files");
}

TEST(ManifestRules, StrictFolders) {
  const Case cases[] = {
      {"no strict folders",
       [](auto&, auto& p) {
         // An empty list is accepted by itself, but a step's tool and the Java program must lie in
         // a strict folder. The steps are dropped, and the file made by one becomes a plain file,
         // so the check gets as far as the launch command and stops at `java`.
         p["strict_dirs"] = ordered_json::array();
         p["steps"] = ordered_json::array();
         p["files"][3]["source"] = {{"kind", "dist"}};
       },
       "linux-x86_64.launch.java"},
      {"listed twice in two cases", [](auto&, auto& p) { p["strict_dirs"].push_back("Runtime"); },
       "linux-x86_64.strict_dirs: Runtime"},
      {"listed twice", [](auto&, auto& p) { p["strict_dirs"].push_back("mods"); },
       "linux-x86_64.strict_dirs: mods"},
      {"bad path", [](auto&, auto& p) { p["strict_dirs"][0] = "runtime/"; },
       "linux-x86_64.strict_dirs: runtime/"},
      {"absolute", [](auto&, auto& p) { p["strict_dirs"][0] = "C:/runtime"; },
       "linux-x86_64.strict_dirs: C:/runtime"},
      {"spelled otherwise", [](auto&, auto& p) { p["strict_dirs"][2] = "Mods"; },
       "linux-x86_64.strict_dirs: Mods: spelled otherwise in files"},
      {"a file whose folder begins with the folder's name is not inside it",
       [](auto&, auto& p) {
         // "extra" and "extra-files/a" share their first letters, but a path is inside a folder
         // only if a slash follows the folder's name.
         p["files"].push_back(file("extra-files/a", "managed"));
         p["strict_dirs"].push_back("extra");
       },
       "ok"},
      {"holding no file", [](auto&, auto& p) { p["strict_dirs"].push_back("shaderpacks"); }, "ok"},
  };
  expect_verdicts(cases);
  EXPECT_EQ(verdict([](auto&, auto& p) {
              // Adds a hundred folders under one parent. "extra/org/example/lib5" is spelled as
              // the files spell it and passes; the second folder differs only by the capital in
              // "Example" and is the one reported.
              for (int i = 0; i < 100; ++i)
                p["files"].push_back(
                    file("extra/org/example/lib" + std::to_string(i) + "/a.jar", "strict"));
              p["strict_dirs"].push_back("extra/org/example/lib5");
              p["strict_dirs"].push_back("extra/org/Example/lib7");
            }),
            "linux-x86_64.strict_dirs: extra/org/Example/lib7: spelled otherwise in files");
}

// Strict folders the install could never make hold the build: it would remove one of the
// build's own files or folders (or the player's seed file) on every round.
TEST(ManifestRules, StrictFoldersThatMeetAnotherStrictFolderOrAFile) {
  const Case cases[] = {
      {"inside an earlier one", [](auto&, auto& p) { p["strict_dirs"].push_back("mods/sub"); },
       "linux-x86_64.strict_dirs: mods/sub"},
      {"inside an earlier one, another case",
       [](auto&, auto& p) { p["strict_dirs"].push_back("MODS/sub"); },
       "linux-x86_64.strict_dirs: MODS/sub"},
      {"deep inside an earlier one",
       [](auto&, auto& p) { p["strict_dirs"].push_back("libraries/org/example"); },
       "linux-x86_64.strict_dirs: libraries/org/example"},
      {"around an earlier one: the later is reported",
       [](auto&, auto& p) { p["strict_dirs"].insert(p["strict_dirs"].begin(), "mods/sub"); },
       "linux-x86_64.strict_dirs: mods"},
      {"around an earlier one, another case",
       [](auto&, auto& p) {
         // The inner folder stands before the one around it, and they differ by case. The outer
         // "libraries" comes later, so it is the one reported.
         p["strict_dirs"] = {"runtime", "Libraries/org", "libraries", "mods"};
       },
       "linux-x86_64.strict_dirs: libraries"},
      {"beside one whose name begins it",
       [](auto&, auto& p) {
         // These names begin like "mods" or are the beginning of it, but none lies inside another,
         // so all of them are allowed.
         p["strict_dirs"].push_back("mod");
         p["strict_dirs"].push_back("mods2");
         p["strict_dirs"].push_back("mods-extra/sub");
       },
       "ok"},
      {"a file's path", [](auto&, auto& p) { p["strict_dirs"].push_back("options-default.txt"); },
       "linux-x86_64.strict_dirs: options-default.txt"},
      {"a file's path in another case",
       [](auto&, auto& p) {
         // The file "Extra" and the strict folder "extra" differ by case only and still count as
         // the same path.
         p["files"].push_back(file("Extra", "managed"));
         p["strict_dirs"].push_back("extra");
       },
       "linux-x86_64.strict_dirs: extra"},
      {"through the seed file",
       [](auto&, auto& p) { p["strict_dirs"].push_back("config/game.cfg/sub"); },
       "linux-x86_64.strict_dirs: config/game.cfg/sub"},
      {"deep under a file",
       [](auto&, auto& p) { p["strict_dirs"].push_back("Options-default.txt/a/b"); },
       "linux-x86_64.strict_dirs: Options-default.txt/a/b"},
      {"a step's output",
       [](auto&, auto& p) {
         // The output of a step is also in the file list, so its path is a file's path like any
         // other. The folder "libraries" is left out here, as the overlap with it would be another
         // reason to refuse.
         p["strict_dirs"] = {"runtime", "libraries/patched.jar", "mods"};
       },
       "linux-x86_64.strict_dirs: libraries/patched.jar"},
  };
  expect_verdicts(cases);
}

// A forced configuration file that is a strict folder, or stands on the way to one, is a file
// the install writes where the layout makes a folder: one of the two always undoes the other.
TEST(ManifestRules, ForcedConfigurationAtOrAboveAStrictFolder) {
  // Gives the entry one key, because an entry without keys is refused for that reason alone.
  const auto config = [](std::string_view path) {
    return ordered_json{{"path", path}, {"keys", {{"a", "1"}}}};
  };
  const Case cases[] = {
      {"a strict folder holding no file",
       [&](auto&, auto& p) {
         // No file of the sample lies in "shaderpacks", so the clash can be found only by
         // comparing with the strict folders themselves, not with the files' folders.
         p["strict_dirs"].push_back("shaderpacks");
         p["forced_config"].push_back(config("shaderpacks"));
       },
       "linux-x86_64.forced_config: shaderpacks"},
      {"a strict folder in another case",
       [&](auto&, auto& p) {
         // The two spellings differ by case only; the message quotes the configuration file's own.
         p["strict_dirs"].push_back("shaderpacks");
         p["forced_config"].push_back(config("ShaderPacks"));
       },
       "linux-x86_64.forced_config: ShaderPacks"},
      {"on the way to a strict folder",
       [&](auto&, auto& p) {
         // "Extra" would be a file exactly where the strict folder "extra/strict/deep" needs its
         // first parent, again with case ignored.
         p["strict_dirs"].push_back("extra/strict/deep");
         p["forced_config"].push_back(config("Extra"));
       },
       "linux-x86_64.forced_config: Extra"},
      {"on the way, two folders up",
       [&](auto&, auto& p) {
         // The same clash one level lower: "extra/strict" is the direct parent of the strict
         // folder.
         p["strict_dirs"].push_back("extra/strict/deep");
         p["forced_config"].push_back(config("extra/strict"));
       },
       "linux-x86_64.forced_config: extra/strict"},
      {"inside a strict folder holding no file",
       [&](auto&, auto& p) {
         // Inside is refused as well, although the folder holds none of the listed files.
         p["strict_dirs"].push_back("shaderpacks");
         p["forced_config"].push_back(config("shaderpacks/a.cfg"));
       },
       "linux-x86_64.forced_config: shaderpacks/a.cfg"},
      {"beside a strict folder whose name begins it",
       [&](auto&, auto& p) {
         // Two of the paths begin with the folder's name and the third is the beginning of it.
         // None is the folder, its parent or something in it, because only whole path segments
         // count.
         p["strict_dirs"].push_back("shaderpacks");
         p["forced_config"].push_back(config("shaderpacks.cfg"));
         p["forced_config"].push_back(config("shaderpacks2/a.cfg"));
         p["forced_config"].push_back(config("shader"));
       },
       "ok"},
  };
  expect_verdicts(cases);
}

TEST(ManifestRules, FileEntries) {
  const Case cases[] = {
      {"desktop.ini",
       [](auto&, auto& p) { p["files"].push_back(file("config/Desktop.ini", "seed")); },
       "linux-x86_64.files: config/Desktop.ini: name of a system file"},
      {"system name before seed in a strict folder",
       [](auto&, auto& p) { p["files"].push_back(file("mods/thumbs.db", "seed")); },
       "linux-x86_64.files: mods/thumbs.db: name of a system file"},
      {"._ archive is no system file",
       [](auto&, auto& p) { p["files"].push_back(file("mods/._fix.jar", "managed")); }, "ok"},
      {"seed in a strict folder",
       [](auto&, auto& p) { p["files"].push_back(file("mods/settings.cfg", "seed")); },
       "linux-x86_64.files: mods/settings.cfg: seed file inside a strict folder"},
      {"download without addresses",
       [](auto&, auto& p) { p["files"][2]["source"]["urls"] = ordered_json::array(); },
       "linux-x86_64.files: libraries/patcher.jar: urls"},
      {"download with eight addresses",
       [](auto&, auto& p) {
         // The sample's download has two addresses, so six more reach the limit of eight.
         // Repeating one address is accepted.
         for (int i = 0; i < 6; ++i) p["files"][2]["source"]["urls"].push_back("https://a.example");
       },
       "ok"},
      {"download with nine addresses",
       [](auto&, auto& p) {
         // 2 + 7 = 9 addresses, one over the limit.
         for (int i = 0; i < 7; ++i) p["files"][2]["source"]["urls"].push_back("https://a.example");
       },
       "linux-x86_64.files: libraries/patcher.jar: urls"},
      {"plain http to another host",
       [](auto&, auto& p) { p["files"][2]["source"]["urls"][1] = "http://example.net/x.jar"; },
       "linux-x86_64.files: libraries/patcher.jar: urls"},
      {"dist needs nothing more",
       [](auto&, auto& p) { p["files"].push_back(file("mods/new.jar", "strict")); }, "ok"},
      {"derived from no step",
       [](auto&, auto& p) {
         // The sample's only step is "patch", so no output of a step "make" can match this file.
         p["files"].push_back(file("mods/made.jar", "strict", derived("make")));
       },
       "linux-x86_64.files: mods/made.jar: not an output of step make"},
      {"derived with another size than the output",
       [](auto&, auto& p) { p["files"][3]["size"] = 1; },
       "linux-x86_64.files: libraries/patched.jar: not an output of step patch"},
      {"derived with another digest than the output",
       [](auto&, auto& p) {
         // The output is changed and the file is not, yet the message is about the file: each
         // derived file looks for its output before the steps are checked.
         p["steps"][0]["outputs"][0]["sha256"] =
             hash::sha256_hex(std::string_view("x")).value().string();
       },
       "linux-x86_64.files: libraries/patched.jar: not an output of step patch"},
      {"derived from no step fails before any step test",
       [](auto&, auto& p) {
         // Renaming the step leaves patched.jar, derived from "patch", without its step. It comes
         // earlier in the list than the added made.jar, so it is reported, and the bad id "Bad" is
         // never reached.
         p["steps"][0]["id"] = "Bad";
         p["files"].push_back(file("mods/made.jar", "strict", derived("make")));
       },
       "linux-x86_64.files: libraries/patched.jar: not an output of step patch"},
  };
  expect_verdicts(cases);
}

TEST(ManifestRules, NestedEntries) {
  // Name and content are given apart, so a row can repeat a name with another digest. Entries
  // clash only when both agree, and names are compared with their case: "Inner-lib.jar" may stand
  // beside "inner-lib.jar". A name is a single path segment of 1 to 116 bytes.
  const auto nested = [](std::string_view name, std::string_view content) {
    return ordered_json{{"name", name}, {"sha256", hash::sha256_hex(content).value().string()}};
  };
  const Case cases[] = {
      {"with a slash", [&](auto&, auto& p) { p["nested"].push_back(nested("a/b.jar", "x")); },
       "linux-x86_64.nested: a/b.jar"},
      {"116 bytes",
       [&](auto&, auto& p) { p["nested"].push_back(nested(std::string(116, 'n'), "x")); }, "ok"},
      {"117 bytes",
       [&](auto&, auto& p) { p["nested"].push_back(nested(std::string(117, 'n'), "x")); },
       "linux-x86_64.nested: " + std::string(117, 'n')},
      {"reserved", [&](auto&, auto& p) { p["nested"].push_back(nested("aux.jar", "x")); },
       "linux-x86_64.nested: aux.jar"},
      {"empty", [&](auto&, auto& p) { p["nested"].push_back(nested("", "x")); },
       "linux-x86_64.nested: "},
      {"same name and digest",
       [&](auto&, auto& p) { p["nested"].push_back(nested("inner-lib.jar", "inner-lib.jar v2")); },
       "linux-x86_64.nested: inner-lib.jar"},
      {"same name, another case",
       [&](auto&, auto& p) { p["nested"].push_back(nested("Inner-lib.jar", "inner-lib.jar")); },
       "ok"},
  };
  expect_verdicts(cases);
}

// A forced configuration file may be a seed file or a file the list does not name, but not a
// managed or strict one. The file's own name is matched ignoring case, so "config/GAME.cfg" is
// still the seed file, while its folders must be spelled as elsewhere.
TEST(ManifestRules, ForcedConfigurationFiles) {
  const auto config = [](std::string_view path) {
    return ordered_json{{"path", path}, {"keys", {{"a", "1"}}}};
  };
  const Case cases[] = {
      {"bad path", [&](auto&, auto& p) { p["forced_config"].push_back(config("config\\a.cfg")); },
       "linux-x86_64.forced_config: config\\a.cfg"},
      {"in a strict folder",
       [&](auto&, auto& p) { p["forced_config"].push_back(config("mods/a.cfg")); },
       "linux-x86_64.forced_config: mods/a.cfg"},
      {"a managed file",
       [&](auto&, auto& p) { p["forced_config"].push_back(config("options-default.txt")); },
       "linux-x86_64.forced_config: options-default.txt"},
      {"a strict file outside strict folders",
       [&](auto&, auto& p) {
         // The file is strict but outside the strict folders, so it is its policy that forbids the
         // entry. The capital in "Server.properties" does not hide the match.
         p["files"].push_back(file("server.properties", "strict"));
         p["forced_config"].push_back(config("Server.properties"));
       },
       "linux-x86_64.forced_config: Server.properties"},
      {"a seed file, its name in another case",
       [&](auto&, auto& p) { p["forced_config"][0]["path"] = "config/GAME.cfg"; }, "ok"},
      // The folder and through-file tests of the file list, with the configuration files
      // taken beside the files.
      {"a folder spelled otherwise than the files spell it",
       [&](auto&, auto& p) { p["forced_config"][0]["path"] = "CONFIG/game.cfg"; },
       "linux-x86_64.forced_config: CONFIG/game.cfg"},
      {"a folder spelled otherwise than an earlier configuration file",
       [&](auto&, auto& p) {
         // No file of the sample lies in "extra", so the first entry sets the folder's spelling
         // and the second, "Extra", disagrees with it.
         p["forced_config"].push_back(config("extra/a.cfg"));
         p["forced_config"].push_back(config("Extra/b.cfg"));
       },
       "linux-x86_64.forced_config: Extra/b.cfg"},
      {"the same new folder twice",
       [&](auto&, auto& p) {
         // With one spelling, two configuration files may share a folder that the file list does
         // not know.
         p["forced_config"].push_back(config("extra/a.cfg"));
         p["forced_config"].push_back(config("extra/b.cfg"));
       },
       "ok"},
      {"through a file",
       [&](auto&, auto& p) { p["forced_config"].push_back(config("Options-default.txt/a.cfg")); },
       "linux-x86_64.forced_config: Options-default.txt/a.cfg"},
      {"through another configuration file",
       [&](auto&, auto& p) {
         // "extra" is a file here, and "EXTRA/a.cfg" would need a folder in its place; case does
         // not tell them apart.
         p["forced_config"].push_back(config("extra"));
         p["forced_config"].push_back(config("EXTRA/a.cfg"));
       },
       "linux-x86_64.forced_config: EXTRA/a.cfg"},
      {"through a later configuration file",
       [&](auto&, auto& p) {
         // The same clash in reverse order. The entry passing through the file is reported even
         // though it comes first, so the check has to know the later entries as well.
         p["forced_config"].push_back(config("extra/a.cfg"));
         p["forced_config"].push_back(config("extra"));
       },
       "linux-x86_64.forced_config: extra/a.cfg"},
      {"where the files need a folder",
       [&](auto&, auto& p) { p["forced_config"].push_back(config("Resourcepacks")); },
       "linux-x86_64.forced_config: Resourcepacks"},
      {"a file the list does not name",
       [&](auto&, auto& p) { p["forced_config"].push_back(config("config/other.cfg")); }, "ok"},
      {"twice in two cases",
       [&](auto&, auto& p) { p["forced_config"].push_back(config("config/Game.cfg")); },
       "linux-x86_64.forced_config: config/Game.cfg"},
      {"no keys", [&](auto&, auto& p) { p["forced_config"][0]["keys"] = ordered_json::object(); },
       "linux-x86_64.forced_config: config/game.cfg"},
      {"bad key", [&](auto&, auto& p) { p["forced_config"][0]["keys"]["a=b"] = "1"; },
       "linux-x86_64.forced_config: config/game.cfg"},
  };
  expect_verdicts(cases);
}

// A tool must be a strict file in a strict folder, spelled exactly. An input may also be a managed
// file outside those folders, but not a seed file. A file made by a step counts for either use
// only after an earlier step has produced it. The message names the step and the part that is
// wrong.
TEST(ManifestRules, Steps) {
  const Case cases[] = {
      {"tool produced by a later step",
       [](auto&, auto& p) {
         // "prep" is put before "patch", whose output it wants to run, so the tool does not exist
         // yet at that point. The next row puts a step with the same tool after "patch" and
         // passes.
         p["steps"].insert(p["steps"].begin(), step("prep", "libraries/patched.jar"));
       },
       "linux-x86_64.steps: prep: tool"},
      {"tool produced by an earlier step",
       [](auto&, auto& p) { p["steps"].push_back(step("post", "libraries/patched.jar")); }, "ok"},
      {"tool that is a seed file",
       [](auto&, auto& p) { p["steps"][0]["tool"] = "config/game.cfg"; },
       "linux-x86_64.steps: patch: tool"},
      {"tool outside every strict folder",
       [](auto&, auto& p) { p["steps"][0]["tool"] = "options-default.txt"; },
       "linux-x86_64.steps: patch: tool"},
      {"tool that is a managed file in a strict folder",
       [](auto&, auto& p) { p["steps"][0]["tool"] = "mods/example.jar"; },
       "linux-x86_64.steps: patch: tool"},
      {"tool not among the files",
       [](auto&, auto& p) { p["steps"][0]["tool"] = "libraries/x.jar"; },
       "linux-x86_64.steps: patch: tool"},
      {"tool holding \";\"",
       [](auto&, auto& p) {
         // The file is strict and in a strict folder, so the ";" is the only thing against it as a
         // tool. On Windows that character separates Java class path entries, so such a path would
         // be taken for two.
         p["files"].push_back(file("libraries/a;b.jar", "strict"));
         p["steps"][0]["tool"] = "libraries/a;b.jar";
       },
       "linux-x86_64.steps: patch: tool"},
      {"a file holding \";\" elsewhere",
       [](auto&, auto& p) { p["files"].push_back(file("libraries/a;b.jar", "strict")); }, "ok"},
      {"tool in another case",
       [](auto&, auto& p) { p["steps"][0]["tool"] = "libraries/Patcher.jar"; },
       "linux-x86_64.steps: patch: tool"},
      {"input that is a seed file",
       [](auto&, auto& p) { p["steps"][0]["inputs"].push_back("config/game.cfg"); },
       "linux-x86_64.steps: patch: inputs"},
      {"input that is a managed file outside strict folders",
       [](auto&, auto& p) { p["steps"][0]["inputs"].push_back("options-default.txt"); }, "ok"},
      {"input produced by this very step",
       [](auto&, auto& p) { p["steps"][0]["inputs"].push_back("libraries/patched.jar"); },
       "linux-x86_64.steps: patch: inputs"},
      {"no inputs", [](auto&, auto& p) { p["steps"][0]["inputs"] = ordered_json::array(); }, "ok"},
      {"repeated id",
       [](auto&, auto& p) { p["steps"].push_back(step("patch", "libraries/patcher.jar")); },
       "linux-x86_64.steps: patch: id"},
      {"upper-case id",
       [](auto&, auto& p) { p["steps"].push_back(step("Post", "libraries/patcher.jar")); },
       "linux-x86_64.steps: Post: id"},
      {"root and out", [](auto&, auto& p) { p["steps"][0]["args"] = {"${root}/a:${out}/b"}; },
       "ok"},
      {"launch placeholder", [](auto&, auto& p) { p["steps"][0]["args"].push_back("${game_dir}"); },
       "linux-x86_64.steps: patch: args"},
      {"empty argument", [](auto&, auto& p) { p["steps"][0]["args"].push_back(""); },
       "linux-x86_64.steps: patch: args"},
      {"argument of 1024 bytes",
       [](auto&, auto& p) { p["steps"][0]["args"].push_back(std::string(1024, 'a')); }, "ok"},
      {"argument of 1025 bytes",
       [](auto&, auto& p) { p["steps"][0]["args"].push_back(std::string(1025, 'a')); },
       "linux-x86_64.steps: patch: args"},
      {"Cyrillic argument", [](auto&, auto& p) { p["steps"][0]["args"].push_back("--имя=мир"); },
       "ok"},
      {"argument with a tab", [](auto&, auto& p) { p["steps"][0]["args"].push_back("a\tb"); },
       "linux-x86_64.steps: patch: args"},
      {"Java option with a bad placeholder",
       [](auto&, auto& p) { p["steps"][0]["jvm_args"].push_back("-Dx=${ROOT}"); },
       "linux-x86_64.steps: patch: jvm_args"},
      {"Java options before arguments",
       [](auto&, auto& p) {
         // An empty argument is refused in both lists; the Java options are looked at first.
         p["steps"][0]["jvm_args"].push_back("");
         p["steps"][0]["args"].push_back("");
       },
       "linux-x86_64.steps: patch: jvm_args"},
      {"output that is a dist file",
       [](auto&, auto& p) { p["steps"][0]["outputs"].push_back(output_of(p["files"][4])); },
       "linux-x86_64.steps: patch: output mods/example.jar is not a derived file"},
      {"output that is no file in this case",
       [](auto&, auto& p) { p["steps"][0]["outputs"][0]["path"] = "libraries/Patched.jar"; },
       "linux-x86_64.files: libraries/patched.jar: not an output of step patch"},
      {"output in another case beside the right one",
       [](auto&, auto& p) {
         // The right output stays in place, so the derived file finds its match and the check goes
         // on to the steps. There the second output, differing in one capital, matches no file. In
         // the row above the only output was changed, so the file failed first.
         ordered_json other = p["steps"][0]["outputs"][0];
         other["path"] = "libraries/Patched.jar";
         p["steps"][0]["outputs"].push_back(other);
       },
       "linux-x86_64.steps: patch: output libraries/Patched.jar is not a derived file"},
      {"output of a file derived from another step",
       [](auto&, auto& p) {
         // The new file and the step "make" agree with each other, so the file rules pass.
         p["files"].push_back(file("mods/made.jar", "strict", derived("make")));
         p["steps"].push_back(
             step("make", "libraries/patcher.jar", {output_of(p["files"].back())}));
         // "patch" now claims the same file. Path, size and digest all agree, but the file says it
         // is derived from "make", so it is no output of "patch".
         p["steps"][0]["outputs"].push_back(output_of(p["files"].back()));
       },
       "linux-x86_64.steps: patch: output mods/made.jar is not a derived file"},
      {"output with another size",
       [](auto&, auto& p) {
         // The path names a file derived from this very step; the size alone differs. The correct
         // output is kept beside it, or the file itself would be reported first.
         ordered_json other = p["steps"][0]["outputs"][0];
         other["size"] = 5;
         p["steps"][0]["outputs"].push_back(other);
       },
       "linux-x86_64.steps: patch: output libraries/patched.jar is not a derived file"},
  };
  expect_verdicts(cases);
}

// `java` must be a listed file that is executable, strict and inside a strict folder; the first
// rows take away one of these at a time. The limits are inclusive and counted in bytes: 200 for
// the main class and for a Java option, 1024 for a game argument. The lists hold up to 48 and 128
// entries.
TEST(ManifestRules, LaunchCommand) {
  // Builds a list with `count` copies of one text, to reach limits on the number of entries or,
  // with a count of 1, on the length of a single entry.
  const auto strings = [](std::size_t count, std::string_view text) {
    ordered_json list = ordered_json::array();
    for (std::size_t i = 0; i < count; ++i) list.push_back(text);
    return list;
  };
  const Case cases[] = {
      {"java not executable", [](auto&, auto& p) { p["files"][0]["exec"] = false; },
       "linux-x86_64.launch.java"},
      {"java not strict", [](auto&, auto& p) { p["files"][0]["policy"] = "managed"; },
       "linux-x86_64.launch.java"},
      {"java outside strict folders",
       [](auto&, auto& p) {
         // The file is strict and is made executable on the next line, so its place outside the
         // strict folders is the only condition not met.
         p["files"].push_back(file("java", "strict"));
         p["files"].back()["exec"] = true;
         p["launch"]["java"] = "java";
       },
       "linux-x86_64.launch.java"},
      {"java not a file", [](auto&, auto& p) { p["launch"]["java"] = "runtime/bin/javaw"; },
       "linux-x86_64.launch.java"},
      {"main class with a hyphen",
       [](auto&, auto& p) { p["launch"]["main_class"] = "net.a-b.Main"; },
       "linux-x86_64.launch.main_class"},
      {"main class of 200 bytes",
       [](auto&, auto& p) { p["launch"]["main_class"] = std::string(200, 'M'); }, "ok"},
      {"main class of 201 bytes",
       [](auto&, auto& p) { p["launch"]["main_class"] = std::string(201, 'M'); },
       "linux-x86_64.launch.main_class"},
      {"empty main class", [](auto&, auto& p) { p["launch"]["main_class"] = ""; },
       "linux-x86_64.launch.main_class"},
      {"empty class path", [](auto&, auto& p) { p["launch"]["classpath"] = ordered_json::array(); },
       "linux-x86_64.launch.classpath"},
      {"managed class path entry",
       [](auto&, auto& p) { p["launch"]["classpath"].push_back("mods/example.jar"); },
       "linux-x86_64.launch.classpath"},
      {"class path entry holding \";\"",
       [](auto&, auto& p) {
         // The entry is a strict file in a strict folder, as the class path demands, so it is the
         // ";" that gets it refused.
         p["files"].push_back(file("libraries/a;b.jar", "strict"));
         p["launch"]["classpath"].push_back("libraries/a;b.jar");
       },
       "linux-x86_64.launch.classpath"},
      {"48 Java options", [&](auto&, auto& p) { p["launch"]["jvm_args"] = strings(48, "-Xss1m"); },
       "ok"},
      {"49 Java options", [&](auto&, auto& p) { p["launch"]["jvm_args"] = strings(49, "-Xss1m"); },
       "linux-x86_64.launch.jvm_args"},
      {"Java option of 200 bytes",
       [&](auto&, auto& p) { p["launch"]["jvm_args"] = strings(1, std::string(200, 'x')); }, "ok"},
      {"Java option of 201 bytes",
       [&](auto&, auto& p) { p["launch"]["jvm_args"] = strings(1, std::string(201, 'x')); },
       "linux-x86_64.launch.jvm_args"},
      {"step placeholder in the launch",
       [&](auto&, auto& p) { p["launch"]["jvm_args"].push_back("-Dx=${root}"); },
       "linux-x86_64.launch.jvm_args"},
      {"no Java options and no arguments",
       [&](auto&, auto& p) {
         // Both lists may be empty, unlike the class path, which needs at least one entry.
         p["launch"]["jvm_args"] = ordered_json::array();
         p["launch"]["game_args"] = ordered_json::array();
       },
       "ok"},
      {"128 game arguments",
       [&](auto&, auto& p) { p["launch"]["game_args"] = strings(128, "${server_port}"); }, "ok"},
      {"129 game arguments",
       [&](auto&, auto& p) { p["launch"]["game_args"] = strings(129, "${server_port}"); },
       "linux-x86_64.launch.game_args"},
      {"game argument of 1024 bytes",
       [&](auto&, auto& p) { p["launch"]["game_args"] = strings(1, std::string(1024, 'x')); },
       "ok"},
      {"game argument of 1025 bytes",
       [&](auto&, auto& p) { p["launch"]["game_args"] = strings(1, std::string(1025, 'x')); },
       "linux-x86_64.launch.game_args"},
      {"game argument with a carriage return",
       [&](auto&, auto& p) { p["launch"]["game_args"].push_back("a\r"); },
       "linux-x86_64.launch.game_args"},
      {"steps are checked before the launch",
       [&](auto&, auto& p) {
         // The empty class path is a launch error and the empty argument a step error; the answer
         // shows that the launch command comes after the steps.
         p["launch"]["classpath"] = ordered_json::array();
         p["steps"][0]["args"].push_back("");
       },
       "linux-x86_64.steps: patch: args"},
  };
  expect_verdicts(cases);
}

// The order is: paths of the file list, strict folders, file entries, nested entries, forced
// configuration, steps. Files are visited twice, and both visits report under ".files".
TEST(ManifestRules, StagesRunInOrder) {
  // Each change breaks two stages; the earlier one is reported.
  const Case cases[] = {
      {"paths before strict folders",
       [](auto&, auto& p) {
         // ".." is refused as a strict folder, but the double slash in a file's path is found
         // earlier, while the list of paths is checked.
         p["strict_dirs"].push_back("..");
         p["files"][5]["path"] = "config//game.cfg";
       },
       "linux-x86_64.files: config//game.cfg: empty segment"},
      {"strict folders before files",
       [](auto&, auto& p) {
         // "desktop.ini" is well formed as a path and passes the first visit to the files. Its
         // name is refused only in the second visit, which comes after the strict folders.
         p["strict_dirs"].push_back("..");
         p["files"].push_back(file("desktop.ini", "seed"));
       },
       "linux-x86_64.strict_dirs: .."},
      {"files before nested entries",
       [](auto&, auto& p) {
         // The nested name holds a slash, which is refused, but the system file's name is found
         // first.
         p["nested"][0]["name"] = "a/b";
         p["files"].push_back(file("desktop.ini", "seed"));
       },
       "linux-x86_64.files: desktop.ini: name of a system file"},
      {"nested entries before forced configuration",
       [](auto&, auto& p) {
         // Takes all keys from the configuration entry, which is refused too, though only after
         // the nested entries.
         p["nested"][0]["name"] = "a/b";
         p["forced_config"][0]["keys"] = ordered_json::object();
       },
       "linux-x86_64.nested: a/b"},
      {"forced configuration before steps",
       [](auto&, auto& p) {
         // The empty step argument would be reported if the configuration entry still had its
         // keys.
         p["steps"][0]["args"].push_back("");
         p["forced_config"][0]["keys"] = ordered_json::object();
       },
       "linux-x86_64.forced_config: config/game.cfg"},
  };
  expect_verdicts(cases);
}

// In the expected texts a double backslash stands for a single one, so `\\n` means the two
// characters of the escape and not a line break.
TEST(ManifestRules, TextsQuotedInMessagesStayOnOneLine) {
  // Names, paths and ids are quoted as written, but their control characters are escaped, so a
  // message logged or shown is always a single line.
  const Case cases[] = {
      {"file path with a line feed",
       [](auto&, auto& p) { p["files"][4]["path"] = "mods/a\nb.jar"; },
       "linux-x86_64.files: mods/a\\nb.jar: characters other than printable ASCII"},
      {"step id with controls",
       [](auto&, auto& p) {
         // Carriage return and line feed get their short escapes; the other controls are written
         // as their hexadecimal code point in braces. U+0085 takes two bytes in UTF-8 but becomes
         // one escape, so the text is escaped by character and not by byte.
         p["steps"].push_back(step("po\r\nst\u0085\u001b", "libraries/patcher.jar"));
       },
       "linux-x86_64.steps: po\\r\\nst\\u{85}\\u{1b}: id"},
      {"derived from a step named with a line feed",
       [](auto&, auto& p) { p["files"][3]["source"]["step"] = "pa\ntch"; },
       "linux-x86_64.files: libraries/patched.jar: not an output of step pa\\ntch"},
      {"forced configuration path with a tab",
       [](auto&, auto& p) { p["forced_config"][0]["path"] = "config/\tgame.cfg"; },
       "linux-x86_64.forced_config: config/\\tgame.cfg"},
      {"platform name with a line feed",
       [](auto& m, auto& p) {
         // Platform names are quoted through the same escaping, although they are reported at
         // manifest level.
         const ordered_json copy = p;
         m["platforms"]["a\nb"] = copy;
       },
       "platforms: a\\nb"},
      {"quotes and backslashes stay as written",
       [](auto&, auto& p) { p["strict_dirs"][0] = "run\"time\\"; },
       "linux-x86_64.strict_dirs: run\"time\\"},
  };
  expect_verdicts(cases);
}

// The index is built straight from a record that has not passed the rules, so it has to cope with
// spellings they would refuse, such as the folders "mods" and "Mods" together.
TEST(PlatformIndex, LooksUpFilesFoldersAndOutputs) {
  Platform platform;
  for (const char* path : {"mods/a.jar", "Mods/b.jar", "config/x/y.cfg", "config/x/z.cfg", "top"}) {
    platform.files.push_back(FileEntry{path, 1, hash::sha256_hex(std::string_view(path)).value(),
                                       Policy::kStrict, false, Source{Source::Dist{}}});
  }
  // The last file, "top", becomes the output of the step added below; that output takes its digest
  // from the file, and both have size 1.
  platform.files[4].source.kind = Source::Derived{"make"};
  // Spelled in another case than the files' "config/x", so the checks below show where the index
  // ignores case.
  platform.strict_dirs = {"CONFIG/x"};
  platform.steps.push_back(
      Step{"make", "t", {}, {}, {}, {StepOutput{"top", 1, platform.files[4].sha256}}});
  // Built after the last file is added: the lookups give pointers into `platform.files`, so the
  // platform must outlive the index and the list must not grow while it is in use.
  const PlatformIndex index(platform);
  EXPECT_EQ(index.file("Mods/b.jar"), &platform.files[1]);
  // `file` wants the exact spelling, while the next lookup finds the same entry in any case.
  EXPECT_EQ(index.file("mods/b.jar"), nullptr);
  EXPECT_EQ(index.file_ignoring_case("MODS/B.JAR"), &platform.files[1]);
  // "mods" is only a folder, and folders are not found as files.
  EXPECT_EQ(index.file_ignoring_case("mods"), nullptr);
  // A folder the files spell in two ways is spelled otherwise whichever spelling is asked.
  EXPECT_FALSE(index.spelled_as("mods"));
  EXPECT_FALSE(index.spelled_as("Mods"));
  // The files' spelling counts here, not that of the strict folder "CONFIG/x".
  EXPECT_TRUE(index.spelled_as("config/x"));
  EXPECT_FALSE(index.spelled_as("config/X"));
  // No file uses a folder of this name, so there is no other spelling to disagree with. The same
  // goes for "top", which is a file and not a folder.
  EXPECT_TRUE(index.spelled_as("shaders"));
  EXPECT_TRUE(index.spelled_as("top"));
  // Inside means below the folder, at any depth and ignoring case; the path need not be a listed
  // file. The folder itself is not inside, and "config/xy/z" only shares its first letters.
  EXPECT_TRUE(index.in_strict_folder("config/x/y.cfg"));
  EXPECT_TRUE(index.in_strict_folder("Config/X/new/deeper"));
  EXPECT_FALSE(index.in_strict_folder("config/x"));
  EXPECT_FALSE(index.in_strict_folder("config/xy/z"));
  // The opposite direction: true for the strict folder itself and for its parents, ignoring case,
  // but not for paths below it. "conf" is no whole segment and does not count.
  EXPECT_TRUE(index.holds_strict_folder("config/x"));
  EXPECT_TRUE(index.holds_strict_folder("Config"));
  EXPECT_FALSE(index.holds_strict_folder("config/x/y"));
  EXPECT_FALSE(index.holds_strict_folder("conf"));
  EXPECT_FALSE(index.holds_strict_folder("config/xy"));
  // The path must be spelled exactly as the file is, even though the folder test ignores case.
  // "mods/a.jar" has the strict policy but lies outside the strict folder, so it fails as well.
  EXPECT_TRUE(is_strict_file("config/x/y.cfg", index));
  EXPECT_FALSE(is_strict_file("config/X/y.cfg", index));
  EXPECT_FALSE(is_strict_file("mods/a.jar", index));
  // "top" names the step "make", whose output agrees with it in path, size and digest. The first
  // file is no step's product, so it is not one.
  EXPECT_TRUE(is_step_output(platform.files[4], index));
  EXPECT_FALSE(is_step_output(platform.files[0], index));
  // The last argument holds what earlier steps have produced. A derived file is usable only once
  // it is in that set, and only under its exact spelling.
  EXPECT_FALSE(is_usable_input("top", index, {}));
  EXPECT_TRUE(is_usable_input("top", index, {"top"}));
  EXPECT_FALSE(is_usable_input("Top", index, {"top"}));
}

// Paths alike ignoring case share one place in the index; each is still found by its own
// spelling, and ignoring case the first in list order answers.
TEST(PlatformIndex, TellsApartPathsAlikeIgnoringCase) {
  Platform platform;
  // Three files alike but for case, and two more, mixed in the list, so that list order and
  // grouping by name differ.
  for (const char* path : {"Mods/A.jar", "x/y", "mods/a.jar", "MODS/A.JAR", "X/Y"}) {
    platform.files.push_back(FileEntry{path, 1, hash::sha256_hex(std::string_view(path)).value(),
                                       Policy::kStrict, false, Source{Source::Dist{}}});
  }
  const PlatformIndex index(platform);
  EXPECT_EQ(index.file("Mods/A.jar"), &platform.files[0]);
  EXPECT_EQ(index.file("mods/a.jar"), &platform.files[2]);
  EXPECT_EQ(index.file("MODS/A.JAR"), &platform.files[3]);
  EXPECT_EQ(index.file("X/Y"), &platform.files[4]);
  // Equal to three files when case is ignored, but the spelling of none of them.
  EXPECT_EQ(index.file("mods/A.jar"), nullptr);
  EXPECT_EQ(index.file("mods"), nullptr);
  // The spelling asked for belongs to no file; of the three candidates the first in the list, at
  // position 0, is the answer.
  EXPECT_EQ(index.file_ignoring_case("mODS/a.JAR"), &platform.files[0]);
  EXPECT_EQ(index.file_ignoring_case("X/y"), &platform.files[1]);
  // For a folder the first spelling in the list is given as well. Even so, the next line finds
  // that "Mods" is not the agreed spelling, because other files write it differently.
  EXPECT_EQ(index.folder_spelling("MODS"), "Mods");
  EXPECT_FALSE(index.spelled_as("Mods"));
}

// A large platform: every file and folder is found after the index has grown many times over.
TEST(PlatformIndex, FindsEveryFileOfALargePlatform) {
  Platform platform;
  constexpr int kFiles = 5000;
  for (int i = 0; i < kFiles; ++i) {
    // The running number keeps the file names apart. As 331 and 7 have no common factor, the
    // folders repeat only after 2317 files, so many folders hold more than one. File 332, for
    // example, is Lib1/v3/f332.jar.
    const std::string path = fmt::format("Lib{}/v{}/f{}.jar", i % 331, i % 7, i);
    platform.files.push_back(FileEntry{path, 1, hash::sha256_hex(std::string_view(path)).value(),
                                       Policy::kStrict, false, Source{Source::Dist{}}});
  }
  const PlatformIndex index(platform);
  for (int i = 0; i < kFiles; ++i) {
    const std::string& path = platform.files[static_cast<std::size_t>(i)].path;
    // Fatal, so that a broken index stops at the first wrong path and does not report thousands.
    ASSERT_EQ(index.file(path), &platform.files[static_cast<std::size_t>(i)]) << path;
    ASSERT_EQ(index.file_ignoring_case(paths::to_lower(path)),
              &platform.files[static_cast<std::size_t>(i)])
        << path;
    // The case of both letters is turned round, so the answer must come from the files' spelling
    // and not from the question. For file 332, "lib1/V3" gives "Lib1/v3".
    const std::string folder = fmt::format("lib{}/V{}", i % 331, i % 7);
    ASSERT_EQ(index.folder_spelling(folder), fmt::format("Lib{}/v{}", i % 331, i % 7)) << folder;
    // Takes the first segment, "lib1" in the example, and restores its capital, giving the outer
    // folder as the files spell it.
    ASSERT_TRUE(index.spelled_as(folder.substr(0, folder.find('/')).replace(0, 1, "L")));
  }
  EXPECT_EQ(index.file("lib0/v0/f0.jar"), nullptr);
  // The folder exists and so does a file f1.jar, but that one lies in Lib1/v1. The parts of a path
  // must be found together.
  EXPECT_EQ(index.file_ignoring_case("lib0/v0/f1.jar"), nullptr);
  // The folder numbers end at 330, so this is the first one that does not exist.
  EXPECT_FALSE(index.folder_spelling("lib331"));
}

TEST(StepPredicates, Placeholders) {
  // Only "${" opens a placeholder; a single "$", "{" or "}" is plain text. The name runs to the
  // next "}" and must be a known one in exact case, without spaces. In "${a${root}" the name is
  // therefore "a${root", which is unknown, and an opening without an end is refused.
  const std::pair<std::string_view, bool> cases[] = {
      {"", true},
      {"plain", true},
      {"${root}", true},
      {"${root}${out}", true},
      {"$root", true},
      {"x}", true},
      {"{", true},
      {"$${root}", true},
      {"{${out}}", true},
      {"$", true},
      {"${}", false},
      {"${root", false},
      {"${ROOT}", false},
      {"${a${root}", false},
      {"${root}${", false},
      {"${ root}", false},
      {"${game_dir}", false},
  };
  for (const auto& [text, expected] : cases) {
    EXPECT_EQ(check_placeholders(text, kStepPlaceholders), expected) << text;
  }
  // Steps and the launch command have separate sets of names: "${root}" is known to steps but not
  // to the launch.
  EXPECT_TRUE(check_placeholders("${game_dir}/${server_port}", kLaunchPlaceholders));
  EXPECT_FALSE(check_placeholders("${root}", kLaunchPlaceholders));
}

TEST(StepPredicates, ArgumentsAndMainClass) {
  // The limit used below is 8 bytes for each argument: the last text fills it exactly, and the
  // Cyrillic one takes 6 bytes for its 3 letters.
  const std::vector<std::string> good = {"a", "${root}", "имя", std::string(8, 'x')};
  EXPECT_TRUE(check_args(good, 8, kStepPlaceholders));
  // With no arguments there is nothing to measure, so even a limit of 0 is met.
  EXPECT_TRUE(check_args({}, 0, kStepPlaceholders));
  // One text for each reason to refuse: empty, 9 bytes long, a line feed, a control character
  // beyond ASCII, and an unknown placeholder.
  for (const std::string bad : {"", "123456789", "a\nb", "a\u0080", "${x}"}) {
    // The good argument comes first, so the check has to go through the whole list and not stop at
    // the first entry.
    const std::vector<std::string> args = {"ok", bad};
    EXPECT_FALSE(check_args(args, 8, kStepPlaceholders)) << bad;
  }
  // Letters, digits, "_", "$" and dots are accepted; a hyphen, a slash or a letter outside ASCII
  // is not. The slash form is the one used inside class files, not the name given to the launcher.
  EXPECT_TRUE(is_main_class("net.example.Main$Inner_1"));
  EXPECT_TRUE(is_main_class("M"));
  EXPECT_FALSE(is_main_class(""));
  EXPECT_FALSE(is_main_class("net.example-x.Main"));
  EXPECT_FALSE(is_main_class("net/example/Main"));
  EXPECT_FALSE(is_main_class("Главный"));
}

}  // namespace
}  // namespace proto::manifest
