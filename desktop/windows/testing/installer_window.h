// What the installer tests read of an installer's or uninstaller's window from outside its
// process, as the player sees it, and the presses the player makes: the installer's main window
// and a message box it shows, the texts of the page shown, the lines of the details list, the
// pixels of a control on the screen.
//
// Texts come by WM_GETTEXT, which the system carries between processes. The details list is a
// list view, whose item messages it does not carry: its lines are read through a buffer this
// process writes and reads in the installer's own memory. Under Wine that reaches into the
// installer's threads: read the list once the installer is done with it, not while it works.
#pragma once

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
// After windows.h.
#include <commctrl.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

namespace desktop::windows::testing {

// The id of a message box's text, and of the buttons of an installer's main window.
inline constexpr int kMessageText = 0xFFFF;
inline constexpr int kNext = IDOK;
inline constexpr int kCancel = IDCANCEL;

inline std::wstring class_of(HWND window) {
  wchar_t name[256] = {};
  const int length = ::GetClassNameW(window, name, 256);
  return length > 0 ? std::wstring(name, static_cast<std::size_t>(length)) : std::wstring();
}

// The text of a window of any process; empty when it has none or does not answer.
inline std::wstring text_of(HWND window) {
  std::wstring text(8192, L'\0');
  DWORD_PTR got = 0;
  if (::SendMessageTimeoutW(window, WM_GETTEXT, text.size(), reinterpret_cast<LPARAM>(text.data()),
                            SMTO_ABORTIFHUNG, 10'000, &got) == 0) {
    return {};
  }
  text.resize(got);
  return text;
}

// The visible top-level dialogs of the process `process`.
inline std::vector<HWND> dialogs_of(DWORD process) {
  struct Search {
    DWORD process;
    std::vector<HWND> found;
  } search{process, {}};
  ::EnumWindows(
      [](HWND window, LPARAM data) -> BOOL {
        auto& s = *reinterpret_cast<Search*>(data);
        DWORD owner = 0;
        ::GetWindowThreadProcessId(window, &owner);
        if (owner == s.process && ::IsWindowVisible(window) && class_of(window) == L"#32770") {
          s.found.push_back(window);
        }
        return TRUE;
      },
      reinterpret_cast<LPARAM>(&search));
  return search.found;
}

// A message box the process shows: a dialog whose text is the control kMessageText; none while
// it shows none.
inline HWND message_box_of(DWORD process) {
  for (const HWND dialog : dialogs_of(process)) {
    if (::GetDlgItem(dialog, kMessageText) != nullptr) return dialog;
  }
  return nullptr;
}

inline std::wstring message_of(HWND box) { return text_of(::GetDlgItem(box, kMessageText)); }

// The installer's own window: the dialog that holds the Next and Cancel buttons; none while it
// shows none.
inline HWND main_window_of(DWORD process) {
  for (const HWND dialog : dialogs_of(process)) {
    if (::GetDlgItem(dialog, kMessageText) == nullptr && ::GetDlgItem(dialog, kNext) != nullptr &&
        ::GetDlgItem(dialog, kCancel) != nullptr) {
      return dialog;
    }
  }
  return nullptr;
}

// Every window inside `window`, at any depth.
inline std::vector<HWND> descendants(HWND window) {
  std::vector<HWND> found;
  ::EnumChildWindows(
      window,
      [](HWND child, LPARAM data) -> BOOL {
        reinterpret_cast<std::vector<HWND>*>(data)->push_back(child);
        return TRUE;
      },
      reinterpret_cast<LPARAM>(&found));
  return found;
}

// The visible texts inside the installer's window (the page's, its header's, its buttons'),
// each once, in the order the system lists the windows.
inline std::vector<std::wstring> texts_in(HWND window) {
  std::vector<std::wstring> texts;
  for (const HWND child : descendants(window)) {
    if (!::IsWindowVisible(child)) continue;
    std::wstring text = text_of(child);
    if (!text.empty()) texts.push_back(std::move(text));
  }
  return texts;
}

// The visible control of `window_class` inside `window`; none without one.
inline HWND visible_control(HWND window, std::wstring_view window_class) {
  for (const HWND child : descendants(window)) {
    if (::IsWindowVisible(child) && class_of(child) == window_class) return child;
  }
  return nullptr;
}

// Presses the button `id` of the dialog `dialog`, as a click does.
inline void press(HWND dialog, int id) {
  ::PostMessageW(dialog, WM_COMMAND, MAKEWPARAM(id, BN_CLICKED),
                 reinterpret_cast<LPARAM>(::GetDlgItem(dialog, id)));
}

// Whether the button `id` of `dialog` can be pressed.
inline bool enabled(HWND dialog, int id) {
  const HWND button = ::GetDlgItem(dialog, id);
  return button != nullptr && ::IsWindowEnabled(button) && ::IsWindowVisible(button);
}

// The lines of the details list inside the installer's window `window`; empty without one.
inline std::vector<std::wstring> details_of(HWND window) {
  const HWND list = visible_control(window, WC_LISTVIEWW);
  if (list == nullptr) return {};
  DWORD process_id = 0;
  ::GetWindowThreadProcessId(list, &process_id);
  const HANDLE process =
      ::OpenProcess(PROCESS_VM_OPERATION | PROCESS_VM_READ | PROCESS_VM_WRITE, FALSE, process_id);
  if (process == nullptr) return {};
  constexpr std::size_t kLongest = 2048;  // characters of one line
  const std::size_t size = sizeof(LVITEMW) + kLongest * sizeof(wchar_t);
  auto* remote = static_cast<std::byte*>(
      ::VirtualAllocEx(process, nullptr, size, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE));
  std::vector<std::wstring> lines;
  if (remote != nullptr) {
    const auto count = ::SendMessageW(list, LVM_GETITEMCOUNT, 0, 0);
    for (LRESULT at = 0; at < count; ++at) {
      LVITEMW item{};
      item.mask = LVIF_TEXT;
      item.pszText = reinterpret_cast<LPWSTR>(remote + sizeof(LVITEMW));
      item.cchTextMax = kLongest;
      std::wstring line(kLongest, L'\0');
      if (!::WriteProcessMemory(process, remote, &item, sizeof(item), nullptr)) break;
      const auto length = std::min<std::size_t>(
          static_cast<std::size_t>(::SendMessageW(list, LVM_GETITEMTEXTW, static_cast<WPARAM>(at),
                                                  reinterpret_cast<LPARAM>(remote))),
          kLongest);
      // The list may point the item at its own copy of the text rather than fill the buffer.
      LVITEMW answered{};
      if (!::ReadProcessMemory(process, remote, &answered, sizeof(answered), nullptr) ||
          !::ReadProcessMemory(process, answered.pszText, line.data(),
                               length * sizeof(wchar_t), nullptr)) {
        break;
      }
      line.resize(length);
      lines.push_back(std::move(line));
    }
    ::VirtualFreeEx(process, remote, 0, MEM_RELEASE);
  }
  ::CloseHandle(process);
  return lines;
}

// A picture as the screen showed it: rows from the top, each pixel blue, green, red and a
// fourth byte.
struct Capture {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> pixels;

  // The red, green and blue of the pixel at the share (x, y) of the picture's width and height.
  [[nodiscard]] std::vector<int> at(double x, double y) const {
    const int column = std::min(width - 1, static_cast<int>(x * width));
    const int row = std::min(height - 1, static_cast<int>(y * height));
    const std::uint8_t* p = pixels.data() + (static_cast<std::size_t>(row) * width + column) * 4;
    return {p[2], p[1], p[0]};
  }

  // Keeps the picture as a bitmap file, for a person to look at.
  void save(const std::filesystem::path& file) const {
    const auto u32 = [](std::string& out, std::uint32_t value) {
      for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>(value >> (8 * i) & 0xff));
    };
    std::string out = "BM";
    const auto bytes = static_cast<std::uint32_t>(pixels.size());
    u32(out, 54 + bytes);
    u32(out, 0);
    u32(out, 54);
    u32(out, 40);
    u32(out, static_cast<std::uint32_t>(width));
    u32(out, static_cast<std::uint32_t>(-height));  // from the top down
    u32(out, 1 | 32 << 16);                         // planes, bits per pixel
    for (int i = 0; i < 6; ++i) u32(out, 0);
    out.append(pixels.begin(), pixels.end());
    std::ofstream(file, std::ios::binary) << out;
  }
};

// The window `window` as the screen shows it now; empty when it cannot be read.
inline Capture capture(HWND window) {
  RECT rect{};
  if (!::GetWindowRect(window, &rect)) return {};
  Capture picture{.width = rect.right - rect.left, .height = rect.bottom - rect.top, .pixels = {}};
  if (picture.width <= 0 || picture.height <= 0) return {};
  BITMAPINFO format{};
  format.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
  format.bmiHeader.biWidth = picture.width;
  format.bmiHeader.biHeight = -picture.height;  // from the top down
  format.bmiHeader.biPlanes = 1;
  format.bmiHeader.biBitCount = 32;
  format.bmiHeader.biCompression = BI_RGB;
  HDC screen = ::GetDC(nullptr);
  HDC memory = ::CreateCompatibleDC(screen);
  void* bits = nullptr;
  HBITMAP bitmap = ::CreateDIBSection(screen, &format, DIB_RGB_COLORS, &bits, nullptr, 0);
  if (bitmap != nullptr && bits != nullptr) {
    const HGDIOBJ old = ::SelectObject(memory, bitmap);
    if (::BitBlt(memory, 0, 0, picture.width, picture.height, screen, rect.left, rect.top,
                 SRCCOPY)) {
      const auto* begin = static_cast<const std::uint8_t*>(bits);
      picture.pixels.assign(begin,
                            begin + static_cast<std::size_t>(picture.width) * picture.height * 4);
    }
    ::SelectObject(memory, old);
  }
  if (bitmap != nullptr) ::DeleteObject(bitmap);
  ::DeleteDC(memory);
  ::ReleaseDC(nullptr, screen);
  if (picture.pixels.empty()) return {};
  return picture;
}

}  // namespace desktop::windows::testing
