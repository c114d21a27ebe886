// The launcher's window on Windows: one top-level window (a frameless WS_POPUP unless its options
// ask for a frame) whose client area the web view fills (hosted_view.h).
//
// The program is aware of each monitor's scale (its manifest says so, second version): the system
// gives this window physical pixels and tells it when it moves to a monitor of another scale
// (WM_DPICHANGED, whose suggested rectangle it takes). What the window answers and takes is in
// logical pixels, physical ones divided by the window's scale (its DPI over 96), so that the one
// fit of the window (app/fit.h) holds on every monitor. A work area is rounded inwards, so that a
// window made as large as it never reaches past it.
//
// A close from anywhere (the system menu, Alt+F4, the task bar, WM_CLOSE from the installer,
// `post_close`) is reported and never carried out: the window lives until it is destroyed.
//
// Everything that runs a modal loop of the system (the drag, a message box) is posted to the
// window and runs from the loop, never inside the call that asked for it: that call may come from
// an event of the web view, whose handlers must not run a loop of their own.
//
// A message shown alone (no window of the launcher's: a start that failed) is a box of the task
// bar's own, beside which a hidden window of the launcher's class lives while it is up: the
// installer and the uninstaller find a running launcher by that class and close it, and a
// program that only shows a message must go too. That window's close ends the message, as
// `end_message_alone` does. The class is registered once a process with one procedure, which
// hands each message to the object its window was made for, whichever kind it is.
//
// The veil is the desktop window manager's cloak (veil.h); while veiled the window also takes no
// activation and stands in no task bar, the style that keeps it out of the task bar being changed
// while it is hidden, as the system asks. Events of that short hiding are not reported.
#include "desktop/window.h"

#include "desktop/windows/wide.h"
// The system's name for MessageBoxW, which would rename the window's type of that name.
#undef MessageBox

#include <fmt/format.h>

#include <cmath>
#include <cstring>
#include <deque>
#include <type_traits>
#include <utility>

#include "desktop/veil.h"
#include "desktop/windows/launcher_names.h"
#include "desktop/windows/window_maker.h"

namespace desktop::window {
namespace {

namespace text {
constexpr std::string_view kNoClass = "the window's class could not be made: {}";
constexpr std::string_view kNoWindow = "the window could not be made: {}";
constexpr std::string_view kNoView = "the web view could not be made: {}";
// The class of a message box (and of every dialog of the system).
constexpr wchar_t kDialogClass[] = L"#32770";
}  // namespace text

constexpr UINT kDrag = WM_APP + 1;
constexpr UINT kShowMessage = WM_APP + 2;
constexpr double kBaseDpi = USER_DEFAULT_SCREEN_DPI;
// The system's arrow cursor (IDC_ARROW, whose macro gives the narrow form here).
const wchar_t* const kArrow = MAKEINTRESOURCEW(32512);

using windows::HostedView;

int physical(double logical, UINT dpi) {
  return static_cast<int>(std::lround(logical * dpi / kBaseDpi));
}

struct IconFree {
  void operator()(HICON icon) const { ::DestroyIcon(icon); }
};
using Icon = std::unique_ptr<std::remove_pointer_t<HICON>, IconFree>;

struct ObjectFree {
  void operator()(HGDIOBJ object) const { ::DeleteObject(object); }
};
using Object = std::unique_ptr<std::remove_pointer_t<HGDIOBJ>, ObjectFree>;

// `picture` as an icon of the system (colour with its alpha, and a mask the alpha overrides); none
// when the picture is not whole.
Icon icon_of(const Picture& picture) {
  const int size = picture.size;
  if (size <= 0 || picture.rgba.size() != static_cast<std::size_t>(size) * size * 4) return {};
  BITMAPV5HEADER header{};
  header.bV5Size = sizeof(header);
  header.bV5Width = size;
  header.bV5Height = -size;  // rows from the top, as the picture's
  header.bV5Planes = 1;
  header.bV5BitCount = 32;
  header.bV5Compression = BI_BITFIELDS;
  header.bV5RedMask = 0x00FF0000;
  header.bV5GreenMask = 0x0000FF00;
  header.bV5BlueMask = 0x000000FF;
  header.bV5AlphaMask = 0xFF000000;
  void* bits = nullptr;
  HDC screen = ::GetDC(nullptr);
  Object colour(::CreateDIBSection(screen, reinterpret_cast<const BITMAPINFO*>(&header),
                                   DIB_RGB_COLORS, &bits, nullptr, 0));
  ::ReleaseDC(nullptr, screen);
  if (!colour || bits == nullptr) return {};
  auto* out = static_cast<std::uint8_t*>(bits);
  for (std::size_t at = 0; at < picture.rgba.size(); at += 4) {
    out[at] = picture.rgba[at + 2];
    out[at + 1] = picture.rgba[at + 1];
    out[at + 2] = picture.rgba[at];
    out[at + 3] = picture.rgba[at + 3];
  }
  // Rows of a one-bit bitmap are whole words.
  const std::vector<std::uint8_t> clear(static_cast<std::size_t>((size + 15) / 16) * 2 * size, 0);
  Object mask(::CreateBitmap(size, size, 1, 1, clear.data()));
  if (!mask) return {};
  ICONINFO info{};
  info.fIcon = TRUE;
  info.hbmMask = static_cast<HBITMAP>(mask.get());
  info.hbmColor = static_cast<HBITMAP>(colour.get());
  return Icon(::CreateIconIndirect(&info));
}

// A message box being made: its buttons' names, and where its handle goes once it is made. Set
// and read on the loop's thread alone, for the length of one box.
struct Box {
  const std::wstring* first = nullptr;   // the first button's name
  const std::wstring* second = nullptr;  // the second's, for a box of two
  HWND* shown = nullptr;
};
Box* g_box = nullptr;

// Messages shown alone (`message_alone`), on the loop's thread alone: the box on the screen, and
// whether the program asked it (or, none being shown, the next one) to end.
struct Alone {
  HWND box = nullptr;
  bool ended = false;
};
Alone g_alone;

bool is_dialog(HWND window) {
  wchar_t type[16] = {};
  return ::GetClassNameW(window, type, 16) > 0 && std::wcscmp(type, text::kDialogClass) == 0;
}

LRESULT CALLBACK name_buttons(int code, WPARAM w, LPARAM l) {
  const auto box = reinterpret_cast<HWND>(w);
  if (g_box != nullptr && (code == HCBT_CREATEWND || code == HCBT_ACTIVATE) && is_dialog(box)) {
    if (g_box->shown != nullptr && *g_box->shown == nullptr) *g_box->shown = box;
    // Its buttons are there once it is activated.
    if (code == HCBT_ACTIVATE) {
      ::SetDlgItemTextW(box, IDOK, g_box->first->c_str());
      if (g_box->second != nullptr) ::SetDlgItemTextW(box, IDCANCEL, g_box->second->c_str());
    }
  }
  return ::CallNextHookEx(nullptr, code, w, l);
}

// A message box of the system with the button `first`, or the two buttons `first` and `second`
// (the second ends it as Escape and its close do); returns, once it was ended, the answer of its
// button (IDOK for the first). `shown` is told the box's handle while it is made.
int show_box(HWND owner, const std::wstring& caption, const std::wstring& body,
             const std::wstring& first, const std::wstring* second = nullptr,
             HWND* shown = nullptr) {
  Box box{.first = &first, .second = second, .shown = shown};
  g_box = &box;
  HHOOK hook = ::SetWindowsHookExW(WH_CBT, name_buttons, nullptr, ::GetCurrentThreadId());
  const UINT buttons = second == nullptr ? MB_OK : MB_OKCANCEL;
  const int answer = ::MessageBoxW(owner, body.c_str(), caption.c_str(),
                                   buttons | MB_ICONERROR | MB_SETFOREGROUND);
  if (hook != nullptr) ::UnhookWindowsHookEx(hook);
  g_box = nullptr;
  return answer;
}

// A window of a class this module registers (see the top of the file).
class ClassWindow {
 public:
  virtual ~ClassWindow() = default;

  // Registers `window_class` with the one procedure; made once a process, a later call finds it
  // made.
  static std::expected<void, Error> register_class(const std::wstring& window_class) {
    WNDCLASSEXW type{};
    type.cbSize = sizeof(type);
    type.lpfnWndProc = &ClassWindow::procedure;
    type.hInstance = ::GetModuleHandleW(nullptr);
    type.hCursor = ::LoadCursorW(nullptr, kArrow);
    type.lpszClassName = window_class.c_str();
    if (::RegisterClassExW(&type) == 0 && ::GetLastError() != ERROR_CLASS_ALREADY_EXISTS) {
      return std::unexpected(
          Error{fmt::format(text::kNoClass, windows::message(::GetLastError()))});
    }
    return {};
  }

 protected:
  // The window's handle, told before CreateWindowExW returns it: messages come before.
  virtual void made(HWND window) = 0;
  virtual LRESULT handle(UINT message, WPARAM w, LPARAM l) = 0;

 private:
  static LRESULT CALLBACK procedure(HWND window, UINT message, WPARAM w, LPARAM l) {
    if (message == WM_NCCREATE) {
      const auto* making = reinterpret_cast<const CREATESTRUCTW*>(l);
      auto* self = static_cast<ClassWindow*>(making->lpCreateParams);
      self->made(window);
      ::SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(self));
    }
    auto* self = reinterpret_cast<ClassWindow*>(::GetWindowLongPtrW(window, GWLP_USERDATA));
    if (self == nullptr) return ::DefWindowProcW(window, message, w, l);
    return self->handle(message, w, l);
  }
};

// The hidden window of the launcher's class that a message shown alone keeps while it is up;
// its close (the installer's) ends the message.
class MessageHolder final : public ClassWindow {
 public:
  MessageHolder() = default;
  MessageHolder(const MessageHolder&) = delete;
  MessageHolder& operator=(const MessageHolder&) = delete;
  ~MessageHolder() override {
    if (window_ == nullptr) return;
    ::SetWindowLongPtrW(window_, GWLP_USERDATA, 0);
    ::DestroyWindow(window_);
  }

  // Makes the window, never shown and standing in no task bar; without it the message is still
  // shown.
  void make(const std::wstring& window_class) {
    if (!register_class(window_class)) return;
    if (::CreateWindowExW(WS_EX_TOOLWINDOW, window_class.c_str(), L"", WS_POPUP, 0, 0, 0, 0,
                          nullptr, nullptr, ::GetModuleHandleW(nullptr),
                          static_cast<ClassWindow*>(this)) == nullptr) {
      window_ = nullptr;
    }
  }

 protected:
  void made(HWND window) override { window_ = window; }

  LRESULT handle(UINT message, WPARAM w, LPARAM l) override {
    if (message == WM_CLOSE) {
      end_message_alone();
      return 0;
    }
    return ::DefWindowProcW(window_, message, w, l);
  }

 private:
  HWND window_ = nullptr;  // owned
};

class PopupWindow final : public Window, public ClassWindow {
 public:
  PopupWindow(const Options& options, web_view::Options page)
      : options_(options), page_(std::move(page)) {}
  PopupWindow(const PopupWindow&) = delete;
  PopupWindow& operator=(const PopupWindow&) = delete;
  ~PopupWindow() override {
    // The view goes first: it lives inside the window.
    view_.reset();
    if (window_ != nullptr) {
      ::SetWindowLongPtrW(window_, GWLP_USERDATA, 0);
      if (!icons_.empty()) {
        // The class keeps the icons for later windows, which would find them destroyed.
        ::SetClassLongPtrW(window_, GCLP_HICON, 0);
        ::SetClassLongPtrW(window_, GCLP_HICONSM, 0);
      }
      ::DestroyWindow(window_);
    }
  }

  std::expected<void, Error> build(const windows::ViewMaker& make,
                                   const std::wstring& window_class) {
    HINSTANCE instance = ::GetModuleHandleW(nullptr);
    if (auto registered = register_class(window_class); !registered) return registered;
    const auto& ground = page_.background;
    ground_.reset(::CreateSolidBrush(RGB(ground.red, ground.green, ground.blue)));
    style_ = WS_POPUP | WS_SYSMENU | WS_MINIMIZEBOX | WS_CLIPCHILDREN;
    if (options_.decorations) style_ |= WS_CAPTION;
    if (options_.resizable) style_ |= WS_THICKFRAME | WS_MAXIMIZEBOX;
    ex_style_ = 0;
    if (options_.always_on_top) ex_style_ |= WS_EX_TOPMOST;
    if (options_.skip_taskbar) ex_style_ |= WS_EX_TOOLWINDOW;
    if (!options_.focusable) ex_style_ |= WS_EX_NOACTIVATE;
    const std::wstring title = windows::wide(options_.title);
    // Made at the primary monitor's scale, then sized again at its own once it has one.
    const UINT first = ::GetDpiForSystem();
    window_ = ::CreateWindowExW(ex_style_, window_class.c_str(), title.c_str(), style_, 0, 0,
                                outer_width(first), outer_height(first), nullptr, nullptr, instance,
                                static_cast<ClassWindow*>(this));
    if (window_ == nullptr || ::IsWindow(window_) == FALSE) {
      window_ = nullptr;
      return std::unexpected(
          Error{fmt::format(text::kNoWindow, windows::message(::GetLastError()))});
    }
    place_at_start();
    if (!options_.closable) {
      ::EnableMenuItem(::GetSystemMenu(window_, FALSE), SC_CLOSE, MF_BYCOMMAND | MF_GRAYED);
    }
    auto view = make(window_, page_);
    if (!view) {
      return std::unexpected(
          Error{.text = fmt::format(text::kNoView, view.error().text), .lack = view.error().lack});
    }
    view_ = std::move(*view);
    view_->set_bounds(client());
    view_->set_visible(::IsWindowVisible(window_) != FALSE && ::IsIconic(window_) == FALSE);
    if (options_.maximized) ::ShowWindow(window_, SW_MAXIMIZE);
    if (options_.visible) show();
    return {};
  }

  web_view::WebView& view() override { return *view_; }
  const web_view::WebView& view() const override { return *view_; }

  void set_event_handler(std::function<void(Event)> handler) override {
    events_ = std::move(handler);
  }

  void set_icon(const std::vector<Picture>& pictures) override {
    std::vector<std::pair<int, Icon>> made;
    for (const Picture& picture : pictures) {
      if (Icon icon = icon_of(picture)) made.emplace_back(picture.size, std::move(icon));
    }
    if (made.empty()) return;
    const UINT dpi = scale();
    HICON big = closest(made, ::GetSystemMetricsForDpi(SM_CXICON, dpi));
    HICON small = closest(made, ::GetSystemMetricsForDpi(SM_CXSMICON, dpi));
    ::SendMessageW(window_, WM_SETICON, ICON_BIG, reinterpret_cast<LPARAM>(big));
    ::SendMessageW(window_, WM_SETICON, ICON_SMALL, reinterpret_cast<LPARAM>(small));
    // The default of the program's other windows of this class.
    ::SetClassLongPtrW(window_, GCLP_HICON, reinterpret_cast<LONG_PTR>(big));
    ::SetClassLongPtrW(window_, GCLP_HICONSM, reinterpret_cast<LONG_PTR>(small));
    // Those given before are let go only now that nothing shows them.
    icons_ = std::move(made);
  }

  void show() override { ::ShowWindow(window_, options_.focus ? SW_SHOW : SW_SHOWNA); }

  void show_and_focus() override {
    ::ShowWindow(window_, SW_SHOW);
    ::SetForegroundWindow(window_);
  }

  void minimize() override { ::ShowWindow(window_, SW_MINIMIZE); }

  void restore() override {
    if (::IsIconic(window_) != FALSE) ::ShowWindow(window_, SW_RESTORE);
  }

  bool visible() const override { return ::IsWindowVisible(window_) != FALSE; }
  bool minimized() const override { return ::IsIconic(window_) != FALSE; }

  void post_close() override { ::PostMessageW(window_, WM_CLOSE, 0, 0); }

  void start_drag() override {
    // The press is the page's, in the web view's own window: the button is held down still when
    // the page asks.
    if (!primary_down()) return;
    ::PostMessageW(window_, kDrag, 0, 0);
  }

  std::optional<Area> work_area() override {
    HMONITOR monitor = ::MonitorFromWindow(window_, MONITOR_DEFAULTTONEAREST);
    MONITORINFO info{};
    info.cbSize = sizeof(info);
    if (monitor == nullptr || ::GetMonitorInfoW(monitor, &info) == FALSE) return std::nullopt;
    const double factor = kBaseDpi / scale();
    const RECT& work = info.rcWork;
    // Inwards: the origin up, the size down.
    return Area{static_cast<int>(std::ceil(work.left * factor)),
                static_cast<int>(std::ceil(work.top * factor)),
                static_cast<int>(std::floor((work.right - work.left) * factor)),
                static_cast<int>(std::floor((work.bottom - work.top) * factor))};
  }

  void resize(int width, int height) override {
    options_.width = width;
    options_.height = height;
    const UINT dpi = scale();
    ::SetWindowPos(window_, nullptr, 0, 0, outer_width(dpi), outer_height(dpi),
                   SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
  }

  void move(int x, int y) override {
    const UINT dpi = scale();
    ::SetWindowPos(window_, nullptr, physical(x, dpi), physical(y, dpi), 0, 0,
                   SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
  }

  void show_veiled() override {
    if (veiled_ || ::IsWindowVisible(window_) != FALSE) return;
    veiled_ = true;
    veil::put({window_});
    ::SetWindowLongPtrW(window_, GWL_EXSTYLE, ex_style_ | WS_EX_TOOLWINDOW | WS_EX_NOACTIVATE);
    ::ShowWindow(window_, SW_SHOWNOACTIVATE);
  }

  void unveil() override {
    if (!veiled_) return;
    veiled_ = false;
    {
      // Out of the task bar and back needs the window hidden between; nobody sees it hidden.
      quiet_ = true;
      ::ShowWindow(window_, SW_HIDE);
      ::SetWindowLongPtrW(window_, GWL_EXSTYLE, ex_style_);
      ::ShowWindow(window_, SW_SHOWNOACTIVATE);
      quiet_ = false;
    }
    // Brought forward before the cloak goes: it comes onto the screen in front, at once.
    if (options_.focus && options_.focusable) ::SetForegroundWindow(window_);
    veil::lift({window_});
    report(Event::kSizeChanged);
  }

  bool veiled() const override { return veiled_; }

  void message(const MessageBox& message, std::function<void()> answered) override {
    messages_.push_back({message, std::move(answered)});
    ::PostMessageW(window_, kShowMessage, 0, 0);
  }

  void* native() const override { return window_; }

 private:
  struct Pending {
    MessageBox message;
    std::function<void()> answered;
  };

  void made(HWND window) override { window_ = window; }

  LRESULT handle(UINT message, WPARAM w, LPARAM l) override {
    switch (message) {
      case WM_CLOSE:
        // Held back, always; what follows is the program's to decide.
        report(Event::kCloseAsked);
        return 0;
      case WM_ACTIVATE:
        report(LOWORD(w) == WA_INACTIVE ? Event::kFocusLost : Event::kFocusGained);
        break;
      case WM_SETFOCUS:
        if (view_) view_->focus();
        return 0;
      case WM_MOUSEACTIVATE:
        if (veiled_ || !options_.focusable) return MA_NOACTIVATE;
        break;
      case WM_SIZE:
        if (view_) {
          view_->set_bounds(client());
          view_->set_visible(w != SIZE_MINIMIZED && ::IsWindowVisible(window_) != FALSE);
        }
        report(Event::kSizeChanged);
        return 0;
      case WM_SHOWWINDOW:
        if (view_ && !quiet_) view_->set_visible(w != FALSE && ::IsIconic(window_) == FALSE);
        break;
      case WM_WINDOWPOSCHANGED: {
        const auto* place = reinterpret_cast<const WINDOWPOS*>(l);
        // Shown or hidden without a change of size: no WM_SIZE tells it.
        if ((place->flags & (SWP_SHOWWINDOW | SWP_HIDEWINDOW)) != 0) report(Event::kSizeChanged);
        break;
      }
      case WM_DPICHANGED: {
        const auto* suggested = reinterpret_cast<const RECT*>(l);
        ::SetWindowPos(window_, nullptr, suggested->left, suggested->top,
                       suggested->right - suggested->left, suggested->bottom - suggested->top,
                       SWP_NOZORDER | SWP_NOACTIVATE);
        return 0;
      }
      case WM_ERASEBKGND: {
        // The page's ground under the view until it paints.
        RECT area = client();
        ::FillRect(reinterpret_cast<HDC>(w), &area, static_cast<HBRUSH>(ground_.get()));
        return 1;
      }
      case kDrag:
        drag();
        return 0;
      case kShowMessage:
        show_messages();
        return 0;
      default:
        break;
    }
    return ::DefWindowProcW(window_, message, w, l);
  }

  void report(Event event) {
    if (quiet_ || !events_) return;
    // The handler may replace itself while it runs.
    const auto handler = events_;
    handler(event);
  }

  // The main button, which is the right one for a player who swapped them.
  static bool primary_down() {
    const int key = ::GetSystemMetrics(SM_SWAPBUTTON) != 0 ? VK_RBUTTON : VK_LBUTTON;
    return (::GetAsyncKeyState(key) & 0x8000) != 0;
  }

  void drag() {
    if (!primary_down()) return;
    POINT at{};
    ::GetCursorPos(&at);
    // The press was another window's (the view's): the system's move starts as from the caption.
    ::ReleaseCapture();
    ::SendMessageW(window_, WM_NCLBUTTONDOWN, HTCAPTION, MAKELPARAM(at.x, at.y));
  }

  // Shows the waiting messages one after the other; one that comes while a box is shown waits
  // for it (the box's own loop dispatches the posted message).
  void show_messages() {
    if (showing_) return;
    showing_ = true;
    const std::wstring caption = windows::wide(options_.title);
    while (!messages_.empty()) {
      Pending next = std::move(messages_.front());
      messages_.pop_front();
      const std::wstring body =
          windows::wide(next.message.title) + L"\n\n" + windows::wide(next.message.text);
      show_box(window_, caption, body, windows::wide(next.message.button));
      // Any ending of the box (its button, Escape, its close) is its answer.
      if (next.answered) next.answered();
    }
    showing_ = false;
  }

  [[nodiscard]] UINT scale() const {
    const UINT dpi = window_ != nullptr ? ::GetDpiForWindow(window_) : 0;
    return dpi != 0 ? dpi : static_cast<UINT>(kBaseDpi);
  }

  [[nodiscard]] RECT client() const {
    RECT area{};
    ::GetClientRect(window_, &area);
    return area;
  }

  // The window's outer size for its inner size in `options_` at `dpi`.
  [[nodiscard]] RECT outer(UINT dpi) const {
    RECT area{0, 0, physical(options_.width, dpi), physical(options_.height, dpi)};
    ::AdjustWindowRectExForDpi(&area, style_, FALSE, ex_style_, dpi);
    return area;
  }
  [[nodiscard]] int outer_width(UINT dpi) const {
    const RECT area = outer(dpi);
    return area.right - area.left;
  }
  [[nodiscard]] int outer_height(UINT dpi) const {
    const RECT area = outer(dpi);
    return area.bottom - area.top;
  }

  // The size at the window's own scale, centred in its monitor's work area when asked.
  void place_at_start() {
    const UINT dpi = scale();
    const int width = outer_width(dpi), height = outer_height(dpi);
    int x = 0, y = 0;
    UINT flags = SWP_NOZORDER | SWP_NOACTIVATE;
    MONITORINFO info{};
    info.cbSize = sizeof(info);
    HMONITOR monitor = ::MonitorFromWindow(window_, MONITOR_DEFAULTTOPRIMARY);
    if (options_.centered && monitor != nullptr && ::GetMonitorInfoW(monitor, &info) != FALSE) {
      const RECT& work = info.rcWork;
      x = work.left + (work.right - work.left - width) / 2;
      y = work.top + (work.bottom - work.top - height) / 2;
    } else {
      flags |= SWP_NOMOVE;
    }
    ::SetWindowPos(window_, nullptr, x, y, width, height, flags);
  }

  // The picture nearest above `wanted`, else the largest.
  static HICON closest(const std::vector<std::pair<int, Icon>>& icons, int wanted) {
    const std::pair<int, Icon>* best = nullptr;
    for (const auto& icon : icons) {
      const bool fits = icon.first >= wanted;
      if (best == nullptr) {
        best = &icon;
        continue;
      }
      const bool best_fits = best->first >= wanted;
      if ((fits && (!best_fits || icon.first < best->first)) ||
          (!fits && !best_fits && icon.first > best->first)) {
        best = &icon;
      }
    }
    return best->second.get();
  }

  Options options_;
  web_view::Options page_;
  HWND window_ = nullptr;  // owned
  DWORD style_ = 0, ex_style_ = 0;
  Object ground_;
  std::unique_ptr<HostedView> view_;
  std::vector<std::pair<int, Icon>> icons_;
  std::function<void(Event)> events_;
  std::deque<Pending> messages_;
  bool veiled_ = false;
  bool quiet_ = false;
  bool showing_ = false;
};

}  // namespace
}  // namespace desktop::window

namespace desktop::windows {

std::expected<std::unique_ptr<window::Window>, window::Error> create_window(
    const window::Options& options, web_view::Options page, const ViewMaker& make,
    const std::wstring& window_class) {
  auto window = std::make_unique<window::PopupWindow>(options, std::move(page));
  if (auto built = window->build(make, window_class); !built) {
    return std::unexpected(std::move(built.error()));
  }
  return window;
}

window::MessageEnd message_alone_as(const window::MessageBox& message,
                                    const std::wstring& window_class) {
  using window::MessageEnd;
  if (std::exchange(window::g_alone.ended, false)) return MessageEnd::kEnded;
  window::MessageHolder holder;
  holder.make(window_class);
  const std::wstring title = wide(message.title), text = wide(message.text);
  const std::wstring button = wide(message.button), link = wide(message.link);
  // No window of the program's: the box is a window of the task bar's own, titled as the message.
  HWND* const box = &window::g_alone.box;
  const int answer = link.empty() ? window::show_box(nullptr, title, text, button, nullptr, box)
                                  : window::show_box(nullptr, title, text, link, &button, box);
  window::g_alone.box = nullptr;
  if (std::exchange(window::g_alone.ended, false)) return MessageEnd::kEnded;
  return !link.empty() && answer == IDOK ? MessageEnd::kLink : MessageEnd::kClosed;
}

}  // namespace desktop::windows

namespace desktop::window {

std::expected<std::unique_ptr<Window>, Error> create(const Options& options,
                                                     web_view::Options page) {
  // The launcher's window: under the class the installer closes, holding the WebView2 view.
  return windows::create_window(
      options, std::move(page),
      [](HWND parent, web_view::Options shown) {
        return windows::host_view(parent, std::move(shown));
      },
      launcher_names::kWindowClass);
}

MessageEnd message_alone(const MessageBox& message) {
  // The launcher's class, which the installer closes.
  return windows::message_alone_as(message, launcher_names::kWindowClass);
}

void end_message_alone() {
  g_alone.ended = true;
  if (g_alone.box != nullptr) ::EndDialog(g_alone.box, IDCANCEL);
}

bool error_output_seen() { return false; }

}  // namespace desktop::window
