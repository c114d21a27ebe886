// Starting the launcher's installer on Windows: the package is written to a fresh file in the
// user's temporary folder and started there in its passive mode ("/P"), told the folder to
// install into ("/D=<folder>").
//
// NSIS takes "/D=" only last on the line and unquoted (the folder runs to the line's end, spaces
// and all), and only as a plain whole path with back slashes: it drops anything else and would
// install into the folder the list of programs names. The folder is given so: forward slashes
// made back slashes, a "\\?\" prefix taken off (NSIS works with plain paths), "." and ".."
// resolved, no closing separator. A folder the installer would refuse is refused here, before
// anything is written, judged as the installer judges it (installer.nsi, UsableFolder) and by
// the system's own resolving (GetFullPathNameW), not by the standard library's parsing, which
// takes no "\\server\share\..." path for a whole one: a whole path below a drive's or a share's
// root once resolved, no character a name cannot hold, the first folder that exists on the way
// up a folder, and no longer than the installer's folder bound (launcher_names.h, made with the
// installer's own: a program placed deeper could not be started). The installer reads its line
// whole only up to a bound, and starts a copy of itself with a longer one: a line longer than
// the hand-over's bound is refused here too (only a temporary folder far longer than the usual
// one makes it). The package goes to the temporary folder by its long name, which is the
// installer's own path as the system gives it, on which that copy's line is made.
//
// The installer is started by CreateProcessW itself, not through platform::process: every
// child of that module joins the launcher's job, which ends its processes when the launcher
// ends, and the installer must outlive the launcher it replaces. It asks to leave a job the
// launcher itself runs in (CREATE_BREAKAWAY_FROM_JOB), and is started inside it when that job
// does not allow it. It inherits no handle of the launcher's, and its working folder is the
// temporary folder, so that no folder of the launcher's is held while it replaces the program.
//
// The file's name is fresh (made with CREATE_NEW under a random name), so no file of another
// program is overwritten or started; it names neither "setup", "install" nor "update", words
// for which Windows would treat it as an old installer and ask for an administrator. The file
// stays behind: the installer runs from it and cannot remove it.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
// After windows.h.
#include <bcrypt.h>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "desktop/installer.h"
#include "desktop/windows/launcher_names.h"
#include "platform/text_path.h"

namespace desktop::installer {
namespace {

// --- texts ----------------------------------------------------------------------------------

constexpr std::string_view kNoTemp = "the system named no temporary folder: {}";
constexpr std::string_view kNotWritten = "the installer could not be written to {}: {}";
constexpr std::string_view kNotStarted = "the installer could not be started: {}";
constexpr std::string_view kNoRandom = "no random name could be made for the installer";
constexpr std::string_view kNotWhole =
    "the installer cannot take the launcher's folder {}: it takes a whole path below a drive's or "
    "a share's root";
constexpr std::string_view kTooDeep =
    "the launcher's folder {} is {} characters long, longer than the {} the installer takes: the "
    "system could not start the programs placed there";
constexpr std::string_view kTooLong =
    "the installer's command line would be {} characters long, longer than it reads";
constexpr std::string_view kNamePrefix = "orteg-";
constexpr std::string_view kNameSuffix = ".exe";
constexpr std::wstring_view kPassive = launcher_names::kHandOverOptions;
constexpr std::wstring_view kFolderOption = L"/D=";
constexpr std::wstring_view kLongPrefix = L"\\\\?\\";
constexpr std::wstring_view kLongSharePrefix = L"\\\\?\\UNC\\";
constexpr std::wstring_view kSharePrefix = L"\\\\";
constexpr std::wstring_view kDevicePrefix = L"\\\\.\\";
// Characters no name takes (a colon only after a drive's letter).
constexpr std::wstring_view kNoName = L"*?\"<>|";

// The system's answer that a program asks for an administrator, missing from the toolchain's
// headers.
constexpr DWORD kElevationRequired = 740;
// The length of a package's name: the prefix, 8 random bytes in hexadecimal, the suffix.
constexpr std::size_t kNameLength = kNamePrefix.size() + 16 + kNameSuffix.size();
// Fresh names tried before giving up: another file takes a random name only by design.
constexpr int kNameTries = 8;
// One write of the package at most (WriteFile takes a 32-bit count).
constexpr std::size_t kWriteChunk = 1 << 24;

// --- the system -----------------------------------------------------------------------------

std::wstring wide(std::string_view utf8) {
  const std::u16string units = platform::text_path::utf16_of(utf8);
  return {units.begin(), units.end()};
}

std::string narrow(std::wstring_view text) {
  return platform::text_path::text_of(std::u16string(text.begin(), text.end()));
}

class Handle {
 public:
  explicit Handle(HANDLE handle) : handle_(handle) {}
  ~Handle() {
    if (valid()) ::CloseHandle(handle_);
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  [[nodiscard]] HANDLE get() const { return handle_; }
  [[nodiscard]] bool valid() const { return handle_ != nullptr && handle_ != INVALID_HANDLE_VALUE; }

 private:
  HANDLE handle_;
};

// The error of the last failed call, with the text `format` makes of its message.
template <typename... Args>
Error failed(DWORD code, std::string_view format, const Args&... args) {
  const auto io = platform::files::IoError::from_errno(static_cast<int>(code));
  return Error{.io = io.kind,
               // The system's own answers that the player refused, or may not, raise rights.
               .authentication = code == ERROR_CANCELLED || code == kElevationRequired,
               .text = fmt::format(fmt::runtime(format), args..., io.text)};
}

// The user's temporary folder by its long name, with its closing separator.
std::expected<std::wstring, Error> temp_folder() {
  std::array<wchar_t, MAX_PATH + 1> buffer{};
  const DWORD length = ::GetTempPathW(static_cast<DWORD>(buffer.size()), buffer.data());
  if (length == 0 || length > buffer.size())
    return std::unexpected(failed(::GetLastError(), kNoTemp));
  std::wstring named(buffer.data(), length);
  // An 8.3 name in TEMP is the installer's path as started, but the system may give the
  // installer its long path, on which it makes its own line. A folder that cannot be read so is
  // kept as named: writing the package there says what is wrong with it.
  const DWORD needed = ::GetLongPathNameW(named.c_str(), nullptr, 0);
  if (needed == 0) return named;
  std::wstring long_name(needed, L'\0');
  const DWORD written = ::GetLongPathNameW(named.c_str(), long_name.data(), needed);
  if (written == 0 || written >= needed) return named;
  long_name.resize(written);
  if (!long_name.ends_with(L'\\')) long_name += L'\\';
  return long_name;
}

std::expected<std::wstring, Error> random_name() {
  std::array<unsigned char, 8> bytes{};
  if (!BCRYPT_SUCCESS(::BCryptGenRandom(nullptr, bytes.data(), static_cast<ULONG>(bytes.size()),
                                        BCRYPT_USE_SYSTEM_PREFERRED_RNG))) {
    return std::unexpected(
        Error{.io = platform::files::IoKind::Other, .text = std::string(kNoRandom)});
  }
  std::string name(kNamePrefix);
  for (const unsigned char byte : bytes) name += fmt::format("{:02x}", byte);
  name += kNameSuffix;
  return wide(name);
}

// `text`, a whole path, with "." and ".." resolved as the system resolves them when it makes
// the folder; none when it cannot be resolved.
std::optional<std::wstring> resolved(const std::wstring& text) {
  const DWORD needed = ::GetFullPathNameW(text.c_str(), 0, nullptr, nullptr);
  if (needed == 0) return std::nullopt;
  std::wstring full(needed, L'\0');
  const DWORD written = ::GetFullPathNameW(text.c_str(), needed, full.data(), nullptr);
  if (written == 0 || written >= needed) return std::nullopt;
  full.resize(written);
  return full;
}

// The length of the root of `full`, a resolved path: 3 for "X:\" on a drive, the length of
// "\\server\share" on a share; none when it has no root the installer takes (a device's path, a
// share without a server's or a share's name).
std::optional<std::size_t> root_length(const std::wstring& full) {
  if (full.size() >= 3 && full.compare(1, 2, L":\\") == 0) return 3;
  if (!full.starts_with(kSharePrefix) || full.starts_with(kLongPrefix) ||
      full.starts_with(kDevicePrefix)) {
    return std::nullopt;
  }
  const std::size_t server_end = full.find(L'\\', kSharePrefix.size());
  if (server_end == kSharePrefix.size() || server_end == std::wstring::npos) return std::nullopt;
  const std::size_t share_end = std::min(full.find(L'\\', server_end + 1), full.size());
  if (share_end == server_end + 1) return std::nullopt;
  return share_end;
}

// What `path` names: a folder (a root too), something else, or nothing that can be asked.
enum class Kind : std::uint8_t { kNothing, kFolder, kOther };

Kind kind_of(std::wstring path) {
  // A root is asked with its separator: "X:" alone names the drive's working folder; a closing
  // separator names no file.
  if (!path.ends_with(L'\\')) path += L'\\';
  DWORD attributes = ::GetFileAttributesW(path.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    path.pop_back();
    attributes = ::GetFileAttributesW(path.c_str());
    return attributes == INVALID_FILE_ATTRIBUTES ? Kind::kNothing : Kind::kOther;
  }
  return (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 ? Kind::kFolder : Kind::kOther;
}

// `folder` as the installer's "/D=" takes it (see above), or why the installer would refuse it.
std::expected<std::wstring, Error> folder_option(const std::filesystem::path& folder) {
  const auto refused = [&] {
    return std::unexpected(
        Error{.text = fmt::format(fmt::runtime(kNotWhole), narrow(folder.wstring()))});
  };
  std::wstring text = folder.wstring();
  std::replace(text.begin(), text.end(), L'/', L'\\');
  if (text.starts_with(kLongSharePrefix)) {
    text = std::wstring(kSharePrefix) + text.substr(kLongSharePrefix.size());
  } else if (text.starts_with(kLongPrefix)) {
    text.erase(0, kLongPrefix.size());
  }
  for (std::size_t at = 0; at < text.size(); ++at) {
    if (kNoName.find(text[at]) != std::wstring_view::npos || (text[at] == L':' && at != 1)) {
      return refused();
    }
  }
  // A whole path before it is resolved, a relative one being resolved against this program's
  // working folder: a drive's root, or a share (a device's path, "\\.\", names no folder).
  const bool on_drive = text.size() >= 3 && text.compare(1, 2, L":\\") == 0;
  if (!on_drive && (!text.starts_with(kSharePrefix) || text.starts_with(kDevicePrefix))) {
    return refused();
  }
  auto full = resolved(text);
  if (!full) return refused();
  text = std::move(*full);
  const auto root = root_length(text);
  if (!root) return refused();
  while (text.size() > *root && text.back() == L'\\') text.pop_back();
  const std::wstring_view below = std::wstring_view(text).substr(*root);
  if (below.empty() || below == L"\\") return refused();
  // From the folder up, the first that exists is a folder, and the root exists.
  for (std::wstring up = text;;) {
    const Kind kind = kind_of(up);
    if (kind == Kind::kFolder) break;
    const std::size_t parent = up.rfind(L'\\');
    if (kind == Kind::kOther || up.size() <= *root || parent == std::wstring::npos) {
      return refused();
    }
    up.resize(parent);
  }
  if (text.size() > launcher_names::kLongestFolder) {
    return std::unexpected(Error{.text = fmt::format(fmt::runtime(kTooDeep), narrow(text),
                                                     text.size(), launcher_names::kLongestFolder)});
  }
  return std::wstring(kFolderOption) + text;
}

// Writes `package` to a fresh file in `folder`; gives the file's path.
std::expected<std::wstring, Error> write_package(const std::wstring& folder,
                                                 std::string_view package) {
  for (int attempt = 0;; ++attempt) {
    auto name = random_name();
    if (!name) return std::unexpected(std::move(name.error()));
    const std::wstring path = folder + *name;
    Handle file(::CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                              FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file.valid()) {
      const DWORD code = ::GetLastError();
      if ((code == ERROR_FILE_EXISTS || code == ERROR_ALREADY_EXISTS) && attempt + 1 < kNameTries) {
        continue;
      }
      return std::unexpected(failed(code, kNotWritten, narrow(folder)));
    }
    std::string_view rest = package;
    while (!rest.empty()) {
      const auto chunk = static_cast<DWORD>(std::min(rest.size(), kWriteChunk));
      DWORD written = 0;
      if (!::WriteFile(file.get(), rest.data(), chunk, &written, nullptr) || written == 0) {
        const DWORD code = ::GetLastError();
        ::DeleteFileW(path.c_str());
        return std::unexpected(failed(code, kNotWritten, narrow(path)));
      }
      rest.remove_prefix(written);
    }
    // On the disk before it runs: a program that half exists is not started.
    if (!::FlushFileBuffers(file.get())) {
      const DWORD code = ::GetLastError();
      ::DeleteFileW(path.c_str());
      return std::unexpected(failed(code, kNotWritten, narrow(path)));
    }
    return path;
  }
}

// The line that starts `program` in its passive mode for `option` (folder_option's).
std::wstring passive_line(const std::wstring& program, const std::wstring& option) {
  return L"\"" + program + L"\" " + std::wstring(kPassive) + L" " + option;
}

// Starts `program` with `line` in `folder`, out of the launcher's job where its job allows.
std::expected<void, Error> start_passive(const std::wstring& program, std::wstring line,
                                         const std::wstring& folder) {
  STARTUPINFOW startup{};
  startup.cb = sizeof(startup);
  PROCESS_INFORMATION started{};
  const auto start = [&](DWORD flags) {
    return ::CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, FALSE, flags, nullptr,
                            folder.c_str(), &startup, &started) != 0;
  };
  if (!start(CREATE_BREAKAWAY_FROM_JOB)) {
    const DWORD code = ::GetLastError();
    // A job that does not let its processes leave refuses the breakaway itself.
    if (code != ERROR_ACCESS_DENIED || !start(0)) {
      const DWORD last = code == ERROR_ACCESS_DENIED ? ::GetLastError() : code;
      ::DeleteFileW(program.c_str());
      return std::unexpected(failed(last, kNotStarted));
    }
  }
  ::CloseHandle(started.hThread);
  ::CloseHandle(started.hProcess);
  return {};
}

class WindowsInstaller final : public Installer {
 public:
  std::expected<void, Error> start(std::string_view package,
                                   const std::filesystem::path& target) override {
    const auto option = folder_option(target);
    if (!option) return std::unexpected(option.error());
    auto folder = temp_folder();
    if (!folder) return std::unexpected(std::move(folder.error()));
    // The package's name has a fixed length: the line's is known before it is written.
    const std::size_t length =
        passive_line(*folder + std::wstring(kNameLength, L'x'), *option).size();
    if (length > launcher_names::kLongestHandOverLine) {
      return std::unexpected(Error{.text = fmt::format(fmt::runtime(kTooLong), length)});
    }
    auto program = write_package(*folder, package);
    if (!program) return std::unexpected(std::move(program.error()));
    return start_passive(*program, passive_line(*program, *option), *folder);
  }
};

}  // namespace

Installer& system() {
  static WindowsInstaller installer;
  return installer;
}

}  // namespace desktop::installer
