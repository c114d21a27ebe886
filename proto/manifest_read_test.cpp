// Reading the manifest's records from JSON.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <concepts>
#include <string>

#include "proto/json.h"
#include "proto/manifest.h"
#include "proto/testing/manifest_sample.h"

namespace proto {
namespace {

using nlohmann::ordered_json;
using ::testing::ElementsAre;
using ::testing::Pair;
using namespace std::string_view_literals;

// A digest in the accepted form, 64 lowercase hex digits. Several of the digits are letters, so
// the upper-cased copy made in NumbersFitTheirMembers differs from it by case alone, and its
// refusal cannot be due to length.
constexpr std::string_view kDigest =
    "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

// The reader's message without its position, or "ok".
template <class T>
std::string reason(std::string_view doc) {
  auto decoded = json::decode<T>(doc);
  if (decoded) return "ok";
  std::string message = decoded.error().message;
  // Cuts at the last " at line ", so the same words inside a value quoted by the message would
  // survive. Each error must carry a position: without one rfind gives npos and resize throws
  // std::length_error.
  message.resize(message.rfind(" at line "));
  return message;
}

// Takes documents built as JSON values. The constraint keeps string literals and std::string out:
// without it the template would match them exactly, win over the string_view overload and fail to
// compile on `dump()`. It also makes the inner call pick the other overload instead of this one
// again.
template <class T, std::same_as<ordered_json> Doc>
std::string reason(const Doc& doc) {
  return reason<T>(doc.dump());
}

// Gives a reference into `manifest`, so edits through it change the document. Adding a platform
// afterwards may move the entries and leave the reference dangling. An absent name would be
// inserted as null, not reported.
ordered_json& linux_platform(ordered_json& manifest) {
  return manifest["platforms"][std::string(testing::kLinuxPlatform)];
}

// The sample is dumped with an indent of two, so the reader also has to get through line breaks
// and spaces between tokens. The other tests mostly feed it compact text.
TEST(ManifestRead, ReadsTheSampleCompletely) {
  auto manifest = json::decode<Manifest>(testing::sample_manifest().dump(2));
  ASSERT_TRUE(manifest) << manifest.error().message;
  EXPECT_EQ(manifest->format, 1u);
  EXPECT_EQ(manifest->build, (BuildRef{"s0-build", 3}));
  EXPECT_EQ(manifest->memory, (Memory{1024, 4096, 16384}));
  ASSERT_EQ(manifest->presets.size(), 3u);
  EXPECT_EQ(manifest->presets[2].id, PresetId::kHigh);
  // Options come out sorted by key, so the expected pairs stand in key order whatever order the
  // document has.
  EXPECT_THAT(manifest->presets[0].options,
              ElementsAre(Pair("graphicsMode", "0"), Pair("renderDistance", "6")));
  EXPECT_THAT(manifest->forced_options,
              ElementsAre(Pair("lang", "ru_ru"), Pair("pauseOnLostFocus", "false")));
  EXPECT_THAT(manifest->packs, ElementsAre("base", "Основной пакет"));
  // The leading `::` is needed: inside namespace proto, plain `testing` finds proto::testing,
  // which holds the sample, and not GoogleTest's namespace.
  EXPECT_THAT(manifest->platforms, ElementsAre(Pair("linux-x86_64", ::testing::_),
                                               Pair("windows-x86_64", ::testing::_)));

  const Platform& platform = manifest->platforms.at("linux-x86_64");
  EXPECT_THAT(platform.strict_dirs, ElementsAre("runtime", "libraries", "mods"));
  // Fatal on a mismatch, because the checks below index the list up to 5.
  ASSERT_EQ(platform.files.size(), testing::kSamplePlatformFiles);
  const FileEntry& java = platform.files[0];
  EXPECT_EQ(java.path, "runtime/bin/java");
  EXPECT_EQ(java.size, 8432u);
  // The sample uses the digest of the path's own text, so the expected value is computed from the
  // path and not written out.
  EXPECT_EQ(java.sha256, hash::sha256_hex("runtime/bin/java"sv));
  EXPECT_EQ(java.policy, Policy::kStrict);
  EXPECT_TRUE(java.exec);
  EXPECT_EQ(java.source, Source{Source::Dist{}});
  EXPECT_EQ(platform.files[2].source,
            (Source{Source::Download{{"https://tools.example.net/patcher-1.2.jar",
                                      "http://127.0.0.1:8080/patcher.jar"}}}));
  EXPECT_EQ(platform.files[3].source, (Source{Source::Derived{"patch"}}));
  EXPECT_EQ(platform.files[4].policy, Policy::kManaged);
  EXPECT_EQ(platform.files[5].policy, Policy::kSeed);
  ASSERT_EQ(platform.nested.size(), 2u);
  EXPECT_EQ(platform.nested[1].name, "inner-lib.jar");
  ASSERT_EQ(platform.forced_config.size(), 1u);
  // Sorted by key again. The quotes around the title are part of the value: the reader undoes the
  // JSON escaping but does not strip them.
  EXPECT_THAT(
      platform.forced_config[0].keys,
      ElementsAre(Pair("empty", ""), Pair("render.distance", "8"), Pair("title", "\"Мир\"")));
  ASSERT_EQ(platform.steps.size(), 1u);
  EXPECT_EQ(platform.steps[0].id, "patch");
  EXPECT_THAT(platform.steps[0].jvm_args, ElementsAre("-Xmx256m"));
  ASSERT_EQ(platform.steps[0].outputs.size(), 1u);
  EXPECT_EQ(platform.steps[0].outputs[0].size, 21'400'000u);
  EXPECT_EQ(platform.launch.main_class, "net.example.client.Main$Start");
  EXPECT_EQ(platform.launch.game_args.back(), "Ортег");
  // The Windows entry is compared as a whole record with the Linux one, so the detailed checks
  // above hold for both.
  EXPECT_EQ(manifest->platforms.at("windows-x86_64"), platform);
}

TEST(ManifestRead, MembersWithDefaultsMayBeLeftOut) {
  ordered_json doc = testing::sample_manifest();
  doc.erase("presets");
  doc.erase("forced_options");
  doc.erase("packs");
  ordered_json& platform = linux_platform(doc);
  platform.erase("nested");
  platform.erase("forced_config");
  platform.erase("steps");
  // Emptied and not erased: `strict_dirs` has no default, and leaving it out is an error, as the
  // next test shows. An empty list is still readable.
  platform["strict_dirs"] = ordered_json::array();
  // The sample marks this file executable, so reading false below proves the default was used and
  // not the old value.
  platform["files"][0].erase("exec");
  auto manifest = json::decode<Manifest>(doc.dump());
  ASSERT_TRUE(manifest) << manifest.error().message;
  EXPECT_TRUE(manifest->presets.empty());
  EXPECT_TRUE(manifest->forced_options.empty());
  EXPECT_TRUE(manifest->packs.empty());
  const Platform& read = manifest->platforms.at("linux-x86_64");
  EXPECT_TRUE(read.nested.empty());
  EXPECT_TRUE(read.forced_config.empty());
  EXPECT_TRUE(read.steps.empty());
  EXPECT_TRUE(read.strict_dirs.empty());
  EXPECT_FALSE(read.files[0].exec);

  // The steps were removed from the platform above, so the default of `jvm_args` is tried on a
  // single step read by itself.
  ordered_json step = testing::sample_platform()["steps"][0];
  step.erase("jvm_args");
  auto read_step = json::decode<Step>(step.dump());
  ASSERT_TRUE(read_step) << read_step.error().message;
  EXPECT_TRUE(read_step->jvm_args.empty());
}

// When several members are gone, the message names the one declared first, not the first in the
// erase list. Without `args`, `tool` and `jvm_args` a step reports `tool`; `jvm_args` has a
// default and is never the one reported.
TEST(ManifestRead, MissingMembersAreNamedFirstInDeclaredOrder) {
  const ordered_json sample = testing::sample_manifest();
  // Takes the document by value, so each case starts from the untouched sample and the erasures do
  // not pile up.
  const auto without = [](ordered_json doc, std::initializer_list<std::string_view> keys) {
    for (std::string_view key : keys) doc.erase(std::string(key));
    return doc;
  };
  EXPECT_EQ(reason<Manifest>(without(sample, {"platforms"})), "missing field `platforms`");
  EXPECT_EQ(reason<Manifest>(without(sample, {"memory"})), "missing field `memory`");
  EXPECT_EQ(reason<Manifest>(without(sample, {"build"})), "missing field `build`");
  EXPECT_EQ(reason<Manifest>(without(sample, {"platforms", "format"})), "missing field `format`");
  EXPECT_EQ(reason<Manifest>(without(sample, {"platforms", "memory"})), "missing field `memory`");

  const ordered_json platform = testing::sample_platform();
  EXPECT_EQ(reason<Platform>(without(platform, {"strict_dirs"})), "missing field `strict_dirs`");
  EXPECT_EQ(reason<Platform>(without(platform, {"launch"})), "missing field `launch`");
  EXPECT_EQ(reason<Platform>(without(platform, {"launch", "files"})), "missing field `files`");

  const ordered_json step = platform["steps"][0];
  EXPECT_EQ(reason<Step>(without(step, {"args"})), "missing field `args`");
  EXPECT_EQ(reason<Step>(without(step, {"args", "tool", "jvm_args"})), "missing field `tool`");
  EXPECT_EQ(reason<Step>(without(step, {"outputs", "inputs"})), "missing field `inputs`");
  EXPECT_EQ(reason<Step>(without(step, {"outputs", "id"})), "missing field `id`");

  const ordered_json file = platform["files"][0];
  EXPECT_EQ(reason<FileEntry>(without(file, {"policy"})), "missing field `policy`");
  EXPECT_EQ(reason<FileEntry>(without(file, {"source"})), "missing field `source`");
  EXPECT_EQ(reason<FileEntry>(without(file, {"source", "sha256", "exec"})),
            "missing field `sha256`");

  const ordered_json launch = platform["launch"];
  EXPECT_EQ(reason<Launch>(without(launch, {"game_args", "classpath"})),
            "missing field `classpath`");
  // Short texts do for the small records. `{"max_mb":1}` lacks both `min_mb` and `recommended_mb`,
  // and the earlier declared one is named.
  EXPECT_EQ(reason<Memory>(R"({"max_mb":1})"), "missing field `min_mb`");
  EXPECT_EQ(reason<StepOutput>(R"({"size":1})"), "missing field `path`");
  EXPECT_EQ(reason<Nested>(R"({"name":"a"})"), "missing field `sha256`");
  EXPECT_EQ(reason<ForcedConfig>(R"({"path":"a"})"), "missing field `keys`");
  EXPECT_EQ(reason<Preset>(R"({"options":{}})"), "missing field `id`");
  EXPECT_EQ(reason<BuildRef>(R"({"id":"a"})"), "missing field `version`");
}

// An explicit null is not the same as leaving a member out. `presets`, `forced_options`, `exec`
// and `steps` have defaults, yet null in their place is refused with the type the member needs.
TEST(ManifestRead, NullIsNeverAMember) {
  ordered_json doc = testing::sample_manifest();
  doc["presets"] = nullptr;
  EXPECT_EQ(reason<Manifest>(doc), "invalid type: null, expected a sequence");
  doc = testing::sample_manifest();
  doc["forced_options"] = nullptr;
  EXPECT_EQ(reason<Manifest>(doc), "invalid type: null, expected a map");
  ordered_json file = testing::sample_platform()["files"][0];
  file["exec"] = nullptr;
  EXPECT_EQ(reason<FileEntry>(file), "invalid type: null, expected a boolean");
  // Puts a boolean back, so `source` is the only null left and the message can only be about it.
  file["exec"] = false;
  file["source"] = nullptr;
  EXPECT_EQ(reason<FileEntry>(file), "invalid type: null, expected internally tagged enum Source");
  ordered_json platform = testing::sample_platform();
  platform["steps"] = nullptr;
  EXPECT_EQ(reason<Platform>(platform), "invalid type: null, expected a sequence");
  platform = testing::sample_platform();
  platform["launch"] = nullptr;
  EXPECT_EQ(reason<Platform>(platform), "invalid type: null, expected struct Launch");
}

TEST(ManifestRead, EnumerationsAreExactTexts) {
  EXPECT_EQ(reason<Policy>(R"("Strict")"),
            "unknown variant `Strict`, expected one of `strict`, `managed`, `seed`");
  EXPECT_EQ(reason<Policy>(R"("frozen")"),
            "unknown variant `frozen`, expected one of `strict`, `managed`, `seed`");
  EXPECT_EQ(reason<PresetId>(R"("ultra")"),
            "unknown variant `ultra`, expected one of `low`, `medium`, `high`");
  EXPECT_EQ(*json::decode<PresetId>(R"("medium")"), PresetId::kMedium);
  EXPECT_EQ(*json::decode<Policy>(R"("seed")"), Policy::kSeed);
  // Only the string spelling: no object holding the name, no number.
  EXPECT_NE(reason<PresetId>(R"({"low":null})"), "ok");
  // `reason` gives "ok" only when decoding succeeds, so comparing with "ok" checks the refusal
  // without fixing its wording.
  EXPECT_NE(reason<Policy>(R"(0)"), "ok");
  EXPECT_NE(reason<Policy>(R"(null)"), "ok");
  EXPECT_EQ(manifest::text(PresetId::kHigh), "high");
  EXPECT_EQ(manifest::text(Policy::kManaged), "managed");
}

TEST(ManifestRead, SourcesAreTaggedByKind) {
  const std::string url = "https://dist.example.net/a.jar";
  // The tag stands last here, after `urls` and an unknown member. What was read before the kind
  // became known must still end up in the result.
  auto download = json::decode<Source>(R"({"urls":["https://dist.example.net/a.jar"],
                                            "note":{"x":[1,2]}, "kind":"download"})");
  ASSERT_TRUE(download) << download.error().message;
  EXPECT_EQ(*download, (Source{Source::Download{{url}}}));
  // Members that belong to other kinds count as unknown for `dist`: even a `step` of the wrong
  // type, the number 5, does not matter.
  auto dist = json::decode<Source>(R"({"kind":"dist","urls":["x"],"step":5})");
  ASSERT_TRUE(dist) << dist.error().message;
  EXPECT_EQ(*dist, Source{Source::Dist{}});
  auto derived = json::decode<Source>(R"({"step":"patch","kind":"derived"})");
  ASSERT_TRUE(derived) << derived.error().message;
  EXPECT_EQ(*derived, (Source{Source::Derived{"patch"}}));

  // Pairs of document and message without position. A repeated `kind` is refused even when both
  // values agree, and a member that would be ignored still has to be well-formed.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {R"({"kind":"download"})", "missing field `urls`"},
      {R"({"kind":"derived","urls":[]})", "missing field `step`"},
      {R"({"urls":[]})", "missing field `kind`"},
      {R"({})", "missing field `kind`"},
      {R"({"kind":"Download","urls":[]})",
       "unknown variant `Download`, expected one of `download`, `dist`, `derived`"},
      {R"({"kind":"dist","kind":"dist"})", "duplicate field `kind`"},
      {R"({"kind":"download","urls":[],"urls":[]})", "duplicate field `urls`"},
      {R"({"kind":"download","urls":"https://a"})",
       "invalid type: string \"https://a\", expected a sequence"},
      {R"({"kind":"derived","step":null})", "invalid type: null, expected a string"},
      {R"(["dist"])", "invalid type: sequence, expected internally tagged enum Source"},
      {R"("dist")", "invalid type: string \"dist\", expected internally tagged enum Source"},
      {R"({"kind":"dist","x":[1,}})", "expected value"},
      {R"({"kind":"dist" "x":1})", "expected `,` or `}`"},
  };
  for (const auto& [doc, expected] : cases) EXPECT_EQ(reason<Source>(doc), expected) << doc;

  // The tag is judged where it stands, before later members are read.
  EXPECT_EQ(reason<Source>(R"({"kind":"nope","x":[1,}})"),
            "unknown variant `nope`, expected one of `download`, `dist`, `derived`");
  // Problems are placed in the document.
  EXPECT_EQ(json::decode<Source>(R"({"kind":"download"})").error().message,
            "missing field `urls` at line 1 column 19");
  // Columns count from 1. The second `"kind"` fills columns 16 to 21, so the error is placed at
  // the end of the repeated key. In the case above, column 19 is the closing brace, where it is
  // clear that `urls` never came.
  EXPECT_EQ(json::decode<Source>(R"({"kind":"dist","kind":"x"})").error().message,
            "duplicate field `kind` at line 1 column 21");
}

TEST(ManifestRead, MapsKeepTheLastOfEqualKeys) {
  // `b` is given as "1" and then as "3"; the later value wins, and the result is sorted by key.
  auto options = json::decode<Options>(R"({"b":"1","a":"2","b":"3"})");
  ASSERT_TRUE(options);
  EXPECT_THAT(*options, ElementsAre(Pair("a", "2"), Pair("b", "3")));
  // Option values are texts only: numbers and booleans are refused, not converted.
  EXPECT_EQ(reason<Options>(R"({"fov":90})"), "invalid type: integer `90`, expected a string");
  EXPECT_EQ(reason<Options>(R"({"vsync":true})"),
            "invalid type: boolean `true`, expected a string");

  // Two platforms of one name: the later is kept; names differing by case are two platforms.
  const std::string platform = testing::sample_platform().dump();
  ordered_json other = testing::sample_platform();
  other["strict_dirs"] = {"mods"};
  std::string doc = testing::sample_manifest().dump();
  // The text is edited directly because a JSON value cannot be built with two equal keys.
  // `"platforms":{` is 13 characters long in compact form, so the new entries land just inside the
  // brace, each followed by a comma for the entry after it.
  doc.replace(doc.find("\"platforms\":{") + 13, 0,
              "\"linux-x86_64\":" + platform + ",\"Linux-x86_64\":" + platform + ",");
  // The last two characters are the braces closing `platforms` and the manifest, so this adds a
  // third "linux-x86_64" at the end of `platforms`. It relies on `platforms` being the manifest's
  // last member.
  doc.insert(doc.size() - 2, ",\"linux-x86_64\":" + other.dump());
  auto manifest = json::decode<Manifest>(doc);
  ASSERT_TRUE(manifest) << manifest.error().message;
  // The three spellings left are "linux-x86_64", "Linux-x86_64" and "windows-x86_64".
  EXPECT_EQ(manifest->platforms.size(), 3u);
  ASSERT_NE(manifest->platform("linux-x86_64"), nullptr);
  EXPECT_THAT(manifest->platform("linux-x86_64")->strict_dirs, ElementsAre("mods"));
  EXPECT_NE(manifest->platform("Linux-x86_64"), nullptr);
  EXPECT_NE(manifest->platform("windows-x86_64"), nullptr);
  // Lookup is by exact bytes: another case, a trailing space or an empty name finds nothing.
  EXPECT_EQ(manifest->platform("WINDOWS-X86_64"), nullptr);
  EXPECT_EQ(manifest->platform("windows-x86_64 "), nullptr);
  EXPECT_EQ(manifest->platform(""), nullptr);
}

TEST(ManifestRead, NumbersFitTheirMembers) {
  const ordered_json file = testing::sample_platform()["files"][0];
  const auto with = [](ordered_json doc, std::string_view key, ordered_json value) {
    doc[std::string(key)] = std::move(value);
    return doc;
  };
  // A whole number out of range is an invalid value; a number with a fraction is an invalid type.
  EXPECT_EQ(reason<FileEntry>(with(file, "size", -1)), "invalid value: integer `-1`, expected u64");
  EXPECT_EQ(reason<FileEntry>(with(file, "size", 1.5)),
            "invalid type: floating point `1.5`, expected u64");
  EXPECT_EQ(reason<FileEntry>(with(file, "size", "12")),
            "invalid type: string \"12\", expected u64");
  // The largest 64-bit unsigned number, 2^64 - 1, still fits.
  EXPECT_EQ(reason<FileEntry>(with(file, "size", 18446744073709551615u)), "ok");
  // 1e3 is whole in value but written as floating point, so it is refused. The members missing
  // from this document are not reported, as the bad value comes first.
  EXPECT_EQ(reason<FileEntry>(R"({"path":"a","size":1e3})"),
            "invalid type: floating point `1000.0`, expected u64");
  EXPECT_EQ(reason<Memory>(R"({"min_mb":4294967296,"recommended_mb":1,"max_mb":1})"),
            "invalid value: integer `4294967296`, expected u32");
  // 2^32 - 1 is the largest value that fits. The minimum is above the maximum here and the reader
  // accepts it: the order of the three sizes is left to the manifest rules.
  EXPECT_EQ(reason<Memory>(R"({"min_mb":4294967295,"recommended_mb":1,"max_mb":1})"), "ok");
  std::string upper(kDigest);
  // The cast to unsigned char is needed because std::toupper is undefined for negative values
  // other than EOF.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(reason<FileEntry>(with(file, "sha256", upper)), "expected 64 lowercase hex digits");
  EXPECT_EQ(reason<Nested>(R"({"name":"a","sha256":"abc"})"), "expected 64 lowercase hex digits");
}

TEST(ManifestRead, RecordsAreObjectsOnly) {
  // Three numbers would fill the three members of Memory by position, but an array is refused all
  // the same.
  EXPECT_EQ(reason<Memory>("[1,2,3]"), "invalid type: sequence, expected struct Memory");
  EXPECT_EQ(reason<BuildRef>(R"(["a",1])"), "invalid type: sequence, expected struct BuildRef");
  EXPECT_EQ(reason<FileEntry>(R"("a")"), "invalid type: string \"a\", expected struct FileEntry");
  EXPECT_EQ(reason<Manifest>("[]"), "invalid type: sequence, expected struct Manifest");
  EXPECT_EQ(reason<Manifest>("null"), "invalid type: null, expected struct Manifest");
}

TEST(ManifestRead, UnknownMembersAreIgnoredAtEveryLevel) {
  ordered_json doc = testing::sample_manifest();
  // Two pairs that each begin with a string make an object, while the inner list becomes an array.
  // It holds a null and a number beyond any integer type, both of which must pass unread.
  const ordered_json extra = {{"note", "later"}, {"future", {1, 2.5e300, nullptr}}};
  doc["comment"] = extra;
  doc["build"]["channel"] = extra;
  doc["memory"]["note"] = extra;
  doc["presets"][0]["note"] = extra;
  ordered_json& platform = linux_platform(doc);
  platform["note"] = extra;
  platform["files"][0]["note"] = extra;
  platform["files"][0]["source"]["mirror"] = extra;
  platform["nested"][0]["note"] = extra;
  platform["forced_config"][0]["note"] = extra;
  platform["steps"][0]["note"] = extra;
  platform["steps"][0]["outputs"][0]["note"] = extra;
  platform["launch"]["note"] = extra;
  auto manifest = json::decode<Manifest>(doc.dump());
  ASSERT_TRUE(manifest) << manifest.error().message;
  auto plain = json::decode<Manifest>(testing::sample_manifest().dump());
  // Comparing whole records shows that the ignored members leave no trace in the result.
  EXPECT_EQ(*manifest, *plain);

  // Ignored values must still be well-formed JSON.
  std::string broken = testing::sample_manifest().dump();
  // Position 1 is just after the opening brace; the text ends in a comma so that the sample's
  // first member can follow.
  broken.insert(1, R"("comment":[1,],)");
  EXPECT_EQ(reason<Manifest>(broken), "expected value");
  EXPECT_EQ(reason<Manifest>(testing::sample_manifest().dump() + " x"), "trailing characters");
}

}  // namespace
}  // namespace proto
