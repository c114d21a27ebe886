// Relative path rules; see paths.h.
//
// `check_paths` lower-cases each path once into one contiguous buffer and works on views into
// it: flat hashed tables for the lookups of the first pass, and a sort for the ordered second
// pass only when that pass has a path to report.
// A platform may list 20 000 files; this keeps the whole test to a few milliseconds.
#include "proto/paths.h"

#include <algorithm>
#include <array>
#include <vector>

#include "proto/view_table.h"

namespace proto::paths {
namespace {

constexpr std::array<std::string_view, 13> kTexts = {
    "empty path",
    "longer than 200 characters",
    "characters other than printable ASCII",
    "backslash",
    "absolute path",
    "character that Windows forbids in names",
    "empty segment",
    "dot segment",
    "segment ends with a dot or a space",
    "name reserved by Windows",
    "duplicate path (ignoring case)",
    "path goes through another file",
    "folder spelled in two ways (differing by case)",
};

// Characters Windows forbids in names (besides the separators and control characters).
constexpr bool is_forbidden(char c) {
  switch (c) {
    case '<':
    case '>':
    case ':':
    case '"':
    case '|':
    case '?':
    case '*':
      return true;
    default:
      return false;
  }
}

constexpr std::array<std::string_view, 4> kReservedPlain = {"CON", "PRN", "AUX", "NUL"};
constexpr std::array<std::string_view, 2> kReservedConsoles = {"CONIN$", "CONOUT$"};

constexpr char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }
constexpr char upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c; }
constexpr bool is_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

bool equals_upper(std::string_view stem, std::string_view name) {
  return stem.size() == name.size() && std::equal(stem.begin(), stem.end(), name.begin(),
                                                  [](char a, char b) { return upper(a) == b; });
}

std::expected<void, PathError> check_segment(std::string_view segment) {
  if (segment.empty()) return std::unexpected(PathError::kEmptySegment);
  if (segment == "." || segment == "..") return std::unexpected(PathError::kDotSegment);
  if (segment.back() == '.' || segment.back() == ' ') {
    return std::unexpected(PathError::kBadSegmentEnd);
  }
  if (is_reserved_name(segment)) return std::unexpected(PathError::kReservedName);
  return {};
}

// The length of the longest common prefix of `a` and `b`.
std::size_t common_prefix(std::string_view a, std::string_view b) {
  const auto [end, unused] = std::mismatch(a.begin(), a.end(), b.begin(), b.end());
  return static_cast<std::size_t>(end - a.begin());
}

}  // namespace

std::string_view text(PathError error) { return kTexts[static_cast<std::size_t>(error)]; }

bool is_reserved_name(std::string_view segment) {
  std::string_view stem = segment.substr(0, segment.find('.'));
  while (!stem.empty() && stem.back() == ' ') stem.remove_suffix(1);
  if (stem.empty()) return false;
  if (stem.size() == 4 && stem[3] >= '0' && stem[3] <= '9' &&
      (equals_upper(stem.substr(0, 3), "COM") || equals_upper(stem.substr(0, 3), "LPT"))) {
    return true;
  }
  const auto matches = [stem](std::string_view name) { return equals_upper(stem, name); };
  return std::any_of(kReservedPlain.begin(), kReservedPlain.end(), matches) ||
         std::any_of(kReservedConsoles.begin(), kReservedConsoles.end(), matches);
}

std::string to_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = lower(c);
  return out;
}

std::expected<void, PathError> check_path(std::string_view path) {
  if (path.empty()) return std::unexpected(PathError::kEmpty);
  if (path.size() > kMaxLength) return std::unexpected(PathError::kTooLong);
  // One pass notes every byte class; the tests then report in their order.
  bool backslash = false;
  bool forbidden = false;
  for (char c : path) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte >= 0x7F) return std::unexpected(PathError::kNotPrintableAscii);
    backslash |= c == '\\';
    forbidden |= is_forbidden(c);
  }
  if (backslash) return std::unexpected(PathError::kBackslash);
  if (path.front() == '/' || (path.size() >= 2 && is_letter(path[0]) && path[1] == ':')) {
    return std::unexpected(PathError::kAbsolute);
  }
  if (forbidden) return std::unexpected(PathError::kForbiddenCharacter);
  std::size_t start = 0;
  while (true) {
    const std::size_t slash = path.find('/', start);
    const std::string_view segment = path.substr(start, slash - start);
    if (auto checked = check_segment(segment); !checked) return checked;
    if (slash == std::string_view::npos) return {};
    start = slash + 1;
  }
}

bool LessIgnoringCase::operator()(std::string_view a, std::string_view b) const noexcept {
  const std::size_t n = std::min(a.size(), b.size());
  for (std::size_t i = 0; i < n; ++i) {
    if (a[i] == b[i]) continue;
    const auto x = static_cast<unsigned char>(lower(a[i]));
    const auto y = static_cast<unsigned char>(lower(b[i]));
    if (x != y) return x < y;
  }
  return a.size() < b.size();
}

std::expected<void, BadPath> check_paths(std::span<const std::string_view> paths) {
  // The lower-cased form of each acceptable path, one after another in one buffer reserved
  // up front so that views into it stay valid.
  std::size_t capacity = 0;
  for (const std::string_view path : paths) capacity += std::min(path.size(), kMaxLength);
  std::string lowered;
  lowered.reserve(capacity);

  std::vector<std::string_view> files;  // lower-cased, list order
  ViewTable<bool> known;                // the same, as a set for lookups
  ViewTable<std::string_view> folders;  // lower-cased -> spelling
  files.reserve(paths.size());
  known.reserve(paths.size());

  // A folder prefix that the previous path spelled byte for byte alike (slash included) was
  // recorded or matched for that path already, so it is not looked up again. Build lists
  // hold long runs of files in one folder; this keeps them at about one lookup per path.
  std::string_view previous;
  for (const std::string_view path : paths) {
    if (auto checked = check_path(path); !checked) {
      return std::unexpected(BadPath{std::string(path), checked.error()});
    }
    const std::size_t start = lowered.size();
    lowered.resize(start + path.size());
    std::transform(path.begin(), path.end(), lowered.begin() + static_cast<std::ptrdiff_t>(start),
                   lower);
    const std::string_view low = std::string_view(lowered).substr(start);
    if (!known.try_emplace(low, true).second) {
      return std::unexpected(BadPath{std::string(path), PathError::kDuplicate});
    }
    files.push_back(low);
    const std::size_t same = common_prefix(path, previous);
    for (std::size_t slash = path.find('/'); slash != std::string_view::npos;
         slash = path.find('/', slash + 1)) {
      if (slash < same) continue;
      const std::string_view spelling = path.substr(0, slash);
      const auto [folder, added] = folders.try_emplace(low.substr(0, slash), spelling);
      if (!added && *folder != spelling) {
        return std::unexpected(BadPath{std::string(path), PathError::kFolderCase});
      }
    }
    previous = path;
  }

  // A path goes through a file exactly when one of the folders holds a file's path. Only then
  // are the paths sorted to find the one to report: a sound list is not sorted at all.
  bool through_file = false;
  folders.for_each([&](std::string_view folder, std::string_view) {
    through_file = through_file || known.contains(folder);
  });
  if (!through_file) return {};

  // In ascending byte order of the lower-cased paths, which decides the path reported. A
  // prefix equal (slash included) to one of the previous path was looked up for it.
  std::sort(files.begin(), files.end());
  previous = {};
  for (const std::string_view low : files) {
    const std::size_t same = common_prefix(low, previous);
    for (std::size_t slash = low.find('/'); slash != std::string_view::npos;
         slash = low.find('/', slash + 1)) {
      if (slash >= same && known.contains(low.substr(0, slash))) {
        return std::unexpected(BadPath{std::string(low), PathError::kThroughFile});
      }
    }
    previous = low;
  }
  return {};
}

bool is_system_file(std::string_view name) {
  if (name == ".DS_Store") return true;
  const std::string low = to_lower(name);
  if (low == "thumbs.db" || low == "desktop.ini") return true;
  return name.starts_with("._") && !low.ends_with(".jar") && !low.ends_with(".zip");
}

bool is_inside_folder(std::string_view path, std::string_view folder) {
  if (path.size() <= folder.size() || path[folder.size()] != '/') return false;
  return std::equal(folder.begin(), folder.end(), path.begin(),
                    [](char a, char b) { return lower(a) == lower(b); });
}

}  // namespace proto::paths
