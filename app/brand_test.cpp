/*
 * Runs brand texts through `read_brand` and `load_brand` and compares the record or the error text
 * that comes back. The cases start from one valid release text; small helpers replace or drop its
 * lines, so each case differs from a good file by a known fault or variation. Successful cases are
 * held against a record written out by hand, failing ones against the full message with its line,
 * column and mark. The last tests load the source tree's own brand file and the text embedded in
 * the program.
 */
#include "app/brand.h"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <variant>

#include "core/brand_text.h"

namespace app {
namespace {

// A release edition's text, shaped as the edition's own file: 14 lines, one catalog address, one
// update address, one build key and a 152-character update key.
constexpr std::string_view kRelease =
    "# Выпуск: адреса сети и ключи выпуска (см. README.md рядом). Копия файла лежит на "
    "сервере,\n"
    "# в /srv/orteg/brand.toml: служба учётных записей и «Тарвел» берут из неё ключи сборки, "
    "бота и адреса документов.\n"
    "name = \"Ортег\"\n"
    "folder = \"Orteg\"\n"
    "app_id = \"net.orteg.launcher\"\n"
    "catalog_urls = [\"https://dl.orteg.example/catalog.signed.json\"]\n"
    "update_urls = [\"https://dl.orteg.example/launcher/latest.json\"]\n"
    "build_keys = [\"7+bJ3ZgOJsq0n9Myk98L09355r/BP6VRcl4N70FRhpY=\"]\n"
    "update_key = "
    "\"dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgMUEyQjNDNEQ1RTZGN0E4QgpSV1NMZW05ZVRUd3"
    "JHck9hSE9PQ3dDL1RBNWo3Yk5IWFhSTUkwd3BDYXNIUmJRbGpGNjJRNk9qSQo=\"\n"
    "telegram_bot = \"orteg_bot\"\n"
    "# Документы, на которые ведут отметки регистрации: правила сервера, согласие и политика.\n"
    "rules_url = \"https://orteg.example/rules/\"\n"
    "consent_url = \"https://orteg.example/consent/\"\n"
    "privacy_url = \"https://orteg.example/privacy/\"\n";

// The record `kRelease` must give, written by hand so that the reader is not checked against
// itself. It has to change together with that text. Each call returns a fresh copy, which a case
// may alter freely.
proto::Brand release_brand() {
  proto::Brand b;
  b.name = "Ортег";
  b.folder = "Orteg";
  b.app_id = "net.orteg.launcher";
  b.catalog_urls = {"https://dl.orteg.example/catalog.signed.json"};
  b.update_urls = {"https://dl.orteg.example/launcher/latest.json"};
  b.build_keys = {"7+bJ3ZgOJsq0n9Myk98L09355r/BP6VRcl4N70FRhpY="};
  b.update_key =
      "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgMUEyQjNDNEQ1RTZGN0E4QgpSV1NMZW05ZVRUd3"
      "JHck9hSE9PQ3dDL1RBNWo3Yk5IWFhSTUkwd3BDYXNIUmJRbGpGNjJRNk9qSQo=";
  b.telegram_bot = "orteg_bot";
  b.rules_url = "https://orteg.example/rules/";
  b.consent_url = "https://orteg.example/consent/";
  b.privacy_url = "https://orteg.example/privacy/";
  return b;
}

// The release text with line `number` (from 1) replaced; an empty replacement drops the line.
std::string with_line(int number, std::string_view replacement) {
  // Braces are needed here: with round brackets this line would declare a function instead of a
  // stream.
  std::istringstream in{std::string(kRelease)};
  std::string out, line;
  // `getline` takes the line end off, so it is added back to each line kept. Dropping a line moves
  // the later ones up by one, which changes the line numbers an error shows; a number beyond the
  // last line leaves the text as it was.
  for (int at = 1; std::getline(in, line); ++at) {
    if (at != number) {
      out += line + "\n";
    } else if (!replacement.empty()) {
      out += std::string(replacement) + "\n";
    }
  }
  return out;
}

std::string without(std::initializer_list<std::string_view> keys) {
  std::istringstream in{std::string(kRelease)};
  std::string out, line;
  while (std::getline(in, line)) {
    bool drop = false;
    for (std::string_view key : keys) drop = drop || line.starts_with(std::string(key) + " = ");
    if (!drop) out += line + "\n";
  }
  return out;
}

// Follows the order of the reader's field table and not the order of keys in a text. A field
// added, renamed or moved there changes this list too.
constexpr std::string_view kExpected =
    "expected one of `name`, `folder`, `app_id`, `catalog_urls`, `update_urls`, `build_keys`, "
    "`update_key`, `telegram_bot`, `rules_url`, `consent_url`, `privacy_url`";

using Change = std::function<void(proto::Brand&)>;

// A `Change` is applied to a fresh `release_brand()`, so a successful case states only how its
// record differs from the release; one that changes nothing expects the release record itself.
struct Case {
  const char* what;
  std::string text;
  std::variant<Change, std::string> outcome;  // the record read, or the whole loading error
};

TEST(ReadBrand, CasesGiveTheirRecordOrTheirWholeText) {
  const Case cases[] = {
      {"release text", std::string(kRelease), Change{[](proto::Brand&) {}}},
      {"no update_urls and no update_key", without({"update_urls", "update_key"}),
       Change{[](proto::Brand& b) {
         // Both fields are optional, so their absence is no error and leaves the list and the text
         // empty.
         b.update_urls.clear();
         b.update_key.clear();
       }}},
      {"no name", without({"name"}), std::string("brand.toml: missing field `name`")},
      {"no name and no folder: the first in field order", without({"folder", "name"}),
       std::string("brand.toml: missing field `name`")},
      {"only telegram_bot missing", without({"telegram_bot"}),
       std::string("brand.toml: missing field `telegram_bot`")},
      {"key Name", with_line(3, "Name = \"Ортег\""),
       "brand.toml: TOML parse error at line 3, column 1\n"
       "  |\n"
       "3 | Name = \"Ортег\"\n"
       "  | ^^^^\n"
       "unknown field `Name`, " +
           std::string(kExpected)},
      {"key extra after the last field", std::string(kRelease) + "extra = \"x\"\n",
       "brand.toml: TOML parse error at line 15, column 1\n"
       "   |\n"
       "15 | extra = \"x\"\n"
       "   | ^^^^^\n"
       "unknown field `extra`, " +
           std::string(kExpected)},
      {"a table header", std::string(kRelease) + "[extra]\nname = \"x\"\n",
       "brand.toml: TOML parse error at line 15, column 2\n"
       "   |\n"
       "15 | [extra]\n"
       "   |  ^^^^^\n"
       "unknown field `extra`, " +
           std::string(kExpected)},
      {"unknown key before a broken value: the first in the text wins",
       with_line(1, "zzz = 1") + "name2 = 2\n",
       "brand.toml: TOML parse error at line 1, column 1\n"
       "  |\n"
       "1 | zzz = 1\n"
       "  | ^^^\n"
       "unknown field `zzz`, " +
           std::string(kExpected)},
      {"name as a number", with_line(3, "name = 5"),
       "brand.toml: TOML parse error at line 3, column 8\n"
       "  |\n"
       "3 | name = 5\n"
       "  |        ^\n"
       "invalid type: integer `5`, expected a string"},
      {"name as a table header", without({"name"}) + "[name]\n",
       "brand.toml: TOML parse error at line 14, column 1\n"
       "   |\n"
       "14 | [name]\n"
       "   | ^^^^^^\n"
       "invalid type: table, expected a string"},
      {"catalog_urls as a string", with_line(6, "catalog_urls = \"https://dl.orteg.example/c\""),
       "brand.toml: TOML parse error at line 6, column 16\n"
       "  |\n"
       "6 | catalog_urls = \"https://dl.orteg.example/c\"\n"
       "  |                ^^^^^^^^^^^^^^^^^^^^^^^^^^^^\n"
       "invalid type: string \"https://dl.orteg.example/c\", expected an array of strings"},
      {"a number among the build keys", with_line(8, "build_keys = [\"a\", 7]"),
       "brand.toml: TOML parse error at line 8, column 20\n"
       "  |\n"
       "8 | build_keys = [\"a\", 7]\n"
       "  |                    ^\n"
       "invalid type: integer `7`, expected a string"},
      {"update_key as a boolean", with_line(9, "update_key = true"),
       "brand.toml: TOML parse error at line 9, column 14\n"
       "  |\n"
       "9 | update_key = true\n"
       "  |              ^^^^\n"
       "invalid type: boolean `true`, expected a string"},
      {"empty build_keys read, then break their rule", with_line(8, "build_keys = []"),
       std::string("brand.toml: brand field breaks the rules: build_keys")},
      {"empty catalog_urls read, then break their rule", with_line(6, "catalog_urls = []"),
       std::string("brand.toml: brand field breaks the rules: catalog_urls")},
      {"a field breaking its rule", with_line(4, "folder = \"9Orteg\""),
       std::string("brand.toml: brand field breaks the rules: folder")},
      {"a key twice: the second key is marked, not its value", with_line(4, "name = \"Ещё\""),
       "brand.toml: TOML parse error at line 4, column 1\n"
       "  |\n"
       "4 | name = \"Ещё\"\n"
       "  | ^^^^\n"
       "duplicate key"},
      {"an indented key twice", with_line(4, " \tname=\"Ещё\""),
       "brand.toml: TOML parse error at line 4, column 3\n"
       "  |\n"
       "4 |  \tname=\"Ещё\"\n"
       "  |  \t^^^^\n"
       "duplicate key"},
      {"a quoted key twice", with_line(4, "\"na=me\" = 1") + "\"na=me\" = 2\n",
       "brand.toml: TOML parse error at line 15, column 1\n"
       "   |\n"
       "15 | \"na=me\" = 2\n"
       "   | ^^^^^^^\n"
       "duplicate key"},
      {"a table header twice", std::string(kRelease) + "[x]\n[ x ]\n",
       "brand.toml: TOML parse error at line 16, column 3\n"
       "   |\n"
       "16 | [ x ]\n"
       "   |   ^\n"
       "duplicate key"},
      {"comments between keys, after a value and at the end",
       with_line(5, "app_id = \"net.orteg.launcher\" # в конце строки\n\n# между ключами") +
           "# в конце\n",
       Change{[](proto::Brand&) {}}},
      {"escapes resolved, nothing trimmed",
       with_line(3, R"(name = " \u041e\u0440\u0442\u0435\u0433 ")"),
       Change{[](proto::Brand& b) { b.name = " Ортег "; }}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // No file name is passed, so the default applies and each expected error begins with
    // "brand.toml: ".
    const auto loaded = load_brand(c.text);
    if (const auto* change = std::get_if<Change>(&c.outcome)) {
      proto::Brand want = release_brand();
      (*change)(want);
      // An assertion and not an expectation, because the lines below read the loaded value, which
      // does not exist after a failure. The error text is evaluated only when the check fails.
      ASSERT_TRUE(loaded.has_value()) << loaded.error().text;
      EXPECT_EQ(loaded->brand, want);
      // No successful case touches `build_keys`, so the one key of the release text is expected
      // throughout.
      EXPECT_EQ(loaded->build_keys.size(), 1u);
    } else {
      ASSERT_FALSE(loaded.has_value());
      EXPECT_EQ(loaded.error().text, std::get<std::string>(c.outcome));
    }
  }
}

// The build's judge names the file it was given where setup says "brand.toml".
TEST(LoadBrand, NamesTheFileItIsGiven) {
  // The two texts below fail at different stages, the first in the rules of the values and the
  // second in the reading, and both must carry this name.
  const std::string file = "/home/you/orteg-release/brand.toml";
  const auto broken = load_brand(with_line(4, "folder = \"9Orteg\""), file);
  ASSERT_FALSE(broken.has_value());
  EXPECT_EQ(broken.error().text, file + ": brand field breaks the rules: folder");
  const auto unread = load_brand(with_line(4, "folder = 9"), file);
  ASSERT_FALSE(unread.has_value());
  // In `folder = 9` the value is the 10th character. Only the beginning is compared, since the
  // table above covers the lines that follow.
  EXPECT_TRUE(unread.error().text.starts_with(file + ": TOML parse error at line 4, column 10\n"))
      << unread.error().text;
}

TEST(ReadBrand, EmptyListsReadAsEmpty) {
  // Reading alone puts no rule on the values. The same text given to `load_brand` is refused for
  // `build_keys`, as the table above shows.
  const auto read = read_brand(with_line(8, "build_keys = []"));
  ASSERT_TRUE(read.has_value()) << read.error().text;
  EXPECT_TRUE(read->build_keys.empty());
}

TEST(ReadBrand, SyntaxErrorShowsTheLineAndTheMark) {
  // The closing quote is missing, so parsing itself fails and no field is judged.
  const auto read = read_brand(with_line(4, "folder = \"Orteg"));
  ASSERT_FALSE(read.has_value());
  // The column and the last line of this error come from the TOML library, so the test fixes only
  // the line number and, below, the line shown.
  EXPECT_TRUE(read.error().text.starts_with("TOML parse error at line 4, column "))
      << read.error().text;
  EXPECT_NE(read.error().text.find("\n4 | folder = \"Orteg\n"), std::string::npos)
      << read.error().text;
}

TEST(ReadBrand, DevelopmentEditionReadsAndPassesTheChecks) {
  // Opened as binary so that the reader gets the bytes as they are, with no translation of line
  // ends.
  std::ifstream file(std::string(ORTEG_SOURCE_DIR) + "/brand.toml", std::ios::binary);
  const std::string text{std::istreambuf_iterator<char>(file), {}};
  // A file that cannot be opened also reads as empty text. Stopping here tells that apart from a
  // brand file with a missing field.
  ASSERT_FALSE(text.empty());
  const auto loaded = load_brand(text);
  ASSERT_TRUE(loaded.has_value()) << loaded.error().text;
  EXPECT_EQ(loaded->brand.name, "Ортег");
  EXPECT_EQ(loaded->brand.folder, "OrtegDev");
  EXPECT_EQ(loaded->brand.catalog_urls,
            std::vector<std::string>{"http://127.0.0.1:18710/catalog.signed.json"});
  // An absent key and an empty value give the same record, so these two checks accept either in
  // the file.
  EXPECT_TRUE(loaded->brand.update_urls.empty());
  EXPECT_EQ(loaded->brand.update_key, "");
}

TEST(ReadBrand, TheEmbeddedEditionLoads) {
  // Checks only that loading succeeds and no values, so the test does not depend on which
  // edition's text is embedded.
  const auto loaded = load_brand(core::brand_text::embedded());
  EXPECT_TRUE(loaded.has_value()) << loaded.error().text;
}

}  // namespace
}  // namespace app
