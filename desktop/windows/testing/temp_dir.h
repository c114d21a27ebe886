// A fresh folder for a Windows desktop test, under the system's temporary folder, removed with
// what is in it when dropped; only this folder, which the test made itself, is ever removed.
// (The desktop's tests link nothing above it, so they do not use core's own.)
#pragma once

#include <windows.h>

#include <atomic>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>

#include "platform/text_path.h"

namespace desktop::windows::testing {

class TempDir {
 public:
  // The folder's name begins with "orteg-{kind}-".
  explicit TempDir(std::wstring_view kind) {
    static std::atomic<unsigned> made{0};
    const std::filesystem::path base = std::filesystem::temp_directory_path();
    for (;;) {
      path_ = base / (L"orteg-" + std::wstring(kind) + L"-" +
                      std::to_wstring(::GetCurrentProcessId()) + L"-" + std::to_wstring(made++));
      std::error_code error;
      if (std::filesystem::create_directory(path_, error)) return;
      if (error) throw std::runtime_error("no temporary folder: " + error.message());
    }
  }
  ~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  [[nodiscard]] const std::filesystem::path& path() const { return path_; }
  // A name inside it, read as UTF-8.
  std::filesystem::path operator/(std::string_view name) const {
    return path_ / platform::text_path::to_path(name);
  }

 private:
  std::filesystem::path path_;
};

}  // namespace desktop::windows::testing
