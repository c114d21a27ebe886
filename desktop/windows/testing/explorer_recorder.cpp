// A stand-in of explorer.exe for the opener's tests: writes the command line it was started with,
// as the system's UTF-16, to the file %ORTEG_EXPLORER_RECORD% names, and ends.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <cwchar>

int main() {
  const wchar_t* line = ::GetCommandLineW();
  wchar_t record[MAX_PATH * 4];
  const DWORD length = ::GetEnvironmentVariableW(L"ORTEG_EXPLORER_RECORD", record, MAX_PATH * 4);
  if (length == 0 || length >= MAX_PATH * 4) return 2;
  HANDLE file = ::CreateFileW(record, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return 3;
  DWORD written = 0;
  const auto bytes = static_cast<DWORD>(std::wcslen(line) * sizeof(wchar_t));
  const BOOL done = ::WriteFile(file, line, bytes, &written, nullptr);
  ::CloseHandle(file);
  return done != FALSE && written == bytes ? 0 : 4;
}
