// A small Windows program the process tests start as their child. Its first argument says
// what it does:
//   args            writes each later argument as the C runtime gave it, each ending in NUL
//   line            writes its command line as the system keeps it
//   env             writes each variable of its environment block, each ending in NUL
//   dir             writes its working folder
//   cat             copies its standard input to its standard output
//   error TEXT      writes TEXT to its standard error
//   exit CODE       ends with the exit code CODE
//   wait            waits until its standard input ends, then ends with 0
//   window          opens a top-level window and ends with 3 when it is asked to close
//   grandchild [own] [after-line]
//                   starts `process_echo wait` through the launcher's own processes (as a child
//                   of its own lifetime with "own"; once a line has come on its standard input
//                   with "after-line"), writes the grandchild's id and a line break, then waits
//                   until its standard input ends
// Text goes out as UTF-8, byte for byte, with no translation of line breaks.
#include <fcntl.h>
#include <io.h>

#include <cstdio>
#include <cstdlib>
#include <cwchar>
#include <string>
#include <string_view>

#include "platform/process.h"
#include "platform/windows/system.h"

namespace {

void put(std::string_view bytes) { std::fwrite(bytes.data(), 1, bytes.size(), stdout); }
void put_wide(std::wstring_view text) { put(platform::windows::narrow(text)); }

void drain_input() {
  char buffer[4096];
  while (std::fread(buffer, 1, sizeof(buffer), stdin) > 0) {
  }
}

LRESULT CALLBACK on_message(HWND window, UINT message, WPARAM w, LPARAM l) {
  if (message == WM_CLOSE) {
    ::DestroyWindow(window);
    return 0;
  }
  if (message == WM_DESTROY) {
    ::PostQuitMessage(3);
    return 0;
  }
  return ::DefWindowProcW(window, message, w, l);
}

int open_window() {
  const wchar_t* kClass = L"process_echo";
  WNDCLASSW type{};
  type.lpfnWndProc = on_message;
  type.hInstance = ::GetModuleHandleW(nullptr);
  type.lpszClassName = kClass;
  if (::RegisterClassW(&type) == 0) return 90;
  HWND window = ::CreateWindowExW(0, kClass, L"process_echo", WS_OVERLAPPEDWINDOW, 0, 0, 100, 100,
                                  nullptr, nullptr, type.hInstance, nullptr);
  if (window == nullptr) return 91;
  ::ShowWindow(window, SW_SHOWNOACTIVATE);
  put("open\n");
  std::fflush(stdout);
  MSG message{};
  while (::GetMessageW(&message, nullptr, 0, 0) > 0) {
    ::TranslateMessage(&message);
    ::DispatchMessageW(&message);
  }
  return static_cast<int>(message.wParam);
}

int start_grandchild(platform::process::Lifetime lifetime) {
  namespace process = platform::process;
  wchar_t self[MAX_PATH * 4];
  const DWORD length = ::GetModuleFileNameW(nullptr, self, MAX_PATH * 4);
  auto child = process::system().spawn(process::Command{.program = std::wstring(self, length),
                                                        .args = {"wait"},
                                                        .input = process::Input::Pipe,
                                                        .lifetime = lifetime});
  if (!child) {
    std::fprintf(stderr, "%s\n", child.error().text.c_str());
    return 92;
  }
  put(std::to_string(child->id()) + "\n");
  std::fflush(stdout);
  drain_input();
  return 0;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  ::_setmode(_fileno(stdout), _O_BINARY);
  ::_setmode(_fileno(stdin), _O_BINARY);
  if (argc < 2) return 99;
  const std::wstring_view mode = argv[1];
  if (mode == L"args") {
    for (int i = 2; i < argc; ++i) {
      put_wide(argv[i]);
      put(std::string_view("\0", 1));
    }
  } else if (mode == L"line") {
    put_wide(::GetCommandLineW());
  } else if (mode == L"env") {
    wchar_t* block = ::GetEnvironmentStringsW();
    for (const wchar_t* at = block; *at != L'\0'; at += std::wcslen(at) + 1) {
      put_wide(at);
      put(std::string_view("\0", 1));
    }
    ::FreeEnvironmentStringsW(block);
  } else if (mode == L"dir") {
    wchar_t dir[MAX_PATH * 4];
    put_wide(std::wstring_view(dir, ::GetCurrentDirectoryW(MAX_PATH * 4, dir)));
  } else if (mode == L"cat") {
    // What arrives goes on at once: the tests read it while the input is still open.
    char buffer[4096];
    for (int got; (got = ::_read(0, buffer, sizeof(buffer))) > 0;) {
      std::fwrite(buffer, 1, static_cast<std::size_t>(got), stdout);
      std::fflush(stdout);
    }
  } else if (mode == L"error" && argc > 2) {
    std::fputs(platform::windows::narrow(argv[2]).c_str(), stderr);
  } else if (mode == L"exit" && argc > 2) {
    return std::wcstol(argv[2], nullptr, 10);
  } else if (mode == L"wait") {
    drain_input();
  } else if (mode == L"window") {
    return open_window();
  } else if (mode == L"grandchild") {
    const bool own = argc > 2 && std::wstring_view(argv[2]) == L"own";
    if (argc > 3 && std::wstring_view(argv[3]) == L"after-line") {
      char line[64];
      if (std::fgets(line, sizeof(line), stdin) == nullptr) return 97;
    }
    return start_grandchild(own ? platform::process::Lifetime::Own
                                : platform::process::Lifetime::Launcher);
  } else {
    return 98;
  }
  return 0;
}
