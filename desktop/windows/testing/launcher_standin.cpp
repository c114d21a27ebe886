// A small Windows program that the installer tests package in the launcher's place: it holds
// what the installer looks for in a running launcher (the single-instance mutex and a window of
// the launcher's class) and tells the tests which version runs. Its version is compiled in
// (STANDIN_VERSION), so that two builds of it are an older and a newer launcher.
//
// Its environment says what it does (a launcher started again by the installer inherits it):
//   ORTEG_STANDIN_OUT      a file to which it appends one line, "<version> <mode> <process id>
//                          <program>" (its own path), once it stands as its mode says, and later
//                          lines as below
//   ORTEG_STANDIN_MODE     stay      (the default) holds the mutex and a window; closes when
//                                    asked and ends with 0
//                          stubborn  the same, but ignores a request to close
//                          report    writes its line and ends with 0
//                          handover  holds the mutex and a window, starts an idle child of its
//                                    own (so that its processes' kill-on-close job exists),
//                                    hands ORTEG_STANDIN_PACKAGE to the installer for its own
//                                    folder as the self-update does, writes "handed" and ends
//                                    with 0 at once
//                                    (or writes "failed <text>" and ends with 3); the launcher
//                                    the installer starts again reports
//                          idle      waits until it is ended
//                          holder    writes its line and waits until it is ended, with no
//                                    mutex and no window: a process that has the program and
//                                    its loader mapped, which no installer waits for
// In every mode but idle it first loads the WebView2Loader.dll that lies beside it, and keeps it
// loaded, as the launcher (linked against it) does: without that file it does not start (it
// writes "failed no loader" and ends with 4), and while it runs it holds the file as the
// launcher holds it.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "desktop/installer.h"
#include "desktop/windows/launcher_names.h"
#include "platform/process.h"
#include "platform/text_path.h"

namespace {

std::string narrow(std::wstring_view text) {
  return platform::text_path::text_of(std::u16string(text.begin(), text.end()));
}

std::optional<std::wstring> variable(const wchar_t* name) {
  const DWORD needed = ::GetEnvironmentVariableW(name, nullptr, 0);
  if (needed == 0) return std::nullopt;
  std::wstring value(needed, L'\0');
  value.resize(::GetEnvironmentVariableW(name, value.data(), needed));
  return value;
}

// This program's own path.
std::wstring self_path() {
  std::wstring path(32'768, L'\0');
  path.resize(::GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size())));
  return path;
}

// Appends `line` and a line end to the file the tests read, in one write.
void tell(const std::string& line) {
  const auto out = variable(L"ORTEG_STANDIN_OUT");
  if (!out) return;
  HANDLE file = ::CreateFileW(out->c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE,
                              nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return;
  const std::string text = line + "\n";
  DWORD written = 0;
  ::WriteFile(file, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
  ::CloseHandle(file);
}

// Loads the loader beside this program for the rest of the process's life; false without it.
bool hold_loader() {
  const std::filesystem::path loader =
      std::filesystem::path(self_path()).parent_path() / L"WebView2Loader.dll";
  return ::LoadLibraryW(loader.c_str()) != nullptr;
}

bool g_stubborn = false;

LRESULT CALLBACK on_message(HWND window, UINT message, WPARAM w, LPARAM l) {
  if (message == WM_CLOSE) {
    if (!g_stubborn) ::DestroyWindow(window);
    return 0;
  }
  if (message == WM_DESTROY) {
    ::PostQuitMessage(0);
    return 0;
  }
  return ::DefWindowProcW(window, message, w, l);
}

// The launcher's mutex and a window of its class; false when either could not be made.
bool stand_as_launcher(HINSTANCE instance) {
  // Kept for the process's life, as the launcher's guard keeps it.
  if (::CreateMutexW(nullptr, FALSE, desktop::launcher_names::kInstanceMutex) == nullptr) {
    return false;
  }
  WNDCLASSW type{};
  type.lpfnWndProc = on_message;
  type.hInstance = instance;
  type.lpszClassName = desktop::launcher_names::kWindowClass;
  if (::RegisterClassW(&type) == 0) return false;
  return ::CreateWindowExW(0, desktop::launcher_names::kWindowClass, L"launcher_standin",
                           WS_OVERLAPPEDWINDOW, 0, 0, 200, 100, nullptr, nullptr, instance,
                           nullptr) != nullptr;
}

int run_loop() {
  MSG message{};
  while (::GetMessageW(&message, nullptr, 0, 0) > 0) {
    ::TranslateMessage(&message);
    ::DispatchMessageW(&message);
  }
  return static_cast<int>(message.wParam);
}

int hand_over() {
  const std::wstring self = self_path();
  std::vector<platform::process::Variable> env;
  for (const wchar_t* name : {L"SystemRoot", L"ORTEG_STANDIN_OUT"}) {
    if (auto value = variable(name)) env.push_back({narrow(name), narrow(*value)});
  }
  env.push_back({"ORTEG_STANDIN_MODE", "idle"});
  auto child =
      platform::process::system().spawn(platform::process::Command{.program = self, .env = env});
  if (!child) {
    tell("failed " + child.error().text);
    return 3;
  }
  const auto package_path = variable(L"ORTEG_STANDIN_PACKAGE");
  if (!package_path) {
    tell("failed no package");
    return 3;
  }
  std::ifstream in(std::filesystem::path(*package_path), std::ios::binary);
  const std::string package((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The launcher the installer starts again only says which version it is.
  ::SetEnvironmentVariableW(L"ORTEG_STANDIN_MODE", L"report");
  auto started =
      desktop::installer::system().start(package, std::filesystem::path(self).parent_path());
  if (!started) {
    tell("failed " + started.error().text);
    return 3;
  }
  tell("handed");
  // The self-update's leave: at once, with nothing torn down.
  ::ExitProcess(0);
}

}  // namespace

int WINAPI wWinMain(HINSTANCE instance, HINSTANCE, PWSTR, int) {
  const std::wstring mode = variable(L"ORTEG_STANDIN_MODE").value_or(L"stay");
  const std::string line = std::string(STANDIN_VERSION) + " " + narrow(mode) + " " +
                           std::to_string(::GetCurrentProcessId()) + " " + narrow(self_path());
  if (mode == L"idle") {
    ::Sleep(INFINITE);
    return 0;
  }
  if (!hold_loader()) {
    tell("failed no loader");
    return 4;
  }
  if (mode == L"report" || mode == L"holder") {
    tell(line);
    if (mode == L"holder") ::Sleep(INFINITE);
    return 0;
  }
  g_stubborn = mode == L"stubborn";
  if (!stand_as_launcher(instance)) {
    tell("failed no mutex or window");
    return 2;
  }
  tell(line);
  if (mode == L"handover") return hand_over();
  return run_loop();
}
