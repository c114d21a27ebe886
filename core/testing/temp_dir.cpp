// The test's files, the same on every system; see temp_dir.h.
#include "core/testing/temp_dir.h"

#include <fstream>
#include <iterator>

#include "platform/text_path.h"

namespace core::testing {

namespace fs = std::filesystem;

void write_file(const fs::path& path, std::string_view content) {
  // Binary mode keeps a "\n" from becoming "\r\n" on Windows, so the bytes on disk are exactly
  // `content`.
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  // A file that cannot be opened reads as empty text, just like an empty file.
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::set<std::string> names_in(const fs::path& folder) {
  std::set<std::string> names;
  // Direct entries only, folders among them, without descending.
  for (const auto& entry : fs::directory_iterator(folder))
    names.insert(platform::text_path::to_text(entry.path().filename()));
  return names;
}

}  // namespace core::testing
