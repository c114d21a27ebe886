// Where an open file is, on Windows: the path the system gives for the handle (the platform keeps
// a file's handle in the descriptor's place); see faulty_env.h.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <cstdint>
#include <string>

#include "core/testing/faulty_env.h"

namespace core::testing {

namespace fs = std::filesystem;

std::optional<fs::path> FaultyFiles::path_of(const platform::files::Handle& handle) {
  const auto system_handle =
      reinterpret_cast<HANDLE>(static_cast<std::intptr_t>(handle.fd()));  // NOLINT
  std::wstring path(MAX_PATH, L'\0');
  for (;;) {
    const DWORD length = ::GetFinalPathNameByHandleW(
        system_handle, path.data(), static_cast<DWORD>(path.size()), FILE_NAME_NORMALIZED);
    if (length == 0) return std::nullopt;
    if (length < path.size()) {
      path.resize(length);
      return fs::path(path);
    }
    path.resize(length);
  }
}

}  // namespace core::testing
