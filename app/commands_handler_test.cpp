// The command handler: what each call reaches and what it replies, with a front that records the
// operations it is asked for; then through the real page channel of a WebKitGTK window (under
// xvfb-run in CI).
#include "app/commands_handler.h"

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <mutex>
#include <vector>

#include "app/context.h"
#include "app/generated.h"
#include "app/testing/window_driver.h"
#include "front/view_json.h"

namespace app::generated {
// Declared by hand for this test; SetUp puts these files in place of the page files in the
// generated context.
std::span<const page::PageFile> fixture_files();
}  // namespace app::generated

namespace app {
namespace {

namespace fs = std::filesystem;
using Lines = std::vector<std::string>;

// Records each operation as one line: its name and its arguments.
class RecordingFront final : public CommandFront {
 public:
  // The values are fixed, so two calls encode to the same JSON and a test can compare a reply with
  // its own call. Each call still adds a line, the test's own included.
  front::View view() override {
    note("view");
    front::View view;
    view.seq = 7;
    view.version = "0.3.2";
    return view;
  }
  void press(front::Kind kind) override { note("press " + word(kind)); }
  void act(front::ActId id) override { note("act " + word(id)); }
  // The password is written out in plain text so that a test can check the exact value that
  // arrived.
  void login(std::string username, platform::Secret password) override {
    note("login " + username + " " + std::string(password.view()));
  }
  void register_account(std::string invite, std::string username, platform::Secret password,
                        bool terms, bool consent) override {
    note(fmt("register {} {} {} {} {}", invite, username, password.view(), terms, consent));
  }
  void reset(std::string username, std::string code, platform::Secret password) override {
    note(fmt("reset {} {} {}", username, code, password.view()));
  }
  void logout() override { note("logout"); }
  void account_act(front::AccountAct act) override { note("account_act " + word(act)); }
  void link_telegram(platform::Secret password) override {
    note("link_telegram " + std::string(password.view()));
  }
  void shown(bool shown) override { note(fmt("shown {}", shown)); }
  void change_password(std::string code, platform::Secret password) override {
    note(fmt("change_password {} {}", code, password.view()));
  }
  void confirm(bool yes) override { note(fmt("confirm {}", yes)); }
  void verify() override { note("verify"); }
  void set_memory(std::uint32_t mb) override { note(fmt("set_memory {}", mb)); }
  void set_preset(front::PresetId preset) override { note("set_preset " + word(preset)); }
  void diagnose() override { note("diagnose"); }
  void old_root(bool remove) override { note(fmt("old_root {}", remove)); }
  void crash_act(front::CrashAct act) override { note("crash_act " + word(act)); }
  // Only `site` answers with a target. For another act, such as `later`, nothing is handed to the
  // opener.
  std::optional<std::string> update_act(front::UpdateAct act) override {
    note("update_act " + word(act));
    if (act == front::UpdateAct::kSite) return "https://orteg.example/download";
    return std::nullopt;
  }
  // The flag asks for the file to be selected in its folder: true for the report, false for the
  // game folder. Another place, such as `log`, gives no answer, so the call is recorded and
  // nothing is opened.
  std::optional<PlaceToOpen> open_place(front::Place place) override {
    note("open_place " + word(place));
    if (place == front::Place::kReport) return PlaceToOpen{"/data/report.zip", true};
    if (place == front::Place::kFolder) return PlaceToOpen{"/games/orteg", false};
    return std::nullopt;
  }
  std::string report_file_name() override {
    note("report_file_name");
    return "report.zip";
  }
  // No name means there is no log to save, so `save_log` stops after this question.
  std::optional<std::string> log_file_name() override {
    note("log_file_name");
    return std::nullopt;
  }
  void root_chosen(fs::path path) override { note("root_chosen " + path.string()); }
  void save_report(fs::path path) override { note("save_report " + path.string()); }
  void save_log(fs::path path) override { note("save_log " + path.string()); }

  // Returns a copy made under the lock, so the caller can compare it while later operations go on
  // recording.
  Lines lines() {
    std::lock_guard lock(mutex_);
    return lines_;
  }

 private:
  // Inside the class this name hides the free function, so the call below needs its `front::`
  // qualifier; without it the template would call itself.
  template <class E>
  static std::string word(E value) {
    return std::string(front::word(value));
  }
  // The member hides the fmt namespace, hence the leading `::`. The format is a parameter and not
  // a constant, so it goes through `runtime`, and a mismatch with the arguments throws when the
  // test runs instead of failing to compile.
  template <class... A>
  static std::string fmt(std::string_view format, const A&... args) {
    return ::fmt::format(::fmt::runtime(format), args...);
  }
  void note(std::string line) {
    std::lock_guard lock(mutex_);
    lines_.push_back(std::move(line));
  }

  // Guards `lines_`; both `note` and `lines` take it.
  std::mutex mutex_;
  Lines lines_;
};

// Keeps its own list, apart from the front's, so a case can state what each side was asked. The
// order between the two lists is not recorded.
class RecordingWindow final : public CommandWindow {
 public:
  void show_and_focus() override { lines.emplace_back("show_and_focus"); }
  void minimize() override { lines.emplace_back("minimize"); }
  void post_close() override { lines.emplace_back("post_close"); }
  // Its own address stands in for a native handle, which lets a test tell by pointer that a dialog
  // was given this window as owner.
  platform::dialogs::Owner owner() override { return {this}; }
  Lines lines;
};

// Notes the owner of each dialog and drops the completion uncalled. The first dialog therefore
// never finishes, and `Dialogs` stays busy for the rest of the test.
class RecordingHost final : public platform::dialogs::Host {
 public:
  void pick_folder(platform::dialogs::Owner owner, const platform::dialogs::FolderPicker&,
                   platform::dialogs::Completion) override {
    owners.push_back(owner.native);
  }
  void save_file(platform::dialogs::Owner owner, const platform::dialogs::SaveDialog&,
                 platform::dialogs::Completion) override {
    owners.push_back(owner.native);
  }
  std::optional<fs::path> desktop() const override { return std::nullopt; }
  std::vector<void*> owners;
};

struct Opened {
  std::string target;
  bool select = false;
  // Lets EXPECT_EQ compare whole vectors of openings.
  friend bool operator==(const Opened&, const Opened&) = default;
};

// Decodes and runs calls directly, with no page, window or event loop, so these tests need no
// display.
class CommandsRunTest : public ::testing::Test {
 protected:
  // Built anew for each call, so a test that replaces `front_` gets the new front at its next
  // call. The log is left unset, which the commands have to allow for.
  CommandTargets targets() {
    return {&window_, front_, dialogs_, [this](std::string_view target, bool select) {
              // The target is a view, so it is copied into a string that can be compared after the
              // call.
              opened_.push_back({std::string(target), select});
            }};
  }

  RecordingWindow window_;
  RecordingHost host_;
  std::shared_ptr<RecordingFront> front_ = std::make_shared<RecordingFront>();
  // Made from `host_`, which must stay declared above it: members are initialised in the order of
  // their declaration and destroyed in reverse.
  std::shared_ptr<Dialogs> dialogs_ = Dialogs::make(host_);
  std::vector<Opened> opened_;
};

TEST_F(CommandsRunTest, EachCommandReachesItsOperation) {
  struct Case {
    std::string_view name, args;
    Lines front, window;
    // Empty by default, so only the rows that open something need to name it.
    std::vector<Opened> opened = {};
  };
  // `shown` is the one row that reaches both the front and the window; `minimize` and `close`
  // reach the window alone. The extra key given to `verify` is ignored. `view` and the dialog
  // commands have tests of their own below.
  const Case cases[] = {
      {"press", R"({"kind":"install"})", {"press install"}, {}},
      {"act", R"({"id":"close-game"})", {"act close-game"}, {}},
      {"login", R"({"username":"steve","password":"pw"})", {"login steve pw"}, {}},
      {"register",
       R"({"invite":"I","username":"u","password":"p","acceptTerms":true,"acceptConsent":true})",
       {"register I u p true true"},
       {}},
      {"reset", R"({"username":"u","code":"42","password":"p"})", {"reset u 42 p"}, {}},
      {"logout", "{}", {"logout"}, {}},
      {"account_act", R"({"act":"bot"})", {"account_act bot"}, {}},
      {"link_telegram", R"({"password":"p"})", {"link_telegram p"}, {}},
      {"shown", "{}", {"shown true"}, {"show_and_focus"}},
      {"change_password", R"({"code":"c","password":"p"})", {"change_password c p"}, {}},
      {"confirm", R"({"yes":true})", {"confirm true"}, {}},
      {"verify", R"({"extra":1})", {"verify"}, {}},
      {"set_memory", R"({"mb":0})", {"set_memory 0"}, {}},
      {"set_preset", R"({"preset":"high"})", {"set_preset high"}, {}},
      {"diagnose", "{}", {"diagnose"}, {}},
      {"old_root", R"({"remove":true})", {"old_root true"}, {}},
      {"crash_act", R"({"act":"first"})", {"crash_act first"}, {}},
      {"update_act", R"({"act":"later"})", {"update_act later"}, {}},
      {"update_act",
       R"({"act":"site"})",
       {"update_act site"},
       {},
       {{"https://orteg.example/download", false}}},
      {"open_place", R"({"place":"log"})", {"open_place log"}, {}},
      {"open_place",
       R"({"place":"report"})",
       {"open_place report"},
       {},
       {{"/data/report.zip", true}}},
      {"open_place", R"({"place":"folder"})", {"open_place folder"}, {}, {{"/games/orteg", false}}},
      {"minimize", "{}", {}, {"minimize"}},
      {"close", "{}", {}, {"post_close"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh front for each case keeps earlier operations out of its lines. The window and the
    // list of openings are shared by the cases and are cleared instead.
    auto front = std::make_shared<RecordingFront>();
    front_ = front;
    window_.lines.clear();
    opened_.clear();
    // No source of secrets is passed, so passwords are read from the arguments text itself.
    auto call = commands::decode(c.name, c.args);
    // Checks both layers, a known name and readable arguments, before the call is dereferenced
    // twice below.
    ASSERT_TRUE(call && *call);
    // Commands with no result of their own reply with JSON null.
    EXPECT_EQ(commands::run(std::move(**call), targets()), "null");
    EXPECT_EQ(front->lines(), c.front);
    EXPECT_EQ(window_.lines, c.window);
    EXPECT_EQ(opened_, c.opened);
  }
}

TEST_F(CommandsRunTest, ViewRepliesWithTheView) {
  auto call = commands::decode("view", "{}");
  const std::string reply = commands::run(std::move(**call), targets());
  std::string expected;
  // Asks the front a second time; its fixed view makes this encoding equal to the reply.
  front::encode_view(front_->view(), expected);
  EXPECT_EQ(reply, expected);
  // Holds the reply to literal text as well, so the test does not rest on the encoder agreeing
  // with itself.
  EXPECT_TRUE(reply.starts_with(R"({"seq":7,)")) << reply;
}

TEST_F(CommandsRunTest, DialogCommandsOpenOneDialogOwnedByTheWindow) {
  // The first `choose_root` opens a dialog that stays open. `save_report` then gets a name but no
  // dialog, `save_log` gets no name, and the second `choose_root` finds the dialogs busy.
  for (std::string_view name : {"choose_root", "save_report", "save_log", "choose_root"}) {
    auto call = commands::decode(name, "{}");
    EXPECT_EQ(commands::run(std::move(**call), targets()), "null");
  }
  // Four calls leave one owner, and it is the recording window's own address.
  EXPECT_EQ(host_.owners, std::vector<void*>{&window_});
  // The report's name is asked for and dropped; the log has none, so nothing more is asked.
  EXPECT_EQ(front_->lines(), (Lines{"report_file_name", "log_file_name"}));
  EXPECT_TRUE(dialogs_->busy());
}

// The page's channel under a real display: the handler registered on the window as setup does.
class CommandsChannelTest : public ::testing::Test {
 protected:
  // Unlike `gtk_init`, this returns false when there is no display instead of ending the process,
  // so the tests can be skipped.
  static void SetUpTestSuite() { displayed_ = gtk_init_check(nullptr, nullptr); }

  void SetUp() override {
    // Skipping here leaves `window_` null, and TearDown still runs.
    if (!displayed_) GTEST_SKIP() << "no display: the window tests run under xvfb-run";
    context_ = main::generated_context();
    context_.page_files = generated::fixture_files();
    auto made = PageWindow::create(context_, context_.windows.front());
    ASSERT_TRUE(made) << made.error().text;
    window_ = std::move(*made);
    // Holds a reference to the page window, so it is declared after `window_` and destroyed before
    // it.
    command_window_ = std::make_unique<PageCommandWindow>(*window_);
    targets_ = {command_window_.get(), front_, Dialogs::make(host_),
                [this](std::string_view target, bool select) {
                  opened_.push_back({std::string(target), select});
                },
                [this](std::string_view line) { refusals_.emplace_back(line); }};
    window_->set_command_handler([this](std::string_view name, std::string_view args, Reply reply) {
      // These two names are answered here and never reach `invoke_handler`, so they leave no trace
      // in `refusals_` or `events_`.
      if (name == "loaded" || name == "got") {
        reply.value("null");
        if (name == "loaded") loaded_ = true;
        return;
      }
      // `targets_` is read through `this` at each call, so a test can swap the front without
      // registering the handler again.
      main::invoke_handler(targets_, name, args, std::move(reply));
      // The reply has been given when the handler returns.
      events_.push_back("replied to " + std::string(name));
    });
    // The `+` turns the lambda into the plain function pointer that `G_CALLBACK` casts. The
    // fixture goes along as the handler's data, which is also the key TearDown disconnects by.
    g_signal_connect(window_->window(), "delete-event",
                     G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer data) -> gboolean {
                       static_cast<CommandsChannelTest*>(data)->events_.emplace_back("close asked");
                       return TRUE;  // kept open, as the shell decides with the front
                     }),
                     this);
    // Loading comes after the handler is set, because the page's `loaded` call is what ends the
    // wait below.
    window_->load();
    ASSERT_TRUE(testing::run_until([&] { return loaded_; }));
  }

  void TearDown() override {
    // The signal handler holds a raw pointer to this fixture, so it is removed before the members
    // are destroyed. The window is null when SetUp skipped or could not create it.
    if (window_) g_signal_handlers_disconnect_by_data(window_->window(), this);
  }

  // The arguments are written as a JavaScript expression, so a key may go unquoted, as in `{kind:
  // "play"}`. The result starts with `value:` or `refused:`.
  std::string invoke(const std::string& name, const std::string& args = "{}") {
    return testing::invoke(window_->web_view(), name, args);
  }

  // Static because SetUpTestSuite runs before any fixture object exists.
  static inline bool displayed_ = false;
  Context context_;
  std::unique_ptr<PageWindow> window_;
  std::unique_ptr<PageCommandWindow> command_window_;
  RecordingHost host_;
  std::shared_ptr<RecordingFront> front_ = std::make_shared<RecordingFront>();
  CommandTargets targets_;
  std::vector<Opened> opened_;
  Lines refusals_;
  // Replies and close requests share one list, so that their order can be checked.
  Lines events_;
  bool loaded_ = false;
};

TEST_F(CommandsChannelTest, RepliesAndRefusals) {
  std::string view;
  // This is the first of the two `view` lines expected from the front below; the page's call makes
  // the second.
  front::encode_view(front_->view(), view);
  const std::string got = invoke("view");
  ASSERT_TRUE(got.starts_with("value:")) << got;
  // Drops the six characters of `value:` and compares parsed JSON, so key order and spacing do not
  // matter.
  EXPECT_EQ(nlohmann::json::parse(got.substr(6)), nlohmann::json::parse(view));
  EXPECT_EQ(invoke("press", R"({kind: "play"})"), "value:null");
  // Differs from the accepted call above only in the capital letter: spellings are matched
  // exactly, and the refusal lists each one that is taken.
  EXPECT_EQ(invoke("press", R"({kind: "Play"})"),
            "refused:invalid args `kind` for command `press`: unknown variant `Play`, expected "
            "one of `play`, `install`, `update`, `load`, `verify`, `launch`, `ingame`, "
            "`restart`, `offline`, `stale`, `held`, `error`, `wait`");
  EXPECT_EQ(invoke("confirm", R"({yes: "true"})"),
            "refused:invalid args `yes` for command `confirm`: invalid type: string \"true\", "
            "expected a boolean");
  // A fraction is refused, not rounded to 4096 or 4097.
  EXPECT_EQ(invoke("set_memory", R"({mb: 4096.5})"),
            "refused:invalid args `mb` for command `set_memory`: invalid type: floating point "
            "`4096.5`, expected u32");
  EXPECT_EQ(invoke("quit"), "refused:command quit not found");
  EXPECT_EQ(invoke("open_place", R"({place: "folder"})"), "value:null");
  // Only the accepted calls reached the front; the refused ones are noted by name alone.
  EXPECT_EQ(front_->lines(), (Lines{"view", "view", "press play", "open_place folder"}));
  // Four refusals in the order of the calls. The line for `quit` does not repeat the name, though
  // the reply to the page did.
  EXPECT_EQ(refusals_,
            (Lines{"the page's command press was refused", "the page's command confirm was refused",
                   "the page's command set_memory was refused",
                   "the page sent a command the launcher does not know"}));
  EXPECT_EQ(opened_, (std::vector<Opened>{{"/games/orteg", false}}));
}

TEST_F(CommandsChannelTest, PasswordsReachTheFrontOutsideTheArgumentsText) {
  // The window takes the password out of the page's message before the rest becomes JSON; the
  // call must read and refuse exactly as it does from the whole text.
  struct Case {
    std::string_view name, args;
    Lines front;  // empty: refused as decoding the whole text refuses
  };
  // The first row's arguments hold two backslashes, which JSON reads as one, and the expected C++
  // literal is one backslash too. The empty password in `reset` is accepted and leaves the
  // expected line ending in a space.
  const Case cases[] = {
      {"login", R"({"username":"steve","password":"пароль \\ 1"})", {"login steve пароль \\ 1"}},
      {"register",
       R"({"invite":"I","username":"u","password":"p","acceptTerms":true,"acceptConsent":true})",
       {"register I u p true true"}},
      {"reset", R"({"username":"u","code":"42","password":""})", {"reset u 42 "}},
      {"link_telegram", R"({"password":"p"})", {"link_telegram p"}},
      {"change_password", R"({"code":"c","password":"p"})", {"change_password c p"}},
      {"login", R"({"username":"steve","password":5})", {}},
      {"login", R"({"username":"steve","password":null})", {}},
      {"login", R"({"username":"steve"})", {}},
      // An argument before the password refuses first, one after it refuses after it was read.
      {"login", R"({"password":"p"})", {}},
      {"register",
       R"({"invite":"I","username":"u","password":"p","acceptTerms":"yes","acceptConsent":true})",
       {}},
      {"change_password", R"({"code":7,"password":"p"})", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " " + std::string(c.args));
    // A new front for each row, so a refused call can be checked to have reached nothing at all.
    auto front = std::make_shared<RecordingFront>();
    targets_.front = front;
    // Decodes the same text without the page, to learn what the channel has to answer. Only the
    // outer layer is asserted here, since some rows are meant to be refused.
    const auto decoded = commands::decode(c.name, c.args);
    ASSERT_TRUE(decoded);
    const std::string reply = invoke(std::string(c.name), std::string(c.args));
    if (c.front.empty()) {
      ASSERT_FALSE(*decoded);
      // The channel must give the same words as the direct decoding, which also shows that the
      // same argument was blamed.
      EXPECT_EQ(reply, "refused:" + decoded->error().text);
      EXPECT_TRUE(front->lines().empty());
    } else {
      EXPECT_EQ(reply, "value:null");
      EXPECT_EQ(front->lines(), c.front);
    }
  }
}

TEST_F(CommandsChannelTest, MinimizeLeavesTheFrontAlone) {
  // Shows the window first, so that there is a visible one to minimize; this is also the only call
  // the front hears of.
  EXPECT_EQ(invoke("shown"), "value:null");
  EXPECT_TRUE(gtk_widget_get_visible(GTK_WIDGET(window_->window())));
  EXPECT_EQ(invoke("minimize"), "value:null");
  EXPECT_EQ(front_->lines(), Lines{"shown true"});
}

TEST_F(CommandsChannelTest, CloseRepliesBeforeTheCloseIsHandled) {
  gtk_widget_show(GTK_WIDGET(window_->window()));  // a hidden window has no frame to close
  // The reply can arrive while the posted close is still waiting, so the event loop is run on
  // until both events are noted.
  EXPECT_EQ(invoke("close"), "value:null");
  ASSERT_TRUE(testing::run_until([&] { return events_.size() >= 2; }));
  // A close carried out inside the command would have put `close asked` first.
  EXPECT_EQ(events_, (Lines{"replied to close", "close asked"}));
  // `close` goes to the window alone; the front is not asked by the command itself.
  EXPECT_TRUE(front_->lines().empty());
}

}  // namespace
}  // namespace app
