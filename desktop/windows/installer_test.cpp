// The launcher's installer under Wine, with a display (the passive mode shows its progress, and
// the stand-in launcher holds a window): installers of the stand-in launcher at an older and a
// newer version, made by the build from packaging/windows/, lie beside this program.
//
// The installations go to a fresh folder of each test or case (the installer's /D=), except the
// fresh installation, which checks the default folder; each ends with the uninstaller, so the
// list of programs' entry, the shortcut and the default folder are left as they were found. The
// tests are one suite, run one after another, and tables are cases of one test: they share the
// user's entry and shortcut, which tests run side by side would take from each other.
//
// Every wait is for a state the other side reaches by itself (a file written, a process ended,
// an entry gone), polled, with a bound far beyond what a loaded machine needs.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
// After windows.h.
#include <knownfolders.h>
#include <shellapi.h>
#include <shlobj.h>
#include <tlhelp32.h>
#include <wincred.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <iterator>
#include <map>
#include <optional>
#include <random>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "desktop/installer.h"
#include "desktop/windows/launcher_names.h"
#include "desktop/windows/testing/installer_window.h"
#include "platform/process.h"
#include "platform/text_path.h"

namespace desktop::installer {
namespace {

namespace fs = std::filesystem;
namespace names = desktop::launcher_names;
using namespace desktop::windows::testing;
using ::testing::HasSubstr;
using ::testing::StartsWith;

constexpr std::string_view kOld = STANDIN_OLD;
constexpr std::string_view kNew = STANDIN_NEW;
// Newer than kNew: what a player may install by hand while a passive installer of kNew waits.
constexpr std::string_view kNextRelease = STANDIN_NEXT;
constexpr std::wstring_view kUninstallKey =
    L"Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\";
// Far beyond a loaded machine's need; reached only when something is wrong.
constexpr DWORD kBound = 180'000;
// What the installer puts in the install folder.
constexpr std::wstring_view kProgram = L"orteg.exe";
constexpr std::wstring_view kLoader = L"WebView2Loader.dll";
constexpr std::wstring_view kUninstaller = L"uninstall.exe";

std::string narrow(std::wstring_view text) {
  return platform::text_path::text_of(std::u16string(text.begin(), text.end()));
}

fs::path known_folder(const KNOWNFOLDERID& id) {
  PWSTR path = nullptr;
  if (FAILED(::SHGetKnownFolderPath(id, 0, nullptr, &path))) return {};
  fs::path out(path);
  ::CoTaskMemFree(path);
  return out;
}

fs::path beside_this_program(std::wstring_view name) {
  wchar_t self[MAX_PATH * 4];
  const DWORD length = ::GetModuleFileNameW(nullptr, self, MAX_PATH * 4);
  return fs::path(std::wstring(self, length)).parent_path() / name;
}

fs::path installer_of(std::string_view version) {
  return beside_this_program(L"standin-" + fs::path(std::string(version)).wstring() + L".exe");
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t at = 0;
  while (at < text.size()) {
    const auto end = text.find('\n', at);
    lines.push_back(text.substr(at, end == std::string::npos ? std::string::npos : end - at));
    if (end == std::string::npos) break;
    at = end + 1;
  }
  return lines;
}

// Polls `reached` until it holds or `bound` milliseconds passed.
bool eventually(const std::function<bool()>& reached, DWORD bound = kBound) {
  const ULONGLONG end = ::GetTickCount64() + bound;
  while (!reached()) {
    if (::GetTickCount64() > end) return false;
    ::Sleep(50);
  }
  return true;
}

// A variable of this process, set for a test's time and restored after it.
class Variable {
 public:
  Variable(const wchar_t* name, const std::wstring& value) : name_(name) {
    const DWORD needed = ::GetEnvironmentVariableW(name, nullptr, 0);
    if (needed != 0) {
      std::wstring old(needed, L'\0');
      old.resize(::GetEnvironmentVariableW(name, old.data(), needed));
      old_ = std::move(old);
    }
    ::SetEnvironmentVariableW(name, value.c_str());
  }
  ~Variable() { ::SetEnvironmentVariableW(name_, old_ ? old_->c_str() : nullptr); }
  Variable(const Variable&) = delete;
  Variable& operator=(const Variable&) = delete;

 private:
  const wchar_t* name_;
  std::optional<std::wstring> old_;
};

// When a started process runs: at once, or held until `Process::release` (so that two begin at
// the same moment).
enum class Begin : std::uint8_t { kAtOnce, kHeld };

// A process this test started with its own environment; ended when dropped while it runs.
class Process {
 public:
  Process() = default;
  // `quiet`: its output goes to the null device; `folder`: its working folder (this one's when
  // empty).
  explicit Process(std::wstring line, bool quiet = false, Begin begin = Begin::kAtOnce,
                   const fs::path& folder = {}) {
    STARTUPINFOW startup{};
    startup.cb = sizeof(startup);
    SECURITY_ATTRIBUTES inherited{
        .nLength = sizeof(inherited), .lpSecurityDescriptor = nullptr, .bInheritHandle = TRUE};
    HANDLE null = INVALID_HANDLE_VALUE;
    if (quiet) {
      null = ::CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                           &inherited, OPEN_EXISTING, 0, nullptr);
      startup.dwFlags = STARTF_USESTDHANDLES;
      startup.hStdInput = startup.hStdOutput = startup.hStdError = null;
    }
    PROCESS_INFORMATION started{};
    const DWORD flags = begin == Begin::kHeld ? CREATE_SUSPENDED : 0;
    const bool made =
        ::CreateProcessW(nullptr, line.data(), nullptr, nullptr, quiet, flags, nullptr,
                         folder.empty() ? nullptr : folder.c_str(), &startup, &started) != 0;
    if (null != INVALID_HANDLE_VALUE) ::CloseHandle(null);
    if (made) {
      thread_ = started.hThread;
      handle_ = started.hProcess;
      if (begin == Begin::kAtOnce) release();
    }
  }
  ~Process() {
    release();
    if (handle_ == nullptr) return;
    if (::WaitForSingleObject(handle_, 0) == WAIT_TIMEOUT) {
      ::TerminateProcess(handle_, 99);
      ::WaitForSingleObject(handle_, kBound);
    }
    ::CloseHandle(handle_);
  }
  Process(Process&& other) noexcept
      : handle_(std::exchange(other.handle_, nullptr)),
        thread_(std::exchange(other.thread_, nullptr)) {}
  Process& operator=(Process&&) = delete;

  // Lets a held process run.
  void release() {
    if (thread_ == nullptr) return;
    ::ResumeThread(thread_);
    ::CloseHandle(std::exchange(thread_, nullptr));
  }

  [[nodiscard]] bool started() const { return handle_ != nullptr; }
  // Its exit code once it ended within `bound`.
  std::optional<DWORD> wait(DWORD bound = kBound) const {
    if (handle_ == nullptr || ::WaitForSingleObject(handle_, bound) != WAIT_OBJECT_0) return {};
    DWORD code = 0;
    ::GetExitCodeProcess(handle_, &code);
    return code;
  }
  void kill() const { ::TerminateProcess(handle_, 98); }
  [[nodiscard]] DWORD id() const { return ::GetProcessId(handle_); }

 private:
  HANDLE handle_ = nullptr;
  HANDLE thread_ = nullptr;  // the first thread's, while held
};

std::wstring quoted(const fs::path& path) { return L"\"" + path.wstring() + L"\""; }

// The identity of the file at `path` (its volume and index): a file put in its place by a
// rename has another; none when nothing lies there.
std::optional<std::pair<DWORD, ULONGLONG>> file_id(const fs::path& path) {
  HANDLE file =
      ::CreateFileW(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                    nullptr, OPEN_EXISTING, 0, nullptr);
  if (file == INVALID_HANDLE_VALUE) return std::nullopt;
  BY_HANDLE_FILE_INFORMATION info{};
  const bool read = ::GetFileInformationByHandle(file, &info) != 0;
  ::CloseHandle(file);
  if (!read) return std::nullopt;
  return std::pair{info.dwVolumeSerialNumber,
                   ULONGLONG{info.nFileIndexHigh} << 32 | info.nFileIndexLow};
}

// Runs an installer with `options` and waits for it; its exit code.
std::optional<DWORD> run_installer(const fs::path& installer, const std::wstring& options) {
  return Process(quoted(installer) + L" " + options).wait();
}

// The registry key's export by `reg export`, as UTF-8; none when the key is missing.
std::optional<std::string> exported(const std::wstring& key, const fs::path& scratch) {
  const fs::path file = scratch / L"export.reg";
  std::error_code ignored;
  fs::remove(file, ignored);
  const auto code = Process(L"reg export \"" + key + L"\" " + quoted(file) + L" /y", true).wait();
  if (code != 0u || !fs::exists(file)) return std::nullopt;
  const std::string bytes = read_file(file);
  // UTF-16 with its byte-order mark, little-endian.
  std::u16string units;
  for (std::size_t i = 2; i + 1 < bytes.size(); i += 2) {
    units.push_back(static_cast<char16_t>(static_cast<unsigned char>(bytes[i]) |
                                          (static_cast<unsigned char>(bytes[i + 1]) << 8)));
  }
  std::string text = platform::text_path::text_of(units);
  std::erase(text, '\r');
  return text;
}

// A path as `reg export` writes it inside a string value: each back slash doubled.
std::string reg_escaped(const std::string& text) {
  std::string out;
  for (const char c : text) {
    if (c == '\\' || c == '"') out += '\\';
    out += c;
  }
  return out;
}

enum class Hold : std::uint8_t { kNone, kSharingDelete, kLocked };
// kHoldsFiles: no launcher, but a process that has the installed program and loader mapped.
enum class Running : std::uint8_t { kNone, kCloses, kIgnoresClose, kHoldsFiles };

class InstallerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::random_device random;
    const fs::path temp = fs::temp_directory_path();
    for (int attempt = 0; attempt < 8 && scratch_.empty(); ++attempt) {
      const fs::path path = temp / ("orteg-installer-test-" + std::to_string(random()));
      if (::CreateDirectoryW(path.c_str(), nullptr)) scratch_ = path;
    }
    ASSERT_FALSE(scratch_.empty());
    // What the installer starts again only says which version it is.
    mode_variable_.emplace(L"ORTEG_STANDIN_MODE", L"report");
    begin_case("case");
  }

  void TearDown() override {
    end_case();
    mode_variable_.reset();
    std::error_code ignored;
    if (!scratch_.empty()) fs::remove_all(scratch_, ignored);
  }

  // A case of a table starts afresh: its own folders, nothing installed, nothing running.
  void begin_case(const std::string& name) {
    end_case();
    case_ = scratch_ / name;
    fs::create_directories(case_);
    out_ = case_ / L"launcher.txt";
    dir_ = case_ / L"Programs" / names::kBrandName;
    out_variable_.emplace(L"ORTEG_STANDIN_OUT", out_.wstring());
  }

  void end_case() {
    launchers_.clear();
    for (const auto& dir : installed_) EXPECT_TRUE(uninstall(dir)) << dir.string();
    installed_.clear();
    std::error_code ignored;
    for (const auto& folder : elsewhere_) fs::remove_all(folder, ignored);
    elsewhere_.clear();
    out_variable_.reset();
  }

  // Installs `version` silently into `dir` (the default folder when empty); its exit code.
  std::optional<DWORD> install(std::string_view version, const fs::path& dir,
                               const std::wstring& options = L"") {
    std::wstring line = L"/S " + options;
    if (!dir.empty()) line += L" /D=" + dir.wstring();
    const auto code = run_installer(installer_of(version), line);
    if (std::find(installed_.begin(), installed_.end(), dir) == installed_.end()) {
      installed_.push_back(dir);
    }
    return code;
  }

  fs::path default_dir() const {
    return known_folder(FOLDERID_LocalAppData) / L"Programs" / names::kBrandName;
  }

  // Runs the uninstaller in `dir` silently and waits for the uninstaller to go, and the entry
  // with it when the entry named `dir` (the uninstaller runs on from a copy of itself, so its own
  // end says nothing).
  bool uninstall(const fs::path& dir_or_default) {
    const fs::path dir = dir_or_default.empty() ? default_dir() : dir_or_default;
    const fs::path uninstaller = dir / L"uninstall.exe";
    if (!fs::exists(uninstaller)) return true;
    const bool named = entry_names(dir);
    if (run_installer(uninstaller, L"/S") != 0u) return false;
    return eventually([&] { return !fs::exists(uninstaller) && !(named && entry()); });
  }

  // Whether the list of programs' entry names `dir` as the installation's folder.
  static bool entry_names(const fs::path& dir) {
    wchar_t value[MAX_PATH * 4] = {};
    DWORD size = sizeof(value);
    return ::RegGetValueW(HKEY_CURRENT_USER, (std::wstring(kUninstallKey) + names::kAppId).c_str(),
                          L"InstallLocation", RRF_RT_REG_SZ, nullptr, value,
                          &size) == ERROR_SUCCESS &&
           ::_wcsicmp(value, dir.c_str()) == 0;
  }

  std::optional<std::string> entry() {
    return exported(L"HKEY_CURRENT_USER\\" + std::wstring(kUninstallKey) + names::kAppId, scratch_);
  }

  std::vector<std::string> told() const { return lines_of(read_file(out_)); }

  bool was_told(const std::string& line) const {
    const auto lines = told();
    return std::find(lines.begin(), lines.end(), line) != lines.end();
  }

  bool was_told_start(const std::string& start) const {
    for (const auto& line : told()) {
      if (line.starts_with(start)) return true;
    }
    return false;
  }

  // Starts the program installed in `dir` as a running launcher in `mode`, and waits until it
  // holds its mutex and window.
  Process& start_launcher(const fs::path& dir, const wchar_t* mode) {
    const std::size_t before = told().size();
    Variable as(L"ORTEG_STANDIN_MODE", mode);
    launchers_.emplace_back(quoted(dir / L"orteg.exe"));
    EXPECT_TRUE(eventually([&] { return told().size() > before; }));
    return launchers_.back();
  }

  // Which version the program installed in `dir` is, as it says when started.
  std::string version_in(const fs::path& dir) {
    const std::size_t before = told().size();
    if (Process(quoted(dir / L"orteg.exe")).wait() != 0u) return "(did not start)";
    const auto lines = told();
    if (lines.size() <= before) return "(said nothing)";
    return lines.back().substr(0, lines.back().find(' '));
  }

  std::vector<fs::path> leftovers(const fs::path& dir) const {
    std::vector<fs::path> found;
    std::error_code ignored;
    for (const auto& item : fs::directory_iterator(dir, ignored)) {
      const auto name = item.path().filename().wstring();
      if (name.ends_with(L".old") || name.ends_with(L".new")) found.push_back(item.path());
    }
    return found;
  }

  // The file an installer unpacked in `dir` to become `name` ("<name>.<its suffix>.new", or
  // "<name>.new" as earlier installers named it); none while none lies there.
  static std::optional<fs::path> unpacked(const fs::path& dir, std::wstring_view name) {
    std::error_code ignored;
    for (const auto& item : fs::directory_iterator(dir, ignored)) {
      const auto file = item.path().filename().wstring();
      if (file.starts_with(std::wstring(name) + L".") && file.ends_with(L".new") &&
          file.size() >= name.size() + 4) {
        return item.path();
      }
    }
    return std::nullopt;
  }

  fs::path scratch_;
  fs::path case_;
  fs::path out_;
  fs::path dir_;
  std::optional<Variable> out_variable_;
  std::optional<Variable> mode_variable_;
  std::vector<fs::path> installed_;
  // Folders a case made outside the scratch folder (on another drive), removed with the case
  // once what was installed there is uninstalled.
  std::vector<fs::path> elsewhere_;
  std::vector<Process> launchers_;
};

TEST_F(InstallerTest, FreshSilentInstallPlacesProgramShortcutAndUserEntry) {
  const std::wstring hklm_uninstall = L"HKEY_LOCAL_MACHINE\\" + std::wstring(kUninstallKey);
  const auto machine_before =
      exported(hklm_uninstall.substr(0, hklm_uninstall.size() - 1), scratch_);
  ASSERT_FALSE(fs::exists(default_dir())) << "an earlier run left " << default_dir().string();

  ASSERT_EQ(install(kNew, {}), 0u);

  const fs::path dir = default_dir();
  EXPECT_TRUE(fs::is_regular_file(dir / L"orteg.exe"));
  EXPECT_TRUE(fs::is_regular_file(dir / kLoader));
  EXPECT_TRUE(fs::is_regular_file(dir / L"uninstall.exe"));
  EXPECT_THAT(leftovers(dir), ::testing::IsEmpty());
  const fs::path shortcut =
      known_folder(FOLDERID_Programs) / (std::wstring(names::kBrandName) + L".lnk");
  EXPECT_TRUE(fs::is_regular_file(shortcut)) << shortcut.string();
  EXPECT_EQ(version_in(dir), kNew);

  // The values exactly, the Cyrillic name included, as Windows keeps them (UTF-16).
  const auto values = entry();
  ASSERT_TRUE(values);
  const std::string brand = narrow(names::kBrandName);
  const std::string program = reg_escaped((dir / L"orteg.exe").string());
  const std::string uninstaller = reg_escaped("\"" + (dir / L"uninstall.exe").string() + "\"");
  for (const std::string& line :
       {"\"DisplayName\"=\"" + brand + "\"", "\"DisplayVersion\"=\"" + std::string(kNew) + "\"",
        "\"Publisher\"=\"" + brand + "\"", "\"DisplayIcon\"=\"" + program + ",0\"",
        "\"UninstallString\"=\"" + uninstaller + "\"",
        "\"InstallLocation\"=\"" + reg_escaped(dir.string()) + "\""}) {
    EXPECT_THAT(*values, HasSubstr(line + "\n"));
  }
  // The size in KiB of what was installed, the loader included (each file's rounded down).
  DWORD estimated = 0;
  DWORD size = sizeof(estimated);
  ASSERT_EQ(::RegGetValueW(HKEY_CURRENT_USER, (std::wstring(kUninstallKey) + names::kAppId).c_str(),
                           L"EstimatedSize", RRF_RT_REG_DWORD, nullptr, &estimated, &size),
            ERROR_SUCCESS);
  std::uintmax_t installed = 0;
  for (const std::wstring_view file : {kProgram, kLoader, std::wstring_view(L"uninstall.exe")}) {
    installed += fs::file_size(dir / file);
  }
  EXPECT_LE(std::uintmax_t{estimated} * 1024, installed);
  EXPECT_GT((std::uintmax_t{estimated} + 3) * 1024, installed);

  // Nothing under HKLM: no entry there, and the machine's list of programs as it was.
  EXPECT_FALSE(exported(hklm_uninstall + names::kAppId, scratch_));
  EXPECT_FALSE(
      exported(L"HKEY_LOCAL_MACHINE\\Software\\" + std::wstring(names::kBrandName), scratch_));
  EXPECT_EQ(exported(hklm_uninstall.substr(0, hklm_uninstall.size() - 1), scratch_),
            machine_before);

  ASSERT_TRUE(uninstall({}));
  EXPECT_FALSE(fs::exists(shortcut));
  EXPECT_FALSE(fs::exists(dir)) << "the install folder held nothing else";
}

TEST_F(InstallerTest, SilentUninstallKeepsDataGameAndWhatElseLiesInTheFolder) {
  ASSERT_EQ(install(kOld, dir_), 0u);
  // A game folder the player put in the program's folder, and the data folder beside it.
  const fs::path game = dir_ / L"game" / L"instances" / L"options.txt";
  const fs::path data = case_ / names::kDataFolder / L"settings.json";
  const fs::path shortcut =
      known_folder(FOLDERID_Programs) / (std::wstring(names::kBrandName) + L".lnk");
  for (const auto& file : {game, data}) {
    fs::create_directories(file.parent_path());
    std::ofstream(file) << "kept";
  }
  // What an earlier installation left when something held the old files, or when it was ended
  // midway, is the installer's too.
  for (const std::wstring_view file : {kProgram, kLoader, kUninstaller}) {
    for (const wchar_t* suffix : {L".12345.old", L".new", L".0123456789abcdef.new"}) {
      // (No installer unpacked the uninstaller under the fixed name.)
      if (file == kUninstaller && std::wstring_view(suffix) == L".new") continue;
      std::ofstream(dir_ / (std::wstring(file) + suffix)) << "left";
    }
  }

  ASSERT_TRUE(uninstall(dir_));

  EXPECT_FALSE(fs::exists(dir_ / L"orteg.exe"));
  EXPECT_FALSE(fs::exists(dir_ / kLoader));
  EXPECT_FALSE(fs::exists(dir_ / L"uninstall.exe"));
  EXPECT_THAT(leftovers(dir_), ::testing::IsEmpty());
  EXPECT_FALSE(fs::exists(shortcut));
  EXPECT_FALSE(entry());
  EXPECT_EQ(read_file(game), "kept");
  EXPECT_EQ(read_file(data), "kept");
}

// One picture of an icon: its side as an icon's directory gives it (0 for 256) and its bytes
// (a bitmap or a PNG file), as the icon file and the resources built from it hold them.
struct IconPicture {
  unsigned side;
  std::string bytes;
  bool operator==(const IconPicture&) const = default;
  bool operator<(const IconPicture& other) const { return side < other.side; }
};

std::uint32_t le(std::string_view bytes, std::size_t at, std::size_t length) {
  std::uint32_t value = 0;
  for (std::size_t i = length; i-- > 0;) {
    value = value << 8 | static_cast<unsigned char>(bytes[at + i]);
  }
  return value;
}

// The pictures of an icon file (its directory of sixteen-byte entries), in the file's order;
// none when it is not one.
std::vector<IconPicture> pictures_of_icon_file(std::string_view ico) {
  std::vector<IconPicture> pictures;
  if (ico.size() < 6 || le(ico, 0, 2) != 0 || le(ico, 2, 2) != 1) return {};
  const std::size_t count = le(ico, 4, 2);
  for (std::size_t i = 0; i < count; ++i) {
    const std::size_t at = 6 + 16 * i;
    if (at + 16 > ico.size()) return {};
    const std::size_t length = le(ico, at + 8, 4), offset = le(ico, at + 12, 4);
    if (offset + length > ico.size()) return {};
    pictures.push_back({le(ico, at, 1), std::string(ico.substr(offset, length))});
  }
  return pictures;
}

// The resource types of an icon group and of one picture of it (RT_GROUP_ICON and RT_ICON, whose
// macros name the narrow functions' types in a build without UNICODE).
const LPCWSTR kIconGroup = MAKEINTRESOURCEW(14);
const LPCWSTR kIconPicture = MAKEINTRESOURCEW(3);

// A program's resources, the program loaded as data (nothing of it runs); freed when dropped.
class Resources {
 public:
  explicit Resources(const fs::path& program)
      : module_(::LoadLibraryExW(program.c_str(), nullptr,
                                 LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE)) {}
  ~Resources() {
    if (module_ != nullptr) ::FreeLibrary(module_);
  }
  Resources(const Resources&) = delete;
  Resources& operator=(const Resources&) = delete;

  [[nodiscard]] HMODULE module() const { return module_; }

  // The bytes of one resource; none when it is missing.
  [[nodiscard]] std::optional<std::string> bytes(LPCWSTR type, LPCWSTR name) const {
    HRSRC found = ::FindResourceW(module_, name, type);
    if (found == nullptr) return std::nullopt;
    HGLOBAL loaded = ::LoadResource(module_, found);
    const void* data = loaded == nullptr ? nullptr : ::LockResource(loaded);
    if (data == nullptr) return std::nullopt;
    return std::string(static_cast<const char*>(data), ::SizeofResource(module_, found));
  }

  // The names of its icon groups in the order the shell counts them ("<program>,0" is the
  // first): a number as its decimal digits, a name in quotes.
  [[nodiscard]] std::vector<std::wstring> icon_groups() const {
    std::vector<std::wstring> groups;
    ::EnumResourceNamesW(
        module_, kIconGroup,
        [](HMODULE, LPCWSTR, LPWSTR name, LONG_PTR out) -> BOOL {
          reinterpret_cast<std::vector<std::wstring>*>(out)->push_back(
              IS_INTRESOURCE(name) ? std::to_wstring(reinterpret_cast<ULONG_PTR>(name))
                                   : L"\"" + std::wstring(name) + L"\"");
          return TRUE;
        },
        reinterpret_cast<LONG_PTR>(&groups));
    return groups;
  }

  // An icon group's pictures: each entry of the group's directory (fourteen bytes, the last two
  // the number of its icon resource) and that resource's bytes; none when it is not one.
  [[nodiscard]] std::vector<IconPicture> pictures(LPCWSTR group) const {
    const auto directory = bytes(kIconGroup, group);
    if (!directory || directory->size() < 6 || le(*directory, 2, 2) != 1) return {};
    std::vector<IconPicture> pictures;
    for (std::size_t i = 0; i < le(*directory, 4, 2); ++i) {
      const std::size_t at = 6 + 14 * i;
      if (at + 14 > directory->size()) return {};
      const auto picture =
          bytes(kIconPicture, MAKEINTRESOURCEW(static_cast<WORD>(le(*directory, at + 12, 2))));
      if (!picture || picture->size() != le(*directory, at + 8, 4)) return {};
      pictures.push_back({le(*directory, at, 1), *picture});
    }
    return pictures;
  }

 private:
  HMODULE module_;
};

// A group's name as the resource functions take it.
std::pair<LPCWSTR, std::wstring> resource_name(const std::wstring& group) {
  if (group.starts_with(L"\"")) {
    std::wstring name = group.substr(1, group.size() - 2);
    return {nullptr, std::move(name)};
  }
  return {MAKEINTRESOURCEW(std::stoi(group)), L""};
}

// The side of an icon the system made, from its colour bitmap; 0 when it has none.
int side_of(HICON icon) {
  ICONINFO info{};
  if (icon == nullptr || !::GetIconInfo(icon, &info)) return 0;
  BITMAP bitmap{};
  const bool read =
      info.hbmColor != nullptr && ::GetObjectW(info.hbmColor, sizeof(bitmap), &bitmap) != 0;
  if (info.hbmColor != nullptr) ::DeleteObject(info.hbmColor);
  if (info.hbmMask != nullptr) ::DeleteObject(info.hbmMask);
  return read && bitmap.bmWidth == bitmap.bmHeight ? bitmap.bmWidth : 0;
}

// The colour pixels of an icon the system made, rows from the bottom up, four bytes each (blue,
// green, red, alpha) as an icon file's bitmap holds them; empty when it has none.
std::string pixels_of(HICON icon) {
  ICONINFO info{};
  if (icon == nullptr || !::GetIconInfo(icon, &info)) return {};
  std::string pixels;
  BITMAP bitmap{};
  if (info.hbmColor != nullptr && ::GetObjectW(info.hbmColor, sizeof(bitmap), &bitmap) != 0) {
    BITMAPINFO format{};
    format.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
    format.bmiHeader.biWidth = bitmap.bmWidth;
    format.bmiHeader.biHeight = bitmap.bmHeight;  // from the bottom row up
    format.bmiHeader.biPlanes = 1;
    format.bmiHeader.biBitCount = 32;
    format.bmiHeader.biCompression = BI_RGB;
    pixels.resize(std::size_t(bitmap.bmWidth) * bitmap.bmHeight * 4);
    HDC screen = ::GetDC(nullptr);
    if (::GetDIBits(screen, info.hbmColor, 0, bitmap.bmHeight, pixels.data(), &format,
                    DIB_RGB_COLORS) != bitmap.bmHeight) {
      pixels.clear();
    }
    ::ReleaseDC(nullptr, screen);
  }
  if (info.hbmColor != nullptr) ::DeleteObject(info.hbmColor);
  if (info.hbmMask != nullptr) ::DeleteObject(info.hbmMask);
  return pixels;
}

// The kept sign-in lives in the user's credentials: written before an upgrade, read after it.
class KeptSignIn {
 public:
  KeptSignIn() {
    std::random_device random;
    target_ =
        std::wstring(names::kDataFolder) + L"/session/installer-test-" + std::to_wstring(random());
    CREDENTIALW credential{};
    credential.Type = CRED_TYPE_GENERIC;
    credential.TargetName = target_.data();
    credential.UserName = const_cast<wchar_t*>(L"session");
    credential.CredentialBlobSize = sizeof(kBlob) - 1;
    credential.CredentialBlob = reinterpret_cast<BYTE*>(const_cast<char*>(kBlob));
    credential.Persist = CRED_PERSIST_LOCAL_MACHINE;
    written_ = ::CredWriteW(&credential, 0) != 0;
  }
  ~KeptSignIn() { ::CredDeleteW(target_.c_str(), CRED_TYPE_GENERIC, 0); }
  KeptSignIn(const KeptSignIn&) = delete;
  KeptSignIn& operator=(const KeptSignIn&) = delete;

  [[nodiscard]] bool written() const { return written_; }
  [[nodiscard]] std::string read() const {
    PCREDENTIALW found = nullptr;
    if (!::CredReadW(target_.c_str(), CRED_TYPE_GENERIC, 0, &found)) return {};
    std::string blob(reinterpret_cast<const char*>(found->CredentialBlob),
                     found->CredentialBlobSize);
    ::CredFree(found);
    return blob;
  }
  static constexpr char kBlob[] = "kept session";

 private:
  std::wstring target_;
  bool written_ = false;
};

// The brand's icon where Windows shows it: the installed program's first icon group (the
// list of programs' entry names it), the uninstaller's and the installer's own icons, each
// holding every picture of the icon file the build was given, byte for byte, and read by the
// system at each of its sizes with the pixels, the alpha included, as the file holds them.
TEST_F(InstallerTest, ProgramInstallerAndUninstallerCarryTheBrandsIcon) {
  const std::vector<IconPicture> icon =
      pictures_of_icon_file(read_file(beside_this_program(L"icon.ico")));
  std::vector<unsigned> sides;
  for (const auto& picture : icon) sides.push_back(picture.side);
  // Every size Windows asks for (256 as 0).
  for (const unsigned side : {16u, 20u, 24u, 32u, 40u, 48u, 64u, 0u}) {
    EXPECT_THAT(sides, ::testing::Contains(side));
  }
  ASSERT_EQ(install(kNew, dir_), 0u);

  const struct {
    const char* name;
    fs::path file;
  } cases[] = {
      {"program", dir_ / L"orteg.exe"},
      {"uninstaller", dir_ / L"uninstall.exe"},
      {"installer", installer_of(kNew)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Resources resources(c.file);
    const std::vector<std::wstring> groups = resources.icon_groups();
    if (groups.empty()) {
      ADD_FAILURE() << "no icon (" << ::GetLastError() << ")";
      continue;
    }
    const auto [first, named] = resource_name(groups.front());
    const LPCWSTR group = first != nullptr ? first : named.c_str();
    // The same pictures, in whatever order the group lists them.
    std::vector<IconPicture> carried = resources.pictures(group);
    std::vector<IconPicture> expected = icon;
    std::stable_sort(carried.begin(), carried.end());
    std::stable_sort(expected.begin(), expected.end());
    EXPECT_TRUE(carried == expected) << carried.size() << " pictures of " << expected.size();
    for (const auto& picture : icon) {
      const int side = picture.side == 0 ? 256 : static_cast<int>(picture.side);
      SCOPED_TRACE(side);
      HICON loaded = static_cast<HICON>(
          ::LoadImageW(resources.module(), group, IMAGE_ICON, side, side, LR_DEFAULTCOLOR));
      EXPECT_EQ(side_of(loaded), side);
      // A bitmap picture as it is (a PNG one the system decodes as it will).
      if (picture.bytes.size() >= 40 + std::size_t(side) * side * 4 &&
          !picture.bytes.starts_with("\x89PNG")) {
        EXPECT_TRUE(pixels_of(loaded) == picture.bytes.substr(40, std::size_t(side) * side * 4));
      }
      if (loaded != nullptr) ::DestroyIcon(loaded);
    }
  }
  // The program's icon is its first group, number 1, as the program's own code finds it.
  EXPECT_EQ(Resources(dir_ / L"orteg.exe").icon_groups().front(), L"1");

  // The entry's DisplayIcon, "<file>,<index>", names a file whose icon of that index the shell
  // extracts at its large and small size.
  wchar_t value[MAX_PATH * 2] = {};
  DWORD size = sizeof(value);
  ASSERT_EQ(::RegGetValueW(HKEY_CURRENT_USER, (std::wstring(kUninstallKey) + names::kAppId).c_str(),
                           L"DisplayIcon", RRF_RT_REG_SZ, nullptr, value, &size),
            ERROR_SUCCESS);
  const std::wstring display_icon(value);
  const auto comma = display_icon.rfind(L',');
  ASSERT_NE(comma, std::wstring::npos) << narrow(display_icon);
  const std::wstring file = display_icon.substr(0, comma);
  const int index = std::stoi(display_icon.substr(comma + 1));
  EXPECT_EQ(fs::path(file), dir_ / L"orteg.exe");
  HICON large = nullptr, small = nullptr;
  EXPECT_EQ(::ExtractIconExW(file.c_str(), index, &large, &small, 1), 2u);
  EXPECT_EQ(side_of(large), ::GetSystemMetrics(SM_CXICON));
  EXPECT_EQ(side_of(small), ::GetSystemMetrics(SM_CXSMICON));
  // The large one is the icon file's picture of that size, pixel for pixel. (The small one is
  // not compared: under Wine its pixels differ from the file's small picture, which LoadImage
  // above gives exactly.)
  const auto picture = std::find_if(icon.begin(), icon.end(), [&](const IconPicture& p) {
    return p.side == static_cast<unsigned>(side_of(large));
  });
  const std::size_t length = std::size_t(side_of(large)) * side_of(large) * 4;
  EXPECT_TRUE(picture != icon.end() && picture->bytes.size() >= 40 + length &&
              pixels_of(large) == picture->bytes.substr(40, length));
  if (large != nullptr) ::DestroyIcon(large);
  if (small != nullptr) ::DestroyIcon(small);
}

struct UpgradeCase {
  const char* name;
  Running running;
  Hold hold;
  const wchar_t* options;             // the mode first
  DWORD exit_code;                    // the installer's
  std::string_view version;           // what starts afterwards
  std::optional<DWORD> ended{};       // the running launcher's exit code: 0 closed, 1 ended
  std::wstring_view held = kProgram;  // the installed file `hold` holds
};

TEST_F(InstallerTest, UpgradeReplacesTheProgramAndKeepsThePlayersFiles) {
  const UpgradeCase cases[] = {
      {"nothing_runs", Running::kNone, Hold::kNone, L"/S", 0, kNew},
      // Asked to close, it closes (its own exit code).
      {"launcher_closes", Running::kCloses, Hold::kNone, L"/S", 0, kNew, 0},
      // It ignores the close and is ended (TerminateProcess's code); short waits.
      {"launcher_ignores_close", Running::kIgnoresClose, Hold::kNone, L"/S /TEST-WAIT=300", 0, kNew,
       1},
      // Held as a running program is: moved aside and replaced.
      {"program_held_open", Running::kNone, Hold::kSharingDelete, L"/S", 0, kNew},
      // Held so that it cannot even be renamed: the installation fails, the old one stays.
      {"program_locked", Running::kNone, Hold::kLocked, L"/S", 2, kOld},
      // The loader as well, which a running launcher holds loaded (the launchers above do): the
      // program and its loader are replaced together or not at all.
      {"loader_held_open", Running::kNone, Hold::kSharingDelete, L"/S", 0, kNew, {}, kLoader},
      // Both mapped by a process that runs on: both moved aside and replaced.
      {"program_and_loader_mapped", Running::kHoldsFiles, Hold::kNone, L"/S", 0, kNew},
      {"loader_locked", Running::kNone, Hold::kLocked, L"/S", 2, kOld, {}, kLoader},
      // The passive mode asks nothing before it ends a launcher (a question would leave the
      // installer waiting), closes itself and starts the launcher again.
      {"passive_launcher_ignores_close", Running::kIgnoresClose, Hold::kNone, L"/P /TEST-WAIT=300",
       0, kNew, 1},
      // Failing, it says nothing either, and starts the old version again.
      {"passive_program_locked", Running::kNone, Hold::kLocked, L"/P", 2, kOld},
  };
  for (const UpgradeCase& c : cases) {
    SCOPED_TRACE(c.name);
    begin_case(c.name);
    ASSERT_EQ(install(kOld, dir_), 0u);
    const fs::path game = case_ / L"game" / L".launcher-root";
    const fs::path data = case_ / names::kDataFolder / L"settings.json";
    for (const auto& file : {game, data}) {
      fs::create_directories(file.parent_path());
      std::ofstream(file) << "kept";
    }
    const KeptSignIn sign_in;
    ASSERT_TRUE(sign_in.written());

    const auto old_loader = file_id(dir_ / kLoader);
    ASSERT_TRUE(old_loader);

    Process* launcher = nullptr;
    if (c.running == Running::kCloses) launcher = &start_launcher(dir_, L"stay");
    if (c.running == Running::kIgnoresClose) launcher = &start_launcher(dir_, L"stubborn");
    // Ended with the case.
    if (c.running == Running::kHoldsFiles) start_launcher(dir_, L"holder");
    HANDLE held = INVALID_HANDLE_VALUE;
    if (c.hold != Hold::kNone) {
      const DWORD share =
          FILE_SHARE_READ | (c.hold == Hold::kSharingDelete ? FILE_SHARE_DELETE : 0);
      held = ::CreateFileW((dir_ / c.held).c_str(), GENERIC_READ, share, nullptr, OPEN_EXISTING, 0,
                           nullptr);
      ASSERT_NE(held, INVALID_HANDLE_VALUE);
    }

    const std::size_t told_before = told().size();
    EXPECT_EQ(run_installer(installer_of(kNew), std::wstring(c.options) + L" /D=" + dir_.wstring()),
              c.exit_code);
    if (launcher != nullptr) {
      EXPECT_EQ(launcher->wait(), c.ended);
    }
    if (held != INVALID_HANDLE_VALUE) ::CloseHandle(held);
    if (std::wstring_view(c.options).starts_with(L"/P")) {
      EXPECT_TRUE(eventually([&] {
        const auto lines = told();
        return lines.size() > told_before &&
               lines.back().starts_with(std::string(c.version) + " report");
      })) << "the passive installer starts the launcher again";
    }

    // (The program, in every mode, starts only with its loader beside it.)
    EXPECT_EQ(version_in(dir_), c.version);
    for (const auto file : {kProgram, kLoader, kUninstaller}) {
      EXPECT_FALSE(unpacked(dir_, file)) << narrow(file);
    }
    // The new version brought its own loader; a failed installation left the old one.
    if (c.version == kNew) {
      EXPECT_NE(file_id(dir_ / kLoader), old_loader);
    } else {
      EXPECT_EQ(file_id(dir_ / kLoader), old_loader);
    }
    EXPECT_TRUE(fs::is_regular_file(dir_ / L"uninstall.exe"));
    EXPECT_EQ(read_file(game), "kept");
    EXPECT_EQ(read_file(data), "kept");
    EXPECT_EQ(sign_in.read(), KeptSignIn::kBlob);
    const auto values = entry();
    ASSERT_TRUE(values);
    EXPECT_THAT(*values, HasSubstr("\"DisplayVersion\"=\"" + std::string(c.version) + "\"\n"));
  }
}

TEST_F(InstallerTest, PassiveHandOverFromStartInstallsAndStartsTheNewVersion) {
  ASSERT_EQ(install(kOld, dir_), 0u);
  // The package lands in the temporary folder, which the installer works in.
  const fs::path temp = case_ / L"temp";
  fs::create_directories(temp);
  const Variable tmp(L"TMP", temp.wstring());
  const Variable temp_variable(L"TEMP", temp.wstring());

  const auto started = system().start(read_file(installer_of(kNew)), dir_);
  ASSERT_TRUE(started) << started.error().text;

  // The installer starts the launcher again when it is done.
  ASSERT_TRUE(eventually([&] { return was_told_start(std::string(kNew) + " report"); }));
  EXPECT_EQ(version_in(dir_), kNew);
  // The installer's own working files there are its business.
  std::vector<std::string> packages;
  for (const auto& item : fs::directory_iterator(temp)) {
    const std::string name = item.path().filename().string();
    if (item.is_regular_file() && name.starts_with("orteg-")) packages.push_back(name);
  }
  ASSERT_EQ(packages.size(), 1u);
  // "orteg-", 16 hexadecimal digits, ".exe": a fresh random name.
  EXPECT_EQ(packages[0].size(), 26u) << packages[0];
  EXPECT_TRUE(packages[0].ends_with(".exe")) << packages[0];
  EXPECT_EQ(packages[0].find_first_not_of("0123456789abcdef", 6), 22u) << packages[0];
}

// The visible top-level window of the process `id`; none while it has none.
HWND window_of(DWORD id) {
  struct Search {
    DWORD id;
    HWND found;
  } search{id, nullptr};
  ::EnumWindows(
      [](HWND window, LPARAM data) -> BOOL {
        auto* s = reinterpret_cast<Search*>(data);
        DWORD owner = 0;
        ::GetWindowThreadProcessId(window, &owner);
        if (owner != s->id || !::IsWindowVisible(window)) return TRUE;
        s->found = window;
        return FALSE;
      },
      reinterpret_cast<LPARAM>(&search));
  return search.found;
}

TEST_F(InstallerTest, PassiveProgressCannotBeCancelledAndClosesItself) {
  ASSERT_EQ(install(kOld, dir_), 0u);
  // A launcher that ignores the close keeps the installer on its progress page for as long as
  // the test says.
  Process& launcher = start_launcher(dir_, L"stubborn");
  Process installer(quoted(installer_of(kNew)) + L" /P /TEST-WAIT=600000 /D=" + dir_.wstring());
  ASSERT_TRUE(installer.started());
  HWND window = nullptr;
  ASSERT_TRUE(eventually([&] {
    window = window_of(installer.id());
    return window != nullptr && unpacked(dir_, kProgram);
  }));

  const HWND cancel = ::GetDlgItem(window, IDCANCEL);
  ASSERT_NE(cancel, nullptr);
  EXPECT_FALSE(::IsWindowEnabled(cancel));
  // Closing the window as the system would is refused as well.
  ::PostMessageW(window, WM_CLOSE, 0, 0);
  ::PostMessageW(window, WM_COMMAND, IDCANCEL, 0);
  EXPECT_FALSE(installer.wait(1000)) << "the passive installer was cancelled";

  // The launcher gone, the installation goes on, closes itself, and starts the new version.
  launcher.kill();
  EXPECT_EQ(installer.wait(), 0u);
  EXPECT_TRUE(eventually([&] { return was_told_start(std::string(kNew) + " report"); }));
  EXPECT_EQ(version_in(dir_), kNew);
}

TEST_F(InstallerTest, HandOverFromInsideAKillOnCloseJobOutlivesTheLauncher) {
  ASSERT_EQ(install(kOld, dir_), 0u);
  // The launcher is started as games are: in a job that ends its processes with it; it starts
  // a child of its own in its own such job, hands over, and ends at once.
  std::vector<platform::process::Variable> env;
  for (const wchar_t* name : {L"PATH", L"SystemRoot", L"SystemDrive", L"windir", L"TEMP", L"TMP",
                              L"USERPROFILE", L"APPDATA", L"LOCALAPPDATA"}) {
    const DWORD needed = ::GetEnvironmentVariableW(name, nullptr, 0);
    if (needed == 0) continue;
    std::wstring value(needed, L'\0');
    value.resize(::GetEnvironmentVariableW(name, value.data(), needed));
    env.push_back({narrow(name), narrow(value)});
  }
  env.push_back({"ORTEG_STANDIN_OUT", out_.string()});
  env.push_back({"ORTEG_STANDIN_MODE", "handover"});
  env.push_back({"ORTEG_STANDIN_PACKAGE", installer_of(kNew).string()});
  auto launcher = platform::process::system().spawn(
      platform::process::Command{.program = dir_ / L"orteg.exe", .env = env});
  ASSERT_TRUE(launcher) << launcher.error().text;
  const auto ended = launcher->wait();
  ASSERT_TRUE(ended) << ended.error().text;
  EXPECT_EQ(*ended, platform::process::Exit{});
  EXPECT_TRUE(was_told("handed"));

  ASSERT_TRUE(eventually([&] { return was_told_start(std::string(kNew) + " report"); }));
  EXPECT_EQ(version_in(dir_), kNew);
}

TEST_F(InstallerTest, KilledMidwayLeavesTheOldVersionAbleToStart) {
  ASSERT_EQ(install(kOld, dir_), 0u);
  // A launcher that ignores the close keeps the installer waiting (for as long as the test
  // says) after it unpacked the new program beside the old one.
  start_launcher(dir_, L"stubborn");
  Process installer(quoted(installer_of(kNew)) + L" /S /TEST-WAIT=600000 /D=" + dir_.wstring());
  ASSERT_TRUE(installer.started());
  ASSERT_TRUE(eventually([&] { return unpacked(dir_, kProgram).has_value(); }));
  installer.kill();
  ASSERT_TRUE(installer.wait());
  launchers_.clear();

  EXPECT_EQ(version_in(dir_), kOld);
  // And the next installation goes through.
  ASSERT_EQ(install(kNew, dir_), 0u);
  EXPECT_EQ(version_in(dir_), kNew);
  EXPECT_THAT(leftovers(dir_), ::testing::IsEmpty());
}

// The new program, loader or uninstaller, once unpacked, cannot be put in its place (something
// holds it so that it cannot be renamed): the installation fails and the old program, loader and
// uninstaller stay together, each placed only after the one before, which goes back, so that the
// old version still starts; and the next installation goes through.
TEST_F(InstallerTest, NewFileThatCannotBePlacedLeavesTheOldProgramAndLoader) {
  for (const std::wstring_view locked : {kProgram, kLoader, kUninstaller}) {
    SCOPED_TRACE(narrow(locked));
    begin_case(narrow(locked));
    ASSERT_EQ(install(kOld, dir_), 0u);
    std::vector<std::optional<std::pair<DWORD, ULONGLONG>>> old_files;
    for (const auto file : {kProgram, kLoader, kUninstaller}) {
      old_files.push_back(file_id(dir_ / file));
      ASSERT_TRUE(old_files.back()) << narrow(file);
    }
    // A launcher that ignores the close keeps the installer waiting, once the new files are
    // unpacked, for as long as the test says; the test holds one of them and lets it go on.
    Process& launcher = start_launcher(dir_, L"stubborn");
    Process installer(quoted(installer_of(kNew)) + L" /S /TEST-WAIT=600000 /D=" + dir_.wstring());
    ASSERT_TRUE(installer.started());
    HANDLE held = INVALID_HANDLE_VALUE;
    ASSERT_TRUE(eventually([&] {
      const auto fresh = unpacked(dir_, locked);
      if (!unpacked(dir_, kProgram) || !unpacked(dir_, kLoader) || !fresh) return false;
      held = ::CreateFileW(fresh->c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0,
                           nullptr);
      return held != INVALID_HANDLE_VALUE;
    }));
    launcher.kill();
    EXPECT_EQ(installer.wait(), 2u);
    ::CloseHandle(held);
    launchers_.clear();

    EXPECT_EQ(file_id(dir_ / kProgram), old_files[0]);
    EXPECT_EQ(file_id(dir_ / kLoader), old_files[1]);
    EXPECT_EQ(file_id(dir_ / kUninstaller), old_files[2]);
    EXPECT_EQ(version_in(dir_), kOld);
    ASSERT_EQ(install(kNew, dir_), 0u);
    EXPECT_EQ(version_in(dir_), kNew);
    EXPECT_THAT(leftovers(dir_), ::testing::IsEmpty());
  }
}

// What Installer::start refuses: it starts nothing, says why, and leaves no package behind.
TEST_F(InstallerTest, StartRefusesWhatItCannotStart) {
  // A folder longer than the installer takes (its line would be longer than it reads, too).
  const fs::path deep = fs::path(L"C:\\") / std::wstring(990, L'д');
  const struct {
    const char* name;
    std::string package;
    bool temp_is_a_file;
    std::string_view text;
    fs::path folder = {};  // the case's install folder when empty
    bool io = true;        // the error is a file-system one
  } cases[] = {
      {"text", "this is no program", false, "the installer could not be started: "},
      {"truncated_program", std::string("MZ\x90\0\x03\0\0\0", 8), false,
       "the installer could not be started: "},
      {"temp_not_writable", "MZ", true, "the installer could not be written to "},
      {"folder_not_whole", "MZ", false, "the installer cannot take the launcher's folder ",
       fs::path(L"Programs") / names::kBrandName, false},
      {"folder_a_drive", "MZ", false, "the installer cannot take the launcher's folder ",
       fs::path(L"C:\\"), false},
      {"folder_a_drive_with_a_dot", "MZ", false, "the installer cannot take the launcher's folder ",
       fs::path(L"C:\\."), false},
      {"folder_up_to_a_drive", "MZ", false, "the installer cannot take the launcher's folder ",
       fs::path(L"C:\\Игры\\.."), false},
      {"folder_too_deep", "MZ", false, "the launcher's folder ", deep, false},
      // A share's root, and a share without a server's name.
      {"folder_a_share", "MZ", false, "the installer cannot take the launcher's folder ",
       fs::path(L"\\\\orteg-no-server\\share"), false},
      {"folder_up_to_a_share", "MZ", false, "the installer cannot take the launcher's folder ",
       fs::path(L"\\\\orteg-no-server\\share\\Игры\\.."), false},
      {"folder_on_a_share_without_server", "MZ", false,
       "the installer cannot take the launcher's folder ", fs::path(L"\\\\\\share\\Игры"), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    begin_case(c.name);
    const fs::path temp = case_ / L"temp";
    if (c.temp_is_a_file) {
      std::ofstream(temp) << "a file where the temporary folder must be";
    } else {
      fs::create_directories(temp);
    }
    const Variable tmp(L"TMP", temp.wstring());
    const Variable temp_variable(L"TEMP", temp.wstring());

    const auto started = system().start(c.package, c.folder.empty() ? dir_ : c.folder);

    ASSERT_FALSE(started);
    EXPECT_THAT(started.error().text, StartsWith(std::string(c.text)));
    EXPECT_EQ(started.error().io.has_value(), c.io);
    EXPECT_FALSE(started.error().authentication);
    if (!c.temp_is_a_file) {
      EXPECT_TRUE(fs::is_empty(temp));
    }
  }
}

// --- the folder of the program that hands over ---------------------------------------------------

// A value of the list of programs' entry; none without it.
std::optional<std::wstring> entry_value(const wchar_t* name) {
  wchar_t value[MAX_PATH * 4] = {};
  DWORD size = sizeof(value);
  if (::RegGetValueW(HKEY_CURRENT_USER, (std::wstring(kUninstallKey) + names::kAppId).c_str(), name,
                     RRF_RT_REG_SZ, nullptr, value, &size) != ERROR_SUCCESS) {
    return std::nullopt;
  }
  return std::wstring(value);
}

// The program path a started stand-in named in its line `line` ("<version> <mode> <id> <path>").
std::string program_of(const std::string& line) {
  std::size_t at = 0;
  for (int field = 0; field < 3 && at != std::string::npos; ++field) at = line.find(' ', at + 1);
  return at == std::string::npos ? "" : line.substr(at + 1);
}

// The hand-over names the folder of the program that handed over: the installer replaces that
// program and starts it there, whatever folder the list of programs names (the player moved the
// launcher's folder, or runs a second copy of it).
TEST_F(InstallerTest, HandOverReplacesTheProgramInTheFolderItNames) {
  for (const bool moved : {true, false}) {
    SCOPED_TRACE(moved ? "moved" : "second_copy");
    begin_case(moved ? "moved" : "second_copy");
    ASSERT_EQ(install(kOld, dir_), 0u);
    const fs::path other = case_ / L"Другая папка" / names::kBrandName;
    fs::create_directories(other.parent_path());
    if (moved) {
      // Under Wine the folder stays held a moment after the installer ended.
      ASSERT_TRUE(eventually([&] {
        std::error_code error;
        fs::rename(dir_, other, error);
        return !error;
      }));
    } else {
      fs::copy(dir_, other);
    }
    installed_.push_back(other);
    ASSERT_EQ(entry_value(L"InstallLocation"), dir_.wstring()) << "the entry names the first";
    const fs::path temp = case_ / L"temp";
    fs::create_directories(temp);
    const Variable tmp(L"TMP", temp.wstring());
    const Variable temp_variable(L"TEMP", temp.wstring());

    const auto started = system().start(read_file(installer_of(kNew)), other);
    ASSERT_TRUE(started) << started.error().text;

    const std::string said = std::string(kNew) + " report";
    ASSERT_TRUE(eventually([&] { return was_told_start(said); }));
    for (const auto& line : told()) {
      if (line.starts_with(said)) {
        EXPECT_EQ(program_of(line), narrow((other / L"orteg.exe").wstring()));
      }
    }
    EXPECT_EQ(version_in(other), kNew);
    EXPECT_EQ(entry_value(L"InstallLocation"), other.wstring());
    EXPECT_EQ(entry_value(L"DisplayVersion"), fs::path(std::string(kNew)).wstring());
    if (moved) {
      EXPECT_FALSE(fs::exists(dir_)) << "the folder the entry named is not made again";
    } else {
      EXPECT_EQ(version_in(dir_), kOld) << "the other copy is left as it was";
    }
  }
}

// --- the folder asked, the installers' turns, the room, and what the player reads ----------------

const std::wstring kBrand(names::kBrandName);

// The tokens of `line` that hold Latin words (two letters or more running), leaving out paths
// and file names, which hold a back slash or a dot: what a player would read as English.
std::vector<std::wstring> latin_words(std::wstring_view line) {
  std::vector<std::wstring> found;
  std::size_t at = 0;
  while (at < line.size()) {
    const std::size_t end = std::min(line.find(L' ', at), line.size());
    const std::wstring_view token = line.substr(at, end - at);
    at = end + 1;
    if (token.find_first_of(L"\\.") != std::wstring_view::npos) continue;
    int run = 0;
    for (const wchar_t c : token) {
      run = (c >= L'A' && c <= L'Z') || (c >= L'a' && c <= L'z') ? run + 1 : 0;
      if (run == 2) {
        found.emplace_back(token);
        break;
      }
    }
  }
  return found;
}

// What /D= may name: a whole path, its slashes either way; anything else is refused with exit
// code 2 before anything is installed, anywhere (NSIS itself would drop it and install into the
// default folder).
TEST_F(InstallerTest, FolderOptionIsTakenAsAskedOrRefused) {
  ASSERT_FALSE(fs::exists(default_dir())) << "an earlier run left " << default_dir().string();
  // A drive letter no drive has.
  const DWORD drives = ::GetLogicalDrives();
  wchar_t missing = 0;
  for (wchar_t letter = L'Z'; letter > L'C' && missing == 0; --letter) {
    if ((drives & (1u << (letter - L'A'))) == 0) missing = letter;
  }
  ASSERT_NE(missing, 0);

  const auto with_slashes = [](std::wstring text) {
    std::replace(text.begin(), text.end(), L'\\', L'/');
    return text;
  };
  enum class Lay : std::uint8_t { kNothing, kFileAtFolder, kFileAbove };
  // How the option is written: as NSIS takes it, or in a form NSIS drops without a word.
  enum class Form : std::uint8_t { kPlain, kQuoted, kSmallLetters };
  const auto root_of = [](const fs::path& dir) { return dir.wstring().substr(0, 3); };
  const struct {
    const char* name;
    std::function<std::wstring(const fs::path& dir)> asked;
    Lay lay = Lay::kNothing;
    bool taken = false;  // installed into the case's folder
    Form form = Form::kPlain;
    bool a_root = false;  // a drive's root once "." and ".." are resolved
  } cases[] = {
      {"forward_slashes", [&](const fs::path& dir) { return with_slashes(dir.wstring()); },
       Lay::kNothing, true},
      {"closing_slash", [](const fs::path& dir) { return dir.wstring() + L"\\"; }, Lay::kNothing,
       true},
      {"down_and_up",
       [](const fs::path& dir) {
         return (dir.parent_path() / L"Другое" / L".." / L"." / dir.filename()).wstring();
       },
       Lay::kNothing, true},
      // The system drops a last name's closing dots and spaces when it makes the folder.
      {"closing_dot", [](const fs::path& dir) { return dir.wstring() + L"."; }, Lay::kNothing,
       true},
      {"root_dot", [&](const fs::path& dir) { return root_of(dir) + L"."; }, Lay::kNothing, false,
       Form::kPlain, true},
      {"root_dot_slash", [&](const fs::path& dir) { return root_of(dir) + L".\\"; },
       Lay::kNothing, false, Form::kPlain, true},
      {"up_to_the_root", [&](const fs::path& dir) { return root_of(dir) + L"Игры\\.."; },
       Lay::kNothing, false, Form::kPlain, true},
      {"up_past_the_root",
       [&](const fs::path& dir) { return root_of(dir) + L"Игры\\..\\..\\."; }, Lay::kNothing,
       false, Form::kPlain, true},
      {"relative", [](const fs::path&) { return L"Programs\\" + kBrand; }},
      {"rooted_without_drive",
       [](const fs::path& dir) { return dir.wstring().substr(2); }},  // "\users\…"
      {"drive_relative",
       [](const fs::path& dir) { return dir.wstring().substr(0, 2) + dir.wstring().substr(3); }},
      {"a_file", [](const fs::path& dir) { return dir.wstring(); }, Lay::kFileAtFolder},
      {"under_a_file", [](const fs::path& dir) { return (dir / L"Ортег").wstring(); },
       Lay::kFileAtFolder},
      {"under_a_file_above", [](const fs::path& dir) { return dir.wstring(); }, Lay::kFileAbove},
      {"empty", [](const fs::path&) { return std::wstring(); }},
      {"drive_root", [](const fs::path& dir) { return dir.wstring().substr(0, 3); }},
      {"no_such_drive",
       [&](const fs::path&) { return std::wstring(1, missing) + L":\\Игры\\" + kBrand; }},
      {"wildcard", [](const fs::path& dir) { return (dir / L"a*b").wstring(); }},
      {"colon_inside", [](const fs::path& dir) { return dir.wstring() + L":stream"; }},
      {"quoted", [](const fs::path& dir) { return dir.wstring(); }, Lay::kNothing, false,
       Form::kQuoted},
      {"small_letters", [](const fs::path& dir) { return dir.wstring(); }, Lay::kNothing, false,
       Form::kSmallLetters},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    begin_case(c.name);
    if (c.lay == Lay::kFileAtFolder) {
      fs::create_directories(dir_.parent_path());
      std::ofstream(dir_) << "a file where the folder is asked";
    } else if (c.lay == Lay::kFileAbove) {
      std::ofstream(dir_.parent_path()) << "a file above the folder asked";
    }
    const std::wstring asked = c.asked(dir_);
    std::wstring option = L"/D=" + asked;
    if (c.form == Form::kQuoted) option = L"\"" + option + L"\"";
    if (c.form == Form::kSmallLetters) option = L"/d=" + asked;

    const fs::path root = root_of(dir_);
    // What a root taken would hold is uninstalled with the case.
    if (c.a_root) installed_.push_back(root);

    const auto code = run_installer(installer_of(kNew), L"/S " + option);
    installed_.push_back(dir_);

    EXPECT_FALSE(fs::exists(default_dir())) << "installed into the default folder";
    EXPECT_FALSE(fs::exists(root / kProgram)) << "installed into the drive's root";
    if (c.taken) {
      EXPECT_EQ(code, 0u);
      EXPECT_EQ(version_in(dir_), kNew);
      EXPECT_EQ(entry_value(L"InstallLocation"), dir_.wstring());
    } else {
      EXPECT_EQ(code, 2u);
      EXPECT_FALSE(entry()) << "an entry was written";
      if (c.lay == Lay::kNothing) {
        EXPECT_FALSE(fs::exists(dir_.parent_path()));
      } else if (c.lay == Lay::kFileAtFolder) {
        EXPECT_EQ(read_file(dir_), "a file where the folder is asked");
      }
    }
  }

  // An interactive player is told why, in a box of the installer's own, before any page.
  begin_case("interactive");
  fs::create_directories(dir_.parent_path());
  std::ofstream(dir_) << "a file where the folder is asked";
  Process installer(quoted(installer_of(kNew)) + L" /D=" + dir_.wstring());
  HWND box = nullptr;
  ASSERT_TRUE(eventually([&] { return (box = message_box_of(installer.id())) != nullptr; }));
  EXPECT_EQ(message_of(box), kBrand + L" нельзя установить в «" + dir_.wstring() +
                                 L"»: нужен полный путь к папке, например C:\\Игры\\" + kBrand +
                                 L". Установка отменена, ничего не изменилось.");
  EXPECT_EQ(main_window_of(installer.id()), nullptr) << "a page was shown";
  press(box, IDOK);
  EXPECT_EQ(installer.wait(), 2u);
  EXPECT_FALSE(entry());
}

// A whole path on a drive whose root holds nothing (a new drive, a new USB stick) is taken, and
// the drive's root itself is still refused, also written with a dot. The drive is one of the
// test run's own (ORTEG_TEST_DRIVE), empty until a test puts something on it.
TEST_F(InstallerTest, WholePathOnAnEmptyDriveIsTaken) {
  const char* letter = std::getenv("ORTEG_TEST_DRIVE");
  if (letter == nullptr || *letter == '\0') {
    GTEST_SKIP() << "no drive of the test run's own named in ORTEG_TEST_DRIVE (scripts/test maps "
                    "one)";
  }
  const fs::path root = fs::path(std::string(letter) + "\\");
  // By the system's own listing: the standard library's cannot read a drive's root.
  const auto empty = [&] {
    WIN32_FIND_DATAW found{};
    const HANDLE search = ::FindFirstFileW((root / L"*").c_str(), &found);
    if (search == INVALID_HANDLE_VALUE) return ::GetLastError() == ERROR_FILE_NOT_FOUND;
    bool none = true;
    do {
      const std::wstring_view name = found.cFileName;
      if (name != L"." && name != L"..") none = false;
    } while (none && ::FindNextFileW(search, &found));
    ::FindClose(search);
    return none;
  };
  ASSERT_TRUE(empty()) << root.string() << " holds something: the test needs it empty";
  const fs::path games = root / L"Игры";
  elsewhere_.push_back(games);
  dir_ = games / names::kBrandName;

  for (const std::wstring& asked : {root.wstring(), root.wstring() + L".", root.wstring() + L"Игры\\.."}) {
    SCOPED_TRACE(narrow(asked));
    EXPECT_EQ(run_installer(installer_of(kNew), L"/S /D=" + asked), 2u);
    EXPECT_TRUE(empty());
    EXPECT_FALSE(entry());
  }

  // Silent, then passive (which asks nothing), each onto the empty drive.
  EXPECT_EQ(install(kOld, dir_), 0u);
  EXPECT_EQ(version_in(dir_), kOld);
  EXPECT_EQ(entry_value(L"InstallLocation"), dir_.wstring());
  ASSERT_TRUE(uninstall(dir_));
  fs::remove_all(games);
  ASSERT_TRUE(empty());
  EXPECT_EQ(run_installer(installer_of(kNew), L"/P /D=" + dir_.wstring()), 0u);
  installed_.push_back(dir_);
  EXPECT_TRUE(eventually([&] { return was_told_start(std::string(kNew) + " report"); }));
  EXPECT_EQ(version_in(dir_), kNew);
}

// Waits until no process runs the program `file` (by its name), which lies in a folder of the
// test's own; false when one still runs at the bound.
bool none_runs(const fs::path& file) {
  return eventually([&] {
    const HANDLE snapshot = ::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    if (snapshot == INVALID_HANDLE_VALUE) return false;
    PROCESSENTRY32W entry{};
    entry.dwSize = sizeof(entry);
    bool found = false;
    for (bool more = ::Process32FirstW(snapshot, &entry) != 0; more && !found;
         more = ::Process32NextW(snapshot, &entry) != 0) {
      found = _wcsicmp(entry.szExeFile, file.filename().c_str()) == 0;
    }
    ::CloseHandle(snapshot);
    return !found;
  });
}

// A folder `length` characters long under `base`, in names of a hundred letters at most.
fs::path folder_of_length(const fs::path& base, std::size_t length) {
  std::wstring folder = base.wstring();
  while (folder.size() + 101 < length) folder += L"\\" + std::wstring(100, L'п');
  if (folder.size() + 1 < length) folder += L"\\" + std::wstring(length - folder.size() - 1, L'к');
  return folder;
}

// A launcher installed on a network share updates itself: the hand-over takes the share's folder
// as the installer does, and both refuse the share's root. The share is one of the test run's own
// (ORTEG_TEST_SHARE, "\\\\server\\share", which Wine maps through dosdevices/unc), empty until a
// test puts something on it. A program started from a share under Wine 8 is told its own path
// without its "\\\\" (GetModuleFileNameW gives "UNC\\server\\..."), so neither the stand-in
// launcher (which loads its loader by that path) nor the uninstaller runs there: what was
// installed is read from the disk, and a copy of the uninstaller uninstalls it in place.
TEST_F(InstallerTest, HandOverTakesAFolderOnAShareAsTheInstallerDoes) {
  const char* share_variable = std::getenv("ORTEG_TEST_SHARE");
  if (share_variable == nullptr || *share_variable == '\0') {
    GTEST_SKIP() << "no share of the test run's own named in ORTEG_TEST_SHARE (scripts/test maps "
                    "one)";
  }
  const std::wstring share = fs::path(std::string(share_variable)).wstring();
  const std::wstring games = share + L"\\Игры";
  dir_ = games + L"\\" + names::kBrandName;
  const fs::path temp = case_ / L"temp";
  fs::create_directories(temp);
  const Variable tmp(L"TMP", temp.wstring());
  const Variable temp_variable(L"TEMP", temp.wstring());

  ASSERT_EQ(install(kOld, dir_), 0u);
  ASSERT_EQ(entry_value(L"InstallLocation"), dir_.wstring());
  ASSERT_EQ(read_file(dir_ / kProgram),
            read_file(beside_this_program(L"launcher_standin_old.exe")));

  const auto started = system().start(read_file(installer_of(kNew)), dir_);

  ASSERT_TRUE(started) << started.error().text;
  std::vector<fs::path> packages;
  for (const auto& item : fs::directory_iterator(temp)) packages.push_back(item.path());
  ASSERT_EQ(packages.size(), 1u);
  EXPECT_TRUE(none_runs(packages[0]));
  EXPECT_EQ(entry_value(L"DisplayVersion"), fs::path(std::string(kNew)).wstring())
      << "the installer did not install what the launcher handed over";
  EXPECT_EQ(entry_value(L"InstallLocation"), dir_.wstring());
  EXPECT_EQ(read_file(dir_ / kProgram),
            read_file(beside_this_program(L"launcher_standin_new.exe")));
  EXPECT_THAT(leftovers(dir_), ::testing::IsEmpty());
  const fs::path uninstaller = case_ / L"uninstall.exe";
  fs::copy_file(dir_ / kUninstaller, uninstaller);
  EXPECT_EQ(run_installer(uninstaller, L"/S _?=" + dir_.wstring()), 0u);
  EXPECT_FALSE(entry());
  EXPECT_FALSE(fs::exists(dir_ / kProgram));
  installed_.clear();
  // The folders the installation made, once empty.
  ::RemoveDirectoryW(dir_.c_str());
  EXPECT_TRUE(::RemoveDirectoryW(games.c_str())) << "something was left on the share";

  // The share's root, written plainly or reached by "..", is refused by both.
  const fs::path refusing_temp = case_ / L"refusing temp";
  fs::create_directories(refusing_temp);
  const Variable refusing_tmp(L"TMP", refusing_temp.wstring());
  const Variable refusing_temp_variable(L"TEMP", refusing_temp.wstring());
  for (const std::wstring& asked : {share, share + L"\\", games + L"\\.."}) {
    SCOPED_TRACE(narrow(asked));
    EXPECT_EQ(run_installer(installer_of(kNew), L"/S /D=" + asked), 2u);
    EXPECT_FALSE(entry());
    const auto refused = system().start(read_file(installer_of(kNew)), asked);
    ASSERT_FALSE(refused);
    EXPECT_THAT(refused.error().text,
                StartsWith("the installer cannot take the launcher's folder "));
    EXPECT_TRUE(fs::is_empty(refusing_temp)) << "the package was written";
    EXPECT_FALSE(fs::exists(share + L"\\" + std::wstring(kProgram))) << "installed into the root";
  }
}

// The folder's length and the system's: the list of programs and the Start menu entry start the
// program and the uninstaller by their paths, which the system starts only up to a bound. In a
// folder at the installer's bound (the longest of the files it places then lies at that bound)
// the installer and the launcher's hand-over install, and the program and the uninstaller start;
// one character longer, both refuse before anything is written, and the player is told why.
TEST_F(InstallerTest, FolderAtTheLengthBoundInstallsAndOneLongerIsRefused) {
  for (const std::size_t beyond : {std::size_t{0}, std::size_t{1}}) {
    SCOPED_TRACE(beyond);
    begin_case(beyond == 0 ? "at_the_bound" : "beyond_the_bound");
    const fs::path temp = case_ / L"temp";
    fs::create_directories(temp);
    const Variable tmp(L"TMP", temp.wstring());
    const Variable temp_variable(L"TEMP", temp.wstring());
    const fs::path deep = case_ / L"deep";
    dir_ = folder_of_length(deep, names::kLongestFolder + beyond);
    ASSERT_EQ(dir_.wstring().size(), names::kLongestFolder + beyond);

    if (beyond == 0) {
      ASSERT_EQ(install(kOld, dir_), 0u);
      EXPECT_EQ(version_in(dir_), kOld);
      EXPECT_EQ((dir_ / kLoader).wstring().size(), std::size_t{MAX_PATH - 1})
          << "the longest name placed lies at the system's bound";

      const auto started = system().start(read_file(installer_of(kNew)), dir_);

      ASSERT_TRUE(started) << started.error().text;
      std::vector<fs::path> packages;
      for (const auto& item : fs::directory_iterator(temp)) packages.push_back(item.path());
      ASSERT_EQ(packages.size(), 1u);
      EXPECT_TRUE(none_runs(packages[0]));
      EXPECT_TRUE(eventually([&] { return was_told_start(std::string(kNew) + " report"); }))
          << "the passive installer did not start the new version";
      EXPECT_EQ(version_in(dir_), kNew);
      EXPECT_EQ(entry_value(L"InstallLocation"), dir_.wstring());
      EXPECT_THAT(leftovers(dir_), ::testing::IsEmpty());
      // The uninstaller starts where it lies (as the list of programs starts it).
      EXPECT_TRUE(uninstall(dir_));
      EXPECT_FALSE(fs::exists(dir_ / kProgram));
      installed_.clear();
    } else {
      EXPECT_EQ(install(kOld, dir_), 2u);
      EXPECT_FALSE(fs::exists(deep)) << "the installer wrote into the folder";
      EXPECT_FALSE(entry()) << "an entry was written";

      const auto started = system().start(read_file(installer_of(kNew)), dir_);

      ASSERT_FALSE(started);
      EXPECT_EQ(started.error().text,
                "the launcher's folder " + narrow(dir_.wstring()) + " is " +
                    std::to_string(names::kLongestFolder + 1) +
                    " characters long, longer than the " + std::to_string(names::kLongestFolder) +
                    " the installer takes: the system could not start the programs placed there");
      EXPECT_TRUE(fs::is_empty(temp)) << "the package was written";

      // An interactive player is told why, in a box of the installer's own, before any page.
      Process installer(quoted(installer_of(kNew)) + L" /D=" + dir_.wstring());
      HWND box = nullptr;
      ASSERT_TRUE(eventually([&] { return (box = message_box_of(installer.id())) != nullptr; }));
      EXPECT_EQ(message_of(box),
                std::wstring(names::kBrandName) + L" нельзя установить в «" + dir_.wstring() +
                    L"»: путь к папке длиннее " + std::to_wstring(names::kLongestFolder) +
                    L" знаков, и Windows не запустит из неё ни лаунчер, ни его удаление. Выберите "
                    L"папку ближе к корню диска, например C:\\Игры\\" +
                    names::kBrandName + L". Установка отменена, ничего не изменилось.");
      EXPECT_EQ(main_window_of(installer.id()), nullptr) << "a page was shown";
      press(box, IDOK);
      EXPECT_EQ(installer.wait(), 2u);
      EXPECT_FALSE(fs::exists(deep));
      EXPECT_FALSE(entry());
    }
  }
}

// The hand-over's line bound, which a folder within the folder bound reaches only with a
// temporary folder far longer than the usual one: named by its short (8.3) name, as a profile may
// name it, the temporary folder is written to by its long name, which makes the line the
// installer would be given longer than it reads whole. The hand-over refuses it before writing
// the package.
TEST_F(InstallerTest, HandOverLineLongerThanTheInstallerReadsIsRefused) {
  fs::path deep = case_ / L"temp";
  for (int level = 0; level < 9; ++level) deep /= std::wstring(100, L'p');
  fs::create_directories(deep);
  std::wstring short_name(MAX_PATH, L'\0');
  const DWORD length = ::GetShortPathNameW(deep.c_str(), short_name.data(), MAX_PATH);
  ASSERT_GT(length, 0u);
  ASSERT_LT(length, DWORD{MAX_PATH});
  short_name.resize(length);
  const Variable tmp(L"TMP", short_name);
  const Variable temp_variable(L"TEMP", short_name);
  fs::create_directories(dir_);

  const auto started = system().start(read_file(installer_of(kNew)), dir_);

  ASSERT_FALSE(started);
  EXPECT_THAT(started.error().text, StartsWith("the installer's command line would be "));
  // (By its short name: the standard library cannot read a folder that deep.)
  EXPECT_TRUE(fs::is_empty(short_name)) << "the package was written";
}

// A passive installer that refuses the folder it was handed starts the launcher that handed over
// again, as on every other failure, and changes nothing: the one in the folder named when one
// lies there (a drive's root, which an installer that read the folder's text before resolving it
// let a launcher into), else the installed one (a line too long to be read whole, a folder no
// name can be).
TEST_F(InstallerTest, PassiveRefusalOfItsFolderStartsTheLauncherAgain) {
  enum class Asked : std::uint8_t { kLineTooLong, kNoName, kTooDeep, kRoot };
  const struct {
    const char* name;
    Asked asked;
  } cases[] = {{"line_too_long", Asked::kLineTooLong},
               {"no_name", Asked::kNoName},
               {"folder_too_deep", Asked::kTooDeep},
               {"root_holding_the_launcher", Asked::kRoot}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    begin_case(c.name);
    ASSERT_EQ(install(kOld, dir_), 0u);
    fs::path launcher = dir_;
    std::wstring folder;
    switch (c.asked) {
      case Asked::kLineTooLong:
        folder = (dir_ / std::wstring(1100 - dir_.wstring().size(), L'д')).wstring();
        break;
      case Asked::kNoName:
        folder = (dir_ / L"a*b").wstring();
        break;
      case Asked::kTooDeep:
        folder = folder_of_length(dir_, names::kLongestFolder + 1).wstring();
        break;
      case Asked::kRoot: {
        const char* letter = std::getenv("ORTEG_TEST_DRIVE");
        if (letter == nullptr || *letter == '\0') {
          std::cout << "[ SKIPPED  ] " << c.name
                    << ": no drive of the test run's own named in ORTEG_TEST_DRIVE\n";
          continue;
        }
        launcher = fs::path(std::string(letter) + "\\");
        // Whatever ends up there is taken away with the case.
        installed_.push_back(launcher);
        for (const std::wstring_view file : {kProgram, kLoader}) {
          fs::copy_file(dir_ / file, launcher / file);
          elsewhere_.push_back(launcher / file);
        }
        folder = launcher.wstring() + L".";
        break;
      }
    }
    const auto program = file_id(launcher / kProgram);
    const std::size_t told_before = told().size();

    EXPECT_EQ(run_installer(installer_of(kNew), L"/P /D=" + folder), 2u);

    EXPECT_TRUE(eventually([&] {
      const auto lines = told();
      return lines.size() > told_before && lines.back().starts_with(std::string(kOld) + " report");
    })) << "the launcher that handed over was not started again";
    const auto lines = told();
    if (lines.size() > told_before) {
      EXPECT_EQ(program_of(lines.back()), narrow((launcher / kProgram).wstring()));
    }
    EXPECT_EQ(file_id(launcher / kProgram), program);
    if (c.asked == Asked::kRoot) {
      EXPECT_FALSE(fs::exists(launcher / L"uninstall.exe")) << "installed into the root";
    }
    if (c.asked == Asked::kTooDeep) {
      EXPECT_FALSE(fs::exists(folder)) << "installed into the folder too deep";
    }
    EXPECT_THAT(leftovers(launcher), ::testing::IsEmpty());
    EXPECT_EQ(entry_value(L"DisplayVersion"), fs::path(std::string(kOld)).wstring());
    EXPECT_EQ(entry_value(L"InstallLocation"), dir_.wstring());
  }
}

// Two installers started at the same moment into one folder: one waits for the other, and the
// one that ends last has its own version in place and in the entry (without the turn, the first
// to rename could put the other's program in place under its own version, or both fail).
TEST_F(InstallerTest, InstallersStartedTogetherTakeTurns) {
  for (int round = 0; round < 10; ++round) {
    SCOPED_TRACE(round);
    begin_case("round" + std::to_string(round));
    installed_.push_back(dir_);
    // The one that waits for its turn waits as long as the other takes on a busy machine: the
    // bound of that wait is another test's subject.
    const std::wstring options = L" /S /TEST-WAIT=600000 /D=" + dir_.wstring();
    Process older(quoted(installer_of(kOld)) + options, false, Begin::kHeld);
    Process newer(quoted(installer_of(kNew)) + options, false, Begin::kHeld);
    ASSERT_TRUE(older.started() && newer.started());
    older.release();
    newer.release();
    EXPECT_EQ(older.wait(), 0u);
    EXPECT_EQ(newer.wait(), 0u);

    const auto listed = entry_value(L"DisplayVersion");
    ASSERT_TRUE(listed);
    EXPECT_EQ(fs::path(std::string(version_in(dir_))).wstring(), *listed)
        << "the version in place is not the one the entry names";
    EXPECT_THAT(leftovers(dir_), ::testing::IsEmpty());
    EXPECT_TRUE(fs::is_regular_file(dir_ / L"uninstall.exe"));
  }
}

// While another installer or uninstaller of the edition works (the test holds their mutex), one
// waits its bound, then refuses with exit code 2 and changes nothing; a passive one still starts
// the launcher again.
TEST_F(InstallerTest, AnotherInstallersTurnIsWaitedForThenRefused) {
  enum class Run : std::uint8_t { kFresh, kPassive, kUninstall };
  const struct {
    const char* name;
    Run run;
  } cases[] = {
      {"silent_fresh", Run::kFresh}, {"passive", Run::kPassive}, {"uninstall", Run::kUninstall}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    begin_case(c.name);
    if (c.run != Run::kFresh) {
      ASSERT_EQ(install(kOld, dir_), 0u);
    }
    installed_.push_back(dir_);
    const auto program = file_id(dir_ / kProgram);
    const std::size_t told_before = told().size();

    const HANDLE turn = ::CreateMutexW(nullptr, TRUE, names::kInstallerMutex);
    ASSERT_NE(turn, nullptr);
    ASSERT_NE(::GetLastError(), static_cast<DWORD>(ERROR_ALREADY_EXISTS));
    std::optional<DWORD> code;
    switch (c.run) {
      case Run::kFresh:
        code = run_installer(installer_of(kNew), L"/S /TEST-WAIT=300 /D=" + dir_.wstring());
        break;
      case Run::kPassive:
        code = run_installer(installer_of(kNew), L"/P /TEST-WAIT=300 /D=" + dir_.wstring());
        break;
      case Run::kUninstall:
        // In place (_?=), so that its own end is the uninstallation's.
        code = run_installer(dir_ / L"uninstall.exe", L"/S /TEST-WAIT=300 _?=" + dir_.wstring());
        break;
    }
    ::ReleaseMutex(turn);
    ::CloseHandle(turn);

    EXPECT_EQ(code, 2u);
    if (c.run == Run::kFresh) {
      EXPECT_FALSE(fs::exists(dir_)) << "something was unpacked";
      EXPECT_FALSE(entry());
      continue;
    }
    EXPECT_EQ(file_id(dir_ / kProgram), program);
    EXPECT_THAT(leftovers(dir_), ::testing::IsEmpty());
    EXPECT_TRUE(fs::is_regular_file(dir_ / L"uninstall.exe"));
    EXPECT_EQ(entry_value(L"DisplayVersion"), fs::path(std::string(kOld)).wstring());
    if (c.run == Run::kPassive) {
      EXPECT_TRUE(eventually([&] {
        const auto lines = told();
        return lines.size() > told_before &&
               lines.back().starts_with(std::string(kOld) + " report");
      })) << "the passive installer starts the old version again";
    }
  }
}

// The small drive of the test run's own (ORTEG_TEST_SMALL_DRIVE, a letter and a colon), which
// tests fill; none without it (a test that needs it says so and skips).
std::optional<fs::path> small_drive() {
  const char* letter = std::getenv("ORTEG_TEST_SMALL_DRIVE");
  if (letter == nullptr || *letter == 0) return std::nullopt;
  return fs::path(std::string(letter) + "\\");
}

// The update on a full drive: the room is checked before anything is unpacked, and every
// failure to unpack ends the passive installer by itself (exit code 2, no box, no page left
// waiting), with the old version in place and started again and no new file left. The drive is
// a small one of the test run's own, filled to 1 MiB free. (The unpacked files have names of
// their installer's own: nothing can be put in their way beforehand.)
TEST_F(InstallerTest, UpdateThatCannotBeUnpackedFailsByItselfAndStartsTheOldVersion) {
  const std::optional<fs::path> small = small_drive();
  if (!small)
    GTEST_SKIP() << "no small drive named in ORTEG_TEST_SMALL_DRIVE (scripts/test maps one)";
  enum class Cause : std::uint8_t { kFullDrive, kFullDriveUnpackAlone };
  const struct {
    const char* name;
    Cause cause;
  } cases[] = {{"full_drive", Cause::kFullDrive},
               {"full_drive_unpack_alone", Cause::kFullDriveUnpackAlone}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    begin_case(c.name);
    // On the small drive, a folder of the case's own there, removed with the case.
    const fs::path there =
        *small / ("orteg-installer-test-" + std::to_string(::GetCurrentProcessId()) + "-" + c.name);
    ASSERT_TRUE(fs::create_directory(there));
    elsewhere_.push_back(there);
    dir_ = there / L"Programs" / names::kBrandName;
    ASSERT_EQ(install(kOld, dir_), 0u);
    const auto program = file_id(dir_ / kProgram);
    ULARGE_INTEGER free{};
    ASSERT_TRUE(::GetDiskFreeSpaceExW(small->c_str(), &free, nullptr, nullptr));
    ASSERT_GT(free.QuadPart, 1u << 20);
    std::ofstream filler(there / L"filler", std::ios::binary);
    const std::string chunk(1 << 16, '\0');
    for (std::uint64_t left = free.QuadPart - (1u << 20); left > 0;) {
      const std::size_t now = static_cast<std::size_t>(std::min<std::uint64_t>(left, chunk.size()));
      filler.write(chunk.data(), static_cast<std::streamsize>(now));
      left -= now;
    }
    filler.close();
    ASSERT_TRUE(::GetDiskFreeSpaceExW(small->c_str(), &free, nullptr, nullptr));
    ASSERT_LE(free.QuadPart, 1u << 20) << "the drive is not full";
    const std::size_t told_before = told().size();

    std::optional<DWORD> code;
    // Ends by itself: a box or a waiting page would hold it until the bound.
    if (c.cause == Cause::kFullDriveUnpackAlone) {
      // As an installer that holds the turn starts it, with the names it gives.
      const HANDLE turn = ::CreateMutexW(nullptr, TRUE, names::kInstallerMutex);
      ASSERT_NE(turn, nullptr);
      code = run_installer(installer_of(kNew), L"/S /UNPACK=0123456789abcdef /D=" + dir_.wstring());
      ::ReleaseMutex(turn);
      ::CloseHandle(turn);
    } else {
      code = run_installer(installer_of(kNew), L"/P /D=" + dir_.wstring());
    }
    EXPECT_EQ(code, 2u);

    EXPECT_EQ(file_id(dir_ / kProgram), program);
    for (const auto file : {kProgram, kLoader, kUninstaller}) {
      EXPECT_FALSE(unpacked(dir_, file)) << narrow(file);
    }
    EXPECT_EQ(entry_value(L"DisplayVersion"), fs::path(std::string(kOld)).wstring());
    if (c.cause != Cause::kFullDriveUnpackAlone) {
      EXPECT_TRUE(eventually([&] {
        const auto lines = told();
        return lines.size() > told_before &&
               lines.back().starts_with(std::string(kOld) + " report");
      })) << "the passive installer starts the old version again";
    }
    fs::remove(there / L"filler");
    end_case();
  }
}

// --- what an installation that ends well has in place -------------------------------------------

// The processes whose parent is the process `id`.
std::vector<DWORD> children_of(DWORD id) {
  std::vector<DWORD> children;
  HANDLE snapshot = ::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snapshot == INVALID_HANDLE_VALUE) return children;
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof(entry);
  for (BOOL more = ::Process32FirstW(snapshot, &entry); more;
       more = ::Process32NextW(snapshot, &entry)) {
    if (entry.th32ParentProcessID == id) children.push_back(entry.th32ProcessID);
  }
  ::CloseHandle(snapshot);
  return children;
}

// Writes zeros into the new file `path` until its drive takes no more; false when the file could
// not be made.
bool fill_drive(const fs::path& path) {
  HANDLE file = ::CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  const std::string zeros(1 << 16, '\0');
  for (const DWORD chunk : {DWORD{1} << 16, DWORD{4096}, DWORD{512}, DWORD{1}}) {
    DWORD written = 0;
    while (::WriteFile(file, zeros.data(), chunk, &written, nullptr) && written == chunk) {
    }
  }
  ::FlushFileBuffers(file);
  ::CloseHandle(file);
  return true;
}

// The user's Start menu folder of programs, as the system finds it (the shell's own folders in
// the user's registry), set to another folder for a test's time and restored after it.
class ProgramsFolder {
 public:
  explicit ProgramsFolder(const fs::path& folder) {
    for (auto& value : values_) {
      wchar_t old[MAX_PATH * 4] = {};
      DWORD size = sizeof(old);
      if (::RegGetValueW(HKEY_CURRENT_USER, value.key, L"Programs",
                         RRF_RT_REG_SZ | RRF_RT_REG_EXPAND_SZ | RRF_NOEXPAND, &value.type, old,
                         &size) == ERROR_SUCCESS) {
        value.old = old;
      }
      set(value, folder.wstring());
    }
  }
  ~ProgramsFolder() {
    for (auto& value : values_) {
      if (value.old) {
        set(value, *value.old);
      } else {
        ::RegDeleteKeyValueW(HKEY_CURRENT_USER, value.key, L"Programs");
      }
    }
  }
  ProgramsFolder(const ProgramsFolder&) = delete;
  ProgramsFolder& operator=(const ProgramsFolder&) = delete;

 private:
  struct Value {
    const wchar_t* key;
    DWORD type;
    std::optional<std::wstring> old{};
  };
  static void set(const Value& value, const std::wstring& text) {
    ::RegSetKeyValueW(HKEY_CURRENT_USER, value.key, L"Programs", value.type, text.c_str(),
                      static_cast<DWORD>((text.size() + 1) * sizeof(wchar_t)));
  }
  std::array<Value, 2> values_{
      Value{L"Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\User Shell Folders",
            REG_EXPAND_SZ},
      Value{L"Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\Shell Folders", REG_SZ}};
};

// The drive fills once the installer checked the room and unpacked (another program writes while
// it waits for a launcher to close): the uninstaller, written with the unpacked files, is put in
// place with them, so the installation that ends well leaves the program with its uninstaller
// (the launcher offers its own update only beside it) and the entry names a file that is there.
// A fresh installation finds no room freed on the way (an upgrade frees the old files' room
// before it would have written the uninstaller).
TEST_F(InstallerTest, DriveThatFillsWhileALauncherIsAwaitedLeavesTheUninstallerInPlace) {
  const std::optional<fs::path> small = small_drive();
  if (!small) {
    GTEST_SKIP() << "no small drive named in ORTEG_TEST_SMALL_DRIVE (scripts/test maps one)";
  }
  for (const bool upgrade : {false, true}) {
    const char* name = upgrade ? "upgrade" : "fresh";
    SCOPED_TRACE(name);
    begin_case(name);
    const fs::path there = *small / ("orteg-installer-test-" +
                                     std::to_string(::GetCurrentProcessId()) + "-fills-" + name);
    ASSERT_TRUE(fs::create_directory(there));
    elsewhere_.push_back(there);
    dir_ = there / L"Programs" / names::kBrandName;
    installed_.push_back(dir_);
    // The launcher the installer waits for: the one it replaces, or another copy elsewhere.
    fs::path running = dir_;
    if (!upgrade) running = case_ / L"Другая копия" / names::kBrandName;
    ASSERT_EQ(install(kOld, running), 0u);
    Process& launcher = start_launcher(running, L"stubborn");
    Process installer(quoted(installer_of(kNew)) + L" /S /TEST-WAIT=600000 /D=" + dir_.wstring());
    ASSERT_TRUE(installer.started());
    // Unpacked: the copy that unpacks has ended, and the installer waits for the launcher.
    ASSERT_TRUE(eventually([&] {
      return unpacked(dir_, kProgram) && unpacked(dir_, kLoader) &&
             children_of(installer.id()).empty();
    }));
    ASSERT_TRUE(fill_drive(there / L"filler"));
    ULARGE_INTEGER free{};
    ASSERT_TRUE(::GetDiskFreeSpaceExW(small->c_str(), &free, nullptr, nullptr));
    ASSERT_LT(free.QuadPart, 4096u) << "the drive is not full";
    launcher.kill();

    EXPECT_EQ(installer.wait(), 0u);
    launchers_.clear();
    EXPECT_EQ(version_in(dir_), kNew);
    // Whole: a program the system loads, carrying its icon.
    EXPECT_FALSE(Resources(dir_ / kUninstaller).icon_groups().empty());
    EXPECT_EQ(entry_value(L"UninstallString"), quoted(dir_ / kUninstaller));
    EXPECT_EQ(entry_value(L"DisplayVersion"), fs::path(std::string(kNew)).wstring());
    EXPECT_THAT(leftovers(dir_), ::testing::IsEmpty());
    fs::remove(there / L"filler");
    end_case();
  }
}

// A Start menu entry that cannot be made (something in the way of the entry, or no folder of
// programs where the system says it lies) fails the installation through the installer's own
// failure: exit code 2, the old files back (a passive one starts the old version again), no
// entry naming a folder without the installation; never an entry at the current drive's root.
TEST_F(InstallerTest, StartMenuEntryThatCannotBeMadeFailsTheInstallation) {
  const fs::path root_entry = fs::temp_directory_path().root_path() / (kBrand + L".lnk");
  ASSERT_FALSE(fs::exists(root_entry)) << root_entry.string();
  enum class Menu : std::uint8_t { kFolderInTheWay, kUnderAFile };
  const struct {
    const char* name;
    Menu menu;
    bool upgrade;  // from kOld, passive; else a fresh silent installation
  } cases[] = {
      {"fresh_folder_in_the_way", Menu::kFolderInTheWay, false},
      {"passive_folder_in_the_way", Menu::kFolderInTheWay, true},
      {"fresh_programs_under_a_file", Menu::kUnderAFile, false},
      {"passive_programs_under_a_file", Menu::kUnderAFile, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    begin_case(c.name);
    installed_.push_back(dir_);
    std::vector<std::optional<std::pair<DWORD, ULONGLONG>>> old_files;
    if (c.upgrade) {
      ASSERT_EQ(install(kOld, dir_), 0u);
      for (const auto file : {kProgram, kLoader, kUninstaller}) {
        old_files.push_back(file_id(dir_ / file));
      }
    }
    fs::path menu = case_ / L"Главное меню";
    if (c.menu == Menu::kFolderInTheWay) {
      fs::create_directories(menu / (kBrand + L".lnk"));
    } else {
      std::ofstream(menu) << "a file where the folder of programs lies";
      menu /= L"Программы";
    }
    const std::size_t told_before = told().size();
    std::optional<DWORD> code;
    {
      const ProgramsFolder moved(menu);
      // In the case's folder, whose drive's root a path without a folder would name.
      code = Process(quoted(installer_of(kNew)) + (c.upgrade ? L" /P" : L" /S") + L" /D=" +
                         dir_.wstring(),
                     false, Begin::kAtOnce, case_)
                 .wait();
    }
    EXPECT_EQ(code, 2u);
    EXPECT_FALSE(fs::exists(root_entry)) << "an entry was made at the drive's root";
    std::error_code ignored;
    if (fs::is_regular_file(root_entry, ignored)) fs::remove(root_entry, ignored);
    if (c.upgrade) {
      EXPECT_EQ(file_id(dir_ / kProgram), old_files[0]);
      EXPECT_EQ(file_id(dir_ / kLoader), old_files[1]);
      EXPECT_EQ(file_id(dir_ / kUninstaller), old_files[2]);
      EXPECT_EQ(entry_value(L"DisplayVersion"), fs::path(std::string(kOld)).wstring());
      EXPECT_TRUE(eventually([&] {
        const auto lines = told();
        return lines.size() > told_before &&
               lines.back().starts_with(std::string(kOld) + " report");
      })) << "the passive installer starts the old version again";
    } else {
      EXPECT_FALSE(fs::exists(dir_ / kProgram));
      EXPECT_FALSE(fs::exists(dir_ / kUninstaller));
      EXPECT_FALSE(entry()) << "an entry was written";
    }
    EXPECT_THAT(leftovers(dir_), ::testing::IsEmpty());
  }
}

// --- the passive installer's turn, and the unpacking copy ----------------------------------------

// A passive installer (the self-update, which brings a version newer than the launcher that
// handed over) that finds, when its turn comes, a version as new as its own or newer in place
// changes nothing and starts what is there: the player ran a newer installer meanwhile, or the
// version is already in place.
TEST_F(InstallerTest, PassiveInstallerLeavesAVersionAsNewOrNewerInPlace) {
  {
    SCOPED_TRACE("same_version");
    begin_case("same_version");
    ASSERT_EQ(install(kNew, dir_), 0u);
    const auto program = file_id(dir_ / kProgram);
    const std::size_t told_before = told().size();
    EXPECT_EQ(run_installer(installer_of(kNew), L"/P /D=" + dir_.wstring()), 0u);
    EXPECT_TRUE(eventually([&] {
      const auto lines = told();
      return lines.size() > told_before && lines.back().starts_with(std::string(kNew) + " report");
    })) << "the passive installer starts what is there";
    EXPECT_EQ(file_id(dir_ / kProgram), program) << "the program was replaced";
    EXPECT_THAT(leftovers(dir_), ::testing::IsEmpty());
  }
  {
    SCOPED_TRACE("newer_by_hand_meanwhile");
    begin_case("newer_by_hand_meanwhile");
    ASSERT_EQ(install(kOld, dir_), 0u);
    // The player's newer installer holds the turn while it waits for the running launcher.
    Process& launcher = start_launcher(dir_, L"stubborn");
    Process by_hand(quoted(installer_of(kNextRelease)) + L" /S /TEST-WAIT=600000 /D=" +
                    dir_.wstring());
    ASSERT_TRUE(eventually([&] { return unpacked(dir_, kProgram).has_value(); }));
    // The launcher's hand-over meanwhile: the passive installer waits for its turn.
    Process passive(quoted(installer_of(kNew)) + L" /P /TEST-WAIT=600000 /D=" + dir_.wstring());
    ASSERT_TRUE(eventually([&] {
      const HWND window = main_window_of(passive.id());
      if (window == nullptr) return false;
      const auto details = details_of(window);
      return std::find(details.begin(), details.end(),
                       L"Жду, пока закончит работу другой установщик…") != details.end();
    }));
    const std::size_t told_before = told().size();
    launcher.kill();
    EXPECT_EQ(by_hand.wait(), 0u);
    EXPECT_EQ(passive.wait(), 0u);
    EXPECT_TRUE(eventually([&] {
      const auto lines = told();
      return lines.size() > told_before &&
             lines.back().starts_with(std::string(kNextRelease) + " report");
    })) << "the passive installer starts what is there";
    EXPECT_EQ(version_in(dir_), kNextRelease);
    EXPECT_EQ(entry_value(L"DisplayVersion"), fs::path(std::string(kNextRelease)).wstring());
    EXPECT_THAT(leftovers(dir_), ::testing::IsEmpty());
  }
}

// The unpacking copy writes only for the installer that started it: one run by another program
// while an installation waits for the launcher writes nothing, and a program written over what
// the installation unpacked is not put in place; an installation that ends well has its own
// version in place.
TEST_F(InstallerTest, UnpackingCopyWritesOnlyForTheInstallerThatStartedIt) {
  enum class Stranger : std::uint8_t { kUnpackingCopy, kWritesOver };
  const struct {
    const char* name;
    Stranger stranger;
    DWORD exit_code;
    std::string_view version;  // in place afterwards, and in the entry
  } cases[] = {
      // An older installer run with /UNPACK, as the installer runs its copy.
      {"unpacking_copy_run_by_another", Stranger::kUnpackingCopy, 0, kNew},
      // A program that knows the names the installation unpacked to.
      {"unpacked_program_written_over", Stranger::kWritesOver, 2, kOld},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    begin_case(c.name);
    ASSERT_EQ(install(kOld, dir_), 0u);
    Process& launcher = start_launcher(dir_, L"stubborn");
    Process installer(quoted(installer_of(kNew)) + L" /S /TEST-WAIT=600000 /D=" + dir_.wstring());
    ASSERT_TRUE(eventually([&] {
      return unpacked(dir_, kProgram) && unpacked(dir_, kLoader) &&
             children_of(installer.id()).empty();
    }));
    if (c.stranger == Stranger::kUnpackingCopy) {
      EXPECT_EQ(run_installer(installer_of(kOld), L"/S /UNPACK /D=" + dir_.wstring()), 2u);
    } else {
      ASSERT_TRUE(::CopyFileW((dir_ / kProgram).c_str(), unpacked(dir_, kProgram)->c_str(), FALSE));
    }
    launcher.kill();
    EXPECT_EQ(installer.wait(), c.exit_code);
    launchers_.clear();

    EXPECT_EQ(version_in(dir_), c.version);
    EXPECT_EQ(entry_value(L"DisplayVersion"), fs::path(std::string(c.version)).wstring());
    EXPECT_TRUE(fs::is_regular_file(dir_ / kUninstaller));
    EXPECT_THAT(leftovers(dir_), ::testing::IsEmpty());
  }

  // Run alone, the copy unpacks only with names of sixteen hexadecimal digits, and only while an
  // installer (here the test) holds the turn; refused, it writes nothing.
  const struct {
    const char* name;
    const wchar_t* option;
    bool turn_held;
    bool unpacks;
  } alone[] = {
      {"no_turn_held", L"/UNPACK=0123456789abcdef", false, false},
      {"no_names", L"/UNPACK", true, false},
      {"names_not_hexadecimal", L"/UNPACK=0123456789abcdeg", true, false},
      {"names_too_short", L"/UNPACK=0123456789abcde", true, false},
      {"as_an_installer_runs_it", L"/UNPACK=0123456789abcdef", true, true},
  };
  for (const auto& c : alone) {
    SCOPED_TRACE(c.name);
    begin_case(c.name);
    installed_.push_back(dir_);
    HANDLE turn = nullptr;
    if (c.turn_held) {
      turn = ::CreateMutexW(nullptr, TRUE, names::kInstallerMutex);
      ASSERT_NE(turn, nullptr);
    }
    // (Short waits: run as an installation, it would wait for the turn the test holds.)
    const auto code =
        run_installer(installer_of(kNew),
                      L"/S /TEST-WAIT=300 " + std::wstring(c.option) + L" /D=" + dir_.wstring());
    if (turn != nullptr) {
      ::ReleaseMutex(turn);
      ::CloseHandle(turn);
    }
    EXPECT_FALSE(entry()) << "it installed";
    if (!c.unpacks) {
      EXPECT_EQ(code, 2u);
      EXPECT_FALSE(fs::exists(dir_)) << "it wrote";
      continue;
    }
    EXPECT_EQ(code, 0u);
    std::vector<std::wstring> files;
    for (const auto& item : fs::directory_iterator(dir_)) files.push_back(item.path().filename());
    std::sort(files.begin(), files.end());
    EXPECT_THAT(files, ::testing::ElementsAre(std::wstring(kLoader) + L".0123456789abcdef.new",
                                              L"orteg.exe.0123456789abcdef.new",
                                              L"uninstall.exe.0123456789abcdef.new"));
    EXPECT_FALSE(Resources(dir_ / L"uninstall.exe.0123456789abcdef.new").icon_groups().empty());
    for (const auto& file : files) fs::remove(dir_ / file);
  }
}

// An uninstall the player refuses: the uninstaller's first page says what stays, its question
// says what ending the launcher does, its refusal is an uninstaller's, its progress names no
// system call; and nothing is removed.
TEST_F(InstallerTest, RefusedUninstallSpeaksAsAnUninstallerAndRemovesNothing) {
  ASSERT_EQ(install(kOld, dir_), 0u);
  Process& launcher = start_launcher(dir_, L"stubborn");
  // In place (_?=), so that the process is the uninstallation's.
  Process uninstaller(quoted(dir_ / L"uninstall.exe") + L" /TEST-WAIT=300 _?=" + dir_.wstring());
  HWND window = nullptr;
  ASSERT_TRUE(eventually([&] { return (window = main_window_of(uninstaller.id())) != nullptr; }));
  // The first page: what stays.
  ASSERT_TRUE(eventually([&] {
    const auto texts = texts_in(window);
    return std::find(texts.begin(), texts.end(),
                     kBrand +
                         L" будет удалён с этого компьютера. Останутся папка данных, папка "
                         L"игры и сохранённый вход.") != texts.end();
  }));
  press(window, kNext);

  HWND box = nullptr;
  ASSERT_TRUE(eventually([&] { return (box = message_box_of(uninstaller.id())) != nullptr; }));
  EXPECT_EQ(message_of(box), kBrand +
                                 L" не закрылся сам. Завершить его? Начатая в нём загрузка "
                                 L"прервётся, запущенная игра продолжит работать.");
  press(box, IDNO);
  // The refusal's box follows the question's; the question's box, while Wine takes it down, may
  // show other texts for a moment, so the box awaited is the one that says the refusal.
  const std::wstring kept = kBrand + L" работает: удаление отменено, ничего не удалено.";
  std::wstring shown;
  ASSERT_TRUE(eventually([&] {
    box = message_box_of(uninstaller.id());
    if (box != nullptr) shown = message_of(box);
    return box != nullptr && shown == kept;
  })) << "the last box said: " << narrow(shown);
  press(box, IDOK);

  ASSERT_TRUE(eventually([&] {
    const auto texts = texts_in(window);
    return std::find(texts.begin(), texts.end(), L"Удаление прервано") != texts.end() &&
           enabled(window, kCancel);
  }));
  const auto details = details_of(window);
  EXPECT_THAT(details, ::testing::Contains(L"Закрываю " + kBrand + L"…"));
  EXPECT_THAT(details, ::testing::Contains(kept));
  for (const auto& line : details)
    EXPECT_THAT(latin_words(line), ::testing::IsEmpty()) << narrow(line);
  press(window, kCancel);
  EXPECT_EQ(uninstaller.wait(), 2u);

  EXPECT_FALSE(launcher.wait(0)) << "the launcher was ended";
  for (const std::wstring_view file : {kProgram, kLoader, std::wstring_view(L"uninstall.exe")}) {
    EXPECT_TRUE(fs::is_regular_file(dir_ / file)) << narrow(file);
  }
  EXPECT_TRUE(entry());
}

// An installation as an interactive player sees it: the welcome page in the launcher's own
// words and picture, a progress with nothing English on it.
TEST_F(InstallerTest, InteractiveInstallSpeaksTheLaunchersWordsAndShowsItsPicture) {
  Process installer(quoted(installer_of(kNew)) + L" /D=" + dir_.wstring());
  installed_.push_back(dir_);
  HWND window = nullptr;
  ASSERT_TRUE(eventually([&] { return (window = main_window_of(installer.id())) != nullptr; }));
  const std::wstring title = L"Установка " + kBrand;
  const std::wstring welcome =
      kBrand + L" " + fs::path(std::string(kNew)).wstring() +
      L" установится в вашу папку программ: только для вас, без прав администратора.\r\n\r\nЕсли "
      L"лаунчер открыт, установщик закроет его сам. Вход, настройки и скачанная игра "
      L"сохранятся.\r\n\r\nНажмите «Установить», чтобы начать.";
  ASSERT_TRUE(eventually([&] {
    const auto texts = texts_in(window);
    return std::find(texts.begin(), texts.end(), welcome) != texts.end();
  }));
  const auto texts = texts_in(window);
  EXPECT_THAT(texts, ::testing::Contains(title));
  for (const auto& text : texts) {
    EXPECT_EQ(text.find(L"перезагрузки"), std::wstring::npos) << narrow(text);
    EXPECT_THAT(latin_words(text), ::testing::IsEmpty()) << narrow(text);
  }

  // The picture down the left: the launcher's inks, lighter at the top, and its mark in the
  // accent above the middle (NSIS's own is a light picture).
  HWND picture = nullptr;
  for (const HWND child : descendants(window)) {
    if (::IsWindowVisible(child) && class_of(child) == L"Static" &&
        (::GetWindowLongPtrW(child, GWL_STYLE) & SS_TYPEMASK) == SS_BITMAP) {
      picture = child;
    }
  }
  ASSERT_NE(picture, nullptr);
  const auto close_to = [](const std::vector<int>& got, std::array<int, 3> want) {
    for (std::size_t i = 0; i < 3; ++i) {
      if (std::abs(got[i] - want[i]) > 12) return false;
    }
    return true;
  };
  // As soon as the screen shows it (the page may still be painting when its texts are read).
  Capture shown;
  const auto as_drawn = [&] {
    shown = capture(picture);
    if (shown.width == 0) return false;
    const auto mark = shown.at(0.5, (72.0 + 48) / 314);
    return close_to(shown.at(0.05, 0.02), {0x20, 0x25, 0x2d}) &&
           close_to(shown.at(0.05, 0.98), {0x0b, 0x0d, 0x10}) && mark[0] > 200 && mark[1] > 160 &&
           mark[2] < 90;
  };
  EXPECT_TRUE(eventually(as_drawn, 30'000)) << "the welcome page shows another picture";
  capture(::GetParent(picture)).save(beside_this_program(L"installer-welcome-page.bmp"));

  // The progress goes on to the finish page by itself, in the same words; done (it starts the
  // launcher, which only says its version).
  press(window, kNext);
  ASSERT_TRUE(eventually([&] {
    const auto now = texts_in(window);
    return std::find(now.begin(), now.end(), kBrand + L" установлен") != now.end();
  }));
  EXPECT_THAT(texts_in(window),
              ::testing::Contains(kBrand + L" " + fs::path(std::string(kNew)).wstring() +
                                  L" на месте: его можно открыть из меню «Пуск».\r\n\r\nНажмите "
                                  L"«Готово», чтобы закрыть установщик."));
  press(window, kNext);
  EXPECT_EQ(installer.wait(), 0u);
  EXPECT_EQ(version_in(dir_), kNew);
}

// The installer script's table of texts (its "!define TEXT_…" and "!define BUTTON_…" lines) by
// name, as the installer of `version` shows them: names filled in, escapes read. A text the
// script fills where it is used keeps its "$R0".
std::map<std::string, std::wstring> script_texts(std::string_view version) {
  std::map<std::string, std::string> defined{{"BRAND_NAME", narrow(kBrand)},
                                             {"VERSION", std::string(version)},
                                             {"PROGRAM_FILE", narrow(kProgram)},
                                             {"LOADER_FILE", narrow(kLoader)},
                                             {"UNINSTALLER", narrow(kUninstaller)}};
  defined.emplace("LONGEST_FOLDER", std::to_string(names::kLongestFolder));
  std::map<std::string, std::wstring> table;
  static const std::regex kDefine(R"re(^!define ((TEXT|BUTTON)_[A-Z_]+) "(.*)"$)re");
  for (const auto& line : lines_of(read_file(beside_this_program(L"installer.nsi")))) {
    std::smatch found;
    if (!std::regex_match(line, found, kDefine)) continue;
    std::string value = found[3];
    for (std::size_t at = value.find("${"); at != std::string::npos; at = value.find("${")) {
      const std::size_t end = value.find('}', at);
      const auto named = defined.find(value.substr(at + 2, end - at - 2));
      if (end == std::string::npos || named == defined.end()) {
        ADD_FAILURE() << "the table names what it does not define: " << line;
        return {};
      }
      value.replace(at, end - at + 1, named->second);
    }
    for (const auto& [escape, meaning] : {std::pair{"$\\r", "\r"}, {"$\\n", "\n"}, {"$\\\"", "\""},
                                           {"$$", "$"}}) {
      for (std::size_t at = value.find(escape); at != std::string::npos;
           at = value.find(escape, at + 1)) {
        value.replace(at, std::string_view(escape).size(), meaning);
      }
    }
    defined[found[1]] = value;
    const std::u16string units = platform::text_path::utf16_of(value);
    table[found[1]] = std::wstring(units.begin(), units.end());
  }
  return table;
}

// A text as a player reads it: a button's key mark, the arrows of Back and Next and the spaces
// around it left out.
std::wstring as_read(std::wstring text) {
  std::erase(text, L'&');
  if (text.starts_with(L"< ")) text.erase(0, 2);
  if (text.ends_with(L" >")) text.erase(text.size() - 2);
  const std::size_t first = text.find_first_not_of(L' ');
  if (first == std::wstring::npos) return {};
  return text.substr(first, text.find_last_not_of(L' ') - first + 1);
}

// Whether `shown` is a text of the table (one filled where it is used matches whatever fills it).
bool from_the_table(const std::wstring& shown, const std::map<std::string, std::wstring>& table) {
  const std::wstring read = as_read(shown);
  return std::any_of(table.begin(), table.end(), [&](const auto& entry) {
    const std::wstring text = as_read(entry.second);
    const std::size_t filled = text.find(L"$R0");
    if (filled == std::wstring::npos) return text == read;
    const std::wstring_view before = std::wstring_view(text).substr(0, filled);
    const std::wstring_view after = std::wstring_view(text).substr(filled + 3);
    return read.size() >= before.size() + after.size() && read.starts_with(before) &&
           read.ends_with(after);
  });
}

// The buttons a text tells the player to press: each «name» after "Нажмите".
std::vector<std::wstring> buttons_named(const std::wstring& text) {
  static const std::wregex kPress(L"Нажмите «([^»]+)»");
  std::vector<std::wstring> named;
  for (auto at = std::wsregex_iterator(text.begin(), text.end(), kPress);
       at != std::wsregex_iterator(); ++at) {
    named.push_back((*at)[1]);
  }
  return named;
}

// The installer's and the uninstaller's pages as an interactive player goes through them: every
// text on each (its title, header, body, buttons, the lines of its progress) is one of the
// script's table, and every button a text tells the player to press is on the page, to be
// pressed. (NSIS's own words would show around the script's: "Подождите, идет копирование
// файлов…", the details' file-by-file lines, a welcome page that says «Далее» over a button that
// reads «Установить».)
TEST_F(InstallerTest, PagesSpeakTheScriptsWordsAndNameTheButtonsTheyShow) {
  const auto table = script_texts(kNew);
  ASSERT_TRUE(table.contains("TEXT_WELCOME") && table.contains("TEXT_UNINSTALLED_TITLE"));
  const auto shows = [](HWND window, const std::wstring& text) {
    const auto texts = texts_in(window);
    return std::find(texts.begin(), texts.end(), text) != texts.end();
  };
  // `window` as it stands, read by the player: `folder` is the one text of the page's own.
  const auto read_page = [&](HWND window, const char* page, bool done,
                             const std::wstring& folder = L"") {
    SCOPED_TRACE(page);
    std::vector<std::wstring> buttons;
    for (const HWND child : descendants(window)) {
      if (::IsWindowVisible(child) && ::IsWindowEnabled(child) && class_of(child) == L"Button") {
        buttons.push_back(as_read(text_of(child)));
      }
    }
    std::vector<std::wstring> texts = texts_in(window);
    texts.push_back(text_of(window));
    for (const auto& text : texts) {
      // A picture's control holds its picture's number, not a text.
      if (text == folder || text.starts_with(L'\xFFFF')) continue;
      EXPECT_TRUE(from_the_table(text, table)) << "not the script's: " << narrow(text);
      for (const auto& named : buttons_named(text)) {
        EXPECT_THAT(buttons, ::testing::Contains(named))
            << "«" << narrow(named) << "» is not a button of the page";
      }
    }
    if (done) {
      const auto details = details_of(window);
      EXPECT_FALSE(details.empty());
      for (const auto& line : details) {
        EXPECT_TRUE(from_the_table(line, table)) << "a line not the script's: " << narrow(line);
      }
    }
  };

  // /TEST-STAY: the progress stays when done, so that its lines can be read.
  Process installer(quoted(installer_of(kNew)) + L" /TEST-STAY /D=" + dir_.wstring());
  installed_.push_back(dir_);
  HWND window = nullptr;
  ASSERT_TRUE(eventually([&] {
    window = main_window_of(installer.id());
    return window != nullptr && shows(window, table.at("TEXT_WELCOME"));
  }));
  read_page(window, "welcome", false);
  press(window, kNext);
  ASSERT_TRUE(eventually([&] { return shows(window, table.at("TEXT_INSTALLED_TITLE")); }));
  read_page(window, "progress", true);
  press(window, kNext);
  ASSERT_TRUE(eventually([&] { return shows(window, table.at("TEXT_FINISH_TITLE")); }));
  read_page(window, "finish", false);
  press(window, kNext);
  EXPECT_EQ(installer.wait(), 0u);

  // In place (_?=), so that the process is the uninstallation's.
  Process uninstaller(quoted(dir_ / L"uninstall.exe") + L" _?=" + dir_.wstring());
  ASSERT_TRUE(eventually([&] {
    window = main_window_of(uninstaller.id());
    return window != nullptr && shows(window, table.at("TEXT_UNINSTALL_TOP"));
  }));
  read_page(window, "uninstall", false, dir_.wstring());
  press(window, kNext);
  ASSERT_TRUE(eventually([&] { return shows(window, table.at("TEXT_UNINSTALLED_TITLE")); }));
  read_page(window, "uninstall progress", true);
  press(window, kNext);
  EXPECT_EQ(uninstaller.wait(), 0u);
  EXPECT_FALSE(entry());
}

// The passive progress, read once the update is done (it stays for the test, /TEST-STAY): every
// line in Russian, none naming a system call or a size in NSIS's English.
TEST_F(InstallerTest, PassiveProgressShowsNothingEnglish) {
  ASSERT_EQ(install(kOld, dir_), 0u);
  // A launcher that closes when asked, so that the progress shows that step too.
  Process& launcher = start_launcher(dir_, L"stay");
  Process installer(quoted(installer_of(kNew)) + L" /P /TEST-STAY /D=" + dir_.wstring());
  HWND window = nullptr;
  ASSERT_TRUE(eventually([&] {
    window = main_window_of(installer.id());
    if (window == nullptr) return false;
    const auto now = texts_in(window);
    return std::find(now.begin(), now.end(), L"Установка завершена") != now.end();
  }));
  EXPECT_EQ(launcher.wait(), 0u);
  const auto details = details_of(window);
  EXPECT_THAT(details, ::testing::Contains(L"Распаковываю новую версию…"));
  EXPECT_THAT(details, ::testing::Contains(L"Закрываю " + kBrand + L"…"));
  for (const auto& line : details) {
    EXPECT_THAT(latin_words(line), ::testing::IsEmpty()) << narrow(line);
  }
  press(window, kNext);
  EXPECT_EQ(installer.wait(), 0u);
  EXPECT_TRUE(eventually([&] { return was_told_start(std::string(kNew) + " report"); }));
}

// --- an installation ended midway, entries in place, folders and entries of others ---------------

// The installer ended at each of its changes (/TEST-END-AT: before the nth rename, link, copy,
// deletion, the Start menu entry, each value of the list of programs' entry), as a kill or a power
// cut would end it during an update: orteg.exe is at every moment a whole program, the old version
// or the new one, with its loader and the uninstaller beside it, and it starts (so it can update
// itself); the entry, where there is one, names the folder; the next installation goes through and
// leaves nothing behind.
TEST_F(InstallerTest, AnInstallerEndedAtAnyOfItsChangesLeavesAProgramThatStarts) {
  ASSERT_EQ(install(kOld, dir_), 0u);
  bool ended_every_time = true;
  int step = 1;
  for (; ended_every_time && step < 60; ++step) {
    SCOPED_TRACE("ended before change " + std::to_string(step));
    const auto code = run_installer(
        installer_of(kNew), L"/S /TEST-END-AT=" + std::to_wstring(step) + L" /D=" + dir_.wstring());
    ASSERT_TRUE(code);
    if (*code == 0u) {
      ended_every_time = false;  // every change made: the installation is done
    } else {
      ASSERT_EQ(*code, 97u) << "the installer failed rather than being ended";
    }
    EXPECT_TRUE(fs::is_regular_file(dir_ / kLoader));
    EXPECT_TRUE(fs::is_regular_file(dir_ / kUninstaller));
    const std::string version = version_in(dir_);
    EXPECT_TRUE(version == kOld || version == kNew) << version;
    EXPECT_FALSE(Resources(dir_ / kUninstaller).icon_groups().empty()) << "a whole uninstaller";
    if (entry_value(L"InstallLocation")) {
      EXPECT_TRUE(entry_names(dir_));
    }
    if (*code == 0u) break;
    // The next installation goes through; the old version again for the next step.
    EXPECT_EQ(install(kNew, dir_), 0u);
    EXPECT_EQ(version_in(dir_), kNew);
    EXPECT_THAT(leftovers(dir_), ::testing::IsEmpty());
    ASSERT_EQ(install(kOld, dir_), 0u);
    ASSERT_EQ(version_in(dir_), kOld);
  }
  EXPECT_FALSE(ended_every_time) << "the installer never got to its end";
  EXPECT_GT(step, 10) << "the installer counts too few changes";
  EXPECT_EQ(version_in(dir_), kNew);
  EXPECT_THAT(leftovers(dir_), ::testing::IsEmpty());
}

// A Start menu entry already in place that cannot be written again (another program holds it
// open) serves when it names the program installed: the update goes through. One that names
// another folder's program does not: that installation fails, nothing changed. (A read-only
// entry or folder would do as well on Windows; under Wine, run as root, read-only files are
// written all the same.)
TEST_F(InstallerTest, AStartMenuEntryHeldOpenServesWhenItNamesTheProgram) {
  const fs::path shortcut =
      known_folder(FOLDERID_Programs) / (std::wstring(names::kBrandName) + L".lnk");
  const struct {
    const char* name;
    bool names_this_program;
  } cases[] = {
      {"names_this_program", true},
      {"names_another_folder", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    begin_case(c.name);
    const fs::path other = case_ / L"Другая папка" / names::kBrandName;
    if (c.names_this_program) {
      ASSERT_EQ(install(kOld, dir_), 0u);
    } else {
      // An installation elsewhere made the entry; this folder is a fresh one.
      ASSERT_EQ(install(kOld, other), 0u);
      installed_.push_back(dir_);
    }
    ASSERT_TRUE(fs::is_regular_file(shortcut));
    // Held as a shell, an indexer or a scanner may hold it: read, not to be written.
    const HANDLE held = ::CreateFileW(shortcut.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                      OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(held, INVALID_HANDLE_VALUE);
    const auto code = install(kNew, dir_);
    ::CloseHandle(held);
    if (c.names_this_program) {
      EXPECT_EQ(code, 0u);
      EXPECT_EQ(version_in(dir_), kNew);
      EXPECT_EQ(entry_value(L"DisplayVersion"), fs::path(std::string(kNew)).wstring());
    } else {
      EXPECT_EQ(code, 2u);
      EXPECT_FALSE(fs::exists(dir_ / kProgram));
      EXPECT_TRUE(entry_names(other));
    }
    EXPECT_THAT(leftovers(dir_), ::testing::IsEmpty());
  }
}

// A folder that holds another program's uninstall.exe or WebView2Loader.dll is refused (exit code
// 2, nothing there changed, no entry written): the installation would have put them aside and
// deleted them. A folder of this edition's own is taken, also where the list of programs' entry
// names another installation since.
TEST_F(InstallerTest, AFolderHoldingAnotherProgramsUninstallerOrLoaderIsRefused) {
  const struct {
    const char* name;
    std::vector<std::wstring_view> files;  // another program's, by name
    bool ours_elsewhere = false;  // this edition's installation, the entry naming another folder
  } cases[] = {
      {"another_uninstaller", {kUninstaller}},
      {"another_loader", {kLoader}},
      {"another_program_with_both", {kProgram, kUninstaller, kLoader}},
      {"this_editions_with_the_entry_elsewhere", {}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    begin_case(c.name);
    if (c.ours_elsewhere) {
      ASSERT_EQ(install(kOld, dir_), 0u);
      ASSERT_EQ(install(kOld, case_ / L"Вторая" / names::kBrandName), 0u);
      ASSERT_FALSE(entry_names(dir_));
      EXPECT_EQ(install(kNew, dir_), 0u);
      EXPECT_EQ(version_in(dir_), kNew);
      EXPECT_TRUE(entry_names(dir_));
      continue;
    }
    fs::create_directories(dir_);
    for (const auto file : c.files) std::ofstream(dir_ / file) << "another program's";
    installed_.push_back(dir_);
    EXPECT_EQ(install(kNew, dir_), 2u);
    for (const auto file : c.files) {
      EXPECT_EQ(read_file(dir_ / file), "another program's") << narrow(file);
    }
    std::size_t count = 0;
    for ([[maybe_unused]] const auto& item : fs::directory_iterator(dir_)) ++count;
    EXPECT_EQ(count, c.files.size()) << "something was written there";
    EXPECT_FALSE(entry());
    // Nothing of this edition's to uninstall there.
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }
}

// Two installations into two folders: the first folder's uninstaller removes its own files but
// leaves the list of programs' entry and the Start menu entry, which name the second; the
// second's uninstaller removes them.
TEST_F(InstallerTest, AnUninstallerLeavesTheEntriesOfAnInstallationElsewhere) {
  const fs::path second = case_ / L"Вторая" / names::kBrandName;
  const fs::path shortcut =
      known_folder(FOLDERID_Programs) / (std::wstring(names::kBrandName) + L".lnk");
  ASSERT_EQ(install(kOld, dir_), 0u);
  ASSERT_EQ(install(kNew, second), 0u);
  ASSERT_TRUE(entry_names(second));

  const fs::path first_uninstaller = dir_ / kUninstaller;
  ASSERT_EQ(run_installer(first_uninstaller, L"/S"), 0u);
  ASSERT_TRUE(eventually([&] { return !fs::exists(first_uninstaller); }));
  // (The uninstaller's last step is the entry: once the folder is gone, it is done.)
  ASSERT_TRUE(eventually([&] { return !fs::exists(dir_); }));
  EXPECT_TRUE(entry_names(second));
  EXPECT_TRUE(fs::is_regular_file(shortcut));
  EXPECT_EQ(version_in(second), kNew);

  ASSERT_TRUE(uninstall(second));
  EXPECT_FALSE(entry());
  EXPECT_FALSE(fs::exists(shortcut));
}

// A failed installation says what truly stayed: the version in place, or, for a first
// installation, nothing installed (not an "earlier version" that never was).
TEST_F(InstallerTest, AFailedInstallationSaysWhatStayed) {
  const struct {
    const char* name;
    bool upgrade;
    std::wstring kept;
  } cases[] = {
      {"first", false, L"ничего не установлено."},
      {"upgrade", true, L"прежняя версия осталась."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    begin_case(c.name);
    installed_.push_back(dir_);
    if (c.upgrade) {
      ASSERT_EQ(install(kOld, dir_), 0u);
    }
    // A folder where the Start menu entry must go: it cannot be made.
    const fs::path menu = case_ / L"Главное меню";
    fs::create_directories(menu / (kBrand + L".lnk"));
    const ProgramsFolder moved(menu);
    Process installer(quoted(installer_of(kNew)) + L" /D=" + dir_.wstring());
    HWND window = nullptr;
    ASSERT_TRUE(eventually([&] { return (window = main_window_of(installer.id())) != nullptr; }));
    ASSERT_TRUE(eventually([&] {
      const auto texts = texts_in(window);
      return std::find(texts.begin(), texts.end(), L"Установка " + kBrand) != texts.end();
    }));
    press(window, kNext);
    HWND box = nullptr;
    ASSERT_TRUE(eventually([&] { return (box = message_box_of(installer.id())) != nullptr; }));
    EXPECT_EQ(message_of(box),
              L"Ярлык в меню «Пуск» не удалось создать: установка отменена, " + c.kept);
    press(box, IDOK);
    ASSERT_TRUE(eventually([&] { return enabled(window, kCancel); }));
    press(window, kCancel);
    EXPECT_EQ(installer.wait(), 2u);
    EXPECT_EQ(fs::exists(dir_ / kProgram), c.upgrade);
  }
}

// The interactive installer's first page names a newer version in place, which it would replace;
// over an older one it says what it always says.
TEST_F(InstallerTest, WelcomePageNamesANewerVersionInPlace) {
  const auto table = script_texts(kNew);
  ASSERT_TRUE(table.contains("TEXT_WELCOME_OVER_NEWER"));
  const struct {
    const char* name;
    std::string_view in_place;
    std::wstring welcome;
  } cases[] = {
      {"newer", kNextRelease,
       [&] {
         std::wstring text = table.at("TEXT_WELCOME_OVER_NEWER");
         const std::wstring found = fs::path(std::string(kNextRelease)).wstring();
         text.replace(text.find(L"$FoundVersion"), 13, found);
         return text;
       }()},
      {"older", kOld, table.at("TEXT_WELCOME")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    begin_case(c.name);
    ASSERT_EQ(install(c.in_place, dir_), 0u);
    Process installer(quoted(installer_of(kNew)) + L" /D=" + dir_.wstring());
    HWND window = nullptr;
    ASSERT_TRUE(eventually([&] { return (window = main_window_of(installer.id())) != nullptr; }));
    const bool shown = eventually(
        [&] {
          const auto texts = texts_in(window);
          return std::find(texts.begin(), texts.end(), c.welcome) != texts.end();
        },
        30'000);
    EXPECT_TRUE(shown) << "the welcome page says another text";
    press(window, kCancel);
    EXPECT_TRUE(installer.wait());
    EXPECT_EQ(version_in(dir_), c.in_place);
  }
}

// The uninstaller's first page shows its folder label whole, on one line, clear of the folder
// box (NSIS's own box left of the folder cut "Папка программы:" to "Папка"). (What the screen
// shows is not read here: under Wine a capture of the screen misses the page's texts.)
TEST_F(InstallerTest, UninstallersFolderLabelShowsWhole) {
  ASSERT_EQ(install(kNew, dir_), 0u);
  // In place (_?=), so that the process is the uninstallation's.
  Process uninstaller(quoted(dir_ / kUninstaller) + L" _?=" + dir_.wstring());
  HWND window = nullptr;
  HWND label = nullptr;
  HWND folder = nullptr;
  ASSERT_TRUE(eventually([&] {
    window = main_window_of(uninstaller.id());
    if (window == nullptr) return false;
    for (const HWND child : descendants(window)) {
      if (!::IsWindowVisible(child)) continue;
      if (text_of(child) == L"Папка программы:") label = child;
      if (class_of(child) == L"Edit" && text_of(child) == dir_.wstring()) folder = child;
    }
    return label != nullptr && folder != nullptr;
  }));
  // The label's text as its font draws it on one line, against the label's box; the label and
  // the folder's box apart. (Awaited: the page lays the label out as it is shown.)
  std::string measured;
  const bool whole = eventually(
      [&] {
        RECT box{};
        ::GetClientRect(label, &box);
        HDC dc = ::GetDC(label);
        const HGDIOBJ font =
            ::SelectObject(dc, reinterpret_cast<HGDIOBJ>(::SendMessageW(label, WM_GETFONT, 0, 0)));
        RECT needed{0, 0, 0, 0};
        const std::wstring text = text_of(label);
        ::DrawTextW(dc, text.c_str(), static_cast<int>(text.size()), &needed,
                    DT_CALCRECT | DT_SINGLELINE);
        ::SelectObject(dc, font);
        ::ReleaseDC(label, dc);
        RECT label_at{}, folder_at{}, overlap{};
        ::GetWindowRect(label, &label_at);
        ::GetWindowRect(folder, &folder_at);
        const bool apart = !::IntersectRect(&overlap, &label_at, &folder_at);
        measured = "the text takes " + std::to_string(needed.right - needed.left) + " x " +
                   std::to_string(needed.bottom - needed.top) + ", the label " +
                   std::to_string(box.right - box.left) + " x " +
                   std::to_string(box.bottom - box.top) + (apart ? "" : ", over the folder");
        return needed.right - needed.left <= box.right - box.left &&
               needed.bottom - needed.top <= box.bottom - box.top && apart;
      },
      30'000);
  EXPECT_TRUE(whole) << measured;
  press(window, kCancel);
  EXPECT_TRUE(uninstaller.wait());
  EXPECT_TRUE(fs::is_regular_file(dir_ / kProgram));
}

}  // namespace
}  // namespace desktop::installer
