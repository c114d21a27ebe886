// What the Windows side of the desktop shares: UTF-8 text to the system's UTF-16 and back, the
// system's message for an error code, and a COM interface held by one reference. Included by
// desktop/windows/ alone.
#pragma once

#include <utility>

#include "platform/windows/system.h"

namespace desktop::windows {

// Text to the system's UTF-16 and back, and the system's messages, as the system facilities
// give them.
using platform::windows::message;
using platform::windows::narrow;
using platform::windows::wide;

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
