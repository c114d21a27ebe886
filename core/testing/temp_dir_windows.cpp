// The test's temporary folder and its tools on Windows; see temp_dir.h.
//
// The folder is made under %TEMP% by CreateDirectoryW, which refuses a name that exists, so a
// folder of another run (or another test) is never taken over; the name carries a random part
// and is tried again on a clash. Only a folder this object made, whose name still carries the
// prefix, is ever removed.
//
// Variables go through the wide calls: the product reads its environment with
// GetEnvironmentVariableW, and a Cyrillic value must reach it unchanged (the narrow calls would
// pass it through the ANSI code page). _wputenv_s changes both the C library's copy and the
// process's own block.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <cstdlib>
#include <random>
#include <system_error>

#include "core/testing/temp_dir.h"
#include "platform/text_path.h"

namespace core::testing {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kPrefix = "orteg-test-";

std::wstring wide(std::string_view text) {
  const std::u16string units = platform::text_path::utf16_of(text);
  return {units.begin(), units.end()};
}

std::string narrow(std::wstring_view text) {
  return platform::text_path::text_of(std::u16string(text.begin(), text.end()));
}

// The variable's value in the process's own block; none when it is not set.
std::optional<std::wstring> variable(const std::wstring& name) {
  const DWORD needed = ::GetEnvironmentVariableW(name.c_str(), nullptr, 0);
  if (needed == 0) return std::nullopt;
  std::wstring value(needed, L'\0');
  const DWORD length = ::GetEnvironmentVariableW(name.c_str(), value.data(), needed);
  value.resize(length);
  return value;
}

// The flag that lets a user without the privilege make links where the system allows it
// (developer mode); missing from the toolchain's headers.
constexpr DWORD kUnprivilegedLinks = 0x2;

void link(const fs::path& target, const fs::path& at, DWORD flags) {
  if (!::CreateSymbolicLinkW(at.c_str(), target.c_str(), flags | kUnprivilegedLinks)) {
    throw fs::filesystem_error(
        "cannot make a symbolic link", target, at,
        std::error_code(static_cast<int>(::GetLastError()), std::system_category()));
  }
}

// An empty value unsets the variable in both copies.
void set_variable(const std::wstring& name, const std::wstring& value) {
  ::_wputenv_s(name.c_str(), value.c_str());
}

}  // namespace

TempDir::TempDir() {
  std::random_device random;
  const fs::path base = fs::temp_directory_path();
  for (int attempt = 0; attempt < 100 && path_.empty(); ++attempt) {
    const fs::path candidate =
        base / platform::text_path::to_path(std::string(kPrefix) + std::to_string(random()));
    if (::CreateDirectoryW(candidate.c_str(), nullptr)) path_ = candidate;
  }
}

TempDir::~TempDir() {
  if (!path_.empty() && platform::text_path::to_text(path_.filename()).starts_with(kPrefix)) {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
}

// Windows mounts no file system for a program; the folder is made so that a test that goes on
// without the mount finds what it expects.
Tmpfs::Tmpfs(const fs::path& where, std::size_t, std::string_view, unsigned long) : where_(where) {
  std::error_code ec;
  fs::create_directories(where_, ec);
}

Tmpfs::~Tmpfs() = default;

void make_symlink(const fs::path& target, const fs::path& at) { link(target, at, 0); }

void make_directory_symlink(const fs::path& target, const fs::path& at) {
  link(target, at, SYMBOLIC_LINK_FLAG_DIRECTORY);
}

ScopedEnv::ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
  if (auto old = variable(wide(name))) old_ = narrow(*old);
  set_variable(wide(name), value ? wide(*value) : std::wstring());
}

ScopedEnv::~ScopedEnv() { set_variable(wide(name_), old_ ? wide(*old_) : std::wstring()); }

}  // namespace core::testing
