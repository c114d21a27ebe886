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
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>
#include <string>
#include <string_view>
#include <utility>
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

// The Windows program's list, made from stand-ins of the Windows prefix's modules: the compiler's
// runtimes and the web view's loader come with their versions given, every library with the file
// of its licence text.
class LicencesForWindows : public ::testing::Test {
 protected:
  struct Text {
    const char* module;
    const char* file;
    const char* content;
  };
  static constexpr Text kTexts[] = {
      {"libcurl", "curl.txt", "COPYRIGHT AND PERMISSION NOTICE (curl)\n"},
      {"zlib", "zlib.txt", "zlib licence\n"},
      {"libstdc++", "gcc.txt", "GCC RUNTIME LIBRARY EXCEPTION\n"},
      {"mingw-w64", "mingw.txt", "mingw-w64 runtime licensing\n"},
      {"winpthreads", "mingw.txt", "mingw-w64 runtime licensing\n"},
      {"WebView2Loader", "webview2.txt", "Copyright (C) Microsoft Corporation.\n"},
  };

  void SetUp() override {
    for (const Text& text : kTexts) core::testing::write_file(temp / text.file, text.content);
  }

  // The generator's command, with the texts but those of `without`, and `more` after them.
  std::string command(const std::string& more, std::string_view without = "") const {
    std::string line = quoted(ORTEG_LICENSES_TOOL) + " --output " + quoted(temp / "licenses.json") +
                       " --platform windows-x86_64 --with-texts --fonts " +
                       quoted(ORTEG_FONT_PACKAGES) +
                       " --module libcurl --module libstdc++ --version libstdc++=12.2.0"
                       " --module mingw-w64 --version mingw-w64=10.0.0"
                       " --module winpthreads --version winpthreads=10.0.0"
                       " --module WebView2Loader --version WebView2Loader=1.0.3719.77";
    for (const Text& text : kTexts) {
      if (text.module == without) continue;
      line += std::string(" --text ") + text.module + "=" + quoted(temp / text.file);
    }
    return line + " " + more;
  }

  ToolRun generate(const std::string& more, std::string_view without = "") const {
    return run(command(more, without));
  }

  core::testing::TempDir temp;
  core::testing::ScopedEnv libdir{"PKG_CONFIG_LIBDIR", ORTEG_PKGCONFIG_WINDOWS_FIXTURES};
  core::testing::ScopedEnv path{"PKG_CONFIG_PATH", std::string()};
};

TEST_F(LicencesForWindows, EveryLibraryCarriesItsTextAndVersionAndTheSystemIsNotListed) {
  const ToolRun ran = generate("");
  ASSERT_EQ(ran.status, 0) << ran.output;
  const json list = json::parse(read_file(temp / "licenses.json"));
  EXPECT_NE(list["about"].get<std::string>().find("windows-x86_64"), std::string::npos);
  EXPECT_EQ(list["short"][0], (json{{"name", "WebView2"}, {"license", "BSD-3-Clause"}}));
  std::map<std::string, json> libraries;
  for (const json& entry : list["all"]) {
    if (entry["kind"] == "library") libraries[entry["name"].get<std::string>()] = entry;
  }
  // -lkernel32, -lws2_32 and -lbcrypt are Windows' own; -lgcc, -lmingw32 and -lpthread are the
  // runtimes', listed once through their modules.
  const std::map<std::string, std::pair<std::string, std::string>> expected = {
      {"curl", {"7.88.1", "COPYRIGHT AND PERMISSION NOTICE (curl)\n"}},
      {"GCC runtime libraries", {"12.2.0", "GCC RUNTIME LIBRARY EXCEPTION\n"}},
      {"mingw-w64 runtime", {"10.0.0", "mingw-w64 runtime licensing\n"}},
      {"WebView2", {"1.0.3719.77", "Copyright (C) Microsoft Corporation.\n"}},
      {"winpthreads", {"10.0.0", "mingw-w64 runtime licensing\n"}},
      {"zlib", {"1.2.13", "zlib licence\n"}},
  };
  ASSERT_EQ(libraries.size(), expected.size()) << list["all"].dump(1);
  for (const auto& [name, facts] : expected) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(libraries.contains(name));
    EXPECT_EQ(libraries[name]["version"], facts.first);
    EXPECT_EQ(libraries[name]["text"], facts.second);
  }
}

TEST_F(LicencesForWindows, WhatTheListCannotVouchForStopsTheBuild) {
  core::testing::write_file(temp / "blank.txt", " \n\n");
  struct Case {
    std::string more;
    std::string without;
    std::string named;  // what the refusal names
  };
  const Case refused[] = {
      {"", "zlib", "no licence text is given for zlib"},
      {"", "WebView2Loader", "no licence text is given for WebView2"},
      {"--text libsodium=" + quoted(temp / "curl.txt"), "", "libsodium"},
      {"--text zlib=" + quoted(temp / "blank.txt"), "zlib", "is empty"},
      {"--text zlib=" + quoted(temp / "absent.txt"), "zlib", "absent.txt"},
      // A library of the Linux build is not one of the Windows program's.
      {"--module libsecret-1 --version libsecret-1=0.20", "", "libsecret-1"},
      {"--version libcurl=8 --version libcurl=9", "", "given twice"},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.more + " without " + c.without);
    const ToolRun ran = generate(c.more, c.without);
    EXPECT_NE(ran.status, 0);
    EXPECT_NE(ran.output.find(c.named), std::string::npos) << ran.output;
    EXPECT_FALSE(fs::exists(temp / "licenses.json"));
  }
  // Without its window library the list has no first entry.
  std::string without_loader = command("", "WebView2Loader");
  const std::string loader = " --module WebView2Loader";
  without_loader.erase(without_loader.find(loader), loader.size());
  const ToolRun ran = run(without_loader);
  EXPECT_NE(ran.status, 0);
  EXPECT_NE(ran.output.find("window library"), std::string::npos) << ran.output;
}

TEST(Licenses, ALinkNameMeansWhatItMeansOnItsOwnSystem) {
  struct Case {
    const char* platform;
    const char* link;
    const char* name;  // nullptr: not known there
  };
  const Case cases[] = {
      {"linux-x86_64", "gtk-3", "GTK"},
      {"windows-x86_64", "gtk-3", nullptr},
      {"linux-x86_64", "pthread", nullptr},
      {"windows-x86_64", "pthread", "winpthreads"},
      {"windows-x86_64", "stdc++", "GCC runtime libraries"},
      {"windows-x86_64", "curl", "curl"},
      {"linux-x86_64", "curl", "curl"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.platform) + " -l" + c.link);
    const ToolRun ran =
        run(quoted(ORTEG_LICENSES_TOOL) + " --platform " + c.platform + " --library-of " + c.link);
    if (c.name == nullptr) {
      EXPECT_NE(ran.status, 0) << ran.output;
    } else {
      ASSERT_EQ(ran.status, 0) << ran.output;
      EXPECT_EQ(ran.output, std::string(c.name) + "\n");
    }
  }
}

// A linker map as GNU ld writes it for a static Windows link: archive members in the first
// column, what pulled them in below or beside them.
std::string linker_map(const fs::path& own, const std::string& extra) {
  const std::string gcc = "/usr/lib/gcc/x86_64-w64-mingw32/12-posix";
  const std::string mingw = gcc + "/../../../../x86_64-w64-mingw32/lib";
  return "Archive member included to satisfy reference by file (symbol)\n\n" +
         (own / "app/libapp.a").string() + "(main.cpp.obj)\n" +
         "                              CMakeFiles/orteg.dir/orteg.cpp.obj (app::run)\n" +
         (own / "core/../core/libcore.a").string() + "(net.cpp.obj)\n" +
         "game/libgame.a(build.cpp.obj)\n" +
         "                              app/libapp.a(main.cpp.obj) (game::build)\n" +
         "                              app/libapp.a(main.cpp.obj) (core::net::get)\n" +
         "/prefix/lib/libcurl.a(easy.c.obj)\n" +
         "                              core/libcore.a(net.cpp.obj) (curl_easy_init)\n" +
         "/prefix/lib/libcurl.a(url.c.obj)\n" + "                              x (y)\n" + gcc +
         "/libstdc++.a(string-inst.o)\n" + "                              x (y)\n" + mingw +
         "/libpthread.a(thread.o)\n" + "                              x (y)\n" + mingw +
         "/libkernel32.a(dkcks00012.o)\n" + "                              x (y)\n" + extra +
         "\nDiscarded input sections\n\n"
         " .text          0x0000000000000000        0x0 /prefix/lib/libmystery.a(a.o)\n"
         "\nMemory Configuration\n";
}

TEST(Licenses, TheArchivesOfALinkAreNamedAsTheListNamesThem) {
  core::testing::TempDir temp;
  const fs::path own = temp / "build";
  const auto archives = [&](const std::string& map_text) {
    core::testing::write_file(temp / "orteg.map", map_text);
    fs::remove(temp / "linked.txt");
    return run(quoted(ORTEG_LICENSES_TOOL) + " --linked-in " + quoted(temp / "orteg.map") +
               " --own " + quoted(own) + " --platform windows-x86_64 --output " +
               quoted(temp / "linked.txt"));
  };
  const ToolRun ran = archives(linker_map(own, ""));
  ASSERT_EQ(ran.status, 0) << ran.output;
  // The program's own archives and Windows' import libraries are not the list's.
  EXPECT_EQ(read_file(temp / "linked.txt"),
            "libcurl.a\tcurl\nlibpthread.a\twinpthreads\nlibstdc++.a\tGCC runtime libraries\n");

  const std::pair<std::string, const char*> refused[] = {
      {linker_map(own, "/prefix/lib/libmystery.a(m.o)\n"), "libmystery.a"},
      {linker_map(own, "/prefix/lib/mystery.a(m.o)\n"), "without a link name"},
      {"Memory Configuration\n", "not a linker map"},
      {"Archive member included to satisfy reference by file (symbol)\n\n" +
           (own / "app/libapp.a").string() + "(main.cpp.obj)\n",
       "no archive but the program's own"},
  };
  for (const auto& [map_text, named] : refused) {
    SCOPED_TRACE(named);
    const ToolRun refusal = archives(map_text);
    EXPECT_NE(refusal.status, 0);
    EXPECT_NE(refusal.output.find(named), std::string::npos) << refusal.output;
    EXPECT_FALSE(fs::exists(temp / "linked.txt"));
  }
}

}  // namespace
