// The launcher as a player gets it on Windows: the build's own installer (packaging/windows),
// carrying the real program and the WebView2 SDK's loader, installed silently into a fresh
// folder with a Cyrillic name, and the installed program started as the player starts it. Wine
// has no WebView2 runtime, so the real loader finds none: the program must say so in its native
// message (a dialog of its process), end with code 1 once the player closes it, and have started
// nothing else on the way (no other process, no launcher log). With the tests' stand-in runtime
// put in the loader's place, the installed program then opens its window and serves its page as
// the built one does. The uninstaller then removes every file it installed.
//
// The list of programs' entry and the Start menu entry are the user's own, shared with the
// desktop's installer tests and the self-update test: those run one after another (a test
// program runs its tests in turn, and the test command runs one program at a time), and each
// ends with the uninstaller. Every wait is for a state the other side reaches by itself, polled,
// with a bound far beyond what a loaded machine needs.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
// After windows.h.
#include <knownfolders.h>
#include <shlobj.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/windows/testing/file_lines.h"
#include "app/windows/testing/program_child.h"
#include "core/testing/temp_dir.h"
#include "desktop/windows/launcher_names.h"
#include "platform/text_path.h"

namespace app::installed_program {
namespace {

namespace fs = std::filesystem;
namespace names = desktop::launcher_names;
using core::testing::TempDir;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

constexpr DWORD kBound = 180'000;
const std::wstring kEntryKey =
    std::wstring(L"Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\") + names::kAppId;

std::string narrow(std::wstring_view text) {
  return platform::text_path::text_of(std::u16string(text.begin(), text.end()));
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

std::wstring quoted(const fs::path& path) { return L"\"" + path.wstring() + L"\""; }

// Polls `reached` until it holds or the bound passed.
bool eventually(const std::function<bool()>& reached) {
  const ULONGLONG end = ::GetTickCount64() + kBound;
  while (!reached()) {
    if (::GetTickCount64() > end) return false;
    ::Sleep(50);
  }
  return true;
}

// Runs `line` and waits for it within the bound; its exit code.
std::optional<DWORD> run(std::wstring line) {
  return testing::run_and_wait(std::move(line), std::chrono::milliseconds(kBound));
}

// A program started with an environment block of its own, in a job of the test's own that counts
// every process it starts and ends them all when dropped; its output goes to the file `log`.
class JobProcess {
 public:
  JobProcess(const fs::path& program, const std::wstring& environment, const fs::path& log) {
    job_ = ::CreateJobObjectW(nullptr, nullptr);
    if (job_ == nullptr) return;
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    ::SetInformationJobObject(job_, JobObjectExtendedLimitInformation, &limits, sizeof(limits));
    SECURITY_ATTRIBUTES inherited{
        .nLength = sizeof(inherited), .lpSecurityDescriptor = nullptr, .bInheritHandle = TRUE};
    HANDLE output = ::CreateFileW(log.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                  &inherited, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    STARTUPINFOW startup{};
    startup.cb = sizeof(startup);
    if (output != INVALID_HANDLE_VALUE) {
      startup.dwFlags = STARTF_USESTDHANDLES;
      startup.hStdOutput = startup.hStdError = output;
    }
    std::wstring line = quoted(program);
    std::wstring block = environment;
    PROCESS_INFORMATION started{};
    const bool made = ::CreateProcessW(program.c_str(), line.data(), nullptr, nullptr,
                                       output != INVALID_HANDLE_VALUE,
                                       CREATE_UNICODE_ENVIRONMENT | CREATE_SUSPENDED, block.data(),
                                       program.parent_path().c_str(), &startup, &started) != 0;
    if (output != INVALID_HANDLE_VALUE) ::CloseHandle(output);
    if (!made) return;
    process_ = started.hProcess;
    if (::AssignProcessToJobObject(job_, process_)) {
      ::ResumeThread(started.hThread);
    } else {
      ::TerminateProcess(process_, 99);
    }
    ::CloseHandle(started.hThread);
  }
  ~JobProcess() {
    if (process_ != nullptr) ::CloseHandle(process_);
    if (job_ != nullptr) ::CloseHandle(job_);  // ends whatever of it still runs
  }
  JobProcess(const JobProcess&) = delete;
  JobProcess& operator=(const JobProcess&) = delete;

  [[nodiscard]] bool started() const { return process_ != nullptr; }
  [[nodiscard]] DWORD id() const { return ::GetProcessId(process_); }
  // Its exit code once it ended, waiting at most `bound` milliseconds.
  [[nodiscard]] std::optional<DWORD> ended(DWORD bound) const {
    if (::WaitForSingleObject(process_, bound) != WAIT_OBJECT_0) return std::nullopt;
    DWORD code = 0;
    ::GetExitCodeProcess(process_, &code);
    return code;
  }
  // How many processes were ever in the job: the program and all it started.
  [[nodiscard]] std::optional<DWORD> processes_ever() const {
    JOBOBJECT_BASIC_ACCOUNTING_INFORMATION info{};
    if (!::QueryInformationJobObject(job_, JobObjectBasicAccountingInformation, &info, sizeof(info),
                                     nullptr)) {
      return std::nullopt;
    }
    return info.TotalProcesses;
  }

 private:
  HANDLE job_ = nullptr;
  HANDLE process_ = nullptr;
};

std::wstring class_of(HWND window) {
  wchar_t name[256] = {};
  return std::wstring(name, ::GetClassNameW(window, name, 256));
}

std::wstring text_of(HWND window) {
  std::wstring text(static_cast<std::size_t>(::GetWindowTextLengthW(window)) + 1, L'\0');
  text.resize(::GetWindowTextW(window, text.data(), static_cast<int>(text.size())));
  return text;
}

// A top-level dialog window (class "#32770", as a message box's) of the process `id`; none while
// it has none.
HWND dialog_of(DWORD id) {
  std::pair<DWORD, HWND> search{id, nullptr};
  ::EnumWindows(
      [](HWND window, LPARAM data) -> BOOL {
        auto* s = reinterpret_cast<std::pair<DWORD, HWND>*>(data);
        DWORD owner = 0;
        ::GetWindowThreadProcessId(window, &owner);
        if (owner != s->first || !::IsWindowVisible(window) || class_of(window) != L"#32770") {
          return TRUE;
        }
        s->second = window;
        return FALSE;
      },
      reinterpret_cast<LPARAM>(&search));
  return search.second;
}

// What a dialog shows: the texts of its static controls, one a line, and its buttons.
struct Shown {
  std::string body;
  std::vector<HWND> buttons;
  std::vector<std::string> button_texts;  // without the "&" that marks an access key
};

Shown shown_in(HWND dialog) {
  Shown shown;
  ::EnumChildWindows(
      dialog,
      [](HWND child, LPARAM data) -> BOOL {
        auto* s = reinterpret_cast<Shown*>(data);
        const std::wstring type = class_of(child);
        std::wstring text = text_of(child);
        if (::CompareStringOrdinal(type.c_str(), -1, L"Static", -1, TRUE) == CSTR_EQUAL &&
            !text.empty()) {
          s->body += narrow(text) + "\n";
        } else if (::CompareStringOrdinal(type.c_str(), -1, L"Button", -1, TRUE) == CSTR_EQUAL &&
                   ::IsWindowVisible(child)) {
          std::erase(text, L'&');
          s->buttons.push_back(child);
          s->button_texts.push_back(narrow(text));
        }
        return TRUE;
      },
      reinterpret_cast<LPARAM>(&shown));
  return shown;
}

std::optional<std::wstring> entry_value(const wchar_t* name) {
  wchar_t value[MAX_PATH * 2] = {};
  DWORD size = sizeof(value);
  if (::RegGetValueW(HKEY_CURRENT_USER, kEntryKey.c_str(), name, RRF_RT_REG_SZ, nullptr, value,
                     &size) != ERROR_SUCCESS) {
    return std::nullopt;
  }
  return std::wstring(value);
}

bool entry_exists() {
  HKEY key = nullptr;
  if (::RegOpenKeyExW(HKEY_CURRENT_USER, kEntryKey.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) {
    return false;
  }
  ::RegCloseKey(key);
  return true;
}

fs::path start_menu_entry() {
  PWSTR folder = nullptr;
  if (FAILED(::SHGetKnownFolderPath(FOLDERID_Programs, 0, nullptr, &folder))) return {};
  fs::path path = fs::path(folder) / (std::wstring(names::kBrandName) + L".lnk");
  ::CoTaskMemFree(folder);
  return path;
}

// The files of an installation's leftovers: a new file not put in place, an old one put aside.
std::vector<std::string> leftovers(const fs::path& dir) {
  std::vector<std::string> found;
  std::error_code ignored;
  for (const auto& item : fs::directory_iterator(dir, ignored)) {
    const auto name = item.path().filename().wstring();
    if (name.ends_with(L".old") || name.ends_with(L".new")) found.push_back(narrow(name));
  }
  return found;
}

// The names in the launcher's log folder under the programs' data folder `app_data`, sorted.
std::vector<std::string> launcher_logs(const fs::path& app_data) {
  std::vector<std::string> logs;
  std::error_code none;
  for (const auto& item : fs::directory_iterator(app_data / names::kDataFolder / L"logs", none)) {
    logs.push_back(narrow(item.path().filename().wstring()));
  }
  std::sort(logs.begin(), logs.end());
  return logs;
}

fs::path own_app_data() {
  const DWORD needed = ::GetEnvironmentVariableW(L"LOCALAPPDATA", nullptr, 0);
  std::wstring value(needed, L'\0');
  value.resize(::GetEnvironmentVariableW(L"LOCALAPPDATA", value.data(), needed));
  return value;
}

// The installation of a case, uninstalled when dropped if the test did not get that far (the
// entry, which the test found missing before it installed, is the test's own to remove then).
class Installed {
 public:
  explicit Installed(fs::path dir) : dir_(std::move(dir)) {}
  ~Installed() {
    if (fs::exists(dir_ / L"uninstall.exe")) (void)uninstall();
    if (entry_exists()) ::RegDeleteTreeW(HKEY_CURRENT_USER, kEntryKey.c_str());
  }
  Installed(const Installed&) = delete;
  Installed& operator=(const Installed&) = delete;

  // Runs the uninstaller silently and waits for it to be done: it runs on from a copy of itself,
  // so its own end says nothing, but it removes itself and the entry last.
  bool uninstall() const {
    if (run(quoted(dir_ / L"uninstall.exe") + L" /S") != 0u) return false;
    return eventually([&] { return !fs::exists(dir_ / L"uninstall.exe") && !entry_exists(); });
  }

 private:
  fs::path dir_;
};

// The installed program with a runtime to show its page: the stand-in runtime put in the SDK
// loader's place (the whole program's own test, program_test.cpp, drives it further). Setup
// runs from the install folder, the window opens veiled, the page's document is answered, the
// page's `shown` puts the window on the screen and a close ends the program with code 0. The
// stand-in's record and drive files lie in `scratch`, not in the install folder.
void starts_with_a_runtime(const fs::path& dir, const fs::path& scratch) {
  const fs::path app_data = scratch / "с рантаймом";
  fs::create_directories(app_data);
  const fs::path record = scratch / "record.txt", drive = scratch / "drive.txt",
                 output = scratch / "standin-run.log";
  const auto environment = testing::environment_block({
      testing::EnvChange{L"LOCALAPPDATA", app_data.wstring()},
      testing::EnvChange{L"ORTEG_WEBVIEW2_STANDIN_RECORD", record.wstring()},
      testing::EnvChange{L"ORTEG_WEBVIEW2_STANDIN_DRIVE", drive.wstring()},
  });
  auto started = testing::ProgramChild::start(dir / L"orteg.exe", {}, dir, environment, output);
  ASSERT_TRUE(started) << started.error();
  testing::ProgramChild& program = *started;
  const auto what_happened = [&] {
    return "\n--- its output\n" + testing::shared_text(output) + "\n--- the stand-in's record\n" +
           testing::shared_text(record);
  };
  ASSERT_TRUE(testing::wait_for_line(record, "event NavigationCompleted success", program.handle()))
      << what_happened();
  std::string missing;
  EXPECT_TRUE(
      testing::lines_in_order(testing::shared_text(record),
                              {std::string(testing::kScriptPlaced),
                               "answer 200 http://orteg.localhost/index.html", "script runs 1"},
                              &missing))
      << "missing in order: " << missing << what_happened();
  HWND window = nullptr;
  ASSERT_TRUE(testing::wait_until(
      [&] {
        window = testing::top_window(program.id(), names::kWindowClass);
        return window != nullptr && ::IsWindowVisible(window) != FALSE;
      },
      program.handle()))
      << what_happened();
  const auto noactivate = [&] {
    return (::GetWindowLongPtrW(window, GWL_EXSTYLE) & WS_EX_NOACTIVATE) != 0;
  };
  EXPECT_TRUE(noactivate()) << "on the screen before its page painted";

  // The page's `shown`, with the frame token the program wrote into the shell's script.
  const auto script = testing::line_starting(testing::shared_text(record), testing::kScriptPlaced);
  ASSERT_TRUE(script);
  const auto token = testing::frame_token(*script);
  ASSERT_TRUE(token) << *script;
  ASSERT_TRUE(testing::append_line(
      drive, R"(message {"id":"i:1","name":"shown","args":{},"frame":")" + *token + R"("})"));
  EXPECT_TRUE(testing::wait_until([&] { return !noactivate(); }, program.handle()))
      << what_happened();

  ASSERT_TRUE(::PostMessageW(window, WM_CLOSE, 0, 0));
  const auto code = program.wait(testing::kProgramBound);
  ASSERT_TRUE(code) << "still running after the close" << what_happened();
  EXPECT_EQ(*code, 0u) << what_happened();
  EXPECT_FALSE(launcher_logs(app_data).empty()) << "the launcher wrote no log";
}

TEST(InstalledProgram, InstallsStartsWithAndWithoutTheRuntimeAndUninstalls) {
  const fs::path installer = ORTEG_LAUNCHER_INSTALLER;
  const std::string sdk_loader = read_file(fs::path(ORTEG_WEBVIEW2_LOADER));
  ASSERT_TRUE(fs::is_regular_file(installer)) << installer.string();
  ASSERT_FALSE(sdk_loader.empty()) << ORTEG_WEBVIEW2_LOADER;

  const struct {
    const char* name;
    // An installer that put an older launcher there first; none for a fresh installation.
    const char* before;
  } cases[] = {
      {"fresh", nullptr},
      {"over_an_older_launcher", "standin-0.0.1.exe"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(entry_exists()) << "the list of programs already names the launcher";
    const TempDir scratch;
    // Where the player chose to install it: Cyrillic, with a space.
    const fs::path dir = scratch / "Мои программы" / names::kBrandName;
    // The player's own folder for programs' data, named as a Russian user's profile is.
    const fs::path app_data = scratch / "Иван" / L"AppData" / L"Local";
    fs::create_directories(app_data);
    const Installed installed(dir);

    if (c.before != nullptr) {
      const fs::path older = fs::path(ORTEG_STANDIN_INSTALLERS) / c.before;
      ASSERT_EQ(run(quoted(older) + L" /S /D=" + dir.wstring()), 0u) << older.string();
    }
    ASSERT_EQ(run(quoted(installer) + L" /S /D=" + dir.wstring()), 0u);

    EXPECT_TRUE(fs::is_regular_file(dir / L"orteg.exe"));
    EXPECT_TRUE(fs::is_regular_file(dir / L"uninstall.exe"));
    // The SDK's own loader, byte for byte (never the tests' stand-in runtime).
    EXPECT_TRUE(read_file(dir / L"WebView2Loader.dll") == sdk_loader)
        << "WebView2Loader.dll is not the SDK's";
    EXPECT_THAT(leftovers(dir), IsEmpty());
    EXPECT_EQ(entry_value(L"DisplayVersion"), std::wstring(L"" ORTEG_PROJECT_VERSION));
    EXPECT_EQ(entry_value(L"InstallLocation"), dir.wstring());
    const fs::path shortcut = start_menu_entry();
    EXPECT_TRUE(fs::is_regular_file(shortcut)) << shortcut.string();

    // The program is given a data folder of its own: it leaves this user's alone too.
    const auto users_logs = launcher_logs(own_app_data());
    {
      const fs::path log = scratch / "program.log";
      const JobProcess program(dir / L"orteg.exe",
                               testing::environment_block({{L"LOCALAPPDATA", app_data.wstring()}}),
                               log);
      ASSERT_TRUE(program.started()) << ::GetLastError();
      HWND dialog = nullptr;
      std::optional<DWORD> early;
      ASSERT_TRUE(eventually([&] {
        dialog = dialog_of(program.id());
        early = program.ended(0);
        return dialog != nullptr || early.has_value();
      }));
      ASSERT_NE(dialog, nullptr) << "it ended with " << early.value_or(0)
                                 << " without a message; its output: " << read_file(log);

      const Shown shown = shown_in(dialog);
      EXPECT_THAT(shown.body, HasSubstr("WebView2"));
      // The button that opens the runtime's page (not pressed here: Wine would hand the page to
      // this computer's browser), and the one that closes.
      EXPECT_EQ(shown.button_texts, (std::vector<std::string>{"Скачать", "Закрыть"}));
      // Nothing else started while the message waits for the player.
      EXPECT_EQ(program.processes_ever(), 1u);

      const auto close = std::ranges::find(shown.button_texts, "Закрыть");
      ASSERT_NE(close, shown.button_texts.end());
      DWORD_PTR ignored = 0;
      ::SendMessageTimeoutW(
          shown.buttons[static_cast<std::size_t>(close - shown.button_texts.begin())], BM_CLICK, 0,
          0, SMTO_NORMAL, kBound, &ignored);
      EXPECT_EQ(program.ended(kBound), 1u) << read_file(log);
      EXPECT_EQ(program.processes_ever(), 1u);
    }
    // No launcher log: the program stopped before anything of the launcher started.
    EXPECT_THAT(launcher_logs(app_data), IsEmpty());
    EXPECT_EQ(launcher_logs(own_app_data()), users_logs);

    // With a runtime in the loader's place, the installed program starts as the built one does.
    fs::copy_file(ORTEG_WEBVIEW2_STANDIN, dir / L"WebView2Loader.dll",
                  fs::copy_options::overwrite_existing);
    ASSERT_NO_FATAL_FAILURE(starts_with_a_runtime(dir, scratch.path()));

    ASSERT_TRUE(installed.uninstall());
    for (const wchar_t* file : {L"orteg.exe", L"WebView2Loader.dll", L"uninstall.exe"}) {
      EXPECT_FALSE(fs::exists(dir / file)) << narrow(file);
    }
    EXPECT_FALSE(fs::exists(dir)) << "the install folder held nothing else";
    EXPECT_FALSE(fs::exists(shortcut));
  }
}

// A launcher that only shows a message (here the missing runtime's: the installed loader finds
// none under Wine) is a running launcher all the same: the installer and the uninstaller close it
// as they close one with a window, and do their work.
TEST(InstalledProgram, TheInstallerAndTheUninstallerEndALauncherThatOnlyShowsAMessage) {
  const fs::path installer = ORTEG_LAUNCHER_INSTALLER;
  ASSERT_TRUE(fs::is_regular_file(installer)) << installer.string();
  ASSERT_FALSE(entry_exists()) << "the list of programs already names the launcher";
  const TempDir scratch;
  const fs::path dir = scratch / "Мои программы" / names::kBrandName;
  const fs::path app_data = scratch / "Иван" / L"AppData" / L"Local";
  fs::create_directories(app_data);
  const Installed installed(dir);
  ASSERT_EQ(run(quoted(installer) + L" /S /D=" + dir.wstring()), 0u);

  for (const bool uninstalling : {false, true}) {
    SCOPED_TRACE(uninstalling ? "the uninstaller" : "the installer");
    const fs::path log = scratch / (uninstalling ? "before-uninstall.log" : "before-install.log");
    const JobProcess program(dir / L"orteg.exe",
                             testing::environment_block({{L"LOCALAPPDATA", app_data.wstring()}}),
                             log);
    ASSERT_TRUE(program.started()) << ::GetLastError();
    std::optional<DWORD> early;
    ASSERT_TRUE(eventually([&] {
      early = program.ended(0);
      return dialog_of(program.id()) != nullptr || early.has_value();
    }));
    ASSERT_FALSE(early) << "it ended with " << *early << " without a message: " << read_file(log);

    if (uninstalling) {
      EXPECT_TRUE(installed.uninstall()) << "the uninstaller left the launcher installed";
      EXPECT_FALSE(fs::exists(dir / L"orteg.exe"));
    } else {
      EXPECT_EQ(run(quoted(installer) + L" /S /D=" + dir.wstring()), 0u)
          << "the installer did not end the launcher";
      EXPECT_TRUE(fs::is_regular_file(dir / L"orteg.exe"));
      EXPECT_THAT(leftovers(dir), IsEmpty());
    }
    EXPECT_TRUE(program.ended(kBound)) << "the launcher still shows its message";
    EXPECT_EQ(program.processes_ever(), 1u);
  }
}

}  // namespace
}  // namespace app::installed_program
