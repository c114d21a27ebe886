// The web view on Windows against the stand-in runtime (testing/webview2_standin/), which this
// program loads as its WebView2Loader.dll: what the view asks of the runtime, what it answers the
// page's requests, the calls both ways, the refusals and the engine's end; and, with the SDK's
// real loader (no runtime under Wine), the computer without WebView2.
#include "desktop/windows/web_view2.h"

#include <gtest/gtest.h>
#include <webview2_sdk.h>
#include <webview2_standin.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "desktop/windows/testing/temp_dir.h"
#include "desktop/windows/web_message.h"
#include "desktop/windows/wide.h"
#include "platform/secret.h"
#include "platform/text_path.h"

namespace desktop::windows::web_view2 {
namespace {

namespace fs = std::filesystem;
using web_view::Answer;
using web_view::Message;
using web_view::ProcessEnd;
using web_view::Request;

constexpr std::string_view kPage = "http://orteg.localhost/index.html";
constexpr std::string_view kScript = "window.pageScript = 'placed';";
// The stand-in's own bound on a settling; never reached when the view does its part.
constexpr unsigned kSettleBound = 60000;

using desktop::windows::testing::TempDir;

fs::path program_folder() {
  std::wstring path(4096, L'\0');
  path.resize(::GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size())));
  return fs::path(path).parent_path();
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t end = text.find('\n', start);
    lines.push_back(text.substr(start, end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return lines;
}

// Where the first line of the record that begins with `start` lies; none when none does.
std::optional<std::size_t> line_at(const std::vector<std::string>& lines, std::string_view start) {
  for (std::size_t at = 0; at < lines.size(); ++at) {
    if (lines[at].starts_with(start)) return at;
  }
  return std::nullopt;
}

struct Seen {
  std::vector<Request> requests;
  std::vector<Message> messages;
  std::vector<std::unique_ptr<web_view::Reply>> replies;
  std::vector<std::string> refused;
  std::vector<ProcessEnd> ends;
  int documents = 0;
};

class WebView2Test : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(SUCCEEDED(::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED)));
    webview2_standin_reset();
    parent_ = ::CreateWindowExW(0, L"STATIC", L"", WS_POPUP, 0, 0, 800, 600, nullptr, nullptr,
                                ::GetModuleHandleW(nullptr), nullptr);
    ASSERT_NE(parent_, nullptr);
  }

  void TearDown() override {
    view_.reset();
    seen_.replies.clear();
    (void)webview2_standin_settle(kSettleBound);
    webview2_standin_reset();
    if (parent_ != nullptr) ::DestroyWindow(parent_);
    ::CoUninitialize();
  }

  web_view::Options options() {
    web_view::Options page;
    page.scheme = "orteg";
    page.serve = [this](const Request& request) {
      seen_.requests.push_back(request);
      if (request.path == "/index.html") {
        return Answer{.status = 200,
                      .content_type = "text/html",
                      .headers = {{"Content-Security-Policy", "default-src 'self'"},
                                  {"X-Broken", "a\r\nSet-Cookie: b"}},
                      .body = "<p>Ортег</p>"};
      }
      return Answer{.status = 404, .content_type = {}, .headers = {}, .body = {}};
    };
    page.navigates = [](std::string_view address) {
      return address.starts_with("http://orteg.localhost/");
    };
    page.script = std::string(kScript);
    page.secret_keys = {"password"};
    page.background = {11, 13, 16, 255};
    page.data_folder = platform::text_path::to_text(data_.path());
    return page;
  }

  // The view over the stand-in, observed into `seen_`.
  HostedView& make(web_view::Options page) {
    auto made = host_with(shipped_loader(), parent_, std::move(page));
    if (!made) throw std::runtime_error("no view: " + made.error().text);
    view_ = std::move(*made);
    view_->set_message_handler([this](Message message, std::unique_ptr<web_view::Reply> reply) {
      seen_.messages.push_back(std::move(message));
      seen_.replies.push_back(std::move(reply));
    });
    view_->set_refusal_observer(
        [this](std::string_view address) { seen_.refused.emplace_back(address); });
    view_->set_process_end_observer([this](ProcessEnd end) { seen_.ends.push_back(end); });
    view_->set_document_observer([this] { ++seen_.documents; });
    return *view_;
  }

  // The view with the page loaded.
  HostedView& loaded() {
    HostedView& view = make(options());
    view.load(kPage);
    settle();
    return view;
  }

  static void settle() { ASSERT_EQ(webview2_standin_settle(kSettleBound), 1); }
  static std::vector<std::string> record() { return lines_of(webview2_standin::record()); }
  static bool recorded(std::string_view line) {
    const auto lines = record();
    return std::find(lines.begin(), lines.end(), line) != lines.end();
  }
  static std::string posted(std::string_view json) {
    return "ICoreWebView2::PostWebMessageAsJson " + std::string(json);
  }

  TempDir data_{L"webview"};
  HWND parent_ = nullptr;
  Seen seen_;
  std::unique_ptr<HostedView> view_;
};

// --- without a runtime ------------------------------------------------------------------------

TEST_F(WebView2Test, StartsNothingWithoutARuntime) {
  // The stand-in answering as the real loader does on a computer without the runtime.
  webview2_standin_refuse(WEBVIEW2_STANDIN_AT_CALL, HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND));
  const auto made = host_with(shipped_loader(), parent_, options());
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error().lack, web_view::Lack::kRuntime);
  EXPECT_EQ(made.error().text, "the WebView2 runtime is not installed");
  const auto lines = record();
  EXPECT_TRUE(line_at(lines, "GetAvailableCoreWebView2BrowserVersionString"));
  EXPECT_FALSE(line_at(lines, "CreateCoreWebView2EnvironmentWithOptions"))
      << webview2_standin::record();
}

TEST_F(WebView2Test, FindsNoRuntimeWithTheRealLoader) {
  const fs::path real = program_folder() / "webview2_real" / "WebView2Loader.dll";
  ASSERT_TRUE(fs::exists(real)) << real.string();
  const auto made = host_with(real.wstring(), parent_, options());
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error().lack, web_view::Lack::kRuntime) << made.error().text;
  // The real loader answered, not the stand-in of the same name beside this program.
  EXPECT_EQ(webview2_standin::record(), "");
}

// The loader that comes with the program, missing or damaged (a file that is no DLL): the
// program's own file, which the player mends by installing it again.
TEST_F(WebView2Test, SaysWhenTheLoaderIsNotThereOrNoLoader) {
  const fs::path loader = data_.path() / "WebView2Loader.dll";
  for (const bool there : {false, true}) {
    SCOPED_TRACE(there ? "no DLL" : "not there");
    if (there) std::ofstream(loader, std::ios::binary) << "MZ quarantined by an antivirus";
    const auto made = host_with(loader.wstring(), parent_, options());
    ASSERT_FALSE(made);
    EXPECT_EQ(made.error().lack, web_view::Lack::kLoader);
    EXPECT_TRUE(made.error().text.starts_with("the WebView2 loader cannot be loaded: "))
        << made.error().text;
  }
}

// --- the runtime's files ------------------------------------------------------------------------

TEST_F(WebView2Test, KeepsTheRuntimesFilesInTheDataFolder) {
  make(options());
  const std::string expected = "CreateCoreWebView2EnvironmentWithOptions browser= data=" +
                               platform::text_path::to_text(data_.path() / "WebView2");
  EXPECT_TRUE(line_at(record(), expected)) << webview2_standin::record();
}

TEST_F(WebView2Test, StartsNothingWithoutADataFolder) {
  web_view::Options page = options();
  page.data_folder.clear();
  const auto made = host_with(shipped_loader(), parent_, std::move(page));
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error().lack, web_view::Lack::kNothing);
  EXPECT_FALSE(line_at(record(), "CreateCoreWebView2EnvironmentWithOptions"));
}

TEST(WebView2Folder, LiesInsideTheDataFolder) {
  struct Case {
    std::string_view data;
    std::wstring_view folder;
  };
  const Case cases[] = {
      {"C:\\Users\\Игрок\\AppData\\Local\\Ортег",
       L"C:\\Users\\Игрок\\AppData\\Local\\Ортег\\WebView2"},
      {"C:\\data\\", L"C:\\data\\WebView2"},
      {"C:/data/", L"C:/data/WebView2"},
  };
  for (const Case& c : cases) EXPECT_EQ(user_data_folder(c.data), c.folder) << c.data;
}

TEST(WebView2Keys, HoldsBackTheBrowsersKeysAndNotTheEditingOnes) {
  constexpr Modifiers kNone{}, kControl{.control = true},
      kControlShift{.control = true, .shift = true}, kAlt{.alt = true};
  struct Case {
    UINT key;
    Modifiers held;
    bool refused;
  };
  const Case cases[] = {
      {VK_F5, kNone, true},
      {VK_F5, kControl, true},
      {'R', kControl, true},
      {'R', kControlShift, true},
      {'P', kControl, true},
      {'S', kControl, true},
      {'U', kControl, true},
      {'O', kControl, true},
      {VK_F12, kNone, true},
      {'I', kControlShift, true},
      {'J', kControlShift, true},
      {'C', kControlShift, true},
      {VK_LEFT, kAlt, true},
      {VK_RIGHT, kAlt, true},
      {VK_BROWSER_BACK, kNone, true},
      {VK_BROWSER_REFRESH, kNone, true},
      // The page's own: editing in a text field, moving in it, typing.
      {'C', kControl, false},
      {'V', kControl, false},
      {'X', kControl, false},
      {'A', kControl, false},
      {'Z', kControl, false},
      {'I', kControl, false},
      {VK_LEFT, kNone, false},
      {VK_LEFT, kControl, false},
      {'R', kNone, false},
      {'P', kAlt, false},
      {VK_RETURN, kNone, false},
      {VK_TAB, kNone, false},
      {VK_ESCAPE, kNone, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(is_browser_key(c.key, c.held), c.refused)
        << c.key << " " << c.held.control << c.held.shift << c.held.alt;
  }
}

// --- the runtime's settings, and what is asked before it is there -------------------------------

TEST_F(WebView2Test, SetsTheViewUpBeforeTheFirstDocument) {
  HostedView& view = make(options());
  // All asked before the runtime has made anything.
  view.set_bounds(RECT{0, 0, 640, 400});
  view.set_zoom(0.75);
  view.set_visible(false);
  view.focus();
  view.load(kPage);
  settle();
  const auto lines = record();
  const auto navigate = line_at(lines, "ICoreWebView2::Navigate " + std::string(kPage));
  ASSERT_TRUE(navigate) << webview2_standin::record();
  const auto script = line_at(lines, "ICoreWebView2::AddScriptToExecuteOnDocumentCreated ");
  ASSERT_TRUE(script);
  EXPECT_LT(*script, *navigate);
  EXPECT_NE(lines[*script].find("if (window.top === window) {"), std::string::npos);
  EXPECT_NE(lines[*script].find(kScript), std::string::npos);
  const std::string_view before_the_page[] = {
      "ICoreWebView2Controller::put_ZoomFactor 0.75",
      "ICoreWebView2Controller::put_IsVisible 0",
      "ICoreWebView2Controller2::put_DefaultBackgroundColor",
      "ICoreWebView2Controller::put_Bounds",
      "ICoreWebView2Controller::MoveFocus 0",
      "ICoreWebView2Settings::put_AreDefaultScriptDialogsEnabled 0",
      "ICoreWebView2Settings::put_IsStatusBarEnabled 0",
      "ICoreWebView2Settings::put_AreDevToolsEnabled 0",
      "ICoreWebView2Settings::put_AreHostObjectsAllowed 0",
      "ICoreWebView2Settings::put_IsZoomControlEnabled 0",
      // The engine's menu, trimmed by the view's handler.
      "ICoreWebView2Settings::put_AreDefaultContextMenusEnabled 1",
      "ICoreWebView2_11::add_ContextMenuRequested",
      "ICoreWebView2Controller4::put_AllowExternalDrop 0",
      "ICoreWebView2Settings3::put_AreBrowserAcceleratorKeysEnabled 0",
      "ICoreWebView2Settings4::put_IsPasswordAutosaveEnabled 0",
      "ICoreWebView2Settings4::put_IsGeneralAutofillEnabled 0",
      "ICoreWebView2Settings5::put_IsPinchZoomEnabled 0",
      "ICoreWebView2Settings6::put_IsSwipeNavigationEnabled 0",
      "ICoreWebView2::AddWebResourceRequestedFilter * 0",
  };
  for (std::string_view line : before_the_page) {
    const auto at = line_at(lines, line);
    ASSERT_TRUE(at) << line << "\n" << webview2_standin::record();
    EXPECT_LT(*at, *navigate) << line;
  }
  EXPECT_TRUE(line_at(lines, "script runs"));
  // The view's own zoom, once: its change event does not set it again.
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& line) {
                            return line.starts_with("ICoreWebView2Controller::put_ZoomFactor");
                          }),
            1);
  EXPECT_EQ(seen_.documents, 1);
  EXPECT_EQ(view.address(), kPage);
}

TEST_F(WebView2Test, GivesTheRuntimeAGroundItTakes) {
  // The runtime takes a colour only opaque or wholly transparent.
  struct Case {
    web_view::Rgba colour;
    std::string_view line;
  };
  const Case cases[] = {
      {{11, 13, 16, 255}, "ICoreWebView2Controller2::put_DefaultBackgroundColor 11 13 16 255"},
      {{1, 2, 3, 128}, "ICoreWebView2Controller2::put_DefaultBackgroundColor 1 2 3 255"},
      {{1, 2, 3, 0}, "ICoreWebView2Controller2::put_DefaultBackgroundColor 1 2 3 0"},
  };
  HostedView& view = loaded();
  for (const Case& c : cases) {
    view.set_background(c.colour);
    settle();
    EXPECT_EQ(record().back(), c.line);
  }
}

// --- the page's files and schemes ---------------------------------------------------------------

TEST_F(WebView2Test, ServesThePageAndRefusesEveryOtherRequest) {
  loaded();
  const std::string page = webview2_standin::answer(std::string(kPage));
  EXPECT_TRUE(page.starts_with("200 OK\r\n")) << page;
  EXPECT_NE(page.find("Content-Type: text/html\r\n"), std::string::npos) << page;
  EXPECT_NE(page.find("Content-Security-Policy: default-src 'self'\r\n"), std::string::npos);
  // A header value that would end its line early is not sent at all.
  EXPECT_EQ(page.find("Set-Cookie"), std::string::npos) << page;
  EXPECT_TRUE(page.ends_with("\r\n\r\n<p>Ортег</p>")) << page;

  struct Case {
    std::string uri;
    std::string_view status;
    bool served;  // reached the page's own files
  };
  const Case cases[] = {
      {"http://orteg.localhost/nothing.js", "404", true},
      {"HTTP://ORTEG.LOCALHOST/index.html", "200", true},
      {"https://example.com/x.js", "404", false},
      {"http://orteg.localhost:8080/index.html", "404", false},
      {"http://user@orteg.localhost/index.html", "404", false},
      {"http://orteg.localhost.example.com/index.html", "404", false},
      {"http://art.localhost/0a1b", "404", false},  // no such scheme registered
      {"ws://orteg.localhost/socket", "404", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.uri);
    const std::size_t before = seen_.requests.size();
    webview2_standin_request(c.uri.c_str(), COREWEBVIEW2_WEB_RESOURCE_CONTEXT_SCRIPT, nullptr,
                             "Origin: http://orteg.localhost");
    settle();
    const std::string answer = webview2_standin::answer(c.uri);
    EXPECT_TRUE(answer.starts_with(std::string(c.status) + " ")) << answer;
    EXPECT_EQ(seen_.requests.size(), before + (c.served ? 1 : 0));
    if (c.served) {
      EXPECT_EQ(seen_.requests.back().uri, c.uri);
      EXPECT_EQ(seen_.requests.back().origin, "http://orteg.localhost");
    }
  }
  // The page's own object addresses stay with the engine.
  webview2_standin_request("blob:http://orteg.localhost/1-2",
                           COREWEBVIEW2_WEB_RESOURCE_CONTEXT_MEDIA, nullptr, nullptr);
  settle();
  EXPECT_TRUE(recorded("unanswered blob:http://orteg.localhost/1-2"));
}

TEST_F(WebView2Test, AnswersAnAsynchronousSchemeFromAnyThread) {
  HostedView& view = make(options());
  std::vector<std::jthread> answering;
  std::vector<Request> asked;
  view.register_scheme("art", [&](Request request, std::unique_ptr<web_view::Responder> respond) {
    asked.push_back(request);
    if (request.path == "/dropped") return;  // dropped unanswered: 500
    answering.emplace_back([respond = std::move(respond)]() mutable {
      respond->answer(Answer{.status = 200,
                             .content_type = "image/png",
                             .headers = {{"Access-Control-Allow-Origin", "http://orteg.localhost"}},
                             .body = std::string("\x89PNG\0x", 6)});
    });
  });
  view.load(kPage);
  settle();
  webview2_standin_request("http://art.localhost/0a1b", COREWEBVIEW2_WEB_RESOURCE_CONTEXT_IMAGE,
                           nullptr, "Origin: http://orteg.localhost");
  webview2_standin_request("http://art.localhost/dropped", COREWEBVIEW2_WEB_RESOURCE_CONTEXT_IMAGE,
                           nullptr, nullptr);
  settle();
  answering.clear();  // joined: every answer is in the view's mailbox
  settle();
  const std::string answer = webview2_standin::answer("http://art.localhost/0a1b");
  EXPECT_TRUE(answer.starts_with("200 OK\r\n")) << answer;
  EXPECT_NE(answer.find("Content-Type: image/png\r\n"), std::string::npos) << answer;
  EXPECT_NE(answer.find("Access-Control-Allow-Origin: http://orteg.localhost\r\n"),
            std::string::npos);
  EXPECT_TRUE(answer.ends_with(std::string("\r\n\r\n\x89PNG\0x", 10))) << answer;
  EXPECT_TRUE(webview2_standin::answer("http://art.localhost/dropped").starts_with("500 "));
  ASSERT_EQ(asked.size(), 2U);
  EXPECT_EQ(asked[0].path, "/0a1b");
  EXPECT_EQ(asked[0].origin, "http://orteg.localhost");
  EXPECT_EQ(asked[1].origin, std::nullopt);
}

TEST_F(WebView2Test, DropsAnAnswerThatComesAfterTheView) {
  HostedView& view = make(options());
  std::unique_ptr<web_view::Responder> kept;
  view.register_scheme("art", [&](Request, std::unique_ptr<web_view::Responder> respond) {
    kept = std::move(respond);
  });
  view.load(kPage);
  settle();
  webview2_standin_request("http://art.localhost/late", COREWEBVIEW2_WEB_RESOURCE_CONTEXT_IMAGE,
                           nullptr, nullptr);
  // The request reaches the view, whose answer never comes while it lives: the stand-in's
  // loop runs in short turns until the scheme has it.
  for (int turn = 0; !kept && turn < 6000; ++turn) (void)webview2_standin_settle(10);
  ASSERT_TRUE(kept);
  view_.reset();
  std::jthread late(
      [&] { kept->answer(Answer{.status = 200, .content_type = {}, .headers = {}, .body = "x"}); });
  late.join();
  kept.reset();
  EXPECT_EQ(webview2_standin::answer("http://art.localhost/late"), "");
}

// --- the page's calls and the program's events
// ----------------------------------------------------

TEST_F(WebView2Test, CarriesACallAndItsReplyWithTheSecretTakenOut) {
  loaded();
  webview2_standin_page_message(
      R"({"id":"s1:1","name":"sign_in","args":{"login":"игрок","password":[112,119]},"frame":"tok"})",
      nullptr);
  settle();
  ASSERT_EQ(seen_.messages.size(), 1U);
  const Message& message = seen_.messages[0];
  EXPECT_TRUE(message.well_formed);
  EXPECT_EQ(message.name, "sign_in");
  EXPECT_EQ(message.frame, "tok");
  EXPECT_EQ(message.shown, kPage);
  EXPECT_EQ(message.args, R"({"login":"игрок"})");
  ASSERT_EQ(message.secrets.size(), 1U);
  EXPECT_EQ(message.secrets[0].second.view(), "pw");
  seen_.replies[0]->value(R"({"ok":"</script>"})");
  settle();
  EXPECT_TRUE(recorded(posted(R"({"reply":"s1:1","value":{"ok":"</script>"}})")))
      << webview2_standin::record();
}

// The blocks of wiping memory released while a test watches: what each held before its wipe and
// whether it was all zero after. The watch is process-wide: only a test that runs alone sets it.
struct Released {
  std::string before;
  bool zero_after = false;
};
std::vector<Released>* g_released = nullptr;

void watch_release(std::span<const std::byte> block, bool wiped) {
  if (g_released == nullptr) return;
  const std::string_view bytes(reinterpret_cast<const char*>(block.data()), block.size());
  if (!wiped) {
    g_released->push_back(Released{std::string(bytes), false});
  } else if (!g_released->empty()) {
    g_released->back().zero_after = bytes.find_first_not_of('\0') == std::string_view::npos;
  }
}

TEST_F(WebView2Test, KeepsTheMessagesTextOnlyInWipedMemory) {
  loaded();
  std::vector<Released> released;
  g_released = &released;
  platform::watch_releases(&watch_release);
  webview2_standin_page_message(
      R"({"id":"s1:2","name":"sign_in","args":{"password":[115,101,99,114,101,116]}})", nullptr);
  settle();
  ASSERT_EQ(seen_.messages.size(), 1U);
  seen_.messages.clear();  // the password's own buffer goes too
  seen_.replies.clear();
  platform::watch_releases(nullptr);
  g_released = nullptr;
  // The message's UTF-8 text, with the password's numbers, and the password itself: each was in
  // a block that was wiped on its way out.
  bool text = false, password = false;
  for (const Released& block : released) {
    if (block.before.find("[115,101,99,114,101,116]") != std::string::npos) {
      text = true;
      EXPECT_TRUE(block.zero_after);
    }
    if (block.before.starts_with("secret")) {
      password = true;
      EXPECT_TRUE(block.zero_after);
    }
  }
  EXPECT_TRUE(text);
  EXPECT_TRUE(password);
}

TEST_F(WebView2Test, RefusesWhatCannotBeAReply) {
  loaded();
  struct Case {
    std::string_view message;
    std::function<void(web_view::Reply&)> answer;  // none: dropped unanswered
    std::string_view posted;
  };
  const Case cases[] = {
      {R"({"id":"a:1","name":"n","args":{}})",
       [](web_view::Reply& r) { r.refuse("no such world"); },
       R"({"reply":"a:1","error":"no such world"})"},
      {R"({"id":"a:2","name":"n","args":{}})", [](web_view::Reply& r) { r.value("{not json"); },
       R"({"reply":"a:2","error":"the command's reply is not JSON"})"},
      {R"({"id":"a:3","name":"n","args":{}})", nullptr,
       R"({"reply":"a:3","error":"the command gave no reply"})"},
      // Not a call: the handler is told, and the page's promise still rejects.
      {R"({"id":"a:4","name":"n","args":[]})", [](web_view::Reply& r) { r.refuse("malformed"); },
       R"({"reply":"a:4","error":"malformed"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.message));
    seen_.replies.clear();
    webview2_standin_page_message(std::string(c.message).c_str(), nullptr);
    settle();
    ASSERT_EQ(seen_.replies.size(), 1U);
    if (c.answer) {
      c.answer(*seen_.replies[0]);
      // A second answer reaches nobody.
      seen_.replies[0]->value("1");
    }
    seen_.replies.clear();
    settle();
    const auto lines = record();
    EXPECT_EQ(std::count(lines.begin(), lines.end(), posted(c.posted)), 1)
        << webview2_standin::record();
  }
  EXPECT_FALSE(seen_.messages[3].well_formed);
}

TEST_F(WebView2Test, DeliversEventsAsValues) {
  HostedView& view = loaded();
  view.deliver("view", R"({"title":"\"Ортег\"</script>"})");
  view.deliver("view", std::string_view("\xff", 1));  // no UTF-8: nothing
  settle();
  EXPECT_TRUE(recorded(posted(web_message::event("view", R"({"title":"\"Ортег\"</script>"})"))))
      << webview2_standin::record();
  const auto lines = record();
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& line) {
                            return line.starts_with("ICoreWebView2::PostWebMessageAsJson");
                          }),
            1);
}

TEST_F(WebView2Test, RefusesACallFromAnotherThread) {
  loaded();
  webview2_standin_next_call_from_other_thread();
  webview2_standin_page_message(R"({"id":"w:1","name":"view","args":{}})", nullptr);
  settle();
  EXPECT_TRUE(seen_.messages.empty());
  EXPECT_TRUE(line_at(record(), "handler failed 0x8001010E WebMessageReceived"))
      << webview2_standin::record();
}

// --- refusals -----------------------------------------------------------------------------------

TEST_F(WebView2Test, RefusesWhatWouldTakeThePageAway) {
  loaded();
  struct Case {
    std::function<void()> act;
    std::string_view line;
    std::optional<std::string_view> refused;
  };
  const Case cases[] = {
      {[] { webview2_standin_navigate("https://example.com/", 1); },
       "cancelled https://example.com/", "https://example.com/"},
      {[] { webview2_standin_navigate("http://orteg.localhost/index.html", 0); },
       "event NavigationCompleted success", std::nullopt},
      {[] { webview2_standin_new_window("https://example.com/w", 1); },
       "new window https://example.com/w handled", "https://example.com/w"},
      {[] { webview2_standin_new_window("http://orteg.localhost/index.html", 1); },
       "new window http://orteg.localhost/index.html handled", "http://orteg.localhost/index.html"},
      {[] { webview2_standin_download("http://orteg.localhost/file.zip"); },
       "download http://orteg.localhost/file.zip cancelled", "http://orteg.localhost/file.zip"},
      {[] {
         webview2_standin_permission("http://orteg.localhost/index.html",
                                     COREWEBVIEW2_PERMISSION_KIND_MICROPHONE, 1);
       },
       "permission 1 http://orteg.localhost/index.html deny", std::nullopt},
      {[] {
         webview2_standin_permission("http://orteg.localhost/index.html",
                                     COREWEBVIEW2_PERMISSION_KIND_NOTIFICATIONS, 0);
       },
       "permission 4 http://orteg.localhost/index.html deny", std::nullopt},
      {[] { webview2_standin_frame_navigate("https://example.com/frame"); },
       "frame https://example.com/frame cancelled", "https://example.com/frame"},
      {[] { webview2_standin_drop("C:\\world.zip"); }, "drop C:\\world.zip refused", std::nullopt},
      {[] { webview2_standin_sign_in("http://orteg.localhost/index.html"); },
       "sign-in http://orteg.localhost/index.html cancelled", std::nullopt},
      {[] { webview2_standin_context_menu(0); }, "context menu plain handled", std::nullopt},
      {[] { webview2_standin_script_dialog(COREWEBVIEW2_SCRIPT_DIALOG_KIND_CONFIRM, "leave?"); },
       "dialog 1 dismissed", std::nullopt},
      {[] { webview2_standin_script_dialog(COREWEBVIEW2_SCRIPT_DIALOG_KIND_BEFOREUNLOAD, ""); },
       "dialog 3 accepted", std::nullopt},
      {[] { webview2_standin_key(VK_F5, COREWEBVIEW2_KEY_EVENT_KIND_KEY_DOWN); }, "key 116 handled",
       std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.line));
    const std::size_t before = record().size();
    seen_.refused.clear();
    c.act();
    settle();
    const auto lines = record();
    const std::vector<std::string> after(lines.begin() + static_cast<std::ptrdiff_t>(before),
                                         lines.end());
    EXPECT_TRUE(line_at(after, c.line)) << webview2_standin::record();
    if (c.refused) {
      EXPECT_EQ(seen_.refused, std::vector<std::string>{std::string(*c.refused)});
    } else {
      EXPECT_TRUE(seen_.refused.empty());
    }
  }
}

// --- the engine's end ---------------------------------------------------------------------------

TEST_F(WebView2Test, ReportsTheEndOfThePagesProcess) {
  struct Case {
    COREWEBVIEW2_PROCESS_FAILED_KIND kind;
    COREWEBVIEW2_PROCESS_FAILED_REASON reason;
    std::optional<ProcessEnd> end;
  };
  const Case cases[] = {
      {COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_EXITED,
       COREWEBVIEW2_PROCESS_FAILED_REASON_CRASHED, ProcessEnd::kCrashed},
      {COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_EXITED,
       COREWEBVIEW2_PROCESS_FAILED_REASON_TERMINATED, ProcessEnd::kCrashed},
      {COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_EXITED,
       COREWEBVIEW2_PROCESS_FAILED_REASON_OUT_OF_MEMORY, ProcessEnd::kOutOfMemory},
      // A frame's own process, a page that hangs for a while, the engine's helpers: the page
      // goes on.
      {COREWEBVIEW2_PROCESS_FAILED_KIND_FRAME_RENDER_PROCESS_EXITED,
       COREWEBVIEW2_PROCESS_FAILED_REASON_CRASHED, std::nullopt},
      {COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_UNRESPONSIVE,
       COREWEBVIEW2_PROCESS_FAILED_REASON_UNRESPONSIVE, std::nullopt},
      {COREWEBVIEW2_PROCESS_FAILED_KIND_GPU_PROCESS_EXITED,
       COREWEBVIEW2_PROCESS_FAILED_REASON_CRASHED, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.kind) * 100 + static_cast<int>(c.reason));
    HostedView& view = loaded();
    webview2_standin_end_process(c.kind, c.reason, 1);
    settle();
    if (c.end) {
      EXPECT_EQ(seen_.ends, std::vector<ProcessEnd>{*c.end});
    } else {
      EXPECT_TRUE(seen_.ends.empty());
    }
    // The page loads again in the same view.
    const std::size_t before = record().size();
    view.load(kPage);
    settle();
    const auto lines = record();
    const std::vector<std::string> after(lines.begin() + static_cast<std::ptrdiff_t>(before),
                                         lines.end());
    EXPECT_TRUE(line_at(after, "ICoreWebView2::Navigate " + std::string(kPage)));
    view_.reset();
    seen_ = Seen{};
    settle();
    webview2_standin_reset();
  }
}

TEST_F(WebView2Test, StartsANewEngineAfterTheBrowserProcessEnded) {
  HostedView& view = loaded();
  webview2_standin_end_process(COREWEBVIEW2_PROCESS_FAILED_KIND_BROWSER_PROCESS_EXITED,
                               COREWEBVIEW2_PROCESS_FAILED_REASON_CRASHED, 1);
  settle();
  EXPECT_EQ(seen_.ends, std::vector<ProcessEnd>{ProcessEnd::kCrashed});
  EXPECT_EQ(view.address(), "");
  const std::size_t before = record().size();
  view.load(kPage);
  settle();
  const auto lines = record();
  const std::vector<std::string> after(lines.begin() + static_cast<std::ptrdiff_t>(before),
                                       lines.end());
  const auto created = line_at(after, "CreateCoreWebView2EnvironmentWithOptions");
  const auto script = line_at(after, "ICoreWebView2::AddScriptToExecuteOnDocumentCreated ");
  const auto navigate = line_at(after, "ICoreWebView2::Navigate " + std::string(kPage));
  ASSERT_TRUE(created && script && navigate) << webview2_standin::record();
  EXPECT_LT(*created, *script);
  EXPECT_LT(*script, *navigate);
  EXPECT_FALSE(line_at(after, "invalid state")) << webview2_standin::record();
  EXPECT_EQ(view.address(), kPage);
}

TEST_F(WebView2Test, ReportsAnEngineThatDidNotStart) {
  struct Case {
    webview2_standin_stage stage;
  };
  for (const Case c : {Case{WEBVIEW2_STANDIN_ENVIRONMENT}, Case{WEBVIEW2_STANDIN_CONTROLLER}}) {
    SCOPED_TRACE(static_cast<int>(c.stage));
    webview2_standin_refuse(c.stage, E_FAIL);
    HostedView& view = make(options());
    view.load(kPage);
    settle();
    EXPECT_EQ(seen_.ends, std::vector<ProcessEnd>{ProcessEnd::kCrashed});
    // The next load tries again, and once the runtime comes the page shows.
    webview2_standin_refuse(WEBVIEW2_STANDIN_NOWHERE, S_OK);
    view.load(kPage);
    settle();
    EXPECT_EQ(view.address(), kPage) << webview2_standin::record();
    view_.reset();
    seen_ = Seen{};
    settle();
    webview2_standin_reset();
  }
}

}  // namespace
}  // namespace desktop::windows::web_view2
