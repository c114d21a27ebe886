// The licence list and the font files that the build writes into the page folder, held against
// what the program really links and what the font packages really ship.
//
// g++ 12 at -O1 under the sanitizers warns that std::regex's own std::function members may be
// used uninitialized, inside the standard library; the warning is not about this code.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "app/testing/run_tool.h"
#include "core/testing/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using core::testing::read_file;
using nlohmann::json;

const fs::path kPage = ORTEG_PAGE_BUILD_FOLDER;

using app::testing::quoted;
using app::testing::run;
using app::testing::ToolRun;

json licence_list() { return json::parse(read_file(kPage / "licenses.json")); }

std::string lower(std::string text) {
  std::ranges::transform(text, text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

TEST(Licenses, TheShortListNamesTheWindowLibraryTheFontsAndTheGame) {
  const json list = licence_list();
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"WebKitGTK", "LGPL-2.0-or-later AND BSD-2-Clause"},
      {"Tektur", "SIL OFL 1.1"},
      {"JetBrains Mono", "SIL OFL 1.1"},
      {"Onest", "SIL OFL 1.1"},
      {"NeoForge", "LGPL-2.1"},
      {"Minecraft", "EULA Mojang"}};
  ASSERT_EQ(list["short"].size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(list["short"][i],
              (json{{"name", expected[i].first}, {"license", expected[i].second}}));
  }
  EXPECT_NE(list["about"].get<std::string>().find("linux-x86_64"), std::string::npos);
}

TEST(Licenses, TheFullListHasFontsThenTheGameThenTheLibrariesByName) {
  const json all = licence_list()["all"];
  ASSERT_GT(all.size(), 5u);
  const char* fonts[] = {"Tektur", "JetBrains Mono", "Onest"};
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(all[i], (json{{"name", fonts[i]}, {"license", "OFL-1.1"}, {"kind", "font"}}));
  }
  EXPECT_EQ(all[3], (json{{"name", "NeoForge"}, {"license", "LGPL-2.1"}, {"kind", "game"}}));
  EXPECT_EQ(all[4], (json{{"name", "Minecraft"}, {"license", "EULA Mojang"}, {"kind", "game"}}));
  std::vector<std::string> names;
  for (std::size_t i = 5; i < all.size(); ++i) {
    SCOPED_TRACE(all[i].dump());
    EXPECT_EQ(all[i]["kind"], "library");
    EXPECT_TRUE(
        std::regex_match(all[i]["version"].get<std::string>(), std::regex(R"(\d+(\.\d+)+)")));
    EXPECT_FALSE(all[i]["license"].get<std::string>().empty());
    names.push_back(lower(all[i]["name"].get<std::string>()));
  }
  EXPECT_TRUE(std::ranges::is_sorted(names));
}

// Every shared library the linked program loads, but the C and C++ runtimes, is in the list
// under the name the generator gives its link name.
TEST(Licenses, EveryLibraryTheProgramLoadsIsListed) {
  const ToolRun needed = run("readelf -d " + quoted(ORTEG_LICENCE_PROBE));
  ASSERT_EQ(needed.status, 0) << needed.output;
  std::set<std::string> listed;
  const json list = licence_list();
  for (const json& entry : list["all"]) {
    if (entry["kind"] == "library") listed.insert(entry["name"].get<std::string>());
  }
  // The sanitizers' runtimes come only with a checking build and are never shipped.
  const std::set<std::string> runtime = {"c",       "m",  "stdc++", "gcc_s",
                                         "pthread", "dl", "asan",   "ubsan"};
  const std::regex line(R"(\(NEEDED\)\s+Shared library: \[lib([^\]]+?)\.so[.0-9]*\])");
  int count = 0;
  for (std::sregex_iterator it(needed.output.begin(), needed.output.end(), line), end; it != end;
       ++it) {
    const std::string link = (*it)[1];
    if (runtime.contains(link)) continue;
    ++count;
    const ToolRun name = run(quoted(ORTEG_LICENSES_TOOL) + " --library-of " + link);
    ASSERT_EQ(name.status, 0) << "-l" << link << ": " << name.output;
    const std::string shown = name.output.substr(0, name.output.find('\n'));
    EXPECT_TRUE(listed.contains(shown)) << "-l" << link << " (" << shown << ") is not listed";
  }
  // The window library pulls in a dozen; a probe that linked nothing would prove nothing.
  EXPECT_GT(count, 10);
  // zlib reaches the link line only through the flags of another library.
  EXPECT_TRUE(listed.contains("zlib"));
}

TEST(Licenses, EveryFontFileHasItsLicenceBeside) {
  const std::pair<const char*, const char*> families[] = {
      {"Tektur", "tektur"}, {"JetBrainsMono", "jetbrains-mono"}, {"Onest", "onest"}};
  for (const auto& [file, package] : families) {
    SCOPED_TRACE(package);
    for (const char* subset : {"latin", "cyrillic"}) {
      const std::string font =
          read_file(kPage / "fonts" / (std::string(file) + "-" + subset + ".ttf"));
      // TrueType outlines: the sfnt version 1.0.
      ASSERT_GE(font.size(), 4u);
      EXPECT_EQ(font.substr(0, 4), std::string("\0\1\0\0", 4));
    }
    const std::string licence =
        read_file(kPage / "fonts" / (std::string("ofl-") + package + ".txt"));
    // One copyright line heads the licence (the package's own heading may repeat it).
    EXPECT_TRUE(std::regex_search(
        licence, std::regex(R"(^Copyright \d{4} The [^\n]+ Project Authors \([^)\n]+\)\n\n)"
                            R"(This Font Software is licensed under the SIL Open Font License)")))
        << licence.substr(0, 300);
    EXPECT_NE(licence.find("SIL OPEN FONT LICENSE Version 1.1"), std::string::npos);
  }
  std::set<std::string> files;
  for (const auto& item : fs::directory_iterator(kPage / "fonts")) {
    files.insert(item.path().filename().string());
  }
  EXPECT_EQ(files.size(), 9u);
}

struct RefusedCase {
  const char* module;
  const char* named;  // what the refusal names
};

TEST(Licenses, ALibraryWithoutAKnownLicenceStopsTheBuild) {
  core::testing::TempDir temp;
  const core::testing::ScopedEnv path("PKG_CONFIG_PATH", ORTEG_PKGCONFIG_FIXTURES);
  const auto generate = [&](const std::string& module) {
    return run(quoted(ORTEG_LICENSES_TOOL) + " --output " + quoted(temp / "licenses.json") +
               " --platform linux-x86_64 --fonts " + quoted(ORTEG_FONT_PACKAGES) +
               " --module libsodium --module webkit2gtk-4.1 --module " + module);
  };
  const RefusedCase refused[] = {
      {"mystery", "mystery"},        // unknown itself
      {"libzip", "mystery"},         // a known one requiring an unknown one
      {"libsecret-1", "-lmystery"},  // a known one whose flags link an unknown one
      {"'bad name'", "not a module name"},
  };
  for (const RefusedCase& c : refused) {
    SCOPED_TRACE(c.module);
    const ToolRun ran = generate(c.module);
    EXPECT_NE(ran.status, 0);
    EXPECT_NE(ran.output.find(c.named), std::string::npos) << ran.output;
    EXPECT_FALSE(fs::exists(temp / "licenses.json"));
  }
  const ToolRun ran = generate("libcurl");
  ASSERT_EQ(ran.status, 0) << ran.output;
  EXPECT_NE(read_file(temp / "licenses.json").find("\"curl\""), std::string::npos);
}

}  // namespace
