// The stand-in WebView2 runtime, driven as the window's web view drives the real one: loaded as
// WebView2Loader.dll from the test program's folder, called through the SDK's interfaces, its
// page worked through the control interface. And the SDK's real loader, which on a computer
// without the runtime (Wine) answers "not found" through the same call.
#include <shlwapi.h>
#include <webview2_sdk.h>
#include <wrl/client.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "desktop/windows/testing/temp_dir.h"
#include "webview2_standin.h"

namespace {

using Microsoft::WRL::ComPtr;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr unsigned kSettle = 20000;  // ms: a bound for a broken stand-in, never waited out
// The macro packs a Win32 error into an HRESULT: ERROR_FILE_NOT_FOUND is 2, so this is 0x80070002.
// The next one, from 5023, is 0x8007139F.
constexpr HRESULT kNotFound = HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
constexpr HRESULT kInvalidState = HRESULT_FROM_WIN32(ERROR_INVALID_STATE);

// ---- Handlers made of lambdas, as the shell makes its own ----

template <class Method>
struct Signature;
// Peels the class and the member pointer off an interface's Invoke, leaving the plain function
// type. For the environment's completed handler that is HRESULT(HRESULT,
// ICoreWebView2Environment*), which is what std::function and Callback below are built on.
template <class Class, class... Args>
struct Signature<HRESULT (Class::*)(Args...)> {
  using type = HRESULT(Args...);
};

// The interfaces have no virtual destructor: COM objects end through Release.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnon-virtual-dtor"
template <class Interface, class Function>
class Callback;
// A COM object around one std::function. Its lifetime is its reference count alone, so it must be
// made with new and let go through Release; an instance on the stack would be deleted by its last
// Release.
template <class Interface, class... Args>
class Callback<Interface, HRESULT(Args...)> : public Interface {
 public:
  explicit Callback(std::function<HRESULT(Args...)> body) : body_(std::move(body)) {}
  virtual ~Callback() = default;
  ULONG STDMETHODCALLTYPE AddRef() override { return ++references_; }
  ULONG STDMETHODCALLTYPE Release() override {
    // The count is kept in a local because `delete this` ends the member it came from; reading
    // references_ afterwards would touch freed memory.
    ULONG left = --references_;
    if (left == 0) delete this;
    return left;
  }
  // Answers for IUnknown and the one interface it was made for. Any other id gets E_NOINTERFACE
  // and a null `out`, as COM requires, so a caller that ignores the result does not hold a stray
  // pointer.
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID id, void** out) override {
    if (IsEqualIID(id, IID_IUnknown) || IsEqualIID(id, __uuidof(Interface))) {
      *out = static_cast<Interface*>(this);
      // The pointer handed out carries its own reference, which the caller releases.
      AddRef();
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }
  // The body's HRESULT goes back to the caller unchanged, so a lambda that returns
  // args->put_Handled(TRUE) also reports whether that call worked.
  HRESULT STDMETHODCALLTYPE Invoke(Args... args) override { return body_(args...); }

 private:
  std::function<HRESULT(Args...)> body_;
  // Starts at one, the reference that belongs to whoever wrote `new`. Atomic because some tests
  // hand a handler to a call made on a second thread.
  std::atomic<ULONG> references_{1};
};
#pragma GCC diagnostic pop

// The interface is named by the caller and the lambda's type is deduced. Since the signature is
// read from Interface::Invoke itself, a lambda whose parameters do not fit fails to compile
// instead of being called wrongly.
template <class Interface, class Body>
ComPtr<Interface> callback(Body body) {
  using Made = Callback<Interface, typename Signature<decltype(&Interface::Invoke)>::type>;
  ComPtr<Interface> made;
  // Attach takes over the count of one without adding to it. Plain assignment would raise it to
  // two, and the object would never be freed.
  made.Attach(new Made(std::move(body)));
  return made;
}

// Takes over a string the callee allocated with the COM allocator: copies it, then frees it. The
// pointer is dead afterwards. Null is accepted and reads as an empty string, which suits calls
// that failed and left their output null.
std::wstring take(LPWSTR text) {
  std::wstring out = text != nullptr ? text : L"";
  CoTaskMemFree(text);
  return out;
}

// Whether `record` has each of `lines` whole, in this order (others between them).
::testing::AssertionResult in_order(const std::string& record,
                                    const std::vector<std::string>& lines) {
  // A line is looked for with a line break on both sides, so the record gets one in front; without
  // it the very first line could not be found. A last line without its closing break does not
  // count as whole.
  std::string text = "\n" + record;
  size_t at = 0;  // the line break that ends the last line found
  for (const std::string& line : lines) {
    // The search starts on the break that ended the previous match, because neighbouring lines
    // share that one break. Starting one byte later would miss a line that follows directly.
    size_t found = text.find("\n" + line + "\n", at);
    if (found == std::string::npos) {
      return ::testing::AssertionFailure()
             << "no line \"" << line << "\" after byte " << at << " of:\n"
             << record;
    }
    // For the record "a\nb\n" the text is "\na\nb\n": "a" is found at 0, so `at` becomes 0 + 1 + 1
    // = 2, the break before "b", where the next search succeeds. A line listed twice must
    // therefore stand in the record twice.
    at = found + 1 + line.size();
  }
  return ::testing::AssertionSuccess();
}

// The stand-in's own module (not the real loader, which has the same name).
HMODULE standin_module() {
  HMODULE module = nullptr;
  // An address inside a module identifies it without going by its name. The reference count is
  // left alone, so the handle is borrowed and must not be passed to FreeLibrary.
  GetModuleHandleExW(
      GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
      reinterpret_cast<LPCWSTR>(&webview2_standin_reset), &module);
  return module;
}

class StandInTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The thread that creates the environment must be in a single-threaded apartment, and this is
    // that thread. A successful call here is balanced by the CoUninitialize in TearDown.
    ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED)));
    webview2_standin_reset();
    // STATIC is a class the system registers, so no window class is needed here. The style lacks
    // WS_VISIBLE, so the window exists as a parent for the controller without being shown.
    window_ = CreateWindowExW(0, L"STATIC", L"view", WS_POPUP, 0, 0, 640, 480, nullptr, nullptr,
                              nullptr, nullptr);
    ASSERT_NE(window_, nullptr) << "a window needs a display under Wine";
  }

  // Undoes SetUp from the inside out: close the controller, drop the interfaces, run the loop
  // until nothing is pending, then destroy the window and leave COM. Interfaces released after
  // CoUninitialize, or callbacks arriving after the fixture is gone, would touch things that no
  // longer exist.
  void TearDown() override {
    // Null where creation was refused, or where the test closed the controller itself and reset
    // the pointer.
    if (controller_) controller_->Close();
    view_.Reset();
    controller_.Reset();
    environment_.Reset();
    webview2_standin_settle(kSettle);
    webview2_standin_reset();
    if (window_ != nullptr) DestroyWindow(window_);
    CoUninitialize();
  }

  // Creates the environment as the shell does; the result arrives through the loop.
  HRESULT create_environment(HRESULT* handed = nullptr) {
    // There are two results to tell apart: the returned HRESULT is the call's own, while `handed`
    // gets what the handler is given. If the handler is not called, `handed` keeps the caller's
    // value, so callers seed it with something recognisable. It must stay alive until the loop has
    // been run.
    auto done = callback<ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler>(
        [this, handed](HRESULT result, ICoreWebView2Environment* environment) {
          environment_handler_thread_ = GetCurrentThreadId();
          if (handed != nullptr) *handed = result;
          // The argument is borrowed for the length of the call; the assignment adds the reference
          // that keeps the environment. On a refusal the tests expect this to be left null.
          environment_ = environment;
          return S_OK;
        });
    // The folder has letters outside ASCII on purpose: the record is checked for the same path in
    // UTF-8, which shows the conversion kept them. The local `done` gives up its reference on
    // return, long before the handler runs.
    return CreateCoreWebView2EnvironmentWithOptions(nullptr, L"C:\\data\\Ортег\\WebView2", nullptr,
                                                    done.Get());
  }

  // The same pattern one step on. environment_ must be set, so the loop has to have run after
  // create_environment.
  HRESULT create_controller(HRESULT* handed = nullptr) {
    auto done = callback<ICoreWebView2CreateCoreWebView2ControllerCompletedHandler>(
        [this, handed](HRESULT result, ICoreWebView2Controller* controller) {
          if (handed != nullptr) *handed = result;
          controller_ = controller;
          return S_OK;
        });
    return environment_->CreateCoreWebView2Controller(window_, done.Get());
  }

  // The environment, the controller and the view, ready.
  void start() {
    // Each creation only queues its answer, so the loop is run after each before the pointer is
    // used. A failed ASSERT leaves this function but not the test, which is why callers wrap it in
    // ASSERT_NO_FATAL_FAILURE.
    ASSERT_EQ(create_environment(), S_OK);
    ASSERT_TRUE(webview2_standin_settle(kSettle));
    ASSERT_TRUE(environment_);
    ASSERT_EQ(create_controller(), S_OK);
    ASSERT_TRUE(webview2_standin_settle(kSettle));
    ASSERT_TRUE(controller_);
    ASSERT_EQ(controller_->get_CoreWebView2(&view_), S_OK);
    ASSERT_TRUE(view_);
  }

  // Serves the page's files from `files` (address → body) as the shell serves its own.
  void serve(std::vector<std::pair<std::wstring, std::string>> files, std::wstring filter) {
    // Without a matching filter the handler below is not asked at all, so the filter is as much a
    // part of serving as the handler.
    ASSERT_EQ(
        view_->AddWebResourceRequestedFilter(filter.c_str(), COREWEBVIEW2_WEB_RESOURCE_CONTEXT_ALL),
        S_OK);
    EventRegistrationToken token;
    ComPtr<ICoreWebView2Environment> environment = environment_;
    // The files and the environment are captured by value because the handler runs long after
    // serve has returned. The handler stays registered, its token being dropped, and holds its own
    // reference to the environment until the view lets it go.
    auto handler = callback<ICoreWebView2WebResourceRequestedEventHandler>(
        [this, files, environment](ICoreWebView2*,
                                   ICoreWebView2WebResourceRequestedEventArgs* args) {
          // Counted before the lookup, so requests that end in a 404 count too.
          ++asked_;
          ComPtr<ICoreWebView2WebResourceRequest> request;
          args->get_Request(&request);
          LPWSTR raw = nullptr;
          request->get_Uri(&raw);
          std::wstring uri = take(raw);
          ComPtr<ICoreWebView2HttpRequestHeaders> headers;
          request->get_Headers(&headers);
          LPWSTR origin = nullptr;
          // One entry for each request, empty where there is no Origin header, so origins_.back()
          // belongs to the latest request and not to an earlier one.
          origins_.push_back(SUCCEEDED(headers->GetHeader(L"Origin", &origin)) ? take(origin)
                                                                               : L"");
          for (const auto& [address, body] : files) {
            // The whole address must be equal: a query such as "?x" makes it a different address,
            // answered with 404 below.
            if (address != uri) continue;
            ComPtr<IStream> content;
            // SHCreateMemStream copies the bytes, so the stream does not depend on `body`. It
            // returns a reference the caller owns, hence Attach.
            content.Attach(SHCreateMemStream(reinterpret_cast<const BYTE*>(body.data()),
                                             static_cast<UINT>(body.size())));
            ComPtr<ICoreWebView2WebResourceResponse> response;
            environment->CreateWebResourceResponse(
                content.Get(), 200, L"OK", L"Content-Type: text/html\r\nX-Frame: deny", &response);
            return args->put_Response(response.Get());
          }
          ComPtr<ICoreWebView2WebResourceResponse> response;
          environment->CreateWebResourceResponse(nullptr, 404, L"Not Found", L"", &response);
          return args->put_Response(response.Get());
        });
    ASSERT_EQ(view_->add_WebResourceRequested(handler.Get(), &token), S_OK);
  }

  HWND window_ = nullptr;
  ComPtr<ICoreWebView2Environment> environment_;
  ComPtr<ICoreWebView2Controller> controller_;
  ComPtr<ICoreWebView2> view_;
  // Zero until the environment's handler has run. Windows gives no thread the id 0, so zero can
  // stand for "not called yet".
  DWORD environment_handler_thread_ = 0;
  // Grows over the whole test. To count for one step, take the difference.
  int asked_ = 0;
  std::vector<std::wstring> origins_;
};

TEST_F(StandInTest, AnswersCreationFromTheLoopOfTheThreadThatAsked) {
  // Seeded with a failure, so that S_OK afterwards can only have been written by the handler.
  HRESULT handed = E_FAIL;
  ASSERT_EQ(create_environment(&handed), S_OK);
  // Never inside the call: the shell must run its loop to get it.
  EXPECT_EQ(environment_handler_thread_, 0u);
  ASSERT_TRUE(webview2_standin_settle(kSettle));
  EXPECT_EQ(handed, S_OK);
  EXPECT_EQ(environment_handler_thread_, GetCurrentThreadId());
  ASSERT_TRUE(environment_);

  HRESULT made = E_FAIL;
  ASSERT_EQ(create_controller(&made), S_OK);
  // Still null right after the call: the controller, like the environment, arrives through the
  // loop.
  EXPECT_FALSE(controller_);
  ASSERT_TRUE(webview2_standin_settle(kSettle));
  EXPECT_EQ(made, S_OK);
  ASSERT_TRUE(controller_);
  ComPtr<ICoreWebView2> view;
  ASSERT_EQ(controller_->get_CoreWebView2(&view), S_OK);
  // Later versions of the interfaces are reached by QueryInterface from the first one, which is
  // what As does.
  ComPtr<ICoreWebView2_4> later;
  EXPECT_EQ(view.As(&later), S_OK);
  ComPtr<ICoreWebView2Controller2> controller2;
  EXPECT_EQ(controller_.As(&controller2), S_OK);

  std::string record = webview2_standin::record();
  // The browser folder was passed as null and is recorded as nothing after "browser=". The record
  // is UTF-8 while the call took UTF-16.
  EXPECT_THAT(record, HasSubstr("CreateCoreWebView2EnvironmentWithOptions browser= "
                                "data=C:\\data\\Ортег\\WebView2\n"));
  EXPECT_THAT(record, HasSubstr("ICoreWebView2Environment::CreateCoreWebView2Controller window\n"));
}

TEST_F(StandInTest, RefusesCreationWhereTheTestSays) {
  struct Case {
    webview2_standin_stage stage;
    HRESULT refusal;
    HRESULT call;         // what CreateCoreWebView2EnvironmentWithOptions returns
    HRESULT environment;  // what its handler is given (S_FALSE: never called)
    HRESULT controller;   // what the controller's handler is given (S_FALSE: never asked)
  };
  // Read a row from left to right as the path of one creation. A refusal at the environment, for
  // example, lets the call return S_OK, hands E_ACCESSDENIED to the handler, and leaves the
  // controller unasked, so its column keeps S_FALSE. The last row refuses nowhere and shows the
  // full path still works after the others.
  const Case cases[] = {
      {WEBVIEW2_STANDIN_AT_CALL, kNotFound, kNotFound, S_FALSE, S_FALSE},
      {WEBVIEW2_STANDIN_ENVIRONMENT, E_ACCESSDENIED, S_OK, E_ACCESSDENIED, S_FALSE},
      {WEBVIEW2_STANDIN_CONTROLLER, E_ABORT, S_OK, S_OK, E_ABORT},
      {WEBVIEW2_STANDIN_NOWHERE, S_OK, S_OK, S_OK, S_OK},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stage);
    // Starts the row without the last row's refusal and interfaces. Among these rows the last
    // alone ends with a controller, so closing it can be left to TearDown.
    webview2_standin_reset();
    environment_.Reset();
    controller_.Reset();
    webview2_standin_refuse(c.stage, c.refusal);

    LPWSTR version = nullptr;
    // The version query fails for a refusal at the call alone. Refusals at later stages leave the
    // runtime looking installed, with its version string, and appear once creation is under way.
    HRESULT available = GetAvailableCoreWebView2BrowserVersionString(nullptr, &version);
    std::wstring reported = take(version);
    EXPECT_EQ(available, c.stage == WEBVIEW2_STANDIN_AT_CALL ? kNotFound : S_OK);
    EXPECT_EQ(reported, c.stage == WEBVIEW2_STANDIN_AT_CALL ? L"" : L"999.0.0.0");

    // S_FALSE is not among the results the table expects from a handler that ran, so finding it
    // unchanged means the handler was not called.
    HRESULT environment = S_FALSE;
    EXPECT_EQ(create_environment(&environment), c.call);
    ASSERT_TRUE(webview2_standin_settle(kSettle));
    EXPECT_EQ(environment, c.environment);
    EXPECT_EQ(static_cast<bool>(environment_), c.environment == S_OK);
    // Without an environment there is nothing to ask for a controller; the next row begins.
    if (!environment_) continue;

    HRESULT controller = S_FALSE;
    EXPECT_EQ(create_controller(&controller), S_OK);
    ASSERT_TRUE(webview2_standin_settle(kSettle));
    EXPECT_EQ(controller, c.controller);
    EXPECT_EQ(static_cast<bool>(controller_), c.controller == S_OK);
  }
}

TEST_F(StandInTest, RefusesAControllerWithoutAWindow) {
  ASSERT_EQ(create_environment(), S_OK);
  ASSERT_TRUE(webview2_standin_settle(kSettle));
  // Fails the test if it is called at all: a null window is refused by the return value, and that
  // must be the sole answer.
  auto never = callback<ICoreWebView2CreateCoreWebView2ControllerCompletedHandler>(
      [](HRESULT, ICoreWebView2Controller*) {
        ADD_FAILURE() << "called";
        return S_OK;
      });
  EXPECT_EQ(environment_->CreateCoreWebView2Controller(nullptr, never.Get()), E_INVALIDARG);
  // Runs the loop after the refusal, since a handler called by mistake would arrive here and not
  // inside the call.
  ASSERT_TRUE(webview2_standin_settle(kSettle));
}

TEST_F(StandInTest, WantsASingleThreadedApartment) {
  auto done = callback<ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler>(
      [](HRESULT, ICoreWebView2Environment*) {
        ADD_FAILURE() << "called";
        return S_OK;
      });
  HRESULT without_com = S_OK, multi_threaded = S_OK;
  // A fresh thread is needed because the test's own is already in a single-threaded apartment. It
  // asks once before entering COM and once from the multithreaded apartment, then leaves COM
  // again. The join comes before the results are read, so the two variables need no lock.
  std::thread([&] {
    without_com = CreateCoreWebView2EnvironmentWithOptions(nullptr, nullptr, nullptr, done.Get());
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    multi_threaded =
        CreateCoreWebView2EnvironmentWithOptions(nullptr, nullptr, nullptr, done.Get());
    CoUninitialize();
  }).join();
  EXPECT_EQ(without_com, CO_E_NOTINITIALIZED);
  EXPECT_EQ(multi_threaded, RPC_E_CHANGED_MODE);
}

TEST_F(StandInTest, ServesTheDocumentThroughTheShellsHandler) {
  ASSERT_NO_FATAL_FAILURE(start());
  ASSERT_NO_FATAL_FAILURE(
      serve({{L"http://app.localhost/index.html", "<p>Ортег</p>"}}, L"http://app.localhost/*"));
  // Filled by reference from the handler below, which stays registered after this test's body.
  // Navigations must therefore be settled before the body ends; the same holds for the other
  // handlers here that capture locals.
  std::vector<std::pair<BOOL, COREWEBVIEW2_WEB_ERROR_STATUS>> completed;
  EventRegistrationToken token;
  auto on_completed = callback<ICoreWebView2NavigationCompletedEventHandler>(
      [&](ICoreWebView2*, ICoreWebView2NavigationCompletedEventArgs* args) {
        BOOL success = FALSE;
        COREWEBVIEW2_WEB_ERROR_STATUS status{};
        args->get_IsSuccess(&success);
        args->get_WebErrorStatus(&status);
        completed.emplace_back(success, status);
        return S_OK;
      });
  ASSERT_EQ(view_->add_NavigationCompleted(on_completed.Get(), &token), S_OK);

  ASSERT_EQ(view_->Navigate(L"http://app.localhost/index.html"), S_OK);
  // Navigate returns before the request is made, so the handler has had no turn yet.
  EXPECT_EQ(asked_, 0);
  ASSERT_TRUE(webview2_standin_settle(kSettle));

  EXPECT_EQ(asked_, 1);
  // The answer is kept as status line, headers, an empty line and the body. The headers were given
  // without a closing break, so "X-Frame: deny" gains one break of its own plus the empty line.
  EXPECT_EQ(webview2_standin::answer("http://app.localhost/index.html"),
            "200 OK\r\nContent-Type: text/html\r\nX-Frame: deny\r\n\r\n<p>Ортег</p>");
  ASSERT_EQ(completed.size(), 1u);
  EXPECT_TRUE(completed[0].first);
  LPWSTR source = nullptr;
  ASSERT_EQ(view_->get_Source(&source), S_OK);
  EXPECT_EQ(take(source), L"http://app.localhost/index.html");
  // These are the steps of a good navigation in their order: start, request, answer, completion.
  // The 1 after WebResourceRequested is the context, a document.
  EXPECT_TRUE(in_order(
      webview2_standin::record(),
      {"ICoreWebView2::Navigate http://app.localhost/index.html",
       "event NavigationStarting http://app.localhost/index.html",
       "event WebResourceRequested 1 http://app.localhost/index.html",
       "answer 200 http://app.localhost/index.html", "event NavigationCompleted success 0"}));

  // A page the shell does not have: its own 404, and the navigation fails.
  ASSERT_EQ(view_->Navigate(L"http://app.localhost/missing"), S_OK);
  ASSERT_TRUE(webview2_standin_settle(kSettle));
  EXPECT_EQ(webview2_standin::answer("http://app.localhost/missing"), "404 Not Found\r\n\r\n");
  ASSERT_EQ(completed.size(), 2u);
  EXPECT_FALSE(completed[1].first);

  // An address no filter takes goes to a network there is not.
  ASSERT_EQ(view_->Navigate(L"https://example.org/"), S_OK);
  ASSERT_TRUE(webview2_standin_settle(kSettle));
  // Still two, the page and the missing one: an address outside the filter passes the handler by,
  // is recorded as unanswered and completes with a connection error.
  EXPECT_EQ(asked_, 2);
  EXPECT_THAT(webview2_standin::record(), HasSubstr("unanswered https://example.org/\n"));
  ASSERT_EQ(completed.size(), 3u);
  EXPECT_FALSE(completed[2].first);
  EXPECT_EQ(completed[2].second, COREWEBVIEW2_WEB_ERROR_STATUS_CANNOT_CONNECT);

  // Text that is no address is refused by the call itself, so no events follow.
  EXPECT_EQ(view_->Navigate(L"no address"), E_INVALIDARG);
}

TEST_F(StandInTest, AsksTheShellOnlyWhereAFilterMatches) {
  struct Case {
    const wchar_t* filter;
    COREWEBVIEW2_WEB_RESOURCE_CONTEXT filter_context;
    const char* uri;
    COREWEBVIEW2_WEB_RESOURCE_CONTEXT context;
    bool asked;
  };
  const Case cases[] = {
      {L"http://app.localhost/*", COREWEBVIEW2_WEB_RESOURCE_CONTEXT_ALL,
       "http://app.localhost/screen.js", COREWEBVIEW2_WEB_RESOURCE_CONTEXT_SCRIPT, true},
      {L"http://app.localhost/*", COREWEBVIEW2_WEB_RESOURCE_CONTEXT_IMAGE,
       "http://app.localhost/screen.js", COREWEBVIEW2_WEB_RESOURCE_CONTEXT_SCRIPT, false},
      {L"http://app.localhost/*", COREWEBVIEW2_WEB_RESOURCE_CONTEXT_FETCH, "http://app.localhost/x",
       COREWEBVIEW2_WEB_RESOURCE_CONTEXT_FETCH, true},
      {L"http://app.localhost/*", COREWEBVIEW2_WEB_RESOURCE_CONTEXT_ALL, "http://art.localhost/x",
       COREWEBVIEW2_WEB_RESOURCE_CONTEXT_FETCH, false},
      {L"http://*.localhost/*", COREWEBVIEW2_WEB_RESOURCE_CONTEXT_ALL, "http://art.localhost/x",
       COREWEBVIEW2_WEB_RESOURCE_CONTEXT_FETCH, true},
      {L"http://app.localhost/index.html", COREWEBVIEW2_WEB_RESOURCE_CONTEXT_ALL,
       "http://app.localhost/index.html?x", COREWEBVIEW2_WEB_RESOURCE_CONTEXT_DOCUMENT, false},
      {L"http://app.localhost/index.html", COREWEBVIEW2_WEB_RESOURCE_CONTEXT_ALL,
       "http://app.localhost/index.html", COREWEBVIEW2_WEB_RESOURCE_CONTEXT_DOCUMENT, true},
  };
  ASSERT_NO_FATAL_FAILURE(start());
  // Installs the handler with no files and with a filter that fits none of the addresses in the
  // table. What is asked is then decided by the row's own filter, and asked requests are answered
  // with 404.
  ASSERT_NO_FATAL_FAILURE(serve({}, L"never"));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.uri);
    ASSERT_EQ(view_->AddWebResourceRequestedFilter(c.filter, c.filter_context), S_OK);
    int before = asked_;
    // The Origin header goes in as plain header text; the handler in serve reads it back through
    // the SDK's headers interface, which is what the check on origins_ relies on.
    webview2_standin_request(c.uri, c.context, nullptr, "Origin: http://app.localhost");
    ASSERT_TRUE(webview2_standin_settle(kSettle));
    EXPECT_EQ(asked_ - before, c.asked ? 1 : 0);
    if (c.asked) {
      EXPECT_EQ(origins_.back(), L"http://app.localhost");
    }
    // Removed with the same address and context it was added with. Left in place, the broad filter
    // of the first row would also match the script in the second and turn its expected "not asked"
    // into "asked".
    ASSERT_EQ(view_->RemoveWebResourceRequestedFilter(c.filter, c.filter_context), S_OK);
  }
  // By now the loop has removed this pair, and removing one that is not registered is an error,
  // not a silent success.
  EXPECT_EQ(view_->RemoveWebResourceRequestedFilter(L"http://app.localhost/*",
                                                    COREWEBVIEW2_WEB_RESOURCE_CONTEXT_ALL),
            E_INVALIDARG);
}

// The shell's answer may come later (the `art` scheme answers from another thread and hands the
// answer back to the loop): the request stays open until the deferral is completed.
TEST_F(StandInTest, WaitsForADeferredAnswer) {
  ASSERT_NO_FATAL_FAILURE(start());
  ASSERT_EQ(view_->AddWebResourceRequestedFilter(L"http://art.localhost/*",
                                                 COREWEBVIEW2_WEB_RESOURCE_CONTEXT_ALL),
            S_OK);
  // Static because the timer's callback must be a plain function pointer, so its lambda cannot
  // capture anything. These would outlive the apartment, so the timer releases the arguments and
  // the deferral, and the end of the test releases the environment.
  static ComPtr<ICoreWebView2WebResourceRequestedEventArgs> held;
  static ComPtr<ICoreWebView2Deferral> deferral;
  static ComPtr<ICoreWebView2Environment> environment;
  // Starts as true, the failing value: if the timer never ran, the check after the loop would
  // catch it.
  static bool answered_before = true;
  environment = environment_;
  EventRegistrationToken token;
  auto handler = callback<ICoreWebView2WebResourceRequestedEventHandler>(
      [](ICoreWebView2*, ICoreWebView2WebResourceRequestedEventArgs* args) {
        // The arguments are borrowed for the length of the call; this reference keeps them usable
        // once the handler has returned. Taking the deferral then tells the view that returning is
        // not yet the answer.
        held = args;
        args->GetDeferral(&deferral);
        // Answered from the loop, later: a thread timer of no delay runs from the next pump.
        SetTimer(nullptr, 0, 0, [](HWND, UINT, UINT_PTR timer, DWORD) {
          // A timer repeats until it is killed. It has no window, so it is known by the id passed
          // in here.
          KillTimer(nullptr, timer);
          if (!deferral) return;
          // Looked up before the response is put: the answer must still be empty at this point,
          // which shows the request was held open and not closed when the handler returned.
          answered_before = !webview2_standin::answer("http://art.localhost/a.png").empty();
          ComPtr<ICoreWebView2WebResourceResponse> response;
          environment->CreateWebResourceResponse(nullptr, 204, L"No Content", L"", &response);
          // The response is put first and the deferral completed second, because completing is
          // what ends the wait; a response put afterwards would come too late.
          held->put_Response(response.Get());
          deferral->Complete();
          EXPECT_EQ(deferral->Complete(), E_UNEXPECTED);  // once only
          deferral.Reset();
          held.Reset();
        });
        return S_OK;
      });
  ASSERT_EQ(view_->add_WebResourceRequested(handler.Get(), &token), S_OK);

  webview2_standin_request("http://art.localhost/a.png", COREWEBVIEW2_WEB_RESOURCE_CONTEXT_IMAGE,
                           nullptr, nullptr);
  // Settling has to wait for the open deferral too, not just for queued calls, or the answer
  // checked below would not be there yet.
  ASSERT_TRUE(webview2_standin_settle(kSettle));
  EXPECT_FALSE(answered_before);
  EXPECT_EQ(webview2_standin::answer("http://art.localhost/a.png"), "204 No Content\r\n\r\n");
  environment.Reset();
}

TEST_F(StandInTest, LetsTheShellCancelANavigation) {
  ASSERT_NO_FATAL_FAILURE(start());
  ASSERT_NO_FATAL_FAILURE(serve({{L"http://app.localhost/", "page"}}, L"http://app.localhost/*"));
  std::vector<std::pair<std::wstring, BOOL>> starting;
  EventRegistrationToken token;
  auto on_starting = callback<ICoreWebView2NavigationStartingEventHandler>(
      [&](ICoreWebView2*, ICoreWebView2NavigationStartingEventArgs* args) {
        LPWSTR uri = nullptr;
        BOOL user = FALSE;
        args->get_Uri(&uri);
        args->get_IsUserInitiated(&user);
        std::wstring address = take(uri);
        starting.emplace_back(address, user);
        if (address.rfind(L"http://app.localhost/", 0) != 0) args->put_Cancel(TRUE);
        return S_OK;
      });
  ASSERT_EQ(view_->add_NavigationStarting(on_starting.Get(), &token), S_OK);
  COREWEBVIEW2_WEB_ERROR_STATUS last_status{};
  auto on_completed = callback<ICoreWebView2NavigationCompletedEventHandler>(
      [&](ICoreWebView2*, ICoreWebView2NavigationCompletedEventArgs* args) {
        args->get_WebErrorStatus(&last_status);
        return S_OK;
      });
  ASSERT_EQ(view_->add_NavigationCompleted(on_completed.Get(), &token), S_OK);

  ASSERT_EQ(view_->Navigate(L"http://app.localhost/"), S_OK);
  ASSERT_TRUE(webview2_standin_settle(kSettle));
  // A navigation begun by the page, not by the shell. The 1 marks it as the user's doing and comes
  // back as TRUE from get_IsUserInitiated, where the shell's own Navigate above gives FALSE.
  webview2_standin_navigate("https://evil.example/", 1);
  ASSERT_TRUE(webview2_standin_settle(kSettle));

  ASSERT_EQ(starting.size(), 2u);
  EXPECT_FALSE(starting[0].second);
  EXPECT_EQ(starting[1], std::make_pair(std::wstring(L"https://evil.example/"), TRUE));
  EXPECT_EQ(last_status, COREWEBVIEW2_WEB_ERROR_STATUS_OPERATION_CANCELED);
  // One request, for the first page: the cancelled navigation ended before the handler was asked,
  // though its filter would not have matched either.
  EXPECT_EQ(asked_, 1);
  std::string record = webview2_standin::record();
  EXPECT_THAT(record, HasSubstr("cancelled https://evil.example/\n"));
  EXPECT_THAT(record, Not(HasSubstr("WebResourceRequested 1 https://evil.example/")));
  LPWSTR source = nullptr;
  // A cancelled navigation leaves the view where it was, so the source is still the first page.
  ASSERT_EQ(view_->get_Source(&source), S_OK);
  EXPECT_EQ(take(source), L"http://app.localhost/");
}

TEST_F(StandInTest, PlacesScriptsBeforeEachNewDocument) {
  ASSERT_NO_FATAL_FAILURE(start());
  ASSERT_NO_FATAL_FAILURE(serve({{L"http://app.localhost/", "page"}}, L"http://app.localhost/*"));
  std::wstring id;
  auto added = callback<ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler>(
      [&](HRESULT result, LPCWSTR given) {
        EXPECT_EQ(result, S_OK);
        id = given;
        return S_OK;
      });
  ASSERT_EQ(
      view_->AddScriptToExecuteOnDocumentCreated(L"window.shell = {};\nfreeze();", added.Get()),
      S_OK);
  // The id is handed over through the loop as well, so it is still empty when the call returns.
  EXPECT_EQ(id, L"");
  ASSERT_EQ(view_->Navigate(L"http://app.localhost/"), S_OK);
  ASSERT_TRUE(webview2_standin_settle(kSettle));
  EXPECT_EQ(id, L"1");
  std::string record = webview2_standin::record();
  // A line break inside an argument is written as a backslash and an "n", which keeps one call on
  // one line of the record. in_order depends on that.
  EXPECT_THAT(record,
              HasSubstr("AddScriptToExecuteOnDocumentCreated window.shell = {};\\nfreeze();\n"));
  // The script runs after the document's answer has arrived and before the navigation is reported
  // complete.
  EXPECT_TRUE(in_order(record, {"answer 200 http://app.localhost/", "script runs 1",
                                "event NavigationCompleted success 0"}));

  ASSERT_EQ(view_->RemoveScriptToExecuteOnDocumentCreated(id.c_str()), S_OK);
  // Empties the record, where the first load's "script runs 1" would otherwise spoil the check
  // below. The view itself goes on working through its interface.
  webview2_standin_reset();
  ASSERT_EQ(view_->Reload(), S_OK);
  ASSERT_TRUE(webview2_standin_settle(kSettle));
  EXPECT_THAT(webview2_standin::record(), Not(HasSubstr("script runs")));
}

TEST_F(StandInTest, CarriesMessagesBothWays) {
  ASSERT_NO_FATAL_FAILURE(start());
  ASSERT_NO_FATAL_FAILURE(serve({{L"http://app.localhost/", "page"}}, L"http://app.localhost/*"));
  ASSERT_EQ(view_->Navigate(L"http://app.localhost/"), S_OK);
  ASSERT_TRUE(webview2_standin_settle(kSettle));
  struct Got {
    std::wstring json, source;
    // Empty where the message is not a string, which is different from a string with nothing in
    // it.
    std::optional<std::wstring> text;
  };
  std::vector<Got> got;
  EventRegistrationToken token;
  auto on_message = callback<ICoreWebView2WebMessageReceivedEventHandler>(
      [&](ICoreWebView2*, ICoreWebView2WebMessageReceivedEventArgs* args) {
        LPWSTR json = nullptr, source = nullptr, text = nullptr;
        args->get_WebMessageAsJson(&json);
        args->get_Source(&source);
        HRESULT is_text = args->TryGetWebMessageAsString(&text);
        Got each{take(json), take(source), std::nullopt};
        if (SUCCEEDED(is_text)) {
          each.text = take(text);
        } else {
          // A message that is JSON but no string must give this error and leave the output null,
          // so there is nothing to free on this path.
          EXPECT_EQ(is_text, E_INVALIDARG);
          EXPECT_EQ(text, nullptr);
        }
        got.push_back(std::move(each));
        return S_OK;
      });
  ASSERT_EQ(view_->add_WebMessageReceived(on_message.Get(), &token), S_OK);

  // A null source means the page now shown, so the message reports the address navigated to above.
  webview2_standin_page_message(R"({"name":"sign_in","args":{}})", nullptr);
  webview2_standin_page_message(R"(  "plain \u0436 \"text\"" )", "http://elsewhere.example/");
  ASSERT_TRUE(webview2_standin_settle(kSettle));
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].json, LR"({"name":"sign_in","args":{}})");
  EXPECT_EQ(got[0].source, L"http://app.localhost/");
  EXPECT_FALSE(got[0].text);
  EXPECT_EQ(got[1].source, L"http://elsewhere.example/");
  EXPECT_EQ(got[1].text, std::optional<std::wstring>(L"plain ж \"text\""));

  // The line break between the two members is ordinary JSON white space, so the message is
  // accepted; in the record it appears escaped.
  ASSERT_EQ(view_->PostWebMessageAsJson(L"{\"event\":\"shown\",\n\"payload\":1}"), S_OK);
  ASSERT_EQ(view_->PostWebMessageAsString(L"text"), S_OK);
  // Only JSON goes out as JSON: the runtime refuses anything else.
  const std::pair<const wchar_t*, HRESULT> posts[] = {
      {L"1", S_OK},
      {L" [true, false, null, -0.5e+3, \"\\u00e9\\n\"] ", S_OK},
      {L"{\"a\":{\"b\":[]}}", S_OK},
      {L"", E_INVALIDARG},
      {L"{\"a\":1,}", E_INVALIDARG},
      {L"[1] 2", E_INVALIDARG},
      {L"'text'", E_INVALIDARG},
      {L"\"\\x\"", E_INVALIDARG},
      {L"01", E_INVALIDARG},
      {L"{\"a\"}", E_INVALIDARG},
  };
  // White space around a value, nested values and an exponent are all valid. The refused ones are
  // no value at all, a comma before the closing brace, something after the value, single quotes,
  // an unknown escape, a leading zero and a name without a value. A failure prints the first
  // character's code, 0 for the empty text.
  for (const auto& [json, expected] : posts) {
    EXPECT_EQ(view_->PostWebMessageAsJson(json), expected) << static_cast<int>(json[0]);
  }
  std::string record = webview2_standin::record();
  EXPECT_THAT(
      record,
      HasSubstr("ICoreWebView2::PostWebMessageAsJson {\"event\":\"shown\",\\n\"payload\":1}\n"));
  EXPECT_THAT(record, HasSubstr("ICoreWebView2::PostWebMessageAsString text\n"));

  // With messages turned off the page's never arrive.
  ComPtr<ICoreWebView2Settings> settings;
  ASSERT_EQ(view_->get_Settings(&settings), S_OK);
  ASSERT_EQ(settings->put_IsWebMessageEnabled(FALSE), S_OK);
  // A bare 1 is valid JSON, so it is the setting that stops it and not its form. The count below
  // stays at two.
  webview2_standin_page_message("1", nullptr);
  ASSERT_TRUE(webview2_standin_settle(kSettle));
  EXPECT_EQ(got.size(), 2u);
}

TEST_F(StandInTest, EndsTheWebProcess) {
  struct Case {
    COREWEBVIEW2_PROCESS_FAILED_KIND kind;
    COREWEBVIEW2_PROCESS_FAILED_REASON reason;
    HRESULT reload;  // what a reload answers afterwards
  };
  const Case cases[] = {
      {COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_EXITED,
       COREWEBVIEW2_PROCESS_FAILED_REASON_CRASHED, S_OK},
      {COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_EXITED,
       COREWEBVIEW2_PROCESS_FAILED_REASON_OUT_OF_MEMORY, S_OK},
      {COREWEBVIEW2_PROCESS_FAILED_KIND_BROWSER_PROCESS_EXITED,
       COREWEBVIEW2_PROCESS_FAILED_REASON_UNEXPECTED, kInvalidState},
  };
  for (const Case& c : cases) {
    // Makes one number of the row: kind 1 with reason 3, a crashed render process, is traced as
    // 13.
    SCOPED_TRACE(c.kind * 10 + c.reason);
    // Each row needs a view whose processes have not ended, so the fixture is taken down and set
    // up again by hand. The calls stay balanced: this TearDown answers the last SetUp, and the
    // framework's own TearDown answers the one made in the last row.
    TearDown();
    SetUp();
    ASSERT_NO_FATAL_FAILURE(start());
    std::vector<std::pair<COREWEBVIEW2_PROCESS_FAILED_KIND, COREWEBVIEW2_PROCESS_FAILED_REASON>>
        ended;
    int exit_code = 0;
    EventRegistrationToken token;
    auto on_failed = callback<ICoreWebView2ProcessFailedEventHandler>(
        [&](ICoreWebView2*, ICoreWebView2ProcessFailedEventArgs* args) {
          COREWEBVIEW2_PROCESS_FAILED_KIND kind{};
          COREWEBVIEW2_PROCESS_FAILED_REASON reason{};
          args->get_ProcessFailedKind(&kind);
          ComPtr<ICoreWebView2ProcessFailedEventArgs2> more;
          // The first version of the arguments gives the kind alone; the reason and the exit code
          // are on the second, reached by QueryInterface.
          EXPECT_EQ(args->QueryInterface(IID_PPV_ARGS(&more)), S_OK);
          if (more) {
            more->get_Reason(&reason);
            more->get_ExitCode(&exit_code);
          }
          ended.emplace_back(kind, reason);
          return S_OK;
        });
    ASSERT_EQ(view_->add_ProcessFailed(on_failed.Get(), &token), S_OK);
    // The 9 is an arbitrary exit code, there to be found again in exit_code.
    webview2_standin_end_process(c.kind, c.reason, 9);
    ASSERT_TRUE(webview2_standin_settle(kSettle));
    ASSERT_EQ(ended.size(), 1u);
    EXPECT_EQ(ended[0], std::make_pair(c.kind, c.reason));
    EXPECT_EQ(exit_code, 9);
    // After the render process has ended the view can load again. After the browser process has
    // ended, view and controller are both unusable, and the attempt is recorded as "invalid
    // state".
    EXPECT_EQ(view_->Reload(), c.reload);
    if (FAILED(c.reload)) {
      EXPECT_THAT(webview2_standin::record(), HasSubstr("invalid state ICoreWebView2::Reload\n"));
      EXPECT_EQ(controller_->put_IsVisible(FALSE), kInvalidState);
    }
    // Lets the reload finish while the handler's locals of this row still exist.
    ASSERT_TRUE(webview2_standin_settle(kSettle));
  }
}

TEST_F(StandInTest, RefusesCallsFromAnotherThread) {
  ASSERT_NO_FATAL_FAILURE(start());
  HRESULT posted = S_OK, bounds = S_OK;
  // The raw interface pointers are used on a second thread without marshalling, which the
  // single-threaded apartment forbids. The test's thread waits in join meanwhile, so the results
  // are written before they are read.
  std::thread([&] {
    posted = view_->PostWebMessageAsJson(L"{}");
    bounds = controller_->put_Bounds(RECT{0, 0, 1, 1});
  }).join();
  EXPECT_EQ(posted, RPC_E_WRONG_THREAD);
  EXPECT_EQ(bounds, RPC_E_WRONG_THREAD);
  // Refused calls are recorded too, with their arguments, so a test of the shell can find them
  // even where the shell ignores the HRESULT.
  std::string record = webview2_standin::record();
  EXPECT_THAT(record, HasSubstr("wrong thread ICoreWebView2::PostWebMessageAsJson {}\n"));
  EXPECT_THAT(record, HasSubstr("wrong thread ICoreWebView2Controller::put_Bounds 0 0 1 1\n"));
}

TEST_F(StandInTest, CallsTheNextHandlerFromAnotherThreadWhenAsked) {
  ASSERT_NO_FATAL_FAILURE(start());
  std::vector<DWORD> threads;
  HRESULT answer_from_there = S_OK;
  EventRegistrationToken token;
  auto on_message = callback<ICoreWebView2WebMessageReceivedEventHandler>(
      [&](ICoreWebView2* sender, ICoreWebView2WebMessageReceivedEventArgs*) {
        threads.push_back(GetCurrentThreadId());
        // Tried on the first message alone, the one that comes from the other thread. The sender
        // refuses to be used there, just as it does for a thread of the test's own.
        if (threads.size() == 1) answer_from_there = sender->PostWebMessageAsJson(L"{}");
        return S_OK;
      });
  ASSERT_EQ(view_->add_WebMessageReceived(on_message.Get(), &token), S_OK);
  // Holds for one handler call: the first message arrives on another thread and the second is back
  // on the view's. Settling after each message keeps the two calls from overlapping on the
  // unguarded vector.
  webview2_standin_next_call_from_other_thread();
  webview2_standin_page_message("1", nullptr);
  ASSERT_TRUE(webview2_standin_settle(kSettle));
  webview2_standin_page_message("2", nullptr);
  ASSERT_TRUE(webview2_standin_settle(kSettle));
  ASSERT_EQ(threads.size(), 2u);
  EXPECT_NE(threads[0], GetCurrentThreadId());
  EXPECT_EQ(answer_from_there, RPC_E_WRONG_THREAD);
  EXPECT_EQ(threads[1], GetCurrentThreadId());
}

TEST_F(StandInTest, AnswersWhatItLacksWithNotImplemented) {
  ASSERT_NO_FATAL_FAILURE(start());
  ComPtr<ICoreWebView2_2> view2;
  ASSERT_EQ(view_.As(&view2), S_OK);
  ComPtr<ICoreWebView2CookieManager> cookies;
  // Two ways of lacking something: an interface that is offered but has a method not filled in
  // gives E_NOTIMPL, and an interface not offered gives E_NOINTERFACE from QueryInterface. Both
  // leave a line in the record that names what was wanted.
  EXPECT_EQ(view2->get_CookieManager(&cookies), E_NOTIMPL);
  ComPtr<ICoreWebView2_12> view12;
  EXPECT_EQ(view_.As(&view12), E_NOINTERFACE);
  ComPtr<ICoreWebView2Environment2> environment2;
  EXPECT_EQ(environment_.As(&environment2), E_NOINTERFACE);
  std::string record = webview2_standin::record();
  EXPECT_THAT(record, HasSubstr("unimplemented ICoreWebView2_2::get_CookieManager\n"));
  EXPECT_THAT(record, HasSubstr("no interface ICoreWebView2_12\n"));
  EXPECT_THAT(record, HasSubstr("no interface ICoreWebView2Environment2\n"));
}

TEST_F(StandInTest, KeepsTheControllersAndSettingsState) {
  ASSERT_NO_FATAL_FAILURE(start());
  ComPtr<ICoreWebView2Controller2> controller;
  ASSERT_EQ(controller_.As(&controller), S_OK);
  int zoom_changes = 0;
  EventRegistrationToken token;
  auto on_zoom = callback<ICoreWebView2ZoomFactorChangedEventHandler>(
      [&](ICoreWebView2Controller*, IUnknown*) {
        ++zoom_changes;
        return S_OK;
      });
  ASSERT_EQ(controller->add_ZoomFactorChanged(on_zoom.Get(), &token), S_OK);

  EXPECT_EQ(controller->put_Bounds(RECT{0, 0, 1280, 800}), S_OK);
  EXPECT_EQ(controller->put_IsVisible(FALSE), S_OK);
  EXPECT_EQ(controller->put_ZoomFactor(1.25), S_OK);
  EXPECT_EQ(controller->put_ZoomFactor(1.25), S_OK);  // unchanged: no event
  // A zoom of zero is refused and leaves the 1.25 in place, as the reading below shows.
  EXPECT_EQ(controller->put_ZoomFactor(0), E_INVALIDARG);
  // The first member is alpha. Half transparent, 128, is refused; the same colour at 255 is taken.
  EXPECT_EQ(controller->put_DefaultBackgroundColor(COREWEBVIEW2_COLOR{128, 16, 32, 48}),
            E_INVALIDARG);
  EXPECT_EQ(controller->put_DefaultBackgroundColor(COREWEBVIEW2_COLOR{255, 16, 32, 48}), S_OK);
  ASSERT_TRUE(webview2_standin_settle(kSettle));
  // One event from three calls: the first 1.25 changed something, the second did not, and the zero
  // was refused.
  EXPECT_EQ(zoom_changes, 1);

  RECT bounds{};
  BOOL visible = TRUE;
  double zoom = 0;
  COREWEBVIEW2_COLOR colour{};
  EXPECT_EQ(controller->get_Bounds(&bounds), S_OK);
  EXPECT_EQ(bounds.right, 1280);
  EXPECT_EQ(controller->get_IsVisible(&visible), S_OK);
  EXPECT_FALSE(visible);
  EXPECT_EQ(controller->get_ZoomFactor(&zoom), S_OK);
  EXPECT_EQ(zoom, 1.25);
  EXPECT_EQ(controller->get_DefaultBackgroundColor(&colour), S_OK);
  EXPECT_EQ(colour.R, 16);

  ComPtr<ICoreWebView2Settings> settings;
  ASSERT_EQ(view_->get_Settings(&settings), S_OK);
  BOOL enabled = FALSE;
  // The development tools are on until the shell turns them off, so a shell that forgets to do so
  // can be noticed.
  EXPECT_EQ(settings->get_AreDevToolsEnabled(&enabled), S_OK);
  EXPECT_TRUE(enabled);
  EXPECT_EQ(settings->put_AreDevToolsEnabled(FALSE), S_OK);
  EXPECT_EQ(settings->get_AreDevToolsEnabled(&enabled), S_OK);
  EXPECT_FALSE(enabled);
  ComPtr<ICoreWebView2Settings3> settings3;
  ASSERT_EQ(settings.As(&settings3), S_OK);
  EXPECT_EQ(settings3->put_AreBrowserAcceleratorKeysEnabled(FALSE), S_OK);

  std::string record = webview2_standin::record();
  EXPECT_THAT(record, HasSubstr("ICoreWebView2Controller::put_Bounds 0 0 1280 800\n"));
  EXPECT_THAT(record, HasSubstr("ICoreWebView2Controller::put_ZoomFactor 1.25\n"));
  // The record puts alpha last, whereas the structure has it first: {255, 16, 32, 48} is written
  // as "16 32 48 255".
  EXPECT_THAT(record,
              HasSubstr("ICoreWebView2Controller2::put_DefaultBackgroundColor 16 32 48 255\n"));
  EXPECT_THAT(record, HasSubstr("ICoreWebView2Settings::put_AreDevToolsEnabled 0\n"));
  EXPECT_THAT(record,
              HasSubstr("ICoreWebView2Settings3::put_AreBrowserAcceleratorKeysEnabled 0\n"));

  // A closed controller's view takes nothing more.
  ASSERT_EQ(controller->Close(), S_OK);
  EXPECT_EQ(view_->Navigate(L"http://app.localhost/"), kInvalidState);
  // Already closed above, so the pointer is dropped to keep TearDown from closing it a second
  // time.
  controller_.Reset();
}

TEST_F(StandInTest, RecordsWhatTheShellDecidesOfWindowsPermissionsAndDownloads) {
  ASSERT_NO_FATAL_FAILURE(start());
  ComPtr<ICoreWebView2_4> view4;
  ASSERT_EQ(view_.As(&view4), S_OK);

  // Before the shell says anything, the runtime would do as a browser does.
  webview2_standin_new_window("https://example.org/", 1);
  // With no handler registered the decision is recorded as "default". The 2 in that line is the
  // camera's number in the SDK's list of permission kinds.
  webview2_standin_permission("http://app.localhost/", COREWEBVIEW2_PERMISSION_KIND_CAMERA, 1);
  webview2_standin_download("http://app.localhost/file.zip");
  ASSERT_TRUE(webview2_standin_settle(kSettle));
  std::string record = webview2_standin::record();
  EXPECT_THAT(record, HasSubstr("new window https://example.org/ opened\n"));
  EXPECT_THAT(record, HasSubstr("permission 2 http://app.localhost/ default\n"));
  EXPECT_THAT(record, HasSubstr("download http://app.localhost/file.zip started\n"));

  EventRegistrationToken token;
  // These three handlers are registered twice, on this view and on the one made after the reset.
  // The ComPtrs in the test keep them alive in between. One token serves them all because nothing
  // is unregistered.
  auto refuse_window = callback<ICoreWebView2NewWindowRequestedEventHandler>(
      [](ICoreWebView2*, ICoreWebView2NewWindowRequestedEventArgs* args) {
        return args->put_Handled(TRUE);
      });
  auto deny = callback<ICoreWebView2PermissionRequestedEventHandler>(
      [](ICoreWebView2*, ICoreWebView2PermissionRequestedEventArgs* args) {
        return args->put_State(COREWEBVIEW2_PERMISSION_STATE_DENY);
      });
  std::wstring downloaded;
  auto cancel = callback<ICoreWebView2DownloadStartingEventHandler>(
      [&](ICoreWebView2*, ICoreWebView2DownloadStartingEventArgs* args) {
        // The address is not on the arguments themselves but on the download operation they lead
        // to.
        ComPtr<ICoreWebView2DownloadOperation> operation;
        args->get_DownloadOperation(&operation);
        LPWSTR uri = nullptr;
        operation->get_Uri(&uri);
        downloaded = take(uri);
        return args->put_Cancel(TRUE);
      });
  ASSERT_EQ(view_->add_NewWindowRequested(refuse_window.Get(), &token), S_OK);
  ASSERT_EQ(view_->add_PermissionRequested(deny.Get(), &token), S_OK);
  ASSERT_EQ(view4->add_DownloadStarting(cancel.Get(), &token), S_OK);
  webview2_standin_reset();
  webview2_standin_new_window("https://example.org/", 1);
  webview2_standin_permission("http://app.localhost/", COREWEBVIEW2_PERMISSION_KIND_CAMERA, 1);
  webview2_standin_download("http://app.localhost/file.zip");
  ASSERT_TRUE(webview2_standin_settle(kSettle));
  // A reset forgets the view the test drives: nothing reached the shell.
  EXPECT_THAT(webview2_standin::record(), HasSubstr("no view for new window\n"));

  // A new view made after the reset is driven again.
  view_.Reset();
  // The old controller is closed before it is released, as in TearDown, and all three pointers are
  // emptied so that start() builds a fresh chain.
  controller_->Close();
  controller_.Reset();
  environment_.Reset();
  ASSERT_NO_FATAL_FAILURE(start());
  // Asked for again because view4 still pointed at the old view; As releases that one first.
  ASSERT_EQ(view_.As(&view4), S_OK);
  ASSERT_EQ(view_->add_NewWindowRequested(refuse_window.Get(), &token), S_OK);
  ASSERT_EQ(view_->add_PermissionRequested(deny.Get(), &token), S_OK);
  ASSERT_EQ(view4->add_DownloadStarting(cancel.Get(), &token), S_OK);
  webview2_standin_new_window("https://example.org/", 1);
  webview2_standin_permission("http://app.localhost/", COREWEBVIEW2_PERMISSION_KIND_CAMERA, 1);
  webview2_standin_download("http://app.localhost/file.zip");
  ASSERT_TRUE(webview2_standin_settle(kSettle));
  record = webview2_standin::record();
  EXPECT_THAT(record, HasSubstr("new window https://example.org/ handled\n"));
  EXPECT_THAT(record, HasSubstr("permission 2 http://app.localhost/ deny\n"));
  EXPECT_THAT(record, HasSubstr("download http://app.localhost/file.zip cancelled\n"));
  EXPECT_EQ(downloaded, L"http://app.localhost/file.zip");
}

TEST_F(StandInTest, RecordsWhatTheShellDecidesOfFramesKeysMenusDialogsSignInsAndDrops) {
  ASSERT_NO_FATAL_FAILURE(start());
  struct Case {
    // The actions capture nothing, so the same table can be run twice, before and after the
    // handlers are in place.
    std::function<void()> act;
    const char* before;  // the runtime's own way, while the shell says nothing
    const char* after;   // once the shell's handlers and settings below are in place
  };
  // Some outcomes come from a handler and some from a setting. F5 (116) is handled by the key
  // handler, while F12 (123) is let through by it and ignored because the browser's keys are off.
  // The alert is dismissed because default dialogs are off, the confirm is accepted by the
  // handler. The menu on an editable field is left alone, so it is shown both times.
  const Case cases[] = {
      {[] { webview2_standin_frame_navigate("https://ads.example/"); },
       "frame https://ads.example/ loaded", "frame https://ads.example/ cancelled"},
      {[] { webview2_standin_key(VK_F5, COREWEBVIEW2_KEY_EVENT_KIND_KEY_DOWN); }, "key 116 browser",
       "key 116 handled"},
      {[] { webview2_standin_key(VK_F12, COREWEBVIEW2_KEY_EVENT_KIND_KEY_DOWN); },
       "key 123 browser", "key 123 ignored"},
      {[] { webview2_standin_context_menu(0); }, "context menu plain shown",
       "context menu plain handled"},
      {[] { webview2_standin_context_menu(1); }, "context menu editable shown",
       "context menu editable shown"},
      {[] { webview2_standin_script_dialog(COREWEBVIEW2_SCRIPT_DIALOG_KIND_ALERT, "a"); },
       "dialog 0 shown", "dialog 0 dismissed"},
      {[] { webview2_standin_script_dialog(COREWEBVIEW2_SCRIPT_DIALOG_KIND_CONFIRM, "c"); },
       "dialog 1 shown", "dialog 1 accepted"},
      {[] { webview2_standin_sign_in("https://example.org/"); },
       "sign-in https://example.org/ prompted", "sign-in https://example.org/ cancelled"},
      {[] { webview2_standin_drop("C:\\file.txt"); }, "drop C:\\file.txt opened",
       "drop C:\\file.txt refused"},
  };
  for (const Case& c : cases) {
    c.act();
    ASSERT_TRUE(webview2_standin_settle(kSettle));
    EXPECT_TRUE(in_order(webview2_standin::record(), {c.before}));
  }

  ComPtr<ICoreWebView2_11> view11;
  ASSERT_EQ(view_.As(&view11), S_OK);
  ComPtr<ICoreWebView2Controller4> controller4;
  ASSERT_EQ(controller_.As(&controller4), S_OK);
  ComPtr<ICoreWebView2Settings> settings;
  ASSERT_EQ(view_->get_Settings(&settings), S_OK);
  ComPtr<ICoreWebView2Settings3> settings3;
  ASSERT_EQ(settings.As(&settings3), S_OK);
  // These three settings decide where the handlers below stay silent: the keys of the browser, the
  // script dialogs and files dropped from outside. The drop has no handler at all, so its refusal
  // rests on the setting.
  ASSERT_EQ(settings3->put_AreBrowserAcceleratorKeysEnabled(FALSE), S_OK);
  ASSERT_EQ(settings->put_AreDefaultScriptDialogsEnabled(FALSE), S_OK);
  ASSERT_EQ(controller4->put_AllowExternalDrop(FALSE), S_OK);
  EventRegistrationToken token;
  auto frames = callback<ICoreWebView2NavigationStartingEventHandler>(
      [](ICoreWebView2*, ICoreWebView2NavigationStartingEventArgs* args) {
        return args->put_Cancel(TRUE);
      });
  auto keys = callback<ICoreWebView2AcceleratorKeyPressedEventHandler>(
      [](ICoreWebView2Controller*, ICoreWebView2AcceleratorKeyPressedEventArgs* args) {
        UINT key = 0;
        args->get_VirtualKey(&key);
        // S_OK without put_Handled means "no objection", and the key goes on to whatever the
        // settings say.
        return key == VK_F5 ? args->put_Handled(TRUE) : S_OK;
      });
  auto menus = callback<ICoreWebView2ContextMenuRequestedEventHandler>(
      [](ICoreWebView2*, ICoreWebView2ContextMenuRequestedEventArgs* args) {
        ComPtr<ICoreWebView2ContextMenuTarget> target;
        args->get_ContextMenuTarget(&target);
        BOOL editable = FALSE;
        target->get_IsEditable(&editable);
        // The menu is kept where text can be edited and suppressed elsewhere.
        return editable ? S_OK : args->put_Handled(TRUE);
      });
  auto dialogs = callback<ICoreWebView2ScriptDialogOpeningEventHandler>(
      [](ICoreWebView2*, ICoreWebView2ScriptDialogOpeningEventArgs* args) {
        COREWEBVIEW2_SCRIPT_DIALOG_KIND kind{};
        args->get_Kind(&kind);
        // A dialog that is not accepted counts as dismissed once the default dialogs are off.
        return kind == COREWEBVIEW2_SCRIPT_DIALOG_KIND_CONFIRM ? args->Accept() : S_OK;
      });
  auto sign_ins = callback<ICoreWebView2BasicAuthenticationRequestedEventHandler>(
      [](ICoreWebView2*, ICoreWebView2BasicAuthenticationRequestedEventArgs* args) {
        return args->put_Cancel(TRUE);
      });
  ASSERT_EQ(view_->add_FrameNavigationStarting(frames.Get(), &token), S_OK);
  ASSERT_EQ(controller_->add_AcceleratorKeyPressed(keys.Get(), &token), S_OK);
  ASSERT_EQ(view11->add_ContextMenuRequested(menus.Get(), &token), S_OK);
  ASSERT_EQ(view_->add_ScriptDialogOpening(dialogs.Get(), &token), S_OK);
  ASSERT_EQ(view11->add_BasicAuthenticationRequested(sign_ins.Get(), &token), S_OK);
  for (const Case& c : cases) {
    c.act();
    ASSERT_TRUE(webview2_standin_settle(kSettle));
    // The record is not emptied between the passes, so the first pass's line must come before the
    // second's. For the editable menu both texts are the same, and in_order then demands two
    // separate lines.
    EXPECT_TRUE(in_order(webview2_standin::record(), {c.before, c.after}));
  }
}

// The record's file and the drive file, named in the environment, taken at a reset; unnamed again
// (and the record's file let go) when it ends.
class DrivenFromFiles {
 public:
  // The variables are set before the reset because the reset is what reads them. A reset also
  // forgets the view being driven, so this object must be made before the view.
  DrivenFromFiles(const std::filesystem::path& record, const std::filesystem::path& drive) {
    SetEnvironmentVariableW(L"ORTEG_WEBVIEW2_STANDIN_RECORD", record.c_str());
    SetEnvironmentVariableW(L"ORTEG_WEBVIEW2_STANDIN_DRIVE", drive.c_str());
    webview2_standin_reset();
  }
  ~DrivenFromFiles() {
    SetEnvironmentVariableW(L"ORTEG_WEBVIEW2_STANDIN_RECORD", nullptr);
    SetEnvironmentVariableW(L"ORTEG_WEBVIEW2_STANDIN_DRIVE", nullptr);
    webview2_standin_reset();
  }
  // A copy would end first and take the names away while the original still relies on them.
  DrivenFromFiles(const DrivenFromFiles&) = delete;
  DrivenFromFiles& operator=(const DrivenFromFiles&) = delete;
};

// Binary mode, so the bytes can be compared with the record without line breaks being translated.
// A file that cannot be opened reads as empty.
std::string file_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Opens and closes the file on each call, so the text is on its way to the reader by the time this
// returns. Binary mode keeps "\r\n" and "\n" exactly as the test wrote them.
void append(const std::filesystem::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::app);
  out << text;
}

// Runs this thread's loop (the view's) until `reached` holds; whether it did within the bound.
bool loop_until(const std::function<bool()>& reached) {
  const ULONGLONG end = GetTickCount64() + kSettle;
  // The condition is checked before anything is waited for, so one that already holds returns at
  // once without running the loop.
  while (!reached()) {
    if (GetTickCount64() > end) return false;
    // Wakes for a message or after 20 ms, whichever is first. The short limit matters because
    // `reached` may come true without a message for this thread; the deadline is checked again on
    // each turn.
    MsgWaitForMultipleObjects(0, nullptr, FALSE, 20, QS_ALLINPUT);
    MSG message;
    while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&message);
  }
  return true;
}

TEST_F(StandInTest, IsDrivenThroughFilesTheEnvironmentNames) {
  // The order of these locals matters: `driven` is destroyed before `folder`, so the record's file
  // has been let go when the folder ends.
  const desktop::windows::testing::TempDir folder(L"standin-drive");
  const std::filesystem::path record = folder / "record.txt";
  const std::filesystem::path drive = folder / "drive.txt";
  const DrivenFromFiles driven(record, drive);
  ASSERT_NO_FATAL_FAILURE(start());
  ASSERT_NO_FATAL_FAILURE(serve({{L"http://app.localhost/", "page"}}, L"http://app.localhost/*"));
  std::vector<std::wstring> got;
  std::vector<DWORD> threads;
  EventRegistrationToken token;
  auto on_message = callback<ICoreWebView2WebMessageReceivedEventHandler>(
      [&](ICoreWebView2*, ICoreWebView2WebMessageReceivedEventArgs* args) {
        LPWSTR json = nullptr;
        args->get_WebMessageAsJson(&json);
        got.push_back(take(json));
        threads.push_back(GetCurrentThreadId());
        return S_OK;
      });
  ASSERT_EQ(view_->add_WebMessageReceived(on_message.Get(), &token), S_OK);
  ASSERT_EQ(view_->Navigate(L"http://app.localhost/"), S_OK);
  ASSERT_TRUE(webview2_standin_settle(kSettle));

  // The second line is not whole yet: it waits for its end, however long that takes.
  append(drive, "message [1]\r\nmessage [2,");
  // The first message must get through while the second is still half written; waiting for it here
  // proves the reader does not hold back whole lines.
  ASSERT_TRUE(loop_until([&] { return !got.empty(); }));
  // The "3]" completes the earlier "message [2," into one line. The last line lacks the exit code,
  // which makes it unknown, and it doubles as the end mark: once it is recorded, the lines before
  // it have been read.
  append(drive, "3]\nnavigate http://elsewhere.example/\nend-process 1 3 7\nend-process 1 3\n");
  ASSERT_TRUE(loop_until([&] {
    return webview2_standin::record().find("drive unknown end-process 1 3\n") != std::string::npos;
  }));
  ASSERT_TRUE(webview2_standin_settle(kSettle));
  // "[1]" ended with "\r\n" in the file and has no "\r" here, so both kinds of line end are taken.
  EXPECT_EQ(got, (std::vector<std::wstring>{L"[1]", L"[2,3]"}));
  // From the view's loop, as the page's own posts come.
  for (DWORD thread : threads) EXPECT_EQ(thread, GetCurrentThreadId());
  const std::string now = webview2_standin::record();
  EXPECT_TRUE(in_order(
      now, {"answer 200 http://app.localhost/", "event WebMessageReceived [1]",
            "event WebMessageReceived [2,3]", "drive unknown navigate http://elsewhere.example/",
            "event ProcessFailed 1 3 7", "drive unknown end-process 1 3"}));
  // The tail of the split line must not have been read as a command by itself.
  EXPECT_THAT(now, Not(HasSubstr("drive unknown 3]")));

  // The file holds the whole record, line for line, as it was written.
  EXPECT_EQ(file_text(record), now);
}

// The SDK's own loader on a computer without the runtime, reached the way the shell reaches it.
TEST(RealLoaderTest, AnswersNotFoundWithoutARuntime) {
  wchar_t program[MAX_PATH];
  DWORD length = GetModuleFileNameW(nullptr, program, MAX_PATH);
  ASSERT_GT(length, 0u);
  std::filesystem::path real =
      std::filesystem::path(program).parent_path() / L"webview2_real" / L"WebView2Loader.dll";
  ASSERT_TRUE(std::filesystem::exists(real)) << real.string();
  // There is no fixture here, so the test enters and leaves COM itself.
  ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED)));
  HMODULE loader = LoadLibraryW(real.c_str());
  ASSERT_NE(loader, nullptr) << GetLastError();
  EXPECT_NE(loader, standin_module()) << "the stand-in answered in its place";

  using Create =
      HRESULT(STDAPICALLTYPE*)(PCWSTR, PCWSTR, ICoreWebView2EnvironmentOptions*,
                               ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler*);
  using Version = HRESULT(STDAPICALLTYPE*)(PCWSTR, LPWSTR*);
  // The cast goes through void* because GCC warns about a direct cast between unlike function
  // pointer types.
  auto create = reinterpret_cast<Create>(
      reinterpret_cast<void*>(GetProcAddress(loader, "CreateCoreWebView2EnvironmentWithOptions")));
  auto version = reinterpret_cast<Version>(reinterpret_cast<void*>(
      GetProcAddress(loader, "GetAvailableCoreWebView2BrowserVersionString")));
  ASSERT_NE(create, nullptr);
  ASSERT_NE(version, nullptr);

  bool called = false;
  auto done = callback<ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler>(
      [&](HRESULT, ICoreWebView2Environment*) {
        called = true;
        return S_OK;
      });
  EXPECT_EQ(create(nullptr, nullptr, nullptr, done.Get()), kNotFound);
  // Seeded with a value that is not null, so the check below shows the call itself wrote the null.
  // The pointer must not be read or freed before that.
  LPWSTR found = reinterpret_cast<LPWSTR>(1);
  EXPECT_EQ(version(nullptr, &found), kNotFound);
  EXPECT_EQ(found, nullptr);
  // Nothing comes later through the loop either.
  MSG message;
  while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&message);
  // The refusal was the return value alone. `done` refers to this local, so the loop is emptied
  // while it still exists.
  EXPECT_FALSE(called);
  // Both function pointers are dead from here on. The handler's code belongs to this program, so
  // `done` can still be released afterwards.
  FreeLibrary(loader);
  CoUninitialize();
}

}  // namespace
