// The whole launcher on Windows, as a player starts it: the built orteg.exe, copied into a fresh
// folder with the stand-in WebView2 runtime in its loader's place, started as a process of its
// own with a fresh %LOCALAPPDATA%. The stand-in writes what the program asks of it to a record
// file and posts the page's messages that the test appends to a drive file
// (webview2_standin.h), so the test plays the page's part from outside: it reads the frame
// token from the shell's script as the program placed it, sends the page's own calls and reads
// the program's replies and events back, and looks at the window through the system. A start
// that fails, the end of the session and a second start meet the program as a player's Windows
// brings them.
#include <windows.h>
// After windows.h.
#include <dwmapi.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "app/main.h"
#include "app/start_message.h"
#include "app/windows/testing/file_lines.h"
#include "app/windows/testing/program_child.h"
#include "core/testing/temp_dir.h"
#include "desktop/windows/launcher_names.h"
#include "platform/text_path.h"

namespace app {
namespace {

namespace fs = std::filesystem;
namespace names = desktop::launcher_names;
using core::testing::TempDir;
using testing::append_line;
using testing::EnvChange;
using testing::frame_token;
using testing::kScriptPlaced;
using testing::ProgramChild;
using testing::wait_for_line;

constexpr std::string_view kPage = "http://orteg.localhost/index.html";
constexpr std::string_view kPosted = "ICoreWebView2::PostWebMessageAsJson ";
constexpr std::string_view kDataFolderLine =
    "CreateCoreWebView2EnvironmentWithOptions browser= data=";
// The end of the view's browser process by a crash (COREWEBVIEW2_PROCESS_FAILED_KIND_BROWSER_
// PROCESS_EXITED, COREWEBVIEW2_PROCESS_FAILED_REASON_CRASHED), as the stand-in's drive file says
// it.
constexpr std::string_view kBrowserCrashed = "end-process 0 3 1";
// The class of the system's message boxes.
constexpr std::wstring_view kMessageBoxClass = L"#32770";
// The class of the program's loop window, to which the system brings the end of the session and
// a second start its hand-over.
const std::wstring kLoopClass = std::wstring(names::kWindowClass) + L".loop";

std::string text_of(const fs::path& path) { return platform::text_path::to_text(path); }

std::wstring wide_of(const fs::path& path) { return path.wstring(); }

// A call of the page as the view's channel sends it (desktop/windows/web_message.h).
std::string call(std::string_view id, std::string_view name, const nlohmann::json& args,
                 std::string_view token) {
  return "message " +
         nlohmann::json{{"id", id}, {"name", name}, {"args", args}, {"frame", token}}.dump();
}

// What the program posted to the page in answer to the call `id`, read from the record.
std::optional<nlohmann::json> reply_to(std::string_view record, std::string_view id) {
  const std::string prefix = std::string(kPosted) + "{\"reply\":" + nlohmann::json(id).dump() + ",";
  const auto line = testing::line_starting(record, prefix);
  if (!line) return std::nullopt;
  return nlohmann::json::parse(line->substr(kPosted.size()), nullptr, false);
}

// The member `key` of `value`; null when it has none (a const object's [] would not tell).
nlohmann::json member(const nlohmann::json& value, const char* key) {
  return value.is_object() && value.contains(key) ? value.at(key) : nlohmann::json();
}

// The window's extended style shows the veil: while veiled it takes no activation and stands in
// no task bar.
bool veiled(HWND window) {
  const auto style = static_cast<DWORD>(::GetWindowLongPtrW(window, GWL_EXSTYLE));
  return (style & WS_EX_NOACTIVATE) != 0 && (style & WS_EX_TOOLWINDOW) != 0;
}

// Whether the window manager keeps the window cloaked; false where it cannot tell (Wine).
bool cloaked(HWND window) {
  DWORD value = 0;
  return SUCCEEDED(::DwmGetWindowAttribute(window, DWMWA_CLOAKED, &value, sizeof(value))) &&
         value != 0;
}

class ProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(fs::is_regular_file(ORTEG_PROGRAM)) << ORTEG_PROGRAM;
    ASSERT_TRUE(fs::is_regular_file(ORTEG_WEBVIEW2_STANDIN)) << ORTEG_WEBVIEW2_STANDIN;
    fs::copy_file(ORTEG_PROGRAM, program_, fs::copy_options::overwrite_existing);
    fs::copy_file(ORTEG_WEBVIEW2_STANDIN, program_folder_ / "WebView2Loader.dll",
                  fs::copy_options::overwrite_existing);
  }

  // Starts the copied program with the stand-in recording and driven, and `changes` to its
  // environment.
  void start(const std::vector<EnvChange>& changes = {}) {
    std::vector<EnvChange> all = {
        EnvChange{L"LOCALAPPDATA", wide_of(local_app_data_.path())},
        EnvChange{L"ORTEG_WEBVIEW2_STANDIN_RECORD", wide_of(record_)},
        EnvChange{L"ORTEG_WEBVIEW2_STANDIN_DRIVE", wide_of(drive_)},
    };
    all.insert(all.end(), changes.begin(), changes.end());
    auto started = ProgramChild::start(program_, {}, program_folder_.path(),
                                       testing::environment_block(all), output_);
    ASSERT_TRUE(started) << started.error();
    child_.emplace(std::move(*started));
  }

  // The launcher's logs of this run, each after its name.
  std::string logs() const {
    std::string text;
    const fs::path folder = local_app_data_.path() / names::kDataFolder / L"logs";
    std::error_code ignored;
    for (const auto& entry : fs::directory_iterator(folder, ignored)) {
      text += "--- " + text_of(entry.path()) + "\n" + testing::shared_text(entry.path());
    }
    return text;
  }

  // What a failing check shows: the program's output, its log and the stand-in's record.
  std::string what_happened() const {
    return "\n--- the program's output\n" + testing::shared_text(output_) + logs() +
           "\n--- the stand-in's record\n" + testing::shared_text(record_);
  }

  std::optional<std::string> line(std::string_view prefix) {
    return wait_for_line(record_, prefix, child_->handle());
  }

  // The frame token of the page, once it is loaded, as the program placed it in the shell's
  // script.
  std::optional<std::string> loaded_page_token() {
    if (!line("event NavigationCompleted success")) return std::nullopt;
    const auto script = line(kScriptPlaced);
    return script ? frame_token(*script) : std::nullopt;
  }

  // Starts the program and, once its page is loaded, asks it whether the session may end: it says
  // yes (nothing runs) and ends nothing, the page's call "t:1" answered after the question. Gives
  // its loop window, to which the system brings the session's end, and the page's token.
  void ask_whether_the_session_may_end(HWND& loop, std::string& token) {
    ASSERT_NO_FATAL_FAILURE(start());
    const auto loaded = loaded_page_token();
    ASSERT_TRUE(loaded) << what_happened();
    token = *loaded;
    loop = testing::top_window(child_->id(), kLoopClass);
    ASSERT_NE(loop, nullptr) << what_happened();
    DWORD_PTR answer = 42;
    ASSERT_NE(::SendMessageTimeoutW(loop, WM_QUERYENDSESSION, 0, ENDSESSION_LOGOFF, SMTO_BLOCK,
                                    testing::kProgramBound.count(), &answer),
              0);
    EXPECT_EQ(answer, static_cast<DWORD_PTR>(TRUE)) << "nothing runs: the session may end";
    ASSERT_TRUE(append_line(drive_, call("t:1", "view", nlohmann::json::object(), token)));
    ASSERT_TRUE(answered("t:1")) << "ended at the question" << what_happened();
  }

  // Whether the launcher's log says `text`, waiting for it while the program runs.
  bool logged(std::string_view text) const {
    return testing::wait_until([&] { return logs().find(text) != std::string::npos; },
                               child_->handle());
  }

  // How many whole lines of the record begin with `prefix`.
  std::size_t count(std::string_view prefix) const {
    std::size_t found = 0;
    for (std::string_view each : testing::whole_lines(testing::shared_text(record_))) {
      if (each.starts_with(prefix)) ++found;
    }
    return found;
  }

  // The record once the program has answered the call `id`.
  std::optional<std::string> answered(std::string_view id) {
    const std::string prefix =
        std::string(kPosted) + "{\"reply\":" + nlohmann::json(id).dump() + ",";
    return testing::wait_for_text(
        record_,
        [&](std::string_view now) { return testing::line_starting(now, prefix).has_value(); },
        child_->handle());
  }

  // Ends the page's process once more, soon after the end before, and gives the native message
  // the program then shows instead of loading the page again (nullptr when it shows none). The
  // program gives up only on an end less than `kPageEndsApart` after the one before: on a machine
  // slow enough that the page took longer to load again, the program rightly loads it once more,
  // and the end is sent again as soon as that load completes. `loads` is then how many times the
  // page was asked for when the last end was sent.
  HWND message_after_another_end(std::size_t& loads) {
    const std::string asked = "answer 200 " + std::string(kPage);
    constexpr std::string_view kCompleted = "event NavigationCompleted success";
    for (int end = 0; end < 3; ++end) {
      loads = count(asked);
      if (!testing::wait_until([&] { return count(kCompleted) >= loads; }, child_->handle()) ||
          !append_line(drive_, kBrowserCrashed)) {
        return nullptr;
      }
      HWND box = nullptr;
      if (!testing::wait_until(
              [&] {
                box = testing::top_window(child_->id(), kMessageBoxClass);
                return box != nullptr || count(asked) > loads;
              },
              child_->handle())) {
        return nullptr;
      }
      if (box != nullptr) return box;
    }
    return nullptr;
  }

  // Declared before the child, which is ended before they go.
  const TempDir program_folder_;
  const TempDir local_app_data_;
  const fs::path program_ = program_folder_ / "orteg.exe";
  const fs::path record_ = program_folder_ / "record.txt";
  const fs::path drive_ = program_folder_ / "drive.txt";
  const fs::path output_ = program_folder_ / "output.txt";
  std::optional<ProgramChild> child_;
};

TEST_F(ProgramTest, SetsUpOpensItsWindowAnswersThePageAndEndsOnClose) {
  ASSERT_NO_FATAL_FAILURE(start());

  // Setup ran and the window "main" opened, shown veiled while its page paints.
  ASSERT_TRUE(line("event NavigationCompleted ")) << what_happened();
  HWND window = nullptr;
  ASSERT_TRUE(testing::wait_until(
      [&] {
        window = testing::top_window(child_->id(), names::kWindowClass);
        return window != nullptr && ::IsWindowVisible(window) != FALSE;
      },
      child_->handle()))
      << what_happened();
  EXPECT_TRUE(veiled(window)) << "on the screen before its page said it painted";

  std::string record = testing::shared_text(record_);
  // The runtime keeps its files in the data folder, never beside the program.
  const auto data_line = testing::line_starting(record, kDataFolderLine);
  ASSERT_TRUE(data_line) << what_happened();
  EXPECT_EQ(
      platform::text_path::to_path(data_line->substr(kDataFolderLine.size())).lexically_normal(),
      (local_app_data_.path() / names::kDataFolder / L"WebView2").lexically_normal());

  // The shell's script is in place before the page's document is asked for, which the program
  // answers itself, and runs in it.
  std::string missing;
  EXPECT_TRUE(testing::lines_in_order(
      record,
      {std::string(kScriptPlaced), "ICoreWebView2::Navigate " + std::string(kPage),
       "event WebResourceRequested 1 " + std::string(kPage), "answer 200 " + std::string(kPage),
       "script runs 1", "event NavigationCompleted success"},
      &missing))
      << "missing in order: " << missing << what_happened();
  const auto script = testing::line_starting(record, kScriptPlaced);
  ASSERT_TRUE(script);
  const auto token = frame_token(*script);
  ASSERT_TRUE(token) << *script;
  ASSERT_EQ(token->size(), 32u) << *token;

  // The page's first calls, as its script makes them: the listener, then the view.
  ASSERT_TRUE(append_line(drive_, call("t:1", "shell:listen", {{"event", "view"}}, *token)));
  ASSERT_TRUE(append_line(drive_, call("t:2", "view", nlohmann::json::object(), *token)));
  // A frame that has not the token (another origin's, within the page) reaches nothing.
  const std::string wrong(32, '0');
  ASSERT_TRUE(append_line(drive_, call("t:3", "shown", nlohmann::json::object(), wrong)));
  ASSERT_TRUE(append_line(drive_, call("t:4", "view", nlohmann::json::object(), wrong)));
  const auto replies = answered("t:4");
  ASSERT_TRUE(replies) << what_happened();
  const auto listened = reply_to(*replies, "t:1");
  ASSERT_TRUE(listened) << what_happened();
  EXPECT_TRUE(listened->contains("value") && member(*listened, "value").is_null())
      << listened->dump();
  const auto first = reply_to(*replies, "t:2");
  ASSERT_TRUE(first && first->contains("value")) << what_happened();
  const nlohmann::json view = member(*first, "value");
  ASSERT_TRUE(member(view, "seq").is_number_unsigned() && member(view, "screen").is_string())
      << view.dump();
  for (const char* id : {"t:3", "t:4"}) {
    const auto refused = reply_to(*replies, id);
    ASSERT_TRUE(refused) << id;
    EXPECT_FALSE(refused->contains("value")) << refused->dump();
    EXPECT_TRUE(member(*refused, "error").is_string()) << refused->dump();
  }
  EXPECT_TRUE(veiled(window)) << "a `shown` without the frame token reached the window";

  // A change of the front's reaches the page as the "view" event it listens to: the sign-in
  // form sent shows the front's answer (a busy form, or a banner without an address). Its
  // password travels as the shell's script sends a secret, the numbers of its UTF-8 bytes.
  const std::string password = "Тест-пароль-42";
  nlohmann::json bytes = nlohmann::json::array();
  for (const char c : password) bytes.push_back(static_cast<unsigned char>(c));
  ASSERT_TRUE(append_line(
      drive_, call("t:5", "login", {{"username", "tester"}, {"password", bytes}}, *token)));
  const auto event_prefix = std::string(kPosted) + "{\"event\":\"view\",";
  const auto after_login = testing::wait_for_text(
      record_,
      [&](std::string_view now) {
        const std::size_t login = now.find("\"id\":\"t:5\"");
        return login != std::string_view::npos &&
               testing::line_starting(now.substr(login), event_prefix).has_value();
      },
      child_->handle());
  ASSERT_TRUE(after_login) << what_happened();
  const std::string_view since_login =
      std::string_view(*after_login).substr(after_login->find("\"id\":\"t:5\""));
  const auto event_line = testing::line_starting(since_login, event_prefix);
  const auto event = nlohmann::json::parse(event_line->substr(kPosted.size()), nullptr, false);
  ASSERT_TRUE(member(event, "payload").is_string()) << *event_line;
  const auto emitted =
      nlohmann::json::parse(member(event, "payload").get<std::string>(), nullptr, false);
  ASSERT_TRUE(member(emitted, "seq").is_number_unsigned()) << *event_line;
  // The page draws only views numbered after the last it drew.
  EXPECT_GT(member(emitted, "seq").get<std::uint64_t>(), member(view, "seq").get<std::uint64_t>());
  const auto login_reply = reply_to(testing::shared_text(record_), "t:5");
  ASSERT_TRUE(login_reply) << what_happened();
  EXPECT_TRUE(login_reply->contains("value") && member(*login_reply, "value").is_null())
      << login_reply->dump();

  // The page says its first view is painted: the window comes onto the screen.
  ASSERT_TRUE(append_line(drive_, call("t:6", "shown", nlohmann::json::object(), *token)));
  ASSERT_TRUE(answered("t:6")) << what_happened();
  EXPECT_TRUE(testing::wait_until(
      [&] { return ::IsWindowVisible(window) != FALSE && !veiled(window) && !cloaked(window); },
      child_->handle()))
      << what_happened();
  EXPECT_FALSE(::IsIconic(window));

  // Closed with no work running, the program ends, and well.
  ASSERT_TRUE(::PostMessageW(window, WM_CLOSE, 0, 0));
  const auto code = child_->wait(testing::kProgramBound);
  ASSERT_TRUE(code) << "still running after the close" << what_happened();
  EXPECT_EQ(*code, 0u) << what_happened();

  // The password is nowhere in what the program left in its data folder, its logs included.
  std::error_code walked;
  int searched = 0;
  for (const auto& entry : fs::recursive_directory_iterator(local_app_data_.path(), walked)) {
    if (!entry.is_regular_file()) continue;
    ++searched;
    EXPECT_EQ(testing::shared_text(entry.path()).find(password), std::string::npos)
        << text_of(entry.path());
  }
  EXPECT_FALSE(walked) << walked.message();
  EXPECT_GT(searched, 0) << "no log written";

  // Nothing of the program's reached the runtime from another thread or failed in its handlers.
  record = testing::shared_text(record_);
  for (const char* fault : {"\nwrong thread ", "\nhandler failed ", "\ndrive unknown "}) {
    EXPECT_EQ(record.find(fault), std::string::npos) << fault << what_happened();
  }
}

TEST_F(ProgramTest, LoadsThePageAgainAfterItsEngineEndsAndEndsWithOneOnTheSecondEnd) {
  ASSERT_NO_FATAL_FAILURE(start());
  const auto token = loaded_page_token();
  ASSERT_TRUE(token) << what_happened();

  // The engine's end is written to the log and a new engine loads the page, whose script keeps
  // the window's token: the page's calls are answered again.
  ASSERT_TRUE(append_line(drive_, kBrowserCrashed));
  const std::string again = "answer 200 " + std::string(kPage);
  ASSERT_TRUE(testing::wait_until([&] { return count(again) == 2; }, child_->handle()))
      << what_happened();
  EXPECT_EQ(count(kDataFolderLine), 2u) << what_happened();
  ASSERT_TRUE(testing::wait_until([&] { return count("event NavigationCompleted success") == 2; },
                                  child_->handle()))
      << what_happened();
  ASSERT_TRUE(append_line(drive_, call("t:1", "view", nlohmann::json::object(), *token)));
  const auto replies = answered("t:1");
  ASSERT_TRUE(replies) << what_happened();
  const auto view = reply_to(*replies, "t:1");
  ASSERT_TRUE(view) << what_happened();
  EXPECT_TRUE(member(*view, "value").is_object()) << view->dump();
  EXPECT_TRUE(child_->running());
  EXPECT_NE(logs().find("the page's process ended (crashed); the page is loaded again"),
            std::string::npos)
      << what_happened();

  // A second end soon after: no loop of loads, but the native message, whose button ends the
  // program with 1.
  std::size_t loads = 0;
  const HWND box = message_after_another_end(loads);
  ASSERT_NE(box, nullptr) << what_happened();
  EXPECT_EQ(count(again), loads) << "loaded again after the second end";
  EXPECT_NE(logs().find("the page is not loaded again"), std::string::npos) << what_happened();
  ASSERT_TRUE(::PostMessageW(box, WM_COMMAND, IDOK, 0));
  const auto code = child_->wait(testing::kProgramBound);
  ASSERT_TRUE(code) << "still running after the message" << what_happened();
  EXPECT_EQ(*code, 1u) << what_happened();
}

// What a message box of the program shows.
struct BoxText {
  std::string caption, body, first, second;  // the buttons IDOK and IDCANCEL
};

BoxText box_text(HWND box) {
  const auto read = [](HWND window) {
    std::wstring text(static_cast<std::size_t>(::GetWindowTextLengthW(window)) + 1, L'\0');
    text.resize(static_cast<std::size_t>(
        ::GetWindowTextW(window, text.data(), static_cast<int>(text.size()))));
    return platform::text_path::text_of(std::u16string(text.begin(), text.end()));
  };
  const auto item = [&](int id) {
    const HWND control = ::GetDlgItem(box, id);
    return control != nullptr ? read(control) : std::string();
  };
  return {read(box), item(0xFFFF), item(IDOK), item(IDCANCEL)};
}

// The program's message box once it shows one, while it runs.
HWND wait_for_box(const ProgramChild& program) {
  HWND box = nullptr;
  testing::wait_until(
      [&] {
        box = testing::top_window(program.id(), kMessageBoxClass);
        return box != nullptr && ::IsWindowVisible(box) != FALSE;
      },
      program.handle());
  return box;
}

// Another copy of the launcher that holds the guard and answers no hand-over: its loop window's
// thread takes no message while the copy lives.
class SilentCopy {
 public:
  SilentCopy()
      : mutex_(::CreateMutexW(nullptr, FALSE, names::kInstanceMutex)),
        stop_(::CreateEventW(nullptr, TRUE, FALSE, nullptr)) {
    HANDLE ready = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    thread_ = std::thread([this, ready] {
      WNDCLASSEXW type{};
      type.cbSize = sizeof(type);
      type.lpfnWndProc = ::DefWindowProcW;
      type.hInstance = ::GetModuleHandleW(nullptr);
      type.lpszClassName = kLoopClass.c_str();
      ::RegisterClassExW(&type);  // or made already
      const HWND window = ::CreateWindowExW(WS_EX_TOOLWINDOW, kLoopClass.c_str(), L"", WS_POPUP, 0,
                                            0, 0, 0, nullptr, nullptr, type.hInstance, nullptr);
      ::SetEvent(ready);
      ::WaitForSingleObject(stop_, INFINITE);
      if (window != nullptr) ::DestroyWindow(window);
    });
    ::WaitForSingleObject(ready, INFINITE);
    ::CloseHandle(ready);
  }
  SilentCopy(const SilentCopy&) = delete;
  SilentCopy& operator=(const SilentCopy&) = delete;
  ~SilentCopy() {
    ::SetEvent(stop_);
    thread_.join();
    ::CloseHandle(stop_);
    if (mutex_ != nullptr) ::CloseHandle(mutex_);
  }

 private:
  HANDLE mutex_;
  HANDLE stop_;
  std::thread thread_;
};

// A start that fails says so in a message of its own: the failure in the player's words above
// the line its error output got, as it stands; it ends with 1 once the player closed it. While
// the message is up the program has a hidden window of the launcher's class, by which the
// installer finds a launcher.
TEST_F(ProgramTest, AStartThatFailsSaysWhyInAMessageOfItsOwn) {
  using main::StartFault;
  const fs::path loader = program_folder_ / "WebView2Loader.dll";
  std::optional<SilentCopy> silent;
  const std::string no_loader =
      "Ортег: the web view could not be made: the WebView2 loader cannot be loaded: ";
  const struct Case {
    const char* name;
    std::function<void()> arrange;
    std::vector<EnvChange> environment;
    StartFault fault;
    std::string line;  // how the line on the error output begins
  } cases[] = {
      {"no loader beside the program",
       [&] { fs::remove(loader); },
       {},
       StartFault::kNoLoader,
       no_loader},
      {"a loader that is no DLL",
       [&] { std::ofstream(loader, std::ios::binary | std::ios::trunc) << "MZ in quarantine"; },
       {},
       StartFault::kNoLoader,
       no_loader},
      {"a data folder's root that is no whole path",
       [] {},
       {EnvChange{L"LOCALAPPDATA", L"AppData\\Local"}},
       StartFault::kNoDataFolder,
       "Ортег: система не назвала папку для данных программ"},
      {"a running copy that answers no hand-over",
       [&] { silent.emplace(); },
       {},
       StartFault::kSilentCopy,
       "Ортег: окно не открылось: another copy of the program runs but does not answer"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::copy_file(ORTEG_WEBVIEW2_STANDIN, loader, fs::copy_options::overwrite_existing);
    fs::remove(output_);
    c.arrange();
    ASSERT_NO_FATAL_FAILURE(start(c.environment));
    const HWND box = wait_for_box(*child_);
    ASSERT_NE(box, nullptr) << "no message" << what_happened();
    const BoxText shown = box_text(box);
    const auto said = main::start_message(c.fault, "");
    EXPECT_EQ(shown.caption, said.title);
    EXPECT_TRUE(shown.body.starts_with(said.text)) << shown.body;
    EXPECT_NE(shown.body.find("\n\n" + c.line), std::string::npos) << shown.body;
    EXPECT_EQ(shown.first, "Закрыть");
    const HWND held = testing::top_window(child_->id(), names::kWindowClass);
    EXPECT_TRUE(held != nullptr && ::IsWindowVisible(held) == FALSE)
        << "no hidden window of the launcher's class";

    ASSERT_TRUE(::PostMessageW(box, WM_COMMAND, IDOK, 0));
    const auto code = child_->wait(testing::kProgramBound);
    ASSERT_TRUE(code) << "still running after its message" << what_happened();
    EXPECT_EQ(*code, 1u) << what_happened();
    EXPECT_NE(testing::shared_text(output_).find(c.line), std::string::npos) << what_happened();
    child_.reset();
    silent.reset();
  }
}

// A player who installed the runtime while the missing runtime's message is still up starts the
// launcher again: the copy with the message ends it and ends, and the new start runs.
TEST_F(ProgramTest, ASecondStartWhileTheMissingRuntimesMessageIsUpRuns) {
  // The first start, beside the SDK's own loader, finds no runtime, as on a computer without it.
  const TempDir first_folder;
  const TempDir first_data;
  fs::copy_file(ORTEG_PROGRAM, first_folder / "orteg.exe");
  fs::copy_file(ORTEG_WEBVIEW2_LOADER, first_folder / "WebView2Loader.dll");
  const fs::path first_output = first_folder / "output.txt";
  auto first = ProgramChild::start(
      first_folder / "orteg.exe", {}, first_folder.path(),
      testing::environment_block({EnvChange{L"LOCALAPPDATA", wide_of(first_data.path())}}),
      first_output);
  ASSERT_TRUE(first) << first.error();
  const HWND box = wait_for_box(*first);
  ASSERT_NE(box, nullptr) << testing::shared_text(first_output);
  ASSERT_EQ(box_text(box).caption, "Ортег: не найден WebView2");

  // The second start, where the runtime is.
  ASSERT_NO_FATAL_FAILURE(start());
  EXPECT_EQ(first->wait(testing::kProgramBound), std::optional<DWORD>(1))
      << "the copy with the message did not end" << testing::shared_text(first_output);
  ASSERT_TRUE(line("event NavigationCompleted success"))
      << "the second start did not run" << what_happened();
  HWND window = nullptr;
  ASSERT_TRUE(testing::wait_until(
      [&] { return (window = testing::top_window(child_->id(), names::kWindowClass)) != nullptr; },
      child_->handle()))
      << what_happened();
  ASSERT_TRUE(::PostMessageW(window, WM_CLOSE, 0, 0));
  EXPECT_EQ(child_->wait(testing::kProgramBound), std::optional<DWORD>(0)) << what_happened();
}

// The end of the session that another program cancels leaves the launcher as it was: running,
// answering its page, and ending later with a code of its own.
TEST_F(ProgramTest, ACancelledEndOfTheSessionLeavesItRunning) {
  HWND loop = nullptr;
  std::string token;
  ASSERT_NO_FATAL_FAILURE(ask_whether_the_session_may_end(loop, token));
  ASSERT_NE(::SendMessageTimeoutW(loop, WM_ENDSESSION, FALSE, ENDSESSION_LOGOFF, SMTO_BLOCK,
                                  testing::kProgramBound.count(), nullptr),
            0);
  ASSERT_TRUE(append_line(drive_, call("t:2", "view", nlohmann::json::object(), token)));
  ASSERT_TRUE(answered("t:2")) << "no longer running" << what_happened();

  // Its end, later: the page lost twice, whose message's button ends the program with 1.
  ASSERT_TRUE(append_line(drive_, kBrowserCrashed));
  const std::string again = "answer 200 " + std::string(kPage);
  ASSERT_TRUE(testing::wait_until([&] { return count(again) == 2; }, child_->handle()))
      << what_happened();
  std::size_t loads = 0;
  const HWND box = message_after_another_end(loads);
  ASSERT_NE(box, nullptr) << what_happened();
  ASSERT_TRUE(::PostMessageW(box, WM_COMMAND, IDOK, 0));
  EXPECT_EQ(child_->wait(testing::kProgramBound), std::optional<DWORD>(1)) << what_happened();
}

// The session that ends: the program ends inside the system's last message, which is all the
// time the system gives, and with 0.
TEST_F(ProgramTest, AnEndingSessionEndsItInsideItsLastMessage) {
  HWND loop = nullptr;
  std::string token;
  ASSERT_NO_FATAL_FAILURE(ask_whether_the_session_may_end(loop, token));
  DWORD_PTR ignored = 0;
  const LRESULT came_back =
      ::SendMessageTimeoutW(loop, WM_ENDSESSION, TRUE, ENDSESSION_LOGOFF, SMTO_BLOCK,
                            testing::kProgramBound.count(), &ignored);
  EXPECT_EQ(child_->wait(testing::kProgramBound), std::optional<DWORD>(0)) << what_happened();
  EXPECT_EQ(came_back, 0) << "the program was still there once the message came back";
}

// The session that ends during a download: the work is told to stop first, and the whole end
// inside the system's last message stays within the program's own bound. The download is of the
// development edition's build, from the stand-in network at the edition's own address, which
// sends the build's files at 1 KiB/s (scripts/test starts it so, with a build of megabytes): it
// is still under way when the message comes, however slow the machine, and a program that only
// waited for it would wait the whole bound.
TEST_F(ProgramTest, AnEndingSessionDuringADownloadEndsWithinTheProgramsBound) {
  const char* password = std::getenv("ORTEG_DEVNET_HELD_PASSWORD");
  if (password == nullptr || *password == '\0') {
    GTEST_SKIP() << "no stand-in network at the edition's address with its files held "
                    "(ORTEG_DEVNET_HELD_PASSWORD: scripts/test starts one)";
  }
  ASSERT_NO_FATAL_FAILURE(start());
  const auto token = loaded_page_token();
  ASSERT_TRUE(token) << what_happened();
  const HWND loop = testing::top_window(child_->id(), kLoopClass);
  ASSERT_NE(loop, nullptr) << what_happened();

  // The page's path to the download: its first view painted (the catalog is asked for once the
  // window is shown), the sign-in, the Telegram dialog put off, the main button.
  ASSERT_TRUE(append_line(drive_, call("t:1", "shown", nlohmann::json::object(), *token)));
  ASSERT_TRUE(logged("view Login Install")) << what_happened();
  nlohmann::json bytes = nlohmann::json::array();
  for (const char c : std::string_view(password)) bytes.push_back(static_cast<unsigned char>(c));
  ASSERT_TRUE(append_line(
      drive_, call("t:2", "login", {{"username", "dev"}, {"password", bytes}}, *token)));
  ASSERT_TRUE(logged("signed in as dev")) << what_happened();
  ASSERT_TRUE(append_line(drive_, call("t:3", "account_act", {{"act", "close"}}, *token)));
  ASSERT_TRUE(answered("t:3")) << what_happened();
  ASSERT_TRUE(append_line(drive_, call("t:4", "press", {{"kind", "install"}}, *token)));
  ASSERT_TRUE(logged("view Main Load «Загрузка»")) << what_happened();

  // The session may not end unasked while files download.
  DWORD_PTR answer = 42;
  ASSERT_NE(::SendMessageTimeoutW(loop, WM_QUERYENDSESSION, 0, ENDSESSION_LOGOFF, SMTO_BLOCK,
                                  testing::kProgramBound.count(), &answer),
            0);
  EXPECT_EQ(answer, static_cast<DWORD_PTR>(FALSE)) << "a download runs: the player is asked";

  // It ends all the same.
  const auto began = std::chrono::steady_clock::now();
  DWORD_PTR ignored = 0;
  (void)::SendMessageTimeoutW(loop, WM_ENDSESSION, TRUE, ENDSESSION_LOGOFF, SMTO_BLOCK,
                              testing::kProgramBound.count(), &ignored);
  const auto code = child_->wait(testing::kProgramBound);
  const auto took = std::chrono::steady_clock::now() - began;
  ASSERT_TRUE(code) << "still running after the end of the session" << what_happened();
  EXPECT_EQ(*code, 0u) << what_happened();
  std::printf("the end of the session during a download took %lld ms\n",
              static_cast<long long>(
                  std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
  EXPECT_LT(took, main::kThreadsBound)
      << "the end took "
      << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms"
      << what_happened();
}

}  // namespace
}  // namespace app
