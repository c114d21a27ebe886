// The Java probe's stand-in placed for a test; see probe_java.h.
#include "game/testing/probe_java.h"

#ifdef _WIN32
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include "core/testing/temp_dir.h"
#else
#include "core/testing/standin_java.h"
#endif

namespace game::testing {

namespace fs = std::filesystem;

fs::path place_probe_java(const fs::path& folder, std::string_view relative,
                          const std::vector<std::string>& steering) {
#ifdef _WIN32
  wchar_t self[MAX_PATH * 4];
  const DWORD length = ::GetModuleFileNameW(nullptr, self, MAX_PATH * 4);
  const fs::path program = fs::path(std::wstring(self, length)).parent_path() / L"probe_java.exe";
  const fs::path java = folder / relative;
  fs::create_directories(java.parent_path());
  // Without overwrite_existing, a second placement at the same path would throw because the file
  // is already there.
  fs::copy_file(program, java, fs::copy_options::overwrite_existing);
  std::string lines;
  for (const auto& line : steering) lines += line + "\n";
  core::testing::write_file(java.parent_path() / "standin.args", lines);
  return java;
#else
  return core::testing::place_standin_java(folder, relative, steering);
#endif
}

}  // namespace game::testing
