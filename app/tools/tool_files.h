// What the build's own tools share: a result with a failure text, reading a whole file, and
// writing a generated file only when its text changed (so the build does not redo what depends
// on it), through a temporary file renamed over it.
#pragma once

#include <fmt/format.h>

#include <expected>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <system_error>
#include <utility>

namespace app::tools {

struct Failure {
  std::string text;
};

template <typename T>
using Result = std::expected<T, Failure>;

inline std::unexpected<Failure> fail(std::string text) {
  return std::unexpected(Failure{std::move(text)});
}

inline Result<std::string> read_file(const std::filesystem::path& path) {
  // A folder opens as a stream, and reading it throws: only a file is read.
  std::error_code ec;
  if (!std::filesystem::is_regular_file(path, ec)) {
    return fail(fmt::format("cannot read {}", path.string()));
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) return fail(fmt::format("cannot read {}", path.string()));
  std::string bytes{std::istreambuf_iterator<char>(in), {}};
  if (in.bad()) return fail(fmt::format("cannot read {}", path.string()));
  return bytes;
}

// True when the file was written, false when it already held `text`.
inline Result<bool> write_if_changed(const std::filesystem::path& path, const std::string& text) {
  if (auto old = read_file(path); old && *old == text) return false;
  std::error_code ec;
  std::filesystem::create_directories(path.parent_path(), ec);
  const std::filesystem::path temporary = path.string() + ".part";
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    out << text;
    out.close();
    if (!out) return fail(fmt::format("cannot write {}", temporary.string()));
  }
  std::filesystem::rename(temporary, path, ec);
  if (ec) return fail(fmt::format("cannot write {}: {}", path.string(), ec.message()));
  return true;
}

}  // namespace app::tools
