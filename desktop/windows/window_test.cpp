// The Windows window in a real window of the system (Wine's, on the test's display), holding a
// small view of the test's own in place of the web view: made hidden at its size, shown,
// minimized and restored with its events, closes asked and held back, the work area and the size
// in logical pixels at three scales and on a small screen (each a process of its own at that
// scale, in a desktop of that size), the drag, the message, the icon, the veil and a change of
// scale. Each window has a class of the test's own, which no installer closes.
#include "desktop/window.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <sstream>
#include <thread>
#include <utility>
#include <vector>

#include "desktop/windows/testing/shell_child.h"
#include "desktop/windows/window_maker.h"
#include "platform/testing/scratch.h"

#include <dwmapi.h>

namespace desktop::windows {
namespace {

using testing::Child;
using testing::kBound;
using testing::narrow;
using testing::own_argument;
using testing::pump;
using testing::pump_until;
using window::Area;
using window::Event;

// What the window asks of its view.
struct ViewLog {
  HWND parent = nullptr;
  RECT bounds{};
  std::optional<bool> visible;
  int hidden = 0;  // times it was told the window hides it
  int focused = 0;
};

class FakeView final : public HostedView {
 public:
  explicit FakeView(ViewLog& log) : log_(log) {}
  void set_bounds(const RECT& bounds) override { log_.bounds = bounds; }
  void set_visible(bool visible) override {
    log_.visible = visible;
    if (!visible) ++log_.hidden;
  }
  void focus() override { ++log_.focused; }
  void set_message_handler(web_view::MessageHandler) override {}
  void set_refusal_observer(std::function<void(std::string_view)>) override {}
  void set_process_end_observer(std::function<void(web_view::ProcessEnd)>) override {}
  void set_document_observer(std::function<void()>) override {}
  void register_scheme(std::string_view, web_view::AsyncScheme) override {}
  void load(std::string_view) override {}
  std::string address() const override { return {}; }
  void deliver(std::string_view, std::string_view) override {}
  void set_zoom(double) override {}
  void set_background(web_view::Rgba) override {}
  void* native_view() const override { return nullptr; }

 private:
  ViewLog& log_;
};

RECT rect_of(HWND window) {
  RECT area{};
  ::GetWindowRect(window, &area);
  return area;
}

std::string text_of(const RECT& area) {
  return std::to_string(area.left) + "," + std::to_string(area.top) + " " +
         std::to_string(area.right - area.left) + "x" + std::to_string(area.bottom - area.top);
}

std::string text_of(const std::optional<Area>& area) {
  if (!area) return "none";
  return std::to_string(area->x) + "," + std::to_string(area->y) + " " +
         std::to_string(area->width) + "x" + std::to_string(area->height);
}

class WindowsWindow : public ::testing::Test {
 protected:
  void TearDown() override {
    window_.reset();
    // A press a test left would start the next one's drag.
    release_button();
  }

  static window::Options options(int width = 1280, int height = 800) {
    window::Options made;
    made.title = "Ортег";
    made.width = width;
    made.height = height;
    return made;
  }

  // Makes the window with a view of the log's; false (with the failure added) when it failed.
  bool make(const window::Options& given) {
    auto made = create_window(
        given, web_view::Options{},
        [this](HWND parent,
               web_view::Options) -> std::expected<std::unique_ptr<HostedView>, ViewError> {
          log_.parent = parent;
          return std::make_unique<FakeView>(log_);
        },
        class_);
    if (!made) {
      ADD_FAILURE() << made.error().text;
      return false;
    }
    window_ = std::move(*made);
    window_->set_event_handler([this](Event event) { events_.push_back(event); });
    return true;
  }

  [[nodiscard]] HWND hwnd() const { return static_cast<HWND>(window_->native()); }

  int count(Event event) const {
    return static_cast<int>(std::count(events_.begin(), events_.end(), event));
  }

  static void press_at(int x, int y) {
    ::SetCursorPos(x, y);
    INPUT down{};
    down.type = INPUT_MOUSE;
    down.mi.dwFlags = MOUSEEVENTF_LEFTDOWN;
    ::SendInput(1, &down, sizeof(down));
  }
  static void release_button() {
    if ((::GetAsyncKeyState(VK_LBUTTON) & 0x8000) == 0) return;
    INPUT up{};
    up.type = INPUT_MOUSE;
    up.mi.dwFlags = MOUSEEVENTF_LEFTUP;
    ::SendInput(1, &up, sizeof(up));
  }

  const std::wstring class_ = testing::fresh_name(L"window");
  ViewLog log_;
  std::vector<Event> events_;
  std::unique_ptr<window::Window> window_;
};

TEST_F(WindowsWindow, IsMadeHiddenFramelessAtItsSizeWithTheViewInItsClientArea) {
  ASSERT_TRUE(make(options(640, 400)));
  EXPECT_FALSE(window_->visible());
  EXPECT_FALSE(window_->minimized());
  EXPECT_EQ(log_.parent, hwnd());
  const auto style = static_cast<DWORD>(::GetWindowLongPtrW(hwnd(), GWL_STYLE));
  EXPECT_NE(style & WS_POPUP, 0U);
  EXPECT_EQ(style & (WS_CAPTION | WS_THICKFRAME), 0U) << "the page draws the caption";
  wchar_t type[256] = {};
  ::GetClassNameW(hwnd(), type, 256);
  EXPECT_EQ(std::wstring(type), class_);
  const UINT dpi = ::GetDpiForWindow(hwnd());
  RECT client{};
  ::GetClientRect(hwnd(), &client);
  EXPECT_EQ(client.right, static_cast<LONG>(640 * dpi / 96));
  EXPECT_EQ(client.bottom, static_cast<LONG>(400 * dpi / 96));
  EXPECT_EQ(text_of(log_.bounds), text_of(client));
  EXPECT_EQ(log_.visible, std::optional<bool>(false));
}

// The system's message box once one is shown (from another thread than the one showing it);
// null when none came within the bound.
HWND wait_for_message_box() {
  const ULONGLONG end = ::GetTickCount64() + kBound;
  HWND box = nullptr;
  while (box == nullptr && ::GetTickCount64() < end) {
    box = ::FindWindowW(L"#32770", nullptr);
    if (box == nullptr) ::Sleep(20);
  }
  return box;
}

// The window says what the view lacked, which the program tells the player.
TEST_F(WindowsWindow, AViewThatCannotBeMadeFailsTheWindowAndLeavesNoWindow) {
  for (const auto lack :
       {web_view::Lack::kRuntime, web_view::Lack::kLoader, web_view::Lack::kNothing}) {
    SCOPED_TRACE(static_cast<int>(lack));
    auto made = create_window(
        options(), web_view::Options{},
        [lack](HWND, web_view::Options) -> std::expected<std::unique_ptr<HostedView>, ViewError> {
          return std::unexpected(ViewError{.text = "no view", .lack = lack});
        },
        class_);
    ASSERT_FALSE(made);
    EXPECT_EQ(made.error().text, "the web view could not be made: no view");
    EXPECT_EQ(made.error().lack, lack);
    EXPECT_EQ(::FindWindowW(class_.c_str(), nullptr), nullptr);
  }
}

// What a message box shows, read by the player's thread.
struct BoxSeen {
  std::wstring caption, body, first, second;
  HWND owner = nullptr;
};

BoxSeen read_box(HWND box) {
  BoxSeen seen;
  wchar_t text[512] = {};
  ::GetWindowTextW(box, text, 512);
  seen.caption = text;
  text[0] = L'\0';
  ::GetDlgItemTextW(box, 0xFFFF, text, 512);  // the box's text
  seen.body = text;
  text[0] = L'\0';
  ::GetDlgItemTextW(box, IDOK, text, 512);
  seen.first = text;
  text[0] = L'\0';
  ::GetDlgItemTextW(box, IDCANCEL, text, 512);
  seen.second = text;
  seen.owner = ::GetWindow(box, GW_OWNER);
  return seen;
}

// A message with no window behind it (the window could not be made, or the start failed before
// it): its own title and buttons, no owner, and the call returns once it was ended, saying how.
// While it is up the program has a hidden window of the launcher's class (here the test's own),
// by which an installer finds a launcher: its close ends the message too.
TEST_F(WindowsWindow, AMessageAloneSaysHowItEnded) {
  using window::MessageEnd;
  struct Case {
    const char* name;
    std::string link;
    std::function<void(HWND box)> end;
    MessageEnd ended;
  };
  const std::vector<Case> cases = {
      {"its one button", "", [](HWND box) { ::PostMessageW(box, WM_COMMAND, IDOK, 0); },
       MessageEnd::kClosed},
      {"its link", "Скачать", [](HWND box) { ::PostMessageW(box, WM_COMMAND, IDOK, 0); },
       MessageEnd::kLink},
      {"its close button beside the link", "Скачать",
       [](HWND box) { ::PostMessageW(box, WM_COMMAND, IDCANCEL, 0); }, MessageEnd::kClosed},
      {"its frame's close", "Скачать", [](HWND box) { ::PostMessageW(box, WM_CLOSE, 0, 0); },
       MessageEnd::kClosed},
      {"the installer's close of the launcher's window", "Скачать",
       [this](HWND) {
         const HWND held = ::FindWindowW(class_.c_str(), nullptr);
         if (held != nullptr && ::IsWindowVisible(held) == FALSE) {
           ::PostMessageW(held, WM_CLOSE, 0, 0);
         }
       },
       MessageEnd::kEnded},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    BoxSeen seen;
    bool found = false;
    std::thread player([&] {
      const HWND box = wait_for_message_box();
      if (box == nullptr) return;
      found = true;
      seen = read_box(box);
      test.end(box);
    });
    const MessageEnd ended = message_alone_as({.title = "Ортег: не найден WebView2",
                                               .text = "Установите его и запустите лаунчер снова.",
                                               .button = "Закрыть",
                                               .link = test.link},
                                              class_);
    player.join();
    ASSERT_TRUE(found) << "no message box";
    EXPECT_EQ(ended, test.ended);
    EXPECT_EQ(narrow(seen.caption), "Ортег: не найден WebView2");
    EXPECT_EQ(narrow(seen.body), "Установите его и запустите лаунчер снова.");
    if (test.link.empty()) {
      EXPECT_EQ(narrow(seen.first), "Закрыть");
    } else {
      EXPECT_EQ(narrow(seen.first), test.link);
      EXPECT_EQ(narrow(seen.second), "Закрыть");
    }
    EXPECT_EQ(seen.owner, nullptr) << "a box of the task bar's own";
    EXPECT_EQ(::FindWindowW(class_.c_str(), nullptr), nullptr) << "its hidden window outlived it";
  }
  // Asked to end while none is shown (a second start came first): the next one ends at once. A
  // box shown all the same is closed, so that the test ends.
  std::atomic<bool> returned = false, shown = false;
  std::thread guard([&] {
    while (!returned) {
      if (const HWND box = ::FindWindowW(L"#32770", nullptr)) {
        shown = true;
        ::PostMessageW(box, WM_CLOSE, 0, 0);
      }
      ::Sleep(20);
    }
  });
  window::end_message_alone();
  const MessageEnd ended =
      message_alone_as({.title = "Ортег", .text = "…", .button = "Закрыть"}, class_);
  returned = true;
  guard.join();
  EXPECT_EQ(ended, MessageEnd::kEnded);
  EXPECT_FALSE(shown);
}

TEST_F(WindowsWindow, ShowsMinimizesAndRestoresWithItsEvents) {
  ASSERT_TRUE(make(options(640, 400)));
  window_->show();
  pump();
  EXPECT_TRUE(window_->visible());
  EXPECT_GE(count(Event::kSizeChanged), 1);
  EXPECT_EQ(log_.visible, std::optional<bool>(true));

  events_.clear();
  window_->minimize();
  ASSERT_TRUE(pump_until([&] { return window_->minimized(); }));
  EXPECT_GE(count(Event::kSizeChanged), 1) << "a change of the minimized state";
  EXPECT_EQ(log_.visible, std::optional<bool>(false)) << "a minimized page need not paint";

  events_.clear();
  window_->restore();
  ASSERT_TRUE(pump_until([&] { return !window_->minimized(); }));
  EXPECT_TRUE(window_->visible());
  EXPECT_GE(count(Event::kSizeChanged), 1);
  EXPECT_EQ(log_.visible, std::optional<bool>(true));
  RECT client{};
  ::GetClientRect(hwnd(), &client);
  EXPECT_EQ(text_of(log_.bounds), text_of(client));
}

TEST_F(WindowsWindow, FocusComesAndGoesWithActivationAndReachesTheView) {
  ASSERT_TRUE(make(options(640, 400)));
  window_->show_and_focus();
  ASSERT_TRUE(pump_until([&] { return count(Event::kFocusGained) >= 1; }));
  EXPECT_EQ(::GetForegroundWindow(), hwnd());
  EXPECT_GE(log_.focused, 1) << "the page takes the keys of an active window";
  // Another window of the program takes the activation.
  HWND other = ::CreateWindowExW(0, L"STATIC", L"other", WS_POPUP | WS_VISIBLE, 0, 0, 50, 50,
                                 nullptr, nullptr, nullptr, nullptr);
  ASSERT_NE(other, nullptr);
  ::SetForegroundWindow(other);
  EXPECT_TRUE(pump_until([&] { return count(Event::kFocusLost) >= 1; }));
  ::DestroyWindow(other);
}

// However a close comes, it is reported once and the window stays: the program decides.
TEST_F(WindowsWindow, ACloseIsReportedAndNeverCarriedOut) {
  struct Case {
    const char* name;
    std::function<void(window::Window&, HWND)> ask;
  };
  const std::vector<Case> cases = {
      {"post_close", [](window::Window& window, HWND) { window.post_close(); }},
      // The installer's request to a running launcher.
      {"WM_CLOSE from another program",
       [](window::Window&, HWND window) { ::PostMessageW(window, WM_CLOSE, 0, 0); }},
      // Alt+F4 and the task bar's Close.
      {"the system menu's Close",
       [](window::Window&, HWND window) { ::PostMessageW(window, WM_SYSCOMMAND, SC_CLOSE, 0); }},
  };
  ASSERT_TRUE(make(options(640, 400)));
  window_->show();
  pump();
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    events_.clear();
    test.ask(*window_, hwnd());
    EXPECT_EQ(count(Event::kCloseAsked), 0) << "reported once the caller returned";
    ASSERT_TRUE(pump_until([&] { return count(Event::kCloseAsked) == 1; }));
    pump();
    EXPECT_EQ(count(Event::kCloseAsked), 1);
    EXPECT_TRUE(::IsWindow(hwnd()));
    EXPECT_TRUE(window_->visible());
  }
}

// What the program does with a close (with a work running it minimizes or reveals; without one
// it ends) is its own: the window waits for it in each case.
TEST_F(WindowsWindow, TheProgramsAnswerToACloseIsCarriedOutOnTheWindow) {
  ASSERT_TRUE(make(options(640, 400)));
  window_->show();
  pump();
  bool minimize = true;
  bool ended = false;
  window_->set_event_handler([&](Event event) {
    if (event != Event::kCloseAsked) return;
    if (minimize) {
      window_->minimize();  // a game runs
    } else {
      ended = true;  // nothing runs: the program ends, and drops its window
    }
  });
  window_->post_close();
  ASSERT_TRUE(pump_until([&] { return window_->minimized(); }));
  EXPECT_TRUE(::IsWindow(hwnd()));
  minimize = false;
  window_->post_close();
  ASSERT_TRUE(pump_until([&] { return ended; }));
  const HWND held = hwnd();
  EXPECT_TRUE(::IsWindow(held));
  window_.reset();
  EXPECT_FALSE(::IsWindow(held));
}

// The fit's numbers at a scale and on a screen: run by TheWorkAreaAndTheSizeAreInLogicalPixels
// in a process of its own at that scale, in a desktop of that size.
TEST(WindowsWindowChild, Fit) {
  const auto out = own_argument("orteg-out");
  const auto plan = own_argument("orteg-plan");
  if (!out || !plan) {
    GTEST_SKIP() << "run at each scale by WindowsWindow.TheWorkAreaAndTheSizeAreInLogicalPixels";
  }
  ViewLog log;
  window::Options given;
  given.title = "Ортег";
  given.width = 1280;
  given.height = 800;
  auto made = create_window(
      given, web_view::Options{},
      [&log](HWND, web_view::Options) -> std::expected<std::unique_ptr<HostedView>, ViewError> {
        return std::make_unique<FakeView>(log);
      },
      testing::fresh_name(L"fit"));
  ASSERT_TRUE(made) << made.error().text;
  window::Window& window = **made;
  const HWND native = static_cast<HWND>(window.native());
  std::ostringstream report;
  report << "dpi " << ::GetDpiForWindow(native) << "\n";
  report << "made " << text_of(rect_of(native)) << "\n";
  report << "work " << text_of(window.work_area()) << "\n";
  int x = 0, y = 0, width = 0, height = 0;
  std::istringstream(*plan) >> x >> y >> width >> height;
  window.resize(width, height);
  window.move(x, y);
  window.show();
  report << "fitted " << text_of(rect_of(native)) << "\n";
  report << "view " << text_of(log.bounds) << "\n";
  testing::report_line(testing::wide(*out), report.str());
}

// The scale Wine gives every program that starts while it is set, restored after the test.
class LogPixels {
 public:
  explicit LogPixels(DWORD dpi) {
    DWORD value = 0, size = sizeof(value);
    if (::RegGetValueW(HKEY_CURRENT_USER, kKey, kName, RRF_RT_REG_DWORD, nullptr, &value, &size) ==
        ERROR_SUCCESS) {
      old_ = value;
    }
    ::RegSetKeyValueW(HKEY_CURRENT_USER, kKey, kName, REG_DWORD, &dpi, sizeof(dpi));
  }
  ~LogPixels() {
    if (old_) {
      ::RegSetKeyValueW(HKEY_CURRENT_USER, kKey, kName, REG_DWORD, &*old_, sizeof(*old_));
    } else {
      ::RegDeleteKeyValueW(HKEY_CURRENT_USER, kKey, kName);
    }
  }
  LogPixels(const LogPixels&) = delete;
  LogPixels& operator=(const LogPixels&) = delete;

 private:
  static constexpr const wchar_t* kKey = L"Control Panel\\Desktop";
  static constexpr const wchar_t* kName = L"LogPixels";
  std::optional<DWORD> old_;
};

TEST(WindowsWindowFit, TheWorkAreaAndTheSizeAreInLogicalPixels) {
  struct Case {
    DWORD dpi;
    const char* screen;  // the desktop's size in physical pixels
    const char* plan;    // what the fit asks for this work area: x y width height, logical
    std::string expected;
  };
  // The plans are the shared fit's for these work areas: none at 96 on 1280 × 1024 (the window
  // keeps its 1280 × 800), 0.8 at 120, 853 / 1280 at 144, 0.625 on 800 × 600.
  const std::vector<Case> cases = {
      {96, "1280x1024", "0 112 1280 800",
       "dpi 96\nmade 0,112 1280x800\nwork 0,0 1280x1024\nfitted 0,112 1280x800\n"
       "view 0,0 1280x800\n"},
      {120, "1280x1024", "0 89 1024 640",
       "dpi 120\nmade -160,12 1600x1000\nwork 0,0 1024x819\nfitted 0,111 1280x800\n"
       "view 0,0 1280x800\n"},
      // 1280 / 1.5 is 853.3: the area is rounded in, and the window's 853 back out fills it.
      {144, "1280x1024", "0 74 853 533",
       "dpi 144\nmade -320,-88 1920x1200\nwork 0,0 853x682\nfitted 0,111 1280x800\n"
       "view 0,0 1280x800\n"},
      {96, "800x600", "0 50 800 500",
       "dpi 96\nmade -240,-100 1280x800\nwork 0,0 800x600\nfitted 0,50 800x500\nview 0,0 "
       "800x500\n"},
  };
  platform::testing::Scratch scratch("window");
  ASSERT_FALSE(scratch.path().empty());
  int number = 0;
  for (const Case& test : cases) {
    SCOPED_TRACE(std::to_string(test.dpi) + " dpi on " + test.screen);
    const auto out = scratch.path() / ("fit-" + std::to_string(++number) + ".txt");
    LogPixels scale(test.dpi);
    // A virtual desktop of Wine's of that size, whatever the display's.
    const std::string desktop =
        "/desktop=" + narrow(testing::fresh_name(L"desktop")) + "," + test.screen;
    const auto log = scratch.path() / ("fit-" + std::to_string(number) + ".log");
    Child child({"C:\\windows\\explorer.exe", desktop}, "WindowsWindowChild.Fit",
                {"--orteg-out=" + narrow(out.wstring()), std::string("--orteg-plan=") + test.plan},
                log);
    ASSERT_NE(child.handle(), nullptr);
    ASSERT_TRUE(pump_until([&] { return testing::read_file(out).ends_with("\n\n"); }))
        << testing::read_file(log);
    EXPECT_EQ(testing::read_file(out), test.expected + "\n");
    EXPECT_EQ(child.wait(), std::optional<DWORD>(0));
  }
}

TEST_F(WindowsWindow, DragsWithThePointerFromAPressOfTheMainButton) {
  window::Options given = options(400, 300);
  given.centered = false;
  ASSERT_TRUE(make(given));
  window_->move(100, 100);
  window_->show_and_focus();
  pump();
  const RECT before = rect_of(hwnd());
  const int scale = static_cast<int>(::GetDpiForWindow(hwnd()));
  const int x = before.left + 50 * scale / 96, y = before.top + 50 * scale / 96;

  // No press: nothing moves and no move starts.
  window_->start_drag();
  pump();
  EXPECT_EQ(text_of(rect_of(hwnd())), text_of(before));

  press_at(x, y);
  ASSERT_TRUE(pump_until([] { return (::GetAsyncKeyState(VK_LBUTTON) & 0x8000) != 0; }));
  const DWORD loop_thread = ::GetCurrentThreadId();
  std::atomic<bool> moved = false, entered = false;
  std::thread player([&] {
    // The system's move runs its own loop on the window's thread once the drag started.
    GUITHREADINFO info{};
    info.cbSize = sizeof(info);
    const ULONGLONG end = ::GetTickCount64() + kBound;
    while (::GetTickCount64() < end) {
      if (::GetGUIThreadInfo(loop_thread, &info) != FALSE && (info.flags & GUI_INMOVESIZE) != 0) {
        entered = true;
        break;
      }
      ::Sleep(20);
    }
    for (int step = 1; step <= 4; ++step) {
      ::SetCursorPos(x + 15 * step, y + 10 * step);
      INPUT move{};
      move.type = INPUT_MOUSE;
      move.mi.dwFlags = MOUSEEVENTF_MOVE;
      ::SendInput(1, &move, sizeof(move));
      ::Sleep(20);
    }
    release_button();
    moved = true;
  });
  window_->start_drag();
  pump_until([&] { return moved.load(); });
  player.join();
  pump();
  if (!entered) GTEST_SKIP() << "Wine started no move of the window from the press";
  const RECT after = rect_of(hwnd());
  EXPECT_EQ(after.left - before.left, 60);
  EXPECT_EQ(after.top - before.top, 40);
  EXPECT_EQ(after.right - after.left, before.right - before.left);
}

// The program's own message: shown over the window once the caller returned, its button named
// as the program says, and answered once however the player ends it.
TEST_F(WindowsWindow, AMessageIsShownOverTheWindowAndAnsweredOnce) {
  struct Case {
    const char* name;
    std::function<void(HWND box)> end;
  };
  const std::vector<Case> cases = {
      {"its button", [](HWND box) { ::PostMessageW(box, WM_COMMAND, IDOK, 0); }},
      {"its close", [](HWND box) { ::PostMessageW(box, WM_CLOSE, 0, 0); }},
  };
  ASSERT_TRUE(make(options(640, 400)));
  window_->show();
  pump();
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    int answered = 0;
    std::atomic<HWND> seen = nullptr;
    std::wstring caption, button, owner_class;
    std::thread player([&] {
      const HWND box = wait_for_message_box();
      if (box == nullptr) return;
      wchar_t text[256] = {};
      ::GetWindowTextW(box, text, 256);
      caption = text;
      ::GetDlgItemTextW(box, IDOK, text, 256);
      button = text;
      seen = ::GetWindow(box, GW_OWNER);
      test.end(box);
    });
    // The player is there before the message: a box shown inside the call would be ended too.
    window_->message({.title = "Окно лаунчера перестало работать",
                      .text = "Закройте лаунчер и запустите его снова.",
                      .button = "Закрыть"},
                     [&] { ++answered; });
    EXPECT_EQ(answered, 0) << "shown once the caller returned";
    EXPECT_TRUE(pump_until([&] { return answered > 0; }));
    player.join();
    pump();
    EXPECT_EQ(answered, 1);
    EXPECT_EQ(seen.load(), hwnd()) << "owned by the window";
    EXPECT_EQ(narrow(caption), "Ортег");
    EXPECT_EQ(narrow(button), "Закрыть");
  }
}

TEST_F(WindowsWindow, TheIconIsGivenAtTheSizesTheSystemAsks) {
  ASSERT_TRUE(make(options(640, 400)));
  // Red at 16, green at 32, blue at 48; and a picture that is not whole, left out.
  const auto picture = [](int size, std::uint8_t red, std::uint8_t green, std::uint8_t blue) {
    window::Picture made{size, {}};
    for (int at = 0; at < size * size; ++at)
      made.rgba.insert(made.rgba.end(), {red, green, blue, 255});
    return made;
  };
  window::Picture broken = picture(20, 9, 9, 9);
  broken.rgba.pop_back();
  window_->set_icon(
      {picture(16, 255, 0, 0), picture(32, 0, 255, 0), picture(48, 0, 0, 255), broken});
  const UINT dpi = ::GetDpiForWindow(hwnd());
  struct Case {
    WPARAM which;
    int wanted;
  };
  for (const Case& test : {Case{ICON_BIG, ::GetSystemMetricsForDpi(SM_CXICON, dpi)},
                           Case{ICON_SMALL, ::GetSystemMetricsForDpi(SM_CXSMICON, dpi)}}) {
    SCOPED_TRACE(test.wanted);
    auto icon = reinterpret_cast<HICON>(::SendMessageW(hwnd(), WM_GETICON, test.which, 0));
    ASSERT_NE(icon, nullptr);
    ICONINFO info{};
    ASSERT_TRUE(::GetIconInfo(icon, &info));
    BITMAP bitmap{};
    ::GetObjectW(info.hbmColor, sizeof(bitmap), &bitmap);
    const int expected = test.wanted <= 16 ? 16 : test.wanted <= 32 ? 32 : 48;
    EXPECT_EQ(bitmap.bmWidth, expected);
    // Its colour is the picture's of that size.
    HDC screen = ::GetDC(nullptr);
    BITMAPINFO format{};
    format.bmiHeader.biSize = sizeof(format.bmiHeader);
    format.bmiHeader.biWidth = bitmap.bmWidth;
    format.bmiHeader.biHeight = -bitmap.bmHeight;
    format.bmiHeader.biPlanes = 1;
    format.bmiHeader.biBitCount = 32;
    format.bmiHeader.biCompression = BI_RGB;
    std::vector<std::uint8_t> pixels(static_cast<std::size_t>(bitmap.bmWidth) * bitmap.bmHeight *
                                     4);
    ::GetDIBits(screen, info.hbmColor, 0, bitmap.bmHeight, pixels.data(), &format, DIB_RGB_COLORS);
    ::ReleaseDC(nullptr, screen);
    ::DeleteObject(info.hbmColor);
    ::DeleteObject(info.hbmMask);
    const std::vector<std::uint8_t> first(pixels.begin(),
                                          pixels.begin() + 4);  // blue green red alpha
    const std::vector<std::uint8_t> wanted =
        expected == 16   ? std::vector<std::uint8_t>{0, 0, 255, 255}
        : expected == 32 ? std::vector<std::uint8_t>{0, 255, 0, 255}
                         : std::vector<std::uint8_t>{255, 0, 0, 255};
    EXPECT_EQ(first, wanted);
  }
}

TEST_F(WindowsWindow, AVeiledWindowIsShownOutOfReachUntilItIsUnveiled) {
  ASSERT_TRUE(make(options(640, 400)));
  HWND other = ::CreateWindowExW(0, L"STATIC", L"other", WS_POPUP | WS_VISIBLE, 0, 0, 50, 50,
                                 nullptr, nullptr, nullptr, nullptr);
  ASSERT_NE(other, nullptr);
  ::SetForegroundWindow(other);
  pump();
  window_->show_veiled();
  pump();
  EXPECT_TRUE(window_->veiled());
  EXPECT_TRUE(window_->visible()) << "shown as far as the view can tell, so that it paints";
  EXPECT_EQ(log_.visible, std::optional<bool>(true));
  const auto veiled = static_cast<DWORD>(::GetWindowLongPtrW(hwnd(), GWL_EXSTYLE));
  EXPECT_NE(veiled & WS_EX_TOOLWINDOW, 0U) << "no place in the task bar";
  EXPECT_NE(veiled & WS_EX_NOACTIVATE, 0U) << "no activation";
  EXPECT_NE(::GetForegroundWindow(), hwnd());

  events_.clear();
  const int hidden = log_.hidden;
  window_->unveil();
  pump();
  EXPECT_FALSE(window_->veiled());
  EXPECT_TRUE(window_->visible());
  const auto unveiled = static_cast<DWORD>(::GetWindowLongPtrW(hwnd(), GWL_EXSTYLE));
  EXPECT_EQ(unveiled & (WS_EX_TOOLWINDOW | WS_EX_NOACTIVATE), 0U);
  EXPECT_EQ(::GetForegroundWindow(), hwnd());
  EXPECT_EQ(log_.visible, std::optional<bool>(true));
  EXPECT_EQ(log_.hidden, hidden) << "the view never saw the window hidden";
  // Shown all along: the program hears of it once, not of a hiding between.
  EXPECT_EQ(count(Event::kSizeChanged), 1);
  ::DestroyWindow(other);
}

TEST_F(WindowsWindow, TheVeilIsTheCloakOfTheWindowManager) {
  ASSERT_TRUE(make(options(640, 400)));
  window_->show_veiled();
  DWORD cloaked = 0;
  const HRESULT asked = ::DwmGetWindowAttribute(hwnd(), DWMWA_CLOAKED, &cloaked, sizeof(cloaked));
  if (FAILED(asked) || cloaked == 0) {
    GTEST_SKIP() << "this system's window manager does not cloak (Wine: DWMWA_CLOAK does nothing)";
  }
  window_->unveil();
  ::DwmGetWindowAttribute(hwnd(), DWMWA_CLOAKED, &cloaked, sizeof(cloaked));
  EXPECT_EQ(cloaked, 0U);
}

TEST_F(WindowsWindow, AChangeOfScaleTakesTheSystemsSuggestedPlace) {
  ASSERT_TRUE(make(options(640, 400)));
  window_->show();
  pump();
  RECT suggested{30, 40, 30 + 960, 40 + 600};
  ::SendMessageW(hwnd(), WM_DPICHANGED, MAKEWPARAM(144, 144), reinterpret_cast<LPARAM>(&suggested));
  EXPECT_EQ(text_of(rect_of(hwnd())), "30,40 960x600");
  EXPECT_EQ(text_of(log_.bounds), "0,0 960x600");
}

}  // namespace
}  // namespace desktop::windows
