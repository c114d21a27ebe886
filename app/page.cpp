// The page's files and the page scheme's answers; see page.h.
#include "app/page.h"

#include <brotli/decode.h>

#include <algorithm>
#include <array>
#include <cstdint>

namespace app::page {
namespace {

struct TypeOf {
  // Includes the dot and is compared exactly, so ".HTML" finds no entry.
  std::string_view extension;
  std::string_view type;
};

constexpr std::array<TypeOf, 7> kTypes = {{
    {".html", "text/html"},
    {".js", "text/javascript"},
    {".css", "text/css"},
    {".json", "application/json"},
    {".png", "image/png"},
    {".ttf", "font/ttf"},
    {".txt", "text/plain"},
}};

// Serves both as a key of its own and as the suffix added to a folder, which is why it begins with
// "/".
constexpr std::string_view kIndex = "/index.html";
constexpr std::string_view kHtml = ".html";
constexpr std::string_view kDamaged = "a page file is damaged: ";
constexpr std::string_view kAllowOrigin = "Access-Control-Allow-Origin";
constexpr std::string_view kPolicy = "Content-Security-Policy";
constexpr int kOk = 200, kNotFound = 404, kServerError = 500;

bool is_key_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
         c == '_' || c == '-' || c == '/';
}

}  // namespace

// Only the last segment is searched for a dot, so "/folder.js/file" has no extension. A name whose
// only dot comes first, such as "/.html", has none either.
std::string_view content_type(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return {};
  const std::string_view extension = name.substr(dot);
  for (const TypeOf& entry : kTypes) {
    if (entry.extension == extension) return entry.type;
  }
  return {};
}

bool is_document(std::string_view path) { return path.ends_with(kHtml); }

bool is_valid_key(std::string_view path) {
  if (!path.starts_with('/') || !std::all_of(path.begin(), path.end(), is_key_char)) return false;
  std::size_t start = 1;
  for (;;) {
    // On the last segment `end` is npos, and substr cuts the oversized count to what is left. For
    // "/a/" the last round starts at the path's length and sees an empty segment, so the key is
    // refused.
    const std::size_t end = path.find('/', start);
    const std::string_view segment = path.substr(start, end - start);
    if (segment.empty() || segment == "." || segment == "..") return false;
    if (end == std::string_view::npos) return true;
    start = end + 1;
  }
}

std::expected<std::string, PageError> decompress(const PageFile& file) {
  std::string bytes(file.size, '\0');
  // Goes in as the room in `bytes` and comes out as the count written. A longer result does not
  // fit and fails in the decoder; a shorter one is caught by the comparison below.
  std::size_t decoded = bytes.size();
  const auto result = BrotliDecoderDecompress(
      file.compressed.size(), reinterpret_cast<const std::uint8_t*>(file.compressed.data()),
      &decoded, reinterpret_cast<std::uint8_t*>(bytes.data()));
  if (result != BROTLI_DECODER_RESULT_SUCCESS || decoded != file.size) {
    return std::unexpected(PageError{std::string(kDamaged) + std::string(file.path)});
  }
  return bytes;
}

const PageFile* find(PageTable table, std::string_view path) {
  // Binary search for the first entry not less than `path`. On a table that is not sorted it could
  // miss an entry that is there.
  const auto it =
      std::lower_bound(table.begin(), table.end(), path,
                       [](const PageFile& f, std::string_view p) { return f.path < p; });
  return it != table.end() && it->path == path ? &*it : nullptr;
}

const PageFile* resolve(PageTable table, std::string_view path) {
  if (const PageFile* file = find(table, path)) return file;
  if (const PageFile* file = find(table, std::string(path) + std::string(kHtml))) return file;
  // Trailing slashes go because kIndex brings its own: "/about/" becomes "/about/index.html". Both
  // "" and "/" leave an empty folder and so ask for "/index.html".
  std::string folder(path);
  while (folder.ends_with('/')) folder.pop_back();
  if (const PageFile* file = find(table, folder + std::string(kIndex))) return file;
  return find(table, kIndex);
}

Answer answer(PageTable table, std::string_view path, std::string_view policy,
              std::string_view origin) {
  Answer out;
  // Added before the first return, so the error answers carry it too.
  out.headers.emplace_back(kAllowOrigin, origin);
  const PageFile* file = resolve(table, path);
  if (file == nullptr) {
    out.status = kNotFound;
    return out;
  }
  auto bytes = decompress(*file);
  if (!bytes) {
    out.status = kServerError;
    return out;
  }
  out.status = kOk;
  // Type and policy follow the file found, not the path asked: "/page" answered by "/page.html" is
  // a document.
  out.content_type = content_type(file->path);
  if (is_document(file->path)) out.headers.emplace_back(kPolicy, policy);
  out.body = std::move(*bytes);
  return out;
}

}  // namespace app::page
