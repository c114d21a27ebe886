// What the Windows side of the desktop shares: UTF-8 text to the system's UTF-16 and back, the
// system's message for an error code, and a COM interface held by one reference. Included by
// desktop/windows/ alone.
#pragma once

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <string>
#include <string_view>
#include <utility>

#include "platform/text_path.h"

namespace desktop::windows {

[[nodiscard]] inline std::wstring wide(std::string_view utf8) {
  const std::u16string units = platform::text_path::utf16_of(utf8);
  return std::wstring(units.begin(), units.end());
}

[[nodiscard]] inline std::string narrow(std::wstring_view text) {
  return platform::text_path::text_of(std::u16string(text.begin(), text.end()));
}

// The system's message for `code` without its line end; the number when it has none.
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

// One reference to a COM interface, released when dropped.
template <typename T>
class Com {
 public:
  Com() = default;
  ~Com() { reset(); }
  Com(Com&& other) noexcept : held_(std::exchange(other.held_, nullptr)) {}
  Com& operator=(Com&& other) noexcept {
    if (this != &other) {
      reset();
      held_ = std::exchange(other.held_, nullptr);
    }
    return *this;
  }
  Com(const Com&) = delete;
  Com& operator=(const Com&) = delete;

  [[nodiscard]] T* get() const { return held_; }
  T* operator->() const { return held_; }
  explicit operator bool() const { return held_ != nullptr; }
  // Where a call that hands out a reference puts it; the one held before is released.
  T** put() {
    reset();
    return &held_;
  }
  void reset() {
    if (held_ != nullptr) std::exchange(held_, nullptr)->Release();
  }

 private:
  T* held_ = nullptr;
};

}  // namespace desktop::windows
