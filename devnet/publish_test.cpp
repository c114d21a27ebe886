// Publishing a build folder: objects by content, a manifest that names them, and the folder
// served by a site.
#include "devnet/publish.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "core/testing/temp_dir.h"
#include "devnet/site.h"
#include "proto/manifest.h"

namespace devnet::publish {
namespace {

namespace fs = std::filesystem;

using core::testing::read_file;
using core::testing::TempDir;

// Checks publishing end to end in temporary folders: the demo build is published, its manifest
// verified and compared with the source files, then fetched over HTTP from a Site. The other tests
// cover input that publish_folder must refuse and single objects stored by put_object. Each test
// makes its own TempDir, so none depends on another's files.
TEST(DevnetPublish, DemoBuildBecomesObjectsAndAManifest) {
  TempDir temp;
  ASSERT_FALSE(temp.path().empty());
  const auto build = temp.path() / "build";
  const auto dist = temp.path() / "dist";
  auto recipe = write_demo_build(build);
  ASSERT_TRUE(recipe) << recipe.error();
  // Names that systems make by themselves and links are no part of a build.
  std::ofstream(build / "runtime" / "Thumbs.db") << "x";
  // The name has neither a .jar nor a .zip ending, so the "._" rule drops it. The temporary stream
  // closes at the end of the statement, so the file is complete before publishing.
  std::ofstream(build / "._notes") << "x";
  // The target is a regular file with an accepted name, so following links would raise the count
  // below from 3 to 4.
  fs::create_symlink(build / "libraries" / "demo-game.jar", build / "link.jar");

  auto published = publish_folder(build, *recipe, dist);
  ASSERT_TRUE(published) << published.error();
  EXPECT_EQ(published->files, 3U);

  const auto manifest_file = dist / proto::hash::manifest_path(published->manifest.sha256);
  const auto manifest_text = read_file(manifest_file);
  EXPECT_EQ(manifest_text, published->manifest_json);
  EXPECT_EQ(published->manifest.size, manifest_text.size());
  // Hashing the text read back from disk ties the returned reference to the stored file, not just
  // to the string in memory.
  EXPECT_EQ(proto::hash::sha256_hex(manifest_text), published->manifest.sha256);

  // The launcher's own verification accepts it.
  auto verified = proto::manifest::verify_manifest(manifest_text, published->manifest, "demo", 1);
  ASSERT_TRUE(verified) << verified.error().text();

  // Parsed into the plain json type, where key order plays no part in comparisons.
  const auto manifest = nlohmann::json::parse(manifest_text);
  EXPECT_EQ(manifest["format"], 1);
  EXPECT_EQ(manifest["build"]["id"], "demo");
  const auto& platform = manifest["platforms"]["windows-x86_64"];
  EXPECT_EQ(platform["strict_dirs"], nlohmann::json({"libraries", "runtime"}));
  EXPECT_EQ(platform["launch"]["java"], "runtime/bin/java.exe");
  EXPECT_EQ(platform["launch"]["classpath"], nlohmann::json({"libraries/demo-game.jar"}));
  ASSERT_EQ(platform["files"].size(), 3U);
  // Expected sizes and digests are computed afresh from the build folder, so a wrong entry cannot
  // confirm itself. Reading the object by that digest also proves the copy is complete.
  for (const auto& file : platform["files"]) {
    const auto path = file["path"].get<std::string>();
    const auto content = read_file(build / path);
    EXPECT_EQ(file["size"], content.size()) << path;
    const auto digest = proto::hash::sha256_hex(content).value();
    EXPECT_EQ(file["sha256"], digest.str()) << path;
    EXPECT_EQ(read_file(dist / proto::hash::object_path(digest)), content) << path;
    EXPECT_EQ(file["source"], nlohmann::json({{"kind", "dist"}}));
    EXPECT_EQ(file["exec"], path == "runtime/bin/java.exe") << path;
    EXPECT_EQ(file["policy"], path == "config/demo.properties" ? "seed" : "strict") << path;
  }

  // The distribution is what a site serves.
  auto site = Site::start({});
  ASSERT_TRUE(site);
  (*site)->serve_folder(dist);
  httplib::Client client("127.0.0.1", (*site)->port());
  // manifest_path is relative to the distribution, so the leading slash makes it a request path;
  // the site strips it again before looking in the folder.
  auto answer = client.Get("/" + proto::hash::manifest_path(published->manifest.sha256));
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->body, manifest_text);
}

TEST(DevnetPublish, RefusesWhatCannotMakeAValidBuild) {
  TempDir temp;
  const auto build = temp.path() / "build";
  fs::create_directories(build);
  EXPECT_FALSE(publish_folder(build, {}, temp.path() / "dist"));  // no files

  // With one publishable file present, the refusal below can only come from the recipe, not from
  // an empty build.
  std::ofstream(build / "a.txt") << "a";
  BuildRecipe recipe;
  recipe.strict_dirs = {"mods"};
  // The seed file need not exist: the recipe is checked by its paths alone, before the folder is
  // read.
  recipe.seed_files = {"mods/a.cfg"};
  EXPECT_FALSE(publish_folder(build, recipe, temp.path() / "dist"));
}

TEST(DevnetPublish, PutObjectNamesTheBytesByTheirDigest) {
  TempDir temp;
  auto ref = put_object(demo_poster(), temp.path());
  ASSERT_TRUE(ref) << ref.error();
  EXPECT_EQ(ref->size, demo_poster().size());
  // Comparing whole contents also shows that zero bytes in the picture survive the binary write.
  EXPECT_EQ(read_file(temp.path() / proto::hash::object_path(ref->sha256)), demo_poster());
  // The hex escape ends at 'P', which is not a hex digit, so the literal is the byte 0x89 followed
  // by "PNG".
  EXPECT_TRUE(demo_poster().starts_with("\x89PNG"));
  // An MP4 box starts with a four-byte size, so its type is found at offset 4.
  EXPECT_EQ(demo_video().substr(4, 4), "ftyp");
}

}  // namespace
}  // namespace devnet::publish
