// The loop and the single-instance guard on Windows: the main thread's message loop, a hidden
// top-level window of the loop's own that takes the posted tasks, the hand-over of a second start
// and the system's end of the session, and a named mutex as the guard.
//
// Posted tasks wait in one queue of this module's own (the one state it keeps for the process, so
// that `post` works before a loop is open and from any thread); a posted message wakes the loop's
// window, at most one on its way at a time, so that a burst of tasks never fills the thread's
// message queue. Tasks run in the order they were posted, each popped only when the one before it
// has run: a task that runs a modal loop of its own (a message box) lets the later ones run inside
// it, still in order. The queue's lock is never held while a task runs.
//
// A second start finds the mutex held, finds the first copy's loop window by its class, allows
// that process to come to the foreground (a start by the player may give the foreground on; the
// first copy cannot take it) and sends it WM_COPYDATA; the first copy runs `again` on its loop,
// later, never inside the second start's call. The first copy makes its window before it claims
// the mutex, so a held mutex without a window is a copy that is ending: the second start tries
// again for a while. So it does when the first copy declines (it answers kDeclined, and runs
// `asked` on its loop, later): that copy is ending, and its mutex goes with it.
//
// The end of the session comes in two messages. WM_QUERYENDSESSION only asks: another program
// may still cancel the end, and the session then goes on with the launcher in it, so the answer
// is `exit_asked`'s and nothing ends; the session waits, the system naming the program, when the
// program kept running to ask the player first (a work runs). WM_ENDSESSION says whether the
// session ends: when it does, the system may end the process as soon as the message returns, so
// the program's shutdown (`session_end`) runs inside it; when it does not, nothing changes.
#include "desktop/loop.h"

#include "desktop/windows/wide.h"

#include <objbase.h>

#include <fmt/format.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <utility>

#include "desktop/windows/launcher_names.h"
#include "desktop/windows/loop_names.h"
#include "platform/host.h"
#include "platform/windows/process_line.h"

namespace desktop::loop {
namespace {

namespace text {
constexpr std::string_view kNoWindow = "the loop's window could not be made: {}";
constexpr std::string_view kNoGuard = "the single-instance guard could not be made: {}";
constexpr std::string_view kNoAnswer = "another copy of the program runs but does not answer";
constexpr wchar_t kLoopClassSuffix[] = L".loop";
}  // namespace text

constexpr UINT kWake = WM_APP + 1;   // tasks wait in the queue
constexpr UINT kQuit = WM_APP + 2;   // `quit` from any thread
constexpr UINT kAgain = WM_APP + 3;  // a second start handed over
constexpr UINT kAsked = WM_APP + 4;  // a second start asked a copy that declines
// What a second start's WM_COPYDATA carries, so that another program's data is not taken for it.
constexpr ULONG_PTR kHandOver = 0x4f525447;
// The first copy's answers to it: TRUE, taken; kDeclined, not taken (that copy is ending).
constexpr LRESULT kDeclined = 2;
// How long a second start waits for the first copy: for its answer, and for its window when the
// first copy is ending.
constexpr UINT kAnswerMs = 10'000;
constexpr int kAttempts = 50;
constexpr DWORD kAttemptMs = 100;

// The queue of posted tasks (see the top of the file).
struct Posted {
  std::mutex lock;
  std::deque<Task> tasks;
  HWND window = nullptr;  // the open loop's window
  bool woken = false;     // a kWake is on its way to `window`
};

Posted& posted() {
  // Never destroyed: a thread may post while the process ends.
  static Posted* queue = new Posted;
  return *queue;
}

// With the lock held.
void wake(Posted& queue) {
  if (queue.window != nullptr && !queue.woken &&
      ::PostMessageW(queue.window, kWake, 0, 0) != FALSE) {
    queue.woken = true;
  }
}

// Runs the tasks that waited when the wake came; later ones get a wake of their own.
void run_posted() {
  Posted& queue = posted();
  std::size_t count = 0;
  {
    const std::scoped_lock held(queue.lock);
    queue.woken = false;
    count = queue.tasks.size();
  }
  for (std::size_t ran = 0; ran < count; ++ran) {
    Task task;
    {
      const std::scoped_lock held(queue.lock);
      // A task that ran a modal loop may have let the rest run inside it.
      if (queue.tasks.empty()) break;
      task = std::move(queue.tasks.front());
      queue.tasks.pop_front();
    }
    if (task) task();
  }
  const std::scoped_lock held(queue.lock);
  if (!queue.tasks.empty()) wake(queue);
}

// The loop's thread in a single-threaded COM apartment for the loop's life: the web view's runtime
// and the system's dialogs are COM objects that call back on the thread that made them.
class Apartment {
 public:
  Apartment()
      : entered_(SUCCEEDED(
            ::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE))) {}
  Apartment(const Apartment&) = delete;
  Apartment& operator=(const Apartment&) = delete;
  ~Apartment() {
    if (entered_) ::CoUninitialize();
  }

 private:
  // False when the thread was in another apartment already (the view then says so).
  bool entered_;
};

class WindowsLoop final : public Loop {
 public:
  explicit WindowsLoop(windows::LoopNames names) : names_(std::move(names)) {}
  WindowsLoop(const WindowsLoop&) = delete;
  WindowsLoop& operator=(const WindowsLoop&) = delete;
  ~WindowsLoop() override { let_go(); }

  // Makes the loop's window and gives it the queue.
  std::expected<void, Error> make_window() {
    WNDCLASSEXW type{};
    type.cbSize = sizeof(type);
    type.lpfnWndProc = &WindowsLoop::procedure;
    type.hInstance = ::GetModuleHandleW(nullptr);
    type.lpszClassName = names_.window_class.c_str();
    // Made once a process; a later loop of the process finds it made.
    if (::RegisterClassExW(&type) == 0 && ::GetLastError() != ERROR_CLASS_ALREADY_EXISTS) {
      return std::unexpected(
          Error{fmt::format(text::kNoWindow, windows::message(::GetLastError()))});
    }
    // Top-level, never shown: the end of the session is told to top-level windows alone.
    window_ = ::CreateWindowExW(WS_EX_TOOLWINDOW, names_.window_class.c_str(), L"", WS_POPUP, 0, 0,
                                0, 0, nullptr, nullptr, type.hInstance, this);
    if (window_ == nullptr) {
      return std::unexpected(
          Error{fmt::format(text::kNoWindow, windows::message(::GetLastError()))});
    }
    Posted& queue = posted();
    const std::scoped_lock held(queue.lock);
    queue.window = window_;
    queue.woken = false;
    if (!queue.tasks.empty()) wake(queue);
    return {};
  }

  std::expected<bool, Error> claim() override {
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
      HANDLE mutex = ::CreateMutexW(nullptr, FALSE, names_.mutex.c_str());
      const DWORD code = ::GetLastError();
      if (mutex != nullptr && code != ERROR_ALREADY_EXISTS) {
        guard_ = platform::windows::OwnedHandle(mutex);
        return true;
      }
      if (mutex != nullptr) ::CloseHandle(mutex);
      // Held by a copy of another user's rights in this session: a copy all the same.
      if (mutex == nullptr && code != ERROR_ACCESS_DENIED) {
        return std::unexpected(Error{fmt::format(text::kNoGuard, windows::message(code))});
      }
      if (hand_over()) {
        handed_over_ = true;
        return false;
      }
      ::Sleep(kAttemptMs);
    }
    return std::unexpected(Error{.text = std::string(text::kNoAnswer), .silent_copy = true});
  }

  void set_exit_asked(std::function<bool()> handler) override { exit_asked_ = std::move(handler); }

  void set_session_end(Task ending) override { session_end_ = std::move(ending); }

  void decline_hand_over(Task asked) override {
    declined_ = true;
    asked_ = std::move(asked);
  }

  int run(Task started, Task again) override {
    // A start that handed over ends here, as the first copy's own.
    if (handed_over_) return 0;
    again_ = std::move(again);
    if (started) started();
    MSG message{};
    int got = 0;
    while ((got = ::GetMessageW(&message, nullptr, 0, 0)) > 0) {
      ::TranslateMessage(&message);
      ::DispatchMessageW(&message);
    }
    return got == 0 ? static_cast<int>(message.wParam) : 1;
  }

  void quit() override {
    quitting_ = true;
    if (window_ != nullptr) ::PostMessageW(window_, kQuit, 0, 0);
  }

  void restart(const std::vector<std::string>& args) override {
    // The new process must find the guard free, and no window to hand over to.
    let_go();
    const auto program = platform::host::program_path();
    if (!program) return;
    const std::wstring path = program->wstring();
    std::wstring line = args.empty() ? windows::wide(platform::process::command_line(
                                           {platform::text_path::text_of(program->u16string())}))
                                     : windows::wide(platform::process::command_line(args));
    STARTUPINFOW startup{};
    startup.cb = sizeof(startup);
    PROCESS_INFORMATION started{};
    // It takes this process's place: it leaves a job this one runs in where the job allows.
    const auto start = [&](DWORD flags) {
      return ::CreateProcessW(path.c_str(), line.data(), nullptr, nullptr, FALSE, flags, nullptr,
                              nullptr, &startup, &started) != FALSE;
    };
    if (!start(CREATE_BREAKAWAY_FROM_JOB) &&
        (::GetLastError() != ERROR_ACCESS_DENIED || !start(0))) {
      return;
    }
    ::CloseHandle(started.hThread);
    ::CloseHandle(started.hProcess);
    std::fflush(nullptr);
    std::_Exit(0);
  }

 private:
  static LRESULT CALLBACK procedure(HWND window, UINT message, WPARAM w, LPARAM l) {
    if (message == WM_NCCREATE) {
      const auto* made = reinterpret_cast<const CREATESTRUCTW*>(l);
      ::SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(made->lpCreateParams));
    }
    auto* self = reinterpret_cast<WindowsLoop*>(::GetWindowLongPtrW(window, GWLP_USERDATA));
    if (self == nullptr) return ::DefWindowProcW(window, message, w, l);
    switch (message) {
      case kWake:
        run_posted();
        return 0;
      case kQuit:
        ::PostQuitMessage(0);
        return 0;
      case kAgain:
        if (self->again_) {
          const auto again = self->again_;
          again();
        }
        return 0;
      case kAsked:
        if (self->asked_) {
          const auto asked = self->asked_;
          asked();
        }
        return 0;
      case WM_COPYDATA: {
        const auto* data = reinterpret_cast<const COPYDATASTRUCT*>(l);
        if (data == nullptr || data->dwData != kHandOver) return FALSE;
        // Answered at once; the first copy's window comes forward on the loop, later.
        ::PostMessageW(window, self->declined_ ? kAsked : kAgain, 0, 0);
        return self->declined_ ? kDeclined : TRUE;
      }
      case WM_QUERYENDSESSION:
        if (self->quitting_ || !self->exit_asked_) return TRUE;
        {
          const auto asked = self->exit_asked_;
          return asked() ? TRUE : FALSE;
        }
      case WM_ENDSESSION:
        if (w == FALSE) return 0;
        if (self->session_end_) {
          const auto ending = self->session_end_;
          ending();
        }
        self->quit();
        return 0;
      default:
        return ::DefWindowProcW(window, message, w, l);
    }
  }

  // Finds another copy's loop window and hands over to it; false when there is none that takes it.
  [[nodiscard]] bool hand_over() const {
    HWND other = nullptr;
    while ((other = ::FindWindowExW(nullptr, other, names_.window_class.c_str(), nullptr)) !=
           nullptr) {
      if (other == window_) continue;
      DWORD process = 0;
      ::GetWindowThreadProcessId(other, &process);
      ::AllowSetForegroundWindow(process);
      COPYDATASTRUCT data{};
      data.dwData = kHandOver;
      DWORD_PTR answer = 0;
      if (::SendMessageTimeoutW(other, WM_COPYDATA, reinterpret_cast<WPARAM>(window_),
                                reinterpret_cast<LPARAM>(&data), SMTO_ABORTIFHUNG | SMTO_BLOCK,
                                kAnswerMs, &answer) != 0 &&
          answer == TRUE) {
        return true;
      }
    }
    return false;
  }

  // Lets go of the window and the guard, in that order: a held guard always has its window.
  void let_go() {
    if (window_ != nullptr) {
      Posted& queue = posted();
      {
        const std::scoped_lock held(queue.lock);
        if (queue.window == window_) {
          queue.window = nullptr;
          queue.woken = false;
        }
      }
      ::DestroyWindow(std::exchange(window_, nullptr));
    }
    guard_.reset();
  }

  Apartment apartment_;  // first: it outlives everything else of the loop
  windows::LoopNames names_;
  HWND window_ = nullptr;  // owned
  platform::windows::OwnedHandle guard_;
  bool handed_over_ = false;
  bool declined_ = false;
  std::atomic<bool> quitting_ = false;
  std::function<bool()> exit_asked_;
  Task session_end_;
  Task again_;
  Task asked_;
};

}  // namespace

void post(Task task) {
  Posted& queue = posted();
  const std::scoped_lock held(queue.lock);
  queue.tasks.push_back(std::move(task));
  wake(queue);
}

void prepare() {
  // Nothing to choose before the threads here: the scale (per-monitor, second version) and the
  // UTF-8 code page come from the program's manifest, and the web view's engine is given its
  // choices when its environment is made. The thread's COM apartment is the loop's (`open`).
}

std::expected<std::unique_ptr<Loop>, Error> open(const Options& options) {
  return windows::open_loop(options, windows::launcher_loop_names());
}

}  // namespace desktop::loop

namespace desktop::windows {

LoopNames launcher_loop_names() {
  return LoopNames{
      .mutex = launcher_names::kInstanceMutex,
      .window_class = std::wstring(launcher_names::kWindowClass) + loop::text::kLoopClassSuffix};
}

std::expected<std::unique_ptr<loop::Loop>, loop::Error> open_loop(const loop::Options&,
                                                                  LoopNames names) {
  auto loop = std::make_unique<loop::WindowsLoop>(std::move(names));
  if (auto made = loop->make_window(); !made) return std::unexpected(std::move(made.error()));
  return loop;
}

}  // namespace desktop::windows
