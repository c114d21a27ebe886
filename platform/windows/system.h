// What the Windows side of every facility shares: UTF-8 text to the system's UTF-16 and back,
// and the system's message for an error code. Included by the Windows sides below the shell
// alone (platform/windows/, and desktop/windows/ for its text and messages).
#pragma once

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <optional>
#include <string>
#include <string_view>

#include "platform/text_path.h"

namespace platform::windows {

// `utf8` as the system's wide text (see text_path.h for what is not well-formed).
[[nodiscard]] inline std::wstring wide(std::string_view utf8) {
  const std::u16string units = text_path::utf16_of(utf8);
  return std::wstring(units.begin(), units.end());
}

// The system's wide text as UTF-8.
[[nodiscard]] inline std::string narrow(std::wstring_view text) {
  return text_path::text_of(std::u16string(text.begin(), text.end()));
}

// The system's message for `code`, without the line break it ends with; the number when the
// system has no message for it.
[[nodiscard]] inline std::string message(DWORD code) {
  wchar_t* buffer = nullptr;
  const DWORD length = ::FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  if (length == 0 || buffer == nullptr) return "system error " + std::to_string(code);
  std::wstring_view text(buffer, length);
  while (!text.empty() && (text.back() == L'\n' || text.back() == L'\r' || text.back() == L' ' ||
                           text.back() == L'.')) {
    text.remove_suffix(1);
  }
  std::string out = narrow(text);
  ::LocalFree(buffer);
  return out;
}

// The whole path `path` as the file operations give it to the system: in the "\\?\" form, which
// has no MAX_PATH limit, made absolute and normalized first as the system itself would (see
// windows/files.cpp); none when the system cannot make it whole (an empty path, a NUL in it).
// For the other facilities that open a path by its name.
[[nodiscard]] std::optional<std::wstring> whole_path(std::wstring_view path);

// Holds every path the platform's facilities give the system, from now on, to the limit Windows
// puts on a path that is not in the "\\?\" form (MAX_PATH), which Wine does not have: such a
// path too long for Windows is refused as Windows would refuse it. For the test programs alone
// (windows/testing/path_limit.cpp), so that a path that escaped the long form fails under Wine
// as it would on a player's computer.
void hold_to_path_limit();

// The gate every path passes on its way to the system, in every facility that names a file or a
// folder to it: whether Windows would refuse `path` for its length, a path not in the "\\?\"
// form with more than `limit` characters and its ending NUL (MAX_PATH; a folder to be made has
// 12 fewer). Only while the limit is held (the tests); never otherwise.
[[nodiscard]] bool refused_for_length(std::wstring_view path, std::size_t limit = MAX_PATH);

// Closes a handle of the system when dropped.
class OwnedHandle {
 public:
  OwnedHandle() = default;
  explicit OwnedHandle(HANDLE handle) : handle_(handle) {}
  ~OwnedHandle() { reset(); }
  OwnedHandle(OwnedHandle&& other) noexcept : handle_(other.release()) {}
  OwnedHandle& operator=(OwnedHandle&& other) noexcept {
    if (this != &other) {
      reset();
      handle_ = other.release();
    }
    return *this;
  }
  OwnedHandle(const OwnedHandle&) = delete;
  OwnedHandle& operator=(const OwnedHandle&) = delete;

  [[nodiscard]] HANDLE get() const { return handle_; }
  [[nodiscard]] bool valid() const { return handle_ != nullptr && handle_ != INVALID_HANDLE_VALUE; }
  [[nodiscard]] HANDLE release() {
    HANDLE out = handle_;
    handle_ = nullptr;
    return out;
  }
  void reset() {
    if (valid()) ::CloseHandle(handle_);
    handle_ = nullptr;
  }

 private:
  HANDLE handle_ = nullptr;
};

}  // namespace platform::windows
