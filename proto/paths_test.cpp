#include "proto/paths.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

namespace proto {

void PrintTo(const BadPath& bad, std::ostream* out) {
  *out << bad.path << " (" << paths::text(bad.error) << ")";
}

namespace paths {
namespace {

using namespace std::string_view_literals;

std::string result_of(std::string_view path) {
  auto checked = check_path(path);
  return checked ? "ok" : std::string(text(checked.error()));
}

TEST(CheckPath, AcceptsPlainRelativePaths) {
  for (std::string_view path :
       {"a"sv, "mods/example.jar"sv, "config/example.cfg"sv, "a b/c d.txt"sv, "conx"sv, "lpt"sv,
        ".nul"sv, "COM10"sv, "x/con2x.txt"sv, "~$&'()+,;=@[]^_`{}!#%"sv, "a.b.c/.hidden"sv,
        " lead"sv}) {
    EXPECT_EQ(result_of(path), "ok") << path;
  }
  EXPECT_EQ(result_of(std::string(200, 'a')), "ok");
  EXPECT_EQ(result_of("a/" + std::string(198, 'b')), "ok");
}

TEST(CheckPath, RefusesHostilePathsWithTheFirstFailingKind) {
  const std::pair<std::string_view, PathError> cases[] = {
      {"", PathError::kEmpty},
      // Bytes outside printable ASCII, whatever else is wrong.
      {"a\tb", PathError::kNotPrintableAscii},
      {"a\0b"sv, PathError::kNotPrintableAscii},
      {"\x7f", PathError::kNotPrintableAscii},
      {"мир/a", PathError::kNotPrintableAscii},
      {"\xff\\..", PathError::kNotPrintableAscii},
      {"a\nb", PathError::kNotPrintableAscii},
      // Backslashes: Windows separators, UNC and device namespace forms.
      {"a\\b", PathError::kBackslash},
      {"c:\\x", PathError::kBackslash},
      {"\\\\server\\share\\x", PathError::kBackslash},
      {"\\\\?\\C:\\x", PathError::kBackslash},
      {"\\\\.\\CON", PathError::kBackslash},
      {"..\\x", PathError::kBackslash},
      // Absolute forms.
      {"/x", PathError::kAbsolute},
      {"//server/share/x", PathError::kAbsolute},
      {"/", PathError::kAbsolute},
      {"C:", PathError::kAbsolute},
      {"C:/x", PathError::kAbsolute},
      {"c:x", PathError::kAbsolute},
      {"z:", PathError::kAbsolute},
      // Characters Windows forbids, ":" of alternate data streams among them.
      {"1:x", PathError::kForbiddenCharacter},
      {"a/file.txt:stream", PathError::kForbiddenCharacter},
      {"a/file.txt::$DATA", PathError::kForbiddenCharacter},
      {"a<b", PathError::kForbiddenCharacter},
      {"a>b", PathError::kForbiddenCharacter},
      {"a\"b", PathError::kForbiddenCharacter},
      {"a|b", PathError::kForbiddenCharacter},
      {"a?b", PathError::kForbiddenCharacter},
      {"mods/*.jar", PathError::kForbiddenCharacter},
      // Segments.
      {"a//b", PathError::kEmptySegment},
      {"a/", PathError::kEmptySegment},
      {"./a", PathError::kDotSegment},
      {"..", PathError::kDotSegment},
      {"../x", PathError::kDotSegment},
      {"a/../b", PathError::kDotSegment},
      {"a/..", PathError::kDotSegment},
      {"a/b/../../../x", PathError::kDotSegment},
      {"a./b", PathError::kBadSegmentEnd},
      {"a /b", PathError::kBadSegmentEnd},
      {"...", PathError::kBadSegmentEnd},
      {"a/b.", PathError::kBadSegmentEnd},
      {"a/b ", PathError::kBadSegmentEnd},
      // Device names, with and without an extension, in any segment and any case.
      {"CON", PathError::kReservedName},
      {"aux/x", PathError::kReservedName},
      {"x/Lpt3.txt", PathError::kReservedName},
      {"conout$.log", PathError::kReservedName},
      {"CONIN$", PathError::kReservedName},
      {"CON .txt", PathError::kReservedName},
      {"com1.jar", PathError::kReservedName},
      {"COM0", PathError::kReservedName},
      {"lpt9.a.b", PathError::kReservedName},
      {"nul  .x", PathError::kReservedName},
      {"prn", PathError::kReservedName},
      // The segments are judged one after another, all four tests on each.
      {"con/a//b", PathError::kReservedName},
      {"a//con", PathError::kEmptySegment},
      {"a./..", PathError::kBadSegmentEnd},
  };
  for (const auto& [path, kind] : cases) {
    auto checked = check_path(path);
    ASSERT_FALSE(checked) << path;
    EXPECT_EQ(checked.error(), kind) << path;
  }
  EXPECT_EQ(check_path(std::string(201, 'a')).error(), PathError::kTooLong);
  EXPECT_EQ(check_path(std::string(201, '\\')).error(), PathError::kTooLong);
  EXPECT_EQ(check_path("../" + std::string(198, 'a')).error(), PathError::kTooLong);
}

TEST(CheckPath, KindsHaveTheirTexts) {
  EXPECT_EQ(text(PathError::kEmpty), "empty path");
  EXPECT_EQ(text(PathError::kTooLong), "longer than 200 characters");
  EXPECT_EQ(text(PathError::kNotPrintableAscii), "characters other than printable ASCII");
  EXPECT_EQ(text(PathError::kBackslash), "backslash");
  EXPECT_EQ(text(PathError::kAbsolute), "absolute path");
  EXPECT_EQ(text(PathError::kForbiddenCharacter), "character that Windows forbids in names");
  EXPECT_EQ(text(PathError::kEmptySegment), "empty segment");
  EXPECT_EQ(text(PathError::kDotSegment), "dot segment");
  EXPECT_EQ(text(PathError::kBadSegmentEnd), "segment ends with a dot or a space");
  EXPECT_EQ(text(PathError::kReservedName), "name reserved by Windows");
  EXPECT_EQ(text(PathError::kDuplicate), "duplicate path (ignoring case)");
  EXPECT_EQ(text(PathError::kThroughFile), "path goes through another file");
  EXPECT_EQ(text(PathError::kFolderCase), "folder spelled in two ways (differing by case)");
}

std::expected<void, BadPath> check_list(std::vector<std::string_view> list) {
  return check_paths(list);
}

TEST(CheckPaths, AcceptsAConsistentList) {
  EXPECT_TRUE(check_list({}));
  EXPECT_TRUE(check_list({"mods/a.jar", "mods/b.jar", "config/a/b.cfg", "config/c.cfg", "Game.jar",
                          "mods-extra/a", "mods.txt"}));
}

TEST(CheckPaths, RefusesTheFirstBadEntryAsWritten) {
  const std::pair<std::vector<std::string_view>, BadPath> cases[] = {
      {{"a", "b/../c", "C:/x"}, {"b/../c", PathError::kDotSegment}},
      {{"a/B.txt", "A/b.txt"}, {"A/b.txt", PathError::kDuplicate}},
      {{"a/b.txt", "a/b.txt"}, {"a/b.txt", PathError::kDuplicate}},
      {{"mods/a.jar", "Mods/b.jar"}, {"Mods/b.jar", PathError::kFolderCase}},
      {{"a/b/c", "a/B/d"}, {"a/B/d", PathError::kFolderCase}},
      {{"A/b/c", "A/b/d", "a/b/e"}, {"a/b/e", PathError::kFolderCase}},
      // Pass 1 runs over the whole list before pass 2 looks for files used as folders.
      {{"a", "a/b", "c/d", "C/e"}, {"C/e", PathError::kFolderCase}},
      {{"A/b", "a"}, {"a/b", PathError::kThroughFile}},
      {{"x/y/z", "x/Y"}, {"x/y/z", PathError::kThroughFile}},
      // Pass 2 visits the lower-cased paths in byte order.
      {{"z", "z/a", "b", "b/a"}, {"b/a", PathError::kThroughFile}},
      {{"Q/r/s", "q/r"}, {"q/r", PathError::kFolderCase}},
  };
  for (const auto& [list, expected] : cases) {
    auto checked = check_list(list);
    ASSERT_FALSE(checked) << list.front();
    EXPECT_EQ(checked.error(), expected) << list.front();
  }
}

TEST(CheckPaths, HandlesAFullSizeList) {
  std::vector<std::string> owned;
  for (int i = 0; i < 20000; ++i) {
    owned.push_back("libraries/group" + std::to_string(i % 97) + "/artifact" + std::to_string(i) +
                    ".jar");
  }
  std::vector<std::string_view> list(owned.begin(), owned.end());
  EXPECT_TRUE(check_paths(list));
  list.push_back("Libraries/x.jar");
  EXPECT_EQ(check_paths(list).error(), (BadPath{"Libraries/x.jar", PathError::kFolderCase}));
  list.back() = "libraries/group5/ARTIFACT5.JAR";
  EXPECT_EQ(check_paths(list).error(),
            (BadPath{"libraries/group5/ARTIFACT5.JAR", PathError::kDuplicate}));
  list.back() = "libraries/group3/artifact3.jar/inner";
  EXPECT_EQ(check_paths(list).error(),
            (BadPath{"libraries/group3/artifact3.jar/inner", PathError::kThroughFile}));
}

TEST(SystemFiles, AreRecognisedByName) {
  const std::pair<std::string_view, bool> cases[] = {
      {".DS_Store", true}, {".ds_store", false},  {"Thumbs.DB", true},
      {"thumbs.db", true}, {"DESKTOP.INI", true}, {"desktop.ini.bak", false},
      {"._x", true},       {"._Lib.JAR", false},  {"._data.zip", false},
      {"._", true},        {".", false},          {"_", false},
      {"._.jar", false},   {"._x.jarx", true},    {"x._y", false},
      {"", false},         {"a.jar", false},      {"._archive.ZiP", false},
  };
  for (const auto& [name, expected] : cases) EXPECT_EQ(is_system_file(name), expected) << name;
}

TEST(InsideFolder, IgnoresCaseAndNeedsAWholeSegment) {
  EXPECT_TRUE(is_inside_folder("Config/forge.cfg", "config"));
  EXPECT_TRUE(is_inside_folder("config/a/b", "CONFIG/A"));
  EXPECT_TRUE(is_inside_folder("config/a/b", "config"));
  EXPECT_FALSE(is_inside_folder("config", "config"));
  EXPECT_FALSE(is_inside_folder("config2/x", "config"));
  EXPECT_FALSE(is_inside_folder("mods/a", "modsx"));
  EXPECT_FALSE(is_inside_folder("modsx/a", "mods"));
  EXPECT_FALSE(is_inside_folder("a/b", ""));
  EXPECT_FALSE(is_inside_folder("c", "config"));
}

}  // namespace
}  // namespace paths
}  // namespace proto
