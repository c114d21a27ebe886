// Lines of a text file that another process appends to (the stand-in WebView2 runtime's record,
// a program's output), read while it writes, and the waits of a Windows test on them.
//
// A test waits on what the other process leaves in the file, never on a time: the bound is only
// met when the test fails, and it is generous for a machine under four times its cores' load. A
// wait also ends when the process that was to write has ended (after a last look), so that a
// crashed program fails the test at once.
#pragma once

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace app::testing {

// How long a test waits for what a program under Wine should do soon.
inline constexpr std::chrono::milliseconds kProgramBound{120'000};

// The stand-in runtime's record line of the shell's script as the program placed it.
inline constexpr std::string_view kScriptPlaced =
    "ICoreWebView2::AddScriptToExecuteOnDocumentCreated ";

// The frame token the program wrote into the shell's script, read from the script's record line.
inline std::optional<std::string> frame_token(std::string_view script_line) {
  constexpr std::string_view start = "const frameToken = '";
  const std::size_t at = script_line.find(start);
  if (at == std::string_view::npos) return std::nullopt;
  const std::string_view rest = script_line.substr(at + start.size());
  const std::size_t end = rest.find('\'');
  if (end == std::string_view::npos) return std::nullopt;
  return std::string(rest.substr(0, end));
}

// The file's whole text as it is now, read beside its writer; empty when there is none.
inline std::string shared_text(const std::filesystem::path& path) {
  const HANDLE file = ::CreateFileW(path.c_str(), GENERIC_READ,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                    OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return {};
  std::string text;
  char buffer[65536];
  DWORD got = 0;
  while (::ReadFile(file, buffer, sizeof(buffer), &got, nullptr) != FALSE && got > 0) {
    text.append(buffer, got);
  }
  ::CloseHandle(file);
  return text;
}

// The whole lines of `text` (those with their line end), without it.
inline std::vector<std::string_view> whole_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  for (std::size_t end = text.find('\n'); end != std::string_view::npos; end = text.find('\n')) {
    lines.push_back(text.substr(0, end));
    text.remove_prefix(end + 1);
  }
  return lines;
}

// The first whole line of `text` that begins with `prefix`.
inline std::optional<std::string_view> line_starting(std::string_view text,
                                                     std::string_view prefix) {
  for (std::string_view line : whole_lines(text)) {
    if (line.starts_with(prefix)) return line;
  }
  return std::nullopt;
}

// Whether `text` has whole lines beginning with each of `prefixes`, in this order (others
// between them); `missing` is told the first prefix not found after the lines before it.
inline bool lines_in_order(std::string_view text, const std::vector<std::string>& prefixes,
                           std::string* missing = nullptr) {
  const std::vector<std::string_view> lines = whole_lines(text);
  std::size_t at = 0;
  for (const std::string& prefix : prefixes) {
    while (at < lines.size() && !lines[at].starts_with(prefix)) ++at;
    if (at == lines.size()) {
      if (missing != nullptr) *missing = prefix;
      return false;
    }
    ++at;
  }
  return true;
}

// Looks at the file every 20 ms until `reached` holds for its text, `bound` has passed, or
// `writer` (a process handle, when given) has ended; the text that satisfied `reached`, or none.
inline std::optional<std::string> wait_for_text(
    const std::filesystem::path& path, const std::function<bool(std::string_view)>& reached,
    HANDLE writer = nullptr, std::chrono::milliseconds bound = kProgramBound) {
  const ULONGLONG end = ::GetTickCount64() + static_cast<ULONGLONG>(bound.count());
  for (;;) {
    // Whether the writer had ended is asked before the last look, which then sees all it wrote.
    const bool ended = writer != nullptr && ::WaitForSingleObject(writer, 0) == WAIT_OBJECT_0;
    std::string text = shared_text(path);
    if (reached(text)) return text;
    if (ended || ::GetTickCount64() > end) return std::nullopt;
    ::Sleep(20);
  }
}

// Waits as wait_for_text until the file has a whole line beginning with `prefix`; that line.
inline std::optional<std::string> wait_for_line(const std::filesystem::path& path,
                                                std::string_view prefix, HANDLE writer = nullptr,
                                                std::chrono::milliseconds bound = kProgramBound) {
  const auto text = wait_for_text(
      path, [&](std::string_view now) { return line_starting(now, prefix).has_value(); }, writer,
      bound);
  if (!text) return std::nullopt;
  return std::string(*line_starting(*text, prefix));
}

// Waits as wait_for_text until `reached` holds, with no file to read.
inline bool wait_until(const std::function<bool()>& reached, HANDLE writer = nullptr,
                       std::chrono::milliseconds bound = kProgramBound) {
  const ULONGLONG end = ::GetTickCount64() + static_cast<ULONGLONG>(bound.count());
  for (;;) {
    const bool ended = writer != nullptr && ::WaitForSingleObject(writer, 0) == WAIT_OBJECT_0;
    if (reached()) return true;
    if (ended || ::GetTickCount64() > end) return false;
    ::Sleep(20);
  }
}

// Appends `line` and a line end to the file in one write (the stand-in's drive file, which is
// read only up to a line's end).
inline bool append_line(const std::filesystem::path& path, std::string_view line) {
  const HANDLE file = ::CreateFileW(path.c_str(), FILE_APPEND_DATA,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                    OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  const std::string text = std::string(line) + "\n";
  DWORD written = 0;
  const bool whole =
      ::WriteFile(file, text.data(), static_cast<DWORD>(text.size()), &written, nullptr) != FALSE &&
      written == text.size();
  ::CloseHandle(file);
  return whole;
}

}  // namespace app::testing
