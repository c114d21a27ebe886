// The web view on Windows: WebView2 in the window's client area (hosted_view.h, web_view.h).
//
// The runtime answers asynchronously: the environment, then the controller, then the placing of
// the view's script arrive later on the loop's thread, each through a completion handler. What
// the program asks before all three are there (a load, the bounds, the zoom, the colour, the
// focus) is kept and carried out when they are; a load waits for the script, so that no document
// of the page ever runs without it. Every handler of the runtime holds the view only weakly and
// does nothing once the view is gone, and nothing on another thread than the loop's: the runtime
// calls only there, and a call from anywhere else is refused before it touches anything.
//
// The page and every scheme registered are served at "http://<scheme>.localhost" through the
// runtime's resource requests (web_message.h): the runtime hands every request of the page to
// the view, which answers those of its schemes and refuses all others, so that the page reaches
// nothing else, network included. An asynchronous scheme's request is held open by the
// runtime's deferral; its answer may come from any thread and is carried to the loop by a
// message to a window of the view's own.
//
// The view keeps what the runtime keeps on disk in the user data folder inside the program's data
// folder, and has no password or form memory. What the engine itself keeps of a message is out
// of reach here: its own copies of the text it hands over.
#include "desktop/windows/web_view2.h"

#include <shlwapi.h>

#include <webview2_sdk.h>

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "desktop/windows/web_message.h"
#include "desktop/windows/wide.h"
#include "platform/secret.h"

namespace desktop::windows {
namespace web_view2 {
namespace {

namespace text {
constexpr std::string_view kMissingRuntime = "the WebView2 runtime is not installed";
constexpr std::string_view kNoLoader = "the WebView2 loader cannot be loaded: ";
constexpr std::string_view kNoDataFolder = "no data folder for the web view's own files";
constexpr std::string_view kNotStarted = "the WebView2 runtime did not start: ";
constexpr std::string_view kNoReply = "the command gave no reply";
constexpr std::string_view kNotJson = "the command's reply is not JSON";
constexpr std::wstring_view kUserDataFolder = L"WebView2";
constexpr wchar_t kMailClass[] = L"OrtegWebViewMail";
}  // namespace text

// An answer a responder dropped without answering: the server failed.
constexpr int kUnanswered = 500;
constexpr int kNotFound = 404;
// The message that tells the view's own window an answer waits.
constexpr UINT kAnswerWaits = WM_APP + 1;

using web_view::Answer;
using web_view::ProcessEnd;
using web_view::Request;
using web_view::Rgba;

struct TaskFree {
  void operator()(wchar_t* text) const { ::CoTaskMemFree(text); }
};
using TaskText = std::unique_ptr<wchar_t, TaskFree>;

// A text the runtime handed out, as UTF-8; empty when it gave none.
std::string taken(wchar_t* text) {
  TaskText held(text);
  return held ? narrow(held.get()) : std::string();
}

// --- the runtime's callbacks -----------------------------------------------------------------

// One handler of the runtime's: `Interface`'s `Invoke` runs `body`. Its life is the runtime's to
// end (by its references), so it is made on the heap and deletes itself at the last release.
// A COM object is never deleted through its interface, only by its own last release, so the
// interfaces have no virtual destructor to give.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnon-virtual-dtor"
template <class Interface, class Method = decltype(&Interface::Invoke)>
class Callback;
template <class Interface, class... Args>
class Callback<Interface, HRESULT (STDMETHODCALLTYPE Interface::*)(Args...)> final
    : public Interface {
 public:
  using Body = std::function<HRESULT(Args...)>;

  static Com<Interface> make(Body body) {
    Com<Interface> held;
    *held.put() = new Callback(std::move(body));
    return held;
  }

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override {
    if (out == nullptr) return E_POINTER;
    if (IsEqualIID(iid, IID_IUnknown) || IsEqualIID(iid, __uuidof(Interface))) {
      *out = static_cast<Interface*>(this);
      AddRef();
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override {
    return static_cast<ULONG>(::InterlockedIncrement(&references_));
  }
  ULONG STDMETHODCALLTYPE Release() override {
    const LONG left = ::InterlockedDecrement(&references_);
    if (left == 0) delete this;
    return static_cast<ULONG>(left);
  }
  HRESULT STDMETHODCALLTYPE Invoke(Args... args) override { return body_(args...); }

 private:
  explicit Callback(Body body) : body_(std::move(body)) {}
  virtual ~Callback() = default;

  LONG references_ = 1;
  Body body_;
};
#pragma GCC diagnostic pop

// Names that only a QueryInterface can reach: the runtime may be older than the SDK.
template <class Wanted, class Held>
Com<Wanted> as(const Com<Held>& held) {
  Com<Wanted> wanted;
  if (held) (void)held->QueryInterface(__uuidof(Wanted), reinterpret_cast<void**>(wanted.put()));
  return wanted;
}

// --- answers from any thread -----------------------------------------------------------------

// Where the answers of asynchronous schemes wait for the loop: a window of the view's own that a
// posted message wakes. Shared by the view and its responders; once the view is gone, answers
// are dropped.
struct Mailbox {
  std::mutex lock;
  HWND window = nullptr;  // guarded by `lock`
  std::vector<std::pair<std::uint64_t, Answer>> answers;
};

class MailResponder final : public web_view::Responder {
 public:
  MailResponder(std::shared_ptr<Mailbox> mailbox, std::uint64_t id)
      : mailbox_(std::move(mailbox)), id_(id) {}
  MailResponder(const MailResponder&) = delete;
  MailResponder& operator=(const MailResponder&) = delete;
  ~MailResponder() override {
    if (mailbox_)
      answer(Answer{.status = kUnanswered, .content_type = {}, .headers = {}, .body = {}});
  }

  void answer(Answer answer) override {
    if (!mailbox_) return;
    const std::shared_ptr<Mailbox> mailbox = std::move(mailbox_);
    const std::scoped_lock held(mailbox->lock);
    if (mailbox->window == nullptr) return;
    mailbox->answers.emplace_back(id_, std::move(answer));
    ::PostMessageW(mailbox->window, kAnswerWaits, 0, 0);
  }

 private:
  std::shared_ptr<Mailbox> mailbox_;
  std::uint64_t id_;
};

// A header line the response can carry: no line break may end it early.
bool is_header_text(std::string_view text) {
  return text.find_first_of("\r\n") == std::string_view::npos && web_message::is_utf8(text);
}

std::wstring reason_of(int status) {
  switch (status) {
    case 200:
      return L"OK";
    case 404:
      return L"Not Found";
    case 500:
      return L"Internal Server Error";
    default:
      return L"";
  }
}

ProcessEnd end_of(ICoreWebView2ProcessFailedEventArgs* args) {
  Com<ICoreWebView2ProcessFailedEventArgs2> detailed;
  if (FAILED(args->QueryInterface(__uuidof(ICoreWebView2ProcessFailedEventArgs2),
                                  reinterpret_cast<void**>(detailed.put())))) {
    return ProcessEnd::kCrashed;
  }
  COREWEBVIEW2_PROCESS_FAILED_REASON reason = COREWEBVIEW2_PROCESS_FAILED_REASON_UNEXPECTED;
  (void)detailed->get_Reason(&reason);
  return reason == COREWEBVIEW2_PROCESS_FAILED_REASON_OUT_OF_MEMORY ? ProcessEnd::kOutOfMemory
                                                                    : ProcessEnd::kCrashed;
}

// The editing items of the engine's menu for a text field: the rest would take the page away or
// open the browser's own tools.
bool is_editing_item(std::wstring_view name) {
  constexpr std::wstring_view kKept[] = {L"cut",       L"copy", L"paste", L"pasteAndMatchStyle",
                                         L"selectAll", L"undo", L"redo"};
  for (std::wstring_view kept : kKept) {
    if (name == kept) return true;
  }
  return false;
}

// --- the view ----------------------------------------------------------------------------------

class Core : public std::enable_shared_from_this<Core> {
 public:
  Core(HMODULE loader, HWND parent, web_view::Options page, std::wstring data_folder)
      : loader_(loader),
        parent_(parent),
        page_(std::move(page)),
        data_folder_(std::move(data_folder)),
        thread_(::GetCurrentThreadId()),
        mailbox_(std::make_shared<Mailbox>()) {
    schemes_.push_back(page_.scheme);
    background_ = page_.background;
  }
  Core(const Core&) = delete;
  Core& operator=(const Core&) = delete;

  ~Core() {
    {
      const std::scoped_lock held(mailbox_->lock);
      mailbox_->window = nullptr;
      mailbox_->answers.clear();
    }
    if (mail_window_ != nullptr) ::DestroyWindow(mail_window_);
    // The requests still waiting end without an answer: nothing is left to show it.
    for (auto& [id, held] : held_) (void)held.deferral->Complete();
    held_.clear();
    close_controller();
  }

  // Makes the view's own window and asks the runtime for its environment.
  std::expected<void, ViewError> start() {
    if (!open_mailbox())
      return std::unexpected(ViewError{std::string(text::kNotStarted) + message(::GetLastError())});
    const HRESULT asked = create_environment();
    if (FAILED(asked)) {
      return std::unexpected(
          ViewError{std::string(text::kNotStarted) + message(static_cast<DWORD>(asked))});
    }
    return {};
  }

  // --- what the view's interfaces ask ---
  web_view::MessageHandler messages;
  std::function<void(std::string_view)> refused;
  std::function<void(ProcessEnd)> process_ended;
  std::function<void()> committed;

  void register_scheme(std::string_view scheme, web_view::AsyncScheme serve) {
    schemes_.emplace_back(scheme);
    async_.emplace_back(std::string(scheme), std::move(serve));
  }

  void load(std::string_view address) {
    wanted_load_ = std::string(address);
    // The last engine is gone with its browser process: a new one is started for the page.
    if (ended_) {
      ended_ = false;
      if (FAILED(create_environment())) {
        report_end(ProcessEnd::kCrashed);
        return;
      }
    }
    if (ready_) navigate();
  }

  std::string address() const {
    if (!webview_) return {};
    wchar_t* source = nullptr;
    if (FAILED(webview_->get_Source(&source))) return {};
    return taken(source);
  }

  void deliver(std::string_view event, std::string_view payload) {
    if (!ready_ || !web_message::is_utf8(event) || !web_message::is_utf8(payload)) return;
    post(web_message::event(event, payload));
  }

  void post(const std::string& json) {
    if (!webview_) return;
    (void)webview_->PostWebMessageAsJson(wide(json).c_str());
  }

  void set_zoom(double zoom) {
    zoom_ = zoom;
    if (controller_) (void)controller_->put_ZoomFactor(zoom);
  }

  void set_background(Rgba colour) {
    background_ = colour;
    apply_background();
  }

  void set_bounds(const RECT& bounds) {
    bounds_ = bounds;
    if (controller_) (void)controller_->put_Bounds(bounds);
  }

  void set_visible(bool visible) {
    visible_ = visible;
    if (controller_) (void)controller_->put_IsVisible(visible ? TRUE : FALSE);
  }

  void focus() {
    focus_wanted_ = true;
    if (controller_) take_focus();
  }

  [[nodiscard]] ICoreWebView2* webview() const { return webview_.get(); }

 private:
  bool on_loop() const { return ::GetCurrentThreadId() == thread_; }

  // A handler body that runs only on the loop and only while the view lives.
  template <class... Args, class Body>
  static auto guarded(std::weak_ptr<Core> weak, Body body) {
    return [weak = std::move(weak), body = std::move(body)](Args... args) -> HRESULT {
      const std::shared_ptr<Core> core = weak.lock();
      if (!core) return S_OK;
      if (!core->on_loop()) return RPC_E_WRONG_THREAD;
      return body(*core, args...);
    };
  }

  bool open_mailbox() {
    WNDCLASSEXW kind{};
    kind.cbSize = sizeof(kind);
    kind.lpfnWndProc = &Core::mail_procedure;
    kind.hInstance = ::GetModuleHandleW(nullptr);
    kind.lpszClassName = text::kMailClass;
    // A second view finds the class there already.
    if (::RegisterClassExW(&kind) == 0 && ::GetLastError() != ERROR_CLASS_ALREADY_EXISTS) {
      return false;
    }
    mail_window_ = ::CreateWindowExW(0, text::kMailClass, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                                     ::GetModuleHandleW(nullptr), nullptr);
    if (mail_window_ == nullptr) return false;
    ::SetWindowLongPtrW(mail_window_, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
    const std::scoped_lock held(mailbox_->lock);
    mailbox_->window = mail_window_;
    return true;
  }

  static LRESULT CALLBACK mail_procedure(HWND window, UINT what, WPARAM wide_part,
                                         LPARAM long_part) {
    if (what == kAnswerWaits) {
      // The window lives no longer than its view, which unsets this before it goes.
      if (auto* core = reinterpret_cast<Core*>(::GetWindowLongPtrW(window, GWLP_USERDATA))) {
        core->answer_waiting();
      }
      return 0;
    }
    return ::DefWindowProcW(window, what, wide_part, long_part);
  }

  HRESULT create_environment() {
    using Create =
        HRESULT(STDAPICALLTYPE*)(PCWSTR, PCWSTR, ICoreWebView2EnvironmentOptions*,
                                 ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler*);
    const auto create = reinterpret_cast<Create>(reinterpret_cast<void*>(
        ::GetProcAddress(loader_, "CreateCoreWebView2EnvironmentWithOptions")));
    if (create == nullptr) return HRESULT_FROM_WIN32(ERROR_PROC_NOT_FOUND);
    auto done = Callback<ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler>::make(
        guarded<HRESULT, ICoreWebView2Environment*>(
            weak_from_this(), [](Core& core, HRESULT status, ICoreWebView2Environment* made) {
              core.environment_made(status, made);
              return S_OK;
            }));
    return create(nullptr, data_folder_.c_str(), nullptr, done.get());
  }

  void environment_made(HRESULT status, ICoreWebView2Environment* made) {
    if (FAILED(status) || made == nullptr) {
      failed_to_start();
      return;
    }
    made->AddRef();
    *environment_.put() = made;
    auto done = Callback<ICoreWebView2CreateCoreWebView2ControllerCompletedHandler>::make(
        guarded<HRESULT, ICoreWebView2Controller*>(
            weak_from_this(), [](Core& core, HRESULT result, ICoreWebView2Controller* controller) {
              core.controller_made(result, controller);
              return S_OK;
            }));
    if (FAILED(environment_->CreateCoreWebView2Controller(parent_, done.get()))) {
      failed_to_start();
    }
  }

  // The engine did not come: as for an engine that ended, the program may load the page again,
  // which starts it again.
  void failed_to_start() {
    close_controller();
    ended_ = true;
    report_end(ProcessEnd::kCrashed);
  }

  void controller_made(HRESULT status, ICoreWebView2Controller* made) {
    if (FAILED(status) || made == nullptr) {
      failed_to_start();
      return;
    }
    made->AddRef();
    *controller_.put() = made;
    if (FAILED(controller_->get_CoreWebView2(webview_.put())) || !webview_) {
      failed_to_start();
      return;
    }
    configure();
    add_handlers();
    // The page's documents are loaded once the script is in place, never before.
    auto placed = Callback<ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler>::make(
        guarded<HRESULT, LPCWSTR>(weak_from_this(), [](Core& core, HRESULT result, LPCWSTR) {
          if (FAILED(result)) {
            core.failed_to_start();
            return S_OK;
          }
          core.ready_ = true;
          if (core.wanted_load_) core.navigate();
          return S_OK;
        }));
    const std::wstring script = wide(web_message::placed_script(page_.script));
    if (FAILED(webview_->AddScriptToExecuteOnDocumentCreated(script.c_str(), placed.get()))) {
      failed_to_start();
    }
  }

  void configure() {
    if (bounds_) (void)controller_->put_Bounds(*bounds_);
    (void)controller_->put_IsVisible(visible_ ? TRUE : FALSE);
    (void)controller_->put_ZoomFactor(zoom_);
    apply_background();
    if (auto controller = as<ICoreWebView2Controller4>(controller_)) {
      // A file dropped on the page would navigate to it; the shell handles drops itself.
      (void)controller->put_AllowExternalDrop(FALSE);
    }
    if (focus_wanted_) take_focus();

    Com<ICoreWebView2Settings> settings;
    if (SUCCEEDED(webview_->get_Settings(settings.put())) && settings) {
      (void)settings->put_IsScriptEnabled(TRUE);
      (void)settings->put_IsWebMessageEnabled(TRUE);
      (void)settings->put_AreDefaultScriptDialogsEnabled(FALSE);
      (void)settings->put_IsStatusBarEnabled(FALSE);
      (void)settings->put_AreDevToolsEnabled(FALSE);
      (void)settings->put_AreHostObjectsAllowed(FALSE);
      (void)settings->put_IsZoomControlEnabled(FALSE);
      // The menu is trimmed to a text field's editing where the runtime lets it be; elsewhere
      // there is none.
      const bool trimmed = static_cast<bool>(as<ICoreWebView2_11>(webview_));
      (void)settings->put_AreDefaultContextMenusEnabled(trimmed ? TRUE : FALSE);
      if (auto keys = as<ICoreWebView2Settings3>(settings)) {
        (void)keys->put_AreBrowserAcceleratorKeysEnabled(FALSE);
      }
      if (auto memory = as<ICoreWebView2Settings4>(settings)) {
        // A password typed into the page is nobody's to keep.
        (void)memory->put_IsPasswordAutosaveEnabled(FALSE);
        (void)memory->put_IsGeneralAutofillEnabled(FALSE);
      }
      if (auto pinch = as<ICoreWebView2Settings5>(settings))
        (void)pinch->put_IsPinchZoomEnabled(FALSE);
      if (auto swipe = as<ICoreWebView2Settings6>(settings)) {
        (void)swipe->put_IsSwipeNavigationEnabled(FALSE);
      }
    }
    (void)webview_->AddWebResourceRequestedFilter(L"*", COREWEBVIEW2_WEB_RESOURCE_CONTEXT_ALL);
  }

  void add_handlers();

  void apply_background() {
    auto controller = as<ICoreWebView2Controller2>(controller_);
    if (!controller) return;
    // The runtime takes a colour either opaque or wholly transparent.
    const COREWEBVIEW2_COLOR colour{static_cast<BYTE>(background_.alpha == 0 ? 0 : 255),
                                    background_.red, background_.green, background_.blue};
    (void)controller->put_DefaultBackgroundColor(colour);
  }

  void take_focus() {
    focus_wanted_ = false;
    (void)controller_->MoveFocus(COREWEBVIEW2_MOVE_FOCUS_REASON_PROGRAMMATIC);
  }

  void navigate() {
    const std::string address = *std::exchange(wanted_load_, std::nullopt);
    (void)webview_->Navigate(wide(address).c_str());
  }

  void close_controller() {
    ready_ = false;
    if (controller_) (void)controller_->Close();
    webview_.reset();
    controller_.reset();
    environment_.reset();
  }

  void report_end(ProcessEnd end) {
    if (!process_ended) return;
    // The observer may load the page again or replace itself while it runs.
    const auto observer = process_ended;
    observer(end);
  }

  void report_refusal(std::string_view address) {
    if (!refused) return;
    const auto observer = refused;
    observer(address);
  }

  // --- the runtime's events ---
  HRESULT navigation_starting(ICoreWebView2NavigationStartingEventArgs* args);
  HRESULT resource_requested(ICoreWebView2WebResourceRequestedEventArgs* args);
  HRESULT message_received(ICoreWebView2WebMessageReceivedEventArgs* args);
  HRESULT process_failed(ICoreWebView2ProcessFailedEventArgs* args);
  HRESULT context_menu(ICoreWebView2ContextMenuRequestedEventArgs* args);
  void respond(ICoreWebView2WebResourceRequestedEventArgs* args, const Answer& answer);
  void answer_waiting();

  HMODULE loader_;
  HWND parent_;
  web_view::Options page_;
  std::wstring data_folder_;
  DWORD thread_;
  std::vector<std::string> schemes_;  // the page's first
  std::vector<std::pair<std::string, web_view::AsyncScheme>> async_;

  Com<ICoreWebView2Environment> environment_;
  Com<ICoreWebView2Controller> controller_;
  Com<ICoreWebView2> webview_;
  bool ready_ = false;  // the controller is there and the script placed
  bool ended_ = false;  // the engine is gone and starts again with the next load

  // What was asked before the runtime was there.
  std::optional<std::string> wanted_load_;
  std::optional<RECT> bounds_;
  bool visible_ = true;
  double zoom_ = 1.0;
  Rgba background_;
  bool focus_wanted_ = false;

  // The requests of asynchronous schemes held open for their answers, by number.
  struct Held {
    Com<ICoreWebView2WebResourceRequestedEventArgs> args;
    Com<ICoreWebView2Deferral> deferral;
  };
  std::map<std::uint64_t, Held> held_;
  std::uint64_t next_held_ = 0;
  std::shared_ptr<Mailbox> mailbox_;
  HWND mail_window_ = nullptr;

  friend class PostedReply;
};

// The reply to one call of the page, posted to the document that asked (its id names it).
class PostedReply final : public web_view::Reply {
 public:
  PostedReply(std::weak_ptr<Core> core, std::string id)
      : core_(std::move(core)), id_(std::move(id)) {}
  PostedReply(const PostedReply&) = delete;
  PostedReply& operator=(const PostedReply&) = delete;
  ~PostedReply() override {
    if (!done_) refuse(text::kNoReply);
  }

  void value(std::string_view json) override {
    if (done_) return;
    if (!web_message::is_json(json)) {
      refuse(text::kNotJson);
      return;
    }
    send(web_message::reply_value(id_, json));
  }

  void refuse(std::string_view text) override {
    if (done_) return;
    send(web_message::reply_refusal(id_, web_message::is_utf8(text) ? text : text::kNoReply));
  }

 private:
  void send(const std::string& json) {
    done_ = true;
    // A message without an id has no call waiting for it in the page.
    if (id_.empty()) return;
    if (const auto core = core_.lock()) core->post(json);
  }

  std::weak_ptr<Core> core_;
  std::string id_;
  bool done_ = false;
};

void Core::add_handlers() {
  EventRegistrationToken token{};
  const std::weak_ptr<Core> weak = weak_from_this();
  using NavigationHandler = Callback<ICoreWebView2NavigationStartingEventHandler>;
  const auto navigation = guarded<ICoreWebView2*, ICoreWebView2NavigationStartingEventArgs*>(
      weak, [](Core& core, ICoreWebView2*, ICoreWebView2NavigationStartingEventArgs* args) {
        return core.navigation_starting(args);
      });
  (void)webview_->add_NavigationStarting(NavigationHandler::make(navigation).get(), &token);
  (void)webview_->add_FrameNavigationStarting(NavigationHandler::make(navigation).get(), &token);

  (void)webview_->add_NewWindowRequested(
      Callback<ICoreWebView2NewWindowRequestedEventHandler>::make(
          guarded<ICoreWebView2*, ICoreWebView2NewWindowRequestedEventArgs*>(
              weak,
              [](Core& core, ICoreWebView2*, ICoreWebView2NewWindowRequestedEventArgs* args) {
                // Handled without a window of its own: the page's `window.open` gives null.
                (void)args->put_Handled(TRUE);
                wchar_t* uri = nullptr;
                (void)args->get_Uri(&uri);
                core.report_refusal(taken(uri));
                return S_OK;
              }))
          .get(),
      &token);

  (void)webview_->add_ContentLoading(
      Callback<ICoreWebView2ContentLoadingEventHandler>::make(
          guarded<ICoreWebView2*, ICoreWebView2ContentLoadingEventArgs*>(
              weak,
              [](Core& core, ICoreWebView2*, ICoreWebView2ContentLoadingEventArgs*) {
                if (core.committed) {
                  const auto observer = core.committed;
                  observer();
                }
                return S_OK;
              }))
          .get(),
      &token);

  (void)webview_->add_WebResourceRequested(
      Callback<ICoreWebView2WebResourceRequestedEventHandler>::make(
          guarded<ICoreWebView2*, ICoreWebView2WebResourceRequestedEventArgs*>(
              weak,
              [](Core& core, ICoreWebView2*, ICoreWebView2WebResourceRequestedEventArgs* args) {
                return core.resource_requested(args);
              }))
          .get(),
      &token);

  (void)webview_->add_WebMessageReceived(
      Callback<ICoreWebView2WebMessageReceivedEventHandler>::make(
          guarded<ICoreWebView2*, ICoreWebView2WebMessageReceivedEventArgs*>(
              weak,
              [](Core& core, ICoreWebView2*, ICoreWebView2WebMessageReceivedEventArgs* args) {
                return core.message_received(args);
              }))
          .get(),
      &token);

  (void)webview_->add_PermissionRequested(
      Callback<ICoreWebView2PermissionRequestedEventHandler>::make(
          guarded<ICoreWebView2*, ICoreWebView2PermissionRequestedEventArgs*>(
              weak,
              [](Core&, ICoreWebView2*, ICoreWebView2PermissionRequestedEventArgs* args) {
                return args->put_State(COREWEBVIEW2_PERMISSION_STATE_DENY);
              }))
          .get(),
      &token);

  (void)webview_->add_ScriptDialogOpening(
      Callback<ICoreWebView2ScriptDialogOpeningEventHandler>::make(
          guarded<ICoreWebView2*, ICoreWebView2ScriptDialogOpeningEventArgs*>(
              weak,
              [](Core&, ICoreWebView2*, ICoreWebView2ScriptDialogOpeningEventArgs* args) {
                // Unanswered, an alert is dismissed, a confirm gives false and a prompt null;
                // a document may not hold itself in the view by asking before it goes.
                COREWEBVIEW2_SCRIPT_DIALOG_KIND kind = COREWEBVIEW2_SCRIPT_DIALOG_KIND_ALERT;
                (void)args->get_Kind(&kind);
                if (kind == COREWEBVIEW2_SCRIPT_DIALOG_KIND_BEFOREUNLOAD) (void)args->Accept();
                return S_OK;
              }))
          .get(),
      &token);

  (void)webview_->add_ProcessFailed(
      Callback<ICoreWebView2ProcessFailedEventHandler>::make(
          guarded<ICoreWebView2*, ICoreWebView2ProcessFailedEventArgs*>(
              weak,
              [](Core& core, ICoreWebView2*, ICoreWebView2ProcessFailedEventArgs* args) {
                return core.process_failed(args);
              }))
          .get(),
      &token);

  (void)controller_->add_AcceleratorKeyPressed(
      Callback<ICoreWebView2AcceleratorKeyPressedEventHandler>::make(
          guarded<ICoreWebView2Controller*, ICoreWebView2AcceleratorKeyPressedEventArgs*>(
              weak,
              [](Core&, ICoreWebView2Controller*,
                 ICoreWebView2AcceleratorKeyPressedEventArgs* args) {
                COREWEBVIEW2_KEY_EVENT_KIND kind = COREWEBVIEW2_KEY_EVENT_KIND_KEY_UP;
                UINT key = 0;
                (void)args->get_KeyEventKind(&kind);
                (void)args->get_VirtualKey(&key);
                const bool down = kind == COREWEBVIEW2_KEY_EVENT_KIND_KEY_DOWN ||
                                  kind == COREWEBVIEW2_KEY_EVENT_KIND_SYSTEM_KEY_DOWN;
                const Modifiers held{.control = (::GetKeyState(VK_CONTROL) & 0x8000) != 0,
                                     .shift = (::GetKeyState(VK_SHIFT) & 0x8000) != 0,
                                     .alt = (::GetKeyState(VK_MENU) & 0x8000) != 0};
                if (down && is_browser_key(key, held)) (void)args->put_Handled(TRUE);
                return S_OK;
              }))
          .get(),
      &token);

  (void)controller_->add_ZoomFactorChanged(
      Callback<ICoreWebView2ZoomFactorChangedEventHandler>::make(
          guarded<ICoreWebView2Controller*, IUnknown*>(
              weak,
              [](Core& core, ICoreWebView2Controller* controller, IUnknown*) {
                // The page's zoom is the program's, never the player's keys or wheel.
                double now = 0;
                if (SUCCEEDED(controller->get_ZoomFactor(&now)) && now != core.zoom_) {
                  (void)controller->put_ZoomFactor(core.zoom_);
                }
                return S_OK;
              }))
          .get(),
      &token);

  if (auto downloads = as<ICoreWebView2_4>(webview_)) {
    (void)downloads->add_DownloadStarting(
        Callback<ICoreWebView2DownloadStartingEventHandler>::make(
            guarded<ICoreWebView2*, ICoreWebView2DownloadStartingEventArgs*>(
                weak,
                [](Core& core, ICoreWebView2*, ICoreWebView2DownloadStartingEventArgs* args) {
                  (void)args->put_Cancel(TRUE);
                  (void)args->put_Handled(TRUE);
                  std::string uri;
                  Com<ICoreWebView2DownloadOperation> download;
                  if (SUCCEEDED(args->get_DownloadOperation(download.put())) && download) {
                    wchar_t* text = nullptr;
                    (void)download->get_Uri(&text);
                    uri = taken(text);
                  }
                  core.report_refusal(uri);
                  return S_OK;
                }))
            .get(),
        &token);
  }
  if (auto sign_in = as<ICoreWebView2_10>(webview_)) {
    (void)sign_in->add_BasicAuthenticationRequested(
        Callback<ICoreWebView2BasicAuthenticationRequestedEventHandler>::make(
            guarded<ICoreWebView2*, ICoreWebView2BasicAuthenticationRequestedEventArgs*>(
                weak,
                [](Core&, ICoreWebView2*,
                   ICoreWebView2BasicAuthenticationRequestedEventArgs* args) {
                  return args->put_Cancel(TRUE);
                }))
            .get(),
        &token);
  }
  if (auto menus = as<ICoreWebView2_11>(webview_)) {
    (void)menus->add_ContextMenuRequested(
        Callback<ICoreWebView2ContextMenuRequestedEventHandler>::make(
            guarded<ICoreWebView2*, ICoreWebView2ContextMenuRequestedEventArgs*>(
                weak,
                [](Core& core, ICoreWebView2*, ICoreWebView2ContextMenuRequestedEventArgs* args) {
                  return core.context_menu(args);
                }))
            .get(),
        &token);
  }
}

HRESULT Core::navigation_starting(ICoreWebView2NavigationStartingEventArgs* args) {
  wchar_t* uri = nullptr;
  (void)args->get_Uri(&uri);
  const std::string address = taken(uri);
  if (page_.navigates && page_.navigates(address)) return S_OK;
  (void)args->put_Cancel(TRUE);
  report_refusal(address);
  return S_OK;
}

HRESULT Core::resource_requested(ICoreWebView2WebResourceRequestedEventArgs* args) {
  Com<ICoreWebView2WebResourceRequest> request;
  if (FAILED(args->get_Request(request.put())) || !request) return S_OK;
  wchar_t* uri_text = nullptr;
  (void)request->get_Uri(&uri_text);
  Request read;
  read.uri = taken(uri_text);
  // The page's own object and inline addresses never leave the engine.
  if (read.uri.starts_with("blob:") || read.uri.starts_with("data:")) return S_OK;
  const auto scheme = web_message::scheme_at(read.uri, schemes_);
  if (!scheme) {
    respond(args, Answer{.status = kNotFound, .content_type = {}, .headers = {}, .body = {}});
    return S_OK;
  }
  read.path = web_message::path_of(read.uri);
  Com<ICoreWebView2HttpRequestHeaders> headers;
  if (SUCCEEDED(request->get_Headers(headers.put())) && headers) {
    wchar_t* origin = nullptr;
    if (SUCCEEDED(headers->GetHeader(L"Origin", &origin)) && origin != nullptr) {
      read.origin = taken(origin);
    }
  }
  if (*scheme == page_.scheme) {
    Answer answer{.status = kNotFound, .content_type = {}, .headers = {}, .body = {}};
    if (page_.serve) answer = page_.serve(read);
    respond(args, answer);
    return S_OK;
  }
  for (const auto& [name, serve] : async_) {
    if (name != *scheme) continue;
    Held held;
    if (FAILED(args->GetDeferral(held.deferral.put())) || !held.deferral) {
      respond(args, Answer{.status = kUnanswered, .content_type = {}, .headers = {}, .body = {}});
      return S_OK;
    }
    args->AddRef();
    *held.args.put() = args;
    const std::uint64_t id = next_held_++;
    held_.emplace(id, std::move(held));
    // The handler may be replaced while it runs; it runs from its own copy.
    const web_view::AsyncScheme handler = serve;
    handler(std::move(read), std::make_unique<MailResponder>(mailbox_, id));
    return S_OK;
  }
  return S_OK;
}

void Core::respond(ICoreWebView2WebResourceRequestedEventArgs* args, const Answer& answer) {
  if (!environment_) return;
  std::wstring headers;
  const auto add = [&](std::string_view name, std::string_view value) {
    if (!is_header_text(name) || !is_header_text(value)) return;
    if (!headers.empty()) headers += L"\r\n";
    headers += wide(name);
    headers += L": ";
    headers += wide(value);
  };
  if (!answer.content_type.empty()) add("Content-Type", answer.content_type);
  for (const auto& [name, value] : answer.headers) add(name, value);
  Com<IStream> body;
  *body.put() = ::SHCreateMemStream(reinterpret_cast<const BYTE*>(answer.body.data()),
                                    static_cast<UINT>(answer.body.size()));
  Com<ICoreWebView2WebResourceResponse> response;
  if (FAILED(environment_->CreateWebResourceResponse(body.get(), answer.status,
                                                     reason_of(answer.status).c_str(),
                                                     headers.c_str(), response.put()))) {
    return;
  }
  (void)args->put_Response(response.get());
}

void Core::answer_waiting() {
  std::vector<std::pair<std::uint64_t, Answer>> answers;
  {
    const std::scoped_lock held(mailbox_->lock);
    answers.swap(mailbox_->answers);
  }
  for (auto& [id, answer] : answers) {
    const auto found = held_.find(id);
    if (found == held_.end()) continue;
    Held held = std::move(found->second);
    held_.erase(found);
    respond(held.args.get(), answer);
    (void)held.deferral->Complete();
  }
}

HRESULT Core::message_received(ICoreWebView2WebMessageReceivedEventArgs* args) {
  wchar_t* raw = nullptr;
  if (FAILED(args->get_WebMessageAsJson(&raw)) || raw == nullptr) return S_OK;
  // The text may carry a password's bytes: it is copied into wiping memory and wiped itself
  // before it goes back to the runtime's allocator.
  web_message::WipedText json;
  const std::size_t units = std::wcslen(raw);
  const int size =
      units == 0 ? 0
                 : ::WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, raw,
                                         static_cast<int>(units), nullptr, 0, nullptr, nullptr);
  if (size > 0) {
    json.resize(static_cast<std::size_t>(size));
    (void)::WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, raw, static_cast<int>(units),
                                json.data(), size, nullptr, nullptr);
  }
  platform::wipe(raw, units * sizeof(wchar_t));
  ::CoTaskMemFree(raw);

  web_message::Received received =
      web_message::read(std::string_view(json.data(), json.size()), page_.secret_keys);
  received.message.shown = address();
  auto reply = std::make_unique<PostedReply>(weak_from_this(), std::move(received.id));
  if (!messages) return S_OK;  // the reply refuses as it goes
  // The handler may be replaced while it runs; it runs from its own copy.
  const auto handler = messages;
  handler(std::move(received.message), std::move(reply));
  return S_OK;
}

HRESULT Core::process_failed(ICoreWebView2ProcessFailedEventArgs* args) {
  COREWEBVIEW2_PROCESS_FAILED_KIND kind = COREWEBVIEW2_PROCESS_FAILED_KIND_UNKNOWN_PROCESS_EXITED;
  (void)args->get_ProcessFailedKind(&kind);
  switch (kind) {
    case COREWEBVIEW2_PROCESS_FAILED_KIND_BROWSER_PROCESS_EXITED:
      // The whole engine is gone with its controller; the next load starts a new one.
      close_controller();
      ended_ = true;
      report_end(end_of(args));
      break;
    case COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_EXITED:
      report_end(end_of(args));
      break;
    default:
      // A frame's own process (the page goes on without that frame), a page that does not
      // answer for a while (it may still), and the engine's helpers, which it starts again.
      break;
  }
  return S_OK;
}

HRESULT Core::context_menu(ICoreWebView2ContextMenuRequestedEventArgs* args) {
  Com<ICoreWebView2ContextMenuTarget> target;
  BOOL editable = FALSE;
  if (SUCCEEDED(args->get_ContextMenuTarget(target.put())) && target) {
    (void)target->get_IsEditable(&editable);
  }
  Com<ICoreWebView2ContextMenuItemCollection> items;
  if (editable == FALSE || FAILED(args->get_MenuItems(items.put())) || !items) {
    return args->put_Handled(TRUE);  // no menu at all
  }
  UINT32 count = 0;
  (void)items->get_Count(&count);
  for (UINT32 at = count; at-- > 0;) {
    Com<ICoreWebView2ContextMenuItem> item;
    if (FAILED(items->GetValueAtIndex(at, item.put())) || !item) continue;
    COREWEBVIEW2_CONTEXT_MENU_ITEM_KIND kind = COREWEBVIEW2_CONTEXT_MENU_ITEM_KIND_SEPARATOR;
    (void)item->get_Kind(&kind);
    wchar_t* name = nullptr;
    (void)item->get_Name(&name);
    const TaskText held(name);
    const bool kept =
        kind == COREWEBVIEW2_CONTEXT_MENU_ITEM_KIND_COMMAND && held && is_editing_item(held.get());
    if (!kept) (void)items->RemoveValueAtIndex(at);
  }
  UINT32 left = 0;
  (void)items->get_Count(&left);
  if (left == 0) (void)args->put_Handled(TRUE);
  return S_OK;
}

class View final : public HostedView {
 public:
  explicit View(std::shared_ptr<Core> core) : core_(std::move(core)) {}

  void set_message_handler(web_view::MessageHandler handler) override {
    core_->messages = std::move(handler);
  }
  void set_refusal_observer(std::function<void(std::string_view)> observer) override {
    core_->refused = std::move(observer);
  }
  void set_process_end_observer(std::function<void(ProcessEnd)> observer) override {
    core_->process_ended = std::move(observer);
  }
  void set_document_observer(std::function<void()> observer) override {
    core_->committed = std::move(observer);
  }
  void register_scheme(std::string_view scheme, web_view::AsyncScheme serve) override {
    core_->register_scheme(scheme, std::move(serve));
  }
  void load(std::string_view address) override { core_->load(address); }
  [[nodiscard]] std::string address() const override { return core_->address(); }
  void deliver(std::string_view event, std::string_view payload) override {
    core_->deliver(event, payload);
  }
  void set_zoom(double zoom) override { core_->set_zoom(zoom); }
  void set_background(Rgba colour) override { core_->set_background(colour); }
  [[nodiscard]] void* native_view() const override { return core_->webview(); }
  void set_bounds(const RECT& bounds) override { core_->set_bounds(bounds); }
  void set_visible(bool visible) override { core_->set_visible(visible); }
  void focus() override { core_->focus(); }

 private:
  std::shared_ptr<Core> core_;
};

}  // namespace

bool is_browser_key(UINT key, Modifiers held) {
  switch (key) {
    case VK_F5:
    case VK_F12:
    case VK_BROWSER_REFRESH:
    case VK_BROWSER_BACK:
    case VK_BROWSER_FORWARD:
    case VK_BROWSER_HOME:
    case VK_PRINT:
      return true;
    case VK_LEFT:
    case VK_RIGHT:
      return held.alt;
    case 'R':
    case 'P':
    case 'S':
    case 'U':
    case 'O':
      return held.control;
    case 'I':
    case 'J':
    case 'C':
      return held.control && held.shift;
    default:
      return false;
  }
}

std::wstring shipped_loader() {
  std::wstring path(MAX_PATH, L'\0');
  for (;;) {
    const DWORD length =
        ::GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    if (length == 0) return std::wstring(kLoaderFile);
    if (length < path.size()) {
      path.resize(length);
      break;
    }
    path.resize(path.size() * 2);
  }
  const std::size_t slash = path.find_last_of(L"\\/");
  path.resize(slash == std::wstring::npos ? 0 : slash + 1);
  return path + std::wstring(kLoaderFile);
}

std::wstring user_data_folder(std::string_view data_folder) {
  std::wstring folder = wide(data_folder);
  if (!folder.empty() && folder.back() != L'\\' && folder.back() != L'/') folder += L'\\';
  return folder + std::wstring(text::kUserDataFolder);
}

std::expected<std::unique_ptr<HostedView>, ViewError> host_with(const std::wstring& loader,
                                                                HWND parent,
                                                                web_view::Options page) {
  const HMODULE module = ::LoadLibraryExW(loader.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
  if (module == nullptr) {
    return std::unexpected(ViewError{std::string(text::kNoLoader) + message(::GetLastError()),
                                     web_view::Lack::kLoader});
  }
  // The runtime first: without one nothing is started.
  using Version = HRESULT(STDAPICALLTYPE*)(PCWSTR, LPWSTR*);
  const auto version = reinterpret_cast<Version>(reinterpret_cast<void*>(
      ::GetProcAddress(module, "GetAvailableCoreWebView2BrowserVersionString")));
  if (version == nullptr) {
    return std::unexpected(ViewError{std::string(text::kNoLoader) + message(ERROR_PROC_NOT_FOUND),
                                     web_view::Lack::kLoader});
  }
  wchar_t* found = nullptr;
  const HRESULT asked = version(nullptr, &found);
  const TaskText held(found);
  if (FAILED(asked) || !held || *held == L'\0') {
    return std::unexpected(ViewError{std::string(text::kMissingRuntime), web_view::Lack::kRuntime});
  }
  if (page.data_folder.empty()) {
    return std::unexpected(ViewError{std::string(text::kNoDataFolder)});
  }
  auto core = std::make_shared<Core>(module, parent, page, user_data_folder(page.data_folder));
  if (auto started = core->start(); !started) return std::unexpected(started.error());
  return std::make_unique<View>(std::move(core));
}

}  // namespace web_view2

std::expected<std::unique_ptr<HostedView>, ViewError> host_view(HWND parent,
                                                                web_view::Options page) {
  return web_view2::host_with(web_view2::shipped_loader(), parent, std::move(page));
}

}  // namespace desktop::windows
