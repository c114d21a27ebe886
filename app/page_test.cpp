/*
 * Checks the page tables made at build time and the generator that makes them. The round trips
 * compare each table with the folders it came from, by way of find and decompress, and the tests
 * after them take content types, key rules and fallbacks in turn. Answers are asked of the fixture
 * table, and of small tables built in place for the failures. The last two tests run the generator
 * through the shell in a temporary folder and judge it by its exit status, its output file and,
 * for brands, its messages.
 */
#include "app/page.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "app/generated.h"
#include "core/testing/temp_dir.h"

namespace app::generated {
// The fixture folder's table, bundled at build time like the page's own.
std::span<const page::PageFile> fixture_files();
}  // namespace app::generated

namespace app::page {
namespace {

namespace fs = std::filesystem;

// A file that cannot be opened reads as an empty string, with no error of its own.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Every file under the folders comes back from the table byte for byte with a content type,
// and the table holds nothing else.
void expect_round_trip(PageTable table, const std::vector<fs::path>& folders) {
  // Each file must be found by its key, so an equal count at the end leaves no room for an entry
  // without a file.
  std::size_t files = 0;
  for (const fs::path& folder : folders) {
    for (const auto& item : fs::recursive_directory_iterator(folder)) {
      if (!item.is_regular_file()) continue;
      ++files;
      // generic_string writes "/" between the parts on every platform, as the table's keys do.
      const std::string key = "/" + fs::relative(item.path(), folder).generic_string();
      SCOPED_TRACE(key);
      const PageFile* file = find(table, key);
      // A failed ASSERT leaves only this helper; the test that called it goes on with its next
      // line.
      ASSERT_NE(file, nullptr);
      const auto bytes = decompress(*file);
      ASSERT_TRUE(bytes.has_value()) << bytes.error().text;
      EXPECT_EQ(*bytes, read_file(item.path()));
      EXPECT_FALSE(content_type(key).empty());
    }
  }
  EXPECT_EQ(table.size(), files);
  // find searches by halves and depends on this order.
  EXPECT_TRUE(std::is_sorted(table.begin(), table.end(),
                             [](const PageFile& a, const PageFile& b) { return a.path < b.path; }));
}

TEST(Bundle, ThePageFilesComeBackByteForByte) {
  expect_round_trip(generated::page_files(), {ORTEG_UI_FOLDER, ORTEG_PAGE_BUILD_FOLDER});
  EXPECT_NE(find(generated::page_files(), "/index.html"), nullptr);
}

TEST(Bundle, TheFixtureFilesComeBackByteForByte) {
  const PageTable table = generated::fixture_files();
  expect_round_trip(table, {ORTEG_FIXTURE_PAGE});
  // The fixture holds what would catch a broken table: every byte value, an empty file, a
  // binary file that does not compress, nested folders and non-ASCII text.
  for (const char* key :
       {"/bytes.png", "/empty.txt", "/fonts/tiny.ttf", "/data/nested/deep.json"}) {
    // Only the presence of the keys is checked here; their bytes were compared in the round trip
    // above.
    EXPECT_NE(find(table, key), nullptr) << key;
  }
}

TEST(Bundle, ContentTypesByExtension) {
  // The cases with an empty type are an unlisted extension, no dot at all, a name that begins with
  // its only dot, a dot in a folder's name, and capitals, which are not folded.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"/index.html", "text/html"},
      {"/app.js", "text/javascript"},
      {"/base.css", "text/css"},
      {"/licenses.json", "application/json"},
      {"/sky/0a/mask.png", "image/png"},
      {"/fonts/Onest-wght.ttf", "font/ttf"},
      {"/fonts/ofl-onest.txt", "text/plain"},
      {"/readme.md", ""},
      {"/noextension", ""},
      {"/.html", ""},
      {"/folder.js/file", ""},
      {"/INDEX.HTML", ""},
  };
  for (const auto& [path, type] : cases) EXPECT_EQ(content_type(path), type) << path;
}

TEST(Bundle, KeysArePlainPaths) {
  // "/" and "/a/" fail on an empty last segment, "//index.html" on an empty first one. The percent
  // sign and the bytes of a non-ASCII letter are simply not key characters; nothing is decoded
  // first.
  const std::pair<std::string_view, bool> cases[] = {
      {"/index.html", true},   {"/sky/ab-01_x/mask.png", true},
      {"index.html", false},   {"/", false},
      {"//index.html", false}, {"/a/../b.html", false},
      {"/./b.html", false},    {"/a b.html", false},
      {"/ж.html", false},      {"/a%2Fb.html", false},
      {"/a/", false},
  };
  for (const auto& [path, valid] : cases) EXPECT_EQ(is_valid_key(path), valid) << path;
}

struct Expect {
  std::string_view asked;
  std::string_view served;  // the key whose bytes answer; empty for none
};

TEST(Bundle, AnswersFallBackToThePage) {
  const PageTable table = generated::fixture_files();
  // The cases walk through resolve's steps: the key itself, then ".html" added, then the folder's
  // index with and without a trailing slash, then the root page. A missing picture or a name in
  // the wrong case therefore gets the root page with status 200, not a 404.
  const Expect cases[] = {
      {"/bytes.png", "/bytes.png"},
      {"/page", "/page.html"},
      {"/about", "/about/index.html"},
      {"/about/", "/about/index.html"},
      {"/", "/index.html"},
      {"", "/index.html"},
      {"/sky/0123/cloud-big.png", "/index.html"},
      {"/BYTES.PNG", "/index.html"},
      {"/data/nested", "/index.html"},
  };
  for (const Expect& c : cases) {
    SCOPED_TRACE(c.asked);
    const Answer got = answer(table, c.asked, "the policy", "orteg://page");
    const PageFile* file = find(table, c.served);
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(got.status, 200);
    EXPECT_EQ(got.body, decompress(*file).value());
    EXPECT_EQ(got.content_type, content_type(c.served));
    // The lists are compared whole, so the order counts as well: the origin first, then the policy
    // when a document is served.
    std::vector<std::pair<std::string, std::string>> headers = {
        {"Access-Control-Allow-Origin", "orteg://page"}};
    if (c.served.ends_with(".html")) headers.emplace_back("Content-Security-Policy", "the policy");
    EXPECT_EQ(got.headers, headers);
  }
}

TEST(Bundle, NothingToServeOrADamagedFile) {
  // With an empty table even the last fallback to "/index.html" finds nothing.
  const Answer none = answer({}, "/index.html", "p", "o");
  EXPECT_EQ(none.status, 404);
  EXPECT_TRUE(none.body.empty());

  // The key resolves, so the failure comes from decompress and must end in 500 rather than 404.
  const PageFile damaged[] = {{"/index.html", "not brotli at all", 100}};
  const Answer broken = answer(damaged, "/index.html", "p", "o");
  EXPECT_EQ(broken.status, 500);
  EXPECT_TRUE(broken.body.empty());
  EXPECT_EQ(decompress(damaged[0]).error().text, "a page file is damaged: /index.html");

  // Sound bytes that decompress to another length are damaged too.
  const PageFile& real = *find(generated::fixture_files(), "/page.html");
  // One byte more than the truth: the decoder succeeds, and only the comparison of lengths can
  // refuse the file.
  const PageFile wrong_size = {real.path, real.compressed, real.size + 1};
  EXPECT_FALSE(decompress(wrong_size).has_value());
}

// The generator refuses what the page must never be served by surprise.
TEST(Bundle, TheGeneratorRefusesUnplainOrUntypedOrDoubledFiles) {
  if (std::string_view(ORTEG_BUNDLE_TOOL).empty()) {
    GTEST_SKIP() << "the generator is a program of the build machine, tested in its own build";
  }
  core::testing::TempDir temp;
  // The stream is a temporary that closes at the end of its statement, so the bytes are on disk
  // before the generator runs.
  const auto write = [&](const std::string& relative, std::string_view bytes) {
    const fs::path path = temp.path() / relative;
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
  };
  // `folders` arrives already quoted for the shell, since it may name more than one. The messages
  // are thrown away because only the exit status counts here.
  const auto bundle = [&](const std::string& folders) {
    const std::string command = std::string("'") + ORTEG_BUNDLE_TOOL + "' --output '" +
                                (temp.path() / "out.cpp").string() + "' --function files " +
                                folders + " 2>/dev/null";
    return std::system(command.c_str());
  };
  const std::string one = "'" + (temp.path() / "one").string() + "'";
  const std::string two = "'" + (temp.path() / "two").string() + "'";

  write("one/index.html", "<!doctype html>");
  write("two/app.js", "1;");
  // A run that succeeds comes first, so each refusal below can be put down to the one file added
  // before it. That file is removed again before the next case.
  EXPECT_EQ(bundle(one + " " + two), 0);
  EXPECT_NE(read_file(temp.path() / "out.cpp").find("files()"), std::string::npos);

  // Both folders now give the key "/index.html".
  write("two/index.html", "again");
  EXPECT_NE(bundle(one + " " + two), 0) << "a key in two folders";
  fs::remove(temp.path() / "two" / "index.html");

  write("one/with space.html", "x");
  EXPECT_NE(bundle(one), 0) << "a key with a space";
  fs::remove(temp.path() / "one" / "with space.html");

  // The name begins with its only dot, so content_type finds no extension in it.
  write("one/.gitkeep", "");
  EXPECT_NE(bundle(one), 0) << "a file without a content type";
  fs::remove(temp.path() / "one" / ".gitkeep");

  // With the bad files gone the same folder passes again, which shows that they alone caused the
  // refusals.
  EXPECT_EQ(bundle(one), 0);
}

// A brand that the program would refuse at start stops the build at the table's generator, with
// the program's own message; the brands it would start with pass. (The program's table is made
// with the brand the program embeds, ORTEG_BRAND: the window context's tests hold the two one.)
TEST(Bundle, TheGeneratorRefusesABrandThatTheProgramWouldRefuse) {
  if (std::string_view(ORTEG_BUNDLE_TOOL).empty()) {
    GTEST_SKIP() << "the generator is a program of the build machine, tested in its own build";
  }
  core::testing::TempDir temp;
  fs::create_directories(temp.path() / "page");
  std::ofstream(temp.path() / "page" / "index.html") << "<!doctype html>";
  const std::string development = read_file(fs::path(ORTEG_SOURCE_DIR) / "brand.toml");
  // Two of the cases below replace this setting, so a changed brand file is reported here first.
  ASSERT_NE(development.find("update_urls = []\n"), std::string::npos);
  // The development brand with one line replaced.
  const auto with = [&](std::string_view line, std::string_view instead) {
    // Replaces the first match only. The check is an EXPECT because an ASSERT cannot stand in a
    // function that returns a value; without a match the text comes back unchanged.
    std::string text = development;
    const std::size_t at = text.find(line);
    EXPECT_NE(at, std::string::npos) << line;
    if (at != std::string::npos) text.replace(at, line.size(), instead);
    return text;
  };
  struct Case {
    std::string label;
    std::string brand;
    std::string said;  // the program's message at start, or empty when it starts
  };
  const Case cases[] = {
      {"the development brand", development, ""},
      {"an https update address",
       with("update_urls = []", R"(update_urls = ["https://updates.example/latest.json"])"), ""},
      {"an http update address",
       with("update_urls = []", R"(update_urls = ["http://updates.example/latest.json"])"),
       "brand.toml: brand field breaks the rules: update_urls"},
      {"no catalog address", with(R"(["http://127.0.0.1:18710/catalog.signed.json"])", "[]"),
       "brand.toml: brand field breaks the rules: catalog_urls"},
      {"an http document", with("rules_url = \"https", "rules_url = \"http"),
       "brand.toml: brand field breaks the rules: rules_url"},
      {"a build key that is no key",
       with("7+bJ3ZgOJsq0n9Myk98L09355r", "7+bJ3ZgOJsq0n9Myk98L09355x"),
       "brand.toml: brand field breaks the rules: build_keys"},
      {"a field the reader does not know", "extra = \"x\"\n" + development,
       "brand.toml: TOML parse error at line 1, column 1"},
      {"a field missing", with("telegram_bot = \"orteg_dev_bot\"\n", ""),
       "brand.toml: missing field `telegram_bot`"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const fs::path brand = temp.path() / "brand.toml";
    const fs::path out = temp.path() / "out.cpp";
    const fs::path said = temp.path() / "said.txt";
    std::ofstream(brand, std::ios::binary | std::ios::trunc) << c.brand;
    // An earlier case that passed has left its output here, and the check that a refused brand
    // writes no table would find that old file.
    fs::remove(out);
    const std::string command = std::string("'") + ORTEG_BUNDLE_TOOL + "' --output '" +
                                out.string() + "' --function files --brand '" + brand.string() +
                                "' --version 1.2.3 '" + (temp.path() / "page").string() + "' 2>'" +
                                said.string() + "'";
    const int status = std::system(command.c_str());
    if (c.said.empty()) {
      EXPECT_EQ(status, 0) << read_file(said);
      EXPECT_NE(read_file(out).find("build_facts()"), std::string::npos);
    } else {
      EXPECT_NE(status, 0);
      EXPECT_FALSE(fs::exists(out)) << "no table for a brand the program refuses";
      const std::string text = read_file(said);
      // The newline before the message means that it must start a line of its own, after at least
      // one other line.
      EXPECT_NE(text.find("\n" + c.said), std::string::npos) << text;
      EXPECT_NE(text.find(brand.string()), std::string::npos) << text;
    }
  }
}

}  // namespace
}  // namespace app::page
