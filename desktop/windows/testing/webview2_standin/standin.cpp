// The stand-in WebView2 runtime (see webview2_standin.h for what it does and keeps).
//
// One runtime per process (this DLL's `runtime()`): the record, the refusal, the queue of work for
// the view's thread and the view the test drives. Work reaches the view's thread as a message to a
// message-only window made on that thread, so that it runs from the shell's own loop, as the real
// runtime's callbacks do. The runtime's mutex is never held while the shell's code runs (a handler
// may call back into the stand-in).
//
// The objects derive from the generated Unimplemented<Interface> classes (unimplemented.py), which
// answer E_NOTIMPL, recorded, for every method not overridden here.
//
// Driven from another process (the environment's two files, read when the runtime is made and at
// each reset): each record line is written to the record's file under the runtime's mutex, so
// the file keeps the record's order; the drive file is read by a timer of the view thread's own
// window, so what it asks is queued from the shell's loop like everything else the page does.
#include <wrl/client.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <cwchar>
#include <cwctype>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "webview2_standin.h"
#include "webview2_unimplemented.h"

// The linker defines this symbol at the start of the loaded module, so its address is this DLL's
// own HINSTANCE. The window class and the view thread's window are made with it, and the class
// name is derived from it, which keeps two loaded copies of the DLL apart.
extern "C" IMAGE_DOS_HEADER __ImageBase;

namespace webview2_standin {
namespace {

using Microsoft::WRL::ComPtr;

// The version the stand-in reports: newer than any the launcher could ask for.
constexpr wchar_t kVersion[] = L"999.0.0.0";
// The message is a bare wake-up: it carries no work itself. One of them may drain the whole queue
// in run_queue, and the ones posted for work already done then find the queue empty and do
// nothing.
constexpr UINT kRunQueue = WM_APP + 1;
// What a call gets once its controller was closed or the browser process was reported gone; see
// enter.
constexpr HRESULT kInvalidState = HRESULT_FROM_WIN32(ERROR_INVALID_STATE);
// The environment's names of the record's file and of the file that drives the page.
constexpr wchar_t kRecordVariable[] = L"ORTEG_WEBVIEW2_STANDIN_RECORD";
// An unset or empty variable leaves drive_path_ empty, and then no timer runs and drive returns at
// once.
constexpr wchar_t kDriveVariable[] = L"ORTEG_WEBVIEW2_STANDIN_DRIVE";
// How often the drive file is looked at: quick enough that a test never notices.
constexpr UINT_PTR kDriveTimer = 1;
constexpr UINT kDrivePeriodMs = 20;
// The trailing space belongs to the prefix: "message {}" hands on "{}", while a bare "message"
// matches neither prefix and is noted as unknown.
constexpr std::string_view kDriveMessage = "message ";
constexpr std::string_view kDriveEnd = "end-process ";

// ---- Text ----------------------------------------------------------------------------------

std::string utf8(const wchar_t* text) {
  // Null and empty both give an empty string, so callers can pass optional COM arguments straight
  // in.
  if (text == nullptr || *text == 0) return {};
  // With a length of -1 the count includes the terminator. For one e with an acute accent the size
  // is 3: two bytes of text and the null, so the string is made 2 long and the second call writes
  // its null where the string's own terminator stands.
  int size = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
  if (size <= 1) return {};
  std::string out(static_cast<size_t>(size - 1), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text, -1, out.data(), size, nullptr, nullptr);
  return out;
}
// Goes through c_str, so the text ends at the first null character if it holds one.
std::string utf8(const std::wstring& text) { return utf8(text.c_str()); }

// The mirror of utf8, with the same handling of null. The control interface relies on that: a null
// source or null headers simply become an empty string here.
std::wstring wide(const char* text) {
  if (text == nullptr || *text == 0) return {};
  int size = MultiByteToWideChar(CP_UTF8, 0, text, -1, nullptr, 0);
  if (size <= 1) return {};
  std::wstring out(static_cast<size_t>(size - 1), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text, -1, out.data(), size);
  return out;
}

// A value inside one line of the record.
std::string escaped(std::string text) {
  // The record is joined and read by lines, so a value must not break its line. A line feed
  // becomes a backslash and n, a carriage return a backslash and r; every other character passes
  // unchanged, a backslash included.
  std::string out;
  for (char c : text) {
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else {
      out += c;
    }
  }
  return out;
}
std::string escaped(const wchar_t* text) { return escaped(utf8(text)); }

std::string hex(HRESULT result) {
  // The result is always "0x" and eight upper-case digits, for example 0x80004003 for E_POINTER:
  // 10 characters and the null, which fit in the 16.
  char text[16];
  std::snprintf(text, sizeof text, "0x%08lX", static_cast<unsigned long>(result));
  return text;
}

// A string handed out by the runtime: the caller frees it with CoTaskMemFree.
// The value of the environment variable `name`; empty when it is not set.
std::wstring environment_value(const wchar_t* name) {
  // Asked with no buffer, the call returns the size with the terminator, and 0 for a variable that
  // is not set. A variable set to nothing needs 1 here, then gives a length of 0 below, so it ends
  // up empty like an unset one.
  DWORD needed = GetEnvironmentVariableW(name, nullptr, 0);
  if (needed == 0) return {};
  std::wstring value(needed, L'\0');
  DWORD length = GetEnvironmentVariableW(name, value.data(), needed);
  // On success the second call returns the length without the terminator, which is less than
  // `needed`. If the variable grew between the two calls it returns a larger size instead, and the
  // value is treated as empty rather than cut.
  value.resize(length < needed ? length : 0);
  return value;
}

// Copies `text` with its terminator into COM's task memory, so that the receiver can free it with
// CoTaskMemFree: "ab" takes 3 wide characters, 6 bytes. On either failure `*out` is left as it
// was.
HRESULT give(const std::wstring& text, LPWSTR* out) {
  if (out == nullptr) return E_POINTER;
  size_t bytes = (text.size() + 1) * sizeof(wchar_t);
  auto* copy = static_cast<wchar_t*>(CoTaskMemAlloc(bytes));
  if (copy == nullptr) return E_OUTOFMEMORY;
  std::memcpy(copy, text.c_str(), bytes);
  *out = copy;
  return S_OK;
}

// For plain values. Both parameters must deduce the same T, which is why callers that pass a C++
// bool for a BOOL write give<BOOL> out in full.
template <class T>
HRESULT give(T value, T* out) {
  if (out == nullptr) return E_POINTER;
  *out = value;
  return S_OK;
}

// For interface pointers: the receiver gets a reference of its own, which it must release. An
// empty `object` is a valid answer and gives a null pointer with S_OK, as for a response no
// handler has put yet.
template <class T, class U>
HRESULT give(const ComPtr<T>& object, U** out) {
  if (out == nullptr) return E_POINTER;
  *out = object.Get();
  if (*out != nullptr) (*out)->AddRef();
  return S_OK;
}

// Header names compare without regard to case, so "content-type" finds "Content-Type". A null name
// matches nothing.
bool same_name(const std::wstring& a, const wchar_t* b) {
  return b != nullptr && _wcsicmp(a.c_str(), b) == 0;
}

// `*` in a filter stands for any run of characters.
bool matches(const wchar_t* pattern, const wchar_t* text) {
  if (*pattern == 0) return *text == 0;
  if (*pattern == L'*') {
    // Tries the rest of the pattern at every place the star could end, beginning with a star that
    // stands for nothing.
    for (const wchar_t* at = text;; ++at) {
      if (matches(pattern + 1, at)) return true;
      // The end is tested after the attempt, so the rest of the pattern is also tried on the empty
      // remainder. That lets "a*" match "a".
      if (*at == 0) return false;
    }
  }
  return *pattern == *text && *text != 0 && matches(pattern + 1, text + 1);
}

// The string a JSON text holds, when it is one JSON string and nothing else.
std::optional<std::wstring> json_string(const std::wstring& json) {
  // White space around the string is allowed. Anything else that is valid JSON, such as an object
  // or a number, gives none, and TryGetWebMessageAsString turns that into E_INVALIDARG.
  size_t at = json.find_first_not_of(L" \t\r\n");
  if (at == std::wstring::npos || json[at] != L'"') return std::nullopt;
  std::wstring out;
  for (++at; at < json.size(); ++at) {
    wchar_t c = json[at];
    if (c == L'"') {
      // After the closing quote just white space may follow, so `"a" "b"` is not taken for the
      // string a.
      if (json.find_first_not_of(L" \t\r\n", at + 1) != std::wstring::npos) return std::nullopt;
      return out;
    }
    // JSON forbids raw control characters inside a string; they must come as escapes.
    if (c < 0x20) return std::nullopt;
    if (c != L'\\') {
      out += c;
      continue;
    }
    // Steps from the backslash to the character that says which escape it is. A text that ends on
    // the backslash is no string.
    if (++at >= json.size()) return std::nullopt;
    switch (json[at]) {
      case L'"':
        out += L'"';
        break;
      case L'\\':
        out += L'\\';
        break;
      case L'/':
        out += L'/';
        break;
      case L'b':
        out += L'\b';
        break;
      case L'f':
        out += L'\f';
        break;
      case L'n':
        out += L'\n';
        break;
      case L'r':
        out += L'\r';
        break;
      case L't':
        out += L'\t';
        break;
      case L'u': {
        // `at` stands on the u, and four digits must follow it inside the text.
        if (at + 4 >= json.size()) return std::nullopt;
        wchar_t unit = 0;
        for (int i = 1; i <= 4; ++i) {
          wchar_t d = json[at + static_cast<size_t>(i)];
          // The digit's value from 0 to 15, or -1 for a character that is no hexadecimal digit.
          int v = (d >= L'0' && d <= L'9')   ? d - L'0'
                  : (d >= L'a' && d <= L'f') ? d - L'a' + 10
                  : (d >= L'A' && d <= L'F') ? d - L'A' + 10
                                             : -1;
          if (v < 0) return std::nullopt;
          // Builds the unit from the highest digit down: 0041 goes 0, 0, 4, 65, which is the
          // letter A.
          unit = static_cast<wchar_t>(unit * 16 + v);
        }
        out += unit;  // UTF-16 units: a surrogate pair arrives as two escapes
        // Leaves `at` on the last digit; the loop's own step moves past it.
        at += 4;
        break;
      }
      default:
        return std::nullopt;
    }
  }
  // The text ran out before the closing quote.
  return std::nullopt;
}

// Whether `json` is one JSON text (RFC 8259), as the runtime checks what the shell posts.
class JsonCheck {
 public:
  // Keeps a reference, not a copy, so the text must live as long as the check; is_json holds it in
  // a local for that time.
  explicit JsonCheck(const std::wstring& text) : text_(text) {}
  // A recursive descent over the text in which `at_` moves forward as parts are accepted. Each
  // part that fails ends the whole check, so no method has to step back.
  bool valid() {
    space();
    if (!value(0)) return false;
    space();
    // What is left after one value and its white space makes the text invalid: "1 2" or "truex"
    // fail here, though their first value was accepted.
    return at_ == text_.size();
  }

 private:
  // A bound on the recursion, so that deep nesting cannot exhaust the stack. The outermost value
  // has depth 0; a value at depth 257 is refused.
  static constexpr int kDepth = 256;
  // Past the end this gives a null character, which none of the rules accept, so the other methods
  // can look ahead without testing for the end first.
  wchar_t peek() const { return at_ < text_.size() ? text_[at_] : L'\0'; }
  // Moves on only when the character is there, which lets callers use it both to test for an
  // optional sign and to demand a bracket.
  bool take(wchar_t c) {
    if (peek() != c) return false;
    ++at_;
    return true;
  }
  void space() {
    while (peek() == L' ' || peek() == L'\t' || peek() == L'\n' || peek() == L'\r') ++at_;
  }
  // When less text is left than the word has letters, compare sees the shorter rest and reports a
  // difference, so a cut-off "tru" fails.
  bool word(const wchar_t* w) {
    size_t length = std::wcslen(w);
    if (text_.compare(at_, length, w) != 0) return false;
    at_ += length;
    return true;
  }
  bool digits() {
    // At least one digit is needed, so "1." and "1e" are refused by the callers.
    size_t start = at_;
    while (peek() >= L'0' && peek() <= L'9') ++at_;
    return at_ > start;
  }
  bool number() {
    // The minus is optional, so the result of take is ignored. Every character that starts no
    // other kind of value ends up here too, and is refused because no digit is found.
    take(L'-');
    // A leading zero stands alone: of "01" this takes the 0, and the 1 left over makes valid or
    // members fail.
    if (!take(L'0') && !digits()) return false;
    if (take(L'.') && !digits()) return false;
    if (take(L'e') || take(L'E')) {
      // One sign at most: a minus is looked for only when there was no plus.
      if (!take(L'+')) take(L'-');
      if (!digits()) return false;
    }
    return true;
  }
  // Checks a string from its opening quote to its closing one without decoding it. A quote behind
  // a backslash does not end it, since the escape branch steps over it.
  bool string() {
    if (!take(L'"')) return false;
    while (at_ < text_.size()) {
      wchar_t c = text_[at_++];
      if (c == L'"') return true;
      if (c < 0x20) return false;
      if (c != L'\\') continue;
      // When the text ends on a backslash this is the null character. It has to be refused by name
      // below, because wcschr also finds the terminator of the list it searches.
      wchar_t e = peek();
      ++at_;
      if (e == L'u') {
        // At the end of the text peek gives null, which is no hexadecimal digit, so the loop
        // cannot run past the text.
        for (int i = 0; i < 4; ++i, ++at_) {
          if (!std::iswxdigit(peek())) return false;
        }
      } else if (std::wcschr(L"\"\\/bfnrt", e) == nullptr || e == L'\0') {
        return false;
      }
    }
    return false;
  }
  bool value(int depth) {
    // Tested before anything is read, so the recursion through members stops one level below the
    // limit.
    if (depth > kDepth) return false;
    // The first character alone decides the kind of value; JSON needs no further look ahead.
    wchar_t c = peek();
    if (c == L'{') return members(L'}', depth, true);
    if (c == L'[') return members(L']', depth, false);
    if (c == L'"') return string();
    if (c == L't') return word(L"true");
    if (c == L'f') return word(L"false");
    if (c == L'n') return word(L"null");
    return number();
  }
  // An object's members or an array's elements, after the opening bracket.
  bool members(wchar_t close, int depth, bool named) {
    // Steps over the opening bracket, which value has seen but not taken.
    ++at_;
    space();
    // The empty object or array. It is tested just here, before the first element, so a comma
    // before the closing bracket is refused: in "[1,]" the loop asks for a value and meets the
    // bracket.
    if (take(close)) return true;
    for (;;) {
      if (named) {
        if (!string()) return false;
        space();
        if (!take(L':')) return false;
        space();
      }
      // One level deeper for each bracket; this is where the depth that value tests grows.
      if (!value(depth + 1)) return false;
      space();
      if (take(close)) return true;
      if (!take(L',')) return false;
      space();
    }
  }

  const std::wstring& text_;
  size_t at_ = 0;
};

bool is_json(const wchar_t* text) {
  if (text == nullptr) return false;
  // The local copy is what JsonCheck refers to while it runs.
  std::wstring copy(text);
  return JsonCheck(copy).valid();
}

// ---- The runtime ---------------------------------------------------------------------------

struct Answer {
  // The status the shell set on its response, such as 200 or 404; it is kept as given, without a
  // check of its range.
  int status = 0;
  std::string reason;
  // In the order of the response's list, and a name that was appended twice stands here twice.
  std::vector<std::pair<std::string, std::string>> headers;
  // Raw bytes as read from the stream, which may hold nulls; its size, not a terminator, says
  // where it ends.
  std::string body;
};

// Named ahead because Runtime holds a controller, while the controller's own methods call the
// runtime.
class Controller;

// Declared ahead because attach_thread registers it, while its body needs the finished Runtime.
LRESULT CALLBACK window_procedure(HWND window, UINT message, WPARAM w, LPARAM l);

class Runtime {
 public:
  // Runs on the first call of runtime(), so the environment variables must be set before that, or
  // be followed by a reset.
  Runtime() { read_environment(); }

  void note(std::string line) {
    // The mutex is not recursive, so note must not be called by code that already holds it. The
    // same lock covers the file and the list, which is what gives both the same order of lines.
    std::lock_guard lock(mutex_);
    // Without a record file, because none was named or it could not be opened, the line is still
    // kept in memory.
    if (record_file_ != INVALID_HANDLE_VALUE) {
      // One write per line, appended: a reader elsewhere sees whole lines, in the record's order.
      std::string written = line + "\n";
      DWORD count = 0;
      WriteFile(record_file_, written.data(), static_cast<DWORD>(written.size()), &count, nullptr);
    }
    record_.push_back(std::move(line));
  }

  std::string record() {
    std::lock_guard lock(mutex_);
    std::string text;
    // Each line gets its end here, since the lines are stored without one; an empty record gives
    // an empty text.
    for (const auto& line : record_) text += line + "\n";
    return text;
  }

  void refuse(webview2_standin_stage stage, HRESULT result) {
    // There is room for one refusal: a second call replaces the first, also when it names another
    // stage. It stays in force until replaced or reset.
    std::lock_guard lock(mutex_);
    stage_ = stage;
    refusal_ = result;
  }
  // The refusal at `stage`, or S_OK.
  HRESULT refusal(webview2_standin_stage stage) {
    // Returned as an HRESULT for the caller to test with FAILED; a stage that was not chosen gives
    // S_OK and the work goes on.
    std::lock_guard lock(mutex_);
    return stage_ == stage ? refusal_ : S_OK;
  }

  // Makes the calling thread the view's: work is queued to a window of its own, which also looks
  // at the drive file when there is one.
  void attach_thread() {
    // Called each time an environment is asked for. The first call on a thread makes the window; a
    // later one from another thread makes a new window there and directs the queue to it.
    DWORD thread = GetCurrentThreadId();
    {
      std::lock_guard lock(mutex_);
      // The same thread with its window still alive needs no second one. Its timer is still
      // brought up to date, because a reset may have given or taken away the drive file since.
      if (thread_ == thread && IsWindow(window_)) {
        drive_on(window_, !drive_path_.empty());
        return;
      }
    }
    // A class can be registered once per name, and the function-local static gives that for this
    // copy of the DLL, also when two threads arrive together.
    static const ATOM kind = [] {
      // Named after where this copy is loaded: a class left by a copy unloaded from elsewhere
      // would call into code that is gone.
      static wchar_t name[64];
      std::swprintf(name, 64, L"OrtegWebView2StandIn%p", static_cast<void*>(&__ImageBase));
      WNDCLASSW cls{};
      cls.lpfnWndProc = window_procedure;
      cls.hInstance = reinterpret_cast<HINSTANCE>(&__ImageBase);
      cls.lpszClassName = name;
      return RegisterClassW(&cls);
    }();
    // The class is named by its atom instead of its text. A child of HWND_MESSAGE is never shown
    // and is not listed among the top-level windows, but it gets posted messages and timers like
    // another.
    HWND window = CreateWindowExW(0, reinterpret_cast<LPCWSTR>(static_cast<uintptr_t>(kind)), L"",
                                  0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                                  reinterpret_cast<HINSTANCE>(&__ImageBase), nullptr);
    bool waiting = false;
    bool driven = false;
    {
      std::lock_guard lock(mutex_);
      thread_ = thread;
      window_ = window;
      // Work may have been posted before there was a window, and then nobody was sent a message
      // for it. Seen under the lock that publishes the window, such work gets its wake-up below.
      waiting = !queue_.empty();
      driven = !drive_path_.empty();
    }
    if (window != nullptr) drive_on(window, driven);
    if (waiting) PostMessageW(window, kRunQueue, 0, 0);
  }

  // Carries out the drive file's new whole lines (on the view's thread, from its loop's timer).
  void drive() {
    // Takes a copy of the path, the place and the generation under the mutex and reads the file
    // without it, so that other threads are not held up by the disk.
    std::wstring path;
    std::uint64_t offset = 0;
    std::uint64_t generation = 0;
    {
      std::lock_guard lock(mutex_);
      if (drive_path_.empty()) return;
      path = drive_path_;
      offset = drive_offset_;
      generation = generation_;
    }
    // Sharing read, write and delete lets the test go on appending to the file, or replace it,
    // while it is open here.
    HANDLE file = CreateFileW(path.c_str(), GENERIC_READ,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return;  // not written yet
    std::string text;
    LARGE_INTEGER at;
    // Goes on after the last whole line already taken; `offset` counts bytes from the start of the
    // file.
    at.QuadPart = static_cast<LONGLONG>(offset);
    if (SetFilePointerEx(file, at, nullptr, FILE_BEGIN)) {
      char buffer[4096];
      DWORD got = 0;
      // Reads up to the present end of the file; a read that succeeds with 0 bytes marks it.
      while (ReadFile(file, buffer, sizeof(buffer), &got, nullptr) && got > 0) {
        text.append(buffer, got);
      }
    }
    CloseHandle(file);
    // A line still being written waits for its end.
    const size_t end = text.rfind('\n');
    // No line has ended yet. The offset stays, so the next tick reads the same bytes again with
    // what has been added.
    if (end == std::string::npos) return;
    {
      std::lock_guard lock(mutex_);
      if (generation != generation_) return;  // reset meanwhile: the file starts again
      // Counts whole lines only. With offset 10 and the text "ab", line feed, "cd", `end` is 2 and
      // the new offset 13, so "cd" is read again once its line is finished.
      drive_offset_ = offset + end + 1;
    }
    size_t from = 0;
    // `end` is the position of a line feed, so while `from` has not passed it the find below
    // succeeds.
    while (from <= end) {
      size_t to = text.find('\n', from);
      std::string line = text.substr(from, to - from);
      from = to + 1;
      // Accepts files written with Windows line ends.
      if (!line.empty() && line.back() == '\r') line.pop_back();
      carry_out(line);
    }
  }

  DWORD view_thread() {
    std::lock_guard lock(mutex_);
    return thread_;
  }

  // Queues `work` for the view's thread.
  void post(std::function<void()> work) {
    // May be called from any thread. The message is posted after the lock is released, to the
    // window seen together with the queue.
    HWND window;
    {
      std::lock_guard lock(mutex_);
      queue_.push_back(std::move(work));
      // Counted under the same lock as the push, so settle cannot see an empty count while the
      // work waits.
      ++pending_;
      window = window_;
    }
    // Before attach_thread there is no window: the work just stays queued, and attach_thread sends
    // the message for it.
    if (window != nullptr) PostMessageW(window, kRunQueue, 0, 0);
  }

  // Runs what is queued (on the view's thread, from its loop).
  void run_queue() {
    // Takes one item at a time and lets go of the mutex while it runs. Work that an item queues is
    // therefore run in this same pass, after what was queued before it.
    for (;;) {
      std::function<void()> work;
      bool elsewhere = false;
      std::uint64_t generation;
      {
        std::lock_guard lock(mutex_);
        if (queue_.empty()) return;
        // The item leaves the queue before it runs. If the shell's handler runs a message loop of
        // its own and this method is entered again, the next item is taken, not the same one
        // twice.
        work = std::move(queue_.front());
        queue_.pop_front();
        // The request for another thread is used up by the first item taken after it was made.
        elsewhere = std::exchange(other_thread_, false);
        // Remembered from before the work runs, so that if a reset comes in between, the done
        // below is recognised as belonging to the time before it.
        generation = generation_;
      }
      if (elsewhere) {
        // The loop does not wait for this thread, so later items may run on the view's thread
        // while this one is still at work.
        std::thread other([this, work = std::move(work), generation]() mutable {
          work();
          // Drops what the closure holds, such as handlers and objects, before the work is counted
          // as done. Otherwise settle could return while those references are still being
          // released.
          work = nullptr;
          done(generation);
        });
        std::lock_guard lock(mutex_);
        // Kept so that settle or reset can join it; a joinable std::thread that is destroyed ends
        // the process.
        others_.push_back(std::move(other));
      } else {
        work();
        // The same order as on the other thread: references first, then the count.
        work = nullptr;
        done(generation);
      }
    }
  }

  // Something outstanding (a deferral) that settling waits for; give the result to `done`.
  std::uint64_t hold() {
    // The returned generation is a ticket: given back to done after a reset, it no longer counts.
    std::lock_guard lock(mutex_);
    ++pending_;
    return generation_;
  }
  void done(std::uint64_t generation) {
    std::lock_guard lock(mutex_);
    // A reset sets the count to 0 by itself, so a late done from before it must not take one off
    // the work queued since.
    if (generation != generation_ || pending_ == 0) return;
    if (--pending_ == 0) idle_.notify_all();
  }

  void next_call_from_other_thread() {
    std::lock_guard lock(mutex_);
    // A flag, not a count: set twice before the next item runs, it still moves just one item.
    other_thread_ = true;
  }

  bool settle(unsigned timeout_ms) {
    // Waits until nothing is pending, in slices. On the view's own thread it has to run the
    // message loop itself, since the queue would otherwise stand still; on another thread it just
    // waits for the view's loop to do the work.
    ULONGLONG deadline = GetTickCount64() + timeout_ms;
    for (;;) {
      std::vector<std::thread> finished;
      bool here;
      {
        std::unique_lock lock(mutex_);
        // This is tested before the time, so a timeout of 0 still gives true when nothing is
        // outstanding.
        if (pending_ == 0) {
          finished.swap(others_);
          // Joining happens without the mutex, because a thread on its way out may still need it
          // inside note or done.
          lock.unlock();
          for (auto& thread : finished) thread.join();
          return true;
        }
        here = GetCurrentThreadId() == thread_;
      }
      ULONGLONG now = GetTickCount64();
      if (now >= deadline) return false;
      // At most 50 ms at a time: 120 ms are waited out as 50, 50 and 20. The message wait below is
      // not woken by idle_, so work that finishes on another thread is noticed at the next slice.
      DWORD slice = static_cast<DWORD>(std::min<ULONGLONG>(deadline - now, 50));
      if (here) {
        // MWMO_INPUTAVAILABLE makes the wait return for messages that are already in the queue,
        // even if they were seen before; without it they could lie there for the whole slice.
        MsgWaitForMultipleObjectsEx(0, nullptr, slice, QS_ALLINPUT, MWMO_INPUTAVAILABLE);
        MSG message;
        // Dispatching is what runs the queue, through window_procedure, along with the shell's own
        // messages.
        while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
          if (message.message == WM_QUIT) {
            // The loop above this one ends; it sees the quit again.
            PostQuitMessage(static_cast<int>(message.wParam));
            return false;
          }
          TranslateMessage(&message);
          DispatchMessageW(&message);
        }
      } else {
        std::unique_lock lock(mutex_);
        // The condition is tested under the lock, so a last done between the check above and this
        // wait is not missed.
        idle_.wait_for(lock, std::chrono::milliseconds(slice), [this] { return pending_ == 0; });
      }
    }
  }

  void reset() {
    // What is thrown away is first moved into these locals and destroyed when the function
    // returns, after the mutex is free. Their destructors may release handlers of the shell or
    // call done, which takes the mutex.
    std::deque<std::function<void()>> dropped;
    std::vector<std::thread> others;
    ComPtr<Controller> controller;
    {
      std::lock_guard lock(mutex_);
      // Opens the record file named now and starts the drive file from its beginning.
      read_environment();
      dropped.swap(queue_);
      others.swap(others_);
      controller.Swap(controller_);
      record_.clear();
      answers_.clear();
      stage_ = WEBVIEW2_STANDIN_NOWHERE;
      refusal_ = S_OK;
      // Set directly to 0. Whoever still holds a ticket from before is turned away by the new
      // generation.
      pending_ = 0;
      other_thread_ = false;
      // Makes each ticket handed out so far stale, and tells a drive that is reading its file at
      // this moment to drop what it read. The window and its thread are kept for the next
      // environment.
      ++generation_;
    }
    // Work already started on other threads is waited for, not broken off. It runs without the
    // mutex, so that its notes and its done can pass.
    for (auto& thread : others) thread.join();
  }

  void set_controller(ComPtr<Controller> controller) {
    std::lock_guard lock(mutex_);
    controller_ = std::move(controller);
  }
  ComPtr<Controller> controller() {
    std::lock_guard lock(mutex_);
    // The copy holds a reference, so the view lives on through the caller's work even if a reset
    // lets go of it meanwhile.
    return controller_;
  }

  void keep_answer(const std::string& uri, Answer answer) {
    std::lock_guard lock(mutex_);
    // A later answer for the same address replaces the earlier one. The key is the whole address
    // in UTF-8, compared exactly.
    answers_[uri] = std::move(answer);
  }
  std::optional<Answer> answer(const std::string& uri) {
    std::lock_guard lock(mutex_);
    auto found = answers_.find(uri);
    if (found == answers_.end()) return std::nullopt;
    return found->second;
  }

 private:
  // Takes the record's and the drive's files from the environment (under the mutex, or before
  // anyone else can reach the runtime).
  void read_environment() {
    // On a reset the earlier record file is closed first. If the new one cannot be opened, the
    // handle stays invalid and the record is kept in memory alone.
    if (record_file_ != INVALID_HANDLE_VALUE) CloseHandle(record_file_);
    record_file_ = INVALID_HANDLE_VALUE;
    std::wstring record = environment_value(kRecordVariable);
    if (!record.empty()) {
      // With FILE_APPEND_DATA as its only access right every write goes to the end of the file.
      // OPEN_ALWAYS keeps what the file already holds, so after a reset with the same name the
      // lines go on below the old ones.
      record_file_ = CreateFileW(record.c_str(), FILE_APPEND_DATA,
                                 FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                 OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    }
    drive_path_ = environment_value(kDriveVariable);
    drive_offset_ = 0;
  }

  static void drive_on(HWND window, bool on) {
    if (on) {
      // Setting a timer with the same window and id replaces the running one, so repeated calls do
      // not add timers. Without a callback it arrives as WM_TIMER in window_procedure.
      SetTimer(window, kDriveTimer, kDrivePeriodMs, nullptr);
    } else {
      KillTimer(window, kDriveTimer);
    }
  }

  // Defined after the class because it needs runtime() and the functions of the control interface.
  static void carry_out(const std::string& line);

  // Guards the fields below. Methods copy or swap out what they need and let go of it before they
  // run queued work.
  std::mutex mutex_;
  std::condition_variable idle_;
  std::vector<std::string> record_;
  HANDLE record_file_ = INVALID_HANDLE_VALUE;
  std::wstring drive_path_;
  // Bytes of the drive file already carried out, up to just behind the last whole line.
  std::uint64_t drive_offset_ = 0;
  webview2_standin_stage stage_ = WEBVIEW2_STANDIN_NOWHERE;
  HRESULT refusal_ = S_OK;
  // The view's thread and its window belong together: attach_thread sets both under one lock, and
  // a reset leaves both alone.
  DWORD thread_ = 0;
  HWND window_ = nullptr;
  std::deque<std::function<void()>> queue_;
  std::size_t pending_ = 0;  // queued work, work running elsewhere, open deferrals
  // The number of resets so far. Tickets from hold, running work and a drive in progress carry the
  // value they started with and are compared with it.
  std::uint64_t generation_ = 0;
  bool other_thread_ = false;
  // Threads that ran an item away from the view's thread; settle joins them when nothing is
  // pending, and reset in any case.
  std::vector<std::thread> others_;
  ComPtr<Controller> controller_;  // the last made: the one the test drives
  std::map<std::string, Answer> answers_;
};

Runtime& runtime() {
  static Runtime* const instance = new Runtime;  // outlives every object the shell holds
  return *instance;
}

void note(std::string line) { runtime().note(std::move(line)); }

// One line of the drive file (webview2_standin.h).
void Runtime::carry_out(const std::string& line) {
  int kind = 0, reason = 0, exit_code = 0, used = 0;
  if (line.starts_with(kDriveMessage)) {
    // No source is given, so the message counts as sent by the document the view shows.
    webview2_standin_page_message(line.c_str() + kDriveMessage.size(), nullptr);
  } else if (line.starts_with(kDriveEnd) &&
             std::sscanf(line.c_str() + kDriveEnd.size(), "%d %d %d%n", &kind, &reason, &exit_code,
                         &used) == 3 &&
             line.size() == kDriveEnd.size() + static_cast<size_t>(used)) {
    // Reached only when three numbers fill the line. The %n stores how much was read and is not
    // counted in the 3: for "end-process 0 1 5" the prefix has 12 characters and `used` is 5,
    // which makes the line's 17. With "5x" at the end the lengths differ and the line is unknown.
    webview2_standin_end_process(kind, reason, exit_code);
  } else if (!line.empty()) {
    // Noted in its turn, after what the lines before it queued.
    runtime().post([unknown = "drive unknown " + escaped(line)] { runtime().note(unknown); });
  }
}

LRESULT CALLBACK window_procedure(HWND window, UINT message, WPARAM w, LPARAM l) {
  // Both messages run with no lock held, so the handlers reached from here can call back into the
  // runtime.
  if (message == kRunQueue) {
    runtime().run_queue();
    return 0;
  }
  if (message == WM_TIMER && w == kDriveTimer) {
    runtime().drive();
    return 0;
  }
  return DefWindowProcW(window, message, w, l);
}

// ---- COM objects ---------------------------------------------------------------------------

template <class Base>
class Com : public Base {
 public:
  // A new object already counts one reference, the creator's; make takes that one over.
  Com() = default;
  Com(const Com&) = delete;
  Com& operator=(const Com&) = delete;

  ULONG STDMETHODCALLTYPE AddRef() override { return ++references_; }
  ULONG STDMETHODCALLTYPE Release() override {
    // The count is taken into a local because the object's memory is gone after the delete.
    ULONG left = --references_;
    if (left == 0) delete this;
    return left;
  }
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID id, void** out) override {
    if (out == nullptr) return E_POINTER;
    *out = nullptr;
    // One pointer answers each interface that is accepted, so a class may name in `answers` only
    // interfaces that lie on the inheritance chain of its Base. IUnknown gives that same pointer
    // too, which COM needs to compare identities.
    if (IsEqualIID(id, IID_IUnknown) || answers(id)) {
      *out = static_cast<Base*>(this);
      AddRef();
      return S_OK;
    }
    // A request for an interface the table knows but this object lacks is put in the record, so a
    // test can see what the shell looked for. An id outside the table is refused without a line.
    for (const auto& known : kInterfaceNames) {
      if (IsEqualIID(id, *known.id)) note(std::string("no interface ") + known.name);
    }
    return E_NOINTERFACE;
  }

 protected:
  // Virtual, so that the delete in Release runs the destructor of the derived class.
  virtual ~Com() = default;
  // Whether the object is one of the interfaces `id` names (IUnknown aside).
  virtual bool answers(REFIID id) const = 0;

  static bool one_of(REFIID id, std::initializer_list<const IID*> ids) {
    return std::any_of(ids.begin(), ids.end(),
                       [&](const IID* each) { return IsEqualIID(id, *each); });
  }

 private:
  // Atomic because references are also dropped away from the view's thread, for instance when
  // run_queue ran the work elsewhere.
  std::atomic<ULONG> references_{1};
};

// A new object, held once.
template <class T, class... Args>
ComPtr<T> make(Args&&... args) {
  ComPtr<T> object;
  // Attach takes the pointer without another AddRef. Assigning it would count 2 with one owner,
  // and the object would never be freed.
  object.Attach(new T(std::forward<Args>(args)...));
  return object;
}

// What the objects of one environment share: the view's thread, and whether the browser process
// (and with it every object) is gone.
struct Life {
  // The thread that makes the Life becomes the one its objects may be used on. It is made inside
  // the call that creates the environment, so that is the shell's calling thread.
  DWORD thread = GetCurrentThreadId();
  // Set by end_process for the browser process. It is shared by the environment, its controllers,
  // views and settings, so from then on enter refuses calls on each of them.
  std::atomic<bool> gone{false};
};

// Records `call`; refuses it when made from the wrong thread or on a dead object.
HRESULT enter(const Life& life, const std::atomic<bool>* closed, std::string call) {
  // The thread is checked first, so a call that is wrong in both ways is recorded as coming from
  // the wrong thread. A refused call is in the record under its own prefix, not as a normal call.
  if (GetCurrentThreadId() != life.thread) {
    note("wrong thread " + call);
    return RPC_E_WRONG_THREAD;
  }
  // `closed` is null for the environment, which has no controller to be closed with.
  if (life.gone || (closed != nullptr && *closed)) {
    note("invalid state " + call);
    return kInvalidState;
  }
  // Recorded before the method checks its arguments, so a call refused for a bad argument is in
  // the record as well.
  note(std::move(call));
  return S_OK;
}

// The handlers of one event, called in the order they were added.
template <class Handler>
class Event {
 public:
  HRESULT add(Handler* handler, EventRegistrationToken* token) {
    if (handler == nullptr || token == nullptr) return E_POINTER;
    // Shared by the events that have the same handler type, and counting from 1: no two of them
    // give out the same token, and 0 is never a valid one.
    static std::atomic<INT64> next{0};
    token->value = ++next;
    // Storing the raw pointer in a ComPtr adds the reference that keeps the handler alive until it
    // is removed.
    handlers_.emplace_back(token->value, handler);
    return S_OK;
  }
  HRESULT remove(EventRegistrationToken token) {
    // A token that is not in the list removes nothing, and the answer is still S_OK.
    std::erase_if(handlers_, [&](const auto& each) { return each.first == token.value; });
    return S_OK;
  }
  bool empty() const { return handlers_.empty(); }
  template <class Sender, class Args>
  void raise(const char* name, Sender* sender, Args* args) {
    // The copy also holds a reference on each handler while it runs. A handler added during the
    // event is first called at the next one, and one removed during it is still called this time
    // if its turn had not come.
    auto handlers = handlers_;  // a handler may remove itself
    for (auto& [token, handler] : handlers) {
      HRESULT result = handler->Invoke(sender, args);
      // A failing handler is noted and the others still get the event.
      if (FAILED(result)) note("handler failed " + hex(result) + " " + name);
    }
  }

 private:
  std::vector<std::pair<INT64, ComPtr<Handler>>> handlers_;
};

// Writes the add_ and remove_ pair of one event. The class must have an enter_ that takes the
// call's text; when it refuses, the list of handlers is not touched. The text is built from the
// macro's arguments, so a record line reads like "ICoreWebView2::add_NavigationStarting".
#define STANDIN_EVENT(Interface, Name, Handler, member)                                            \
  HRESULT STDMETHODCALLTYPE add_##Name(Handler* handler, EventRegistrationToken* token) override { \
    if (HRESULT entered = enter_(#Interface "::add_" #Name); FAILED(entered)) return entered;      \
    return member.add(handler, token);                                                             \
  }                                                                                                \
  HRESULT STDMETHODCALLTYPE remove_##Name(EventRegistrationToken token) override {                 \
    if (HRESULT entered = enter_(#Interface "::remove_" #Name); FAILED(entered)) {                 \
      return entered;                                                                              \
    }                                                                                              \
    return member.remove(token);                                                                   \
  }

// Returns from the method that uses it when the call is refused, so it has to stand before
// anything that changes state. The do-while makes it a single statement that takes its semicolon,
// also after an if.
#define STANDIN_ENTER(call)                                              \
  do {                                                                   \
    if (HRESULT entered = enter_(call); FAILED(entered)) return entered; \
  } while (false)

// ---- Deferrals -----------------------------------------------------------------------------

class Deferral : public Com<UnimplementedICoreWebView2Deferral> {
 public:
  // Takes one hold of the runtime at birth, so settle waits until the deferral is completed or
  // dropped.
  Deferral(std::shared_ptr<Life> life, std::function<void()> complete)
      : life_(std::move(life)), complete_(std::move(complete)), held_(runtime().hold()) {}
  ~Deferral() override {
    // Dropped without Complete: the event stays open for ever, as with the real runtime; the
    // test's settle stops waiting for it.
    if (complete_) runtime().done(held_);
  }
  HRESULT STDMETHODCALLTYPE Complete() override {
    // A completion from the wrong thread changes nothing: the deferral stays open and can still be
    // completed on the right one.
    if (GetCurrentThreadId() != life_->thread) {
      note("wrong thread ICoreWebView2Deferral::Complete");
      return RPC_E_WRONG_THREAD;
    }
    // An empty `complete_` means it was completed before; a second call is refused and the event's
    // count stays right.
    if (!complete_) return E_UNEXPECTED;
    // Emptied before it is called, so a nested Complete finds nothing to do and the destructor
    // does not give the hold back a second time.
    auto complete = std::exchange(complete_, nullptr);
    complete();
    // Comes after `complete`, so that work queued by finishing the event is counted before this
    // hold is given up. The other way round the count could touch 0 in between and settle would
    // return early.
    runtime().done(held_);
    return S_OK;
  }

 protected:
  bool answers(REFIID id) const override { return one_of(id, {&IID_ICoreWebView2Deferral}); }

 private:
  std::shared_ptr<Life> life_;
  std::function<void()> complete_;
  // The ticket from hold; it becomes void when the runtime is reset while the deferral is still
  // open.
  std::uint64_t held_;
};

// Event arguments whose handler may take deferrals: `finish` runs once the handlers returned and
// every deferral was completed.
class Deferrable {
 public:
  // The order is begin, then raising the event, then end once. `finish` has to be set before the
  // handlers run, since it is what the last release calls.
  void begin(std::function<void()> finish) { finish_ = std::move(finish); }
  // Gives back the hold that stands for the event itself. Without a deferral the count goes from 1
  // to 0 and `finish` runs here. With one open it goes from 2 to 1, and the deferral's Complete
  // does the rest.
  void end() { release(); }

 protected:
  HRESULT defer(std::shared_ptr<Life> life, IUnknown* self, ICoreWebView2Deferral** out) {
    if (out == nullptr) return E_POINTER;
    ++holds_;
    // The deferral may outlive the event's own references, and its closure uses `this`; the kept
    // reference holds the arguments alive that long.
    ComPtr<IUnknown> keep(self);
    auto deferral = make<Deferral>(std::move(life), [this, keep] { release(); });
    *out = deferral.Detach();
    return S_OK;
  }

 private:
  void release() {
    // `finish_` is cleared as it is taken out. Its closure usually holds a reference to this very
    // object, and leaving it in place would keep both alive for ever. Nothing of the object is
    // touched after the call, which may free it.
    if (--holds_ == 0 && finish_) std::exchange(finish_, nullptr)();
  }
  // Begins at 1 for the raising itself, so a deferral completed inside its handler goes from 2
  // back to 1 and cannot finish the event while other handlers are still to be called.
  std::atomic<int> holds_{1};
  std::function<void()> finish_;
};

// ---- Headers, requests, responses ----------------------------------------------------------

using HeaderList = std::vector<std::pair<std::wstring, std::wstring>>;

HeaderList parse_headers(const std::wstring& text) {
  // Keeps the order of the lines and names that come twice. "A: 1", a line end and "B:2" give A
  // with "1" and B with "2".
  HeaderList headers;
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find(L"\r\n", at);
    // The last line need not have a line end.
    if (end == std::wstring::npos) end = text.size();
    std::wstring line = text.substr(at, end - at);
    size_t colon = line.find(L':');
    // A line without a colon, an empty one included, is passed over.
    if (colon != std::wstring::npos) {
      // White space before the value is dropped, white space behind it is kept. A name with
      // nothing after its colon gets an empty value.
      size_t value = line.find_first_not_of(L" \t", colon + 1);
      headers.emplace_back(line.substr(0, colon),
                           value == std::wstring::npos ? L"" : line.substr(value));
    }
    // Steps over the two characters of the line end; after the last line this lands behind the
    // text and ends the loop.
    at = end + 2;
  }
  return headers;
}

const std::wstring* find_header(const HeaderList& headers, const wchar_t* name) {
  // The first entry of that name wins. The pointer refers into the list and is valid until the
  // list is changed.
  for (const auto& [key, value] : headers) {
    if (same_name(key, name)) return &value;
  }
  return nullptr;
}

class RequestHeaders : public Com<UnimplementedICoreWebView2HttpRequestHeaders> {
 public:
  explicit RequestHeaders(HeaderList headers) : headers_(std::move(headers)) {}
  HRESULT STDMETHODCALLTYPE GetHeader(LPCWSTR name, LPWSTR* value) override {
    const std::wstring* found = find_header(headers_, name);
    // A header that is missing is an error, not an empty value, so the caller can tell it from one
    // that is present and empty.
    if (found == nullptr) return E_INVALIDARG;
    return give(*found, value);
  }
  HRESULT STDMETHODCALLTYPE Contains(LPCWSTR name, BOOL* value) override {
    return give<BOOL>(find_header(headers_, name) != nullptr, value);
  }
  HRESULT STDMETHODCALLTYPE SetHeader(LPCWSTR name, LPCWSTR value) override {
    // Drops each entry of that name first, whatever its case, so exactly one is left. It then
    // stands at the end of the list.
    RemoveHeader(name);
    headers_.emplace_back(name, value != nullptr ? value : L"");
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE RemoveHeader(LPCWSTR name) override {
    std::erase_if(headers_, [&](const auto& each) { return same_name(each.first, name); });
    return S_OK;
  }

 protected:
  bool answers(REFIID id) const override {
    return one_of(id, {&IID_ICoreWebView2HttpRequestHeaders});
  }

 private:
  HeaderList headers_;
};

class ResponseHeaders : public Com<UnimplementedICoreWebView2HttpResponseHeaders> {
 public:
  explicit ResponseHeaders(HeaderList headers) : headers_(std::move(headers)) {}
  HRESULT STDMETHODCALLTYPE AppendHeader(LPCWSTR name, LPCWSTR value) override {
    if (name == nullptr) return E_INVALIDARG;
    // Adds beside what is there: the same name may be appended again, and GetHeader then still
    // gives the first.
    headers_.emplace_back(name, value != nullptr ? value : L"");
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE Contains(LPCWSTR name, BOOL* value) override {
    return give<BOOL>(find_header(headers_, name) != nullptr, value);
  }
  HRESULT STDMETHODCALLTYPE GetHeader(LPCWSTR name, LPWSTR* value) override {
    const std::wstring* found = find_header(headers_, name);
    if (found == nullptr) return E_INVALIDARG;
    return give(*found, value);
  }
  const HeaderList& list() const { return headers_; }

 protected:
  bool answers(REFIID id) const override {
    return one_of(id, {&IID_ICoreWebView2HttpResponseHeaders});
  }

 private:
  HeaderList headers_;
};

class Request : public Com<UnimplementedICoreWebView2WebResourceRequest> {
 public:
  Request(std::wstring uri, std::wstring method, HeaderList headers)
      : uri_(std::move(uri)),
        method_(std::move(method)),
        headers_(make<RequestHeaders>(std::move(headers))) {}
  HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* uri) override { return give(uri_, uri); }
  HRESULT STDMETHODCALLTYPE put_Uri(LPCWSTR uri) override {
    if (uri == nullptr) return E_INVALIDARG;
    uri_ = uri;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_Method(LPWSTR* method) override { return give(method_, method); }
  HRESULT STDMETHODCALLTYPE put_Method(LPCWSTR method) override {
    if (method == nullptr) return E_INVALIDARG;
    method_ = method;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_Content(IStream** content) override {
    if (content == nullptr) return E_POINTER;
    *content = nullptr;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_Headers(ICoreWebView2HttpRequestHeaders** headers) override {
    return give(headers_, headers);
  }

 protected:
  bool answers(REFIID id) const override {
    return one_of(id, {&IID_ICoreWebView2WebResourceRequest});
  }

 private:
  std::wstring uri_, method_;
  ComPtr<RequestHeaders> headers_;
};

class Response : public Com<UnimplementedICoreWebView2WebResourceResponse> {
 public:
  Response(IStream* content, int status, std::wstring reason, HeaderList headers)
      : content_(content),
        status_(status),
        reason_(std::move(reason)),
        headers_(make<ResponseHeaders>(std::move(headers))) {}
  HRESULT STDMETHODCALLTYPE get_Content(IStream** content) override {
    // Hands out the same stream, not a copy: whoever reads from it moves the place at which `read`
    // will start.
    return give(content_, content);
  }
  HRESULT STDMETHODCALLTYPE put_Content(IStream* content) override {
    content_ = content;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_Headers(ICoreWebView2HttpResponseHeaders** headers) override {
    return give(headers_, headers);
  }
  HRESULT STDMETHODCALLTYPE get_StatusCode(int* status) override { return give(status_, status); }
  HRESULT STDMETHODCALLTYPE put_StatusCode(int status) override {
    status_ = status;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_ReasonPhrase(LPWSTR* reason) override {
    return give(reason_, reason);
  }
  HRESULT STDMETHODCALLTYPE put_ReasonPhrase(LPCWSTR reason) override {
    reason_ = reason != nullptr ? reason : L"";
    return S_OK;
  }

  // What the page receives: the content read from where the stream stands, as the runtime does.
  Answer read() const {
    // Reading uses up the stream, although the method is const; a second call would get what is
    // left behind the first. ResourceArgs calls it once, when the event is finished.
    Answer answer{status_, utf8(reason_), {}, {}};
    for (const auto& [name, value] : headers_->list()) {
      answer.headers.emplace_back(utf8(name), utf8(value));
    }
    // A response without content gives an empty body.
    if (content_) {
      char chunk[4096];
      for (;;) {
        ULONG got = 0;
        HRESULT result = content_->Read(chunk, sizeof chunk, &got);
        if (FAILED(result)) {
          note("content unreadable " + hex(result));
          // What was read before the failure stays in the body, and the record tells that it was
          // cut short.
          break;
        }
        answer.body.append(chunk, got);
        // Streams end either with a read of 0 bytes or with S_FALSE on a short read. The bytes are
        // added before this test, so a short last piece is not lost.
        if (got == 0 || result == S_FALSE) break;
      }
    }
    return answer;
  }

 protected:
  bool answers(REFIID id) const override {
    return one_of(id, {&IID_ICoreWebView2WebResourceResponse});
  }

 private:
  ComPtr<IStream> content_;
  int status_;
  std::wstring reason_;
  ComPtr<ResponseHeaders> headers_;
};

// ---- Event arguments -----------------------------------------------------------------------

class NavigationStartingArgs : public Com<UnimplementedICoreWebView2NavigationStartingEventArgs> {
 public:
  NavigationStartingArgs(std::wstring uri, bool user, UINT64 id)
      : uri_(std::move(uri)), user_(user), id_(id), headers_(make<RequestHeaders>(HeaderList{})) {}
  HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* uri) override { return give(uri_, uri); }
  HRESULT STDMETHODCALLTYPE get_IsUserInitiated(BOOL* user) override {
    return give<BOOL>(user_, user);
  }
  HRESULT STDMETHODCALLTYPE get_IsRedirected(BOOL* redirected) override {
    return give<BOOL>(FALSE, redirected);
  }
  HRESULT STDMETHODCALLTYPE get_RequestHeaders(ICoreWebView2HttpRequestHeaders** headers) override {
    return give(headers_, headers);
  }
  HRESULT STDMETHODCALLTYPE get_Cancel(BOOL* cancel) override { return give(cancel_, cancel); }
  HRESULT STDMETHODCALLTYPE put_Cancel(BOOL cancel) override {
    cancel_ = cancel;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_NavigationId(UINT64* id) override { return give(id_, id); }
  // Read by the view right after the handlers returned. These arguments offer no deferral here, so
  // the decision has to be made inside the handler.
  bool cancelled() const { return cancel_ != FALSE; }

 protected:
  bool answers(REFIID id) const override {
    return one_of(id, {&IID_ICoreWebView2NavigationStartingEventArgs});
  }

 private:
  std::wstring uri_;
  bool user_;
  UINT64 id_;
  BOOL cancel_ = FALSE;
  ComPtr<RequestHeaders> headers_;
};

class NavigationCompletedArgs : public Com<UnimplementedICoreWebView2NavigationCompletedEventArgs> {
 public:
  NavigationCompletedArgs(bool success, COREWEBVIEW2_WEB_ERROR_STATUS status, UINT64 id)
      : success_(success), status_(status), id_(id) {}
  HRESULT STDMETHODCALLTYPE get_IsSuccess(BOOL* success) override {
    return give<BOOL>(success_, success);
  }
  HRESULT STDMETHODCALLTYPE get_WebErrorStatus(COREWEBVIEW2_WEB_ERROR_STATUS* status) override {
    return give(status_, status);
  }
  HRESULT STDMETHODCALLTYPE get_NavigationId(UINT64* id) override { return give(id_, id); }

 protected:
  bool answers(REFIID id) const override {
    return one_of(id, {&IID_ICoreWebView2NavigationCompletedEventArgs});
  }

 private:
  bool success_;
  COREWEBVIEW2_WEB_ERROR_STATUS status_;
  UINT64 id_;
};

class ContentLoadingArgs : public Com<UnimplementedICoreWebView2ContentLoadingEventArgs> {
 public:
  ContentLoadingArgs(bool error_page, UINT64 id) : error_page_(error_page), id_(id) {}
  HRESULT STDMETHODCALLTYPE get_IsErrorPage(BOOL* value) override {
    return give<BOOL>(error_page_, value);
  }
  HRESULT STDMETHODCALLTYPE get_NavigationId(UINT64* id) override { return give(id_, id); }

 protected:
  bool answers(REFIID id) const override {
    return one_of(id, {&IID_ICoreWebView2ContentLoadingEventArgs});
  }

 private:
  bool error_page_;
  UINT64 id_;
};

class SourceChangedArgs : public Com<UnimplementedICoreWebView2SourceChangedEventArgs> {
 public:
  HRESULT STDMETHODCALLTYPE get_IsNewDocument(BOOL* value) override {
    // SourceChanged is raised in commit alone, which stands for a new document each time.
    return give<BOOL>(TRUE, value);
  }

 protected:
  bool answers(REFIID id) const override {
    return one_of(id, {&IID_ICoreWebView2SourceChangedEventArgs});
  }
};

class DomContentLoadedArgs : public Com<UnimplementedICoreWebView2DOMContentLoadedEventArgs> {
 public:
  explicit DomContentLoadedArgs(UINT64 id) : id_(id) {}
  HRESULT STDMETHODCALLTYPE get_NavigationId(UINT64* id) override { return give(id_, id); }

 protected:
  bool answers(REFIID id) const override {
    return one_of(id, {&IID_ICoreWebView2DOMContentLoadedEventArgs});
  }

 private:
  UINT64 id_;
};

class ResourceArgs : public Com<UnimplementedICoreWebView2WebResourceRequestedEventArgs>,
                     public Deferrable {
 public:
  ResourceArgs(std::shared_ptr<Life> life, ComPtr<Request> request,
               COREWEBVIEW2_WEB_RESOURCE_CONTEXT context)
      : life_(std::move(life)), request_(std::move(request)), context_(context) {}
  HRESULT STDMETHODCALLTYPE get_Request(ICoreWebView2WebResourceRequest** request) override {
    return give(request_, request);
  }
  // None until a handler puts one: the request then goes on to the network.
  HRESULT STDMETHODCALLTYPE get_Response(ICoreWebView2WebResourceResponse** response) override {
    return give(response_, response);
  }
  HRESULT STDMETHODCALLTYPE put_Response(ICoreWebView2WebResourceResponse* response) override {
    // The last put wins. Putting null takes an earlier response back, and the request then counts
    // as unanswered.
    response_ = response;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetDeferral(ICoreWebView2Deferral** deferral) override {
    // The cast goes to the COM interface to name one clear way to IUnknown, the reference that the
    // deferral keeps.
    return defer(life_, static_cast<ICoreWebView2WebResourceRequestedEventArgs*>(this), deferral);
  }
  HRESULT STDMETHODCALLTYPE
  get_ResourceContext(COREWEBVIEW2_WEB_RESOURCE_CONTEXT* context) override {
    return give(context_, context);
  }

  // The answer a handler gave; none when no handler put a response of this runtime's making.
  std::optional<Answer> answer() const {
    if (!response_) return std::nullopt;
    // Only a response the environment made can be read: the runtime refuses any other.
    auto* ours = dynamic_cast<Response*>(response_.Get());
    if (ours == nullptr) {
      note("response not made by the environment");
      return std::nullopt;
    }
    return ours->read();
  }

 protected:
  bool answers(REFIID id) const override {
    return one_of(id, {&IID_ICoreWebView2WebResourceRequestedEventArgs});
  }

 private:
  std::shared_ptr<Life> life_;
  ComPtr<Request> request_;
  COREWEBVIEW2_WEB_RESOURCE_CONTEXT context_;
  ComPtr<ICoreWebView2WebResourceResponse> response_;
};

class MessageArgs : public Com<UnimplementedICoreWebView2WebMessageReceivedEventArgs> {
 public:
  MessageArgs(std::wstring source, std::wstring json)
      : source_(std::move(source)), json_(std::move(json)) {}
  HRESULT STDMETHODCALLTYPE get_Source(LPWSTR* source) override { return give(source_, source); }
  HRESULT STDMETHODCALLTYPE get_WebMessageAsJson(LPWSTR* json) override {
    return give(json_, json);
  }
  HRESULT STDMETHODCALLTYPE TryGetWebMessageAsString(LPWSTR* text) override {
    if (text == nullptr) return E_POINTER;
    *text = nullptr;
    // Works when the page sent a string: the JSON text "hi" in quotes gives hi without them. An
    // object or a number gives E_INVALIDARG, and the output is null by then.
    auto string = json_string(json_);
    if (!string) return E_INVALIDARG;
    return give(*string, text);
  }

 protected:
  bool answers(REFIID id) const override {
    return one_of(id, {&IID_ICoreWebView2WebMessageReceivedEventArgs});
  }

 private:
  std::wstring source_, json_;
};

class ProcessFailedArgs : public Com<UnimplementedICoreWebView2ProcessFailedEventArgs2> {
 public:
  ProcessFailedArgs(int kind, int reason, int exit_code)
      : kind_(kind), reason_(reason), exit_code_(exit_code) {}
  HRESULT STDMETHODCALLTYPE get_ProcessFailedKind(COREWEBVIEW2_PROCESS_FAILED_KIND* kind) override {
    // The number comes from the test as an int and is passed on without a check of its range.
    return give(static_cast<COREWEBVIEW2_PROCESS_FAILED_KIND>(kind_), kind);
  }
  HRESULT STDMETHODCALLTYPE get_Reason(COREWEBVIEW2_PROCESS_FAILED_REASON* reason) override {
    return give(static_cast<COREWEBVIEW2_PROCESS_FAILED_REASON>(reason_), reason);
  }
  HRESULT STDMETHODCALLTYPE get_ExitCode(int* exit_code) override {
    return give(exit_code_, exit_code);
  }
  HRESULT STDMETHODCALLTYPE get_ProcessDescription(LPWSTR* description) override {
    return give(std::wstring(), description);
  }

 protected:
  bool answers(REFIID id) const override {
    return one_of(
        id, {&IID_ICoreWebView2ProcessFailedEventArgs, &IID_ICoreWebView2ProcessFailedEventArgs2});
  }

 private:
  int kind_, reason_, exit_code_;
};

class NewWindowArgs : public Com<UnimplementedICoreWebView2NewWindowRequestedEventArgs>,
                      public Deferrable {
 public:
  NewWindowArgs(std::shared_ptr<Life> life, std::wstring uri, bool user)
      : life_(std::move(life)), uri_(std::move(uri)), user_(user) {}
  HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* uri) override { return give(uri_, uri); }
  HRESULT STDMETHODCALLTYPE put_NewWindow(ICoreWebView2* view) override {
    new_window_ = view;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_NewWindow(ICoreWebView2** view) override {
    return give(new_window_, view);
  }
  HRESULT STDMETHODCALLTYPE put_Handled(BOOL handled) override {
    handled_ = handled;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_Handled(BOOL* handled) override { return give(handled_, handled); }
  HRESULT STDMETHODCALLTYPE get_IsUserInitiated(BOOL* user) override {
    return give<BOOL>(user_, user);
  }
  HRESULT STDMETHODCALLTYPE GetDeferral(ICoreWebView2Deferral** deferral) override {
    return defer(life_, static_cast<ICoreWebView2NewWindowRequestedEventArgs*>(this), deferral);
  }
  std::string outcome() const {
    // Handled outranks a replacement window, so a shell that sets both is recorded as "handled".
    // With neither, the runtime would open a window of its own, which is written as "opened".
    if (handled_) return "handled";
    return new_window_ ? "replaced" : "opened";
  }

 protected:
  bool answers(REFIID id) const override {
    return one_of(id, {&IID_ICoreWebView2NewWindowRequestedEventArgs});
  }

 private:
  std::shared_ptr<Life> life_;
  std::wstring uri_;
  bool user_;
  BOOL handled_ = FALSE;
  ComPtr<ICoreWebView2> new_window_;
};

class PermissionArgs : public Com<UnimplementedICoreWebView2PermissionRequestedEventArgs>,
                       public Deferrable {
 public:
  PermissionArgs(std::shared_ptr<Life> life, std::wstring uri, int kind, bool user)
      : life_(std::move(life)), uri_(std::move(uri)), kind_(kind), user_(user) {}
  HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* uri) override { return give(uri_, uri); }
  HRESULT STDMETHODCALLTYPE get_PermissionKind(COREWEBVIEW2_PERMISSION_KIND* kind) override {
    return give(static_cast<COREWEBVIEW2_PERMISSION_KIND>(kind_), kind);
  }
  HRESULT STDMETHODCALLTYPE get_IsUserInitiated(BOOL* user) override {
    return give<BOOL>(user_, user);
  }
  HRESULT STDMETHODCALLTYPE get_State(COREWEBVIEW2_PERMISSION_STATE* state) override {
    return give(state_, state);
  }
  HRESULT STDMETHODCALLTYPE put_State(COREWEBVIEW2_PERMISSION_STATE state) override {
    state_ = state;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetDeferral(ICoreWebView2Deferral** deferral) override {
    return defer(life_, static_cast<ICoreWebView2PermissionRequestedEventArgs*>(this), deferral);
  }
  std::string outcome() const {
    switch (state_) {
      case COREWEBVIEW2_PERMISSION_STATE_ALLOW:
        return "allow";
      case COREWEBVIEW2_PERMISSION_STATE_DENY:
        return "deny";
      // No decision by the shell: the state is still the one the arguments began with, and the
      // real runtime would ask the user.
      default:
        return "default";
    }
  }

 protected:
  bool answers(REFIID id) const override {
    return one_of(id, {&IID_ICoreWebView2PermissionRequestedEventArgs});
  }

 private:
  std::shared_ptr<Life> life_;
  std::wstring uri_;
  int kind_;
  bool user_;
  COREWEBVIEW2_PERMISSION_STATE state_ = COREWEBVIEW2_PERMISSION_STATE_DEFAULT;
};

class DownloadOperation : public Com<UnimplementedICoreWebView2DownloadOperation> {
 public:
  explicit DownloadOperation(std::wstring uri) : uri_(std::move(uri)) {}
  HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* uri) override { return give(uri_, uri); }

 protected:
  bool answers(REFIID id) const override {
    return one_of(id, {&IID_ICoreWebView2DownloadOperation});
  }

 private:
  std::wstring uri_;
};

class DownloadArgs : public Com<UnimplementedICoreWebView2DownloadStartingEventArgs>,
                     public Deferrable {
 public:
  DownloadArgs(std::shared_ptr<Life> life, std::wstring uri)
      : life_(std::move(life)), operation_(make<DownloadOperation>(std::move(uri))) {}
  HRESULT STDMETHODCALLTYPE
  get_DownloadOperation(ICoreWebView2DownloadOperation** operation) override {
    return give(operation_, operation);
  }
  HRESULT STDMETHODCALLTYPE get_Cancel(BOOL* cancel) override { return give(cancel_, cancel); }
  HRESULT STDMETHODCALLTYPE put_Cancel(BOOL cancel) override {
    cancel_ = cancel;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_ResultFilePath(LPWSTR* path) override { return give(path_, path); }
  HRESULT STDMETHODCALLTYPE put_ResultFilePath(LPCWSTR path) override {
    path_ = path != nullptr ? path : L"";
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_Handled(BOOL* handled) override { return give(handled_, handled); }
  HRESULT STDMETHODCALLTYPE put_Handled(BOOL handled) override {
    handled_ = handled;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetDeferral(ICoreWebView2Deferral** deferral) override {
    return defer(life_, static_cast<ICoreWebView2DownloadStartingEventArgs*>(this), deferral);
  }
  std::string outcome() const {
    // Cancelling outranks Handled. Handled without Cancel means that the download goes on but the
    // runtime shows nothing of its own.
    if (cancel_) return "cancelled";
    return handled_ ? "handled" : "started";
  }

 protected:
  bool answers(REFIID id) const override {
    return one_of(id, {&IID_ICoreWebView2DownloadStartingEventArgs});
  }

 private:
  std::shared_ptr<Life> life_;
  ComPtr<DownloadOperation> operation_;
  BOOL cancel_ = FALSE;
  BOOL handled_ = FALSE;
  std::wstring path_;
};

class KeyArgs : public Com<UnimplementedICoreWebView2AcceleratorKeyPressedEventArgs> {
 public:
  KeyArgs(COREWEBVIEW2_KEY_EVENT_KIND kind, UINT key) : kind_(kind), key_(key) {}
  HRESULT STDMETHODCALLTYPE get_KeyEventKind(COREWEBVIEW2_KEY_EVENT_KIND* kind) override {
    return give(kind_, kind);
  }
  HRESULT STDMETHODCALLTYPE get_VirtualKey(UINT* key) override { return give(key_, key); }
  HRESULT STDMETHODCALLTYPE get_KeyEventLParam(INT* value) override { return give<INT>(1, value); }
  HRESULT STDMETHODCALLTYPE
  get_PhysicalKeyStatus(COREWEBVIEW2_PHYSICAL_KEY_STATUS* status) override {
    COREWEBVIEW2_PHYSICAL_KEY_STATUS physical{};
    physical.RepeatCount = 1;
    // Follows from the kind the test chose, so both sorts of key-up report the key as released.
    physical.IsKeyReleased = kind_ == COREWEBVIEW2_KEY_EVENT_KIND_KEY_UP ||
                             kind_ == COREWEBVIEW2_KEY_EVENT_KIND_SYSTEM_KEY_UP;
    return give(physical, status);
  }
  HRESULT STDMETHODCALLTYPE get_Handled(BOOL* handled) override { return give(handled_, handled); }
  HRESULT STDMETHODCALLTYPE put_Handled(BOOL handled) override {
    handled_ = handled;
    return S_OK;
  }
  bool handled() const { return handled_ != FALSE; }

 protected:
  bool answers(REFIID id) const override {
    return one_of(id, {&IID_ICoreWebView2AcceleratorKeyPressedEventArgs});
  }

 private:
  COREWEBVIEW2_KEY_EVENT_KIND kind_;
  UINT key_;
  BOOL handled_ = FALSE;
};

class MenuItems : public Com<UnimplementedICoreWebView2ContextMenuItemCollection> {
 public:
  // The menu is reported as empty, which makes each index invalid for the two methods below.
  HRESULT STDMETHODCALLTYPE get_Count(UINT32* count) override { return give<UINT32>(0, count); }
  HRESULT STDMETHODCALLTYPE GetValueAtIndex(UINT32, ICoreWebView2ContextMenuItem** item) override {
    if (item != nullptr) *item = nullptr;
    return E_INVALIDARG;
  }
  HRESULT STDMETHODCALLTYPE RemoveValueAtIndex(UINT32) override { return E_INVALIDARG; }

 protected:
  bool answers(REFIID id) const override {
    return one_of(id, {&IID_ICoreWebView2ContextMenuItemCollection});
  }
};

class MenuTarget : public Com<UnimplementedICoreWebView2ContextMenuTarget> {
 public:
  MenuTarget(bool editable, std::wstring page) : editable_(editable), page_(std::move(page)) {}
  HRESULT STDMETHODCALLTYPE get_Kind(COREWEBVIEW2_CONTEXT_MENU_TARGET_KIND* kind) override {
    return give(editable_ ? COREWEBVIEW2_CONTEXT_MENU_TARGET_KIND_SELECTED_TEXT
                          : COREWEBVIEW2_CONTEXT_MENU_TARGET_KIND_PAGE,
                kind);
  }
  HRESULT STDMETHODCALLTYPE get_IsEditable(BOOL* editable) override {
    return give<BOOL>(editable_, editable);
  }
  HRESULT STDMETHODCALLTYPE get_IsRequestedForMainFrame(BOOL* main) override {
    return give<BOOL>(TRUE, main);
  }
  HRESULT STDMETHODCALLTYPE get_PageUri(LPWSTR* uri) override { return give(page_, uri); }
  // The menu is opened in the main frame, so the frame's address is the page's.
  HRESULT STDMETHODCALLTYPE get_FrameUri(LPWSTR* uri) override { return give(page_, uri); }
  HRESULT STDMETHODCALLTYPE get_HasLinkUri(BOOL* value) override {
    return give<BOOL>(FALSE, value);
  }
  HRESULT STDMETHODCALLTYPE get_HasLinkText(BOOL* value) override {
    return give<BOOL>(FALSE, value);
  }
  HRESULT STDMETHODCALLTYPE get_HasSourceUri(BOOL* value) override {
    return give<BOOL>(FALSE, value);
  }
  HRESULT STDMETHODCALLTYPE get_HasSelection(BOOL* value) override {
    return give<BOOL>(FALSE, value);
  }

 protected:
  bool answers(REFIID id) const override {
    return one_of(id, {&IID_ICoreWebView2ContextMenuTarget});
  }

 private:
  bool editable_;
  std::wstring page_;
};

class MenuArgs : public Com<UnimplementedICoreWebView2ContextMenuRequestedEventArgs>,
                 public Deferrable {
 public:
  MenuArgs(std::shared_ptr<Life> life, bool editable, std::wstring page)
      : life_(std::move(life)),
        items_(make<MenuItems>()),
        target_(make<MenuTarget>(editable, std::move(page))) {}
  HRESULT STDMETHODCALLTYPE get_MenuItems(ICoreWebView2ContextMenuItemCollection** items) override {
    return give(items_, items);
  }
  HRESULT STDMETHODCALLTYPE
  get_ContextMenuTarget(ICoreWebView2ContextMenuTarget** target) override {
    return give(target_, target);
  }
  HRESULT STDMETHODCALLTYPE get_Location(POINT* location) override {
    return give(POINT{10, 10}, location);
  }
  HRESULT STDMETHODCALLTYPE put_SelectedCommandId(INT32 id) override {
    selected_ = id;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_SelectedCommandId(INT32* id) override {
    return give(selected_, id);
  }
  HRESULT STDMETHODCALLTYPE put_Handled(BOOL handled) override {
    handled_ = handled;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_Handled(BOOL* handled) override { return give(handled_, handled); }
  HRESULT STDMETHODCALLTYPE GetDeferral(ICoreWebView2Deferral** deferral) override {
    return defer(life_, static_cast<ICoreWebView2ContextMenuRequestedEventArgs*>(this), deferral);
  }
  bool handled() const { return handled_ != FALSE; }

 protected:
  bool answers(REFIID id) const override {
    return one_of(id, {&IID_ICoreWebView2ContextMenuRequestedEventArgs});
  }

 private:
  std::shared_ptr<Life> life_;
  ComPtr<MenuItems> items_;
  ComPtr<MenuTarget> target_;
  // No command chosen yet.
  INT32 selected_ = -1;
  BOOL handled_ = FALSE;
};

class DialogArgs : public Com<UnimplementedICoreWebView2ScriptDialogOpeningEventArgs>,
                   public Deferrable {
 public:
  DialogArgs(std::shared_ptr<Life> life, std::wstring uri, int kind, std::wstring message)
      : life_(std::move(life)), uri_(std::move(uri)), kind_(kind), message_(std::move(message)) {}
  HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* uri) override { return give(uri_, uri); }
  HRESULT STDMETHODCALLTYPE get_Kind(COREWEBVIEW2_SCRIPT_DIALOG_KIND* kind) override {
    return give(static_cast<COREWEBVIEW2_SCRIPT_DIALOG_KIND>(kind_), kind);
  }
  HRESULT STDMETHODCALLTYPE get_Message(LPWSTR* message) override {
    return give(message_, message);
  }
  HRESULT STDMETHODCALLTYPE Accept() override {
    // Accept is the only thing that makes the dialog count as accepted; if the handlers end
    // without it, the record says "dismissed".
    accepted_ = true;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_DefaultText(LPWSTR* text) override {
    return give(std::wstring(), text);
  }
  HRESULT STDMETHODCALLTYPE get_ResultText(LPWSTR* text) override { return give(result_, text); }
  HRESULT STDMETHODCALLTYPE put_ResultText(LPCWSTR text) override {
    result_ = text != nullptr ? text : L"";
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetDeferral(ICoreWebView2Deferral** deferral) override {
    return defer(life_, static_cast<ICoreWebView2ScriptDialogOpeningEventArgs*>(this), deferral);
  }
  bool accepted() const { return accepted_; }

 protected:
  bool answers(REFIID id) const override {
    return one_of(id, {&IID_ICoreWebView2ScriptDialogOpeningEventArgs});
  }

 private:
  std::shared_ptr<Life> life_;
  std::wstring uri_;
  int kind_;
  std::wstring message_, result_;
  bool accepted_ = false;
};

class SignInResponse : public Com<UnimplementedICoreWebView2BasicAuthenticationResponse> {
 public:
  HRESULT STDMETHODCALLTYPE get_UserName(LPWSTR* name) override { return give(name_, name); }
  HRESULT STDMETHODCALLTYPE put_UserName(LPCWSTR name) override {
    name_ = name != nullptr ? name : L"";
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_Password(LPWSTR* password) override {
    return give(password_, password);
  }
  HRESULT STDMETHODCALLTYPE put_Password(LPCWSTR password) override {
    password_ = password != nullptr ? password : L"";
    return S_OK;
  }
  // A name or a password alone is enough for an answer; setting both to nothing is the same as
  // giving none.
  bool given() const { return !name_.empty() || !password_.empty(); }

 protected:
  bool answers(REFIID id) const override {
    return one_of(id, {&IID_ICoreWebView2BasicAuthenticationResponse});
  }

 private:
  std::wstring name_, password_;
};

class SignInArgs : public Com<UnimplementedICoreWebView2BasicAuthenticationRequestedEventArgs>,
                   public Deferrable {
 public:
  SignInArgs(std::shared_ptr<Life> life, std::wstring uri)
      : life_(std::move(life)), uri_(std::move(uri)), response_(make<SignInResponse>()) {}
  HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* uri) override { return give(uri_, uri); }
  HRESULT STDMETHODCALLTYPE get_Challenge(LPWSTR* challenge) override {
    return give(std::wstring(L"Basic realm=\"network\""), challenge);
  }
  HRESULT STDMETHODCALLTYPE
  get_Response(ICoreWebView2BasicAuthenticationResponse** response) override {
    return give(response_, response);
  }
  HRESULT STDMETHODCALLTYPE get_Cancel(BOOL* cancel) override { return give(cancel_, cancel); }
  HRESULT STDMETHODCALLTYPE put_Cancel(BOOL cancel) override {
    cancel_ = cancel;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetDeferral(ICoreWebView2Deferral** deferral) override {
    return defer(life_, static_cast<ICoreWebView2BasicAuthenticationRequestedEventArgs*>(this),
                 deferral);
  }
  std::string outcome() const {
    // Cancelling wins even if a name was filled in. "prompted" stands for the runtime asking the
    // user itself, since the shell neither cancelled nor answered.
    if (cancel_) return "cancelled";
    return response_->given() ? "answered" : "prompted";
  }

 protected:
  bool answers(REFIID id) const override {
    return one_of(id, {&IID_ICoreWebView2BasicAuthenticationRequestedEventArgs});
  }

 private:
  std::shared_ptr<Life> life_;
  std::wstring uri_;
  BOOL cancel_ = FALSE;
  ComPtr<SignInResponse> response_;
};

// ---- Settings ------------------------------------------------------------------------------

#define STANDIN_BOOL_SETTING(Interface, Name, initial)                               \
  HRESULT STDMETHODCALLTYPE get_##Name(BOOL* value) override {                       \
    STANDIN_ENTER(#Interface "::get_" #Name);                                        \
    return give(flag(#Name, initial), value);                                        \
  }                                                                                  \
  HRESULT STDMETHODCALLTYPE put_##Name(BOOL value) override {                        \
    STANDIN_ENTER(std::string(#Interface "::put_" #Name " ") + (value ? "1" : "0")); \
    flags_[#Name] = value;                                                           \
    return S_OK;                                                                     \
  }

class Settings : public Com<UnimplementedICoreWebView2Settings6> {
 public:
  // `closed` is the flag of the controller, shared through the view, so the settings refuse calls
  // as soon as the controller is closed, even if the shell still holds them.
  Settings(std::shared_ptr<Life> life, std::shared_ptr<std::atomic<bool>> closed)
      : life_(std::move(life)), closed_(std::move(closed)) {}

  // The last argument is the value reported until the shell puts one. A put stores its value under
  // the bare name of the setting, and a get falls back to this default when there is no entry.
  STANDIN_BOOL_SETTING(ICoreWebView2Settings, IsScriptEnabled, TRUE)
  STANDIN_BOOL_SETTING(ICoreWebView2Settings, IsWebMessageEnabled, TRUE)
  STANDIN_BOOL_SETTING(ICoreWebView2Settings, AreDefaultScriptDialogsEnabled, TRUE)
  STANDIN_BOOL_SETTING(ICoreWebView2Settings, IsStatusBarEnabled, TRUE)
  STANDIN_BOOL_SETTING(ICoreWebView2Settings, AreDevToolsEnabled, TRUE)
  STANDIN_BOOL_SETTING(ICoreWebView2Settings, AreDefaultContextMenusEnabled, TRUE)
  STANDIN_BOOL_SETTING(ICoreWebView2Settings, AreHostObjectsAllowed, TRUE)
  STANDIN_BOOL_SETTING(ICoreWebView2Settings, IsZoomControlEnabled, TRUE)
  STANDIN_BOOL_SETTING(ICoreWebView2Settings, IsBuiltInErrorPageEnabled, TRUE)
  STANDIN_BOOL_SETTING(ICoreWebView2Settings3, AreBrowserAcceleratorKeysEnabled, TRUE)
  STANDIN_BOOL_SETTING(ICoreWebView2Settings4, IsPasswordAutosaveEnabled, FALSE)
  STANDIN_BOOL_SETTING(ICoreWebView2Settings4, IsGeneralAutofillEnabled, TRUE)
  STANDIN_BOOL_SETTING(ICoreWebView2Settings5, IsPinchZoomEnabled, TRUE)
  STANDIN_BOOL_SETTING(ICoreWebView2Settings6, IsSwipeNavigationEnabled, TRUE)

  HRESULT STDMETHODCALLTYPE get_UserAgent(LPWSTR* value) override {
    STANDIN_ENTER("ICoreWebView2Settings2::get_UserAgent");
    return give(user_agent_, value);
  }
  HRESULT STDMETHODCALLTYPE put_UserAgent(LPCWSTR value) override {
    STANDIN_ENTER("ICoreWebView2Settings2::put_UserAgent " + escaped(value));
    user_agent_ = value != nullptr ? value : L"";
    return S_OK;
  }

  // For the runtime's own decisions, without a record.
  bool web_messages() const { return flag("IsWebMessageEnabled", TRUE) != FALSE; }
  // These look the setting up by the same name and default as the macro's entry above. Both must
  // be kept in step: a name spelt differently would find no entry and quietly give the default.
  bool browser_keys() const { return flag("AreBrowserAcceleratorKeysEnabled", TRUE) != FALSE; }
  bool context_menus() const { return flag("AreDefaultContextMenusEnabled", TRUE) != FALSE; }
  bool script_dialogs() const { return flag("AreDefaultScriptDialogsEnabled", TRUE) != FALSE; }

 protected:
  bool answers(REFIID id) const override {
    return one_of(id, {&IID_ICoreWebView2Settings, &IID_ICoreWebView2Settings2,
                       &IID_ICoreWebView2Settings3, &IID_ICoreWebView2Settings4,
                       &IID_ICoreWebView2Settings5, &IID_ICoreWebView2Settings6});
  }

 private:
  HRESULT enter_(std::string call) { return enter(*life_, closed_.get(), std::move(call)); }
  BOOL flag(const char* name, BOOL initial) const {
    // A setting the shell has not touched has no entry, and reading it adds none.
    auto found = flags_.find(name);
    return found == flags_.end() ? initial : found->second;
  }

  std::shared_ptr<Life> life_;
  std::shared_ptr<std::atomic<bool>> closed_;
  std::map<std::string, BOOL> flags_;
  std::wstring user_agent_ = L"Mozilla/5.0 (Windows NT 10.0; Win64; x64) WebView2StandIn";
};

// ---- The web view --------------------------------------------------------------------------

class Environment;

class WebView : public Com<UnimplementedICoreWebView2_11> {
 public:
  // settings_ is made from the members life_ and closed_, not from the moved-out parameters, so it
  // must stay declared after them.
  WebView(std::shared_ptr<Life> life, std::shared_ptr<std::atomic<bool>> closed,
          ComPtr<ICoreWebView2Environment> environment)
      : life_(std::move(life)),
        closed_(std::move(closed)),
        environment_(std::move(environment)),
        settings_(make<Settings>(life_, closed_)) {}

  HRESULT STDMETHODCALLTYPE get_Settings(ICoreWebView2Settings** settings) override {
    STANDIN_ENTER("ICoreWebView2::get_Settings");
    return give(settings_, settings);
  }
  HRESULT STDMETHODCALLTYPE get_Source(LPWSTR* uri) override {
    STANDIN_ENTER("ICoreWebView2::get_Source");
    // Before the first page is committed there is no address yet, and about:blank is reported.
    return give(source_.empty() ? std::wstring(L"about:blank") : source_, uri);
  }
  HRESULT STDMETHODCALLTYPE Navigate(LPCWSTR uri) override {
    STANDIN_ENTER("ICoreWebView2::Navigate " + escaped(uri));
    // A check of form only: an address needs a scheme, so "index.html" is refused and
    // "about:blank" passes. The call is in the record either way.
    if (uri == nullptr || std::wcschr(uri, L':') == nullptr) return E_INVALIDARG;
    // The method returns first and the navigation starts from the loop, so the shell's handlers
    // are not called from inside its own call to Navigate.
    later([uri = std::wstring(uri)](WebView& view) { view.navigate(uri, false); });
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE NavigateToString(LPCWSTR html) override {
    STANDIN_ENTER("ICoreWebView2::NavigateToString " + escaped(html));
    // The text of the page goes to the record and nowhere else; the navigation itself is one to
    // about:blank.
    later([](WebView& view) { view.navigate(L"about:blank", false); });
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE Reload() override {
    STANDIN_ENTER("ICoreWebView2::Reload");
    later([](WebView& view) {
      // The address is read when the queued work runs, so navigations queued before this one have
      // already set it.
      view.navigate(view.source_.empty() ? std::wstring(L"about:blank") : view.source_, false);
    });
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE Stop() override {
    STANDIN_ENTER("ICoreWebView2::Stop");
    // Recorded and nothing more: a navigation that is already queued still runs.
    return S_OK;
  }

  // Each entry joins an event of the interface to its list of handlers below. Handlers for
  // FrameNavigationCompleted, DocumentTitleChanged, ContainsFullScreenElementChanged and
  // WindowCloseRequested are taken and recorded, but this class raises none of these four.
  STANDIN_EVENT(ICoreWebView2, NavigationStarting, ICoreWebView2NavigationStartingEventHandler,
                navigation_starting_)
  STANDIN_EVENT(ICoreWebView2, ContentLoading, ICoreWebView2ContentLoadingEventHandler,
                content_loading_)
  STANDIN_EVENT(ICoreWebView2, SourceChanged, ICoreWebView2SourceChangedEventHandler,
                source_changed_)
  STANDIN_EVENT(ICoreWebView2, HistoryChanged, ICoreWebView2HistoryChangedEventHandler,
                history_changed_)
  STANDIN_EVENT(ICoreWebView2, NavigationCompleted, ICoreWebView2NavigationCompletedEventHandler,
                navigation_completed_)
  STANDIN_EVENT(ICoreWebView2, FrameNavigationStarting, ICoreWebView2NavigationStartingEventHandler,
                frame_navigation_starting_)
  STANDIN_EVENT(ICoreWebView2, FrameNavigationCompleted,
                ICoreWebView2NavigationCompletedEventHandler, frame_navigation_completed_)
  STANDIN_EVENT(ICoreWebView2, ScriptDialogOpening, ICoreWebView2ScriptDialogOpeningEventHandler,
                script_dialog_opening_)
  STANDIN_EVENT(ICoreWebView2, PermissionRequested, ICoreWebView2PermissionRequestedEventHandler,
                permission_requested_)
  STANDIN_EVENT(ICoreWebView2, ProcessFailed, ICoreWebView2ProcessFailedEventHandler,
                process_failed_)
  STANDIN_EVENT(ICoreWebView2, WebMessageReceived, ICoreWebView2WebMessageReceivedEventHandler,
                web_message_received_)
  STANDIN_EVENT(ICoreWebView2, NewWindowRequested, ICoreWebView2NewWindowRequestedEventHandler,
                new_window_requested_)
  STANDIN_EVENT(ICoreWebView2, DocumentTitleChanged, ICoreWebView2DocumentTitleChangedEventHandler,
                document_title_changed_)
  STANDIN_EVENT(ICoreWebView2, ContainsFullScreenElementChanged,
                ICoreWebView2ContainsFullScreenElementChangedEventHandler, full_screen_changed_)
  STANDIN_EVENT(ICoreWebView2, WebResourceRequested, ICoreWebView2WebResourceRequestedEventHandler,
                web_resource_requested_)
  STANDIN_EVENT(ICoreWebView2, WindowCloseRequested, ICoreWebView2WindowCloseRequestedEventHandler,
                window_close_requested_)
  STANDIN_EVENT(ICoreWebView2_2, DOMContentLoaded, ICoreWebView2DOMContentLoadedEventHandler,
                dom_content_loaded_)
  STANDIN_EVENT(ICoreWebView2_4, DownloadStarting, ICoreWebView2DownloadStartingEventHandler,
                download_starting_)
  STANDIN_EVENT(ICoreWebView2_10, BasicAuthenticationRequested,
                ICoreWebView2BasicAuthenticationRequestedEventHandler, sign_in_requested_)
  STANDIN_EVENT(ICoreWebView2_11, ContextMenuRequested,
                ICoreWebView2ContextMenuRequestedEventHandler, context_menu_requested_)

  HRESULT STDMETHODCALLTYPE AddScriptToExecuteOnDocumentCreated(
      LPCWSTR script,
      ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler* handler) override {
    STANDIN_ENTER("ICoreWebView2::AddScriptToExecuteOnDocumentCreated " + escaped(script));
    if (script == nullptr) return E_INVALIDARG;
    // Ids are "1", "2" and so on, and are not used again after a script was removed.
    std::wstring id = std::to_wstring(++next_script_);
    scripts_.emplace_back(id, script);
    if (handler != nullptr) {
      ComPtr<ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler> keep(handler);
      // The id is captured by value, so the pointer given to the handler is good for the length of
      // the call. The script is already in the list by then, and applies to the next commit even
      // without a handler.
      runtime().post([keep, id] { keep->Invoke(S_OK, id.c_str()); });
    }
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE RemoveScriptToExecuteOnDocumentCreated(LPCWSTR id) override {
    STANDIN_ENTER("ICoreWebView2::RemoveScriptToExecuteOnDocumentCreated " + escaped(id));
    // An unknown or null id removes nothing and is no error.
    std::erase_if(scripts_, [&](const auto& each) { return id != nullptr && each.first == id; });
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE
  ExecuteScript(LPCWSTR script, ICoreWebView2ExecuteScriptCompletedHandler* handler) override {
    STANDIN_ENTER("ICoreWebView2::ExecuteScript " + escaped(script));
    if (script == nullptr) return E_INVALIDARG;
    if (handler != nullptr) {
      ComPtr<ICoreWebView2ExecuteScriptCompletedHandler> keep(handler);
      // No script is run. The handler gets the JSON text null, which is what a script without a
      // result gives.
      runtime().post([keep] { keep->Invoke(S_OK, L"null"); });
    }
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE PostWebMessageAsJson(LPCWSTR json) override {
    STANDIN_ENTER("ICoreWebView2::PostWebMessageAsJson " + escaped(json));
    // The message itself lives on just in the record. The check is the part of the real runtime
    // that the shell can notice: text that is not valid JSON is refused.
    return is_json(json) ? S_OK : E_INVALIDARG;
  }
  HRESULT STDMETHODCALLTYPE PostWebMessageAsString(LPCWSTR text) override {
    STANDIN_ENTER("ICoreWebView2::PostWebMessageAsString " + escaped(text));
    return text == nullptr ? E_INVALIDARG : S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_CanGoBack(BOOL* value) override {
    STANDIN_ENTER("ICoreWebView2::get_CanGoBack");
    return give<BOOL>(FALSE, value);
  }
  HRESULT STDMETHODCALLTYPE get_CanGoForward(BOOL* value) override {
    STANDIN_ENTER("ICoreWebView2::get_CanGoForward");
    return give<BOOL>(FALSE, value);
  }
  HRESULT STDMETHODCALLTYPE get_DocumentTitle(LPWSTR* title) override {
    STANDIN_ENTER("ICoreWebView2::get_DocumentTitle");
    return give(std::wstring(), title);
  }
  HRESULT STDMETHODCALLTYPE get_ContainsFullScreenElement(BOOL* value) override {
    STANDIN_ENTER("ICoreWebView2::get_ContainsFullScreenElement");
    return give<BOOL>(FALSE, value);
  }
  HRESULT STDMETHODCALLTYPE get_BrowserProcessId(UINT32* id) override {
    STANDIN_ENTER("ICoreWebView2::get_BrowserProcessId");
    // There is no browser process of its own, so the id is that of the process the DLL is loaded
    // in.
    return give<UINT32>(GetCurrentProcessId(), id);
  }
  HRESULT STDMETHODCALLTYPE OpenDevToolsWindow() override {
    STANDIN_ENTER("ICoreWebView2::OpenDevToolsWindow");
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE AddWebResourceRequestedFilter(
      const LPCWSTR uri, const COREWEBVIEW2_WEB_RESOURCE_CONTEXT context) override {
    STANDIN_ENTER("ICoreWebView2::AddWebResourceRequestedFilter " + escaped(uri) + " " +
                  std::to_string(context));
    if (uri == nullptr) return E_INVALIDARG;
    // The same filter may be added more than once; each adding needs its own removal.
    filters_.emplace_back(uri, context);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE RemoveWebResourceRequestedFilter(
      const LPCWSTR uri, const COREWEBVIEW2_WEB_RESOURCE_CONTEXT context) override {
    STANDIN_ENTER("ICoreWebView2::RemoveWebResourceRequestedFilter " + escaped(uri) + " " +
                  std::to_string(context));
    auto found = std::find_if(filters_.begin(), filters_.end(), [&](const auto& each) {
      // Address and context must both be equal to what was added; the star is not treated as a
      // wildcard here.
      return uri != nullptr && each.first == uri && each.second == context;
    });
    if (found == filters_.end()) return E_INVALIDARG;
    filters_.erase(found);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_Environment(ICoreWebView2Environment** environment) override {
    STANDIN_ENTER("ICoreWebView2_2::get_Environment");
    return give(environment_, environment);
  }

  // ---- What the page does (on the view's thread) ----

  void navigate(const std::wstring& uri, bool user) {
    // The id is taken before the first event, and the same one goes into the later events of this
    // navigation, so the shell can match them.
    UINT64 id = ++next_navigation_;
    note("event NavigationStarting " + escaped(uri.c_str()));
    auto starting = make<NavigationStartingArgs>(uri, user, id);
    navigation_starting_.raise("NavigationStarting", this, starting.Get());
    if (starting->cancelled()) {
      note("cancelled " + escaped(uri.c_str()));
      // A cancelled navigation still completes, as a failure, and leaves the address of the view
      // as it was.
      complete(false, COREWEBVIEW2_WEB_ERROR_STATUS_OPERATION_CANCELED, id);
      return;
    }
    // The empty page needs nothing from the shell, so it is committed without a
    // WebResourceRequested event.
    if (uri == L"about:blank") {
      commit(uri, true, id);
      return;
    }
    // The answer may come long after this call, when a handler took a deferral; the reference
    // keeps the view alive for it.
    ComPtr<WebView> self(this);
    ask(uri, COREWEBVIEW2_WEB_RESOURCE_CONTEXT_DOCUMENT, L"GET", {},
        [self, uri, id](std::optional<Answer> answer) {
          if (!answer) {
            // Nobody answered, so there is no page to show: it completes as a failed connection,
            // without the events of a commit and with the old address.
            self->complete(false, COREWEBVIEW2_WEB_ERROR_STATUS_CANNOT_CONNECT, id);
            return;
          }
          // An answer with an error status is still a document. With 404 the page is committed and
          // its address taken, but the navigation completes as a failure; 200 to 399 count as
          // success.
          self->commit(uri, answer->status >= 200 && answer->status < 400, id);
        });
  }

  void request(const std::wstring& uri, COREWEBVIEW2_WEB_RESOURCE_CONTEXT context,
               const std::wstring& method, HeaderList headers) {
    // The answer needs no use here, because `ask` has already put it in the record and kept it for
    // the test to read.
    ask(uri, context, method, std::move(headers), [](std::optional<Answer>) {});
  }

  void page_message(const std::wstring& json, const std::wstring& source) {
    note("event WebMessageReceived " + escaped(json.c_str()));
    // With messages turned off the handlers are not called; the record shows the message and that
    // it was dropped.
    if (!settings_->web_messages()) {
      note("dropped: web messages are off");
      return;
    }
    auto args = make<MessageArgs>(source.empty() ? source_ : source, json);
    web_message_received_.raise("WebMessageReceived", this, args.Get());
  }

  void end_process(int kind, int reason, int exit_code) {
    note("event ProcessFailed " + std::to_string(kind) + " " + std::to_string(reason) + " " +
         std::to_string(exit_code));
    // Set before the handlers are told, so that a call they make on the dead view already gets the
    // invalid-state answer. The other kinds leave the objects usable.
    if (kind == COREWEBVIEW2_PROCESS_FAILED_KIND_BROWSER_PROCESS_EXITED) life_->gone = true;
    auto args = make<ProcessFailedArgs>(kind, reason, exit_code);
    process_failed_.raise("ProcessFailed", this, args.Get());
  }

  void new_window(const std::wstring& uri, bool user) {
    note("event NewWindowRequested " + escaped(uri.c_str()));
    auto args = make<NewWindowArgs>(life_, uri, user);
    NewWindowArgs* raw = args.Get();
    // The closure holds the arguments, so their outcome can still be read when a deferral finishes
    // the event after this method has returned. The same shape serves the other events that allow
    // a deferral.
    args->begin(
        [args, uri] { note("new window " + escaped(uri.c_str()) + " " + args->outcome()); });
    new_window_requested_.raise("NewWindowRequested", this, raw);
    // Ends the event's own hold after the last handler returned. The outcome is recorded here, or
    // by the last Complete if deferrals are open.
    raw->end();
  }

  void permission(const std::wstring& uri, int kind, bool user) {
    note("event PermissionRequested " + std::to_string(kind) + " " + escaped(uri.c_str()));
    auto args = make<PermissionArgs>(life_, uri, kind, user);
    PermissionArgs* raw = args.Get();
    args->begin([args, uri, kind] {
      note("permission " + std::to_string(kind) + " " + escaped(uri.c_str()) + " " +
           args->outcome());
    });
    permission_requested_.raise("PermissionRequested", this, raw);
    raw->end();
  }

  void frame_navigate(const std::wstring& uri) {
    note("event FrameNavigationStarting " + escaped(uri.c_str()));
    // Frames draw their ids from the same count as the main page, so no id is used twice in one
    // view. These arguments allow no deferral, and the outcome is known as soon as the handlers
    // return.
    auto args = make<NavigationStartingArgs>(uri, false, ++next_navigation_);
    frame_navigation_starting_.raise("FrameNavigationStarting", this, args.Get());
    note("frame " + escaped(uri.c_str()) + (args->cancelled() ? " cancelled" : " loaded"));
  }

  void context_menu(bool editable) {
    const char* what = editable ? "editable" : "plain";
    note(std::string("event ContextMenuRequested ") + what);
    auto args = make<MenuArgs>(life_, editable, source_);
    MenuArgs* raw = args.Get();
    // Read before the event, so a handler that changes the setting influences the next menu and
    // not this one.
    bool menus = settings_->context_menus();
    args->begin([args, what, menus] {
      note(std::string("context menu ") + what + " " +
           (args->handled() ? "handled" : (menus ? "shown" : "none")));
    });
    context_menu_requested_.raise("ContextMenuRequested", this, raw);
    raw->end();
  }

  // The runtime shows its own dialog unless the shell turned those off; only then is it asked.
  void script_dialog(int kind, const std::wstring& message) {
    std::string what = std::to_string(kind);
    if (settings_->script_dialogs()) {
      note("dialog " + what + " shown");
      return;
    }
    note("event ScriptDialogOpening " + what + " " + escaped(message.c_str()));
    // The number is passed to the shell as the kind of dialog, and the page now shown counts as
    // the one that opened it.
    auto args = make<DialogArgs>(life_, source_, kind, message);
    DialogArgs* raw = args.Get();
    args->begin(
        [args, what] { note("dialog " + what + (args->accepted() ? " accepted" : " dismissed")); });
    script_dialog_opening_.raise("ScriptDialogOpening", this, raw);
    raw->end();
  }

  void sign_in(const std::wstring& uri) {
    note("event BasicAuthenticationRequested " + escaped(uri.c_str()));
    auto args = make<SignInArgs>(life_, uri);
    SignInArgs* raw = args.Get();
    args->begin([args, uri] { note("sign-in " + escaped(uri.c_str()) + " " + args->outcome()); });
    sign_in_requested_.raise("BasicAuthenticationRequested", this, raw);
    raw->end();
  }

  bool browser_keys() const { return settings_->browser_keys(); }

  void download(const std::wstring& uri) {
    note("event DownloadStarting " + escaped(uri.c_str()));
    auto args = make<DownloadArgs>(life_, uri);
    DownloadArgs* raw = args.Get();
    args->begin([args, uri] { note("download " + escaped(uri.c_str()) + " " + args->outcome()); });
    download_starting_.raise("DownloadStarting", this, raw);
    raw->end();
  }

 protected:
  bool answers(REFIID id) const override {
    // The versions up to 11 are accepted, and the base class has to cover them. To offer a newer
    // one, change both the base and this list.
    return one_of(
        id, {&IID_ICoreWebView2, &IID_ICoreWebView2_2, &IID_ICoreWebView2_3, &IID_ICoreWebView2_4,
             &IID_ICoreWebView2_5, &IID_ICoreWebView2_6, &IID_ICoreWebView2_7, &IID_ICoreWebView2_8,
             &IID_ICoreWebView2_9, &IID_ICoreWebView2_10, &IID_ICoreWebView2_11});
  }

 private:
  HRESULT enter_(std::string call) { return enter(*life_, closed_.get(), std::move(call)); }

  // Runs `work` on this view from the loop, as the runtime answers a call after it returned.
  void later(std::function<void(WebView&)> work) {
    // The queued work owns a reference, so the view is still there when it runs, even if the shell
    // has released it.
    ComPtr<WebView> self(this);
    runtime().post([self, work = std::move(work)] { work(*self.Get()); });
  }

  // Asks the shell's handlers for `uri` when one of its filters matches, and keeps the answer.
  void ask(const std::wstring& uri, COREWEBVIEW2_WEB_RESOURCE_CONTEXT context,
           const std::wstring& method, HeaderList headers,
           std::function<void(std::optional<Answer>)> then) {
    bool filtered = std::any_of(filters_.begin(), filters_.end(), [&](const auto& filter) {
      return (filter.second == COREWEBVIEW2_WEB_RESOURCE_CONTEXT_ALL || filter.second == context) &&
             matches(filter.first.c_str(), uri.c_str());
    });
    // Without a matching filter or without a handler no event is raised. `then` is called straight
    // away with none, on the caller's stack.
    if (!filtered || web_resource_requested_.empty()) {
      note("unanswered " + escaped(uri.c_str()));
      then(std::nullopt);
      return;
    }
    note("event WebResourceRequested " + std::to_string(context) + " " + escaped(uri.c_str()));
    auto args = make<ResourceArgs>(life_, make<Request>(uri, method, std::move(headers)), context);
    ResourceArgs* raw = args.Get();
    // Runs when the last hold is gone, perhaps long after `ask` returned, and so owns all that it
    // uses, `then` included.
    args->begin([args, uri, then = std::move(then)] {
      auto answer = args->answer();
      if (!answer) {
        note("unanswered " + escaped(uri.c_str()));
      } else {
        note("answer " + std::to_string(answer->status) + " " + escaped(uri.c_str()));
        // Kept before `then` goes on, so the answer can be read by the time the navigation
        // completes. A request that ends unanswered leaves an earlier answer for the address in
        // place.
        runtime().keep_answer(utf8(uri), *answer);
      }
      then(std::move(answer));
    });
    web_resource_requested_.raise("WebResourceRequested", this, raw);
    raw->end();
  }

  void commit(const std::wstring& uri, bool success, UINT64 id) {
    // Set before the first event, so a handler that asks for the source already gets the new
    // address. The order of the events below is what the shell sees and should not be changed.
    source_ = uri;
    auto changed = make<SourceChangedArgs>();
    source_changed_.raise("SourceChanged", this, changed.Get());
    auto loading = make<ContentLoadingArgs>(!success, id);
    content_loading_.raise("ContentLoading", this, loading.Get());
    // This event carries no arguments; the cast gives the null a type from which the template can
    // be deduced.
    history_changed_.raise("HistoryChanged", this, static_cast<IUnknown*>(nullptr));
    // The scripts are not run. Each gets a line with its id, in the order they were added and
    // ahead of DOMContentLoaded, to show that it would have run for this document.
    for (const auto& [script, text] : scripts_) note("script runs " + utf8(script));
    auto loaded = make<DomContentLoadedArgs>(id);
    dom_content_loaded_.raise("DOMContentLoaded", this, loaded.Get());
    // An error status of the server's is no error of the web's: the status stays UNKNOWN.
    complete(success, COREWEBVIEW2_WEB_ERROR_STATUS_UNKNOWN, id);
  }

  void complete(bool success, COREWEBVIEW2_WEB_ERROR_STATUS status, UINT64 id) {
    // The line is written before the handlers run, so whatever they call stands below it in the
    // record.
    note(std::string("event NavigationCompleted ") + (success ? "success" : "failure") + " " +
         std::to_string(status));
    auto args = make<NavigationCompletedArgs>(success, status, id);
    navigation_completed_.raise("NavigationCompleted", this, args.Get());
  }

  std::shared_ptr<Life> life_;
  std::shared_ptr<std::atomic<bool>> closed_;
  ComPtr<ICoreWebView2Environment> environment_;
  ComPtr<Settings> settings_;
  // The address of the committed page, empty before the first one. Failed and cancelled
  // navigations do not change it.
  std::wstring source_;
  UINT64 next_navigation_ = 0;
  int next_script_ = 0;
  // Pairs of id and text; the text is held, while the record shows the id when a document is
  // committed.
  std::vector<std::pair<std::wstring, std::wstring>> scripts_;
  std::vector<std::pair<std::wstring, COREWEBVIEW2_WEB_RESOURCE_CONTEXT>> filters_;

  Event<ICoreWebView2NavigationStartingEventHandler> navigation_starting_;
  Event<ICoreWebView2ContentLoadingEventHandler> content_loading_;
  Event<ICoreWebView2SourceChangedEventHandler> source_changed_;
  Event<ICoreWebView2HistoryChangedEventHandler> history_changed_;
  Event<ICoreWebView2NavigationCompletedEventHandler> navigation_completed_;
  Event<ICoreWebView2NavigationStartingEventHandler> frame_navigation_starting_;
  Event<ICoreWebView2NavigationCompletedEventHandler> frame_navigation_completed_;
  Event<ICoreWebView2ScriptDialogOpeningEventHandler> script_dialog_opening_;
  Event<ICoreWebView2PermissionRequestedEventHandler> permission_requested_;
  Event<ICoreWebView2ProcessFailedEventHandler> process_failed_;
  Event<ICoreWebView2WebMessageReceivedEventHandler> web_message_received_;
  Event<ICoreWebView2NewWindowRequestedEventHandler> new_window_requested_;
  Event<ICoreWebView2DocumentTitleChangedEventHandler> document_title_changed_;
  Event<ICoreWebView2ContainsFullScreenElementChangedEventHandler> full_screen_changed_;
  Event<ICoreWebView2WebResourceRequestedEventHandler> web_resource_requested_;
  Event<ICoreWebView2WindowCloseRequestedEventHandler> window_close_requested_;
  Event<ICoreWebView2DOMContentLoadedEventHandler> dom_content_loaded_;
  Event<ICoreWebView2DownloadStartingEventHandler> download_starting_;
  Event<ICoreWebView2BasicAuthenticationRequestedEventHandler> sign_in_requested_;
  Event<ICoreWebView2ContextMenuRequestedEventHandler> context_menu_requested_;
};

// ---- The controller ------------------------------------------------------------------------

class Controller : public Com<UnimplementedICoreWebView2Controller4> {
 public:
  // The closed flag is made here and given to the view, which gives it to the settings: one Close
  // ends all three. The view is built from the members, so it must stay declared after life_ and
  // closed_.
  Controller(std::shared_ptr<Life> life, HWND parent, ComPtr<ICoreWebView2Environment> environment)
      : life_(std::move(life)),
        closed_(std::make_shared<std::atomic<bool>>(false)),
        parent_(parent),
        view_(make<WebView>(life_, closed_, std::move(environment))) {}

  HRESULT STDMETHODCALLTYPE get_IsVisible(BOOL* visible) override {
    STANDIN_ENTER("ICoreWebView2Controller::get_IsVisible");
    return give(visible_, visible);
  }
  HRESULT STDMETHODCALLTYPE put_IsVisible(BOOL visible) override {
    STANDIN_ENTER(std::string("ICoreWebView2Controller::put_IsVisible ") + (visible ? "1" : "0"));
    visible_ = visible;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_Bounds(RECT* bounds) override {
    STANDIN_ENTER("ICoreWebView2Controller::get_Bounds");
    return give(bounds_, bounds);
  }
  HRESULT STDMETHODCALLTYPE put_Bounds(RECT bounds) override {
    STANDIN_ENTER("ICoreWebView2Controller::put_Bounds " + text(bounds));
    bounds_ = bounds;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_ZoomFactor(double* zoom) override {
    STANDIN_ENTER("ICoreWebView2Controller::get_ZoomFactor");
    return give(zoom_, zoom);
  }
  HRESULT STDMETHODCALLTYPE put_ZoomFactor(double zoom) override {
    STANDIN_ENTER("ICoreWebView2Controller::put_ZoomFactor " + text(zoom));
    return zoom_to(zoom);
  }
  HRESULT STDMETHODCALLTYPE SetBoundsAndZoomFactor(RECT bounds, double zoom) override {
    STANDIN_ENTER("ICoreWebView2Controller::SetBoundsAndZoomFactor " + text(bounds) + " " +
                  text(zoom));
    // Written as a negation so that NaN is refused along with zero and negative values. It is
    // tested before the bounds are stored, so a refused call changes neither.
    if (!(zoom > 0)) return E_INVALIDARG;
    bounds_ = bounds;
    return zoom_to(zoom);
  }
  HRESULT STDMETHODCALLTYPE MoveFocus(COREWEBVIEW2_MOVE_FOCUS_REASON reason) override {
    STANDIN_ENTER("ICoreWebView2Controller::MoveFocus " + std::to_string(reason));
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_ParentWindow(HWND* parent) override {
    STANDIN_ENTER("ICoreWebView2Controller::get_ParentWindow");
    return give(parent_, parent);
  }
  HRESULT STDMETHODCALLTYPE put_ParentWindow(HWND parent) override {
    STANDIN_ENTER("ICoreWebView2Controller::put_ParentWindow");
    parent_ = parent;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE NotifyParentWindowPositionChanged() override {
    STANDIN_ENTER("ICoreWebView2Controller::NotifyParentWindowPositionChanged");
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE Close() override {
    // Marks the objects as closed and frees nothing; they live until their references are gone. A
    // second Close is refused like any other call after the first.
    STANDIN_ENTER("ICoreWebView2Controller::Close");
    *closed_ = true;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_CoreWebView2(ICoreWebView2** view) override {
    STANDIN_ENTER("ICoreWebView2Controller::get_CoreWebView2");
    return give(view_, view);
  }
  HRESULT STDMETHODCALLTYPE get_DefaultBackgroundColor(COREWEBVIEW2_COLOR* colour) override {
    STANDIN_ENTER("ICoreWebView2Controller2::get_DefaultBackgroundColor");
    return give(background_, colour);
  }
  HRESULT STDMETHODCALLTYPE put_DefaultBackgroundColor(COREWEBVIEW2_COLOR colour) override {
    STANDIN_ENTER("ICoreWebView2Controller2::put_DefaultBackgroundColor " +
                  std::to_string(colour.R) + " " + std::to_string(colour.G) + " " +
                  std::to_string(colour.B) + " " + std::to_string(colour.A));
    // The runtime draws a ground either opaque or fully transparent, and refuses anything else.
    if (colour.A != 0 && colour.A != 255) return E_INVALIDARG;
    background_ = colour;
    return S_OK;
  }

  STANDIN_EVENT(ICoreWebView2Controller, ZoomFactorChanged,
                ICoreWebView2ZoomFactorChangedEventHandler, zoom_changed_)
  STANDIN_EVENT(ICoreWebView2Controller, MoveFocusRequested,
                ICoreWebView2MoveFocusRequestedEventHandler, move_focus_requested_)
  STANDIN_EVENT(ICoreWebView2Controller, GotFocus, ICoreWebView2FocusChangedEventHandler,
                got_focus_)
  STANDIN_EVENT(ICoreWebView2Controller, LostFocus, ICoreWebView2FocusChangedEventHandler,
                lost_focus_)
  STANDIN_EVENT(ICoreWebView2Controller, AcceleratorKeyPressed,
                ICoreWebView2AcceleratorKeyPressedEventHandler, accelerator_key_pressed_)

  HRESULT STDMETHODCALLTYPE get_AllowExternalDrop(BOOL* allow) override {
    STANDIN_ENTER("ICoreWebView2Controller4::get_AllowExternalDrop");
    return give(allow_drop_, allow);
  }
  HRESULT STDMETHODCALLTYPE put_AllowExternalDrop(BOOL allow) override {
    STANDIN_ENTER(std::string("ICoreWebView2Controller4::put_AllowExternalDrop ") +
                  (allow ? "1" : "0"));
    allow_drop_ = allow;
    return S_OK;
  }

  ComPtr<WebView> view() const { return view_; }

  // A key pressed while the view has the focus: the shell sees it first, then the browser acts
  // on its own keys (reload, print, tools...) unless the shell handled it or turned them off.
  void key(UINT virtual_key, COREWEBVIEW2_KEY_EVENT_KIND kind) {
    note("event AcceleratorKeyPressed " + std::to_string(virtual_key) + " " + std::to_string(kind));
    auto args = make<KeyArgs>(kind, virtual_key);
    accelerator_key_pressed_.raise("AcceleratorKeyPressed", this, args.Get());
    // The shell's handling comes first, then the setting: an unhandled key goes to the browser
    // while its keys are on, and is ignored once the shell turned them off. The browser's action
    // is just named in the record.
    note("key " + std::to_string(virtual_key) + " " +
         (args->handled() ? "handled" : (view_->browser_keys() ? "browser" : "ignored")));
  }

  // A file dragged from outside onto the view: the page opens it unless drops are refused.
  void drop(const std::wstring& path) {
    // The shell gets no event for this; its one say in the matter is the AllowExternalDrop
    // setting, which starts as on.
    note("drop " + escaped(path.c_str()) + (allow_drop_ ? " opened" : " refused"));
  }

 protected:
  bool answers(REFIID id) const override {
    return one_of(id, {&IID_ICoreWebView2Controller, &IID_ICoreWebView2Controller2,
                       &IID_ICoreWebView2Controller3, &IID_ICoreWebView2Controller4});
  }

 private:
  HRESULT enter_(std::string call) { return enter(*life_, closed_.get(), std::move(call)); }

  static std::string text(const RECT& r) {
    return std::to_string(r.left) + " " + std::to_string(r.top) + " " + std::to_string(r.right) +
           " " + std::to_string(r.bottom);
  }
  static std::string text(double value) {
    char out[32];
    // Gives the shortest usual form with up to six significant digits: 1.0 is recorded as "1" and
    // 1.25 as "1.25". Tests that compare record lines depend on it.
    std::snprintf(out, sizeof out, "%g", value);
    return out;
  }

  HRESULT zoom_to(double zoom) {
    if (!(zoom > 0)) return E_INVALIDARG;
    // Setting the zoom it already has succeeds without an event, so a handler that sets the zoom
    // again does not start an endless round.
    if (zoom == zoom_) return S_OK;
    zoom_ = zoom;
    ComPtr<Controller> self(this);
    // The event comes from the loop after the call returned, and the new factor can already be
    // read by then.
    runtime().post([self] {
      note("event ZoomFactorChanged");
      self->zoom_changed_.raise("ZoomFactorChanged", self.Get(), static_cast<IUnknown*>(nullptr));
    });
    return S_OK;
  }

  std::shared_ptr<Life> life_;
  std::shared_ptr<std::atomic<bool>> closed_;
  HWND parent_;
  ComPtr<WebView> view_;
  BOOL visible_ = TRUE;
  RECT bounds_{};
  double zoom_ = 1.0;
  // Opaque white, since each of the four parts is 255.
  COREWEBVIEW2_COLOR background_{255, 255, 255, 255};
  BOOL allow_drop_ = TRUE;
  Event<ICoreWebView2ZoomFactorChangedEventHandler> zoom_changed_;
  Event<ICoreWebView2MoveFocusRequestedEventHandler> move_focus_requested_;
  Event<ICoreWebView2FocusChangedEventHandler> got_focus_;
  Event<ICoreWebView2FocusChangedEventHandler> lost_focus_;
  Event<ICoreWebView2AcceleratorKeyPressedEventHandler> accelerator_key_pressed_;
};

// ---- The environment -----------------------------------------------------------------------

class Environment : public Com<UnimplementedICoreWebView2Environment> {
 public:
  explicit Environment(std::shared_ptr<Life> life) : life_(std::move(life)) {}

  HRESULT STDMETHODCALLTYPE CreateCoreWebView2Controller(
      HWND parent, ICoreWebView2CreateCoreWebView2ControllerCompletedHandler* handler) override {
    STANDIN_ENTER(std::string("ICoreWebView2Environment::CreateCoreWebView2Controller ") +
                  (IsWindow(parent) ? "window" : "no window"));
    // The order of the checks shows in the result: a missing handler, then a parent that is no
    // window, and only then the refusal the test asked for.
    if (handler == nullptr) return E_POINTER;
    if (!IsWindow(parent)) return E_INVALIDARG;
    ComPtr<ICoreWebView2CreateCoreWebView2ControllerCompletedHandler> keep(handler);
    HRESULT refused = runtime().refusal(WEBVIEW2_STANDIN_CONTROLLER);
    if (FAILED(refused)) {
      note("refused controller " + hex(refused));
      // The call itself succeeds and the failure arrives through the handler from the loop, which
      // is the path a shell must be ready for.
      runtime().post([keep, refused] { keep->Invoke(refused, nullptr); });
      return S_OK;
    }
    ComPtr<Environment> self(this);
    runtime().post([self, keep, parent] {
      auto controller = make<Controller>(self->life_, parent, self);
      // Made known before the shell is told, so what the test queues during the handler finds this
      // controller. It takes the place of the one made before.
      runtime().set_controller(controller);
      note("controller made");
      // The handler borrows the pointer. It must add its own reference to keep it; the runtime
      // holds one as well, until the next controller or a reset.
      HRESULT result = keep->Invoke(S_OK, controller.Get());
      if (FAILED(result)) note("handler failed " + hex(result) + " controller");
    });
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE
  CreateWebResourceResponse(IStream* content, int status, LPCWSTR reason, LPCWSTR headers,
                            ICoreWebView2WebResourceResponse** response) override {
    STANDIN_ENTER("ICoreWebView2Environment::CreateWebResourceResponse " + std::to_string(status));
    if (response == nullptr) return E_POINTER;
    // The header text becomes a list at once. A null reason or null headers count as empty, and
    // the content may be null for a response without a body.
    auto made = make<Response>(content, status, reason != nullptr ? reason : L"",
                               parse_headers(headers != nullptr ? headers : L""));
    *response = made.Detach();
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_BrowserVersionString(LPWSTR* version) override {
    STANDIN_ENTER("ICoreWebView2Environment::get_BrowserVersionString");
    return give(std::wstring(kVersion), version);
  }

 protected:
  bool answers(REFIID id) const override { return one_of(id, {&IID_ICoreWebView2Environment}); }

 private:
  // No closed flag: an environment outlives its controllers and can make further ones. Just the
  // end of the browser process or the wrong thread makes it refuse.
  HRESULT enter_(std::string call) { return enter(*life_, nullptr, std::move(call)); }

  std::shared_ptr<Life> life_;
};

// Queues `work` for the view the test drives.
void with_controller(std::string what, std::function<void(Controller&)> work) {
  // The controller is looked up when the work runs, not when it is queued. A test can therefore
  // ask for something right after the shell began to create the view, and it takes place once the
  // work queued before it has made the view.
  runtime().post([what = std::move(what), work = std::move(work)] {
    ComPtr<Controller> controller = runtime().controller();
    if (!controller) {
      // What the test asked for is skipped with a line in the record, so the test does not wait
      // for events that cannot come.
      note("no view for " + what);
      return;
    }
    work(*controller.Get());
  });
}

void with_view(std::string what, std::function<void(WebView&)> work) {
  with_controller(std::move(what), [work = std::move(work)](Controller& controller) {
    work(*controller.view().Get());
  });
}

std::string copy_out(const std::string& text, char* buffer, size_t size) {
  if (buffer != nullptr && size > 0) {
    // One byte is kept for the null. Ten bytes of text in a buffer of 4 give three and the null,
    // and the caller still learns the full length from the returned text. The cut is by bytes and
    // may fall inside a UTF-8 character.
    size_t count = std::min(text.size(), size - 1);
    std::memcpy(buffer, text.data(), count);
    buffer[count] = '\0';
  }
  return text;
}

}  // namespace

HRESULT unimplemented(const char* method) {
  // The generated classes call this for each method without an override, so it stands outside the
  // unnamed namespace. The line tells a test which method the shell used that has no behaviour
  // here.
  note(std::string("unimplemented ") + method);
  return E_NOTIMPL;
}

}  // namespace webview2_standin

using namespace webview2_standin;

// ---- The loader's exports ------------------------------------------------------------------

STDAPI CreateCoreWebView2EnvironmentWithOptions(
    PCWSTR browser_folder, PCWSTR user_data_folder, ICoreWebView2EnvironmentOptions* options,
    ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* handler) {
  // The arguments are recorded before any check, so even a call that is refused shows what the
  // shell passed.
  note("CreateCoreWebView2EnvironmentWithOptions browser=" + escaped(browser_folder) +
       " data=" + escaped(user_data_folder));
  if (options != nullptr) {
    LPWSTR value = nullptr;
    if (SUCCEEDED(options->get_AdditionalBrowserArguments(&value))) {
      note("option arguments=" + escaped(value));
      // The getters hand out memory of the COM allocator, which belongs to the caller from then
      // on.
      CoTaskMemFree(value);
    }
    // Cleared each time, so the pointer freed in the step before is not seen again.
    value = nullptr;
    if (SUCCEEDED(options->get_Language(&value))) {
      note("option language=" + escaped(value));
      CoTaskMemFree(value);
    }
    value = nullptr;
    if (SUCCEEDED(options->get_TargetCompatibleBrowserVersion(&value))) {
      note("option version=" + escaped(value));
      CoTaskMemFree(value);
    }
  }
  if (handler == nullptr) return E_POINTER;
  // This refusal is the return value of the call itself, as if no runtime were installed; the one
  // for the environment further down comes through the handler.
  HRESULT refused = runtime().refusal(WEBVIEW2_STANDIN_AT_CALL);
  if (FAILED(refused)) {
    note("refused " + hex(refused));
    return refused;
  }
  // The runtime lives in a single-threaded apartment: its calls come back through that thread's
  // message loop.
  APTTYPE type;
  APTTYPEQUALIFIER qualifier;
  // Asks for the apartment of the calling thread; it fails where COM was not initialised.
  if (FAILED(CoGetApartmentType(&type, &qualifier))) {
    note("refused: no COM on this thread");
    return CO_E_NOTINITIALIZED;
  }
  if (type != APTTYPE_STA && type != APTTYPE_MAINSTA) {
    note("refused: not a single-threaded apartment");
    return RPC_E_CHANGED_MODE;
  }
  // Comes before the first work is posted, so that the window which wakes the queue exists on this
  // thread.
  runtime().attach_thread();
  ComPtr<ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler> keep(handler);
  HRESULT later = runtime().refusal(WEBVIEW2_STANDIN_ENVIRONMENT);
  if (FAILED(later)) {
    note("refused environment " + hex(later));
    // Delivered from the loop like a success, with no environment. The call returns S_OK, so the
    // shell has to look at the handler's result.
    runtime().post([keep, later] { keep->Invoke(later, nullptr); });
    return S_OK;
  }
  // The Life takes this thread as the one that its objects may be used on.
  auto environment = make<Environment>(std::make_shared<Life>());
  runtime().post([keep, environment] {
    // The queued closure holds the environment until the handler has run; if the shell adds no
    // reference then, it is freed.
    HRESULT result = keep->Invoke(S_OK, environment.Get());
    if (FAILED(result)) note("handler failed " + hex(result) + " environment");
  });
  return S_OK;
}

STDAPI CreateCoreWebView2Environment(
    ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* handler) {
  // The same path with nothing chosen, so the record shows the line of the longer call with empty
  // values.
  return CreateCoreWebView2EnvironmentWithOptions(nullptr, nullptr, nullptr, handler);
}

STDAPI GetAvailableCoreWebView2BrowserVersionString(PCWSTR browser_folder, LPWSTR* version) {
  note("GetAvailableCoreWebView2BrowserVersionString browser=" + escaped(browser_folder));
  if (version == nullptr) return E_POINTER;
  *version = nullptr;
  // The refusal for the call itself also applies here, so a shell that first asks for the version
  // sees the same missing runtime. The output is null by then.
  HRESULT refused = runtime().refusal(WEBVIEW2_STANDIN_AT_CALL);
  if (FAILED(refused)) return refused;
  return give(std::wstring(kVersion), version);
}

STDAPI CompareBrowserVersions(PCWSTR first, PCWSTR second, int* result) {
  if (first == nullptr || second == nullptr || result == nullptr) return E_INVALIDARG;
  // Splits a version into its numbers, so the parts compare as numbers: "1.10" is above "1.9",
  // where a text comparison would say the opposite.
  auto parts = [](PCWSTR text) {
    std::vector<unsigned long> numbers;
    for (const wchar_t* at = text; *at != 0;) {
      wchar_t* end = nullptr;
      numbers.push_back(std::wcstoul(at, &end, 10));
      if (end == at) break;
      at = *end == L'.' ? end + 1 : end;
      if (*end != L'.') break;
    }
    return numbers;
  };
  // Vectors compare element by element, and when one is the beginning of the other the longer is
  // the greater: "1.0.0" is above "1.0".
  auto a = parts(first), b = parts(second);
  *result = a < b ? -1 : (b < a ? 1 : 0);
  return S_OK;
}

// ---- The control interface -----------------------------------------------------------------

extern "C" {

// Waits for work running on other threads, so it should not be called from such work. The drive
// timer itself is brought up to date when the next environment is made.
void webview2_standin_reset(void) { runtime().reset(); }

void webview2_standin_refuse(enum webview2_standin_stage stage, HRESULT result) {
  runtime().refuse(stage, result);
}

void webview2_standin_navigate(const char* uri, int user_initiated) {
  // Converted before the work is queued, because the caller's text may be gone when it runs. The
  // functions below do the same with their texts.
  std::wstring target = wide(uri);
  with_view("navigate", [target, user_initiated](WebView& view) {
    view.navigate(target, user_initiated != 0);
  });
}

void webview2_standin_request(const char* uri, int context, const char* method,
                              const char* headers) {
  std::wstring target = wide(uri);
  // No method means GET. Missing headers give an empty list through `wide`.
  std::wstring verb = method != nullptr ? wide(method) : L"GET";
  HeaderList list = parse_headers(wide(headers));
  with_view("request", [=](WebView& view) {
    view.request(target, static_cast<COREWEBVIEW2_WEB_RESOURCE_CONTEXT>(context), verb, list);
  });
}

void webview2_standin_page_message(const char* json, const char* source) {
  // A null or empty source stands for the page now shown. The message is passed on as JSON without
  // a check here.
  std::wstring message = wide(json), from = wide(source);
  with_view("page message", [=](WebView& view) { view.page_message(message, from); });
}

void webview2_standin_end_process(int kind, int reason, int exit_code) {
  with_view("process end", [=](WebView& view) { view.end_process(kind, reason, exit_code); });
}

void webview2_standin_new_window(const char* uri, int user_initiated) {
  std::wstring target = wide(uri);
  with_view("new window", [=](WebView& view) { view.new_window(target, user_initiated != 0); });
}

void webview2_standin_permission(const char* uri, int kind, int user_initiated) {
  std::wstring target = wide(uri);
  with_view("permission",
            [=](WebView& view) { view.permission(target, kind, user_initiated != 0); });
}

void webview2_standin_download(const char* uri) {
  std::wstring target = wide(uri);
  with_view("download", [=](WebView& view) { view.download(target); });
}

void webview2_standin_frame_navigate(const char* uri) {
  std::wstring target = wide(uri);
  with_view("frame navigation", [=](WebView& view) { view.frame_navigate(target); });
}

void webview2_standin_key(unsigned virtual_key, int kind) {
  // Goes to the controller and not to the view, since the interface reports keys there; the same
  // holds for drops.
  with_controller("key", [=](Controller& controller) {
    controller.key(virtual_key, static_cast<COREWEBVIEW2_KEY_EVENT_KIND>(kind));
  });
}

void webview2_standin_context_menu(int editable) {
  with_view("context menu", [=](WebView& view) { view.context_menu(editable != 0); });
}

void webview2_standin_script_dialog(int kind, const char* message) {
  std::wstring text = wide(message);
  with_view("script dialog", [=](WebView& view) { view.script_dialog(kind, text); });
}

void webview2_standin_sign_in(const char* uri) {
  std::wstring target = wide(uri);
  with_view("sign-in", [=](WebView& view) { view.sign_in(target); });
}

void webview2_standin_drop(const char* path) {
  std::wstring file = wide(path);
  with_controller("drop", [=](Controller& controller) { controller.drop(file); });
}

void webview2_standin_next_call_from_other_thread(void) { runtime().next_call_from_other_thread(); }

// 1 when nothing is outstanding any more, 0 when the time ran out or the loop was told to quit.
int webview2_standin_settle(unsigned timeout_ms) { return runtime().settle(timeout_ms) ? 1 : 0; }

size_t webview2_standin_record(char* buffer, size_t size) {
  // Returns the full length without the null, however small the buffer is. A caller can ask with
  // no buffer first, then come back with one byte more than the answer.
  return copy_out(runtime().record(), buffer, size).size();
}

size_t webview2_standin_answer(const char* uri, char* buffer, size_t size) {
  auto answer = runtime().answer(uri != nullptr ? uri : "");
  // The largest value of size_t says that no answer was kept for the address; an answer always has
  // at least its status line, so 0 does not occur.
  if (!answer) return static_cast<size_t>(-1);
  // The answer is written like an HTTP reply: "200 OK", one line for each header, an empty line
  // and the body.
  std::string text = std::to_string(answer->status) + " " + answer->reason + "\r\n";
  for (const auto& [name, value] : answer->headers) text += name + ": " + value + "\r\n";
  text += "\r\n" + answer->body;
  // The body may hold nulls, so the returned length and not the first null tells where the text
  // ends.
  return copy_out(text, buffer, size).size();
}

}  // extern "C"
