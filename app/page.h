// The page's files as the program carries them, and the answers of the page's scheme.
//
// The table is made at build time by app/tools/bundle from app/ui/ and the page folder that the
// build generates; nothing of it is read from disk at run time. A key is "/" and the file's path
// inside its folder, made only of ASCII letters, digits and "._-/" (the bundle refuses any other
// name), so a request's path is compared as it stands, without decoding. Each file is stored
// Brotli-compressed and decompressed when it is served.
#pragma once

#include <cstddef>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace app::page {

struct PageFile {
  std::string_view path;        // "/index.html"
  std::string_view compressed;  // the file's bytes, Brotli-compressed
  std::size_t size = 0;         // the number of bytes once decompressed
};

// Sorted by path.
using PageTable = std::span<const PageFile>;

// The content type of a path's extension: HTML, JavaScript, CSS, JSON, PNG, TrueType or plain
// text; empty for any other extension (the bundle refuses such a file).
[[nodiscard]] std::string_view content_type(std::string_view path);

// True for a page document (".html"), which is served with the page's policy.
[[nodiscard]] bool is_document(std::string_view path);

// True when `path` may be a key: it begins with "/", has no empty, "." or ".." segment and holds
// only ASCII letters, digits, ".", "_", "-" and "/".
[[nodiscard]] bool is_valid_key(std::string_view path);

struct PageError {
  std::string text;
};

// The file's bytes; an error when the stored bytes do not decompress to exactly `file.size`.
[[nodiscard]] std::expected<std::string, PageError> decompress(const PageFile& file);

// The entry of `path` itself, or null.
[[nodiscard]] const PageFile* find(PageTable table, std::string_view path);

// The entry that answers `path`: the path itself, else the path with ".html", else with
// "/index.html" (one "/" between), else "/index.html"; null only when none of them is there.
[[nodiscard]] const PageFile* resolve(PageTable table, std::string_view path);

// One answer of the page's scheme.
struct Answer {
  int status = 200;
  std::string_view content_type;  // empty on an error status
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

// The answer to `path`: the resolved file with its content type, every answer carrying
// "Access-Control-Allow-Origin" with `origin`, and a document also "Content-Security-Policy"
// with `policy`. 404 when nothing resolves, 500 when a stored file is damaged; both with an
// empty body.
[[nodiscard]] Answer answer(PageTable table, std::string_view path, std::string_view policy,
                            std::string_view origin);

}  // namespace app::page
