// The error output on Windows: the process's standard error handle, a console or not; see
// error_output.h. The handle is asked at each line, not the C runtime's stream: the runtime
// writes bytes, which a console reads in its own code page.
#include "desktop/error_output.h"

#include "desktop/windows/wide.h"

#include <string>

namespace desktop::error_output {

void write_line(std::string_view line) {
  const HANDLE output = ::GetStdHandle(STD_ERROR_HANDLE);
  if (output == nullptr || output == INVALID_HANDLE_VALUE) return;  // a program without one
  DWORD mode = 0;
  if (::GetConsoleMode(output, &mode) != FALSE) {
    std::wstring whole = windows::wide(line);
    whole += L"\r\n";
    DWORD written = 0;
    (void)::WriteConsoleW(output, whole.data(), static_cast<DWORD>(whole.size()), &written,
                          nullptr);
    return;
  }
  std::string whole(line);
  whole += "\r\n";
  DWORD written = 0;
  (void)::WriteFile(output, whole.data(), static_cast<DWORD>(whole.size()), &written, nullptr);
}

}  // namespace desktop::error_output
