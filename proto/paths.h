// Relative paths of a game build: the files, folders and configuration files a build manifest
// places inside a server's instance folder.
//
// A path must be safe to create on Windows and unambiguous on a file system that ignores case
// before it reaches the disk. An acceptable path is 1 to 200 bytes of printable ASCII
// (0x20-0x7E), uses "/" as its only separator, is not absolute ("/x", "C:..."), holds none of
// the characters Windows forbids in names (< > : " | ? *), and every segment is non-empty, is
// neither "." nor "..", does not end with a dot or a space, and is not a Windows device name
// (CON, PRN, AUX, NUL, COM0-COM9, LPT0-LPT9, CONIN$, CONOUT$), with or without an extension.
//
// "Ignoring case" means ASCII lower-casing everywhere in this module: only A-Z map to a-z,
// every other byte compares unchanged.
//
// Pure functions over text: no file-system access, no shared state.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

namespace proto {

// Why a relative path is refused, in the order the tests run. Kinds up to `kReservedName` come
// from the test of one path; the last three only from the test over a whole file list.
enum class PathError : std::uint8_t {
  kEmpty,
  kTooLong,
  kNotPrintableAscii,
  kBackslash,
  kAbsolute,
  kForbiddenCharacter,
  kEmptySegment,
  kDotSegment,
  kBadSegmentEnd,
  kReservedName,
  kDuplicate,
  kThroughFile,
  kFolderCase,
};

// A path refused by `paths::check_paths`, spelled as that function documents, and why.
struct BadPath {
  std::string path;
  PathError error = PathError::kEmpty;
  friend bool operator==(const BadPath&, const BadPath&) = default;
};

namespace paths {

inline constexpr std::size_t kMaxLength = 200;

// The fixed English text of a kind ("empty path", "duplicate path (ignoring case)", ...).
[[nodiscard]] std::string_view text(PathError error);

// Nothing when `path` is acceptable, else the first failing kind among the single-path tests.
[[nodiscard]] std::expected<void, PathError> check_path(std::string_view path);

// Tests the paths of one platform's file list, in list order, and stops at the first refusal:
//   - each path by `check_path` (the path as written is reported);
//   - a path equal to an earlier one ignoring case is `kDuplicate` (as written);
//   - a folder prefix spelled differently from its first spelling is `kFolderCase` (as
//     written);
//   - then, over the lower-cased paths in ascending byte order, a path one of whose folder
//     prefixes is itself a listed file is `kThroughFile`, reported lower-cased.
// Up to tens of thousands of paths: every lookup is logarithmic, each path is lower-cased once.
[[nodiscard]] std::expected<void, BadPath> check_paths(std::span<const std::string_view> paths);

// Whether a single name (one segment) is a Windows device name, with or without an
// extension: its text before the first dot, less trailing spaces, is CON, PRN, AUX, NUL,
// COM0-COM9, LPT0-LPT9, CONIN$ or CONOUT$ ignoring case. Windows opens the device for such a
// name in any folder, so no file or folder the launcher makes may bear one.
[[nodiscard]] bool is_reserved_name(std::string_view segment);

// Whether a single file name (one segment) is one that operating systems and file managers
// make by themselves: ".DS_Store" (exactly), "thumbs.db" and "desktop.ini" (ignoring case), and
// names beginning with "._" other than ".jar" and ".zip" archives (ignoring case).
[[nodiscard]] bool is_system_file(std::string_view name);

// Whether `path` lies strictly inside `folder`, ignoring case: the lower-cased path begins
// with the lower-cased folder followed by "/". A path never lies inside itself.
[[nodiscard]] bool is_inside_folder(std::string_view path, std::string_view folder);

// The ASCII lower-case form of `text`.
[[nodiscard]] std::string to_lower(std::string_view text);

// Orders texts as their lower-cased forms would order by bytes, without making them: two
// texts are equivalent exactly when they are equal ignoring case. For ordered sets and maps
// of paths looked up ignoring case.
struct LessIgnoringCase {
  using is_transparent = void;
  [[nodiscard]] bool operator()(std::string_view a, std::string_view b) const noexcept;
};

}  // namespace paths
}  // namespace proto
