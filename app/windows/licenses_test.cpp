// The Windows program's licence list, read from the program's own page table, held against the
// archives the linker put into orteg.exe (its map, named by the licence generator) and against
// the WebView2 SDK whose loader ships beside it.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>

#include "app/generated.h"
#include "app/page.h"
#include "core/testing/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using core::testing::read_file;
using nlohmann::json;

const fs::path kSdk = ORTEG_WEBVIEW2_SDK;

json page_list() {
  const app::page::PageFile* file = app::page::find(app::generated::page_files(), "/licenses.json");
  if (file == nullptr) return json();
  const auto bytes = app::page::decompress(*file);
  if (!bytes) return json();
  return json::parse(*bytes, nullptr, false);
}

// The list's libraries by name (one version each in this program).
std::map<std::string, json> listed_libraries(const json& list) {
  std::map<std::string, json> libraries;
  for (const json& entry : list["all"]) {
    if (entry["kind"] == "library") libraries[entry["name"].get<std::string>()] = entry;
  }
  return libraries;
}

// The archive file -> library lines the build wrote from orteg.exe's link map.
std::map<std::string, std::string> linked_archives() {
  std::map<std::string, std::string> archives;
  std::istringstream lines(read_file(ORTEG_LINKED_ARCHIVES));
  for (std::string line; std::getline(lines, line);) {
    const auto tab = line.find('\t');
    if (tab != std::string::npos) archives[line.substr(0, tab)] = line.substr(tab + 1);
  }
  return archives;
}

TEST(WindowsLicences, EveryArchiveLinkedIntoTheProgramIsListedWithItsText) {
  const json list = page_list();
  ASSERT_TRUE(list.is_object()) << "no licences.json in the page table";
  auto libraries = listed_libraries(list);
  const auto archives = linked_archives();
  for (const auto& [archive, name] : archives) {
    SCOPED_TRACE(archive);
    ASSERT_TRUE(libraries.contains(name)) << name << " is not listed";
    const json& entry = libraries[name];
    ASSERT_TRUE(entry.contains("text") && entry["text"].is_string()) << entry.dump();
    // A licence text, not a placeholder: it names a right holder or the terms.
    const std::string text = entry["text"].get<std::string>();
    EXPECT_GT(text.size(), 500u) << text;
    EXPECT_TRUE(text.find("Copyright") != std::string::npos ||
                text.find("copyright") != std::string::npos)
        << text.substr(0, 300);
    EXPECT_FALSE(entry["version"].get<std::string>().empty());
  }
  // The C and C++ runtimes, curl, libsodium, libzip, zlib, fmt and Brotli: a map that named
  // none of them would prove nothing.
  EXPECT_GE(archives.size(), 8u);
}

TEST(WindowsLicences, TheListNamesOnlyWhatTheProgramCarries) {
  const json list = page_list();
  ASSERT_TRUE(list.is_object());
  EXPECT_NE(list["about"].get<std::string>().find("windows-x86_64"), std::string::npos);
  std::set<std::string> linked;
  for (const auto& [archive, name] : linked_archives()) linked.insert(name);
  // What has no archive: the header-only libraries, compiled into the program's own code, and
  // the web view's loader, shipped beside it.
  const std::set<std::string> without_archive = {"JSON for Modern C++", "toml++", "WebView2"};
  for (const auto& [name, entry] : listed_libraries(list)) {
    SCOPED_TRACE(name);
    EXPECT_TRUE(linked.contains(name) || without_archive.contains(name));
    EXPECT_TRUE(entry.contains("text") && !entry["text"].get<std::string>().empty());
  }
  // The Linux program's window, toolkit, keyring and TLS libraries.
  for (const char* linux_only : {"WebKitGTK", "GTK", "GLib", "OpenSSL", "libsecret", "Xlib", "XCB",
                                 "cairo", "Pango", "HarfBuzz", "ATK", "GdkPixbuf", "libsoup"}) {
    EXPECT_FALSE(listed_libraries(list).contains(linux_only)) << linux_only;
  }
}

TEST(WindowsLicences, TheWebViewLoaderIsListedFirstWithTheSdksLicence) {
  const json list = page_list();
  ASSERT_TRUE(list.is_object());
  EXPECT_EQ(list["short"][0], (json{{"name", "WebView2"}, {"license", "BSD-3-Clause"}}));
  const auto libraries = listed_libraries(list);
  ASSERT_TRUE(libraries.contains("WebView2"));
  const json& loader = libraries.at("WebView2");
  EXPECT_EQ(loader["text"], read_file(kSdk / "LICENSE.txt"));
  std::string version = read_file(kSdk / "VERSION");
  version.erase(version.find_last_not_of("\r\n") + 1);
  EXPECT_EQ(loader["version"], version);
}

}  // namespace
